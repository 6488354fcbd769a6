// The tiff_window_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_tiff_window_Initialize
#define LLVMFuzzerTestOneInput Replay_tiff_window_TestOneInput
#include "tiff_window_fuzz.cpp"
