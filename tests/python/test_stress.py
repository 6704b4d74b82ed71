"""Concurrency stress: several Python threads use one index of each kind at once, following a
seeded schedule of operations, and check invariants after every step.

A model of each index records, for every id, the write sequence number at which it was added
and at which it was removed. Writers (add, remove, property writes) go through the model's
lock, which costs nothing the index's own exclusive lock does not already cost; readers do not,
so they run against writers in progress. The counter is odd while a write is in progress, and
each write records what it is about to do before it does it. A reader that read s0 before its
call and s1 after it may see exactly the ids live at some point in [s0, s1]:
- an id is added at the odd number of the write that adds it, so a reader that saw it has
  s1 >= that number;
- an id is removed at the even number that ends the write, so a reader that saw it has s0 below
  that number; it is surely live to a reader whose s0 follows its addition and whose s1
  precedes the start of its removal.
A window with s0 == s1, s0 even, saw no write at all: batch rows must then equal single queries.

ZORV_STRESS_SECONDS sets the run time (default 3 s for all kinds together); ZORV_STRESS_SEED
shifts the schedule.
"""

import os
import threading
import time

import numpy as np
import pytest
import zorv

SECONDS = float(os.environ.get("ZORV_STRESS_SECONDS", "3"))
SEED = int(os.environ.get("ZORV_STRESS_SEED", "0"))
THREADS_PER_INDEX = 3
DIM = 16
WRAPPED_BASE_ADD = "cannot add on the base of a RefineIndex; add through the RefineIndex instead"
WRAPPED_BASE_REMOVE = "cannot remove on the base of a RefineIndex; remove through the RefineIndex instead"
ALREADY_WRAPPED = "base index is already wrapped by another RefineIndex"


def pool(n, seed):
    rng = np.random.default_rng(seed)
    centres = np.random.default_rng(5).standard_normal((40, DIM)) * 3
    return (centres[rng.integers(0, 40, n)] + rng.standard_normal((n, DIM))).astype(np.float32)


POOL = pool(4000, 1)


class Model:
    """What an index holds, as seen by the writers."""

    def __init__(self, index, custom):
        self.index = index
        self.custom = custom
        self.lock = threading.Lock()
        self.seq = 0
        self.added = {}  # id -> odd sequence number of the write that added it
        self.removing = {}  # id -> odd sequence number of the write that removes it
        self.removed = {}  # id -> even sequence number ending the write that removed it
        self.live = set()
        self.total = 0  # vectors ever added: the next automatic id

    def write(self, op):
        """Runs op() as one write; op returns a function that updates the model after it."""
        with self.lock:
            self.seq += 1
            start = self.seq
            finish = op(start)
            self.seq += 1
            if finish is not None:
                finish(self.seq)
            assert self.index.size() == len(self.live)

    def valid(self, i, s0, s1):
        added = self.added.get(int(i))
        if added is None or added > s1:
            return False
        removed = self.removed.get(int(i))
        return removed is None or removed > s0

    def size_bounds(self, s0, s1):
        """Fewest and most live vectors an index may have shown between s0 and s1."""
        low = high = 0
        for i, added in list(self.added.items()):
            removing, removed = self.removing.get(i), self.removed.get(i)
            if added + 1 <= s0 and (removing is None or removing > s1):
                low += 1
            if added <= s1 and (removed is None or removed > s0):
                high += 1
        return low, high


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def check_hits(model, ids, dists, k, s0, s1, what):
    check(len(ids) == len(dists) and len(ids) <= k, f"{what}: {len(ids)} hits for k={k}")
    check(np.all(np.diff(dists) >= 0), f"{what}: distances not sorted: {dists}")
    check(len(set(ids.tolist())) == len(ids), f"{what}: an id twice: {ids}")
    bad = [i for i in ids.tolist() if not model.valid(i, s0, s1)]
    check(not bad, f"{what}: ids {bad} were not live between writes {s0} and {s1}")


