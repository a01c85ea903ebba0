// Internal to the FFT unit: the transform kernels, one per instruction set,
// and the shared twiddle table. Tests include this to check every kernel the
// machine can run.
#pragma once

namespace FFT87B2::detail {

// Twiddles of every butterfly stage in one table: for a stage of half-size
// b (a power of two) entries b ... 2b-1 hold e^(-i pi k / b), k = 0 ... b-1.
// Holds every stage up to b = 65536; entry 0 is unused.
struct TwiddleTable {
    const double* re;
    const double* im;
};

// Makes sure the stages up to half-size N/2 are filled, N = 2^m.
TwiddleTable Twiddles(unsigned m);

// This thread's work arrays of at least 2^m values each, 64-byte aligned;
// kept for the thread's life and grown as needed.
struct ScratchBuffer {
    double* re;
    double* im;
};
ScratchBuffer Scratch(unsigned m);

// Unitary in-place transform of 2^m points, m = 1 ... 17.
using TransformFn = void (*)(double* re, double* im, unsigned m, bool inverse, TwiddleTable tw);

void TransformGeneric(double* re, double* im, unsigned m, bool inverse, TwiddleTable tw);
#if defined(__x86_64__) || defined(__i386__)
#define FFT87B2_HAVE_AVX2_KERNEL 1
void TransformAvx2(double* re, double* im, unsigned m, bool inverse, TwiddleTable tw);
#endif

// Whether the AVX2 kernel can run here.
bool Avx2Available();

// The fastest kernel this machine runs.
TransformFn SelectedTransform();

}  // namespace FFT87B2::detail
