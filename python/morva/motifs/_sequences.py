"""Sequences in: strings, lists, dicts of name -> sequence, FASTA files (plain or gzip) and
genome regions, all coded once into the scan's flat layout (0..3 = A, C, G, T, 4 = N).

Letters: A, C, G, T in either case; N and the IUPAC ambiguity codes R, Y, S, W, K, M, B, D, H,
V (either case) become N. Anything else is a ValueError naming the sequence and the position.
"""

from __future__ import annotations

import gzip
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

N_CODE = 4
INVALID_CODE = 255  # the code of a letter outside the alphabet


def _code_table() -> np.ndarray:
    table = np.full(256, INVALID_CODE, dtype=np.uint8)
    for code, letter in enumerate("ACGT"):
        table[ord(letter)] = table[ord(letter.lower())] = code
    for letter in "NRYSWKMBDHV":
        table[ord(letter)] = table[ord(letter.lower())] = N_CODE
    return table


CODE_TABLE = _code_table()
COMPLEMENT_CODES = np.array([3, 2, 1, 0, 4], dtype=np.uint8)
# bytes.translate applies the table (and drops line ends) in one pass over the letters, several
# times faster than indexing a NumPy table with every letter
CODE_BYTES = CODE_TABLE.tobytes()


@dataclass
class Sequences:
    """Coded sequences in one flat buffer.

    Attributes
    ----------
    names
        One name per sequence.
    codes
        uint8, every sequence one after the other, 0..3 = A, C, G, T and 4 = N.
    offsets
        uint64, ``len(names) + 1`` offsets: sequence i is ``codes[offsets[i]:offsets[i + 1]]``.
    regions
        For sequences taken from a genome: ``(chrom, start, end)`` of each (0-based, end
        excluded), else None.
    """

    names: List[str]
    codes: np.ndarray
    offsets: np.ndarray
    regions: Optional[List[Tuple[str, int, int]]] = field(default=None, repr=False)

    def __len__(self) -> int:
        return len(self.names)

    def lengths(self) -> np.ndarray:
        return np.diff(self.offsets).astype(np.int64)

    def sequence(self, i: int) -> str:
        """Sequence i as letters (N for every ambiguity code)."""
        return "".join("ACGTN"[c] for c in self.codes[self.offsets[i] : self.offsets[i + 1]])

    def reverse_complement(self) -> "Sequences":
        """Every sequence reverse-complemented, in the same order."""
        out = np.empty_like(self.codes)
        for i in range(len(self)):
            a, b = int(self.offsets[i]), int(self.offsets[i + 1])
            out[a:b] = COMPLEMENT_CODES[self.codes[a:b][::-1]]
        return Sequences(list(self.names), out, self.offsets.copy(), self.regions)


def encode(names: Sequence[str], chunks: Sequence[bytes]) -> Sequences:
    """Codes the letters of each chunk; the first letter outside the alphabet is an error."""
    lengths = np.fromiter((len(c) for c in chunks), dtype=np.uint64, count=len(chunks))
    offsets = np.zeros(len(chunks) + 1, dtype=np.uint64)
    np.cumsum(lengths, out=offsets[1:])
    return encode_joined(names, bytearray().join(chunks), offsets)


def code_letters(letters: Union[bytes, bytearray], drop: bytes = b"") -> np.ndarray:
    """uint8 codes of `letters` (a bytearray gives a writable array without a copy), the bytes
    in `drop` left out; a letter outside the alphabet becomes 255."""
    codes = np.frombuffer(letters.translate(CODE_BYTES, drop), dtype=np.uint8)
    return codes if codes.flags.writeable else codes.copy()


def check_codes(names: Sequence[str], codes: np.ndarray, offsets: np.ndarray,
                letters: Callable[[], bytes]) -> None:
    """ValueError naming the sequence and the position of the first letter outside the
    alphabet; `letters` gives the letters the codes were made from (read only then)."""
    if codes.size == 0 or int(codes.max()) != INVALID_CODE:
        return
    at = int(np.argmax(codes == INVALID_CODE))
    i = int(np.searchsorted(offsets, at, side="right")) - 1
    while int(offsets[i + 1]) == int(offsets[i]):  # skip empty sequences ending at `at`
        i += 1
    position = at - int(offsets[i])
    letter = chr(letters()[at])
    raise ValueError(
        f"sequence {names[i]!r}: {letter!r} at position {position + 1} is not a DNA letter "
        "(A, C, G, T, N or an IUPAC code)"
    )


