"""The column pieces of a store write against scipy's own transposition: a CSR block laid out by
column chunk, and column chunks put together again from the pieces of several blocks."""

import numpy as np
import pytest
import scipy.sparse as sp

from morva import _native


def block(n_rows, n_cols, density, dtype, seed):
    rng = np.random.default_rng(seed)
    matrix = sp.random(n_rows, n_cols, density=density, format="csr", random_state=rng)
    matrix.data = rng.integers(-100, 100, matrix.nnz).astype(dtype)
    matrix.sort_indices()
    return matrix


def pieces_of(matrix, row_start, edges, dtype):
    entry = 8 + np.dtype(dtype).itemsize
    out = np.empty(matrix.nnz * entry + 3, np.uint8)  # larger buffers are fine
    scratch = np.empty(matrix.nnz * entry, np.uint8)
    values = np.ascontiguousarray(matrix.data, dtype=dtype)
    entries, counted = _native.column_pieces(matrix.indptr.astype(np.int64), matrix.indices,
                                             values, values.itemsize, row_start, edges, out,
                                             scratch)
    return out, entries, counted


def piece_parts(raw, at, n, counted, width, col_start, dtype):
    """(rows, columns, values, bytes) of the piece at byte `at`."""
    itemsize = np.dtype(dtype).itemsize
    if counted:
        counts = np.frombuffer(raw, np.int32, width, at)
        rows = np.frombuffer(raw, np.int32, n, at + 4 * width)
        values = np.frombuffer(raw, dtype, n, at + 4 * width + 4 * n)
        return rows, np.repeat(np.arange(width) + col_start, counts), values, \
            4 * width + n * (4 + itemsize)
    return (np.frombuffer(raw, np.int32, n, at), np.frombuffer(raw, np.int32, n, at + 4 * n),
            np.frombuffer(raw, dtype, n, at + 8 * n), n * (8 + itemsize))


# Chunk edges over 40 columns: one chunk, narrow chunks (counted pieces), empty chunks, wide
# chunks (listed pieces where a block has fewer entries than the chunk has columns).
EDGES = [[0, 40], [0, 1, 2, 40], [0, 0, 13, 13, 39, 40], [0, 7, 20, 33, 40]]


# Blocks of long rows (each row's chunk runs found in place), of many rows short against the
# chunks (grouped through the scratch), and with columns out of order in the rows.
SHAPES = {"dense": (30, 0.3), "sparse": (30, 0.02), "many-rows": (600, 0.004),
          "unsorted": (30, 0.3)}


@pytest.mark.parametrize("dtype", ["<i1", "<i2", "<f4", "<f8", "<i8"])
@pytest.mark.parametrize("edges", EDGES)
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_pieces_hold_each_chunk_by_column_then_row(dtype, edges, shape):
    n_rows, density = SHAPES[shape]
    matrix = block(n_rows, 40, density, dtype, seed=len(edges))
    if shape == "unsorted":
        for r in range(n_rows):
            lo, hi = matrix.indptr[r], matrix.indptr[r + 1]
            matrix.indices[lo:hi] = matrix.indices[lo:hi][::-1].copy()
            matrix.data[lo:hi] = matrix.data[lo:hi][::-1].copy()
    edges = np.array(edges, dtype=np.int64)
    raw, entries, counted = pieces_of(matrix, 1000, edges, dtype)
    csc = matrix.tocsc()  # rows ascending in every column
    assert entries.tolist() == [int(csc.indptr[b] - csc.indptr[a])
                                for a, b in zip(edges[:-1], edges[1:])]
    widths = np.diff(edges)
    assert counted.tolist() == [int(0 < w < n) for w, n in zip(widths, entries)]
    at = 0
    for j, n in enumerate(entries):
        lo, hi = csc.indptr[edges[j]], csc.indptr[edges[j + 1]]
        rows, cols, values, size = piece_parts(raw, at, n, counted[j], widths[j], edges[j],
                                               dtype)
        np.testing.assert_array_equal(rows, csc.indices[lo:hi] + 1000)
        np.testing.assert_array_equal(
            cols, np.repeat(np.arange(40), np.diff(csc.indptr))[lo:hi])
        np.testing.assert_array_equal(values, csc.data[lo:hi])
        at += size if n else 0


