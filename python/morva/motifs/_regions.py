"""Regions of a genome FASTA: BED files or (chrom, start, end) tables, cut through the FASTA's
``.fai`` index, optionally re-centred on the summit, and checked against the chromosome ends."""

from __future__ import annotations

import mmap
import os
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from ._optional import require
from ._sequences import Sequences, encode

Region = Tuple[str, int, int, Optional[str], Optional[int]]  # chrom, start, end, name, summit


def read_bed(path: Any) -> List[Region]:
    """Regions of a BED file: chrom, start, end, the name of column 4 (unless '.') and the
    summit offset of column 10 (narrowPeak) unless it is -1."""
    regions: List[Region] = []
    with open(path, "rt", encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            text = line.rstrip("\r\n")
            if not text.strip() or text.startswith(("#", "track", "browser")):
                continue
            fields = text.split("\t") if "\t" in text else text.split()
            if len(fields) < 3:
                raise ValueError(f"{path}:{number}: expected chrom, start and end, got {text!r}")
            try:
                start, end = int(fields[1]), int(fields[2])
                summit = int(fields[9]) if len(fields) >= 10 and fields[9] != "-1" else None
            except ValueError:
                raise ValueError(
                    f"{path}:{number}: expected whole-number positions, got {text!r}"
                ) from None
            name = fields[3] if len(fields) >= 4 and fields[3] not in ("", ".") else None
            regions.append((fields[0], start, end, name, summit))
    return regions


def table_regions(table: Any) -> List[Region]:
    """Regions of a pandas DataFrame (columns chrom, start, end[, name][, summit]) or of a list
    of (chrom, start, end[, name]) rows."""
    if hasattr(table, "columns"):
        missing = {"chrom", "start", "end"} - set(table.columns)
        if missing:
            raise ValueError(f"regions table: missing columns {sorted(missing)}")
        names = table["name"].tolist() if "name" in table.columns else [None] * len(table)
        summits = table["summit"].tolist() if "summit" in table.columns else [None] * len(table)
        return [
            (str(c), int(s), int(e), None if n is None else str(n), None if m is None else int(m))
            for c, s, e, n, m in zip(table["chrom"], table["start"], table["end"], names, summits)
        ]
    rows = []
    for k, row in enumerate(table):
        if len(row) < 3:
            raise ValueError(f"regions row {k}: expected (chrom, start, end[, name]), got {row!r}")
        rows.append((str(row[0]), int(row[1]), int(row[2]), str(row[3]) if len(row) > 3 else None, None))
    return rows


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


def _placed(region: Region, width: Optional[int], length: int, out_of_bounds: str, k: int):
    chrom, start, end, name, summit = region
    label = name or f"{chrom}:{start}-{end}"
    if end <= start:
        raise ValueError(f"region {k} ({label}): end {end} is not after start {start}")
    if width is not None:
        centre = start + summit if summit is not None else (start + end) // 2
        start = centre - width // 2
        end = start + width
    if start < 0 or end > length:
        if out_of_bounds != "clip":
            raise ValueError(
                f"region {k} ({label}): {chrom}:{start}-{end} reaches outside {chrom} "
                f"(length {length}); pass out_of_bounds='clip' to cut it to the chromosome"
            )
        start, end = max(start, 0), min(end, length)
        if end <= start:
            raise ValueError(f"region {k} ({label}): nothing of it lies within {chrom}")
    return chrom, start, end, name or f"{chrom}:{start}-{end}"


def genome_regions(
    source: Any, genome: Any, *, width: Optional[int], out_of_bounds: str
) -> Sequences:
    """The sequences of regions (a BED path or a table) cut from `genome`."""
    if out_of_bounds not in ("refuse", "clip"):
        raise ValueError(f"out_of_bounds must be 'refuse' or 'clip', got {out_of_bounds!r}")
    if width is not None and int(width) <= 0:
        raise ValueError(f"width must be positive, got {width!r}")
    regions = read_bed(source) if isinstance(source, (str, os.PathLike)) else table_regions(source)
    genome = Path(genome)
    with open(genome, "rb") as handle:
        if handle.read(2) == b"\x1f\x8b":
            return _regions_through_pyfaidx(regions, genome, width, out_of_bounds)
    index = read_fai(genome)
    names, chunks, placed = [], [], []
    with open(genome, "rb") as handle, mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as data:
        for k, region in enumerate(regions):
            entry = index.get(region[0])
            if entry is None:
                raise ValueError(f"region {k}: chromosome {region[0]!r} is not in {genome}")
            length, offset, line_bases, line_bytes = entry
            chrom, start, end, name = _placed(region, width, length, out_of_bounds, k)
            first = offset + (start // line_bases) * line_bytes + start % line_bases
            last = offset + (end // line_bases) * line_bytes + end % line_bases
            letters = data[first:last].translate(None, b"\r\n")
            if len(letters) != end - start:
                raise ValueError(f"{genome}.fai does not match {genome} at {chrom}:{start}-{end}")
            names.append(name)
            chunks.append(letters)
            placed.append((chrom, start, end))
    sequences = encode(names, chunks)
    sequences.regions = placed
    return sequences


def _regions_through_pyfaidx(regions, genome: Path, width, out_of_bounds) -> Sequences:
    """A bgzip-compressed genome, read through pyfaidx."""
    pyfaidx = require("pyfaidx", "reading a compressed genome FASTA")
    fasta = pyfaidx.Fasta(str(genome), as_raw=True, sequence_always_upper=False)
    names, chunks, placed = [], [], []
    try:
        for k, region in enumerate(regions):
            if region[0] not in fasta:
                raise ValueError(f"region {k}: chromosome {region[0]!r} is not in {genome}")
            chrom, start, end, name = _placed(region, width, len(fasta[region[0]]), out_of_bounds, k)
            names.append(name)
            chunks.append(fasta[chrom][start:end].encode("ascii"))
            placed.append((chrom, start, end))
    finally:
        fasta.close()
    sequences = encode(names, chunks)
    sequences.regions = placed
    return sequences
