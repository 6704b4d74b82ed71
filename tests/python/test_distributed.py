"""zorv.distributed on a local Ray cluster: a sharded index answers as one index holding every
vector, refuses what one index refuses, saves atomically and reports a dead shard."""

import os
import signal
import subprocess
import sys

import numpy as np
import pytest
import zorv

DIM = 32
N = 20_000
K = 10
# Every wait on the shards is bounded, so a broken cluster fails a test instead of hanging it.
TIMEOUT = 120

# A local Ray cluster and its worker processes.
pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def dist():
    ray = pytest.importorskip("ray", reason="zorv.distributed needs Ray (pip install ray)")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    import zorv.distributed

    yield zorv.distributed
    ray.shutdown()


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((N, DIM), dtype=np.float32)
    # Exact copies of earlier rows put equal distances on different shards.
    x[-500:] = x[:500]
    queries = x[rng.choice(N, 150, replace=False)] + 0.1 * rng.standard_normal((150, DIM), dtype=np.float32)
    return x, queries


@pytest.fixture(scope="module")
def prototypes(data):
    ivf = zorv.IVFIndex(DIM, 100, 8)
    ivf.enable_pq(8)
    ivf.train(data[0], seed=1)
    return {
        "flat": zorv.FlatIndex(DIM),
        "ivfpq": ivf,
        "flat-custom": zorv.FlatIndex(DIM, custom_ids=True),
        "flat-cosine": zorv.FlatIndex(DIM, metric="cosine"),
    }


def copy_of(dist, index):
    return dist.index_from_image(dist.image_of(index))


def sharded(dist, prototype, num_shards):
    return dist.ShardedIndex(prototype, num_shards, threads_per_shard=1, timeout=TIMEOUT)


def assert_same_hits(got, want):
    """Equal distances everywhere and equal ids, except which of several hits exactly tied at a
    full row's last distance made the cut (an index keeps the first it meets)."""
    (got_ids, got_d), (want_ids, want_d) = got, want
    assert got_ids.dtype == np.int64 and got_d.dtype == np.float32
    assert got_ids.shape == want_ids.shape
    np.testing.assert_array_equal(got_d, want_d)
    for gi, wi, wd in zip(np.atleast_2d(got_ids), np.atleast_2d(want_ids), np.atleast_2d(want_d)):
        cut = wd[-1] if len(wd) and wi[-1] >= 0 else np.inf
        inside = wd < cut
        assert sorted(zip(wd[inside], gi[inside])) == sorted(zip(wd[inside], wi[inside]))


@pytest.mark.parametrize("num_shards", [1, 2, 4])
@pytest.mark.parametrize("kind", ["flat", "ivfpq", "flat-cosine"])
def test_answers_equal_one_index(dist, data, prototypes, kind, num_shards):
    x, queries = data
    single, index = copy_of(dist, prototypes[kind]), sharded(dist, prototypes[kind], num_shards)
    for part in (x[:12_000], x[12_000:]):  # the second batch's ids continue from the first
        single.add(part)
        index.add(part)
    gone = [3, 3, 12_000, 19_999, 7, N + 5, -1]
    assert index.remove(gone) == single.remove(gone) == 4
    assert index.size() == len(index) == single.size() == N - 4

    want = single.batch_query(queries, K)
    got = index.batch_query(queries, K)
    if kind.startswith("flat"):  # exact ties fall to the smaller id in both
        np.testing.assert_array_equal(got[0], want[0])
    assert_same_hits(got, want)
    for q in queries[:5]:
        assert_same_hits(index.query(q, K), single.query(q, K))

    if kind == "ivfpq":
        index.nprobe = single.nprobe = 24
        assert index.nprobe == 24
        assert_same_hits(index.batch_query(queries, K), single.batch_query(queries, K))
        with pytest.raises(ValueError, match=r"^nprobe must be in \[1, nlist\]$"):
            index.nprobe = 101
        assert index.nprobe == 24
    else:
        assert not hasattr(index, "nprobe")
    index.close()


