"""Highly variable genes from raw counts, out of core, with the selection of scanpy's
``highly_variable_genes`` for the flavours "seurat_v3" (on counts) and "seurat" (on
log-normalised counts, the normalisation done on the fly)."""

from __future__ import annotations

from typing import Optional

import numpy as np

from . import _native
from ._anndata import needs
from ._blobs import thread_count
from ._matrix import Lines, open_matrix
from ._svd import _count


def _gene_sums(matrix, n_threads: int, value_of) -> tuple:
    """Per gene: the sum and the sum of squares of value_of(lines) over every cell."""
    n_cols = matrix.n_cols

    def block(lines: Lines):
        rows, cols = lines.rows_and_cols()
        values = value_of(lines, rows, cols)
        return (np.bincount(cols, weights=values, minlength=n_cols),
                np.bincount(cols, weights=values * values, minlength=n_cols))

    sums, squares = np.zeros(n_cols), np.zeros(n_cols)
    for s, q in matrix.map_lines(block, n_threads):
        sums += s
        squares += q
    return sums, squares


def _mean_var(sums, squares, n: int):
    """Mean and unbiased variance, in the form scanpy's own statistics take."""
    mean = sums / n
    var = (squares / n - mean * mean) * (n / (n - 1))
    return mean, var


def _row_totals(matrix, n_threads: int) -> np.ndarray:
    totals = np.zeros(matrix.n_rows)

    def block(lines: Lines):
        rows, _ = lines.rows_and_cols()
        # Row chunks hold whole rows: count them locally, not over every cell.
        first = lines.start if lines.layout == "csr" else 0
        length = len(lines.indptr) - 1 if lines.layout == "csr" else matrix.n_rows
        return first, np.bincount(rows - first, weights=lines.data.astype(np.float64),
                                  minlength=length)

    for first, part in matrix.map_lines(block, n_threads):
        totals[first:first + part.size] += part
    return totals


def _seurat_v3(matrix, n_top_genes: int, span: float, n_threads: int) -> dict:
    loess = needs("skmisc.loess", "highly_variable_genes(flavor='seurat_v3')",
                  "pip install scikit-misc").loess
    n = matrix.n_rows
    raw = lambda lines, rows, cols: lines.data.astype(np.float64)  # noqa: E731
    mean, var = _mean_var(*_gene_sums(matrix, n_threads, raw), n)
    not_const = var > 0
    fitted = np.zeros(matrix.n_cols)
    model = loess(np.log10(mean[not_const]), np.log10(var[not_const]), span=span, degree=2)
    model.fit()
    fitted[not_const] = model.outputs.fitted_values
    reg_std = np.sqrt(10 ** fitted)
    clip = reg_std * np.sqrt(n) + mean
    # A second read: the clipped sums need the fit of the first.
    clipped = lambda lines, rows, cols: np.minimum(lines.data.astype(np.float64),  # noqa: E731
                                                   clip[cols])
    sums, squares = _gene_sums(matrix, n_threads, clipped)
    norm_var = (1 / ((n - 1) * np.square(reg_std))) * (n * np.square(mean) + squares
                                                       - 2 * sums * mean)
    # Ranks as scanpy computes them, ties included.
    rank = np.argsort(np.argsort(-norm_var[None, :], axis=1), axis=1)[0].astype(np.float32)
    selected = rank < n_top_genes
    rank[~selected] = np.nan
    return dict(highly_variable=selected, highly_variable_rank=rank, means=mean,
                variances=var, variances_norm=norm_var)


