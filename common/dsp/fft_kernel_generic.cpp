// The transform kernel for the baseline instruction set of the target.
#include <cstddef>

#include "common/dsp/fft_kernels.h"

#define FFT_KERNEL_ENTRY TransformGeneric
#include "common/dsp/fft_kernel.inc"