def test_custom_ids_and_padding(dist, data, prototypes):
    x, queries = data
    ids = np.random.default_rng(3).permutation(N) * 1_000_003 + 17  # unique, spread out
    single = copy_of(dist, prototypes["flat-custom"])
    index = sharded(dist, prototypes["flat-custom"], 3)
    single.add(x, ids=ids)
    index.add(x, ids=ids)
    index.add(x[:0], ids=[])
    assert index.remove([]) == 0
    gone = np.concatenate([ids[:50], ids[:5], [-4, 10**15]])
    assert index.remove(gone) == single.remove(gone) == 50
    assert_same_hits(index.batch_query(queries, K), single.batch_query(queries, K))
    # An id removed may come back, on the shard it routes to.
    index.add(x[:1], ids=ids[:1])
    single.add(x[:1], ids=ids[:1])
    assert_same_hits(index.query(x[0], K), single.query(x[0], K))
    index.close()

    small, tiny = sharded(dist, prototypes["flat"], 2), copy_of(dist, prototypes["flat"])
    for k in (0, 3, 8):  # k = 8 is more than the 5 vectors: rows are padded with -1 / inf
        got, want = small.batch_query(queries, k), tiny.batch_query(queries, k)
        assert got[0].shape == want[0].shape == (len(queries), k)
        assert small.query(queries[0], k)[0].shape == (0,)
    small.add(x[:5])
    tiny.add(x[:5])
    for k in (0, 3, 8):
        assert_same_hits(small.batch_query(queries, k), tiny.batch_query(queries, k))
        assert_same_hits(small.query(queries[0], k), tiny.query(queries[0], k))
    small.close()


def test_refine_shards_rank_at_least_as_well(dist, data, prototypes):
    x, queries = data
    refine = zorv.RefineIndex(copy_of(dist, prototypes["ivfpq"]), 2)
    single, index = copy_of(dist, refine), sharded(dist, refine, 2)
    single.add(x)
    index.add(x)
    index.nprobe = single.base.nprobe = 4
    got_ids, got_d = index.batch_query(queries, K)
    _, want_d = single.batch_query(queries, K)
    # Each shard re-ranks its own k * k_factor candidates, a superset of the single index's.
    assert np.all(got_d <= want_d)
    exact = zorv.l2_distance(np.repeat(queries, K, axis=0), x[got_ids.ravel()])
    np.testing.assert_array_equal(got_d.ravel(), exact)
    index.close()


ADD_REFUSALS = [
    # (data rows, ids, exception, message); ids 0 .. 99 are in the index
    (np.zeros((2, DIM + 1)), [500, 501], ValueError, "vector dimension does not match index dimension"),
    (np.zeros(DIM), [500], TypeError, None),
    (np.zeros((2, DIM)), None, ValueError, "ids are required: this index was created with custom ids"),
    (np.zeros((2, DIM)), [500], ValueError, "ids must have one entry per row of data"),
    (np.zeros((2, DIM)), [1.5, 2.5], TypeError, "ids must be integers"),
    (np.zeros((1, DIM)), [[500]], TypeError, "ids must be one-dimensional"),
    (np.zeros((3, DIM)), [500, -3, 7], ValueError, "ids must be >= 0, got -3"),
    (np.zeros((3, DIM)), [500, 501, 500], ValueError, "duplicate id 500 in this batch"),
    (np.zeros((3, DIM)), [500, 501, 42], ValueError, "id 42 is already in the index"),
    # The first refused id in batch order decides, whichever shard holds it.
    (np.zeros((3, DIM)), [500, 42, -1], ValueError, "id 42 is already in the index"),
    (np.zeros((4, DIM)), [500, 500, 42, 7], ValueError, "duplicate id 500 in this batch"),
    (np.zeros((4, DIM)), [600, 17, 601, 601], ValueError, "id 17 is already in the index"),
]


@pytest.fixture(scope="module")
def custom_pair(dist, data, prototypes):
    single = copy_of(dist, prototypes["flat-custom"])
    index = sharded(dist, prototypes["flat-custom"], 3)
    single.add(data[0][:100], ids=np.arange(100))
    index.add(data[0][:100], ids=np.arange(100))
    yield single, index
    index.close()


