"""Motif records: a count or probability matrix with its names, and conversion of what users
hold (Biopython / pyjaspar motifs, plain arrays) into them."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np

BASES = "ACGT"


@dataclass(eq=False)
class Motif:
    """A DNA motif as a 4 x w matrix, rows A, C, G, T.

    Parameters
    ----------
    id, name
        The identifier (``MA0139.2``) and the name (``CTCF``); the name defaults to the id.
    matrix
        ``(4, w)`` float64: site counts (``kind="counts"``) or letter probabilities, each
        column summing to 1 (``kind="probabilities"``).
    kind
        ``"counts"`` or ``"probabilities"``.
    nsites
        For probabilities: how many sites they were estimated from (MEME's ``nsites``); it
        weighs the pseudocount of `log_odds`. ``None`` when unknown.
    background
        Letter frequencies stated with the motif (a MEME file's background), or ``None``.
    """

    id: str
    matrix: np.ndarray
    name: str = ""
    kind: str = "counts"
    nsites: Optional[float] = None
    background: Optional[np.ndarray] = field(default=None, repr=False)

    def __post_init__(self) -> None:
        matrix = np.array(self.matrix, dtype=np.float64)
        if matrix.ndim != 2 or matrix.shape[0] != 4 or matrix.shape[1] == 0:
            raise ValueError(
                f"motif {self.id!r}: expected a 4 x w matrix (rows A, C, G, T), got shape "
                f"{matrix.shape}"
            )
        if not np.all(np.isfinite(matrix)) or np.any(matrix < 0):
            raise ValueError(f"motif {self.id!r}: counts and probabilities must be finite and >= 0")
        if self.kind not in ("counts", "probabilities"):
            raise ValueError(f"motif {self.id!r}: kind must be 'counts' or 'probabilities'")
        self.matrix = matrix
        self.name = self.name or self.id

    @property
    def width(self) -> int:
        return int(self.matrix.shape[1])


def from_biopython(motif: Any, index: int = 0) -> Motif:
    """A Biopython ``Bio.motifs.Motif`` (what pyjaspar returns) as a Motif of its counts."""
    counts = np.array([list(motif.counts[b]) for b in BASES], dtype=np.float64)
    motif_id = getattr(motif, "matrix_id", None) or getattr(motif, "name", None) or f"motif{index}"
    return Motif(id=str(motif_id), name=str(getattr(motif, "name", "") or motif_id), matrix=counts)


def is_biopython_motif(value: Any) -> bool:
    counts = getattr(value, "counts", None)
    return counts is not None and hasattr(counts, "__getitem__") and hasattr(value, "length")


def as_motif(value: Any, index: int = 0) -> Motif:
    """A Motif from a Motif, a Biopython motif, or a 4 x w array of counts or probabilities
    (probabilities when every column sums to 1)."""
    if isinstance(value, Motif):
        return value
    if is_biopython_motif(value):
        return from_biopython(value, index)
    matrix = np.asarray(value, dtype=np.float64)
    if matrix.ndim == 2 and matrix.shape[0] == 4 and matrix.shape[1] > 0:
        sums = matrix.sum(axis=0)
        kind = "probabilities" if np.allclose(sums, 1.0, atol=1e-6) else "counts"
        return Motif(id=f"motif{index}", matrix=matrix, kind=kind)
    raise ValueError(
        f"motif {index}: expected a morva Motif, a Biopython motif or a 4 x w array, got "
        f"{type(value).__name__} of shape {getattr(matrix, 'shape', None)}"
    )
