"""Writing and reading chunked matrix stores: the SQLite files whose matrices `svd_pass`
reads out of core and `pca` decomposes.

A matrix is kept as row chunks (CSR pieces) and, optionally, column chunks (CSC pieces),
each chunk three compressed blobs (values, minor indices, offsets) under one label. Chunks
are cut to hold about `chunk_entries` stored entries. Row and column names go into a table
of their own (`matrix_axis_names`) that the extension does not read.
"""

from __future__ import annotations

import json
import os
import sqlite3
import threading
import uuid
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import Optional, Sequence

import numpy as np

from . import _native
from ._anndata import needs
from ._blobs import CODECS, BlobPool, decompress, thread_count
from ._passes import progress_bar
from ._store_chunks import TABLES, ChunkWriter, ColumnSpill
from ._store_input import open_rows

# Store dtype -> little-endian NumPy type of its stored elements.
DTYPES = {
    "int8": "<i1", "uint8": "<u1", "int16": "<i2", "uint16": "<u2", "int32": "<i4",
    "uint32": "<u4", "int64": "<i8", "float32": "<f4", "float64": "<f8",
}
_INT32_MAX = 2**31 - 1
_DEFAULT_CHUNK_ENTRIES = 1 << 20

_SCHEMA = """
CREATE TABLE IF NOT EXISTS matrix_meta (
    matrix_name TEXT PRIMARY KEY, n_rows INTEGER, n_cols INTEGER, dtype TEXT,
    n_chunks INTEGER, has_csc INTEGER);
CREATE TABLE IF NOT EXISTS matrix_chunks (
    matrix_name TEXT, chunk_idx INTEGER, row_start INTEGER, row_end INTEGER,
    n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB, compression TEXT,
    PRIMARY KEY (matrix_name, chunk_idx));
CREATE TABLE IF NOT EXISTS matrix_csc_chunks (
    matrix_name TEXT, chunk_idx INTEGER, col_start INTEGER, col_end INTEGER,
    n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB, compression TEXT,
    PRIMARY KEY (matrix_name, chunk_idx));
CREATE TABLE IF NOT EXISTS matrix_axis_names (
    matrix_name TEXT, axis TEXT, names_blob BLOB, PRIMARY KEY (matrix_name, axis));
"""
_JOURNAL_MODES = ("delete", "truncate", "persist", "memory", "off")


