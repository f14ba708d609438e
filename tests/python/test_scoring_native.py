"""The scoring helpers of `morva._native` under morva.score_genes: column_sums against
np.bincount and score_complete_f32 against score_complete on the widened values, bit for bit,
special values included; and score_complete on special values against the NumPy reference."""

import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import _morva
from morva import _native

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from scoring_reference import score_reference  # noqa: E402

# Signed zeros, infinities and NaNs of both signs and several payloads (a signalling one too):
# which NaN a sum carries depends on the order of its operands.
SPECIAL_BITS = np.array([0x8000000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
                         0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000123,
                         0x7FF0000000000001], dtype=np.uint64)


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def with_specials(rng, values, count):
    values = values.copy()
    picks = rng.choice(values.size, size=min(count, values.size), replace=False)
    values[picks] = SPECIAL_BITS[np.arange(picks.size) % SPECIAL_BITS.size].view(np.float64)
    return values


def random_csr(rng, n_rows, n_cols, density, sorted_rows=True):
    m = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.normal(size=k))
    if not sorted_rows:  # shuffled rows and a repeated column, as a raw CSR may hold them
        order = np.concatenate([rng.permutation(np.arange(m.indptr[r], m.indptr[r + 1]))
                                for r in range(n_rows)] + [np.zeros(0, int)])
        indices = m.indices[order].copy()
        indices[1::7] = indices[::7][: indices[1::7].size]
        return m.data[order].copy(), indices.astype(np.int32), m.indptr.astype(np.int32)
    return m.data.copy(), m.indices.astype(np.int32), m.indptr.astype(np.int32)


# ---------------------------------------------------------------------------------------------
# column_sums


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("specials", [False, True])
def test_column_sums_equal_bincount(dtype, specials):
    rng = np.random.default_rng(5)
    data, indices, _ = random_csr(rng, 300, 70, 0.3, sorted_rows=False)
    if specials:
        data = with_specials(rng, data, 40)
    data = data.astype(dtype)
    n_cols = 75  # columns past the last index sum to zero
    with np.errstate(invalid="ignore"):
        expected = np.bincount(indices, weights=data.astype(np.float64), minlength=n_cols)
    got = _native.column_sums(data, indices, n_cols)
    assert got.dtype == np.float64 and got.shape == (n_cols,)
    np.testing.assert_array_equal(bits(got), bits(expected))


def test_column_sums_of_nothing():
    got = _native.column_sums(np.zeros(0), np.zeros(0, np.int32), 3)
    np.testing.assert_array_equal(bits(got), bits(np.zeros(3)))


@pytest.mark.parametrize("data, indices, n_cols, error, message", [
    (np.ones(3), np.array([0, 3, 1], np.int32), 3, ValueError,
     r"^column_sums: a_indices\[1\] = 3 is not below n_cols \(3\)$"),
    (np.ones(3), np.array([0, 1, -2], np.int32), 3, ValueError,
     r"^column_sums: a_indices\[2\] = -2 is not below n_cols \(3\)$"),
    (np.ones(2), np.array([0, 1, 1], np.int32), 3, ValueError,
     r"^column_sums: a_data has 2 values and a_indices 3 indices$"),
    (np.ones(3, np.int64), np.array([0, 1, 1], np.int32), 3, TypeError, "float32 or float64"),
    (np.ones(3), np.array([0, 1, 1], np.int64), 3, TypeError, "int32"),
], ids=["index at n_cols", "negative index", "lengths differ", "integer values",
        "int64 indices"])
def test_column_sums_rejections(data, indices, n_cols, error, message):
    with pytest.raises(error, match=message):
        _native.column_sums(data, indices, n_cols)


# ---------------------------------------------------------------------------------------------
# score_complete on special values, and score_complete_f32


def score_case(rng, weights, n_rows=90, n_cols=40, knn_k=7, set_sizes=(1, 4, 6, 2),
               n_ctrl_set=15, sorted_rows=True, specials=30):
    data, indices, indptr = random_csr(rng, n_rows, n_cols, 0.35, sorted_rows)
    data = with_specials(rng, np.abs(data), specials)
    knn = np.stack([rng.choice(n_cols, size=knn_k, replace=False) for _ in range(n_cols)])
    sets = [rng.choice(n_cols, size=k, replace=k > 5) for k in set_sizes]  # one repeats a gene
    flat = np.concatenate(sets).astype(np.int32)
    offsets = np.cumsum([0] + list(set_sizes)).astype(np.int32)
    w = {"unit": np.ones(flat.size), "exact": rng.choice([0.5, -1.0, 2.0], size=flat.size),
         "inexact": rng.normal(1.0, 0.3, size=flat.size)}[weights]
    if weights == "inexact":
        w[0] = np.nan  # a set of one gene may carry any weight
    return dict(a_data=data, a_indices=indices, a_indptr=indptr, n_rows=n_rows, n_cols=n_cols,
                knn_idx=knn.ravel().astype(np.int64), knn_k=knn_k, gene_sets_flat=flat,
                gene_sets_offsets=offsets, weights_flat=w, weights_offsets=offsets.copy(),
                n_ctrl_set=n_ctrl_set, random_seed=77, chunk_size=4, n_threads=2,
                compute_pvalues=True)


def assert_same_results(got, expected):
    assert len(got) == len(expected) == 4
    for g, e in zip(got, expected):
        if e is None:
            assert g is None
        else:
            assert g.dtype == np.float64
            np.testing.assert_array_equal(bits(g), bits(e))


@pytest.mark.parametrize("weights", ["unit", "exact", "inexact"])
@pytest.mark.parametrize("seed", [31, 34])
def test_score_complete_special_values_match_the_reference(weights, seed):
    # NaN payloads and signs included: the reference adds each product first, then the slot.
    case = score_case(np.random.default_rng(seed), weights)
    keys = ("a_data", "a_indices", "a_indptr", "n_rows", "n_cols", "knn_idx", "knn_k",
            "gene_sets_flat", "gene_sets_offsets", "weights_flat", "n_ctrl_set", "random_seed",
            "compute_pvalues")
    with np.errstate(invalid="ignore", over="ignore"):
        expected = score_reference(*(case[k] for k in keys))
    assert_same_results(_morva.score_complete(**case), expected)


@pytest.mark.parametrize("weights", ["unit", "exact", "inexact"])
@pytest.mark.parametrize("compute_pvalues", [True, False])
def test_score_complete_f32_equals_score_complete_on_widened_values(weights, compute_pvalues):
    case = score_case(np.random.default_rng(32), weights, sorted_rows=False)
    case["compute_pvalues"] = compute_pvalues
    values = case["a_data"].astype(np.float32)
    expected = _morva.score_complete(**{**case, "a_data": values.astype(np.float64)})
    for n_threads in (1, 2, 5):
        got = _native.score_complete_f32(**{**case, "a_data": values, "n_threads": n_threads})
        assert_same_results(got, expected)


def test_score_complete_f32_refuses_float64_values():
    case = score_case(np.random.default_rng(33), "unit")
    with pytest.raises(TypeError, match="float32"):
        _native.score_complete_f32(**case)
