// vector_kernels.h - whether the engine uses its SSE2 kernels. Every kernel has a scalar
// version that gives the same results; SEAM_USE_SSE2 chooses between them. It is 1 where the
// compiler targets SSE2 (every x86-64 build), unless the build asks for the scalar code by
// defining SEAM_SCALAR (the CMake option of that name), so that the portable path is built and
// tested on x86-64 too.
#ifndef SEAM_MEMORY_VECTOR_KERNELS_H
#define SEAM_MEMORY_VECTOR_KERNELS_H

#if defined(__SSE2__) && !defined(SEAM_SCALAR)
#define SEAM_USE_SSE2 1
#else
#define SEAM_USE_SSE2 0
#endif

#endif
