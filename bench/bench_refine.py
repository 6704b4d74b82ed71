"""Exact re-ranking over IVF-PQ: zorv's RefineIndex against faiss-cpu's IndexRefineFlat.

Both wrap an IVF-PQ index of the same shape (nlist, M, 8-bit codes), trained on the same sample
and filled with the same clustered vectors; for each nprobe and k_factor the same batch of
queries is timed on both. Reports recall@10 against exact neighbours and queries per second.

    python3 bench/bench_refine.py [--n 200000] [--nq 1000]

Writes bench/results/refine.txt and bench/results/refine.png.
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import zorv  # noqa: E402

K = 10
DIM = 128
NLIST = 1024
M = 32
K_FACTORS = [1, 2, 4, 10]
NPROBES = [4, 16]


def exact_neighbours(data, queries, k):
    """The k nearest rows of data for each query, by squared L2 in float64 blocks."""
    data64 = data.astype(np.float64)
    norms = (data64**2).sum(1)
    out = np.empty((len(queries), k), np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start : start + 100].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ data64.T
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, 1).argsort(1)
        out[start : start + 100] = np.take_along_axis(part, order, 1)
    return out


def build_zorv(train, data):
    ivf = zorv.IVFIndex(DIM, NLIST, 1)
    ivf.enable_pq(M, 256)
    start = time.perf_counter()
    ivf.train(train, seed=1)
    refine = zorv.RefineIndex(ivf, 1)
    refine.add(data)
    return refine, time.perf_counter() - start


def build_faiss(faiss, train, data):
    quantizer = faiss.IndexFlatL2(DIM)
    ivf = faiss.IndexIVFPQ(quantizer, DIM, NLIST, M, 8)
    start = time.perf_counter()
    ivf.train(train)
    refine = faiss.IndexRefineFlat(ivf)
    refine.add(data)
    return refine, ivf, time.perf_counter() - start


def main():
    parser = common.options(__doc__, rounds=5, n=200_000, nq=1000)
    parser.add_argument("--train", type=int, default=50_000)
    args = parser.parse_args()

    import faiss

    data = common.clustered(args.n, DIM, n_clusters=1000, seed=0)
    queries = common.near_queries(data, args.nq)
    train = common.sample(data, args.train)
    truth = exact_neighbours(data, queries, K)

    threads = args.threads
    zorv.set_num_threads(threads)
    faiss.omp_set_num_threads(threads)
    z_refine, z_build = build_zorv(train, data)
    f_refine, f_ivf, f_build = build_faiss(faiss, train, data)

    rows, points = [], {"zorv": [], "faiss": []}
    for nprobe in NPROBES:
        z_refine.base.nprobe = nprobe
        f_ivf.nprobe = nprobe
        for kf in K_FACTORS:
            z_refine.k_factor = kf
            f_refine.k_factor = kf
            z_ids = z_refine.batch_query(queries, K)[0]
            f_ids = f_refine.search(queries, K)[1]
            z_time, _ = common.timed(lambda: z_refine.batch_query(queries, K), repeat=args.rounds)
            f_time, _ = common.timed(lambda: f_refine.search(queries, K), repeat=args.rounds)
            z_rec, f_rec = zorv.recall(z_ids, truth, K), zorv.recall(f_ids, truth, K)
            z_qps, f_qps = args.nq / z_time, args.nq / f_time
            points["zorv"].append((z_rec, z_qps))
            points["faiss"].append((f_rec, f_qps))
            rows.append(
                [nprobe, kf, f"{z_rec:.4f}", f"{z_qps:,.0f}", f"{f_rec:.4f}", f"{f_qps:,.0f}", f"{z_qps / f_qps:.2f}"]
            )

    headers = ["nprobe", "k_factor", "zorv recall@10", "zorv QPS", "faiss recall@10", "faiss QPS", "QPS ratio"]
    title = (
        f"IVF-PQ (nlist {NLIST}, M {M}, 8-bit) + exact re-ranking, {args.n:,} x {DIM} clustered, "
        f"{args.nq} queries in one batch, {threads} threads; build: zorv {z_build:.1f} s, "
        f"faiss {f_build:.1f} s (train on {args.train:,}, add all)"
    )
    with common.results("refine.txt", args):
        print(
            "OPENBLAS_CORETYPE=%s OPENBLAS_L2_SIZE=%s"
            % (os.environ.get("OPENBLAS_CORETYPE", "unset"), os.environ.get("OPENBLAS_L2_SIZE", "unset"))
        )
        common.print_table(headers, rows, title)
    if common.loaded(args) and not args.keep_loaded:
        return  # the plot follows the results file

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: no plot")
        return
    fig, ax = plt.subplots(figsize=(6.5, 4.5))
    for name, marker in [("zorv", "o"), ("faiss", "s")]:
        for i, nprobe in enumerate(NPROBES):
            pts = points[name][i * len(K_FACTORS) : (i + 1) * len(K_FACTORS)]
            ax.plot(
                [p[0] for p in pts],
                [p[1] for p in pts],
                marker=marker,
                linestyle="-" if name == "zorv" else "--",
                label=f"{name} nprobe {nprobe}",
            )
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second")
    ax.set_yscale("log")
    ax.set_title("IVF-PQ + exact re-ranking (k_factor 1, 2, 4, 10)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(common.RESULTS / "refine.png", dpi=110)


if __name__ == "__main__":
    main()