def write_store(
    path,
    data,
    *,
    matrix_name: str = "X",
    layer: Optional[str] = None,
    layouts: Sequence[str] = ("csr", "csc"),
    codec: str = "zstd",
    level: int = 3,
    dtype: str = "float32",
    chunk_entries: Optional[int] = None,
    overwrite: bool = False,
    n_threads: int = 0,
    progress: bool = False,
) -> None:
    """Writes a matrix into a store file, as row chunks and/or column chunks.

    Parameters
    ----------
    path : str or os.PathLike
        The store file. It is created if missing; other matrices in it are kept.
    data : scipy sparse matrix or array, numpy.ndarray, AnnData, or path of an .h5ad file
        The matrix (cells by genes). An AnnData gives its ``X`` or `layer`; an ``.h5ad``
        path is read from the file in blocks of rows (X stored as CSR or dense) and never
        held whole.
    matrix_name : str, default "X"
        Name of the matrix in the store.
    layer : str, optional
        The AnnData / .h5ad layer to write instead of X.
    layouts : sequence of "csr", "csc"
        Which layouts to store; both by default (passes read whichever suits them).
    codec : {"zstd", "lz4", "zlib", "none"}
        Blob compression, made by `zstandard`, `lz4.block` or `zlib`.
    level : int, default 3
        Compression level (zstd and zlib levels; lz4 uses its high-compression mode when
        above 0).
    dtype : str, default "float32"
        Stored element type: int8, uint8, int16, uint16, int32, uint32, int64, float32 or
        float64. Every value must be held exactly by it.
    chunk_entries : int, optional
        Target stored entries per chunk (default 2**20); a single longer line makes a chunk
        of its own.
    overwrite : bool, default False
        Replace a matrix of the same name; without it an existing name is an error.
    n_threads : int, default 0
        Threads that compress blobs (each blob by one thread, so the blobs do not depend on
        it). 0: ``MORVA_NUM_THREADS`` or every CPU this process may use.
    progress : bool, default False
        Show a tqdm progress bar over the chunks.

    Notes
    -----
    Memory: besides O(n_rows + n_cols) counters, blocks of about `chunk_entries` entries,
    one per thread, in three groups at most (the one being read, one waiting for its blobs,
    one being inserted), with their blobs, and the scratch of one block or column chunk: at
    most about ``(6 * n_threads + 4) * chunk_entries * (8 + itemsize)`` bytes, where itemsize
    is that of `dtype`. The .h5ad file is read twice (once to check every value before
    anything is written, once to write). Column chunks are built through a temporary file
    next to the store (at most ``8 + itemsize`` bytes per stored entry), never from the whole
    matrix in memory.

    Nothing is visible until the matrix is complete: a new file is written under a temporary
    name and renamed at the end; an existing file gets the matrix in one transaction
    (write-ahead log, checkpointed after the commit). A failure or an interrupt leaves the file
    as it was. The same input and arguments give the same blobs.

    Raises
    ------
    ValueError
        Before anything is written: an existing `matrix_name` without `overwrite`, an unknown
        codec, dtype or layout, non-finite values, values `dtype` cannot hold exactly, a
        column index outside the matrix, or a shape the store cannot index (more than
        2**31 - 1 rows or columns).
    """
    path = os.fspath(path)
    layouts = _check_arguments(matrix_name, layouts, codec, dtype, chunk_entries)
    chunk_entries = int(chunk_entries or _DEFAULT_CHUNK_ENTRIES)
    n_threads = thread_count(int(n_threads))
    if os.path.exists(path) and not overwrite and _has_matrix(path, matrix_name):
        raise ValueError(f"matrix {matrix_name} already exists in {path}; pass overwrite=True "
                         "to replace it")
    reader = open_rows(data, layer)
    try:
        plan = _Plan(reader, matrix_name, dtype, chunk_entries, n_threads)  # checks all
        pool = BlobPool(codec, level, n_threads)
        try:
            with _Target(path) as conn:
                conn.execute("DELETE FROM matrix_meta WHERE matrix_name = ?", (matrix_name,))
                for table in ("matrix_chunks", "matrix_csc_chunks", "matrix_axis_names"):
                    conn.execute(f"DELETE FROM {table} WHERE matrix_name = ?", (matrix_name,))
                _write_chunks(conn, reader, plan, layouts, pool, n_threads, progress, path)
                conn.execute(
                    "INSERT INTO matrix_meta (matrix_name, n_rows, n_cols, dtype, n_chunks, "
                    "has_csc) VALUES (?, ?, ?, ?, ?, ?)",
                    (matrix_name, reader.n_rows, reader.n_cols, dtype,
                     len(plan.row_bounds) if "csr" in layouts else 0,
                     1 if "csc" in layouts and plan.col_bounds else 0))
                for axis, names in (("obs", reader.obs_names), ("var", reader.var_names)):
                    if names is not None:
                        blob = zlib.compress(json.dumps([str(n) for n in names]).encode(), 6)
                        conn.execute("INSERT INTO matrix_axis_names VALUES (?, ?, ?)",
                                     (matrix_name, axis, blob))
        finally:
            pool.close()
    finally:
        reader.close()


