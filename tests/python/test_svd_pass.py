"""The sparse pass over chunked stores: svd_pass (reads the store), svd_pass_source (chunks
handed over by a Python source) and svd_layout, held against a NumPy reference that adds in the
same order, so results must agree to the bit."""

import sqlite3
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import _morva

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from store_writer import (  # noqa: E402
    CODECS,
    DTYPES,
    StoreChunkSource,
    insert_chunk,
    insert_meta,
    create_schema,
    random_counts,
    write_store,
)
from svd_reference import reference_pass  # noqa: E402

K = 5


def same_bytes(a, b):
    assert a.dtype == b.dtype == np.float64
    assert a.shape == b.shape
    assert a.tobytes() == b.tobytes()


def raises_internal(call, text):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "InternalFailure", repr(info.value)
    assert text in str(info.value)
    return info.value


def dense_for(mode, n_selected, n_out, seed=0):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n_selected if mode == "xb" else n_out, K))


# ---------------------------------------------------------------------------------------------
# Selections: every column and row; a subset of columns; a subset of rows.

def selection(kind, n_rows, n_cols, seed=3):
    rng = np.random.default_rng(seed)
    col_remap = np.arange(n_cols, dtype=np.int32)
    row_map = None
    n_selected, n_out = n_cols, None
    if kind in ("cols", "both"):
        keep = rng.random(n_cols) < 0.6
        col_remap = np.where(keep, np.cumsum(keep) - 1, -1).astype(np.int32)
        n_selected = int(keep.sum())
    if kind in ("rows", "both"):
        keep = rng.random(n_rows) < 0.5
        row_map = np.where(keep, np.cumsum(keep) - 1, -1).astype(np.int32)
        n_out = int(keep.sum())
    return col_remap, n_selected, row_map, n_out


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    path = tmp_path_factory.mktemp("svd") / "store.db"
    matrix = random_counts(400, 300, 0.03, seed=1)
    write_store(path, "counts", matrix, dtype="float32", codec="zstd", rows_per_chunk=37,
                cols_per_chunk=23)
    return path, matrix


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("mode", ["xb", "xty"])
@pytest.mark.parametrize("kind", ["all", "cols", "rows", "both"])
@pytest.mark.parametrize("with_tfidf", [False, True])
def test_matches_reference(store, layout, mode, kind, with_tfidf):
    path, matrix = store
    n_rows, n_cols = matrix.shape
    col_remap, n_selected, row_map, n_out = selection(kind, n_rows, n_cols)
    dense = dense_for(mode, n_selected, n_out if n_out is not None else n_rows)
    extra = {}
    if with_tfidf:
        rng = np.random.default_rng(7)
        depth = rng.uniform(0.2, 40.0, n_rows)
        depth[::17] = np.nan  # counts as 1.0
        extra = dict(cell_depth=depth, idf=rng.uniform(0.1, 3.0, n_cols).astype(np.float32),
                     scale=123.5)
    got = _morva.svd_pass(str(path), "counts", mode, dense, col_remap, n_selected,
                          row_map=row_map, n_out_rows=n_out, layout=layout, **extra)
    expected = reference_pass(matrix, "float32", mode, dense, col_remap, n_selected,
                              row_map=row_map, n_out_rows=n_out, **extra)
    same_bytes(got, expected)


@pytest.mark.parametrize("dtype", list(DTYPES))
def test_every_dtype(tmp_path, dtype):
    matrix = random_counts(90, 70, 0.08, seed=2, max_count=100)
    if dtype == "int64":
        matrix.data[::7] = 2.0 ** 53 + 1  # rounds to the float32 2^53
    elif dtype.startswith("float"):
        matrix.data = matrix.data / 7.0  # values that float32 rounds
    path = tmp_path / "s.db"
    write_store(path, "m", matrix, dtype=dtype, codec="lz4", rows_per_chunk=11, cols_per_chunk=9)
    rng = np.random.default_rng(5)
    tfidf = dict(cell_depth=rng.uniform(0.5, 30.0, 90), idf=rng.uniform(0.1, 2.0, 70)
                 .astype(np.float32), scale=1e4)
    col_remap = np.arange(70, dtype=np.int32)
    # int types use the 32-bit TF-IDF formula, float64 the 64-bit one.
    for layout in ("csr", "csc"):
        for mode in ("xb", "xty"):
            dense = dense_for(mode, 70, 90)
            for extra in ({}, tfidf):
                got = _morva.svd_pass(str(path), "m", mode, dense, col_remap, 70, layout=layout,
                                      **extra)
                same_bytes(got, reference_pass(matrix, dtype, mode, dense, col_remap, 70,
                                               **extra))


