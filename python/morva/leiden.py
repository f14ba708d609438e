"""Leiden clustering of a cell graph in one call, as ``sc.tl.leiden`` does it: an AnnData's
neighbour graph (``obsp["connectivities"]``) or any symmetric scipy sparse matrix."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

import _morva

from ._anndata import is_anndata, is_scipy_sparse, needs
from ._svd import _count


def _graph_of(data, obsp: str):
    if is_anndata(data):
        if obsp not in data.obsp:
            raise ValueError(f"leiden: the AnnData has no obsp[{obsp!r}]; compute the "
                             "neighbour graph first with sc.pp.neighbors(adata), or name "
                             "another graph with obsp=")
        return data.obsp[obsp]
    if not is_scipy_sparse(data):
        raise TypeError("leiden: pass an AnnData or a scipy sparse matrix (the graph), got "
                        f"{type(data).__name__}")
    return data


def _checked_csr(graph):
    """The graph as CSR with the weights checked; the arrays as the kernel takes them."""
    sp = needs("scipy.sparse", "leiden")
    if graph.shape[0] != graph.shape[1]:
        raise ValueError(f"leiden: the graph must be square (cells by cells), got shape "
                         f"{graph.shape}; pass the connectivities, not the expression matrix")
    csr = graph if graph.format == "csr" else sp.csr_matrix(graph)
    data = csr.data
    if data.dtype not in (np.float32, np.float64):
        data = data.astype(np.float64)  # integer or boolean weights: exact in float64
    bad = ~np.isfinite(data) | (data < 0)
    if bad.any():
        raise ValueError(f"leiden: edge weights must be finite and non-negative, found "
                         f"{float(data[np.argmax(bad)])!r}; use the connectivities of "
                         "sc.pp.neighbors, or use_weights=False")
    indptr = np.ascontiguousarray(csr.indptr, dtype=np.int64)
    indices = np.ascontiguousarray(csr.indices, dtype=np.int32)
    return indptr, indices, np.ascontiguousarray(data), csr.shape[0]


def _initial_of(initial, data, n_nodes: int) -> Optional[np.ndarray]:
    if initial is None:
        return None
    if isinstance(initial, str):
        if not is_anndata(data) or initial not in data.obs.columns:
            raise ValueError(f"leiden: initial={initial!r} names no column of obs")
        column = data.obs[initial]
        codes = column.cat.codes if hasattr(column, "cat") else \
            needs("pandas", "leiden").factorize(column)[0]
        initial = np.asarray(codes)
    labels = np.asarray(initial)
    if labels.shape != (n_nodes,) or labels.dtype.kind not in "iu" or \
            (labels.size and labels.min() < 0):
        raise ValueError(f"leiden: initial must hold one non-negative integer label per cell "
                         f"({n_nodes}), got dtype {labels.dtype} and shape {labels.shape}")
    return np.ascontiguousarray(labels, dtype=np.int64)


def leiden(
    data,
    resolution: float = 1.0,
    *,
    random_state: int = 0,
    n_iterations: int = 2,
    initial: Any = None,
    obsp: str = "connectivities",
    key_added: str = "leiden",
    use_weights: bool = True,
    n_threads: int = 0,
    copy: bool = False,
):
    """Leiden communities of a cell graph, deterministic for any thread count.

    Parameters
    ----------
    data : AnnData or scipy sparse matrix
        An AnnData whose ``obsp[obsp]`` holds the graph (as ``sc.pp.neighbors`` leaves it),
        or the graph itself: square, symmetric, finite non-negative weights.
    resolution : float, default 1.0
        Higher values give more, smaller communities.
    random_state : int, default 0
        Seed of the refinement's random choices.
    n_iterations : int, default 2
        Runs of the algorithm, each starting from the previous partition; negative: repeat
        until a run changes nothing.
    initial : array of int or str, optional
        A starting partition: one label per cell, or the name of an obs column.
    obsp : str, default "connectivities"
    key_added : str, default "leiden"
        The obs column and uns key written into an AnnData.
    use_weights : bool, default True
        False treats every edge as weight 1.
    n_threads : int, default 0
        0: ``MORVA_NUM_THREADS`` or every CPU this process may use.
    copy : bool, default False

    Returns
    -------
    With an AnnData: None (or the copy), having set ``obs[key_added]`` (categorical strings,
    "0" the largest community) and ``uns[key_added]["params"]`` with the resolution,
    random_state, n_iterations and modularity. With a matrix: ``(labels, modularity)``,
    labels an int64 array.

    Raises
    ------
    ValueError
        A missing ``obsp`` key, a graph that is not square or not symmetric, or weights that
        are negative or not finite.
    """
    n_threads = _count(n_threads, "n_threads", 0)
    random_state = _count(random_state, "random_state", 0)
    if is_anndata(data) and copy:
        data = data.copy()
    indptr, indices, weights, n_nodes = _checked_csr(_graph_of(data, obsp))
    if not use_weights:
        weights = np.ones(indices.size, dtype=np.float32)
    start = _initial_of(initial, data, n_nodes)
    labels, modularity = _morva.leiden_csr(indptr, indices, weights, n_nodes, resolution,
                                           n_iterations, start, seed=random_state,
                                           n_threads=n_threads)
    if not is_anndata(data):
        return labels, modularity
    pd = needs("pandas", "leiden")
    n_communities = int(labels.max()) + 1 if labels.size else 0
    data.obs[key_added] = pd.Categorical.from_codes(
        labels, categories=[str(i) for i in range(n_communities)])
    data.uns[key_added] = {"params": dict(resolution=resolution, random_state=random_state,
                                          n_iterations=n_iterations, modularity=modularity)}
    return data if copy else None
