"""The cells' totals from one read of a matrix and, in the same read, the entries of the
selected genes kept in memory as compressed row chunks, when they fit a budget.

A PCA over highly variable genes runs a dozen passes that only ever touch the selected genes.
Reading them from the store every time decodes every stored entry again; held in memory, a pass
decodes only the selected entries, and nothing is written to disk. The held matrix is a chunk
source of `svd_pass_source` with the same rows, the same selected entries in the same order and
the same values as the store, so every pass over it gives the bits of the pass over the store
with the gene selection as its `col_remap`.
"""

from __future__ import annotations

import threading
import zlib
from typing import Callable, Iterator, Optional

import numpy as np

import _morva

from . import _native

from ._matrix import Lines, map_in_order_streamed

# The held entries may take at most this share of the uncompressed matrix (values and 32-bit
# column indices): an in-memory pipeline holds at least the whole matrix, so the held part stays
# well under a fifth of its memory.
HELD_SHARE = 0.125
# Bucketed entries a pass over the held chunks may keep at once: an "xty" pass over row chunks
# buckets a whole batch, which by default may be all the held entries. Never changes a result.
PASS_BATCH_BYTES = 32 << 20


def _codec() -> tuple:
    """(label, compress, decompress) of the codec holding the entries: LZ4 when installed (its
    decoding costs a pass about a sixth less than zstd's, for blobs about 1.6 times larger),
    else zstd, else zlib from the standard library."""
    for make in (lz4_codec, zstd_codec):
        try:
            return make()
        except ImportError:
            pass
    return zlib_codec()


def lz4_codec() -> tuple:
    import lz4.block as lz4_block

    return "lz4", lambda raw: lz4_block.compress(raw, store_size=True), lz4_block.decompress


def zstd_codec() -> tuple:
    import zstandard

    local = threading.local()

    def compress(raw: bytes) -> bytes:
        # zstd contexts are not thread-safe: one per thread.
        if not hasattr(local, "c"):
            local.c = zstandard.ZstdCompressor(level=1, write_content_size=True)
        return local.c.compress(raw)

    def decompress(blob: bytes) -> bytes:
        if not hasattr(local, "d"):
            local.d = zstandard.ZstdDecompressor()
        return local.d.decompress(blob)

    return "zstd", compress, decompress


def zlib_codec() -> tuple:
    return "zlib", lambda raw: zlib.compress(raw, 1), zlib.decompress


class HeldMatrix:
    """The selected genes' entries of every cell, as compressed CSR row chunks in memory:
    columns renumbered 0 .. n_selected - 1 in gene order, values as the passes decode them."""

    matrix_name = "selected genes"

    def __init__(self, n_rows: int, n_cols: int, is_f32: bool, codec: tuple, chunks: list,
                 transformed: bool = False):
        self.n_rows, self.n_cols, self.is_f32 = n_rows, n_cols, is_f32
        # Values already normalised and log1p-transformed with the pass's arithmetic: the
        # passes then take no TF-IDF arguments, which give these very bits entry by entry.
        self.transformed = transformed
        self.dtype = "float32" if is_f32 else "float64"
        self.has_row_lines = True
        self.label, _, self._decompress = codec
        # (first row, end row, entries, (data, indices, indptr) blobs) per chunk
        self.held = chunks

    @property
    def n_bytes(self) -> int:
        return sum(len(blob) for *_, blobs in self.held for blob in blobs)

    # The chunk source protocol of svd_pass_source.
    def meta(self):
        return (self.n_rows, self.n_cols, self.dtype, True, False)

    def chunks(self, layout):
        columns = np.array([c[:3] for c in self.held], dtype=np.int64).reshape(-1, 3)
        return (np.arange(len(self.held), dtype=np.int64), columns[:, 0].copy(),
                columns[:, 1].copy(), columns[:, 2].copy())

    def fetch(self, layout, idx, next_idx):
        return [(*self.held[i][3], self.label) for i in idx]

    def run_pass(self, mode, dense, col_remap, n_selected, cell_depth, idf, scale, n_threads):
        if self.transformed:
            cell_depth, idf = None, None
        return _morva.svd_pass_source(self, mode, dense, col_remap, n_selected, None, None,
                                      cell_depth, idf, scale, n_threads,
                                      batch_bytes=PASS_BATCH_BYTES)

    def map_lines(self, function: Callable[[Lines], object], n_threads: int) -> Iterator:
        value_type = np.float32 if self.is_f32 else np.float64

        def block(chunk):
            start, _, _, (data, indices, indptr) = chunk
            return function(Lines("csr", start,
                                  np.frombuffer(self._decompress(data), dtype=value_type),
                                  np.frombuffer(self._decompress(indices), dtype="<i4"),
                                  np.frombuffer(self._decompress(indptr), dtype="<i4")))

        return map_in_order_streamed(block, self.held, n_threads)


