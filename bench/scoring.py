"""Benchmark family `scoring`: gene-set scoring with control sets, _morva.score_complete against
the straightforward scipy path on the same control draws.

Inputs (fixed seed): a cells x 20,000 genes expression matrix with about 1,500 nonzeros per cell
(distinct random genes per cell, values log1p of 1 + Poisson(2) counts), a random 50-nearest-
neighbour table of genes, and two workloads with unit weights (so B's weights go to the kernel
as float32):

- G1: 20 gene sets of 50 genes, 1,000 control sets each (20,000 control columns);
- G2: one gene set of 1,000 genes with 1,000 control sets.

The scipy path draws the same control genes (the MMIX generator restarted per set, vectorised
here), builds B as a scipy CSR matrix, forms A @ B, reshapes it to (cells, sets, controls),
takes the mean and compares with the observed score A @ W. It holds the product A @ B, whose
rows are nearly dense, so on the full-size G1 it runs on the first cells only (and ours on the
same cells for the ratio); ours also runs on every cell. Throughput counts cells scored per
second; "ns per update" is wall time per accumulator update (one B weight times one A value).
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import common

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from scoring_reference import score_reference  # noqa: E402

SEED = 20250101
N_GENES = 20_000
NNZ_PER_CELL = 1_500
KNN_K = 50
N_CTRL = 1_000
ROW_BLOCK = 1_000
RANDOM_SEED = 12345  # the sampling generator's seed
MMIX_MULTIPLIER = np.uint64(6364136223846793005)
MMIX_INCREMENT = np.uint64(1442695040888963407)
SIZES = {
    # (cells, cells of the scipy path on G1, on G2, repeats)
    False: (50_000, 2_500, 50_000, 3),
    True: (5_000, 1_000, 5_000, 3),
}
TITLE = "scoring: gene-set scores with 1,000 control sets"


@dataclass
class Matrix:
    data: np.ndarray
    indices: np.ndarray
    indptr: np.ndarray
    n_rows: int

    def head(self, n: int) -> "Matrix":
        end = int(self.indptr[n])
        return Matrix(self.data[:end], self.indices[:end], self.indptr[: n + 1], n)

    def scipy(self) -> sp.csr_matrix:
        return sp.csr_matrix((self.data, self.indices, self.indptr), shape=(self.n_rows, N_GENES))


@dataclass
class GeneSets:
    name: str
    flat: np.ndarray
    offsets: np.ndarray
    weights: np.ndarray

    @property
    def n_sets(self) -> int:
        return len(self.offsets) - 1


def expression_block(block: int) -> tuple:
    """Rows of one block: distinct sorted genes per cell, the first NNZ_PER_CELL of a draw."""
    rng = np.random.default_rng([SEED, block])
    draws = np.sort(rng.integers(0, N_GENES, size=(ROW_BLOCK, NNZ_PER_CELL + 200)), axis=1)
    distinct = np.ones(draws.shape, dtype=bool)
    distinct[:, 1:] = draws[:, 1:] != draws[:, :-1]
    keep = distinct & (np.cumsum(distinct, axis=1) <= NNZ_PER_CELL)
    indices = draws[keep].astype(np.int32)
    counts = keep.sum(axis=1)
    values = np.log1p(1.0 + rng.poisson(2.0, size=indices.size))
    return values, indices, counts


def expression(n_cells: int) -> Matrix:
    blocks = [expression_block(b) for b in range((n_cells + ROW_BLOCK - 1) // ROW_BLOCK)]
    data = np.concatenate([b[0] for b in blocks])
    indices = np.concatenate([b[1] for b in blocks])
    counts = np.concatenate([b[2] for b in blocks])[:n_cells]
    indptr = np.zeros(n_cells + 1, dtype=np.int64)
    np.cumsum(counts, out=indptr[1:])
    end = int(indptr[-1])
    return Matrix(data[:end], indices[:end], indptr.astype(np.int32), n_cells)


def neighbours() -> np.ndarray:
    rng = np.random.default_rng([SEED, 10**6])
    return rng.integers(0, N_GENES, size=N_GENES * KNN_K, dtype=np.int64)


def gene_sets(name: str, n_sets: int, size: int) -> GeneSets:
    rng = np.random.default_rng([SEED, 2 * 10**6 + n_sets])
    flat = np.concatenate([rng.choice(N_GENES, size=size, replace=False) for _ in range(n_sets)])
    offsets = np.arange(n_sets + 1, dtype=np.int32) * size
    return GeneSets(name, flat.astype(np.int32), offsets, np.ones(flat.size))


@dataclass
class Workload:
    a: Matrix
    knn: np.ndarray
    sets: dict
    peer_cells: dict
    repeats: int


def prepare(quick: bool, n_cells: int | None = None) -> Workload:
    cells, g1_cells, g2_cells, repeats = SIZES[quick]
    return Workload(
        a=expression(cells if n_cells is None else n_cells),
        knn=neighbours(),
        sets={"G1": gene_sets("G1", 20, 50), "G2": gene_sets("G2", 1, 1000)},
        peer_cells={"G1": g1_cells, "G2": g2_cells},
        repeats=repeats,
    )


# --- the tools --------------------------------------------------------------------------------


def morva_score(a: Matrix, knn: np.ndarray, gs: GeneSets, n_threads: int,
                compute_pvalues: bool = True):
    import _morva

    return _morva.score_complete(a.data, a.indices, a.indptr, a.n_rows, N_GENES, knn, KNN_K,
                                 gs.flat, gs.offsets, gs.weights, gs.offsets, N_CTRL,
                                 RANDOM_SEED, 64, n_threads, compute_pvalues)


def mmix_outputs(seed: int, count: int) -> np.ndarray:
    """The generator's first `count` outputs, vectorised: state_n = a^n seed + c (1 + a + ...
    + a^(n-1)), every product and sum modulo 2^64 (NumPy's uint64 arithmetic wraps)."""
    powers = np.cumprod(np.full(count, MMIX_MULTIPLIER, dtype=np.uint64))  # a^1 .. a^n
    geometric = np.cumsum(np.concatenate([[np.uint64(1)], powers[:-1]]))  # 1 + ... + a^(n-1)
    with np.errstate(over="ignore"):
        states = powers * np.uint64(seed) + MMIX_INCREMENT * geometric
    return states >> np.uint64(33)


def scipy_control_matrix(knn: np.ndarray, gs: GeneSets) -> sp.csr_matrix:
    genes, columns, weights = [], [], []
    for s in range(gs.n_sets):
        lo, hi = gs.offsets[s], gs.offsets[s + 1]
        size = hi - lo
        r = mmix_outputs(RANDOM_SEED, size * N_CTRL) % np.uint64(KNN_K)
        set_genes = np.tile(gs.flat[lo:hi].astype(np.int64), N_CTRL)
        genes.append(knn[set_genes * KNN_K + r.astype(np.int64)])
        columns.append(s * N_CTRL + np.repeat(np.arange(N_CTRL), size))
        weights.append(np.tile(gs.weights[lo:hi], N_CTRL))
    return sp.csr_matrix((np.concatenate(weights), (np.concatenate(genes),
                                                    np.concatenate(columns))),
                         shape=(N_GENES, gs.n_sets * N_CTRL))


def scipy_score(a: Matrix, knn: np.ndarray, gs: GeneSets):
    """(scores, observed, norm, pvalues) by the plain sparse-matrix route."""
    matrix = a.scipy()
    b = scipy_control_matrix(knn, gs)
    query = sp.csr_matrix((gs.weights, (gs.flat, np.repeat(np.arange(gs.n_sets),
                                                           np.diff(gs.offsets)))),
                          shape=(N_GENES, gs.n_sets))
    observed = (matrix @ query).toarray()
    controls = (matrix @ b).toarray().reshape(a.n_rows, gs.n_sets, N_CTRL)
    means = controls.mean(axis=2)
    pvalues = ((observed[:, :, None] <= controls).sum(axis=2) + 1.0) / (N_CTRL + 1.0)
    norm = np.array([(gs.offsets[s + 1] - gs.offsets[s]) *
                     np.median(gs.weights[gs.offsets[s]:gs.offsets[s + 1]])
                     for s in range(gs.n_sets)])
    scores = observed / norm - means / norm
    return scores.ravel(), observed.ravel(), norm, pvalues.ravel()


def accumulator_updates(a: Matrix, knn: np.ndarray, gs: GeneSets) -> float:
    """Sum over A's entries of the length of B's row for the entry's gene."""
    b_row_lengths = np.zeros(N_GENES)
    for s in range(gs.n_sets):  # entries of B before duplicates are summed
        lo, hi = gs.offsets[s], gs.offsets[s + 1]
        r = mmix_outputs(RANDOM_SEED, (hi - lo) * N_CTRL) % np.uint64(KNN_K)
        drawn = knn[np.tile(gs.flat[lo:hi].astype(np.int64), N_CTRL) * KNN_K + r.astype(np.int64)]
        b_row_lengths += np.bincount(drawn, minlength=N_GENES)
    return float(np.bincount(a.indices, minlength=N_GENES) @ b_row_lengths)


def release_free_memory() -> None:
    """Hands the heap's free pages back to the system, so that a call's peak counts what it
    allocates rather than reusing pages the workload's generation left resident."""
    import ctypes
    import gc

    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def memory_probe(tool: str, quick: bool):
    _, workload_name, what = tool.split("-", 2)  # e.g. "probe-G1-morva2"
    wl = prepare(quick, n_cells=SIZES[quick][1 if workload_name == "G1" else 2])
    gs = wl.sets[workload_name]
    release_free_memory()
    if what == "morva2":
        return lambda: morva_score(wl.a, wl.knn, gs, 2)
    if what == "scipy":
        return lambda: scipy_score(wl.a, wl.knn, gs)
    raise ValueError(f"unknown tool {tool}")


# --- checks ---------------------------------------------------------------------------------


def check_against_scipy(gs: GeneSets, a: Matrix, knn: np.ndarray, ours, peer) -> dict:
    name = gs.name
    scores, observed, norm, pvalues = ours
    p_scores, p_observed, p_norm, p_pvalues = peer
    close = (np.allclose(observed, p_observed, rtol=1e-12, atol=1e-9)
             and np.array_equal(norm, p_norm)
             and np.allclose(scores, p_scores, rtol=1e-9, atol=1e-9))
    # scipy adds in another order, so a control score that ties the observed one may land on
    # either side of it there: p-values are compared where they cannot be affected by that.
    differ = np.flatnonzero(pvalues != p_pvalues)
    unexplained = 0
    if differ.size:
        n_sets = norm.size
        cells = differ // n_sets
        controls = (a.scipy()[cells] @ scipy_control_matrix(knn, gs)).toarray().reshape(
            cells.size, n_sets, N_CTRL)
        for k, i in enumerate(differ):
            near = np.abs(controls[k, i % n_sets] - observed[i]) <= 1e-9 * (1 + abs(observed[i]))
            unexplained += not near.any()
    return {
        "name": f"{name}: morva agrees with the scipy path",
        "ok": bool(close) and unexplained == 0,
        "detail": f"observed within 1e-12, scores within 1e-9, norms equal: {close}; p-values "
                  f"equal for {pvalues.size - differ.size} of {pvalues.size}, the others all at "
                  f"a control score within 1e-9 of the observed one ({unexplained} not)",
    }


def check_reference(wl: Workload, gs: GeneSets, ours, n_cells: int) -> dict:
    a = wl.a.head(n_cells)
    ref = score_reference(a.data, a.indices, a.indptr, n_cells, N_GENES, wl.knn, KNN_K, gs.flat,
                          gs.offsets, gs.weights, N_CTRL, RANDOM_SEED, True)
    per_cell = n_cells * gs.n_sets
    got = (ours[0][:per_cell], ours[1][:per_cell], ours[2], ours[3][:per_cell])
    same = all(np.asarray(g).tobytes() == np.asarray(r).tobytes() for g, r in zip(got, ref))
    return {"name": f"{gs.name}: morva equals the NumPy reference bit for bit", "ok": same,
            "detail": f"scores, observed, norm and p-values of the first {n_cells} cells"}


# --- the family run --------------------------------------------------------------------------


def run(quick: bool) -> dict:
    wl = prepare(quick)
    rows, ratios, checks = [], [], []
    updates = {}
    per_update = {}
    for name, gs in wl.sets.items():
        outputs = {}

        def keep(key, call):
            def wrapped():
                outputs[key] = call()
            return wrapped

        updates[name] = accumulator_updates(wl.a, wl.knn, gs)
        runs = [(f"{name} morva n_threads={k}",
                 keep(k, lambda k=k: morva_score(wl.a, wl.knn, gs, k)), wl.a.n_rows,
                 f"all {wl.a.n_rows} cells; {updates[name]:.3g} accumulator updates")
                for k in (1, 2)]
        rows += common.interleaved_rows(runs, wl.repeats)
        for row, k in zip(rows[-2:], (1, 2)):
            per_update[(name, k)] = row["seconds"] / updates[name] * 1e9
            row["note"] += f"; {per_update[(name, k)]:.2f} ns per update (wall)"
        same = all(x.tobytes() == y.tobytes() for x, y in zip(outputs[1], outputs[2]))
        checks.append({"name": f"{name}: identical bytes for n_threads 1 and 2", "ok": same,
                       "detail": "scores, observed, norm and p-values"})
        checks.append(check_reference(wl, gs, outputs[1], 20 if name == "G1" else 5))

        cells = min(wl.peer_cells[name], wl.a.n_rows)
        head = wl.a.head(cells)
        peer_runs = [(f"{name} morva n_threads=2 ({cells} cells)",
                      keep("head", lambda: morva_score(head, wl.knn, gs, 2)), cells,
                      "the scipy path's cells"),
                     (f"{name} scipy path ({cells} cells)",
                      keep("scipy", lambda: scipy_score(head, wl.knn, gs)), cells,
                      "build B, A @ B, reshape, mean, compare")]
        rows += common.interleaved_rows(peer_runs, wl.repeats)
        checks.append(check_against_scipy(gs, head, wl.knn, outputs["head"],
                                          outputs["scipy"]))
        for row, what in zip(rows[-2:], ("morva2", "scipy")):
            row["peak_rss_increase_mib"] = common.probe_in_child("scoring",
                                                                 f"probe-{name}-{what}", quick)
        ours, peer = rows[-2], rows[-1]
        ratios.append({"name": f"{name}: morva n_threads=2 / scipy path, speed",
                       "value": ours["throughput"] / peer["throughput"], "target": 5,
                       "meaning": f"cells per second on the same {cells} cells"})
        if ours["peak_rss_increase_mib"] and peer["peak_rss_increase_mib"]:
            ratios.append({"name": f"{name}: scipy path / morva n_threads=2, peak RSS",
                           "value": peer["peak_rss_increase_mib"] / ours["peak_rss_increase_mib"],
                           "target": 5, "meaning": "peak resident-set increase of one call"})
        ratios.append({"name": f"{name}: morva n_threads=2 / n_threads=1, speed",
                       "value": per_update[(name, 1)] / per_update[(name, 2)], "target": None,
                       "meaning": "parallel speed-up on a machine shared with other jobs"})

    cells = wl.a.n_rows
    description = (
        f"{cells} cells x {N_GENES} genes, {wl.a.data.size / cells:.0f} nonzeros per cell "
        f"(seed {SEED}); random {KNN_K}-neighbour gene table; unit weights; {N_CTRL} control "
        f"sets per gene set; random_seed {RANDOM_SEED}, chunk_size 64, p-values on. G1: 20 sets "
        f"of 50 genes; G2: one set of 1,000 genes. Median of {wl.repeats} repeats, the two "
        f"tools of each comparison taking turns. The scipy path holds the nearly dense product "
        f"A @ B, so on G1 it runs on the first {wl.peer_cells['G1']} cells; ours is timed both on "
        f"those cells and on all of them. Ns per update: wall time of the whole call divided by "
        f"the accumulator updates (B entries met by A's entries). The machine was shared with "
        f"other jobs. scanpy's score_genes is not run: it pulls numba, pandas and anndata, heavy "
        f"for this machine."
    )
    return {
        "family": "scoring",
        "title": TITLE,
        "description": description,
        "unit": "cells/s",
        "baseline": "G1 morva n_threads=1",
        "rows": rows,
        "ratios": ratios,
        "checks": checks,
    }
