"""Gene-set scoring: fused_matmul_reduce(_f32) and score_complete against an independent NumPy
reference (bit for bit) and scipy, thread and chunk independence, edge cases and failures."""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import _morva

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from scoring_reference import fused_reference, mmix_outputs, score_reference  # noqa: E402

FUSED = {"float64": _morva.fused_matmul_reduce, "float32": _morva.fused_matmul_reduce_f32}
NOT_FLAT = "The given array is not contiguous or is misaligned."


def bits(array):
    """The bytes of a float64 array, so that NaNs and signed zeros compare exactly."""
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def assert_same_bits(got, expected):
    if expected is None:
        assert got is None
        return
    assert got.dtype == np.float64 and got.shape == np.shape(expected)
    np.testing.assert_array_equal(bits(got), bits(expected))


def csr(matrix, dtype):
    m = sp.csr_matrix(matrix)
    return (np.ascontiguousarray(m.data, dtype=dtype), m.indices.astype(np.int32),
            m.indptr.astype(np.int32))


def random_fused_case(rng, dtype=np.float64, n_rows=80, n_genes=40, n_sets=3, n_ctrl_set=6,
                      density=0.25, b_density=0.15):
    """Keyword arguments of a fused call: a random A with empty rows, a B with duplicate
    columns in some rows, observed scores on the scale of the control scores with ties and a
    NaN."""
    a = sp.random(n_rows, n_genes, density=density, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.gamma(1.0, 2.0, size=k))
    a = a.tolil()
    a[::9] = 0  # empty rows
    a_data, a_indices, a_indptr = csr(a.tocsr(), dtype)
    n_cols = n_sets * n_ctrl_set
    b = sp.random(n_genes, n_cols, density=b_density, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.normal(size=k))
    b_data, b_indices, b_indptr = csr(b, dtype)
    # A duplicate column in every third non-empty B row: both weights must count.
    rows = []
    for g in range(n_genes):
        lo, hi = b_indptr[g], b_indptr[g + 1]
        entries = list(zip(b_indices[lo:hi], b_data[lo:hi]))
        if entries and g % 3 == 0:
            entries.append((entries[0][0], dtype(rng.normal())))
        rows.append(entries)
    b_indptr = np.cumsum([0] + [len(e) for e in rows]).astype(np.int32)
    b_indices = np.array([c for e in rows for c, _ in e], dtype=np.int32)
    b_data = np.array([w for e in rows for _, w in e], dtype=dtype)

    products = (sp.csr_matrix((a_data.astype(np.float64), a_indices, a_indptr),
                              shape=(n_rows, n_genes))
                @ sp.csr_matrix((b_data.astype(np.float64), b_indices, b_indptr),
                                shape=(n_genes, n_cols))).toarray()
    query = products.reshape(n_rows, n_sets, n_ctrl_set)[:, :, 0].copy()  # ties with control 0
    query += rng.normal(scale=0.5, size=query.shape) * (rng.random(query.shape) < 0.5)
    query[1, 0] = np.nan
    return dict(a_data=a_data, a_indices=a_indices, a_indptr=a_indptr, n_rows=n_rows,
                _n_cols=n_genes, b_data=b_data, b_indices=b_indices, b_indptr=b_indptr,
                b_n_cols=n_cols, query_scores=query.ravel(), n_sets=n_sets,
                n_ctrl_set=n_ctrl_set, chunk_size=7, n_threads=2, compute_pvalues=True)


def fused(kind, case, **changes):
    return FUSED[kind](**{**case, **changes})


def fused_ref(case):
    return fused_reference(case["a_data"], case["a_indices"], case["a_indptr"], case["n_rows"],
                           case["b_data"], case["b_indices"], case["b_indptr"],
                           case["query_scores"], case["n_sets"], case["n_ctrl_set"],
                           case["compute_pvalues"])


# ---------------------------------------------------------------------------------------------
# fused_matmul_reduce and fused_matmul_reduce_f32


