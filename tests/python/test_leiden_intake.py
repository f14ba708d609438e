"""leiden_csr: the Python-facing contract, the graph checks and their messages in order, the
early returns, the fixed-point intake and the symmetry test."""

import math
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import _morva

NOT_FLAT = "The given array is not contiguous or is misaligned."
BAD_INITIAL = "initial must hold one non-negative label per node"
BAD_THETA = "theta must be positive and resolution not negative"
BAD_INDPTR = "indptr is not a valid CSR index"
ASYMMETRIC = (
    "the graph is not symmetric: the weights between nodes {} and {} differ in the two "
    "directions. Leiden clusters an undirected graph; pass the connectivities, or A + A.T"
)


def arrays(matrix, dtype=np.float64):
    """The three CSR arrays of a scipy matrix in the dtypes leiden_csr takes."""
    m = sp.csr_matrix(matrix)
    return (m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data.astype(dtype))


def two_triangles():
    """Two triangles joined by one light edge: 6 nodes, an obvious two-community answer."""
    edges = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5)]
    rows = [a for a, b in edges] + [b for a, b in edges] + [2, 3]
    cols = [b for a, b in edges] + [a for a, b in edges] + [3, 2]
    weights = [1.0] * 12 + [0.1, 0.1]
    return sp.csr_matrix((weights, (rows, cols)), shape=(6, 6))


def random_symmetric(n, degree, seed):
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), degree)
    cols = rng.integers(0, n, size=n * degree)
    weights = rng.uniform(0.5, 2.0, size=n * degree)
    a = sp.csr_matrix((weights, (rows, cols)), shape=(n, n))
    a = (a + a.T).tocsr()
    a.sort_indices()
    return a


def leiden(indptr, indices, data, n_nodes, **kwargs):
    return _morva.leiden_csr(indptr, indices, data, n_nodes, **kwargs)


def message_of(excinfo):
    return str(excinfo.value)


# ---------------------------------------------------------------------------------------------
# Contract


def test_signature_and_docstring():
    doc = _morva.leiden_csr.__doc__
    assert _morva.leiden_csr.__text_signature__ == (
        "(indptr, indices, data, n_nodes, resolution=1.0, n_iterations=2, initial=None, "
        "max_levels=1000, reorder=True, seed=..., theta=0.01, n_threads=0)"
    )
    assert doc.startswith("Leiden on a symmetric CSR matrix: parallel and deterministic.\n\n")
    paragraphs = doc.split("\n\n")
    assert len(paragraphs) == 4
    assert "(membership, modularity)" in paragraphs[1] and "initial" in paragraphs[1]
    assert "seed" in paragraphs[2] and "reorder" in paragraphs[2]
    assert "2^-31" in paragraphs[3] and "RuntimeWarning" in paragraphs[3]


def test_result_types_and_a_clear_partition():
    membership, modularity = leiden(*arrays(two_triangles()), 6)
    assert membership.dtype == np.int64 and membership.shape == (6,)
    assert membership.flags.c_contiguous and membership.flags.writeable
    assert type(modularity) is float
    # The two triangles, the one holding node 0 numbered 0 (equal sizes: lowest node id first).
    assert membership.tolist() == [0, 0, 0, 1, 1, 1]


def test_float32_and_float64_weights_agree():
    a = random_symmetric(3000, 5, seed=1)
    # float32 values widened: the two arrays hold the same numbers.
    indptr, indices, data32 = arrays(a, np.float32)
    m32, q32 = leiden(indptr, indices, data32, 3000)
    m64, q64 = leiden(indptr, indices, data32.astype(np.float64), 3000)
    assert np.array_equal(m32, m64) and q32 == q64


@pytest.mark.parametrize("seed", [0, 1, 2**64 - 1, None])
def test_seed_range_and_none(seed):
    membership, _ = leiden(*arrays(two_triangles()), 6, seed=seed)
    assert membership.tolist() == [0, 0, 0, 1, 1, 1]


def test_seed_default_is_zero():
    a = random_symmetric(2000, 4, seed=5)
    default = leiden(*arrays(a), 2000)
    zero = leiden(*arrays(a), 2000, seed=0)
    assert np.array_equal(default[0], zero[0]) and default[1] == zero[1]


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("seed", -1, OverflowError),
        ("seed", 2**64, OverflowError),
        ("seed", 1.5, TypeError),
        ("n_threads", -1, OverflowError),
        ("max_levels", -1, OverflowError),
        ("reorder", 1, TypeError),
        ("n_iterations", 2**63, OverflowError),
    ],
)
def test_parameter_conversion_errors_name_the_parameter(name, value, error):
    with pytest.raises(error) as excinfo:
        leiden(*arrays(two_triangles()), 6, **{name: value})
    assert f"while processing '{name}'" in getattr(excinfo.value, "__notes__", [])


