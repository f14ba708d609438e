"""Type stubs of `morva._native`, the package's second extension module: the motif-site search,
the exact score distribution of a PSSM, BED columns and the coding of genome regions, the dense
kernels of the randomised SVD, the transforms of the entries a PCA holds, the scoring helpers of
score_genes and the column pieces of a store write."""

from collections.abc import Sequence
from typing import SupportsIndex

import numpy as np
import numpy.typing as npt

__all__: list[str]

_Floats = Sequence[float] | npt.NDArray[np.float64]
_Counts = Sequence[SupportsIndex] | npt.NDArray[np.uint64]
_Codes = bytes | bytearray | Sequence[SupportsIndex] | npt.NDArray[np.uint8]
_Matrix = npt.NDArray[np.float64]

def find_sites(
    pssms: _Floats,
    widths: _Counts,
    thresholds: _Floats,
    seq_codes: _Codes,
    seq_offsets: _Counts,
    both_strands: bool | np.bool_ = True,
    max_sites: SupportsIndex | None = None,
    n_threads: SupportsIndex = 0,
) -> tuple[
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.int32],
    npt.NDArray[np.float64],
]:
    """Every window whose score reaches its PSSM's threshold, on the forward strand and, with
    ``both_strands``, on the reverse strand (the reverse-complement PSSM read forward).

    The inputs are laid out as for ``_morva.scan_motifs_fwd``. Returns (pssm, sequence, start,
    reverse, score), ordered by pssm, sequence, start and strand (forward first); ``reverse``
    is 1 on the reverse strand, whose site covers the same forward positions
    [start, start + width). The same list for every thread count; more sites than
    ``max_sites`` raise ValueError naming their count.
    """

def score_distribution(
    steps: npt.NDArray[np.int64],
    allowed: _Codes,
    background: _Floats,
    width: SupportsIndex,
    max_span: SupportsIndex,
    floor: SupportsIndex | None = None,
) -> tuple[int, npt.NDArray[np.float64], bytes]:
    """The exact distribution of a PSSM's score in whole grid steps: (low, probability,
    reachable) with ``probability[k] = P(score == low + k)`` and ``reachable[k]`` 1 where some
    word scores ``low + k``.

    ``steps``: 4 x width int64 entries (rows A, C, G, T); ``allowed``: 4 x width bytes, 0 where
    the letter never occurs; ``background``: the four letter probabilities. Scores spanning
    more than ``max_span`` steps raise ValueError; with ``floor``, the result starts no lower
    than it and is unchanged from there up.
    """

def bed_columns(
    text: bytes | bytearray | memoryview,
) -> tuple[
    npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64], bytes, bytes | None
] | None:
    """The columns of a BED file's bytes in the shape peak callers write: every line ended by
    a newline, with the same number of tab-separated fields (three or more), a non-empty first
    field and whole numbers of 1 to 18 digits as the second and third.

    Returns (start, end, summit, chrom, name): summit the tenth field of ten-field lines (-1
    for "-1" and for other layouts); chrom the first fields and name the fourth ones (None for
    three-field lines), each field followed by a newline. None for text in any other shape.
    """

def code_regions(
    file: bytes | bytearray | memoryview | npt.NDArray[np.uint8],
    first: npt.NDArray[np.int64],
    last: npt.NDArray[np.int64],
    offsets: _Counts,
    table: _Codes,
    codes: bytearray | memoryview | npt.NDArray[np.uint8],
) -> tuple[int, int]:
    """Codes the bytes ``file[first[i]:last[i]]`` of every region i through ``table`` (256
    bytes), line ends left out, into ``codes[offsets[i]:offsets[i + 1]]``.

    Returns (mismatched, largest): the first region whose bytes do not hold exactly its number
    of letters (-1 when none) and the largest code written. Inputs that disagree (lengths, a
    range outside the file, offsets not rising from 0 to ``len(codes)``) raise ValueError.
    """

def gaussian_matrix(
    n_rows: SupportsIndex, n_cols: SupportsIndex, seed: SupportsIndex, n_threads: SupportsIndex = 0
) -> npt.NDArray[np.float64]:
    """Standard normal float64 matrix whose entry (i, j) depends only on (seed, i, j)."""

