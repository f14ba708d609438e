"""Hostile use of the module: interpreter exit under a running call, endless and slow files,
Ctrl-C inside long sequences, lying lengths, concurrent and forked callers, resource limits.

Tests that need a fresh interpreter run a script in a child; none of them depends on timing:
where a signal must land inside a call, the child waits until the call is seen running.
"""

import os
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import _morva

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
from motif_reference import random_scan_input, scan_reference  # noqa: E402
from store_writer import random_counts, write_store  # noqa: E402
from child_process import child_env, run_child  # noqa: E402


# ---------------------------------------------------------------------------------------------
# A daemon thread inside a call while the main thread leaves the script: the interpreter ends
# the thread when it retakes the lock, which must end it quietly, as it ends a pure-Python one.

DAEMON_PRELUDE = """
import os, sys, threading
import numpy as np
import _morva

started = threading.Event()

def loop(call):
    started.set()
    while True:
        call()
"""

DAEMON_CALLS = {
    # the lock is retaken by the 100 ms signal poll and after the job
    "scan_motifs_fwd": """
codes = np.random.default_rng(0).integers(0, 4, size=400_000, dtype=np.uint8)
pssm = list(np.random.default_rng(1).normal(size=5 * 12))
call = lambda: _morva.scan_motifs_fwd(pssm, [12], [0.0], codes, [0, len(codes)], n_threads=1)
""",
    # a FIFO whose writer never writes: the read waits with the lock released, forever
    "chrom_sizes": """
fifo = os.path.join(sys.argv[1], "fifo")
os.mkfifo(fifo)
holder = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
writer = os.open(fifo, os.O_WRONLY)
call = lambda: _morva.chrom_sizes(fifo)
""",
    # the pass releases the lock for each batch and retakes it to fetch the next one
    "svd_pass_source": """
from store_writer import StoreChunkSource
dense = np.random.default_rng(1).standard_normal((200, 3))

def call():
    # a source per call: its sqlite3 connection belongs to the thread that made it
    with StoreChunkSource(sys.argv[1] + "/store.db", "m") as source:
        _morva.svd_pass_source(source, "xb", dense, np.arange(200, dtype=np.int32), 200,
                               batch_bytes=4096, n_threads=1)
""",
    "score_complete": """
sys.path.insert(0, sys.argv[2])
from test_scoring import score_case
case = score_case(np.random.default_rng(0), n_rows=3000, n_cols=300)
call = lambda: _morva.score_complete(**dict(case, n_threads=1))
""",
    "fused_matmul_reduce": """
sys.path.insert(0, sys.argv[2])
from test_scoring import random_fused_case
case = random_fused_case(np.random.default_rng(0), n_rows=3000)
call = lambda: _morva.fused_matmul_reduce(**dict(case, n_threads=1))
""",
    "leiden_csr": """
sys.path.insert(0, sys.argv[2] + "/../support")
from leiden_graphs import csr_args, planted_partition
graph = csr_args(planted_partition(40_000, 30, 6, 2, seed=4)[0])
call = lambda: _morva.leiden_csr(*graph, n_threads=1)
""",
    "svd_pass": """
dense = np.random.default_rng(1).standard_normal((200, 3))
call = lambda: _morva.svd_pass(sys.argv[1] + "/store.db", "m", "xb", dense,
                               np.arange(200, dtype=np.int32), 200, batch_bytes=4096,
                               n_threads=1)
""",
}

DAEMON_MAIN = """
threading.Thread(target=loop, args=(call,), daemon=True).start()
started.wait()
print("leaving")
"""


@pytest.fixture(scope="module")
def store_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hardening")
    write_store(folder / "store.db", "m", random_counts(3000, 200, 0.05, seed=5),
                rows_per_chunk=50, cols_per_chunk=50)
    return folder