@pytest.mark.parametrize("codec", list(CODECS))
def test_every_compression(tmp_path, codec):
    matrix = random_counts(80, 60, 0.1, seed=4)
    path = tmp_path / "s.db"
    write_store(path, "m", matrix, dtype="float64", codec=codec, rows_per_chunk=13,
                cols_per_chunk=17)
    col_remap = np.arange(60, dtype=np.int32)
    for layout in ("csr", "csc"):
        dense = dense_for("xb", 60, 80)
        got = _morva.svd_pass(str(path), "m", "xb", dense, col_remap, 60, layout=layout)
        same_bytes(got, reference_pass(matrix, "float64", "xb", dense, col_remap, 60))
        with StoreChunkSource(path, "m") as source:
            same_bytes(got, _morva.svd_pass_source(source, "xb", dense, col_remap, 60,
                                                   layout=layout))


# ---------------------------------------------------------------------------------------------
# The same bits whatever the threads, block size, batch size, reader and opening mode.

@pytest.fixture(scope="module")
def big_store(tmp_path_factory):
    # Big enough for many blocks, chunks and batches: 2400 x 1800 with about 65,000 entries.
    path = tmp_path_factory.mktemp("svd big") / "big store.db"  # spaces in the path
    matrix = random_counts(2400, 1800, 0.015, seed=11)
    write_store(path, "big", matrix, dtype="float32", codec="zstd", rows_per_chunk=97,
                cols_per_chunk=61)
    return path, matrix


@pytest.mark.slow
@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("mode", ["xb", "xty"])
def test_identical_for_threads_blocks_batches_and_readers(big_store, layout, mode):
    path, matrix = big_store
    n_rows, n_cols = matrix.shape
    col_remap, n_selected, row_map, n_out = selection("both", n_rows, n_cols, seed=9)
    dense = dense_for(mode, n_selected, n_out)
    common = dict(row_map=row_map, n_out_rows=n_out, layout=layout)
    expected = reference_pass(matrix, "float32", mode, dense, col_remap, n_selected,
                              row_map=row_map, n_out_rows=n_out)
    results = []
    for n_threads in (1, 2, 7):
        for block_rows, batch_bytes in ((0, 0), (1, 16)):
            for snapshot in (False, True):
                results.append(_morva.svd_pass(
                    str(path), "big", mode, dense, col_remap, n_selected, n_threads=n_threads,
                    block_rows=block_rows, batch_bytes=batch_bytes, snapshot=snapshot,
                    **common))
            with StoreChunkSource(path, "big") as source:
                results.append(_morva.svd_pass_source(
                    source, mode, dense, col_remap, n_selected, n_threads=n_threads,
                    block_rows=block_rows, batch_bytes=batch_bytes, **common))
    for got in results:
        same_bytes(got, expected)


def test_fortran_order_dense_is_used_as_its_values(store):
    path, matrix = store
    col_remap = np.arange(300, dtype=np.int32)
    dense = np.asfortranarray(dense_for("xb", 300, 400))
    got = _morva.svd_pass(str(path), "counts", "xb", dense, col_remap, 300)
    same_bytes(got, reference_pass(matrix, "float32", "xb", dense, col_remap, 300))


# ---------------------------------------------------------------------------------------------
# Edge cases of selection and TF-IDF.

def test_tfidf_is_off_unless_both_arrays_are_given(store):
    path, matrix = store
    col_remap = np.arange(300, dtype=np.int32)
    dense = dense_for("xb", 300, 400)
    plain = _morva.svd_pass(str(path), "counts", "xb", dense, col_remap, 300)
    for extra in (dict(cell_depth=np.full(400, 3.0)),
                  dict(cell_depth=np.empty(0), idf=np.ones(7, dtype=np.float32))):
        same_bytes(_morva.svd_pass(str(path), "counts", "xb", dense, col_remap, 300, **extra),
                   plain)
    # A depth of 0.5 acts as 1.0.
    idf = np.ones(300, dtype=np.float32)
    half = _morva.svd_pass(str(path), "counts", "xb", dense, col_remap, 300,
                           cell_depth=np.full(400, 0.5), idf=idf)
    one = _morva.svd_pass(str(path), "counts", "xb", dense, col_remap, 300,
                          cell_depth=np.full(400, 1.0), idf=idf)
    same_bytes(half, one)


