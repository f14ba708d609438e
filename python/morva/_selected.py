"""The cells' totals from one read of a matrix and, in the same read, the entries of the
selected genes kept in memory as row chunks (as they are, or compressed past a share), when
they fit a budget.

A PCA over highly variable genes runs a dozen passes that only ever touch the selected genes.
Reading them from the store every time decodes every stored entry again; held in memory, a pass
copies (or decodes) only the selected entries, and nothing is written to disk. The held matrix is a chunk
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

from ._blobs import decompress
from ._matrix import Lines, map_in_order_streamed

# The held entries may take at most this share of the uncompressed matrix (values and 32-bit
# column indices): an in-memory pipeline holds at least the whole matrix and its transformed
# copy, so the held part stays well under a sixth of its memory.
HELD_SHARE = 0.3
# Of that, chunks are held uncompressed (a pass then copies them instead of decoding them, and
# the read compresses nothing) while these take at most this share; the later ones compressed.
RAW_SHARE = 0.3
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
    """The selected genes' entries of every cell, as CSR row chunks in memory, each held as it
    is or compressed: columns renumbered 0 .. n_selected - 1 in gene order, values as the
    passes decode them."""

    matrix_name = "selected genes"

    def __init__(self, n_rows: int, n_cols: int, is_f32: bool, label: str, chunks: list,
                 transformed: bool = False):
        self.n_rows, self.n_cols, self.is_f32 = n_rows, n_cols, is_f32
        # Values already normalised and log1p-transformed with the pass's arithmetic: the
        # passes then take no TF-IDF arguments, which give these very bits entry by entry.
        self.transformed = transformed
        self.dtype = "float32" if is_f32 else "float64"
        self.has_row_lines = True
        # The codec of the compressed chunks ("none" when every chunk is held as it is).
        self.label = label
        # (first row, end row, entries, (data, indices, indptr) blobs, their label) per chunk
        self.held = chunks

    @property
    def n_bytes(self) -> int:
        return sum(len(blob) for chunk in self.held for blob in chunk[3])

    # The chunk source protocol of svd_pass_source.
    def meta(self):
        return (self.n_rows, self.n_cols, self.dtype, True, False)

    def chunks(self, layout):
        columns = np.array([c[:3] for c in self.held], dtype=np.int64).reshape(-1, 3)
        return (np.arange(len(self.held), dtype=np.int64), columns[:, 0].copy(),
                columns[:, 1].copy(), columns[:, 2].copy())

    def fetch(self, layout, idx, next_idx):
        return [(*self.held[i][3], self.held[i][4]) for i in idx]

    def run_pass(self, mode, dense, col_remap, n_selected, cell_depth, idf, scale, n_threads):
        if self.transformed:
            cell_depth, idf = None, None
        batch_bytes = PASS_BATCH_BYTES
        if mode == "xb":
            # Over row chunks, each thread buckets one chunk at a time and the held chunks are
            # in memory already: a batch only marks where the threads wait for each other, so
            # one batch takes them all.
            entries = sum(chunk[2] for chunk in self.held)
            batch_bytes = max(batch_bytes, 16 * (entries + 1))
        return _morva.svd_pass_source(self, mode, dense, col_remap, n_selected, None, None,
                                      cell_depth, idf, scale, n_threads,
                                      batch_bytes=batch_bytes)

    def map_lines(self, function: Callable[[Lines], object], n_threads: int) -> Iterator:
        value_type = np.float32 if self.is_f32 else np.float64

        def block(chunk):
            start, _, _, (data, indices, indptr), label = chunk
            return function(Lines("csr", start,
                                  np.frombuffer(decompress(data, label), dtype=value_type),
                                  np.frombuffer(decompress(indices, label), dtype="<i4"),
                                  np.frombuffer(decompress(indptr, label), dtype="<i4")))

        return map_in_order_streamed(block, self.held, n_threads)


def read_totals(matrix, mask: Optional[np.ndarray], n_threads: int, hold: bool,
                squares: Optional[Callable] = None, log_scale: Optional[float] = None):
    """(per-cell totals over every gene, HeldMatrix of the `mask` genes or None, per-cell sums
    of squares or None) from one read.

    Each total is the sum of the cell's values in stored (gene) order, added one by one from
    zero: the same bits from row chunks or column chunks, however they are cut. The selected
    entries are held only when `hold` and the matrix is read in row chunks: chunk after chunk,
    as they are while those take at most RAW_SHARE of the uncompressed matrix, then
    compressed, and not at all once the held bytes pass HELD_SHARE of it. With `squares`, a
    function of (values, their cells' totals) giving the transformed values, and row chunks,
    each cell's sum of the squares of its selected transformed values, added in stored order.
    With `log_scale` instead, the selected values are normalised to that scale and
    log1p-transformed natively, bit for bit as a pass with TF-IDF arguments (weights 1, the
    totals as depths) transforms them: the held entries are those values (the HeldMatrix is
    marked `transformed`), and the squares come from them too.
    """
    if not matrix.has_row_lines:
        return _totals_from_columns(matrix, n_threads), None, None
    n_rows = matrix.n_rows
    value_bytes = 4 if matrix.is_f32 else 8
    uncompressed = matrix.n_stored * (value_bytes + 4) if hold else 0
    budget, raw_budget = HELD_SHARE * uncompressed, RAW_SHARE * uncompressed
    computes_squares = squares is not None or log_scale is not None
    # Kept columns renumbered; with neither holding nor squares, no entry is kept.
    remap = np.full(matrix.n_cols, -1, dtype=np.int32)
    if hold or computes_squares:
        remap[mask] = np.arange(int(mask.sum()), dtype=np.int32)
    state = {"over": not hold}

    def block(lines: Lines):
        # The totals and the selected entries natively, in one sweep over the chunk (the
        # transform and the squares too, with a log scale).
        indices = lines.indices.astype(np.int32, copy=False)
        indptr = lines.indptr.astype(np.int32, copy=False)
        row_squares = None
        if log_scale is not None:
            totals, kept, cols, kept_ptr, row_squares = _native.select_log_normalised(
                lines.data, indices, indptr, remap, log_scale)
        else:
            totals, kept, cols, kept_ptr = _native.select_entries(lines.data, indices, indptr,
                                                                  remap)
            if squares is not None:
                counts = np.diff(kept_ptr)
                values = squares(kept.astype(np.float64), np.repeat(totals, counts))
                row_squares = np.bincount(np.repeat(np.arange(totals.size), counts),
                                          weights=values * values, minlength=totals.size)
        if state["over"]:
            return lines.start, totals, row_squares, None
        return lines.start, totals, row_squares, (kept, cols, kept_ptr)

    totals = np.zeros(n_rows)
    sums_of_squares = np.zeros(n_rows) if computes_squares else None
    held, used = [], {"raw": 0, "all": 0}
    codec = None
    for start, part, part_squares, entries in matrix.map_lines(block, n_threads):
        totals[start:start + part.size] = part
        if part_squares is not None:
            sums_of_squares[start:start + part.size] = part_squares
        if state["over"] or entries is None:
            continue
        # Decided in chunk order, so that the same chunks are held the same way every time.
        raws = [_little(array) for array in entries]
        size = sum(len(raw) for raw in raws)
        if codec is None and used["raw"] + size <= raw_budget:
            used["raw"] += size
            blobs, label = tuple(raws), "none"
        else:  # this chunk and every later one compressed
            codec = codec or _codec()
            blobs, label = tuple(codec[1](raw) for raw in raws), codec[0]
            size = sum(len(blob) for blob in blobs)
        used["all"] += size
        if used["all"] > budget:
            state["over"] = True  # later chunks only count their totals
            held = []
            continue
        held.append((start, start + part.size, int(entries[2][-1]), blobs, label))
    if state["over"]:
        return totals, None, sums_of_squares
    return (totals, HeldMatrix(n_rows, int(mask.sum()), matrix.is_f32,
                               "none" if codec is None else codec[0], held,
                               transformed=log_scale is not None), sums_of_squares)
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
