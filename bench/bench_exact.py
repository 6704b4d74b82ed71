"""Exact batch search side by side with faiss-cpu's IndexFlatL2 (same data, k, 2 threads), with
the answers checked against single queries, and the IVF paths that share the screened search
(coarse choice of a batch, list placement in add, k-means assignment).

    python3 bench/bench_exact.py [--n 200000] [--dim 128] [--baseline SITE] [--rounds 3] [--quick]

--baseline names a folder holding another zorv build (e.g. `pip install --target SITE` of the
previous commit); its IVF timings then run beside ours, in alternating processes.
Writes bench/results/exact.txt.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import common
import numpy as np
from common import clustered, print_table, timed

THREADS = 2  # set from --threads
K = 10


def image_like(n: int, seed: int = 0) -> np.ndarray:
    """n 28 x 28 images flattened to 784 floats in 0..255: two or three smooth blobs of random
    place and width plus pixel noise, rounded to whole grey levels (so exact ties occur)."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:28, 0:28]
    grid = np.stack([yy.ravel(), xx.ravel()], 1).astype(np.float32)  # (784, 2)
    out = np.empty((n, 784), np.float32)
    for start in range(0, n, 4096):
        m = min(4096, n - start)
        img = np.zeros((m, 784), np.float32)
        for blob in range(3):
            centre = rng.uniform(6, 22, (m, 1, 2)).astype(np.float32)
            width = rng.uniform(1.5, 5, (m, 1)).astype(np.float32)
            weight = rng.uniform(0.5, 1, (m, 1)).astype(np.float32) * (blob < 2 or rng.random() < 0.5)
            img += weight * np.exp(-((grid[None] - centre) ** 2).sum(-1) / (2 * width**2))
        img = 255 * img / img.max(1, keepdims=True) + rng.normal(0, 8, img.shape).astype(np.float32)
        out[start : start + m] = np.clip(np.round(img), 0, 255)
    return out


def single_rows(index, queries, k):
    ids = np.full((len(queries), k), -1, np.int64)
    for i, q in enumerate(queries):
        got = index.query(q, k)[0]
        ids[i, : len(got)] = got
    return ids


def flat_side_by_side(zorv, faiss, data, queries_by_batch, label, repeats):
    """Rows of the Flat table: our batch time, the peer's, the speed ratio, differences from
    single-query answers on a sample, the share of rows re-scored, the peer's negatives."""
    index = zorv.FlatIndex(data.shape[1])
    index.add(data)
    peer = faiss.IndexFlatL2(data.shape[1])
    peer.add(data)
    rows = []
    for nq, queries in queries_by_batch:
        reps = repeats if nq <= 200 else 1
        before = zorv._zorv._screen_counts()
        ours, _ = timed(lambda: index.batch_query(queries, K), repeat=reps, warmup=1)
        after = zorv._zorv._screen_counts()
        theirs, _ = timed(lambda: peer.search(queries, K), repeat=reps, warmup=1)
        ids, dist = index.batch_query(queries, K)
        sample = min(nq, 40)
        diffs = int((single_rows(index, queries[:sample], K) != ids[:sample]).any(1).sum())
        screened, rescored = after[0] - before[0], after[1] - before[1]
        overhead = f"{rescored / screened:.4%}" if screened else "plain scan"
        peer_d, peer_i = peer.search(queries, K)
        rows.append(
            (
                label,
                nq,
                f"{ours * 1e3:.1f} ms",
                f"{theirs * 1e3:.1f} ms",
                f"{theirs / ours:.2f}x",
                f"{diffs}/{sample}",
                overhead,
                f"{(peer_i != ids).any(1).mean():.1%}",
                int((peer_d < 0).sum()),
                int((dist < 0).sum()),
            )
        )
    return rows


def ivf_measure(n: int, dim: int) -> dict:
    """IVF timings of the zorv on sys.path, plus self-recall on data offset by 3,000."""
    import zorv

    zorv.set_num_threads(THREADS)
    data = clustered(n, dim, seed=1)
    queries = clustered(2000, dim, seed=5)
    iters = 10
    index = zorv.IVFIndex(dim, 1024, nprobe=16)
    start = time.perf_counter()
    index.train(data[:100_000], max_iters=iters, seed=3)
    out = {"kmeans_iter_s": (time.perf_counter() - start) / iters}
    try:
        import faiss
    except ImportError:
        faiss = None
    if faiss is not None:  # the peer's k-means on the same rows, same threads and iterations
        faiss.omp_set_num_threads(THREADS)
        peer = faiss.Kmeans(dim, 1024, niter=iters, seed=3, max_points_per_centroid=100_000)
        start = time.perf_counter()
        peer.train(data[:100_000])
        out["kmeans_faiss_iter_s"] = (time.perf_counter() - start) / iters
    start = time.perf_counter()
    index.add(data)
    out["add_s"] = time.perf_counter() - start
    out["batch_query_s"], _ = timed(lambda: index.batch_query(queries, K), repeat=3)

    off = np.random.default_rng(0).standard_normal((20_000, 32)).astype(np.float32) + 3000
    ivf = zorv.IVFIndex(32, 200, nprobe=10)
    ivf.train(off, seed=1)
    ivf.add(off)
    sample = np.arange(0, 20_000, 20)
    out["offset_batch_self"] = float((ivf.batch_query(off[sample], 1)[0][:, 0] == sample).mean())
    out["offset_single_self"] = float(np.mean([ivf.query(off[i], 1)[0][0] == i for i in sample]))
    return out


