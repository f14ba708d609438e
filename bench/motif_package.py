"""The `morva.motifs` part of the motif benchmark: what a user of the package runs, against
MOODS on the same input.

Workload: JASPAR 2024 CORE vertebrate matrices (pyjaspar; log2-odds with morva's pseudocount)
against peaks of 500 bp cut from a generated genome through a BED file and the genome FASTA,
p = 5e-5, both strands. Rows: the intake (BED + FASTA into coded sequences, MB/s of bases), the
exact cut-offs of every matrix, `scan` (both strands; best score, strand, hit count), and
`find_sites`, each at one thread; MOODS's `scan_dna` with the reverse-complement matrices
beside them, one thread, on the same PSSMs and cut-offs (its hits are the sites).
"""

from __future__ import annotations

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


def run(quick: bool) -> tuple[list, list, list, str]:
    from morva import motifs as mm

    n_motifs, n_peaks, repeats = SIZES[quick]
    rng = np.random.default_rng(SEED)
    source, motifs = _matrices(n_motifs)
    rows, ratios, checks = [], [], []
    with tempfile.TemporaryDirectory() as folder:
        genome, bed, _ = _genome(Path(folder), n_peaks, rng)
        mm.read_sequences(bed, genome=genome)  # writes the .fai once, outside the timing
        rows.append(common.timed_row(
            "morva.motifs read_sequences (BED + FASTA)",
            lambda: mm.read_sequences(bed, genome=genome), n_peaks * PEAK / 1e6, repeats,
            note=f"{n_peaks} peaks of {PEAK} bp through the .fai; throughput in MB of bases/s"))
        seqs = mm.read_sequences(bed, genome=genome)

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

    speed = {row["tool"]: row.get("throughput") for row in rows}
    moods_speed = speed.get("MOODS Scanner (both strands)")

    def ratio(name, ours, target, meaning):
        value = ours / moods_speed if ours and moods_speed else None
        ratios.append({"name": name, "value": value, "target": target, "meaning": meaning})

    ratio("morva.motifs scan / MOODS (both strands, 1 thread)",
          speed["morva.motifs scan n_threads=1 (both strands)"], 2.0, "throughput ratio")
    ratio("morva.motifs find_sites / MOODS (1 thread)",
          speed["morva.motifs find_sites n_threads=1"], 1.0, "throughput ratio")
    ratios.append({"name": "intake MB/s (BED + FASTA)",
                   "value": speed["morva.motifs read_sequences (BED + FASTA)"], "target": 200,
                   "meaning": "MB of bases per second, one thread"})
    ratios.append({"name": "threshold_from_p seconds for all matrices",
                   "value": threshold_seconds, "target": None,
                   "meaning": f"{len(pssms)} matrices, one thread; the target is under 1 s"})
    description = (f" The morva.motifs rows: {source} x {n_peaks} peaks of {PEAK} bp from a "
                   f"generated genome via BED + FASTA, p = {P_VALUE:g}, both strands, one "
                   "thread (reduced from 870 x 100,000 peaks to fit a shared 2-core machine).")
    return rows, ratios, checks, description
