"""IVF training, IVF adding and PQ training side by side with faiss-cpu, and the lists IVF trains
under cosine: both libraries on the same rows, the same iterations and the same threads, in
alternating rounds (each side keeps its best).

- IVF training (k-means, 10 iterations, every row used by both): 200,000 x 128 clustered rows
  into 1,024 lists; 50,000 x 384 embedding-like rows under cosine into 1,024 lists; 60,000 x
  784 image-like rows (integer pixels, mostly zeros) into 256 lists. Under cosine faiss runs
  its inner-product index (spherical k-means) on a copy of the rows it normalises itself
  (faiss.normalize_L2, inside the time, as zorv normalises inside its calls).
- IVF add of 200,000 vectors into a trained empty index, IVF-Flat and IVF-PQ16, at 128-d (l2)
  and 384-d (cosine).
- PQ training, M 16 and 32, K 256, 25 iterations on all of 100,000 x 128 clustered rows.
- Cosine at 384-d: 200,000 embedding-like vectors, 1,000 queries from the same topics, 1,024
  lists trained on 50,000 of the vectors: recall@10 (against the exact answer) for eight
  training seeds each (one seed's lists differ from another's by about 0.007 in recall at
  nprobe 1, for either library, so a few seeds cannot tell the two apart), batch QPS by
  nprobe (faiss's time includes normalising the queries), and the QPS each reaches at recall
  0.99.

    python3 bench/bench_train.py [--threads 2] [--rounds 3] [--only train,add,pq,cosine]

Writes bench/results/train.txt.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import zorv  # noqa: E402

try:
    import faiss
except ImportError:
    faiss = None

ITERS = 10
PQ_ITERS = 25
K = 10
SEEDS = tuple(range(1, 9))
PARTS = ("train", "add", "pq", "cosine")


def faiss_ivf(dim, nlist, metric, m=None, seed=1):
    """faiss's IVF-Flat (or IVF-PQ with m subspaces) of the metric, training on every row."""
    ip = metric != "l2"
    quantizer = faiss.IndexFlatIP(dim) if ip else faiss.IndexFlatL2(dim)
    kind = faiss.METRIC_INNER_PRODUCT if ip else faiss.METRIC_L2
    if m is None:
        index = faiss.IndexIVFFlat(quantizer, dim, nlist, kind)
    else:
        index = faiss.IndexIVFPQ(quantizer, dim, nlist, m, 8, kind)
        index.pq.cp.max_points_per_centroid = 1 << 30
    index.cp.niter = ITERS
    index.cp.seed = seed
    index.cp.max_points_per_centroid = 1 << 30
    return index, quantizer


def zorv_ivf(dim, nlist, metric, m=None):
    index = zorv.IVFIndex(dim, nlist, 1, metric=metric)
    if m is not None:
        index.enable_pq(m, 256)
    return index


def faiss_rows(x, metric):
    """The rows faiss is given: under cosine a copy normalised by faiss, as its users do."""
    if metric != "cosine":
        return x
    y = x.copy()
    faiss.normalize_L2(y)
    return y


def ratio(ours, theirs):
    return f"{ours / theirs:.2f}x"


def training(rounds):
    sets = [
        ("128-d clustered", common.clustered(200_000, 128, seed=1), 1024, "l2"),
        ("384-d embeddings", common.embedding_like(50_000, seed=3), 1024, "cosine"),
        ("784-d images", common.image_like(60_000, seed=4), 256, "l2"),
    ]
    rows = []
    for name, x, nlist, metric in sets:
        n, dim = x.shape

        def ours():
            zorv_ivf(dim, nlist, metric).train(x, ITERS, 1)

        def theirs():
            index, _ = faiss_ivf(dim, nlist, metric)
            index.train(faiss_rows(x, metric))

        t_ours, t_theirs = common.best_of_alternating([ours, theirs], rounds)
        rows.append(
            [name, metric, f"{n:,} x {dim}", nlist, f"{t_ours:.2f} s", f"{t_theirs:.2f} s", ratio(t_ours, t_theirs)]
        )
        print(f"  training {name}: {t_ours:.2f} s against {t_theirs:.2f} s", flush=True)
    common.print_table(
        ("data", "metric", "rows", "lists", "zorv", "faiss", "time ratio"),
        rows,
        f"IVF training, {ITERS} k-means iterations on every row (time ratio: zorv / faiss, lower is faster)",
    )


