"""k-means and PQ training on 200,000 x 128 clustered float32 vectors, against faiss-cpu
(Kmeans, ProductQuantizer) and scikit-learn (KMeans, Lloyd) where installed, all on 2 threads.

k-means time per iteration is (time of 10 iterations - time of 1 iteration) / 9 for every
engine, so sampling, set-up and a final assignment cancel out. zorv's k-means is timed through
IVFIndex.train without PQ, which is one k-means call over all rows. PQ training runs 25
iterations per subspace for both engines on all rows (faiss would otherwise subsample to 256
rows per centroid). Encoding from Python is one call per vector for zorv and one batch call
for faiss.

    python3 bench/bench_quant.py [--n 200000] [--dim 128] [--rounds 1] [--no-peers]
"""

import os
import time
import warnings

import common
import numpy as np
import zorv
from common import clustered, print_table, timed

THREADS = 2  # set from --threads

try:
    import faiss
except ImportError:
    faiss = None
try:
    import sklearn
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_limits
except ImportError:
    sklearn = None


def best_of(fn, repeat):
    """Fastest of `repeat` timed runs, with no warm-up run (training is long)."""
    return timed(fn, repeat=repeat, warmup=0)[1]


def kmeans_runners(data, k):
    """name -> function(iterations) running one k-means of k centroids over data."""
    n, dim = data.shape
    runners = {}
    if hasattr(zorv, "IVFIndex"):
        runners["zorv"] = lambda iters: zorv.IVFIndex(dim, k, 1).train(data, iters, 1)
    if faiss is not None:

        def run_faiss(iters):
            km = faiss.Kmeans(dim, k, niter=iters, seed=1, max_points_per_centroid=n)
            km.train(data)

        runners[f"faiss {faiss.__version__}"] = run_faiss
    if sklearn is not None:

        def run_sklearn(iters):
            # It warns when fewer distinct clusters than k survive; the timing is what counts here.
            with threadpool_limits(THREADS), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                KMeans(k, init="random", n_init=1, max_iter=iters, tol=0.0, algorithm="lloyd", random_state=1).fit(data)

        runners[f"scikit-learn {sklearn.__version__}"] = run_sklearn
    return runners


def pq_error_zorv(cb, sample):
    """Mean squared distance from a vector to its reconstruction (ADC to its own code)."""
    return float(np.mean([cb.distance_adc(cb.compute_adc_table(v), cb.encode(v)) for v in sample]))


def pq_error_faiss(pq, sample):
    return float(((pq.decode(pq.compute_codes(sample)) - sample) ** 2).sum(axis=1).mean())


def blas_library():
    """The BLAS shared object this process loaded for zorv (its variant shapes PQ training)."""
    package = os.path.dirname(zorv.__file__)  # the default build carries its own copy
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "openblas" in line or "libblas" in line}
    ours = sorted(
        p for p in paths if p.startswith(package) or not any(other in p for other in ("faiss", "numpy", "scipy"))
    )
    return ", ".join(os.path.basename(os.path.realpath(p)) for p in ours) or "unknown"


def ratio(t, peers):
    return f"{t / min(peers):.2f}x" if peers else ""


def main():
    global THREADS, faiss, sklearn
    parser = common.options(__doc__, rounds=1, n=200_000, peers=True)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--k", type=int, default=1024)
    args = parser.parse_args()
    THREADS = args.threads
    if args.no_peers:
        faiss = sklearn = None

    data = clustered(args.n, args.dim, seed=1)
    sample = data[:: max(1, args.n // 2000)][:2000]
    zorv.set_num_threads(THREADS)
    if faiss is not None:
        faiss.omp_set_num_threads(THREADS)
    rows = []

    # k-means
    per_iter = {}
    for name, run in kmeans_runners(data, args.k).items():
        one = best_of(lambda: run(1), args.rounds)
        ten = best_of(lambda: run(10), args.rounds)
        per_iter[name] = (ten - one) / 9
        rows.append([f"k-means k={args.k}", name, f"{ten:.2f} s (10 it)", f"{per_iter[name] * 1e3:.0f} ms/it", ""])
    peers = [t for name, t in per_iter.items() if name != "zorv"]
    for row in rows:
        row[4] = ratio(per_iter[row[1]], peers)

    # PQ training and encoding
    for m in (16, 32):
        block = []
        cb = zorv.PQCodebook(args.dim, m, 256)
        t_zorv = best_of(lambda: cb.train(data, 25, 1), args.rounds)
        block.append(
            [f"PQ train M={m} K=256", "zorv", f"{t_zorv:.2f} s", f"err {pq_error_zorv(cb, sample):.3f}", t_zorv]
        )
        enc = data[:20000]
        start = time.perf_counter()
        for v in enc:
            cb.encode(v)
        t_enc = time.perf_counter() - start
        start = time.perf_counter()
        for _ in range(len(enc)):
            cb.dim()
        t_call = time.perf_counter() - start
        encode_rows = [
            [
                f"PQ encode M={m}",
                "zorv (one call per vector)",
                f"{len(enc) / t_enc / 1e3:.0f} k vec/s",
                f"{(t_enc - t_call) / len(enc) * 1e6:.2f} us/vec w/o call",
                "",
            ]
        ]
        if faiss is not None:
            pq = faiss.ProductQuantizer(args.dim, m, 8)
            pq.cp.niter = 25
            pq.cp.seed = 1
            pq.cp.max_points_per_centroid = args.n
            t_faiss = best_of(lambda: pq.train(data), args.rounds)
            block.append(
                [
                    f"PQ train M={m} K=256",
                    f"faiss {faiss.__version__}",
                    f"{t_faiss:.2f} s",
                    f"err {pq_error_faiss(pq, sample):.3f}",
                    t_faiss,
                ]
            )
            start = time.perf_counter()
            pq.compute_codes(data)
            t_fenc = time.perf_counter() - start
            encode_rows.append(
                [
                    f"PQ encode M={m}",
                    f"faiss {faiss.__version__} (batch)",
                    f"{args.n / t_fenc / 1e3:.0f} k vec/s",
                    f"{t_fenc / args.n * 1e6:.2f} us/vec",
                    "",
                ]
            )
        peers = [r[4] for r in block if r[1] != "zorv"]
        for r in block:
            r[4] = ratio(r[4], peers)
        rows += block + encode_rows

    zorv.set_num_threads(0)
    blas = {v: os.environ.get(v, "unset") for v in ("OPENBLAS_NUM_THREADS", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    title = (
        f"k-means and PQ, {args.n:,} x {args.dim} clustered float32, {THREADS} threads "
        f"(best of {args.rounds}); BLAS env {blas}; zorv BLAS {blas_library()}"
    )
    headers = ("task", "engine", "time", "per iteration / rate / quality", "vs fastest peer")
    with common.results("quant.txt", args):
        print_table(headers, rows, title)
        if "zorv" not in per_iter:
            print("zorv k-means skipped: this build has no IVFIndex")


if __name__ == "__main__":
    main()
