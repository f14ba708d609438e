"""Plain NumPy reference of the gene-set scoring kernels, written from the algorithm rather than
from the C++ code: the same operations in the same order, so results agree to the bit.

Order matters for floating point, so every sum here is sequential: ``np.add.at`` applies its
updates one by one in index order, and ``np.cumsum`` adds left to right (``np.sum`` would add
pairwise). Products are formed by NumPy elementwise in float64 before they are added.
"""

from __future__ import annotations

import numpy as np

MASK64 = (1 << 64) - 1
MMIX_MULTIPLIER = 6364136223846793005
MMIX_INCREMENT = 1442695040888963407


def _row(indptr, r):
    start, stop = int(indptr[r]), int(indptr[r + 1])
    return range(start, stop) if stop > start else range(0)


def product_row(a_data, a_indices, a_indptr, b_data, b_indices, b_indptr, r, n_slots):
    """Row r of A·B, accumulated entry by entry in stored order (float32 widened first)."""
    acc = np.zeros(n_slots, dtype=np.float64)
    columns, products = [], []
    for j in _row(a_indptr, r):
        g = int(a_indices[j])
        x = np.float64(a_data[j])
        b_entries = _row(b_indptr, g)
        if len(b_entries):
            lo, hi = b_entries.start, b_entries.stop
            columns.append(np.asarray(b_indices[lo:hi], dtype=np.int64))
            products.append(np.asarray(b_data[lo:hi], dtype=np.float64) * x)
    if columns:
        np.add.at(acc, np.concatenate(columns), np.concatenate(products))
    return acc


def sequential_sum(values, axis=-1):
    """Left-to-right sum along `axis` (0.0 for an empty axis)."""
    values = np.asarray(values, dtype=np.float64)
    if values.shape[axis] == 0:
        return np.zeros(np.delete(values.shape, axis % values.ndim), dtype=np.float64)
    return np.take(np.cumsum(values, axis=axis), -1, axis=axis)


def fused_reference(a_data, a_indices, a_indptr, n_rows, b_data, b_indices, b_indptr,
                    query_scores, n_sets, n_ctrl_set, compute_pvalues):
    """(means, pvalues or None), each n_rows * n_sets float64, row-major."""
    means = np.zeros((n_rows, n_sets), dtype=np.float64)
    pvalues = np.zeros((n_rows, n_sets), dtype=np.float64) if compute_pvalues else None
    with np.errstate(invalid="ignore", divide="ignore"):
        for r in range(n_rows):
            acc = product_row(a_data, a_indices, a_indptr, b_data, b_indices, b_indptr, r,
                              n_sets * n_ctrl_set).reshape(n_sets, n_ctrl_set)
            means[r] = sequential_sum(acc, axis=1) / np.float64(n_ctrl_set)
            if compute_pvalues:
                observed = np.asarray(query_scores[r * n_sets:(r + 1) * n_sets])
                reaching = (observed[:, None] <= acc).sum(axis=1)
                pvalues[r] = (reaching + 1.0) / (np.float64(n_ctrl_set) + 1.0)
    return means.ravel(), None if pvalues is None else pvalues.ravel()


def mmix_outputs(seed, count):
    """The first `count` outputs of the MMIX generator started at `seed`."""
    state, out = seed & MASK64, []
    for _ in range(count):
        state = (state * MMIX_MULTIPLIER + MMIX_INCREMENT) & MASK64
        out.append(state >> 33)
    return out


def median(weights):
    w = np.sort(np.asarray(weights, dtype=np.float64), kind="stable")
    n = len(w)
    if n % 2:
        return w[n // 2]
    return (w[n // 2 - 1] + w[n // 2]) * np.float64(0.5)


def control_draws(genes, weights, knn_idx, knn_k, n_ctrl_set, seed):
    """[(control, gene, weight)] of one set, control by control, gene by gene."""
    outputs = iter(mmix_outputs(seed, len(genes) * n_ctrl_set))
    draws = []
    for c in range(n_ctrl_set):
        for g, w in zip(genes, weights):
            r = next(outputs) % knn_k
            draws.append((c, int(knn_idx[int(g) * knn_k + r]), w))
    return draws


def control_matrix(draws_per_set, n_ctrl_set, n_cols):
    """B as CSR (indptr int32, indices int32, data float64) from the draws of every set."""
    rows = [[] for _ in range(n_cols)]
    for s, draws in enumerate(draws_per_set):
        for c, gene, w in draws:
            rows[gene].append((s * n_ctrl_set + c, w))
    indptr, indices, data = [0], [], []
    for entries in rows:
        entries = sorted(entries, key=lambda e: e[0])  # Python's sort is stable
        indices += [e[0] for e in entries]
        data += [e[1] for e in entries]
        indptr.append(len(indices))
    return (np.array(indptr, dtype=np.int32), np.array(indices, dtype=np.int32),
            np.array(data, dtype=np.float64))


def score_reference(a_data, a_indices, a_indptr, n_rows, n_cols, knn_idx, knn_k,
                    gene_sets_flat, gene_sets_offsets, weights_flat, n_ctrl_set, random_seed,
                    compute_pvalues):
    """(scores, observed, norm, pvalues or None) of score_complete."""
    n_sets = len(gene_sets_offsets) - 1
    sets = [(int(gene_sets_offsets[s]), int(gene_sets_offsets[s + 1])) for s in range(n_sets)]
    norm = np.array([np.float64(e - b) * median(weights_flat[b:e]) for b, e in sets],
                    dtype=np.float64)
    draws = [control_draws(gene_sets_flat[b:e], weights_flat[b:e], knn_idx, knn_k, n_ctrl_set,
                           random_seed) for b, e in sets]
    b_indptr, b_indices, b_data = control_matrix(draws, n_ctrl_set, n_cols)

    # The observed score is A times the sets' own weights: the same accumulation with a matrix
    # whose column s holds set s's weights.
    q_draws = [[(0, int(g), w) for g, w in zip(gene_sets_flat[b:e], weights_flat[b:e])]
               for b, e in sets]
    q_indptr, q_indices, q_data = control_matrix(q_draws, 1, n_cols)
    observed = np.zeros((n_rows, n_sets), dtype=np.float64)
    for r in range(n_rows):
        observed[r] = product_row(a_data, a_indices, a_indptr, q_data, q_indices, q_indptr, r,
                                  n_sets)
    observed = observed.ravel()
    means, pvalues = fused_reference(a_data, a_indices, a_indptr, n_rows, b_data, b_indices,
                                     b_indptr, observed, n_sets, n_ctrl_set, compute_pvalues)
    with np.errstate(invalid="ignore", divide="ignore"):
        per_cell_norm = np.tile(norm, n_rows)
        scores = observed / per_cell_norm - means / per_cell_norm
    return scores, observed, norm, pvalues