@pytest.mark.parametrize("function", sorted(DAEMON_CALLS))
def test_daemon_thread_inside_a_call_ends_quietly_at_exit(function, store_dir, tmp_path):
    script = DAEMON_PRELUDE + DAEMON_CALLS[function] + DAEMON_MAIN
    folder = store_dir if function.startswith("svd") else tmp_path
    for attempt in range(3):
        if function == "chrom_sizes":
            folder = tmp_path / str(attempt)
            folder.mkdir()
        run = run_child(script, folder, Path(__file__).parent, timeout=120)
        assert (run.returncode, run.stdout, run.stderr) == (0, "leaving\n", ""), run


# ---------------------------------------------------------------------------------------------
# chrom_sizes on endless, slow and same-process files.

ENDLESS_READ_SCRIPT = """
import resource, sys, threading, time
import _morva

# A read that ignored Ctrl-C would end in MemoryError here instead of taking the machine.
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))
print("reading", flush=True)
try:
    _morva.chrom_sizes(sys.argv[1])
except KeyboardInterrupt:
    print("interrupted")
# the interpreter and the module are still usable
print(len(_morva.chrom_sizes("hg38")))
"""


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def test_ctrl_c_ends_a_read_of_dev_zero():
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(ENDLESS_READ_SCRIPT), "/dev/zero"],
        env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "reading\n"
        # the read is under way once the child holds well over what it started with
        base = rss_bytes(child.pid)
        while child.poll() is None and rss_bytes(child.pid) < base + (64 << 20):
            threading.Event().wait(0.01)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out, err) == (0, "interrupted\n24\n", "")


FIFO_SCRIPT = """
import os, signal, sys, threading
import _morva

fifo, mode = sys.argv[1], sys.argv[2]
os.mkfifo(fifo)
# A read end held here lets the writer open at once, and the FIFO has a writer before
# chrom_sizes opens it (a FIFO without one reads as empty).
holder = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
out = open(fifo, "w")
main = threading.main_thread().ident
line = None

def write():
    # Waits until the main thread is inside chrom_sizes, then writes: with the lock held by
    # the read there, this thread could never run again (a deadlock).
    while line is None or sys._current_frames()[main].f_lineno != line:
        threading.Event().wait(0.01)
    threading.Event().wait(0.2)
    out.write("chrA\\t5\\nchr1\\t10\\n")
    out.flush()
    if mode == "interrupt":
        os.kill(os.getpid(), signal.SIGINT)
        done.wait()  # keep the FIFO open: the read would wait forever
    out.close()

done = threading.Event()
writer = threading.Thread(target=write)
writer.start()
line = sys._getframe().f_lineno + 2
try:
    print(_morva.chrom_sizes(fifo))
except KeyboardInterrupt:
    print("interrupted")
done.set()
writer.join()
"""


@pytest.mark.parametrize(
    "mode, expected",
    [("complete", "[('chr1', 10), ('chrA', 5)]\n"), ("interrupt", "interrupted\n")],
)
def test_fifo_written_by_a_thread_of_the_same_process(tmp_path, mode, expected):
    run = run_child(FIFO_SCRIPT, tmp_path / "fifo", mode, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, expected, "")


SLOW_WRITER = """
import sys, time
with open(sys.argv[1], "w") as out:
    out.write("chr1\\t10\\n")
    out.flush()
    time.sleep(600)
"""


def test_ctrl_c_ends_a_read_of_a_fifo_fed_slowly_by_another_process(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # A read end held here lets the writer open and write at once, so that the FIFO has a
    # writer before the reader opens it (a FIFO without one reads as empty).
    holder = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    writer = subprocess.Popen([sys.executable, "-c", SLOW_WRITER, str(fifo)])
    script = ENDLESS_READ_SCRIPT.replace('print("reading", flush=True)\n', "")
    reader = None
    try:
        while writer.poll() is None and not holds_open(writer.pid, fifo):
            threading.Event().wait(0.01)
        reader = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), str(fifo)],
                                  env=child_env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        # the reader opens the FIFO only inside chrom_sizes
        while reader.poll() is None and not holds_open(reader.pid, fifo):
            threading.Event().wait(0.01)
        reader.send_signal(signal.SIGINT)
        out, err = reader.communicate(timeout=120)
    finally:
        os.close(holder)
        for process in (reader, writer):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
    assert (reader.returncode, out, err) == (0, "interrupted\n24\n", "")


