"""Child process of test_crash_save: saves one index to one path again and again until killed.

Usage: python crash_save_child.py PATH

Loads the FlatIndex at PATH, prints "ready N" (N = its size), then forever adds the next vector,
prints "start N", saves to PATH and prints "saved N", flushing every line. Vector i is
vector_of(i), so any saved state can be checked from its size alone.
"""

import sys

import numpy as np
import zorv

DIM = 64


def vectors(lo, hi):
    """Rows lo..hi-1: component 0 is the row number (exact in float32), the rest a fixed pattern."""
    i = np.arange(lo, hi, dtype=np.int64)[:, None]
    j = np.arange(DIM, dtype=np.int64)[None, :]
    rows = ((i * 7919 + j * 104729) % 1009).astype(np.float32) / 1009
    rows[:, 0] = i[:, 0]
    return rows


def main():
    path = sys.argv[1]
    index = zorv.load(path)
    n = index.size()
    print(f"ready {n}", flush=True)
    while True:
        index.add(vectors(n, n + 1))
        n += 1
        print(f"start {n}", flush=True)
        index.save(path)
        print(f"saved {n}", flush=True)


if __name__ == "__main__":
    main()