@pytest.mark.parametrize("kind", ["float64", "float32"])
@pytest.mark.parametrize("compute_pvalues", [True, False])
@pytest.mark.parametrize("seed", [1, 2])
def test_fused_matches_reference_bit_for_bit(kind, compute_pvalues, seed):
    rng = np.random.default_rng(seed)
    case = random_fused_case(rng, np.float64 if kind == "float64" else np.float32)
    case["compute_pvalues"] = compute_pvalues
    means, pvalues = fused(kind, case)
    expected_means, expected_pvalues = fused_ref(case)
    assert_same_bits(means, expected_means)
    assert_same_bits(pvalues, expected_pvalues)


def test_fused_agrees_with_scipy_product():
    rng = np.random.default_rng(3)
    case = random_fused_case(rng, n_rows=120, n_sets=4, n_ctrl_set=9)
    means, pvalues = fused("float64", case)
    a = sp.csr_matrix((case["a_data"], case["a_indices"], case["a_indptr"]),
                      shape=(case["n_rows"], case["_n_cols"]))
    b = sp.csr_matrix((case["b_data"], case["b_indices"], case["b_indptr"]),
                      shape=(case["_n_cols"], case["b_n_cols"]))
    controls = (a @ b).toarray().reshape(case["n_rows"], case["n_sets"], case["n_ctrl_set"])
    np.testing.assert_allclose(means.reshape(case["n_rows"], -1), controls.mean(axis=2),
                               rtol=1e-12, atol=1e-12)
    observed = case["query_scores"].reshape(case["n_rows"], case["n_sets"], 1)
    # Ties are exact in both (scipy adds in another order): compare only where no control lies
    # within rounding distance of the observed score.
    near = np.abs(controls - observed) <= 1e-9 * (1 + np.abs(controls))
    clear = ~near.any(axis=2)
    expected = ((observed <= controls).sum(axis=2) + 1.0) / (case["n_ctrl_set"] + 1.0)
    got = pvalues.reshape(case["n_rows"], -1)
    assert clear.sum() > 100
    np.testing.assert_array_equal(got[clear], expected[clear])


def test_fused_f32_equals_float64_on_widened_values():
    rng = np.random.default_rng(4)
    case = random_fused_case(rng, np.float32)
    means32, pvalues32 = fused("float32", case)
    widened = {**case, "a_data": case["a_data"].astype(np.float64),
               "b_data": case["b_data"].astype(np.float64)}
    means64, pvalues64 = fused("float64", widened)
    assert_same_bits(means32, means64)
    assert_same_bits(pvalues32, pvalues64)


@pytest.mark.parametrize("kind", ["float64", "float32"])
def test_fused_same_bytes_for_every_chunk_size_and_thread_count(kind):
    rng = np.random.default_rng(5)
    case = random_fused_case(rng, np.float64 if kind == "float64" else np.float32,
                             n_rows=6000, n_genes=60, n_sets=4, n_ctrl_set=25, density=0.2,
                             b_density=0.1)
    first = None
    for chunk_size in (0, 1, 7, 1000):
        for n_threads in (1, 2, 7):
            means, pvalues = fused(kind, case, chunk_size=chunk_size, n_threads=n_threads)
            if first is None:
                first = (means, pvalues)
                continue
            assert means.tobytes() == first[0].tobytes(), (chunk_size, n_threads)
            assert pvalues.tobytes() == first[1].tobytes(), (chunk_size, n_threads)


def one_row_case(query, n_ctrl_set=3, a=((0, 2.0),), b_rows=None, n_sets=1):
    """A one-cell fused case: A's row is [(gene, value)], B's rows [(column, weight)]."""
    b_rows = b_rows if b_rows is not None else [[(0, 1.0), (1, 0.5), (2, -1.0)]]
    b_indptr = np.cumsum([0] + [len(r) for r in b_rows]).astype(np.int32)
    return dict(a_data=np.array([v for _, v in a], dtype=np.float64),
                a_indices=np.array([g for g, _ in a], dtype=np.int32),
                a_indptr=np.array([0, len(a)], dtype=np.int32), n_rows=1, _n_cols=len(b_rows),
                b_data=np.array([w for r in b_rows for _, w in r], dtype=np.float64),
                b_indices=np.array([c for r in b_rows for c, _ in r], dtype=np.int32),
                b_indptr=b_indptr, b_n_cols=n_sets * n_ctrl_set,
                query_scores=np.array(query, dtype=np.float64), n_sets=n_sets,
                n_ctrl_set=n_ctrl_set, chunk_size=0, n_threads=1, compute_pvalues=True)


