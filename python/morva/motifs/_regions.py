"""Regions of a genome FASTA: BED files or (chrom, start, end) tables, cut through the FASTA's
``.fai`` index, optionally re-centred on the summit, and checked against the chromosome ends."""

from __future__ import annotations

import gc
import os
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np

from ._bed_bulk import bulk_bed
from ._optional import require
from ._sequences import CODE_BYTES, INVALID_CODE, Sequences, check_codes, code_letters


@dataclass
class Regions:
    """Regions column by column: 0-based starts, ends excluded; summit -1 where there is none."""

    chrom: List[str]
    start: np.ndarray
    end: np.ndarray
    name: List[Optional[str]]
    summit: np.ndarray

    def __len__(self) -> int:
        return len(self.chrom)

    def label(self, k: int) -> str:
        return self.name[k] or f"{self.chrom[k]}:{self.start[k]}-{self.end[k]}"


def _regions(rows: List[tuple]) -> Regions:
    return Regions(
        [r[0] for r in rows],
        np.array([r[1] for r in rows], dtype=np.int64),
        np.array([r[2] for r in rows], dtype=np.int64),
        [r[3] for r in rows],
        np.array([-1 if r[4] is None else r[4] for r in rows], dtype=np.int64),
    )


def read_bed(path: Any) -> Regions:
    """Regions of a BED file: chrom, start, end, the name of column 4 (unless '.') and the
    summit offset of column 10 of a ten-field (narrowPeak) line unless it is -1; other layouts,
    BED12 among them, have no summit and are centred on their middle."""
    with open(path, "rb") as handle:
        bulk = bulk_bed(handle.read())
    if bulk is not None:
        return Regions(*bulk)
    quick = _plain_bed(path)
    if quick is not None:
        return quick
    with open(path, "rt", encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    rows = []
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.startswith(("#", "track", "browser")):
            continue
        fields = line.split("\t") if "\t" in line else line.split()
        if len(fields) < 3:
            raise ValueError(f"{path}:{number}: expected chrom, start and end, got {line!r}")
        try:
            start, end = int(fields[1]), int(fields[2])
            summit = int(fields[9]) if len(fields) == 10 and fields[9] != "-1" else None
        except ValueError:
            raise ValueError(
                f"{path}:{number}: expected whole-number positions, got {line!r}"
            ) from None
        if summit is not None and summit < 0:
            raise ValueError(f"{path}:{number}: expected a summit offset (column 10) of 0 or "
                             f"more, or -1 for none, got {fields[9]!r}")
        name = fields[3] if len(fields) >= 4 and fields[3] not in ("", ".") else None
        rows.append((fields[0], start, end, name, summit))
    return _regions(rows)


def _plain_bed(path: Any) -> Optional[Regions]:
    """The common case read in bulk by pandas' C parser: tab-separated lines of three or four
    fields, no header or comment. None when the file needs the line-by-line reading (and its
    messages), or pandas is missing."""
    try:
        import pandas as pd

        table = pd.read_csv(path, sep="\t", header=None, dtype={0: str, 3: str},
                            na_filter=False, engine="c", quoting=3)
    except ImportError:
        return None
    except Exception:  # pandas' many parse errors: the line-by-line reader words them
        return None
    if table.shape[1] not in (3, 4) or table.shape[0] == 0:
        return None
    if not all(table[c].dtype.kind == "i" for c in (1, 2)):
        return None
    # comment, track and browser lines show as chromosome names; look at the distinct ones
    if any(c.startswith(("#", "track", "browser")) or not c for c in pd.unique(table[0])):
        return None
    chrom = table[0].tolist()
    names = ([None] * len(chrom) if table.shape[1] == 3
             else [None if n in ("", ".") else n for n in table[3].tolist()])
    return Regions(chrom, table[1].to_numpy(dtype=np.int64), table[2].to_numpy(dtype=np.int64),
                   names, np.full(len(chrom), -1, dtype=np.int64))


def table_regions(table: Any) -> Regions:
    """Regions of a pandas DataFrame (columns chrom, start, end[, name][, summit]) or of a list
    of (chrom, start, end[, name]) rows."""
    if hasattr(table, "columns"):
        missing = {"chrom", "start", "end"} - set(table.columns)
        if missing:
            raise ValueError(f"regions table: missing columns {sorted(missing)}")
        n = len(table)
        names = [None] * n
        if "name" in table.columns:
            names = [None if v is None else str(v) for v in table["name"]]
        summit = (table["summit"].to_numpy(dtype=np.int64) if "summit" in table.columns
                  else np.full(n, -1, dtype=np.int64))
        # -1 is "no summit"; anything lower would silently centre the region on its middle
        below = summit < -1
        if below.any():
            k = int(np.argmax(below))
            raise ValueError(f"regions table, row {k}: summit {summit[k]} is neither an offset "
                             f"of 0 or more nor -1 for none")
        return Regions([str(c) for c in table["chrom"]], table["start"].to_numpy(dtype=np.int64),
                       table["end"].to_numpy(dtype=np.int64), names, summit)
    rows = []
    for k, row in enumerate(table):
        if len(row) < 3:
            raise ValueError(f"regions row {k}: expected (chrom, start, end[, name]), got {row!r}")
        rows.append((str(row[0]), int(row[1]), int(row[2]), str(row[3]) if len(row) > 3 else None,
                     None))
    return _regions(rows)


def read_fai(genome: Path) -> Dict[str, Tuple[int, int, int, int]]:
    """chrom -> (length, offset, bases per line, bytes per line) from the genome's .fai, written
    by pyfaidx first when it is missing."""
    index = Path(str(genome) + ".fai")
    if not index.exists():
        pyfaidx = require("pyfaidx", "indexing a genome FASTA without a .fai")
        pyfaidx.Faidx(str(genome)).close()
    entries = {}
    with open(index, "rt", encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 5:
                raise ValueError(f"{index}:{number}: expected five tab-separated fields")
            entries[fields[0]] = tuple(int(x) for x in fields[1:5])
    return entries


def _place(regions: Regions, lengths: np.ndarray, width: Optional[int], out_of_bounds: str):
    """Starts and ends of every region after widening and clipping; the first region that must
    be refused is a ValueError naming it."""
    start, end = regions.start, regions.end
    inverted = end <= start
    if inverted.any():
        k = int(np.argmax(inverted))
        raise ValueError(f"region {k} ({regions.label(k)}): end {end[k]} is not after start "
                         f"{start[k]}")
    if width is not None:
        centre = np.where(regions.summit >= 0, start + regions.summit, (start + end) // 2)
        start = centre - width // 2
        end = start + width
    outside = (start < 0) | (end > lengths)
    if out_of_bounds == "clip":
        start, end = np.maximum(start, 0), np.minimum(end, lengths)
        outside = end <= start
    if outside.any():
        k = int(np.argmax(outside))
        chrom = regions.chrom[k]
        if out_of_bounds == "clip":
            raise ValueError(f"region {k} ({regions.label(k)}): nothing of it lies within {chrom}")
        raise ValueError(
            f"region {k} ({regions.label(k)}): {chrom}:{start[k]}-{end[k]} reaches outside "
            f"{chrom} (length {lengths[k]}); pass out_of_bounds='clip' to cut it to the chromosome"
        )
    return start, end


def _chromosome_ids(chroms: List[str], lengths: Dict[str, int], genome: Path
                    ) -> Tuple[List[str], np.ndarray]:
    """The distinct chromosomes in order of first use and each region's index among them; the
    first region on a chromosome the genome lacks is a ValueError naming it."""
    try:
        import pandas as pd

        codes, uniques = pd.factorize(np.asarray(chroms, dtype=object).reshape(-1))
        ids, distinct = codes.astype(np.intp), [str(c) for c in uniques]
    except ImportError:
        seen: Dict[str, int] = {}
        ids = np.array([seen.setdefault(c, len(seen)) for c in chroms], dtype=np.intp)
        distinct = list(seen)
    missing = [c for c in distinct if c not in lengths]
    if missing:
        k = min(chroms.index(c) for c in missing)
        raise ValueError(f"region {k}: chromosome {chroms[k]!r} is not in {genome}")
    return distinct, ids


@contextmanager
def _collection_paused() -> Iterator[None]:
    """The cyclic garbage collector off while regions are read: the names, tuples and lists
    made for every region hold no cycles, and the collections their number sets off (the
    last ones walking every object of the process) only cost time."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def genome_regions(
    source: Any, genome: Any, *, width: Optional[int], out_of_bounds: str
) -> Sequences:
    """The sequences of regions (a BED path or a table) cut from `genome`."""
    if out_of_bounds not in ("refuse", "clip"):
        raise ValueError(f"out_of_bounds must be 'refuse' or 'clip', got {out_of_bounds!r}")
    if width is not None and int(width) <= 0:
        raise ValueError(f"width must be positive, got {width!r}")
    with _collection_paused():
        return _genome_regions(source, genome, width, out_of_bounds)


def _genome_regions(source: Any, genome: Any, width: Optional[int], out_of_bounds: str
                    ) -> Sequences:
    regions = read_bed(source) if isinstance(source, (str, os.PathLike)) else table_regions(source)
    genome = Path(genome)
    with open(genome, "rb") as handle:
        compressed = handle.read(2) == b"\x1f\x8b"
    if compressed:
        lengths, fetch = _pyfaidx_reader(genome)
    else:
        index = read_fai(genome)
        lengths = {c: e[0] for c, e in index.items()}
    distinct, ids = _chromosome_ids(regions.chrom, lengths, genome)
    chrom_length = np.array([lengths[c] for c in distinct], dtype=np.int64).reshape(-1)[ids]
    start, end = _place(regions, chrom_length, width, out_of_bounds)
    spans = end - start
    offsets = np.zeros(len(regions) + 1, dtype=np.uint64)
    np.cumsum(spans, out=offsets[1:])
    starts, ends = start.tolist(), end.tolist()
    if all(regions.name):
        names = list(regions.name)
    else:
        names = [n or f"{c}:{a}-{b}"
                 for n, c, a, b in zip(regions.name, regions.chrom, starts, ends)]
    if compressed:
        letters = b"".join(fetch(c, a, b) for c, a, b in zip(regions.chrom, starts, ends))
        codes, letters_of = code_letters(letters), lambda: letters
        clean = False
    else:
        layout = np.array([index[c][1:4] for c in distinct], dtype=np.int64).reshape(-1, 3)
        codes, letters_of, clean = _cut_codes(genome, layout[ids], start, end, offsets)
    if codes.size != int(spans.sum()):
        raise ValueError(f"{genome}.fai does not match {genome}: rebuild the index")
    if not clean:
        check_codes(names, codes, offsets, letters_of)
    return Sequences(names, codes, offsets, list(zip(regions.chrom, starts, ends)))


def _cut_codes(genome: Path, layout: np.ndarray, start: np.ndarray, end: np.ndarray,
               offsets: np.ndarray) -> Tuple[np.ndarray, Callable[[], bytes], bool]:
    """The codes of every region, one after the other (255 for a letter outside the alphabet),
    read through the .fai layout (`layout`: offset, bases per line and bytes per line of each
    region's chromosome) from the memory-mapped genome; a function that gives the letters
    themselves, for naming a bad one; and whether every letter is in the alphabet.

    The native helper copies and codes every region in one pass over its file bytes, dropping
    the line ends; a region whose bytes hold more or fewer letters than it spans means the
    index does not describe the file."""
    from morva import _native

    offset, line_bases, line_bytes = layout.T
    first = offset + (start // line_bases) * line_bytes + start % line_bases
    last = offset + (end // line_bases) * line_bytes + end % line_bases
    codes = np.empty(int(offsets[-1]), dtype=np.uint8)
    if not first.size:
        return codes, lambda: b"", True
    data = np.memmap(genome, dtype=np.uint8, mode="r")
    if int(last.max()) > data.size or int(first.min()) < 0:
        raise ValueError(f"{genome}.fai does not match {genome}: rebuild the index")

    def letters() -> bytes:
        pieces = [data[a:b] for a, b in zip(first.tolist(), last.tolist())]
        return b"".join(pieces).translate(None, b"\r\n")

    mismatched, largest = _native.code_regions(data, first, last, offsets, CODE_BYTES, codes)
    if mismatched >= 0:
        raise ValueError(f"{genome}.fai does not match {genome}: rebuild the index")
    return codes, letters, largest != INVALID_CODE


def _pyfaidx_reader(genome: Path):
    """Chromosome lengths and a fetch function of a bgzip-compressed genome, through pyfaidx."""
    pyfaidx = require("pyfaidx", "reading a compressed genome FASTA")
    fasta = pyfaidx.Fasta(str(genome), as_raw=True, sequence_always_upper=False)
    lengths = {name: len(record) for name, record in fasta.records.items()}

    def fetch(chrom: str, start: int, end: int) -> bytes:
        return fasta[chrom][start:end].encode("ascii")

    return lengths, fetch
