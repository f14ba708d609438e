"""Benchmark family `dense`: the dense kernels under morva.randomized_svd (`morva._native`)
against NumPy/OpenBLAS on the same matrices, and the whole randomised SVD with them
(dense="ours") against the NumPy/LAPACK path (dense="lapack").

Inputs (fixed seeds): a Gaussian 1,000,000 x 74 matrix for the tall QR (74 = k 64 + 10
oversamples); for the last step, an orthonormal 200,000 x 74 basis Q and a 30,000 x 74
projection P (genes x width); the randomised SVD on the sparse-pass benchmark's zstd store of
60,000 cells x 30,000 genes (bench/svd.py), k = 64, 10 oversamples, 2 power iterations.

Ours: `tall_qr` (Householder leaves of 512 rows in parallel, a tree over their R factors,
explicit Q), `jacobi_svd`, `svd_from_projection` (QR of P, Jacobi SVD of R's transpose, the
two products, signs), all at n_threads=2. The peer: `numpy.linalg.qr` (reduced: dgeqrf +
dorgqr), `numpy.linalg.svd` and the `@` product of the NumPy path, on OpenBLAS with 2 threads.
"""

from __future__ import annotations

import contextlib
import sys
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
from morva import _native  # noqa: E402

K = 64
WIDTH = K + 10
N_POWER_ITER = 2
GENES = 30_000
# (rows of the QR, rows of Q in the last step, cells of the SVD store, repeats)
SIZES = {False: (1_000_000, 200_000, 60_000, 3), True: (200_000, 50_000, 20_000, 3)}
TITLE = "dense: the kernels between the passes of randomized_svd"


