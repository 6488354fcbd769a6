/* KvKrnx accounting and fault injection, for tests, fuzzers and benchmarks.
 * Neither installed nor exported by the kernel that ships: only the test
 * kernel (built with KV_EXPORT_TEST_HOOKS) makes these visible. */
#ifndef KVDEBUG_H
#define KVDEBUG_H

#include "kvtypes.h"

#ifdef KV_EXPORT_TEST_HOOKS
#define KV_TEST_HOOK KV_EXPORT
#else
#define KV_TEST_HOOK
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Live KernelAlloc blocks, process-wide. */
KV_TEST_HOOK uint64_t KernelDebugLiveBlocks(void) KV_NOEXCEPT;
KV_TEST_HOOK uint64_t KernelDebugLiveBytes(void) KV_NOEXCEPT;
typedef void (*KvBlockVisitor)(const char* file, int32_t line, uint64_t size, void* data);
KV_TEST_HOOK void KernelDebugListBlocks(KvBlockVisitor visitor, void* data) KV_NOEXCEPT;
/* On the calling thread, every KernelFree of a live block first calls the
 * visitor with the file and line the caller gave and the block's size, so
 * tests can see which releases came in which order; null turns it off. */
KV_TEST_HOOK void KernelDebugWatchFrees(KvBlockVisitor visitor, void* data) KV_NOEXCEPT;

/* Fault injection on the calling thread. FailAllocation(n): the n-th
 * KernelAlloc from now (1 = the next one) answers null; 0 turns it off.
 * AllocationCount: KernelAlloc calls made on this thread so far. */
KV_TEST_HOOK void KernelDebugFailAllocation(int64_t n) KV_NOEXCEPT;
KV_TEST_HOOK int64_t KernelDebugAllocationCount(void) KV_NOEXCEPT;

/* WriteLimit(bytes): on this thread, writes to files succeed for that many
 * more bytes in total, then come back short, as on a full disk; -1 turns it off. */
KV_TEST_HOOK void KernelDebugSetWriteLimit(int64_t bytes) KV_NOEXCEPT;

/* Open handles and memory streams, process-wide. */
KV_TEST_HOOK int64_t KernelDebugLiveHandles(void) KV_NOEXCEPT;
KV_TEST_HOOK int64_t KernelDebugLiveMemoryStreams(void) KV_NOEXCEPT;

/* KernelReportError answers what the hook answers (default: the code itself). */
typedef KV_RESULT (*KvReportErrorHook)(KV_RESULT code);
KV_TEST_HOOK void KernelDebugSetReportErrorHook(KvReportErrorHook hook) KV_NOEXCEPT;

/* The address the last KernelModuleLoad on this thread was given (null before
 * any), so tests can see what a library's KORVA_Load handed the kernel. */
KV_TEST_HOOK void* KernelDebugLastModuleAddress(void) KV_NOEXCEPT;

/* Counts of calls into the kernel's redirection operations, process-wide, so
 * tests can prove that a path touched none. */
KV_TEST_HOOK int64_t KernelDebugRedirectCalls(void) KV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
