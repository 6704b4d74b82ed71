"""zorv.distributed on one machine: 1, 2 and 4 shards against one in-process index.

The same IVF-PQ prototype (trained once) serves as one in-process index and as the shards of a
ShardedIndex on a local Ray; both hold the same clustered vectors and use the same number of zorv
threads in all (the single index: all of them; each shard: its share). Reports

- queries per second of a batch for each shard count, beside the single index's;
- the memory of each shard process, and what the index added to it;
- the cost of fanning out and merging for batches of 1, 100 and 10,000 queries: the sharded time
  minus the single index's, the merge alone, and a call that does no index work (size()).

Times are the fastest of several runs, the single and the sharded index timed one after the other
for each cell (the machine is shared).

    python3 bench/bench_distributed.py [--n 200000] [--threads 2]

Writes bench/results/distributed.txt. Needs Ray (pip install ray).
"""

from __future__ import annotations

import os
import sys
import time

# Ray starts actors with one BLAS thread unless told otherwise; the single index in this process
# gets the same, so neither side's BLAS threads spin against the other's zorv threads.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import zorv  # noqa: E402

K = 10
DIM = 128
NLIST = 512
M = 16
NPROBE = 16
SHARDS = [1, 2, 4]
BATCHES = [1, 100, 10_000]


def private_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def mib(n: float) -> str:
    return f"{n / 2**20:,.1f}"


def repeats(batch: int) -> int:
    """More runs for short calls, so each cell takes a similar wall time."""
    return {1: 200, 100: 20}.get(batch, 3)


def main():
    parser = common.options(__doc__, n=200_000)
    parser.add_argument("--train", type=int, default=25_000)
    args = parser.parse_args()

    import ray
    from zorv.distributed import ShardedIndex, image_of, index_from_image, merge_hits

    data = common.clustered(args.n, DIM, n_clusters=1000, seed=0)
    queries = common.near_queries(data, max(BATCHES))

    prototype = zorv.IVFIndex(DIM, NLIST, NPROBE)
    prototype.enable_pq(M)
    start = time.perf_counter()
    prototype.train(common.sample(data, args.train), seed=1)
    train_s = time.perf_counter() - start

    zorv.set_num_threads(args.threads)
    single = index_from_image(image_of(prototype))
    before = private_bytes()
    single.add(data)
    single_bytes = private_bytes() - before
    want = single.batch_query(queries, K)

    ray.init(num_cpus=args.threads, include_dashboard=False, log_to_driver=False)
    qps_rows, memory_rows, overhead_rows = [], [], []
    for shards in SHARDS:
        per_shard = max(1, args.threads // shards)
        index = ShardedIndex(prototype, shards, threads_per_shard=per_shard, timeout=600)
        empty = [s["private_bytes"] for s in index.shard_info()]
        start = time.perf_counter()
        index.add(data)
        add_s = time.perf_counter() - start
        for s, (e, i) in enumerate(zip(empty, index.shard_info())):
            memory_rows.append(
                [shards, s, f"{i['size']:,}", mib(i["rss_bytes"]), mib(i["private_bytes"]), mib(i["private_bytes"] - e)]
            )

        got = index.batch_query(queries, K)
        same = np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
        ping = common.timed(index.size, repeat=50)[1]
        # Each cell times the single index and then the sharded one, so both see the same load.
        single_time, times = {}, {}
        for b in BATCHES:
            single_time[b] = common.timed(lambda: single.batch_query(queries[:b], K), repeat=repeats(b))[1]
            times[b] = common.timed(lambda: index.batch_query(queries[:b], K), repeat=repeats(b))[1]
            # The merge alone, on answers shaped as the shards return them.
            parts = [got[0][:b]] * shards, [got[1][:b]] * shards
            merge = common.timed(lambda: merge_hits(*parts, K), repeat=repeats(b))[1]
            extra = times[b] - single_time[b]
            overhead_rows.append(
                [
                    shards,
                    b,
                    f"{single_time[b] * 1e3:.2f}",
                    f"{times[b] * 1e3:.2f}",
                    f"{extra * 1e3:.2f}",
                    f"{extra / b * 1e6:.1f}",
                    f"{merge * 1e3:.3f}",
                    f"{ping * 1e3:.2f}",
                ]
            )
        big = max(BATCHES)
        qps_rows.append(
            [
                shards,
                per_shard,
                f"{big / times[big]:,.0f}",
                f"{big / single_time[big]:,.0f}",
                f"{single_time[big] / times[big]:.2f}",
                f"{add_s:.1f}",
                "yes" if same else "NO",
            ]
        )
        index.close()
    ray.shutdown()

    title = (
        f"IVF-PQ (nlist {NLIST}, M {M}, nprobe {NPROBE}), {args.n:,} x {DIM} clustered, "
        f"k {K}; local Ray, {args.threads} zorv threads in all; prototype trained on "
        f"{args.train:,} in {train_s:.1f} s; the single index added {mib(single_bytes)} MiB "
        "of private memory"
    )
    tables = [
        (
            ["shards", "threads/shard", "sharded QPS", "single QPS", "ratio", "add s", "same answers"],
            qps_rows,
            f"Queries per second, one batch of {max(BATCHES):,}",
        ),
        (
            ["shards", "shard", "vectors", "RSS MiB", "private MiB", "index MiB"],
            memory_rows,
            "Memory per shard process (RSS counts mapped object-store pages; private: anonymous "
            "memory; index: private after add minus private when empty)",
        ),
        (
            ["shards", "batch", "single ms", "sharded ms", "overhead ms", "overhead us/query", "merge ms", "size() ms"],
            overhead_rows,
            "Fan-out and merge: sharded minus single time; the merge alone; a call without index work",
        ),
    ]
    with common.results("distributed.txt", args):
        print(title)
        print(
            "OPENBLAS_CORETYPE=%s OPENBLAS_L2_SIZE=%s OMP_NUM_THREADS=%s"
            % (
                os.environ.get("OPENBLAS_CORETYPE", "unset"),
                os.environ.get("OPENBLAS_L2_SIZE", "unset"),
                os.environ["OMP_NUM_THREADS"],
            )
        )
        for headers, rows, name in tables:
            common.print_table(headers, rows, name)


if __name__ == "__main__":
    main()
