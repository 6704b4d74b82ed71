"""Inner-product and cosine search: answers against float64 NumPy, batch equal to single query in
every metric and kind, the IVF and PQ paths, refusals, and files in the metric version."""

import pickle
import struct

import numpy as np
import pytest
import support
import zorv

DIM = 37  # not a multiple of the kernels' 8 lanes
METRICS = ["l2", "ip", "cosine"]


def clustered(n, seed, dim=DIM, offset=0.0):
    return support.clustered(n, dim, seed, centres=30, spread=0.4, centre_seed=1000, scale=2.0, offset=offset)


def distances64(metric, x, q):
    """Distances from every row of x to q in float64, as the metric reports them."""
    x, q = x.astype(np.float64), q.astype(np.float64)
    if metric == "l2":
        return ((x - q) ** 2).sum(axis=1)
    if metric == "cosine":
        x = x / np.linalg.norm(x, axis=1, keepdims=True)
        q = q / np.linalg.norm(q)
    return 1.0 - x @ q


def trained_ivf(metric, data, pq=None, nprobe=8):
    index = zorv.IVFIndex(DIM, 100, nprobe, metric=metric)
    if pq:
        index.enable_pq(*pq)
    index.train(data, max_iters=10, seed=3)
    return index


@pytest.fixture(scope="module")
def data():
    return clustered(4000, 1)


@pytest.fixture(scope="module")
def queries():
    return clustered(60, 2)


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("offset", [0.0, 20.0])
def test_flat_matches_float64(metric, offset, data, queries):
    x, qs = data + offset, queries + offset
    index = zorv.FlatIndex(DIM, metric=metric)
    index.add(x)
    k = 10
    ids, dist = index.batch_query(qs, k)
    for q, row_ids, row_dist in zip(qs, ids, dist):
        exact = distances64(metric, x, q)
        scale = max(1.0, np.abs(exact).max())
        # The reported distances are the true ones up to float32 rounding, and they are the k
        # smallest (ties within rounding may swap ids, never distances).
        np.testing.assert_allclose(row_dist, exact[row_ids], rtol=0, atol=2e-5 * scale)
        np.testing.assert_allclose(row_dist, np.sort(exact)[:k], rtol=0, atol=2e-5 * scale)
        assert np.all(np.diff(row_dist) >= 0)


def test_inner_product_finds_the_largest_products(data, queries):
    # Unnormalised data: the nearest under ip is not the nearest under l2.
    x = data * np.random.default_rng(5).uniform(0.2, 3.0, (len(data), 1)).astype(np.float32)
    index = zorv.FlatIndex(DIM, metric="ip")
    index.add(x)
    ids, dist = index.query(queries[0], 5)
    products = x.astype(np.float64) @ queries[0].astype(np.float64)
    assert list(ids) == list(np.argsort(-products, kind="stable")[:5])
    np.testing.assert_allclose(dist, 1 - products[ids], rtol=1e-5)


