"""Benchmark family `scale`: morva.randomized_svd over a chunked store, in one process against
a Dask LocalCluster of two single-thread worker processes, with the result identical to the bit.

Input: a count matrix and zstd store of the sparse-pass benchmark (bench/svd.py: cells x 30,000
genes, about 500 non-zero float32 counts per cell, row chunks of 1000 cells and column chunks
of 150 genes), k = 64, 10 oversamples, 2 power iterations: six passes over the store.

Ours, locally: `randomized_svd(..., client=None, n_threads=2)`, each pass one `svd_pass` call
in the layout the extension picks itself ("auto": row chunks for this tall matrix). On the
cluster: `n_parts` 2, 4 and 8, each pass cut into parts along its output rows; "xb" parts read
row chunks, "xty" parts column chunks, so that no chunk is read by two parts. Chunks and bytes
read are counted from the plan (the chunks whose range meets a part's rows, which are the ones
the pass reads: the extension drops every other chunk before reading) and the stored blob
sizes; which worker ran which part comes from Dask's task stream.
"""

from __future__ import annotations

import os
import sqlite3
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import common
import svd as sparse_pass_bench

ROOT = Path(__file__).resolve().parents[1]
try:
    import morva
except ImportError:  # PYTHONPATH holds only the extension's build directory
    sys.path.insert(0, str(ROOT / "python"))
    import morva
from morva._parts import plan_pass  # noqa: E402
from morva._passes import LocalPasses  # noqa: E402
from morva._svd import run_randomized_svd  # noqa: E402
from morva._store import store_facts  # noqa: E402

K = 64
N_OVERSAMPLES = 10
N_POWER_ITER = 2
N_PASSES = 2 + 2 * N_POWER_ITER
PARTS = (2, 4, 8)
# (cells, repeats). The full size is the sparse-pass benchmark's middle store (60,000 cells,
# 31M entries): its largest (200,000 cells) took more than half an hour for the twelve SVDs on
# the shared 2-core machine.
SIZES = {False: (60_000, 2), True: (20_000, 2)}
TITLE = "scale: randomized_svd in one process and on a two-worker Dask cluster"

BLOB_SIZES = {
    "csr": "SELECT row_start, row_end, length(data_blob) + length(indices_blob) + "
           "length(indptr_blob) FROM matrix_chunks WHERE matrix_name = ? ORDER BY chunk_idx",
    "csc": "SELECT col_start, col_end, length(data_blob) + length(indices_blob) + "
           "length(indptr_blob) FROM matrix_csc_chunks WHERE matrix_name = ? ORDER BY chunk_idx",
}


def chunk_table(path: Path, layout: str) -> np.ndarray:
    """(start, end, stored bytes) of every chunk of one layout."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as conn:
        rows = conn.execute(BLOB_SIZES[layout], ("counts",)).fetchall()
    return np.asarray(rows, dtype=np.int64).reshape(-1, 3)


def read_by_part(table: np.ndarray, bounds, aligned: bool):
    """(chunks, bytes) each part reads: the chunks meeting its rows, or all when the layout
    is not cut along the pass's output."""
    out = []
    for lo, hi in bounds:
        hit = (table[:, 0] < hi) & (table[:, 1] > lo) if aligned else np.ones(len(table), bool)
        out.append((int(hit.sum()), int(table[hit, 2].sum())))
    return out


def n_nonzero(path: Path) -> int:
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as conn:
        return int(conn.execute("SELECT SUM(n_nonzero) FROM matrix_chunks").fetchone()[0])


def memory_probe(tool: str, quick: bool):
    n_rows = SIZES[quick][0]
    path = str(sparse_pass_bench.ensure_store(n_rows, "zstd"))
    return lambda: morva.randomized_svd(path, "counts", K, n_power_iter=N_POWER_ITER,
                                        n_threads=2)


def client_linear_algebra_seconds(n_rows: int, n_cols: int) -> tuple[float, float]:
    """The client's share of one SVD without any pass, on random matrices of the same shapes
    (median of 3), on one BLAS thread (a multi-threaded BLAS on a shared 2-core machine
    measures the contention): (seconds on the n_rows-tall matrices: the QR factorisations of
    X Q and the final product, which grow with the cells; seconds on the n_cols-tall ones:
    the QR factorisations of X.T Q and the small SVD, which do not)."""
    rng = np.random.default_rng(0)
    width = K + N_OVERSAMPLES
    tall, wide = rng.standard_normal((n_rows, width)), rng.standard_normal((n_cols, width))
    small = rng.standard_normal((width, width))

    def on_tall():
        for _ in range(N_POWER_ITER + 1):
            np.linalg.qr(tall)
        return tall @ small

    def on_wide():
        for _ in range(N_POWER_ITER):
            np.linalg.qr(wide)
        return np.linalg.svd(wide.T, full_matrices=False)

    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return common.median_time(on_tall, 3)[0], common.median_time(on_wide, 3)[0]
    with threadpool_limits(1):
        return common.median_time(on_tall, 3)[0], common.median_time(on_wide, 3)[0]


