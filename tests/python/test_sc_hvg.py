"""morva.highly_variable_genes selects the genes scanpy selects, for both flavours, from a
store, an AnnData or a scipy matrix of raw counts."""

import sys
from pathlib import Path

import numpy as np
import pytest

import morva

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from sc_data import clustered_counts  # noqa: E402

anndata = pytest.importorskip("anndata")
sc = pytest.importorskip("scanpy")


@pytest.fixture(scope="module")
def counts():
    return clustered_counts(3000, 1200, seed=5, dtype=np.float64)[0]


def scanpy_hvg(counts, flavor, n_top):
    a = anndata.AnnData(counts.copy())
    if flavor == "seurat":
        sc.pp.normalize_total(a, target_sum=1e4)
        sc.pp.log1p(a)
    sc.pp.highly_variable_genes(a, n_top_genes=n_top, flavor=flavor)
    return a.var


@pytest.mark.peer
@pytest.mark.parametrize("flavor, columns, rtol", [
    ("seurat_v3", ("means", "variances", "variances_norm"), 1e-9),
    # scanpy keeps the seurat statistics in float32
    ("seurat", ("means", "dispersions", "dispersions_norm"), 1e-6),
])
@pytest.mark.parametrize("n_top", [100, 500])
def test_selects_what_scanpy_selects(counts, flavor, columns, rtol, n_top):
    pytest.importorskip("skmisc")
    expected = scanpy_hvg(counts, flavor, n_top)
    ours = anndata.AnnData(counts.copy())
    morva.highly_variable_genes(ours, n_top, flavor=flavor)
    np.testing.assert_array_equal(ours.var["highly_variable"], expected["highly_variable"])
    assert ours.var["highly_variable"].sum() == n_top
    for column in columns:
        np.testing.assert_allclose(ours.var[column], expected[column], rtol=rtol, atol=1e-12)
    assert ours.uns["hvg"] == {"flavor": flavor}


@pytest.mark.parametrize("flavor", ["seurat_v3", "seurat"])
@pytest.mark.parametrize("layouts", [("csr", "csc"), ("csc",)])
def test_store_anndata_and_matrix_agree(tmp_path, counts, flavor, layouts):
    pytest.importorskip("skmisc")
    path = tmp_path / "s.db"
    morva.write_store(path, counts, dtype="float64", chunk_entries=30000, layouts=layouts)
    from_store = morva.highly_variable_genes(str(path), 200, flavor=flavor, n_threads=2)
    from_matrix = morva.highly_variable_genes(counts, 200, flavor=flavor, n_threads=1)
    np.testing.assert_array_equal(from_store["highly_variable"], from_matrix["highly_variable"])
    for key in from_store:
        # Chunks are cut differently, so sums over cells may differ in the last bits.
        np.testing.assert_allclose(from_store[key], from_matrix[key], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("kwargs, message", [
    ({"flavor": "cell_ranger"}, r"flavor must be 'seurat_v3' or 'seurat'"),
    ({"n_top_genes": 0}, r"n_top_genes must be at least 1"),
])
def test_rejections(counts, kwargs, message):
    with pytest.raises(ValueError, match=message):
        morva.highly_variable_genes(counts, **kwargs)
