"""An analyst's day, morva against scanpy on the same generated count matrix with cell types:
writing the store from an .h5ad, PCA out of core against scanpy's in-memory pipeline, Leiden
against ``sc.tl.leiden(flavor="igraph")`` and 20 gene-set scores in one call against 20 calls
of ``sc.tl.score_genes``.

The inputs are written once to a scratch folder (``MORVA_BENCH_SC_DIR``, default under /tmp),
so that the memory probes, each in a fresh process, start from the same files.
"""

from __future__ import annotations

import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import common

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from sc_data import clustered_counts  # noqa: E402

# (cells, genes) per mode. The 200,000 x 20,000 does not fit the time of a run on the
# shared two-core machine; the report states the size used.
SIZES = {False: (50_000, 10_000), True: (8_000, 2_000)}
N_TYPES = 15
N_SETS = 20
SET_SIZE = 50
N_HVG = 2000  # at most a quarter of the genes (the quick size has 2,000)
N_COMPS = 50


def scratch(quick: bool) -> Path:
    root = Path(os.environ.get("MORVA_BENCH_SC_DIR", "/tmp/morva-bench-sc"))
    folder = root / ("quick" if quick else "full")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def inputs(quick: bool) -> dict:
    """The .h5ad of counts (made once), and the paths the tools use."""
    import anndata

    folder = scratch(quick)
    n_cells, n_genes = SIZES[quick]
    h5ad = folder / "counts.h5ad"
    if not h5ad.exists():
        counts, types = clustered_counts(n_cells, n_genes, n_types=N_TYPES, seed=0)
        adata = anndata.AnnData(counts)
        adata.obs_names = [f"c{i}" for i in range(n_cells)]
        adata.var_names = [f"g{j}" for j in range(n_genes)]
        adata.obs["type"] = types.astype(str)
        adata.write_h5ad(folder / "counts.partial.h5ad")
        os.replace(folder / "counts.partial.h5ad", h5ad)
    return {"h5ad": h5ad, "store": folder / "counts.db", "folder": folder}


# --- the tools --------------------------------------------------------------------------------


def morva_write(paths: dict) -> None:
    import morva

    # A fresh file each time: the common case, written under a temporary name and renamed.
    for suffix in ("", "-wal", "-shm"):
        Path(str(paths["store"]) + suffix).unlink(missing_ok=True)
    morva.write_store(paths["store"], str(paths["h5ad"]), n_threads=2)


def zstd_alone(raws: list) -> None:
    """zstandard compressing the same raw blobs at the same level, one blob per task on two
    threads: the compression part of a store write."""
    import zstandard

    local = threading.local()

    def one(raw):
        if not hasattr(local, "c"):
            local.c = zstandard.ZstdCompressor(level=3, write_content_size=True)
        return local.c.compress(raw)

    with ThreadPoolExecutor(2) as pool:
        list(pool.map(one, raws))


def raw_blobs(paths: dict) -> list:
    """The uncompressed blobs of the written store, both layouts."""
    import sqlite3

    from morva._blobs import decompress

    conn = sqlite3.connect(paths["store"])
    try:
        return [decompress(blob, label) for table in ("matrix_chunks", "matrix_csc_chunks")
                for row in conn.execute(f"SELECT data_blob, indices_blob, indptr_blob, "
                                        f"compression FROM {table}")
                for blob, label in ((row[0], row[3]), (row[1], row[3]), (row[2], row[3]))]
    finally:
        conn.close()


def morva_pca(paths: dict):
    import morva

    hvg = morva.highly_variable_genes(str(paths["store"]), n_hvg(paths), flavor="seurat",
                                      n_threads=2)
    return morva.pca(str(paths["store"]), N_COMPS, mask_var=hvg["highly_variable"],
                     n_threads=2)


def scanpy_pca(paths: dict):
    import scanpy as sc

    adata = sc.read_h5ad(paths["h5ad"])
    sc.pp.normalize_total(adata, target_sum=1e4)
    sc.pp.log1p(adata)
    sc.pp.highly_variable_genes(adata, n_top_genes=n_hvg(paths), flavor="seurat", subset=True)
    sc.pp.pca(adata, n_comps=N_COMPS, svd_solver="arpack")
    return adata


