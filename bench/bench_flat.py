"""FlatIndex on 1,000,000 x 128: single-query latency against the memory-bandwidth limit,
batch throughput on 1 and 2 threads, NumPy brute force beside it, and what thread start-up
costs a small batch.

    python3 bench/bench_flat.py [--n 1000000] [--dim 128]
"""

import time

import common
import numpy as np
import zorv
from common import clustered, print_table, timed


def stream_seconds(data):
    """Seconds for one plain pass over the array on one core (NumPy's sum)."""
    flat = data.reshape(-1)
    median, _ = timed(lambda: flat.sum(dtype=np.float32), repeat=7)
    return median


def numpy_brute_force(data, sq_norms, queries, k):
    scores = sq_norms[None, :] - 2.0 * (queries @ data.T)
    part = np.argpartition(scores, k, axis=1)[:, :k]
    order = np.take_along_axis(scores, part, 1).argsort(axis=1)
    return np.take_along_axis(part, order, 1)


def main():
    parser = common.options(__doc__, n=1_000_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--batch", type=int, default=200)
    args = parser.parse_args()

    data = clustered(args.n, args.dim, seed=1)
    queries = clustered(args.batch, args.dim, seed=1)[: args.batch]  # same centres
    queries += 0.05 * np.random.default_rng(2).standard_normal(queries.shape, dtype=np.float32)
    index = zorv.FlatIndex(args.dim)
    start = time.perf_counter()
    index.add(data)
    add_s = time.perf_counter() - start

    mb = data.nbytes / 1e6
    limit = stream_seconds(data)
    rows = [("stream the data once (np.sum)", f"{limit * 1e3:.2f} ms", f"{mb / 1e3 / limit:.1f} GB/s", "")]

    zorv.set_num_threads(1)
    it = iter(range(10**9))
    single, _ = timed(lambda: index.query(queries[next(it) % args.batch], 10), repeat=21, warmup=2)
    rows.append(
        (
            "single query, k=10",
            f"{single * 1e3:.2f} ms",
            f"{mb / 1e3 / single:.1f} GB/s",
            f"{single / limit:.2f}x the stream limit",
        )
    )

    batch_times = {}
    for threads in (1, args.threads):
        zorv.set_num_threads(threads)
        t, _ = timed(lambda: index.batch_query(queries, 10), repeat=3)
        batch_times[threads] = t
        rows.append(
            (f"batch of {args.batch}, {threads} thread(s)", f"{t * 1e3:.1f} ms", f"{args.batch / t:.0f} q/s", "")
        )
    rows[-1] = rows[-1][:3] + (f"{batch_times[1] / batch_times[args.threads]:.2f}x speed-up",)

    zorv.set_num_threads(args.threads)
    ten = queries[:10]
    t_batch10, _ = timed(lambda: index.batch_query(ten, 10), repeat=7)
    t_single10, _ = timed(lambda: [index.query(q, 10) for q in ten], repeat=7)
    rows.append((f"batch of 10, {args.threads} threads", f"{t_batch10 * 1e3:.2f} ms", "", ""))
    rows.append(("10 single queries", f"{t_single10 * 1e3:.2f} ms", "", f"batch/single {t_batch10 / t_single10:.2f}"))

    sq_norms = (data * data).sum(1)
    t_np, _ = timed(lambda: numpy_brute_force(data, sq_norms, queries, 10), repeat=3)
    rows.append(
        (
            f"NumPy matmul + argpartition, batch of {args.batch}",
            f"{t_np * 1e3:.1f} ms",
            f"{args.batch / t_np:.0f} q/s",
            "NumPy's own BLAS threads",
        )
    )
    ours = index.batch_query(queries, 10)[0]
    agree = (numpy_brute_force(data, sq_norms, queries, 10) == ours).mean()
    zorv.set_num_threads(0)

    title = f"FlatIndex, {args.n:,} x {args.dim} float32 ({mb:.0f} MB); add took {add_s:.2f} s"
    with common.results("flat.txt", args):
        print_table(("operation", "time", "rate", "note"), rows, title)
        print(f"NumPy brute force agrees with FlatIndex on {agree:.1%} of result cells")


if __name__ == "__main__":
    main()
