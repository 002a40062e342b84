// What vector code this build compiles. SSE2 on x86 with SSE2 (every 64-bit x86 build, and the
// 32-bit Windows build, which requires it); AVX2 forms on x86 with GCC or Clang, compiled for
// that target function by function and run only where the processor has it. A build with
// TAVRO_REFERENCE_KERNELS compiles neither, as a build for another processor does.
#pragma once

#if defined(__SSE2__) && !TAVRO_REFERENCE_KERNELS
#define TAVRO_SSE2 1
#include <emmintrin.h>
#else
#define TAVRO_SSE2 0
#endif

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !TAVRO_REFERENCE_KERNELS
#define TAVRO_AVX2 1
#include <immintrin.h>
#else
#define TAVRO_AVX2 0
#endif
