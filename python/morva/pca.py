"""Scanpy-style PCA (normalise to a target sum, log1p, highly variable genes, centre, PCA)
of a count matrix kept in a store or in memory, without ever building the transformed matrix.

Every product with the matrix is one sparse pass whose TF-IDF arguments do the transform on
the fly: with weights 1, depths equal to the cells' totals and scale `target_sum`, an entry x of
cell r becomes log1p(x / total_r * target_sum). The gene mask is the pass's column selection.
Centring stays implicit: (X - 1 mu^T) B = X B - 1 (mu^T B) and (X - 1 mu^T)^T Y = X^T Y -
mu (1^T Y), with mu^T B the column means of X B and the column means mu from one more column
of the first X^T Y pass.
"""

from __future__ import annotations

import functools
import math
from typing import Any, Optional

import numpy as np

from ._blobs import thread_count
from ._matrix import Lines, StoreMatrix, open_matrix
from ._passes import import_distributed
from ._selected import read_totals
from ._svd import _count, run_counts, run_randomized_svd

_DEFAULT = object()


class _Facts:
    def __init__(self, n_rows: int, n_cols: int):
        self.n_rows, self.n_cols = n_rows, n_cols


class _Transform:
    """What the passes apply to the stored values: normalisation (depth, scale), log1p (or
    a row scaling when `log1p` is off) and the gene selection."""

    def __init__(self, totals: np.ndarray, target_sum: float, log1p: bool, mask: np.ndarray):
        self.totals, self.target_sum, self.log1p = totals, float(target_sum), log1p
        self.selected = np.flatnonzero(mask)
        self.col_remap = np.full(mask.size, -1, dtype=np.int32)
        self.col_remap[self.selected] = np.arange(self.selected.size, dtype=np.int32)
        # The pass clamps depths below 1 to 1; the row scaling does the same.
        self.row_scale = self.target_sum / np.maximum(np.nan_to_num(totals, nan=1.0), 1.0)
        self.idf = np.ones(mask.size, dtype=np.float32) if log1p else None
        self.cell_depth = np.ascontiguousarray(totals, dtype=np.float64) if log1p else None

    def values(self, lines: Lines, is_f32: bool):
        """(row, transformed value) of the selected entries of `lines`, as the pass computes
        them to the last bit."""
        rows, cols = lines.rows_and_cols()
        keep = self.col_remap[cols] >= 0
        rows, x = rows[keep], lines.data[keep].astype(np.float64)
        return rows, transformed(x, self.totals[rows], self.target_sum, self.log1p, is_f32)


def transformed(x: np.ndarray, totals: np.ndarray, target_sum: float, log1p: bool,
                is_f32: bool) -> np.ndarray:
    """Values x (float64, each exactly a value of the pass's dtype) of cells with these
    totals, normalised and log1p-transformed the way the pass does (the depth clamped to 1),
    to the last bit: log1p by the pass's own native arithmetic, since NumPy's vectorised log1p
    can differ from the C library's in the last bit."""
    if log1p:
        values = x.astype(np.float32) if is_f32 else x
        return _log_normalised(values, totals, target_sum).astype(np.float64)
    depth = np.maximum(np.nan_to_num(totals, nan=1.0), 1.0)
    return x * (target_sum / depth)


def _log_normalised(values: np.ndarray, depths: np.ndarray, scale: float) -> np.ndarray:
    """Values (float32 or float64, as the passes decode them) of cells with these totals,
    normalised to `scale` and log1p-transformed: exactly the values a pass with TF-IDF
    arguments (weights 1, these depths, this scale) multiplies, computed by its own native
    arithmetic."""
    from . import _native

    return _native.log_normalised(values, np.ascontiguousarray(depths, dtype=np.float64),
                                  scale)


