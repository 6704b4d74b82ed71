"""Compressed IVF against faiss-cpu, side by side on clustered synthetic data, 2 threads:

- 4-bit PQ: zorv enable_pq(M, 16) (blocks of 32 codes, byte tables, float re-scoring) against
  faiss IVF{nlist},PQ{M}x4fs, alone and re-ranked (zorv RefineIndex, faiss RFlat) over a sweep
  of nprobe, so that queries/s can be compared at equal recall@10;
- 8-bit scalar codes: zorv enable_sq(8) against faiss IVF{nlist},SQ8 at equal nprobe;
- 8-bit PQ: zorv enable_pq(M, 256) against faiss IndexIVFPQ (IVF{nlist},PQ{M}) at equal nprobe;
- the time to add (encode) the data, for every kind.

Both engines get the same data, training sample, nlist and nprobe; rounds alternate which one
runs first and each keeps its best time. Bytes per vector are those of the lists: code bytes
plus the stored id (4 bytes of slot for zorv, 8 bytes of id for faiss).

    python3 bench/bench_codes.py [--n 200000] [--dim 128] [--nlist 1024] [--metric l2|cosine]
"""

import time

import common
import numpy as np
import zorv
from common import clustered, near_queries, print_table, sample

try:
    import faiss
except ImportError:
    faiss = None


def exact_truth(data, queries, k, metric):
    flat = zorv.FlatIndex(data.shape[1], metric=metric)
    flat.add(data)
    return flat.batch_query(queries, k)[0]


def best_time(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def build_zorv(kind, data, train, nlist, metric, k_factor=None):
    dim = data.shape[1]
    index = zorv.IVFIndex(dim, nlist, 1, metric=metric)
    if kind[0] == "pq":
        index.enable_pq(kind[1], kind[2])
    elif kind[0] == "sq":
        index.enable_sq(kind[1])
    index.train(train, seed=1)
    outer = zorv.RefineIndex(index, k_factor) if k_factor else index
    start = time.perf_counter()
    outer.add(data)
    return outer, index, time.perf_counter() - start


def build_faiss(kind, data, train, nlist, metric, k_factor=None):
    dim = data.shape[1]
    codes = {"pq": lambda: f"PQ{kind[1]}" + ("x4fs" if kind[2] == 16 else ""), "sq": lambda: "SQ8"}[kind[0]]()
    spec = f"IVF{nlist},{codes}" + (",RFlat" if k_factor else "")
    measure = faiss.METRIC_L2 if metric == "l2" else faiss.METRIC_INNER_PRODUCT
    index = faiss.index_factory(dim, spec, measure)
    index.train(train)
    start = time.perf_counter()
    index.add(data)
    added = time.perf_counter() - start
    ivf = faiss.extract_index_ivf(index)
    if k_factor:
        index.k_factor = k_factor
    return index, ivf, added


def main():
    parser = common.options(__doc__, rounds=3, n=200_000, nq=2000, peers=True)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--nlist", type=int, default=1024)
    parser.add_argument("--metric", choices=["l2", "cosine"], default="l2")
    parser.add_argument("--m4", type=int, default=32, help="subspaces of the 4-bit PQ")
    parser.add_argument("--m8", type=int, default=16, help="subspaces of the 8-bit PQ")
    args = parser.parse_args()
    zorv.set_num_threads(args.threads)
    if faiss is not None:
        faiss.omp_set_num_threads(args.threads)

    data = clustered(args.n, args.dim)
    queries = near_queries(data, args.nq)
    if args.metric == "cosine":
        data /= np.linalg.norm(data, axis=1, keepdims=True)
        queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    train = sample(data, min(args.n, 50 * args.nlist))
    truth = exact_truth(data, queries, 10, args.metric)

    cases = [
        ("PQ4", ("pq", args.m4, 16), None, [4, 8, 16, 32]),
        ("PQ4+refine", ("pq", args.m4, 16), 10, [4, 8, 16, 32]),
        ("SQ8", ("sq", 8), None, [8, 16]),
        ("PQ8", ("pq", args.m8, 256), None, [8, 16]),
    ]
    with common.results(f"codes_{args.metric}_{args.n}x{args.dim}.txt", args):
        print(
            f"{args.n} x {args.dim} clustered, metric {args.metric}, nlist {args.nlist}, "
            f"{args.nq} queries, k 10, {args.threads} threads, best of {args.rounds} alternating rounds"
        )
        rows, adds = [], []
        for name, kind, k_factor, nprobes in cases:
            z_outer, z_ivf, z_add = build_zorv(kind, data, train, args.nlist, args.metric, k_factor)
            code_bytes = {"pq": lambda: kind[1] * (8 if kind[2] == 256 else 4) // 8, "sq": lambda: args.dim}[kind[0]]()
            peer = None
            if faiss is not None and not args.no_peers:
                peer = build_faiss(kind, data, train, args.nlist, args.metric, k_factor)
                adds.append([name, f"{z_add:.2f}", f"{peer[2]:.2f}", f"{z_add / peer[2]:.2f}"])
            else:
                adds.append([name, f"{z_add:.2f}", "-", "-"])
            for nprobe in nprobes:
                z_ivf.nprobe = nprobe
                z_ids = z_outer.batch_query(queries, 10)[0]
                z_time = f_time = float("inf")
                f_ids = None
                for r in range(args.rounds):
                    order = [0, 1] if r % 2 == 0 else [1, 0]
                    for side in order:
                        if side == 0:
                            z_time = min(z_time, best_time(lambda: z_outer.batch_query(queries, 10), 1))
                        elif peer is not None:
                            peer[1].nprobe = nprobe
                            f_time = min(f_time, best_time(lambda: peer[0].search(queries, 10), 1))
                if peer is not None:
                    f_ids = peer[0].search(queries, 10)[1]
                z_rec = zorv.recall(z_ids, truth, 10)
                row = [name, nprobe, f"{z_rec:.3f}", f"{args.nq / z_time:.0f}", f"{code_bytes + 4}"]
                if f_ids is not None:
                    f_rec = zorv.recall(f_ids, truth, 10)
                    row += [f"{f_rec:.3f}", f"{args.nq / f_time:.0f}", f"{code_bytes + 8}", f"{f_time / z_time:.2f}"]
                rows.append(row)
        print_table(
            [
                "kind",
                "nprobe",
                "zorv R@10",
                "zorv q/s",
                "zorv B/vec",
                "faiss R@10",
                "faiss q/s",
                "faiss B/vec",
                "speed x",
            ],
            rows,
        )
        print_table(["kind", "zorv add s", "faiss add s", "time x"], adds, title="adding (encoding) the data")


if __name__ == "__main__":
    main()
