"""Small work and thread discipline, side by side with faiss-cpu in one run (same data, same
parameters, same thread count): siftsmall IVF-Flat searched in batches of 100 queries, PQ
training per training row, IVF-PQ adding, and how soon Ctrl-C stops a long call. Then, on zorv
alone, what one call with a very large thread count leaves behind for the small calls after it.

    python3 bench/bench_pool.py [--siftsmall DIR] [--add-n 1000000] [--rounds 5] [--skip train,add,...]

Writes bench/results/pool.txt.
"""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import common
import numpy as np
import zorv
from common import SIFTSMALL, clustered, print_table, read_fvecs, read_ivecs, recall_at_k, timed

try:
    import faiss
except ImportError:  # every figure here is a ratio to the peer
    faiss = None

THREADS = 2  # set from --threads
K = 10
BATCH = 100
PASSES = 20  # passes over the siftsmall queries per timed sample: one pass takes under 1 ms
ITERS = 25


ROUNDS = 5  # alternating rounds per figure, set from --rounds; each side keeps its best
NPROBES = (1, 2, 3, 4, 6, 8, 12, 16, 24, 32)
RECALL_LEVELS = (0.90, 0.95, 0.99)


def best_of(fn, repeat=3):
    return timed(fn, repeat=repeat)[1]


def alternating(fn_ours, fn_peer, rounds=None):
    """Best seconds of each side over alternating rounds, and the median of the per-round ratios
    (peer time / our time): the best shows each side unhindered, the median how often it holds."""
    ours, peer, ratios = [], [], []
    for _ in range(rounds or ROUNDS):
        ours.append(fn_ours())
        peer.append(fn_peer())
        ratios.append(peer[-1] / ours[-1])
    return min(ours), min(peer), float(np.median(ratios))


def small_batches(folder):
    if not (folder / "siftsmall_base.fvecs").exists():
        print("\nsiftsmall: no data, skipped")
        return
    base = read_fvecs(folder / "siftsmall_base.fvecs")
    queries = read_fvecs(folder / "siftsmall_query.fvecs")
    truth = read_ivecs(folder / "siftsmall_groundtruth.ivecs")
    ours = zorv.IVFIndex(base.shape[1], 100, 1)
    ours.train(base, max_iters=ITERS, seed=1)
    ours.add(base)
    quantizer = faiss.IndexFlatL2(base.shape[1])
    peer = faiss.IndexIVFFlat(quantizer, base.shape[1], 100)
    peer.cp.niter = ITERS
    peer.train(base)
    peer.add(base)
    batches = [queries[i : i + BATCH] for i in range(0, len(queries), BATCH)]
    q = len(queries) * PASSES
    measured = {}
    for nprobe in NPROBES:
        ours.nprobe = nprobe
        peer.nprobe = nprobe
        t_ours, t_peer, median = alternating(
            lambda: best_of(lambda: [ours.batch_query(b, K) for _ in range(PASSES) for b in batches]),
            lambda: best_of(lambda: [peer.search(b, K) for _ in range(PASSES) for b in batches]),
        )
        r_ours = recall_at_k(np.vstack([ours.batch_query(b, K)[0] for b in batches]), truth, K)
        r_peer = recall_at_k(np.vstack([peer.search(b, K)[1] for b in batches]), truth, K)
        measured[nprobe] = (q / t_ours, r_ours, q / t_peer, r_peer, median)
    rows = [
        [
            nprobe,
            f"{qo:,.0f}",
            f"{ro:.3f}",
            f"{qp:,.0f}",
            f"{rp:.3f}",
            f"{qo / qp:.2f}x",
            f"{median:.2f}x",
        ]
        for nprobe, (qo, ro, qp, rp, median) in measured.items()
        if nprobe in (1, 2, 4, 16)
    ]
    print_table(
        ["nprobe", "zorv QPS", "recall", "faiss QPS", "recall", "best vs best", "median of rounds"],
        rows,
        f"siftsmall IVF-Flat nlist 100, batches of {BATCH} queries, equal nprobe "
        f"(best of {ROUNDS} alternating rounds each)",
    )
    # Equal recall: the smallest nprobe at which each side reaches a level, and its speed there.
    rows = []
    for level in RECALL_LEVELS:
        mine = next((p for p, m in measured.items() if m[1] >= level), None)
        theirs = next((p for p, m in measured.items() if m[3] >= level), None)
        if mine is None or theirs is None:
            rows.append([f"{level:.2f}", mine or "-", "", theirs or "-", "", ""])
            continue
        qo, qp = measured[mine][0], measured[theirs][2]
        rows.append([f"{level:.2f}", mine, f"{qo:,.0f}", theirs, f"{qp:,.0f}", f"{qo / qp:.2f}x"])
    print_table(
        ["recall >=", "zorv nprobe", "zorv QPS", "faiss nprobe", "faiss QPS", "speed ratio"],
        rows,
        f"siftsmall IVF-Flat, equal recall: the smallest nprobe of {NPROBES} reaching each level",
    )