def check_batch(model, ids, dists, nq, k, s0, s1, what):
    check(ids.shape == (nq, k) and dists.shape == (nq, k), f"{what}: shape {ids.shape}")
    for row_ids, row_d in zip(ids, dists):
        hits = row_ids != -1
        h = int(hits.sum())
        check(hits[:h].all(), f"{what}: filler before a hit: {row_ids}")
        check(np.all(np.isinf(row_d[h:])), f"{what}: filler distance not inf: {row_d}")
        check_hits(model, row_ids[:h], row_d[:h], k, s0, s1, what)


class Worker:
    """One thread's seeded schedule against one model."""

    def __init__(self, model, kind, spare, rng, workdir, name):
        self.model, self.kind, self.spare, self.rng = model, kind, spare, rng
        self.path = workdir / f"{name}.zorv"
        self.name = name
        self.ops = 0
        self.next_custom = 0

    # --- writers ---

    def add(self):
        m, n = self.model, self.rng.choice([1, 1, 3, 8, 20])
        rows = POOL[self.rng.integers(0, len(POOL), n)]

        def op(start):
            if m.custom:
                ids = [self.new_id() for _ in range(n)]
            else:
                ids = list(range(m.total, m.total + n))
            for i in ids:
                m.added[i] = start
            m.index.add(rows, ids=ids if m.custom else None)
            m.total += n
            m.live.update(ids)

        m.write(op)

    def new_id(self):
        # Each thread draws from its own residue class, so ids are never reused.
        self.next_custom += 1
        return self.next_custom * 64 + self.slot

    def remove(self):
        m = self.model

        def op(start):
            live = sorted(m.live)
            chosen = [live[j] for j in self.rng.integers(0, len(live), 4)] if live else []
            chosen += [10**12 + int(self.rng.integers(0, 100)), -3]  # absent ids are skipped
            gone = set(chosen) & m.live
            for i in gone:
                m.removing[i] = start
            count = m.index.remove(chosen)
            check(count == len(gone), f"remove returned {count}, expected {len(gone)}")
            m.live -= gone

            def finish(end):
                for i in gone:
                    m.removed[i] = end

            return finish

        m.write(op)

    def write_property(self):
        m, idx, r = self.model, self.model.index, self.rng
        if isinstance(idx, zorv.IVFIndex):
            choice = r.integers(0, 3)
            value = [
                int(r.integers(1, 101)),
                [zorv.PQDistance.ADC, zorv.PQDistance.SDC][int(r.integers(0, 2))],
                bool(r.integers(0, 2)),
            ][choice]
            attr = ["nprobe", "pq_distance", "precomputed_tables"][choice]
            m.write(lambda start: setattr(idx, attr, value))
        elif isinstance(idx, zorv.RefineIndex):
            if isinstance(idx.base, zorv.IVFIndex) and r.integers(0, 2):
                m.write(lambda start: setattr(idx.base, "nprobe", int(r.integers(1, 101))))
            else:
                m.write(lambda start: setattr(idx, "k_factor", int(r.integers(1, 9))))
        else:
            zorv.set_num_threads(int(r.integers(0, 5)))  # results must not depend on it

    # --- readers ---

    def window(self, call):
        s0 = self.model.seq
        result = call()
        return result, s0, self.model.seq

    def query(self):
        k = int(self.rng.choice([1, 5, 10, 50]))
        q = POOL[int(self.rng.integers(0, len(POOL)))]
        (ids, dists), s0, s1 = self.window(lambda: self.model.index.query(q, k))
        check(ids.dtype == np.int64 and dists.dtype == np.float32, "query dtypes")
        check_hits(self.model, ids, dists, k, s0, s1, "query")

    def batch_query(self):
        m, k, nq = self.model, int(self.rng.choice([1, 5, 10, 50])), int(self.rng.integers(0, 17))
        queries = POOL[self.rng.integers(0, len(POOL), nq)]
        s0 = m.seq
        ids, dists = m.index.batch_query(queries, k)
        singles = [m.index.query(q, k) for q in queries[:3]]
        s1 = m.seq
        check_batch(m, ids, dists, nq, k, s0, s1, "batch_query")
        if s0 == s1 and s0 % 2 == 0:
            for row, (single_ids, single_d) in enumerate(singles):
                self.same_answer(ids[row], dists[row], single_ids, single_d, k, row)

    def same_answer(self, batch_ids, batch_d, ids, dists, k, row):
        """A batch row against the single query of the same vector, with no write in between."""
        what = f"batch row {row} differs from its single query with no write in between"
        h = len(ids)
        check(np.all(batch_ids[h:] == -1), what)
        if self.kind == "refine-ivf-pq":
            # The base visits its lists in another order for a batch, so equally distant
            # candidates at its cut-off may differ, and re-ranking may then keep others.
            check(np.all(batch_ids[:h] != -1), what)
            return
        check(np.array_equal(batch_d[:h], dists), what)
        # Of equally distant entries competing for the k-th place, which are kept depends on the
        # order in which the IVF lists are visited; every other place is decided.
        cut = dists[-1] if h == k else np.inf
        decided = dists < cut
        check(np.array_equal(batch_ids[:h][decided], ids[decided]), what)

    def size(self):
        n, s0, s1 = self.window(self.model.index.size)
        low, high = self.model.size_bounds(s0, s1)
        check(low <= n <= high, f"size {n} outside [{low}, {high}] between writes {s0} and {s1}")

    def save(self):
        m = self.model
        _, s0, s1 = self.window(lambda: m.index.save(self.path))
        loaded = zorv.load(self.path)
        check(type(loaded) is type(m.index), f"saved {type(m.index).__name__}, loaded {type(loaded).__name__}")
        low, high = m.size_bounds(s0, s1)
        check(low <= loaded.size() <= high, f"saved size {loaded.size()} outside [{low}, {high}]")
        ids, dists = loaded.batch_query(POOL[:4], 10)
        check_batch(m, ids, dists, 4, 10, s0, s1, "query of a saved copy")

    def read_property(self):
        idx = self.model.index
        if isinstance(idx, zorv.IVFIndex):
            check(1 <= idx.nprobe <= 100, "nprobe out of range")
            check(isinstance(idx.pq_distance, zorv.PQDistance), "pq_distance type")
            check(isinstance(idx.precomputed_tables, bool), "precomputed_tables type")
        elif isinstance(idx, zorv.RefineIndex):
            check(1 <= idx.k_factor <= 10, "k_factor out of range")
            check(idx.base.dim() == DIM, "base dim")
        check(idx.dim() == DIM, "dim")
        check(zorv.num_threads() >= 1, "num_threads")

    def wrap_and_drop(self):
        idx = self.model.index
        if isinstance(idx, zorv.RefineIndex):
            # The wrapped base refuses changes and a second wrapper.
            for call, message in [
                (lambda: idx.base.add(POOL[:1]), WRAPPED_BASE_ADD),
                (lambda: idx.base.remove([0]), WRAPPED_BASE_REMOVE),
            ]:
                with pytest.raises(ValueError) as e:
                    call()
                check(str(e.value) == message, f"wrapped base: {e.value}")
            with pytest.raises(ValueError, match="base index must be empty|" + ALREADY_WRAPPED):
                zorv.RefineIndex(idx.base)
        # A spare empty base shared by every thread: one wrapper at a time, and none left behind.
        try:
            wrapper = zorv.RefineIndex(self.spare, 2)
        except ValueError as e:
            check(str(e) == ALREADY_WRAPPED, f"wrapping the spare base: {e}")
        else:
            check(wrapper.size() == 0 and len(wrapper.query(POOL[0], 3)[0]) == 0, "empty wrapper answers")
            del wrapper
        # A private base: wrapped, filled through the wrapper, dropped, then usable on its own.
        base = zorv.FlatIndex(DIM)
        wrapper = zorv.RefineIndex(base, 3)
        wrapper.add(POOL[:5])
        with pytest.raises(ValueError):
            base.add(POOL[:1])
        ids, _ = wrapper.query(POOL[2], 1)
        check(ids.tolist() == [2], f"private wrapper found {ids}")
        del wrapper
        base.add(POOL[:1])
        check(base.size() == 6, "a dropped wrapper's base takes vectors again")

    def run(self, deadline, errors):
        ops = [
            (self.query, 30),
            (self.batch_query, 20),
            (self.add, 14),
            (self.remove, 10),
            (self.size, 8),
            (self.save, 4),
            (self.read_property, 6),
            (self.write_property, 4),
            (self.wrap_and_drop, 2),
        ]
        calls, weights = zip(*ops)
        p = np.array(weights, float) / sum(weights)
        try:
            # At least one operation each, however late the thread starts on a loaded machine.
            while not errors and (self.ops == 0 or time.monotonic() < deadline):
                op = calls[int(self.rng.choice(len(calls), p=p))]
                op()
                self.ops += 1
        except BaseException as e:  # noqa: BLE001  (reported by the main thread)
            errors.append(
                f"{self.name} ({self.kind}) after {self.ops} operations, in {op.__name__}: {type(e).__name__}: {e}"
            )


