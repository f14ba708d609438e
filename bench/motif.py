"""Benchmark family `motif`: forward PSSM scanning, _morva.scan_motifs_fwd against Biopython's
PositionSpecificScoringMatrix.calculate and MOODS.

Inputs (fixed seed): JASPAR 2024 CORE vertebrate matrices of widths 6..20 from the pyjaspar
package (generated matrices if pyjaspar is missing), turned into log2-odds against a uniform
background with a pseudocount of 0.5 per cell; the N row of each block is the minimum of its
column. Thresholds are the scores with a false-positive rate of about 1e-4 under the uniform
background. Sequences are uniform random bases with 1% N.

Every tool answers the same question for every (matrix, sequence) pair: how many windows reach
the threshold (and, for ours and Biopython, the best window score). Throughput counts
window·motif scores: the number of (matrix, window) pairs a tool covers, whether it scores
each of them or skips most of them with a bound (MOODS's lookahead, our exact pruning).

Ours always gets NumPy arrays. A sweep over p-values (1e-2 .. 1e-5) times ours pruned, ours
unpruned (the internal switch MORVA_SCAN_UNPRUNED=1) and MOODS back to back, and counts the
windows our pruned scan sums in full (build/motif_windows_summed, from bench/cpp). A last pair
of rows times the argument door: 20 million codes as a NumPy array against the same as bytes.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import common
import motif_package

# The tests' plain NumPy reference of the scan: one reference for tests and benchmark alike.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from motif_reference import window_scores  # noqa: E402

SEED = 20240611
SEQ_LENGTH = 1000
N_RATE = 0.01
P_VALUE = 1e-4
P_VALUES = (1e-2, 1e-3, 1e-4, 1e-5)  # the sweep
MEDIAN_P = 0.5  # a threshold at the median score: pruning can rarely pay
NO_PRUNE_REPEATS = 9  # quick calls whose ratio to each other is the point
PSEUDOCOUNT = 0.5
MOODS_LOOKAHEAD = 7  # MOODS's default window size for its lookahead filter
WIDTHS = (6, 20)
SIZES = {
    # (matrices, sequences, Biopython's matrices, Biopython's sequences, repeats)
    False: (500, 2000, 50, 2000, 3),
    True: (100, 300, 10, 300, 3),
}
SWEEP_SEQUENCES = {False: 400, True: 100}  # per p-value: MOODS is slow at loose thresholds
DOOR_CODES = {False: 20_000_000, True: 2_000_000}
DOOR_REPEATS = 7
REPO = Path(__file__).resolve().parents[1]
SUMMED_COUNTER = REPO / "build" / "motif_windows_summed"
FINDINGS = """
### The scan at strict thresholds: where the time went, and what changed (bits kept)

Before: the pruned kernel skipped a window when its bound was below
`prune_cut(threshold, best) = min(threshold, best so far)`. At p = 1e-5 fewer than one pair in
a hundred has a hit, so for nearly every (matrix, sequence) pair the cut was the running best,
which started from 16 seed windows and climbed through the sequence: every block whose 16-bit
bound beat the best of the moment left survivors to sum in full, and every rise recomputed the
cut. MOODS got faster as the threshold rose, ours did not (0.96x and 0.56x MOODS at p = 1e-4
and 1e-5 in the last full run).

Now (`windows_deficits_avx2.cpp`, `deficit_table.cpp`), strip by strip of up to 4,096 windows:

- **Bounds first, in bytes.** Each table entry becomes its deficit below the position's maximum
  in whole steps of a power of two (rounded down, capped at 255); a window's deficit is the
  saturating byte sum, 32 windows per vector, four vectors sharing each row: one shuffle and
  one add per position and 32 windows. The score of a window is at most
  `top - step * deficit` up to the rounding margin, so a window whose deficit reaches the cut
  in steps is skipped. The step is chosen from the threshold (five times the larger of its
  distance to the top and a sixteenth of the score range, which covers the best scores of
  random sequences for JASPAR matrices) and doubles when more than one strip in 32 meets a cut
  further down than 255 steps; such a strip takes the 16-bit kernel of before.
- **The best first (the first proposal).** The window with the smallest deficit is scored
  before any other, so the cut starts at (nearly) the strip's best score; then only the windows
  whose deficit is below the cut are summed, exactly as without pruning, in position order.
  Minima of every 128 windows let the sweep pass over a group in one comparison. The best is a
  maximum and the hit count a count, so the order of scoring changes no bit.
- **Early stops (the second proposal)** were not needed: once the byte bounds of a strip are
  known, the sweep costs one comparison per 32 or 128 windows.
