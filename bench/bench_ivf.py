"""IVFIndex: recall@10 against queries per second as nprobe grows, beside faiss-cpu's IVF indexes
built on the same data with the same nlist, nprobe, M and thread count.

Two data sets: siftsmall (10,000 x 128, nlist 100) and seeded clustered data (1,000,000 x 128
base, 1,000 held-out queries, nlist 1024). Ground truth is our FlatIndex's batch answer.
Also reports training and adding times and the memory an IVF-PQ index takes.

    python3 bench/bench_ivf.py [--n 1000000] [--nq 1000] [--nlist 1024] [--rounds 3] [--no-peers]

Writes bench/results/ivf.txt and bench/results/ivf.png.
"""

from __future__ import annotations

import ctypes
import gc
import time

import common
import numpy as np
import zorv
from common import RESULTS, clustered, load_siftsmall, print_table, timed

THREADS = 2  # set from --threads
K = 10
PQ_CENTROIDS = 256
MAX_ITERS = 25

try:
    import faiss
except ImportError:  # the peer is optional
    faiss = None


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _MallInfo2


def heap_bytes() -> int:
    """Bytes the C allocator has handed out and not taken back (all arenas and mmapped blocks):
    unlike the resident set it shrinks when an index is freed and is not fooled by reused pages."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def stopwatch(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


class Ours:
    """One zorv IVF index; a PQ index is searched in each of its scoring modes."""

    library = "zorv"

    def __init__(self, dim, nlist, m=None):
        self.index = zorv.IVFIndex(dim, nlist, 1)
        self.modes = ["flat"] if m is None else ["adc+tables", "adc", "sdc"]
        if m is not None:
            self.index.enable_pq(m, PQ_CENTROIDS)

    def train(self, sample):
        self.index.train(sample, max_iters=MAX_ITERS, seed=1)

    def add(self, base):
        self.index.add(base)

    def set_mode(self, mode):
        if mode != "flat":
            self.index.precomputed_tables = mode == "adc+tables"
            self.index.pq_distance = zorv.PQDistance.SDC if mode == "sdc" else zorv.PQDistance.ADC

    def search(self, queries, nprobe):
        self.index.nprobe = nprobe
        return self.index.batch_query(queries, K)[0]


class Faiss:
    """The same configuration in faiss-cpu (IVF-Flat, or IVF-PQ with precomputed tables)."""

    library = "faiss"

    def __init__(self, dim, nlist, m=None):
        self.modes = ["flat"] if m is None else ["adc+tables"]
        self.quantizer = faiss.IndexFlatL2(dim)
        if m is None:
            self.index = faiss.IndexIVFFlat(self.quantizer, dim, nlist)
        else:
            self.index = faiss.IndexIVFPQ(self.quantizer, dim, nlist, m, 8)
            self.index.use_precomputed_table = 1
        self.index.cp.niter = MAX_ITERS
        self.index.cp.seed = 1
        if m is not None:
            self.index.pq.cp.niter = MAX_ITERS

    def train(self, sample):
        self.index.train(sample)

    def add(self, base):
        self.index.add(base)

    def set_mode(self, mode):
        pass

    def search(self, queries, nprobe):
        self.index.nprobe = nprobe
        return self.index.search(queries, K)[1]


def ground_truth(base, queries):
    flat = zorv.FlatIndex(base.shape[1])
    flat.add(base)
    return flat.batch_query(queries, K)[0]


def configurations(dim, nlist):
    """(label, factory) pairs; each label names the same index for both libraries."""
    out = [("IVF-Flat", lambda: Ours(dim, nlist))]
    if faiss is not None:
        out.append(("IVF-Flat", lambda: Faiss(dim, nlist)))
    for m in (16, 32):
        out.append((f"IVF-PQ{m}", lambda m=m: Ours(dim, nlist, m)))
        if faiss is not None:
            out.append((f"IVF-PQ{m}", lambda m=m: Faiss(dim, nlist, m)))
    return out


def run_dataset(name, base, queries, truth, sample, nlist, nprobes, repeat):
    """Builds every index and sweeps nprobe in each scoring mode; returns result and build rows.
    QPS is the best of `repeat` timed runs (the machine is shared; the best run is the one least
    disturbed)."""
    rows, builds = [], []
    for label, make in configurations(base.shape[1], nlist):
        gc.collect()
        heap0 = heap_bytes()
        index = make()
        train_s = stopwatch(lambda: index.train(sample))
        heap1 = heap_bytes()
        add_s = stopwatch(lambda: index.add(base))
        heap2 = heap_bytes()
        builds.append((name, index.library, label, train_s, add_s, heap1 - heap0, heap2 - heap1))
        for mode in index.modes:
            index.set_mode(mode)
            full = label if mode == "flat" else f"{label} {mode}"
            for p in nprobes:
                if p > nlist:
                    continue
                found = index.search(queries, p)
                _, best = timed(lambda: index.search(queries, p), repeat=repeat, warmup=0)
                rows.append((name, index.library, full, p, zorv.recall(found, truth, K), len(queries) / best))
        print(f"  {name}: {index.library} {label} done (train {train_s:.2f} s, add {add_s:.2f} s)", flush=True)
        del index
    return rows, builds


def faiss_coarse_iterations(sample, nlist):
    """How many iterations faiss's coarse k-means really runs on this sample (it stops early)."""
    cp = faiss.ClusteringParameters()
    cp.niter, cp.seed = MAX_ITERS, 1
    clus = faiss.Clustering(sample.shape[1], nlist, cp)
    clus.train(sample, faiss.IndexFlatL2(sample.shape[1]))
    return clus.iteration_stats.size()


