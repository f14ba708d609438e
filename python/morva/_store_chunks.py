"""The chunks of a store write: row blocks cut into row chunks and, through a spill file,
column chunks; their blobs compressed on a pool of threads and inserted by one writer thread in
the order they were handed over, so that reading, compressing and SQLite's inserts overlap."""

from __future__ import annotations

import os
import queue
import tempfile
import threading

import numpy as np

from . import _native
from ._blobs import BlobPool

TABLES = {"csr": ("matrix_chunks", "row_start", "row_end"),
          "csc": ("matrix_csc_chunks", "col_start", "col_end")}


def raw_view(array: np.ndarray) -> memoryview:
    """The bytes of a contiguous array, without a copy."""
    return memoryview(np.ascontiguousarray(array)).cast("B")


class ChunkWriter:
    """Groups of chunks: their blobs go to the pool at once, and a thread of its own waits for
    them and inserts the chunk rows, group after group. At most `depth` groups wait for it, so
    `submit` blocks while the writer is behind (memory stays bounded)."""

    def __init__(self, conn, pool: BlobPool, matrix_name: str, np_dtype: np.dtype, bar,
                 depth: int = 1):
        self.conn, self.pool, self.matrix_name, self.bar = conn, pool, matrix_name, bar
        self.np_dtype = np_dtype
        self.waiting: queue.Queue = queue.Queue(maxsize=depth)
        self.failure: BaseException | None = None
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="morva-store-writer", daemon=True)
        self.thread.start()

    def submit(self, layout: str, first_idx: int, pieces: list) -> None:
        """pieces: (start, end, indptr, indices, data) of consecutive chunks from `first_idx`."""
        self._raise_failure()
        raws, meta = [], []
        for start, end, indptr, indices, data in pieces:
            indptr = np.asarray(indptr, dtype=np.int64)
            raws += [raw_view(np.asarray(data, dtype=self.np_dtype)),
                     raw_view(np.asarray(indices, dtype="<i4")),
                     raw_view((indptr - indptr[0]).astype("<i4"))]
            meta.append((start, end, int(len(indices))))
        futures = self.pool.submit_all(raws)
        self.waiting.put((layout, first_idx, meta, futures))

    def finish(self) -> None:
        """Waits until every group is inserted; raises the writer's failure."""
        self.waiting.put(None)
        self.thread.join()
        self._raise_failure()

    def abandon(self) -> None:
        """Stops without inserting what is still waiting (the caller rolls back)."""
        if not self.thread.is_alive():
            return
        self.stopping = True
        self.waiting.put(None)
        self.thread.join()

    def _raise_failure(self) -> None:
        if self.failure is not None:
            raise self.failure

    def _run(self) -> None:
        while True:
            item = self.waiting.get()
            if item is None:
                return
            layout, first_idx, meta, futures = item
            if self.stopping or self.failure is not None:
                for future in futures:
                    future.cancel()
                continue
            try:
                self._insert(layout, first_idx, meta, [future.result() for future in futures])
            except BaseException as error:  # handed to the submitting thread
                self.failure = error

    def _insert(self, layout: str, first_idx: int, meta: list, blobs: list) -> None:
        table, start_col, end_col = TABLES[layout]
        rows = [(self.matrix_name, first_idx + i, start, end, nnz, *blobs[3 * i:3 * i + 3],
                 self.pool.codec) for i, (start, end, nnz) in enumerate(meta)]
        self.conn.executemany(
            f"INSERT INTO {table} (matrix_name, chunk_idx, {start_col}, {end_col}, "
            "n_nonzero, data_blob, indices_blob, indptr_blob, compression) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
        self.bar.update(len(meta))


class ColumnSpill:
    """Entries grouped by column chunk in a temporary file, filled row block by row block, so
    that column chunks are built one at a time without the whole matrix in memory.

    A chunk's region holds one piece per row block that has entries in it, in block order: its
    entries by column with ascending rows, either listed (rows, columns, values) or, when the
    chunk has fewer columns than the piece entries, counted (entries per column, rows, values);
    see `_native.column_pieces`. Only each piece's entry count and form are kept in memory.
    """

    def __init__(self, col_bounds: list, col_nnz: np.ndarray, np_dtype: np.dtype, folder: str):
        self.bounds = col_bounds
        self.np_dtype = np_dtype
        self.itemsize = np_dtype.itemsize
        self.edges = np.array([s for s, _ in col_bounds] + [col_bounds[-1][1]], dtype=np.int64)
        self.widths = np.diff(self.edges)
        cum = np.concatenate([[0], np.cumsum(col_nnz, dtype=np.int64)])
        self.count = cum[self.edges[1:]] - cum[self.edges[:-1]]
        self.entry_bytes = 8 + self.itemsize
        # A region holds its chunk's entries listed at most; counted pieces are smaller.
        self.base = np.concatenate([[0], np.cumsum(self.count * self.entry_bytes)])
        self.used = np.zeros(len(col_bounds), dtype=np.int64)
        self.pieces: list = [[] for _ in col_bounds]
        self.file = tempfile.TemporaryFile(dir=folder, prefix=".morva-spill-")
        self.out = self.scratch = np.empty(0, np.uint8)  # a block's pieces, and their scratch

    def add(self, row_start: int, block) -> None:
        """Files the entries of a CSR block of rows starting at `row_start`."""
        if block.nnz == 0:
            return
        values = np.ascontiguousarray(block.data, dtype=self.np_dtype)
        size = block.nnz * self.entry_bytes
        if self.out.size < size:  # kept from block to block: fresh pages cost as much again
            self.out, self.scratch = np.empty(size, np.uint8), np.empty(size, np.uint8)
        entries, counted = _native.column_pieces(
            np.asarray(block.indptr, dtype=np.int64), np.asarray(block.indices, dtype=np.int32),
            values, self.itemsize, row_start, self.edges, self.out, self.scratch)
        sizes = np.where(counted != 0, 4 * self.widths + entries * (4 + self.itemsize),
                         entries * self.entry_bytes)
        starts = np.cumsum(sizes) - sizes
        view = memoryview(self.out)
        fd = self.file.fileno()
        for j in np.flatnonzero(entries):
            at, size = int(starts[j]), int(sizes[j])
            _pwrite_all(fd, [view[at:at + size]], int(self.base[j] + self.used[j]))
            self.used[j] += size
            self.pieces[j].append((int(entries[j]), int(counted[j])))

    def column_chunk(self, j: int) -> tuple:
        """(indptr, rows, values) of column chunk j, rows ascending in every column."""
        raw = _pread_all(self.file.fileno(), int(self.used[j]), int(self.base[j]))
        start, end = self.bounds[j]
        pieces = np.array(self.pieces[j], dtype=np.int64).reshape(-1, 2)
        # Each piece holds its columns in order, rows ascending in each; a column's entries
        # go piece after piece.
        indptr, rows, values = _native.column_chunk(
            raw, pieces[:, 0].copy(), pieces[:, 1].copy(), self.itemsize, start, end - start)
        return (indptr, np.frombuffer(rows, dtype=np.int32),
                np.frombuffer(values, dtype=self.np_dtype))

    def close(self) -> None:
        self.file.close()


def _pwrite_all(fd: int, arrays: list, offset: int) -> None:
    """Writes the arrays one after the other from `offset`."""
    views = [view for view in map(raw_view, arrays) if view.nbytes]
    while views:
        written = os.pwritev(fd, views, offset)
        offset += written
        while views and written >= views[0].nbytes:
            written -= views[0].nbytes
            views.pop(0)
        if views:
            views[0] = views[0][written:]


def _pread_all(fd: int, size: int, offset: int) -> np.ndarray:
    out = np.empty(size, dtype=np.uint8)  # not zeroed first: every byte is read into
    view, done = memoryview(out), 0
    while done < size:
        got = os.preadv(fd, [view[done:]], offset + done)
        if got == 0:
            raise OSError(f"the spill file ended after {offset + done} bytes")
        done += got
    return out
