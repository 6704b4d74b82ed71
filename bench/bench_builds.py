"""Two builds of zorv side by side: the same timings run in each interpreter in turn, round after
round, so that a change of the machine's speed weighs on both alike. For checking that a change
meant to keep speed (a refactor) did keep it.

    python3 bench/bench_builds.py --baseline /path/to/old/venv/bin/python [--rounds 3]

The other build is the interpreter running this script. Prints each timing's median seconds per
build and the ratio new / baseline.
"""

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from common import timed

N, DIM, NQ = 100_000, 128, 200


def clustered(n, dim, seed):
    centres = np.random.default_rng(0).standard_normal((256, dim)).astype(np.float32)
    rng = np.random.default_rng(seed)
    return centres[rng.integers(0, 256, n)] + 0.3 * rng.standard_normal((n, dim), dtype=np.float32)


def best_of(fn, repeat=3):
    return timed(fn, repeat=repeat, warmup=0)[1]


def worker():
    """One round of every timing in this interpreter's zorv; prints them as JSON."""
    import zorv

    data, queries = clustered(N, DIM, 1), clustered(NQ, DIM, 2)
    out = {}

    flat = zorv.FlatIndex(DIM)
    flat.add(data)
    out["flat query x20"] = best_of(lambda: [flat.query(q, 10) for q in queries[:20]])

    out["ivf train nlist 256"] = best_of(lambda: zorv.IVFIndex(DIM, 256, 8).train(data[:50_000], seed=1), repeat=1)
    ivf = zorv.IVFIndex(DIM, 256, 8)
    ivf.train(data[:50_000], seed=1)
    start = time.perf_counter()
    ivf.add(data)
    out["ivf-flat add"] = time.perf_counter() - start
    out["ivf-flat batch nprobe 8"] = best_of(lambda: ivf.batch_query(queries, 10))

    pq = zorv.IVFIndex(DIM, 256, 8)
    pq.enable_pq(16, 256)
    start = time.perf_counter()
    pq.train(data[:50_000], seed=1)
    out["ivf-pq16 train"] = time.perf_counter() - start
    start = time.perf_counter()
    pq.add(data)
    out["ivf-pq16 add"] = time.perf_counter() - start
    out["ivf-pq16 batch nprobe 8"] = best_of(lambda: pq.batch_query(queries, 10))
    out["ivf-pq16 single x50"] = best_of(lambda: [pq.query(q, 10) for q in queries[:50]])

    refine = zorv.RefineIndex(zorv.FlatIndex(DIM), 4)
    refine.add(data[:20_000])
    out["refine(flat) query x20"] = best_of(lambda: [refine.query(q, 10) for q in queries[:20]])
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", required=True, help="python of the baseline build")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    builds = {"baseline": args.baseline, "new": sys.executable}
    runs = {name: [] for name in builds}
    for _ in range(args.rounds):
        for name, python in builds.items():
            text = subprocess.check_output(
                [python, str(Path(__file__).resolve()), "--worker"], cwd=Path(__file__).parent
            )
            runs[name].append(json.loads(text))

    print(f"{'timing':28} {'baseline s':>11} {'new s':>11} {'new/base':>9}")
    for key in runs["new"][0]:
        base = statistics.median(r[key] for r in runs["baseline"])
        new = statistics.median(r[key] for r in runs["new"])
        print(f"{key:28} {base:11.4f} {new:11.4f} {new / base:9.2f}")


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker()
    else:
        main()