def holds_open(pid, path):
    """Whether process `pid` holds `path` open (read from /proc/<pid>/fd)."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path)
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# Long sequences: the scan stops inside a sequence, and splitting a sequence for those checks
# changes no bit.

def in_order_scan(pssm, width, codes, threshold):
    """Best score and hit count of one PSSM over one sequence, each window summed in order."""
    table = np.asarray(pssm, dtype=np.float64).reshape(5, width)
    n = len(codes) - width + 1
    scores = np.zeros(n)
    for j in range(width):
        scores = scores + table[np.minimum(codes[j:j + n], 4), j]
    return np.float32(scores.max()), int((scores >= threshold).sum())


@pytest.mark.parametrize("width, length", [(6, 700_000), (9000, 30_000)])
@pytest.mark.parametrize("unpruned", ["0", "1"])
def test_long_sequences_keep_every_bit(width, length, unpruned, monkeypatch):
    monkeypatch.setenv("MORVA_SCAN_UNPRUNED", unpruned)
    rng = np.random.default_rng(width)
    pssm = rng.normal(size=5 * width)
    codes = rng.integers(0, 5, size=length, dtype=np.uint8)
    # the best window lies far into the sequence: a later stretch must win the maximum
    codes[length - width - 7:length - 7] = np.argmax(pssm.reshape(5, width)[:4], axis=0)
    best_expected, _ = in_order_scan(pssm, width, codes, 0.0)
    threshold = float(best_expected) - 2.0 * np.sqrt(width)
    expected = in_order_scan(pssm, width, codes, threshold)
    for n_threads in (1, 2):
        best, hits = _morva.scan_motifs_fwd(list(pssm), [width], [threshold], codes,
                                            [0, length], n_threads=n_threads)
        assert best[0, 0].tobytes() == expected[0].tobytes()
        assert hits[0, 0] == expected[1]


LONG_SCAN_SCRIPT = """
import os, signal, sys, threading, time
import numpy as np
import _morva

# One 64 Mb sequence and a PSSM 2,048 wide, every window scored: minutes of work for one
# thread, which Ctrl-C must end long before.
width = 2048
codes = np.zeros(64 << 20, dtype=np.uint8)
pssm = [1.0] * (5 * width)
main = threading.main_thread().ident
line = None

def interrupt():
    # the signal is sent once the main thread is seen inside the call
    while sys._current_frames()[main].f_lineno != line:
        time.sleep(0.01)
    time.sleep(0.5)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

sent = []
line = sys._getframe().f_lineno + 3
threading.Thread(target=interrupt, daemon=True).start()
try:
    _morva.scan_motifs_fwd(pssm, [width], [0.0], codes, [0, len(codes)], n_threads=1)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr)
    print(f"{time.monotonic() - sent[0]:.3f}")
"""


def test_ctrl_c_ends_a_scan_inside_one_long_sequence():
    run = run_child(LONG_SCAN_SCRIPT, MORVA_SCAN_UNPRUNED="1", timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stderr == "interrupted\n"
    # Seconds from the signal to the exception, for the record; a scan that read its flag
    # only between sequences would take minutes here and end "finished" or time out.
    float(run.stdout)


# ---------------------------------------------------------------------------------------------
# A length hint that lies.

class LyingList(list):
    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize("length", [2**40, 2**59, 2**62, 2**63 - 1])
def test_a_lying_length_lets_the_real_items_decide(length):
    args = random_scan_input(np.random.default_rng(3), 3, 7)
    expected = scan_reference(**args)
    lying = dict(args, pssms=LyingList(args["pssms"], length),
                 widths=LyingList(args["widths"], length),
                 seq_offsets=LyingList(args["seq_offsets"], length))
    best, hits = _morva.scan_motifs_fwd(**lying, n_threads=1)
    np.testing.assert_array_equal(best, expected[0])
    np.testing.assert_array_equal(hits, expected[1])
