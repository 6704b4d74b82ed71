"""Graph indexes side by side: zorv's HNSWIndex against hnswlib and faiss-cpu's IndexHNSWFlat.

Every library builds over the same vectors with the same M and ef_construction; each search
width ef of a sweep is timed on all of them in alternating rounds (batches of 1,000 queries on 1
and 2 threads, the query set repeated where it is smaller, and single-query calls on one
thread). Recall@10 is measured against zorv's
FlatIndex. For each recall target the table gives each library's best queries per second among
the settings that reach it, and zorv's ratio to each peer. Build times are taken at 2 threads,
and memory per vector as the resident growth of a process that builds only that index and as
the size of its saved file.

    python3 bench/bench_graph.py [--sets siftsmall,clustered,cosine,wide] [--n 200000] [--rounds 3]

The sets: siftsmall (when present), 200,000 x 128 clustered (l2), 200,000 x 384 embedding-like
(cosine) and 100,000 x 960 clustered (l2, "wide").

Writes bench/results/graph.txt.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import zorv  # noqa: E402

K = 10
# Close steps where the recall targets fall, so that no library's figure hangs on one step.
EFS = [10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 64, 96, 128, 192, 256, 384, 512]
TARGETS = [0.90, 0.95, 0.99]
SINGLE_QUERIES = 300
BATCH = 1000  # queries per timed batch; a smaller query set is repeated to fill it


def dataset(name, n, nq):
    """(base, queries, metric) of a named set; queries are not in the base."""
    if name == "siftsmall":
        base, queries, _ = common.load_siftsmall()
        return base, queries, "l2"
    if name == "clustered":
        rows = common.clustered(n + nq, 128, n_clusters=1000, spread=0.35, seed=1)
        return rows[:n], rows[n:], "l2"
    if name == "cosine":
        # Embedding-like: 2,000 latent directions, wide spread, normalised.
        rows = common.clustered(n + nq, 384, n_clusters=2000, spread=0.8, seed=2)
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
        return rows[:n], rows[n:], "cosine"
    if name == "wide":
        # Image-descriptor-like: 960 components, at most 100,000 rows.
        n = min(n, 100_000)
        rows = common.clustered(n + nq, 960, n_clusters=1000, spread=0.35, seed=3)
        return rows[:n], rows[n:], "l2"
    raise ValueError(name)


class Zorv:
    name = "zorv"
    codes = None

    def __init__(self, dim, metric, m, ef_construction):
        self.index = zorv.HNSWIndex(dim, m, ef_construction, metric=metric, codes=self.codes)

    def add(self, data):
        self.index.add(data)

    def threads(self, t):
        zorv.set_num_threads(t)

    def ef(self, ef):
        self.index.ef = ef

    def batch(self, queries):
        return self.index.batch_query(queries, K)[0]

    def single(self, q):
        return self.index.query(q, K)[0]

    def save(self, path):
        self.index.save(path)


class ZorvSq8(Zorv):
    name, codes = "zorv-sq8", "sq8"


class ZorvSq4(Zorv):
    name, codes = "zorv-sq4", "sq4"


class Hnswlib:
    name = "hnswlib"

    def __init__(self, dim, metric, m, ef_construction):
        import hnswlib

        self.index = hnswlib.Index(space={"l2": "l2", "cosine": "cosine", "ip": "ip"}[metric], dim=dim)
        self.m, self.ef_construction, self.t = m, ef_construction, 1

    def add(self, data):
        self.index.init_index(max_elements=len(data), M=self.m, ef_construction=self.ef_construction, random_seed=1)
        self.index.add_items(data, num_threads=self.t)

    def threads(self, t):
        self.t = t

    def ef(self, ef):
        self.index.set_ef(ef)

    def batch(self, queries):
        return self.index.knn_query(queries, k=K, num_threads=self.t)[0]

    def single(self, q):
        return self.index.knn_query(q, k=K, num_threads=1)[0]

    def save(self, path):
        self.index.save_index(path)


class Faiss:
    name = "faiss"

    def __init__(self, dim, metric, m, ef_construction):
        import faiss

        self.faiss = faiss
        self.cosine = metric == "cosine"
        kind = faiss.METRIC_L2 if metric == "l2" else faiss.METRIC_INNER_PRODUCT
        self.index = faiss.IndexHNSWFlat(dim, m, kind)
        self.index.hnsw.efConstruction = ef_construction

    def _prepare(self, x):
        if self.cosine:
            x = x / np.linalg.norm(x, axis=-1, keepdims=True)
        return np.ascontiguousarray(x, dtype=np.float32)

    def add(self, data):
        self.index.add(self._prepare(data))

    def threads(self, t):
        self.faiss.omp_set_num_threads(t)

    def ef(self, ef):
        self.index.hnsw.efSearch = ef

    def batch(self, queries):
        return self.index.search(self._prepare(queries), K)[1]

    def single(self, q):
        return self.index.search(self._prepare(q[None, :]), K)[1][0]

    def save(self, path):
        self.faiss.write_index(self.index, path)


LIBRARIES = {"zorv": Zorv, "zorv-sq8": ZorvSq8, "zorv-sq4": ZorvSq4, "hnswlib": Hnswlib, "faiss": Faiss}
PEERS = ("hnswlib", "faiss")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(args):
    """In a process of its own: build one library's index; print its RSS growth and file size."""
    lib, set_name, n, m, ef_construction = args
    base, _, metric = dataset(set_name, n, 10)
    before = rss_bytes()
    index = LIBRARIES[lib](base.shape[1], metric, m, ef_construction)
    index.threads(2)
    index.add(base)
    grown = rss_bytes() - before
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index")
        index.save(path)
        size = os.path.getsize(path)
    print(json.dumps({"rss": grown / len(base), "file": size / len(base)}))


