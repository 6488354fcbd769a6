// The eps_box_comments_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_box_comments_Initialize
#define LLVMFuzzerTestOneInput Replay_box_comments_TestOneInput
#include "eps_box_comments_fuzz.cpp"
