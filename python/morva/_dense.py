"""The dense steps of the randomised SVD, between its passes: the Gaussian test matrix, the
orthonormal basis after every pass, and the SVD of the projected matrix.

Two implementations of one small interface:

- ``"ours"`` (the default): the kernels of `morva._native`, whose every sum runs in a fixed
  order and whose test matrix comes from a counter-based generator of our own, so the result
  has the same bits on every machine, for every thread count, BLAS and CPU type;
- ``"lapack"``: NumPy's ``default_rng`` and LAPACK (``numpy.linalg.qr`` and ``svd``), the
  earlier path, kept for comparison; its last bits depend on the BLAS build, its thread count
  and the CPU.
"""

from __future__ import annotations

import operator

import numpy as np

DENSE_CHOICES = ("ours", "lapack")


def _rows(a: np.ndarray) -> np.ndarray:
    """`a` in C order and aligned, as the kernels read it (copied only when it is not: a
    matrix gathered from a cluster may come out of its message unaligned)."""
    return np.require(a, requirements=["C_CONTIGUOUS", "ALIGNED"])


class OurDense:
    """The dense steps on our own kernels (`morva._native`)."""

    # `finish` returns u, s, vt with the signs already fixed (the kernel's own rule is the
    # package's: the largest entry of each column of u positive, the first one on ties).
    fixes_signs = True

    def __init__(self, n_threads: int):
        from . import _native

        self.native, self.n_threads = _native, n_threads

    def check_seed(self, seed) -> int:
        try:
            seed = operator.index(seed)
        except TypeError:
            raise TypeError(f"seed must be an integer, got {type(seed).__name__}") from None
        if not 0 <= seed < 2**64:
            raise ValueError(f"seed must be in [0, 2**64), got {seed}")
        return seed

    def gaussian(self, n_rows: int, n_cols: int, seed: int) -> np.ndarray:
        return self.native.gaussian_matrix(n_rows, n_cols, seed, self.n_threads)

    def orthonormal(self, y: np.ndarray) -> np.ndarray:
        return self.native.tall_qr(_rows(y), self.n_threads)[0]

    def finish(self, q: np.ndarray, projected: np.ndarray, k: int):
        """u, s, vt of the leading k triplets of q @ projected.T, signs fixed."""
        return self.native.svd_from_projection(_rows(q), _rows(projected), k, self.n_threads)


class LapackDense:
    """The dense steps on NumPy's generator and LAPACK."""

    fixes_signs = False

    def check_seed(self, seed):
        return seed

    def gaussian(self, n_rows: int, n_cols: int, seed) -> np.ndarray:
        return np.random.default_rng(seed).standard_normal((n_rows, n_cols))

    def orthonormal(self, y: np.ndarray) -> np.ndarray:
        return np.ascontiguousarray(np.linalg.qr(y)[0])

    def finish(self, q: np.ndarray, projected: np.ndarray, k: int):
        u_small, s, vt = np.linalg.svd(projected.T, full_matrices=False)
        return q @ u_small[:, :k], s[:k].copy(), np.ascontiguousarray(vt[:k])


def dense_steps(dense: str, n_threads: int):
    """The implementation named by `dense` ("ours" or "lapack"); `n_threads` for ours (0: every
    core this process may use)."""
    if dense == "ours":
        return OurDense(n_threads)
    if dense == "lapack":
        return LapackDense()
    raise ValueError(f"dense must be one of {', '.join(map(repr, DENSE_CHOICES))}, got {dense!r}")
