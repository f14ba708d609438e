"""Several callers at once: Python threads on different functions, Ctrl-C among them, forked
children; and requests past the machine's limits (thread counts, declared sizes)."""

import os
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import _morva

HERE = Path(__file__).resolve().parent
SUPPORT = HERE.parent / "support"
sys.path.insert(0, str(SUPPORT))
sys.path.insert(0, str(HERE))
from motif_reference import random_scan_input  # noqa: E402
from leiden_graphs import csr_args, planted_partition  # noqa: E402
from store_writer import StoreChunkSource, random_counts, write_store  # noqa: E402
from test_scoring import random_fused_case, score_case  # noqa: E402
from child_process import answer_of_forked_child, run_child  # noqa: E402


def as_bytes(result):
    """A result as comparable bytes: arrays by their bytes, containers item by item."""
    if isinstance(result, np.ndarray):
        return (result.dtype.str, result.shape, result.tobytes())
    if isinstance(result, (tuple, list)):
        return tuple(as_bytes(item) for item in result)
    return result


@pytest.fixture(scope="module")
def calls(tmp_path_factory):
    """Zero-argument calls of every family, each large enough to take its parallel paths."""
    folder = tmp_path_factory.mktemp("concurrency")
    store = folder / "store.db"
    write_store(store, "m", random_counts(2000, 150, 0.05, seed=8), rows_per_chunk=40,
                cols_per_chunk=40)
    sizes = folder / "sizes.txt"
    sizes.write_text("".join(f"chr{i}\t{1000 + i}\n" for i in range(1, 40)) + "chrM\t16569\n")
    scan = random_scan_input(np.random.default_rng(5), 40, 300)
    scoring = score_case(np.random.default_rng(6), n_rows=600, n_cols=120)
    fused = random_fused_case(np.random.default_rng(7), n_rows=600)
    dense = np.random.default_rng(9).standard_normal((150, 4))
    col_remap = np.arange(150, dtype=np.int32)
    graph = csr_args(planted_partition(40_000, 30, 6, 2, seed=4)[0])  # above the parallel cut

    def source_pass():
        with StoreChunkSource(store, "m") as source:
            return _morva.svd_pass_source(source, "xb", dense, col_remap, 150, batch_bytes=8192,
                                          n_threads=3)

    return {
        "scan_motifs_fwd": lambda: _morva.scan_motifs_fwd(**scan, n_threads=3),
        "score_complete": lambda: _morva.score_complete(**dict(scoring, n_threads=3)),
        "fused_matmul_reduce": lambda: _morva.fused_matmul_reduce(**dict(fused, n_threads=3)),
        "svd_pass": lambda: _morva.svd_pass(str(store), "m", "xb", dense, col_remap, 150,
                                            batch_bytes=8192, n_threads=3),
        "svd_pass_source": source_pass,
        "chrom_sizes": lambda: _morva.chrom_sizes(str(sizes)),
        "leiden_csr": lambda: _morva.leiden_csr(*graph, n_threads=3),
    }


@pytest.fixture(scope="module")
def expected(calls):
    return {name: as_bytes(call()) for name, call in calls.items()}