class _TransformedPasses:
    """The pass runner `run_randomized_svd` drives: products with the transformed, selected
    and (optionally) centred matrix, each one pass of the underlying runner.

    The column means need no pass of their own: the first "xty" pass takes one more column
    of Y (ones, or the row scaling), whose product is the column sums. An "xb" product is
    centred by its own column means, since mu^T B = (1^T X B) / n."""

    def __init__(self, raw, transform: _Transform, zero_center: bool, n_rows: int):
        self.raw, self.transform, self.n_rows = raw, transform, n_rows
        self.zero_center = zero_center
        self.means: Optional[np.ndarray] = None

    def open(self, n_passes: int, progress: bool) -> _Facts:
        self.raw.open(n_passes, progress)
        return _Facts(self.n_rows, self.transform.selected.size)

    def run(self, mode: str, dense: np.ndarray) -> np.ndarray:
        t = self.transform
        if mode == "xb":
            out = self.raw.run("xb", dense)
            if not t.log1p:
                out *= t.row_scale[:, None]
            if self.zero_center:
                out -= (_column_sums(out) / self.n_rows)[None, :]
            return out
        scaled = dense if t.log1p else dense * t.row_scale[:, None]
        if self.means is None:
            extra = np.ones((self.n_rows, 1)) if t.log1p else t.row_scale[:, None]
            out = self.raw.run("xty", np.ascontiguousarray(np.hstack([scaled, extra])))
            self.means = out[:, -1] / self.n_rows
            out = np.ascontiguousarray(out[:, :-1])
        else:
            out = self.raw.run("xty", np.ascontiguousarray(scaled))
        if self.zero_center:
            out -= self.means[:, None] * _column_sums(dense)[None, :]
        return out

    def close(self) -> None:
        self.raw.close()


def _column_sums(a: np.ndarray) -> np.ndarray:
    # NumPy's own reduction, not BLAS: its order is fixed by the shape alone.
    return np.add.reduce(a, axis=0)


class _LocalRaw:
    """Passes of this process over the selected columns (a store or an in-memory source)."""

    def __init__(self, matrix, transform: Optional[_Transform], n_threads: int,
                 col_remap=None, n_selected=None):
        self.matrix, self.n_threads = matrix, n_threads
        if transform is None:
            self.col_remap = np.arange(matrix.n_cols, dtype=np.int32)
            self.n_selected, self.depth, self.idf, self.scale = matrix.n_cols, None, None, 1e4
        else:
            self.col_remap, self.n_selected = transform.col_remap, transform.selected.size
            self.depth, self.idf = transform.cell_depth, transform.idf
            self.scale = transform.target_sum
        self.bar: Any = None

    def open(self, n_passes: int, progress: bool) -> None:
        from ._passes import progress_bar

        self.bar = progress_bar(progress, n_passes, "pass")

    def run(self, mode: str, dense: np.ndarray) -> np.ndarray:
        out = self.matrix.run_pass(mode, np.ascontiguousarray(dense), self.col_remap,
                                   self.n_selected, self.depth, self.idf, self.scale,
                                   self.n_threads)
        if self.bar is not None:
            self.bar.update(1)
        return out

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        # The passes are over (a runner serves one SVD): the matrix, which may be the held
        # entries, is not needed for the dense steps that follow.
        self.matrix = None


class _ClusterRaw:
    """Passes on a Dask cluster over every column; the selection is applied around them (a
    zero row of B adds nothing, so "xb" gives the same bits as the selected pass)."""

    def __init__(self, client, n_parts, matrix: StoreMatrix, transform: Optional[_Transform],
                 n_threads: int):
        depth = None if transform is None else transform.cell_depth
        idf = None if transform is None else transform.idf
        scale = 1e4 if transform is None else transform.target_sum
        self.arguments = (client, n_parts, matrix.path, matrix.matrix_name, depth, idf, scale,
                          n_threads)
        self.n_cols = matrix.n_cols
        self.selected = None if transform is None else transform.selected
        self.passes = None

    def open(self, n_passes: int, progress: bool) -> None:
        from ._passes import ClusterPasses

        # A runner shares its arrays with the workers once per open, so each open gets its own.
        self.passes = ClusterPasses(*self.arguments)
        self.passes.open(n_passes, progress)

    def run(self, mode: str, dense: np.ndarray) -> np.ndarray:
        if self.selected is None:
            return self.passes.run(mode, dense)
        if mode == "xb":
            full = np.zeros((self.n_cols, dense.shape[1]))
            full[self.selected] = dense
            return self.passes.run("xb", full)
        return np.ascontiguousarray(self.passes.run("xty", dense)[self.selected])

    def close(self) -> None:
        self.passes.close()