def comparison(rows):
    """Per (data set, configuration, nprobe): our recall and QPS against faiss's."""
    theirs = {(r[0], r[2], r[3]): r for r in rows if r[1] == "faiss"}
    out = []
    for r in rows:
        peer = theirs.get((r[0], r[2], r[3]))
        if r[1] == "zorv" and peer is not None:
            out.append(
                (
                    r[0],
                    r[2],
                    r[3],
                    f"{r[4]:.3f}",
                    f"{peer[4]:.3f}",
                    f"{r[4] - peer[4]:+.3f}",
                    f"{r[5]:.0f}",
                    f"{peer[5]:.0f}",
                    f"{r[5] / peer[5]:.2f}x",
                )
            )
    return out


def pq_memory(builds, n, dim, nlist):
    """Heap taken by each IVF-PQ index against M + 4 bytes per vector plus its fixed parts
    (coarse centroids, per-list tables, codebook with its transposed copy and SDC table)."""
    out = []
    for name, library, label, _, _, train_heap, add_heap in builds:
        if not label.startswith("IVF-PQ") or name != "clustered":
            continue
        m = int(label[6:])
        fixed = 4 * (nlist * dim + nlist * m * PQ_CENTROIDS + 2 * PQ_CENTROIDS * dim + m * PQ_CENTROIDS * PQ_CENTROIDS)
        expected = n * (m + 4) + fixed
        total = train_heap + add_heap
        out.append(
            (
                library,
                label,
                f"{add_heap / n:.2f}",
                f"{m + 4}",
                f"{total / 2**20:.1f}",
                f"{expected / 2**20:.1f}",
                f"{total / expected:.3f}",
            )
        )
    return out


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = sorted({r[0] for r in rows}, key=lambda s: s != "siftsmall")
    fig, axes = plt.subplots(1, len(names), figsize=(7 * len(names), 5.5), squeeze=False)
    for ax, name in zip(axes[0], names):
        series = sorted({(r[1], r[2]) for r in rows if r[0] == name})
        for library, label in series:
            pts = [(r[4], r[5]) for r in rows if r[0] == name and r[1] == library and r[2] == label]
            style = "--" if library == "faiss" else "-"
            ax.plot([p[0] for p in pts], [p[1] for p in pts], style, marker="o", ms=3, label=f"{library} {label}")
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_ylabel(f"queries per second ({THREADS} threads)")
        ax.set_title(name)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    global faiss, THREADS
    parser = common.options(__doc__, rounds=3, n=1_000_000, nq=1000, peers=True)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--nlist", type=int, default=1024)
    parser.add_argument("--train", type=int, default=65536, help="training sample (rows)")
    parser.add_argument("--nprobe", default="1,2,4,8,16,32,64,128")
    parser.add_argument("--no-siftsmall", action="store_true")
    args = parser.parse_args()
    THREADS = args.threads
    if args.no_peers:
        faiss = None
    zorv.set_num_threads(THREADS)
    if faiss is not None:
        faiss.omp_set_num_threads(THREADS)
    nprobes = [int(p) for p in args.nprobe.split(",")]
    rows, builds = [], []

    sift = None if args.no_siftsmall else load_siftsmall()
    if sift is not None:
        base, queries, truth = sift
        # A batch of 100 queries takes well under a millisecond: time it more often.
        r, b = run_dataset(
            "siftsmall",
            base,
            queries,
            ground_truth(base, queries),
            base,
            100,
            [p for p in nprobes if p <= 64],
            10 * args.rounds,
        )
        rows += r
        builds += b

    data = clustered(args.n + args.nq, args.dim, seed=11)
    base, queries = data[: args.n], np.ascontiguousarray(data[args.n :])
    del data
    start = time.perf_counter()
    truth = ground_truth(base, queries)
    print(f"  ground truth in {time.perf_counter() - start:.1f} s", flush=True)
    sample = np.ascontiguousarray(base[np.random.default_rng(5).choice(args.n, args.train, replace=False)])
    r, b = run_dataset("clustered", base, queries, truth, sample, args.nlist, nprobes, args.rounds)
    rows += r
    builds += b
    faiss_iters = faiss_coarse_iterations(sample, args.nlist) if faiss is not None else None

    with common.results("ivf.txt", args):
        print(
            f"IVF benchmarks: k = {K}, {THREADS} threads, K = {PQ_CENTROIDS} centroids per subspace, "
            f"{MAX_ITERS} k-means iterations; faiss-cpu {faiss.__version__ if faiss else 'not installed'}"
        )
        print(
            f"siftsmall: 10,000 x 128, 100 queries, nlist 100, trained on the base; "
            f"clustered: {args.n:,} x {args.dim}, {args.nq} held-out queries, nlist {args.nlist}, "
            f"trained on {args.train:,} sampled rows"
        )
        print("QPS is the best of the timed runs of each point (the machine is shared with other work).")
        print_table(
            ("data", "library", "index", "nprobe", "recall@10", "QPS"),
            [(r[0], r[1], r[2], r[3], f"{r[4]:.3f}", f"{r[5]:.0f}") for r in rows],
            "Recall and throughput",
        )
        if faiss is not None:
            print_table(
                ("data", "index", "nprobe", "recall", "faiss recall", "diff", "QPS", "faiss QPS", "QPS ratio"),
                comparison(rows),
                "zorv against faiss at equal nprobe",
            )
        print_table(
            ("data", "library", "index", "train s", "add s"),
            [(b[0], b[1], b[2], f"{b[3]:.2f}", f"{b[4]:.2f}") for b in builds],
            "Training and adding",
        )
        if faiss_iters is not None:
            print(
                f"zorv runs all {MAX_ITERS} k-means iterations; faiss stops once its objective stops "
                f"changing: its coarse k-means on the clustered sample ran {faiss_iters}."
            )
        print_table(
            ("library", "index", "bytes/vector added", "M + 4", "index MiB", "n(M+4) + fixed parts MiB", "ratio"),
            pq_memory(builds, args.n, args.dim, args.nlist),
            f"IVF-PQ memory on {args.n:,} vectors (C heap in use)",
        )
    if args.keep_loaded or not common.loaded(args):  # the plot follows the results file
        plot(rows, RESULTS / "ivf.png")


if __name__ == "__main__":
    main()