# ---------------------------------------------------------------------------------------------
# Checks before the job, in order


def test_arrays_must_be_flat_indptr_first():
    indptr, indices, data = arrays(two_triangles())
    strided_indptr = np.repeat(indptr, 2)[::2]
    strided_indices = np.repeat(indices, 2)[::2]
    with pytest.raises(TypeError, match=re.escape(NOT_FLAT)):
        leiden(strided_indptr, strided_indices, data, 6)
    with pytest.raises(TypeError, match=re.escape(NOT_FLAT)):
        leiden(indptr, strided_indices, data, 6)
    with pytest.raises(TypeError, match=re.escape(NOT_FLAT)):
        leiden(indptr, indices, np.repeat(data, 2)[::2], 6)
    with pytest.raises(TypeError, match=re.escape(NOT_FLAT)):
        leiden(indptr, indices, np.repeat(data.astype(np.float32), 2)[::2], 6)
    with pytest.raises(TypeError, match=re.escape(NOT_FLAT)):
        leiden(indptr, indices, data, 6, initial=np.arange(12, dtype=np.int64)[::2])
    # Fortran order and read-only arrays are flat too.
    frozen = data.copy()
    frozen.flags.writeable = False
    membership, _ = leiden(np.asfortranarray(indptr), indices, frozen, 6)
    assert membership.tolist() == [0, 0, 0, 1, 1, 1]


@pytest.mark.parametrize(
    "data, text, dtype_note",
    [
        (np.ones(14, dtype=np.int64), "'ndarray' object is not an instance of 'ndarray'",
         "expected a float32 or float64 array, got int64"),
        (np.ones((14, 1)), "'ndarray' object is not an instance of 'ndarray'",
         "expected a 1-D float32 or float64 array, got a 2-D float64 array"),
        (np.ones(14, dtype=np.float16), "'ndarray' object is not an instance of 'ndarray'",
         "expected a float32 or float64 array, got float16"),
        ([1.0] * 14, "'list' object is not an instance of 'ndarray'", None),
        (None, "'None' is not an instance of 'ndarray'", None),
    ],
)
def test_data_must_be_a_float_array(data, text, dtype_note):
    # Like every conversion failure: the dtypes noted for an array, and the parameter named.
    indptr, indices, _ = arrays(two_triangles())
    with pytest.raises(TypeError) as excinfo:
        leiden(indptr, indices, data, 6)
    assert message_of(excinfo) == text
    notes = [dtype_note] if dtype_note else []
    assert excinfo.value.__notes__ == notes + ["while processing 'data'"]


@pytest.mark.parametrize(
    "initial",
    [
        np.zeros(5, dtype=np.int64),
        np.zeros(7, dtype=np.int64),
        np.array([0, 0, 0, 1, 1, -1], dtype=np.int64),
        np.array([0, 0, 0, 1, 1, -(2**63)], dtype=np.int64),
    ],
)
def test_initial_checks(initial):
    with pytest.raises(ValueError) as excinfo:
        leiden(*arrays(two_triangles()), 6, initial=initial, theta=0.0)
    assert message_of(excinfo) == BAD_INITIAL  # before the theta check


def test_initial_must_be_an_int64_array():
    with pytest.raises(TypeError) as excinfo:
        leiden(*arrays(two_triangles()), 6, initial=np.zeros(6, dtype=np.int32))
    assert "while processing 'initial'" in excinfo.value.__notes__


@pytest.mark.parametrize(
    "theta, resolution",
    [(0.0, 1.0), (-1.0, 1.0), (math.nan, 1.0), (0.01, -1e-12), (0.01, math.nan),
     (-math.inf, 1.0), (0.01, -math.inf)],
)
def test_theta_and_resolution(theta, resolution):
    indptr = np.array([0, 5], dtype=np.int64)  # broken, but checked only in the job, later
    with pytest.raises(ValueError) as excinfo:
        leiden(indptr, np.zeros(1, np.int32), np.ones(1), 1, theta=theta, resolution=resolution)
    assert message_of(excinfo) == BAD_THETA