def _raw(matrix, transform, client, n_parts, n_threads):
    if client is None:
        return _LocalRaw(matrix, transform, n_threads)
    return _ClusterRaw(client, n_parts, matrix, transform, n_threads)


def _row_sums_of_squares(matrix, transform: _Transform, n_threads: int) -> np.ndarray:
    """Per cell, the sum of squares of its transformed, selected values. Each cell's entries
    are added in stored order, so the result does not depend on how rows are cut into
    chunks."""
    out = np.zeros(matrix.n_rows)

    def block(lines: Lines):
        rows, values = transform.values(lines, matrix.is_f32)
        if lines.layout == "csr":
            n = len(lines.indptr) - 1
            return "csr", lines.start, np.bincount(rows - lines.start,
                                                   weights=values * values, minlength=n)
        return "csc", rows, values * values

    for layout, first, sums in matrix.map_lines(block, n_threads):
        if layout == "csr":
            out[first:first + sums.size] = sums
        else:  # column chunks, in column order: each cell's squares added one by one
            np.add.at(out, first, sums)
    return out


def _row_sums_on_cluster(client, matrix: StoreMatrix, transform: _Transform, n_threads: int):
    import_distributed()
    return client.submit(_row_sums_of_squares, matrix, transform, n_threads,
                         pure=False).result()


def _mask_of(mask_var, adata, n_cols: int) -> tuple:
    """(boolean mask, what to record in params) from `mask_var` the way scanpy reads it."""
    if mask_var is _DEFAULT or mask_var is None:
        if adata is not None and "highly_variable" in adata.var.columns:
            return np.asarray(adata.var["highly_variable"], dtype=bool), "highly_variable"
        return np.ones(n_cols, dtype=bool), None
    if mask_var is False:
        return np.ones(n_cols, dtype=bool), None
    if isinstance(mask_var, str):
        if adata is None or mask_var not in adata.var.columns:
            raise ValueError(f"pca: mask_var={mask_var!r} names no column of var")
        return np.asarray(adata.var[mask_var], dtype=bool), mask_var
    mask = np.asarray(mask_var)
    if mask.dtype != bool or mask.shape != (n_cols,):
        raise ValueError(f"pca: mask_var must be a boolean array of {n_cols} entries (one per "
                         f"gene), got dtype {mask.dtype} and shape {mask.shape}")
    return mask, "mask"


