"""Memory-mapped loading (zorv.load(path, mmap=True)) against reading the whole file, on a Flat
and an IVF-PQ index of --gb gigabytes of stored data, 2 threads:

- open time and first-query latency, each measured in a fresh process (warm page cache: the
  file was just written), for zorv read, zorv mapped and faiss-cpu read_index(IO_FLAG_MMAP);
- warm queries/s of the mapped index against the loaded one (alternating rounds, best of each);
- RSS and PSS of 4 processes serving one mapped Flat index at once (each has scanned every
  vector) against those of one process alone.

    python3 bench/bench_mmap.py [--gb 2] [--dim 128] [--rounds 5]
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import common
import zorv
from common import clustered, near_queries, print_table, sample

try:
    import faiss
except ImportError:
    faiss = None

CHILD = r"""
import sys, time
import numpy as np
method, path, dim = sys.argv[1], sys.argv[2], int(sys.argv[3])
q = np.random.default_rng(5).standard_normal((1, dim)).astype(np.float32)
start = time.perf_counter()
if method == "faiss":
    import faiss
    index = faiss.read_index(path, faiss.IO_FLAG_MMAP)
    opened = time.perf_counter()
    index.search(q, 10)
else:
    import zorv
    index = zorv.load(path, mmap=method == "mmap")
    opened = time.perf_counter()
    index.batch_query(q, 10)
done = time.perf_counter()
print(opened - start, done - opened, flush=True)
if len(sys.argv) > 4:  # serve: stay alive, holding the pages, until told to end
    sys.stdin.readline()
"""


def memory_of(pid):
    """Rss and Pss of a process in bytes, from its smaps_rollup."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        parts = line.split()
        if parts[0] in ("Rss:", "Pss:"):
            fields[parts[0][:-1]] = int(parts[1]) * 1024
    return fields["Rss"], fields["Pss"]


def child(method, path, dim, serve=False):
    args = [sys.executable, "-c", CHILD, method, str(path), str(dim)] + (["serve"] if serve else [])
    env = dict(os.environ, OMP_NUM_THREADS="2")
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)


def open_and_first_query(method, path, dim, rounds):
    """Best open seconds and best first-query seconds over fresh processes."""
    opens, firsts = [], []
    for _ in range(rounds):
        proc = child(method, path, dim)
        out, _ = proc.communicate()
        opened, first = map(float, out.split())
        opens.append(opened)
        firsts.append(first)
    return min(opens), min(firsts)


def serving_memory(path, dim, processes):
    """Rss and Pss summed over `processes` processes serving the mapped file at once."""
    procs = [child("mmap", path, dim, serve=True) for _ in range(processes)]
    for proc in procs:
        proc.stdout.readline()
    rss = pss = 0
    for proc in procs:
        r, p = memory_of(proc.pid)
        rss, pss = rss + r, pss + p
    for proc in procs:
        proc.communicate("\n")
    return rss, pss


def qps_ratio(loaded, mapped, queries, rounds):
    best = {"loaded": float("inf"), "mapped": float("inf")}
    for r in range(rounds):
        order = [("loaded", loaded), ("mapped", mapped)]
        for name, index in order if r % 2 == 0 else order[::-1]:
            start = time.perf_counter()
            index.batch_query(queries, 10)
            best[name] = min(best[name], time.perf_counter() - start)
    return len(queries) / best["loaded"], len(queries) / best["mapped"]


def build(kind, data, folder):
    dim = data.shape[1]
    path = folder / f"{kind}.zorv"
    if kind == "flat":
        index = zorv.FlatIndex(dim)
    else:
        index = zorv.IVFIndex(dim, 1024, nprobe=16)
        index.enable_pq(dim // 4)
        index.train(sample(data, 50_000), max_iters=10, seed=0)
    for start in range(0, len(data), 1_000_000):
        index.add(data[start : start + 1_000_000])
    index.save(path)
    faiss_path = None
    if faiss is not None:
        faiss_path = folder / f"{kind}.faiss"
        if kind == "flat":
            peer = faiss.IndexFlatL2(dim)
        else:
            peer = faiss.index_factory(dim, f"IVF1024,PQ{dim // 4}")
            peer.train(sample(data, 50_000))
            peer.nprobe = 16
        peer.add(data)
        faiss.write_index(peer, str(faiss_path))
        del peer
    return path, faiss_path


def main():
    parser = common.options(__doc__, rounds=5, nq=200)
    parser.add_argument("--gb", type=float, default=2.0, help="gigabytes of float vectors in the data")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--processes", type=int, default=4)
    args = parser.parse_args()
    zorv.set_num_threads(args.threads)
    if faiss is not None:
        faiss.omp_set_num_threads(args.threads)
    n = int(args.gb * 2**30 / (4 * args.dim))
    data = clustered(n, args.dim)
    queries = near_queries(data, args.nq)

    with common.results("mmap.txt", args), tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        folder = Path(tmp)
        print(f"{n} vectors of dim {args.dim} ({args.gb} GB of floats), warm page cache\n")
        rows, qps_rows = [], []
        for kind in ("flat", "ivf-pq"):
            path, faiss_path = build(kind, data, folder)
            size = path.stat().st_size / 2**20
            for method, where in [("read", path), ("mmap", path), ("faiss", faiss_path)]:
                if where is None:
                    continue
                opened, first = open_and_first_query(method, where, args.dim, args.rounds)
                rows.append([kind, f"{size:.0f}", method, f"{opened * 1e3:.2f}", f"{first * 1e3:.2f}"])
            loaded, mapped = zorv.load(path), zorv.load(path, mmap=True)
            loaded_qps, mapped_qps = qps_ratio(loaded, mapped, queries, args.rounds)
            qps_rows.append([kind, f"{loaded_qps:.0f}", f"{mapped_qps:.0f}", f"{mapped_qps / loaded_qps:.3f}"])
            # This process's own mapping would share the pages too: it is gone before measuring.
            del loaded, mapped
            if kind == "flat":
                one = serving_memory(path, args.dim, 1)
                many = serving_memory(path, args.dim, args.processes)
        print_table(["index", "MiB", "open", "open ms", "first query ms"], rows, "Open and first query")
        print()
        print_table(["index", "loaded q/s", "mapped q/s", "mapped / loaded"], qps_rows, "Warm batch queries")
        print()
        memory_rows = [
            ["1 process", f"{one[0] / 2**20:.0f}", f"{one[1] / 2**20:.0f}", "1.00"],
            [
                f"{args.processes} processes",
                f"{many[0] / 2**20:.0f}",
                f"{many[1] / 2**20:.0f}",
                f"{many[1] / one[1]:.2f}",
            ],
        ]
        print_table(["flat, mapped", "RSS MiB (sum)", "PSS MiB (sum)", "PSS / one"], memory_rows, "Serving")


if __name__ == "__main__":
    main()
