"""Input arrays changed by another Python thread while a call runs with the lock released.

Every function that works on caller arrays without the lock must survive it: a result from a mix
of old and new values, a ValueError or the module's internal failure are all acceptable; a crash
or an out-of-bounds write is not. Each case runs in a child process, where a thread keeps
writing hostile values into one array (and back) for as long as the calls run: the outcome
does not depend on when the writes land, so the test does not either.
"""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from child_process import run_child  # noqa: E402

SCRIPT = r"""
import sys, tempfile, threading, time
from pathlib import Path
import numpy as np
import _morva

case, calls = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(5)
HUGE = 2**31 - 1


def spiky(array):
    # Offsets that leap to the largest int32 and back: every other row spans far beyond the
    # arrays (all-equal hostile offsets would only make every row empty).
    return np.where(np.arange(len(array)) % 2 == 1, HUGE, 0).astype(array.dtype)


def ring_graph(n, reach):
    # Node i joined to i +- 1 .. reach (mod n): symmetric, every row sorted.
    offsets = np.concatenate([np.arange(1, reach + 1), -np.arange(1, reach + 1)])
    columns = (np.arange(n)[:, None] + offsets[None, :]) % n
    columns.sort(axis=1)
    indices = columns.ravel().astype(np.int32)
    indptr = np.arange(0, n * 2 * reach + 1, 2 * reach, dtype=np.int64)
    return indptr, indices, np.ones(len(indices))


def random_csr(rows, cols, per_row, dtype):
    indices = np.sort(rng.integers(0, cols, size=(rows, per_row)), axis=1).ravel()
    indptr = np.arange(0, rows * per_row + 1, per_row)
    return (rng.random(len(indices)).astype(dtype), indices.astype(np.int32),
            indptr.astype(np.int32))


def leiden(array_name):
    indptr, indices, data = ring_graph(200_000, 5)
    initial = np.arange(200_000, dtype=np.int64) // 7
    arrays = dict(indptr=indptr, indices=indices, data=data, initial=initial)
    hostile = dict(indptr=spiky(indptr), indices=HUGE, data=1e300, initial=2**40)
    call = lambda: _morva.leiden_csr(indptr, indices, data, 200_000, initial=initial,
                                     n_iterations=1, n_threads=2)
    return call, arrays[array_name], hostile[array_name]


def fused(array_name, f32=False):
    dtype = np.float32 if f32 else np.float64
    n_sets, n_ctrl = 4, 50
    a_data, a_indices, a_indptr = random_csr(60_000, 2000, 40, dtype)
    b_data, b_indices, b_indptr = random_csr(2000, n_sets * n_ctrl, 30, dtype)
    query = rng.random(60_000 * n_sets)
    arrays = dict(a_indices=a_indices, a_indptr=a_indptr, b_indices=b_indices,
                  b_indptr=b_indptr, query_scores=query)
    function = _morva.fused_matmul_reduce_f32 if f32 else _morva.fused_matmul_reduce
    call = lambda: function(a_data, a_indices, a_indptr, 60_000, 2000, b_data, b_indices,
                            b_indptr, n_sets * n_ctrl, query, n_sets, n_ctrl, 256, 2, True)
    hostile = dict(query_scores=1e300, a_indptr=spiky(a_indptr), b_indptr=spiky(b_indptr))
    return call, arrays[array_name], hostile.get(array_name, HUGE)


def score(array_name):
    n_genes, k = 2000, 20
    a_data, a_indices, a_indptr = random_csr(40_000, n_genes, 40, np.float64)
    knn = rng.integers(0, n_genes, size=n_genes * k).astype(np.int64)
    genes = rng.integers(0, n_genes, size=60).astype(np.int32)
    offsets = np.array([0, 20, 40, 60], np.int32)
    weights = rng.random(60)
    arrays = dict(a_indices=a_indices, a_indptr=a_indptr, knn_idx=knn, gene_sets_flat=genes,
                  gene_sets_offsets=offsets, weights_flat=weights)
    call = lambda: _morva.score_complete(a_data, a_indices, a_indptr, 40_000, n_genes, knn, k,
                                         genes, offsets, weights, offsets, 50, 7, 256, 2, True)
    hostile = dict(weights_flat=1e300, a_indptr=spiky(a_indptr),
                   gene_sets_offsets=spiky(offsets))
    return call, arrays[array_name], hostile.get(array_name, HUGE)


def scan(array_name):
    codes = rng.integers(0, 5, size=2_000_000).astype(np.uint8)
    offsets = np.arange(0, 2_000_001, 1000).astype(np.uint64)
    widths = np.array([12, 8], np.uint64)
    pssms = rng.normal(size=5 * 20)
    arrays = dict(seq_codes=codes, seq_offsets=offsets, widths=widths, pssms=pssms)
    hostile = dict(seq_codes=200, seq_offsets=2**62, widths=2**40, pssms=1e300)
    call = lambda: _morva.scan_motifs_fwd(pssms, widths, [0.0, 0.0], codes, offsets, 2)
    return call, arrays[array_name], hostile[array_name]


def svd(array_name, source=False):
    from store_writer import StoreChunkSource, random_counts, write_store
    path = Path(tempfile.mkdtemp()) / "s.db"
    n_rows, n_cols, k = 6000, 800, 8
    write_store(path, "m", random_counts(n_rows, n_cols, 0.05, seed=3), rows_per_chunk=200,
                cols_per_chunk=None, codec="none")
    col_remap = np.arange(n_cols, dtype=np.int32)
    row_map = np.arange(n_rows, dtype=np.int32)
    depth = rng.random(n_rows) * 100
    idf = rng.random(n_cols).astype(np.float32)
    dense = rng.random((n_cols, k))
    arrays = dict(col_remap=col_remap, row_map=row_map, cell_depth=depth, idf=idf, dense=dense)
    args = dict(mode="xb", dense=dense, col_remap=col_remap, n_selected=n_cols,
                row_map=row_map, n_out_rows=n_rows, cell_depth=depth, idf=idf, n_threads=2,
                batch_bytes=1 << 16)
    hostile = dict(col_remap=HUGE, row_map=HUGE, cell_depth=-1e300, idf=1e30, dense=1e300)
    if not source:
        return (lambda: _morva.svd_pass(str(path), "m", **args)), arrays[array_name], \
            hostile[array_name]
    # The blobs handed over as bytearrays, which the attacking thread overwrites.
    handed = [np.zeros(1, np.uint8)]

    class Source(StoreChunkSource):
        def fetch(self, layout, idx, next_idx):
            result = super().fetch(layout, idx, next_idx)
            views = [np.frombuffer(blob, np.uint8) for chunk in result for blob in chunk[:3]
                     if len(blob)]
            handed[:] = views or handed[:1]
            return result

    def call():
        with Source(path, "m", blob_type=bytearray) as chunk_source:
            return _morva.svd_pass_source(chunk_source, **args)

    class Blobs:  # the array under attack: whichever blobs the last fetch handed over
        def __setitem__(self, key, value):
            if value is self:
                return  # "the original values": each fetch hands over fresh blobs anyway
            for view in list(handed):
                view[key] = value

        def copy(self):
            return self

    return call, Blobs(), 0xFF


builders = {
    "leiden": leiden, "fused": fused, "fused_f32": lambda name: fused(name, f32=True),
    "score_complete": score, "scan_motifs_fwd": scan, "svd_pass": svd,
    "svd_pass_source": lambda name: svd(name, source=True),
}
function, _, array_name = case.partition(":")
call, target, hostile = builders[function](array_name)
original = target.copy()
running = threading.Event()
finished = threading.Event()


def attack():
    # Shortly into the first call, then for as long as the calls run: hostile values, then
    # the original ones again, so that checks may pass and later reads see the change.
    running.wait()
    time.sleep(0.05)
    while not finished.is_set():
        target[:] = hostile
        time.sleep(0.0005)
        target[:] = original

attacker = threading.Thread(target=attack)
attacker.start()
outcomes = set()
for _ in range(calls):
    running.set()
    try:
        call()
        outcomes.add("returned")
    except ValueError:
        outcomes.add("ValueError")
    except RuntimeError:
        # a failed check inside leiden's or the scan's job ("leiden: index ...")
        outcomes.add("RuntimeError")
    except BaseException as raised:
        if type(raised).__name__ != "InternalFailure":
            raise
        outcomes.add("InternalFailure")
finished.set()
attacker.join()
print(" ".join(sorted(outcomes)))
"""

