"""Shared pieces of the benchmarks: the common options, the results header and the load rule,
seeded data, the TEXMEX vector files, timing and tables.

Every script parses its options with options(...).parse_args() (its own added beside the common
ones) and writes its results file through results(name, args): what the script prints inside it
goes to the screen and to bench/results/<name> under one header (commit, CPU model, threads, load
average). A run taken at a load average at or above the core count is not kept (the file stays
as it was) unless --keep-loaded is given, and then its header says so.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
RESULTS = Path(__file__).resolve().parent / "results"
# The siftsmall files are read as the tests read them.
sys.path.insert(0, str(ROOT / "tests" / "python"))
from support import SIFTSMALL, load_siftsmall, read_fvecs, read_ivecs  # noqa: E402,F401

CORES = os.cpu_count() or 1


def options(doc: str | None, *, threads=2, rounds=None, n=None, nq=None, peers=False, baseline=False):
    """An argument parser with the options the benchmarks share, with this script's defaults:
    --threads always; --rounds, --n (rows of data) and --nq (queries) where a default is given;
    --no-peers where the script compares with peers; --baseline SITE where it can time another
    build beside this one. The caller adds its own options and calls parse_args()."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=threads, help="threads for zorv and for its peers")
    if rounds is not None:
        parser.add_argument("--rounds", type=int, default=rounds, help="alternating rounds; each side keeps its best")
    if n is not None:
        parser.add_argument("--n", type=int, default=n, help="rows of data")
    if nq is not None:
        parser.add_argument("--nq", type=int, default=nq, help="queries")
    if peers:
        parser.add_argument("--no-peers", action="store_true", help="time zorv alone, even where peers are installed")
    if baseline:
        parser.add_argument(
            "--baseline", metavar="SITE", help="a folder holding another zorv build (pip install --target SITE)"
        )
    parser.add_argument(
        "--keep-loaded", action="store_true", help="write the results file even at a load at or above the core count"
    )
    parser.set_defaults(load_at_start=os.getloadavg()[0])
    return parser


def commit() -> str:
    """The commit benchmarked, marked -dirty where the tree has changes; 'unknown' outside git."""
    try:
        rev = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT, capture_output=True, text=True
        ).stdout
        return rev + ("-dirty" if dirty.strip() else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def header(args) -> str:
    """The first lines of a results file: what was measured where, and under what load."""
    load_now = os.getloadavg()[0]
    return (
        f"commit {commit()}; {cpu_model()}, {CORES} cores; {args.threads} threads\n"
        f"load average {args.load_at_start:.2f} at the start, {load_now:.2f} at the end\n"
    )


def loaded(args) -> bool:
    """Whether the run was taken at a load average at or above the core count."""
    return max(args.load_at_start, os.getloadavg()[0]) >= CORES


@contextlib.contextmanager
def results(name: str, args):
    """Prints what the block prints and keeps it, under the header, as bench/results/<name>;
    a run under load is kept only with --keep-loaded."""
    captured = io.StringIO()

    class Tee(io.TextIOBase):
        def write(self, text):
            sys.__stdout__.write(text)
            return captured.write(text)

    with contextlib.redirect_stdout(Tee()):
        yield
    text = header(args) + captured.getvalue()
    if loaded(args) and not args.keep_loaded:
        print(f"\n{name} not written: load average at or above {CORES} cores (--keep-loaded writes it)")
        return
    if loaded(args):
        text = f"taken under load (at or above {CORES} cores): figures are noisy\n" + text
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / name).write_text(text)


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


def near_queries(data: np.ndarray, nq: int, seed: int = 1) -> np.ndarray:
    """nq queries from the same blobs as the data: random stored rows (seeded) plus fresh noise
    of 0.35 standard deviation."""
    rng = np.random.default_rng(seed)
    queries = data[rng.choice(len(data), nq, replace=False)] + 0.35 * rng.standard_normal(
        (nq, data.shape[1]), dtype=np.float32
    )
    return np.ascontiguousarray(queries, np.float32)


