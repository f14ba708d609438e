"""Stores, blobs and sources that once broke a pass: valid blobs that were refused, malformed
chunks that were read as something they do not say, sizes that are no sizes, and store paths
that are no files. Blobs are made with the real `zstandard`, `lz4.block` and `zlib`."""

import os
import sqlite3
import sys
from pathlib import Path

import lz4.block
import numpy as np
import pytest
import scipy.sparse as sp
import zstandard

import _morva

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
from child_process import run_child  # noqa: E402
from store_writer import (  # noqa: E402
    BlobSource,
    SCHEMA,
    StoreChunkSource,
    insert_chunk,
    insert_meta,
    random_counts,
    raw_chunk,
    write_store,
)
from svd_reference import reference_pass  # noqa: E402

PYTHON_PACKAGE = Path(__file__).resolve().parents[2] / "python"


def counting_matrix(n_entries, n_cols):
    """The first `n_entries` cells, row by row, of a matrix `n_cols` wide, holding small
    integers: every product with small integers below is exact, whatever the order of sums."""
    n_rows = -(-n_entries // n_cols)
    cells = np.arange(n_entries)
    values = (cells * 7919 % 9 + 1).astype(np.float64)
    return sp.csr_matrix((values, (cells // n_cols, cells % n_cols)), shape=(n_rows, n_cols))


def exact_xb(source, matrix):
    n_cols = matrix.shape[1]
    dense = (np.arange(n_cols * 2).reshape(n_cols, 2) % 5 - 2).astype(np.float64)
    got = _morva.svd_pass_source(source, "xb", dense, np.arange(n_cols, dtype=np.int32), n_cols,
                                 n_threads=2)
    np.testing.assert_array_equal(got, matrix @ dense)


# ---------------------------------------------------------------------------------------------
# zstd blobs whose output ends on or next to a multiple of the streaming decoder's 128 KiB
# buffer, in one frame or several, with and without declared sizes.

def zstd_frames(raw, sized, pieces):
    bounds = np.linspace(0, len(raw), pieces + 1).astype(int)
    compressor = zstandard.ZstdCompressor(level=3, write_content_size=sized)
    return b"".join(compressor.compress(raw[a:b]) for a, b in zip(bounds[:-1], bounds[1:]))


BOUNDARY_CASES = [("float32", 32768 * m + d) for m in (1, 2, 3) for d in (-1, 0, 1)] + [
    ("uint8", 131072), ("uint8", 131073), ("float64", 32768), ("float64", 16383)]


@pytest.mark.parametrize("dtype, n_entries", BOUNDARY_CASES)
@pytest.mark.parametrize("sized, pieces", [(False, 1), (False, 3), (True, 3), (True, 1)],
                         ids=["one frame", "three frames", "three sized frames", "sized frame"])
def test_zstd_outputs_on_and_around_128_kib(dtype, n_entries, sized, pieces):
    matrix = counting_matrix(n_entries, 1024)
    n_rows = matrix.shape[0]
    blobs = [zstd_frames(raw, sized, pieces) for raw in raw_chunk(matrix, 0, n_rows, dtype)[:3]]
    exact_xb(BlobSource(n_rows, 1024, dtype, [(0, n_rows, *blobs, "zstd")]), matrix)


@pytest.mark.parametrize("codec", ["zstd-nosize", "zstd-frames"])
def test_a_stored_chunk_of_exactly_128_kib_per_blob(tmp_path, codec):
    matrix = counting_matrix(65536, 512)  # 128 rows: data and indices blobs of 256 KiB each
    path = tmp_path / "s.db"
    write_store(path, "m", matrix, codec=codec, rows_per_chunk=64, cols_per_chunk=None)
    dense = np.ones((512, 3))
    got = _morva.svd_pass(str(path), "m", "xb", dense, np.arange(512, dtype=np.int32), 512)
    np.testing.assert_array_equal(got, matrix @ dense)


# ---------------------------------------------------------------------------------------------
# A size-prefixed LZ4 block under the "zstd" label whose 4-byte size begins like a zlib header.

@pytest.mark.parametrize("raw_size", [376, 24184, 40056, 55928, 65536 + 376, 131072 + 55928])
def test_lz4_under_the_zstd_label_whose_size_looks_like_zlib(raw_size):
    matrix = counting_matrix(raw_size // 4, 64)
    n_rows = matrix.shape[0]
    data, indices, indptr, _ = raw_chunk(matrix, 0, n_rows, "float32")
    blobs = [lz4.block.compress(raw, store_size=True) for raw in (data, indices, indptr)]
    assert blobs[0][0] == 0x78 and blobs[0][1] in (0x01, 0x5E, 0x9C, 0xDA)
    exact_xb(BlobSource(n_rows, 64, "float32", [(0, n_rows, *blobs, "zstd")]), matrix)


def test_a_store_of_93_row_chunks_of_lz4_under_the_zstd_label(tmp_path):
    # 94 indptr entries make 376 bytes, an LZ4 size prefix of 78 01 00 00.
    matrix = random_counts(400, 200, 0.05, seed=93)
    path = tmp_path / "s.db"
    write_store(path, "m", matrix, codec="zstd-as-lz4", rows_per_chunk=93, cols_per_chunk=93)
    col_remap = np.arange(200, dtype=np.int32)
    for layout in ("csr", "csc"):
        for mode in ("xb", "xty"):
            dense = np.random.default_rng(1).standard_normal((200 if mode == "xb" else 400, 3))
            expected = reference_pass(matrix, "float32", mode, dense, col_remap, 200).tobytes()
            assert _morva.svd_pass(str(path), "m", mode, dense, col_remap, 200,
                                   layout=layout).tobytes() == expected
            with StoreChunkSource(path, "m") as source:
                assert _morva.svd_pass_source(source, mode, dense, col_remap, 200,
                                              layout=layout).tobytes() == expected


def test_lz4_under_the_zstd_label_that_is_corrupt_reports_both_readings():
    matrix = counting_matrix(94, 64)
    data, indices, indptr, _ = raw_chunk(matrix, 0, 2, "float32")
    blobs = [lz4.block.compress(raw, store_size=True) for raw in (data, indices, indptr)]
    blobs[0] = blobs[0][:-2]  # the data, 376 bytes before compression: cut
    with pytest.raises(BaseException) as info:
        _morva.svd_pass_source(BlobSource(2, 64, "float32", [(0, 2, *blobs, "zstd")]), "xb",
                               np.ones((64, 1)), np.arange(64, dtype=np.int32), 64)
    assert type(info.value).__name__ == "InternalFailure"
    assert str(info.value).startswith("zlib decompression failed: ")
    assert str(info.value).endswith(" (nor is it a size-prefixed LZ4 block)")


# ---------------------------------------------------------------------------------------------
# Malformed chunks: one table, each case refused with the matrix and the chunk named, for both
# modes, read from the store and handed over by a source.

def i32(*values):
    return np.asarray(values, dtype="<i4").tobytes()


def f32(*values):
    return np.asarray(values, dtype="<f4").tobytes()


def hand_made_store(path, layout, chunks, n_rows=3, n_cols=3):
    """A store of one 3 x 3 matrix whose chunks are (chunk_idx, start, end, indices, indptr),
    the data being 1, 2, ... for the entries, stored raw."""
    conn = sqlite3.connect(path)
    # Without the chunk tables' primary key, so that a chunk number can be stored twice.
    conn.executescript(SCHEMA.replace(",\n    PRIMARY KEY (matrix_name, chunk_idx)", ""))
    with conn:
        insert_meta(conn, "m", n_rows, n_cols, "float32", len(chunks) if layout == "csr" else 0,
                    1 if layout == "csc" else 0)
        for idx, start, end, indices, indptr in chunks:
            data = f32(*range(1, len(indices) // 4 + 1))
            insert_chunk(conn, layout, "m", idx, start, end, len(indices) // 4, data, indices,
                         indptr, "none")
    conn.close()
    return path


MALFORMED = [
    ("csr", [(4, 0, 3, i32(0, 2), i32(0, 1, 2))],
     "matrix m, chunk 4: indptr has 3 entries for rows [0, 3), expected 4"),
    ("csr", [(4, 0, 3, i32(0, 2), i32(0, 1, 1, 2, 2))],
     "matrix m, chunk 4: indptr has 5 entries for rows [0, 3), expected 4"),
    ("csr", [(4, 0, 3, i32(0, 2), i32(1, 1, 1, 2))],
     "matrix m, chunk 4: indptr starts at 1, expected 0"),
    ("csr", [(4, 0, 3, i32(0, 2), i32(0, 1, 1, 1))],
     "matrix m, chunk 4: indptr ends at 1, expected the chunk's 2 entries"),
    ("csr", [(4, 0, 3, i32(0, 2), i32(0, 1, 1, 3))],
     "matrix m, chunk 4: indptr ends at 3, expected the chunk's 2 entries"),
    ("csr", [(4, 0, 3, i32(0, 2), i32(0, 1, 1, -2))],
     "matrix m, chunk 4: indptr ends at -2, expected the chunk's 2 entries"),
    ("csr", [(4, 0, 5, i32(0, 2), i32(0, 1, 1, 2, 2, 2))],
     "matrix m, chunk 4: rows [0, 5) outside the matrix's 3 rows"),
    ("csr", [(4, -1, 2, i32(0, 2), i32(0, 1, 1, 2))],
     "matrix m, chunk 4: rows [-1, 2) outside the matrix's 3 rows"),
    ("csr", [(4, 2, 1, i32(0), i32(0, 1))],
     "matrix m, chunk 4: rows [2, 1) end before they start"),
    ("csr", [(4, 0, 2, i32(0, 2), i32(0, 1, 2)), (5, 1, 3, i32(1, 2), i32(0, 1, 2))],
     "matrix m, chunk 5: rows [1, 3) overlap or precede chunk 4's rows [0, 2)"),
    ("csr", [(4, 0, 3, i32(0, 2), i32(0, 1, 1, 2)), (5, 0, 3, i32(0, 2), i32(0, 1, 1, 2))],
     "matrix m, chunk 5: rows [0, 3) overlap or precede chunk 4's rows [0, 3)"),
    ("csr", [(4, 2, 3, i32(0), i32(0, 1)), (5, 0, 2, i32(1, 2), i32(0, 1, 2))],
     "matrix m, chunk 5: rows [0, 2) overlap or precede chunk 4's rows [2, 3)"),
    ("csr", [(4, 0, 1, i32(0), i32(0, 1)), (4, 1, 2, i32(2), i32(0, 1))],
     "matrix m, chunk 4: listed twice in the chunk list"),
    ("csc", [(0, 1, 4, i32(0, 2), i32(0, 1, 1, 2))],
     "matrix m, chunk 0: columns [1, 4) outside the matrix's 3 columns"),
    ("csc", [(0, 0, 3, i32(0, 2), i32(0, 2))],
     "matrix m, chunk 0: indptr has 2 entries for columns [0, 3), expected 4"),
]


@pytest.mark.parametrize(
    "layout, chunks, message", MALFORMED,
    ids=["missing line", "extra line", "first offset", "last offset short",
         "last offset long", "last offset negative", "beyond the matrix", "negative start",
         "start after end", "overlap", "same rows twice", "out of order", "number twice",
         "csc beyond",
         "csc missing lines"])
@pytest.mark.parametrize("mode", ["xb", "xty"])
def test_malformed_chunks_are_refused(tmp_path, layout, chunks, message, mode):
    path = hand_made_store(tmp_path / "bad.db", layout, chunks)
    args = (mode, np.ones((3, 2)), np.arange(3, dtype=np.int32), 3)
    with pytest.raises(ValueError) as info:
        _morva.svd_pass(str(path), "m", *args, layout=layout, n_threads=2)
    assert str(info.value) == message
    with StoreChunkSource(path, "m") as source, pytest.raises(ValueError) as info:
        _morva.svd_pass_source(source, *args, layout=layout, n_threads=2)
    assert str(info.value) == message


def test_well_formed_edge_chunks_are_read(tmp_path):
    # Chunks without lines (also at the matrix's end) and rows that no chunk covers are fine.
    chunks = [(1, 0, 1, i32(2), i32(0, 1)), (2, 1, 1, i32(), i32(0)),
              (7, 2, 3, i32(0, 1), i32(0, 2)), (8, 3, 3, i32(), i32(0))]
    path = hand_made_store(tmp_path / "ok.db", "csr", chunks)
    x = np.array([[0, 0, 1], [0, 0, 0], [1, 2, 0]], dtype=np.float64)
    dense = np.arange(6, dtype=np.float64).reshape(3, 2)
    for mode, expected in (("xb", x @ dense), ("xty", x.T @ dense)):
        got = _morva.svd_pass(str(path), "m", mode, dense, np.arange(3, dtype=np.int32), 3)
        np.testing.assert_array_equal(got, expected)


# ---------------------------------------------------------------------------------------------
# Negative sizes from a store's metadata or a source's meta().

@pytest.mark.parametrize(
    "n_rows, n_cols, message",
    [(-1, 3, "matrix m: n_rows is -1, expected 0 or more"),
     (3, -5, "matrix m: n_cols is -5, expected 0 or more"),
     (-(2**63), -1, f"matrix m: n_rows is {-(2**63)}, expected 0 or more")],
    ids=["rows", "columns", "both"])
def test_negative_sizes_are_refused(tmp_path, n_rows, n_cols, message):
    path = hand_made_store(tmp_path / "neg.db", "csr", [(0, 0, 0, i32(), i32(0))],
                           n_rows=n_rows, n_cols=n_cols)
    calls = [
        lambda: _morva.svd_layout(str(path), "m"),
        lambda: _morva.svd_layout(str(path), "m", snapshot=False),
        lambda: _morva.svd_pass(str(path), "m", "xb", np.ones((3, 1)),
                                np.arange(3, dtype=np.int32), 3),
        lambda: _morva.svd_pass_source(StoreChunkSource(path, "m"), "xb", np.ones((3, 1)),
                                       np.arange(3, dtype=np.int32), 3),
    ]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    import morva

    with pytest.raises(ValueError) as info:
        morva.randomized_svd(str(path), "m", 1)
    assert str(info.value) == message


def test_a_negative_size_from_a_source_names_its_matrix():
    source = BlobSource(0, 0, "float32", [], name="cells", meta=(5, -2, "float32", True, False))
    with pytest.raises(ValueError) as info:
        _morva.svd_pass_source(source, "xb", np.ones((0, 1)), np.zeros(0, dtype=np.int32), 0)
    assert str(info.value) == "matrix cells: n_cols is -2, expected 0 or more"


# ---------------------------------------------------------------------------------------------
# Store paths that name no regular file: refused before SQLite opens them (opening a FIFO would
# block for good with the interpreter lock held). Each runs in a child that a hang cannot stop
# the test run with.

NOT_A_FILE = """
import os, sys
import numpy as np
import _morva
import morva

path, kind = sys.argv[1], sys.argv[2]
if kind == "fifo":
    os.mkfifo(path)
elif kind == "directory":
    os.mkdir(path)
elif kind == "fifo wal":
    import store_writer
    store_writer.write_store(path, "m", np.eye(3), rows_per_chunk=2)
    os.mkfifo(path + "-wal")
dense, remap = np.ones((3, 1)), np.arange(3, dtype=np.int32)
calls = {
    "layout": lambda: _morva.svd_layout(path, "m"),
    "layout, locking": lambda: _morva.svd_layout(path, "m", snapshot=False),
    "layout, uri": lambda: _morva.svd_layout("file:" + path.replace(" ", "%20") + "?mode=ro",
                                             "m", snapshot=False),
    "pass": lambda: _morva.svd_pass(path, "m", "xb", dense, remap, 3),
    "pass, snapshot": lambda: _morva.svd_pass(path, "m", "xb", dense, remap, 3, snapshot=True),
    "randomized_svd": lambda: morva.randomized_svd(path, "m", 1),
}
for name, call in calls.items():
    try:
        call()
        print(name, "-> no error")
    except ValueError as error:
        print(name, "->", error)
"""


@pytest.mark.parametrize(
    "kind, reason",
    [("fifo", "not a regular file"), ("directory", "not a regular file"),
     ("fifo wal", "{path}-wal is not a regular file")])
def test_store_paths_that_are_not_regular_files(tmp_path, kind, reason):
    path = str(tmp_path / "a store")
    done = run_child(NOT_A_FILE, path, kind, timeout=120, extra_paths=[PYTHON_PACKAGE])
    assert done.returncode == 0, done.stderr
    answers = dict(line.split(" -> ", 1) for line in done.stdout.splitlines())
    assert len(answers) == 6, done.stdout
    uri = "file:" + path.replace(" ", "%20") + "?mode=ro"
    for name, answer in answers.items():
        if kind == "fifo wal" and name in ("layout", "pass, snapshot", "randomized_svd"):
            # An immutable open never looks at the write-ahead log.
            assert answer == "no error", name
        else:
            assert answer == f"open {uri if 'uri' in name else path}: " + reason.format(
                path=path), name
