"""The `morva.motifs` part of the motif benchmark: what a user of the package runs, against
MOODS on the same input.

Workload: JASPAR 2024 CORE vertebrate matrices (pyjaspar; log2-odds with morva's pseudocount)
against peaks of 500 bp cut from a generated genome through a BED file and the genome FASTA,
p = 5e-5, both strands. Rows: the intake (BED + FASTA into coded sequences, MB/s of bases, on
100,000 peaks of their own genome), the exact cut-offs of every matrix, `scan` (both strands;
best score, strand, hit count), and `find_sites`, each at one thread; MOODS's `scan_dna` with
the reverse-complement matrices beside them, one thread, on the same PSSMs and cut-offs (its
hits are the sites); and `find_sites` against memelite's `fimo`, one thread each, on the same
p-value.
"""

from __future__ import annotations

import os
import tempfile
import time
from pathlib import Path

import numpy as np

import common

P_VALUE = 5e-5
PEAK = 500
SEED = 20241213
# (matrices, peaks, repeats); the full 870 x 100,000 takes many minutes a call on a shared
# 2-core machine, so the sizes are reduced and the rows compare by throughput
SIZES = {False: (870, 3000, 3), True: (60, 300, 2)}
MOODS_WINDOW = 6  # no wider than the narrowest matrix (MOODS misses a last window otherwise)
# the intake row reads the 100,000 peaks (a genome of 100 Mb), a light call
INTAKE_PEAKS = {False: 100_000, True: 3000}
INTAKE_REPEATS = 7
FIMO_EPS = 1e-4  # memelite fimo's pseudocount on letter probabilities (its default)


def _matrices(n: int) -> tuple[str, list]:
    from pyjaspar import jaspardb

    motifs = jaspardb(release="JASPAR2024").fetch_motifs(
        collection="CORE", tax_group=["vertebrates"], all_versions=False)
    motifs = sorted((m for m in motifs if m.length >= MOODS_WINDOW), key=lambda m: m.matrix_id)
    return f"JASPAR2024 CORE vertebrates ({len(motifs[:n])} matrices)", motifs[:n]


def _genome(folder: Path, n_peaks: int, rng) -> tuple[Path, Path, int]:
    """A genome of three chromosomes (60 letters a line) and a BED of n_peaks peaks."""
    lengths = {"chr1": n_peaks * 400 + 10_000, "chr2": n_peaks * 300 + 10_000,
               "chr3": n_peaks * 300 + 10_000}
    genome = folder / "genome.fa"
    with open(genome, "w") as handle:
        for name, length in lengths.items():
            letters = rng.choice(np.frombuffer(b"ACGT", dtype=np.uint8), length).tobytes()
            handle.write(f">{name}\n")
            for k in range(0, length, 60):
                handle.write(letters[k : k + 60].decode() + "\n")
    names = list(lengths)
    bed = folder / "peaks.bed"
    with open(bed, "w") as handle:
        for k in range(n_peaks):
            chrom = names[k % 3]
            start = int(rng.integers(0, lengths[chrom] - PEAK))
            handle.write(f"{chrom}\t{start}\t{start + PEAK}\tpeak{k}\n")
    return genome, bed, sum(lengths.values())


