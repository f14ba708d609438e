"""Fuzz harnesses of the module's inputs, driven by atheris (libFuzzer inside Python).

    python tests/fuzz/fuzz_morva.py HARNESS [libFuzzer options] [corpus dirs]

HARNESS is one of: chrom_sizes, decode_chunk, motif_scan, leiden_intake, chunk_source,
chunk_structure, store_meta.
A harness accepts the exceptions that bad input is documented to raise (ValueError, TypeError,
OverflowError, MemoryError, RuntimeError, and the module's internal failure for corrupt data); anything else
escaping, a crash, a hang or a sanitizer report is a finding. `make fuzz` (tests/fuzz/run.sh)
runs every harness for FUZZ_SECONDS each over its seed corpus in tests/fuzz/corpus/HARNESS.

There, the module is a clang build with libFuzzer's coverage counters, ASan and UBSan, so the
search is guided by the module's own branches as well as the harness's. Against an ordinary
build (PYTHONPATH=build) the harnesses still run, guided by their Python branches only.
"""

import os
import sqlite3
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import numpy as np

    import _morva

# RuntimeError: a failure inside a released job, e.g. a PSSM of width 0 meeting a sequence.
EXPECTED = (ValueError, TypeError, OverflowError, MemoryError, RuntimeError)
LABELS = ["none", "zstd", "lz4", "zlib", "gzip", "", "ZSTD", "bogus"]
DTYPES = ["float32", "float64", "int32", "int64", "uint32", "uint16", "int16", "uint8", "int8",
          "bool", "float16", "complex"]


def tolerated(error):
    """Whether an exception is an answer to bad input rather than a fault."""
    return isinstance(error, EXPECTED) or type(error).__name__ == "InternalFailure"


@atheris.instrument_func
def guarded(call):
    try:
        call()
    except BaseException as error:  # noqa: B036 - the internal failure is a BaseException
        if not tolerated(error):
            raise


SCRATCH = tempfile.mkdtemp(prefix="morva-fuzz-")


@atheris.instrument_func
def chrom_sizes(data):
    path = os.path.join(SCRATCH, "sizes")
    with open(path, "wb") as out:
        out.write(data)
    guarded(lambda: _morva.chrom_sizes(path))


class FuzzedSource:
    """A chunk source answering from fuzz input; `plan` decides every answer."""

    def __init__(self, fdp, dtype, blobs_only):
        self.fdp = fdp
        self.dtype = dtype
        self.blobs_only = blobs_only
        self.n_rows = fdp.ConsumeIntInRange(0, 40)
        self.n_cols = fdp.ConsumeIntInRange(1, 40)

    def meta(self):
        if not self.blobs_only and self.fdp.ConsumeBool():
            return (self.fdp.ConsumeInt(8), self.fdp.ConsumeInt(8), self.dtype,
                    self.fdp.ConsumeBool(), self.fdp.ConsumeBool())
        return (self.n_rows, self.n_cols, self.dtype, True, False)

    def chunks(self, layout):
        n = self.fdp.ConsumeIntInRange(0, 4)
        if not self.blobs_only and self.fdp.ConsumeBool():
            values = [self.fdp.ConsumeIntList(n, 2) for _ in range(4)]
            return tuple(np.asarray(v, dtype=np.int64) for v in values)
        bounds = np.linspace(0, self.n_rows, n + 1).astype(np.int64)
        return (np.arange(n, dtype=np.int64), bounds[:-1], bounds[1:], np.zeros(n, np.int64))

    def fetch(self, layout, idx, next_idx):
        out = []
        for _ in idx:
            label = LABELS[self.fdp.ConsumeIntInRange(0, len(LABELS) - 1)]
            blobs = [self.fdp.ConsumeBytes(self.fdp.ConsumeIntInRange(0, 256)) for _ in range(3)]
            out.append((blobs[0], blobs[1], blobs[2], label))
        return out