def test_resolution_zero_and_large_theta_accepted():
    membership, modularity = leiden(*arrays(two_triangles()), 6, resolution=0.0, theta=1e9)
    assert membership.shape == (6,) and math.isfinite(modularity)


# ---------------------------------------------------------------------------------------------
# Checks inside the job, in order


def graph_case(indptr, indices, data, n_nodes):
    return (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int32),
            np.array(data, dtype=np.float64), n_nodes)


# Path 0 - 1 - 2 with weights 1 and 2.
PATH = ([0, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0, 2.0], 3)


@pytest.mark.parametrize(
    "case, text",
    [
        (([0, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0, 2.0], 4), "indptr has 4 entries for 4 nodes"),
        (([0, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0, 2.0], 2), "indptr has 4 entries for 2 nodes"),
        (([], [], [], 0), "indptr has 0 entries for 0 nodes"),
        # A length mismatch of indices and data comes before a broken indptr.
        (([1, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0], 3), "indices and data differ in length"),
        (([1, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0, 2.0], 3), BAD_INDPTR),
        (([0, 3, 1, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0, 2.0], 3), BAD_INDPTR),
        (([0, 1, 3, 5], [1, 0, 2, 1], [1.0, 1.0, 2.0, 2.0], 3), BAD_INDPTR),
        (([0, -1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0, 2.0], 3), BAD_INDPTR),
        # A broken indptr comes before a bad column, a bad column before a bad weight.
        (([0, 1, 3, 5], [9, 0, 2, 1], [1.0, -1.0, 2.0, 2.0], 3), BAD_INDPTR),
        (([0, 1, 3, 4], [1, 3, 2, 1], [1.0, -1.0, 2.0, 2.0], 3), "column index 3 out of range"),
        (([0, 1, 3, 4], [1, -1, 2, 5], [1.0, 1.0, 2.0, 2.0], 3), "column index -1 out of range"),
        (([0, 1, 3, 4], [1, 0, 2, 1], [1.0, -1.0, math.nan, 2.0], 3),
         "edge weight -1.0 is negative or not finite"),
        (([0, 1, 3, 4], [1, 0, 2, 1], [1.0, -0.0, -1e-300, 2.0], 3),
         "edge weight -1e-300 is negative or not finite"),
        (([0, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, math.nan, -1.0], 3),
         "edge weight nan is negative or not finite"),
        (([0, 1, 3, 4], [1, 0, 2, 1], [math.inf, 1.0, 2.0, 2.0], 3),
         "edge weight inf is negative or not finite"),
        (([0, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, -math.inf, 2.0], 3),
         "edge weight -inf is negative or not finite"),
        # Entries beyond indptr[-1] take no part, but their weights are still checked.
        (([0, 1, 3, 3], [1, 0, 2, 1], [1.0, 1.0, 2.0, -2.5], 3),
         "edge weight -2.5 is negative or not finite"),
    ],
)
@pytest.mark.parametrize("reorder", [True, False])
def test_graph_checks_in_order(case, text, reorder):
    with pytest.raises(ValueError) as excinfo:
        leiden(*graph_case(*case), reorder=reorder)
    assert message_of(excinfo) == text


@pytest.mark.parametrize(
    "case, reorder, pair",
    [
        # Row 1 -> 2 weighs 2, row 2 -> 1 weighs 3. Reverse Cuthill-McKee numbers the path
        # 2, 1, 0, so the first asymmetric pair in prepared row order is (2, 1).
        (([0, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0, 3.0], 3), False, (1, 2)),
        (([0, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 2.0, 3.0], 3), True, (2, 1)),
        # Edges 0 -> 1, 0 -> 2, 1 -> 0, 2 -> 1: pairs (0, 2) and (2, 1) are one-directional;
        # RCM numbers the nodes 2, 0, 1.
        (([0, 2, 3, 4], [1, 2, 0, 1], [1.0, 1.0, 1.0, 1.0], 3), False, (0, 2)),
        (([0, 2, 3, 4], [1, 2, 0, 1], [1.0, 1.0, 1.0, 1.0], 3), True, (2, 1)),
    ],
)
def test_asymmetric_graph_names_input_ids(case, reorder, pair):
    with pytest.raises(ValueError) as excinfo:
        leiden(*graph_case(*case), reorder=reorder)
    assert message_of(excinfo) == ASYMMETRIC.format(*pair)