NAN = float("nan")

# (name, case, expected means, expected p-values)
FUSED_EDGES = [
    # controls 2.0, 1.0, -2.0
    ("tie counts", one_row_case([1.0]), [1.0 / 3], [3 / 4]),
    ("above all", one_row_case([2.5]), [1.0 / 3], [1 / 4]),
    ("NaN observed", one_row_case([NAN]), [1.0 / 3], [1 / 4]),
    ("empty row", one_row_case([0.0], a=()), [0.0], [1.0]),
    ("empty row, positive observed", one_row_case([0.1], a=()), [0.0], [1 / 4]),
    ("duplicate column adds both",
     one_row_case([3.0], b_rows=[[(0, 1.0), (0, 0.5), (1, 0.0), (2, 0.0)]]), [1.0], [2 / 4]),
    ("NaN control never counts",
     one_row_case([-5.0], b_rows=[[(0, NAN), (1, 1.0), (2, 1.0)]]), [NAN], [3 / 4]),
    ("no controls", one_row_case([1.0], n_ctrl_set=0, b_rows=[[]]), [NAN], [1.0]),
    ("row end below start", {**one_row_case([0.0]), "a_indptr": np.array([1, 0], np.int32)},
     [0.0], [1.0]),
]


@pytest.mark.parametrize("name, case, means, pvalues", FUSED_EDGES,
                         ids=[e[0] for e in FUSED_EDGES])
def test_fused_edge_cases(name, case, means, pvalues):
    got_means, got_pvalues = _morva.fused_matmul_reduce(**case)
    np.testing.assert_array_equal(got_means, means)  # NaN where NaN, whatever its sign bit
    np.testing.assert_array_equal(got_pvalues, pvalues)
    for got, expected in zip((got_means, got_pvalues), fused_ref(case)):
        assert_same_bits(got, expected)


@pytest.mark.parametrize("compute_pvalues", [True, False])
def test_fused_no_rows(compute_pvalues):
    case = one_row_case([], n_ctrl_set=3)
    means, pvalues = _morva.fused_matmul_reduce(
        **{**case, "n_rows": 0, "a_indptr": np.zeros(0, np.int32),
           "compute_pvalues": compute_pvalues})
    assert means.shape == (0,) and means.dtype == np.float64
    if compute_pvalues:
        assert pvalues.shape == (0,) and pvalues.dtype == np.float64
    else:
        assert pvalues is None


def test_fused_ignores_query_scores_without_pvalues():
    case = one_row_case([])
    means, pvalues = _morva.fused_matmul_reduce(**{**case, "compute_pvalues": False})
    assert pvalues is None
    assert_same_bits(means, np.array([1.0 / 3]))


def test_fused_result_arrays_own_their_data():
    means, pvalues = _morva.fused_matmul_reduce(**one_row_case([1.0]))
    for array in (means, pvalues):
        assert array.flags.writeable and array.flags.c_contiguous
        array[0] = 7.0  # writable without touching anything else


def internal_failure_class():
    """The module's internal-failure class, found by provoking one."""
    try:
        _morva.fused_matmul_reduce(**{**one_row_case([1.0]), "b_n_cols": 4})
    except BaseException as error:  # noqa: B036 - the class derives from BaseException
        return type(error)
    raise AssertionError("no internal failure")


