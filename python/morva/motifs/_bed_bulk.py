"""BED files in the shape peak callers write them, read column by column natively: every line
the same number of tab-separated fields (three or more), positions written as plain digits, no
header, comment, blank line or carriage return. Anything else is left to the line-by-line
reader, which words the errors."""

from __future__ import annotations

from typing import List, Optional, Tuple

import numpy as np


def bulk_bed(data: bytes) -> Optional[Tuple[List[str], np.ndarray, np.ndarray,
                                             List[Optional[str]], np.ndarray]]:
    """chrom, start, end, name (None for '' or '.') and summit (-1 for none) of every line of a
    BED file's bytes, or None when the file is not in the bulk shape. The summit is column 10
    (narrowPeak) when the lines have exactly ten fields: in BED12 that column is blockCount."""
    from morva import _native

    if not data or b"\r" in data or data.startswith(b"\xef\xbb\xbf"):
        return None
    if not data.endswith(b"\n"):
        data += b"\n"
    columns = _native.bed_columns(data)
    if columns is None:
        return None
    start, end, summit, chrom_fields, name_fields = columns
    chrom = _split(chrom_fields)
    if chrom is None or any(c.startswith(("#", "track", "browser")) for c in set(chrom)):
        return None
    names: List[Optional[str]] = [None] * len(chrom)
    if name_fields is not None:
        text = _split(name_fields)
        if text is None:
            return None
        names = ([None if t in ("", ".") else t for t in text] if "" in text or "." in text
                 else text)
    return chrom, start, end, names, summit


def _split(fields: bytes) -> Optional[List[str]]:
    """Fields each followed by a newline, as str; None when they are not UTF-8."""
    try:
        return fields.decode("utf-8").split("\n")[:-1]
    except UnicodeDecodeError:
        return None