def _check_arguments(matrix_name, layouts, codec, dtype, chunk_entries) -> tuple:
    if not isinstance(matrix_name, str) or not matrix_name or "\0" in matrix_name:
        raise ValueError(f"matrix_name must be a non-empty str without NUL, got {matrix_name!r}")
    if isinstance(layouts, str):
        layouts = (layouts,)
    layouts = tuple(layouts)
    if not layouts or any(layout not in ("csr", "csc") for layout in layouts):
        raise ValueError(f"matrix {matrix_name}: layouts must name 'csr' and/or 'csc', "
                         f"got {layouts!r}")
    if codec not in CODECS:
        raise ValueError(f"matrix {matrix_name}: codec must be one of {', '.join(CODECS)}, "
                         f"got {codec!r}")
    if dtype not in DTYPES:
        raise ValueError(f"matrix {matrix_name}: dtype must be one of {', '.join(DTYPES)}, "
                         f"got {dtype!r}")
    if chunk_entries is not None and not 1 <= int(chunk_entries) <= _INT32_MAX:
        raise ValueError(f"matrix {matrix_name}: chunk_entries must be in 1 .. {_INT32_MAX}, "
                         f"got {chunk_entries}")
    return layouts


def _has_matrix(path: str, matrix_name: str) -> bool:
    try:
        conn = sqlite3.connect(f"file:{_quote(path)}?mode=ro", uri=True)
        try:
            row = conn.execute("SELECT 1 FROM matrix_meta WHERE matrix_name = ?",
                               (matrix_name,)).fetchone()
        finally:
            conn.close()
    except sqlite3.OperationalError as error:
        if "no such table" in str(error):
            return False
        raise ValueError(f"{path} is not a readable store: {error}") from None
    except sqlite3.DatabaseError as error:
        raise ValueError(f"{path} is not a readable store: {error}") from None
    return row is not None


def _quote(path: str) -> str:
    import urllib.parse

    return urllib.parse.quote(os.path.abspath(path), safe="/-._~")


class _Plan:
    """The chunk bounds of both layouts, from one checking pass over the rows, its blocks read
    and checked on `n_threads` threads (each counts columns on its own counters)."""

    def __init__(self, reader, matrix_name: str, dtype: str, chunk_entries: int,
                 n_threads: int = 1):
        n_rows, n_cols = reader.n_rows, reader.n_cols
        if n_rows > _INT32_MAX or n_cols > _INT32_MAX:
            raise ValueError(f"matrix {matrix_name}: shape ({n_rows}, {n_cols}) is too large "
                             f"for the store (at most {_INT32_MAX} rows and columns)")
        self.np_dtype = np.dtype(DTYPES[dtype])
        self.matrix_name = matrix_name
        row_nnz = reader.row_nnz()
        found_rows = np.zeros(n_rows, dtype=np.int64)
        local, counters = threading.local(), []

        def check(bounds):
            block = reader.rows(*bounds)
            _check_values(block.data, self.np_dtype, dtype, matrix_name)
            own = getattr(local, "counts", None)
            if own is None:
                own = local.counts = np.zeros(n_cols, dtype=np.int64)
                counters.append(own)
            stray = _add_column_counts(block.indices, own)
            if stray is not None:
                row = bounds[0] + int(np.searchsorted(block.indptr, stray, side="right")) - 1
                raise ValueError(f"matrix {matrix_name}: row {row} has column index "
                                 f"{int(block.indices[stray])}, outside its {n_cols} columns")
            return np.diff(block.indptr)

        blocks = _check_blocks(row_nnz, n_rows, n_cols, chunk_entries)
        # Results in block order: the first bad block raises, whatever the thread count.
        results = _in_order(check, blocks, n_threads)
        try:
            for (start, end), found in zip(blocks, results):
                found_rows[start:end] = found
        finally:
            results.close()  # an error or an interrupt: the blocks not started are dropped
        col_nnz = np.zeros(n_cols, dtype=np.int64)
        for own in counters:
            col_nnz += own
        self.row_bounds = greedy_bounds(found_rows, chunk_entries)
        self.col_bounds = greedy_bounds(col_nnz, chunk_entries)
        self.col_nnz = col_nnz
        self.row_nnz = found_rows


