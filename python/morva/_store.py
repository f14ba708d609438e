"""What the package needs to know about a stored matrix before it plans passes: its shape,
which layouts are on disk and where the chunks of each layout start and end.

The shape and layouts come from the extension (`svd_layout`), so a store it cannot open fails
with the extension's own message. The chunk ranges come from a read-only, immutable look at the
chunk tables; they only serve to cut a pass into parts along chunk boundaries, so a store whose
tables cannot be listed here is still usable: its parts are then cut evenly and the pass itself
reports whatever is wrong with the store.
"""

from __future__ import annotations

import sqlite3
import urllib.parse
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

import _morva


@dataclass(frozen=True)
class ChunkRanges:
    """Half-open major ranges [start, end) of one layout's chunks with their stored entries,
    in chunk order."""

    start: np.ndarray
    end: np.ndarray
    n_nonzero: np.ndarray


@dataclass(frozen=True)
class StoreFacts:
    """Shape, layouts on disk and chunk ranges of one matrix in a store."""

    n_rows: int
    n_cols: int
    has_row_chunks: bool
    has_column_chunks: bool
    auto_layout: str
    ranges: dict = field(default_factory=dict)  # "csr" / "csc" -> ChunkRanges or None

    def chunk_ranges(self, layout: str) -> Optional[ChunkRanges]:
        return self.ranges.get(layout)


_CHUNK_TABLES = {
    "csr": "SELECT row_start, row_end, COALESCE(n_nonzero, 0) FROM matrix_chunks "
           "WHERE matrix_name = ? ORDER BY chunk_idx",
    "csc": "SELECT col_start, col_end, COALESCE(n_nonzero, 0) FROM matrix_csc_chunks "
           "WHERE matrix_name = ? ORDER BY chunk_idx",
}


def snapshot_uri(path: str) -> str:
    """The immutable read-only URI of a store path, encoded the way the extension encodes it."""
    return "file:" + urllib.parse.quote(path, safe="/-._~") + "?immutable=1"


def read_chunk_ranges(path: str, matrix_name: str, layout: str) -> Optional[ChunkRanges]:
    """The chunk ranges of one layout, or None when they cannot be listed."""
    try:
        conn = sqlite3.connect(snapshot_uri(path), uri=True)
    except sqlite3.Error:
        return None
    try:
        rows = conn.execute(_CHUNK_TABLES[layout], (matrix_name,)).fetchall()
    except sqlite3.Error:
        return None
    finally:
        conn.close()
    try:
        table = np.asarray(rows, dtype=np.int64).reshape(-1, 3)
    except (TypeError, ValueError):  # NULL bounds or non-integer cells
        return None
    return ChunkRanges(table[:, 0].copy(), table[:, 1].copy(), table[:, 2].copy())


def store_facts(path: str, matrix_name: str, with_ranges: bool = False) -> StoreFacts:
    """Reads the facts of `matrix_name` in the store at `path` (snapshot mode: nothing is
    locked). With `with_ranges`, also the chunk ranges of every layout on disk."""
    auto, has_rows, has_cols, n_rows, n_cols = _morva.svd_layout(path, matrix_name, True)
    ranges = {}
    if with_ranges:
        if has_rows:
            ranges["csr"] = read_chunk_ranges(path, matrix_name, "csr")
        if has_cols:
            ranges["csc"] = read_chunk_ranges(path, matrix_name, "csc")
    return StoreFacts(int(n_rows), int(n_cols), bool(has_rows), bool(has_cols), auto, ranges)