- **Sites** count their hits with the cut at the threshold (the best is not needed there), and
  `morva.motifs.scan` hands both strands to the kernel in one call.
- **Two threads against one.** Per-PSSM costs measured on one thread put the best the pool's
  chunking could do (widest first, chunks of 32 PSSMs) at 1.97x on the bench's workload: the
  tail was not what held two threads back. What did: each PSSM streamed all 2 MB of codes from
  L3 (an L2 holds 1 MiB), and with both cores doing so every PSSM cost about 9% more thread time
  than alone, as much as two separate one-thread processes lose; on codes that fit in L2 the
  two-thread cost equalled the one-thread one. Now (`work_plan.cpp`) an item is up to four PSSMs
  (widest first) times a range of sequences, and walks its codes in blocks of 64 Ki, every PSSM
  of the group over a block while it is in L2: misses of a 1 MiB last level fall from 18.2M to
  6.4M per call (cachegrind, one thread, 1% more instructions). With few PSSMs on several
  threads the sequences are cut into ranges of about equal codes, so one PSSM over a genome's
  worth of sequences no longer runs on one thread. Each (PSSM, sequence) pair is scored whole by
  one thread, so no result changes; `find_sites` is split the same way. The figure here was
  taken with other jobs on the 2 cores: the 2-thread speed-up follows the cores they leave (see
  CPU s per wall s).