@atheris.instrument_func
def run_source(fdp, blobs_only):
    dtype = DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)]
    source = FuzzedSource(fdp, dtype, blobs_only)
    k = fdp.ConsumeIntInRange(0, 3)
    dense = np.ones((source.n_cols, k))
    remap = np.arange(source.n_cols, dtype=np.int32)
    layout = ["auto", "csr", "csc"][fdp.ConsumeIntInRange(0, 2)]
    guarded(lambda: _morva.svd_pass_source(source, "xb", dense, remap, source.n_cols,
                                           layout=layout, n_threads=2, batch_bytes=64))


@atheris.instrument_func
def decode_chunk(data):
    # every label and dtype, blobs from the fuzzer, in well-formed chunk lists
    run_source(atheris.FuzzedDataProvider(data), blobs_only=True)


@atheris.instrument_func
def chunk_source(data):
    # the whole protocol: meta, chunk lists and fetched tuples from the fuzzer
    run_source(atheris.FuzzedDataProvider(data), blobs_only=False)


class StructuredSource:
    """A chunk source whose chunk list and raw ("none") blobs come from the fuzzer, each value
    close to what a well-formed chunk would hold, so that every structural check is reached."""

    def __init__(self, fdp, layout):
        self.fdp = fdp
        self.layout = layout
        self.n_major = fdp.ConsumeIntInRange(0, 12)
        self.n_minor = fdp.ConsumeIntInRange(1, 12)
        self.dtype = ["float32", "float64", "int32", "uint8"][fdp.ConsumeIntInRange(0, 3)]
        self.matrix_name = "fuzzed"
        self.list = []
        start = 0
        for idx in range(fdp.ConsumeIntInRange(1, 4)):
            if fdp.ConsumeIntInRange(0, 3) == 0:  # now and then a gap, an overlap or worse
                start += fdp.ConsumeIntInRange(-2, 2)
            end = start + fdp.ConsumeIntInRange(-1, 5)
            self.list.append((idx, start, end))
            start = end

    def shape(self):
        if self.layout == "csr":
            return self.n_major, self.n_minor
        return self.n_minor, self.n_major

    def meta(self):
        return (*self.shape(), self.dtype, True, True)

    def chunks(self, layout):
        columns = list(zip(*self.list)) if self.list else [(), (), ()]
        n_nonzero = [self.fdp.ConsumeIntInRange(-1, 8) for _ in self.list]
        return tuple(np.asarray(c, dtype=np.int64) for c in (*columns, n_nonzero))

    def fetch(self, layout, idx, next_idx):
        out = []
        for i in idx:
            _, start, end = self.list[i]
            lines = max(end - start, 0) + self.fdp.ConsumeIntInRange(-1, 1) * self.fdp.ConsumeBool()
            counts = [self.fdp.ConsumeIntInRange(0, 3) for _ in range(max(lines, 0))]
            indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
            if self.fdp.ConsumeBool() and len(indptr):
                indptr[self.fdp.ConsumeIntInRange(0, len(indptr) - 1)] += \
                    self.fdp.ConsumeIntInRange(-2, 2)
            n = int(indptr[-1]) + self.fdp.ConsumeIntInRange(-1, 1) * self.fdp.ConsumeBool()
            n = max(n, 0)
            indices = self.fdp.ConsumeIntListInRange(n, -1, self.n_minor)
            data = np.ones(max(n + self.fdp.ConsumeIntInRange(-1, 1) * self.fdp.ConsumeBool(), 0))
            width = {"float32": "<f4", "float64": "<f8", "int32": "<i4", "uint8": "<u1"}
            out.append((data.astype(width[self.dtype]).tobytes(),
                        np.asarray(indices, dtype="<i4").tobytes(),
                        indptr.astype("<i4").tobytes(), "none"))
        return out