@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_nothing_selected_gives_zeros(store, layout):
    path, _ = store
    none = np.full(300, -1, dtype=np.int32)
    got = _morva.svd_pass(str(path), "counts", "xb", np.zeros((0, K)), none, 0, layout=layout)
    same_bytes(got, np.zeros((400, K)))
    got = _morva.svd_pass(str(path), "counts", "xb", np.zeros((4, K)), none, 4, layout=layout)
    same_bytes(got, np.zeros((400, K)))
    got = _morva.svd_pass(str(path), "counts", "xty", np.zeros((400, 0)),
                          np.arange(300, dtype=np.int32), 300, layout=layout)
    assert got.shape == (300, 0)


# ---------------------------------------------------------------------------------------------
# Messages of bad arguments, in the order they are checked.

@pytest.mark.parametrize(
    "change, message",
    [
        (dict(col_remap=np.zeros(299, dtype=np.int32)),
         "col_remap has 299 entries, matrix has 300 columns"),
        (dict(row_map=np.zeros(399, dtype=np.int32)),
         "row_map has 399 entries, matrix has 400 rows"),
        (dict(cell_depth=np.ones(400), idf=np.ones(299, dtype=np.float32)),
         "cell_depth / idf length mismatch"),
        (dict(cell_depth=np.ones(3), idf=np.ones(300, dtype=np.float32)),
         "cell_depth / idf length mismatch"),
        (dict(mode="XB"), "mode must be 'xb' or 'xty', got \"XB\""),
        (dict(mode='x"b'), "mode must be 'xb' or 'xty', got \"x\\\"b\""),
        (dict(dense=np.zeros((299, K))), "dense has 299 rows, expected 300"),
        (dict(mode="xty"), "dense has 300 rows, expected 400"),
        (dict(mode="xty", dense=np.zeros((400, K)), n_out_rows=12),
         "dense has 400 rows, expected 12"),
        (dict(layout="CSR"), 'layout must be auto, csr or csc, got "CSR"'),
        # The first failing check wins.
        (dict(col_remap=np.zeros(1, dtype=np.int32), mode="bad"),
         "col_remap has 1 entries, matrix has 300 columns"),
    ],
)
def test_argument_errors(store, change, message):
    path, _ = store
    args = dict(mode="xb", dense=np.zeros((300, K)), col_remap=np.arange(300, dtype=np.int32),
                n_selected=300)
    args.update(change)
    with pytest.raises(ValueError) as info:
        _morva.svd_pass(str(path), "counts", **args)
    assert str(info.value) == message
    with StoreChunkSource(path, "counts") as source, pytest.raises(ValueError) as info:
        _morva.svd_pass_source(source, **args)
    assert str(info.value) == message


def test_non_contiguous_arrays_are_refused(store):
    path, _ = store
    col_remap = np.arange(600, dtype=np.int32)[::2]
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _morva.svd_pass(str(path), "counts", "xb", np.zeros((300, K)), col_remap, 300)
    with pytest.raises(TypeError, match="not an instance of 'ndarray'"):
        _morva.svd_pass(str(path), "counts", "xb", np.zeros((300, K)),
                        np.arange(300, dtype=np.int64), 300)


