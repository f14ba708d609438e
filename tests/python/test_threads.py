"""Released execution of scan_motifs_fwd: signals, thread lifetime, fork, pool size.

Threads are counted and named from /proc/self/task, so these tests run on Linux only.
"""

import itertools
import math
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import _morva

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from motif_reference import random_scan_input, scan_reference  # noqa: E402
from child_process import answer_of_forked_child, child_env  # noqa: E402

pytestmark = pytest.mark.skipif(
    not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task"
)

# The calling thread checks for signals every 100 ms and the scan reads its stop flag every
# 1,024 sequences (well under a millisecond here), so a signal ends a scan within about 0.1 s.
# On a loaded machine that can stretch a lot; the bound only has to tell "stopped" from "ran to
# the end", so the long scan is sized to a minute of work and the bound is ten seconds.
SIGNAL_LATENCY = 10.0
LONG_SCAN_SECONDS = 60.0
POLL_SLICE = 0.1


def task_count():
    return len(os.listdir("/proc/self/task"))


def task_names():
    """The system names of this process's threads (threads may end while they are read)."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                names.append(comm.read().rstrip("\n"))
        except OSError:
            pass
    return names


def module_threads():
    """The module's own threads, which carry its names; other libraries' threads (a Dask
    client's, OpenBLAS's) come and go on their own schedule."""
    return sorted(name for name in task_names() if name.startswith("morva-"))


def settled_module_threads(deadline_seconds=10.0):
    """The module's threads once joined threads have left: the system still lists a thread for
    a moment after pthread_join returns (its task is released after the join is woken), so a
    joined thread is waited for, while a thread that survives stays in the answer."""
    deadline = time.monotonic() + deadline_seconds
    while (threads := module_threads()) and time.monotonic() < deadline:
        time.sleep(0.001)
    return threads


def as_call(args, n_threads):
    """The positional argument tuple of one call."""
    return (
        args["pssms"],
        args["widths"],
        args["thresholds"],
        args["seq_codes"],
        args["seq_offsets"],
        n_threads,
    )


def call_into(out, args, n_threads):
    """Calls the scan and appends its result to `out` without running Python code in between.

    list.extend drives the call from C, so the result lands in `out` before the interpreter
    gets a chance to run a pending signal handler: `out` tells whether the call itself returned.
    """
    out.extend(itertools.starmap(_morva.scan_motifs_fwd, [as_call(args, n_threads)]))


def uniform_scan_input(rng, n_pssm, n_seq, length, width):
    """n_pssm copies of one PSSM of `width` against n_seq sequences of `length`, without N."""
    block = [float(x) for x in rng.normal(size=5 * width)]
    codes = rng.integers(0, 4, size=n_seq * length, dtype=np.uint8)
    return {
        "pssms": block * n_pssm,
        "widths": [width] * n_pssm,
        "thresholds": [0.0] * n_pssm,
        "seq_codes": codes.tobytes(),
        "seq_offsets": list(range(0, n_seq * length + 1, length)),
    }


@pytest.fixture(scope="module")
def long_scan():
    """A scan that takes about a minute at n_threads=1, sized from a short measured run."""
    rng = np.random.default_rng(17)
    probe = uniform_scan_input(rng, 4, 20_000, 100, 16)
    start = time.perf_counter()
    _morva.scan_motifs_fwd(**probe, n_threads=1)
    per_pssm = (time.perf_counter() - start) / 4
    n_pssm = min(max(math.ceil(LONG_SCAN_SECONDS / per_pssm), 8), 200_000)
    args = uniform_scan_input(rng, 1, 20_000, 100, 16)
    # one PSSM repeated, as arrays: a list of millions of floats would only cost memory
    args["pssms"] = np.tile(np.asarray(args["pssms"]), n_pssm)
    args["widths"] = np.full(n_pssm, 16, dtype=np.uint64)
    args["thresholds"] = np.zeros(n_pssm)
    return args, n_pssm * per_pssm


@pytest.fixture(scope="module")
def small_scan():
    args = random_scan_input(np.random.default_rng(23), 9, 50)
    return args, scan_reference(**args)


def assert_reference(result, reference):
    np.testing.assert_array_equal(result[0], reference[0])
    np.testing.assert_array_equal(result[1], reference[1])


@pytest.fixture
def default_sigint():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def arm_sigint(delay):
    """Sends SIGINT to this process from a timer thread after `delay` seconds."""
    sent = []

    def send():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, send)
    timer.start()

    def disarm():
        timer.cancel()
        timer.join()
        return sent[0] if sent else None

    return disarm


class AlarmError(ValueError):
    pass


def arm_sigalrm(delay):
    """Raises AlarmError from a SIGALRM handler, the alarm set `delay` seconds from now."""

    def handler(signum, frame):
        raise AlarmError("alarm")

    previous = signal.signal(signal.SIGALRM, handler)
    due = time.perf_counter() + delay
    signal.setitimer(signal.ITIMER_REAL, delay)

    def disarm():
        left, _ = signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        return due if left == 0 else None

    return disarm


@pytest.mark.parametrize(
    "arm, error",
    [(arm_sigint, KeyboardInterrupt), (arm_sigalrm, AlarmError)],
    ids=["sigint", "sigalrm"],
)
def test_signal_stops_a_long_scan(arm, error, long_scan, small_scan, default_sigint):
    args, full_time = long_scan
    assert full_time > 2 * SIGNAL_LATENCY
    out = []
    disarm = arm(0.3)
    try:
        with pytest.raises(error):
            call_into(out, args, n_threads=1)
        raised_at = time.perf_counter()
    finally:
        signalled_at = disarm()
    assert signalled_at is not None
    assert out == [], "the interrupted scan returned a result"
    assert raised_at - signalled_at < SIGNAL_LATENCY, (raised_at - signalled_at, full_time)
    # the interpreter and the module work normally afterwards
    assert_reference(_morva.scan_motifs_fwd(**small_scan[0], n_threads=2), small_scan[1])


class SigintWhileScanning(threading.Thread):
    """Sends SIGINT as soon as the scan's threads appear in /proc/self/task."""

    def __init__(self):
        super().__init__(daemon=True)
        self.ready = threading.Event()
        self.quit = threading.Event()
        self.sent = False
        self.still_running_after_send = False

    def run(self):
        baseline = task_count()
        self.ready.set()
        while not self.quit.is_set():
            if task_count() > baseline:
                os.kill(os.getpid(), signal.SIGINT)
                self.sent = True
                self.still_running_after_send = task_count() > baseline
                return


