"""Plain NumPy reference of the forward PSSM scan, and random inputs for it.

The reference is written from the definition of the scan, not from the module's code: every
window score is a float64 sum over the window positions in order 0..w-1, starting from 0.0;
codes 0..3 pick the rows A, C, G, T of the PSSM block and 4 the N row. The windows of one
sequence are summed side by side (one NumPy add per position), which keeps the per-window
order of additions, so the results are bit-exact.
"""

from __future__ import annotations

import numpy as np

N_CODE = 4


def block_starts(widths):
    """Start of each PSSM block in the flat `pssms` list (running sum of 5 * width)."""
    starts, total = [], 0
    for w in widths:
        starts.append(total)
        total += 5 * int(w)
    return starts


def scan_reference(pssms, widths, thresholds, seq_codes, seq_offsets):
    """Returns (best float32, hits int32), both of shape (n_pssm, n_seq)."""
    pssms = np.asarray(pssms, dtype=np.float64)
    codes = np.frombuffer(bytes(bytearray(seq_codes)), dtype=np.uint8)
    offsets = [int(o) for o in seq_offsets]
    n_pssm = len(widths)
    n_seq = max(len(offsets) - 1, 0)
    best = np.full((n_pssm, n_seq), np.nan, dtype=np.float32)
    hits = np.zeros((n_pssm, n_seq), dtype=np.int32)
    for p, (start, w) in enumerate(zip(block_starts(widths), widths)):
        w = int(w)
        # rows A, C, G, T, N of the block; column j is window position j
        block = pssms[start : start + 5 * w].reshape(5, w)
        theta = float(thresholds[p])
        for i in range(n_seq):
            if offsets[i + 1] - offsets[i] < w:
                continue
            scores = window_scores(block, codes[offsets[i] : offsets[i + 1]])
            hits[p, i] = np.count_nonzero(scores >= theta)
            not_nan = scores[~np.isnan(scores)]
            if not_nan.size:
                top = not_nan.max()
                if top > -np.inf:
                    best[p, i] = np.float32(top)
    return best, hits


def window_scores(block, seq):
    """float64 scores of every window of `seq` (codes) under one (5, w) block, in the same order."""
    w = block.shape[1]
    n_windows = len(seq) - w + 1
    scores = np.zeros(max(n_windows, 0), dtype=np.float64)
    rows = np.minimum(np.asarray(seq, dtype=np.uint8), N_CODE).astype(np.intp)
    # +inf and -inf in one window give NaN, as in the scan
    with np.errstate(invalid="ignore"):
        for j in range(w):
            scores += block[rows[j : j + n_windows], j]
    return scores


def random_scan_input(rng, n_pssm, n_seq, max_width=20, max_length=40, n_fraction=0.1):
    """Random PSSMs of widths 1..max_width and sequences of lengths 0..max_length with N codes.

    Returns a dict with the five arguments of the scan (pssms and thresholds as lists of float,
    seq_codes as bytes, widths and offsets as lists of int).
    """
    widths = [int(w) for w in rng.integers(1, max_width + 1, size=n_pssm)]
    pssms = rng.normal(0.0, 1.0, size=5 * sum(widths))
    lengths = rng.integers(0, max_length + 1, size=n_seq)
    offsets = [0] + [int(x) for x in np.cumsum(lengths)]
    codes = rng.integers(0, 4, size=offsets[-1], dtype=np.uint8)
    codes[rng.random(offsets[-1]) < n_fraction] = N_CODE
    # thresholds around the expected window score, so that hit counts vary
    thresholds = [float(rng.normal(0.0, 1.0) * np.sqrt(w)) for w in widths]
    return {
        "pssms": [float(x) for x in pssms],
        "widths": widths,
        "thresholds": thresholds,
        "seq_codes": codes.tobytes(),
        "seq_offsets": offsets,
    }


def log_odds_blocks(rng, widths, concentration=0.3, pseudocount=0.5):
    """(5, w) blocks shaped like motif matrices: log2-odds of Dirichlet columns against a uniform
    background, with the N row at the column minimum."""
    blocks = []
    for w in widths:
        counts = rng.dirichlet(np.full(4, concentration), int(w)).T * 50 + pseudocount
        odds = np.log2(counts / counts.sum(axis=0) / 0.25)
        blocks.append(np.vstack([odds, odds.min(axis=0)]))
    return blocks


def tail_threshold(block, quantile, rng, n_samples=20000):
    """A score that random uniform windows exceed with probability about 1 - quantile."""
    w = block.shape[1]
    rows = rng.integers(0, 4, size=(n_samples, w))
    scores = block[rows, np.arange(w)].sum(axis=1)
    return float(np.quantile(scores, quantile))
