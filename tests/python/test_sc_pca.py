"""morva.pca against scanpy's own pipeline (normalize_total, log1p, highly variable genes, pca
with ARPACK), against a dense NumPy reference, and the same bits from every input and thread
count.

The comparison with scanpy runs on 4,000 cells x 1,500 genes, and on 20,000 x 3,000 as a slow
test; the randomised SVD runs 8 power iterations with 20 extra columns, enough for the first 10
components to agree with ARPACK to the bounds below."""

import importlib
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp

import morva
from morva._matrix import MemoryMatrix, StoreMatrix

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from sc_data import clustered_counts  # noqa: E402

anndata = pytest.importorskip("anndata")
ACCURATE = dict(n_power_iter=8, n_oversamples=20)


@pytest.fixture(scope="module", params=[
    pytest.param((4000, 1500, 600), id="4000x1500"),
    pytest.param((20000, 3000, 1000), id="20000x3000", marks=pytest.mark.slow),
])
def counts_and_hvg(request):
    """Counts with clusters, and scanpy's highly variable genes of them."""
    sc = pytest.importorskip("scanpy")
    n_cells, n_genes, n_top = request.param
    counts = clustered_counts(n_cells, n_genes, seed=1, dtype=np.float64)[0]
    a = anndata.AnnData(counts.copy())
    sc.pp.normalize_total(a, target_sum=1e4)
    sc.pp.log1p(a)
    sc.pp.highly_variable_genes(a, n_top_genes=n_top)
    return counts, a.var["highly_variable"].to_numpy()


def scanpy_pca(counts, mask, zero_center):
    sc = pytest.importorskip("scanpy")
    a = anndata.AnnData(counts.copy())
    sc.pp.normalize_total(a, target_sum=1e4)
    sc.pp.log1p(a)
    sc.pp.pca(a, n_comps=20, svd_solver="arpack", zero_center=zero_center,
              mask_var=mask, random_state=0)
    return a


@pytest.mark.peer
@pytest.mark.parametrize("zero_center", [True, False])
@pytest.mark.parametrize("masked", [True, False])
def test_agrees_with_scanpys_pipeline(counts_and_hvg, zero_center, masked):
    counts, hvg_mask = counts_and_hvg
    mask = hvg_mask if masked else None
    expected = scanpy_pca(counts, mask, zero_center)
    ours = anndata.AnnData(counts.copy())
    morva.pca(ours, n_comps=20, zero_center=zero_center,
              mask_var=mask if masked else False, **ACCURATE)
    for key in ("variance", "variance_ratio"):
        np.testing.assert_allclose(ours.uns["pca"][key][:10], expected.uns["pca"][key][:10],
                                   rtol=1e-6)
    for where, key in (("obsm", "X_pca"), ("varm", "PCs")):
        angles = scipy.linalg.subspace_angles(getattr(ours, where)[key][:, :10],
                                              getattr(expected, where)[key][:, :10])
        assert angles.max() < 1e-4
    if masked:
        assert not ours.varm["PCs"][~hvg_mask].any()
    assert ours.obsm["X_pca"].shape == (counts.shape[0], 20)
    assert ours.varm["PCs"].shape == (counts.shape[1], 20)
    assert ours.uns["pca"]["params"]["zero_center"] is zero_center


def dense_reference(x, target_sum, log1p, mask, zero_center):
    """The transformed matrix, built whole; its full SVD."""
    x = x.toarray().astype(np.float64)
    totals = x.sum(axis=1)
    y = x / np.maximum(totals, 1.0)[:, None] * target_sum
    y = np.log1p(y) if log1p else y
    y = y[:, mask]
    total = ((y - y.mean(axis=0)) ** 2).sum()
    if zero_center:
        y = y - y.mean(axis=0)
    u, s, vt = np.linalg.svd(y, full_matrices=False)
    return y, s, vt, total


