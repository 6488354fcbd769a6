// The png_rows_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_png_rows_Initialize
#define LLVMFuzzerTestOneInput Replay_png_rows_TestOneInput
#include "png_rows_fuzz.cpp"
