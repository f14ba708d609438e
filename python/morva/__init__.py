"""morva: single-cell and genomics analysis on top of the `_morva` compute core.

The package adds what is plain Python on top of the extension's kernels. Today that is
`randomized_svd`, a randomised SVD of a matrix kept in a chunked store, computed either in
this process or on a Dask cluster, with the same result to the bit.
"""

from __future__ import annotations

import pkgutil

# In a checkout the second extension module, `morva._native`, is built into build/morva/ while
# this package stays in python/morva/; an installed wheel has both in one folder.
__path__ = pkgutil.extend_path(__path__, __name__)

from ._svd import randomized_svd
from .store import read_store, write_store
from .pca import pca
from .leiden import leiden
from .scoring import score_genes
from .hvg import highly_variable_genes

__all__ = ["randomized_svd"]
__all__ += ["write_store", "read_store", "pca", "leiden", "score_genes",
            "highly_variable_genes"]
__version__ = "0.1.0"
