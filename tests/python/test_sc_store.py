"""morva.write_store / read_store: round trips from every kind of input, stores that the passes
read exactly like the test writer's, deterministic blobs, rejections before any write, and a
write killed half-way that leaves the file as it was."""

import os
import signal
import sqlite3
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import _morva
import morva
from morva.store import store_names

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from child_process import child_env  # noqa: E402
from store_writer import random_counts, write_store as write_reference  # noqa: E402

anndata = pytest.importorskip("anndata")

DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "float32", "float64"]


def counts(n_rows=300, n_cols=170, seed=0):
    return random_counts(n_rows, n_cols, 0.1, seed, max_count=100)


def assert_same(read, expected):
    assert read.format == "csr" and read.shape == expected.shape
    expected = sp.csr_matrix(expected)
    expected.sort_indices()
    np.testing.assert_array_equal(read.indptr, expected.indptr)
    np.testing.assert_array_equal(read.indices, expected.indices)
    np.testing.assert_array_equal(read.data, expected.data)


ROUND_TRIPS = ([(dtype, codec, ("csr", "csc")) for dtype in DTYPES for codec in ("zstd", "lz4")]
               + [(dtype, codec, ("csr", "csc")) for dtype in ("uint8", "float64")
                  for codec in ("zlib", "none")]
               + [("float32", "zstd", ("csr",)), ("int16", "zlib", ("csc",))])


@pytest.mark.parametrize("dtype, codec, layouts", ROUND_TRIPS)
def test_round_trip_every_dtype_codec_and_layout(tmp_path, dtype, codec, layouts):
    matrix = counts().astype(dtype)
    path = tmp_path / "s.db"
    morva.write_store(path, matrix, dtype=dtype, codec=codec, layouts=layouts, chunk_entries=500)
    read = morva.read_store(path)
    assert read.dtype == np.dtype(dtype)
    assert_same(read, matrix)
    rows, cols = np.array([250, 3, 4, 120]), np.array([7, 0, 169])
    assert_same(morva.read_store(path, rows=rows, cols=cols), matrix[rows][:, cols])


def _uneven(n_rows=120, n_cols=60):
    """Empty leading rows and columns, one row longer than a chunk, a run of empty columns."""
    dense = counts(n_rows, n_cols, seed=11).toarray()
    dense[:10] = 0
    dense[:, :5] = 0
    dense[:, 30:45] = 0
    dense[50] = np.arange(1, n_cols + 1)
    return sp.csr_matrix(dense)


@pytest.mark.parametrize("matrix", [
    sp.csr_matrix((30, 20)), _uneven(), counts(200, 1, seed=4), counts(1, 150, seed=4)],
    ids=["empty", "uneven", "one-column", "one-row"])
@pytest.mark.parametrize("chunk_entries", [1, 40, 10**6])
def test_column_chunks_of_uneven_matrices_round_trip(tmp_path, matrix, chunk_entries):
    path = tmp_path / "s.db"
    morva.write_store(path, matrix, layouts=("csc",), chunk_entries=chunk_entries)
    assert_same(morva.read_store(path), matrix)


def _h5ad(tmp_path, matrix, dense=False):
    adata = anndata.AnnData(X=matrix.toarray() if dense else sp.csr_matrix(matrix))
    adata.obs_names = [f"cell{i}" for i in range(matrix.shape[0])]
    adata.var_names = [f"gene{j}" for j in range(matrix.shape[1])]
    adata.layers["raw"] = sp.csr_matrix(matrix * 2)
    path = tmp_path / "in.h5ad"
    adata.write_h5ad(path)
    return path


@pytest.mark.parametrize("kind", ["coo", "csc", "dense", "unsorted", "anndata", "layer",
                                  "h5ad", "h5ad-dense", "h5ad-layer"])
