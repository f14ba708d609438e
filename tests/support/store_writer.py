"""Writes chunked matrix stores for tests, the tour and the benchmark, and serves them back
through a chunk source.

A store is an SQLite file with the three tables the module reads: `matrix_meta` (one row per
matrix), `matrix_chunks` (row chunks, CSR pieces) and `matrix_csc_chunks` (column chunks, CSC
pieces). Each chunk holds three blobs (data, indices, indptr) and one compression label that
applies to all three. Blobs are made with the real libraries: `zstandard`, `lz4.block` and
`zlib`.

Codecs (the `codec` argument) name how the blobs are made; the label written is the first field
of `CODECS[codec]`:

  "zstd"            one zstd frame that declares its content size
  "zstd-nosize"     one zstd frame without the content size in its header
  "zstd-frames"     two zstd frames back to back, neither declaring its size
  "zstd-as-zlib"    label "zstd" over a zlib stream (the reader sniffs it)
  "zstd-as-lz4"     label "zstd" over a size-prefixed LZ4 block (the reader sniffs it)
  "lz4"             4-byte little-endian size, then one LZ4 block
  "zlib"            a zlib stream (level 6, header 78 9C)
  "zlib-fast"       a zlib stream (level 1, header 78 01)
  "none"            the raw bytes
  "empty"           the raw bytes under the empty label

Typical use:

    write_store(path, "counts", matrix, dtype="float32", codec="zstd", rows_per_chunk=100,
                cols_per_chunk=50)
    source = StoreChunkSource(path, "counts")
"""

from __future__ import annotations

import sqlite3
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence

import lz4.block
import numpy as np
import scipy.sparse as sp
import zstandard

# dtype text of the store -> little-endian NumPy type of its stored elements.
DTYPES = {
    "int8": "<i1",
    "uint8": "<u1",
    "int16": "<i2",
    "uint16": "<u2",
    "int32": "<i4",
    "uint32": "<u4",
    "int64": "<i8",
    "float32": "<f4",
    "float64": "<f8",
}


def _zstd(raw: bytes) -> bytes:
    return zstandard.ZstdCompressor(level=3, write_content_size=True).compress(raw)


def _zstd_nosize(raw: bytes) -> bytes:
    return zstandard.ZstdCompressor(level=3, write_content_size=False).compress(raw)


def _zstd_frames(raw: bytes) -> bytes:
    half = len(raw) // 2
    return _zstd_nosize(raw[:half]) + _zstd_nosize(raw[half:])


def _lz4(raw: bytes) -> bytes:
    # store_size=True prepends the decompressed size as 4 little-endian bytes.
    return lz4.block.compress(raw, store_size=True)


# codec name -> (label written to the store, blob maker)
CODECS: dict[str, tuple[str, Callable[[bytes], bytes]]] = {
    "zstd": ("zstd", _zstd),
    "zstd-nosize": ("zstd", _zstd_nosize),
    "zstd-frames": ("zstd", _zstd_frames),
    "zstd-as-zlib": ("zstd", lambda raw: zlib.compress(raw, 6)),
    "zstd-as-lz4": ("zstd", _lz4),
    "lz4": ("lz4", _lz4),
    "zlib": ("zlib", lambda raw: zlib.compress(raw, 6)),
    "zlib-fast": ("zlib", lambda raw: zlib.compress(raw, 1)),
    "none": ("none", bytes),
    "empty": ("", bytes),
}

SCHEMA = """
CREATE TABLE IF NOT EXISTS matrix_meta (
    matrix_name TEXT PRIMARY KEY,
    n_rows INTEGER,
    n_cols INTEGER,
    dtype TEXT,
    n_chunks INTEGER,
    has_csc INTEGER
);
CREATE TABLE IF NOT EXISTS matrix_chunks (
    matrix_name TEXT,
    chunk_idx INTEGER,
    row_start INTEGER,
    row_end INTEGER,
    n_nonzero INTEGER,
    data_blob BLOB,
    indices_blob BLOB,
    indptr_blob BLOB,
    compression TEXT,
    PRIMARY KEY (matrix_name, chunk_idx)
);
CREATE TABLE IF NOT EXISTS matrix_csc_chunks (
    matrix_name TEXT,
    chunk_idx INTEGER,
    col_start INTEGER,
    col_end INTEGER,
    n_nonzero INTEGER,
    data_blob BLOB,
    indices_blob BLOB,
    indptr_blob BLOB,
    compression TEXT,
    PRIMARY KEY (matrix_name, chunk_idx)
);
"""

