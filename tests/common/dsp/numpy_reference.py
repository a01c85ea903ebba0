#!/usr/bin/env python3
"""Reference results for the FFT unit's tests, computed with numpy/scipy.

Usage: numpy_reference.py INPUT OUTPUT

INPUT is a sequence of records: mode (int64), n (int64), n float64 real
parts, n float64 imaginary parts, all little-endian. OUTPUT receives, for
each record, n real and n imaginary parts of the result.

Modes: 0 = forward DFT with 1/sqrt(n) scaling, 1 = inverse DFT with
1/sqrt(n) scaling, 10 + t = periodic window t of the spectrum analyser
(1 Hamming, 2 Hanning, 3 Blackman, 4 Blackman-Harris), inputs ignored.
"""
import struct
import sys

import numpy as np


def window(kind, n):
    # numpy's windows are symmetric over n points; the periodic form over n
    # points is the symmetric one over n + 1 points without its last value.
    if kind == 1:
        return np.hamming(n + 1)[:-1]
    if kind == 2:
        return np.hanning(n + 1)[:-1]
    if kind == 3:
        return np.blackman(n + 1)[:-1]
    if kind == 4:
        from scipy.signal import windows
        return windows.blackmanharris(n, sym=False)
    raise ValueError("unknown window %d" % kind)


def main(src, dst):
    data = open(src, "rb").read()
    out = []
    off = 0
    while off < len(data):
        mode, n = struct.unpack_from("<qq", data, off)
        off += 16
        re = np.frombuffer(data, "<f8", n, off)
        off += 8 * n
        im = np.frombuffer(data, "<f8", n, off)
        off += 8 * n
        if mode == 0:
            y = np.fft.fft(re + 1j * im, norm="ortho")
        elif mode == 1:
            y = np.fft.ifft(re + 1j * im, norm="ortho")
        elif mode >= 10:
            y = window(mode - 10, n).astype(complex)
        else:
            raise ValueError("unknown mode %d" % mode)
        out.append(np.ascontiguousarray(y.real, "<f8").tobytes())
        out.append(np.ascontiguousarray(y.imag, "<f8").tobytes())
    with open(dst, "wb") as f:
        f.write(b"".join(out))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
