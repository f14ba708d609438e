"""The held entries of a PCA transformed once (`morva._native.log_normalised`): the very values
a pass with TF-IDF arguments (weights 1) multiplies, so that passes over them without TF-IDF
give the bits of passes over the raw counts with it."""

import ctypes
import ctypes.util
import math

import numpy as np
import pytest
import scipy.sparse as sp

from morva._matrix import MemoryMatrix

_native = pytest.importorskip("morva._native")
libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.log1pf.restype, libm.log1pf.argtypes = ctypes.c_float, [ctypes.c_float]


def counts(dtype):
    """Counts with empty cells (total 0), a cell of total below 1, and large values."""
    rng = np.random.default_rng(11)
    x = sp.random(700, 90, density=0.2, random_state=rng, format="csr",
                  data_rvs=lambda n: rng.poisson(3.0, n) + 1.0)
    x = x.astype(dtype).tolil()
    x[5, :] = 0
    x[6, :] = 0
    x[6, 3] = 0.25
    x[7, 4] = 123456.0
    return x.tocsr()


def cell_depths(x):
    return np.asarray(x.sum(axis=1), dtype=np.float64)[:, 0]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_values_are_those_of_the_c_library(dtype):
    x = counts(dtype)
    depths = np.repeat(cell_depths(x), np.diff(x.indptr))
    scale = 1e4
    got = _native.log_normalised(x.data, depths, scale)
    assert got.dtype == dtype
    clamped = np.maximum(depths, 1.0)
    if dtype == np.float32:
        q = (x.data.astype(np.float64) / clamped).astype(np.float32)
        expected = [libm.log1pf(float(np.float32(scale) * v)) for v in q]
    else:
        expected = [math.log1p((v / d) * scale) for v, d in zip(x.data, clamped)]
    assert got.tobytes() == np.asarray(expected, dtype=dtype).tobytes()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("mode", ["xb", "xty"])
@pytest.mark.parametrize("n_threads", [1, 2, 7])
def test_passes_over_transformed_values_equal_tfidf_passes(dtype, mode, n_threads):
    x = counts(dtype)
    depths = cell_depths(x)
    scale = 2500.0
    transformed = x.copy()
    transformed.data = _native.log_normalised(x.data, np.repeat(depths, np.diff(x.indptr)),
                                              scale)
    rng = np.random.default_rng(2)
    dense = rng.standard_normal((x.shape[1] if mode == "xb" else x.shape[0], 5))
    remap = np.where(np.arange(x.shape[1]) % 3 == 0, -1, 0).astype(np.int32)
    remap[remap == 0] = np.arange(int((remap == 0).sum()), dtype=np.int32)
    n_selected = int((remap >= 0).sum())
    if mode == "xb":
        dense = dense[:n_selected]
    idf = np.ones(x.shape[1], dtype=np.float32)
    with_tfidf = MemoryMatrix(x).run_pass(mode, dense, remap, n_selected, depths, idf, scale,
                                          n_threads)
    without = MemoryMatrix(transformed).run_pass(mode, dense, remap, n_selected, None, None,
                                                 scale, n_threads)
    assert without.tobytes() == with_tfidf.tobytes()


def test_rejections():
    with pytest.raises(ValueError, match="differ in length"):
        _native.log_normalised(np.ones(3, np.float32), np.ones(2), 1e4)
    with pytest.raises(TypeError):
        _native.log_normalised(np.ones(3, np.int32), np.ones(3), 1e4)
    with pytest.raises(TypeError):
        _native.log_normalised(np.ones(3, np.float32), np.ones(3, np.float32), 1e4)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_select_entries_splits_a_chunk_like_numpy(dtype):
    x = counts(dtype)
    remap = np.full(x.shape[1], -1, dtype=np.int32)
    keep = np.arange(x.shape[1]) % 3 != 0
    remap[keep] = np.arange(int(keep.sum()), dtype=np.int32)
    totals, values, columns, indptr = _native.select_entries(x.data, x.indices, x.indptr, remap)
    rows = np.repeat(np.arange(x.shape[0]), np.diff(x.indptr))
    # bincount adds each row's values one by one in stored order: the bits the totals promise
    expected_totals = np.bincount(rows, weights=x.data.astype(np.float64), minlength=x.shape[0])
    assert totals.tobytes() == expected_totals.tobytes()
    kept = remap[x.indices] >= 0
    assert values.dtype == dtype and values.tobytes() == x.data[kept].tobytes()
    assert np.array_equal(columns, remap[x.indices[kept]])
    expected_indptr = np.concatenate([[0], np.cumsum(np.bincount(rows[kept],
                                                                 minlength=x.shape[0]))])
    assert np.array_equal(indptr, expected_indptr)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("scale", [1e4, 2500.0])