def _seurat(matrix, n_top_genes: int, n_bins: int, target_sum: Optional[float],
            n_threads: int) -> dict:
    pd = needs("pandas", "highly_variable_genes(flavor='seurat')")
    n = matrix.n_rows
    if matrix.has_row_lines:
        # Row chunks hold whole cells: their totals come with the block, so one read gives
        # the sums of x / total and of its square, and the target sum is applied after.
        totals = np.zeros(n)
        n_cols = matrix.n_cols

        def block(lines: Lines):
            # Natively, in one sweep: each cell's total, then per gene the sums of u = value /
            # total and of u * u, every sum in stored order (a bincount's order).
            local, s, q = _native.normalised_gene_sums(
                lines.data, lines.indices.astype(np.int32, copy=False),
                lines.indptr.astype(np.int32, copy=False), n_cols)
            return lines.start, local, s, q

        sums, squares = np.zeros(n_cols), np.zeros(n_cols)
        for start, local, s, q in matrix.map_lines(block, n_threads):
            totals[start:start + local.size] = local
            sums += s
            squares += q
        if target_sum is None:
            target_sum = float(np.median(totals))
        mean, var = _mean_var(sums * target_sum, squares * (target_sum * target_sum), n)
    else:
        totals = _row_totals(matrix, n_threads)
        if target_sum is None:
            target_sum = float(np.median(totals))
        scale = target_sum / np.where(totals > 0, totals, 1.0)
        normalised = lambda lines, rows, cols: lines.data.astype(np.float64) * scale[rows]  # noqa
        mean, var = _mean_var(*_gene_sums(matrix, n_threads, normalised), n)
    mean[mean == 0] = 1e-12
    dispersion = var / mean
    dispersion[dispersion == 0] = np.nan
    dispersion = np.log(dispersion)
    mean = np.log1p(mean)
    frame = pd.DataFrame(dict(means=mean, dispersions=dispersion))
    frame["mean_bin"] = pd.cut(frame["means"], bins=n_bins)
    stats = frame.groupby("mean_bin", observed=True)["dispersions"].agg(avg="mean", dev="std")
    single = stats["dev"].isnull()  # a bin of one gene: its normalised dispersion is 1
    stats.loc[single, "dev"] = stats.loc[single, "avg"]
    stats.loc[single, "avg"] = 0
    stats = stats.loc[frame["mean_bin"]]
    norm = (dispersion - stats["avg"].to_numpy()) / stats["dev"].to_numpy()
    finite = np.sort(norm[~np.isnan(norm)])[::-1]
    cutoff = finite[min(n_top_genes, finite.size) - 1] if finite.size else np.inf
    selected = np.nan_to_num(norm, nan=-np.inf) >= cutoff
    return dict(highly_variable=selected, means=mean, dispersions=dispersion,
                dispersions_norm=norm)


def highly_variable_genes(
    data,
    n_top_genes: int = 2000,
    *,
    flavor: str = "seurat_v3",
    matrix_name: str = "X",
    layer: Optional[str] = None,
    span: float = 0.3,
    n_bins: int = 20,
    target_sum: Optional[float] = 1e4,
    n_threads: int = 0,
    inplace: bool = True,
    copy: bool = False,
):
    """The `n_top_genes` most variable genes, from raw counts read once or twice.

    Parameters
    ----------
    data : str, AnnData, scipy sparse matrix or numpy.ndarray
        Raw counts, cells by genes: a store path (read chunk by chunk), an AnnData (``X`` or
        `layer`) or a matrix.
    n_top_genes : int, default 2000
    flavor : {"seurat_v3", "seurat"}
        "seurat_v3": the variance of counts standardised by a loess fit of variance on mean
        (two reads: the clipping needs the fit; needs scikit-misc). "seurat": dispersions of
        the counts normalised to `target_sum`, binned by mean, as scanpy computes them after
        ``normalize_total`` and ``log1p`` (one read when the cells are stored in row chunks).
    matrix_name : str, default "X"
    layer : str, optional
    span : float, default 0.3
        Loess span of "seurat_v3".
    n_bins : int, default 20
        Mean-expression bins of "seurat".
    target_sum : float or None, default 1e4
        Normalisation of "seurat"; None: the median total.
    n_threads : int, default 0
        Threads that decode and reduce chunks.
    inplace : bool, default True
        With an AnnData, write the columns into ``var`` (and ``uns["hvg"]``).
    copy : bool, default False

    Returns
    -------
    With an AnnData and `inplace`: None (or the copy). Otherwise a dict of per-gene arrays:
    ``highly_variable`` and the statistics of the flavour, named as scanpy names them.
    """
    from ._anndata import is_anndata

    n_top_genes = _count(n_top_genes, "n_top_genes", 1)
    n_threads = thread_count(_count(n_threads, "n_threads", 0))
    if flavor not in ("seurat_v3", "seurat"):
        raise ValueError(f"highly_variable_genes: flavor must be 'seurat_v3' or 'seurat', "
                         f"got {flavor!r}")
    if is_anndata(data) and copy:
        data = data.copy()
    matrix, adata = open_matrix(data, matrix_name, layer, "highly_variable_genes")
    if matrix.n_rows < 2:
        raise ValueError("highly_variable_genes: needs at least two cells")
    if flavor == "seurat_v3":
        result = _seurat_v3(matrix, n_top_genes, span, n_threads)
    else:
        result = _seurat(matrix, n_top_genes, _count(n_bins, "n_bins", 1), target_sum,
                         n_threads)
    if adata is None or not inplace:
        return result
    for key, values in result.items():
        adata.var[key] = values
    adata.uns["hvg"] = {"flavor": flavor}
    return adata if copy else None
