"""What the single-cell functions accept, sorted out once: AnnData objects, scipy sparse
matrices, NumPy arrays and store paths. The optional libraries are imported here, inside the
functions that need them, so that the core package needs only NumPy."""

from __future__ import annotations

import os
from typing import Any, Optional

import numpy as np

_EXTRA = "pip install morva[anndata]"


def needs(module: str, what: str, extra: str = _EXTRA):
    """Imports `module`, or raises an ImportError that says which extra brings it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{what} needs {module.split('.')[0]}; install it with: {extra}") \
            from error


def is_anndata(data: Any) -> bool:
    """True for an AnnData object, checked by its class's module so that anndata is imported
    only when such an object can exist."""
    return any(cls.__module__.split(".")[0] == "anndata" and cls.__name__ == "AnnData"
               for cls in type(data).__mro__)


def is_path(data: Any) -> bool:
    return isinstance(data, (str, os.PathLike))


def is_scipy_sparse(data: Any) -> bool:
    return any(cls.__module__.split(".")[0] == "scipy" for cls in type(data).__mro__) and \
        hasattr(data, "tocsr")


def adata_matrix(adata, layer: Optional[str], what: str):
    """The matrix of `adata` a function works on: X, or the named layer."""
    if layer is None:
        if adata.X is None:
            raise ValueError(f"{what}: the AnnData has no X; pass layer=")
        return adata.X
    if layer not in adata.layers:
        raise ValueError(f"{what}: layer {layer!r} not found; the AnnData has layers "
                         f"{sorted(adata.layers.keys())}")
    return adata.layers[layer]


def as_csr(matrix, what: str):
    """A scipy CSR view of a sparse matrix or a dense 2-D array (no copy for CSR input)."""
    sp = needs("scipy.sparse", what)
    if hasattr(matrix, "to_memory"):  # a backed anndata dataset
        matrix = matrix.to_memory()
    if sp.issparse(matrix):
        return matrix if matrix.format == "csr" else matrix.tocsr()
    array = np.asarray(matrix)
    if array.ndim != 2:
        raise ValueError(f"{what}: expected a 2-D matrix, got an array of shape {array.shape}")
    return sp.csr_matrix(array)


def sorted_csr(csr):
    """`csr` with ascending column indices in every row and no duplicate entries; the input
    itself when it already is (passes give identical bits only over sorted lines)."""
    if csr.has_canonical_format:
        return csr
    csr = csr.copy()
    csr.sum_duplicates()
    csr.sort_indices()
    return csr