@pytest.mark.parametrize("log1p", [True, False])
@pytest.mark.parametrize("zero_center", [True, False])
def test_matches_the_svd_of_the_transformed_matrix(log1p, zero_center):
    x = clustered_counts(300, 80, n_types=4, seed=2, dtype=np.float64)[0]
    mask = np.arange(80) % 3 != 0
    y, s, vt, total = dense_reference(x, 500.0, log1p, mask, zero_center)
    scores, components, variance, ratio = morva.pca(
        x, n_comps=5, target_sum=500.0, log1p=log1p, mask_var=mask, zero_center=zero_center,
        n_power_iter=10, n_oversamples=30)
    assert components.shape == (5, mask.sum()) and scores.shape == (300, 5)
    np.testing.assert_allclose(np.abs(components), np.abs(vt[:5]), atol=1e-8)
    np.testing.assert_allclose(scores, y @ components.T, atol=1e-8)
    if zero_center:
        np.testing.assert_allclose(variance, s[:5] ** 2 / 299, rtol=1e-10)
        np.testing.assert_allclose(ratio, s[:5] ** 2 / total, rtol=1e-10)
    else:
        np.testing.assert_allclose(variance, scores.var(axis=0), rtol=1e-10)
        np.testing.assert_allclose(ratio, scores.var(axis=0) / (total / 300), rtol=1e-10)


def test_target_sum_none_is_the_median_total():
    x = clustered_counts(200, 60, n_types=3, seed=4, dtype=np.float64)[0]
    median = float(np.median(np.asarray(x.sum(axis=1)).ravel()))
    a = morva.pca(x, n_comps=3, target_sum=None)
    b = morva.pca(x, n_comps=3, target_sum=median)
    assert all(p.tobytes() == q.tobytes() for p, q in zip(a, b))


@pytest.fixture(scope="module")
def small_f32():
    return clustered_counts(5000, 300, n_types=6, seed=3, dtype=np.float32)[0]


def test_store_anndata_and_scipy_give_the_same_bits(tmp_path_factory, small_f32):
    path = tmp_path_factory.mktemp("pca") / "s.db"
    morva.write_store(path, small_f32, chunk_entries=20000)
    mask = np.arange(300) % 4 != 1
    runs = [morva.pca(str(path), n_comps=8, mask_var=mask, n_threads=n) for n in (1, 2, 3)]
    runs.append(morva.pca(small_f32, n_comps=8, mask_var=mask, n_threads=2))
    adata = anndata.AnnData(small_f32.copy())
    adata.var["highly_variable"] = mask
    morva.pca(adata, n_comps=8)
    runs.append((adata.obsm["X_pca"], adata.varm["PCs"][mask].T, adata.uns["pca"]["variance"],
                 adata.uns["pca"]["variance_ratio"]))
    for run in runs[1:]:
        assert [a.tobytes() for a in run] == [a.tobytes() for a in runs[0]]
    assert adata.uns["pca"]["params"]["use_highly_variable"] is True


def sparse_corners():
    """Cells 0-199 express only genes 0-19, cells 200-219 nothing, the rest every gene: row
    chunks without a selected entry, and cells whose total is zero. Float64, for the passes'
    64-bit transform."""
    rng = np.random.default_rng(7)
    x = np.zeros((400, 40), dtype=np.float64)
    x[:200, :20] = rng.poisson(2.0, (200, 20))
    x[220:] = rng.poisson(1.5, (180, 40))
    return sp.csr_matrix(x)