def test_every_kind_of_input_round_trips(tmp_path, kind):
    matrix = counts(seed=3).astype(np.float32)
    expected = matrix * 2 if kind.endswith("layer") else matrix
    layer = "raw" if kind.endswith("layer") else None
    if kind == "coo":
        data = matrix.tocoo()
    elif kind == "csc":
        data = matrix.tocsc()
    elif kind == "dense":
        data = matrix.toarray()
    elif kind == "unsorted":
        data = matrix.copy()
        data.indices, data.data = data.indices[::-1].copy(), data.data[::-1].copy()
        data = sp.csr_matrix((data.data, data.indices, data.indptr), shape=matrix.shape)
        data.has_sorted_indices = False
        expected = sp.csr_matrix(data.toarray())
    elif kind in ("anndata", "layer"):
        data = anndata.AnnData(X=matrix, layers={"raw": matrix * 2})
    else:
        data = _h5ad(tmp_path, matrix, dense=kind == "h5ad-dense")
    path = tmp_path / "s.db"
    morva.write_store(path, data, layer=layer, chunk_entries=700)
    assert_same(morva.read_store(path), expected)
    if kind.startswith("h5ad"):
        names = store_names(path)
        assert list(names["obs"][:2]) == ["cell0", "cell1"] and names["var"][-1] == "gene169"


# How h5py may lay out the arrays of a CSR X: HDF5's own layouts, compressed chunks, the other
# byte order, the values in another dtype; those read straight from the file and those read
# through HDF5 give the same store.
H5_LAYOUTS = {
    "contiguous": dict(),
    "chunked": dict(chunks=(97,)),
    "auto-chunks": dict(chunks=True),
    "edge-chunk": dict(chunks=(1000,)),
    "gzip": dict(chunks=(97,), compression="gzip"),
    "shuffle": dict(chunks=(64,), shuffle=True),
    "big-endian": dict(dtype=">f4"),
    "float64": dict(dtype="<f8"),
    "int64-indices": dict(index_dtype="<i8"),
}


@pytest.mark.parametrize("layout", sorted(H5_LAYOUTS))
def test_h5ad_arrays_in_any_storage_layout_give_the_same_store(tmp_path, layout):
    import h5py

    from morva._store_input import DirectRead

    options = dict(H5_LAYOUTS[layout])
    dtype = options.pop("dtype", "<f4")
    index_dtype = options.pop("index_dtype", "<i4")
    matrix = counts(seed=4).astype(np.float32)
    path = tmp_path / "in.h5ad"
    with h5py.File(path, "w") as file:
        group = file.create_group("X")
        group.attrs["encoding-type"] = "csr_matrix"
        group.attrs["encoding-version"] = "0.1.0"
        group.attrs["shape"] = matrix.shape
        group.create_dataset("data", data=matrix.data.astype(dtype), **options)
        group.create_dataset("indices", data=matrix.indices.astype(index_dtype), **options)
        group.create_dataset("indptr", data=matrix.indptr.astype(np.int64))
    fd = os.open(path, os.O_RDONLY)
    with h5py.File(path, "r") as file:
        direct = DirectRead.of(file, file["X/data"], fd)
        os.close(fd)
        plain = layout in ("contiguous", "chunked", "auto-chunks", "edge-chunk", "float64",
                           "int64-indices")
        assert (direct is not None) == plain
    morva.write_store(tmp_path / "a.db", path, chunk_entries=700, n_threads=2)
    morva.write_store(tmp_path / "b.db", matrix, chunk_entries=700, n_threads=2)
    assert_same(morva.read_store(tmp_path / "a.db"), matrix)
    assert _blobs(tmp_path / "a.db") == _blobs(tmp_path / "b.db")


