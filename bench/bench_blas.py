"""The work that goes through BLAS (k-means, PQ training, batch IVF search), timed for the
installed zorv and for a second build of it side by side in one run, on the same data, threads
and parameters. Made to compare the OpenBLAS from PyPI (the default build) with a system CBLAS:

    pip install --no-build-isolation --no-deps --target /tmp/zorv-system-blas \\
        -Ccmake.define.ZORV_SYSTEM_BLAS=ON .
    python3 bench/bench_blas.py --other /tmp/zorv-system-blas [--rounds 3]

Each measurement runs in a fresh process; the builds take turns, and the best of --rounds runs
counts. Results go to bench/results/blas.txt.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import common
from common import print_table

HERE = Path(__file__).resolve().parent

# One task per child process: build its data, run it once untimed if it is short, time it.
CHILD = r"""
import json, sys, time
import numpy as np
import zorv
from common import clustered

task, n, dim, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
zorv.set_num_threads(threads)
data = clustered(n, dim, seed=1)
if task == "kmeans":
    run = lambda: zorv.IVFIndex(dim, 1024, 1).train(data, 10, 1)
elif task.startswith("pq"):
    m = int(task[2:])
    run = lambda: zorv.PQCodebook(dim, m, 256).train(data, 25, 1)
else:
    nprobe = int(task.split("-")[1])
    index = zorv.IVFIndex(dim, 1024, nprobe)
    index.train(data[:65536], 10, 1)
    index.add(data)
    queries = clustered(10_000, dim, seed=2)
    run = lambda: index.batch_query(queries, 10)
    run()
start = time.perf_counter()
run()
seconds = time.perf_counter() - start
maps = open("/proc/self/maps").read().split("\n")
libs = {l.split()[-1] for l in maps if "/" in l}
names = [p for p in libs if "numpy" not in p and "faiss" not in p]
blas = sorted(p.rsplit("/", 1)[1] for p in names if "blas" in p.rsplit("/", 1)[1])
print(json.dumps({"seconds": seconds, "blas": blas}))
"""

TASKS = ("kmeans", "pq16", "pq32", "search-16", "search-64")
LABELS = {
    "kmeans": "k-means k=1024, 10 it",
    "pq16": "PQ train M=16 K=256, 25 it",
    "pq32": "PQ train M=32 K=256, 25 it",
    "search-16": "IVF batch query nprobe=16, 10k q",
    "search-64": "IVF batch query nprobe=64, 10k q",
}


def measure(task, n, dim, threads, site):
    env = dict(os.environ)
    path = [str(HERE)] + ([site] if site else [])
    env["PYTHONPATH"] = os.pathsep.join(path + [env["PYTHONPATH"]] if env.get("PYTHONPATH") else path)
    out = subprocess.run(
        [sys.executable, "-c", CHILD, task, str(n), str(dim), str(threads)],
        env=env,
        cwd=HERE,
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out.splitlines()[-1])


def main():
    parser = common.options(__doc__, rounds=3, n=200_000)
    parser.add_argument("--other", required=True, help="a folder holding another zorv build")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--tasks", default=",".join(TASKS))
    args = parser.parse_args()

    builds = {"installed": None, "other": os.path.abspath(args.other)}
    best = {}
    libs = {}
    for task in args.tasks.split(","):
        for _ in range(args.rounds):
            for name, site in builds.items():
                result = measure(task, args.n, args.dim, args.threads, site)
                key = (task, name)
                best[key] = min(best.get(key, float("inf")), result["seconds"])
                libs[name] = ", ".join(result["blas"]) or "unknown"
    rows = []
    for task in args.tasks.split(","):
        a, b = best[(task, "installed")], best[(task, "other")]
        rows.append([LABELS.get(task, task), f"{a:.3f} s", f"{b:.3f} s", f"{a / b:.2f}"])
    env = {v: os.environ.get(v, "unset") for v in ("OPENBLAS_NUM_THREADS", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    title = (
        f"BLAS-bound work, {args.n:,} x {args.dim} clustered float32, {args.threads} threads, best of "
        f"{args.rounds}; env {env}\n  installed: zorv with {libs['installed']}\n  other: zorv with {libs['other']}"
    )
    headers = ("task", "installed", "other", "installed / other")
    with common.results("blas.txt", args):
        print_table(headers, rows, title)


if __name__ == "__main__":
    main()
