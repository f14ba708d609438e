"""Gene-set scores for many sets in one call, as ``sc.tl.score_genes`` computes them one set
at a time: the mean expression of the set's genes minus that of control genes matched in mean
expression, here with an empirical p-value from many control sets."""

from __future__ import annotations

import warnings
from typing import Any, Mapping, Optional, Sequence

import numpy as np

import _morva

from . import _native
from ._anndata import adata_matrix, as_csr, is_anndata, sorted_csr
from ._svd import _count

_MAX_NEIGHBOURS = 100


def _gene_indices(name: str, genes: Sequence, var_names, n_genes: int,
                  position: Optional[dict] = None) -> np.ndarray:
    """Positions of a set's genes (names or indices); genes missing from var_names are
    dropped with a warning. `position` maps names to positions (built here when not given)."""
    genes = list(genes)
    if all(isinstance(g, (int, np.integer)) and not isinstance(g, bool) for g in genes):
        found = np.asarray(genes, dtype=np.int64)
        missing = [int(g) for g in found if not 0 <= g < n_genes]
        found = found[(found >= 0) & (found < n_genes)]
    else:
        if var_names is None:
            raise ValueError(f"score_genes: gene set {name!r} names genes, but the matrix has "
                             "no gene names; pass var_names= or give indices")
        if position is None:
            position = _positions(var_names)
        missing = [g for g in genes if str(g) not in position]
        found = np.asarray([position[str(g)] for g in genes if str(g) in position],
                           dtype=np.int64)
    if missing:
        warnings.warn(f"score_genes: {len(missing)} genes of set {name!r} are not in var_names "
                      f"and are left out: {missing[:5]}{' ...' if len(missing) > 5 else ''}",
                      UserWarning, stacklevel=3)
    found = np.unique(found)  # scanpy scores a gene once however often it is listed
    if found.size == 0:
        raise ValueError(f"score_genes: no gene of set {name!r} is in var_names")
    return found


def _positions(var_names) -> dict:
    """Gene name -> position (the last one of a repeated name)."""
    return {str(v): i for i, v in enumerate(var_names)}