def tall_qr(
    a: _Matrix, n_threads: SupportsIndex = 0
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """QR factorisation (q, r) of a tall C-contiguous float64 matrix, the same bits for every
    thread count."""

def multiply(
    a: _Matrix, b: _Matrix, transpose: bool | np.bool_ = False, n_threads: SupportsIndex = 0
) -> npt.NDArray[np.float64]:
    """``a @ b`` (or its transpose) of C-contiguous float64 matrices, every sum in a fixed
    order."""

def jacobi_svd(
    a: _Matrix,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Thin SVD (u, s, vt) of a small float64 matrix with at least as many rows as columns."""

def svd_from_projection(
    q: _Matrix, projected: _Matrix, k: SupportsIndex, n_threads: SupportsIndex = 0
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The leading k triplets (u, s, vt) of ``q @ projected.T``, signs fixed."""

def log_normalised(
    values: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    depths: npt.NDArray[np.float64],
    scale: float,
) -> npt.NDArray[np.float32] | npt.NDArray[np.float64]:
    """``log1p(values / max(depths, 1) * scale)`` entry by entry, float32 or float64, with the
    bits of a pass's TF-IDF transform with weights 1."""

def select_entries(
    values: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    indices: npt.NDArray[np.int32],
    indptr: npt.NDArray[np.int32],
    remap: npt.NDArray[np.int32],
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float32] | npt.NDArray[np.float64],
    npt.NDArray[np.int32],
    npt.NDArray[np.int32],
]:
    """(totals, kept values, kept columns, kept indptr) of CSR lines: each line's values added
    in stored order, and the entries whose ``remap[column] >= 0``, renumbered."""

def select_log_normalised(
    values: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    indices: npt.NDArray[np.int32],
    indptr: npt.NDArray[np.int32],
    remap: npt.NDArray[np.int32],
    scale: float,
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float32] | npt.NDArray[np.float64],
    npt.NDArray[np.int32],
    npt.NDArray[np.int32],
    npt.NDArray[np.float64],
]:
    """(totals, kept values, kept columns, kept indptr, squares): `select_entries`, the kept
    values then `log_normalised` with their line's total as depth, and per line the sum of the
    float64 squares of its transformed values in stored order."""

def normalised_gene_sums(
    values: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    indices: npt.NDArray[np.int32],
    indptr: npt.NDArray[np.int32],
    n_cols: SupportsIndex,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """(totals, sums, squares) of CSR lines: each line's values added in stored order, and per
    column the sums of ``u = value / total`` (a total of 0 counts 1) and of ``u * u``."""

def column_sums(
    a_data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    a_indices: npt.NDArray[np.int32],
    n_cols: SupportsIndex,
) -> npt.NDArray[np.float64]:
    """Per-column sums of a CSR matrix's values, added in stored order as
    ``numpy.bincount(a_indices, weights=a_data, minlength=n_cols)`` adds them."""

def score_complete_f32(
    a_data: npt.NDArray[np.float32],
    a_indices: npt.NDArray[np.int32],
    a_indptr: npt.NDArray[np.int32],
    n_rows: SupportsIndex,
    n_cols: SupportsIndex,
    knn_idx: npt.NDArray[np.int64],
    knn_k: SupportsIndex,
    gene_sets_flat: npt.NDArray[np.int32],
    gene_sets_offsets: npt.NDArray[np.int32],
    weights_flat: npt.NDArray[np.float64],
    weights_offsets: npt.NDArray[np.int32],
    n_ctrl_set: SupportsIndex,
    random_seed: SupportsIndex,
    chunk_size: SupportsIndex,
    n_threads: SupportsIndex,
    compute_pvalues: bool | np.bool_,
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64] | None,
]:
    """``_morva.score_complete`` over float32 values: the same results as on their float64
    copy."""

def add_column_counts(indices: npt.NDArray[np.int32], counts: npt.NDArray[np.int64]) -> int:
    """Adds to ``counts[c]`` the number of indices equal to c. Returns -1, or the position of
    the first index outside [0, len(counts)) (nothing counted then)."""

def column_pieces(
    indptr: npt.NDArray[np.int64],
    indices: npt.NDArray[np.int32],
    values: bytes | bytearray | memoryview | npt.NDArray[np.generic],
    itemsize: SupportsIndex,
    row_start: SupportsIndex,
    edges: npt.NDArray[np.int64],
    out: bytearray | memoryview | npt.NDArray[np.uint8],
    scratch: bytearray | memoryview | npt.NDArray[np.uint8],
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The entries of a CSR block (columns ascending in every row) by column chunk, chunk j
    holding columns ``edges[j] .. edges[j + 1] - 1``, ordered by column then row (rows with
    ``row_start`` added). ``out`` gets the pieces one after the other, each listed (rows and
    columns as int32, then the values of ``itemsize`` bytes) or, when the chunk has fewer
    columns than the piece entries, counted (the entries of each of its columns as int32, then
    rows and values). Returns (entries, counted) per chunk. ``out`` and ``scratch`` hold at
    least ``nnz * (8 + itemsize)`` bytes each; inputs that disagree raise ValueError."""

def column_chunk(
    raw: bytes | bytearray | memoryview | npt.NDArray[np.uint8],
    piece_entries: npt.NDArray[np.int64],
    piece_counted: npt.NDArray[np.int64],
    itemsize: SupportsIndex,
    col_start: SupportsIndex,
    width: SupportsIndex,
) -> tuple[npt.NDArray[np.int64], bytearray, bytearray]:
    """A column chunk from the pieces `column_pieces` made of it, one after the other in
    ``raw`` in the order of their blocks: (indptr, rows, values), the int64 offsets from 0 and
    bytearrays of the int32 rows and of the values, column by column with rows ascending."""