def _fimo_rows(motifs: list, seqs, repeats: int) -> tuple[list, list, list]:
    """`find_sites` against memelite's `fimo` (numba, one thread) on the same letter
    probabilities, peaks and p-value. Both score with memelite's log-odds, log2((f + eps) /
    0.25); each takes its own cut-off for p: ours exact (the log-odds on a 2^-10 grid),
    memelite's from score bins of 0.1, which is where their site lists differ."""
    from morva import motifs as mm

    tool = "memelite fimo (both strands, 1 thread)"
    try:
        import numba
        from memelite import fimo
    except ImportError as missing:
        return ([{"tool": tool, "work": 0, "seconds": None, "throughput": None,
                  "peak_rss_increase_mib": None, "note": f"not installed ({missing})"}], [], [])
    probabilities, pssms = {}, []
    for m in motifs:
        counts = np.array([m.counts[letter] for letter in "ACGT"], dtype=np.float64)
        f = counts / counts.sum(axis=0)
        probabilities[m.matrix_id] = f
        pssms.append(mm.PSSM.from_scores(np.log2(f + FIMO_EPS) - np.log2(0.25), id=m.matrix_id))
    n, length = len(seqs), int(seqs.lengths()[0])
    one_hot = np.zeros((n, 4, length), dtype=np.float32)  # the genome has no N
    one_hot[np.arange(n)[:, None], seqs.codes.reshape(n, length), np.arange(length)] = 1
    widths = np.array([p.width for p in pssms])
    work = float(np.sum(2 * np.maximum(length - widths + 1, 0)) * n)
    outputs = {}
    threads = numba.get_num_threads()
    numba.set_num_threads(1)
    try:
        runs = [
            ("morva.motifs find_sites n_threads=1 (fimo's log-odds)",
             lambda: outputs.__setitem__("ours", mm.find_sites(seqs, pssms, p=P_VALUE,
                                                               n_threads=1)),
             work, "exact cut-off for p; every site with score and exact p-value"),
            (tool, lambda: outputs.__setitem__("fimo", fimo(probabilities, one_hot,
                                                            threshold=P_VALUE)),
             work, "one-hot peaks; cut-off and p-values from score bins of 0.1; one DataFrame "
                   "per motif"),
        ]
        rows = common.interleaved_rows(runs, repeats)  # the warm-up call compiles fimo's numba
    finally:
        numba.set_num_threads(threads)
    ours, theirs = outputs["ours"], [t for t in outputs["fimo"] if len(t)]
    index = {name: i for i, name in enumerate(seqs.names)}
    ours_keys = list(zip(ours["motif"], [index[s] for s in ours["sequence"]],
                         ours["start"].tolist(), ours["strand"]))
    theirs_keys = []
    for t in theirs:
        theirs_keys += zip(t["motif_name"], t["sequence_name"].astype(int).tolist(),
                           t["start"].astype(int).tolist(), t["strand"])
    ours_set, theirs_set = set(ours_keys), set(theirs_keys)
    differing = [k for k in ours_keys if k not in theirs_set]
    differing += [k for k in theirs_keys if k not in ours_set]
    unexplained, settled = _unexplained_sites(differing, ours_set, pssms, seqs)
    common_sites = len(ours_set & theirs_set)
    checks = [{"name": "find_sites and memelite's fimo differ only near the cut-off or where "
                       "all words settle it our way",
               "ok": not unexplained,
               "detail": f"{common_sites} sites in both, {len(ours_set - theirs_set)} ours only, "
                         f"{len(theirs_set - ours_set)} fimo's only (Jaccard "
                         f"{common_sites / max(len(ours_set | theirs_set), 1):.4f}); "
                         f"{settled} differing sites further from our exact cut-off than fimo's "
                         "score bins of 0.1 explain, each settled our way by the exact tail over "
                         f"all 4^w words; {len(unexplained)} not explained"}]
    speed = {row["tool"]: row["throughput"] for row in rows}
    ratios = [{"name": "morva.motifs find_sites / memelite fimo (1 thread each)",
               "value": speed[runs[0][0]] / speed[tool], "target": None,
               "meaning": "throughput ratio; same log-odds, peaks and p-value, each with its "
                          "own cut-off"}]
    return rows, ratios, checks


