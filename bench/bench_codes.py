"""Compressed IVF against faiss-cpu, side by side on clustered synthetic data, 2 threads:

- 4-bit PQ: zorv enable_pq(M, 16) (blocks of 32 codes, byte tables, float re-scoring) against
  faiss IVF{nlist},PQ{M}x4fs, alone and re-ranked (zorv RefineIndex, faiss RFlat) over a sweep
  of nprobe, so that queries/s can be compared at equal recall@10;
- 8-bit scalar codes: zorv enable_sq(8) against faiss IVF{nlist},SQ8 at equal nprobe;
- 8-bit PQ: zorv enable_pq(M, 256) against faiss IndexIVFPQ (IVF{nlist},PQ{M}) at equal nprobe;
- the time to add (encode) the data, for every kind;
- 4-bit PQ re-ranked at equal recall@10 (0.8, 0.9, 0.95): each engine's fastest configuration
  over a grid of nprobe and k_factor (the re-ranking depth) that reaches the recall.

Both engines get the same data, training sample, nlist and nprobe; rounds alternate which one
runs first and each keeps its best time. Bytes per vector are those of the lists: code bytes
plus the stored id (4 bytes of slot for zorv, 8 bytes of id for faiss).

By default two data sets, 200,000 x 128 under l2 and 200,000 x 384 under cosine (nlist 1,024,
4-bit PQ with dim / 4 sub-spaces, 8-bit PQ with dim / 8); --large adds 1,000,000 x 128 under
l2 with nlist 2,048; --datasets picks others (metric:rows x dim, comma separated).

    python3 bench/bench_codes.py [--large] [--datasets l2:200000x128,cosine:200000x384]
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


def timed_pair(z_search, f_search, rounds):
    """Best times of zorv's and the peer's search over alternating rounds (the peer's inf
    without one)."""
    z_time = f_time = float("inf")
    for r in range(rounds):
        for side in [0, 1] if r % 2 == 0 else [1, 0]:
            if side == 0:
                z_time = min(z_time, best_time(z_search, 1))
            elif f_search is not None:
                f_time = min(f_time, best_time(f_search, 1))
    return z_time, f_time


def parse_datasets(text):
    out = []
    for item in text.split(","):
        metric, shape = item.split(":")
        n, dim = (int(x) for x in shape.split("x"))
        out.append((metric, n, dim))
    return out


def run_dataset(args, metric, n, dim):
    nlist = args.nlist or (2048 if n >= 1_000_000 else 1024)
    m4, m8 = args.m4 or dim // 4, args.m8 or dim // 8
    data = clustered(n, dim)
    queries = near_queries(data, args.nq)
    if metric == "cosine":
        data /= np.linalg.norm(data, axis=1, keepdims=True)
        queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    train = sample(data, min(n, 50 * nlist))
    truth = exact_truth(data, queries, 10, metric)
    with_peer = faiss is not None and not args.no_peers

    cases = [
        ("PQ4", ("pq", m4, 16), None, [4, 8, 16, 32]),
        ("PQ4+refine", ("pq", m4, 16), 10, [4, 8, 16, 32]),
        ("SQ8", ("sq", 8), None, [8, 16]),
        ("PQ8", ("pq", m8, 256), None, [8, 16]),
    ]
    with common.results(f"codes_{metric}_{n}x{dim}.txt", args):
        print(
            f"{n} x {dim} clustered, metric {metric}, nlist {nlist}, 4-bit PQ M {m4}, 8-bit PQ M {m8}, "
            f"{args.nq} queries, k 10, {args.threads} threads, best of {args.rounds} alternating rounds"
        )
        rows, adds, curves = [], [], []
        for name, kind, k_factor, nprobes in cases:
            z_outer, z_ivf, z_add = build_zorv(kind, data, train, nlist, metric, k_factor)
            code_bytes = {"pq": lambda: kind[1] * (8 if kind[2] == 256 else 4) // 8, "sq": lambda: dim}[kind[0]]()
            extra = 4 * dim if k_factor else 0  # the full vectors a re-ranking keeps
            peer = None
            if with_peer:
                peer = build_faiss(kind, data, train, nlist, metric, k_factor)
                adds.append([name, f"{z_add:.2f}", f"{peer[2]:.2f}", f"{z_add / peer[2]:.2f}"])
            else:
                adds.append([name, f"{z_add:.2f}", "-", "-"])

            def measure(nprobe):
                z_ivf.nprobe = nprobe
                z_ids = z_outer.batch_query(queries, 10)[0]
                f_search = None
                if peer is not None:
                    peer[1].nprobe = nprobe
                    f_search = lambda: peer[0].search(queries, 10)  # noqa: E731
                z_time, f_time = timed_pair(lambda: z_outer.batch_query(queries, 10), f_search, args.rounds)
                z_rec = zorv.recall(z_ids, truth, 10)
                f_rec = zorv.recall(peer[0].search(queries, 10)[1], truth, 10) if peer is not None else None
                return z_rec, args.nq / z_time, f_rec, args.nq / f_time

            for nprobe in nprobes:
                z_rec, z_qps, f_rec, f_qps = measure(nprobe)
                row = [name, nprobe, f"{z_rec:.3f}", f"{z_qps:.0f}", f"{code_bytes + 4 + extra}"]
                if f_rec is not None:
                    row += [f"{f_rec:.3f}", f"{f_qps:.0f}", f"{code_bytes + 8 + extra}", f"{z_qps / f_qps:.2f}"]
                rows.append(row)
            if k_factor:
                # The grid of the equal-recall comparison: both engines re-rank the same depth.
                for depth in args.k_factors:
                    z_outer.k_factor = depth
                    if peer is not None:
                        peer[0].k_factor = depth
                    for nprobe in args.nprobes:
                        curves.append((depth, nprobe, *measure(nprobe)))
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

        def fastest(side, target):
            """(q/s, k_factor, nprobe) of the fastest grid point reaching the recall, or None."""
            rec, qps = (2, 3) if side == 0 else (4, 5)
            hits = [(c[qps], c[0], c[1]) for c in curves if c[rec] is not None and c[rec] >= target]
            return max(hits) if hits else None

        equal = []
        for target in (0.8, 0.9, 0.95):
            z, f = fastest(0, target), fastest(1, target) if with_peer else None
            cell = lambda b: f"{b[0]:.0f} (kf {b[1]}, np {b[2]})" if b else "not reached"  # noqa: E731
            ratio = f"{z[0] / f[0]:.2f}" if z and f else "-"
            equal.append([f"{target:.2f}", cell(z), cell(f), ratio])
        print_table(
            ["R@10 >=", "zorv q/s (k_factor, nprobe)", "faiss q/s (k_factor, nprobe)", "speed x"],
            equal,
            title=f"4-bit PQ re-ranked at equal recall: the fastest of k_factor {args.k_factors}"
            f" x nprobe {args.nprobes}",
        )


def main():
    parser = common.options(__doc__, rounds=3, nq=2000, peers=True)
    parser.add_argument("--datasets", default="l2:200000x128,cosine:200000x384", help="metric:rows x dim, ...")
    parser.add_argument("--large", action="store_true", help="also 1,000,000 x 128 under l2")
    parser.add_argument("--nlist", type=int, default=None, help="lists (1024, or 2048 from a million rows)")
    parser.add_argument("--m4", type=int, default=None, help="subspaces of the 4-bit PQ (dim / 4)")
    parser.add_argument("--m8", type=int, default=None, help="subspaces of the 8-bit PQ (dim / 8)")
    parser.add_argument(
        "--k-factors",
        type=int,
        nargs="+",
        default=[2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 48, 64],
        help="re-ranking depths",
    )
    parser.add_argument("--nprobes", type=int, nargs="+", default=[1, 2, 4, 8, 16], help="nprobe of the grid")
    args = parser.parse_args()
    zorv.set_num_threads(args.threads)
    if faiss is not None:
        faiss.omp_set_num_threads(args.threads)
    datasets = parse_datasets(args.datasets)
    if args.large:
        datasets.append(("l2", 1_000_000, 128))
    for metric, n, dim in datasets:
        run_dataset(args, metric, n, dim)


if __name__ == "__main__":
    main()
