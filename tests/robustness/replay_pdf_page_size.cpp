// The pdf_page_size_fuzz target's checks, callable from a test.
#define LLVMFuzzerInitialize Replay_pdf_page_size_Initialize
#define LLVMFuzzerTestOneInput Replay_pdf_page_size_TestOneInput
#include "pdf_page_size_fuzz.cpp"
