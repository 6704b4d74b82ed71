"""Inner-product and cosine search side by side with faiss-cpu's inner-product indexes: IVF-Flat,
IVF-PQ and re-ranking over IVF-PQ, at equal nlist, nprobe, M, k-means iterations and threads,
on normalised and unnormalised clustered data. faiss gets cosine as inner product over
normalised vectors and queries (normalised outside the timed call), zorv through metric="cosine".

Recall@10 is against the exact answer of the metric (float64 NumPy); QPS is the best of
alternating rounds of one batch of queries each.

    python3 bench/bench_metrics.py [--n 100000] [--nq 1000] [--rounds 5]

Writes bench/results/metrics.txt.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import zorv  # noqa: E402

K = 10
DIM = 128
NLIST = 512
ITERS = 10
PQ_M = 16
K_FACTOR = 4


def datasets(n, nq):
    base = common.clustered(n + nq, DIM, seed=3)
    unit = base / np.linalg.norm(base, axis=1, keepdims=True)
    scale = np.random.default_rng(4).uniform(0.3, 3.0, (n + nq, 1)).astype(np.float32)
    yield "normalised", unit[:n].copy(), unit[n:].copy()
    yield "unnormalised", (base * scale)[:n].copy(), (base * scale)[n:].copy()


def exact_ids(metric, x, q):
    x64, q64 = x.astype(np.float64), q.astype(np.float64)
    if metric == "cosine":
        x64 /= np.linalg.norm(x64, axis=1, keepdims=True)
        q64 /= np.linalg.norm(q64, axis=1, keepdims=True)
    scores = q64 @ x64.T
    return np.argsort(-scores, axis=1)[:, :K]


def zorv_index(kind, metric, x):
    pq = kind != "ivf"
    ivf = zorv.IVFIndex(DIM, NLIST, 1, metric=metric)
    if pq:
        ivf.enable_pq(PQ_M, 256)
    ivf.train(x, max_iters=ITERS, seed=1)
    index = zorv.RefineIndex(ivf, K_FACTOR) if kind == "refine" else ivf
    index.add(x)

    def set_nprobe(p):
        ivf.nprobe = p

    return index, set_nprobe


def faiss_index(faiss, kind, x):
    quantizer = faiss.IndexFlatIP(DIM)
    if kind == "ivf":
        ivf = faiss.IndexIVFFlat(quantizer, DIM, NLIST, faiss.METRIC_INNER_PRODUCT)
    else:
        ivf = faiss.IndexIVFPQ(quantizer, DIM, NLIST, PQ_M, 8, faiss.METRIC_INNER_PRODUCT)
    ivf.cp.niter = ITERS
    ivf.train(x)
    index = ivf
    if kind == "refine":
        index = faiss.IndexRefineFlat(ivf)
        index.k_factor = K_FACTOR
    index.add(x)

    def set_nprobe(p):
        ivf.nprobe = p

    return (index, quantizer), set_nprobe


def recall(found, truth):
    return zorv.recall(found, truth, K)


def main():
    parser = common.options(__doc__, rounds=5, n=100_000, nq=1000)
    args = parser.parse_args()
    threads = args.threads

    import faiss

    faiss.omp_set_num_threads(threads)
    zorv.set_num_threads(threads)
    title = (
        f"{args.n:,} x {DIM} clustered, {args.nq} queries, k {K}, nlist {NLIST}, {ITERS} k-means "
        f"iterations, PQ M {PQ_M} K 256, re-ranking k_factor {K_FACTOR}, {threads} threads for "
        f"both libraries; QPS best of {args.rounds} alternating rounds"
    )
    print(title)

    rows = []
    for data_name, x, q in datasets(args.n, args.nq):
        for metric in ("ip", "cosine"):
            truth = exact_ids(metric, x, q)
            fx, fq = x, q
            if metric == "cosine":
                fx, fq = x.copy(), q.copy()
                faiss.normalize_L2(fx)
                faiss.normalize_L2(fq)
            for kind in ("ivf", "ivfpq", "refine"):
                ours, our_nprobe = zorv_index(kind, metric, x)
                (theirs, _quantizer), their_nprobe = faiss_index(faiss, kind, fx)
                for nprobe in (8, 32):
                    our_nprobe(nprobe)
                    their_nprobe(nprobe)
                    our_ids = ours.batch_query(q, K)[0]
                    their_ids = theirs.search(fq, K)[1]
                    t_ours, t_theirs = common.best_of_alternating(
                        [lambda: ours.batch_query(q, K), lambda: theirs.search(fq, K)], args.rounds
                    )
                    rows.append(
                        [
                            data_name,
                            metric,
                            kind,
                            nprobe,
                            f"{args.nq / t_ours:,.0f}",
                            f"{recall(our_ids, truth):.3f}",
                            f"{args.nq / t_theirs:,.0f}",
                            f"{recall(their_ids, truth):.3f}",
                            f"{t_theirs / t_ours:.2f}x",
                        ]
                    )
                    print("  ".join(str(c) for c in rows[-1]), file=sys.stderr)
    headers = ["data", "metric", "index", "nprobe", "zorv QPS", "recall", "faiss QPS", "recall", "speed ratio"]
    with common.results("metrics.txt", args):
        print(title + "\n")
        common.print_table(headers, rows)


if __name__ == "__main__":
    main()