def n_hvg(paths: dict) -> int:
    n_genes = SIZES[paths["folder"].name == "quick"][1]
    return min(N_HVG, n_genes // 4)


def knn_graph(points: np.ndarray, k: int = 15) -> sp.csr_matrix:
    from sklearn.neighbors import NearestNeighbors

    distances, neighbours = NearestNeighbors(n_neighbors=k + 1).fit(points).kneighbors(points)
    distances, neighbours = distances[:, 1:], neighbours[:, 1:]
    weights = np.exp(-(distances / np.maximum(distances[:, -1:], 1e-12)) ** 2)
    rows = np.repeat(np.arange(len(points)), k)
    graph = sp.csr_matrix((weights.ravel(), (rows, neighbours.ravel())),
                          shape=(len(points),) * 2)
    return graph.maximum(graph.T).tocsr()


def log_normalised(paths: dict):
    import scanpy as sc

    adata = sc.read_h5ad(paths["h5ad"])
    sc.pp.normalize_total(adata, target_sum=1e4)
    sc.pp.log1p(adata)
    return adata


def gene_sets(n_genes: int) -> dict:
    rng = np.random.default_rng(1)
    return {f"set{i}": [f"g{j}" for j in rng.choice(n_genes, SET_SIZE, replace=False)]
            for i in range(N_SETS)}


def memory_probe(tool: str, quick: bool):
    paths = inputs(quick)
    if tool == "write_store":
        return lambda: morva_write(paths)
    if tool == "morva-pca":
        return lambda: morva_pca(paths)
    if tool == "scanpy-pca":
        return lambda: scanpy_pca(paths)
    raise ValueError(f"unknown tool {tool}")


# --- the family run ---------------------------------------------------------------------------


def run(quick: bool) -> dict:
    import scanpy as sc

    import morva

    repeats = 3
    paths = inputs(quick)
    n_cells, n_genes = SIZES[quick]
    rows, ratios, checks = [], [], []

    # Store writing, and zstandard alone on the same blobs (from a first write), taking turns
    # so that a change of load on the shared machine hits both alike.
    h5ad_mb = paths["h5ad"].stat().st_size / 1e6
    morva_write(paths)
    raws = raw_blobs(paths)
    raw_mb = sum(len(r) for r in raws) / 1e6
    write_row, zstd_row = common.interleaved_rows([
        ("morva.write_store from .h5ad (2 threads)", lambda: morva_write(paths), h5ad_mb,
         f".h5ad of {h5ad_mb:.0f} MB; csr + csc, zstd level 3"),
        ("zstandard alone, same blobs (2 threads)", lambda: zstd_alone(raws), h5ad_mb,
         f"{len(raws)} blobs, {raw_mb:.0f} MB raw"),
    ], repeats, warmup=0)
    del raws
    write_row["peak_rss_increase_mib"] = common.probe_in_child("sc", "write_store", quick)
    rows += [write_row, zstd_row]
    ratios.append({"name": "write_store throughput / zstandard alone",
                   "value": zstd_row["seconds"] / write_row["seconds"], "target": 0.5,
                   "meaning": "share of the bare compression speed the whole write keeps"})
    checks.append({"name": "the store reads back as the .h5ad's matrix",
                   "ok": _store_matches(paths), "detail": "read_store vs anndata, all values"})

    # PCA: HVG + PCA out of core vs scanpy's in-memory pipeline from the same file.
    outputs = {}
    pca_rows = common.interleaved_rows([
        ("morva HVG + pca from the store", lambda: outputs.__setitem__("m", morva_pca(paths)),
         n_cells, f"{n_hvg(paths)} HVGs (seurat), {N_COMPS} comps, 2 threads"),
        ("scanpy read + normalise + log1p + HVG + pca (arpack)",
         lambda: outputs.__setitem__("s", scanpy_pca(paths)), n_cells, "in memory"),
    ], repeats, warmup=0)
    for row, tool in zip(pca_rows, ("morva-pca", "scanpy-pca")):
        row["peak_rss_increase_mib"] = common.probe_in_child("sc", tool, quick)
    rows += pca_rows
    ratios.append({"name": "pca speed: scanpy time / morva time",
                   "value": pca_rows[1]["seconds"] / pca_rows[0]["seconds"], "target": 3.0,
                   "meaning": "morva.pca out of core against scanpy's in-memory pipeline"})
    if pca_rows[0]["peak_rss_increase_mib"] and pca_rows[1]["peak_rss_increase_mib"]:
        ratios.append({"name": "pca peak RSS: scanpy / morva",
                       "value": pca_rows[1]["peak_rss_increase_mib"]
                       / pca_rows[0]["peak_rss_increase_mib"], "target": 5.0,
                       "meaning": "morva's peak at most 1/5 of scanpy's"})
    ours_var = outputs["m"][2][:10]
    theirs_var = outputs["s"].uns["pca"]["variance"][:10]
    checks.append({"name": "pca variances of the first 10 components near scanpy's",
                   "ok": bool(np.allclose(ours_var, theirs_var, rtol=1e-2)),
                   "detail": f"largest relative difference "
                             f"{np.max(np.abs(ours_var / theirs_var - 1)):.2e} (default 4 power "
                             "iterations; the tests use 8 for 1e-6)"})

    # Leiden on one kNN graph of scanpy's PCA.
    adata = outputs["s"]
    graph = knn_graph(adata.obsm["X_pca"][:, :30])
    leiden_out = {}
    leiden_rows = common.interleaved_rows([
        ("morva.leiden (2 threads)",
         lambda: leiden_out.__setitem__("m", morva.leiden(graph, n_threads=2)),
         graph.nnz, f"{n_cells} cells, {graph.nnz} edges"),
        ('sc.tl.leiden(flavor="igraph", n_iterations=2)',
         lambda: leiden_out.__setitem__("s", sc.tl.leiden(
             adata, adjacency=graph, flavor="igraph", n_iterations=2, directed=False,
             copy=True)), graph.nnz, ""),
    ], repeats)
    rows += leiden_rows
    ratios.append({"name": "leiden speed: scanpy time / morva time",
                   "value": leiden_rows[1]["seconds"] / leiden_rows[0]["seconds"],
                   "target": 4.0, "meaning": "same graph"})
    from sklearn.metrics import adjusted_rand_score

    ari = adjusted_rand_score(leiden_out["m"][0], leiden_out["s"].obs["leiden"])
    checks.append({"name": "leiden partitions agree", "ok": bool(ari > 0.8),
                   "detail": f"adjusted Rand index {ari:.3f}"})

    # 20 gene-set scores in one call against 20 calls of sc.tl.score_genes.
    lognorm = log_normalised(paths)
    sets = gene_sets(n_genes)

    def scanpy_scores():
        for name, genes in sets.items():
            sc.tl.score_genes(lognorm, genes, score_name=name, random_state=0)

    score_rows = common.interleaved_rows([
        (f"morva.score_genes, {N_SETS} sets in one call (2 threads)",
         lambda: morva.score_genes(lognorm, sets, n_threads=2), n_cells * N_SETS,
         "100 control sets each, p-values; into obs, as scanpy's calls"),
        (f"sc.tl.score_genes x {N_SETS}", scanpy_scores, n_cells * N_SETS, ""),
    ], repeats)
    rows += score_rows
    ratios.append({"name": "score_genes speed: scanpy time / morva time",
                   "value": score_rows[1]["seconds"] / score_rows[0]["seconds"],
                   "target": 10.0, "meaning": f"{N_SETS} sets"})

    return {
        "family": "sc",
        "title": "Single-cell calls against scanpy",
        "description": (
            f"A generated {n_cells:,} x {n_genes:,} count matrix with {N_TYPES} cell types "
            "(gamma-Poisson counts, marker blocks, varying depth), float32, written as an "
            ".h5ad. The issue asks for 200,000 x 20,000; that size does not fit a run on the "
            "shared two-core machine. Peak RSS: of a fresh process, one call each. Ratios are "
            "peer time / our time (speed) or the peer's peak / ours (memory). write_store "
            "and zstandard alone (on the blobs of a first write) take turns, as do the two "
            "score calls, which both write into the AnnData's obs. PCA: HVG (flavor "
            "\"seurat\") reads the store once, each chunk's totals and per-gene sums taken "
            "natively in one sweep; pca reads it once more for the totals, splitting each chunk "
            "natively (selection, transform and the cells' sums of squares in one sweep) and "
            "keeping the selected genes' entries in memory uncompressed while they take at "
            "most 30% of the uncompressed matrix (LZ4 past that), already normalised and "
            "log1p-transformed with the passes' own arithmetic, so that the ten passes over "
            "them multiply without decoding them or repeating the transform. What is left is "
            "the two full reads (zstd decoding of every entry) and the passes' bucketing and "
            "multiply. "
            "morva.score_genes reads the "
            "float32 matrix in place (no float64 copy), sums the gene means in one pass and "
            "scores all 20 sets' 2,000 control sets and observed scores in one parallel pass "
            "over the rows."),
        "unit": "cells (or MB, edges) per second",
        "baseline": None,
        "rows": rows,
        "ratios": ratios,
        "checks": checks,
    }


def _store_matches(paths: dict) -> bool:
    import anndata

    import morva

    expected = anndata.read_h5ad(paths["h5ad"]).X
    got = morva.read_store(paths["store"])
    return bool((got != expected).nnz == 0)


if __name__ == "__main__":
    started = time.perf_counter()
    print(run("--quick" in sys.argv)["ratios"], time.perf_counter() - started)
