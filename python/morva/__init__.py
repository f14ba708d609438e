"""morva: single-cell and genomics analysis on top of the `_morva` compute core.

The package adds what is plain Python on top of the extension's kernels. Today that is
`randomized_svd`, a randomised SVD of a matrix kept in a chunked store, computed either in
this process or on a Dask cluster, with the same result to the bit.
"""

from __future__ import annotations

from ._svd import randomized_svd

__all__ = ["randomized_svd"]
__version__ = "0.1.0"
