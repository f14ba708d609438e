"""morva: single-cell and genomics analysis on top of the `_morva` compute core.

The package is what analysts call by name: stores written from AnnData, scipy or ``.h5ad``
files (`write_store`, `read_store`); scanpy-style `highly_variable_genes`, `pca`, `leiden` and
`score_genes`; `randomized_svd` of a stored matrix, in this process or on a Dask cluster with
the same bits; and `motifs`, motif scanning of sequences and genome regions.
"""

from __future__ import annotations

import pkgutil

# In a checkout the second extension module, `morva._native`, is built into build/morva/ while
# this package stays in python/morva/; an installed wheel has both in one folder.
__path__ = pkgutil.extend_path(__path__, __name__)

from . import motifs  # noqa: E402
from ._svd import randomized_svd  # noqa: E402
from .hvg import highly_variable_genes  # noqa: E402
from .leiden import leiden  # noqa: E402
from .pca import pca  # noqa: E402
from .scoring import score_genes  # noqa: E402
from .store import read_store, write_store  # noqa: E402

__all__ = ["randomized_svd", "write_store", "read_store", "highly_variable_genes", "pca",
           "leiden", "score_genes", "motifs"]
__version__ = "0.1.0"