# (name, changes, message fragment)
FUSED_INTERNAL_FAILURES = [
    ("b_n_cols one too many", {"b_n_cols": 4},
     "assertion `left == right` failed: b_n_cols != n_sets * n_ctrl_set\n  left: 4\n right: 3"),
    ("a_indptr too short", {"a_indptr": np.array([0], np.int32)},
     "index 1 out of range for length 1"),
    ("A entry beyond a_indices", {"a_indptr": np.array([0, 2], np.int32)},
     "index 1 out of range for length 1"),
    ("A entry beyond a_data", {"a_indices": np.array([0, 0], np.int32),
                               "a_indptr": np.array([0, 2], np.int32)},
     "index 1 out of range for length 1"),
    ("negative A position", {"a_indptr": np.array([-1, 1], np.int32)}, "index -1 out of range"),
    ("gene without b_indptr row", {"a_indices": np.array([1], np.int32)},
     "index 2 out of range for length 2"),
    ("negative gene", {"a_indices": np.array([-3], np.int32)}, "index -3 out of range"),
    ("B entry beyond b_indices", {"b_indptr": np.array([0, 4], np.int32)},
     "index 3 out of range for length 3"),
    ("query_scores too short", {"query_scores": np.zeros(0)}, "index 0 out of range for length 0"),
    # The product wraps to 0 in 64 bits: it must not pass for b_n_cols = 0.
    ("slot count beyond 64 bits", {"n_sets": 2**32, "n_ctrl_set": 2**32, "b_n_cols": 0},
     "n_sets * n_ctrl_set overflows"),
]


@pytest.mark.parametrize("name, changes, message", FUSED_INTERNAL_FAILURES,
                         ids=[f[0] for f in FUSED_INTERNAL_FAILURES])
def test_fused_internal_failures(name, changes, message):
    failure = internal_failure_class()
    assert not issubclass(failure, Exception) and issubclass(failure, BaseException)
    with pytest.raises(failure) as raised:
        _morva.fused_matmul_reduce(**{**one_row_case([1.0]), **changes})
    assert message in str(raised.value)


def test_fused_refuses_a_column_outside_b():
    with pytest.raises(ValueError, match=r"fused_matmul_reduce_f32: b_indices\[2\] = 3 is not a "
                                         r"column of B \(b_n_cols = 3\)"):
        case = one_row_case([1.0])
        _morva.fused_matmul_reduce_f32(**{**case, "a_data": case["a_data"].astype(np.float32),
                                          "b_data": case["b_data"].astype(np.float32),
                                          "b_indices": np.array([0, 1, 3], np.int32)})
    with pytest.raises(ValueError, match=r"b_indices\[0\] = -1 is not a column"):
        _morva.fused_matmul_reduce(**{**one_row_case([1.0]),
                                      "b_indices": np.array([-1, 1, 2], np.int32)})


def test_fused_type_errors():
    case = one_row_case([1.0])
    with pytest.raises(TypeError, match="'ndarray' object is not an instance of 'ndarray'") as e:
        _morva.fused_matmul_reduce_f32(**case)  # float64 a_data
    assert "while processing 'a_data'" in e.value.__notes__
    strided = np.zeros(6)[::2]
    with pytest.raises(TypeError, match=NOT_FLAT):
        _morva.fused_matmul_reduce(**{**case, "query_scores": strided})
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        _morva.fused_matmul_reduce(**{**case, "compute_pvalues": 1})


# ---------------------------------------------------------------------------------------------
# score_complete


def score_case(rng, n_rows=70, n_cols=50, knn_k=6, set_sizes=(3, 4, 7), n_ctrl_set=12,
               weights="exact", density=0.3):
    """Keyword arguments of score_complete on a random count-like matrix."""
    a = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng,
                  data_rvs=lambda k: np.log1p(rng.poisson(3.0, size=k) + 1.0))
    a = a.tolil()
    a[::11] = 0
    a_data, a_indices, a_indptr = csr(a.tocsr(), np.float64)
    knn = np.stack([rng.choice(n_cols, size=knn_k, replace=False) for _ in range(n_cols)])
    sets = [rng.choice(n_cols, size=k, replace=False) for k in set_sizes]
    flat = np.concatenate(sets).astype(np.int32)
    offsets = np.cumsum([0] + list(set_sizes)).astype(np.int32)
    if weights == "unit":
        w = np.ones(len(flat))
    elif weights == "exact":
        w = rng.choice([0.5, 1.0, 2.0, 0.25], size=len(flat))
    else:
        w = rng.normal(1.0, 0.3, size=len(flat))  # not float32 values
    return dict(a_data=a_data, a_indices=a_indices, a_indptr=a_indptr, n_rows=n_rows,
                n_cols=n_cols, knn_idx=knn.ravel().astype(np.int64), knn_k=knn_k,
                gene_sets_flat=flat, gene_sets_offsets=offsets, weights_flat=w.astype(np.float64),
                weights_offsets=offsets.copy(), n_ctrl_set=n_ctrl_set, random_seed=2024,
                chunk_size=5, n_threads=2, compute_pvalues=True)


