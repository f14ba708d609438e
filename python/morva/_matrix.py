"""One view of the matrix a single-cell function works on, whatever it came as: a store path
(read out of core by the extension's passes), or a matrix in memory (handed to the passes by a
chunk source, without writing anything to disk). Both also serve their stored lines to Python
in row blocks, for the statistics the passes cannot give (sums of squares)."""

from __future__ import annotations

import collections
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, Optional

import numpy as np

import _morva

from ._anndata import adata_matrix, as_csr, is_anndata, is_path, sorted_csr
from ._blobs import decompress
from ._parts import ALIGNED_LAYOUT
from .store import DTYPES, _open_ro

# NumPy dtype of in-memory values -> the store dtype text the passes decode them as. Narrow
# types without a store type are widened exactly.
_MEMORY_DTYPES = {np.dtype(np.float64): "float64", np.dtype(np.float32): "float32",
                  np.dtype(np.int64): "int64", np.dtype(np.int32): "int32",
                  np.dtype(np.uint32): "uint32", np.dtype(np.int16): "int16",
                  np.dtype(np.uint16): "uint16", np.dtype(np.int8): "int8",
                  np.dtype(np.uint8): "uint8"}
_WIDENED = {np.dtype(np.float16): np.float32, np.dtype(np.bool_): np.uint8}
_CHUNK_ENTRIES = 1 << 20


@dataclass
class Lines:
    """Stored lines of one chunk or block: CSR rows starting at `start` ("csr"), or CSC
    columns starting at `start` ("csc"); values as decoded (float32 unless float64)."""

    layout: str
    start: int
    data: np.ndarray
    indices: np.ndarray
    indptr: np.ndarray

    def rows_and_cols(self):
        major = np.repeat(np.arange(self.start, self.start + len(self.indptr) - 1),
                          np.diff(self.indptr))
        return (major, self.indices) if self.layout == "csr" else (self.indices, major)


class StoreMatrix:
    """A matrix in a store file, read by `svd_pass` and, for Python-side statistics, chunk by
    chunk through the store's own connection."""

    def __init__(self, path: str, matrix_name: str):
        self.path, self.matrix_name = path, matrix_name
        # The extension's own reading of the shape, so a bad store fails with its message.
        _, self.has_rows, self.has_cols, n_rows, n_cols = _morva.svd_layout(path, matrix_name,
                                                                            True)
        self.n_rows, self.n_cols = int(n_rows), int(n_cols)
        conn = _open_ro(path)
        try:
            self.dtype = conn.execute("SELECT dtype FROM matrix_meta WHERE matrix_name = ?",
                                      (matrix_name,)).fetchone()[0]
        finally:
            conn.close()
        self.is_f32 = self.dtype != "float64"
        self.has_row_lines = self.has_rows  # map_lines serves whole rows

    def run_pass(self, mode, dense, col_remap, n_selected, cell_depth, idf, scale, n_threads):
        # With both layouts on disk, each mode reads the one cut along its output rows: each
        # chunk then owns its output rows, which needs no bucketing (less memory, faster).
        layout = ALIGNED_LAYOUT[mode] if self.has_rows and self.has_cols else "auto"
        return _morva.svd_pass(self.path, self.matrix_name, mode, dense, col_remap, n_selected,
                               None, None, cell_depth, idf, scale, n_threads, layout=layout,
                               snapshot=True)

    def map_lines(self, function: Callable[[Lines], object], n_threads: int) -> Iterator:
        """function(lines) for every chunk, row chunks when stored, yielded in chunk order.

        Each task reads, decompresses and reduces one whole chunk, so the SQLite reads, the
        decompression (both release the GIL) and the NumPy work of different chunks overlap;
        at most two chunks per thread are in flight."""
        layout = "csr" if self.has_rows else "csc"
        table, start_col = (("matrix_chunks", "row_start") if layout == "csr"
                            else ("matrix_csc_chunks", "col_start"))
        conn = _open_ro(self.path)
        try:
            ids = [row for row in conn.execute(
                f"SELECT chunk_idx, {start_col} FROM {table} WHERE matrix_name = ? "
                "ORDER BY chunk_idx", (self.matrix_name,))]
        finally:
            conn.close()
        np_type = DTYPES[self.dtype]

        def decode(item):
            idx, start = item
            conn = _open_ro(self.path)  # a connection per chunk: cheap beside its reading
            try:
                data, indices, indptr, label = conn.execute(
                    f"SELECT data_blob, indices_blob, indptr_blob, compression FROM {table} "
                    "WHERE matrix_name = ? AND chunk_idx = ?", (self.matrix_name, idx)).fetchone()
            finally:
                conn.close()
            values = np.frombuffer(decompress(data, label), dtype=np_type)
            return function(Lines(layout, int(start), _as_pass_values(values),
                                  np.frombuffer(decompress(indices, label), dtype="<i4"),
                                  np.frombuffer(decompress(indptr, label), dtype="<i4")))

        return map_in_order_streamed(decode, ids, n_threads)

    @property
    def n_stored(self) -> int:
        """Stored entries (of the row chunks when present)."""
        table = "matrix_chunks" if self.has_rows else "matrix_csc_chunks"
        conn = _open_ro(self.path)
        try:
            return int(conn.execute(f"SELECT COALESCE(SUM(n_nonzero), 0) FROM {table} "
                                    "WHERE matrix_name = ?", (self.matrix_name,)).fetchone()[0])
        finally:
            conn.close()


