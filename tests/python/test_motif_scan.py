"""scan_motifs_fwd: scores against an independent reference and Biopython, input checks."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest

import _morva

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from motif_reference import (  # noqa: E402
    block_starts,
    log_odds_blocks,
    tail_threshold,
    random_scan_input,
    scan_reference,
    window_scores,
)

SIZE_MISMATCH = (
    "scan_motifs_fwd: pssms, thresholds or seq_offsets do not match widths and seq_codes"
)
BAD_CODE = "scan_motifs_fwd: seq_codes must be 0..=4 (A, C, G, T, N)"
ZERO_WIDTH = "scan_motifs_fwd: window size must be non-zero"


def scan(args, n_threads=0):
    return _morva.scan_motifs_fwd(**args, n_threads=n_threads)


def unpruned_scan(args, monkeypatch, n_threads=0):
    """The same call with the internal switch that scores every window."""
    with monkeypatch.context() as patch:
        patch.setenv("MORVA_SCAN_UNPRUNED", "1")
        return scan(args, n_threads)


def flat_input(blocks, thresholds, sequences):
    """Arguments from (5, w) blocks and code lists, laid out as the scan expects them."""
    offsets = [0]
    for seq in sequences:
        offsets.append(offsets[-1] + len(seq))
    return {
        "pssms": [float(x) for b in blocks for x in np.asarray(b, dtype=np.float64).ravel()],
        "widths": [int(np.shape(b)[1]) for b in blocks],
        "thresholds": [float(t) for t in thresholds],
        "seq_codes": bytes(c for seq in sequences for c in seq),
        "seq_offsets": offsets,
    }


# ---------------------------------------------------------------------------------------------
# Inputs compared with the reference. Each builder takes a NumPy generator.


def lengths_around_width(rng):
    widths = [1, 5, 20]
    lengths = [0, 1, 4, 5, 6, 19, 20, 21, 60]
    blocks = [rng.normal(size=(5, w)) for w in widths]
    sequences = [list(rng.integers(0, 5, size=n)) for n in lengths]
    return flat_input(blocks, [0.0, 0.5, 1.0], sequences)


def threshold_equal_to_a_window_score(rng):
    args = random_scan_input(rng, 8, 20, max_length=30)
    codes = np.frombuffer(args["seq_codes"], dtype=np.uint8)
    pssms = np.asarray(args["pssms"])
    for p, (start, w) in enumerate(zip(block_starts(args["widths"]), args["widths"])):
        block = pssms[start : start + 5 * w].reshape(5, w)
        # the best window of the longest sequence: exactly at the threshold, so >= counts it
        i = int(np.argmax(np.diff(args["seq_offsets"])))
        scores = window_scores(block, codes[args["seq_offsets"][i] : args["seq_offsets"][i + 1]])
        if scores.size:
            args["thresholds"][p] = float(scores.max())
    return args


def nan_thresholds(rng):
    args = random_scan_input(rng, 6, 15)
    args["thresholds"] = [math.nan] * 6
    return args


def infinite_entries(rng):
    w = 4
    all_minus_inf = np.full((5, w), -math.inf)
    minus_inf_a_row = rng.normal(size=(5, w))
    minus_inf_a_row[0, :] = -math.inf
    # +inf on C and -inf on G at the same position: windows holding both score NaN
    mixed = rng.normal(size=(5, w))
    mixed[1, 0] = math.inf
    mixed[2, 1] = -math.inf
    sequences = [list(rng.integers(0, 5, size=n)) for n in (3, 4, 9, 30, 30)]
    sequences.append([0] * 10)
    sequences.append([1, 2, 1, 2, 1, 2])
    blocks = [all_minus_inf, all_minus_inf, minus_inf_a_row, minus_inf_a_row, mixed, mixed]
    thresholds = [-math.inf, 0.0, -math.inf, 0.0, -math.inf, 0.0]
    return flat_input(blocks, thresholds, sequences)


def all_n_sequences(rng):
    args = random_scan_input(rng, 5, 6)
    args["seq_codes"] = bytes([4]) * len(args["seq_codes"])
    return args


def trailing_values(rng):
    args = random_scan_input(rng, 7, 12)
    args["pssms"] += [1e9, -1e9, math.nan]
    args["thresholds"] += [-1e9, math.nan]
    args["seq_codes"] += bytes([0, 1, 2, 3, 4, 4])
    return args


def empty_widths(rng):
    args = random_scan_input(rng, 0, 5)
    assert args["widths"] == [] and args["pssms"] == []
    return args


def empty_offsets(rng):
    args = random_scan_input(rng, 3, 0)
    args["seq_offsets"] = []
    return args


def single_offset(rng):
    args = random_scan_input(rng, 3, 0)
    args["seq_codes"] = bytes([0, 1, 2, 3])
    args["seq_offsets"] = [2]
    return args


def zero_width_without_sequences(rng):
    return {"pssms": [], "widths": [0], "thresholds": [0.0], "seq_codes": b"", "seq_offsets": [0]}


REFERENCE_CASES = {
    "random_with_n": lambda rng: random_scan_input(rng, 15, 60, max_width=20, max_length=45),
    # long stretches with and without N
    "long_sequences": lambda rng: random_scan_input(rng, 12, 12, max_length=700, n_fraction=0.003),
    "lengths_around_width": lengths_around_width,
    "threshold_equal_to_a_window_score": threshold_equal_to_a_window_score,
    "nan_thresholds": nan_thresholds,
    "infinite_entries": infinite_entries,
    "all_n_sequences": all_n_sequences,
    "trailing_values": trailing_values,
    "empty_widths": empty_widths,
    "empty_offsets": empty_offsets,
    "single_offset": single_offset,
    "zero_width_without_sequences": zero_width_without_sequences,
}


@pytest.mark.parametrize("name", list(REFERENCE_CASES))
def test_matches_reference(name):
    args = REFERENCE_CASES[name](np.random.default_rng(sum(map(ord, name))))
    best, hits = scan(args, n_threads=2)
    ref_best, ref_hits = scan_reference(**args)
    assert best.dtype == np.float32 and hits.dtype == np.int32
    assert best.shape == hits.shape == ref_best.shape
    np.testing.assert_array_equal(best, ref_best)
    np.testing.assert_array_equal(hits, ref_hits)


def test_small_case_by_hand():
    # rows A, C, G, T, N of a width-2 block; column j is window position j
    block = [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0], [0.5, 0.25]]
    # ACN -> windows AC = 1 + 20, CN = 2 + 0.25; GT -> 3 + 40; T -> too short
    args = flat_input([block], [21.0], [[0, 1, 4], [2, 3], [3]])
    best, hits = scan(args)
    np.testing.assert_array_equal(best, np.array([[21.0, 43.0, np.nan]], dtype=np.float32))
    np.testing.assert_array_equal(hits, np.array([[1, 1, 0]], dtype=np.int32))


def test_infinite_entries_give_nan_best_and_count_against_minus_inf():
    args = infinite_entries(np.random.default_rng(3))
    best, hits = scan(args)
    windows = np.maximum(np.diff(args["seq_offsets"]) - 3, 0)
    # every window -inf: no best score; all windows reach a -inf threshold, none reach 0
    assert np.isnan(best[0]).all() and np.isnan(best[1]).all()
    np.testing.assert_array_equal(hits[0], windows)
    np.testing.assert_array_equal(hits[1], 0)


def test_results_do_not_depend_on_thread_count():
    # 120 PSSMs x 60 sequences: above the parallel threshold of 4096 pssm-sequence items
    args = random_scan_input(np.random.default_rng(11), 120, 60)
    results = {n: scan(args, n_threads=n) for n in (1, 2, 7)}
    for n in (2, 7):
        assert results[n][0].tobytes() == results[1][0].tobytes()
        assert results[n][1].tobytes() == results[1][1].tobytes()
    ref_best, ref_hits = scan_reference(**args)
    np.testing.assert_array_equal(results[7][0], ref_best)
    np.testing.assert_array_equal(results[7][1], ref_hits)


@pytest.mark.peer
def test_best_scores_match_biopython():
    matrix = pytest.importorskip("Bio.motifs.matrix")
    rng = np.random.default_rng(29)
    args = random_scan_input(rng, 10, 25, max_width=20, max_length=80, n_fraction=0.0)
    pssms = np.asarray(args["pssms"])
    # float32-representable thresholds, so Biopython's float32 scores bound the hit count exactly
    args["thresholds"] = [float(np.float32(t)) for t in args["thresholds"]]
    best, hits = scan(args)
    codes = args["seq_codes"]
    offsets = args["seq_offsets"]
    compared = 0
    for p, (start, w) in enumerate(zip(block_starts(args["widths"]), args["widths"])):
        block = pssms[start : start + 5 * w].reshape(5, w)
        bio = matrix.PositionSpecificScoringMatrix("ACGT", dict(zip("ACGT", block[:4].tolist())))
        theta = args["thresholds"][p]
        for i in range(len(offsets) - 1):
            text = "".join("ACGT"[c] for c in codes[offsets[i] : offsets[i + 1]])
            if len(text) < w:
                assert np.isnan(best[p, i]) and hits[p, i] == 0
                continue
            scores = np.atleast_1d(bio.calculate(text))
            assert best[p, i] == scores.max(), (p, i)
            assert np.count_nonzero(scores > theta) <= hits[p, i] <= np.count_nonzero(
                scores >= theta
            )
            compared += 1
    assert compared > 100


# ---------------------------------------------------------------------------------------------
# Refused inputs. Base: two PSSMs (widths 2 and 3) against two sequences.


def base_input():
    return {
        "pssms": [0.25 * k for k in range(25)],
        "widths": [2, 3],
        "thresholds": [0.0, 0.0],
        "seq_codes": bytes([0, 1, 2, 3, 4, 0, 1]),
        "seq_offsets": [0, 3, 7],
    }


EXACT, PREFIX = "exact", "prefix"

# (id, changes to the base input, exception type, message, how the message must match)
ERROR_CASES = [
    ("pssms_one_short", {"pssms": [0.25 * k for k in range(24)]}, ValueError, SIZE_MISMATCH, EXACT),
    ("thresholds_short", {"thresholds": [0.0]}, ValueError, SIZE_MISMATCH, EXACT),
    ("last_offset_beyond_codes", {"seq_offsets": [0, 3, 8]}, ValueError, SIZE_MISMATCH, EXACT),
    ("width_sum_overflows", {"widths": [2**63, 2**63]}, ValueError, SIZE_MISMATCH, EXACT),
    ("code_5_inside", {"seq_codes": bytes([0, 1, 5, 3, 4, 0, 1])}, ValueError, BAD_CODE, EXACT),
    (
        "code_5_after_last_offset",
        {"seq_codes": bytes([0, 1, 2, 3, 4, 0, 1, 2, 5])},
        ValueError,
        BAD_CODE,
        EXACT,
    ),
    (
        "sizes_checked_before_codes",
        {"thresholds": [0.0], "seq_codes": bytes([0, 1, 2, 3, 4, 0, 255])},
        ValueError,
        SIZE_MISMATCH,
        EXACT,
    ),
    ("decreasing_offsets", {"seq_offsets": [0, 5, 3, 7]}, ValueError, "scan_motifs_fwd: ", PREFIX),
    (
        "inner_offset_beyond_codes",
        {"seq_offsets": [0, 9, 7]},
        ValueError,
        "scan_motifs_fwd: ",
        PREFIX,
    ),
    (
        "code_5_in_a_numpy_array",
        {"seq_codes": np.array([0, 1, 2, 3, 4, 0, 5], np.uint8)},
        ValueError,
        BAD_CODE,
        EXACT,
    ),
    (
        "numpy_offsets_beyond_codes",
        {"seq_offsets": np.array([0, 3, 8], np.uint64)},
        ValueError,
        SIZE_MISMATCH,
        EXACT,
    ),
    ("zero_width", {"widths": [0, 3], "pssms": [1.0] * 15}, RuntimeError, ZERO_WIDTH, EXACT),
    ("str_codes", {"seq_codes": "ACGT"}, TypeError, None, PREFIX),
]


@pytest.mark.parametrize(
    "changes, error, message, match", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES]
)
def test_refused_inputs(changes, error, message, match):
    args = {**base_input(), **changes}
    with pytest.raises(error) as caught:
        scan(args)
    assert type(caught.value) is error
    if message is not None:
        text = str(caught.value)
        assert text == message if match == EXACT else text.startswith(message), text


@pytest.mark.parametrize(
    "parameter, value",
    [
        ("widths", [-1, 3]),
        ("seq_offsets", [0, -3, 7]),
        ("seq_codes", [0, 1, 256]),
        ("widths", np.array([3, -1], np.int32)),
        ("seq_offsets", np.array([0, -3, 7], ">i8")),
        ("seq_codes", np.array([0, 1, 256], np.int16)),
        ("seq_codes", np.array([0, -1, 2], np.int8)),
    ],
)
def test_out_of_range_integers_name_their_parameter(parameter, value):
    args = {**base_input(), parameter: value}
    with pytest.raises(OverflowError) as caught:
        scan(args)
    assert f"while processing '{parameter}'" in getattr(caught.value, "__notes__", [])


@pytest.mark.parametrize(
    "convert",
    [bytes, bytearray, list, tuple, lambda b: np.frombuffer(b, dtype=np.uint8).copy()],
    ids=["bytes", "bytearray", "list", "tuple", "numpy_uint8"],
)
def test_seq_codes_containers_give_equal_results(convert):
    args = random_scan_input(np.random.default_rng(5), 6, 30)
    expected_best, expected_hits = scan(args)
    best, hits = scan({**args, "seq_codes": convert(args["seq_codes"])})
    assert best.tobytes() == expected_best.tobytes()
    assert hits.tobytes() == expected_hits.tobytes()


# ---------------------------------------------------------------------------------------------
# Pruning skips windows that can change neither result: every bit must stay that of the scan
# that scores every window (and of the reference).


def pruning_input(rng, blocks, thresholds, lengths, n_fraction=0.01):
    sequences = []
    for n in lengths:
        seq = rng.integers(0, 4, size=n)
        seq[rng.random(n) < n_fraction] = 4
        sequences.append(list(seq))
    return flat_input(blocks, thresholds, sequences)


def motif_like(rng):
    """Log-odds matrices at thresholds from very loose to above any reachable score, against
    sequences of length 0, w, w + 1, a few blocks and a long one, an all-N one."""
    widths = [1, 6, 11, 15, 20] * 2
    blocks = log_odds_blocks(rng, widths)
    quantiles = [0.0, 0.5, 0.99, 0.9999, 1.0, 0.0, 0.9, 0.999, 0.99999, 1.0]
    thresholds = [tail_threshold(b, q, rng) for b, q in zip(blocks, quantiles)]
    thresholds[4] = float(np.asarray(blocks[4])[:4].max(axis=0).sum()) + 1.0  # unreachable
    thresholds[5] = -math.inf
    args = pruning_input(rng, blocks, thresholds, [0, 6, 7, 11, 12, 50, 97, 300, 1000, 4000])
    codes = bytearray(args["seq_codes"])
    codes[args["seq_offsets"][5] : args["seq_offsets"][6]] = bytes([4]) * 50  # all N
    args["seq_codes"] = bytes(codes)
    return args


def ties_at_threshold_and_best(rng):
    """Periodic sequences repeat their best window; thresholds sit exactly on the best score of
    a sequence and on another window's score."""
    blocks = log_odds_blocks(rng, [4, 8, 8, 13])
    sequences = [[k % 4 for k in range(400)], [(k // 3) % 4 for k in range(500)],
                 list(rng.integers(0, 4, size=600))]
    args = flat_input(blocks, [0.0] * 4, sequences)
    codes = np.frombuffer(args["seq_codes"], np.uint8)
    for p, block in enumerate(blocks):
        scores = window_scores(block, codes[args["seq_offsets"][p % 3] : args["seq_offsets"][p % 3 + 1]])
        args["thresholds"][p] = float(scores.max() if p % 2 == 0 else np.sort(scores)[-5])
    return args


def minus_infinity_entries(rng):
    blocks = log_odds_blocks(rng, [5, 9, 12])
    blocks[0][2, 1] = -math.inf
    blocks[1][4, :] = -math.inf  # N kills a window
    blocks[2][:, 3] = -math.inf  # every window -inf
    thresholds = [tail_threshold(np.nan_to_num(b, neginf=-9), 0.999, rng) for b in blocks]
    return pruning_input(rng, blocks, thresholds, [0, 5, 300, 1200], n_fraction=0.05)


def random_normal_long(rng):
    return random_scan_input(rng, 12, 10, max_width=25, max_length=2500, n_fraction=0.01)


PRUNING_CASES = {
    "motif_like": motif_like,
    "ties_at_threshold_and_best": ties_at_threshold_and_best,
    "minus_infinity_entries": minus_infinity_entries,
    "random_normal_long": random_normal_long,
}


@pytest.mark.parametrize("name", list(PRUNING_CASES))
def test_pruning_keeps_every_bit(name, monkeypatch):
    args = PRUNING_CASES[name](np.random.default_rng(sum(map(ord, name))))
    best, hits = scan(args, n_threads=2)
    full_best, full_hits = unpruned_scan(args, monkeypatch, n_threads=2)
    assert best.tobytes() == full_best.tobytes() and hits.tobytes() == full_hits.tobytes()
    ref_best, ref_hits = scan_reference(**args)
    np.testing.assert_array_equal(best, ref_best)
    np.testing.assert_array_equal(hits, ref_hits)


@pytest.mark.peer
def test_pruning_keeps_every_bit_on_jaspar_matrices(monkeypatch):
    jaspardb = pytest.importorskip("pyjaspar").jaspardb
    motifs = jaspardb(release="JASPAR2024").fetch_motifs(
        collection="CORE", tax_group=["vertebrates"], all_versions=False)
    motifs = sorted(motifs, key=lambda m: m.matrix_id)[:40]
    rng = np.random.default_rng(40)
    blocks, thresholds = [], []
    for k, m in enumerate(motifs):
        counts = np.array([m.counts[b] for b in "ACGT"], dtype=np.float64) + 0.5
        odds = np.log2(counts / counts.sum(axis=0) / 0.25)
        blocks.append(np.vstack([odds, odds.min(axis=0)]))
        thresholds.append(tail_threshold(blocks[-1], [0.99, 0.999, 0.9999, 0.99999][k % 4], rng))
    args = pruning_input(rng, blocks, thresholds, [1000] * 20 + [0, 30, 31])
    best, hits = scan(args, n_threads=1)
    full_best, full_hits = unpruned_scan(args, monkeypatch, n_threads=1)
    assert best.tobytes() == full_best.tobytes() and hits.tobytes() == full_hits.tobytes()
    assert hits.sum() > 0


def test_pruned_scan_does_not_depend_on_thread_count(monkeypatch):
    # 80 PSSMs x 60 sequences of 400 bases: past the parallel threshold, with blocks to skip
    rng = np.random.default_rng(17)
    blocks = log_odds_blocks(rng, rng.integers(6, 21, size=80))
    thresholds = [tail_threshold(b, 0.999, rng, n_samples=2000) for b in blocks]
    args = pruning_input(rng, blocks, thresholds, [400] * 60)
    results = {n: scan(args, n_threads=n) for n in (1, 2, 7)}
    full = unpruned_scan(args, monkeypatch, n_threads=7)
    for n in (1, 2, 7):
        assert results[n][0].tobytes() == full[0].tobytes()
        assert results[n][1].tobytes() == full[1].tobytes()


# Few PSSMs on several threads: the sequences are cut into ranges, one item per PSSM and range
# (a few hundred thousand codes, so that the cut takes place).
def few_pssms_many_codes(rng):
    blocks = log_odds_blocks(rng, [20, 9, 1])
    thresholds = [tail_threshold(blocks[0], 0.9999, rng), float("nan"),
                  tail_threshold(blocks[2], 0.5, rng)]
    lengths = list(rng.integers(0, 2500, size=300)) + [0, 0, 70_000, 5]
    return pruning_input(rng, blocks, thresholds, lengths)


def test_few_pssms_cut_into_sequence_ranges_keep_every_bit():
    args = few_pssms_many_codes(np.random.default_rng(29))
    results = {n: scan(args, n_threads=n) for n in (1, 2, 3, 7)}
    ref_best, ref_hits = scan_reference(**args)
    for n, (best, hits) in results.items():
        np.testing.assert_array_equal(best, ref_best, err_msg=f"n_threads={n}")
        np.testing.assert_array_equal(hits, ref_hits, err_msg=f"n_threads={n}")
    assert results[2][1][0].sum() > 0  # the strict threshold still has hits to place


def test_few_pssms_sites_do_not_depend_on_thread_count():
    from morva import _native

    args = few_pssms_many_codes(np.random.default_rng(31))
    sites = {n: _native.find_sites(**args, both_strands=True, n_threads=n) for n in (1, 2, 3, 7)}
    pssm, sequence, start, reverse, _ = sites[1]
    order = np.lexsort((reverse, start, sequence, pssm))
    np.testing.assert_array_equal(order, np.arange(len(pssm)))
    _, hits = scan(args, n_threads=1)
    forward = np.bincount(pssm[reverse == 0] * hits.shape[1] + sequence[reverse == 0],
                          minlength=hits.size)
    np.testing.assert_array_equal(forward.reshape(hits.shape), hits)
    for n in (2, 3, 7):
        for got, want in zip(sites[n], sites[1]):
            assert got.tobytes() == want.tobytes(), f"n_threads={n}"
