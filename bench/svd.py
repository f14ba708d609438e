"""Benchmark family `svd`: one sparse pass over a chunked store, _morva.svd_pass reading the
SQLite store against scipy.sparse on the same matrix already loaded in memory.

Input (fixed seed): a cells x genes count matrix with single-cell-like structure, 500 non-zero
counts per cell on average, genes drawn with log-normal popularity (so a few genes are in most
cells), cells with log-normal library sizes. Values are float32 counts. The store holds row
chunks of 1000 cells and column chunks of 150 genes, both compressed with the codec named;
stores are written once into a cache directory outside the repository (MORVA_BENCH_CACHE,
default /tmp/morva-bench) and reused by later runs.

Ours: `svd_pass` on the store file ("xb": X @ B with B of shape (genes, k); "xty": X.T @ Y with
Y of shape (cells, k)), k = 64, reading, decompressing and multiplying in one pass; the layout
is the one "auto" picks (row chunks for this tall matrix) unless stated. The peer: scipy.sparse
`X @ B` and `X.T @ Y` with X a float64 CSR matrix held in memory (its loading is not timed).
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import common

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from store_writer import write_store  # noqa: E402

FINDINGS = """
### Where the time and the memory go (bits kept)

Latest round (the same bytes: 2,048 digests over four stores, float32 and float64, zstd, lz4
and zlib, both modes and layouts, k of 1, 5, 36, 64 and 70, 1, 2 and 7 threads, col_remap and
row_map on and off, TF-IDF on and off, block and batch sizes, snapshot, and the chunk source,
unchanged after each step; the golden digests unchanged):

- **An AVX-512 version of the multiply**, picked at run time (the AVX2 and baseline clones stay
  for other processors). A row of k = 64 is eight registers: owner-computes passes hold the
  dense row that a stored line's entries in one block share and read, add to and write each
  entry's output row once; owned passes keep the whole output row in registers through a run.
- **Owner-computes batches hold a multiple of one chunk per thread**: the wide store's row
  chunks came three to a batch, so one of two threads sat idle for a whole chunk's read in every
  batch. Reading batch n while multiplying batch n - 1 is used when half the budget holds such
  a batch (the 103M-entry store); on the wide store it would have halved the batches, and
  reading and writing the 49 MiB output of xb on column chunks twice as often cost more than
  the overlap saved. Peak memory is unchanged.
- Measured on the loaded two cores (load 4-8), interleaved against main's build: CPU per pass
  of the wide store at 2 threads fell 8-13 % (xty on row chunks, minimum of six, 1.06 s to
  0.92 s; xb on column chunks 1.25 s to 1.16 s). The threads' own scheduler statistics (time
  run, time waiting for a core, time asleep) give what the pass would take on idle cores: xb on
  column chunks 0.55-0.59 s against 0.63-0.98 s, xty on row chunks 0.46-0.57 s against
  0.53-0.58 s.
- Tried and dropped: prefetching output rows for writing (prefetchw): no difference.

The round before (the same bytes again: the 2,880 digests below, and 2,880 more with k of 5, 36
and 70, unchanged after each step; the golden digests unchanged):

- **Owned passes** (xb on row chunks, xty on column chunks) keep an output row in registers
  through the run of entries that share it (a line's entries in one block, about 7 on the wide
  store), 32 columns at a time, instead of loading and storing it for every entry; each output
  element still receives its additions one by one in the same order. In isolation (40 blocks of
  entries applied again and again, k = 64, best of 40) the multiply took 17-28 ns per entry
  against 34-42 ns before, in three paired runs. In whole passes of the wide store at 2 threads
  the CPU time fell by 0-15 % (xty on column chunks 1.24-1.35 s to 1.13-1.23 s, xb on row chunks
  1.07-1.27 s to 1.04-1.18 s, minima of three, two interleaved rounds), measured at a load
  average of 30-39 on the two cores, so these figures are rough.
