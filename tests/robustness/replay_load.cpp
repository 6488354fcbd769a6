// The eps_load_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_load_Initialize
#define LLVMFuzzerTestOneInput Replay_load_TestOneInput
#include "eps_load_fuzz.cpp"