def short_scan_input(n_pssm):
    return uniform_scan_input(np.random.default_rng(31), n_pssm, 5_000, 100, 12)


def pssms_for_a_fifth_of_a_poll():
    """How many PSSMs make a scan of about a fifth of a poll on this machine and build (an
    instrumented build is many times slower than a release one)."""
    probe = short_scan_input(8)
    fastest = math.inf
    for _ in range(3):
        start = time.perf_counter()
        _morva.scan_motifs_fwd(**probe, n_threads=1)
        fastest = min(fastest, time.perf_counter() - start)
    return max(1, min(64, int(POLL_SLICE / 5 / (fastest / 8))))


def test_sigint_during_a_scan_shorter_than_one_poll_is_raised_after_it(default_sigint):
    n_pssm = pssms_for_a_fifth_of_a_poll()
    args = short_scan_input(n_pssm)
    reference = scan_reference(**args)
    # A loaded machine can keep the sender from seeing a scan this short many times in a row,
    # or stretch it past a poll: attempts go on, with less work after each scan that ran past
    # its first poll, until one lands or a generous deadline passes.
    outcomes = []
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and len(outcomes) < 500:
        sender = SigintWhileScanning()
        sender.start()
        sender.ready.wait()
        out = []
        raised = False
        start = time.perf_counter()
        try:
            call_into(out, args, n_threads=1)
            elapsed = time.perf_counter() - start
            # the interpreter runs the pending handler at its next check, well within this
            for _ in range(100):
                time.sleep(0.01)
        except KeyboardInterrupt:
            raised = True
            elapsed = time.perf_counter() - start
        sender.quit.set()
        sender.join()
        if not (sender.sent and sender.still_running_after_send):
            outcomes.append("signal not sent during the scan")
            continue
        if out:
            assert raised, "the SIGINT that arrived during the scan was lost"
            assert_reference(out[0], reference)
            return
        assert raised
        # the call itself raised: allowed only once it had run past its first poll
        assert elapsed >= POLL_SLICE, f"interrupted before its first poll, after {elapsed:.3f} s"
        outcomes.append(f"scan of {n_pssm} PSSMs took {elapsed:.3f} s")
        if n_pssm > 1:
            n_pssm = max(1, n_pssm // 2)
            args = short_scan_input(n_pssm)
            reference = scan_reference(**args)
    pytest.fail(f"no attempt landed a SIGINT inside a scan shorter than one poll: {outcomes[-10:]}")


@pytest.mark.parametrize("n_threads", [1, 2, 7])
def test_no_thread_survives_a_call(n_threads, small_scan):
    assert settled_module_threads() == []
    for _ in range(3):
        result = _morva.scan_motifs_fwd(**small_scan[0], n_threads=n_threads)
        assert_reference(result, small_scan[1])
    assert settled_module_threads() == []


def test_the_module_threads_carry_its_names(long_scan):
    # Seen from another thread while a scan runs; the scan is repeated until both kinds have
    # been seen (a sampler on a loaded machine may miss one), within a generous deadline.
    args, _ = long_scan
    short = dict(args, pssms=args["pssms"][: 5 * 16 * 8], widths=args["widths"][:8],
                 thresholds=args["thresholds"][:8])
    seen = set()
    done = threading.Event()

    def sample():
        while not done.is_set():
            seen.update(module_threads())

    sampler = threading.Thread(target=sample)
    sampler.start()
    deadline = time.monotonic() + 90
    try:
        while seen != {"morva-job", "morva-worker"} and time.monotonic() < deadline:
            _morva.scan_motifs_fwd(**short, n_threads=3)
    finally:
        done.set()
        sampler.join()
    assert seen == {"morva-job", "morva-worker"}
    assert settled_module_threads() == []


@pytest.mark.parametrize("n_threads", [1, 7])
def test_failure_inside_a_released_job(n_threads):
    # widths 0 among many PSSMs: the failure comes from inside the parallel loop
    args = random_scan_input(np.random.default_rng(37), 40, 30)
    for p in (5, 33):
        start = 5 * sum(args["widths"][:p])
        del args["pssms"][start : start + 5 * args["widths"][p]]
        args["widths"][p] = 0
    assert settled_module_threads() == []
    with pytest.raises(RuntimeError) as caught:
        _morva.scan_motifs_fwd(**args, n_threads=n_threads)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "scan_motifs_fwd: window size must be non-zero"
    assert settled_module_threads() == []


def _scan_and_send(connection, args):
    best, hits = _morva.scan_motifs_fwd(**args, n_threads=2)
    connection.send((best.tobytes(), hits.tobytes()))
    connection.close()


def test_forked_child_computes_the_same_result(small_scan):
    args = small_scan[0]
    best, hits = _morva.scan_motifs_fwd(**args, n_threads=2)
    answer = answer_of_forked_child(_scan_and_send, args, timeout=60)
    assert answer == (best.tobytes(), hits.tobytes())


# ---------------------------------------------------------------------------------------------
# Pool size, observed from a fresh interpreter. A call occupies its pool's workers plus one job
# thread besides the caller; a sampling thread records the peak while the scan runs.

POOL_SIZE_SCRIPT = r"""
import os, sys, threading, time
import numpy as np
import _morva

# A sampler can miss a short pool on a loaded machine, so the scan is repeated until the pool
# has been seen whole or a generous deadline passes. The peak is a maximum, so repeating can
# never hide a pool larger than expected, and one that is too small never reaches the count.
pin, n_threads, expected = sys.argv[1] == "pin", int(sys.argv[2]), int(sys.argv[3])
if pin:
    os.sched_setaffinity(0, {0})
rng = np.random.default_rng(1)
width, length, n_seq, n_pssm = 12, 100, 3000, 16
codes = rng.integers(0, 4, size=n_seq * length, dtype=np.uint8).tobytes()
args = ([float(x) for x in rng.normal(size=5 * width)] * n_pssm, [width] * n_pssm,
        [0.0] * n_pssm, codes, list(range(0, n_seq * length + 1, length)), n_threads)
peak = 0
done = threading.Event()

def sample():
    global peak
    while not done.is_set():
        peak = max(peak, len(os.listdir("/proc/self/task")))
        time.sleep(0.0005)

sampler = threading.Thread(target=sample)
sampler.start()
time.sleep(0.01)
baseline = len(os.listdir("/proc/self/task"))
deadline = time.monotonic() + 60
while True:
    _morva.scan_motifs_fwd(*args)
    if peak - baseline - 1 >= expected or time.monotonic() > deadline:
        break
done.set()
sampler.join()
print(peak - baseline - 1)
"""


def cpus_allowed():
    """CPUs in the affinity mask, lowered to the cgroup CPU quota when one is set."""
    cpus = len(os.sched_getaffinity(0))
    quota = None
    try:
        with open("/proc/self/cgroup") as lines:
            entries = [line.rstrip("\n").split(":", 2) for line in lines]
    except OSError:
        entries = []
    for _, controllers, path in entries:
        if controllers == "":
            candidate = Path("/sys/fs/cgroup") / path.lstrip("/") / "cpu.max"
            if candidate.exists():
                limit, period = candidate.read_text().split()
                if limit != "max":
                    quota = int(limit) // int(period)
        elif "cpu" in controllers.split(","):
            for mount in ("cpu", "cpu,cpuacct", "cpuacct,cpu"):
                base = Path("/sys/fs/cgroup") / mount / path.lstrip("/")
                if (base / "cpu.cfs_quota_us").exists():
                    limit = int((base / "cpu.cfs_quota_us").read_text())
                    period = int((base / "cpu.cfs_period_us").read_text())
                    if limit > 0:
                        quota = limit // period
                    break
    return max(1, min(cpus, quota)) if quota is not None else cpus


UNSET = None
FALLBACK = "cpus allowed"

# (variable value, pin to CPU 0, n_threads, expected workers)
POOL_SIZE_CASES = [
    ("3", False, 0, 3),
    ("+3", False, 0, 3),
    ("0", False, 0, FALLBACK),
    (" 3", False, 0, FALLBACK),
    ("3 ", False, 0, FALLBACK),
    ("-3", False, 0, FALLBACK),
    ("++3", False, 0, FALLBACK),
    ("three", False, 0, FALLBACK),
    ("", False, 0, FALLBACK),
    ("99999999999999999999999", False, 0, FALLBACK),
    (UNSET, False, 0, FALLBACK),
    (UNSET, True, 0, 1),
    ("3", False, 4, 4),
]


@pytest.mark.parametrize(
    "value, pin, n_threads, expected",
    POOL_SIZE_CASES,
    ids=[f"{v!r}{'-pinned' if p else ''}-n{n}" for v, p, n, _ in POOL_SIZE_CASES],
)
def test_pool_size(value, pin, n_threads, expected):
    if expected == FALLBACK:
        expected = cpus_allowed()
    run = subprocess.run(
        [sys.executable, "-c", POOL_SIZE_SCRIPT, "pin" if pin else "free", str(n_threads),
         str(expected)],
        env=child_env(MORVA_NUM_THREADS=value),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) == expected


HUGE_POOL_SCRIPT = r"""
import resource
import numpy as np
import _morva

rng = np.random.default_rng(2)
codes = rng.integers(0, 5, size=400, dtype=np.uint8).tobytes()
args = dict(pssms=[float(x) for x in rng.normal(size=5 * 30)], widths=[3] * 10,
            thresholds=[0.0] * 10, seq_codes=codes, seq_offsets=list(range(0, 401, 20)))
expected = _morva.scan_motifs_fwd(**args, n_threads=1)
# cap the address space, so that thread stacks run out after some hundreds of threads
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
try:
    best, hits = _morva.scan_motifs_fwd(**args, n_threads=100000)
except RuntimeError as error:
    print("error:", error)
else:
    assert best.tobytes() == expected[0].tobytes() and hits.tobytes() == expected[1].tobytes()
    print("ok")
"""


def test_huge_thread_count_fails_cleanly_when_threads_run_out():
    # Unlimited, 65535 threads would take the whole PID space of a shared machine; the capped
    # address space makes the system refuse threads early instead.
    run = subprocess.run(
        [sys.executable, "-c", HUGE_POOL_SCRIPT],
        env=child_env(OPENBLAS_NUM_THREADS="1"),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, (run.returncode, run.stderr)
    out = run.stdout.strip()
    assert out == "ok" or out.startswith("error: scan_motifs_fwd: thread pool: "), out