def test_float32_bad_weight_is_printed_as_its_double():
    indptr, indices, data, n = graph_case(*PATH)
    data32 = data.astype(np.float32)
    data32[2] = np.float32(-0.1)
    with pytest.raises(ValueError) as excinfo:
        leiden(indptr, indices, data32, n)
    expected = f"edge weight {float(np.float32(-0.1))!r} is negative or not finite"
    assert message_of(excinfo) == expected


def test_trailing_entries_take_no_part():
    a = random_symmetric(1000, 4, seed=13)
    indptr, indices, data = arrays(a)
    base = leiden(indptr, indices, data, 1000)
    # Entries after the last row: asymmetric and far heavier than the rest. They set neither the
    # graph nor the scale of its weights.
    longer = (indptr, np.append(indices, [0, 2]).astype(np.int32), np.append(data, [1e300, 7.0]))
    tail = leiden(*longer, 1000)
    assert np.array_equal(base[0], tail[0]) and base[1] == tail[1]
    # With only zero weights in the rows, a positive tail leaves nothing to cluster.
    zeros = (indptr, longer[1], np.append(np.zeros_like(data), [1.0, 2.0]))
    membership, modularity = leiden(*zeros, 1000)
    assert membership.tolist() == list(range(1000)) and modularity == 0.0


# ---------------------------------------------------------------------------------------------
# Early returns


def test_no_nodes():
    membership, modularity = leiden(np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0), 0)
    assert membership.dtype == np.int64 and membership.shape == (0,)
    assert modularity == 0.0


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_all_zero_weights_leave_every_node_alone(dtype):
    # Zero weights in an asymmetric pattern, and an initial partition: both ignored.
    indptr = np.array([0, 2, 3, 3, 4], dtype=np.int64)
    indices = np.array([1, 2, 0, 0], dtype=np.int32)
    data = np.array([0.0, -0.0, 0.0, 0.0], dtype=dtype)
    membership, modularity = leiden(indptr, indices, data, 4,
                                    initial=np.zeros(4, dtype=np.int64))
    assert membership.tolist() == [0, 1, 2, 3]
    assert modularity == 0.0


def test_nodes_without_entries():
    membership, modularity = leiden(np.zeros(6, np.int64), np.zeros(0, np.int32),
                                    np.zeros(0, np.float32), 5)
    assert membership.tolist() == [0, 1, 2, 3, 4] and modularity == 0.0


# ---------------------------------------------------------------------------------------------
# Intake details seen through results


def test_initial_labels_take_their_low_32_bits():
    a = random_symmetric(500, 4, seed=2)
    labels = np.random.default_rng(3).integers(0, 7, size=500)
    shifted = labels + 2**32  # the same partition once the high bits are dropped
    for max_levels in (0, 1000):
        plain = leiden(*arrays(a), 500, initial=labels.astype(np.int64), max_levels=max_levels)
        high = leiden(*arrays(a), 500, initial=shifted.astype(np.int64), max_levels=max_levels)
        assert np.array_equal(plain[0], high[0]) and plain[1] == high[1]
    # With no level run, the result is the initial partition numbered by size.
    membership, _ = leiden(*arrays(a), 500, initial=shifted.astype(np.int64), max_levels=0)
    sizes = np.bincount(labels)
    expected_order = sorted(range(7), key=lambda c: (-sizes[c], np.flatnonzero(labels == c)[0]))
    assert membership.tolist() == [expected_order.index(c) for c in labels]


def test_initial_with_huge_distinct_labels():
    a = random_symmetric(2000, 4, seed=4)
    labels = (2**63 - 1 - np.arange(2000)).astype(np.int64)  # distinct, near 2^63
    membership, _ = leiden(*arrays(a), 2000, initial=labels, max_levels=0)
    assert sorted(membership.tolist()) == list(range(2000))


def test_scaling_the_weights_changes_nothing():
    # Only the ratios to the largest weight matter, even when 2^30 / largest overflows (weights
    # near the subnormal range). Small integer weights times powers of two scale exactly.
    a = random_symmetric(1500, 4, seed=6)
    indptr, indices, data = arrays(a)
    data = np.ceil(data)  # 1 .. 4
    base = leiden(indptr, indices, data, 1500)
    for factor in (2.0**-1040, 2.0**-1000, 2.0**-500, 2.0**1000):
        scaled = leiden(indptr, indices, data * factor, 1500)
        assert np.array_equal(base[0], scaled[0]) and base[1] == scaled[1], factor


