"""The dense kernels of `morva._native` under the randomised SVD: held against NumPy/LAPACK
for accuracy, against plain Python for the exact bits of the Gaussian generator and of the
products, and compared byte for byte across thread counts; then `randomized_svd` itself, whose
bytes must not change with the BLAS thread count, the BLAS CPU type or `n_threads`."""

import hashlib
import math
import struct
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
import scipy.sparse.linalg
import scipy.stats

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from child_process import run_child  # noqa: E402
from store_writer import write_store  # noqa: E402

try:
    import morva
except ImportError:  # run from a checkout whose PYTHONPATH holds only the extension
    sys.path.insert(0, str(ROOT / "python"))
    import morva
from morva import _native  # noqa: E402
from morva._svd import _fix_signs  # noqa: E402

THREADS = (1, 2, 7)


def random_matrix(n, w, seed):
    return np.random.default_rng(seed).standard_normal((n, w))


def ill_conditioned(n, w, seed, condition=1e12):
    """Singular values spread geometrically from 1 to 1 / condition, random singular vectors."""
    rng = np.random.default_rng(seed)
    left = np.linalg.qr(rng.standard_normal((n, w)))[0]
    right = np.linalg.qr(rng.standard_normal((w, w)))[0]
    return np.ascontiguousarray((left * np.geomspace(1.0, 1.0 / condition, w)) @ right.T)


def assert_same_bytes(a, b):
    assert a.dtype == b.dtype and a.shape == b.shape
    assert a.tobytes() == b.tobytes()


# ---------------------------------------------------------------------------------------------
# Gaussian test matrix.

def _log_reference(x):
    """Our logarithm in plain Python: the same operations in the same order, so the same bits
    (Python floats are IEEE doubles and never contract a product into an addition)."""
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    e = ((bits >> 52) & 0x7FF) - 1023
    mantissa = (bits & 0x000FFFFFFFFFFFFF) | 0x3FF0000000000000
    if mantissa > 0x3FF6A09E667F3BCC:
        mantissa -= 0x0010000000000000
        e += 1
    m = struct.unpack("<d", struct.pack("<Q", mantissa))[0]
    f = m - 1.0
    z = f / (2.0 + f)
    z2 = z * z
    series = 1.0 / 27.0
    for odd in range(25, 1, -2):
        series = 1.0 / odd + z2 * series
    log_m = 2.0 * z + 2.0 * z * (z2 * series)
    return e * 6.93147180369123816490e-01 + (log_m + e * 1.90821492927058770002e-10)


def _gaussian_reference(seed, row, col):
    """The polar method over NumPy's Philox4x64-10, which adds one to its counter before it
    yields a block: row - 1 gives the block of (row, col, attempt, 0), for row >= 1."""
    attempt = 0
    while True:
        counter = [row - 1, col, attempt, 0]
        block = np.random.Philox(counter=np.array(counter, np.uint64),
                                 key=np.array([seed, 0], np.uint64)).random_raw(4)
        for pair in range(2):
            a, b = (((int(v) >> 11) - 2**52) * 2.0**-52 for v in block[2 * pair:2 * pair + 2])
            s = a * a + b * b
            if 0.0 < s < 1.0:
                return a * math.sqrt(-2.0 * _log_reference(s) / s)
        attempt += 1


def test_gaussian_matrix_has_the_bits_of_a_plain_python_reference():
    got = _native.gaussian_matrix(9, 6, 2**64 - 5)
    for row in range(1, 9):  # row 0 would need a counter below zero for NumPy's Philox
        for col in range(6):
            assert got[row, col] == _gaussian_reference(2**64 - 5, row, col), (row, col)


def test_our_logarithm_is_within_two_ulps_of_the_c_library():
    rng = np.random.default_rng(5)
    for x in np.concatenate([rng.random(3000), rng.random(300) * 1e-30, [2.0**-104, 0.5]]):
        ours = _log_reference(float(x))
        assert abs(ours - math.log(x)) <= 2 * math.ulp(math.log(x))


def test_gaussian_matrix_is_standard_normal():
    values = _native.gaussian_matrix(500, 400, 123).ravel()
    assert scipy.stats.kstest(values, "norm").pvalue > 1e-3
    assert abs(values.mean()) < 0.01 and abs(values.std() - 1.0) < 0.01
    # Neighbouring entries are independent.
    assert abs(np.corrcoef(values[:-1], values[1:])[0, 1]) < 0.01