def score_ref(case):
    keys = ("a_data", "a_indices", "a_indptr", "n_rows", "n_cols", "knn_idx", "knn_k",
            "gene_sets_flat", "gene_sets_offsets", "weights_flat", "n_ctrl_set", "random_seed",
            "compute_pvalues")
    return score_reference(*(case[k] for k in keys))


def assert_scores_equal(got, expected):
    assert len(got) == 4
    for g, e in zip(got, expected):
        assert_same_bits(g, e)


@pytest.mark.parametrize("weights", ["unit", "exact", "inexact"])
@pytest.mark.parametrize("compute_pvalues", [True, False])
@pytest.mark.parametrize("seed", [11, 12])
def test_score_complete_matches_reference_bit_for_bit(weights, compute_pvalues, seed):
    case = score_case(np.random.default_rng(seed), weights=weights)
    case["compute_pvalues"] = compute_pvalues
    case["random_seed"] = 2**64 - seed  # the whole seed range reaches the generator
    assert_scores_equal(_morva.score_complete(**case), score_ref(case))


def test_score_complete_observed_is_the_weighted_gene_sum():
    rng = np.random.default_rng(13)
    case = score_case(rng, weights="inexact")
    _, observed, norm, _ = _morva.score_complete(**case)
    a = sp.csr_matrix((case["a_data"], case["a_indices"], case["a_indptr"]),
                      shape=(case["n_rows"], case["n_cols"])).toarray()
    offsets, flat, w = case["gene_sets_offsets"], case["gene_sets_flat"], case["weights_flat"]
    expected = np.stack([a[:, flat[b:e]] @ w[b:e] for b, e in zip(offsets[:-1], offsets[1:])],
                        axis=1)
    np.testing.assert_allclose(observed.reshape(case["n_rows"], -1), expected, rtol=1e-12)
    np.testing.assert_array_equal(
        norm, [(e - b) * np.median(w[b:e]) for b, e in zip(offsets[:-1], offsets[1:])])


def test_score_complete_same_bytes_for_every_chunk_size_and_thread_count():
    case = score_case(np.random.default_rng(14), n_rows=5000, n_cols=80, knn_k=10,
                      set_sizes=(5, 9, 3, 12), n_ctrl_set=40, weights="inexact", density=0.15)
    first = None
    for chunk_size in (0, 1, 7, 1000):
        for n_threads in (1, 2, 7):
            got = _morva.score_complete(**{**case, "chunk_size": chunk_size,
                                           "n_threads": n_threads})
            blob = b"".join(x.tobytes() for x in got)
            first = first or blob
            assert blob == first, (chunk_size, n_threads)
    # and again on a second call with the same seed
    assert b"".join(x.tobytes() for x in _morva.score_complete(**case)) == first


def test_score_complete_restarts_the_generator_for_every_set():
    rng = np.random.default_rng(15)
    case = score_case(rng, set_sizes=(6, 6, 4), weights="inexact")
    flat, w = case["gene_sets_flat"], case["weights_flat"]
    flat[6:12], w[6:12] = flat[0:6], w[0:6]  # set 1 names set 0's genes in the same order
    scores, observed, norm, pvalues = _morva.score_complete(**case)
    per_cell = [x.reshape(case["n_rows"], 3) for x in (scores, observed, pvalues)]
    for x in per_cell:
        np.testing.assert_array_equal(bits(x[:, 0]), bits(x[:, 1]))
    assert norm[0] == norm[1]
    # Reversing the set order changes nothing for the sets themselves.
    reversed_case = {**case, "gene_sets_flat": np.concatenate([flat[12:], flat[:12]]),
                     "weights_flat": np.concatenate([w[12:], w[:12]]),
                     "gene_sets_offsets": np.array([0, 4, 10, 16], np.int32)}
    rs, ro, rn, rp = _morva.score_complete(**reversed_case)
    np.testing.assert_array_equal(bits(rs.reshape(-1, 3)[:, 1]), bits(per_cell[0][:, 0]))


