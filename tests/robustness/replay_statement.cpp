// The eps_statement_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_statement_Initialize
#define LLVMFuzzerTestOneInput Replay_statement_TestOneInput
#include "eps_statement_fuzz.cpp"
