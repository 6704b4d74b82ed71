"""zorv.distributed on a local Ray cluster: a sharded index answers as one index holding every
vector, refuses what one index refuses, saves atomically and reports a dead shard."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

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
        "hnsw": zorv.HNSWIndex(DIM, 12, 60, seed=3),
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


def test_graph_shards_find_the_nearest(dist, data, prototypes):
    x, queries = data
    index = sharded(dist, prototypes["hnsw"], 2)
    index.add(x)
    exact = zorv.FlatIndex(DIM)
    exact.add(x)
    want = exact.batch_query(queries, K)[0]
    index.ef = 128
    assert index.ef == 128
    got = index.batch_query(queries, K)[0]
    found = np.mean([len(set(g) & set(w)) / K for g, w in zip(got, want)])
    assert found >= 0.95
    with pytest.raises(ValueError, match="^ef must be >= 1$"):
        index.ef = 0
    assert index.ef == 128 and not hasattr(index, "nprobe")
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

    # A shard file present but unreadable is found by the shard that loads it.
    shard_file = tmp_path / "gen-000003" / "shard-0001.zorv"
    shard_file.write_bytes(shard_file.read_bytes()[:100])
    cannot_start = "^shard 1 of 2 could not start: RuntimeError: truncated file"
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


@pytest.fixture(scope="module")
def saves(dist, data, prototypes, tmp_path_factory):
    """Two good saves to corrupt copies of: 3,000 vectors over three shards with automatic ids,
    and 600 over two with caller ids."""
    x = data[0]
    folders = {}
    for name, prototype, shards, ids in [
        ("auto", prototypes["flat"], 3, None),
        ("custom", prototypes["flat-custom"], 2, np.arange(600) * 5 + 1),
    ]:
        index = sharded(dist, prototype, shards)
        index.add(x[: 3000 if ids is None else 600], ids=ids)
        folders[name] = tmp_path_factory.mktemp(name)
        index.save(folders[name])
        index.close()
    return folders


def edit_manifest(change):
    def corrupt(folder):
        manifest = json.loads((folder / "MANIFEST.json").read_text())
        change(manifest, folder)
        (folder / "MANIFEST.json").write_text(json.dumps(manifest))

    return corrupt


def swap(items, a, b):
    items[a], items[b] = items[b], items[a]


def edit_identity(shard, **values):
    def corrupt(folder):
        path = folder / "gen-000001" / f"shard-{shard:04d}.json"
        path.write_text(json.dumps({**json.loads(path.read_text()), **values}))

    return corrupt


def place_outside(m, folder):
    outside = folder.parent / f"{folder.name}-elsewhere"
    outside.mkdir(exist_ok=True)
    shutil.copy(folder / m["shards"][0]["index"], outside / "shard-0000.zorv")
    m["shards"][0]["index"] = f"../{outside.name}/shard-0000.zorv"


LOAD_FAULTS = [
    # (save, corruption of a copy, the fault named after "corrupt sharded index in <dir>: ")
    (
        "auto",
        lambda f: (f / "MANIFEST.json").write_text((f / "MANIFEST.json").read_text()[:150]),
        "MANIFEST.json is not valid JSON",
    ),
    ("auto", edit_manifest(lambda m, f: m["shards"].pop()), "MANIFEST.json lists 2 shards for num_shards 3"),
    (
        "auto",
        edit_manifest(lambda m, f: m["shards"].__setitem__(2, m["shards"][1])),
        "shard entry 2: names shard 1 in place 2",
    ),
    ("auto", edit_manifest(lambda m, f: swap(m["shards"], 0, 1)), "shard entry 0: names shard 1 in place 0"),
    (
        "auto",
        edit_manifest(lambda m, f: [e.__setitem__("index", "gen-000001/shard-0001.zorv") for e in m["shards"][:1]]),
        "shard entry 0: file gen-000001/shard-0001.zorv was saved as shard 1 of 3 routed by 'id-mod-shards', "
        "not shard 0 of 3 routed by 'id-mod-shards'",
    ),
    (
        "auto",
        edit_identity(0, num_shards=4),
        "shard entry 0: file gen-000001/shard-0000.zorv was saved as shard 0 of 4",
    ),
    (
        "custom",
        edit_identity(1, routing="id-mod-shards"),
        "shard entry 1: .* routed by 'id-mod-shards', not shard 1 of 2",
    ),
    (
        "auto",
        lambda f: (f / "gen-000001" / "shard-0001.zorv").unlink(),
        "shard entry 1: file gen-000001/shard-0001.zorv is missing",
    ),
    (
        "custom",
        lambda f: (f / "gen-000001" / "shard-0000.ids.npy").unlink(),
        "shard entry 0: file .*shard-0000.ids.npy is missing",
    ),
    (
        "auto",
        lambda f: (f / "gen-000001" / "shard-0002.json").unlink(),
        "shard entry 2: the identity file beside .* is missing",
    ),
    ("auto", edit_manifest(place_outside), "shard entry 0: file ../.*-elsewhere/shard-0000.zorv leaves the directory"),
    (
        "auto",
        edit_manifest(lambda m, f: m["shards"][1].__setitem__("index", "/etc/x.zorv")),
        "shard entry 1: file /etc/x.zorv leaves",
    ),
    (
        "auto",
        edit_manifest(lambda m, f: m.__setitem__("next_id", 2000)),
        "shard entry 0: holds 1000 slots where next_id 2000 gives it 667",
    ),
    (
        "auto",
        edit_manifest(lambda m, f: m.__setitem__("routing", "splitmix64-mod-shards")),
        "MANIFEST.json names routing",
    ),
    ("custom", edit_manifest(lambda m, f: m.__setitem__("custom_ids", False)), "MANIFEST.json names routing"),
    ("auto", edit_manifest(lambda m, f: m.__setitem__("num_shards", "3")), "MANIFEST.json has no valid 'num_shards'"),
    ("auto", edit_manifest(lambda m, f: m.__delitem__("dim")), "MANIFEST.json has no valid 'dim'"),
    ("auto", edit_manifest(lambda m, f: m["shards"].__setitem__(0, 5)), "shard entry 0: not an object"),
    (
        "auto",
        edit_manifest(lambda m, f: m["shards"][2].__setitem__("size", 10**6)),
        "shard entry 2: has no valid slot count and size",
    ),
]


@pytest.mark.parametrize("save, corrupt, fault", LOAD_FAULTS)
def test_load_refuses_a_faulty_save_before_starting_a_shard(dist, saves, tmp_path, monkeypatch, save, corrupt, fault):
    folder = tmp_path / "copy"
    shutil.copytree(saves[save], folder)
    corrupt(folder)
    started = []
    monkeypatch.setattr(dist.ShardedIndex, "_start_shard", lambda *args, **kwargs: started.append(args))
    with pytest.raises(RuntimeError, match=f"^corrupt sharded index in {re.escape(str(folder))}: {fault}"):
        dist.ShardedIndex.load(folder, timeout=TIMEOUT)
    assert started == []


def test_load_refuses_what_is_no_manifest(dist, saves, tmp_path):
    for text in ("[]", '{"format": "zorv-sharded", "version": 1}'):
        (tmp_path / "MANIFEST.json").write_text(text)
        with pytest.raises(RuntimeError, match="^not a sharded zorv index: "):
            dist.ShardedIndex.load(tmp_path, timeout=TIMEOUT)


def test_saves_from_two_threads_at_once_each_leave_a_loadable_save(dist, data, prototypes, tmp_path):
    x, queries = data
    indexes = [sharded(dist, prototypes["flat"], 2), sharded(dist, prototypes["flat"], 3)]
    indexes[0].add(x[:1000])
    indexes[1].add(x[:1500])
    answers = {1000: indexes[0].batch_query(queries, K), 1500: indexes[1].batch_query(queries, K)}
    for _ in range(4):
        start = threading.Barrier(2)
        errors = []

        def save(index):
            start.wait()
            try:
                index.save(tmp_path)
            except BaseException as error:  # noqa: BLE001 (reported below)
                errors.append(error)

        threads = [threading.Thread(target=save, args=(index,)) for index in indexes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        loaded = dist.ShardedIndex.load(tmp_path, timeout=TIMEOUT)
        assert_same_hits(loaded.batch_query(queries, K), answers[loaded.size()])
        loaded.close()
    for index in indexes:
        index.close()


# Savers in separate processes on the directory protocol alone (no Ray): each save writes its
# files, then its manifest, and the directory must at every moment name a complete folder. One
# saver dies after writing its files, holding its folder's lock, as a killed process would.
SAVER = """
import os, sys
from pathlib import Path
from zorv import _generations as g
directory, who, rounds = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
for r in range(rounds):
    folder, lock = g.new_generation(directory)
    tag = f"{who}-{r}"
    for i in range(3):
        (folder / f"part-{i}").write_text(tag)
    if who == "dies" and r == rounds // 2:
        os._exit(3)
    try:
        g.write_manifest(directory, {"folder": folder.name, "tag": tag})
    finally:
        lock.release()
    g.remove_stale(directory)
