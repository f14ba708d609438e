"""Background letter frequencies: checked at the door, or estimated from sequences."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

UNIFORM = np.full(4, 0.25)


def check_background(background: Any) -> np.ndarray:
    """Four positive probabilities (A, C, G, T) summing to 1, as float64; None is uniform."""
    if background is None or (isinstance(background, str) and background == "uniform"):
        return UNIFORM.copy()
    if isinstance(background, dict):
        try:
            background = [background[b] for b in "ACGT"]
        except KeyError as missing:
            raise ValueError(f"background: no frequency for {missing}") from None
    values = np.asarray(background, dtype=np.float64)
    if values.shape != (4,) or not np.all(np.isfinite(values)) or np.any(values <= 0):
        raise ValueError(
            "background must be four positive probabilities for A, C, G, T, got "
            f"{np.asarray(background).tolist()!r}"
        )
    if abs(float(values.sum()) - 1.0) > 1e-6:
        raise ValueError(f"background must sum to 1, got {float(values.sum())!r}")
    return values / values.sum()


def sequence_background(codes: np.ndarray, pseudocount: float = 1.0) -> np.ndarray:
    """Letter frequencies of coded sequences (0..3 = A, C, G, T; N left out), counted on both
    strands so that A = T and C = G, with `pseudocount` added to every letter."""
    counts = np.bincount(np.asarray(codes, dtype=np.uint8), minlength=5)[:4].astype(np.float64)
    both = counts + counts[::-1] + pseudocount
    return both / both.sum()


def optional_background(background: Optional[Any], default: Optional[np.ndarray]) -> np.ndarray:
    """`background` checked, or `default` when it is None (uniform when that is None too)."""
    if background is None:
        return UNIFORM.copy() if default is None else default
    return check_background(background)
