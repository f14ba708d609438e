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
from typing import Any, Optional, Union

import numpy as np

from ._background import optional_background
from ._pssm import GRID, PSSM, as_pssm

# The largest distribution built: scores spanning more grid steps than this are refused.
MAX_SPAN = 1 << 24


@dataclass(frozen=True)
class Tail:
    """P(score >= (low + k) * GRID) for k = 0 .. len(tail) - 1, exact for every score at or
    above `low` * GRID (the lower scores may have been left out: see `floor` of score_tail);
    also which k some word reaches exactly."""

    low: int
    tail: np.ndarray
    reachable: np.ndarray
    complete: bool  # no score was left out: low is the lowest score


# Grid steps per step of the coarse distribution that bounds the cut-off from below.
COARSE = 128


def _steps(pssm: PSSM):
    scores = pssm.values[:4]
    allowed = np.isfinite(scores)
    steps = np.where(allowed, np.rint(np.where(allowed, scores, 0.0) / GRID), 0).astype(np.int64)
    return steps, allowed


def _fold(pssm: PSSM, steps, allowed, background, floor: Optional[int]):
    from morva import _native

    try:
        return _native.score_distribution(steps.ravel(), allowed.astype(np.uint8).tobytes(),
                                          background, pssm.width, MAX_SPAN, floor)
    except ValueError as error:
        raise ValueError(
            f"pssm {pssm.id!r}: its {str(error).split(': ', 1)[-1]}, too many for an exact "
            "distribution; use smaller log-odds (a pseudocount above 0)"
        ) from None


def score_tail(pssm: PSSM, background: np.ndarray, floor: Optional[int] = None) -> Tail:
    """The exact upper tail of the PSSM's score under `background`, for every score from
    `floor` grid steps up (all scores when None). Words that cannot reach the floor are left
    out while the distribution is folded; the probabilities kept are the same bits."""
    cache = pssm._tails.setdefault(background.tobytes(), [])
    for tail in cache:
        if tail.complete or (floor is not None and tail.low <= floor):
            return tail
    steps, allowed = _steps(pssm)
    low, dist, reachable = _fold(pssm, steps, allowed, background, floor)
    # tail[k] = P(score >= low + k), summed from the top so that small tails stay accurate
    tail = np.cumsum(dist[::-1])[::-1]
    complete = floor is None or floor <= _lowest(steps, allowed)
    if complete and allowed.all() and tail.size:
        tail[0] = 1.0  # every word scores at least the lowest score: no rounding left there
    result = Tail(int(low), tail, np.frombuffer(reachable, dtype=np.uint8).astype(bool), complete)
    cache.insert(0, result) if result.complete else cache.append(result)
    return result


def _lowest(steps: np.ndarray, allowed: np.ndarray) -> int:
    masked = np.where(allowed, steps, np.iinfo(np.int64).max)
    return int(masked.min(axis=0).sum())


def _cutoff_floor(pssm: PSSM, background: np.ndarray, p: float) -> Optional[int]:
    """A score (grid steps) that the cut-off for p lies above, from a coarse distribution of
    the scores rounded down to COARSE steps: a word's score is at least COARSE times its coarse
    score, so P(score >= COARSE * c) >= P(coarse >= c) > p for the c returned."""
    steps, allowed = _steps(pssm)
    coarse = np.floor_divide(steps, COARSE)
    low, dist, _ = _fold(pssm, coarse, allowed, background, None)
    tail = np.cumsum(dist[::-1])[::-1]
    above = np.flatnonzero(tail > p)
    if above.size == 0:
        return None
    return int((low + above[-1]) * COARSE)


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
    q = optional_background(background, pssm.background)
    tail = score_tail(pssm, q, _cutoff_floor(pssm, q, p))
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
    scores = np.asarray(score, dtype=np.float64)
    q = optional_background(background, pssm.background)
    finite = scores[np.isfinite(scores)]
    # scores that are all high need only the top of the distribution
    floor = None
    if finite.size and not np.isneginf(scores).any():
        floor = int(np.floor(finite.min() / GRID))
    tail = score_tail(pssm, q, floor)
    # score / GRID is exact (a power-of-two scaling), so ceil finds the first grid score >= it
    with np.errstate(invalid="ignore"):
        k = np.ceil(scores / GRID) - tail.low
    k = np.nan_to_num(k, nan=0.0, posinf=tail.tail.size, neginf=0.0)
    inside = np.clip(k, 0, tail.tail.size)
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