def sample(data: np.ndarray, n: int, seed: int = 2) -> np.ndarray:
    """n distinct rows of data, seeded: a training sample."""
    return data[np.random.default_rng(seed).choice(len(data), n, replace=False)]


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


def best_of_alternating(fns, rounds: int):
    """The best wall seconds of each function over `rounds` rounds that run them in turn, so that
    a change of load on the machine falls on every side alike."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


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


def image_like(n: int, seed: int = 0, classes: int = 10, drawings: int = 30):
    """n 28 x 28 images flattened to 784 float32 pixels: integers 0 ... 255, most of them exact
    zeros. Each image is one of classes x drawings stroke drawings (the drawings of a class vary
    one set of three strokes), shifted by up to two pixels, its ink cut at a random level and
    scaled."""
    rng = np.random.default_rng(seed)
    side = 28
    yy, xx = np.mgrid[0:side, 0:side].astype(np.float32)
    along = np.linspace(0, 1, 24, dtype=np.float32)[:, None, None]
    pictures = []
    for _ in range(classes):
        strokes = rng.uniform(6, 22, (3, 4))
        for _ in range(drawings):
            picture = np.zeros((side, side), np.float32)
            for x0, y0, x1, y1 in strokes + rng.normal(0, 1.5, strokes.shape):
                px, py = x0 + (x1 - x0) * along, y0 + (y1 - y0) * along
                picture = np.maximum(picture, np.exp(-((xx - px) ** 2 + (yy - py) ** 2).min(axis=0) / 2.0))
            pictures.append(picture)
    pictures = np.stack(pictures)
    which = rng.integers(0, len(pictures), n)
    shifts = rng.integers(-2, 3, (n, 2))
    cut = rng.uniform(0.15, 0.45, n).astype(np.float32)
    gain = rng.uniform(0.7, 1.3, n).astype(np.float32)
    out = np.empty((n, side * side), np.float32)
    for i in range(n):
        picture = np.roll(pictures[which[i]], tuple(shifts[i]), axis=(0, 1))
        ink = np.clip((picture - cut[i]) / (1 - cut[i]), 0, None) * (gain[i] * 255)
        out[i] = np.minimum(np.rint(ink), 255).ravel()
    return out


def embedding_like(n: int, dim: int = 384, topics: int = 2000, seed: int = 0):
    """n unit float32 vectors shaped like text embeddings: topics (latent clusters) of Zipf-like
    popularity and varying spread around one shared direction, the spread mostly in a 64-d
    subspace of decaying variance plus isotropic noise."""
    rng = np.random.default_rng(seed)
    rank = 64
    basis = rng.standard_normal((rank, dim), dtype=np.float32)
    basis *= (np.arange(1, rank + 1, dtype=np.float32) ** -0.5)[:, None]
    basis /= np.sqrt((basis**2).sum())
    shared = rng.standard_normal(dim, dtype=np.float32)
    shared *= 0.8 / np.linalg.norm(shared)
    centres = rng.standard_normal((topics, rank), dtype=np.float32) @ basis
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    centres += shared
    popularity = 1.0 / np.arange(1, topics + 1) ** 0.6
    popularity /= popularity.sum()
    spread = rng.uniform(0.15, 0.45, topics).astype(np.float32)
    out = np.empty((n, dim), np.float32)
    block = 50000
    for start in range(0, n, block):
        stop = min(n, start + block)
        which = rng.choice(topics, stop - start, p=popularity)
        noise = rng.standard_normal((stop - start, rank), dtype=np.float32) @ basis
        noise += 0.5 / np.sqrt(dim) * rng.standard_normal((stop - start, dim), dtype=np.float32)
        v = centres[which] + spread[which, None] * noise
        out[start:stop] = v / np.linalg.norm(v, axis=1, keepdims=True)
    return out