class MemoryMatrix:
    """A sparse matrix in memory, handed to `svd_pass_source` as uncompressed row chunks."""

    def __init__(self, csr):
        csr = sorted_csr(csr)
        if csr.dtype in _WIDENED:
            csr = csr.astype(_WIDENED[csr.dtype])
        if csr.dtype not in _MEMORY_DTYPES:
            raise ValueError(f"matrices of dtype {csr.dtype} are not supported; convert the "
                             "values to float32 or float64")
        if max(csr.shape) > 2**31 - 1:
            raise ValueError(f"a matrix of shape {csr.shape} is too large for the passes")
        self.csr = csr
        self.n_rows, self.n_cols = csr.shape
        self.dtype = _MEMORY_DTYPES[csr.dtype]
        self.is_f32 = self.dtype != "float64"
        self.has_row_lines = True
        row_nnz = np.diff(csr.indptr)
        from .store import greedy_bounds

        self.bounds = greedy_bounds(row_nnz, _CHUNK_ENTRIES)

    # The chunk source protocol of svd_pass_source.
    matrix_name = "in-memory matrix"

    def meta(self):
        return (self.n_rows, self.n_cols, self.dtype, len(self.bounds) > 0, False)

    def chunks(self, layout):
        starts = np.array([s for s, _ in self.bounds], dtype=np.int64)
        ends = np.array([e for _, e in self.bounds], dtype=np.int64)
        indptr = self.csr.indptr
        nnz = np.array([indptr[e] - indptr[s] for s, e in self.bounds], dtype=np.int64)
        return np.arange(len(self.bounds), dtype=np.int64), starts, ends, nnz

    def fetch(self, layout, idx, next_idx):
        out = []
        for i in idx:
            start, end = self.bounds[i]
            lo, hi = int(self.csr.indptr[start]), int(self.csr.indptr[end])
            indptr = np.asarray(self.csr.indptr[start:end + 1], dtype=np.int64) - lo
            # One copy each (into the bytes), none when the arrays already have these types.
            little = self.csr.dtype.newbyteorder("<")
            out.append((self.csr.data[lo:hi].astype(little, copy=False).tobytes(),
                        self.csr.indices[lo:hi].astype("<i4", copy=False).tobytes(),
                        indptr.astype("<i4").tobytes(), "none"))
        return out

    def run_pass(self, mode, dense, col_remap, n_selected, cell_depth, idf, scale, n_threads):
        return _morva.svd_pass_source(self, mode, dense, col_remap, n_selected, None, None,
                                      cell_depth, idf, scale, n_threads)

    @property
    def n_stored(self) -> int:
        return int(self.csr.nnz)

    def map_lines(self, function: Callable[[Lines], object], n_threads: int) -> Iterator:
        def block(bounds):
            start, end = bounds
            lo, hi = int(self.csr.indptr[start]), int(self.csr.indptr[end])
            return function(Lines("csr", start, _as_pass_values(self.csr.data[lo:hi]),
                                  self.csr.indices[lo:hi],
                                  self.csr.indptr[start:end + 1] - lo))

        return map_in_order_streamed(block, self.bounds, n_threads)


def _as_pass_values(values: np.ndarray) -> np.ndarray:
    """Values as the passes hold them: float64 stays, everything else becomes float32."""
    return values if values.dtype == np.float64 else values.astype(np.float32, copy=False)


def open_matrix(data, matrix_name: str, layer: Optional[str], what: str):
    """(matrix view, AnnData or None) for a store path, an AnnData or a scipy/NumPy matrix."""
    if is_path(data):
        path = os.fspath(data)
        if path.endswith(".h5ad"):
            raise ValueError(f"{what}: {path} is an .h5ad file; write it to a store first "
                             "(morva.write_store) or pass the AnnData")
        return StoreMatrix(path, matrix_name), None
    if is_anndata(data):
        return MemoryMatrix(as_csr(adata_matrix(data, layer, what), what)), data
    return MemoryMatrix(as_csr(data, what)), None


def map_in_order_streamed(function, items: Iterable, n_threads: int) -> Iterator:
    """function(item) for every item on up to `n_threads` threads, yielded in item order, with
    at most two items per thread in flight (so memory stays bounded)."""
    items = list(items)
    if n_threads <= 1 or len(items) <= 1:
        for item in items:
            yield function(item)
        return
    with ThreadPoolExecutor(max_workers=n_threads) as pool:
        pending: collections.deque = collections.deque()
        try:
            for item in items:
                pending.append(pool.submit(function, item))
                if len(pending) >= 2 * n_threads:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            for future in pending:  # after a failure or an early stop: drop what has not run
                future.cancel()
