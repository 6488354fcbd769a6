// The one switch for vector fast paths. The build's KV_SIMD option allows
// them; the compiler's target says whether SSE2 is there. Code asks KV_SSE2
// only, so a portable build (KV_SIMD off) compiles every plain branch.
#ifndef KV_INTERNAL_SIMD_H
#define KV_INTERNAL_SIMD_H

#if !defined(KV_SIMD)
#error "KV_SIMD comes from the build (the CMake option of that name)"
#endif

#if KV_SIMD && defined(__SSE2__)
#define KV_SSE2 1
#include <emmintrin.h>
#else
#define KV_SSE2 0
#endif

#endif
