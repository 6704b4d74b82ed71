"""Two builds of zorv side by side: the same timings run in a process of each build in turn, round
after round, so that a change of the machine's speed weighs on both alike. For checking that a
change meant to keep speed (a refactor) did keep it, path by path: exact batches under l2 and the
inner product (screened), IVF batches (coarse screen and list scans), k-means, list placement in
add, small-k batches of siftsmall queries, range batches, PQ and re-ranking.

    pip install --no-build-isolation --no-deps --target /tmp/zorv-before .   # at the old commit
    python3 bench/bench_builds.py --baseline /tmp/zorv-before [--rounds 5]

The other build is the one installed for the interpreter running this script. Prints each timing's
best seconds per build and the ratio new / baseline; writes bench/results/builds.txt.
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import common
import numpy as np
from common import timed

N, DIM, NQ = 100_000, 128, 200


def clustered(n, dim, seed):
    centres = np.random.default_rng(0).standard_normal((256, dim)).astype(np.float32)
    rng = np.random.default_rng(seed)
    return centres[rng.integers(0, 256, n)] + 0.3 * rng.standard_normal((n, dim), dtype=np.float32)


def best_of(fn, repeat=3):
    return timed(fn, repeat=repeat, warmup=0)[1]


def added(index, data):
    start = time.perf_counter()
    index.add(data)
    return time.perf_counter() - start


def worker(threads):
    """One round of every timing in this interpreter's zorv; prints them as JSON."""
    import zorv

    zorv.set_num_threads(threads)
    data, queries = clustered(N, DIM, 1), clustered(2000, DIM, 2)
    few = queries[:NQ]
    out = {}

    for metric in ("l2", "ip"):
        flat = zorv.FlatIndex(DIM, metric=metric)
        flat.add(data)
        out[f"flat {metric} batch {NQ}"] = best_of(lambda: flat.batch_query(few, 10))
        out[f"flat {metric} batch 2000"] = best_of(lambda: flat.batch_query(queries, 10), repeat=2)
        if metric == "l2":
            out["flat l2 query x20"] = best_of(lambda: [flat.query(q, 10) for q in few[:20]])
        del flat

    out["ivf train nlist 256"] = best_of(lambda: zorv.IVFIndex(DIM, 256, 8).train(data[:50_000], seed=1), repeat=1)
    for metric in ("l2", "ip"):
        ivf = zorv.IVFIndex(DIM, 256, 8, metric=metric)
        ivf.train(data[:50_000], seed=1)
        out[f"ivf-flat {metric} add"] = added(ivf, data)
        out[f"ivf-flat {metric} batch nprobe 8"] = best_of(lambda: ivf.batch_query(few, 10))
        if metric == "l2":
            radius = float(np.median(ivf.batch_query(few[:20], 10)[1][:, 9]))
            out["ivf-flat l2 range batch"] = best_of(lambda: ivf.batch_range_query(few, radius))

    pq = zorv.IVFIndex(DIM, 256, 8)
    pq.enable_pq(16, 256)
    start = time.perf_counter()
    pq.train(data[:50_000], seed=1)
    out["ivf-pq16 train"] = time.perf_counter() - start
    out["ivf-pq16 add"] = added(pq, data)
    out["ivf-pq16 batch nprobe 8"] = best_of(lambda: pq.batch_query(few, 10))
    out["ivf-pq16 single x50"] = best_of(lambda: [pq.query(q, 10) for q in few[:50]])

    refine = zorv.RefineIndex(zorv.FlatIndex(DIM), 4)
    refine.add(data[:20_000])
    out["refine(flat) query x20"] = best_of(lambda: [refine.query(q, 10) for q in few[:20]])
    out["refine(flat) batch 200"] = best_of(lambda: refine.batch_query(few, 10))

    sift = common.load_siftsmall()
    if sift is not None:
        # Small-k batches: 10,000 queries (the 100 siftsmall queries 100 times), k 10.
        base, sift_queries, _ = sift
        many = np.ascontiguousarray(np.tile(sift_queries, (100, 1)))
        flat = zorv.FlatIndex(base.shape[1])
        flat.add(base)
        out["siftsmall flat batch 10k k10"] = best_of(lambda: flat.batch_query(many, 10), repeat=2)
        ivf = zorv.IVFIndex(base.shape[1], 100, 8)
        ivf.train(base, seed=1)
        ivf.add(base)
        out["siftsmall ivf-flat batch 10k k10"] = best_of(lambda: ivf.batch_query(many, 10))
        out["siftsmall ivf-flat batch 100 k10 x20"] = best_of(
            lambda: [ivf.batch_query(sift_queries, 10) for _ in range(20)]
        )
        ivfpq = zorv.IVFIndex(base.shape[1], 100, 8)
        ivfpq.enable_pq(16, 256)
        ivfpq.train(base, seed=1)
        ivfpq.add(base)
        out["siftsmall ivf-pq16 batch 10k k10"] = best_of(lambda: ivfpq.batch_query(many, 10))
    print(json.dumps(out))


def main():
    parser = common.options(__doc__, rounds=3, baseline=True)
    parser.add_argument("--baseline-name", default="the baseline", help="what the baseline build is, for the results")
    args = parser.parse_args()
    if not args.baseline:
        parser.error("--baseline SITE is required: the build to compare with")

    builds = {"baseline": args.baseline, "new": None}
    runs = {name: [] for name in builds}
    for _ in range(args.rounds):
        for name, site in builds.items():
            env = dict(os.environ)
            if site:
                env["PYTHONPATH"] = os.pathsep.join([site] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
            text = subprocess.check_output(
                [sys.executable, str(Path(__file__).resolve()), "--worker", str(args.threads)],
                cwd=Path(__file__).parent,
                env=env,
            )
            runs[name].append(json.loads(text.splitlines()[-1]))

    with common.results("builds.txt", args):
        print(f"new: this commit; baseline: {args.baseline_name}")
        print(f"Best of {args.rounds} alternating rounds per build; {N:,} x {DIM} clustered unless named")
        rows = []
        for key in runs["new"][0]:
            base = min(r[key] for r in runs["baseline"])
            new = min(r[key] for r in runs["new"])
            rows.append((key, f"{base:.4f}", f"{new:.4f}", f"{new / base:.2f}"))
        common.print_table(("timing", "baseline s", "new s", "new / baseline"), rows)


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker(int(sys.argv[sys.argv.index("--worker") + 1]))
    else:
        main()