def _in_order(function, items: list, n_threads: int):
    """function(item) for every item, on up to `n_threads` threads, yielded in item order;
    after a failure (or when the caller stops) the items not started yet are dropped."""
    if n_threads <= 1 or len(items) <= 1:
        yield from map(function, items)
        return
    pool = ThreadPoolExecutor(max_workers=min(n_threads, len(items)))
    try:
        yield from pool.map(function, items)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _add_column_counts(indices: np.ndarray, col_nnz: np.ndarray) -> Optional[int]:
    """Counts each column's entries into col_nnz; the position of the first index outside the
    columns instead (nothing counted then)."""
    if indices.dtype == np.int32:
        stray = _native.add_column_counts(indices, col_nnz)
        return None if stray < 0 else stray
    outside = (indices < 0) | (indices >= len(col_nnz))
    if outside.any():
        return int(np.argmax(outside))
    col_nnz += np.bincount(indices, minlength=len(col_nnz))
    return None


def _check_blocks(row_nnz, n_rows: int, n_cols: int, chunk_entries: int) -> list:
    if row_nnz is not None:
        return greedy_bounds(row_nnz, chunk_entries)
    per_block = max(1, chunk_entries // max(n_cols, 1))
    return [(s, min(s + per_block, n_rows)) for s in range(0, n_rows, per_block)]


def greedy_bounds(line_nnz: np.ndarray, target: int) -> list:
    """Consecutive half-open line ranges covering every line, each holding at most `target`
    entries unless a single line holds more."""
    cum = np.concatenate([[0], np.cumsum(line_nnz, dtype=np.int64)])
    bounds, start, n = [], 0, len(line_nnz)
    while start < n:
        end = int(np.searchsorted(cum, cum[start] + target, side="right")) - 1
        end = min(max(end, start + 1), n)
        bounds.append((start, end))
        start = end
    return bounds


def _check_values(values: np.ndarray, np_dtype: np.dtype, dtype: str, matrix_name: str):
    if values.size == 0:
        return
    if values.dtype.kind not in "iufb":
        raise ValueError(f"matrix {matrix_name}: values of type {values.dtype} cannot be stored")
    if values.dtype.kind == "f" and not np.all(np.isfinite(values)):
        raise ValueError(f"matrix {matrix_name}: the values hold NaN or infinity; the store "
                         "keeps finite values only")
    if np_dtype.kind in "iu":
        info = np.iinfo(np_dtype)
        low, high = values.min(), values.max()
        integral = values.dtype.kind in "iub" or bool(np.all(values == np.floor(values)))
        if not integral or low < info.min or high > info.max:
            raise ValueError(f"matrix {matrix_name}: dtype {dtype} cannot hold every value "
                             f"exactly (range {low} .. {high}"
                             f"{'' if integral else ', not all integers'}); choose another dtype")
        return
    if values.dtype == np_dtype:
        return
    back = values.astype(np_dtype).astype(values.dtype)
    if not np.array_equal(back, values):
        raise ValueError(f"matrix {matrix_name}: dtype {dtype} cannot hold every value exactly; "
                         "choose float64")


class _Target:
    """The connection the matrix is written through, committed only when complete. A new file
    is built under a temporary name and renamed; an existing one takes one transaction in
    write-ahead-log mode, so its main file (all an immutable reader sees) keeps the old state
    until the commit is checkpointed."""

    def __init__(self, path: str):
        self.path = path
        self.temporary = None if os.path.exists(path) else \
            os.path.join(os.path.dirname(os.path.abspath(path)),
                         f".{os.path.basename(path)}.{uuid.uuid4().hex}.partial")

    def __enter__(self) -> sqlite3.Connection:
        target = self.temporary or self.path
        # The chunk rows are inserted by the writer thread, one statement at a time.
        self.conn = sqlite3.connect(target, isolation_level=None, check_same_thread=False)
        try:
            if self.temporary:
                # Large pages: a chunk's blobs take few overflow pages.
                self.conn.execute("PRAGMA page_size=65536")
                self.conn.execute("PRAGMA journal_mode=OFF")
                self.conn.execute("PRAGMA synchronous=OFF")
            else:
                self.old_mode = self.conn.execute("PRAGMA journal_mode").fetchone()[0]
                self.conn.execute("PRAGMA journal_mode=WAL")
                self.conn.execute("PRAGMA wal_autocheckpoint=0")
            self.conn.execute("BEGIN IMMEDIATE")
            # One statement at a time: executescript would commit the open transaction.
            for statement in filter(str.strip, _SCHEMA.split(";")):
                self.conn.execute(statement)
        except BaseException:
            self._abandon()
            raise
        return self.conn

    def __exit__(self, kind, value, traceback) -> None:
        if kind is not None:
            self._abandon()
            return
        try:
            self.conn.execute("COMMIT")
            if self.temporary:
                self.conn.close()
                os.replace(self.temporary, self.path)
            else:
                self.conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
                if self.old_mode.lower() in _JOURNAL_MODES:  # the file's own mode, restored
                    self.conn.execute(f"PRAGMA journal_mode={self.old_mode.lower()}")
                self.conn.close()
        except BaseException:
            self._abandon()
            raise

    def _abandon(self) -> None:
        try:
            old_mode = getattr(self, "old_mode", "").lower()
            if not self.temporary and old_mode in _JOURNAL_MODES:
                try:  # roll back, then give the file its own journal mode again
                    if self.conn.in_transaction:
                        self.conn.execute("ROLLBACK")
                    self.conn.execute(f"PRAGMA journal_mode={old_mode}")
                except sqlite3.Error:
                    pass  # the rollback on close below still leaves the old contents
            self.conn.close()  # an open transaction is rolled back
        finally:
            if self.temporary and os.path.exists(self.temporary):
                os.remove(self.temporary)


def _write_chunks(conn, reader, plan: _Plan, layouts, pool: BlobPool, n_threads: int,
                  progress: bool, path: str) -> None:
    n_chunks = (len(plan.row_bounds) if "csr" in layouts else 0) + \
        (len(plan.col_bounds) if "csc" in layouts else 0)
    bar = progress_bar(progress, n_chunks, "chunk")
    spill = None
    if "csc" in layouts and plan.col_bounds:
        spill = ColumnSpill(plan.col_bounds, plan.col_nnz, plan.np_dtype,
                            os.path.dirname(os.path.abspath(path)))
    writer = ChunkWriter(conn, pool, plan.matrix_name, plan.np_dtype, bar)
    try:
        # Row blocks in groups of one chunk per thread: a group's blobs are compressed in
        # parallel while the next group is read and spilled.
        for group_start in range(0, len(plan.row_bounds), n_threads):
            group = plan.row_bounds[group_start:group_start + n_threads]
            pieces = []
            for start, end in group:
                block = reader.rows(start, end)
                if spill is not None:
                    spill.add(start, block)
                if "csr" in layouts:
                    pieces.append((start, end, block.indptr, block.indices, block.data))
            if pieces:
                writer.submit("csr", group_start, pieces)
        if spill is not None:
            for group_start in range(0, len(plan.col_bounds), n_threads):
                group = plan.col_bounds[group_start:group_start + n_threads]
                pieces = [(start, end, *spill.column_chunk(group_start + i))
                          for i, (start, end) in enumerate(group)]
                writer.submit("csc", group_start, pieces)
            spill.close()  # its pages are freed while the last blobs are compressed
        writer.finish()
    finally:
        writer.abandon()
        bar.close()
        if spill is not None:
            spill.close()


def read_store(path, matrix_name: str = "X", *, rows=None, cols=None):
    """Reads a stored matrix (or a selection of it) back as a scipy CSR matrix.

    Parameters
    ----------
    path : str or os.PathLike
        The store file.
    matrix_name : str, default "X"
    rows, cols : slice, integer array or boolean mask, optional
        The rows and columns to return, in the order given; all by default. Only the row
        chunks that hold selected rows are read.

    Returns
    -------
    scipy.sparse.csr_matrix
        The values in the stored dtype, exactly as written.
    """
    sp = needs("scipy.sparse", "read_store")
    path = os.fspath(path)
    conn = _open_ro(path)
    try:
        meta = conn.execute("SELECT n_rows, n_cols, dtype, COALESCE(n_chunks, 0), "
                            "COALESCE(has_csc, 0) FROM matrix_meta WHERE matrix_name = ?",
                            (matrix_name,)).fetchone()
        if meta is None:
            raise ValueError(f"matrix {matrix_name} not found in {path}")
        n_rows, n_cols, dtype, n_chunks, has_csc = meta
        if dtype not in DTYPES:
            raise ValueError(f"matrix {matrix_name}: unsupported dtype {dtype!r}")
        row_sel = np.arange(n_rows)[rows] if rows is not None else None
        col_sel = np.arange(n_cols)[cols] if cols is not None else None
        if n_chunks > 0:
            lo, hi = _span(row_sel, n_rows)
            major = _read_span(conn, "csr", matrix_name, lo, hi, n_cols, DTYPES[dtype])
            matrix = sp.csr_matrix(major, shape=(hi - lo, n_cols))
            if row_sel is not None:
                matrix = matrix[row_sel - lo]
        elif has_csc:
            lo, hi = _span(col_sel, n_cols)
            major = _read_span(conn, "csc", matrix_name, lo, hi, n_rows, DTYPES[dtype])
            matrix = sp.csr_matrix(major, shape=(hi - lo, n_rows)).T.tocsr()
            if col_sel is not None:
                matrix, col_sel = matrix[:, col_sel - lo], None
            if row_sel is not None:
                matrix = matrix[row_sel]
        else:
            raise ValueError(f"matrix {matrix_name} has no chunks")
        if col_sel is not None:
            matrix = matrix[:, col_sel]
        return sp.csr_matrix(matrix)
    finally:
        conn.close()


def _open_ro(path: str) -> sqlite3.Connection:
    if not os.path.exists(path):
        raise ValueError(f"no such store: {path}")
    return sqlite3.connect(f"file:{_quote(path)}?mode=ro", uri=True)


def _span(selection, n: int) -> tuple:
    if selection is None or selection.size == 0:
        return (0, n) if selection is None else (0, 0)
    return int(selection.min()), int(selection.max()) + 1


def _read_span(conn, layout: str, matrix_name: str, lo: int, hi: int, n_minor: int,
               np_type: str):
    """(data, indices, indptr) of major lines [lo, hi) from the chunks that overlap them."""
    table, start_col, end_col = TABLES[layout]
    rows = conn.execute(
        f"SELECT {start_col}, {end_col}, data_blob, indices_blob, indptr_blob, compression "
        f"FROM {table} WHERE matrix_name = ? AND {end_col} > ? AND {start_col} < ? "
        "ORDER BY chunk_idx", (matrix_name, lo, hi)).fetchall()
    datas, indices_list, lengths = [], [], np.zeros(hi - lo, dtype=np.int64)
    for start, end, data_blob, indices_blob, indptr_blob, label in rows:
        data = np.frombuffer(decompress(data_blob, label), dtype=np_type)
        indices = np.frombuffer(decompress(indices_blob, label), dtype="<i4")
        indptr = np.frombuffer(decompress(indptr_blob, label), dtype="<i4").astype(np.int64)
        first, last = max(start, lo), min(end, hi)
        a, b = indptr[first - start], indptr[last - start]
        datas.append(data[a:b])
        indices_list.append(indices[a:b])
        lengths[first - lo:last - lo] = np.diff(indptr[first - start:last - start + 1])
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    data = np.concatenate(datas) if datas else np.zeros(0, dtype=np_type)
    indices = np.concatenate(indices_list) if indices_list else np.zeros(0, dtype=np.int32)
    return data.astype(np.dtype(np_type).newbyteorder("=")), indices.astype(np.int32), indptr


def store_names(path, matrix_name: str = "X") -> dict:
    """The row ("obs") and column ("var") names written with a matrix, as arrays of str."""
    conn = _open_ro(os.fspath(path))
    try:
        try:
            rows = conn.execute("SELECT axis, names_blob FROM matrix_axis_names "
                                "WHERE matrix_name = ?", (matrix_name,)).fetchall()
        except sqlite3.OperationalError:
            return {}
        return {axis: np.asarray(json.loads(zlib.decompress(blob)), dtype=object)
                for axis, blob in rows}
    finally:
        conn.close()
