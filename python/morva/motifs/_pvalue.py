"""Exact score distributions of PSSMs: the p-value cut-off and the tail probability of a score.

A PSSM's entries are multiples of GRID (see `_pssm`), so a word's score is an integer number of
grid steps and the scan computes it without rounding. The distribution of that integer over
random words of A, C, G, T (letters drawn independently from the background) is built column by
column as an array indexed by score; no score is ever binned or rounded, so the cut-off is the
one a brute-force enumeration of all 4**w words gives. Only the probabilities carry float64
rounding (relative error around 1e-15 per step; none with a uniform background up to w = 26,
where every probability is a multiple of 4**-w).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Union

import numpy as np

from ._background import optional_background
from ._pssm import GRID, PSSM, as_pssm

# The largest distribution built: scores spanning more grid steps than this are refused.
MAX_SPAN = 1 << 25


@dataclass(frozen=True)
class Tail:
    """P(score >= (low + k) * GRID) for k = 0 .. len(tail) - 1; also which k are reachable."""

    low: int
    tail: np.ndarray
    reachable: np.ndarray  # bool: a word scores exactly (low + k) * GRID


def _columns(pssm: PSSM) -> list:
    """Per column: the distinct integer scores of A, C, G, T that can occur (finite ones)."""
    steps = pssm.values[:4] / GRID
    out = []
    for j in range(pssm.width):
        finite = np.isfinite(steps[:, j])
        out.append((np.rint(steps[finite, j]).astype(np.int64), finite))
    return out


def score_tail(pssm: PSSM, background: np.ndarray) -> Tail:
    """The exact upper-tail distribution of the PSSM's score under `background`."""
    key = background.tobytes()
    cached = pssm._tails.get(key)
    if cached is not None:
        return cached
    columns = _columns(pssm)
    span = sum(int(v.max() - v.min()) for v, _ in columns if v.size)
    if span > MAX_SPAN:
        raise ValueError(
            f"pssm {pssm.id!r}: its scores span {span} grid steps, more than the {MAX_SPAN} an "
            "exact distribution takes; use smaller log-odds (a pseudocount above 0)"
        )
    dist = np.ones(1)
    # Which scores some word reaches. dist > 0 tells as long as no word's probability can
    # underflow; past that (very wide motifs, skewed backgrounds) it is tracked on its own.
    track_reach = float(np.min(background)) ** pssm.width < 1e-290
    reach = np.ones(1, dtype=bool)
    low = 0
    for values, finite in columns:
        if values.size == 0:  # no letter possible here: no word scores above -inf
            dist, reach = np.zeros(1), np.zeros(1, dtype=bool)
            continue
        weights = background[finite]
        base = int(values.min())
        shifts = values - base
        # letters with the same score add their probabilities first
        merged = np.zeros(int(shifts.max()) + 1)
        np.add.at(merged, shifts, weights)
        grown = np.zeros(dist.size + merged.size - 1)
        grown_reach = np.zeros(grown.size if track_reach else 0, dtype=bool)
        for shift in np.unique(shifts):
            grown[shift : shift + dist.size] += merged[shift] * dist
            if track_reach:
                grown_reach[shift : shift + dist.size] |= reach
        dist, reach = grown, grown_reach
        low += base
    reachable = reach if track_reach else dist > 0
    tail = np.cumsum(dist[::-1])[::-1]
    result = Tail(low, tail, reachable)
    pssm._tails[key] = result
    return result


def threshold_from_p(pssm: Any, p: float, *, background: Any = None) -> float:
    """The score cut-off of a PSSM for a p-value, computed exactly.

    The cut-off is the lowest score s that some word of A, C, G, T reaches such that
    P(score >= s) <= p for a random word drawn from the background. The scan counts a window
    when its score is >= the cut-off, so the windows it counts are exactly the words whose
    probabilities make up that tail (see `morva.motifs` for why scores are exact). When even
    the best word is more probable than p, the cut-off is one grid step above the best score:
    nothing reaches it.

    Parameters
    ----------
    pssm
        A `PSSM`, or a ``(4, w)`` / ``(5, w)`` score array (rounded to the grid).
    p
        In (0, 1].
    background
        Four probabilities for A, C, G, T summing to 1; default: the PSSM's own background.

    Returns
    -------
    float
        The cut-off, a multiple of 2**-10.
    """
    pssm = as_pssm(pssm)
    p = _check_p(p)
    tail = score_tail(pssm, optional_background(background, pssm.background))
    at_most = tail.reachable & (tail.tail <= p)
    if not at_most.any():
        return float((tail.low + tail.tail.size) * GRID)
    return float((tail.low + int(np.argmax(at_most))) * GRID)


def score_pvalue(
    pssm: Any, score: Union[float, np.ndarray], *, background: Any = None
) -> Union[float, np.ndarray]:
    """P(score of a random word >= `score`): the exact tail probability, the inverse of
    `threshold_from_p` (``score_pvalue(pssm, threshold_from_p(pssm, p)) <= p``).

    Parameters
    ----------
    pssm
        A `PSSM`, or a ``(4, w)`` / ``(5, w)`` score array (rounded to the grid).
    score
        A score or an array of scores (NaN gives NaN).
    background
        As for `threshold_from_p`.
    """
    pssm = as_pssm(pssm)
    tail = score_tail(pssm, optional_background(background, pssm.background))
    scores = np.asarray(score, dtype=np.float64)
    # score / GRID is exact (a power-of-two scaling), so ceil finds the first grid score >= it
    with np.errstate(invalid="ignore"):
        k = np.ceil(scores / GRID) - tail.low
    inside = np.clip(np.nan_to_num(k, nan=0.0, posinf=tail.tail.size, neginf=0.0), 0, tail.tail.size)
    extended = np.append(tail.tail, 0.0)
    result = extended[inside.astype(np.int64)]
    result = np.where(np.isnan(scores), np.nan, result)
    if np.ndim(score) == 0:
        return float(result)
    return result


def _check_p(p: Any) -> float:
    value = float(p)
    if not (0.0 < value <= 1.0):
        raise ValueError(f"p must be in (0, 1], got {p!r}")
    return value