# Where a released job (leiden, the scan) meets a failed internal check, it is a RuntimeError.
JOB_OUTCOMES = {"returned", "ValueError", "RuntimeError"}
CALL_OUTCOMES = {"returned", "ValueError", "InternalFailure"}

CASES = [
    ("leiden:indices", 3, JOB_OUTCOMES),
    ("leiden:indptr", 3, JOB_OUTCOMES),
    ("leiden:data", 2, JOB_OUTCOMES),
    ("leiden:initial", 2, JOB_OUTCOMES),
    ("fused:b_indices", 6, CALL_OUTCOMES),
    ("fused:b_indptr", 6, CALL_OUTCOMES),
    ("fused:a_indices", 6, CALL_OUTCOMES),
    ("fused:a_indptr", 6, CALL_OUTCOMES),
    ("fused:query_scores", 3, CALL_OUTCOMES),
    ("fused_f32:b_indices", 6, CALL_OUTCOMES),
    ("fused_f32:a_indptr", 6, CALL_OUTCOMES),
    ("score_complete:knn_idx", 4, CALL_OUTCOMES),
    ("score_complete:gene_sets_flat", 4, CALL_OUTCOMES),
    ("score_complete:gene_sets_offsets", 4, CALL_OUTCOMES),
    ("score_complete:weights_flat", 3, CALL_OUTCOMES),
    ("score_complete:a_indices", 4, CALL_OUTCOMES),
    ("score_complete:a_indptr", 4, CALL_OUTCOMES),
    ("scan_motifs_fwd:seq_codes", 4, JOB_OUTCOMES),
    ("scan_motifs_fwd:seq_offsets", 4, JOB_OUTCOMES),
    ("scan_motifs_fwd:widths", 4, JOB_OUTCOMES),
    ("svd_pass:col_remap", 15, CALL_OUTCOMES),
    ("svd_pass:row_map", 15, CALL_OUTCOMES),
    ("svd_pass:cell_depth", 8, CALL_OUTCOMES),
    ("svd_pass:idf", 8, CALL_OUTCOMES),
    ("svd_pass:dense", 8, CALL_OUTCOMES),
    ("svd_pass_source:blobs", 15, CALL_OUTCOMES),
]


@pytest.mark.slow
@pytest.mark.parametrize("case, calls, allowed", CASES, ids=[case for case, _, _ in CASES])
def test_an_array_changed_during_the_call_never_crashes(case, calls, allowed):
    run = run_child(SCRIPT, case, calls, timeout=600)
    assert run.returncode == 0, (run.returncode, run.stderr[-3000:])
    outcomes = set(run.stdout.split())
    assert outcomes and outcomes <= allowed, run.stdout
