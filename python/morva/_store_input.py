"""The inputs `write_store` takes, each seen as rows read in blocks: an in-memory matrix
(scipy sparse, NumPy, AnnData) or an `.h5ad` file read backed, one block of rows at a time."""

from __future__ import annotations

import os
import sys
from typing import Optional

import numpy as np

from ._anndata import adata_matrix, as_csr, is_anndata, is_path, needs, sorted_csr


class MemoryRows:
    """Rows of a matrix already in memory, as one sorted CSR."""

    def __init__(self, matrix, obs_names=None, var_names=None):
        self.csr = sorted_csr(as_csr(matrix, "write_store"))
        self.n_rows, self.n_cols = self.csr.shape
        self.obs_names, self.var_names = obs_names, var_names

    def row_nnz(self) -> Optional[np.ndarray]:
        return np.diff(self.csr.indptr).astype(np.int64)

    def rows(self, start: int, end: int):
        # Cut by hand: scipy's row slicing silently drops entries whose column lies outside
        # the matrix, which the check read must see and refuse.
        lo, hi = int(self.csr.indptr[start]), int(self.csr.indptr[end])
        return type(self.csr)((self.csr.data[lo:hi].copy(), self.csr.indices[lo:hi].copy(),
                               self.csr.indptr[start:end + 1] - lo),
                              shape=(end - start, self.n_cols))

    def close(self) -> None:
        pass


class H5adRows:
    """Rows of an `.h5ad` matrix (X or a layer), read from the file block by block: only the
    row offsets (8 bytes a row) are held for the whole matrix."""

    def __init__(self, path: str, layer: Optional[str]):
        h5py = needs("h5py", "write_store from an .h5ad file")
        try:
            self.file = h5py.File(path, "r")
        except OSError as error:
            raise ValueError(f"write_store: {path} cannot be read as an .h5ad file: "
                             f"{error}") from None
        try:
            key = "X" if layer is None else f"layers/{layer}"
            if key not in self.file:
                what = "X" if layer is None else f"layer {layer!r}"
                raise ValueError(f"write_store: {path} has no {what}")
            node = self.file[key]
            self.obs_names = _index_of(self.file, "obs")
            self.var_names = _index_of(self.file, "var")
            if isinstance(node, h5py.Dataset):  # dense X
                self.dense = node
                self.sparse = None
                self.n_rows, self.n_cols = node.shape
            else:
                encoding = node.attrs.get("encoding-type", "")
                if isinstance(encoding, bytes):
                    encoding = encoding.decode()
                if encoding != "csr_matrix":
                    raise ValueError(f"write_store: {path} stores {key} as "
                                     f"{encoding or 'an unknown group'}; only CSR or dense "
                                     "matrices are read in row blocks (write it with X as a CSR "
                                     "matrix)")
                self.dense = None
                self.sparse = node
                self.data, self.indices = node["data"], node["indices"]
                self.indptr = np.asarray(node["indptr"][:], dtype=np.int64)
                self.n_rows, self.n_cols = (int(v) for v in node.attrs["shape"])
                self.fd = os.open(path, os.O_RDONLY)
                self.direct_data = DirectRead.of(self.file, self.data, self.fd)
                self.direct_indices = DirectRead.of(self.file, self.indices, self.fd)
        except BaseException:
            self.close()
            raise

    def row_nnz(self) -> Optional[np.ndarray]:
        return None if self.sparse is None else np.diff(self.indptr)

    def rows(self, start: int, end: int):
        sp = needs("scipy.sparse", "write_store")
        if self.dense is not None:
            return sp.csr_matrix(np.asarray(self.dense[start:end]))
        lo, hi = int(self.indptr[start]), int(self.indptr[end])
        data = self.direct_data.read(lo, hi) if self.direct_data else self.data[lo:hi]
        indices = self.direct_indices.read(lo, hi) if self.direct_indices else \
            self.indices[lo:hi]
        block = sp.csr_matrix((data, indices, self.indptr[start:end + 1] - lo),
                              shape=(end - start, self.n_cols))
        return sorted_csr(block)

    def close(self) -> None:
        fd, self.fd = getattr(self, "fd", None), None
        if fd is not None:
            os.close(fd)
        self.file.close()


