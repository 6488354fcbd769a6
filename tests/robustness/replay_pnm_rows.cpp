// The pnm_rows_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_pnm_rows_Initialize
#define LLVMFuzzerTestOneInput Replay_pnm_rows_TestOneInput
#include "pnm_rows_fuzz.cpp"