def _unexplained_sites(differing: list, ours: set, pssms: list, seqs) -> tuple[list, int]:
    """The sites (motif, sequence, start, strand) that only one of find_sites and fimo reports
    and that neither fimo's binning nor an exhaustive count explains, and how many the count
    settled. Within 0.05 per column plus one bin of 0.1 of our exact cut-off (and our 2^-10
    grid), fimo's rounding explains a difference. Further out, for a matrix of width <= 10,
    the tail probability of the window's score over all 4^w words says whether it is a site at
    P_VALUE; it must side with find_sites."""
    from morva import motifs as mm

    by_id = {p.id: p for p in pssms}
    cut = {}
    tails = {}
    unexplained, settled = [], 0
    for key in differing:
        motif, sequence, start, strand = key
        pssm = by_id[motif]
        if motif not in cut:
            cut[motif] = mm.threshold_from_p(pssm, P_VALUE)
        w = pssm.width
        a = int(seqs.offsets[sequence]) + int(start)
        values = pssm.values if strand == "+" else pssm.reverse_complement().values
        score = float(sum(values[c, j] for j, c in enumerate(seqs.codes[a : a + w])))
        if abs(score - cut[motif]) <= 0.05 * w + 0.1 + w * mm.GRID:
            continue
        if w > 10:
            unexplained.append(key)
            continue
        if motif not in tails:
            words = np.zeros(1)
            for j in range(w):
                words = (words[:, None] + pssm.values[:4, j]).ravel()
            tails[motif] = np.sort(words)
        words = tails[motif]
        tail = (words.size - np.searchsorted(words, score, side="left")) / words.size
        if (tail <= P_VALUE) == (key in ours):
            settled += 1
        else:
            unexplained.append(key)
    return unexplained, settled


