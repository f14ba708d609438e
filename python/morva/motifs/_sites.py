"""find_sites: every window at or above the cut-off, with its place, strand, score and p-value."""

from __future__ import annotations

from typing import Any, Optional, Sequence, Union

import numpy as np

from ._inputs import flat_blocks, prepare, widths_of
from ._optional import require
from ._pssm import DEFAULT_PSEUDOCOUNT
from ._pvalue import score_pvalue
from ._sequences import read_sequences


def find_sites(
    sequences: Any,
    motifs: Any,
    *,
    p: Optional[float] = 1e-4,
    threshold: Union[None, float, Sequence[float]] = None,
    background: Any = "uniform",
    both_strands: bool = True,
    max_sites: Optional[int] = None,
    n_threads: int = 0,
    pseudocount: float = DEFAULT_PSEUDOCOUNT,
    genome: Any = None,
    width: Optional[int] = None,
    out_of_bounds: str = "refuse",
):
    """Every motif site: the windows whose score reaches the motif's cut-off, like FIMO's output.

    The search is native and parallel (``morva._native.find_sites``): a window is a site exactly
    when `scan` counts it as a hit, and the table is the same for every thread count. Memory is
    bounded by the sites found; with `max_sites`, a cut-off that gives more sites raises
    ValueError naming their count instead of filling memory.

    Parameters
    ----------
    sequences, motifs, p, threshold, background, both_strands, n_threads, pseudocount, genome,
    width, out_of_bounds
        As in `scan`.
    max_sites
        Most sites accepted; None for no limit.

    Returns
    -------
    pandas.DataFrame
        Columns motif, motif_name, sequence, start, end (0-based, end excluded, forward-strand
        coordinates for both strands), strand (``"+"``/``"-"``), score and p_value (the exact
        tail probability of the score under the background, for the strand's PSSM); for regions
        of a genome also chrom, chrom_start and chrom_end. Rows are ordered by motif, sequence,
        start and strand.
    """
    pd = require("pandas", "find_sites")
    from morva import _native

    if max_sites is not None and int(max_sites) < 0:
        raise ValueError(f"max_sites must be >= 0, got {max_sites!r}")
    seqs = read_sequences(sequences, genome=genome, width=width, out_of_bounds=out_of_bounds)
    prepared = prepare(motifs, seqs, p=p, threshold=threshold, background=background,
                       pseudocount=pseudocount)
    pssms = prepared.pssms
    pssm, sequence, start, reverse, score = _native.find_sites(
        flat_blocks(pssms), widths_of(pssms), prepared.thresholds, seqs.codes, seqs.offsets,
        both_strands=both_strands, max_sites=max_sites, n_threads=n_threads)
    widths = widths_of(pssms).astype(np.int64)
    q = prepared.background
    # under a background with A = T and C = G both strands' PSSMs share one distribution
    symmetric = bool(np.all(q == q[::-1]))
    p_value = np.empty(score.size)
    bounds = np.searchsorted(pssm, np.arange(len(pssms) + 1))  # sites come ordered by PSSM
    for k, m in enumerate(pssms):
        a, b = bounds[k], bounds[k + 1]
        if a == b:
            continue
        on_reverse = reverse[a:b] == 1
        p_value[a:b] = score_pvalue(m, score[a:b], background=q)
        if on_reverse.any() and not symmetric:
            p_value[a:b][on_reverse] = score_pvalue(m.reverse_complement(),
                                                    score[a:b][on_reverse], background=q)
    table = pd.DataFrame({
        "motif": np.asarray([m.id for m in pssms], dtype=object)[pssm],
        "motif_name": np.asarray([m.name for m in pssms], dtype=object)[pssm],
        "sequence": np.asarray(seqs.names, dtype=object)[sequence],
        "start": start,
        "end": start + widths[pssm] if pssms else start,
        "strand": np.where(reverse == 1, "-", "+"),
        "score": score,
        "p_value": p_value,
    })
    if seqs.regions is not None:
        chrom, base = zip(*((c, s) for c, s, _ in seqs.regions)) if seqs.regions else ((), ())
        base = np.asarray(base, dtype=np.int64)
        table["chrom"] = np.asarray(chrom, dtype=object)[sequence] if len(chrom) else []
        table["chrom_start"] = base[sequence] + start if base.size else start
        table["chrom_end"] = table["chrom_start"] + (table["end"] - table["start"])
    return table