@pytest.mark.parametrize("reorder, pair", [(True, (2, 1)), (False, (1, 2))])
def test_symmetry_tolerance(reorder, pair):
    # Largest weight 1: 10737 integer units of 2^-30 are tolerated, 10738 are not.
    base = graph_case([0, 1, 3, 4], [1, 0, 2, 1], [1.0, 1.0, 0.5, 0.5], 3)
    base[2][3] = 0.5 + 10737 / 2**30
    leiden(*base, reorder=reorder)
    base[2][3] = 0.5 + 10738 / 2**30
    with pytest.raises(ValueError) as excinfo:
        leiden(*base, reorder=reorder)
    assert message_of(excinfo) == ASYMMETRIC.format(*pair)


def test_asymmetric_pair_is_a_real_one_against_scipy():
    # A random directed graph: the reported pair must really differ in scipy's view too, by
    # more than 1e-5 of the largest weight, and A + A.T must pass.
    rng = np.random.default_rng(8)
    a = sp.random(400, 400, density=0.02, random_state=rng, format="csr")
    with pytest.raises(ValueError) as excinfo:
        leiden(*arrays(a), 400)
    i, j = map(int, re.findall(r"nodes (\d+) and (\d+)", message_of(excinfo))[0])
    dense = a.toarray()
    assert abs(dense[i, j] - dense[j, i]) > 1e-5 * dense.max()
    leiden(*arrays(a + a.T), 400)


def test_symmetric_graph_with_split_duplicate_entries_passes():
    # The edge 0-1 stored as two parts of 1 and 3 in each direction, in different orders.
    indptr = np.array([0, 2, 4], dtype=np.int64)
    indices = np.array([1, 1, 0, 0], dtype=np.int32)
    membership, _ = leiden(indptr, indices, np.array([1.0, 3.0, 3.0, 1.0]), 2)
    assert membership.tolist() == [0, 0]


def test_messages_are_the_same_for_every_thread_count():
    # Above 32768 nodes the checks run on several threads; they still name the first offender.
    n = 40000
    a = random_symmetric(n, 3, seed=9)
    indptr, indices, data = arrays(a)
    bad_weights = data.copy()
    bad_weights[[70001, 90000, 120000]] = [-3.0, math.nan, -1.0]
    bad_columns = indices.copy()
    bad_columns[[50000, 80000]] = [n + 5, -7]
    asym = data.copy()
    asym[[30000, 100000]] *= 2.0
    for args, expected in [
        ((indptr, indices, bad_weights), "edge weight -3.0 is negative or not finite"),
        ((indptr, bad_columns, data), f"column index {n + 5} out of range"),
    ]:
        for threads in (1, 2, 7):
            with pytest.raises(ValueError) as excinfo:
                leiden(*args, n, n_threads=threads)
            assert message_of(excinfo) == expected
    for reorder in (True, False):
        seen = set()
        for threads in (1, 2, 7):
            with pytest.raises(ValueError) as excinfo:
                leiden(indptr, indices, asym, n, n_threads=threads, reorder=reorder)
            seen.add(message_of(excinfo))
        assert len(seen) == 1 and seen.pop().startswith("the graph is not symmetric")


def test_below_32768_nodes_the_first_bad_column_is_reported():
    n = 1000
    a = random_symmetric(n, 20, seed=10)
    indptr, indices, data = arrays(a)
    indices = indices.copy()
    indices[[5000, 9000, 15000]] = [n, n + 1, n + 2]
    for threads in (1, 7):
        with pytest.raises(ValueError) as excinfo:
            leiden(indptr, indices, data, n, n_threads=threads)
        assert message_of(excinfo) == f"column index {n} out of range"


# ---------------------------------------------------------------------------------------------
# Profile and robustness


ORDER_LINE = re.compile(
    r"leiden order \[\d+\.\d\d GB\]: \d+\.\d\ds, integer copy \d+\.\d\ds, "
    r"symmetry check \d+\.\d\ds, (\d+) threads\n"
)


def test_profile_order_line(monkeypatch, capfd):
    monkeypatch.setenv("MORVA_LEIDEN_PROFILE", "")
    leiden(*arrays(two_triangles()), 6, n_threads=3)
    err = capfd.readouterr().err
    lines = err.splitlines(keepends=True)
    match = ORDER_LINE.fullmatch(lines[0])
    assert match and match.group(1) == "1"  # fewer than 32768 nodes: one thread
    # Nothing to cluster: no preparation and no order line.
    leiden(np.zeros(3, np.int64), np.zeros(0, np.int32), np.zeros(0), 2)
    assert "leiden order" not in capfd.readouterr().err
    monkeypatch.delenv("MORVA_LEIDEN_PROFILE")
    leiden(*arrays(two_triangles()), 6)
    assert capfd.readouterr().err == ""


