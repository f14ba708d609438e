"""Cutting one pass into parts along its output rows, and running one part.

A pass's output row is the sum of that row's own stored entries in an order fixed by the data,
so a pass restricted to a range of output rows gives exactly those rows of the full pass. "xb"
(X @ B) selects rows through `row_map` and `n_out_rows`; "xty" (X.T @ Y) selects columns through
`col_remap` and `n_selected`. A part reads only the chunks holding its rows when the store has
chunks cut along the pass's output: row chunks for "xb", column chunks for "xty". The parts are
then cut at chunk boundaries, so that no chunk is read by two parts.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

import _morva

from ._store import ChunkRanges, StoreFacts

# The layout whose chunks are cut along each mode's output rows.
ALIGNED_LAYOUT = {"xb": "csr", "xty": "csc"}


@dataclass(frozen=True)
class PassPlan:
    """How one mode's passes are cut: the layout the parts read and the output row ranges."""

    mode: str
    layout: str
    bounds: tuple  # ((lo, hi), ...) consecutive half-open ranges covering the output rows
    aligned: bool  # True when each part reads only the chunks of its own rows


def output_rows(facts: StoreFacts, mode: str) -> int:
    return facts.n_rows if mode == "xb" else facts.n_cols


def plan_pass(facts: StoreFacts, mode: str, n_parts: int) -> PassPlan:
    """The parts of a `mode` pass. With chunks along the output on disk, parts are cut at chunk
    boundaries with about the same number of stored entries each; otherwise every part has to
    read every chunk, and the rows are shared out evenly."""
    n_out = output_rows(facts, mode)
    wanted = ALIGNED_LAYOUT[mode]
    has_wanted = facts.has_row_chunks if wanted == "csr" else facts.has_column_chunks
    if has_wanted:
        ranges = facts.chunk_ranges(wanted)
        bounds = chunk_aligned_bounds(n_out, n_parts, ranges) if ranges is not None else None
        return PassPlan(mode, wanted, tuple(bounds or even_bounds(n_out, n_parts)), True)
    other = "csc" if wanted == "csr" else "csr"
    return PassPlan(mode, other, tuple(even_bounds(n_out, n_parts)), False)


def even_bounds(n_out: int, n_parts: int) -> list:
    """`n_parts` consecutive ranges of nearly equal length (fewer when there are fewer rows)."""
    n_parts = max(1, min(int(n_parts), n_out))
    edges = [n_out * i // n_parts for i in range(n_parts + 1)]
    return list(zip(edges[:-1], edges[1:]))


def chunk_aligned_bounds(n_out: int, n_parts: int, ranges: ChunkRanges) -> Optional[list]:
    """Ranges cut only at chunk starts, each holding about 1 / n_parts of the stored entries
    (fewer parts when there are fewer chunks). None when the chunks are not ascending,
    disjoint ranges inside [0, n_out), which the pass itself will then judge."""
    start, end = ranges.start, ranges.end
    if start.size == 0 or np.any(start < 0) or np.any(end > n_out) or np.any(start > end):
        return None
    if np.any(start[1:] < end[:-1]):
        return None
    weight = np.maximum(ranges.n_nonzero, 0).astype(np.float64)
    if weight.sum() == 0:
        weight = (end - start).astype(np.float64)
    # Entries stored before each possible cut (the start of chunk j, j >= 1).
    before = np.cumsum(weight)[:-1]
    cuts_at = start[1:]
    inside = (cuts_at > 0) & (cuts_at < n_out)
    before, cuts_at = before[inside], cuts_at[inside]
    total = weight.sum()
    cuts = set()
    for i in range(1, max(int(n_parts), 1)):
        if cuts_at.size == 0:
            break
        cuts.add(int(cuts_at[int(np.argmin(np.abs(before - total * i / n_parts)))]))
    edges = [0, *sorted(cuts), n_out]
    return list(zip(edges[:-1], edges[1:]))


def worker_threads() -> int:
    """The thread count of the Dask worker running this task, or 0 outside a worker."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return 0
    state = getattr(worker, "state", None)
    return int(getattr(state, "nthreads", None) or getattr(worker, "nthreads", 0) or 0)


def _aligned(array):
    if isinstance(array, np.ndarray):
        return np.require(array, requirements=["C_CONTIGUOUS", "ALIGNED"])
    return array


def run_part(path: str, matrix_name: str, mode: str, dense: np.ndarray, lo: int, hi: int,
             n_rows: int, n_cols: int, cell_depth, idf, scale: float, layout: str,
             n_threads: int) -> np.ndarray:
    """Rows [lo, hi) of one pass, read by this process from the store in snapshot mode.

    `n_threads` 0 means the running Dask worker's thread count (one thread per task slot), or
    the extension's default outside a worker. The index arrays are built here, so that only
    the bounds travel with the task.
    """
    if n_threads == 0:
        n_threads = worker_threads()
    # Arrays that arrive over the network may sit at any byte offset of a message frame; the
    # extension takes only aligned, contiguous arrays (a copy changes no value).
    dense, cell_depth, idf = (None if a is None else _aligned(a) for a in (dense, cell_depth, idf))
    if mode == "xb":
        col_remap = np.arange(n_cols, dtype=np.int32)
        n_selected, row_map, n_out_rows = n_cols, None, None
        if (lo, hi) != (0, n_rows):
            row_map = np.full(n_rows, -1, dtype=np.int32)
            row_map[lo:hi] = np.arange(hi - lo, dtype=np.int32)
            n_out_rows = hi - lo
    else:
        col_remap = np.full(n_cols, -1, dtype=np.int32)
        col_remap[lo:hi] = np.arange(hi - lo, dtype=np.int32)
        n_selected, row_map, n_out_rows = hi - lo, None, None
    return _morva.svd_pass(path, matrix_name, mode, dense, col_remap, n_selected, row_map,
                           n_out_rows, cell_depth, idf, scale, n_threads, layout=layout,
                           snapshot=True)
