"""scan: which sequences carry which motif, on both strands, at an exact p-value cut-off."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Union

import numpy as np

import _morva

from ._inputs import flat_blocks, prepare, widths_of
from ._optional import require
from ._pssm import DEFAULT_PSEUDOCOUNT, PSSM
from ._sequences import Sequences, read_sequences

# Sequences per call of the kernel when a progress bar is shown.
PROGRESS_BATCH = 4096


@dataclass
class ScanResult:
    """The result of `scan`, one row per sequence and one column per motif.

    Attributes
    ----------
    best_score
        float32 (n_seq, n_motif): the highest window score over both strands; NaN where the
        sequence is shorter than the motif.
    best_strand
        ``<U1`` (n_seq, n_motif): ``"+"`` or ``"-"``, the strand of the best score (``"+"``
        on a tie), ``"."`` where there is none.
    hit_count
        int64 (n_seq, n_motif): windows at or above the cut-off, forward plus reverse strand;
        a palindromic window that passes on both strands counts twice, once per strand.
    thresholds
        float64 (n_motif,): the cut-off of each motif.
    """

    sequence_names: List[str]
    motif_ids: List[str]
    motif_names: List[str]
    best_score: np.ndarray
    best_strand: np.ndarray
    hit_count: np.ndarray
    thresholds: np.ndarray
    p: Optional[float]
    background: np.ndarray

    @property
    def matches(self):
        """scipy.sparse CSR matrix of bools (n_seq, n_motif): the sequence has a hit."""
        sparse = require("scipy.sparse", "ScanResult.matches")
        return sparse.csr_matrix(self.hit_count > 0)

    def to_pandas(self, all_pairs: bool = False):
        """A long table with columns sequence, motif, motif_name, hit_count, best_score and
        best_strand: one row per (sequence, motif) pair with a hit, or every pair."""
        pd = require("pandas", "ScanResult.to_pandas")
        rows, cols = np.nonzero(self.hit_count > 0) if not all_pairs else np.indices(
            self.hit_count.shape).reshape(2, -1)
        return pd.DataFrame({
            "sequence": np.asarray(self.sequence_names, dtype=object)[rows],
            "motif": np.asarray(self.motif_ids, dtype=object)[cols],
            "motif_name": np.asarray(self.motif_names, dtype=object)[cols],
            "hit_count": self.hit_count[rows, cols],
            "best_score": self.best_score[rows, cols],
            "best_strand": self.best_strand[rows, cols],
        })


def _batches(n_seq: int, progress: bool, label: str):
    if not progress or n_seq <= PROGRESS_BATCH:
        bounds = [(0, n_seq)]
    else:
        bounds = [(a, min(a + PROGRESS_BATCH, n_seq)) for a in range(0, n_seq, PROGRESS_BATCH)]
    if not progress:
        return bounds, None
    tqdm = require("tqdm", "progress=True")
    return bounds, tqdm.tqdm(total=n_seq, desc=label, unit="seq")


def scan_pssms(
    sequences: Sequences, pssms: Sequence[PSSM], thresholds: np.ndarray, *,
    both_strands: bool, n_threads: int, progress: bool,
):
    """(best_score, best_strand, hit_count), each (n_seq, n_motif), from scan_motifs_fwd on the
    PSSMs and, for the reverse strand, on their reverse complements.

    Both strands go to the kernel in one call, the reverse-complement PSSMs after the forward
    ones: one pass of the thread pool over twice the PSSMs, each pair's result the same bits as
    in a call of its own."""
    strands = [list(pssms)]
    if both_strands:
        strands.append([m.reverse_complement() for m in pssms])
    table = flat_blocks([m for strand in strands for m in strand])
    widths = np.tile(widths_of(pssms), len(strands))
    cutoffs = np.tile(np.asarray(thresholds, dtype=np.float64), len(strands))
    n_seq, n_motif = len(sequences), len(pssms)
    bounds, bar = _batches(n_seq, progress, "scan")
    best = np.full((len(strands), n_motif, n_seq), np.nan, dtype=np.float32)
    hits = np.zeros((len(strands), n_motif, n_seq), dtype=np.int64)
    try:
        for a, b in bounds:
            offsets = sequences.offsets[a : b + 1]
            codes = sequences.codes[int(offsets[0]) : int(offsets[-1])]
            offsets = offsets - offsets[0]
            part_best, part_hits = _morva.scan_motifs_fwd(
                table, widths, cutoffs, codes, offsets, n_threads)
            best[:, :, a:b] = part_best.reshape(len(strands), n_motif, b - a)
            hits[:, :, a:b] = part_hits.reshape(len(strands), n_motif, b - a)
            if bar is not None:
                bar.update(b - a)
    finally:
        if bar is not None:
            bar.close()
    hit_count = hits.sum(axis=0).T
    if not both_strands:
        strand = np.where(np.isnan(best[0]), ".", "+")
        return best[0].T.copy(), strand.T.copy(), hit_count
    forward, reverse = best
    with np.errstate(invalid="ignore"):
        top = np.fmax(forward, reverse)
        strand = np.where(reverse > forward, "-", np.where(np.isnan(top), ".", "+"))
        strand = np.where(np.isnan(forward) & ~np.isnan(reverse), "-", strand)
    return top.T.copy(), strand.T.copy(), hit_count


def scan(
    sequences: Any,
    motifs: Any,
    *,
    p: Optional[float] = 1e-4,
    threshold: Union[None, float, Sequence[float]] = None,
    background: Any = "uniform",
    both_strands: bool = True,
    n_threads: int = 0,
    progress: bool = False,
    pseudocount: float = DEFAULT_PSEUDOCOUNT,
    genome: Any = None,
    width: Optional[int] = None,
    out_of_bounds: str = "refuse",
) -> Optional[ScanResult]:
    """Scan sequences for motifs on both strands.

    The reverse strand is the reverse-complement PSSM scanned forward (``_morva.scan_motifs_fwd``
    on both): a reverse-strand score equals the forward score of the reverse-complemented
    sequence, exactly, since every score is an exact sum on the 2**-10 grid. Both strands use
    the same cut-off.

    Parameters
    ----------
    sequences
        Anything `read_sequences` takes (strings, lists, dicts, FASTA paths, BED paths or region
        tables with `genome`), or an AnnData whose variables are peaks (``var`` columns chrom,
        start, end, or names like ``chr1:100-600`` / ``chr1-100-600``) with `genome`: the match
        matrix goes into ``varm["motif_match"]`` and the motif names into
        ``uns["motif_names"]``, and None is returned.
    motifs
        A JASPAR or MEME path, or a list of `Motif`, Biopython / pyjaspar motifs, 4 x w count
        arrays (turned into log-odds against `background`) or `PSSM` (taken as they are).
    p
        The p-value of the cut-off (`threshold_from_p`); ignored when `threshold` is given.
    threshold
        A score cut-off for every motif, or one per motif.
    background
        ``"uniform"``, ``"sequences"`` (letter frequencies of the sequences, both strands), or
        four probabilities for A, C, G, T.
    both_strands
        Scan the reverse strand too.
    n_threads
        0 takes MORVA_NUM_THREADS if set, else the CPUs this process may use.
    progress
        Show a tqdm progress bar (on standard error).
    pseudocount, genome, width, out_of_bounds
        As in `log_odds` and `read_sequences`.

    Returns
    -------
    ScanResult
        Best score, its strand and the hit count of every (sequence, motif) pair; ``matches``
        is the sparse boolean match matrix and ``to_pandas()`` a table with names.
    """
    if _is_anndata(sequences):
        return _scan_anndata(sequences, motifs, p=p, threshold=threshold, background=background,
                             both_strands=both_strands, n_threads=n_threads, progress=progress,
                             pseudocount=pseudocount, genome=genome, width=width,
                             out_of_bounds=out_of_bounds)
    seqs = read_sequences(sequences, genome=genome, width=width, out_of_bounds=out_of_bounds)
    prepared = prepare(motifs, seqs, p=p, threshold=threshold, background=background,
                       pseudocount=pseudocount)
    best, strand, hits = scan_pssms(seqs, prepared.pssms, prepared.thresholds,
                                    both_strands=both_strands, n_threads=n_threads,
                                    progress=progress)
    return ScanResult(
        sequence_names=list(seqs.names),
        motif_ids=[m.id for m in prepared.pssms],
        motif_names=[m.name for m in prepared.pssms],
        best_score=best, best_strand=strand, hit_count=hits,
        thresholds=prepared.thresholds, p=prepared.p, background=prepared.background,
    )


def _is_anndata(value: Any) -> bool:
    return all(hasattr(value, a) for a in ("var", "varm", "uns", "n_vars"))


def _peak_regions(var) -> list:
    if all(c in var.columns for c in ("chrom", "start", "end")):
        return [(str(c), int(s), int(e)) for c, s, e in zip(var["chrom"], var["start"], var["end"])]
    regions = []
    for name in var.index:
        text = str(name).replace(":", "-")
        chrom, _, rest = text.rpartition("-")
        chrom, _, start = chrom.rpartition("-")
        try:
            regions.append((chrom, int(start), int(rest)))
        except ValueError:
            raise ValueError(
                f"peak {name!r}: expected var columns chrom, start, end or names like "
                "chr1:100-600"
            ) from None
    return regions


def _scan_anndata(adata, motifs, *, genome, **options) -> None:
    if genome is None:
        raise ValueError("scanning an AnnData's peaks needs genome= (the genome FASTA)")
    regions = _peak_regions(adata.var)
    result = scan(regions, motifs, genome=genome, **options)
    adata.varm["motif_match"] = result.matches
    adata.uns["motif_names"] = list(result.motif_names)
    adata.uns["motif_ids"] = list(result.motif_ids)
    return None