def neighbour_table(means: np.ndarray, pool: np.ndarray, n_bins: int) -> tuple:
    """(knn_idx, knn_k): for every gene, the `knn_k` genes of the pool whose mean expression
    is closest in rank (a window around the gene's place among the pool's means). knn_k is the
    size of one of scanpy's expression bins over the pool, at most 100, so the matching is at
    least as fine as scanpy's."""
    order = pool[np.argsort(means[pool], kind="stable")]
    k = int(max(1, min(_MAX_NEIGHBOURS, order.size // max(n_bins, 1), order.size)))
    place = np.searchsorted(means[order], means, side="left")
    first = np.clip(place - k // 2, 0, order.size - k)
    table = order[first[:, None] + np.arange(k)[None, :]]
    return np.ascontiguousarray(table, dtype=np.int64).ravel(), k


def score_genes(
    data,
    gene_sets: Mapping[str, Sequence[Any]],
    *,
    ctrl_size: int = 100,
    n_bins: int = 25,
    gene_pool: Optional[Sequence[Any]] = None,
    random_state: int = 0,
    layer: Optional[str] = None,
    pvalues: bool = True,
    score_name: Optional[str] = None,
    var_names: Optional[Sequence[str]] = None,
    n_threads: int = 0,
    copy: bool = False,
):
    """Scores of every cell for many gene sets in one pass over the matrix.

    For each set, `ctrl_size` control sets are drawn: each replaces every gene of the set by
    a random gene of similar mean expression (from the gene pool, without the genes of any
    set). A cell's score is the mean of the set's genes minus the mean over the control sets
    of their genes' mean; its p-value is the share of control sets scoring at least as high
    (with one added above and below).

    Parameters
    ----------
    data : AnnData, scipy sparse matrix or numpy.ndarray
        Expression (as for ``sc.tl.score_genes``: typically log-normalised), cells by genes.
        float32 values are read as they are; other dtypes are taken as float64 (a copy).
    gene_sets : dict of str to gene names or indices
    ctrl_size : int, default 100
        Control sets per gene set.
    n_bins : int, default 25
        As in scanpy: the neighbourhood of a gene is about one of n_bins expression bins
        (capped at 100 genes).
    gene_pool : sequence of gene names or indices, optional
        Candidate control genes; all genes by default.
    random_state : int, default 0
    layer : str, optional
        AnnData layer to score instead of X.
    pvalues : bool, default True
    score_name : str, optional
        Prefix of the obs columns; an AnnData gets ``obs[score_name + set]`` and
        ``obs[score_name + set + "_pval"]``.
    var_names : sequence of str, optional
        Gene names of a matrix (an AnnData brings its own).
    n_threads : int, default 0
    copy : bool, default False

    Returns
    -------
    With an AnnData: None (or the copy). With a matrix: ``(scores, pvalues)``, arrays of
    shape (n_cells, n_sets) in the order of `gene_sets` (pvalues None when not asked for).

    Raises
    ------
    ValueError
        A set none of whose genes is in var_names; an empty gene pool.
    """
    ctrl_size = _count(ctrl_size, "ctrl_size", 1)
    n_bins = _count(n_bins, "n_bins", 1)
    n_threads = _count(n_threads, "n_threads", 0)
    random_state = _count(random_state, "random_state", 0)
    if not isinstance(gene_sets, Mapping) or not gene_sets:
        raise ValueError("score_genes: gene_sets must be a non-empty dict of set name to genes")
    if is_anndata(data):
        if copy:
            data = data.copy()
        matrix = adata_matrix(data, layer, "score_genes")
        var_names = np.asarray(data.var_names, dtype=object)
    else:
        matrix = data
    csr = sorted_csr(as_csr(matrix, "score_genes"))
    n_cells, n_genes = csr.shape
    if var_names is not None:
        var_names = np.asarray(var_names, dtype=object)
        if var_names.shape != (n_genes,):
            raise ValueError(f"score_genes: var_names has {var_names.size} names for "
                             f"{n_genes} genes")
    position = None if var_names is None else _positions(var_names)
    sets = {name: _gene_indices(name, genes, var_names, n_genes, position)
            for name, genes in gene_sets.items()}
    pool_mask = np.ones(n_genes, dtype=bool)
    if gene_pool is not None:
        pool_mask[:] = False
        pool_mask[_gene_indices("gene_pool", gene_pool, var_names, n_genes, position)] = True
    for genes in sets.values():
        pool_mask[genes] = False
    pool = np.flatnonzero(pool_mask)
    if pool.size == 0:
        raise ValueError("score_genes: no control gene is left in the pool once the genes of "
                         "the sets are taken out")
    if csr.nnz > 2**31 - 1:
        raise ValueError("score_genes: more than 2**31 - 1 stored entries; score row blocks")

    # float32 values are read as they are (widening is exact: the same results as on a float64
    # copy, without the copy); any other dtype is taken as float64.
    if csr.data.dtype == np.float32:
        values = np.ascontiguousarray(csr.data)
        score_complete = _native.score_complete_f32
    else:
        values = np.ascontiguousarray(csr.data, dtype=np.float64)
        score_complete = _morva.score_complete
    indices = np.ascontiguousarray(csr.indices, dtype=np.int32)
    # Sums in stored order, as np.bincount adds them, without its int64 copy of the indices.
    means = _native.column_sums(values, indices, n_genes) / max(n_cells, 1)
    knn_idx, knn_k = neighbour_table(means, pool, n_bins)
    flat = np.concatenate(list(sets.values())).astype(np.int32)
    offsets = np.concatenate([[0], np.cumsum([g.size for g in sets.values()])]).astype(np.int32)
    scores, _, _, pvals = score_complete(
        values, indices, np.ascontiguousarray(csr.indptr, dtype=np.int32), n_cells, n_genes,
        knn_idx, knn_k, flat, offsets, np.ones(flat.size), offsets, ctrl_size, random_state, 256,
        n_threads, bool(pvalues))
    n_sets = len(sets)
    scores = scores.reshape(n_cells, n_sets)
    pvals = None if pvals is None else pvals.reshape(n_cells, n_sets)
    if not is_anndata(data):
        return scores, pvals
    prefix = score_name or ""
    for j, name in enumerate(sets):
        data.obs[f"{prefix}{name}"] = scores[:, j]
        if pvals is not None:
            data.obs[f"{prefix}{name}_pval"] = pvals[:, j]
    return data if copy else None