def kinds(metric, data):
    flat = zorv.FlatIndex(DIM, metric=metric)
    ivf = trained_ivf(metric, data)
    ivfpq = trained_ivf(metric, data, pq=(DIM, 16))
    base = trained_ivf(metric, data, pq=(DIM, 16))
    refine = zorv.RefineIndex(base, 4)
    return {"flat": flat, "ivf": ivf, "ivfpq": ivfpq, "refine": refine}


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_batch_equals_single_query_exactly(metric, data, queries):
    for name, index in kinds(metric, data).items():
        index.add(data[:3000])
        index.remove([7, 100])
        assert index.metric == metric
        for n in (1, 5, 60):
            ids, dist = index.batch_query(queries[:n], 10)
            for i in range(n):
                single_ids, single_dist = index.query(queries[i], 10)
                assert list(ids[i]) == list(single_ids), name
                assert dist[i].tobytes() == single_dist.tobytes(), name
        filtered = np.arange(0, 3000, 3)
        ids, dist = index.batch_query(queries[:4], 5, filter=filtered)
        single_ids, single_dist = index.query(queries[3], 5, filter=filtered)
        assert list(ids[3]) == list(single_ids) and set(single_ids) <= set(filtered), name


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_batch_add_files_vectors_where_single_adds_do(metric, data):
    # Rows near two centroids at once put the screened placement to the test.
    rows = data[:400].copy()
    one_by_one, batch = trained_ivf(metric, data), trained_ivf(metric, data)
    c = batch.centroids
    rows[::4] = (c[0] + c[1]) / 2 * (1 + np.float32(1e-7) * np.arange(100)[:, None])
    for row in rows:
        one_by_one.add(row[None, :])
    batch.add(rows)
    assert one_by_one.to_bytes() == batch.to_bytes()


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_ivf_probing_every_list_equals_flat(metric, data, queries):
    flat = zorv.FlatIndex(DIM, metric=metric)
    flat.add(data)
    ivf = trained_ivf(metric, data, nprobe=100)
    ivf.add(data)
    for a, b in zip(flat.batch_query(queries, 10), ivf.batch_query(queries, 10)):
        np.testing.assert_array_equal(a, b)
    radius = float(np.median(flat.query(queries[0], 50)[1]))
    for a, b in zip(flat.range_query(queries[0], radius), ivf.range_query(queries[0], radius)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_pq_scores_the_decoded_vectors(metric, data, queries):
    index = trained_ivf(metric, data, pq=(DIM, 16), nprobe=4)
    index.add(data)
    ids, dist = index.query(queries[0], 20)
    decoded = index.reconstruct_batch(ids)
    q = queries[0] / np.linalg.norm(queries[0]) if metric == "cosine" else queries[0]
    np.testing.assert_allclose(dist, 1 - decoded.astype(np.float64) @ q, rtol=0, atol=1e-4)


@pytest.mark.parametrize("metric", ["ip", "cosine"])
@pytest.mark.parametrize("pq", [None, (DIM, 256)])
def test_ivf_recall(metric, pq, data, queries):
    flat = zorv.FlatIndex(DIM, metric=metric)
    flat.add(data)
    truth = flat.batch_query(queries, 10)[0]
    index = trained_ivf(metric, data, pq=pq, nprobe=16)
    index.add(data)
    ids = index.batch_query(queries, 10)[0]
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids, truth)])
    assert recall >= (0.9 if pq is None else 0.6)


def test_cosine_normalises_vectors_and_queries(data):
    index = zorv.FlatIndex(DIM, metric="cosine")
    index.add(data[:10] * 7)
    stored = index.reconstruct_batch(np.arange(10))
    np.testing.assert_allclose(np.linalg.norm(stored, axis=1), 1, rtol=1e-6)
    ids, dist = index.query(data[3] * 0.01, 1)
    assert ids[0] == 3 and abs(dist[0]) < 1e-6
    # A zero query is at distance 1 from everything.
    _, dist = index.query(np.zeros(DIM, np.float32), 3)
    assert list(dist) == [1, 1, 1]
    ivf = trained_ivf("cosine", data)
    np.testing.assert_allclose(np.linalg.norm(ivf.centroids, axis=1), 1, rtol=1e-5)


@pytest.mark.parametrize("pq", [None, (37, 16)])
def test_cosine_ivf_batch_add_stores_and_files_as_single_adds(pq, data):
    # More rows than one assignment block, at scales far apart: a batch is normalised a block at
    # a time for filing and again as it is stored, which must give the bits of one-by-one adds.
    rows = np.tile(data, (5, 1)) * np.repeat(np.float32([1e-3, 1, 7, 1e3, 3e5]), len(data))[:, None]
    batch, single = trained_ivf("cosine", data, pq), trained_ivf("cosine", data, pq)
    batch.add(rows)
    for i in range(3000):
        single.add(rows[i : i + 1])
    single.add(rows[3000:])
    assert np.array_equal(batch.reconstruct_batch(np.arange(len(rows))), single.reconstruct_batch(np.arange(len(rows))))
    for index in (batch, single):
        index.nprobe = 1
    qs = rows[::97]
    for got, want in zip(batch.batch_query(qs, 10), single.batch_query(qs, 10)):
        assert np.array_equal(got, want)
    if pq is None:
        flat = zorv.FlatIndex(DIM, metric="cosine")
        flat.add(rows)
        assert np.array_equal(
            batch.reconstruct_batch(np.arange(len(rows))), flat.reconstruct_batch(np.arange(len(rows)))
        )


def test_cosine_refuses_zero_vectors_before_changing_anything(data):
    bad = data[:5].copy()
    bad[3] = 0
    message = "cannot normalise row 3: its norm is zero"
    for index in (
        zorv.FlatIndex(DIM, metric="cosine"),
        trained_ivf("cosine", data),
        zorv.RefineIndex(trained_ivf("cosine", data), 2),
    ):
        index.add(data[10:12])
        with pytest.raises(ValueError, match=message):
            index.add(bad)
        with pytest.raises(ValueError, match="cannot normalise row 0"):
            index.add(bad[3:4])
        assert len(index) == 2
    with pytest.raises(ValueError, match=message):
        zorv.IVFIndex(DIM, 100, metric="cosine").train(np.vstack([bad, data[:200]]))
    # Rows are normalised a run at a time on several threads: the first zero row of all is named.
    many = np.tile(data[:50], (80, 1))
    many[[3500, 1700, 2900]] = 0
    with pytest.raises(ValueError, match="cannot normalise row 1700: its norm is zero"):
        zorv.FlatIndex(DIM, metric="cosine").add(many)