def blas_threads(n: int):
    """OpenBLAS limited to n threads for the block (threadpoolctl), if it is installed."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(n)


def inputs(quick: bool):
    n_qr, n_q, _, _ = SIZES[quick]
    rng = np.random.default_rng(20261213)
    tall = rng.standard_normal((n_qr, WIDTH))
    basis = np.linalg.qr(rng.standard_normal((n_q, WIDTH)))[0]
    projected = rng.standard_normal((GENES, WIDTH)) * np.geomspace(100.0, 1.0, WIDTH)
    small = np.ascontiguousarray(np.linalg.qr(projected)[1].T)
    return tall, np.ascontiguousarray(basis), projected, small


def numpy_finish(q, projected):
    u_small, s, vt = np.linalg.svd(projected.T, full_matrices=False)
    return q @ u_small[:, :K], s[:K], vt[:K]


def memory_probe(tool: str, quick: bool):
    tall, _, _, _ = inputs(quick)
    if tool == "morva-qr":
        return lambda: _native.tall_qr(tall, 2)
    return lambda: np.linalg.qr(tall)


def paper_note(flops_per_thread_second: float) -> str:
    """The leaf factorisations on the workers at 10 million cells, against the scale family's
    estimate of 307 s (8 s of passes, 15 s gathering X Q to the client, 75 s broadcasting Q to
    16 workers, 209 s of LAPACK on the client's one thread)."""
    cells, cores, qrs = 10_000_000, 256, 1 + N_POWER_ITER
    flops = 4.0 * cells * WIDTH * WIDTH
    on_client = qrs * flops / (2 * flops_per_thread_second)
    on_workers = qrs * flops / (cores * flops_per_thread_second)
    estimate = 8 + 75 + on_workers + 1  # passes, broadcasts of Q, leaves, the client's share
    return (
        "On paper, the leaf factorisations where the rows live, at 10 million cells on the "
        "scale family's cluster (16 workers of 16 threads, n_parts 32; its estimate: 307 s, of "
        "which 8 s passes, 15 s gathering the tall X Q to the client, 75 s broadcasting Q to the "
        "workers and 209 s of LAPACK on the client). The tree's leaves are fixed 512-row blocks "
        "of the output rows, so the worker that computes rows lo..hi of an X·B pass can factor "
        "every leaf inside them, and every node of the next levels whose rows all come from its "
        "own leaves, exactly as the client would: the same bits. Only the R factors of those "
        "subtrees (a few 74 x 74 matrices per part) and the rows of the at most two leaves cut "
        "by the part's bounds (under 1,024 rows) go to the client, which factors the top of "
        "the tree and sends each part its 74 x 74 blocks of the stacked Q; the worker "
        "applies its kept reflectors to them and holds its rows of Q. Measured here: "
        f"{flops_per_thread_second / 1e9:.1f} GFlop per thread-second for our tall QR. The "
        f"{qrs} tall QRs of an SVD (4 n w^2 flops each) then take about {on_workers:.1f} s "
        f"spread over {cores} worker threads, against {on_client:.0f} s for our kernels on a "
        "2-thread client (and the 209 s of LAPACK on one); the client keeps the top of the "
        "tree, the 30,000-gene QRs and the small SVD, under a second. The 15 s of gathers go "
        "as well, since X Q never travels. What stays is the broadcast of Q (75 s): an Xᵀ·Y "
        "part cut along the genes needs every cell's row of Q. Estimate: about "
        f"{estimate:.0f} s instead of 307 s. Cutting Xᵀ·Y by cells instead, each worker "
        "summing over its own rows and the "
        "partial sums added in a tree fixed by the row count (which changes the order of "
        "additions of the pass, so the local run would have to follow the same tree), would "
        "remove that too: about 10 s, the passes themselves."
    )


def run(quick: bool) -> dict:
    n_qr, n_q, n_cells, repeats = SIZES[quick]
    tall, basis, projected, small = inputs(quick)
    outputs = {}

    def keep(name, call):
        def wrapped():
            outputs[name] = call()
        return wrapped

    qr_ours, qr_numpy = f"morva tall_qr {n_qr:,d} x {WIDTH}", f"numpy qr {n_qr:,d} x {WIDTH}"
    svd_ours, svd_numpy = f"morva jacobi_svd {WIDTH} x {WIDTH}", f"numpy svd {WIDTH} x {WIDTH}"
    fin_ours = f"morva svd_from_projection ({GENES:,d} x {WIDTH}, Q {n_q:,d} rows)"
    fin_numpy = f"numpy svd + product ({GENES:,d} x {WIDTH}, Q {n_q:,d} rows)"
    qr_flops = 4.0 * n_qr * WIDTH * WIDTH
    with blas_threads(2):
        rows = common.interleaved_rows([
            (qr_ours, keep("qr-ours", lambda: _native.tall_qr(tall, 2)), qr_flops,
             "n_threads=2"),
            (qr_numpy, keep("qr-numpy", lambda: np.linalg.qr(tall)), qr_flops,
             "OpenBLAS, 2 threads"),
        ], repeats)
        rows += common.interleaved_rows([
            (svd_ours, keep("svd-ours", lambda: _native.jacobi_svd(small)), 1.0, "one thread"),
            (svd_numpy, keep("svd-numpy", lambda: np.linalg.svd(small)), 1.0,
             "OpenBLAS, 2 threads"),
            (fin_ours, keep("fin-ours", lambda: _native.svd_from_projection(
                basis, projected, K, 2)), 1.0, "n_threads=2"),
            (fin_numpy, keep("fin-numpy", lambda: numpy_finish(basis, projected)), 1.0,
             "OpenBLAS, 2 threads"),
        ], repeats + 2)
        store = str(sparse_pass_bench.ensure_store(n_cells, "zstd"))
        e2e = {dense: f"morva randomized_svd dense={dense!r} ({n_cells:,d} cells)"
               for dense in ("ours", "lapack")}
        rows += common.interleaved_rows([
            (e2e[dense], keep(f"e2e-{dense}", lambda d=dense: morva.randomized_svd(
                store, "counts", K, n_power_iter=N_POWER_ITER, n_threads=2, dense=d)),
             1.0, f"{2 + 2 * N_POWER_ITER} passes, n_threads=2")
            for dense in ("ours", "lapack")], max(repeats - 1, 2))

    times = {row["tool"]: row["seconds"] for row in rows}
    for row in rows:
        if row["tool"] in (qr_ours, qr_numpy):
            tool = "morva-qr" if row["tool"] == qr_ours else "numpy-qr"
            row["peak_rss_increase_mib"] = common.probe_in_child("dense", tool, quick)
    ratios = [
        {"name": "numpy / morva, tall QR", "value": times[qr_numpy] / times[qr_ours],
         "target": 1 / 1.5, "meaning": "NumPy's time over ours (target: ours within 1.5x)"},
        {"name": "numpy / morva, small SVD", "value": times[svd_numpy] / times[svd_ours],
         "target": 1 / 1.5, "meaning": "NumPy's time over ours (target: ours within 1.5x)"},
        {"name": "numpy / morva, last step", "value": times[fin_numpy] / times[fin_ours],
         "target": 1 / 1.5, "meaning": "NumPy's time over ours (target: ours within 1.5x)"},
        {"name": "lapack / ours, randomized_svd",
         "value": times[e2e["lapack"]] / times[e2e["ours"]],
         "target": 1 / 1.1, "meaning": "the NumPy path's time over ours (target: within 1.1x)"},
    ]

    q, r = outputs["qr-ours"]
    orthogonality = float(np.abs(q.T @ q - np.eye(WIDTH)).max())
    residual = float(np.linalg.norm(q @ r - tall) / np.linalg.norm(tall))
    s_ours, s_numpy = outputs["fin-ours"][1], outputs["fin-numpy"][1]
    s_e2e = outputs["e2e-ours"][1], outputs["e2e-lapack"][1]
    checks = [
        {"name": "tall QR: Q orthonormal, Q R = A",
         "ok": orthogonality < 1e-14 and residual < 1e-13,
         "detail": f"max |QᵀQ - I| = {orthogonality:.1e}, |QR - A| / |A| = {residual:.1e}"},
        {"name": "last step: singular values agree with LAPACK",
         "ok": bool(np.allclose(s_ours, s_numpy, rtol=1e-12, atol=0)),
         "detail": f"largest relative difference {np.max(np.abs(s_ours / s_numpy - 1)):.1e}"},
        {"name": "randomized_svd: ours and the NumPy path agree on the leading values",
         "ok": bool(np.allclose(s_e2e[0][:10], s_e2e[1][:10], rtol=1e-2)),
         "detail": "within 1%: the two draw different test matrices (our generator, NumPy's), "
                   "so with 2 power iterations on this flat spectrum they differ by the "
                   "approximation error itself; largest relative difference of the first 10: "
                   f"{np.max(np.abs(s_e2e[0][:10] / s_e2e[1][:10] - 1)):.1e}"},
        {"name": "tall QR: the same bytes at 1 thread",
         "ok": _native.tall_qr(tall, 1)[0].tobytes() == q.tobytes(), "detail": "n_threads 1 and 2"},
    ]
    qr_row = next(row for row in rows if row["tool"] == qr_ours)
    description = (
        f"Tall QR of a Gaussian {n_qr:,d} x {WIDTH} matrix (work counts 4 n w² flops); the SVD "
        f"of a {WIDTH} x {WIDTH} R factor; the last step of randomized_svd from a {GENES:,d} x "
        f"{WIDTH} projection and a {n_q:,d}-row basis; randomized_svd end to end on the "
        f"{n_cells:,d}-cell zstd store of the sparse-pass benchmark (k = {K}, 2 power "
        f"iterations), ours against the NumPy/LAPACK path. Median of {repeats} interleaved "
        "repeats (more for the short calls). OpenBLAS limited to 2 threads. The machine (2 "
        "cores) was shared with other jobs during the run: see CPU s per wall s, and read the "
        "ratios as rough.\n\n" + paper_note(qr_flops / (qr_row["seconds"] * qr_row["cores_busy"])))
    return {
        "family": "dense",
        "title": TITLE,
        "description": description,
        "unit": "flops/s (QR), calls/s (others)",
        "baseline": qr_numpy,
        "rows": rows,
        "ratios": ratios,
        "checks": checks,
    }