def encode_joined(names: Sequence[str], letters: Union[bytes, bytearray],
                  offsets: np.ndarray) -> Sequences:
    """Codes sequences given as one run of letters and their offsets."""
    codes = code_letters(letters)
    check_codes(names, codes, offsets, lambda: letters)
    return Sequences(list(names), codes, offsets)


def _as_bytes(name: str, sequence: Any) -> bytes:
    if isinstance(sequence, bytes):
        return sequence
    if isinstance(sequence, str):
        try:
            return sequence.encode("ascii")
        except UnicodeEncodeError as error:
            raise ValueError(
                f"sequence {name!r}: {sequence[error.start]!r} at position {error.start + 1} is "
                "not a DNA letter (A, C, G, T, N or an IUPAC code)"
            ) from None
    raise TypeError(f"sequence {name!r}: expected str or bytes, got {type(sequence).__name__}")


def read_fasta(path: Any) -> Sequences:
    """Every record of a FASTA file (plain or gzip); names are the first word of the header."""
    with open(path, "rb") as handle:
        data = handle.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    body = data.lstrip()
    if not body.startswith(b">"):
        raise ValueError(f"{path}:1: expected a FASTA header '>name', got {body[:40]!r}")
    names, chunks = [], []
    for record in body[1:].split(b"\n>"):
        header, _, letters = record.partition(b"\n")
        words = header.split()
        if not words:
            raise ValueError(f"{path}: a FASTA header without a name (record {len(names) + 1})")
        names.append(words[0].decode("utf-8", "replace"))
        chunks.append(letters.translate(None, b"\r\n\t "))
    return encode(names, chunks)


_FILE_SUFFIXES = (".fa", ".fasta", ".fna", ".gz", ".fa.gz", ".txt")


def _is_path(value: Any) -> bool:
    """A path, not letters: a PathLike, or a str that names a file, holds a path separator or
    ends like a FASTA file name."""
    if isinstance(value, os.PathLike):
        return True
    return isinstance(value, str) and (
        os.sep in value or os.path.isfile(value) or value.lower().endswith(_FILE_SUFFIXES))


def read_sequences(
    source: Any,
    *,
    genome: Any = None,
    width: Optional[int] = None,
    out_of_bounds: str = "refuse",
) -> Sequences:
    """Sequences from what a user holds.

    Parameters
    ----------
    source
        A `Sequences` (returned as it is); a str of letters (a str naming an existing file, or
        holding a path separator, is a path); a list of str; a dict of name -> str; the path of
        a FASTA file (plain or gzip); or, with `genome`, regions: the path of a BED file or a
        table of (chrom, start, end[, name]) rows (a pandas DataFrame with those columns, or a
        list of tuples).
    genome
        Path of the genome FASTA the regions are cut from (indexed through its ``.fai``, which
        pyfaidx writes when it is missing).
    width
        Regions only: widen or narrow each region to this width around its summit (a BED's
        tenth column, as in narrowPeak, when present and not -1; else the region's middle).
    out_of_bounds
        Regions only: ``"refuse"`` (default) raises ValueError for a region reaching outside
        its chromosome; ``"clip"`` cuts it to the chromosome. A region that would be empty is
        refused either way.
    """
    if isinstance(source, Sequences):
        return source
    if genome is not None:
        from ._regions import genome_regions

        return genome_regions(source, genome, width=width, out_of_bounds=out_of_bounds)
    if width is not None:
        raise ValueError("width applies to regions of a genome: give genome= as well")
    if _is_path(source):
        if not os.path.isfile(source):
            raise ValueError(f"{source}: no such FASTA file")
        return read_fasta(source)
    if isinstance(source, (str, bytes)):
        return encode(["seq0"], [_as_bytes("seq0", source)])
    if isinstance(source, Mapping):
        names = [str(k) for k in source]
        return encode(names, [_as_bytes(n, s) for n, s in zip(names, source.values())])
    if isinstance(source, Iterable):
        items = list(source)
        names = [f"seq{i}" for i in range(len(items))]
        return encode(names, [_as_bytes(n, s) for n, s in zip(names, items)])
    raise TypeError(f"sequences: cannot read {type(source).__name__}")