@pytest.mark.parametrize("counts, mask", [
    ("clusters", np.arange(300) % 4 != 1),
    ("corners", np.arange(40) >= 20),
], ids=["clusters", "corners"])
@pytest.mark.parametrize("settings", [
    dict(),
    dict(target_sum=None, log1p=False, zero_center=False),
], ids=["defaults", "median-no-log-uncentred"])
def test_held_genes_give_the_bits_of_passes_over_the_store(tmp_path, monkeypatch, small_f32,
                                                            counts, mask, settings):
    """The selected genes held in memory (a budget share of 1) or read from the store every
    pass (share 0): the same bits, from stores with either or both layouts and from memory."""
    matrix = small_f32 if counts == "clusters" else sparse_corners()
    pca_module = importlib.import_module("morva.pca")
    selected_module = importlib.import_module("morva._selected")
    held = []
    real_read = pca_module.read_totals

    def spy(*args, **kwargs):
        result = real_read(*args, **kwargs)
        held.append(result[1] is not None)
        return result

    monkeypatch.setattr(pca_module, "read_totals", spy)
    inputs = []
    for layouts in (("csr", "csc"), ("csr",), ("csc",)):
        path = tmp_path / f"{'-'.join(layouts)}.db"
        morva.write_store(path, matrix, chunk_entries=1500, layouts=layouts,
                          dtype=str(matrix.dtype))
        inputs.append(str(path))
    inputs.append(matrix)
    runs = []
    for share in (0.0, 1.0):
        monkeypatch.setattr(selected_module, "HELD_SHARE", share)
        runs += [morva.pca(data, n_comps=4, mask_var=mask, n_threads=2, **settings)
                 for data in inputs]
    # Column chunks alone are never held: the totals need every chunk first.
    assert held == [False] * 4 + [True, True, False, True]
    for run in runs[1:]:
        assert [a.tobytes() for a in run] == [a.tobytes() for a in runs[0]]
    assert np.isfinite(runs[0][0]).all()


@pytest.mark.parametrize("n_threads", [1, 2])
def test_the_genes_are_held_only_within_their_budget(monkeypatch, small_f32, n_threads):
    selected_module = importlib.import_module("morva._selected")
    matrix, mask = MemoryMatrix(small_f32), np.arange(300) % 7 == 0
    monkeypatch.setattr(selected_module, "HELD_SHARE", 1.0)
    totals, held, _ = selected_module.read_totals(matrix, mask, n_threads, hold=True)
    np.testing.assert_array_equal(totals, np.asarray(small_f32.sum(axis=1), np.float64)[:, 0])
    raw_bytes = small_f32.nnz * 8  # float32 values and int32 column indices
    assert 0 < held.n_bytes < raw_bytes
    for share, kept in ((held.n_bytes / raw_bytes * 0.999, False),
                        (held.n_bytes / raw_bytes * 1.001, True)):
        monkeypatch.setattr(selected_module, "HELD_SHARE", share)
        again = selected_module.read_totals(matrix, mask, n_threads, hold=True)
        assert (again[1] is not None) is kept
        assert again[0].tobytes() == totals.tobytes()


@pytest.mark.parametrize("codec", ["lz4_codec", "zstd_codec", "zlib_codec"])
def test_every_codec_of_the_held_genes_gives_the_same_bits(monkeypatch, small_f32, codec):
    selected_module = importlib.import_module("morva._selected")
    pytest.importorskip({"lz4_codec": "lz4", "zstd_codec": "zstandard"}.get(codec, "zlib"))
    mask = np.arange(300) % 3 == 0
    monkeypatch.setattr(selected_module, "HELD_SHARE", 0.0)
    expected = morva.pca(small_f32, n_comps=4, mask_var=mask)
    monkeypatch.setattr(selected_module, "HELD_SHARE", 1.0)
    monkeypatch.setattr(selected_module, "RAW_SHARE", 0.0)  # every chunk compressed
    monkeypatch.setattr(selected_module, "_codec", getattr(selected_module, codec))
    _, held, _ = selected_module.read_totals(MemoryMatrix(small_f32), mask, 2, hold=True)
    assert held.label == codec.split("_")[0]
    assert {chunk[4] for chunk in held.held} == {held.label}
    got = morva.pca(small_f32, n_comps=4, mask_var=mask)
    assert [a.tobytes() for a in got] == [a.tobytes() for a in expected]