TABLES = {"csr": ("matrix_chunks", "row_start", "row_end"),
          "csc": ("matrix_csc_chunks", "col_start", "col_end")}


def encode_values(values, dtype: str) -> bytes:
    """Packs values as little-endian elements of the store dtype `dtype` (no header)."""
    return np.ascontiguousarray(np.asarray(values).astype(DTYPES[dtype])).tobytes()


def encode_int32(values) -> bytes:
    return np.ascontiguousarray(np.asarray(values, dtype="<i4")).tobytes()


def compress(raw: bytes, codec: str) -> tuple[str, bytes]:
    """Returns (label, blob) for the raw bytes under the named codec."""
    label, make = CODECS[codec]
    return label, make(bytes(raw))


def create_schema(conn: sqlite3.Connection) -> None:
    conn.executescript(SCHEMA)


def insert_meta(conn, name, n_rows, n_cols, dtype, n_chunks, has_csc) -> None:
    """One `matrix_meta` row; any value may be None to store NULL."""
    conn.execute(
        "INSERT OR REPLACE INTO matrix_meta (matrix_name, n_rows, n_cols, dtype, n_chunks, "
        "has_csc) VALUES (?, ?, ?, ?, ?, ?)",
        (name, n_rows, n_cols, dtype, n_chunks, has_csc),
    )


def insert_chunk(conn, layout, name, chunk_idx, start, end, n_nonzero, data_blob, indices_blob,
                 indptr_blob, label) -> None:
    """One chunk row of the layout's table ("csr" or "csc"); any value may be None (NULL)."""
    table, start_col, end_col = TABLES[layout]
    conn.execute(
        f"INSERT OR REPLACE INTO {table} (matrix_name, chunk_idx, {start_col}, {end_col}, "
        "n_nonzero, data_blob, indices_blob, indptr_blob, compression) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (name, chunk_idx, start, end, n_nonzero, data_blob, indices_blob, indptr_blob, label),
    )


def chunk_bounds(n_major: int, per_chunk: int) -> list[tuple[int, int]]:
    """Consecutive half-open ranges of at most `per_chunk` major lines covering [0, n_major)."""
    per_chunk = max(int(per_chunk), 1)
    return [(s, min(s + per_chunk, n_major)) for s in range(0, n_major, per_chunk)]


@dataclass
class ChunkRecord:
    """What was written for one chunk (handy for building expectations in tests)."""

    chunk_idx: int
    start: int
    end: int
    n_nonzero: int
    indptr: np.ndarray
    indices: np.ndarray
    data: np.ndarray


@dataclass
class WrittenMatrix:
    name: str
    n_rows: int
    n_cols: int
    dtype: str
    label: str
    csr: list[ChunkRecord] = field(default_factory=list)
    csc: list[ChunkRecord] = field(default_factory=list)


def _write_layout(conn, layout, name, major_matrix, bounds, dtype, codec, chunk_ids,
                  null_n_nonzero) -> list[ChunkRecord]:
    records = []
    for i, (start, end) in enumerate(bounds):
        piece = major_matrix[start:end]
        indptr = np.asarray(piece.indptr, dtype=np.int64)
        indptr = (indptr - indptr[0]).astype(np.int32)
        indices = np.asarray(piece.indices, dtype=np.int32)
        data = np.asarray(piece.data)
        label, data_blob = compress(encode_values(data, dtype), codec)
        _, indices_blob = compress(encode_int32(indices), codec)
        _, indptr_blob = compress(encode_int32(indptr), codec)
        idx = int(chunk_ids[i]) if chunk_ids is not None else i
        nnz = int(indices.size)
        insert_chunk(conn, layout, name, idx, start, end, None if null_n_nonzero else nnz,
                     data_blob, indices_blob, indptr_blob, label)
        records.append(ChunkRecord(idx, start, end, nnz, indptr, indices, data))
    return records


