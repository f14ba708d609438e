"""The inputs `write_store` takes, each seen as rows read in blocks: an in-memory matrix
(scipy sparse, NumPy, AnnData) or an `.h5ad` file read backed, one block of rows at a time."""

from __future__ import annotations

import os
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
        return self.csr[start:end]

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
                self.indptr = np.asarray(node["indptr"][:], dtype=np.int64)
                self.n_rows, self.n_cols = (int(v) for v in node.attrs["shape"])
        except BaseException:
            self.file.close()
            raise

    def row_nnz(self) -> Optional[np.ndarray]:
        return None if self.sparse is None else np.diff(self.indptr)

    def rows(self, start: int, end: int):
        sp = needs("scipy.sparse", "write_store")
        if self.dense is not None:
            return sp.csr_matrix(np.asarray(self.dense[start:end]))
        lo, hi = int(self.indptr[start]), int(self.indptr[end])
        block = sp.csr_matrix((self.sparse["data"][lo:hi], self.sparse["indices"][lo:hi],
                               self.indptr[start:end + 1] - lo), shape=(end - start, self.n_cols))
        return sorted_csr(block)

    def close(self) -> None:
        self.file.close()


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
