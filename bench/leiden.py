"""Leiden family: _morva.leiden_csr against leidenalg, igraph and (if installed) networkit on a
kNN graph and a stochastic block model, with a plot of time against graph size."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import common

sys.path.insert(0, str(common.BENCH_DIR.parent / "tests" / "support"))
from leiden_graphs import csr_args, planted_partition, random_knn_graph  # noqa: E402

TITLE = "Leiden community detection (leiden_csr)"
K = 15
SEED = 0
CACHE = Path(tempfile.gettempdir()) / "morva_bench_leiden"


def sizes(quick: bool) -> dict:
    if quick:
        return {"knn": 100_000, "sbm": 50_000, "sweep": [25_000, 50_000, 100_000], "repeats": 2}
    return {"knn": 1_000_000, "sbm": 200_000, "sweep": [100_000, 300_000, 1_000_000],
            "repeats": 2}


def knn(n: int) -> sp.csr_matrix:
    """A kNN graph (15 neighbours, symmetrised) of n Gaussian points in 3-D; cached on disk
    because scikit-learn takes a minute for a million points."""
    CACHE.mkdir(exist_ok=True)
    path = CACHE / f"knn_{n}_{K}_{SEED}.npz"
    if path.exists():
        return sp.load_npz(path).tocsr()
    graph = random_knn_graph(n, k=K, seed=SEED)
    sp.save_npz(path, graph)
    return graph


def sbm(n: int):
    """Planted partition: n nodes in n/1000 blocks, 10 links inside and 5 anywhere per node."""
    return planted_partition(n, max(n // 1000, 2), 10, 5, seed=SEED)


def csr_bytes(graph) -> int:
    return graph.indptr.size * 8 + graph.indices.size * 4 + graph.data.size * 8


# --- the tools ------------------------------------------------------------------------------


def morva(args, n_threads):
    import _morva

    return _morva.leiden_csr(*args, n_threads=n_threads)[0]


def to_igraph(graph):
    import igraph as ig

    upper = sp.triu(graph).tocoo()
    return ig.Graph(n=graph.shape[0], edges=np.c_[upper.row, upper.col],
                    edge_attrs={"weight": upper.data})


def igraph_leiden(g):
    return np.asarray(g.community_leiden(objective_function="modularity", weights="weight",
                                         n_iterations=2).membership)


def leidenalg_run(g):
    import leidenalg as la

    return np.asarray(la.find_partition(g, la.RBConfigurationVertexPartition, weights="weight",
                                        n_iterations=2, seed=SEED).membership)


def networkit_graph(graph):
    import networkit as nk

    upper = sp.triu(graph).tocoo()
    g = nk.Graph(graph.shape[0], weighted=True)
    g.addEdges((upper.data, (upper.row, upper.col)))
    return g


def networkit_leiden(g):
    import networkit as nk

    algo = nk.community.ParallelLeiden(g, iterations=2)
    algo.run()
    return np.asarray(algo.getPartition().getVector())


def memory_probe(tool: str, quick: bool):
    graph = knn(sizes(quick)["knn"])
    if tool.startswith("morva-"):
        args = csr_args(graph)
        return lambda: morva(args, int(tool.split("-")[1]))
    if tool == "igraph":
        g = to_igraph(graph)
        return lambda: igraph_leiden(g)
    if tool == "leidenalg":
        g = to_igraph(graph)
        return lambda: leidenalg_run(g)
    raise ValueError(f"unknown tool {tool}")


def profile_lines(quick: bool) -> list[str]:
    """The profile lines of one 2-thread call on the kNN graph, from a fresh process."""
    code = (
        "import sys; sys.path.insert(0, %r); sys.dont_write_bytecode = True\n"
        "import leiden\n"
        "from leiden_graphs import csr_args\n"
        "leiden.morva(csr_args(leiden.knn(%d)), 2)\n"
    ) % (str(common.BENCH_DIR), sizes(quick)["knn"])
    env = dict(os.environ, MORVA_LEIDEN_PROFILE="1")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    return [line for line in done.stderr.splitlines() if line.strip()]


# --- the run --------------------------------------------------------------------------------


def _timed(call):
    start = time.perf_counter()
    out = call()
    return time.perf_counter() - start, out


def _sweep(points: list[int], peers: dict) -> dict:
    """Seconds per tool for kNN graphs of the given sizes (one call each)."""
    times = {"morva n_threads=2": [], **{name: [] for name in peers}}
    for n in points:
        graph = knn(n)
        times["morva n_threads=2"].append(_timed(lambda: morva(csr_args(graph), 2))[0])
        for name, (build, run) in peers.items():
            g = build(graph)
            times[name].append(_timed(lambda: run(g))[0])
    return times


def _plot_sweep(points, times) -> str | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for name, seconds in times.items():
        style = "o-" if name.startswith("morva") else "s--"
        ax.plot(points, seconds, style, label=name)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel(f"nodes of the kNN graph ({K} neighbours, symmetrised)")
    ax.set_ylabel("seconds per call (log scale)")
    ax.set_title("Leiden: time against graph size")
    ax.legend()
    fig.tight_layout()
    name = "leiden_scaling.png"
    fig.savefig(common.RESULTS_DIR / name, dpi=110)
    plt.close(fig)
    return name


def run(quick: bool) -> dict:
    from sklearn.metrics import normalized_mutual_info_score as nmi

    size = sizes(quick)
    rows, ratios, checks = [], [], []
    graph = knn(size["knn"])
    args = csr_args(graph)
    work = float(graph.nnz)
    outputs = {}

    def keep(name, call):
        def wrapped():
            outputs[name] = call()
        return wrapped

    rows += common.interleaved_rows(
        [(f"morva n_threads={k}", keep(f"morva-{k}", lambda k=k: morva(args, k)), work,
          f"kNN graph, {graph.shape[0]} nodes") for k in (1, 2)], size["repeats"])
    checks.append({"name": "morva gives identical bytes for n_threads 1 and 2",
                   "ok": outputs["morva-1"].tobytes() == outputs["morva-2"].tobytes(),
                   "detail": "membership arrays compared byte for byte"})

    g = to_igraph(graph)
    peers = {
        "igraph community_leiden": (to_igraph, igraph_leiden),
        "leidenalg RBConfiguration": (to_igraph, leidenalg_run),
    }
    try:
        import networkit  # noqa: F401

        peers["networkit ParallelLeiden"] = (networkit_graph, networkit_leiden)
    except ImportError:
        rows.append({"tool": "networkit ParallelLeiden", "work": 0, "seconds": None,
                     "throughput": None, "peak_rss_increase_mib": None,
                     "note": "not installed"})
    for name, (build, call) in peers.items():
        built = g if build is to_igraph else build(graph)
        rows.append(common.timed_row(name, keep(name, lambda c=call, b=built: c(b)), work, 1,
                                     warmup=0, note="n_iterations=2, modularity"))

    modularity = {name: g.modularity(labels.tolist(), weights="weight")
                  for name, labels in outputs.items()}
    for row in rows:
        key = {"morva n_threads=1": "morva-1", "morva n_threads=2": "morva-2"}.get(row["tool"],
                                                                                   row["tool"])
        if key in modularity:
            row["note"] += f"; modularity {modularity[key]:.5f}; {outputs[key].max() + 1} communities"

    probes = {"morva n_threads=1": "morva-1", "morva n_threads=2": "morva-2",
              "igraph community_leiden": "igraph"}
    if quick:  # a second leidenalg call on the full graph would take many minutes
        probes["leidenalg RBConfiguration"] = "leidenalg"
    for row in rows:
        if row["tool"] in probes and row.get("throughput"):
            row["peak_rss_increase_mib"] = common.probe_in_child("leiden", probes[row["tool"]],
                                                                 quick)

    speed = {row["tool"]: row.get("throughput") for row in rows}
    ours1, ours2 = speed["morva n_threads=1"], speed["morva n_threads=2"]

    def ratio(name, value, target, meaning):
        ratios.append({"name": name, "value": value, "target": target, "meaning": meaning})

    def over(a, b):
        return a / b if a and b else None

    ratio("morva n_threads=2 / igraph", over(ours2, speed.get("igraph community_leiden")), 4,
          "speed on the kNN graph")
    ratio("morva n_threads=2 / leidenalg", over(ours2, speed.get("leidenalg RBConfiguration")),
          15, "speed on the kNN graph")
    busy = next(r["cores_busy"] for r in rows if r["tool"] == "morva n_threads=2")
    ratio("morva n_threads=2 / n_threads=1", over(ours2, ours1), 1.6,
          f"parallel speed-up; the 2-thread calls kept {busy:.2f} cores busy (below 2 when "
          "others share the machine)")
    ratio("modularity morva / leidenalg",
          over(modularity["morva-2"], modularity.get("leidenalg RBConfiguration")), 0.997,
          "modularity of the partitions, both recomputed by igraph on the input weights")
    peak = next(r["peak_rss_increase_mib"] for r in rows if r["tool"] == "morva n_threads=2")
    ratio("2 x CSR input bytes / morva peak RSS increase",
          over(2 * csr_bytes(graph) / 2**20, peak) if peak else None, 1.0,
          f"at least 1 means the 2-thread call's peak stays within twice the input CSR arrays "
          f"({csr_bytes(graph) / 2**20:.0f} MiB)")

    # The block model: time, modularity and agreement with the planted blocks.
    block_graph, blocks = sbm(size["sbm"])
    block_args = csr_args(block_graph)
    bg = to_igraph(block_graph)
    sbm_rows = []
    for name, call in [("morva n_threads=2", lambda: morva(block_args, 2)),
                       ("igraph community_leiden", lambda: igraph_leiden(bg)),
                       ("leidenalg RBConfiguration", lambda: leidenalg_run(bg))]:
        seconds, labels = _timed(call)
        sbm_rows.append(f"| {name} | {seconds:.3g} | "
                        f"{bg.modularity(labels.tolist(), weights='weight'):.5f} | "
                        f"{nmi(blocks, labels):.4f} | {labels.max() + 1} |")

    sweep_peers = {name: peers[name] for name in peers if not name.startswith("leidenalg")}
    if quick or os.environ.get("MORVA_BENCH_LEIDENALG_SWEEP"):
        sweep_peers = dict(peers)
    times = _sweep(size["sweep"], sweep_peers)
    scaling = _plot_sweep(size["sweep"], times)

    lines = profile_lines(quick)
    description = "\n".join([
        f"kNN graph of {graph.shape[0]} Gaussian points in 3-D, {K} neighbours with Gaussian "
        f"weights, symmetrised by maximum ({graph.nnz} stored entries, "
        f"{csr_bytes(graph) / 2**20:.0f} MiB of CSR arrays). Default parameters for ours "
        "(resolution 1, n_iterations=2, seed 0); peers with n_iterations=2 optimising "
        "modularity. Throughput counts stored entries per second. Ours 1 and 2 threads: median "
        f"of {size['repeats']} alternating repeats; peers: one call each. The machine is shared "
        "with other jobs: absolute times are noisy.",
        "",
        f"Stochastic block model, {block_graph.shape[0]} nodes in {blocks.max() + 1} blocks "
        "(one call each):",
        "",
        "| tool | seconds | modularity | NMI to the blocks | communities |",
        "|---|---:|---:|---:|---:|",
        *sbm_rows,
        "",
        "Time against graph size (kNN graphs, one call each):",
        "",
        "| tool | " + " | ".join(str(n) for n in size["sweep"]) + " |",
        "|---|" + "---:|" * len(size["sweep"]),
        *(f"| {name} | " + " | ".join(f"{s:.3g}" for s in secs) + " |"
          for name, secs in times.items()),
        "",
        *( [f"![time against size](results/{scaling})", ""] if scaling else []),
        "Profile lines of one 2-thread call on the kNN graph (MORVA_LEIDEN_PROFILE):",
        "",
        "```",
        *lines,
        "```",
    ])
    return {
        "family": "leiden",
        "title": TITLE,
        "description": description,
        "unit": "entries/s",
        "baseline": "morva n_threads=1",
        "rows": rows,
        "ratios": ratios,
        "checks": checks,
    }
