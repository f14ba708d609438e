"""What scan and find_sites share: motifs and background in, PSSMs and cut-offs out, and the
flat arrays the kernels take."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Union

import numpy as np

from ._background import check_background, sequence_background
from ._pssm import DEFAULT_PSEUDOCOUNT, PSSM, pssm_for_scan
from ._pvalue import threshold_from_p
from ._readers import read_motifs
from ._records import Motif, is_biopython_motif
from ._sequences import Sequences


@dataclass
class Prepared:
    pssms: List[PSSM]
    thresholds: np.ndarray  # float64, one per PSSM
    background: np.ndarray
    p: Optional[float]


def motif_list(motifs: Any) -> list:
    """A list of motif-like things from a path, one motif, or an iterable of them."""
    if isinstance(motifs, (str, os.PathLike)):
        return list(read_motifs(motifs))
    if isinstance(motifs, (Motif, PSSM)) or is_biopython_motif(motifs):
        return [motifs]
    if isinstance(motifs, np.ndarray) and motifs.ndim == 2:
        return [motifs]
    items = list(motifs)
    if not items:
        raise ValueError("motifs: none given")
    return items


def resolve_background(background: Any, sequences: Sequences) -> np.ndarray:
    if isinstance(background, str):
        if background == "uniform":
            return check_background(None)
        if background == "sequences":
            return sequence_background(sequences.codes)
        raise ValueError(
            f"background must be 'uniform', 'sequences' or four probabilities, got {background!r}"
        )
    return check_background(background)


def prepare(
    motifs: Any,
    sequences: Sequences,
    *,
    p: Optional[float],
    threshold: Union[None, float, Sequence[float]],
    background: Any,
    pseudocount: float = DEFAULT_PSEUDOCOUNT,
) -> Prepared:
    """PSSMs of the motifs (log-odds against the background unless given as PSSMs) and their
    cut-offs: `threshold` when given (one for all or one per motif), else the exact cut-off
    for p."""
    q = resolve_background(background, sequences)
    pssms = [pssm_for_scan(m, i, q, pseudocount) for i, m in enumerate(motif_list(motifs))]
    if threshold is not None:
        values = np.asarray(threshold, dtype=np.float64)
        if values.ndim > 1 or (values.ndim == 1 and values.size != len(pssms)):
            raise ValueError(
                f"threshold: one value for all motifs or one per motif ({len(pssms)}), got "
                f"{values.size}"
            )
        return Prepared(pssms, np.broadcast_to(values, (len(pssms),)).copy(), q, None)
    if p is None:
        raise ValueError("give p or threshold")
    values = np.array([threshold_from_p(m, p, background=q) for m in pssms])
    return Prepared(pssms, values, q, float(p))


def flat_blocks(pssms: Sequence[PSSM]) -> np.ndarray:
    if not pssms:
        return np.zeros(0)
    return np.concatenate([m.values.ravel() for m in pssms])


def widths_of(pssms: Sequence[PSSM]) -> np.ndarray:
    return np.array([m.width for m in pssms], dtype=np.uint64)