def read_totals(matrix, mask: Optional[np.ndarray], n_threads: int, hold: bool,
                squares: Optional[Callable] = None, transform: Optional[Callable] = None):
    """(per-cell totals over every gene, HeldMatrix of the `mask` genes or None, per-cell sums
    of squares or None) from one read.

    Each total is the sum of the cell's values in stored (gene) order, added one by one from
    zero: the same bits from row chunks or column chunks, however they are cut. The selected
    entries are held only when `hold`, the matrix is read in row chunks, and their compressed
    size stays within HELD_SHARE of the uncompressed matrix. With `squares`, a function of
    (values, their cells' totals) giving the transformed values, and row chunks, each cell's
    sum of the squares of its selected transformed values, added in stored order. With
    `transform` instead, a function of (values, their cells' totals) giving the values a pass
    with TF-IDF arguments computes from them, bit for bit and in the pass's dtype: the held
    entries are those values (the HeldMatrix is marked `transformed`), and the squares come
    from them too.
    """
    if not matrix.has_row_lines:
        return _totals_from_columns(matrix, n_threads), None, None
    n_rows = matrix.n_rows
    codec = _codec() if hold else None
    value_bytes = 4 if matrix.is_f32 else 8
    budget = HELD_SHARE * matrix.n_stored * (value_bytes + 4) if hold else 0.0
    computes_squares = squares is not None or transform is not None
    # Kept columns renumbered; with neither holding nor squares, no entry is kept.
    remap = np.full(matrix.n_cols, -1, dtype=np.int32)
    if hold or computes_squares:
        remap[mask] = np.arange(int(mask.sum()), dtype=np.int32)
    state = {"bytes": 0, "over": not hold}
    lock = threading.Lock()

    def block(lines: Lines):
        # The totals and the selected entries natively, in one sweep over the chunk.
        totals, kept, cols, indptr = _native.select_entries(
            lines.data, lines.indices.astype(np.int32, copy=False),
            lines.indptr.astype(np.int32, copy=False), remap)
        n = totals.size
        row_squares = None
        if computes_squares:
            counts = np.diff(indptr)
            kept_rows = np.repeat(np.arange(n), counts)
            depths = np.repeat(totals, counts)
            if transform is not None:
                kept = transform(kept, depths)
                values = kept.astype(np.float64)
            else:
                values = squares(kept.astype(np.float64), depths)
            row_squares = np.bincount(kept_rows, weights=values * values, minlength=n)
        if state["over"]:
            return lines.start, totals, row_squares, None
        compress = codec[1]
        blobs = (compress(_little(kept)), compress(_little(cols)), compress(_little(indptr)))
        with lock:
            state["bytes"] += sum(len(b) for b in blobs)
            if state["bytes"] > budget:
                state["over"] = True  # later chunks only count their totals
        return (lines.start, totals, row_squares,
                (lines.start, lines.start + n, int(indptr[-1]), blobs))

    totals = np.zeros(n_rows)
    sums_of_squares = np.zeros(n_rows) if computes_squares else None
    held = []
    for start, part, part_squares, chunk in matrix.map_lines(block, n_threads):
        totals[start:start + part.size] = part
        if part_squares is not None:
            sums_of_squares[start:start + part.size] = part_squares
        if not state["over"]:
            held.append(chunk)
    if state["over"]:
        return totals, None, sums_of_squares
    return (totals, HeldMatrix(n_rows, int(mask.sum()), matrix.is_f32, codec, held,
                               transformed=transform is not None), sums_of_squares)


def _little(values: np.ndarray) -> bytes:
    return values.astype(values.dtype.newbyteorder("<"), copy=False).tobytes()


def _totals_from_columns(matrix, n_threads: int) -> np.ndarray:
    """Totals from column chunks, each cell's values added in gene order: chunk after chunk
    (in column order), each chunk's entries in stored order."""
    totals = np.zeros(matrix.n_rows)

    def block(lines: Lines):
        rows, _ = lines.rows_and_cols()
        return rows, lines.data.astype(np.float64)

    for rows, values in matrix.map_lines(block, n_threads):
        np.add.at(totals, rows, values)
    return totals