@pytest.mark.parametrize("mode", ["xb", "xty"])
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_passes_over_a_written_store_equal_the_test_writers(tmp_path, mode, layout):
    matrix = counts(600, 90, seed=5)
    ours, theirs = tmp_path / "ours.db", tmp_path / "theirs.db"
    morva.write_store(ours, matrix, chunk_entries=1000)
    write_reference(theirs, "X", matrix, rows_per_chunk=37, cols_per_chunk=11)
    rng = np.random.default_rng(0)
    dense = rng.standard_normal((90 if mode == "xb" else 600, 4))
    depth = np.asarray(matrix.sum(axis=1)).ravel()
    idf = np.ones(90, dtype=np.float32)
    remap = np.arange(90, dtype=np.int32)
    args = (mode, dense, remap, 90, None, None, depth, idf, 1e4)
    a = _morva.svd_pass(str(ours), "X", *args, layout=layout)
    b = _morva.svd_pass(str(theirs), "X", *args, layout=layout)
    assert a.tobytes() == b.tobytes()


def _blobs(path):
    conn = sqlite3.connect(path)
    try:
        return [conn.execute(f"SELECT * FROM {t} ORDER BY chunk_idx").fetchall()
                for t in ("matrix_chunks", "matrix_csc_chunks")]
    finally:
        conn.close()


@pytest.mark.parametrize("codec", ["zstd", "lz4", "zlib"])
def test_the_same_input_gives_the_same_blobs_with_any_thread_count(tmp_path, codec):
    matrix = counts(500, 200, seed=7)
    stores = []
    for n_threads in (1, 3):
        path = tmp_path / f"t{n_threads}.db"
        morva.write_store(path, matrix, codec=codec, chunk_entries=900, n_threads=n_threads)
        stores.append(_blobs(path))
    assert stores[0] == stores[1] and len(stores[0][0]) > 3


def test_chunks_hold_about_the_target_number_of_entries(tmp_path):
    matrix = counts(400, 100, seed=2)
    path = tmp_path / "s.db"
    morva.write_store(path, matrix, chunk_entries=300)
    conn = sqlite3.connect(path)
    sizes = [n for (n,) in conn.execute("SELECT n_nonzero FROM matrix_chunks")]
    conn.close()
    assert sum(sizes) == matrix.nnz and max(sizes) <= 300 and min(sizes[:-1]) > 250


@pytest.mark.parametrize("matrix, kwargs, message", [
    (sp.csr_matrix(np.array([[1.0, np.nan]])), {}, r"^matrix X: the values hold NaN"),
    (sp.csr_matrix(np.array([[1.0, np.inf]])), {"dtype": "float64"}, r"NaN or infinity"),
    (sp.csr_matrix(np.array([[0.5, 2.0]])), {"dtype": "int32"}, r"^matrix X: dtype int32 cannot"),
    (sp.csr_matrix(np.array([[300.0, 2.0]])), {"dtype": "uint8"}, r"dtype uint8 cannot"),
    (sp.csr_matrix(np.array([[-1, 2]])), {"dtype": "uint16"}, r"dtype uint16 cannot"),
    (sp.csr_matrix(np.array([[0.1, 2.0]])), {}, r"dtype float32 cannot .*float64"),
    (sp.coo_matrix((1, 2**31)), {}, r"^matrix X: shape \(1, 2147483648\) is too large"),
    (sp.csr_matrix(np.eye(2)), {"codec": "brotli"}, r"codec must be one of"),
    (sp.csr_matrix(np.eye(2)), {"dtype": "bool"}, r"dtype must be one of"),
    (sp.csr_matrix(np.eye(2)), {"layouts": ("csr", "coo")}, r"layouts must name"),
    (sp.csr_matrix(np.eye(2)), {"chunk_entries": 0}, r"chunk_entries must be"),
])
def test_rejections_come_before_anything_is_written(tmp_path, matrix, kwargs, message):
    path = tmp_path / "s.db"
    with pytest.raises(ValueError, match=message):
        morva.write_store(path, matrix, **kwargs)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("from_h5ad", [False, True])