def adding(rounds):
    base128 = common.clustered(200_000, 128, seed=1)
    base384 = common.embedding_like(200_000, seed=3)
    sets = [("128-d clustered", base128, "l2"), ("384-d embeddings", base384, "cosine")]
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for name, base, metric in sets:
            dim = base.shape[1]
            sample = common.sample(base, 50_000)
            for m in (None, 16):
                label = "IVF-Flat" if m is None else f"IVF-PQ{m}"
                ours = zorv_ivf(dim, 1024, metric, m)
                ours.train(sample, ITERS, 1)
                path = os.path.join(folder, "trained.zorv")
                ours.save(path)
                theirs, _ = faiss_ivf(dim, 1024, metric, m)
                theirs.train(faiss_rows(sample, metric))

                def add_ours():
                    fresh = zorv.load(path)  # outside the time: a trained, empty index
                    start = time.perf_counter()
                    fresh.add(base)
                    return time.perf_counter() - start

                def add_theirs():
                    theirs.reset()
                    start = time.perf_counter()
                    theirs.add(faiss_rows(base, metric))
                    return time.perf_counter() - start

                best_ours = best_theirs = float("inf")
                for _ in range(rounds):
                    best_ours = min(best_ours, add_ours())
                    best_theirs = min(best_theirs, add_theirs())
                rows.append([name, label, f"{best_ours:.2f} s", f"{best_theirs:.2f} s", ratio(best_ours, best_theirs)])
                print(f"  add {name} {label}: {best_ours:.2f} s against {best_theirs:.2f} s", flush=True)
    common.print_table(
        ("data", "index", "zorv", "faiss", "time ratio"),
        rows,
        "IVF add of 200,000 vectors into 1,024 trained lists (time ratio: zorv / faiss)",
    )


def pq_training(rounds):
    data = common.clustered(100_000, 128, seed=1)
    n = len(data)
    rows = []
    for m in (16, 32):

        def ours():
            zorv.PQCodebook(128, m, 256).train(data, PQ_ITERS, 1)

        def theirs():
            pq = faiss.ProductQuantizer(128, m, 8)
            pq.cp.niter = PQ_ITERS
            pq.cp.seed = 1
            pq.cp.max_points_per_centroid = n
            pq.train(data)

        t_ours, t_theirs = common.best_of_alternating([ours, theirs], rounds)
        rows.append(
            [
                f"M {m}",
                f"{n / t_ours / 1e3:.1f} k rows/s",
                f"{n / t_theirs / 1e3:.1f} k rows/s",
                f"{t_theirs / t_ours:.2f}x",
            ]
        )
        print(f"  PQ M {m}: {t_ours:.2f} s against {t_theirs:.2f} s", flush=True)
    common.print_table(
        ("codebook", "zorv", "faiss", "speed ratio"),
        rows,
        f"PQ training, K 256, {PQ_ITERS} iterations on all of {n:,} x 128 rows "
        "(speed ratio: zorv / faiss, higher is faster)",
    )


def exact_neighbours(base, queries, k):
    """The k largest inner products per query: candidates by float32, ranked again in float64."""
    candidates = np.argsort(-(queries @ base.T), axis=1)[:, : 4 * k]
    exact = np.einsum("qd,qcd->qc", queries.astype(np.float64), base[candidates].astype(np.float64))
    return np.take_along_axis(candidates, np.argsort(-exact, axis=1)[:, :k], axis=1)


def list_sizes(centroids, base):
    nearest = np.concatenate(
        [np.argmax(base[i : i + 50_000] @ centroids.T, axis=1) for i in range(0, len(base), 50_000)]
    )
    return np.bincount(nearest, minlength=len(centroids))


