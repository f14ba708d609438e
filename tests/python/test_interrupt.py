"""Ctrl-C in the passes and in scoring: a real SIGINT sent to a child process while one long call
runs raises KeyboardInterrupt soon after, not at the end of the call.

Each call is sized to run for many seconds uninterrupted; the signal is sent once the child's
main thread is seen inside the call, and the bound on the delay is several times the 0.5 s the
functions aim for, since the test machine may be loaded.
"""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from child_process import run_child  # noqa: E402

SCRIPT = r"""
import os, signal, sys, tempfile, threading, time
from pathlib import Path
import numpy as np
import _morva

case = sys.argv[1]


def fused(f32):
    # Rows without entries still reduce every control slot: 10^5 slots per row, 4 * 10^5 rows
    # (about a minute).
    dtype = np.float32 if f32 else np.float64
    n_rows, n_ctrl = 400_000, 100_000
    a_indptr = np.zeros(n_rows + 1, np.int32)
    empty = np.zeros(0, dtype)
    b_indptr = np.zeros(2, np.int32)
    function = _morva.fused_matmul_reduce_f32 if f32 else _morva.fused_matmul_reduce
    return lambda: function(empty, np.zeros(0, np.int32), a_indptr, n_rows, 1, empty,
                            np.zeros(0, np.int32), b_indptr, n_ctrl, np.zeros(n_rows), 1,
                            n_ctrl, 256, 1, True)


def score():
    n_rows, n_genes, n_ctrl = 400_000, 4, 100_000
    a_indptr = np.zeros(n_rows + 1, np.int32)
    knn = np.zeros(n_genes, np.int64)
    genes = np.array([1], np.int32)
    offsets = np.array([0, 1], np.int32)
    return lambda: _morva.score_complete(np.zeros(0), np.zeros(0, np.int32), a_indptr, n_rows,
                                         n_genes, knn, 1, genes, offsets, np.ones(1), offsets,
                                         n_ctrl, 1, 256, 1, True)


def svd(source):
    from store_writer import StoreChunkSource, write_store
    import scipy.sparse as sp
    path = Path(tempfile.mkdtemp()) / "s.db"
    n_rows, n_cols, k = 3000, 2000, 8000  # about 20 s uninterrupted
    write_store(path, "m", sp.csr_matrix(np.ones((n_rows, n_cols), np.float32)),
                rows_per_chunk=100, cols_per_chunk=None, codec="none")
    args = dict(mode="xb", dense=np.ones((n_cols, k)),
                col_remap=np.arange(n_cols, dtype=np.int32), n_selected=n_cols, n_threads=1,
                batch_bytes=1 << 40)
    if not source:
        return lambda: _morva.svd_pass(str(path), "m", **args)
    chunk_source = StoreChunkSource(path, "m")
    return lambda: _morva.svd_pass_source(chunk_source, **args)


call = {"fused": lambda: fused(False), "fused_f32": lambda: fused(True), "score_complete": score,
        "svd_pass": lambda: svd(False), "svd_pass_source": lambda: svd(True)}[case]()
main = threading.main_thread().ident
sent = []


def inside_the_call():
    frame = sys._current_frames()[main]
    while frame is not None and frame.f_code is not here:
        frame = frame.f_back
    return frame is not None and frame.f_lineno == line


def interrupt():
    # The signal goes once the main thread is seen inside the call, and a little into it.
    while not inside_the_call():
        time.sleep(0.01)
    time.sleep(0.3)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

here = sys._getframe().f_code
line = sys._getframe().f_lineno + 3
threading.Thread(target=interrupt, daemon=True).start()
try:
    call()
    print("finished")
except KeyboardInterrupt:
    print(f"interrupted {time.monotonic() - sent[0]:.3f}")
"""


@pytest.mark.slow
@pytest.mark.parametrize("case", ["fused", "fused_f32", "score_complete", "svd_pass",
                                  "svd_pass_source"])
def test_sigint_during_a_long_call_raises_keyboard_interrupt(case):
    run = run_child(SCRIPT, case, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    word, _, delay = run.stdout.strip().partition(" ")
    assert word == "interrupted", run.stdout
    assert float(delay) < 3.0, run.stdout


ALARM_SCRIPT = r"""
import signal, threading, time
import numpy as np
import _morva


class Alarm(Exception):
    pass


def on_alarm(*_):
    raise Alarm("the handler's own exception")


signal.signal(signal.SIGALRM, on_alarm)
n_rows, n_ctrl = 400_000, 100_000
e, ei = np.zeros(0), np.zeros(0, np.int32)
signal.setitimer(signal.ITIMER_REAL, 0.3)
started = time.monotonic()
try:
    _morva.fused_matmul_reduce(e, ei, np.zeros(n_rows + 1, np.int32), n_rows, 1, e, ei,
                               np.zeros(2, np.int32), n_ctrl, np.zeros(n_rows), 1, n_ctrl, 256,
                               2, False)
    print("finished")
except Alarm as raised:
    print(f"{raised} {time.monotonic() - started - 0.3:.3f}")
# The module stays usable: a short call right after gives its result.
print(_morva.fused_matmul_reduce(e, ei, np.zeros(3, np.int32), 2, 1, e, ei,
                                 np.zeros(2, np.int32), 2, np.zeros(2), 1, 2, 1, 1, False)[0])
"""


@pytest.mark.slow
def test_a_signal_handler_raising_its_own_exception_ends_the_call_with_it():
    run = run_child(ALARM_SCRIPT, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    first, second = run.stdout.strip().splitlines()
    assert first.startswith("the handler's own exception "), run.stdout
    assert float(first.rsplit(" ", 1)[1]) < 3.0, run.stdout
    assert second == "[0. 0.]"