def test_select_log_normalised_is_select_then_log_normalised(dtype, scale):
    """One sweep gives the bits of select_entries, log_normalised with each entry's cell total
    as depth, and NumPy's bincount of the float64 squares per cell."""
    x = counts(dtype)
    remap = np.full(x.shape[1], -1, dtype=np.int32)
    keep = np.arange(x.shape[1]) % 3 != 0
    remap[keep] = np.arange(int(keep.sum()), dtype=np.int32)
    totals, values, columns, indptr, squares = _native.select_log_normalised(
        x.data, x.indices, x.indptr, remap, scale)
    e_totals, e_kept, e_columns, e_indptr = _native.select_entries(x.data, x.indices, x.indptr,
                                                                   remap)
    counts_per_cell = np.diff(e_indptr)
    e_values = _native.log_normalised(e_kept, np.repeat(e_totals, counts_per_cell), scale)
    wide = e_values.astype(np.float64)
    e_squares = np.bincount(np.repeat(np.arange(x.shape[0]), counts_per_cell),
                            weights=wide * wide, minlength=x.shape[0])
    assert values.dtype == dtype
    for got, expected in ((totals, e_totals), (values, e_values), (columns, e_columns),
                          (indptr, e_indptr), (squares, e_squares)):
        assert got.tobytes() == expected.tobytes()


def test_select_log_normalised_rejects_a_broken_chunk():
    with pytest.raises(ValueError, match="column 5 outside the 4 columns"):
        _native.select_log_normalised(np.ones(2, np.float32), np.asarray([0, 5], np.int32),
                                      np.asarray([0, 2], np.int32), np.zeros(4, np.int32), 1e4)


@pytest.mark.parametrize("indices, indptr, message", [
    ([0, 5], [0, 2], "column 5 outside the 4 columns"),
    ([0, -1], [0, 2], "column -1 outside"),
    ([0, 1], [0, 3], "offsets 0 to 3 of 2 entries"),
    ([0, 1], [1, 0], "offsets 1 to 0"),
    ([0, 1], [], "indptr is empty"),
])
def test_select_entries_rejects_broken_chunks(indices, indptr, message):
    with pytest.raises(ValueError, match=message):
        _native.select_entries(np.ones(2, np.float32), np.asarray(indices, np.int32),
                               np.asarray(indptr, np.int32), np.zeros(4, np.int32))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_normalised_gene_sums_are_those_of_bincount(dtype):
    x = counts(dtype)
    totals, sums, squares = _native.normalised_gene_sums(x.data, x.indices, x.indptr,
                                                         x.shape[1])
    rows = np.repeat(np.arange(x.shape[0]), np.diff(x.indptr))
    values = x.data.astype(np.float64)
    expected_totals = np.bincount(rows, weights=values, minlength=x.shape[0])
    u = values / np.where(expected_totals > 0, expected_totals, 1.0)[rows]
    assert totals.tobytes() == expected_totals.tobytes()
    assert sums.tobytes() == np.bincount(x.indices, weights=u, minlength=x.shape[1]).tobytes()
    assert squares.tobytes() == np.bincount(x.indices, weights=u * u,
                                            minlength=x.shape[1]).tobytes()


@pytest.mark.parametrize("indices, indptr, message", [
    ([0, 4], [0, 2], "column 4 outside the 4 columns"),
    ([0, 1], [0, 3], "offsets 0 to 3 of 2 entries"),
    ([0, 1], [], "indptr is empty"),
])
def test_normalised_gene_sums_rejects_broken_chunks(indices, indptr, message):
    with pytest.raises(ValueError, match=message):
        _native.normalised_gene_sums(np.ones(2, np.float64), np.asarray(indices, np.int32),
                                     np.asarray(indptr, np.int32), 4)
