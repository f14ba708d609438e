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
                 depth: int = 2):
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

    A chunk's region holds its rows, then its columns (both int32), then its values, each in
    the order the blocks came (row blocks ascending, and within a block column by column with
    ascending rows). A stable sort by column therefore gives ascending rows in every column.
    """

    def __init__(self, col_bounds: list, col_nnz: np.ndarray, np_dtype: np.dtype, folder: str):
        self.bounds = col_bounds
        self.np_dtype = np_dtype
        self.n_cols = len(col_nnz)
        self.edges = np.array([s for s, _ in col_bounds] + [col_bounds[-1][1]], dtype=np.int64)
        cum = np.concatenate([[0], np.cumsum(col_nnz, dtype=np.int64)])
        self.count = cum[self.edges[1:]] - cum[self.edges[:-1]]
        entry_bytes = 8 + np_dtype.itemsize
        self.base = np.concatenate([[0], np.cumsum(self.count * entry_bytes)])
        self.filled = np.zeros(len(col_bounds), dtype=np.int64)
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
        values = np.asarray(csc.data, dtype=self.np_dtype)
        cuts = ptr[self.edges]
        fd = self.file.fileno()
        item = self.np_dtype.itemsize
        for j in np.flatnonzero(cuts[1:] > cuts[:-1]):
            lo, hi = int(cuts[j]), int(cuts[j + 1])
            at, total, base = int(self.filled[j]), int(self.count[j]), int(self.base[j])
            _pwrite_all(fd, rows[lo:hi], base + 4 * at)
            _pwrite_all(fd, cols[lo:hi], base + 4 * total + 4 * at)
            _pwrite_all(fd, values[lo:hi], base + 8 * total + item * at)
            self.filled[j] += hi - lo

    def column_chunk(self, j: int) -> tuple:
        """(indptr, rows, values) of column chunk j, rows ascending in every column."""
        total, base = int(self.count[j]), int(self.base[j])
        raw = _pread_all(self.file.fileno(), total * (8 + self.np_dtype.itemsize), base)
        rows = np.frombuffer(raw, dtype=np.int32, count=total)
        cols = np.frombuffer(raw, dtype=np.int32, count=total, offset=4 * total)
        values = np.frombuffer(raw, dtype=self.np_dtype, count=total, offset=8 * total)
        start, end = self.bounds[j]
        local = cols - np.int32(start)
        order = np.argsort(_narrow(local, end - start), kind="stable")
        indptr = np.concatenate([[0], np.cumsum(np.bincount(local, minlength=end - start))])
        return indptr, rows[order], values[order]

    def close(self) -> None:
        self.file.close()


def _narrow(keys: np.ndarray, bound: int) -> np.ndarray:
    """Keys in [0, bound) as the narrowest unsigned type: NumPy's stable sort of 16-bit keys
    is a radix sort, linear in their number."""
    if bound <= 1 << 16:
        return keys.astype(np.uint16)
    return keys


def _pwrite_all(fd: int, array: np.ndarray, offset: int) -> None:
    view = raw_view(array)
    while view:
        written = os.pwrite(fd, view, offset)
        view, offset = view[written:], offset + written


def _pread_all(fd: int, size: int, offset: int) -> bytearray:
    out = bytearray(size)
    view, done = memoryview(out), 0
    while done < size:
        got = os.preadv(fd, [view[done:]], offset + done)
        if got == 0:
            raise OSError(f"the spill file ended after {offset + done} bytes")
        done += got
    return out
