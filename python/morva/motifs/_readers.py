"""Motif files: the JASPAR matrix format and the MEME minimal text format.

Both readers report a malformed file as ValueError "{path}:{line}: expected ..., got ...".
"""

from __future__ import annotations

import gzip
import os
import re
from pathlib import Path
from typing import Iterator, List, Optional, Tuple, Union

import numpy as np

from ._records import Motif

PathLike = Union[str, "os.PathLike[str]"]
_ROW = re.compile(r"^\s*(?:([ACGTacgt])\s*:?\s*)?\[?\s*([^\[\]]*?)\s*\]?\s*$")


def _lines(path: PathLike) -> List[str]:
    path = Path(path)
    opener = gzip.open if path.suffix == ".gz" else open
    try:
        with opener(path, "rt", encoding="utf-8") as handle:
            return handle.read().splitlines()
    except UnicodeDecodeError as error:
        raise ValueError(f"{path}: not UTF-8 text ({error.reason})") from None


def _fail(path: PathLike, line: int, what: str, got: str) -> ValueError:
    shown = got if len(got) <= 60 else got[:57] + "..."
    return ValueError(f"{path}:{line}: expected {what}, got {shown!r}")


def _numbers(path: PathLike, line: int, text: str, what: str) -> List[float]:
    try:
        values = [float(x) for x in text.split()]
    except ValueError:
        raise _fail(path, line, what, text) from None
    if not values or not all(np.isfinite(values)) or min(values) < 0:
        raise _fail(path, line, what, text)
    return values


def read_jaspar(path: PathLike) -> List[Motif]:
    """Count matrices of a JASPAR file (one or many).

    Each matrix is a header line ``>ID NAME`` followed by four rows for A, C, G and T, as
    ``A [ 4 19 0 ]`` or bare numbers (the older .pfm layout), all of the same length.

    Raises
    ------
    ValueError
        Naming the file, the line and what was expected, for a malformed file or one without
        matrices.
    """
    lines = _lines(path)
    motifs: List[Motif] = []
    k = 0
    while k < len(lines):
        text = lines[k].strip()
        if not text or text.startswith("#"):
            k += 1
            continue
        if not text.startswith(">"):
            raise _fail(path, k + 1, "a header line '>ID NAME'", text)
        header = text[1:].split(None, 1)
        if not header:
            raise _fail(path, k + 1, "an identifier after '>'", text)
        rows = []
        for row, letter in enumerate("ACGT"):
            at = k + 1 + row
            if at >= len(lines):
                raise _fail(path, at + 1, f"the {letter} row of {header[0]}", "end of file")
            match = _ROW.match(lines[at])
            if match is None or (match.group(1) and match.group(1).upper() != letter):
                raise _fail(path, at + 1, f"the {letter} row of {header[0]}", lines[at].strip())
            values = _numbers(path, at + 1, match.group(2), f"non-negative counts for {letter}")
            if rows and len(values) != len(rows[0]):
                raise _fail(
                    path, at + 1, f"{len(rows[0])} counts for {letter} like the A row",
                    lines[at].strip(),
                )
            rows.append(values)
        name = header[1].strip() if len(header) > 1 else header[0]
        motifs.append(Motif(id=header[0], name=name, matrix=np.array(rows)))
        k += 5
    if not motifs:
        raise ValueError(f"{path}: no JASPAR matrix found (expected '>ID NAME' and four rows)")
    return motifs


def _meme_pairs(text: str) -> dict:
    return dict(re.findall(r"(\w+)\s*=\s*(\S+)", text))


def _meme_background(path: PathLike, lines: List[str], k: int) -> Tuple[np.ndarray, int]:
    """The background frequencies after the line k (0-based) that announces them."""
    values = {}
    at = k + 1
    while at < len(lines) and len(values) < 4:
        tokens = lines[at].split()
        if not tokens:
            at += 1
            continue
        if len(tokens) % 2:
            raise _fail(path, at + 1, "letter and frequency pairs ('A 0.3 C 0.2 ...')", lines[at])
        for letter, value in zip(tokens[::2], tokens[1::2]):
            try:
                values[letter.upper()] = float(value)
            except ValueError:
                raise _fail(path, at + 1, f"a frequency for {letter}", value) from None
        at += 1
    if sorted(values) != list("ACGT"):
        raise _fail(path, k + 1, "background frequencies for A, C, G and T", " ".join(values))
    background = np.array([values[b] for b in "ACGT"])
    if np.any(background <= 0) or abs(background.sum() - 1.0) > 1e-3:
        raise _fail(path, k + 1, "four positive background frequencies summing to 1", str(values))
    return background / background.sum(), at


