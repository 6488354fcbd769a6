// The eps_hex_rows_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_hex_rows_Initialize
#define LLVMFuzzerTestOneInput Replay_hex_rows_TestOneInput
#include "eps_hex_rows_fuzz.cpp"