def write_store(
    path,
    name: str,
    matrix,
    *,
    dtype: str = "float32",
    codec: str = "zstd",
    rows_per_chunk: Optional[int] = 64,
    cols_per_chunk: Optional[int] = 64,
    row_chunk_ids: Optional[Sequence[int]] = None,
    col_chunk_ids: Optional[Sequence[int]] = None,
    null_n_nonzero: bool = False,
    insert_reversed: bool = False,
) -> WrittenMatrix:
    """Writes `matrix` (anything scipy.sparse accepts) as matrix `name` into the store at `path`.

    Row chunks are written when `rows_per_chunk` is not None, column chunks when
    `cols_per_chunk` is not None. Values are stored as `dtype` (the caller makes them fit, e.g.
    integer counts for the integer types). Within each stored line, minor indices are ascending.
    `row_chunk_ids` / `col_chunk_ids` give the chunk_idx of each chunk (default 0, 1, ...);
    `null_n_nonzero` stores NULL for every chunk's n_nonzero; `insert_reversed` inserts the rows
    last chunk first, so that readers must order by chunk_idx themselves.
    The file is created if needed; other matrices in it are kept.
    """
    if dtype not in DTYPES:
        raise ValueError(f"unknown store dtype {dtype!r}")
    csr = sp.csr_matrix(matrix, copy=True)  # sorting below must not touch the caller's arrays
    csr.sort_indices()
    n_rows, n_cols = csr.shape
    out = WrittenMatrix(name, n_rows, n_cols, dtype, CODECS[codec][0])
    conn = sqlite3.connect(str(path))
    try:
        create_schema(conn)
        with conn:
            if rows_per_chunk is not None:
                bounds = chunk_bounds(n_rows, rows_per_chunk)
                out.csr = _write_layout(conn, "csr", name, csr, bounds, dtype, codec,
                                        row_chunk_ids, null_n_nonzero)
            if cols_per_chunk is not None:
                csc = sp.csr_matrix(csr.T.tocsr())  # column j of X is row j of X.T
                csc.sort_indices()
                bounds = chunk_bounds(n_cols, cols_per_chunk)
                out.csc = _write_layout(conn, "csc", name, csc, bounds, dtype, codec,
                                        col_chunk_ids, null_n_nonzero)
            insert_meta(conn, name, n_rows, n_cols, dtype, len(out.csr),
                        1 if out.csc else 0)
        if insert_reversed:
            _reverse_physical_order(conn, name)
    finally:
        conn.close()
    return out


def _reverse_physical_order(conn, name) -> None:
    """Rewrites the matrix's chunk rows last first (a rowid order unlike chunk_idx order)."""
    with conn:
        for table in ("matrix_chunks", "matrix_csc_chunks"):
            rows = conn.execute(f"SELECT * FROM {table} WHERE matrix_name = ?",
                                (name,)).fetchall()
            conn.execute(f"DELETE FROM {table} WHERE matrix_name = ?", (name,))
            marks = ", ".join("?" * len(rows[0])) if rows else ""
            for row in reversed(rows):
                conn.execute(f"INSERT INTO {table} VALUES ({marks})", row)


def random_counts(n_rows, n_cols, density, seed, *, max_count=20) -> sp.csr_matrix:
    """A random sparse matrix of small positive integer counts (float64 values)."""
    rng = np.random.default_rng(seed)
    m = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng,
                  data_rvs=lambda n: rng.integers(1, max_count + 1, size=n).astype(np.float64))
    m.sort_indices()
    return m