def test_score_complete_knn_k_one_draws_the_first_neighbour():
    rng = np.random.default_rng(16)
    case = score_case(rng, knn_k=1)
    # Every gene's only neighbour is itself: each control set equals its gene set.
    case["knn_idx"] = np.arange(case["n_cols"], dtype=np.int64)
    for seed in (0, 99):
        scores, observed, _, pvalues = _morva.score_complete(**{**case, "random_seed": seed})
        # The mean of equal control scores can differ from them in the last bit; the controls
        # themselves equal the observed score exactly, so every one of them ties.
        np.testing.assert_allclose(scores, 0.0, atol=1e-12)
        np.testing.assert_array_equal(pvalues, np.ones_like(pvalues))


def test_mmix_generator_reference_values():
    # The first output from seed 0 is the increment's top 31 bits; the second one step on.
    state1 = 1442695040888963407
    state2 = (state1 * 6364136223846793005 + 1442695040888963407) % 2**64
    assert mmix_outputs(0, 2) == [state1 >> 33, state2 >> 33]


def small_score_case(weights=(1.0, 1.0, 1.0), n_ctrl_set=2, offsets=(0, 3), n_rows=2):
    """Three genes in one set, neighbours of gene g: (g + 1) % 4 and g."""
    a = np.array([[1.0, 2.0, 0.0, 4.0], [0.0, 0.0, 3.0, 0.0]])[:n_rows]
    a_data, a_indices, a_indptr = csr(a, np.float64) if n_rows else (
        np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32))
    knn = np.array([[(g + 1) % 4, g] for g in range(4)], dtype=np.int64).ravel()
    return dict(a_data=a_data, a_indices=a_indices, a_indptr=a_indptr, n_rows=n_rows, n_cols=4,
                knn_idx=knn, knn_k=2, gene_sets_flat=np.array([0, 1, 2], np.int32)[:offsets[-1]],
                gene_sets_offsets=np.array(offsets, np.int32),
                weights_flat=np.array(weights, np.float64)[:offsets[-1]],
                weights_offsets=np.zeros(0, np.int32), n_ctrl_set=n_ctrl_set, random_seed=7,
                chunk_size=0, n_threads=1, compute_pvalues=True)


# (name, changes, check(scores, observed, norm, pvalues))
SCORE_EDGES = [
    ("median odd", {"weights": (3.0, 1.0, 2.0)}, lambda s, o, n, p: n.tolist() == [6.0]),
    ("median even", {"weights": (4.0, 1.0), "offsets": (0, 2)},
     lambda s, o, n, p: n.tolist() == [2 * 2.5]),
    ("unit weights: norm is the set size", {}, lambda s, o, n, p: n.tolist() == [3.0]),
    ("no control sets", {"n_ctrl_set": 0},
     lambda s, o, n, p: np.isnan(s).all() and (p == 1.0).all()),
    ("no rows", {"n_rows": 0},
     lambda s, o, n, p: s.shape == o.shape == p.shape == (0,) and n.tolist() == [3.0]),
    ("no sets", {"offsets": (0,)},
     lambda s, o, n, p: s.shape == o.shape == n.shape == p.shape == (0,)),
    ("median zero", {"weights": (0.0, 0.0, 1.0)},
     lambda s, o, n, p: n.tolist() == [0.0] and not np.isfinite(s).any()),
]


@pytest.mark.parametrize("name, changes, check", SCORE_EDGES, ids=[e[0] for e in SCORE_EDGES])
def test_score_complete_edge_cases(name, changes, check):
    case = small_score_case(**changes)
    with np.errstate(all="ignore"):
        got = _morva.score_complete(**case)
        assert check(*got)
        assert_scores_equal(got, score_ref(case))


def test_score_complete_without_pvalues_returns_none():
    got = _morva.score_complete(**{**small_score_case(), "compute_pvalues": False})
    assert got[3] is None