def test_gaussian_matrix_entries_depend_on_position_and_seed_only():
    small = _native.gaussian_matrix(20, 5, 3, 1)
    large = _native.gaussian_matrix(5000, 9, 3, 7)
    assert_same_bytes(np.ascontiguousarray(large[:20, :5]), small)
    for n_threads in THREADS:
        assert_same_bytes(_native.gaussian_matrix(5000, 9, 3, n_threads), large)
    assert not np.array_equal(_native.gaussian_matrix(20, 5, 4), small)


# ---------------------------------------------------------------------------------------------
# Tall QR.

QR_CASES = {
    "random": lambda: random_matrix(20_000, 30, 1),
    "random_wide_leaves": lambda: random_matrix(3_000, 300, 2),
    "ill_conditioned": lambda: ill_conditioned(9_000, 40, 3),
    "graded_columns": lambda: random_matrix(5_000, 12, 4) * np.geomspace(1e150, 1e-150, 12),
}


@pytest.mark.parametrize("case", list(QR_CASES))
def test_tall_qr_against_lapack(case):
    a = QR_CASES[case]()
    q, r = _native.tall_qr(a)
    w = a.shape[1]
    assert q.shape == a.shape and r.shape == (w, w)
    assert np.array_equal(np.triu(r), r)
    np.testing.assert_allclose(q.T @ q, np.eye(w), rtol=0, atol=1e-14)
    assert np.linalg.norm(q @ r - a) <= 1e-13 * np.linalg.norm(a)
    # R is unique up to the signs of its rows: compare with LAPACK's. Both are backward
    # stable, so column j agrees to a small multiple of the rounding unit times |a_j|.
    q_ref, r_ref = np.linalg.qr(a)
    signs = np.sign(np.diag(r)) * np.sign(np.diag(r_ref))
    column_scale = np.linalg.norm(a, axis=0)
    assert np.all(np.abs(r * signs[:, None] - r_ref) <= 1e-13 * column_scale)
    if case == "random":
        np.testing.assert_allclose(q * signs, q_ref, rtol=0, atol=1e-12)


def test_tall_qr_same_bytes_for_every_thread_count():
    a = random_matrix(30_000, 20, 9)  # 58 leaves and a second level
    q, r = _native.tall_qr(a, 1)
    for n_threads in THREADS[1:]:
        q2, r2 = _native.tall_qr(a, n_threads)
        assert_same_bytes(q2, q)
        assert_same_bytes(r2, r)


def test_tall_qr_of_a_rank_deficient_matrix_keeps_q_orthonormal():
    a = random_matrix(2_000, 8, 5)
    a[:, 3] = a[:, 1] * 2.0
    a[:, 6] = 0.0
    q, r = _native.tall_qr(a)
    np.testing.assert_allclose(q.T @ q, np.eye(8), rtol=0, atol=1e-14)
    np.testing.assert_allclose(q @ r, a, rtol=0, atol=1e-13 * np.abs(a).max())


# ---------------------------------------------------------------------------------------------
# Small SVD.

SVD_CASES = {
    "random_square": lambda: random_matrix(74, 74, 11),
    "random_tall": lambda: random_matrix(120, 40, 12),
    "ill_conditioned": lambda: ill_conditioned(74, 74, 13, condition=1e10),
    "clustered": lambda: ill_conditioned(30, 30, 14, condition=1.0 + 1e-9),
}


@pytest.mark.parametrize("case", list(SVD_CASES))
def test_jacobi_svd_against_lapack(case):
    a = SVD_CASES[case]()
    u, s, vt = _native.jacobi_svd(a)
    n = a.shape[1]
    assert u.shape == a.shape and s.shape == (n,) and vt.shape == (n, n)
    np.testing.assert_allclose(u.T @ u, np.eye(n), rtol=0, atol=1e-14)
    np.testing.assert_allclose(vt @ vt.T, np.eye(n), rtol=0, atol=1e-14)
    assert np.linalg.norm((u * s) @ vt - a) <= 1e-13 * np.linalg.norm(a)
    s_ref = np.linalg.svd(a, compute_uv=False)
    assert np.all(np.diff(s) <= 0)
    # Every singular value to 1e-12 of itself where LAPACK's is that accurate (above 1e-4 of
    # the largest; LAPACK's error is about 1e-16 of the largest), all to 1e-14 of the largest.
    large = s_ref >= 1e-4 * s_ref[0]
    np.testing.assert_allclose(s[large], s_ref[large], rtol=1e-12, atol=0)
    np.testing.assert_allclose(s, s_ref, rtol=0, atol=1e-14 * s_ref[0])


