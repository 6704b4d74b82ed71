"""Batch answers equal single-query answers exactly, also where the matrix-product score's
rounding error is large: far from the origin, huge and tiny norms, ties, non-finite values."""

import numpy as np
import pytest
import support
import zorv


def gaussian(n, dim, seed):
    return support.rows(n, dim, seed)


def grid_with_duplicates(n, dim, seed):
    x = np.round(2 * gaussian(n, dim, seed)) + 1000
    x[n // 2 :] = x[: n - n // 2]
    return x.astype(np.float32)


def with_non_finite(n, dim, seed):
    x = gaussian(n, dim, seed)
    x[5, 3] = np.nan
    x[9, 0] = np.inf
    x[10, -1] = -np.inf
    x[11, 2] = 3e38  # finite, but its squared norm overflows
    return x


# (name, data, queries): queries are partly stored rows, so exact ties at distance 0 occur.
def cases():
    off = gaussian(3000, 32, 1) + 3000
    yield "offset 3000", off, np.vstack([off[:40], gaussian(40, 32, 2) + 3000])
    yield "grid ties, d=13", grid_with_duplicates(1500, 13, 3), grid_with_duplicates(60, 13, 4)
    yield "d=1", grid_with_duplicates(800, 1, 5), grid_with_duplicates(40, 1, 6)
    yield "huge norms", gaussian(1000, 24, 7) * 1e17, gaussian(30, 24, 8) * 1e17
    yield "large norms", gaussian(1000, 24, 7) * 1e12, gaussian(30, 24, 8) * 1e12
    yield "tiny norms", gaussian(1000, 9, 9) * 1e-22, gaussian(30, 9, 10) * 1e-22
    queries = gaussian(20, 20, 12)
    queries[2, 1], queries[4, 0] = np.nan, np.inf
    yield "non-finite", with_non_finite(1000, 20, 11), queries


CASES = list(cases())


def single_answers(index, queries, k, **search):
    ids = np.full((len(queries), k), -1, np.int64)
    dist = np.full((len(queries), k), np.inf, np.float32)
    for i, q in enumerate(queries):
        a, b = index.query(q, k, **search)
        ids[i, : len(a)], dist[i, : len(b)] = a, b
    return ids, dist


@pytest.mark.parametrize("name,data,queries", CASES, ids=[c[0] for c in CASES])
def test_flat_batch_equals_single_and_float64(name, data, queries):
    index = zorv.FlatIndex(data.shape[1], custom_ids=True)
    index.add(data, ids=np.arange(len(data)) * 3 + 7)
    index.remove([7 + 3 * 4, 7 + 3 * 100])
    k = 10
    want_ids, want_dist = single_answers(index, queries, k)
    try:
        for threads in (1, 2):
            zorv.set_num_threads(threads)
            ids, dist = index.batch_query(queries, k)
            np.testing.assert_array_equal(ids, want_ids)
            np.testing.assert_array_equal(dist.view(np.uint32), want_dist.view(np.uint32))
            # Batch sizes on both sides of the plain-scan cut-off give the same rows.
            for lo, hi in ((0, 3), (3, 12), (12, len(queries))):
                part_ids, _ = index.batch_query(queries[lo:hi], k)
                np.testing.assert_array_equal(part_ids, want_ids[lo:hi])
    finally:
        zorv.set_num_threads(0)
    assert not np.isnan(dist).any() and (dist >= 0).all()

    # Against float64: every returned distance is the true one up to float rounding, and the
    # k-th distance is the true k-th smallest of the live rows.
    live = np.ones(len(data), bool)
    live[[4, 100]] = False
    finite_rows = np.isfinite(data).all(1) & live
    x = data[finite_rows].astype(np.float64)
    slot_of = np.arange(len(data)) * 3 + 7
    for i, q in enumerate(queries):
        if not np.isfinite(q).all():
            continue
        exact = ((x - q.astype(np.float64)) ** 2).sum(1)
        if not np.isfinite(exact).all():
            continue
        got = ids[i][ids[i] >= 0]
        rows_of = np.searchsorted(slot_of, got)
        true = ((data[rows_of].astype(np.float64) - q) ** 2).sum(1)
        tol = 1e-5 * true + 1e-43  # subnormal distances carry absolute error
        assert np.all(np.abs(dist[i, : len(got)] - true) <= tol)
        kth = np.sort(exact)[k - 1]
        assert abs(true[-1] - kth) <= 1e-5 * kth + 1e-43


@pytest.mark.parametrize("name,data,queries", CASES, ids=[c[0] for c in CASES])
def test_flat_filtered_batch_equals_filtered_single_and_screened_sub_index(name, data, queries):
    index = zorv.FlatIndex(data.shape[1], custom_ids=True)
    ids = np.arange(len(data)) * 3 + 7
    index.add(data, ids=ids)
    index.remove(ids[[4, 100]])
    allowed = ids[::2]
    k = 10
    want_ids, want_dist = single_answers(index, queries, k, filter=set(allowed.tolist()))
    for allow in (allowed, lambda x: (x - 7) % 6 == 0):
        got_ids, got_dist = index.batch_query(queries, k, filter=allow)
        np.testing.assert_array_equal(got_ids, want_ids)
        np.testing.assert_array_equal(got_dist.view(np.uint32), want_dist.view(np.uint32))

    # The same vectors alone, searched unfiltered (screened from 4 queries up), before and after
    # compaction drops the others' slots and cached norms.
    sub = zorv.from_bytes(index.to_bytes())
    sub.remove(ids[1::2])
    for _ in range(2):
        sub_ids, sub_dist = sub.batch_query(queries, k)
        np.testing.assert_array_equal(sub_ids, want_ids)
        np.testing.assert_array_equal(sub_dist.view(np.uint32), want_dist.view(np.uint32))
        sub.compact()


def offset_blob(n=20_000, dim=32, by=3000.0, seed=0):
    """Standard-normal vectors moved far from the origin: the expanded score's rounding error
    there exceeds the gaps between neighbouring centroids."""
    return gaussian(n, dim, seed) + np.float32(by)


def test_ivf_on_offset_data_finds_stored_vectors_and_batch_equals_single():
    data = offset_blob()
    index = zorv.IVFIndex(32, 200, nprobe=10)
    index.train(data, seed=1)
    index.add(data)
    sample = data[::10]
    ids, dist = index.batch_query(sample, 5)
    want_ids, want_dist = single_answers(index, sample, 5)
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(dist.view(np.uint32), want_dist.view(np.uint32))
    assert (ids[:, 0] == np.arange(0, len(data), 10)).mean() >= 0.99


def test_ivf_batch_add_places_vectors_like_single_adds():
    data = offset_blob(4000, 16, seed=3)
    queries = data[::7]
    batch = zorv.IVFIndex(16, 100, nprobe=2)
    batch.train(data, seed=2)
    single = zorv.IVFIndex(16, 100, nprobe=2)
    single.train(data, seed=2)
    batch.add(data)
    for row in data:
        single.add(row[None, :])
    # With two lists probed, any vector filed elsewhere changes some answer.
    np.testing.assert_array_equal(batch.batch_query(queries, 8)[0], single.batch_query(queries, 8)[0])


def test_kmeans_recall_is_the_same_offset_or_centred_and_training_ignores_threads(tmp_path):
    centred = offset_blob(20_000, 32, by=0.0, seed=4)
    queries = offset_blob(300, 32, by=0.0, seed=5)
    recalls = []
    for by in (0.0, 3000.0):
        data, q = centred + np.float32(by), queries + np.float32(by)
        truth = zorv.FlatIndex(32)
        truth.add(data)
        want = truth.batch_query(q, 10)[0]
        images = []
        for threads in (1, 2):
            zorv.set_num_threads(threads)
            index = zorv.IVFIndex(32, 100, nprobe=10)
            index.train(data, seed=7)
            index.add(data)
            path = tmp_path / f"ivf-{by}-{threads}.zorv"
            index.save(str(path))
            images.append(path.read_bytes())
        zorv.set_num_threads(0)
        assert images[0] == images[1]
        got = index.batch_query(q, 10)[0]
        recalls.append(np.mean([len(set(a) & set(b)) / 10 for a, b in zip(got, want)]))
    assert abs(recalls[0] - recalls[1]) <= 0.01, recalls
