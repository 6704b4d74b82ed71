"""Memory-mapped loading (zorv.load(path, mmap=True)) against reading the whole file, on a Flat
and an IVF-PQ index of --gb gigabytes of stored data, 2 threads:

- open time, the memory the opening made resident, and first-query latency, each measured in a
  fresh process (warm page cache: the file was just written), for zorv read, zorv mapped and
  faiss-cpu read_index(IO_FLAG_MMAP); also for a graph index of --graph-n rows (zorv alone);
- warm queries/s of the mapped index against the loaded one (alternating rounds, best of each);
- RSS and PSS of 4 processes serving one mapped Flat index of --serve-gb gigabytes at once (each
  has scanned every vector) against those of one process alone.

    python3 bench/bench_mmap.py [--gb 2] [--serve-gb 1] [--graph-n 100000] [--dim 128] [--rounds 5]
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
import os, sys, time
import numpy as np
method, path, dim = sys.argv[1], sys.argv[2], int(sys.argv[3])
q = np.random.default_rng(5).standard_normal((1, dim)).astype(np.float32)
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
if method == "faiss":
    import faiss
else:
    import zorv
before = resident()
start = time.perf_counter()
if method == "faiss":
    index = faiss.read_index(path, faiss.IO_FLAG_MMAP)
else:
    index = zorv.load(path, mmap=method == "mmap")
opened = time.perf_counter()
grown = resident() - before
if method == "faiss":
    index.search(q, 10)
else:
    index.batch_query(q, 10)
done = time.perf_counter()
print(opened - start, done - opened, grown, flush=True)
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
    """Best open seconds, best first-query seconds and the least bytes made resident by the
    opening, over fresh processes."""
    opens, firsts, grown = [], [], []
    for _ in range(rounds):
        proc = child(method, path, dim)
        out, _ = proc.communicate()
        opened, first, resident = out.split()
        opens.append(float(opened))
        firsts.append(float(first))
        grown.append(int(resident))
    return min(opens), min(firsts), min(grown)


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
    elif kind == "hnsw":
        index = zorv.HNSWIndex(dim, 16, 100)
    else:
        index = zorv.IVFIndex(dim, 1024, nprobe=16)
        index.enable_pq(dim // 4)
        index.train(sample(data, 50_000), max_iters=10, seed=0)
    for start in range(0, len(data), 1_000_000):
        index.add(data[start : start + 1_000_000])
    index.save(path)
    faiss_path = None
    if faiss is not None and kind != "hnsw":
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
    parser.add_argument("--serve-gb", type=float, default=1.0, help="gigabytes of the Flat index the processes serve")
    parser.add_argument("--graph-n", type=int, default=100_000, help="rows of the graph index (0: none)")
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
        kinds = [("flat", data), ("ivf-pq", data)] + ([("hnsw", data[: args.graph_n])] if args.graph_n else [])
        for kind, rows_of_kind in kinds:
            path, faiss_path = build(kind, rows_of_kind, folder)
            size = path.stat().st_size / 2**20
            for method, where in [("read", path), ("mmap", path), ("faiss", faiss_path)]:
                if where is None:
                    continue
                opened, first, grown = open_and_first_query(method, where, args.dim, args.rounds)
                rows.append(
                    [kind, f"{size:.0f}", method, f"{opened * 1e3:.2f}", f"{grown / 2**20:.1f}", f"{first * 1e3:.2f}"]
                )
            loaded, mapped = zorv.load(path), zorv.load(path, mmap=True)
            loaded_qps, mapped_qps = qps_ratio(loaded, mapped, queries, args.rounds)
            qps_rows.append([kind, f"{loaded_qps:.0f}", f"{mapped_qps:.0f}", f"{mapped_qps / loaded_qps:.3f}"])
            # This process's own mapping would share the pages too: it is gone before measuring.
            del loaded, mapped
            path.unlink()
        served, _ = build("flat", data[: int(args.serve_gb * 2**30 / (4 * args.dim))], folder)
        one = serving_memory(served, args.dim, 1)
        many = serving_memory(served, args.dim, args.processes)
        print(f"load average after the runs: {open('/proc/loadavg').read().split()[:3]}\n")
        print_table(
            ["index", "MiB", "open", "open ms", "resident after open MiB", "first query ms"],
            rows,
            "Open and first query",
        )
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
        print_table(
            [f"flat {args.serve_gb} GB, mapped", "RSS MiB (sum)", "PSS MiB (sum)", "PSS / one"], memory_rows, "Serving"
        )


if __name__ == "__main__":
    main()