def pca(
    data,
    n_comps: int = 50,
    *,
    matrix_name: str = "X",
    layer: Optional[str] = None,
    target_sum: Optional[float] = 1e4,
    log1p: bool = True,
    mask_var: Any = _DEFAULT,
    zero_center: bool = True,
    random_state: int = 0,
    n_oversamples: int = 10,
    n_power_iter: int = 4,
    client=None,
    n_parts: Optional[int] = None,
    n_threads: int = 0,
    progress: bool = False,
    key_added: Optional[str] = None,
    copy: bool = False,
):
    """PCA of log-normalised counts, as ``sc.pp.normalize_total``, ``sc.pp.log1p`` and
    ``sc.pp.pca`` give, computed from the raw counts without holding the transformed matrix.

    Parameters
    ----------
    data : str, AnnData, scipy sparse matrix or numpy.ndarray
        Raw counts, cells by genes. A store path is read out of core (locally, or by the
        workers of `client`); an AnnData (``X`` or `layer`) or a matrix is handed to the
        passes in memory, nothing written to disk.
    n_comps : int, default 50
    matrix_name : str, default "X"
        The matrix of a store.
    layer : str, optional
        AnnData layer holding the counts.
    target_sum : float or None, default 1e4
        Every cell is scaled to this total; None takes the median of the totals.
    log1p : bool, default True
        Take log1p of the normalised values.
    mask_var : bool array, str, False or None
        Genes to use; by default ``var["highly_variable"]`` when the AnnData has it, else
        every gene. False uses every gene.
    zero_center : bool, default True
        Centre the genes (PCA). False: truncated SVD of the transformed matrix, with
        ``variance`` and ``variance_ratio`` as scikit-learn's TruncatedSVD defines them.
    random_state : int, default 0
        Seed of the randomised SVD's test matrix.
    n_oversamples, n_power_iter : int
        Of the randomised SVD (see `randomized_svd`).
    client, n_parts, n_threads, progress
        As for `randomized_svd`; a client needs a store path.
    key_added : str, optional
        Keys of obsm, varm and uns instead of "X_pca", "PCs" and "pca".
    copy : bool, default False
        With an AnnData, work on (and return) a copy.

    Returns
    -------
    With an AnnData: None (or the copy), having set ``obsm["X_pca"]`` (cells by n_comps),
    ``varm["PCs"]`` (genes by n_comps, zero rows outside the mask) and ``uns["pca"]`` with
    ``variance``, ``variance_ratio`` and ``params``. Otherwise the tuple ``(scores,
    components, variance, variance_ratio)`` with components of shape (n_comps, n_genes).

    Notes
    -----
    Reads and memory. One read of every stored entry gives the cells' totals; locally, the same
    read keeps the entries of the selected genes in memory when they take at most 30% of the
    uncompressed matrix (its values plus 32-bit column indices; an in-memory pipeline holds at
    least that whole matrix and its transformed copy): row chunk after row chunk as they are,
    and once those would pass that 30%, the later ones compressed (LZ4, else zstd, else zlib:
    the first installed). With `target_sum` a number and log1p on, those entries are held
    already normalised and log1p-transformed, by the passes' own arithmetic (the same bits).
    Every later pass then copies (or decodes) only those entries and buckets at most 32 MiB of
    them at a time; they are freed once the last pass is done. Over the budget, or with a
    client, every pass reads the store. Beside that, memory is a few dense n_cells x
    (n_comps + n_oversamples) float64 matrices.

    ``variance_ratio`` is exact: the total variance of the transformed, selected (and centred)
    matrix comes from the stored values (in the totals' read when `target_sum` is a number and
    the cells are stored in row chunks, else in one more read), each cell's squares added in
    stored order and the cells combined by `math.fsum`. Results are identical to the bit for any
    `n_threads`, cluster and `n_parts`, and between a store, an AnnData and a scipy matrix with
    the same values and dtype (float64 values take the pass's 64-bit transform, all others its
    32-bit one).
    """
    from ._anndata import is_anndata

    n_comps = _count(n_comps, "n_comps", 1)
    n_oversamples, n_power_iter, n_threads, n_parts = run_counts(n_oversamples, n_power_iter,
                                                                 n_threads, n_parts)
    if target_sum is not None and not (math.isfinite(target_sum) and target_sum > 0):
        raise ValueError(f"pca: target_sum must be a positive number or None, got {target_sum}")
    if is_anndata(data) and copy:
        data = data.copy()
    matrix, adata = open_matrix(data, matrix_name, layer, "pca")
    if client is not None and not isinstance(matrix, StoreMatrix):
        raise ValueError("pca with a client needs a store path: the workers read the store")
    mask, mask_param = _mask_of(mask_var, adata, matrix.n_cols)
    if not mask.any():
        raise ValueError("pca: mask_var selects no gene")
    if n_comps > min(matrix.n_rows, int(mask.sum())):
        raise ValueError(f"pca: n_comps must be at most min(n_cells, n_selected_genes) = "
                         f"{min(matrix.n_rows, int(mask.sum()))}, got {n_comps}")
    py_threads = thread_count(n_threads)
    selected, n_genes = np.flatnonzero(mask), matrix.n_cols

    # Read 1: the cells' totals (every gene, raw values) and, locally, the selected genes'
    # entries held in memory when they fit (see `_selected`); the passes then read those.
    # With the target sum known, the same read gives the sums of squares of the transformed
    # values (for the total variance), since row chunks hold whole cells.
    # Locally, with the target sum known and log1p on, the read also transforms the selected
    # entries once, natively and with the pass's own arithmetic: the held entries are then the
    # transformed values and no pass repeats the transform (the same bits: see _log_normalised).
    squares = None
    if target_sum is not None:
        squares = functools.partial(transformed, target_sum=float(target_sum),
                                    log1p=bool(log1p), is_f32=matrix.is_f32)
    if client is None:
        log_scale = float(target_sum) if target_sum is not None and log1p else None
        totals, held, row_squares = read_totals(matrix, mask, py_threads, hold=True,
                                                squares=squares, log_scale=log_scale)
    else:
        import_distributed()
        totals, held, row_squares = client.submit(read_totals, matrix, mask, n_threads, False,
                                                  squares, pure=False).result()
    if held is not None:
        matrix, mask = held, np.ones(held.n_cols, dtype=bool)
    if target_sum is None:
        target_sum = float(np.median(totals)) if totals.size else 1.0
        target_sum = target_sum if target_sum > 0 else 1.0
    transform = _Transform(totals, target_sum, bool(log1p), mask)
    n = matrix.n_rows

    # Read 2, unless read 1 gave them: the sums of squares of the transformed values.
    if row_squares is not None:
        pass
    elif client is None:
        row_squares = _row_sums_of_squares(matrix, transform, py_threads)
    else:
        row_squares = _row_sums_on_cluster(client, matrix, transform, n_threads)
    sum_of_squares = math.fsum(row_squares)

    raw = _raw(matrix, transform, client, n_parts, n_threads)
    # The runner holds the only reference to the held entries, so that closing it frees them
    # before the dense steps that end the SVD.
    matrix = held = None
    passes = _TransformedPasses(raw, transform, zero_center, n)
    u, s, vt = run_randomized_svd(passes, n_comps, n_oversamples, n_power_iter,
                                  random_state, progress)
    centred_squares = sum_of_squares - n * math.fsum(passes.means * passes.means)
    u, vt = _flip_like_scanpy(u, vt)
    scores = u * s
    if zero_center:
        variance = s * s / (n - 1)
        variance_ratio = s * s / centred_squares
    else:  # TruncatedSVD's definitions: population variances of the scores and the genes
        score_means = _column_sums(scores) / n
        variance = _column_sums(scores * scores) / n - score_means * score_means
        variance_ratio = variance / (centred_squares / n)

    if adata is None:
        return scores, vt, variance, variance_ratio
    key_obsm, key_varm, key_uns = ("X_pca", "PCs", "pca") if key_added is None else \
        (key_added,) * 3
    adata.obsm[key_obsm] = scores
    loadings = np.zeros((n_genes, n_comps))
    loadings[selected] = vt.T
    adata.varm[key_varm] = loadings
    params = dict(zero_center=zero_center, use_highly_variable=mask_param == "highly_variable",
                  mask_var=mask_param, target_sum=target_sum, log1p=bool(log1p))
    if layer is not None:
        params["layer"] = layer
    adata.uns[key_uns] = dict(params=params, variance=variance, variance_ratio=variance_ratio)
    return adata if copy else None


def _flip_like_scanpy(u: np.ndarray, vt: np.ndarray):
    """Signs as scikit-learn's svd_flip on the loadings: the largest entry of each component
    positive."""
    if vt.shape[1] == 0:
        return u, vt
    largest = vt[np.arange(vt.shape[0]), np.argmax(np.abs(vt), axis=1)]
    flip = np.where(largest < 0, -1.0, 1.0)
    return u * flip, vt * flip[:, None]