"""


def test_a_saver_takes_only_a_folder_it_holds(tmp_path, monkeypatch):
    """A saver's folder exists as a generation only once its lock is held: one removed by another
    process before its saver could lock it is given up for a fresh one, and a number another
    saver holds is passed over."""
    import fcntl
    import shutil

    from zorv import _generations as generations

    other, other_lock = generations.new_generation(tmp_path)
    real_flock = fcntl.flock
    removed = []

    def flock(fd, operation):
        if not removed:  # a remover clears the new private folder before its saver's lock
            removed.extend(tmp_path.glob(generations.NEW + "*"))
            for folder in removed:
                shutil.rmtree(folder)
        return real_flock(fd, operation)

    monkeypatch.setattr(fcntl, "flock", flock)
    folder, lock = generations.new_generation(tmp_path)
    monkeypatch.undo()
    assert len(removed) == 1
    assert (other.name, folder.name) == ("gen-000001", "gen-000002")
    assert generations.lock_folder(folder, wait=False) is None  # held by its saver
    assert generations.lock_folder(other, wait=False) is None
    assert not list(tmp_path.glob(generations.NEW + "*"))
    lock.release()
    other_lock.release()


def test_saves_from_several_processes_keep_a_complete_current_save(tmp_path):
    from zorv import _generations as generations

    procs = [
        subprocess.Popen([sys.executable, "-c", SAVER, str(tmp_path), who, "25"], stderr=subprocess.PIPE, text=True)
        for who in ("a", "b", "c", "dies")
    ]
    checked = 0
    while any(p.poll() is None for p in procs) or checked == 0:
        try:
            manifest = (tmp_path / "MANIFEST.json").read_text()
        except FileNotFoundError:
            continue
        m = json.loads(manifest)  # never a partly written manifest
        parts = []
        for i in range(3):
            try:
                parts.append((tmp_path / m["folder"] / f"part-{i}").read_text())
            except FileNotFoundError:
                parts.append(None)
        # A folder may go only once the manifest has moved on to another.
        if (tmp_path / "MANIFEST.json").read_text() == manifest:
            assert parts == [m["tag"]] * 3, (m, parts)
            checked += 1
    errors = [p.communicate()[1] for p in procs]
    assert [p.returncode for p in procs] == [0, 0, 0, 3], errors
    # Nothing is left locked for good: one more clean-up keeps the current folder alone.
    generations.remove_stale(tmp_path)
    current = json.loads((tmp_path / "MANIFEST.json").read_text())["folder"]
    assert [p.name for p in generations.generations(tmp_path)] == [current]
    assert sorted(p.name for p in (tmp_path / current).iterdir()) == [".lock", "part-0", "part-1", "part-2"]
