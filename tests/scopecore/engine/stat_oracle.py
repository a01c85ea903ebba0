#!/usr/bin/python3
"""Statistics of a sample file as numpy and scipy compute them.

The file holds little-endian doubles. Prints mean, sigma (population), min
and max of the samples, then the same of the samples after the engine's noise
filter (scipy.signal.lfilter from a zero state), one number per line.
"""
import sys

import numpy as np
from scipy.signal import lfilter

B = [0.8950355, -1.790071, 0.8950355]
A = [1.0, -1.777932, 0.8022106]


def stats(x):
    return [np.mean(x), np.std(x), np.min(x), np.max(x)]


def main():
    x = np.fromfile(sys.argv[1], dtype="<f8")
    u = lfilter(B, A, x)
    for v in stats(x) + stats(u):
        print(repr(float(v)))


if __name__ == "__main__":
    main()