def test_jacobi_svd_of_a_graded_matrix_to_full_relative_precision():
    # Singular values 60 orders of magnitude apart, columns out of order: each one exact.
    s_true = np.array([1.0, 1e-20, 1e-40, 1e-60])
    a = np.diag(s_true)[::-1].copy()  # anti-diagonal: columns in the reverse order
    _, s, _ = _native.jacobi_svd(a)
    np.testing.assert_array_equal(s, s_true)


# ---------------------------------------------------------------------------------------------
# Products.

def _ordered_product(a, b):
    """a @ b with every entry summed over ascending l from the first product (NumPy's
    elementwise operations round each product and each sum)."""
    out = a[:, :1] * b[0]
    for l in range(1, a.shape[1]):
        out = out + a[:, l:l + 1] * b[l]
    return out


def test_multiply_sums_in_a_fixed_order_for_every_thread_count():
    a, b = random_matrix(9_000, 13, 1), random_matrix(13, 6, 2)
    expected = _ordered_product(a, b)
    for n_threads in THREADS:
        assert_same_bytes(_native.multiply(a, b, n_threads=n_threads), expected)
        assert_same_bytes(_native.multiply(a, b, transpose=True, n_threads=n_threads),
                          np.ascontiguousarray(expected.T))
    np.testing.assert_allclose(expected, a @ b, rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------------------------------------
# The last step and the errors.

def test_svd_from_projection_matches_lapack_and_is_the_same_for_every_thread_count():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((3_000, 25)) @ rng.standard_normal((25, 900))
    q = np.linalg.qr(x @ rng.standard_normal((900, 30)))[0]
    projected = np.ascontiguousarray(x.T @ q)
    u, s, vt = _native.svd_from_projection(q, projected, 10, 1)
    u_ref, s_ref, vt_ref = np.linalg.svd(projected.T, full_matrices=False)
    np.testing.assert_allclose(s, s_ref[:10], rtol=1e-12)
    assert scipy.linalg.subspace_angles(u, q @ u_ref[:, :10]).max() < 1e-10
    assert scipy.linalg.subspace_angles(vt.T, vt_ref[:10].T).max() < 1e-10
    largest = u[np.argmax(np.abs(u), axis=0), np.arange(10)]
    assert np.all(largest > 0)
    # The kernel's sign rule is the package's: fixing the signs again changes no bit.
    for got, first in zip(_fix_signs(u, s, vt), (u, s, vt)):
        assert_same_bytes(got, first)
    for n_threads in THREADS[1:]:
        for got, first in zip(_native.svd_from_projection(q, projected, 10, n_threads),
                              (u, s, vt)):
            assert_same_bytes(got, first)


@pytest.mark.parametrize("call, error, message", [
    (lambda: _native.tall_qr(np.ones((3, 4))), ValueError,
     r"^tall_qr needs at least as many rows as columns, got 3 x 4$"),
    (lambda: _native.tall_qr(np.array([[1.0], [np.nan]])), ValueError,
     r"^tall_qr: the matrix holds a value that is not finite, at row 1, column 0$"),
    (lambda: _native.tall_qr(np.asfortranarray(np.ones((5, 2)))), TypeError,
     r"^a must be a C-contiguous array$"),
    (lambda: _native.tall_qr(np.ones((5, 2), np.float32)), TypeError,
     r"not an instance of 'ndarray'"),
    (lambda: _native.jacobi_svd(np.ones((2, 3))), ValueError,
     r"^jacobi_svd needs at least as many rows as columns, got 2 x 3$"),
    (lambda: _native.multiply(np.ones((4, 3)), np.ones((2, 2))), ValueError,
     r"^multiply: a has 3 columns but b has 2 rows$"),
    (lambda: _native.svd_from_projection(np.ones((6, 3)), np.ones((5, 3)), 4), ValueError,
     r"^svd_from_projection: k must be at most the width 3, got 4$"),
    (lambda: _native.svd_from_projection(np.ones((6, 3)), np.ones((5, 2)), 1), ValueError,
     r"^svd_from_projection: q has 3 columns but projected has 2$"),
])
def test_bad_inputs(call, error, message):
    with pytest.raises(error, match=message):
        call()


# ---------------------------------------------------------------------------------------------
# randomized_svd.

def low_rank_plus_noise(n_rows, n_cols, rank, seed):
    """Sparse, of rank `rank` with well separated singular values, plus faint sparse noise: the
    leading triplets are then well determined."""
    rng = np.random.default_rng(seed)
    positive = lambda size: rng.random(size) + 0.5  # noqa: E731
    left = sp.random(n_rows, rank, density=0.3, random_state=rng, data_rvs=positive)
    right = sp.random(rank, n_cols, density=0.3, random_state=rng, data_rvs=positive)
    noise = sp.random(n_rows, n_cols, density=0.01, random_state=rng,
                      data_rvs=lambda size: rng.random(size) * 0.02)
    matrix = (left @ (sp.diags(np.geomspace(20.0, 4.0, rank)) @ right) + noise).tocsr()
    matrix.sort_indices()
    return matrix


@pytest.fixture(scope="module")
def counts_store(tmp_path_factory):
    matrix = low_rank_plus_noise(2_500, 300, 8, seed=21)
    path = tmp_path_factory.mktemp("dense") / "counts.db"
    write_store(path, "counts", matrix, dtype="float64", rows_per_chunk=200, cols_per_chunk=50)
    return str(path), matrix


_DIGEST_SCRIPT = """
import hashlib, sys
import morva
path, n_threads, dense, what = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
if what == "pca":
    arrays = morva.pca(path, 8, matrix_name="counts", n_power_iter=2, random_state=5,
                       n_threads=n_threads)
else:
    arrays = morva.randomized_svd(path, "counts", 8, n_power_iter=2, seed=5, n_threads=n_threads,
                                  dense=dense)
print(" ".join(hashlib.sha256(a.tobytes()).hexdigest() for a in arrays))
"""


def _digests_in_child(path, n_threads, dense="ours", what="svd", **env):
    done = run_child(_DIGEST_SCRIPT, path, n_threads, dense, what,
                     extra_paths=[ROOT / "python"], **env)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.slow
@pytest.mark.parametrize("what", ["svd", "pca"])
def test_same_bytes_for_every_blas_thread_count_cpu_type_and_n_threads(counts_store, what):
    path, _ = counts_store
    if what == "pca":
        arrays = morva.pca(path, 8, matrix_name="counts", n_power_iter=2, random_state=5)
    else:
        arrays = morva.randomized_svd(path, "counts", 8, n_power_iter=2, seed=5)
    here = [hashlib.sha256(a.tobytes()).hexdigest() for a in arrays]
    settings = [dict(OPENBLAS_NUM_THREADS="1"), dict(OPENBLAS_NUM_THREADS="2"),
                dict(OPENBLAS_CORETYPE="Haswell"), dict(OPENBLAS_CORETYPE="Sandybridge")]
    for n_threads, env in zip((1, 2, 7, 0), settings):
        assert _digests_in_child(path, n_threads, what=what, **env) == here, (n_threads, env)


def test_ours_agrees_with_lapack_and_scipy(counts_store):
    path, matrix = counts_store
    u, s, vt = morva.randomized_svd(path, "counts", 8, n_power_iter=4, seed=5)
    u_l, s_l, vt_l = morva.randomized_svd(path, "counts", 8, n_power_iter=4, seed=5,
                                          dense="lapack")
    s_ref = scipy.sparse.linalg.svds(matrix, k=8, return_singular_vectors=False, tol=0,
                                     random_state=0)[::-1]
    np.testing.assert_allclose(s, s_ref, rtol=1e-9)
    np.testing.assert_allclose(s, s_l, rtol=1e-9)
    assert scipy.linalg.subspace_angles(u, u_l).max() < 1e-6
    assert scipy.linalg.subspace_angles(vt.T, vt_l.T).max() < 1e-6
    np.testing.assert_allclose(u.T @ u, np.eye(8), atol=1e-13)
    np.testing.assert_allclose(vt @ vt.T, np.eye(8), atol=1e-13)


@pytest.mark.parametrize("change, error, message", [
    (dict(dense="blas"), ValueError, r"^dense must be one of 'ours', 'lapack', got 'blas'$"),
    (dict(seed=-1), ValueError, r"^seed must be in \[0, 2\*\*64\), got -1$"),
    (dict(seed=2**64), ValueError, r"^seed must be in \[0, 2\*\*64\), got 18446744073709551616$"),
    (dict(seed=1.5), TypeError, r"^seed must be an integer, got float$"),
])
def test_bad_dense_arguments(counts_store, change, error, message):
    path, _ = counts_store
    with pytest.raises(error, match=message):
        morva.randomized_svd(path, "counts", 3, **change)