@pytest.mark.parametrize("n_threads", [1, 2, 7])
def test_chunks_held_as_they_are_then_compressed_give_the_same_bits(tmp_path, monkeypatch,
                                                                    small_f32, n_threads):
    """Past RAW_SHARE the later chunks are compressed: the same chunks in every run, whatever
    the thread count, and the same bits as passes over the store's own entries."""
    selected_module = importlib.import_module("morva._selected")
    path = tmp_path / "s.db"
    morva.write_store(path, small_f32, chunk_entries=20000, layouts=("csr",))
    store = StoreMatrix(str(path), "X")
    mask = np.arange(300) % 3 == 0
    monkeypatch.setattr(selected_module, "HELD_SHARE", 0.0)
    expected = morva.pca(str(path), n_comps=4, mask_var=mask, n_threads=n_threads)
    monkeypatch.setattr(selected_module, "HELD_SHARE", 1.0)
    monkeypatch.setattr(selected_module, "RAW_SHARE", 1.0)
    raw_bytes = small_f32.nnz * 8
    _, everything, _ = selected_module.read_totals(store, mask, n_threads, hold=True)
    assert everything.label == "none" and everything.n_bytes < raw_bytes
    # About half of the held chunks fit the raw share: the first ones, in chunk order.
    monkeypatch.setattr(selected_module, "RAW_SHARE", everything.n_bytes / raw_bytes / 2)
    _, held, _ = selected_module.read_totals(store, mask, n_threads, hold=True)
    labels = [chunk[4] for chunk in held.held]
    n_raw = labels.count("none")
    assert 0 < n_raw < len(labels) and labels[n_raw:] == [held.label] * (len(labels) - n_raw)
    for got_chunk, raw_chunk in zip(held.held[:n_raw], everything.held):
        assert got_chunk[3] == raw_chunk[3]
    got = morva.pca(str(path), n_comps=4, mask_var=mask, n_threads=n_threads)
    assert [a.tobytes() for a in got] == [a.tobytes() for a in expected]


@pytest.mark.slow
def test_a_cluster_gives_the_same_bits_with_any_number_of_parts(tmp_path, small_f32):
    distributed = pytest.importorskip("distributed")
    path = tmp_path / "s.db"
    morva.write_store(path, small_f32, chunk_entries=20000)
    mask = np.arange(300) % 5 != 2  # the selection is applied around full-width passes
    local = morva.pca(str(path), n_comps=6, mask_var=mask)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        for n_parts in (1, 3):
            remote = morva.pca(str(path), n_comps=6, mask_var=mask, client=client,
                               n_parts=n_parts)
            assert [a.tobytes() for a in remote] == [a.tobytes() for a in local]


def test_anndata_keys_copy_and_key_added(small_f32):
    adata = anndata.AnnData(small_f32.copy())
    copied = morva.pca(adata, n_comps=4, copy=True, key_added="mine")
    assert "mine" not in adata.obsm and set(copied.obsm) == {"mine"}
    assert set(copied.uns["mine"]) == {"params", "variance", "variance_ratio"}
    assert copied.varm["mine"].shape == (300, 4)
    assert morva.pca(adata, n_comps=4) is None and adata.obsm["X_pca"].shape == (5000, 4)


@pytest.mark.parametrize("kwargs, message", [
    ({"mask_var": np.ones(5, dtype=bool)}, r"mask_var must be a boolean array of 300"),
    ({"mask_var": np.zeros(300, dtype=bool)}, r"mask_var selects no gene"),
    ({"mask_var": "missing"}, r"mask_var='missing' names no column"),
    ({"n_comps": 301}, r"n_comps must be at most .* = 300, got 301"),
    ({"target_sum": 0.0}, r"target_sum must be a positive number"),
    ({"client": object()}, r"a client needs a store path"),
])
def test_rejections(small_f32, kwargs, message):
    with pytest.raises(ValueError, match=message):
        morva.pca(small_f32, **kwargs)


def test_an_h5ad_path_is_refused_with_the_way_out(tmp_path):
    with pytest.raises(ValueError, match=r"write it to a store first"):
        morva.pca(str(tmp_path / "data.h5ad"))


def test_non_canonical_input_is_summed_and_sorted_first():
    x = sp.random(400, 50, density=0.2, format="coo", random_state=5) * 10
    x = sp.coo_matrix((np.floor(x.data) + 1, (x.row, x.col)), shape=x.shape)
    doubled = sp.coo_matrix((np.concatenate([x.data, x.data]),
                             (np.concatenate([x.row, x.row]), np.concatenate([x.col, x.col]))),
                            shape=x.shape).tocsr()
    a = morva.pca(doubled, n_comps=3)
    b = morva.pca(sp.csr_matrix(x.toarray() * 2), n_comps=3)
    assert all(p.tobytes() == q.tobytes() for p, q in zip(a, b))