@pytest.mark.parametrize("stray", [25, -1])
def test_a_column_index_outside_the_matrix_is_refused(tmp_path, index_dtype, from_h5ad, stray):
    # scipy takes (data, indices, indptr) without looking at the indices' range
    good = counts(50, 20, seed=3)
    indices = good.indices.astype(index_dtype)
    indices[good.indptr[7] + 1] = stray
    matrix = sp.csr_matrix((good.data, indices, good.indptr), shape=good.shape)
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    source = _h5ad(tmp_path / "in", matrix) if from_h5ad else matrix
    with pytest.raises(ValueError, match=rf"^matrix X: row 7 has column index {stray}, "
                                         r"outside its 20 columns"):
        morva.write_store(tmp_path / "out" / "s.db", source, chunk_entries=60, n_threads=2)
    assert os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize("n_threads", [1, 2, 5])
def test_the_first_bad_rows_name_the_error_whatever_the_thread_count(tmp_path, n_threads):
    # Blocks are checked on several threads; the error is the one of the first bad block.
    matrix = counts(400, 50, seed=12).astype(np.float64).tolil()
    matrix[150, 3] = 0.5  # not an int32 ...
    matrix[390, 4] = np.nan  # ... before a NaN further down
    with pytest.raises(ValueError, match=r"^matrix X: dtype int32 cannot"):
        morva.write_store(tmp_path / "s.db", matrix.tocsr(), dtype="int32", chunk_entries=100,
                          n_threads=n_threads)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("existing", [False, True])
@pytest.mark.parametrize("bad, message", [
    (np.nan, r"^matrix new: the values hold NaN"),
    (0.5, r"^matrix new: dtype int32 cannot"),
])
def test_a_bad_value_in_the_last_rows_of_an_h5ad_leaves_nothing(tmp_path, existing, bad, message):
    # The values are checked in a read of their own before the matrix is written: a bad one
    # in the last block leaves no file, temporary or spill, and an existing file as it was.
    path = tmp_path / "s.db"
    old = counts(40, 30, seed=9)
    if existing:
        morva.write_store(path, old, matrix_name="old")
    matrix = counts(600, 80, seed=5).tolil()
    matrix[599, 3] = bad
    source = _h5ad(tmp_path, matrix.tocsr())
    before = sorted(os.listdir(tmp_path))
    contents = path.read_bytes() if existing else None
    with pytest.raises(ValueError, match=message):
        morva.write_store(path, source, matrix_name="new", dtype="int32" if bad == 0.5 else
                          "float32", chunk_entries=500, n_threads=2)
    assert sorted(os.listdir(tmp_path)) == before
    if existing:
        assert path.read_bytes() == contents
        assert_same(morva.read_store(path, "old"), old)


def test_an_existing_matrix_needs_overwrite(tmp_path):
    path = tmp_path / "s.db"
    first, second = counts(50, 20, seed=1), counts(60, 20, seed=2)
    morva.write_store(path, first, matrix_name="m")
    before = path.read_bytes()
    with pytest.raises(ValueError, match=r"^matrix m already exists in .*overwrite=True"):
        morva.write_store(path, second, matrix_name="m")
    assert path.read_bytes() == before
    morva.write_store(path, second, matrix_name="m", overwrite=True)
    assert_same(morva.read_store(path, "m"), second)
    morva.write_store(path, first, matrix_name="other")
    assert_same(morva.read_store(path, "m"), second)
    assert _morva.svd_layout(str(path), "other", True)[3:] == (50, 20)