def test_score_complete_duplicate_draw_adds_both_weights():
    # knn_k = 1 and every neighbour is gene 3: each control set is gene 3 three times.
    case = {**small_score_case(), "knn_idx": np.full(4, 3, np.int64), "knn_k": 1}
    scores, observed, norm, _ = _morva.score_complete(**case)
    np.testing.assert_array_equal(observed, [3.0, 3.0])  # cell 0: 1 + 2, cell 1: 3
    control = np.array([3 * 4.0, 0.0])  # three draws of gene 3, weight 1 each
    np.testing.assert_array_equal(scores, observed / 3.0 - control / 3.0)


# (name, changes, message)
SCORE_VALUE_ERRORS = [
    ("no offsets", {"gene_sets_offsets": np.zeros(0, np.int32)}, "gene_sets_offsets is empty"),
    ("empty set", {"gene_sets_offsets": np.array([0, 0, 3], np.int32)}, "gene set 0 is empty"),
    ("set end below start", {"gene_sets_offsets": np.array([2, 1], np.int32)},
     "gene set 0 is empty"),
    ("set beyond the flat arrays", {"gene_sets_offsets": np.array([0, 4], np.int32)},
     "gene set 0 spans positions 0 to 4, beyond gene_sets_flat (3) or weights_flat (3)"),
    ("weights shorter than genes", {"weights_flat": np.ones(2)}, "beyond gene_sets_flat (3)"),
    ("negative offset", {"gene_sets_offsets": np.array([-1, 2], np.int32)}, "spans positions -1"),
    ("set gene not below n_cols", {"gene_sets_flat": np.array([0, 4, 1], np.int32)},
     "gene_sets_flat[1] = 4 is not below n_cols (4)"),
    ("negative set gene", {"gene_sets_flat": np.array([0, -2, 1], np.int32)},
     "gene_sets_flat[1] = -2"),
    ("knn_k zero", {"knn_k": 0}, "knn_k is 0"),
    ("columns beyond int32", {"n_ctrl_set": 2**31 + 1}, "exceed the 32-bit indices"),
]


@pytest.mark.parametrize("name, changes, message", SCORE_VALUE_ERRORS,
                         ids=[e[0] for e in SCORE_VALUE_ERRORS])
def test_score_complete_value_errors(name, changes, message):
    with pytest.raises(ValueError, match="^score_complete: .*" + re.escape(message)):
        _morva.score_complete(**{**small_score_case(), **changes})


# (name, changes, message fragment)
SCORE_INTERNAL_FAILURES = [
    ("NaN weight", {"weights_flat": np.array([1.0, np.nan, 1.0])}, "cannot be ordered"),
    ("neighbour beyond knn_idx", {"knn_idx": np.zeros(3, np.int64)}, "out of range for length 3"),
    ("drawn gene not below n_cols", {"knn_idx": np.full(8, 4, np.int64)},
     "index 4 out of range for length 4"),
    ("negative drawn gene", {"knn_idx": np.full(8, -1, np.int64)}, "index -1 out of range"),
    ("gene of A not below n_cols", {"a_indices": np.array([0, 1, 4, 2], np.int32)},
     "index 4 out of range for length 4"),
    ("a_indptr too short", {"a_indptr": np.array([0, 3], np.int32)},
     "index 2 out of range for length 2"),
    ("a_indptr beyond a_data", {"a_indptr": np.array([0, 3, 9], np.int32)},
     "out of range for length 4"),
]


@pytest.mark.parametrize("name, changes, message", SCORE_INTERNAL_FAILURES,
                         ids=[e[0] for e in SCORE_INTERNAL_FAILURES])
def test_score_complete_internal_failures(name, changes, message):
    with pytest.raises(internal_failure_class()) as raised:
        _morva.score_complete(**{**small_score_case(), **changes})
    assert message in str(raised.value)


def test_score_complete_weights_offsets_is_not_read_but_must_be_flat():
    case = small_score_case()
    expected = _morva.score_complete(**case)
    junk = np.array([-5, 10**9], np.int32)
    assert_scores_equal(_morva.score_complete(**{**case, "weights_offsets": junk}), expected)
    with pytest.raises(TypeError, match=NOT_FLAT):
        _morva.score_complete(**{**case, "weights_offsets": np.zeros(8, np.int32)[::2]})


