"""morva.motifs p-values: exact cut-offs and tails against brute force over every word, and
against MOODS's threshold_from_p."""

import sys
from pathlib import Path

import numpy as np
import pytest

from morva import motifs as mm

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from motifs_support import (  # noqa: E402
    all_words,
    brute_tail,
    brute_tails,
    jaspar_motifs,
    moods,
    word_scores,
)

BACKGROUNDS = {
    "uniform": np.full(4, 0.25),
    "skewed": np.array([0.4, 0.1, 0.15, 0.35]),
    "gc_rich": np.array([0.2, 0.3, 0.3, 0.2]),
}


def random_pssm(rng, width, background):
    counts = rng.dirichlet(np.full(4, 0.4), width).T * rng.integers(5, 200)
    return mm.log_odds(counts, background=background, pseudocount=0.5)


@pytest.mark.parametrize("background", list(BACKGROUNDS))
@pytest.mark.parametrize("width", [1, 3, 6, 8])
def test_cutoff_and_tail_equal_brute_force(width, background):
    rng = np.random.default_rng(width * 31 + len(background))
    q = BACKGROUNDS[background]
    pssm = random_pssm(rng, width, q)
    words = all_words(width)
    scores = word_scores(pssm.values, words)
    probs = np.prod(q[words], axis=1)
    distinct, tails = brute_tails(scores, probs)
    # every reachable score: its tail exactly (exact equality for the uniform background)
    ours = mm.score_pvalue(pssm, distinct, background=q)
    if background == "uniform":
        np.testing.assert_array_equal(ours, tails)
    else:
        np.testing.assert_allclose(ours, tails, rtol=1e-12, atol=0)
    # p between two neighbouring tails, and (uniform only: those tails are exact dyadic
    # numbers) p equal to a tail: the brute-force cut-off
    picks = rng.choice(len(distinct), size=min(12, len(distinct)), replace=False)
    for k in picks:
        between = tails[k] * (1 + 1e-9) if k == 0 else np.sqrt(tails[k] * tails[k - 1])
        for p in (between, tails[k]) if background == "uniform" else (between,):
            if p > 1:
                continue
            expected = distinct[np.argmax(tails <= p)] if (tails <= p).any() else None
            cut = mm.threshold_from_p(pssm, p, background=q)
            if expected is None:
                assert cut > distinct[-1]
            else:
                assert cut == expected, (p, cut, expected)
                assert brute_tail(scores, probs, cut) <= p


def test_scores_between_grid_points_and_outside_the_range():
    pssm = mm.PSSM.from_scores([[1, 0], [0, 1], [-1, 0], [0, -1]])
    assert mm.score_pvalue(pssm, 2.0) == 1 / 16
    assert mm.score_pvalue(pssm, 1.5) == 1 / 16  # no word between 1 and 2
    assert mm.score_pvalue(pssm, 99.0) == 0.0
    assert mm.score_pvalue(pssm, -99.0) == 1.0
    assert np.isnan(mm.score_pvalue(pssm, float("nan")))
    assert mm.threshold_from_p(pssm, 1.0) == -2.0
    # the best word is more probable than p: a cut-off nothing reaches
    assert mm.threshold_from_p(pssm, 1e-3) > 2.0


def test_minus_infinity_entries_are_words_that_never_reach_a_cutoff():
    values = np.array([[0.0, 1.0], [-np.inf, 0.0], [0.0, 0.0], [0.0, 0.0]])
    pssm = mm.PSSM.from_scores(values)
    # words with C first never score above -inf: 3 of 4 first letters remain
    assert mm.score_pvalue(pssm, 0.0) == pytest.approx(0.75)
    assert mm.score_pvalue(pssm, 1.0) == pytest.approx(0.75 * 0.25)


