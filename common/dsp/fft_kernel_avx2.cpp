// The transform kernel for processors with AVX2 and FMA; chosen at run time.
#include <cstddef>

#include "common/dsp/fft_kernels.h"

#define FFT_KERNEL_ENTRY TransformAvx2
#include "common/dsp/fft_kernel.inc"