class StoreChunkSource:
    """A chunk source over a store file, answering `meta()`, `chunks(layout)` and
    `fetch(layout, idx, next_idx)` from its own Python `sqlite3` connection.

    Every call is recorded in `calls` as (method, args...) so tests can check the protocol.
    `blob_type` (bytes or bytearray) is the type handed back for blobs; `with_name=False`
    leaves out the `matrix_name` attribute.
    """

    def __init__(self, path, name: str, *, blob_type=bytes, with_name: bool = True):
        self._conn = sqlite3.connect(str(path))
        self._name = name
        self._blob_type = blob_type
        if with_name:
            self.matrix_name = name
        self.calls: list[tuple] = []

    def close(self) -> None:
        self._conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def meta(self):
        self.calls.append(("meta",))
        row = self._conn.execute(
            "SELECT n_rows, n_cols, dtype, COALESCE(n_chunks, 0), COALESCE(has_csc, 0) "
            "FROM matrix_meta WHERE matrix_name = ?", (self._name,)).fetchone()
        if row is None:
            raise KeyError(self._name)
        n_rows, n_cols, dtype, n_chunks, has_csc = row
        return (int(n_rows), int(n_cols), str(dtype), int(n_chunks) > 0, int(has_csc) != 0)

    def chunks(self, layout):
        self.calls.append(("chunks", layout))
        table, start_col, end_col = TABLES[layout]
        rows = self._conn.execute(
            f"SELECT chunk_idx, {start_col}, {end_col}, COALESCE(n_nonzero, 0) FROM {table} "
            "WHERE matrix_name = ? ORDER BY chunk_idx", (self._name,)).fetchall()
        cols = list(zip(*rows)) if rows else [(), (), (), ()]
        return tuple(np.asarray(c, dtype=np.int64) for c in cols)

    def fetch(self, layout, idx, next_idx):
        self.calls.append(("fetch", layout, list(idx),
                           None if next_idx is None else list(next_idx)))
        table = TABLES[layout][0]
        out = []
        for i in idx:
            row = self._conn.execute(
                f"SELECT data_blob, indices_blob, indptr_blob, compression FROM {table} "
                "WHERE matrix_name = ? AND chunk_idx = ?", (self._name, int(i))).fetchone()
            if row is None:
                raise KeyError(f"chunk {i}")
            data, indices, indptr, label = row
            out.append((self._blob_type(data), self._blob_type(indices),
                        self._blob_type(indptr), label))
        return out

    @property
    def fetches(self):
        """The recorded fetch calls as (layout, idx, next_idx)."""
        return [c[1:] for c in self.calls if c[0] == "fetch"]


def raw_chunk(matrix, start: int, end: int, dtype: str) -> tuple[bytes, bytes, bytes, int]:
    """The raw (uncompressed) data, indices and indptr bytes of major lines [start, end) of
    `matrix` (CSR: rows), with its number of entries."""
    piece = sp.csr_matrix(matrix)[start:end]
    piece.sort_indices()
    indptr = np.asarray(piece.indptr, dtype=np.int64)
    return (encode_values(piece.data, dtype), encode_int32(piece.indices),
            encode_int32(indptr - indptr[0]), int(piece.nnz))


class BlobSource:
    """A chunk source over blobs held in memory: `chunks` lists (start, end, data_blob,
    indices_blob, indptr_blob, label) per chunk, numbered 0, 1, ... in list order, all of one
    layout. `meta` replaces the answer of meta() when given."""

    def __init__(self, n_rows, n_cols, dtype, chunks, *, layout="csr", name="m", meta=None):
        self.matrix_name = name
        self._meta = meta or (n_rows, n_cols, dtype, layout == "csr", layout == "csc")
        self._chunks = list(chunks)

    def meta(self):
        return self._meta

    def chunks(self, layout):
        columns = [np.arange(len(self._chunks)), [c[0] for c in self._chunks],
                   [c[1] for c in self._chunks], np.zeros(len(self._chunks))]
        return tuple(np.asarray(c, dtype=np.int64) for c in columns)

    def fetch(self, layout, idx, next_idx):
        return [tuple(self._chunks[i][2:]) for i in idx]