def test_unsorted_selection_is_an_internal_failure(store):
    path, _ = store
    col_remap = np.arange(300, dtype=np.int32)[::-1].copy()  # numbers kept columns backwards
    for layout in ("csr", "csc"):
        raises_internal(lambda: _morva.svd_pass(str(path), "counts", "xty", np.zeros((400, K)),
                                                col_remap, 300, layout=layout), "output row")


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize(
    "mode, maps, text",
    [
        # The last kept column's dense row (xb) or output row (xty) is one past the end.
        ("xb", dict(n_selected=299), "out of range"),
        ("xty", dict(n_selected=299), "output row"),
        # The same for the last kept row.
        ("xty", dict(row_map=np.arange(400, dtype=np.int32), n_out_rows=399), "out of range"),
        ("xb", dict(row_map=np.arange(400, dtype=np.int32), n_out_rows=399), "output row"),
    ],
)
def test_maps_past_the_dense_input_or_output_are_internal_failures(store, layout, mode, maps,
                                                                    text):
    path, _ = store
    args = dict(col_remap=np.arange(300, dtype=np.int32), n_selected=300, layout=layout)
    args.update(maps)
    rows = args["n_selected"] if mode == "xb" else args.get("n_out_rows", 400)
    raises_internal(lambda: _morva.svd_pass(str(path), "counts", mode, np.zeros((rows, K)),
                                            **args), text)


# ---------------------------------------------------------------------------------------------
# Stores that are missing, malformed or corrupt.

def small_matrix():
    return sp.csr_matrix(np.array([[1.0, 0, 2.0], [0, 3.0, 0], [4.0, 0, 5.0]]))


def call_pass(path, name="m", layout="auto", **extra):
    return _morva.svd_pass(str(path), name, "xb", np.ones((3, 2)), np.arange(3, dtype=np.int32),
                           3, layout=layout, **extra)


def test_store_that_cannot_be_read(tmp_path):
    missing = tmp_path / "no such dir" / "x.db"
    with pytest.raises(ValueError, match=r"^open .*no such dir/x\.db: "):
        call_pass(missing)
    with pytest.raises(ValueError, match=r"^open .*x\.db: "):
        _morva.svd_layout(str(missing), "m")
    not_sqlite = tmp_path / "text.db"
    not_sqlite.write_text("this is not a database, just some text\n" * 50)
    for call in (lambda: call_pass(not_sqlite), lambda: _morva.svd_layout(str(not_sqlite), "m")):
        with pytest.raises(ValueError, match=r"^matrix m: "):
            call()
    path = tmp_path / "s.db"
    write_store(path, "m", small_matrix(), rows_per_chunk=2, cols_per_chunk=None)
    with pytest.raises(ValueError, match=r"^matrix other: "):
        call_pass(path, "other")
    with pytest.raises(ValueError, match=r"^matrix other: "):
        _morva.svd_layout(str(path), "other")
    with pytest.raises(ValueError) as info:
        call_pass(path, layout="csc")
    assert str(info.value) == "matrix m has no column chunks"


def test_svd_layout(tmp_path):
    path = tmp_path / "s.db"
    write_store(path, "wide", sp.random(5, 9, 0.5, format="csr"))
    write_store(path, "tall", sp.random(9, 5, 0.5, format="csr"))
    write_store(path, "rows", sp.random(3, 5, 0.5, format="csr"), cols_per_chunk=None)
    conn = sqlite3.connect(path)
    with conn:
        insert_meta(conn, "nothing", 4, 4, "float32", None, None)
    conn.close()
    assert _morva.svd_layout(str(path), "wide") == ("csc", True, True, 5, 9)
    assert _morva.svd_layout(str(path), "tall", snapshot=False) == ("csr", True, True, 9, 5)
    assert _morva.svd_layout(str(path), "rows") == ("csr", True, False, 3, 5)
    with pytest.raises(ValueError) as info:
        _morva.svd_layout(str(path), "nothing")
    assert str(info.value) == "matrix nothing has no chunks in either layout"


def store_with_chunk(tmp_path, data, indices, indptr, label="none", dtype="float32", n_nonzero=2):
    path = tmp_path / "bad.db"
    conn = sqlite3.connect(path)
    create_schema(conn)
    with conn:
        insert_meta(conn, "m", 3, 3, dtype, 1, 0)
        insert_chunk(conn, "csr", "m", 4, 0, 3, n_nonzero, data, indices, indptr, label)
    conn.close()
    return path


def i32(*values):
    return np.asarray(values, dtype="<i4").tobytes()


def f32(*values):
    return np.asarray(values, dtype="<f4").tobytes()


GOOD = (f32(1, 2), i32(0, 2), i32(0, 1, 1, 2))


def test_a_good_hand_made_chunk(tmp_path):
    got = call_pass(store_with_chunk(tmp_path, *GOOD))
    same_bytes(got, np.array([[1.0, 1.0], [0.0, 0.0], [2.0, 2.0]]))


