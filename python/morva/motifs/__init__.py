"""Motif scanning as genomics users do it: JASPAR and MEME files in, exact p-value cut-offs,
both strands, peaks from a BED file and a genome FASTA, and the sites themselves.

Scores are exact: every PSSM's entries are multiples of 2**-10, so the scan's float64 window
sums have no rounding and ``score >= threshold_from_p(pssm, p)`` selects exactly the words whose
probability under the background adds up to the reported tail (see `log_odds`).
"""

from ._pssm import GRID, PSSM, log_odds
from ._pvalue import score_pvalue, threshold_from_p
from ._readers import read_jaspar, read_meme, read_motifs
from ._records import Motif
from ._scan import ScanResult, scan
from ._sequences import Sequences, read_sequences
from ._sites import find_sites

__all__ = [
    "GRID",
    "Motif",
    "PSSM",
    "ScanResult",
    "Sequences",
    "find_sites",
    "log_odds",
    "read_jaspar",
    "read_meme",
    "read_motifs",
    "read_sequences",
    "scan",
    "score_pvalue",
    "threshold_from_p",
]
