"""Fuzz harnesses of the module's inputs, driven by atheris (libFuzzer inside Python).

    python tests/fuzz/fuzz_morva.py HARNESS [libFuzzer options] [corpus dirs]

HARNESS is one of: chrom_sizes, decode_chunk, motif_scan, leiden_intake, chunk_source.
A harness accepts the exceptions that bad input is documented to raise (ValueError, TypeError,
OverflowError, MemoryError, RuntimeError, and the module's internal failure for corrupt data); anything else
escaping, a crash, a hang or a sanitizer report is a finding. `make fuzz` (tests/fuzz/run.sh)
runs every harness for FUZZ_SECONDS each over its seed corpus in tests/fuzz/corpus/HARNESS.

There, the module is a clang build with libFuzzer's coverage counters, ASan and UBSan, so the
search is guided by the module's own branches as well as the harness's. Against an ordinary
build (PYTHONPATH=build) the harnesses still run, guided by their Python branches only.
"""

import os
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
}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in HARNESSES:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(HARNESSES)}}} [libFuzzer options]")
    target = HARNESSES[sys.argv[1]]
    atheris.Setup([sys.argv[0]] + sys.argv[2:], target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
