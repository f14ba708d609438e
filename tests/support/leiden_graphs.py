"""Graphs for the Leiden tests and benchmark, and an independent modularity in Python."""

import numpy as np
import scipy.sparse as sp


def csr_args(matrix):
    """The first four arguments of leiden_csr for a scipy sparse matrix."""
    m = sp.csr_matrix(matrix)
    return (
        m.indptr.astype(np.int64),
        m.indices.astype(np.int32),
        np.ascontiguousarray(m.data, dtype=np.float64),
        m.shape[0],
    )


def _symmetric(rows, cols, weights, n):
    a = sp.coo_matrix((weights, (rows, cols)), shape=(n, n)).tocsr()
    a = a.maximum(a.T).tocsr()
    a.setdiag(0)
    a.eliminate_zeros()
    a.sort_indices()
    return a


def planted_partition(n, blocks, k_in, k_out, seed=0):
    """Each node links to k_in random nodes of its block and k_out random nodes anywhere,
    symmetrised with weight 1. Returns (matrix, block of each node)."""
    rng = np.random.default_rng(seed)
    block = np.sort(rng.integers(0, blocks, n))
    starts = np.searchsorted(block, np.arange(blocks + 1))
    rows = np.repeat(np.arange(n), k_in + k_out)
    lo, hi = starts[block], starts[block + 1]
    inside = lo[:, None] + (rng.random((n, k_in)) * (hi - lo)[:, None]).astype(np.int64)
    outside = rng.integers(0, n, (n, k_out))
    cols = np.concatenate([inside, outside], axis=1).ravel()
    return _symmetric(rows, cols, np.ones(rows.size), n), block


def knn_graph(points, k=15):
    """The k-nearest-neighbour graph of `points`, Gaussian weights, symmetrised by maximum."""
    from sklearn.neighbors import NearestNeighbors

    n = points.shape[0]
    dist, idx = NearestNeighbors(n_neighbors=k + 1).fit(points).kneighbors(points)
    scale = np.median(dist[:, 1:]) ** 2
    weights = np.exp(-dist[:, 1:].ravel() ** 2 / scale)
    return _symmetric(np.repeat(np.arange(n), k), idx[:, 1:].ravel(), weights, n)


def random_knn_graph(n, k=15, dim=3, seed=0):
    """A kNN graph of n Gaussian points in `dim` dimensions (no planted structure)."""
    return knn_graph(np.random.default_rng(seed).normal(size=(n, dim)), k)


def integer_weights(data):
    """The fixed-point weights: the largest becomes 2^30, round half away from zero."""
    data = np.asarray(data, dtype=np.float64)
    x = data * (1073741824.0 / data.max())
    low = np.floor(x)
    return np.minimum(np.where(x - low >= 0.5, low + 1, low), 4294967295).astype(np.uint64)


def reference_modularity(matrix, labels, resolution=1.0):
    """Modularity on the fixed-point weights with exact integer sums and the float sum in the
    order of the labels renumbered by first appearance (the order without reordering)."""
    m = sp.csr_matrix(matrix)
    w = integer_weights(m.data)
    rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
    _, first = np.unique(labels, return_index=True)
    order = np.argsort(first)
    rank = np.empty(order.size, dtype=np.int64)
    rank[order] = np.arange(order.size)
    lab = rank[np.searchsorted(np.unique(labels), labels)]
    strength = [0] * order.size
    internal = [0] * order.size
    for r, c, x in zip(rows.tolist(), m.indices.tolist(), w.tolist()):
        strength[lab[r]] += x
        if lab[r] == lab[c]:
            internal[lab[r]] += x
    total = sum(strength)
    acc = 0.0
    for a in range(order.size):
        k = float(strength[a])
        acc = acc + (float(internal[a]) - ((resolution * k) * k) / float(total))
    return acc / float(total)
