"""Shared pieces of the benchmarks: seeded data, the TEXMEX vector files, timing and tables."""

from __future__ import annotations

import os
import statistics
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DATA_DIR = ROOT.parent / "shared" / "data"
SIFTSMALL = DATA_DIR / "siftsmall"
RESULTS = Path(__file__).resolve().parent / "results"


def clustered(n: int, dim: int, n_clusters: int = 1000, spread: float = 0.35, seed: int = 0):
    """n float32 vectors drawn around n_clusters random centres (unit-scale Gaussian blobs).

    Generated in blocks so a million rows never need a float64 copy of the whole matrix.
    """
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((n_clusters, dim), dtype=np.float32)
    out = np.empty((n, dim), dtype=np.float32)
    block = 65536
    for start in range(0, n, block):
        stop = min(n, start + block)
        which = rng.integers(0, n_clusters, stop - start)
        out[start:stop] = centres[which]
        out[start:stop] += spread * rng.standard_normal((stop - start, dim), dtype=np.float32)
    return out


def read_fvecs(path: os.PathLike) -> np.ndarray:
    """Rows of a .fvecs file: each row an int32 dimension d followed by d float32 values."""
    raw = np.fromfile(path, dtype=np.int32)
    d = int(raw[0])
    return raw.reshape(-1, d + 1)[:, 1:].view(np.float32).copy()


def read_ivecs(path: os.PathLike) -> np.ndarray:
    """Rows of a .ivecs file: each row an int32 count d followed by d int32 values."""
    raw = np.fromfile(path, dtype=np.int32)
    d = int(raw[0])
    return raw.reshape(-1, d + 1)[:, 1:].copy()


def load_siftsmall():
    """(base, queries, ground truth) of siftsmall, or None where the data folder is absent."""
    if not SIFTSMALL.is_dir():
        return None
    return (
        read_fvecs(SIFTSMALL / "siftsmall_base.fvecs"),
        read_fvecs(SIFTSMALL / "siftsmall_query.fvecs"),
        read_ivecs(SIFTSMALL / "siftsmall_groundtruth.ivecs"),
    )


def timed(fn, repeat: int = 5, warmup: int = 1):
    """Median and minimum wall seconds of fn() over `repeat` runs after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def recall_at_k(found: np.ndarray, truth: np.ndarray, k: int) -> float:
    """Fraction of the true k nearest ids that appear among the k ids found, per row, averaged."""
    hits = 0
    for f, t in zip(found[:, :k], truth[:, :k]):
        hits += len(set(f.tolist()) & set(t.tolist()))
    return hits / (k * len(found))


def print_table(headers, rows, title: str | None = None):
    """A plain text table; numbers are printed as given (format them before)."""
    cells = [[str(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h) for i, h in enumerate(headers)]
    if title:
        print(f"\n{title}")
    print("  ".join(h.ljust(w) for h, w in zip(headers, widths)))
    print("  ".join("-" * w for w in widths))
    for r in cells:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
