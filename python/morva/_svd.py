"""The randomised SVD (Halko, Martinsson and Tropp) of a matrix kept in a chunked store, with
every product with the matrix done by one sparse pass."""

from __future__ import annotations

import operator
from typing import Optional

import numpy as np

from ._dense import dense_steps
from ._passes import ClusterPasses, LocalPasses


def _count(value, name: str, minimum: int) -> int:
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return value


def run_counts(n_oversamples, n_power_iter, n_threads, n_parts):
    """The validated counts every randomised SVD takes (n_parts may be None)."""
    return (_count(n_oversamples, "n_oversamples", 0), _count(n_power_iter, "n_power_iter", 0),
            _count(n_threads, "n_threads", 0),
            None if n_parts is None else _count(n_parts, "n_parts", 1))


def randomized_svd(
    store_path: str,
    matrix_name: str,
    k: int,
    *,
    n_oversamples: int = 10,
    n_power_iter: int = 4,
    seed: int = 0,
    cell_depth: Optional[np.ndarray] = None,
    idf: Optional[np.ndarray] = None,
    scale: float = 1e4,
    client=None,
    n_parts: Optional[int] = None,
    n_threads: int = 0,
    progress: bool = False,
    dense: str = "ours",
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Truncated SVD of a stored sparse matrix, on this machine or on a Dask cluster.

    The randomised range finder of Halko, Martinsson and Tropp: a Gaussian test matrix,
    ``n_power_iter`` power iterations with a QR factorisation after every product, then the
    SVD of the small projected matrix. Every product with X is one `_morva.svd_pass` over the
    store, so X is never held in memory. With ``dense="ours"`` (the default) every step
    between the passes runs on kernels of our own with a fixed order of every sum, so the
    result is identical to the bit whether it runs locally or on any cluster with any
    ``n_parts``, for any ``n_threads``, and on any machine (x86-64 with or without AVX2,
    aarch64), whatever BLAS NumPy uses. (TF-IDF on a float32 store is the exception across
    architectures: the pass's 32-bit ``log1pf`` differs in the last bit between x86-64 and
    aarch64 for a few inputs.)

    Parameters
    ----------
    store_path : str
        Path of the store file. With a client, every worker must be able to read this path
        (shared storage); the client itself never opens it. The store is read in snapshot
        mode (immutable, no locks): it must be complete, its write-ahead log checkpointed.
    matrix_name : str
        The matrix to decompose, X, of shape (n_rows, n_cols).
    k : int
        Number of singular triplets, 1 <= k <= min(n_rows, n_cols).
    n_oversamples : int, default 10
        Extra columns of the test matrix; the subspace has min(k + n_oversamples, n_rows,
        n_cols) columns.
    n_power_iter : int, default 4
        Power iterations; each costs two passes over the store.
    seed : int, default 0
        Seed of the Gaussian test matrix, in [0, 2**64) with ``dense="ours"``.
    cell_depth : numpy.ndarray of float64, optional
        Per-row depths for the TF-IDF transform applied on the fly, together with `idf`.
    idf : numpy.ndarray of float32, optional
        Per-column weights of the TF-IDF transform.
    scale : float, default 1e4
        TF-IDF scale.
    client : distributed.Client, optional
        Run every pass as Dask tasks on this client's cluster. None runs each pass as one
        call in this process.
    n_parts : int, optional
        Parts per pass on a cluster; default twice the number of workers. Parts are cut at
        chunk boundaries, so a store with fewer chunks than parts gets fewer parts.
    n_threads : int, default 0
        Threads of each pass (locally) or of each part (on a worker). 0: locally every core
        this process may use; on a worker, the worker's thread count.
    progress : bool, default False
        Show a progress bar (tqdm): one tick per pass locally, one per finished part on a
        cluster. Never changes the result.
    dense : {"ours", "lapack"}, default "ours"
        The dense steps between the passes. "ours": a counter-based Gaussian generator, a
        tree-shaped Householder QR, one-sided Jacobi SVD and products with a fixed order of
        additions (`morva._native`), the same bits everywhere. "lapack": NumPy's
        ``default_rng(seed)``, ``numpy.linalg.qr`` and ``svd``, whose last bits depend on the
        BLAS build, its thread count and the CPU; kept for comparison.

    Returns
    -------
    u : numpy.ndarray, shape (n_rows, k)
    s : numpy.ndarray, shape (k,)
        Singular values in descending order.
    vt : numpy.ndarray, shape (k, n_cols)
        With X ~= u @ diag(s) @ vt. Signs are fixed so that the entry of largest magnitude in
        each column of u is positive.

    Raises
    ------
    ValueError
        For a bad `k`, `n_oversamples`, `n_power_iter`, `n_parts`, `seed` or `dense`, and every
        error of the passes (a store that cannot be opened, a missing matrix, wrong TF-IDF
        lengths ...), raised on the caller's side with the pass's own message.
    ImportError
        When `client` is given but Dask's `distributed` is not installed.
    """
    k = _count(k, "k", 1)
    n_oversamples, n_power_iter, n_threads, n_parts = run_counts(n_oversamples, n_power_iter,
                                                                 n_threads, n_parts)
    store_path = str(store_path)
    if client is None:
        passes = LocalPasses(store_path, matrix_name, cell_depth, idf, scale, n_threads)
    else:
        passes = ClusterPasses(client, n_parts, store_path, matrix_name, cell_depth, idf, scale,
                               n_threads)
    return run_randomized_svd(passes, k, n_oversamples, n_power_iter, seed, progress,
                              dense=dense)


def run_randomized_svd(passes, k: int, n_oversamples: int, n_power_iter: int, seed: int,
                       progress: bool, *, dense: str = "ours"):
    """The algorithm of `randomized_svd` over a runner of passes (`LocalPasses` or
    `ClusterPasses`), with validated arguments. The dense steps (see `_dense`) run on this
    machine with the runner's `n_threads` (0, the default, decides)."""
    steps = dense_steps(dense, getattr(passes, "n_threads", 0))
    seed = steps.check_seed(seed)
    n_passes = 2 + 2 * n_power_iter
    try:
        facts = passes.open(n_passes, progress)
        smaller = min(facts.n_rows, facts.n_cols)
        if k > smaller:
            raise ValueError(f"k must be at most min(n_rows, n_cols) = {smaller}, got {k}")
        width = min(k + n_oversamples, smaller)
        omega = steps.gaussian(facts.n_cols, width, seed)
        q = steps.orthonormal(passes.run("xb", omega))  # range of X
        for _ in range(n_power_iter):
            q = steps.orthonormal(passes.run("xty", q))  # range of X.T
            q = steps.orthonormal(passes.run("xb", q))
        projected = passes.run("xty", q)  # (Q.T X).T, n_cols x width
    finally:
        passes.close()
    u, s, vt = steps.finish(q, projected, k)
    return (u, s, vt) if steps.fixes_signs else _fix_signs(u, s, vt)


def _fix_signs(u: np.ndarray, s: np.ndarray, vt: np.ndarray):
    """Makes the entry of largest magnitude in each column of u positive (the first such
    entry on ties), flipping the matching row of vt, so that the result is unique."""
    if u.shape[0] == 0:
        return u, s, vt
    largest = u[np.argmax(np.abs(u), axis=0), np.arange(u.shape[1])]
    flip = np.where(largest < 0, -1.0, 1.0)
    return u * flip, s, vt * flip[:, None]