def per_task_overhead(client) -> float:
    """Seconds each extra part adds to an SVD when the parts do next to nothing: an SVD of a
    tiny store with 8 parts per pass against 2 (median of 3 each), per extra part."""
    import tempfile

    sys.path.insert(0, str(ROOT / "tests" / "support"))
    from store_writer import random_counts, write_store

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "tiny.db")
        write_store(path, "counts", random_counts(2000, 400, 0.02, seed=1), rows_per_chunk=50,
                    cols_per_chunk=10)
        seconds = {}
        for n_parts in (2, 8):
            call = lambda p=n_parts: morva.randomized_svd(  # noqa: E731
                path, "counts", K, n_power_iter=N_POWER_ITER, client=client, n_parts=p)
            seconds[n_parts] = common.median_time(call, 3)[0]
    return (seconds[8] - seconds[2]) / ((8 - 2) * N_PASSES)


def run(quick: bool) -> dict:
    from distributed import Client, LocalCluster, get_task_stream

    n_rows, repeats = SIZES[quick]
    path = sparse_pass_bench.ensure_store(n_rows, "zstd")
    nnz = n_nonzero(path)
    work = float(nnz) * N_PASSES
    facts = store_facts(str(path), "counts", with_ranges=True)
    tables = {layout: chunk_table(path, layout) for layout in ("csr", "csc")}
    results = {}

    def keep(name, call):
        def wrapped():
            results[name] = call()
        return wrapped

    local_tool = "morva local, n_threads=2"
    runs = [(local_tool,
             keep("local", lambda: morva.randomized_svd(
                 str(path), "counts", K, n_power_iter=N_POWER_ITER, n_threads=2)),
             work, f"{N_PASSES} passes, one call each, layout auto ({facts.auto_layout})")]
    # The same local run reading each pass in the layout the cluster's parts read: the gap
    # between the two local rows is the layouts' speed, the rest the price of the scheduler.
    pinned_tool = "morva local, n_threads=2, parts' layouts"

    def pinned():
        passes = LocalPasses(str(path), "counts", None, None, 1e4, 2,
                             layouts={"xb": plan_pass(facts, "xb", 1).layout,
                                      "xty": plan_pass(facts, "xty", 1).layout})
        return run_randomized_svd(passes, K, N_OVERSAMPLES, N_POWER_ITER, 0, False)

    runs.append((pinned_tool, keep("pinned", pinned), work,
                 "xb on row chunks, xty on column chunks, as the parts read them"))
    env_path = os.pathsep.join([str(Path(morva.__file__).parents[1])]
                               + [p for p in [os.environ.get("PYTHONPATH")] if p])
    os.environ["PYTHONPATH"] = env_path  # the workers import morva and _morva from here
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0", silence_logs=40) as cluster, \
            Client(cluster) as client:
        for n_parts in PARTS:
            runs.append((f"morva cluster 2x1, n_parts={n_parts}",
                         keep(f"cluster-{n_parts}", lambda p=n_parts: morva.randomized_svd(
                             str(path), "counts", K, n_power_iter=N_POWER_ITER,
                             client=client, n_parts=p)),
                         work, "parts: xb on row chunks, xty on column chunks; "
                               "CPU s per wall s counts the client process only"))
        with get_task_stream(client) as stream:
            rows = common.interleaved_rows(runs, repeats)
        tasks = stream.data
        workers = sorted(client.nthreads())
        per_task = per_task_overhead(client)
    linalg_seconds = client_linear_algebra_seconds(facts.n_rows, facts.n_cols)

    times = {row["tool"]: row["seconds"] for row in rows}
    local_seconds = times[local_tool]
    checks, ratios = [], []
    for n_parts in PARTS:
        same = all(a.tobytes() == b.tobytes()
                   for a, b in zip(results["local"], results[f"cluster-{n_parts}"]))
        checks.append({"name": f"cluster n_parts={n_parts} gives the local (u, s, vt)",
                       "ok": same, "detail": "byte-identical" if same else "DIFFERENT BYTES"})

    # Chunks and bytes read per pass. A one-call pass reads every chunk of its layout once; the
    # parts of a pass must not read more than that in the same layout.
    local_layout = facts.auto_layout
    local_read = (len(tables[local_layout]), int(tables[local_layout][:, 2].sum()))
    per_worker_lines, read_lines = [], []
    for n_parts in PARTS:
        plans = {mode: plan_pass(facts, mode, n_parts) for mode in ("xb", "xty")}
        parts_read = {mode: read_by_part(tables[plan.layout], plan.bounds, plan.aligned)
                      for mode, plan in plans.items()}
        for mode in ("xb", "xty"):
            layout = plans[mode].layout
            chunks = sum(c for c, _ in parts_read[mode])
            size = sum(b for _, b in parts_read[mode])
            one_call = len(tables[layout])
            read_lines.append(
                f"| {n_parts} | {mode} | {layout} | {len(plans[mode].bounds)} | {chunks} | "
                f"{one_call} | {size / 2**20:.0f} | {local_read[0]} ({local_layout}) | "
                f"{local_read[1] / 2**20:.0f} |")
            ratios.append({"name": f"one-call / all-parts chunks read, {mode}, n_parts={n_parts}",
                           "value": one_call / chunks, "target": 1 / 1.05,
                           "meaning": f"chunks a one-call pass reads in the parts' layout "
                                      f"({layout}) over those all parts of the pass read "
                                      "(target: parts read at most 1.05x)"})
        # Per worker, over the last repeat's whole SVD: parts run, chunks and bytes read.
        last = last_call_token(tasks, len(plans["xb"].bounds) + len(plans["xty"].bounds))
        by_worker = {w: [0, 0, 0, 0.0] for w in workers}
        for task in tasks:
            key = str(task["key"])
            if key_token(key) != last.get(n_parts) or "-part" not in key:
                continue
            mode, part = key.rsplit("-", 2)[-2], int(key.rsplit("part", 1)[1])
            chunks, size = parts_read[mode][part]
            record = by_worker.setdefault(task["worker"], [0, 0, 0, 0.0])
            record[0] += 1
            record[1] += chunks
            record[2] += size
            record[3] += sum(s["stop"] - s["start"] for s in task["startstops"]
                             if s["action"] == "compute")
        for worker, (n_tasks, chunks, size, busy) in sorted(by_worker.items()):
            per_worker_lines.append(f"| {n_parts} | {worker} | {n_tasks} | {chunks} | "
                                    f"{size / 2**20:.0f} | {busy:.1f} |")

    same = all(a.tobytes() == b.tobytes() for a, b in zip(results["local"], results["pinned"]))
    checks.append({"name": "local run in the parts' layouts gives the local (u, s, vt)",
                   "ok": same, "detail": "byte-identical" if same else "DIFFERENT BYTES"})
    for n_parts in PARTS:
        ratios.append({"name": f"local in the parts' layouts / cluster time, n_parts={n_parts}",
                       "value": times[pinned_tool] / times[f"morva cluster 2x1, n_parts={n_parts}"],
                       "target": None,
                       "meaning": "the price of the scheduler alone: both read the same chunks"})
    for n_parts in PARTS:
        ratios.append({"name": f"local / cluster time, n_parts={n_parts}",
                       "value": local_seconds / times[f"morva cluster 2x1, n_parts={n_parts}"],
                       "target": 1 / 1.25,
                       "meaning": "local time (2 threads) over the cluster's (2 workers x 1 "
                                  "thread); target: the cluster at most 1.25x the local time"})

    compute_seconds = [sum(s["stop"] - s["start"] for s in task["startstops"]
                           if s["action"] == "compute")
                       for task in tasks if "-part" in str(task["key"])]
    n_calls = len(PARTS) * (repeats + 1)  # every cluster call ran under the task stream
    per_entry_ns = sum(compute_seconds) / (n_calls * work) * 1e9
    estimate = paper_estimate(per_entry_ns, per_task, linalg_seconds, nnz, facts.n_rows)
    description = (
        f"{facts.n_rows:,d} cells x {facts.n_cols:,d} genes, {nnz / 1e6:.0f}M stored entries "
        f"(the sparse-pass benchmark's zstd store, {path.name}); k = {K}, {N_OVERSAMPLES} "
        f"oversamples, {N_POWER_ITER} power iterations = {N_PASSES} passes. Median of "
        f"{repeats} interleaved repeats after one warm-up each; throughput counts stored "
        "entries times passes per second. The cluster is a LocalCluster of 2 worker processes "
        "x 1 thread on the same 2-core machine, where the client and the scheduler share the "
        "two cores with the workers. Chunks and bytes read are counted from the parts' plan (chunks whose range meets "
        "a part's rows; the pass drops every other chunk before reading) and the stored blob "
        "sizes, not measured by the extension, which reports no such count.\n\n"
        "Chunks and bytes read per pass:\n\n"
        "| n_parts | pass | parts' layout | parts | chunks read by all parts | chunks a one-call "
        "pass reads in that layout | MiB read by all parts | chunks read by the local run "
        "(its layout) | MiB read by the local run |\n|---:|---|---|---:|---:|---:|---:|---:|"
        "---:|\n" + "\n".join(read_lines) + "\n\n"
        "Per worker, over one whole SVD (the last repeat): parts run, chunks and MiB read, "
        "seconds computing:\n\n| n_parts | worker | parts | chunks | MiB | compute s |\n"
        "|---:|---|---:|---:|---:|---:|\n" + "\n".join(per_worker_lines) + "\n\n" + estimate
    )
    return {
        "family": "scale",
        "title": TITLE,
        "description": description,
        "unit": "stored entries x passes/s",
        "baseline": local_tool,
        "rows": rows,
        "ratios": ratios,
        "checks": checks,
    }


