"""BED files in the shape peak callers write them, read column by column with NumPy: every line
the same number of tab-separated fields (three or more), positions written as plain digits, no
header, comment, blank line or carriage return. Anything else is left to the line-by-line
reader, which words the errors."""

from __future__ import annotations

from typing import List, Optional, Tuple

import numpy as np

_TAB, _NEWLINE = 9, 10
_MAX_DIGITS = 18  # stays within int64


def bulk_bed(data: bytes) -> Optional[Tuple[List[str], np.ndarray, np.ndarray,
                                             List[Optional[str]], np.ndarray]]:
    """chrom, start, end, name (None for '' or '.') and summit (-1 for none) of every line of a
    BED file's bytes, or None when the file is not in the bulk shape. The summit is column 10
    (narrowPeak) when the lines have exactly ten fields: in BED12 that column is blockCount."""
    if not data or b"\r" in data or data.startswith(b"\xef\xbb\xbf"):
        return None
    if not data.endswith(b"\n"):
        data += b"\n"
    buf = np.frombuffer(data, dtype=np.uint8)
    ends = np.flatnonzero(buf == _NEWLINE)
    tabs = np.flatnonzero(buf == _TAB)
    n = ends.size
    if tabs.size % n or tabs.size // n < 2:
        return None
    k = tabs.size // n
    tabs = tabs.reshape(n, k)
    begins = np.zeros(n, dtype=np.int64)
    begins[1:] = ends[:-1] + 1
    # tabs come sorted: when every line's first tab is past its first byte and its k-th tab
    # before its end, each line holds exactly k of them and a non-empty chrom
    if not (np.all(tabs[:, 0] > begins) and np.all(tabs[:, -1] < ends)):
        return None

    def field(j: int) -> Tuple[np.ndarray, np.ndarray]:
        return (begins if j == 0 else tabs[:, j - 1] + 1), (tabs[:, j] if j < k else ends)

    start = _whole_numbers(buf, *field(1))
    end = _whole_numbers(buf, *field(2))
    if start is None or end is None:
        return None
    summit = np.full(n, -1, dtype=np.int64)
    if k == 9:
        first, stop = field(9)
        second = buf[np.minimum(first + 1, buf.size - 1)]
        none = (stop - first == 2) & (buf[first] == ord("-")) & (second == ord("1"))
        given = _whole_numbers(buf, first[~none], stop[~none])
        if given is None:
            return None
        summit[~none] = given
    chrom = _texts(buf, *field(0))
    if chrom is None or any(c.startswith(("#", "track", "browser")) for c in set(chrom)):
        return None
    names: List[Optional[str]] = [None] * n
    if k >= 3:
        text = _texts(buf, *field(3))
        if text is None:
            return None
        names = ([None if t in ("", ".") else t for t in text] if "" in text or "." in text
                 else text)
    return chrom, start, end, names, summit


def _whole_numbers(buf: np.ndarray, first: np.ndarray, stop: np.ndarray) -> Optional[np.ndarray]:
    """The non-negative whole numbers written in buf[first:stop] of every line, or None when one
    is empty, too long or holds anything but digits. One pass per digit column, the numbers
    aligned on their last digit."""
    length = stop - first
    if length.size == 0:
        return np.zeros(0, dtype=np.int64)
    if int(length.min()) < 1 or int(length.max()) > _MAX_DIGITS:
        return None
    value = np.zeros(length.size, dtype=np.int64)
    for back in range(int(length.max()), 0, -1):
        present = length >= back
        digit = buf[np.where(present, stop - back, 0)].astype(np.int64) - ord("0")
        if np.any(present & ((digit < 0) | (digit > 9))):
            return None
        value = np.where(present, value * 10 + digit, value)
    return value


def _texts(buf: np.ndarray, first: np.ndarray, stop: np.ndarray) -> Optional[List[str]]:
    """buf[first:stop] of every line as str, or None when one is not UTF-8. The fields, each
    followed by the byte that ends it (a tab or a newline, turned into a newline), are gathered
    in one pass, decoded once and split."""
    size = stop - first + 1
    ends = np.cumsum(size)
    total = int(ends[-1]) if size.size else 0
    picked = buf[np.repeat(first - (ends - size), size) + np.arange(total)]
    picked[ends - 1] = _NEWLINE
    try:
        return picked.tobytes().decode("utf-8").split("\n")[:-1]
    except UnicodeDecodeError:
        return None
