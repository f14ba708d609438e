"""Allocations sized by a count the caller declares rather than by the data handed over: each is
checked against the memory the process can be given before it is touched, and refused with a
MemoryError that names the size, never a process ended by the kernel's out-of-memory killer.

The calls run in a child process, so that a regression (a zero-fill of terabytes) ends the
child, not the test run. (Named "huge_declared" so that the sanitizer runs, whose allocators
reserve terabytes of their own, leave them out.)
"""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from child_process import run_child  # noqa: E402

SCRIPT = r"""
import sys, tempfile
from pathlib import Path
import numpy as np
import _morva
from store_writer import StoreChunkSource, random_counts, write_store

case = sys.argv[1]
e64, e32, ei = np.zeros(0), np.zeros(0, np.float32), np.zeros(0, np.int32)


def fused(function, empty, n_sets, n_ctrl, n_threads=2):
    # Ten rows without entries and an empty B: nothing in the data asks for the accumulators.
    return lambda: function(empty, ei, np.zeros(11, np.int32), 10, 1, empty, ei,
                            np.zeros(2, np.int32), n_sets * n_ctrl, np.zeros(10 * n_sets), n_sets,
                            n_ctrl, 1, n_threads, True)


def score(n_cols=4, n_ctrl=1, genes=1):
    offsets = np.array([0, genes], np.int32)
    return lambda: _morva.score_complete(e64, ei, np.zeros(11, np.int32), 10, n_cols,
                                         np.zeros(4, np.int64), 1, np.ones(genes, np.int32),
                                         offsets, np.ones(genes), offsets, n_ctrl, 1, 1, 1, False)


def store():
    path = Path(tempfile.mkdtemp()) / "s.db"
    write_store(path, "m", random_counts(20, 10, 0.3, seed=1), rows_per_chunk=5,
                cols_per_chunk=None)
    return path


def svd_pass(n_out_rows):
    path = store()
    return lambda: _morva.svd_pass(str(path), "m", "xb", np.ones((10, 4)),
                                   np.arange(10, dtype=np.int32), 10, row_map=None,
                                   n_out_rows=n_out_rows)


def svd_pass_source(n_rows):
    path = store()

    class Huge(StoreChunkSource):
        def meta(self):
            _, n_cols, dtype, rows, cols = super().meta()
            return (n_rows, n_cols, dtype, rows, cols)

    return lambda: _morva.svd_pass_source(Huge(path, "m"), "xb", np.ones((10, 4)),
                                          np.arange(10, dtype=np.int32), 10)


def scan(n_pssm, n_seq):
    return lambda: _morva.scan_motifs_fwd(np.zeros(5 * n_pssm), np.ones(n_pssm, np.uint64),
                                          np.zeros(n_pssm), np.zeros(0, np.uint8),
                                          np.zeros(n_seq + 1, np.uint64))


cases = {
    # 2^40 control slots per accumulator: 8 TiB each.
    "fused": fused(_morva.fused_matmul_reduce, e64, 2**20, 2**20),
    "fused_f32": fused(_morva.fused_matmul_reduce_f32, e32, 2**20, 2**20),
    # per-gene tables for 2^50 genes that no array describes
    "score_complete_genes": score(n_cols=2**50),
    # a control matrix of one gene x 2^31 - 1 controls (24 GiB): the sets are data, the count
    # of controls is not
    "score_complete_controls": score(n_ctrl=2**31 - 1),
    "svd_pass": svd_pass(2**50),
    "svd_pass_source": svd_pass_source(2**50),
    # 10^6 motifs of width 1 x 10^6 empty sequences: small inputs, 8 TB of results
    "scan_motifs_fwd": scan(10**6, 10**6),
}
try:
    cases[case]()
    print("returned")
except MemoryError as error:
    print(str(error))
"""

CASES = ["fused", "fused_f32", "score_complete_genes",
         "score_complete_controls", "svd_pass", "svd_pass_source", "scan_motifs_fwd"]


def memory_available():
    """MemAvailable plus SwapFree in bytes, as the module reckons it (without cgroup limits)."""
    fields = dict(line.split(":", 1) for line in Path("/proc/meminfo").read_text().splitlines())
    return sum(int(fields.get(name, "0 kB").split()[0]) * 1024
               for name in ("MemAvailable", "SwapFree"))


@pytest.mark.parametrize("case", CASES)
def test_huge_declared_sizes_are_a_memory_error_naming_the_size(case):
    if case == "score_complete_controls" and memory_available() > 24 * 2**30:
        # The largest control matrix the 32-bit indices allow fits here: the call would run.
        pytest.skip("this machine has room for a 24 GiB control matrix")
    run = run_child(SCRIPT, case, timeout=300)
    assert run.returncode == 0, (run.returncode, run.stderr[-3000:])
    message = run.stdout.strip()
    assert message.startswith("not enough memory for "), message
    needed = int(message.split(": ")[-1].split(" bytes needed")[0])
    available = int(message.split(", ")[-1].split(" bytes available")[0])
    assert needed > available > 0
