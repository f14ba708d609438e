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

def chrom_sizes(genome: str) -> list[tuple[str, int]]:
    """Chromosome sizes of a genome known by name, or of a chrom.sizes file."""

def known_genomes() -> list[str]:
    """The genomes ``chrom_sizes`` knows by name."""