@atheris.instrument_func
def chunk_structure(data):
    # chunk lists and indptr arrays near well-formed ones, through both modes and layouts
    fdp = atheris.FuzzedDataProvider(data)
    layout = ["csr", "csc"][fdp.ConsumeIntInRange(0, 1)]
    mode = ["xb", "xty"][fdp.ConsumeIntInRange(0, 1)]
    source = StructuredSource(fdp, layout)
    n_rows, n_cols = source.shape()
    dense = np.ones((n_cols if mode == "xb" else n_rows, fdp.ConsumeIntInRange(0, 2)))
    guarded(lambda: _morva.svd_pass_source(source, mode, dense, np.arange(n_cols, dtype=np.int32),
                                           n_cols, layout=layout, n_threads=2,
                                           batch_bytes=fdp.ConsumeIntInRange(0, 64)))


def fuzzed_cell(fdp, integers):
    """An SQLite value for a metadata or chunk-list cell: mostly an integer from `integers`,
    sometimes NULL, a real, text or a blob."""
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeFloat()
    if kind == 2:
        return fdp.ConsumeUnicodeNoSurrogates(4)
    if kind == 3:
        return fdp.ConsumeBytes(4)
    if kind == 4:
        return fdp.ConsumeInt(8)
    return integers()


@atheris.instrument_func
def store_meta(data):
    # a real SQLite store whose matrix_meta row and chunk list come from the fuzzer
    fdp = atheris.FuzzedDataProvider(data)
    path = os.path.join(SCRATCH, "store.db")
    if os.path.exists(path):
        os.remove(path)
    small = lambda: fdp.ConsumeIntInRange(-2, 12)  # noqa: E731
    conn = sqlite3.connect(path)
    conn.executescript(STORE_SCHEMA)
    dtype = (DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)] if fdp.ConsumeIntInRange(0, 5)
             else fuzzed_cell(fdp, lambda: 1))
    meta = ["m", fuzzed_cell(fdp, small), fuzzed_cell(fdp, small), dtype,
            fuzzed_cell(fdp, small), fuzzed_cell(fdp, lambda: fdp.ConsumeIntInRange(0, 1))]
    conn.execute("INSERT INTO matrix_meta VALUES (?, ?, ?, ?, ?, ?)", meta)
    for table in ("matrix_chunks", "matrix_csc_chunks"):
        for idx in range(fdp.ConsumeIntInRange(0, 3)):
            start, end = fuzzed_cell(fdp, small), fuzzed_cell(fdp, small)
            lines = end - start if isinstance(start, int) and isinstance(end, int) else 0
            indptr = np.zeros(max(min(lines, 16), 0) + 1, dtype="<i4").tobytes()
            conn.execute(f"INSERT INTO {table} VALUES ('m', ?, ?, ?, ?, ?, ?, ?, 'none')",
                         (fuzzed_cell(fdp, lambda: idx), start, end, fuzzed_cell(fdp, small),
                          b"", b"", indptr))
    conn.commit()
    conn.close()
    n_cols = meta[2] if isinstance(meta[2], int) and 0 <= meta[2] <= 64 else 3
    n_rows = meta[1] if isinstance(meta[1], int) and 0 <= meta[1] <= 64 else 3
    mode = ["xb", "xty"][fdp.ConsumeIntInRange(0, 1)]
    layout = ["auto", "csr", "csc"][fdp.ConsumeIntInRange(0, 2)]
    dense = np.ones((n_cols if mode == "xb" else n_rows, 2))
    snapshot = fdp.ConsumeBool()
    guarded(lambda: _morva.svd_layout(path, "m", snapshot=snapshot))
    guarded(lambda: _morva.svd_pass(path, "m", mode, dense, np.arange(n_cols, dtype=np.int32),
                                    n_cols, layout=layout, n_threads=2, snapshot=snapshot))


