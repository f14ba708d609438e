"""NumPy reference of one sparse pass (X @ B or X.T @ Y over selected rows and columns, with the
optional TF-IDF transform) that adds every output element's contributions in the same order as
the native pass: for "xb" by ascending column within the row, for "xty" by ascending row within
the column, each product rounded before it is added.

TF-IDF uses the C library's log1p / log1pf (through math and ctypes), not NumPy's vectorised
log1p, which may differ in the last bit.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math

import numpy as np
import scipy.sparse as sp

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.log1pf.restype = ctypes.c_float
_libm.log1pf.argtypes = [ctypes.c_float]


def stored_values(values, dtype: str) -> np.ndarray:
    """Values as the pass holds them: float64 for a "float64" matrix, else rounded to float32
    (integers of large magnitude lose precision), then widened exactly."""
    if dtype == "float64":
        return np.asarray(values, dtype=np.float64)
    return np.asarray(values).astype(np.float32).astype(np.float64)


def tfidf(values, rows, cols, cell_depth, idf, scale, is_f32: bool) -> np.ndarray:
    out = np.empty(len(values), dtype=np.float64)
    f32 = np.float32
    for i, (v, r, c) in enumerate(zip(values, rows, cols)):
        depth = cell_depth[r]
        d = depth if depth >= 1.0 else 1.0  # NaN counts as 1.0 too
        w = idf[c]
        if is_f32:
            q = f32(v / d)
            y = f32(_libm.log1pf(float(f32(scale) * q)))
            out[i] = float(f32(y * w))
        else:
            out[i] = float(np.float64(w)) * math.log1p((v / d) * scale)
    return out


def reference_pass(matrix, dtype, mode, dense, col_remap, n_selected, row_map=None,
                   n_out_rows=None, cell_depth=None, idf=None, scale=1e4) -> np.ndarray:
    csr = sp.csr_matrix(matrix)
    csr.sort_indices()
    n_rows, n_cols = csr.shape
    coo = csr.tocoo()
    rows, cols = coo.row.astype(np.int64), coo.col.astype(np.int64)
    values = stored_values(coo.data, dtype)
    keep = np.asarray(col_remap)[cols] >= 0
    out_r = rows if row_map is None else np.asarray(row_map, dtype=np.int64)[rows]
    keep &= out_r >= 0
    rows, cols, values, out_r = rows[keep], cols[keep], values[keep], out_r[keep]
    out_c = np.asarray(col_remap, dtype=np.int64)[cols]
    if cell_depth is not None and idf is not None and len(cell_depth) > 0:
        values = tfidf(values, rows, cols, cell_depth, idf, scale, dtype != "float64")
    n_out = n_rows if n_out_rows is None else n_out_rows
    dense = np.asarray(dense, dtype=np.float64)
    k = dense.shape[1]
    if mode == "xb":
        target, source, order_key = out_r, out_c, (cols, rows)  # by row, then column
        out = np.zeros((n_out, k))
    else:
        target, source, order_key = out_c, out_r, (rows, cols)  # by column, then row
        out = np.zeros((n_selected, k))
    order = np.lexsort(order_key)
    target, source, values = target[order], source[order], values[order]
    # rank of each entry within its output row: entries of equal rank touch distinct rows, so
    # they can be added at once while each row still receives its terms in order.
    starts = np.r_[0, np.flatnonzero(np.diff(target)) + 1]
    run_start = np.repeat(starts, np.diff(np.r_[starts, len(target)]))
    rank = np.arange(len(target)) - run_start
    for t in range(int(rank.max()) + 1 if len(rank) else 0):
        sel = rank == t
        out[target[sel]] = out[target[sel]] + dense[source[sel]] * values[sel][:, None]
    return out
