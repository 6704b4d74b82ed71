"""Filtered search: batch queries restricted to an allow-list of 1 %, 10 % and 50 % of the ids,
against the same queries unfiltered, on FlatIndex, IVFIndex and IVF-PQ.

Each allow-list is a sorted int64 array of random ids, passed as filter=; its conversion to
one bit per slot is part of every timed call. A callable filter (a Python set's membership
test) is timed on fewer queries, since it takes the interpreter lock for every close candidate.
Where faiss-cpu is installed, its IVF-Flat index with an IDSelectorBatch runs the same
allow-lists on the same data, nlist, nprobe and threads.

    python3 bench/bench_filter.py [--n 200000] [--nq 1000]

Writes bench/results/filter.txt.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import zorv  # noqa: E402

K = 10
DIM = 64
NLIST = 1024
NPROBE = 16
SHARES = [0.01, 0.10, 0.50]
CALLABLE_QUERIES = 50


def build(kind, train, data):
    if kind == "Flat":
        index = zorv.FlatIndex(DIM)
    else:
        index = zorv.IVFIndex(DIM, NLIST, NPROBE)
        if kind == "IVF-PQ":
            index.enable_pq(16, 256)
        index.train(train, seed=1)
    index.add(data)
    return index


def faiss_ivf(faiss, train, data):
    quantizer = faiss.IndexFlatL2(DIM)
    index = faiss.IndexIVFFlat(quantizer, DIM, NLIST)
    index.train(train)
    index.add(data)
    index.nprobe = NPROBE
    return index


def qps(seconds, n):
    return f"{n / seconds:,.0f}"


def main():
    parser = common.options(__doc__, n=200_000, nq=1000, peers=True)
    parser.add_argument("--train", type=int, default=50_000)
    args = parser.parse_args()

    data = common.clustered(args.n, DIM, n_clusters=1000, seed=0)
    queries = common.near_queries(data, args.nq)
    train = common.sample(data, args.train)
    allow = {s: np.sort(np.random.default_rng(3).choice(args.n, int(args.n * s), replace=False)) for s in SHARES}
    threads = args.threads
    zorv.set_num_threads(threads)

    try:
        import faiss
    except ImportError:
        faiss = None
    if args.no_peers:
        faiss = None

    rows = []
    for kind in ("Flat", "IVF", "IVF-PQ"):
        index = build(kind, train, data)
        base, _ = common.timed(lambda: index.batch_query(queries, K), repeat=3)
        rows.append([kind, "none", qps(base, args.nq), "1.00"])
        for share in SHARES:
            ids = allow[share]
            t, _ = common.timed(lambda: index.batch_query(queries, K, filter=ids), repeat=3)
            rows.append([kind, f"{share:.0%} ids", qps(t, args.nq), f"{base / t:.2f}"])
        allowed = set(allow[0.10].tolist())
        few = queries[:CALLABLE_QUERIES]
        t, _ = common.timed(lambda: index.batch_query(few, K, filter=allowed.__contains__), repeat=3)
        rows.append([kind, "10% callable", qps(t, len(few)), f"{base / args.nq * len(few) / t:.2f}"])
        del index

    if faiss is not None:
        faiss.omp_set_num_threads(threads)
        index = faiss_ivf(faiss, train, data)
        base, _ = common.timed(lambda: index.search(queries, K), repeat=3)
        rows.append(["faiss IVF", "none", qps(base, args.nq), "1.00"])
        for share in SHARES:
            params = faiss.SearchParametersIVF(sel=faiss.IDSelectorBatch(allow[share]), nprobe=NPROBE)
            t, _ = common.timed(lambda: index.search(queries, K, params=params), repeat=3)
            rows.append(["faiss IVF", f"{share:.0%} ids", qps(t, args.nq), f"{base / t:.2f}"])

    headers = ["index", "filter", "QPS", "vs unfiltered"]
    title = (
        f"Filtered batch search, {args.n:,} x {DIM} clustered, {args.nq} queries, k {K}, "
        f"IVF nlist {NLIST} nprobe {NPROBE}, PQ 16x256, {threads} threads"
        + ("" if faiss is not None else "; faiss-cpu not installed")
    )
    with common.results("filter.txt", args):
        print(
            "OPENBLAS_CORETYPE=%s OPENBLAS_L2_SIZE=%s"
            % (os.environ.get("OPENBLAS_CORETYPE", "unset"), os.environ.get("OPENBLAS_L2_SIZE", "unset"))
        )
        common.print_table(headers, rows, title)


if __name__ == "__main__":
    main()