STORE_SCHEMA = """
CREATE TABLE matrix_meta (matrix_name TEXT, n_rows, n_cols, dtype, n_chunks, has_csc);
CREATE TABLE matrix_chunks (matrix_name TEXT, chunk_idx, row_start, row_end, n_nonzero,
                            data_blob, indices_blob, indptr_blob, compression);
CREATE TABLE matrix_csc_chunks (matrix_name TEXT, chunk_idx, col_start, col_end, n_nonzero,
                                data_blob, indices_blob, indptr_blob, compression);
"""


@atheris.instrument_func
def motif_scan(data):
    fdp = atheris.FuzzedDataProvider(data)
    n_pssm = fdp.ConsumeIntInRange(0, 4)
    widths = [fdp.ConsumeIntInRange(0, 12) for _ in range(n_pssm)]
    if fdp.ConsumeBool() and widths:
        widths[0] = fdp.ConsumeInt(8)
    n_values = sum(5 * w for w in widths if 0 <= w <= 12) + fdp.ConsumeIntInRange(-3, 3)
    pssms = [fdp.ConsumeRegularFloat() if fdp.ConsumeBool() else fdp.ConsumeFloat()
             for _ in range(max(n_values, 0))]
    thresholds = [fdp.ConsumeFloat() for _ in range(n_pssm + fdp.ConsumeIntInRange(-1, 1))]
    codes = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 200))
    n_seq = fdp.ConsumeIntInRange(0, 6)
    offsets = sorted(fdp.ConsumeIntInRange(0, len(codes)) for _ in range(n_seq + 1))
    if fdp.ConsumeBool() and offsets:
        offsets[fdp.ConsumeIntInRange(0, len(offsets) - 1)] = fdp.ConsumeInt(8)
    n_threads = fdp.ConsumeIntInRange(0, 3)
    guarded(lambda: _morva.scan_motifs_fwd(pssms, widths, thresholds, codes, offsets,
                                           n_threads=n_threads))


@atheris.instrument_func
def leiden_intake(data):
    fdp = atheris.FuzzedDataProvider(data)
    n = fdp.ConsumeIntInRange(0, 30)
    nnz = fdp.ConsumeIntInRange(0, 80)
    indptr = np.sort(np.asarray(fdp.ConsumeIntListInRange(n + 1, 0, nnz), dtype=np.int64))
    if fdp.ConsumeBool() and len(indptr):
        indptr[fdp.ConsumeIntInRange(0, len(indptr) - 1)] = fdp.ConsumeInt(8)
    indices = np.asarray(fdp.ConsumeIntListInRange(nnz, -2, n + 1), dtype=np.int32)
    weights = np.asarray([fdp.ConsumeFloat() if fdp.ConsumeIntInRange(0, 7) == 0
                          else fdp.ConsumeFloatInRange(0.0, 5.0) for _ in range(nnz)])
    initial = None
    if fdp.ConsumeBool():
        initial = np.asarray(fdp.ConsumeIntListInRange(n, -1, n), dtype=np.int64)
    n_nodes = n if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeInt(8)
    resolution = fdp.ConsumeFloat() if fdp.ConsumeIntInRange(0, 3) == 0 else 1.0
    guarded(lambda: _morva.leiden_csr(indptr, indices, weights, n_nodes, resolution=resolution,
                                      initial=initial, n_iterations=fdp.ConsumeIntInRange(-1, 2),
                                      n_threads=fdp.ConsumeIntInRange(0, 2)))


HARNESSES = {
    "chrom_sizes": chrom_sizes,
    "decode_chunk": decode_chunk,
    "motif_scan": motif_scan,
    "leiden_intake": leiden_intake,
    "chunk_source": chunk_source,
    "chunk_structure": chunk_structure,
    "store_meta": store_meta,
}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in HARNESSES:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(HARNESSES)}}} [libFuzzer options]")
    target = HARNESSES[sys.argv[1]]
    atheris.Setup([sys.argv[0]] + sys.argv[2:], target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