def test_metric_settings_and_refusals(data):
    with pytest.raises(ValueError, match="metric must be 'l2', 'ip' or 'cosine'"):
        zorv.FlatIndex(DIM, metric="dot")
    with pytest.raises(ValueError, match="metric must be 'l2', 'ip' or 'cosine'"):
        zorv.IndexOptions().metric = "L2"
    opts = zorv.IndexOptions()
    assert opts.metric == "l2"
    opts.metric = "cosine"
    opts.pq_subspaces = 1
    index = zorv.make_index(zorv.IndexType.IVF, DIM, opts)
    assert index.metric == "cosine" and "metric='cosine'" in repr(index)
    assert zorv.make_index(zorv.IndexType.Flat, DIM, opts).metric == "cosine"
    assert zorv.FlatIndex(DIM).metric == "l2"
    # SDC compares codes by squared L2, which means nothing for the inner product.
    ivf = zorv.IVFIndex(DIM, 100, metric="ip")
    ivf.enable_pq(DIM, 16)
    with pytest.raises(ValueError, match="SDC needs the 'l2' metric"):
        ivf.pq_distance = zorv.PQDistance.SDC
    assert ivf.pq_distance == zorv.PQDistance.ADC
    ivf.train(data, max_iters=2, seed=1)
    assert not ivf.precomputed_tables


def saved(index, tmp_path, name="x.zorv"):
    path = tmp_path / name
    index.save(path)
    return path


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_files_keep_the_metric(metric, data, queries, tmp_path):
    for name, index in kinds(metric, data).items():
        index.add(data[:500])
        index.remove([1])
        path = saved(index, tmp_path, name)
        image = path.read_bytes()
        # Every index writes the newest version, with the metric byte.
        assert struct.unpack_from("<I", image, 4)[0] == 6
        loaded = zorv.load(path)
        assert loaded.metric == metric
        for a, b in zip(index.batch_query(queries, 5), loaded.batch_query(queries, 5)):
            np.testing.assert_array_equal(a, b)
        loaded.save(path)
        assert path.read_bytes() == image
        assert pickle.loads(pickle.dumps(index)).to_bytes() == image


def test_l2_files_name_their_metric(data, tmp_path):
    for name, index in kinds("l2", data).items():
        index.add(data[:50])
        image = saved(index, tmp_path).read_bytes()
        assert struct.unpack_from("<I", image, 4)[0] == 6
        # A RefineIndex's metric is its base's, whose own header follows two u64 fields.
        metric_at = 9 + 16 + 9 if name == "refine" else 9
        assert image[metric_at] == 0, name


def test_damaged_metric_files_are_refused(data, tmp_path):
    flat = zorv.FlatIndex(DIM, metric="ip")
    flat.add(data[:5])
    image = saved(flat, tmp_path).read_bytes()
    ivf = trained_ivf("ip", data, pq=(DIM, 16))
    ivf_image = saved(ivf, tmp_path).read_bytes()
    sdc = bytearray(ivf_image)
    sdc[9 + 1 + 4 * 8 + 1] = 1  # the PQ distance byte after the metric, shape and trained flag
    refine = zorv.RefineIndex(zorv.FlatIndex(DIM, metric="cosine"), 2)
    refine.add(data[:3])
    refine_image = bytearray(saved(refine, tmp_path).read_bytes())
    refine_image[4] = 2  # the wrapper claims the version before, its base stays in 4
    cases = [
        (image[:9] + b"\xff" + image[10:], "corrupt file: unknown metric"),
        (image[:9] + b"\3" + image[10:], "corrupt file: unknown metric"),
        (image[:9], "truncated file"),
        (bytes(sdc), "corrupt file: SDC needs the 'l2' metric"),
        (bytes(refine_image), "corrupt file: RefineIndex base has a different format version"),
    ]
    for i, (bytes_, message) in enumerate(cases):
        path = tmp_path / f"bad{i}.zorv"
        path.write_bytes(bytes_)
        with pytest.raises(RuntimeError, match=message):
            zorv.load(path)
