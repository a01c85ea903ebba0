// Frequency-mask files: INI text with one section "main" holding
// CountPoint, Kmax, Kmin, Fmax, KdB, Flog, F1 ... Fn (Hz) and K1 ... Kn
// (gains as factors). Numbers are written with "." as decimal separator;
// files from the Windows program (CP1251, "," as separator) read as well.
#pragma once

#include <string>

#include "common/dsp/FFT87B2.h"

namespace FFT87B2 {

// Reads a mask file over `mask`: values missing from the file, or that do
// not parse, keep those already in `mask`. Fewer than two points is a valid
// result (the editor then starts a new mask). On failure returns false with
// a message in `error` and leaves `mask` unchanged.
bool LoadMaskFile(const std::string& path, TFreqMask* mask, std::string* error);

// Writes the mask, replacing any earlier mask in the file, atomically.
bool SaveMaskFile(const std::string& path, const TFreqMask& mask, std::string* error);

}  // namespace FFT87B2