def build(kind):
    """An index of each kind with a first fill, and its model."""
    if kind == "flat":
        index, custom = zorv.FlatIndex(DIM, custom_ids=True), True
    elif kind == "ivf":
        index, custom = zorv.IVFIndex(DIM, 100, 8), False
        index.train(POOL[:2000], max_iters=5, seed=1)
    elif kind == "ivf-pq":
        index, custom = zorv.IVFIndex(DIM, 100, 8, custom_ids=True), True
        index.enable_pq(4, 16)
        index.train(POOL[:2000], max_iters=5, seed=2)
    elif kind == "refine-ivf-pq":
        base = zorv.IVFIndex(DIM, 100, 8)
        base.enable_pq(4, 16)
        base.train(POOL[:2000], max_iters=5, seed=3)
        index, custom = zorv.RefineIndex(base, 4, custom_ids=True), True
    else:
        index, custom = zorv.RefineIndex(zorv.FlatIndex(DIM), 2), False
    model = Model(index, custom)
    ids = list(range(10**9, 10**9 + 300)) if custom else list(range(300))
    for i in ids:
        model.added[i] = 1
    index.add(POOL[:300], ids=ids if custom else None)
    model.live.update(ids)
    model.total = 300
    model.seq = 2
    return model


KINDS = ["flat", "ivf", "ivf-pq", "refine-ivf-pq", "refine-flat"]


