// The eps_recognise_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_recognise_Initialize
#define LLVMFuzzerTestOneInput Replay_recognise_TestOneInput
#include "eps_recognise_fuzz.cpp"
