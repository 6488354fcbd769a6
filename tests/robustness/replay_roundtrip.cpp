// The eps_roundtrip_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_roundtrip_Initialize
#define LLVMFuzzerTestOneInput Replay_roundtrip_TestOneInput
#include "eps_roundtrip_fuzz.cpp"