def run(quick: bool) -> tuple[list, list, list, str]:
    from morva import motifs as mm

    n_motifs, n_peaks, repeats = SIZES[quick]
    rng = np.random.default_rng(SEED)
    source, motifs = _matrices(n_motifs)
    rows, ratios, checks = [], [], []
    with tempfile.TemporaryDirectory() as folder:
        genome, bed, _ = _genome(Path(folder), n_peaks, rng)
        seqs = mm.read_sequences(bed, genome=genome)  # writes the .fai, outside the timing
    intake_peaks = INTAKE_PEAKS[quick]
    with tempfile.TemporaryDirectory() as folder:
        genome, bed, size = _genome(Path(folder), intake_peaks, np.random.default_rng(SEED + 1))
        mm.read_sequences(bed, genome=genome)
        rows.append(common.timed_row(
            "morva.motifs read_sequences (BED + FASTA)",
            lambda: mm.read_sequences(bed, genome=genome), intake_peaks * PEAK / 1e6,
            INTAKE_REPEATS,
            note=f"{intake_peaks} peaks of {PEAK} bp from a genome of {size / 1e6:.0f} Mb "
                 "through the .fai; throughput in MB of bases/s"))

    pssms = [mm.log_odds(m) for m in motifs]

    def thresholds():
        fresh = [mm.PSSM(p.values, p.id) for p in pssms]  # no cached distribution
        return [mm.threshold_from_p(p, P_VALUE) for p in fresh]

    start = time.perf_counter()
    cutoffs = thresholds()
    threshold_seconds = time.perf_counter() - start
    rows.append(common.timed_row("morva.motifs threshold_from_p (all matrices)", thresholds,
                                 len(pssms), 1, warmup=0,
                                 note="exact distribution of every matrix; matrices/s"))

    widths = np.array([p.width for p in pssms])
    work = float(np.sum(2 * np.maximum(PEAK - widths + 1, 0)) * n_peaks)
    outputs = {}
    runs = [
        ("morva.motifs scan n_threads=1 (both strands)",
         lambda: outputs.__setitem__("scan", mm.scan(seqs, pssms, threshold=cutoffs,
                                                      n_threads=1)),
         work, "best score, strand and hit count of every pair; window·motif scores/s over "
               "both strands"),
        ("morva.motifs find_sites n_threads=1",
         lambda: outputs.__setitem__("sites", mm.find_sites(seqs, pssms, threshold=cutoffs,
                                                            n_threads=1)),
         work, "every site with score and p-value"),
    ]
    try:
        import MOODS.scan
        import MOODS.tools

        matrices = [[list(r) for r in p.values[:4]] for p in pssms]
        matrices += [MOODS.tools.reverse_complement(m) for m in matrices]
        letters = [seqs.sequence(i) for i in range(len(seqs))]
        both = list(cutoffs) * 2

        def moods_call():
            scanner = MOODS.scan.Scanner(MOODS_WINDOW)
            scanner.set_motifs(matrices, [0.25] * 4, both)
            outputs["moods"] = [scanner.scan(s) for s in letters]

        runs.append(("MOODS Scanner (both strands)", moods_call, work,
                     "scan_dna's scanner, reverse-complement matrices added; hits with "
                     "positions and scores"))
    except ImportError as missing:
        rows.append({"tool": "MOODS Scanner (both strands)", "work": 0, "seconds": None,
                     "throughput": None, "peak_rss_increase_mib": None,
                     "note": f"not installed ({missing})"})
    # the three take turns, so that a change of load on the shared machine hits them alike
    rows += common.interleaved_rows(runs, repeats)
    ours_hits = int(outputs["scan"].hit_count.sum())
    checks.append({"name": "find_sites gives as many sites as scan counts hits",
                   "ok": len(outputs["sites"]) == ours_hits,
                   "detail": f"{len(outputs['sites'])} sites"})
    if "moods" in outputs:
        moods_hits = sum(len(h) for per_seq in outputs["moods"] for h in per_seq)
        checks.append({"name": "MOODS finds as many hits as morva.motifs (no N in the genome)",
                       "ok": moods_hits == ours_hits,
                       "detail": f"MOODS {moods_hits}, ours {ours_hits}"})

    fimo_rows, fimo_ratios, fimo_checks = _fimo_rows(motifs, seqs, repeats)
    rows += fimo_rows
    ratios += fimo_ratios
    checks += fimo_checks

    speed = {row["tool"]: row.get("throughput") for row in rows}
    moods_speed = speed.get("MOODS Scanner (both strands)")

    def ratio(name, ours, target, meaning):
        value = ours / moods_speed if ours and moods_speed else None
        ratios.append({"name": name, "value": value, "target": target, "meaning": meaning})

    ratio("morva.motifs scan / MOODS (both strands, 1 thread)",
          speed["morva.motifs scan n_threads=1 (both strands)"], 2.0, "throughput ratio")
    ratio("morva.motifs find_sites / MOODS (1 thread)",
          speed["morva.motifs find_sites n_threads=1"], 1.0, "throughput ratio")
    intake = next(r for r in rows if r["tool"] == "morva.motifs read_sequences (BED + FASTA)")
    ratios.append({"name": "intake MB/s (BED + FASTA)", "value": intake["throughput"],
                   "target": 200, "meaning": "MB of bases per second, one thread"})
    ratios.append({"name": "intake MB per CPU second (BED + FASTA)",
                   "value": (intake["throughput"] / intake["cores_busy"]
                             if intake["cores_busy"] else None), "target": None,
                   "meaning": "the same rate over the CPU time the call got (CPU s per wall s "
                              "of its row): near what it reaches with a core to itself, when "
                              "other jobs take the rest"})
    ratios.append({"name": "threshold_from_p seconds for all matrices",
                   "value": threshold_seconds, "target": None,
                   "meaning": f"{len(pssms)} matrices, one thread; the target is under 1 s"})
    description = (f" The morva.motifs rows: {source} x {n_peaks} peaks of {PEAK} bp from a "
                   f"generated genome via BED + FASTA (the intake row: {intake_peaks} peaks), "
                   f"p = {P_VALUE:g}, both strands, one "
                   "thread (reduced from 870 x 100,000 peaks to fit a shared 2-core machine); "
                   "memelite's fimo gets the same matrices as letter probabilities and the peaks "
                   "one-hot, and find_sites its log-odds. Load average "
                   f"{os.getloadavg()[0]:.1f} at the end of these rows, on 2 cores shared with "
                   "other jobs: wall-clock throughputs are lower than on an idle machine.")
    return rows, ratios, checks, description