def pq_training(cases):
    rows = []
    for n, dim, m in cases:
        data = clustered(n, dim, seed=3)

        def ours():
            pq = zorv.PQCodebook(dim, m, 256)
            start = time.perf_counter()
            pq.train(data, max_iters=ITERS, seed=1)
            return time.perf_counter() - start

        def peer():
            pq = faiss.ProductQuantizer(dim, m, 8)
            pq.cp.niter = ITERS
            pq.cp.max_points_per_centroid = n  # train on every row, as we do
            start = time.perf_counter()
            pq.train(data)
            return time.perf_counter() - start

        t_ours, t_peer, median = alternating(ours, peer, rounds=3)
        rows.append(
            [f"{n:,} x {dim}", m, f"{t_ours:.2f}", f"{t_peer:.2f}", f"{t_peer / t_ours:.2f}x", f"{median:.2f}x"]
        )
    return print_table(
        ["data", "M", "zorv s", "faiss s", "best vs best", "median of rounds"],
        rows,
        f"PQ training, K 256, {ITERS} iterations, every row (best of 3 alternating rounds each)",
    )


def ivf_pq_add(n):
    data = clustered(n, 128, seed=4)
    train = data[:100_000]
    ours = zorv.IVFIndex(128, 1024, 8)
    ours.enable_pq(16, 256)
    ours.train(train, max_iters=10, seed=1)
    peer = faiss.IndexIVFPQ(faiss.IndexFlatL2(128), 128, 1024, 16, 8)
    peer.cp.niter = 10
    peer.pq.cp.niter = 10
    peer.train(train)
    start = time.perf_counter()
    ours.add(data)
    t_ours = time.perf_counter() - start
    start = time.perf_counter()
    peer.add(data)
    t_peer = time.perf_counter() - start
    rows = [[f"{n:,} x 128", f"{t_ours:.2f}", f"{t_peer:.2f}", f"{t_ours / t_peer:.2f}x"]]
    return print_table(["data", "zorv s", "faiss s", "time ratio"], rows, "IVF-PQ add, nlist 1024, M 16, K 256")


CHILD = """
import sys, time, numpy as np, zorv
zorv.set_num_threads(2)
index = zorv.FlatIndex(64)
index.add(np.random.default_rng(1).standard_normal((100_000, 64), dtype=np.float32))
q = np.random.default_rng(2).standard_normal((20_000, 64), dtype=np.float32)
print("ready", flush=True)
try:
    index.batch_query(q, 10)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def ctrl_c(repeat=5):
    latencies = []
    for _ in range(repeat):
        with subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True) as p:
            assert p.stdout.readline().strip() == "ready"
            time.sleep(0.5)
            sent = time.perf_counter()
            p.send_signal(signal.SIGINT)
            assert p.stdout.readline().strip() == "interrupted"
            latencies.append(time.perf_counter() - sent)
    rows = [
        [f"{1000 * min(latencies):.0f}", f"{1000 * float(np.median(latencies)):.0f}", f"{1000 * max(latencies):.0f}"]
    ]
    return print_table(
        ["min ms", "median ms", "max ms"],
        rows,
        "Ctrl-C during a long FlatIndex.batch_query: signal to KeyboardInterrupt",
    )


LARGE_CALL_CHILD = """
import json, os, sys, time
import numpy as np, zorv
sys.path.insert(0, sys.argv[1])
from common import SIFTSMALL, clustered, read_fvecs