def ivf_in_process(site: str | None, n: int, dim: int) -> dict:
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, __file__, "--ivf-only", "--n", str(n), "--dim", str(dim), "--threads", str(THREADS)]
    done = subprocess.run(
        cmd, env=env, capture_output=True, text=True, check=True, cwd=os.path.dirname(os.path.abspath(__file__))
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    global THREADS
    parser = common.options(__doc__, rounds=3, n=200_000, baseline=True)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--image-n", type=int, default=60_000)
    parser.add_argument("--quick", action="store_true", help="smaller batches, one repeat")
    parser.add_argument("--ivf-only", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--skip-flat", action="store_true", help="only the IVF and k-means timings")
    args = parser.parse_args()
    THREADS = args.threads
    if args.ivf_only:
        print(json.dumps(ivf_measure(args.n, args.dim)))
        return

    import faiss
    import zorv

    zorv.set_num_threads(THREADS)
    faiss.omp_set_num_threads(THREADS)
    repeats = 1 if args.quick else 3
    big = (200,) if args.quick else (200, 2000)

    rows = []
    if not args.skip_flat:
        rows = flat_rows(zorv, faiss, args, repeats, big)
    ivf_rows = ivf_rows_side_by_side(args)

    with common.results("exact_ivf.txt" if args.skip_flat else "exact.txt", args):
        if rows:
            print_table(
                (
                    "data",
                    "batch",
                    "zorv",
                    "faiss Flat",
                    "speed vs faiss",
                    "diff vs single",
                    "rows re-scored",
                    "faiss ids differ",
                    "faiss d<0",
                    "zorv d<0",
                ),
                rows,
                f"Exact batch search, k = {K}, {THREADS} threads, side by side",
            )
        headers = ("IVF (clustered, nlist 1024)", "this build") + (("baseline", "time ratio") if args.baseline else ())
        print_table(headers, ivf_rows, f"IVF and k-means, {THREADS} threads, best of {args.rounds} alternating runs")


def flat_rows(zorv, faiss, args, repeats, big):
    data = clustered(args.n, args.dim, seed=1)
    batches = [(nq, clustered(nq, args.dim, seed=100 + nq)) for nq in (1, 2, 4, 8, 20, *big)]
    rows = flat_side_by_side(zorv, faiss, data, batches, f"clustered {args.n:,} x {args.dim}", repeats)
    del data
    images = image_like(args.image_n, seed=1)
    image_queries = [(nq, image_like(nq, seed=200 + nq)) for nq in big]
    rows += flat_side_by_side(zorv, faiss, images, image_queries, f"images {args.image_n:,} x 784", repeats)
    return rows


def ivf_rows_side_by_side(args):
    ivf_rows = []
    rounds = [(None, "this build")] + ([(args.baseline, "baseline")] if args.baseline else [])
    results = {label: [] for _, label in rounds}
    for _ in range(args.rounds):  # alternate, keep each metric's best: the machine is shared
        for site, label in rounds:
            results[label].append(ivf_in_process(site, args.n, args.dim))
    best = {
        label: {key: (min if key.endswith("_s") else max)(r[key] for r in runs) for key in runs[0]}
        for label, runs in results.items()
    }
    for key, what in (
        ("kmeans_iter_s", "k-means, s per iteration (100,000 x 1024)"),
        ("kmeans_faiss_iter_s", "faiss k-means, s per iteration (same rows)"),
        ("add_s", f"add {args.n:,} vectors, s"),
        ("batch_query_s", "batch_query 2,000, nprobe 16, s"),
        ("offset_batch_self", "offset data: batch_query finds itself"),
        ("offset_single_self", "offset data: query finds itself"),
    ):
        if key not in best["this build"]:
            continue
        mine = best["this build"][key]
        row = [what, f"{mine:.3f}" if key.endswith("_s") else f"{mine:.1%}"]
        if args.baseline:
            base = best["baseline"][key]
            row += [
                f"{base:.3f}" if key.endswith("_s") else f"{base:.1%}",
                f"{mine / base:.2f}" if key.endswith("_s") else "",
            ]
        ivf_rows.append(tuple(row))
    if "kmeans_faiss_iter_s" in best["this build"]:
        # Each build's k-means against the peer's timed in the same process, best of the rounds.
        row = ["k-means time / faiss k-means time"]
        for label in results:
            runs = results[label]
            row.append(f"{min(r['kmeans_iter_s'] / r['kmeans_faiss_iter_s'] for r in runs):.2f}")
        if args.baseline:
            row.append("")
        ivf_rows.append(tuple(row))
    return ivf_rows


if __name__ == "__main__":
    main()
