"""Type stubs of the native compute core `_morva`."""

from collections.abc import Sequence
from typing import Literal, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__: list[str]

def scan_motifs_fwd(
    pssms: Sequence[float],
    widths: Sequence[SupportsIndex],
    thresholds: Sequence[float],
    seq_codes: bytes | bytearray | Sequence[SupportsIndex],
    seq_offsets: Sequence[SupportsIndex],
    n_threads: SupportsIndex = 0,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int32]]:
    """Best window score and hit count of every (pssm, sequence) pair, forward strand."""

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
    """Leiden on a symmetric CSR matrix: parallel and deterministic."""

def chrom_sizes(genome: str) -> list[tuple[str, int]]:
    """Chromosome sizes of a genome known by name, or of a chrom.sizes file."""

def known_genomes() -> list[str]:
    """The genomes ``chrom_sizes`` knows by name."""