@pytest.mark.parametrize(
    "blobs, label, dtype, message",
    [
        ((None, GOOD[1], GOOD[2]), "none", "float32", "chunk 4: "),
        ((GOOD[0], GOOD[1], None), "none", "float32", "chunk 4: "),
        ((GOOD[0], GOOD[1], "text"), "none", "float32", "chunk 4: "),
        (GOOD, None, "float32", "chunk 4: "),
        (GOOD, "none", "bool", 'unsupported matrix dtype "bool"'),
    ],
    ids=["null data", "null indptr", "text indptr", "null label", "dtype"],
)
def test_chunk_read_errors(tmp_path, blobs, label, dtype, message):
    path = store_with_chunk(tmp_path, *blobs, label=label, dtype=dtype)
    with pytest.raises(ValueError) as info:
        call_pass(path)
    assert str(info.value).startswith(message)
    if not message.startswith("chunk"):
        assert str(info.value) == message


def lz4_blob(raw, declared=None):
    import lz4.block
    blob = lz4.block.compress(raw, store_size=True)
    if declared is not None:
        blob = int(declared).to_bytes(4, "little") + blob[4:]
    return blob


def corrupt_cases():
    import zlib
    import zstandard
    raw = f32(*range(64))
    zstd_blob = zstandard.ZstdCompressor(write_content_size=True).compress(raw)
    zstd_nosize = zstandard.ZstdCompressor(write_content_size=False).compress(raw)
    # A frame header that declares 2^40 bytes of content.
    huge_zstd = zstandard.ZstdCompressor(write_content_size=True).compress(b"\0" * 100)
    zlib_blob = zlib.compress(raw)
    return [
        ("LZ4", raw, "Unsupported compression: LZ4 (supported: lz4, zstd, zlib, none)"),
        ("zstd", zstd_blob[: len(zstd_blob) // 2], "zstd decompression failed"),
        ("zstd", zstd_nosize[:-3], "zstd decompression failed"),
        ("zstd", b"\x28\xb5\x2f\xfd" + b"\xff" * 40, "zstd decompression failed"),
        ("zlib", zlib_blob[:-6], "zlib decompression failed"),
        ("zlib", b"\x78\x9c" + b"garbage!" * 8, "zlib decompression failed"),
        ("lz4", b"\x01\x02", "LZ4 decompression failed"),
        ("lz4", lz4_blob(raw)[:-10], "lz4 decompression failed"),
        ("lz4", lz4_blob(raw, declared=len(raw) + 64), "decompressed size disagrees"),
        ("lz4", lz4_blob(raw, declared=0xFFFFFFFC), ""),
        ("zstd", huge_zstd[:4] + bytes([huge_zstd[4] | 0xC0]) + (1 << 40).to_bytes(8, "little")
         + huge_zstd[6:], ""),
    ]


@pytest.mark.parametrize("label, blob, text", corrupt_cases(),
                         ids=["label", "zstd cut", "zstd frames cut", "zstd garbage", "zlib cut",
                              "zlib garbage", "lz4 short", "lz4 cut", "lz4 size", "lz4 huge",
                              "zstd huge"])
def test_corrupt_blobs_are_internal_failures(tmp_path, label, blob, text):
    path = store_with_chunk(tmp_path, blob, i32(0, 2), i32(0, 1, 1, 2), label=label)
    try:
        call_pass(path)
    except MemoryError:
        assert text == ""  # an absurd declared size may also end as MemoryError
        return
    except BaseException as error:  # noqa: BLE001
        assert type(error).__name__ == "InternalFailure", repr(error)
        assert text in str(error)
        return
    pytest.fail("a corrupt blob was accepted")


@pytest.mark.parametrize(
    "indices, indptr, text",
    [
        (i32(0, 3), i32(0, 1, 1, 2), "out of range"),       # column 3 of 3
        (i32(0, -1), i32(0, 1, 1, 2), "out of range"),
        (i32(0, 2), i32(0, 9, 9, 2), "out of range"),       # an inner offset past the entries
        (i32(0, 2), i32(0, 2, 1, 2), "indptr decreases"),
    ],
    ids=["column", "negative", "offset", "decreasing"],
)
def test_indices_and_offsets_outside_their_arrays(tmp_path, indices, indptr, text):
    path = store_with_chunk(tmp_path, f32(1, 2), indices, indptr)
    for layout_mode in ("xb", "xty"):
        raises_internal(lambda: _morva.svd_pass(str(path), "m", layout_mode, np.ones((3, 2)),
                                                np.arange(3, dtype=np.int32), 3), text)


LOCK_HOLDER = textwrap.dedent("""
    import sqlite3, sys, time
    conn = sqlite3.connect(sys.argv[1], isolation_level=None)
    conn.execute("BEGIN EXCLUSIVE")
    print("locked", flush=True)
    sys.stdin.readline()
    time.sleep(float(sys.argv[2]))
    conn.execute("COMMIT")
""")


def test_locked_store(tmp_path):
    path = tmp_path / "locked.db"
    matrix = random_counts(50, 40, 0.2, seed=3)
    write_store(path, "m", matrix, rows_per_chunk=7, cols_per_chunk=None)
    col_remap = np.arange(40, dtype=np.int32)
    dense = dense_for("xb", 40, 50)
    expected = reference_pass(matrix, "float32", "xb", dense, col_remap, 40)
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(path), "0.5"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        # Snapshot mode takes no lock at all: it reads while the writer holds its lock.
        same_bytes(_morva.svd_pass(str(path), "m", "xb", dense, col_remap, 40, snapshot=True),
                   expected)
        assert _morva.svd_layout(str(path), "m") == ("csr", True, False, 50, 40)
        # The normal mode waits for the writer (busy timeout) instead of failing.
        holder.stdin.write("go\n")
        holder.stdin.flush()
        same_bytes(_morva.svd_pass(str(path), "m", "xb", dense, col_remap, 40), expected)
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0


def test_null_weights_and_sparse_chunk_numbers(tmp_path):
    # n_nonzero NULL counts as 0 for planning (one batch) but every chunk is still read; chunk
    # numbers need not be consecutive and rows need not be inserted in chunk order.
    matrix = random_counts(60, 50, 0.1, seed=8)
    path = tmp_path / "s.db"
    write_store(path, "m", matrix, rows_per_chunk=7, cols_per_chunk=6, null_n_nonzero=True,
                insert_reversed=True, row_chunk_ids=[3 * i + 5 for i in range(9)],
                col_chunk_ids=[i * i for i in range(9)])
    col_remap = np.arange(50, dtype=np.int32)
    for layout in ("csr", "csc"):
        for mode in ("xb", "xty"):
            dense = dense_for(mode, 50, 60)
            expected = reference_pass(matrix, "float32", mode, dense, col_remap, 50)
            same_bytes(_morva.svd_pass(str(path), "m", mode, dense, col_remap, 50, layout=layout,
                                       batch_bytes=16), expected)
            with StoreChunkSource(path, "m") as source:
                same_bytes(_morva.svd_pass_source(source, mode, dense, col_remap, 50,
                                                  layout=layout, batch_bytes=16), expected)
                assert len(source.fetches) == 1  # all weights 0: a single batch


def test_signatures_and_registration_order():
    import inspect

    assert str(inspect.signature(_morva.svd_pass)) == (
        "(tolvane_path, matrix_name, mode, dense, col_remap, n_selected, row_map=None, "
        "n_out_rows=None, cell_depth=None, idf=None, scale=10000.0, n_threads=0, block_rows=0, "
        "batch_bytes=0, layout='auto', snapshot=False)")
    assert str(inspect.signature(_morva.svd_layout)) == "(tolvane_path, matrix_name, snapshot=True)"
    assert str(inspect.signature(_morva.svd_pass_source)) == (
        "(source, mode, dense, col_remap, n_selected, row_map=None, n_out_rows=None, "
        "cell_depth=None, idf=None, scale=10000.0, n_threads=0, block_rows=0, batch_bytes=0, "
        "layout='auto')")
    names = _morva.__all__
    assert names.index("scan_motifs_fwd") + 1 == names.index("svd_pass")
    assert names.index("svd_pass") + 1 == names.index("svd_layout")
    assert names.index("svd_layout") + 1 == names.index("svd_pass_source")
    assert names.index("svd_pass_source") + 1 == names.index("svd_layout_rule")
