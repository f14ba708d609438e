"""Position-specific scoring matrices: log-odds from motifs, and the score grid that makes
every window score and every tail probability exact.

Exactness rule. Every PSSM that `morva.motifs` scans has entries that are whole multiples of
``GRID = 2**-10`` (log-odds are rounded to the nearest multiple, ties to even). A window score
is a float64 sum of w such entries; every partial sum is a multiple of 2**-10 far below 2**43
in magnitude, so each addition is exact and the scan's in-order sum *is* the exact sum. The
score distribution of `threshold_from_p` is therefore a distribution over integers (scores
times 1024), computed without any binning, and ``score >= threshold`` in the scan selects
exactly the words whose probability the tail adds up. The rounding moves a log-odds entry by
at most 2**-11 (0.0005 bits).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np

from ._background import check_background, optional_background
from ._records import Motif, as_motif

GRID_BITS = 10
GRID = 2.0**-GRID_BITS
# Widest motif taken: the exact distribution grows with the width (JASPAR's widest are ~35).
MAX_WIDTH = 256
# Largest magnitude of an entry: keeps every partial sum exact and the distribution small.
MAX_ENTRY = 2.0**20
COMPLEMENT_ROWS = [3, 2, 1, 0, 4]
DEFAULT_PSEUDOCOUNT = 0.8
DEFAULT_NSITES = 20.0


@dataclass(eq=False)
class PSSM:
    """A scoring matrix on the exact score grid (see the module docstring).

    Parameters
    ----------
    values
        ``(5, w)`` float64, rows A, C, G, T and N, every finite entry a multiple of ``GRID``.
        An entry may be -inf (that letter can never be in a site there).
    id, name
        Names carried into results.
    background
        The letter frequencies its log-odds were taken against; `threshold_from_p` uses them
        when it is given no background.
    """

    values: np.ndarray
    id: str = "pssm"
    name: str = ""
    background: np.ndarray = field(default_factory=lambda: np.full(4, 0.25))
    _tails: dict = field(default_factory=dict, repr=False)

    def __post_init__(self) -> None:
        self.values = np.ascontiguousarray(self.values, dtype=np.float64)
        self.name = self.name or self.id
        self.background = check_background(self.background)

    @property
    def width(self) -> int:
        return int(self.values.shape[1])

    def reverse_complement(self) -> "PSSM":
        """The PSSM of the other strand: columns reversed, A<->T and C<->G; N stays N."""
        return PSSM(
            self.values[COMPLEMENT_ROWS, ::-1].copy(), self.id, self.name, self.background[::-1]
        )

    @classmethod
    def from_scores(
        cls, scores: Any, *, id: str = "pssm", name: str = "", background: Any = None
    ) -> "PSSM":
        """A PSSM from a ``(4, w)`` or ``(5, w)`` score array (rows A, C, G, T[, N]), rounded to
        the grid. Without an N row, N scores the column's lowest entry."""
        return cls(on_grid(scores, id), id, name, check_background(background))


def on_grid(scores: Any, label: str = "pssm") -> np.ndarray:
    """``(5, w)`` float64 scores rounded to multiples of GRID, N row added when absent."""
    values = np.array(scores, dtype=np.float64)
    if values.ndim != 2 or values.shape[0] not in (4, 5) or values.shape[1] == 0:
        raise ValueError(
            f"{label}: expected a 4 x w or 5 x w score matrix, got shape {values.shape}"
        )
    if values.shape[1] > MAX_WIDTH:
        raise ValueError(
            f"{label}: width {values.shape[1]} exceeds the widest motif taken ({MAX_WIDTH})"
        )
    if np.any(np.isnan(values)) or np.any(values == np.inf):
        raise ValueError(f"{label}: scores must not be NaN or +inf")
    finite = values[np.isfinite(values)]
    if finite.size and np.max(np.abs(finite)) > MAX_ENTRY:
        raise ValueError(f"{label}: scores must lie within +-{MAX_ENTRY:g}")
    if values.shape[0] == 4:
        values = np.vstack([values, values.min(axis=0)])
    with np.errstate(invalid="ignore"):
        rounded = np.where(np.isfinite(values), np.round(values / GRID) * GRID, values)
    return rounded


def log_odds(
    motif: Any,
    *,
    background: Any = None,
    pseudocount: float = DEFAULT_PSEUDOCOUNT,
    log_base: float = 2,
) -> PSSM:
    """The log-odds PSSM of a motif.

    With counts c (for a probability matrix: probabilities times its ``nsites``, 20 when
    unknown), column total n and background q, the probability of letter b at position j is
    ``(c[b, j] + pseudocount * q[b]) / (n[j] + pseudocount)`` and its score
    ``log(p[b, j] / q[b], log_base)``, rounded to the nearest multiple of 2**-10 (the exact
    grid, see `morva.motifs`). N scores the lowest entry of its column: a window holding N
    never scores above any word of A, C, G, T it could stand for, so N never creates a site.

    Parameters
    ----------
    motif
        A `Motif`, a Biopython / pyjaspar motif, or a ``(4, w)`` array of counts (or of
        probabilities when every column sums to 1).
    background
        Four probabilities for A, C, G, T summing to 1; default: the motif's own (from a MEME
        file), else uniform.
    pseudocount
        Total pseudocount per column, spread by the background; must be > 0 unless every count
        is positive.
    log_base
        Base of the logarithm (2: scores in bits).

    Returns
    -------
    PSSM
        With rows A, C, G, T, N and the background it was computed against.
    """
    record = as_motif(motif)
    if record.width > MAX_WIDTH:
        raise ValueError(
            f"motif {record.id!r}: width {record.width} exceeds the widest motif taken "
            f"({MAX_WIDTH})"
        )
    q = optional_background(background, record.background)
    if not (np.isfinite(pseudocount) and pseudocount >= 0):
        raise ValueError(f"pseudocount must be >= 0, got {pseudocount!r}")
    if not (np.isfinite(log_base) and log_base > 0 and log_base != 1):
        raise ValueError(f"log_base must be positive and not 1, got {log_base!r}")
    counts = record.matrix
    if record.kind == "probabilities":
        counts = counts * (record.nsites if record.nsites else DEFAULT_NSITES)
    totals = counts.sum(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        probabilities = (counts + pseudocount * q[:, None]) / (totals + pseudocount)
        scores = np.log(probabilities / q[:, None]) / np.log(log_base)
    if np.any(np.isnan(scores)):
        raise ValueError(f"motif {record.id!r}: a column without counts needs pseudocount > 0")
    return PSSM(on_grid(scores, f"motif {record.id!r}"), record.id, record.name, q)


def as_pssm(value: Any, index: int = 0, label: str = "pssm") -> PSSM:
    """A PSSM as given, or the scores of a 4 x w / 5 x w array put on the grid."""
    if isinstance(value, PSSM):
        return value
    if isinstance(value, Motif):
        raise TypeError(f"{label}: expected a PSSM or a score array; use log_odds(motif) first")
    return PSSM(on_grid(value, label), f"pssm{index}")


def pssm_for_scan(
    value: Any, index: int, background: Optional[np.ndarray], pseudocount: float
) -> PSSM:
    """What scan and find_sites make of one entry of `motifs`: a PSSM is taken as it is,
    anything else is a motif turned into log-odds against `background`."""
    if isinstance(value, PSSM):
        return value
    motif = as_motif(value, index)
    return log_odds(motif, background=background, pseudocount=pseudocount)