def test_threads_calling_different_functions_get_single_threaded_results(calls, expected):
    names = sorted(calls)
    start = threading.Barrier(len(names))
    mismatches = []

    def work(name):
        start.wait()
        for _ in range(8):
            got = as_bytes(calls[name]())
            if got != expected[name]:
                mismatches.append(name)

    threads = [threading.Thread(target=work, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert mismatches == []


def _compute_and_send(connection, calls):
    connection.send({name: as_bytes(call()) for name, call in calls.items()})
    connection.close()


def test_forked_child_computes_the_same(calls, expected):
    assert answer_of_forked_child(_compute_and_send, calls) == expected


CTRL_C_AMONG_THREADS = """
import os, signal, sys, threading
import numpy as np
import _morva
from motif_reference import random_scan_input
from test_scoring import random_fused_case, score_case

scan = random_scan_input(np.random.default_rng(5), 40, 300)
scoring = score_case(np.random.default_rng(6), n_rows=600, n_cols=120)
fused = random_fused_case(np.random.default_rng(7), n_rows=600)
work = {
    "scan": lambda: _morva.scan_motifs_fwd(**scan, n_threads=2),
    "score": lambda: _morva.score_complete(**dict(scoring, n_threads=2)),
    "fused": lambda: _morva.fused_matmul_reduce(**dict(fused, n_threads=2)),
}
first = {name: call() for name, call in work.items()}
stop = threading.Event()
rounds = {name: 0 for name in work}
wrong = []

def loop(name):
    while not stop.is_set():
        got = work[name]()
        if any(a.tobytes() != b.tobytes() for a, b in zip(got, first[name]) if b is not None):
            wrong.append(name)
        rounds[name] += 1

threads = [threading.Thread(target=loop, args=(name,)) for name in work]
for thread in threads:
    thread.start()

# The main thread runs a scan that only Ctrl-C ends, sent once every loop has run a round and
# the main thread is seen inside the scan (a signal before it would end the script instead).
codes = np.zeros(64 << 20, dtype=np.uint8)
main = threading.main_thread().ident
line = None
def interrupt():
    while (min(rounds.values()) < 1 or line is None
           or sys._current_frames()[main].f_lineno != line):
        threading.Event().wait(0.01)
    threading.Event().wait(0.2)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
line = sys._getframe().f_lineno + 2
try:
    _morva.scan_motifs_fwd([1.0] * 5 * 2048, [2048], [0.0], codes, [0, len(codes)], n_threads=2)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
stop.set()
for thread in threads:
    thread.join()
# the interpreter and every function still work
again = {name: call() for name, call in work.items()}
same = all(a is None and b is None or a.tobytes() == b.tobytes()
           for name in work for a, b in zip(again[name], first[name]))
print(wrong, same)
"""


def test_ctrl_c_during_concurrent_calls_leaves_the_interpreter_usable():
    run = run_child(CTRL_C_AMONG_THREADS, extra_paths=[HERE], MORVA_SCAN_UNPRUNED="1")
    assert (run.returncode, run.stdout, run.stderr) == (0, "interrupted\n[] True\n", ""), run


HUGE_THREAD_COUNTS = """
import resource, sys
import numpy as np
import _morva
from store_writer import random_counts, write_store
from test_scoring import random_fused_case, score_case

store = sys.argv[1]
write_store(store, "m", random_counts(300, 50, 0.1, seed=1), rows_per_chunk=20, cols_per_chunk=20)
scoring = score_case(np.random.default_rng(6))
fused = random_fused_case(np.random.default_rng(7))
dense = np.ones((50, 2))
calls = {
    "score_complete": lambda n: _morva.score_complete(**dict(scoring, n_threads=n)),
    "fused_matmul_reduce": lambda n: _morva.fused_matmul_reduce(**dict(fused, n_threads=n)),
    "svd_pass": lambda n: _morva.svd_pass(store, "m", "xb", dense, np.arange(50, dtype=np.int32),
                                          50, n_threads=n),
}
expected = {name: call(1) for name, call in calls.items()}
# thread stacks run out after some hundreds of threads instead of taking the machine's ids
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
# A refused pool is a RuntimeError for most functions; the pass calls it ValueError and
# score_complete an internal failure, each naming the pool.
for name, call in calls.items():
    try:
        got = call(100000)
    except BaseException as error:  # the internal failure derives from BaseException
        known = type(error).__name__ in ("RuntimeError", "ValueError", "InternalFailure")
        print(name, "refused", known and "thread pool" in str(error) or repr(error))
    else:
        got = got if isinstance(got, tuple) else (got,)
        want = expected[name] if isinstance(expected[name], tuple) else (expected[name],)
        print(name, all(a is None and b is None or a.tobytes() == b.tobytes()
                        for a, b in zip(got, want)))
"""


def test_a_hundred_thousand_threads_fail_cleanly_or_compute_the_same(tmp_path):
    run = run_child(HUGE_THREAD_COUNTS, tmp_path / "store.db", extra_paths=[HERE],
                    OPENBLAS_NUM_THREADS="1")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert [line.split()[0] for line in lines] == [
        "score_complete", "fused_matmul_reduce", "svd_pass"], run.stdout
    for line in lines:
        assert line.split()[1:] in (["True"], ["refused", "True"]), line


def zstd_header_declaring(size):
    """A zstd frame that declares `size` bytes of content and holds one empty raw block."""
    magic = (0xFD2FB528).to_bytes(4, "little")
    descriptor = bytes([0b11100000])  # 8-byte content size, single segment
    last_empty_raw_block = (1).to_bytes(3, "little")
    return magic + descriptor + size.to_bytes(8, "little") + last_empty_raw_block


@pytest.mark.parametrize(
    "label, blob",
    [
        ("zstd", zstd_header_declaring(4 << 30)),
        ("zstd", zstd_header_declaring(2**64 - 3)),
        ("lz4", (0xFFFFFFFF).to_bytes(4, "little") + b"\x00"),
        ("lz4", (4 << 30).to_bytes(8, "little")[:4] + b"\x10\x00"),
    ],
)
def test_a_huge_declared_size_is_refused_cleanly(tmp_path, label, blob):
    from test_svd_pass_source import Wrapped

    store = tmp_path / "store.db"
    write_store(store, "m", random_counts(40, 30, 0.2, seed=2), rows_per_chunk=10,
                cols_per_chunk=10)
    lying = {"fetch": lambda chunks: [(blob, t[1], t[2], label) for t in chunks]}
    dense = np.ones((30, 2))
    with Wrapped(store, replace=lying) as source:
        # a corrupt chunk is an internal failure; what matters is that nothing near the
        # declared size is allocated and the interpreter goes on
        with pytest.raises(BaseException, match="(?i)^(zstd|lz4) decompression failed") as caught:
            _morva.svd_pass_source(source, "xb", dense, np.arange(30, dtype=np.int32), 30)
    assert type(caught.value).__name__ == "InternalFailure"
    with Wrapped(store) as source:
        good = _morva.svd_pass_source(source, "xb", dense, np.arange(30, dtype=np.int32), 30)
    assert good.shape == (40, 2)


NEAR_THE_NODE_LIMIT = """
import resource
import numpy as np
import _morva

# 300 million nodes without an edge: the zero-filled indptr is mostly untouched pages, and the
# labels the call must hand back do not fit in what is left of the capped address space.
n = 300_000_000
indptr = np.zeros(n + 1, dtype=np.int64)
with open("/proc/self/status") as status:
    vm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), hard))
try:
    _morva.leiden_csr(indptr, np.zeros(0, np.int32), np.zeros(0), n)
    print("no error")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
del indptr
print(_morva.leiden_csr(np.array([0, 1, 2]), np.array([1, 0], np.int32), np.ones(2), 2)[0])
"""


def test_a_graph_near_the_node_limit_is_a_memory_error():
    run = run_child(NEAR_THE_NODE_LIMIT)
    assert (run.returncode, run.stdout, run.stderr) == (0, "MemoryError\n[0 0]\n", ""), run


@pytest.mark.parametrize("n_nodes", [2**32 - 3, 2**32 - 2, 2**63 - 1])
def test_node_counts_at_and_past_the_limit_are_refused(n_nodes):
    # the length of indptr is checked first: no count reaches an allocation
    indptr, indices, data = np.array([0, 1, 2]), np.array([1, 0], np.int32), np.ones(2)
    with pytest.raises(ValueError) as caught:
        _morva.leiden_csr(indptr, indices, data, n_nodes)
    assert str(caught.value) == f"indptr has 3 entries for {n_nodes} nodes"