_KILLED_WRITER = """
import sys, time
import scipy.sparse as sp
import morva._blobs as blobs
calls = []
original = blobs.BlobPool.submit_all
def slow(self, raws):
    calls.append(1)
    if len(calls) == 4:  # some chunks are in, the matrix is not complete
        print("writing", flush=True)
        time.sleep(600)
    return original(self, raws)
blobs.BlobPool.submit_all = slow
import morva
matrix = sp.random(2000, 300, density=0.1, format="csr", random_state=1) * 100
morva.write_store(sys.argv[1], matrix.astype("float32").floor(), matrix_name="new",
                  chunk_entries=2000, n_threads=1)
"""


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT])
@pytest.mark.parametrize("existing", [True, False])
def test_a_write_stopped_half_way_leaves_the_file_as_it_was(tmp_path, existing, stop):
    import subprocess

    path = tmp_path / "s.db"
    old = counts(40, 30, seed=9)
    if existing:
        morva.write_store(path, old, matrix_name="old")
    python_dir = Path(morva.__file__).resolve().parents[1]
    child = subprocess.Popen([sys.executable, "-c", _KILLED_WRITER, str(path)],
                             stdout=subprocess.PIPE, text=True,
                             env=child_env([python_dir]))
    try:
        assert child.stdout.readline().strip() == "writing"
        child.send_signal(stop)
        # Ctrl-C unwinds the writer thread and the compressing pool; no hang.
        child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -stop  # an uncaught KeyboardInterrupt ends by SIGINT too
    if stop == signal.SIGINT:  # unwound: no temporary file, log or spill is left behind
        assert sorted(p.name for p in tmp_path.iterdir()) == (["s.db"] if existing else [])
    if not existing:
        assert not path.exists()
        return
    for snapshot in (True, False):  # what the passes see, immutable or not
        assert _morva.svd_layout(str(path), "old", snapshot)[3:] == (40, 30)
        with pytest.raises(ValueError, match=r"^matrix new: "):
            _morva.svd_layout(str(path), "new", snapshot)
    assert_same(morva.read_store(path, "old"), old)
    with pytest.raises(ValueError, match=r"^matrix new not found"):
        morva.read_store(path, "new")


@pytest.mark.parametrize("existing", [True, False])
def test_a_failure_in_a_compressing_thread_reaches_the_caller_and_leaves_the_file(
        tmp_path, monkeypatch, existing):
    import morva._blobs as blobs

    path = tmp_path / "s.db"
    old = counts(40, 30, seed=9)
    if existing:
        morva.write_store(path, old, matrix_name="old")
    before = sorted(os.listdir(tmp_path))
    calls = []
    real = blobs.compressor

    def failing(codec, level):
        compress = real(codec, level)

        def maybe(raw):
            calls.append(1)
            if len(calls) == 20:  # a few groups are in, in both layouts' worth of chunks
                raise OSError("no space left on the device")
            return compress(raw)
        return maybe

    monkeypatch.setattr(blobs, "compressor", failing)
    with pytest.raises(OSError, match="no space left"):
        morva.write_store(path, counts(500, 200, seed=2), matrix_name="new", chunk_entries=900,
                          n_threads=2)
    assert sorted(os.listdir(tmp_path)) == before
    if existing:
        assert_same(morva.read_store(path, "old"), old)
        with pytest.raises(ValueError, match=r"^matrix new not found"):
            morva.read_store(path, "new")
        conn = sqlite3.connect(path)
        try:  # the write-ahead log of the attempt is gone with it
            assert conn.execute("PRAGMA journal_mode").fetchone() == ("delete",)
        finally:
            conn.close()


@pytest.mark.parametrize("module, data, extra", [
    ("h5py", "in.h5ad", r"needs h5py; install it with: pip install morva\[anndata\]"),
    ("zstandard", None, r"needs zstandard; install it with: pip install morva\[store\]"),
])
def test_a_missing_optional_library_names_the_extra(tmp_path, monkeypatch, module, data, extra):
    (tmp_path / "in.h5ad").write_bytes(b"")
    monkeypatch.setitem(sys.modules, module, None)  # makes its import fail
    source = str(tmp_path / data) if data else counts(5, 5)
    with pytest.raises(ImportError, match=extra):
        morva.write_store(tmp_path / "s.db", source)
    assert not (tmp_path / "s.db").exists()