def test_threads_on_every_kind_keep_the_invariants(tmp_path):
    spare = zorv.FlatIndex(DIM)
    workers = []
    for k, kind in enumerate(KINDS):
        model = build(kind)
        for t in range(THREADS_PER_INDEX):
            rng = np.random.default_rng([SEED, k, t])
            worker = Worker(model, kind, spare, rng, tmp_path, f"{kind}-{t}")
            worker.slot = t
            workers.append(worker)

    errors = []
    deadline = time.monotonic() + SECONDS
    threads = [threading.Thread(target=w.run, args=(deadline, errors), name=w.name) for w in workers]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=SECONDS + 300)
    finally:
        zorv.set_num_threads(0)
    assert not any(t.is_alive() for t in threads), "a thread is stuck (deadlock?)"
    assert not errors, "\n".join(errors)
    saved = {w.path.name for w in workers}
    left = [p.name for p in tmp_path.iterdir() if p.name not in saved]
    assert not left, f"saves left temporary files {left}"

    # Every wrapper of the spare base is gone: it can be wrapped again.
    zorv.RefineIndex(spare)
    ops = sum(w.ops for w in workers)
    assert all(w.ops > 0 for w in workers), "a thread never got to run"
    print(f"stress: {ops} operations on {len(KINDS)} indexes by {len(workers)} threads")
