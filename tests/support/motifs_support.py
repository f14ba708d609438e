"""Shared helpers of the morva.motifs tests: brute-force score enumeration, random sequences,
and the optional peers (MOODS, pyjaspar)."""

from __future__ import annotations

import itertools
import math
from fractions import Fraction

import numpy as np
import pytest


def all_words(width: int) -> np.ndarray:
    """Every word of A, C, G, T (codes 0..3) of this width, shape (4**width, width)."""
    return np.array(list(itertools.product(range(4), repeat=width)), dtype=np.intp).reshape(
        -1, width)


def word_scores(values: np.ndarray, words: np.ndarray) -> np.ndarray:
    """Scores as the scan sums them: 0.0 plus each position's entry, in position order."""
    scores = np.zeros(len(words))
    for j in range(words.shape[1]):
        scores = scores + values[words[:, j], j]
    return scores


def brute_tail(scores: np.ndarray, probs: np.ndarray, cut: float) -> float:
    return math.fsum(probs[scores >= cut])


def brute_tails(scores: np.ndarray, probs: np.ndarray):
    """(distinct scores ascending, P(score >= each)) summed exactly (fractions of the floats)."""
    order = np.argsort(scores, kind="stable")
    s, q = scores[order], probs[order]
    starts = np.flatnonzero(np.r_[True, s[1:] != s[:-1]])
    ends = np.r_[starts[1:], len(s)]
    tails, running = [], Fraction(0)
    for a, b in zip(starts[::-1], ends[::-1]):
        running += sum((Fraction(float(x)) for x in q[a:b]), Fraction(0))
        tails.append(float(running))
    return s[starts], np.array(tails[::-1])


def random_letters(rng: np.random.Generator, n: int, length: int) -> list:
    return ["".join(rng.choice(list("ACGT"), length)) for _ in range(n)]


def revcomp(seq: str) -> str:
    return seq[::-1].translate(str.maketrans("ACGTNacgtn", "TGCANtgcan"))


def jaspar_motifs(n: int = 40, min_width: int = 1, max_width: int = 40):
    pyjaspar = pytest.importorskip("pyjaspar")
    motifs = pyjaspar.jaspardb(release="JASPAR2024").fetch_motifs(
        collection="CORE", tax_group=["vertebrates"], all_versions=False)
    chosen = [m for m in sorted(motifs, key=lambda m: m.matrix_id)
              if min_width <= m.length <= max_width]
    return chosen[:n]


def moods():
    return pytest.importorskip("MOODS.tools"), pytest.importorskip("MOODS.scan")


def reference_distribution(values: np.ndarray, background: np.ndarray):
    """(low, P(score == low + k)) of a (5, w) grid PSSM, folded column by column in NumPy:
    letters with the same score add their weights in A, C, G, T order, distinct scores are
    applied in ascending order as (probability x weight) added to the running array."""
    steps = values[:4] * 1024.0
    dist, low = np.ones(1), 0
    for j in range(values.shape[1]):
        finite = np.isfinite(steps[:, j])
        if not finite.any():
            dist = np.zeros_like(dist)
            continue
        column = np.rint(steps[finite, j]).astype(np.int64)
        base = int(column.min())
        shifts = column - base
        grown = np.zeros(dist.size + int(shifts.max()))
        for shift in np.unique(shifts):
            weight = 0.0
            for b in np.flatnonzero(shifts == shift):
                weight += float(background[finite][b])
            grown[shift : shift + dist.size] += dist * weight
        dist, low = grown, low + base
    return low, dist