def recall(found, truth):
    return zorv.recall(found, truth, K)


def best_at(curve, target):
    """The highest QPS among (recall, qps) points reaching the target, or None."""
    qps = [q for r, q in curve if r >= target]
    return max(qps) if qps else None


def run_set(set_name, args):
    base, queries, metric = dataset(set_name, args.n, args.nq)
    dim = base.shape[1]
    exact = zorv.FlatIndex(dim, metric=metric)
    exact.add(base)
    truth = exact.batch_query(queries, K)[0]
    del exact
    print(f"\n## {set_name}: {len(base)} x {dim} ({metric}), {len(queries)} queries", flush=True)
    print(f"M {args.m}, ef_construction {args.efc}", flush=True)

    libs = [LIBRARIES[name](dim, metric, args.m, args.efc) for name in args.libs]
    build = {lib.name: [] for lib in libs}
    for lib in libs:
        lib.threads(args.threads)
        start = time.perf_counter()
        lib.add(base)
        build[lib.name].append(time.perf_counter() - start)
    print(f"build seconds at {args.threads} threads: " + ", ".join(f"{k} {v[0]:.2f}" for k, v in build.items()))
    for ours in (n for n in build if n not in PEERS):
        for name, secs in build.items():
            if name in PEERS:
                print(f"  {ours} / {name} build time: {build[ours][0] / secs[0]:.2f}")

    timed = np.tile(queries, (-(-BATCH // len(queries)), 1))[: max(BATCH, len(queries))]
    curves = {(lib.name, mode): [] for lib in libs for mode in ("batch-1", "batch-2", "single-1")}
    rows = []
    for ef in EFS:
        for lib in libs:
            lib.ef(ef)
        found = {lib.name: recall(lib.batch(queries), truth) for lib in libs}
        for mode, threads in (("batch-1", 1), ("batch-2", 2), ("single-1", 1)):
            best = {lib.name: float("inf") for lib in libs}
            for _ in range(args.rounds):
                for lib in libs:  # alternating rounds
                    lib.threads(threads)
                    if mode.startswith("batch"):
                        start = time.perf_counter()
                        lib.batch(timed)
                        seconds = (time.perf_counter() - start) / len(timed)
                    else:
                        few = timed[:SINGLE_QUERIES]
                        start = time.perf_counter()
                        for q in few:
                            lib.single(q)
                        seconds = (time.perf_counter() - start) / len(few)
                    best[lib.name] = min(best[lib.name], seconds)
            for lib in libs:
                curves[(lib.name, mode)].append((found[lib.name], 1.0 / best[lib.name]))
        rows.append(
            [ef]
            + [f"{found[lib.name]:.4f}" for lib in libs]
            + [f"{curves[(lib.name, 'batch-2')][-1][1]:,.0f}" for lib in libs]
        )
        if all(found[lib.name] > 0.999 for lib in libs):
            break
    headers = ["ef"] + [f"recall {lib.name}" for lib in libs] + [f"QPS {lib.name} (batch, 2 thr)" for lib in libs]
    common.print_table(headers, rows)

    ours = [n for n in args.libs if n not in PEERS]
    pairs = [(o, p) for o in ours for p in args.libs if p in PEERS]
    table = []
    for mode in ("batch-1", "batch-2", "single-1"):
        for target in TARGETS:
            cells = {lib.name: best_at(curves[(lib.name, mode)], target) for lib in libs}
            row = [mode, f"{target:.2f}"] + [f"{cells[n]:,.0f}" if cells[n] else "-" for n in args.libs]
            for ours, peer in pairs:
                ok = cells.get(ours) and cells.get(peer)
                row.append(f"{cells[ours] / cells[peer]:.2f}" if ok else "-")
            table.append(row)
    headers = ["mode", "recall"] + [f"QPS {n}" for n in args.libs] + [f"{o}/{p}" for o, p in pairs]
    common.print_table(headers, table, "QPS at equal recall (each library's best setting reaching it):")

    if args.memory:
        for name in args.libs:
            child = [sys.executable, __file__, "--memory-child", json.dumps([name, set_name, args.n, args.m, args.efc])]
            result = json.loads(subprocess.check_output(child).decode().strip().splitlines()[-1])
            print(f"memory per vector, {name}: RSS growth {result['rss']:.0f} B, file {result['file']:.0f} B")


def main():
    parser = common.options(__doc__, rounds=3, n=200_000, nq=1000)
    parser.add_argument("--sets", default="siftsmall,clustered,cosine,wide")
    parser.add_argument("--libs", default="zorv,zorv-sq8,hnswlib,faiss")
    parser.add_argument("--m", type=int, default=16)
    parser.add_argument("--efc", type=int, default=200)
    parser.add_argument("--no-memory", dest="memory", action="store_false")
    parser.add_argument("--memory-child")
    args = parser.parse_args()
    if args.memory_child:
        memory_child(json.loads(args.memory_child))
        return
    args.libs = args.libs.split(",")
    with common.results("graph.txt", args):
        for set_name in args.sets.split(","):
            if set_name == "siftsmall" and common.load_siftsmall() is None:
                print(f"siftsmall skipped: {common.SIFTSMALL} is absent")
                continue
            run_set(set_name, args)


if __name__ == "__main__":
    main()