- Tried and dropped: the same for owner-computes passes (xty on row chunks, xb on column chunks),
  holding the dense row that neighbouring entries share in registers half a row at a time. Each
  output row is then read twice, and the passes took 8-10 % more CPU.
- Profile of xty on row chunks under that load (`perf record -e cpu-clock`): the multiply 33-40 %
  of samples, most of it waiting on the prefetched rows; bucketing 13-17 % (its scattered
  12-byte stores); zstd about 7 %; page clearing and faults about 4 %.

What changed in this round (every pass gives the same bytes as before for any thread count,
block size, batch size and reader: digests of 2,880 passes over five stores, both modes and
layouts, k of 1, 3 and 64, col_remap and row_map on and off, TF-IDF on and off, compared before
and after each step):

- **Memory: the default batch** is an eighth of the stored entries' decoded bytes, clamped to
  8-512 MiB (it was 512 MiB whatever the store). On the wide store the bucketing passes (xty on
  row chunks, xb on column chunks) went from 485 and 535 MiB to about 55 and 90 MiB.
- **Bucketing resolves each entry once**: output row, dense row and TF-IDF value are worked out
  while bucketing, and an entry that col_remap or row_map drops is never copied (the HVG case,
  where col_remap keeps a fifth of the columns, buckets a fifth of the entries). A bucketed entry
  is one 12-byte record (16 for float64 stores) instead of 16 bytes in three arrays, and bucketed
  arrays are not zero-filled. There is one bucketing loop per combination of output side,
  minor-index map and TF-IDF.
- **The multiply only multiplies**: no map look-ups, TF-IDF or index checks per entry beyond the
  owned-row check, and the output and dense rows of the entry eight ahead are prefetched.
- Tried and dropped: a stable counting sort of each block's entries by output row before the
  multiply (the same bits). The output row then stays in L1, but the dense rows, which the
  bucketed order reads in ascending order and reuses across a row's entries in a block, are read
  in scattered order instead; on the wide store it was no faster (0.98 s against 1.09 s of CPU
  for xty on row chunks, 1.04 s against 1.02 s for xb on column chunks).