def read_meme(path: PathLike) -> List[Motif]:
    """Letter-probability matrices of a MEME (minimal) text file, with its background.

    Reads the ``MEME version`` line, an optional ``ALPHABET= ACGT``, an optional ``Background
    letter frequencies`` block, and every ``MOTIF id [alt]`` with its ``letter-probability
    matrix: alength= 4 w= W nsites= N`` and W rows of four probabilities. ``nsites`` is kept
    (it weighs `log_odds`' pseudocount); the background goes with every motif.

    Raises
    ------
    ValueError
        Naming the file, the line and what was expected.
    """
    lines = _lines(path)
    k = 0
    while k < len(lines) and not lines[k].strip():
        k += 1
    if k >= len(lines) or not lines[k].strip().startswith("MEME version"):
        raise _fail(path, k + 1, "'MEME version ...' as the first line",
                    lines[k].strip() if k < len(lines) else "end of file")
    background: Optional[np.ndarray] = None
    motifs: List[Motif] = []
    current: Optional[Tuple[str, str]] = None
    k += 1
    while k < len(lines):
        text = lines[k].strip()
        if text.startswith("ALPHABET"):
            alphabet = text.split("=", 1)[-1].split()
            if not alphabet or alphabet[0].upper() != "ACGT":
                raise _fail(path, k + 1, "ALPHABET= ACGT (DNA)", text)
        elif text.startswith("Background letter frequencies"):
            background, k = _meme_background(path, lines, k)
            continue
        elif text.startswith("MOTIF"):
            parts = text.split()
            if len(parts) < 2:
                raise _fail(path, k + 1, "a motif identifier after MOTIF", text)
            current = (parts[1], parts[2] if len(parts) > 2 else parts[1])
        elif text.startswith("letter-probability matrix"):
            if current is None:
                raise _fail(path, k + 1, "a MOTIF line before the matrix", text)
            motif, k = _meme_matrix(path, lines, k, current, background)
            motifs.append(motif)
            current = None
            continue
        k += 1
    if not motifs:
        raise ValueError(f"{path}: no letter-probability matrix found")
    for motif in motifs:
        motif.background = background
    return motifs


def _meme_matrix(path, lines, k, names, background) -> Tuple[Motif, int]:
    pairs = _meme_pairs(lines[k])
    if pairs.get("alength", "4") != "4":
        raise _fail(path, k + 1, "alength= 4", lines[k].strip())
    try:
        width = int(pairs["w"])
    except (KeyError, ValueError):
        raise _fail(path, k + 1, "the width 'w= W'", lines[k].strip()) from None
    if width <= 0:
        raise _fail(path, k + 1, "a width above 0", lines[k].strip())
    nsites = None
    if "nsites" in pairs:
        try:
            nsites = float(pairs["nsites"])
        except ValueError:
            raise _fail(path, k + 1, "a number after nsites=", pairs["nsites"]) from None
    rows = []
    at = k + 1
    while len(rows) < width:
        if at >= len(lines):
            raise _fail(path, at + 1, f"{width} rows of {names[0]}'s matrix", "end of file")
        text = lines[at].strip()
        at += 1
        if not text:
            continue
        values = _numbers(path, at, text, "four probabilities (A C G T)")
        if len(values) != 4:
            raise _fail(path, at, "four probabilities (A C G T)", text)
        if abs(sum(values) - 1.0) > 0.01:
            raise _fail(path, at, "probabilities summing to 1", text)
        rows.append(values)
    matrix = np.array(rows).T
    matrix = matrix / matrix.sum(axis=0)
    motif = Motif(id=names[0], name=names[1], matrix=matrix, kind="probabilities",
                  nsites=nsites, background=background)
    return motif, at


def read_motifs(path: PathLike) -> List[Motif]:
    """A JASPAR or MEME file, told apart by its first non-blank line."""
    for line in _lines(path):
        if line.strip():
            return read_meme(path) if line.strip().startswith("MEME version") else read_jaspar(path)
    raise ValueError(f"{path}: empty file, expected JASPAR or MEME motifs")
