"""Generated single-cell count matrices with cell types, for the tests, the tour and the
benchmark of the scanpy-style functions."""

import numpy as np
import scipy.sparse as sp


def clustered_counts(n_cells: int, n_genes: int, n_types: int = 12, seed: int = 0,
                     dtype=np.float32):
    """(counts as CSR, cell type of every cell). Gamma-Poisson (negative binomial) counts
    around a per-gene base rate; each type raises a block of its own marker genes, and cells
    differ in sequencing depth."""
    rng = np.random.default_rng(seed)
    types = rng.integers(0, n_types, n_cells)
    base = rng.gamma(0.3, 0.5, n_genes)
    effect = np.ones((n_types, n_genes))
    for t in range(n_types):
        genes = rng.choice(n_genes, max(1, n_genes // 15), replace=False)
        effect[t, genes] = rng.uniform(3, 12, genes.size)
    depth = rng.lognormal(0, 0.4, n_cells)
    out = []
    for lo in range(0, n_cells, 4096):  # bounded memory for large matrices
        hi = min(lo + 4096, n_cells)
        rate = base[None, :] * effect[types[lo:hi]] * depth[lo:hi, None]
        out.append(sp.csr_matrix(rng.poisson(rng.gamma(2.0, rate / 2.0)).astype(dtype)))
    return sp.vstack(out, format="csr"), types
