"""Type stubs of the native compute core `_morva`."""

from collections.abc import Sequence
from typing import Literal, Protocol, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__: list[str]

def fused_matmul_reduce(
    a_data: npt.NDArray[np.float64],
    a_indices: npt.NDArray[np.int32],
    a_indptr: npt.NDArray[np.int32],
    n_rows: SupportsIndex,
    _n_cols: SupportsIndex,
    b_data: npt.NDArray[np.float64],
    b_indices: npt.NDArray[np.int32],
    b_indptr: npt.NDArray[np.int32],
    b_n_cols: SupportsIndex,
    query_scores: npt.NDArray[np.float64],
    n_sets: SupportsIndex,
    n_ctrl_set: SupportsIndex,
    chunk_size: SupportsIndex,
    n_threads: SupportsIndex,
    compute_pvalues: bool | np.bool_,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64] | None]:
    """Mean control score per (cell, gene set) of A @ B, and optionally the empirical p-value of
    the observed score, without forming A @ B; both flat, row-major (n_rows * n_sets).

    Ctrl-C raises KeyboardInterrupt within about 0.1 s of the signal. Accumulators sized by
    ``n_sets * n_ctrl_set`` (one per worker) that do not fit in the memory available raise
    MemoryError naming the size before anything is allocated.
    """

def fused_matmul_reduce_f32(
    a_data: npt.NDArray[np.float32],
    a_indices: npt.NDArray[np.int32],
    a_indptr: npt.NDArray[np.int32],
    n_rows: SupportsIndex,
    _n_cols: SupportsIndex,
    b_data: npt.NDArray[np.float32],
    b_indices: npt.NDArray[np.int32],
    b_indptr: npt.NDArray[np.int32],
    b_n_cols: SupportsIndex,
    query_scores: npt.NDArray[np.float64],
    n_sets: SupportsIndex,
    n_ctrl_set: SupportsIndex,
    chunk_size: SupportsIndex,
    n_threads: SupportsIndex,
    compute_pvalues: bool | np.bool_,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64] | None]:
    """``fused_matmul_reduce`` with float32 values of A and B, computed in float64."""

def score_complete(
    a_data: npt.NDArray[np.float64],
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
    """(scores, observed, norm, pvalues) of every cell against every gene set, with control sets
    drawn from the gene-neighbour table; per-cell results flat, row-major (n_rows * n_sets).

    Ctrl-C raises KeyboardInterrupt while the cells are scored; tables sized by ``n_cols`` or
    ``n_ctrl_set`` that do not fit in the memory available raise MemoryError naming the size.
    """

def scan_motifs_fwd(
    pssms: Sequence[float],
    widths: Sequence[SupportsIndex],
    thresholds: Sequence[float],
    seq_codes: bytes | bytearray | Sequence[SupportsIndex],
    seq_offsets: Sequence[SupportsIndex],
    n_threads: SupportsIndex = 0,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int32]]:
    """Best window score and hit count of every (pssm, sequence) pair, forward strand."""

class _ChunkSource(Protocol):
    """What svd_pass_source asks of its source (an optional `matrix_name: str` attribute names
    the matrix in messages)."""

    def meta(self) -> tuple[int, int, str, bool, bool]: ...
    def chunks(
        self, layout: Literal["csr", "csc"]
    ) -> tuple[
        npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64]
    ]: ...
    def fetch(
        self, layout: Literal["csr", "csc"], idx: list[int], next_idx: list[int] | None
    ) -> Sequence[tuple[bytes | bytearray, bytes | bytearray, bytes | bytearray, str]]: ...

def svd_pass(
    tolvane_path: str,
    matrix_name: str,
    mode: Literal["xb", "xty"],
    dense: npt.NDArray[np.float64],
    col_remap: npt.NDArray[np.int32],
    n_selected: SupportsIndex,
    row_map: npt.NDArray[np.int32] | None = None,
    n_out_rows: SupportsIndex | None = None,
    cell_depth: npt.NDArray[np.float64] | None = None,
    idf: npt.NDArray[np.float32] | None = None,
    scale: float = 1e4,
    n_threads: SupportsIndex = 0,
    block_rows: SupportsIndex = 0,
    batch_bytes: SupportsIndex = 0,
    layout: str = "auto",
    snapshot: bool | np.bool_ = False,
) -> npt.NDArray[np.float64]:
    """X @ B ("xb") or X.T @ Y ("xty") in one pass over a matrix stored in chunks.

    Ctrl-C raises KeyboardInterrupt within about 0.1 s plus the chunk or row block under way;
    an output of ``n_out_rows`` (or ``n_selected``) rows that does not fit in the memory
    available raises MemoryError naming the size.
    """

def svd_layout(
    tolvane_path: str, matrix_name: str, snapshot: bool | np.bool_ = True
) -> tuple[Literal["csr", "csc"], bool, bool, int, int]:
    """The layout a pass would take, what is on disk, and the matrix's shape."""

def svd_pass_source(
    source: _ChunkSource,
    mode: Literal["xb", "xty"],
    dense: npt.NDArray[np.float64],
    col_remap: npt.NDArray[np.int32],
    n_selected: SupportsIndex,
    row_map: npt.NDArray[np.int32] | None = None,
    n_out_rows: SupportsIndex | None = None,
    cell_depth: npt.NDArray[np.float64] | None = None,
    idf: npt.NDArray[np.float32] | None = None,
    scale: float = 1e4,
    n_threads: SupportsIndex = 0,
    block_rows: SupportsIndex = 0,
    batch_bytes: SupportsIndex = 0,
    layout: str = "auto",
) -> npt.NDArray[np.float64]:
    """The pass of svd_pass over chunks handed over by a source; identical to the bit.

    Ctrl-C is handled as in svd_pass (and by the interpreter while ``fetch`` runs).
    """

def svd_layout_rule(
    n_rows: SupportsIndex,
    n_cols: SupportsIndex,
    has_row_chunks: bool | np.bool_,
    has_column_chunks: bool | np.bool_,
    want: str = "auto",
) -> Literal["csr", "csc"]:
    """The layout a pass takes for a matrix of this shape with these chunks on disk."""

def leiden_csr(
    indptr: npt.NDArray[np.int64],
    indices: npt.NDArray[np.int32],
    data: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    n_nodes: SupportsIndex,
    resolution: float = 1.0,
    n_iterations: SupportsIndex = 2,
    initial: npt.NDArray[np.int64] | None = None,
    max_levels: SupportsIndex = 1000,
    reorder: bool | np.bool_ = True,
    seed: SupportsIndex | None = 0,
    theta: float = 0.01,
    n_threads: SupportsIndex = 0,
) -> tuple[npt.NDArray[np.int64], float]:
    """Leiden on a symmetric CSR matrix: parallel and deterministic.

    Weights are kept as fixed-point integers with the largest weight at 2^30, a dynamic range
    of 2^31: a weight below 2^-31 (about 4.66e-10) of the largest rounds to 0 and its edge
    is ignored, with a ``RuntimeWarning`` saying how many entries did.
    """

def chrom_sizes(genome: str) -> list[tuple[str, int]]:
    """Chromosome sizes of a genome known by name, or of a chrom.sizes file."""

def known_genomes() -> list[str]:
    """The genomes ``chrom_sizes`` knows by name."""