@pytest.mark.parametrize("rows, ids, error, message", ADD_REFUSALS)
def test_add_refuses_as_one_index_and_changes_nothing(custom_pair, data, rows, ids, error, message):
    single, index = custom_pair
    with pytest.raises(error) as want:
        single.add(rows, ids=ids)
    with pytest.raises(error) as got:
        index.add(rows, ids=ids)
    if message is not None:
        assert str(want.value) == str(got.value) == message
    assert index.size() == single.size() == 100
    assert_same_hits(index.batch_query(data[1][:20], K), single.batch_query(data[1][:20], K))


@pytest.mark.parametrize(
    "call, args, error",
    [
        ("query", (np.zeros(DIM + 1), K), ValueError),
        ("query", (np.zeros((1, DIM)), K), TypeError),
        ("query", (np.zeros(DIM), -1), TypeError),
        ("batch_query", (np.zeros((2, DIM - 1)), K), ValueError),
        ("batch_query", (np.zeros(DIM), K), TypeError),
        ("remove", ([1.5],), TypeError),
        ("remove", ([[1]],), TypeError),
    ],
)
def test_bad_arguments_are_refused_as_one_index(custom_pair, call, args, error):
    single, index = custom_pair
    with pytest.raises(error) as want:
        getattr(single, call)(*args)
    with pytest.raises(error) as got:
        getattr(index, call)(*args)
    if error is ValueError:
        assert str(got.value) == str(want.value)


def test_prototype_refusals(dist, data, prototypes):
    used = zorv.FlatIndex(DIM)
    used.add(data[0][:3])
    untrained = zorv.IVFIndex(DIM, 100)
    cases = [
        (used, 2, "prototype must be an empty index"),
        (untrained, 2, "an IVFIndex prototype must be trained"),
        (prototypes["flat"], 0, "num_shards must be >= 1"),
    ]
    used_then_emptied = zorv.FlatIndex(DIM)
    used_then_emptied.add(data[0][:3])
    used_then_emptied.remove([0, 1, 2])
    cases.append((used_then_emptied, 2, "never held vectors"))
    for prototype, num_shards, message in cases:
        with pytest.raises(ValueError, match=message):
            dist.ShardedIndex(prototype, num_shards, timeout=TIMEOUT)


def test_shards_that_cannot_be_placed_time_out(dist, prototypes):
    # Three CPUs per shard on a two-CPU cluster: Ray keeps the actors pending.
    with pytest.raises(dist.ShardError, match=r"^shard 0 of 2 did not finish start within 2 s$"):
        dist.ShardedIndex(prototypes["flat"], 2, actor_options={"num_cpus": 3}, timeout=2)


@pytest.mark.parametrize("kind", ["flat-custom", "ivfpq"])
def test_save_and_load_continue_where_they_stopped(dist, data, prototypes, tmp_path, kind):
    x, queries = data
    ids = (np.arange(N) * 7 + 3) if kind == "flat-custom" else None
    single, index = copy_of(dist, prototypes[kind]), sharded(dist, prototypes[kind], 2)
    single.add(x[:15_000], ids=None if ids is None else ids[:15_000])
    index.add(x[:15_000], ids=None if ids is None else ids[:15_000])
    removed = [10, 17, 24] if ids is not None else [1, 2, 3]
    index.remove(removed)
    single.remove(removed)
    if kind == "ivfpq":
        index.nprobe = single.nprobe = 12
    index.save(tmp_path)
    index.close()

    again = dist.ShardedIndex.load(tmp_path, threads_per_shard=1, timeout=TIMEOUT)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["MANIFEST.json", "gen-000001"]
    assert len(list((tmp_path / "gen-000001").glob("*.zorv"))) == 2
    assert again.size() == single.size() and again.dim() == DIM
    assert_same_hits(again.batch_query(queries, K), single.batch_query(queries, K))
    # Automatic ids continue from the saved count; caller ids already present are still refused.
    single.add(x[15_000:], ids=None if ids is None else ids[15_000:])
    again.add(x[15_000:], ids=None if ids is None else ids[15_000:])
    assert_same_hits(again.batch_query(queries, K), single.batch_query(queries, K))
    if ids is not None:
        with pytest.raises(ValueError, match=f"^id {ids[0]} is already in the index$"):
            again.add(x[:1], ids=ids[:1])
    else:
        assert again.nprobe == 12
    again.close()