def threads():
    return len(os.listdir("/proc/self/task"))

def resident_mib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024

path = SIFTSMALL / "siftsmall_base.fvecs"
base = read_fvecs(path) if path.exists() else clustered(10_000, 128, seed=5)
batches = [base[i : i + 64] for i in range(0, 6400, 64)]
index = zorv.IVFIndex(base.shape[1], 100, 8)
index.train(base, max_iters=10, seed=1)
index.add(base)
zorv.set_num_threads(2)

def small_batches():
    # Best of seven samples, each a pass of 100 batches of 64 queries: seconds per batch.
    best = float("inf")
    for _ in range(7):
        start = time.perf_counter()
        for b in batches:
            index.batch_query(b, 10)
        best = min(best, (time.perf_counter() - start) / len(batches))
    return best

result = {"before": small_batches(), "threads_before": threads(), "rss_before": resident_mib()}
for large in (256, 10_000):
    zorv.set_num_threads(large)
    index.batch_query(base[:large], 10)
    result[f"threads_during_{large}"] = threads()
    result[f"rss_during_{large}"] = resident_mib()
    start = time.perf_counter()
    zorv.set_num_threads(2)
    result[f"lowering_{large}"] = time.perf_counter() - start
    result[f"after_{large}"] = small_batches()
    result[f"threads_after_{large}"] = threads()
    result[f"rss_after_{large}"] = resident_mib()
print(json.dumps(result))
"""


def after_large_call():
    """64-query IVF batches at 2 threads before and after one call at 256 and one at 10,000
    threads, in one fresh process: time per batch, the process's threads and resident memory."""
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    out = subprocess.run(
        [sys.executable, "-c", LARGE_CALL_CHILD, str(Path(__file__).resolve().parent)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    r = json.loads(out.splitlines()[-1])
    rows = [
        ["before", f"{1e6 * r['before']:.0f}", "1.00x", r["threads_before"], f"{r['rss_before']:.0f}", "-", "-", "-"]
    ]
    for large in (256, 10_000):
        rows.append(
            [
                f"after one {large:,}-thread call",
                f"{1e6 * r[f'after_{large}']:.0f}",
                f"{r[f'after_{large}'] / r['before']:.2f}x",
                r[f"threads_after_{large}"],
                f"{r[f'rss_after_{large}']:.0f}",
                r[f"threads_during_{large}"],
                f"{r[f'rss_during_{large}']:.0f}",
                f"{1e3 * r[f'lowering_{large}']:.0f}",
            ]
        )
    return print_table(
        [
            "2 threads, 64-query batches",
            "us per batch",
            "vs before",
            "threads",
            "RSS MiB",
            "threads in the large call",
            "RSS MiB then",
            "set_num_threads(2) ms",
        ],
        rows,
        f"IVF-Flat nlist 100, nprobe 8 (siftsmall base), best of 7 passes of 100 batches; "
        f"load average {load} at the start",
    )


def main():
    global THREADS, ROUNDS
    parser = common.options(__doc__, rounds=ROUNDS)
    parser.add_argument("--siftsmall", default=str(SIFTSMALL))
    parser.add_argument("--add-n", type=int, default=1_000_000)
    parser.add_argument("--skip", default="")
    args = parser.parse_args()
    THREADS, ROUNDS = args.threads, args.rounds
    skip = set(args.skip.split(","))
    if faiss is None:
        print("bench_pool: faiss-cpu is not installed; only the zorv-alone figures are measured")
        skip |= {"search", "train", "add", "ctrl-c"}
    else:
        faiss.omp_set_num_threads(THREADS)

    zorv.set_num_threads(THREADS)
    with common.results("pool.txt", args):
        print(f"{THREADS} threads for both libraries\n")
        if "search" not in skip:
            small_batches(Path(args.siftsmall))
        if "train" not in skip:
            pq_training([(100_000, 128, 16), (100_000, 128, 32), (60_000, 784, 16)])
        if "add" not in skip:
            ivf_pq_add(args.add_n)
        if "ctrl-c" not in skip:
            ctrl_c()
        if "large-call" not in skip:
            after_large_call()


if __name__ == "__main__":
    main()
