// Whether the SSE2 forms of the matcher's kernels are compiled: on x86 with SSE2 (every 64-bit
// x86 build, and the 32-bit Windows build, which requires it), unless the portable forms are
// asked for. Both forms give the same results; the portable ones are tested by building with
// TAVRO_PORTABLE_KERNELS.
#pragma once

#if defined(__SSE2__) && !TAVRO_PORTABLE_KERNELS
#define TAVRO_SSE2 1
#include <emmintrin.h>
#else
#define TAVRO_SSE2 0
#endif