Every output was held against digests taken before the change (JASPAR and generated matrices,
N rows at the column minimum, -inf and the mean; thresholds from the median to above the top,
-inf and NaN; sequences of 0..400,000 bases with N runs; 1, 2 and 3 threads; `scan` and
`find_sites` of the package): the same bytes.
"""
MOODS_TARGETS = {1e-4: 1.8, 1e-5: 1.2}  # ours pruned / MOODS, one thread each
OUR_REPEATS = 5  # ours is quick; its two thread counts take turns
TITLE = "motif: forward PSSM scan"


@dataclass
class Workload:
    source: str
    matrices: list  # (4, w) float64 log-odds, rows A, C, G, T
    widths: list
    pssms: list  # concatenated 5 x w blocks, N row = column minimum
    pssms_without_n: list  # the same with an N row of -inf: windows with N never count
    thresholds: list
    thresholds_by_p: dict  # p-value -> thresholds of every matrix
    codes: np.ndarray  # (n_seq, SEQ_LENGTH) uint8, 0..4
    seq_codes: bytes
    seq_offsets: list
    sequences: list  # the same as strings of ACGTN
    bio_pssms: int
    bio_seqs: int
    repeats: int
    arrays: dict = field(default_factory=dict)  # ours' NumPy inputs, built once

    def windows(self, n_pssm: int | None = None, n_seq: int | None = None) -> float:
        """window·motif pairs of the first n_pssm matrices over the first n_seq sequences."""
        n_seq = len(self.sequences) if n_seq is None else n_seq
        widths = self.widths if n_pssm is None else self.widths[:n_pssm]
        return float(sum(n_seq * max(SEQ_LENGTH - w + 1, 0) for w in widths))


def jaspar_counts(n: int) -> tuple[str, list]:
    """Count matrices (4, w) of JASPAR CORE vertebrates, widths 6..20, sorted by matrix id."""
    from pyjaspar import jaspardb

    release = "JASPAR2024"
    motifs = jaspardb(release=release).fetch_motifs(
        collection="CORE", tax_group=["vertebrates"], all_versions=False)
    motifs = sorted((m for m in motifs if WIDTHS[0] <= m.length <= WIDTHS[1]),
                    key=lambda m: m.matrix_id)
    counts = [np.array([m.counts[b] for b in "ACGT"], dtype=np.float64) for m in motifs]
    # fewer matrices than asked: reuse them in order (never happens with JASPAR 2024)
    counts = [counts[i % len(counts)] for i in range(n)]
    return f"{release} CORE vertebrates ({len(motifs)} matrices of widths 6..20, via pyjaspar)", counts


def generated_counts(n: int, rng: np.random.Generator) -> tuple[str, list]:
    widths = rng.integers(WIDTHS[0], WIDTHS[1] + 1, n)
    counts = [rng.dirichlet(np.full(4, 0.3), w).T * 50 for w in widths]
    return "generated matrices (JASPAR via pyjaspar unavailable): Dirichlet(0.3) columns", counts


def log_odds(counts: np.ndarray) -> np.ndarray:
    with_pseudo = counts + PSEUDOCOUNT
    return np.log2(with_pseudo / with_pseudo.sum(axis=0) / 0.25)


def thresholds_for_p(matrix: np.ndarray, p_values, step: float = 1e-3) -> list:
    """For each p-value, the lowest score s on a `step` grid whose upper tail P(score >= s) under
    a uniform background is at most p; scores are rounded to the grid column by column."""
    columns = np.rint(matrix / step).astype(np.int64)
    low = int(columns.min(axis=0).sum())
    high = int(columns.max(axis=0).sum())
    dist = np.zeros(high - low + 1)
    dist[0] = 1.0
    reach = 0  # highest occupied bin so far
    for j in range(matrix.shape[1]):
        shifts = columns[:, j] - columns[:, j].min()
        new = np.zeros_like(dist)
        for shift in shifts:
            new[shift : shift + reach + 1] += 0.25 * dist[: reach + 1]
        dist = new
        reach += int(shifts.max())
    tail = np.cumsum(dist[::-1])[::-1]  # tail[k] = P(score >= low + k)
    out = []
    for p_value in p_values:
        index = int(np.argmax(tail <= p_value)) if (tail <= p_value).any() else len(tail) - 1
        out.append((low + index) * step)
    return out


def blocks(matrices: list, n_row: str) -> list:
    flat = []
    for matrix in matrices:
        n_values = matrix.min(axis=0) if n_row == "min" else np.full(matrix.shape[1], -np.inf)
        flat.extend(np.vstack([matrix, n_values]).ravel().tolist())
    return flat


def prepare(quick: bool) -> Workload:
    n_pssm, n_seq, bio_pssms, bio_seqs, repeats = SIZES[quick]
    rng = np.random.default_rng(SEED)
    try:
        source, counts = jaspar_counts(n_pssm)
    except Exception as error:  # not installed, or a release without JASPAR2024
        source, counts = generated_counts(n_pssm, rng)
        source += f" [{type(error).__name__}: {error}]"
    matrices = [log_odds(c) for c in counts]
    codes = rng.integers(0, 4, size=(n_seq, SEQ_LENGTH), dtype=np.uint8)
    codes[rng.random(codes.shape) < N_RATE] = 4
    letters = np.frombuffer(b"ACGTN", dtype=np.uint8)
    per_matrix = [thresholds_for_p(m, P_VALUES + (MEDIAN_P,)) for m in matrices]
    thresholds_by_p = {p: [t[k] for t in per_matrix]
                       for k, p in enumerate(P_VALUES + (MEDIAN_P,))}
    wl = Workload(
        source=source,
        matrices=matrices,
        widths=[m.shape[1] for m in matrices],
        pssms=blocks(matrices, "min"),
        pssms_without_n=blocks(matrices, "-inf"),
        thresholds=thresholds_by_p[P_VALUE],
        thresholds_by_p=thresholds_by_p,
        codes=codes,
        seq_codes=codes.tobytes(),
        seq_offsets=list(range(0, n_seq * SEQ_LENGTH + 1, SEQ_LENGTH)),
        sequences=[letters[row].tobytes().decode() for row in codes],
        bio_pssms=bio_pssms,
        bio_seqs=bio_seqs,
        repeats=repeats,
    )
    wl.arrays = {
        "pssms": np.asarray(wl.pssms, dtype=np.float64),
        "pssms_without_n": np.asarray(wl.pssms_without_n, dtype=np.float64),
        "widths": np.asarray(wl.widths, dtype=np.uint64),
        "codes": codes.ravel(),
        "offsets": np.asarray(wl.seq_offsets, dtype=np.uint64),
        **{f"thresholds_{p:g}": np.asarray(t, dtype=np.float64) for p, t in thresholds_by_p.items()},
        # the lowest score of each matrix (its N row is the column minimum): nothing to prune
        "thresholds_lowest": np.asarray([m.min(axis=0).sum() for m in matrices], dtype=np.float64),
    }
    return wl


# --- the tools: each returns (best or None, hits) of shape (n_pssm, n_seq) ----------------------


def thresholds_key(p_value: float | str) -> str:
    return f"thresholds_{p_value:g}" if isinstance(p_value, float) else f"thresholds_{p_value}"


@contextlib.contextmanager
def unpruned():
    """Ours with the internal switch that scores every window (results are the same bits)."""
    os.environ["MORVA_SCAN_UNPRUNED"] = "1"
    try:
        yield
    finally:
        del os.environ["MORVA_SCAN_UNPRUNED"]


def morva_scan(wl: Workload, n_threads: int, pssms: str = "pssms", n_pssm=None, n_seq=None,
               p_value: float | str = P_VALUE):
    """Ours on the first n_pssm matrices and n_seq sequences; every input a NumPy array."""
    import _morva

    a = wl.arrays
    n_pssm = len(wl.widths) if n_pssm is None else n_pssm
    n_seq = len(wl.sequences) if n_seq is None else n_seq
    used = 5 * sum(wl.widths[:n_pssm])
    return _morva.scan_motifs_fwd(a[pssms][:used], a["widths"][:n_pssm],
                                  a[thresholds_key(p_value)][:n_pssm],
                                  a["codes"][: n_seq * SEQ_LENGTH], a["offsets"][: n_seq + 1],
                                  n_threads=n_threads)


def biopython_pssms(wl: Workload, n_pssm: int) -> list:
    from Bio.motifs.matrix import PositionSpecificScoringMatrix

    return [PositionSpecificScoringMatrix("ACGT", {b: list(m[k]) for k, b in enumerate("ACGT")})
            for m in wl.matrices[:n_pssm]]


def biopython_scan(wl: Workload, pssms: list):
    """Best (nanmax over the windows without N) and hit count per pair, from calculate()."""
    best = np.full((len(pssms), wl.bio_seqs), np.nan, dtype=np.float32)
    hits = np.zeros((len(pssms), wl.bio_seqs), dtype=np.int32)
    for p, pssm in enumerate(pssms):
        threshold = wl.thresholds[p]
        for i, sequence in enumerate(wl.sequences[: wl.bio_seqs]):
            scores = pssm.calculate(sequence)  # float32, NaN for windows with N
            best[p, i] = np.nanmax(scores)
            hits[p, i] = np.count_nonzero(scores >= threshold)
    return best, hits


def moods_scan(wl: Workload, thresholds: list, n_seq: int | None = None):
    """Hit counts of every matrix over the first n_seq sequences (all by default)."""
    import MOODS.scan

    sequences = wl.sequences if n_seq is None else wl.sequences[:n_seq]
    scanner = MOODS.scan.Scanner(MOODS_LOOKAHEAD)
    scanner.set_motifs([m.tolist() for m in wl.matrices], [0.25] * 4, thresholds)
    hits = np.zeros((len(wl.matrices), len(sequences)), dtype=np.int32)
    for i, sequence in enumerate(sequences):
        hits[:, i] = [len(found) for found in scanner.scan(sequence)]
    return None, hits


def memory_probe(tool: str, quick: bool):
    wl = prepare(quick)
    if tool == "morva-1":
        return lambda: morva_scan(wl, 1)
    if tool == "morva-2":
        return lambda: morva_scan(wl, 2)
    if tool == "biopython":
        pssms = biopython_pssms(wl, wl.bio_pssms)
        return lambda: biopython_scan(wl, pssms)
    if tool == "moods":
        return lambda: moods_scan(wl, wl.thresholds)
    if tool == "morva-1-unpruned":
        def call():
            with unpruned():
                return morva_scan(wl, 1)
        return call
    raise ValueError(f"unknown tool {tool}")


# --- correctness checks ----------------------------------------------------------------------


def check_exact(wl: Workload, best, hits, n_pssm: int, n_seq: int) -> dict:
    mismatches = 0
    for p in range(n_pssm):
        block = np.vstack([wl.matrices[p], wl.matrices[p].min(axis=0)])
        for i in range(n_seq):
            scores = window_scores(block, wl.codes[i])
            top = scores[~np.isnan(scores)].max(initial=-np.inf)
            want_best = np.float32(top) if top > -np.inf else np.float32(np.nan)
            want_hits = np.count_nonzero(scores >= wl.thresholds[p])
            same_best = np.array(want_best).tobytes() == np.array(best[p, i]).tobytes()
            mismatches += (not same_best) or hits[p, i] != want_hits
    return {
        "name": "morva equals a float64 NumPy reference bit for bit",
        "ok": mismatches == 0,
        "detail": f"{mismatches} of {n_pssm * n_seq} pairs differ "
                  f"(first {n_pssm} matrices x first {n_seq} sequences, N row included)",
    }


def check_biopython(wl: Workload, bio_pssms: list, ours_without_n, bio) -> dict:
    """Biopython sums in float32 and gives NaN for windows with N, so ours runs with an N row of
    -inf (windows with N never count) and is compared within a float32 tolerance; a hit count
    may only differ by windows within that tolerance of the threshold."""
    tolerance = 1e-4
    our_best, our_hits = ours_without_n
    bio_best, bio_hits = bio
    close = np.isclose(our_best, bio_best, rtol=tolerance, atol=tolerance, equal_nan=True)
    hits_differ = int(np.count_nonzero(our_hits != bio_hits))
    unexplained = 0
    for p, i in zip(*np.nonzero(our_hits != bio_hits)):
        scores = bio_pssms[p].calculate(wl.sequences[i])
        low = np.count_nonzero(scores >= wl.thresholds[p] + tolerance)
        high = np.count_nonzero(scores >= wl.thresholds[p] - tolerance)
        unexplained += not low <= our_hits[p, i] <= high
    n = our_best.size
    return {
        "name": "morva agrees with Biopython on windows without N",
        "ok": bool(close.all()) and unexplained == 0,
        "detail": f"best scores within {tolerance:g} for {int(close.sum())} of {n} pairs; "
                  f"hit counts equal for {n - hits_differ} of {n} pairs, {unexplained} "
                  f"differences not explained by float32 rounding near the threshold",
    }


def check_moods(wl: Workload, ours_without_n_hits, moods_hits) -> dict:
    """MOODS skips windows with N and sums in its own order. Its 7-base lookahead also drops a
    window of a matrix narrower than 7 when the bases after the window hold an N or run past
    the end. A differing count must lie between ours without such windows and without windows
    within 1e-9 of the threshold, and ours with every window near the threshold."""
    differ = list(zip(*np.nonzero(ours_without_n_hits != moods_hits)))
    unexplained = 0
    for p, i in differ:
        width, threshold = wl.widths[p], wl.thresholds[p]
        block = np.vstack([wl.matrices[p], np.full(width, -np.inf)])
        scores = window_scores(block, wl.codes[i])
        margin = 1e-9 * max(1.0, abs(threshold))
        span = max(width, MOODS_LOOKAHEAD)
        is_n = np.append(wl.codes[i] == 4, np.ones(span, dtype=bool))  # past the end counts as N
        lookahead_clean = ~np.array([is_n[s : s + span].any() for s in range(len(scores))])
        low = np.count_nonzero((scores >= threshold + margin) & lookahead_clean)
        high = np.count_nonzero(scores >= threshold - margin)
        unexplained += not low <= moods_hits[p, i] <= high
    n = moods_hits.size
    return {
        "name": "morva hit counts agree with MOODS on windows without N",
        "ok": unexplained == 0,
        "detail": f"equal for {n - len(differ)} of {n} pairs; {unexplained} differences not "
                  f"explained by MOODS's {MOODS_LOOKAHEAD}-base lookahead next to an N or by a "
                  f"window within 1e-9 of the threshold",
    }


# --- the p-value sweep and the door ----------------------------------------------------------


def windows_summed(wl: Workload, p_value: float, n_seq: int) -> float | None:
    """Fraction of windows our pruned scan sums in full at `p_value`, counted by the scan's own
    scorer in build/motif_windows_summed (None when that tool was not built)."""
    if not SUMMED_COUNTER.exists():
        return None
    a = wl.arrays
    with tempfile.NamedTemporaryFile(suffix=".bin") as handle:
        parts = [np.array([len(wl.widths), n_seq], dtype="<u8"), a["widths"].astype("<u8"),
                 a[thresholds_key(p_value)].astype("<f8"), a["pssms"].astype("<f8"),
                 a["offsets"][: n_seq + 1].astype("<u8"), a["codes"][: n_seq * SEQ_LENGTH]]
        for part in parts:
            handle.write(part.tobytes())
        handle.flush()
        out = subprocess.run([str(SUMMED_COUNTER), handle.name], capture_output=True, text=True,
                             check=True).stdout.split()
    windows, summed = int(out[0]), int(out[1])
    return summed / windows


def pruned_and_unpruned(wl, n_seq, threshold_key, results):
    """One-thread scans at one threshold, pruned and unpruned, each leaving its result in
    `results` for the byte comparison."""

    def pruned_call():
        results["pruned"] = morva_scan(wl, 1, n_seq=n_seq, p_value=threshold_key)

    def unpruned_call():
        with unpruned():
            results["unpruned"] = morva_scan(wl, 1, n_seq=n_seq, p_value=threshold_key)

    return pruned_call, unpruned_call


def sweep(wl: Workload, quick: bool, outputs: dict) -> tuple[list, list, list]:
    """Rows, ratios and checks of ours pruned, ours unpruned and MOODS at each p-value, run back
    to back on the same sequences."""
    n_seq = min(SWEEP_SEQUENCES[quick], len(wl.sequences))
    work = wl.windows(n_seq=n_seq)
    rows, ratios, same = [], [], True
    have_moods = True
    try:
        import MOODS.scan  # noqa: F401
    except ImportError:
        have_moods = False

    for p_value in P_VALUES:
        results = {}
        pruned_call, unpruned_call = pruned_and_unpruned(wl, n_seq, p_value, results)
        fraction = windows_summed(wl, p_value, n_seq)
        skipped = "n/a (build/motif_windows_summed missing)" if fraction is None else \
            f"{1 - fraction:.1%} of windows skipped, {fraction:.2%} summed in full"
        runs = [
            (f"sweep p={p_value:g}: morva pruned", pruned_call, work,
             f"1 thread, first {n_seq} sequences; best score and hit count; {skipped}"),
            (f"sweep p={p_value:g}: morva unpruned", unpruned_call, work,
             "1 thread, every window scored (MORVA_SCAN_UNPRUNED=1)"),
        ]
        if have_moods:
            runs.append((f"sweep p={p_value:g}: MOODS", lambda p_value=p_value: moods_scan(
                wl, wl.thresholds_by_p[p_value], n_seq), work, "hit counts only"))
        sweep_rows = common.interleaved_rows(runs, wl.repeats, warmup=1)
        rows += sweep_rows
        same &= all(np.asarray(a).tobytes() == np.asarray(b).tobytes()
                    for a, b in zip(results["pruned"], results["unpruned"]))
        speed = {r["tool"].split(": ")[1]: r["throughput"] for r in sweep_rows}
        ratios.append({
            "name": f"p={p_value:g}: morva pruned / unpruned", "value": speed["morva pruned"] /
            speed["morva unpruned"], "target": None,
            "meaning": "speed-up of pruning at one thread" + (
                f"; {1 - fraction:.1%} of windows skipped" if fraction is not None else "")})
        if have_moods:
            ratios.append({
                "name": f"p={p_value:g}: morva pruned / MOODS", "value": speed["morva pruned"] /
                speed["MOODS"], "target": None,
                "meaning": "one thread each; ours also returns the best score; MOODS's matrix "
                           "set-up weighs more on these few sequences (the targets are on the "
                           "all-pair rows)"})
    # Where pruning cannot pay: ours pruned must keep the speed of ours unpruned.
    for label, key, target in (("lowest score", "lowest", 0.95), ("median score", MEDIAN_P, None)):
        results = {}
        pruned_call, unpruned_call = pruned_and_unpruned(wl, n_seq, key, results)
        fraction = windows_summed(wl, key, n_seq)
        skipped = "" if fraction is None else f"; {1 - fraction:.1%} of windows skipped"
        point_rows = common.interleaved_rows([
            (f"threshold at the {label}: morva pruned", pruned_call, work,
             f"1 thread, first {n_seq} sequences{skipped}"),
            (f"threshold at the {label}: morva unpruned", unpruned_call, work,
             "1 thread, every window scored (MORVA_SCAN_UNPRUNED=1)"),
        ], NO_PRUNE_REPEATS, warmup=1)
        rows += point_rows
        same &= all(np.asarray(a).tobytes() == np.asarray(b).tobytes()
                    for a, b in zip(results["pruned"], results["unpruned"]))
        ratios.append({
            "name": f"threshold at the {label}: morva pruned / unpruned",
            "value": point_rows[0]["throughput"] / point_rows[1]["throughput"], "target": target,
            "meaning": "pruning must not slow the scan where it cannot skip windows"})
    checks = [{"name": "morva pruned gives the bytes of morva unpruned at every p-value",
               "ok": same, "detail": f"best and hit arrays over {n_seq} sequences at p = "
               + ", ".join(f"{p:g}" for p in P_VALUES) + ", at the median and the lowest score"}]
    return rows, ratios, checks


def door(quick: bool) -> tuple[list, list, list]:
    """One narrow PSSM over DOOR_CODES codes in sequences of 1,000: the codes (and offsets) as
    NumPy arrays against bytes (and a list), so that the argument door is most of the call."""
    import _morva

    rng = np.random.default_rng(SEED + 1)
    n_codes = DOOR_CODES[quick]
    codes = rng.integers(0, 5, size=n_codes, dtype=np.uint8)
    offsets = np.arange(0, n_codes + 1, SEQ_LENGTH, dtype=np.uint64)
    pssm = rng.normal(size=5 * 6)
    as_bytes, as_list = codes.tobytes(), offsets.tolist()
    results = {}

    def numpy_door():
        results["numpy"] = _morva.scan_motifs_fwd(pssm, np.array([6], np.uint64),
                                                  np.array([3.0]), codes, offsets, n_threads=1)

    def bytes_door():
        results["bytes"] = _morva.scan_motifs_fwd(pssm.tolist(), [6], [3.0], as_bytes, as_list,
                                                  n_threads=1)

    work = float(n_codes)
    rows = common.interleaved_rows([
        ("door: NumPy uint8 codes", numpy_door, work,
         f"{n_codes / 1e6:g} M codes as a uint8 array, offsets as uint64, one width-6 PSSM"),
        ("door: bytes codes", bytes_door, work,
         "the same codes as bytes, offsets as a list"),
    ], DOOR_REPEATS, warmup=1)
    same = all(np.asarray(a).tobytes() == np.asarray(b).tobytes()
               for a, b in zip(results["numpy"], results["bytes"]))
    ratio = {"name": "door: NumPy / bytes speed", "value": rows[0]["throughput"] /
             rows[1]["throughput"], "target": 1 / 1.1,
             "meaning": "NumPy inputs within 1.1x of bytes inputs (a value of at least 0.909)"}
    check = {"name": "NumPy and bytes inputs give the same bytes", "ok": same,
             "detail": f"{n_codes} codes, best and hit arrays compared"}
    return rows, [ratio], [check]


# --- the family run --------------------------------------------------------------------------


def run(quick: bool) -> dict:
    wl = prepare(quick)
    n_pssm, n_seq = len(wl.widths), len(wl.sequences)
    rows, ratios, checks = [], [], []
    outputs = {}

    def keep(name, call):
        def wrapped():
            outputs[name] = call()
        return wrapped

    def unpruned_one():
        with unpruned():
            outputs["morva-1-unpruned"] = morva_scan(wl, 1)

    all_work = wl.windows()
    rows += common.interleaved_rows(
        [(f"morva n_threads={k}", keep(f"morva-{k}", lambda k=k: morva_scan(wl, k)), all_work,
          f"all {n_pssm} x {n_seq} pairs at p={P_VALUE:g}: best score and hit count")
         for k in (1, 2)]
        + [("morva unpruned n_threads=1", unpruned_one, all_work,
            "the same with every window scored (MORVA_SCAN_UNPRUNED=1)")],
        OUR_REPEATS)
    same = all(np.asarray(a).tobytes() == np.asarray(b).tobytes()
               for name in ("morva-2", "morva-1-unpruned")
               for a, b in zip(outputs["morva-1"], outputs[name]))
    checks.append({"name": "morva gives identical bytes for n_threads 1 and 2, pruned or not",
                   "ok": same, "detail": "best and hit arrays compared byte for byte"})
    checks.append(check_exact(wl, *outputs["morva-1"], min(n_pssm, 20), min(n_seq, 100)))

    try:
        bio_pssms = biopython_pssms(wl, wl.bio_pssms)
        rows.append(common.timed_row(
            "Biopython calculate", keep("bio", lambda: biopython_scan(wl, bio_pssms)),
            wl.windows(wl.bio_pssms, wl.bio_seqs), wl.repeats, warmup=0,
            note=f"first {wl.bio_pssms} x {wl.bio_seqs} pairs (scaled by work); includes "
                 "nanmax and the threshold count of each score array"))
        ours_without_n = morva_scan(wl, 1, "pssms_without_n", wl.bio_pssms, wl.bio_seqs)
        checks.append(check_biopython(wl, bio_pssms, ours_without_n, outputs["bio"]))
    except ImportError as missing:
        rows.append({"tool": "Biopython calculate", "work": 0, "seconds": None,
                     "throughput": None, "peak_rss_increase_mib": None,
                     "note": f"not installed ({missing})"})

    try:
        import MOODS.scan  # noqa: F401

        # Ours and MOODS take turns at each strict threshold, on every pair, so that a change
        # of load hits both and MOODS's matrix set-up is spread over all the sequences.
        for p_value in MOODS_TARGETS:
            rows += common.interleaved_rows([
                (f"morva n_threads=1 (p={p_value:g}, turns with MOODS)",
                 lambda p_value=p_value: morva_scan(wl, 1, p_value=p_value), all_work,
                 "all pairs, best score and hit count"),
                (f"MOODS Scanner (p={p_value:g})",
                 keep("moods" if p_value == P_VALUE else f"moods-{p_value:g}",
                      lambda p_value=p_value: moods_scan(wl, wl.thresholds_by_p[p_value])),
                 all_work, "all pairs, hit counts only (no best score); lookahead filter"),
            ], wl.repeats)
        ours_without_n = morva_scan(wl, 1, "pssms_without_n")
        checks.append(check_moods(wl, ours_without_n[1], outputs["moods"][1]))
    except ImportError as missing:
        rows.append({"tool": "MOODS Scanner", "work": 0, "seconds": None, "throughput": None,
                     "peak_rss_increase_mib": None,
                     "note": f"not installed ({missing}); pip install moods-python"})

    probes = {"morva n_threads=1": "morva-1", "morva n_threads=2": "morva-2",
              "morva unpruned n_threads=1": "morva-1-unpruned",
              "Biopython calculate": "biopython", f"MOODS Scanner (p={P_VALUE:g})": "moods"}
    for row in rows:
        if row["tool"] in probes and row.get("throughput"):
            row["peak_rss_increase_mib"] = common.probe_in_child("motif", probes[row["tool"]], quick)

    speed = {row["tool"]: row.get("throughput") for row in rows}
    ours1, ours2 = speed["morva n_threads=1"], speed["morva n_threads=2"]

    def ratio(name, numerator, denominator, target, meaning):
        value = numerator / denominator if numerator and denominator else None
        ratios.append({"name": name, "value": value, "target": target, "meaning": meaning})

    ratio("morva n_threads=1 / Biopython", ours1, speed.get("Biopython calculate"), 15,
          "throughput ratio at one thread")
    busy = next(r["cores_busy"] for r in rows if r["tool"] == "morva n_threads=2")
    ratio("morva n_threads=2 / n_threads=1", ours2, ours1, 1.85,
          f"parallel speed-up on {common.environment()['cpus_available']} available CPUs; "
          f"the 2-thread calls kept {busy:.2f} cores busy (below 2 when others share the "
          "machine)")
    cpu = {row["tool"]: row["seconds"] * row["cores_busy"] for row in rows
           if row.get("seconds") and row.get("cores_busy")}
    ratio("CPU s: morva n_threads=2 / n_threads=1", cpu.get("morva n_threads=2"),
          cpu.get("morva n_threads=1"), None,
          "processor time of the 2-thread calls over that of the 1-thread calls: near 1 means "
          "the second thread adds no work, and the wall-clock speed-up is then set by the "
          "cores the machine leaves free")
    for p_value, target in MOODS_TARGETS.items():
        ratio(f"morva n_threads=1 / MOODS Scanner (p={p_value:g})",
              speed.get(f"morva n_threads=1 (p={p_value:g}, turns with MOODS)"),
              speed.get(f"MOODS Scanner (p={p_value:g})"), target,
              "one thread each, all pairs, taking turns; MOODS returns hits only, ours the "
              "best score as well")
    ratio("morva n_threads=1 pruned / unpruned", ours1, speed["morva unpruned n_threads=1"], None,
          "speed-up of exact pruning at one thread")

    sweep_rows, sweep_ratios, sweep_checks = sweep(wl, quick, outputs)
    rows += sweep_rows
    ratios += sweep_ratios
    checks += sweep_checks
    door_rows, door_ratios, door_checks = door(quick)
    rows += door_rows
    ratios += door_ratios
    checks += door_checks
    package_rows, package_ratios, package_checks, package_text = motif_package.run(quick)
    rows += package_rows
    ratios += package_ratios
    checks += package_checks

    description = (
        f"{n_pssm} PSSMs ({wl.source}; log2-odds, pseudocount {PSEUDOCOUNT}, N row = column "
        f"minimum, widths {min(wl.widths)}..{max(wl.widths)}) x {n_seq} random sequences of "
        f"{SEQ_LENGTH} bp with {N_RATE:.0%} N (seed {SEED}); thresholds at a false-positive "
        f"rate of about {P_VALUE:g} under a uniform background (the sweep: "
        + ", ".join(f"{p:g}" for p in P_VALUES) + f", on the first "
        f"{min(SWEEP_SEQUENCES[quick], n_seq)} sequences). Median of {OUR_REPEATS} repeats for "
        f"ours (1 and 2 threads and unpruned taking turns), {wl.repeats} for the peers and for "
        f"each sweep point (ours pruned, unpruned and MOODS taking turns), {NO_PRUNE_REPEATS} "
        f"at the lowest and the median score (ours pruned and unpruned). Throughput counts "
        f"window·motif scores; Biopython runs on a subset and is compared by throughput. Ours "
        f"is `_morva.scan_motifs_fwd` with NumPy arrays for every input, conversion included; "
        f"the door rows count codes per second. The machine may be shared with other work: "
        f"compare rows that ran back to back."
        + package_text
        + "\n\n" + FINDINGS.strip()
    )
    return {
        "family": "motif",
        "title": TITLE,
        "description": description,
        "unit": "window·motif scores/s",
        "baseline": "morva n_threads=1",
        "rows": rows,
        "ratios": ratios,
        "checks": checks,
    }