@pytest.mark.parametrize("dtype", ["<u1", "<f4", "<f8"])
@pytest.mark.parametrize("density", [0.01, 0.2])
def test_column_chunks_from_the_pieces_of_many_blocks(dtype, density):
    matrix = block(200, 40, density, dtype, seed=5)
    empty = sp.csr_matrix((43, 40), dtype=dtype)  # blocks without entries in some chunks
    matrix = sp.vstack([matrix[:17], empty, matrix[60:]], format="csr")
    edges = np.array([0, 5, 6, 30, 40], dtype=np.int64)
    spilled = [[] for _ in edges[1:]]
    for start in range(0, 200, 23):
        part = matrix[start:start + 23]
        raw, entries, counted = pieces_of(part, start, edges, dtype)
        at = 0
        for j, n in enumerate(entries):
            if n:
                size = piece_parts(raw, at, n, counted[j], edges[j + 1] - edges[j], edges[j],
                                   dtype)[3]
                spilled[j].append((raw[at:at + size].tobytes(), int(n), int(counted[j])))
                at += size
    csc = matrix.tocsc()
    for j, parts in enumerate(spilled):
        start, end = int(edges[j]), int(edges[j + 1])
        indptr, rows, values = _native.column_chunk(
            b"".join(p for p, _, _ in parts), np.array([n for _, n, _ in parts], dtype=np.int64),
            np.array([c for _, _, c in parts], dtype=np.int64), np.dtype(dtype).itemsize, start,
            end - start)
        expected = csc[:, start:end]
        np.testing.assert_array_equal(indptr, expected.indptr)
        np.testing.assert_array_equal(np.frombuffer(rows, np.int32), expected.indices)
        np.testing.assert_array_equal(np.frombuffer(values, dtype), expected.data)


def test_counts_match_bincount_and_stop_at_a_stray_index():
    indices = np.array([3, 0, 3, 9, 1], dtype=np.int32)
    counts = np.ones(10, dtype=np.int64)
    assert _native.add_column_counts(indices, counts) == -1
    np.testing.assert_array_equal(counts, 1 + np.bincount(indices, minlength=10))
    for stray in (10, -1):
        counts = np.zeros(10, dtype=np.int64)
        assert _native.add_column_counts(np.array([1, stray, 2], np.int32), counts) == 1
        assert not counts.any()


@pytest.mark.parametrize("change, message", [
    (lambda a: a.update(indices=np.array([0, 40], np.int32)), "outside the matrix"),
    (lambda a: a.update(indices=np.array([0, -1], np.int32)), "outside the matrix"),
    (lambda a: a.update(indptr=np.array([0, 2, 1, 2], np.int64)), "fall"),
    (lambda a: a.update(indptr=np.array([0, 1, 1, 3], np.int64)), "span"),
    (lambda a: a.update(edges=np.array([0, 30, 20, 40], np.int64)), "edges fall"),
    (lambda a: a.update(edges=np.array([1, 40], np.int64)), "column 0"),
    (lambda a: a.update(out=np.empty(10, np.uint8)), "does not hold"),
    (lambda a: a.update(values=np.zeros(3, np.float32)), "disagree"),
])
def test_pieces_refuse_inputs_that_disagree(change, message):
    arguments = dict(indptr=np.array([0, 1, 1, 2], np.int64),
                     indices=np.array([3, 39], np.int32), values=np.ones(2, np.float32),
                     itemsize=4, row_start=0, edges=np.array([0, 20, 40], np.int64),
                     out=np.empty(24, np.uint8), scratch=np.empty(24, np.uint8))
    change(arguments)
    with pytest.raises(ValueError, match=message):
        _native.column_pieces(**arguments)


def test_a_chunk_refuses_pieces_that_do_not_fit_it():
    row = np.array([5], np.int32).tobytes()
    value = np.array([1.0], np.float32).tobytes()
    piece = row + np.array([12], np.int32).tobytes() + value
    one, listed, counted = np.array([1], np.int64), np.array([0], np.int64), np.ones(1, np.int64)
    with pytest.raises(ValueError, match="outside the chunk"):
        _native.column_chunk(piece, one, listed, 4, 0, 10)
    with pytest.raises(ValueError, match="do not fill"):
        _native.column_chunk(piece, one + 1, listed, 4, 10, 5)
    with pytest.raises(ValueError, match="wrong form"):
        _native.column_chunk(piece, one, counted, 4, 10, 5)
    indptr, rows, values = _native.column_chunk(piece, one, listed, 4, 10, 5)
    assert indptr.tolist() == [0, 0, 0, 1, 1, 1]
    assert np.frombuffer(rows, np.int32).tolist() == [5]
    # A counted piece of 3 entries over 2 columns whose counts say 4.
    rows = np.array([1, 2, 3], np.int32).tobytes()
    values = np.ones(3, np.float32).tobytes()
    for counts, message in (([2, 2], "do not add up"), ([4, -1], "negative")):
        piece = np.array(counts, np.int32).tobytes() + rows + values
        with pytest.raises(ValueError, match=message):
            _native.column_chunk(piece, np.array([3], np.int64), counted, 4, 0, 2)