def key_token(key) -> str:
    """The per-call token in a part's task key (morva-svd-<token>-<n>-<mode>-part<i>)."""
    parts = str(key).split("-")
    return parts[2] if len(parts) > 3 and parts[0] == "morva" else ""


def last_call_token(tasks, parts_per_pair):
    """For each n_parts, the token of the last call that ran that many parts per xb+xty pair
    (the calls of different n_parts are told apart by their part counts)."""
    counts, order = {}, []
    for task in tasks:
        token = key_token(task["key"])
        if token and "-part" in str(task["key"]):
            if token not in counts:
                order.append(token)
            counts[token] = counts.get(token, 0) + 1
    last = {}
    for token in order:
        per_pair = counts[token] // (N_PASSES // 2)
        last[per_pair // 2] = token  # xb and xty passes have the same part count here
    return last


def paper_estimate(per_entry_ns, per_task, linalg_seconds, nnz, n_rows) -> str:
    """The expected time of the same SVD for 10 million cells on 16 machines."""
    cells, machines, cores = 10_000_000, 16, 16
    entries = nnz / n_rows * cells
    compute = entries * N_PASSES * per_entry_ns * 1e-9 / (machines * cores)
    n_parts = 2 * machines
    overhead = N_PASSES * n_parts * max(per_task, 0.0) / machines
    dense_gib = cells * (K + N_OVERSAMPLES) * 8 / 2**30
    # Every "xb" pass's output comes back to the client, and the Q of every "xty" pass goes
    # out to every worker (Dask sends it to one and replicates worker to worker: about
    # log2(16) = 4 rounds), over 10 Gbit/s links (about 1.1 GiB/s).
    link = 1.1
    half = N_PASSES // 2
    network = half * dense_gib / link + half * (1 + 4) * dense_gib / link
    linalg = linalg_seconds[0] * cells / n_rows + linalg_seconds[1]
    total = compute + overhead + network + linalg
    return (
        "On paper, 10 million cells (same genes and density: "
        f"{entries / 1e9:.1f} G stored entries per pass) on 16 machines of {cores} cores, one "
        f"worker each with {cores} threads, n_parts 32, the same k and iterations:\n\n"
        f"- per-entry cost measured here: {per_entry_ns:.0f} thread-ns per stored entry and "
        "pass (the workers' compute time over every part they ran, one thread each, on this "
        f"shared machine); {compute:.0f} s of passes if they spread evenly over "
        f"{machines * cores} cores;\n"
        f"- per-task overhead measured here: {per_task * 1e3:.0f} ms per extra part (an SVD of "
        f"a tiny store with 8 parts per pass against 2); {overhead:.1f} s for {N_PASSES} passes "
        f"x {n_parts} parts over {machines} workers;\n"
        f"- the dense matrices: Q and X Q are {dense_gib:.1f} GiB each (10 M x "
        f"{K + N_OVERSAMPLES} float64); {half} gathers to the client and {half} broadcasts to "
        f"16 workers at 10 Gbit/s: about {network:.0f} s;\n"
        f"- the client's QR factorisations and small SVD, from the {linalg_seconds[0]:.2f} s "
        f"(on matrices as tall as the cells, scaled linearly) and {linalg_seconds[1]:.2f} s (as "
        f"tall as the genes) they take here on one BLAS thread: about {linalg:.0f} s.\n\n"
        f"Expected: about {total:.0f} s, of which the passes are {compute + overhead:.0f} s: at "
        "this scale the tall dense matrices that go to and from the client for every QR cost "
        "more than reading the store."
    )