Where the time goes now (`perf record -e cpu-clock`, xty on row chunks of the wide store):
the multiply is about 40 % of samples, stalled on the 512-byte output and dense rows of each
entry (k = 64), bucketing about 18 % (scattered stores into the batch's entry arrays), zstd
5-15 %, the kernel's file reads and page faults about 10 %; SQLite itself is under 1 %.
Left for later: overlapping the reading of the next batch with the multiply of this one (each
batch is now two barriers, which a loaded machine makes expensive), and sub-tiling each block
by dense-row windows so that both rows of an entry stay in cache.

CPU time, which the load disturbs less than wall time (one process, passes of the wide store at
2 threads, before / after this round, interleaved): xty on row chunks 1.33-1.53 s / 1.0-1.2 s,
xb on column chunks 1.38-1.50 s / 1.03-1.11 s, xb on row chunks 1.16-1.22 s / 1.0-1.1 s: about
33-40 ns of CPU per stored entry, reading and decompressing included, against the 30 ns target.

The HVG case (col_remap keeping 4,036 of the wide store's 20,000 columns at random, 5.9M of its
30M entries; measured once beside this run, interleaved, load 5.6): ours 1.49 s (xb, row
chunks), 1.56 s (xb, column chunks), 1.53 s (xty, row chunks), 1.14 s (xty, column chunks);
scipy on the sliced matrix already in memory 0.27 s (xb) and 0.31 s (xty), the same bytes. Every
chunk still holds kept columns, so every stored entry is still read and decompressed: reading,
not the multiply, is now most of such a pass.

The run recorded here (2026-12-13, 15:23-15:30 UTC) had the two cores to itself (load average
under 1); the previous run, at load 7-9, had given 2.46x / 1.77x (xb / xty, 103M entries) and
1.68x, 1.59x, 1.49x, 1.49x on the wide store.

### Round of 2026-12-13, 23:00-23:50 UTC (the same bytes: 1,004 digests; golden digests natively and as Nehalem and Haswell)

- **The owner-computes AVX-512 multiply prefetches only the dense rows ahead**: a block's output
  rows (256 KiB) stay in L2 anyway, and eight prefetches per entry kept the line-fill buffers
  full (about 30 % of the multiply's samples). Multiply thread-CPU on the wide store, medians:
  xb on column chunks 0.536 s to 0.504 s, xty on row chunks 0.421 s to 0.396 s; whole passes
  2-5 % less CPU (load 5-8 with about 20 % steal: rough).
- Tried and dropped: reading entries in place instead of bucketing them (bucketing 19 % to 10 %
  of samples, the multiply 47 % to 54 %: no gain); regrouping each block's entries by output
  row and using the owned kernel (slower on xty over row chunks, whose dense rows do not fit in
  L2); finding runs of sorted lines by comparison while bucketing (slower: the scattered stores
  bound it); block sizes from 64 to 2,048 rows (512 stays best); prefetch distances 4 and 16;
  SQLite memory mapping (10 % less reading, but mapped pages count in peak RSS, past the wide
  store's memory bound).
- Where the time goes now (xb on column chunks): multiply 45 %, bucketing 19 %, zstd 16 %, the
  kernel 9 %, zeroing the output 2.6 %; the multiply and the bucketing wait on memory.
"""

SEED = 20261213
K = 64
N_COLS = 30_000
PER_CELL = 512  # draws per cell; about 500 distinct genes remain
ROWS_PER_CHUNK = 1000
COLS_PER_CHUNK = 150
CACHE = Path(os.environ.get("MORVA_BENCH_CACHE", "/tmp/morva-bench"))
# (cells of each size in the series, repeats)
SIZES = {False: ((20_000, 60_000, 200_000), 3), True: ((4_000, 10_000, 20_000), 3)}
CODECS = ("zstd", "lz4", "zlib")
TITLE = "svd: one sparse pass over a chunked SQLite store"


def counts_matrix(n_rows: int, n_cols: int = N_COLS, seed: int = SEED,
                  per_cell: int = PER_CELL) -> sp.csr_matrix:
    """Rows are generated in blocks from one seed, so a smaller matrix is a prefix of a larger
    one only when built with the same block layout; each size is generated on its own."""
    rng = np.random.default_rng(seed)
    popularity = rng.lognormal(0.0, 1.5, n_cols)
    cdf = np.cumsum(popularity / popularity.sum())
    blocks = []
    for lo in range(0, n_rows, 10_000):
        hi = min(lo + 10_000, n_rows)
        draws = np.maximum((per_cell * rng.lognormal(0.0, 0.4, hi - lo)).astype(np.int64), 1)
        rows = np.repeat(np.arange(hi - lo, dtype=np.int64), draws)
        cols = np.minimum(np.searchsorted(cdf, rng.random(rows.size)), n_cols - 1)
        keys, counts = np.unique(rows * n_cols + cols, return_counts=True)
        indptr = np.searchsorted(keys, np.arange(hi - lo + 1) * n_cols)
        blocks.append(sp.csr_matrix(
            (counts.astype(np.float32), (keys % n_cols).astype(np.int32), indptr),
            shape=(hi - lo, n_cols)))
    return sp.vstack(blocks, format="csr")


def store_path(n_rows: int, codec: str) -> Path:
    return CACHE / f"counts-{n_rows}x{N_COLS}-{codec}-seed{SEED}.db"


def ensure_store(n_rows: int, codec: str, matrix=None) -> Path:
    """The cached store, written (through a temporary name) when missing."""
    path = store_path(n_rows, codec)
    if path.exists():
        return path
    CACHE.mkdir(parents=True, exist_ok=True)
    matrix = counts_matrix(n_rows) if matrix is None else matrix
    partial = path.with_suffix(".partial")
    partial.unlink(missing_ok=True)
    started = time.perf_counter()
    write_store(partial, "counts", matrix, dtype="float32", codec=codec,
                rows_per_chunk=ROWS_PER_CHUNK, cols_per_chunk=COLS_PER_CHUNK)
    partial.rename(path)
    print(f"   wrote {path.name} ({path.stat().st_size / 2**20:.0f} MiB) in "
          f"{time.perf_counter() - started:.0f} s", flush=True)
    return path


def dense_inputs(n_rows: int, n_cols: int = N_COLS):
    rng = np.random.default_rng(SEED + 1)
    return rng.standard_normal((n_cols, K)), rng.standard_normal((n_rows, K))


def morva_pass(path: Path, mode: str, dense, n_threads: int = 2, layout: str = "auto"):
    import _morva

    n_cols = path_cols(path)
    col_remap = np.arange(n_cols, dtype=np.int32)
    return _morva.svd_pass(str(path), "counts", mode, dense, col_remap, n_cols,
                           n_threads=n_threads, layout=layout)


def profile_line(path: Path, mode: str, n_threads: int, layout: str = "auto") -> str:
    """One profiled pass in a child process: its line on standard error."""
    code = (f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r}); import svd; "
            f"b, y = svd.dense_inputs({path_rows(path)}, {path_cols(path)}); "
            f"svd.morva_pass(svd.Path({str(path)!r}), {mode!r}, b if {mode!r} == 'xb' else y, "
            f"{n_threads}, {layout!r})")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, MORVA_SVD_PROFILE="1"))
    lines = [ln for ln in done.stderr.splitlines() if ln.startswith("svd_pass ")]
    return lines[-1] if lines else f"(no profile line: {done.stderr.strip()[-200:]})"


def path_rows(path: Path) -> int:
    return int(re.search(r"counts-(\d+)x", path.name).group(1))


def path_cols(path: Path) -> int:
    return int(re.search(r"counts-\d+x(\d+)", path.name).group(1))


# --- the sparse store of wide chunks: fewer entries per row, larger chunks -------------------

WIDE = {"cols": 20_000, "per_cell": 295, "rows_per_chunk": 2000, "cols_per_chunk": 500,
        "rows": {False: 100_000, True: 20_000}}  # per_cell 295 draws: about 300 entries a row


def wide_matrix(quick: bool) -> sp.csr_matrix:
    return counts_matrix(WIDE["rows"][quick], WIDE["cols"], per_cell=WIDE["per_cell"])


def wide_store(quick: bool, matrix=None) -> Path:
    """The cached zstd store of the wide-chunk shape, both layouts written."""
    n_rows = WIDE["rows"][quick]
    path = CACHE / (f"counts-{n_rows}x{WIDE['cols']}-wide-r{WIDE['rows_per_chunk']}"
                    f"-c{WIDE['cols_per_chunk']}-zstd-seed{SEED}.db")
    if path.exists():
        return path
    CACHE.mkdir(parents=True, exist_ok=True)
    matrix = wide_matrix(quick) if matrix is None else matrix
    partial = path.with_suffix(".partial")
    partial.unlink(missing_ok=True)
    write_store(partial, "counts", matrix, dtype="float32", codec="zstd",
                rows_per_chunk=WIDE["rows_per_chunk"], cols_per_chunk=WIDE["cols_per_chunk"])
    partial.rename(path)
    return path


def wide_shape(quick: bool) -> tuple[list, list, list, list]:
    """Rows, ratios, checks and profile lines of both modes on both layouts of the wide-chunk
    store against scipy in memory, with the peak memory of each pass against its budget: a
    quarter of the stored entries' decoded bytes (float32 value and int32 index each) plus the
    dense input and output."""
    matrix = wide_matrix(quick)
    path = wide_store(quick, matrix)
    nnz = matrix.nnz
    x = matrix.astype(np.float64)
    del matrix
    b, y = dense_inputs(x.shape[0], x.shape[1])
    runs = []
    for mode, dense in (("xb", b), ("xty", y)):
        for layout in ("csr", "csc"):
            runs.append((f"wide: morva {mode} {layout} n_threads=2",
                         lambda m=mode, d=dense, lay=layout: morva_pass(path, m, d, 2, lay),
                         float(nnz), f"{layout} chunks of the zstd store"))
        runs.append((f"wide: scipy {mode} in memory",
                     (lambda d=dense: x @ d) if mode == "xb" else (lambda d=dense: x.T @ d),
                     float(nnz), "float64 CSR already loaded"))
    rows = common.interleaved_rows(runs, 3)
    seconds = {r["tool"]: r["seconds"] for r in rows}
    ratios, checks = [], []
    for row in rows:
        if not row["tool"].startswith("wide: morva"):
            continue
        _, _, mode, layout, _ = row["tool"].split(" ")
        ratios.append({"name": f"wide: scipy / morva, {mode}, {layout}",
                       "value": seconds[f"wide: scipy {mode} in memory"] / row["seconds"],
                       "target": 2.0,
                       "meaning": f"{x.shape[0]:,d} x {x.shape[1]:,d}, {nnz / 1e6:.0f}M entries, "
                                  "scipy in memory over ours reading the store, 2 threads"})
        peak = common.probe_in_child("svd", f"wide-{layout}-{mode}", quick)
        row["peak_rss_increase_mib"] = peak
        dense_mib = (x.shape[0] + x.shape[1]) * K * 8 / 2**20
        checks.append(memory_check(f"{mode} on {layout} chunks of the wide store", peak, nnz,
                                   dense_mib))
    profiles = []
    for mode in ("xb", "xty"):
        for layout in ("csr", "csc"):
            profiles.append(profile_line(path, mode, 2, layout))
            found = re.search(r"per entry per thread (\d+) ns", profiles[-1])
            if found:
                ratios.append({"name": f"wide: 30 ns / time per entry per thread, {mode}, {layout}",
                               "value": 30 / int(found[1]), "target": 1.0,
                               "meaning": "from the profile line of one pass (k = 64, 2 threads)"})
    return rows, ratios, checks, profiles


def memory_check(what: str, peak: float | None, nnz: int, dense_mib: float) -> dict:
    """Peak memory of a pass against a quarter of the stored entries' decoded bytes (float32
    value and int32 index each) plus the dense input and output."""
    limit = 0.25 * nnz * 8 / 2**20 + dense_mib
    return {"name": f"peak memory of {what} within a quarter of the decoded entries plus the "
                    "dense arrays",
            "ok": peak is not None and peak <= limit,
            "detail": f"{'n/a' if peak is None else round(peak)} MiB against {limit:.0f} MiB "
                      f"(a quarter of {nnz * 8 / 2**20:.0f} MiB of decoded entries plus "
                      f"{dense_mib:.0f} MiB dense in and out)"}


def memory_probe(tool: str, quick: bool):
    if tool.startswith("wide-"):
        _, layout, mode = tool.split("-")
        path = wide_store(quick)
        b, y = dense_inputs(WIDE["rows"][quick], WIDE["cols"])
        return lambda: morva_pass(path, mode, b if mode == "xb" else y, 2, layout)
    n_rows = SIZES[quick][0][-1]
    b, y = dense_inputs(n_rows)
    mode = tool.split("-")[-1]
    dense = b if mode == "xb" else y
    if tool.startswith("morva"):
        path = ensure_store(n_rows, "zstd")
        return lambda: morva_pass(path, mode, dense)
    x = counts_matrix(n_rows).astype(np.float64)
    return (lambda: x @ dense) if mode == "xb" else (lambda: x.T @ dense)


def run(quick: bool) -> dict:
    sizes, repeats = SIZES[quick]
    rows, ratios, checks, series = [], [], [], []
    largest = sizes[-1]
    b_all, y_all = None, None
    for n_rows in sizes:
        matrix = counts_matrix(n_rows)
        nnz = matrix.nnz
        zstd_path = ensure_store(n_rows, "zstd", matrix)
        x = matrix.astype(np.float64)
        del matrix
        b, y = dense_inputs(n_rows)
        outputs = {}

        def keep(name, call):
            def wrapped():
                outputs[name] = call()
            return wrapped

        runs = []
        for mode, dense in (("xb", b), ("xty", y)):
            runs.append((f"morva {mode} zstd n_threads=2 ({nnz / 1e6:.0f}M nnz)",
                         keep(f"morva-{mode}", lambda m=mode, d=dense: morva_pass(zstd_path, m, d)),
                         float(nnz), "store read, decompressed and multiplied"))
            peer = (lambda d=dense: x @ d) if mode == "xb" else (lambda d=dense: x.T @ d)
            runs.append((f"scipy {mode} in memory ({nnz / 1e6:.0f}M nnz)",
                         keep(f"scipy-{mode}", peer), float(nnz), "float64 CSR already loaded"))
        size_rows = common.interleaved_rows(runs, repeats)
        rows += size_rows
        times = {r["tool"]: r["seconds"] for r in size_rows}
        for mode in ("xb", "xty"):
            ours = times[f"morva {mode} zstd n_threads=2 ({nnz / 1e6:.0f}M nnz)"]
            theirs = times[f"scipy {mode} in memory ({nnz / 1e6:.0f}M nnz)"]
            series.append({"mode": mode, "nnz": nnz, "morva": ours, "scipy": theirs})
            diff = np.max(np.abs(outputs[f"morva-{mode}"] - outputs[f"scipy-{mode}"]))
            scale = np.max(np.abs(outputs[f"scipy-{mode}"]))
            checks.append({"name": f"{mode} agrees with scipy ({nnz / 1e6:.0f}M nnz)",
                           "ok": bool(diff <= 1e-9 * scale),
                           "detail": f"largest difference {diff:.2e} of values up to {scale:.2e} "
                                     "(scipy adds each row's terms in the same order as ours here)"})
            if n_rows == largest:
                target = 2.0
                ratios.append({"name": f"scipy / morva, {mode}, {nnz / 1e6:.0f}M nnz",
                               "value": theirs / ours, "target": target,
                               "meaning": "scipy in-memory time over ours reading the zstd store, "
                                          "2 threads"})
        if n_rows == largest:
            b_all, y_all = b, y
            nnz_largest = nnz
            x_largest = x
        else:
            del x

    # Other codecs and the 1-thread and CSC runs at the largest size (ours only).
    del x_largest
    extra_runs = []
    for codec in CODECS[1:]:
        path = ensure_store(largest, codec)
        for mode, dense in (("xb", b_all), ("xty", y_all)):
            extra_runs.append((f"morva {mode} {codec} n_threads=2",
                               lambda p=path, m=mode, d=dense: morva_pass(p, m, d),
                               float(nnz_largest), f"{codec} store"))
    zstd_path = store_path(largest, "zstd")
    for mode, dense in (("xb", b_all), ("xty", y_all)):
        extra_runs.append((f"morva {mode} zstd n_threads=1",
                           lambda m=mode, d=dense: morva_pass(zstd_path, m, d, 1),
                           float(nnz_largest), "one thread"))
        extra_runs.append((f"morva {mode} zstd csc n_threads=2",
                           lambda m=mode, d=dense: morva_pass(zstd_path, m, d, 2, "csc"),
                           float(nnz_largest), "column chunks"))
    rows += common.interleaved_rows(extra_runs, max(repeats - 1, 1))

    probes = {f"morva xb zstd n_threads=2 ({nnz_largest / 1e6:.0f}M nnz)": "morva-xb",
              f"morva xty zstd n_threads=2 ({nnz_largest / 1e6:.0f}M nnz)": "morva-xty",
              f"scipy xb in memory ({nnz_largest / 1e6:.0f}M nnz)": "scipy-xb",
              f"scipy xty in memory ({nnz_largest / 1e6:.0f}M nnz)": "scipy-xty"}
    dense_mib = {"xb": (N_COLS + largest) * K * 8 / 2**20, "xty": (largest + N_COLS) * K * 8 / 2**20}
    for row in rows:
        if row["tool"] in probes:
            tool = probes[row["tool"]]
            row["peak_rss_increase_mib"] = common.probe_in_child("svd", tool, quick)
            if tool.startswith("morva") and row["peak_rss_increase_mib"] is not None:
                mode = tool.split("-")[-1]
                checks.append(memory_check(mode, row["peak_rss_increase_mib"], nnz_largest,
                                           dense_mib[mode]))

    wide_rows, wide_ratios, wide_checks, wide_profiles = wide_shape(quick)
    rows += wide_rows
    ratios += wide_ratios
    checks += wide_checks

    profiles = []
    for mode in ("xb", "xty"):
        for layout in ("csr", "csc"):
            profiles.append(profile_line(zstd_path, mode, 2, layout))
    description = (
        f"Count matrices of {', '.join(f'{n:,d}' for n in sizes)} cells x {N_COLS:,d} genes "
        f"(about {PER_CELL} non-zero per cell, float32 counts; seed {SEED}); stores with row "
        f"chunks of {ROWS_PER_CHUNK} cells and column chunks of {COLS_PER_CHUNK} genes, cached in "
        f"{CACHE}. k = {K}. Median of {repeats} interleaved repeats. Throughput counts stored "
        "entries per second. The machine (2 cores) was shared with other jobs during the run "
        "(see CPU s per wall s: below 1 means our 2 threads got less than one core).\n\n"
        "Time against non-zeros, both modes, ours and scipy's: "
        "![time against non-zeros](results/svd_time_vs_nnz.png)\n\n"
        "Profile lines (MORVA_SVD_PROFILE, largest zstd store, 2 threads):\n\n"
        + "\n".join(f"    {line}" for line in profiles)
        + f"\n\nRows named \"wide\": a store of {WIDE['rows'][quick]:,d} x {WIDE['cols']:,d} with "
        f"about 300 entries per row, row chunks of {WIDE['rows_per_chunk']} and column chunks of "
        f"{WIDE['cols_per_chunk']}, zstd, both layouts timed; peak memory against a quarter of "
        "the decoded entries plus the dense input and output. Its profile lines:\n\n"
        + "\n".join(f"    {line}" for line in wide_profiles)
        + "\n\n" + FINDINGS.strip()
    )
    result = {
        "family": "svd",
        "title": TITLE,
        "description": description,
        "unit": "stored entries/s",
        "baseline": f"scipy xb in memory ({nnz_largest / 1e6:.0f}M nnz)",
        "rows": rows,
        "ratios": ratios,
        "checks": checks,
        "series": series,
    }
    result["series_plot"] = plot_series(result)
    return result


def plot_series(result: dict) -> str | None:
    """Time against non-zeros for both modes, ours and scipy's."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
    for ax, mode in zip(axes, ("xb", "xty")):
        points = [p for p in result["series"] if p["mode"] == mode]
        nnz = [p["nnz"] / 1e6 for p in points]
        ax.plot(nnz, [p["morva"] for p in points], "o-", label="morva svd_pass (zstd store, 2 threads)")
        ax.plot(nnz, [p["scipy"] for p in points], "s--", label="scipy.sparse in memory")
        ax.set_title(f'mode "{mode}", k = {K}')
        ax.set_xlabel("stored non-zeros (millions)")
        ax.grid(alpha=0.3)
    axes[0].set_ylabel("seconds per pass")
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    path = common.RESULTS_DIR / "svd_time_vs_nnz.png"
    common.RESULTS_DIR.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path.name
