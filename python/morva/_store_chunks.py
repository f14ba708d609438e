"""The chunks of a store write: row blocks cut into row chunks and, through a spill file,
column chunks; their blobs compressed on a pool of threads and inserted by one writer thread in
the order they were handed over, so that reading, compressing and SQLite's inserts overlap."""

from __future__ import annotations

import os
import queue
import tempfile
import threading

import numpy as np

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

    A chunk's region holds one piece per row block that has entries in it, in block order; a
    piece is its rows, then its columns (both int32), then its values, column by column with
    ascending rows. A stable sort of a region by column therefore gives ascending rows in every
    column. Only the pieces' lengths are kept in memory.
    """

    def __init__(self, col_bounds: list, col_nnz: np.ndarray, np_dtype: np.dtype, folder: str):
        self.bounds = col_bounds
        self.np_dtype = np_dtype
        self.n_cols = len(col_nnz)
        self.edges = np.array([s for s, _ in col_bounds] + [col_bounds[-1][1]], dtype=np.int64)
        cum = np.concatenate([[0], np.cumsum(col_nnz, dtype=np.int64)])
        self.count = cum[self.edges[1:]] - cum[self.edges[:-1]]
        self.entry_bytes = 8 + np_dtype.itemsize
        self.base = np.concatenate([[0], np.cumsum(self.count * self.entry_bytes)])
        self.filled = np.zeros(len(col_bounds), dtype=np.int64)
        self.pieces: list = [[] for _ in col_bounds]
        self.file = tempfile.TemporaryFile(dir=folder, prefix=".morva-spill-")

    def add(self, row_start: int, block) -> None:
        """Files the entries of a CSR block of rows starting at `row_start`."""
        if block.nnz == 0:
            return
        csc = block.tocsc()  # a counting sort: rows stay ascending within each column
        ptr = csc.indptr.astype(np.int64, copy=False)
        rows = csc.indices.astype(np.int32)
        rows += np.int32(row_start)
        cols = np.repeat(np.arange(self.n_cols, dtype=np.int32), np.diff(ptr))
        values = np.ascontiguousarray(csc.data, dtype=self.np_dtype)
        cuts = ptr[self.edges]
        fd = self.file.fileno()
        for j in np.flatnonzero(cuts[1:] > cuts[:-1]):
            lo, hi = int(cuts[j]), int(cuts[j + 1])
            offset = int(self.base[j] + self.filled[j] * self.entry_bytes)
            _pwrite_all(fd, [rows[lo:hi], cols[lo:hi], values[lo:hi]], offset)
            self.filled[j] += hi - lo
            self.pieces[j].append(hi - lo)

    def column_chunk(self, j: int) -> tuple:
        """(indptr, rows, values) of column chunk j, rows ascending in every column."""
        total, base = int(self.count[j]), int(self.base[j])
        raw = _pread_all(self.file.fileno(), total * self.entry_bytes, base)
        start, end = self.bounds[j]
        width = end - start
        rows, values, counts, at = [], [], [], 0
        for n in self.pieces[j]:
            rows.append(np.frombuffer(raw, dtype=np.int32, count=n, offset=at))
            cols = np.frombuffer(raw, dtype=np.int32, count=n, offset=at + 4 * n)
            counts.append(np.bincount(cols - np.int32(start), minlength=width))
            values.append(np.frombuffer(raw, dtype=self.np_dtype, count=n, offset=at + 8 * n))
            at += n * self.entry_bytes
        if not counts:
            return (np.zeros(width + 1, dtype=np.int64), np.zeros(0, dtype=np.int32),
                    np.zeros(0, dtype=self.np_dtype))
        # Each piece holds its columns in order, rows ascending in each; a column's entries
        # go piece after piece. So an entry's place is its column's start, plus its column's
        # entries in the pieces before, plus its rank in its piece's run of that column.
        counts = np.stack(counts)  # pieces x columns
        column_start = np.concatenate([[0], np.cumsum(counts.sum(axis=0))])
        before = np.cumsum(counts, axis=0) - counts
        run_start = np.cumsum(counts.ravel()) - counts.ravel()
        shift = (column_start[:-1] + before).ravel() - run_start
        place = np.arange(total, dtype=np.int64)
        place += np.repeat(shift, counts.ravel())
        out_rows = np.empty(total, dtype=np.int32)
        out_rows[place] = _concatenate(rows, np.int32)
        out_values = np.empty(total, dtype=self.np_dtype)
        out_values[place] = _concatenate(values, self.np_dtype)
        return column_start, out_rows, out_values

    def close(self) -> None:
        self.file.close()


def _concatenate(arrays: list, dtype) -> np.ndarray:
    return np.concatenate(arrays) if arrays else np.zeros(0, dtype=dtype)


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


def _pread_all(fd: int, size: int, offset: int) -> bytearray:
    out = bytearray(size)
    view, done = memoryview(out), 0
    while done < size:
        got = os.preadv(fd, [view[done:]], offset + done)
        if got == 0:
            raise OSError(f"the spill file ended after {offset + done} bytes")
        done += got
    return out