def test_log_odds_formula_and_n_row():
    counts = np.array([[10, 0], [0, 5], [0, 5], [0, 0]], dtype=float)
    q = np.array([0.3, 0.2, 0.2, 0.3])
    pssm = mm.log_odds(counts, background=q, pseudocount=1.0)
    expected = np.log2((counts + q[:, None]) / (counts.sum(axis=0) + 1.0) / q[:, None])
    np.testing.assert_allclose(pssm.values[:4], expected, atol=2**-11)
    assert np.all(pssm.values[:4] * 1024 == np.round(pssm.values[:4] * 1024))
    np.testing.assert_array_equal(pssm.values[4], pssm.values[:4].min(axis=0))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: mm.threshold_from_p(m, 0.0), r"p must be in \(0, 1\]"),
        (lambda m: mm.threshold_from_p(m, 1.5), r"p must be in \(0, 1\]"),
        (lambda m: mm.threshold_from_p(m, 0.01, background=[0.5, 0.5, 0.5, 0.5]), "sum to 1"),
        (lambda m: mm.threshold_from_p(m, 0.01, background=[0.5, 0.5]), "four positive"),
        (lambda m: mm.threshold_from_p(m, 0.01, background=[1.0, 0, 0, 0]), "four positive"),
        (lambda m: mm.log_odds(np.ones((4, 300))), "width 300 exceeds"),
        (lambda m: mm.PSSM.from_scores(np.zeros((4, 300))), "width 300 exceeds"),
        (lambda m: mm.log_odds(np.ones((3, 5))), "4 x w"),
        (lambda m: mm.PSSM.from_scores([[np.nan]] * 4), "NaN"),
    ],
)
def test_bad_arguments(call, message):
    pssm = mm.PSSM.from_scores(np.eye(4))
    with pytest.raises(ValueError, match=message):
        call(pssm)


@pytest.mark.peer
@pytest.mark.parametrize("p", [1e-3, 1e-4, 5e-5])
def test_against_moods_threshold_from_p(p):
    tools, _ = moods()
    for motif in jaspar_motifs(40, min_width=8):
        pssm = mm.log_odds(motif)
        ours = mm.threshold_from_p(pssm, p)
        theirs = tools.threshold_from_p([list(r) for r in pssm.values[:4]], [0.25] * 4, p)
        # MOODS rounds each entry to 1/2000 for its histogram, so its cut-off is right within
        # delta = w / 2000: the exact tail is at most p just above it and above p just below it.
        # Ours is the lowest score whose exact tail is at most p: it lies in that window.
        delta = pssm.width / tools.DEFAULT_DP_PRECISION
        assert mm.score_pvalue(pssm, ours) <= p
        assert mm.score_pvalue(pssm, theirs + delta) <= p, (motif.matrix_id, ours, theirs)
        assert mm.score_pvalue(pssm, theirs - delta) > p, (motif.matrix_id, ours, theirs)
        assert theirs - delta < ours


@pytest.mark.parametrize("background", list(BACKGROUNDS))
def test_native_distribution_equals_the_numpy_fold_bit_for_bit(background):
    from morva import _native

    from motifs_support import reference_distribution

    rng = np.random.default_rng(17)
    q = BACKGROUNDS[background]
    for width in (1, 5, 12, 25):
        pssm = random_pssm(rng, width, q)
        values = pssm.values.copy()
        values[rng.integers(0, 4), rng.integers(0, width)] = -np.inf
        values[:, 0] = np.round(values[:, 0])  # ties inside a column
        low, expected = reference_distribution(values, q)
        allowed = np.isfinite(values[:4])
        steps = np.rint(np.where(allowed, values[:4], 0) * 1024).astype(np.int64)
        got_low, got, reachable = _native.score_distribution(
            steps.ravel(), allowed.astype(np.uint8).tobytes(), q, width, 1 << 24)
        assert got_low == low
        assert got.tobytes() == expected.tobytes()
        np.testing.assert_array_equal(np.frombuffer(reachable, np.uint8) == 1, expected > 0)


def test_span_limit_is_a_value_error():
    wide = mm.PSSM.from_scores(np.vstack([np.full((1, 200), 1000.0), np.zeros((3, 200))]))
    with pytest.raises(ValueError, match="grid steps, too many for an exact distribution"):
        mm.threshold_from_p(wide, 0.01)


@pytest.mark.parametrize("background", ["uniform", "skewed"])
def test_floor_keeps_the_upper_tail_bits(background):
    from morva import _native

    rng = np.random.default_rng(23)
    q = BACKGROUNDS[background]
    for width in (4, 15, 30):
        pssm = random_pssm(rng, width, q)
        allowed = np.isfinite(pssm.values[:4])
        steps = np.rint(pssm.values[:4] * 1024).astype(np.int64)
        args = (steps.ravel(), allowed.astype(np.uint8).tobytes(), q, width, 1 << 24)
        low, full, _ = _native.score_distribution(*args)
        floor = low + int(0.7 * full.size)
        cut_low, cut, _ = _native.score_distribution(*args, floor)
        assert cut_low == floor and cut.size < full.size
        assert cut.tobytes() == full[floor - low :].tobytes()
        # the public functions agree with and without the floor
        fresh = mm.PSSM(pssm.values)
        for p in (1e-2, 1e-4, 1e-6):
            t = mm.threshold_from_p(pssm, p, background=q)
            assert mm.score_pvalue(fresh, t, background=q) == mm.score_pvalue(pssm, t, background=q)
        assert mm.score_pvalue(pssm, -1e9, background=q) == 1.0
