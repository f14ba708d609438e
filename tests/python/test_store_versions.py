"""A pass over a store that another process rewrites while it runs reads exactly one committed
version of the matrix: its chunk list and every blob come from one read transaction.

The writer is a real second process using Python's sqlite3 in WAL mode (and, once, in rollback
mode), rewriting the whole matrix in one transaction per round, alternating two versions that
differ in every value and, in one case, in their chunking. Every pass must equal the pass over
one of the two versions to the bit.
"""

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _morva

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from child_process import child_env  # noqa: E402
from store_writer import random_counts, write_store  # noqa: E402

N_ROWS, N_COLS, K = 3000, 400, 4

# Rewrites the target store in one transaction per round, alternating the versions copied from
# the two template stores, until the stop file appears; prints the number of rounds. The pause
# after each round lets readers in: in rollback-journal mode a writer that never pauses holds
# them off most of the time.
REWRITER = textwrap.dedent("""
    import os, sqlite3, sys, time
    target, stop, journal, pause = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    versions = []
    for template in sys.argv[5:]:
        source = sqlite3.connect(template)
        versions.append([source.execute(f"SELECT * FROM {table}").fetchall()
                         for table in ("matrix_meta", "matrix_chunks", "matrix_csc_chunks")])
        source.close()
    conn = sqlite3.connect(target, isolation_level=None, timeout=600)
    conn.execute(f"PRAGMA journal_mode={journal}")
    print("ready", flush=True)
    rounds = 0
    while not os.path.exists(stop):
        rounds += 1
        conn.execute("BEGIN IMMEDIATE")
        for table, rows in zip(("matrix_meta", "matrix_chunks", "matrix_csc_chunks"),
                               versions[rounds % len(versions)]):
            conn.execute(f"DELETE FROM {table}")
            if rows:
                marks = ", ".join("?" * len(rows[0]))
                conn.executemany(f"INSERT INTO {table} VALUES ({marks})", rows)
        conn.execute("COMMIT")
        time.sleep(pause)
    print(rounds, flush=True)
""")


def template(path, seed, rows_per_chunk, cols_per_chunk):
    matrix = random_counts(N_ROWS, N_COLS, 0.03, seed=seed)
    write_store(path, "m", matrix, codec="zstd", rows_per_chunk=rows_per_chunk,
                cols_per_chunk=cols_per_chunk)
    return path


def one_pass(path, mode, layout):
    rng = np.random.default_rng(7)
    dense = rng.standard_normal((N_COLS if mode == "xb" else N_ROWS, K))
    return _morva.svd_pass(str(path), "m", mode, dense, np.arange(N_COLS, dtype=np.int32),
                           N_COLS, layout=layout, n_threads=2, batch_bytes=1 << 16)


PASSES = [("xb", "csr"), ("xty", "csr"), ("xb", "csc"), ("xty", "csc")]


@pytest.mark.parametrize(
    "journal, chunking",
    [("WAL", (50, 40, 50, 40)), ("WAL", (50, 40, 37, 23)), ("DELETE", (50, 40, 37, 23))],
    ids=["wal same chunking", "wal changed chunking", "rollback changed chunking"])
def test_every_pass_reads_one_committed_version(tmp_path, journal, chunking):
    versions = [template(tmp_path / "a.db", 1, *chunking[:2]),
                template(tmp_path / "b.db", 2, *chunking[2:])]
    expected = {p: [one_pass(v, *p).tobytes() for v in versions] for p in PASSES}
    assert all(a != b for a, b in expected.values())
    target = tmp_path / "target.db"
    shutil.copy(versions[0], target)
    stop = tmp_path / "stop"
    writer = subprocess.Popen(
        [sys.executable, "-c", REWRITER, str(target), str(stop), journal,
         "0" if journal == "WAL" else "0.02", *map(str, versions)],
        stdout=subprocess.PIPE, text=True, env=child_env())
    outcomes = []
    try:
        assert writer.stdout.readline().strip() == "ready"
        for n in range(80):
            mode, layout = PASSES[n % len(PASSES)]
            got = one_pass(target, mode, layout).tobytes()
            outcomes.append(expected[mode, layout].index(got) if got in expected[mode, layout]
                            else f"{mode} {layout}: a mix of versions")
    finally:
        stop.touch()
        rounds = int(writer.stdout.readline())
        assert writer.wait(timeout=120) == 0
    assert rounds > 0
    assert all(isinstance(o, int) for o in outcomes), outcomes