def cosine_lists(rounds):
    nprobes = (1, 2, 4, 8, 16, 32)
    everything = common.embedding_like(201_000, seed=3)
    base, queries = everything[:200_000], np.ascontiguousarray(everything[200_000:])
    sample = base[:50_000]
    truth = exact_neighbours(base, queries, K)
    recalls = {"zorv": {p: [] for p in nprobes}, "faiss": {p: [] for p in nprobes}}
    balance = {"zorv": [], "faiss": []}
    built = {}
    for seed in SEEDS:
        ours = zorv_ivf(384, 1024, "cosine")
        ours.train(sample, ITERS, seed)
        ours.add(base)
        theirs, quantizer = faiss_ivf(384, 1024, "cosine", seed=seed)
        theirs.train(sample)
        theirs.add(base)
        for name, index, centroids in (
            ("zorv", ours, np.asarray(ours.centroids)),
            ("faiss", theirs, quantizer.reconstruct_n(0, 1024)),
        ):
            sizes = list_sizes(centroids, base)
            first = np.argmax(queries @ centroids.T, axis=1)
            balance[name].append((sizes.max(), sizes.std() / sizes.mean(), sizes[first].mean()))
            for p in nprobes:
                index.nprobe = p
                found = index.batch_query(queries, K)[0] if name == "zorv" else index.search(queries, K)[1]
                recalls[name][p].append(zorv.recall(found, truth, K))
        if seed == SEEDS[0]:
            built = {"zorv": ours, "faiss": theirs}
        print(f"  cosine lists, seed {seed} done", flush=True)

    rows = []
    for p in nprobes:
        ours, theirs = np.asarray(recalls["zorv"][p]), np.asarray(recalls["faiss"][p])
        # The standard error of the difference of the two means, seeds being independent.
        error = np.sqrt(ours.var(ddof=1) / len(ours) + theirs.var(ddof=1) / len(theirs))
        rows.append(
            [
                p,
                f"{ours.mean():.4f}",
                f"{ours.min():.3f} - {ours.max():.3f}",
                f"{theirs.mean():.4f}",
                f"{theirs.min():.3f} - {theirs.max():.3f}",
                f"{ours.mean() - theirs.mean():+.4f} +- {error:.4f}",
            ]
        )
    common.print_table(
        ("nprobe", "zorv recall", "over seeds", "faiss recall", "over seeds", "difference +- std. error"),
        rows,
        "Cosine, 200,000 x 384 embedding-like, 1,024 lists trained on 50,000 rows: "
        f"recall@10, mean over training seeds {SEEDS[0]}-{SEEDS[-1]}",
    )
    common.print_table(
        ("library", "largest list", "size variation", "rows scanned at nprobe 1"),
        [
            [
                name,
                f"{np.mean([b[0] for b in v]):.0f}",
                f"{np.mean([b[1] for b in v]):.3f}",
                f"{np.mean([b[2] for b in v]):.0f}",
            ]
            for name, v in balance.items()
        ],
        "List balance (means over the seeds; size variation is the standard deviation over the mean)",
    )

    ours, theirs = built["zorv"], built["faiss"]
    qps = {"zorv": {}, "faiss": {}}
    rows = []
    for p in nprobes:
        ours.nprobe = p
        theirs.nprobe = p
        t_ours, t_theirs = common.best_of_alternating(
            [lambda: ours.batch_query(queries, K), lambda: theirs.search(faiss_rows(queries, "cosine"), K)], rounds
        )
        qps["zorv"][p], qps["faiss"][p] = len(queries) / t_ours, len(queries) / t_theirs
        rows.append(
            [
                p,
                f"{recalls['zorv'][p][0]:.4f}",
                f"{qps['zorv'][p]:,.0f}",
                f"{recalls['faiss'][p][0]:.4f}",
                f"{qps['faiss'][p]:,.0f}",
                f"{t_theirs / t_ours:.2f}x",
            ]
        )
    common.print_table(
        ("nprobe", "zorv recall", "zorv QPS", "faiss recall", "faiss QPS", "speed ratio"),
        rows,
        "Cosine batch search of 1,000 queries, seed-1 lists (speed ratio: zorv / faiss, higher is faster)",
    )
    reach = {}
    for name in ("zorv", "faiss"):
        enough = [p for p in nprobes if recalls[name][p][0] >= 0.99]
        reach[name] = (enough[0], qps[name][enough[0]]) if enough else None
    if reach["zorv"] and reach["faiss"]:
        (p_ours, q_ours), (p_theirs, q_theirs) = reach["zorv"], reach["faiss"]
        print(
            f"\nAt recall 0.99: zorv at nprobe {p_ours} {q_ours:,.0f} QPS, faiss at nprobe {p_theirs} "
            f"{q_theirs:,.0f} QPS: {q_ours / q_theirs:.2f}x"
        )


def main():
    parser = common.options(__doc__, rounds=3)
    parser.add_argument("--only", default=",".join(PARTS), help=f"comma-separated parts: {', '.join(PARTS)}")
    args = parser.parse_args()
    parts = args.only.split(",")
    if faiss is None:
        sys.exit("bench_train compares with faiss-cpu, which is not installed")
    zorv.set_num_threads(args.threads)
    faiss.omp_set_num_threads(args.threads)
    with common.results("train.txt", args):
        print(f"zorv {zorv.__version__}, faiss-cpu {faiss.__version__}; best of {args.rounds} alternating rounds")
        if "train" in parts:
            training(args.rounds)
        if "add" in parts:
            adding(args.rounds)
        if "pq" in parts:
            pq_training(args.rounds)
        if "cosine" in parts:
            cosine_lists(args.rounds)


if __name__ == "__main__":
    main()