def test_profile_names_the_requested_threads_from_32768_nodes(monkeypatch, capfd):
    monkeypatch.setenv("MORVA_LEIDEN_PROFILE", "1")
    for n, threads, shown in [(32767, 3, "1"), (32768, 3, "3")]:
        a = random_symmetric(n, 2, seed=14)
        leiden(*arrays(a), n, n_threads=threads, max_levels=0)
        match = ORDER_LINE.fullmatch(capfd.readouterr().err.splitlines(keepends=True)[0])
        assert match and match.group(1) == shown


def test_corrupted_inputs_never_crash():
    # Random damage to a valid graph: every call returns a partition or raises ValueError.
    rng = np.random.default_rng(11)
    a = random_symmetric(300, 4, seed=12)
    indptr, indices, data = arrays(a)
    for _ in range(300):
        p, i, d = indptr.copy(), indices.copy(), data.copy()
        n = 300
        kind = rng.integers(0, 5)
        if kind == 0:
            p[rng.integers(0, len(p))] = rng.integers(-5, len(i) + 5)
        elif kind == 1:
            i[rng.integers(0, len(i))] = rng.integers(-(2**31), 2**31 - 1)
        elif kind == 2:
            d[rng.integers(0, len(d))] = rng.choice([-1.0, math.nan, math.inf, 0.0, 1e300])
        elif kind == 3:
            i = i[: rng.integers(0, len(i))].copy()
            d = d[: len(i)].copy()
            p = np.minimum(p, len(i))
        else:
            n = int(rng.integers(0, 600))
        try:
            membership, modularity = leiden(p, i, d, n, n_threads=2)
        except ValueError:
            continue
        assert membership.shape == (n,) and membership.min(initial=0) >= 0
        assert math.isfinite(modularity)


OUT_OF_MEMORY = """
import resource, numpy as np, _morva
half = 10_000_000  # two nodes joined by 10 million parallel entries each way
indptr = np.array([0, half, 2 * half], dtype=np.int64)
indices = np.concatenate([np.ones(half, np.int32), np.zeros(half, np.int32)])
data = np.ones(2 * half)
with open("/proc/self/status") as status:
    vm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + 100_000_000, hard))  # less than the graph needs
try:
    _morva.leiden_csr(indptr, indices, data, 2)
    print("no error")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
# The module stays usable.
print(_morva.leiden_csr(np.array([0, 1, 2]), np.array([1, 0], np.int32), np.ones(2), 2)[0])
"""


def test_running_out_of_memory_is_a_memory_error():
    # In a child process: the address-space limit must not touch this one.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("MORVA_LEIDEN_PROFILE", None)
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["MemoryError", "[0 0]"]


# ---------------------------------------------------------------------------------------------
# Light edges: weights below 2^-31 of the largest round to 0 in the fixed-point copy, and the
# call says so instead of losing them silently.

def weighted_triangles(light):
    """Two separate triangles, the second one's edges weighing `light` (the first's 1.0)."""
    edges = [(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0), (3, 4, light), (4, 5, light), (3, 5, light)]
    rows = [a for a, b, _ in edges] + [b for a, b, _ in edges]
    cols = [b for a, b, _ in edges] + [a for a, b, _ in edges]
    weights = [w for _, _, w in edges] * 2
    return sp.csr_matrix((weights, (rows, cols)), shape=(6, 6))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_light_edges_rounded_to_zero_are_warned_about(dtype):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        membership, _ = leiden(*arrays(weighted_triangles(1e-10), dtype), 6)
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(messages) == 1, messages
    assert messages[0].startswith("leiden: 6 entries of data are positive but below 2^-31")
    # What the warning is about: the light triangle falls apart into singletons.
    assert membership.tolist() == [0, 0, 0, 1, 2, 3]


def test_light_edges_within_the_range_are_kept_without_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        membership, _ = leiden(*arrays(weighted_triangles(1e-9)), 6)
    assert membership.tolist() == [0, 0, 0, 1, 1, 1]


def test_the_light_edge_warning_as_an_error_replaces_the_result():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="1 entry of data is positive"):
            # one light entry (a self-loop) among heavy ones
            matrix = weighted_triangles(1.0).tolil()
            matrix[5, 5] = 1e-12
            leiden(*arrays(matrix), 6)
