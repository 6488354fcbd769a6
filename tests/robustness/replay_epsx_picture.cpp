// The epsx_picture_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_epsx_picture_Initialize
#define LLVMFuzzerTestOneInput Replay_epsx_picture_TestOneInput
#include "epsx_picture_fuzz.cpp"