# ---------------------------------------------------------------------------------------------
# Registration


def test_registration_order_and_docstrings():
    assert _morva.__all__[:3] == ["fused_matmul_reduce", "fused_matmul_reduce_f32",
                                  "score_complete"]
    params = ("(a_data, a_indices, a_indptr, n_rows, _n_cols, b_data, b_indices, b_indptr, "
              "b_n_cols, query_scores, n_sets, n_ctrl_set, chunk_size, n_threads, "
              "compute_pvalues)")
    for name in ("fused_matmul_reduce", "fused_matmul_reduce_f32"):
        function = getattr(_morva, name)
        assert function.__text_signature__ == params
        assert function.__module__ == "_morva"
        assert function.__doc__ in (None, "")
    doc = _morva.score_complete.__doc__.splitlines()
    assert doc[0] == "Fused score_complete: control gene sampling + matmul + reduce in one call."
    assert doc[-1] == ("Total per-thread: n_sets * n_ctrl_set * 8 \u2248 19 KB "
                       "(same as fused_matmul_reduce)")
    assert _morva.score_complete.__text_signature__.startswith("(a_data, a_indices, a_indptr, "
                                                               "n_rows, n_cols, knn_idx, knn_k,")


POOL_FAILURE_SCRIPT = r"""
import resource
import numpy as np
import _morva

indptr = np.array([0, 1], np.int32)
fused = dict(a_data=np.ones(1), a_indices=np.zeros(1, np.int32), a_indptr=indptr, n_rows=1,
             _n_cols=1, b_data=np.ones(1), b_indices=np.zeros(1, np.int32), b_indptr=indptr,
             b_n_cols=1, query_scores=np.zeros(1), n_sets=1, n_ctrl_set=1, chunk_size=0,
             compute_pvalues=True)
score = dict(a_data=np.ones(1), a_indices=np.zeros(1, np.int32), a_indptr=indptr, n_rows=1,
             n_cols=1, knn_idx=np.zeros(1, np.int64), knn_k=1,
             gene_sets_flat=np.zeros(1, np.int32), gene_sets_offsets=indptr,
             weights_flat=np.ones(1), weights_offsets=indptr, n_ctrl_set=1, random_seed=0,
             chunk_size=0, compute_pvalues=True)
# Thread stacks run out of address space after some hundreds of threads.
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
try:
    _morva.fused_matmul_reduce(**fused, n_threads=100000)
except RuntimeError as error:
    print("fused:", error)
try:
    _morva.score_complete(**score, n_threads=100000)
except BaseException as error:
    print("score:", type(error).__name__, error)
"""


def test_a_pool_that_cannot_be_built():
    module_dir = str(Path(_morva.__file__).resolve().parent)
    run = subprocess.run([sys.executable, "-c", POOL_FAILURE_SCRIPT], capture_output=True,
                         text=True, timeout=300, env={**os.environ, "PYTHONPATH": module_dir})
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 2, run.stdout
    assert lines[0].startswith("fused: thread pool: ")
    # score_complete reports it as an internal failure that names the thread pool.
    assert lines[1].startswith("score: InternalFailure thread pool: ")


@pytest.mark.parametrize("kind", ["float64", "float32"])
def test_fused_special_values_match_the_reference(kind):
    # Signed zeros, infinities and NaNs in A (unit weights in B, as for unweighted gene sets)
    # give the reference's bits, NaN payloads and signs included.
    rng = np.random.default_rng(21)
    dtype = np.float64 if kind == "float64" else np.float32
    case = random_fused_case(rng, dtype)
    case["b_data"] = np.ones_like(case["b_data"])
    special = np.array([-0.0, np.inf, -np.inf, np.nan], dtype=dtype)
    picks = rng.choice(case["a_data"].size, size=12, replace=False)
    case["a_data"][picks] = special[np.arange(12) % 4]
    with np.errstate(invalid="ignore"):
        expected = fused_ref(case)
    for got, want in zip(fused(kind, case), expected):
        assert_same_bits(got, want)