class DirectRead:
    """Elements of an uncompressed one-dimensional dataset read straight from the file's
    bytes with pread, which lets other threads run meanwhile; HDF5 would copy them through its
    chunk cache with the interpreter lock held. `of` gives one only for a dataset whose bytes
    lie plainly in the file (no filter, no external file, every chunk written, native byte
    order) and whose first and last elements read the same both ways."""

    _SAMPLE = 64

    def __init__(self, fd: int, dtype: np.dtype, n: int, chunk: int, offsets: np.ndarray):
        self.fd, self.dtype, self.n = fd, dtype, n
        self.chunk, self.offsets = chunk, offsets  # elements per run, file offset of each run

    @classmethod
    def of(cls, file, dataset, fd: int) -> Optional["DirectRead"]:
        try:
            return cls._of(file, dataset, fd)
        except (AttributeError, TypeError, ValueError, OSError, RuntimeError):
            return None  # an h5py without these calls, or a layout it cannot tell: HDF5 reads

    @classmethod
    def _of(cls, file, dataset, fd: int) -> Optional["DirectRead"]:
        h5py = needs("h5py", "write_store from an .h5ad file")
        dtype = dataset.dtype
        if dataset.ndim != 1 or dataset.shape[0] == 0 or dtype.kind not in "iufb":
            return None
        if sys.byteorder != "little" or dtype.byteorder not in "<|=":
            return None
        plist = dataset.id.get_create_plist()
        if plist.get_nfilters() != 0 or plist.get_external_count() != 0 or \
                file.id.get_create_plist().get_userblock() != 0:
            return None
        n, layout = dataset.shape[0], plist.get_layout()
        if layout == h5py.h5d.CONTIGUOUS:
            offset = dataset.id.get_offset()
            if offset is None:
                return None
            direct = cls(fd, dtype, n, n, np.array([offset], dtype=np.int64))
        elif layout == h5py.h5d.CHUNKED:
            chunk = int(dataset.chunks[0])
            found = []
            dataset.id.chunk_iter(lambda info: found.append(
                (info.chunk_offset[0], info.byte_offset, info.size, info.filter_mask)))
            table = np.array(found, dtype=np.int64).reshape(-1, 4)
            table = table[np.argsort(table[:, 0], kind="stable")]
            n_chunks = -(-n // chunk)
            if len(table) != n_chunks or \
                    not np.array_equal(table[:, 0], np.arange(n_chunks) * chunk) or \
                    np.any(table[:, 2] != chunk * dtype.itemsize) or np.any(table[:, 3] != 0):
                return None
            direct = cls(fd, dtype, n, chunk, table[:, 1].copy())
        else:
            return None
        sample = min(n, cls._SAMPLE)
        for lo, hi in ((0, sample), (n - sample, n)):
            if direct.read(lo, hi).tobytes() != np.asarray(dataset[lo:hi], dtype=dtype).tobytes():
                return None
        return direct

    def read(self, lo: int, hi: int) -> np.ndarray:
        """Elements [lo, hi) as a new array."""
        out = np.empty(hi - lo, dtype=self.dtype)
        view, size = memoryview(out).cast("B"), self.dtype.itemsize
        at = lo
        while at < hi:
            k = at // self.chunk
            end = min(hi, (k + 1) * self.chunk)
            _pread_into(self.fd, view[(at - lo) * size:(end - lo) * size],
                        int(self.offsets[k]) + (at - k * self.chunk) * size)
            at = end
        return out


def _pread_into(fd: int, view: memoryview, offset: int) -> None:
    done = 0
    while done < view.nbytes:
        got = os.preadv(fd, [view[done:]], offset + done)
        if got == 0:
            raise ValueError("write_store: the .h5ad file ended early (was it changed while "
                             "being read?)")
        done += got


def _index_of(file, group: str):
    node = file.get(group)
    if node is None or "_index" not in node.attrs:
        return None
    column = node.attrs["_index"]
    if isinstance(column, bytes):
        column = column.decode()
    values = node[column]
    if hasattr(values, "asstr"):
        try:
            return np.asarray(values.asstr()[:], dtype=object)
        except TypeError:
            pass
    return np.asarray(values[:]).astype(str).astype(object)


def open_rows(data, layer: Optional[str]):
    """The row reader of any accepted input."""
    if is_path(data):
        path = os.fspath(data)
        if not os.path.exists(path):
            raise ValueError(f"write_store: no such file: {path}")
        return H5adRows(path, layer)
    if is_anndata(data):
        return MemoryRows(adata_matrix(data, layer, "write_store"),
                          np.asarray(data.obs_names, dtype=object),
                          np.asarray(data.var_names, dtype=object))
    if layer is not None:
        raise ValueError("write_store: layer= applies to AnnData and .h5ad input only")
    return MemoryRows(data)