def test_interrupted_save_leaves_the_previous_one(dist, data, prototypes, tmp_path, monkeypatch):
    x, queries = data
    index = sharded(dist, prototypes["flat"], 2)
    index.add(x[:1000])
    index.save(tmp_path)
    first = index.batch_query(queries, K)
    index.add(x[1000:1500])

    def crash(*_):
        raise OSError("crashed before the manifest was replaced")

    with monkeypatch.context() as patch:
        patch.setattr(dist, "_write_manifest", crash)
        with pytest.raises(OSError, match="crashed"):
            index.save(tmp_path)
    # A half-written manifest from an earlier crash is ignored as well.
    (tmp_path / "MANIFEST.json.tmp").write_text('{"format": "zorv-sh')
    loaded = dist.ShardedIndex.load(tmp_path, timeout=TIMEOUT)
    assert loaded.size() == 1000
    assert_same_hits(loaded.batch_query(queries, K), first)
    loaded.close()

    index.save(tmp_path)  # the next save goes through and drops the unfinished folder
    assert sorted(p.name for p in tmp_path.glob("gen-*")) == ["gen-000003"]
    loaded = dist.ShardedIndex.load(tmp_path, timeout=TIMEOUT)
    assert loaded.size() == 1500
    loaded.close()
    index.close()
    with pytest.raises(RuntimeError, match="closed"):
        index.size()

    (tmp_path / "gen-000003" / "shard-0001.zorv").unlink()
    cannot_start = "^shard 1 of 2 could not start: RuntimeError: cannot open .*shard-0001"
    with pytest.raises(dist.ShardError, match=cannot_start):
        dist.ShardedIndex.load(tmp_path, timeout=TIMEOUT)


def test_dead_shard_is_named_and_load_restores(dist, data, prototypes, tmp_path):
    x, queries = data
    index = sharded(dist, prototypes["ivfpq"], 2)
    index.add(x)
    index.save(tmp_path)
    want = index.batch_query(queries, K)

    os.kill(index.shard_info()[1]["pid"], signal.SIGKILL)
    for call in (lambda: index.batch_query(queries, K), index.size, lambda: index.add(x[:10])):
        with pytest.raises(dist.ShardError, match="^shard 1 of 2 is dead"):
            call()
    # Shard 0 took its rows of that add, shard 1 did not: the index now refuses everything, and
    # above all to save over the last good save.
    with pytest.raises(dist.ShardError, match="^an add failed part-way"):
        index.save(tmp_path)

    restored = dist.ShardedIndex.load(tmp_path, timeout=TIMEOUT)
    assert restored.size() == N
    assert_same_hits(restored.batch_query(queries, K), want)
    restored.close()
    index.close()


def test_merge_keeps_padding_after_every_hit(dist):
    inf = np.inf
    ids = [np.array([[4, 9, -1], [-1, -1, -1]]), np.array([[2, 7, 8], [5, -1, -1]])]
    distances = [
        np.array([[1.0, inf, inf], [inf, inf, inf]], np.float32),
        np.array([[1.0, 1.0, inf], [inf, inf, inf]], np.float32),
    ]
    got_ids, got_d = dist.merge_hits(ids, distances, 4)
    np.testing.assert_array_equal(got_ids, [[2, 4, 7, 8], [5, -1, -1, -1]])
    np.testing.assert_array_equal(got_d, [[1, 1, 1, inf], [inf, inf, inf, inf]])
    one = dist.merge_hits(
        [np.array([3]), np.array([1, 0])], [np.array([0.5], np.float32), np.array([0.5, 0.25], np.float32)], 2
    )
    np.testing.assert_array_equal(one[0], [0, 1])


def test_import_without_ray_says_how_to_install():
    code = "import sys; sys.modules['ray'] = None\nimport zorv.distributed"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert "ImportError: zorv.distributed needs Ray: install it with pip install 'zorv[distributed]'" in result.stderr
