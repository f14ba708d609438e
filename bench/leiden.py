"""Leiden family: _morva.leiden_csr against leidenalg, igraph and (if installed) networkit on a
kNN graph, a stochastic block model, a planted partition of large dense blocks and a kNN graph of
a real data set (scikit-learn's handwritten digits), with a plot of time against graph size."""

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
from leiden_graphs import csr_args, knn_graph, planted_partition, random_knn_graph  # noqa: E402

TITLE = "Leiden community detection (leiden_csr)"
K = 15
SEED = 0
CACHE = Path(tempfile.gettempdir()) / "morva_bench_leiden"


def sizes(quick: bool) -> dict:
    if quick:
        return {"knn": 100_000, "blocks": 50_000, "sweep": [25_000, 50_000, 100_000],
                "repeats": 2}
    return {"knn": 1_000_000, "blocks": 200_000, "sweep": [100_000, 300_000, 1_000_000],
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


def planted(n: int):
    """Large dense communities: n nodes in n/1000 blocks, 14 links inside and 1 anywhere per
    node (about 30 entries per row, like the SBM, but far fewer between blocks)."""
    return planted_partition(n, max(n // 1000, 2), 14, 1, seed=SEED)


def digits():
    """A graph no one here generated: the kNN graph of scikit-learn's bundled handwritten
    digits (1,797 images of 64 pixels), with the digit as the label to recover."""
    from sklearn.datasets import load_digits

    data = load_digits()
    return knn_graph(data.data.astype(np.float64), K), data.target


FINDINGS = """
### Where the time goes on dense community graphs, and what to change (bits kept)

Measured on the planted partition (200,000 nodes, 5.9M entries, 2 threads, `perf record -e
cpu-clock` plus the profile lines above; shared two-core machine under load, so shares rather
than seconds). One call took 5.3 s: preparation 1.0 s, first-level move 2.0 s, refinement 1.0 s
and aggregation 1.0 s over both iterations.

- **Move, 38 % (propose 1.44 s of 1.96 s, 24 rounds).** Each node is visited 9.0 times,
  proposes 4.4 times and moves 2.6 times: the frozen-state rounds let whole blocks swap labels
  back and forth before they settle, and every round re-proposes the neighbours of each moved
  node. The top symbol (20 % of samples) is `Mover::gather_proposals`: per entry a random read
  of `labels_[indices[e]]` and of the per-thread `GroupSums` slot array (n slots of 4 bytes,
  800 KB, beyond L2 at this size), then a 16-byte group push. Proposals that keep the labels:
  (1) prefetch the labels of the next node's entries while summing the current one (as the
  symmetry check already does); (2) skip a re-proposal whose inputs did not change: keep each
  node's last best target with a per-community version stamp of `comm_strength_` and of the
  neighbours' labels, and reuse it when no stamp moved (the same arithmetic would give the same
  answer); (3) a 16-bit or open-addressed slot table per thread when a node's distinct labels are
  few, so the table stays in L1.
- **Preparation, 19 % (integer copy 0.35 s, symmetry check 0.55-0.64 s).** `first_asymmetric_entry`
  (7.6 %) binary-searches row b for every entry (a, b), both directions, one cache miss chain
  per entry. Check only the entries above the diagonal and compare the numbers of entries above
  and below it (every upper entry matched by its mirror and equal counts mean a bijection, so
  the matrix is symmetric), which halves the lookups; better, walk a per-row cursor (rows are
  sorted, so the mirror of (a, b) for increasing a is the next unmatched entry of row b): one
  miss per entry instead of log(row length). Name the first asymmetric entry by the present scan
  only when the fast check fails. The integer copy spends its time faulting in fresh pages
  (`clear_page_erms` is 13.7 % of all samples over the call, partly scipy's): write the fixed-point
  weights straight into the level-0 graph's arrays instead of a separate copy.
- **Aggregation, 19 % (rows 0.36 s + 0.29 s at the 200,000-node level).** `build_row` merges the
  members' entries of each refined community in `GroupSums` and then sorts its groups by id
  (`introsort` on `GroupSums::Group`). Emit rows already sorted: a counting pass by target
  community (the transpose of the node-to-community map) gives ids in ascending order without a
  comparison sort; reuse the level buffers across levels and iterations instead of allocating
  (and faulting in) new ones.
- **Refinement, 19 %.** `Refiner::refine_all` over 200,000 then 53,600 nodes, done twice
  (n_iterations = 2). The second iteration's level-0 move moves no node, yet its refinement and
  aggregation (about 1 s, a fifth of the call) run again; they cannot be skipped without
  changing the random stream, so the gain must come from making both cheaper (as above).

Targets: igraph 4x and networkit 1.5x on these graphs need roughly halving the call; the move's
re-proposals and the preparation are the two places where that much can go without touching
the order of any decision.

On the digits graph (1,797 nodes, one thread used below the parallel threshold) the time is
the algorithm itself, not setup: `perf` over 300 calls puts `gather_proposals`, `refine_all`
and `local_move` on top over 48 rounds in all, where igraph's sequential queue settles in far
fewer node visits. Each round allocates its proposal, accepted, kept, moved and next-queue
vectors afresh; reusing them per level is the bit-preserving part of the cure there.

### What changed since (2026-12-13, 14:00-14:30 UTC), every label kept

Every step below was checked against label digests (sha256 of the membership and the modularity
bits) of 58 cases taken before any change: the SBM, planted and kNN graphs at 40,000-80,000
nodes, the digits, a weighted graph with self-loops, with seeds 0, 17, 3 and None, resolutions
0.5, 1 and 2, n_iterations -1, float32 weights, an initial partition, reorder off, max_levels
2, each at 1 and 2 threads: all 58 digests unchanged, and the golden digests of the C++ suite
pass.

- **Symmetry check.** Only the entries above the diagonal are looked up in their mirror rows;
  the entries below it are counted, the ones heavier than the tolerance against the heavy
  mirrors found (every lower entry either has its mirror above, which the lookup covers, or
  none, and then it must be light). Half the lookups; the entry-by-entry scan only runs to name
  the first pair of a graph that fails. On the planted partition 0.4-0.8 s against 1.0-1.6 s
  before (interleaved runs under load).
- **Group sums.** Local moving, refinement and aggregation sum a row's entries by label in a
  table sized by the row (open addressing, about twice the row's distinct ids, cleared per row)
  instead of one slot per node: the table stays in the first-level cache. The groups come out
  in the same order, and every use is order-free anyway (best gain with ties by key, candidates
  sorted by key, rows sorted by id).
- **Prefetching.** The labels of the next queued node's neighbours and each new group's
  community strength (local moving); the rows two members ahead and the next member's labels,
  refined ids and node_map entries (refinement, aggregation): the misses overlap instead of
  queueing.
- **Next queue.** A queue holding a sixteenth of the nodes or more is read off the queue marks
  in node order: the same sorted list without a sort.

On the planted partition at 2 threads, interleaved with the previous build in the same minutes
(load average 7-10 on the two cores, so only the ratios mean anything): the first level's
rounds 2.3-3.9 s against 3.8-4.1 s, the whole call 7.6-10.6 s against 9.9-11.7 s. Not done, and
still the way to the targets: fewer rounds' worth of proposals (a node whose neighbours' labels
and communities did not change proposes what it proposed before), the ahead test's sort as a
counting pass by group, and the per-round vectors reused (the digits graph, where the time is
48 rounds of small vectors, is untouched).

The bench run recorded here (2026-12-13, 15:10-15:21 UTC) had the two cores to itself (load
average about 1): against the run under load before it (14:30-14:54), the 2-thread call on the
1M kNN graph took 4.65 s instead of 31 s, and the profile line of the planted partition 2.00 s in
all against 3.06 s.

### The next round (2026-12-13, 16:45-18:00 UTC, load average 30-38 on the two cores)

Label digests of 71 cases (SBM, planted and kNN graphs of 40,000-100,000 nodes, the digits, the
golden-test graph, a weighted graph with self-loops; seeds 0, 17, 3 and None, resolutions 0.5, 1
and 2, n_iterations -1, float32 weights, an initial partition, reorder off, max_levels 2), each
at 1 and 2 threads, were taken before any change and compared after it.

- **Ahead test.** A counting pass puts the accepted proposals of every group with two or more
  into a bucket of its own, and each bucket is sorted by priority on its own (in parallel across
  buckets), instead of one sort of all of them by (group, priority). On the 200,000-node SBM
  the first level's ahead step took 0.77-1.43 s against 1.54-2.69 s (three interleaved pairs
  under that load; on a quiet machine it was 0.07-0.19 s of the level, so it saves a few
  percent of a call at best).
- **Group sums.** A probe of the per-row table reads the id from the slot itself rather than
  from the group the slot points to: one dependent load less per entry in the inner loop of
  local moving, refinement and aggregation. The labels of a queued node's neighbours are asked
  for two nodes ahead instead of one.

Where the time is now (perf on the digits and on the planted partition of 50,000 nodes): the
proposals' loop over a row's entries waits on the chain label load, hash, slot load, compare,
and on the add into the group's weight, which is a read-modify-write chain when consecutive
entries share a label (most of them, once blocks have formed). Summing a run of equal labels in
a register before touching the table keeps the bits (integer sums) and is the next step there.
Under this load the whole-call CPU time did not move measurably (SBM 200,000: 4.78-5.22 s
against 4.78-5.03 s; digits 9.7-11.2 ms against 9.7-11.0 ms), so no ratio of this round is
claimed; the quiet-machine bench after merging decides.

### Branches rather than misses (2026-12-13, 20:00-20:50 UTC, load average 4-8 on the two cores)

Cachegrind with branch simulation on the 60,000-node planted partition (one thread) showed the
inner loops losing to mispredicted branches as much as to misses: whether an entry's label was
new to the row's table, whether a neighbour lay in the refined community, and the comparison
sorts of every row. Every step below kept the digests of 189 cases (SBM, planted and kNN graphs
of 40,000-60,000 nodes, the digits, the golden-test graph, a weighted graph with self-loops;
seeds 0, 17, 3 and None, resolutions 0.5 and 2, n_iterations -1 and 2, max_levels 2, reorder
off, theta 0.05, float32 weights, an initial partition, each at 1, 2 and 3 threads).

- **A visit that cannot propose** is settled by one pass comparing labels with the node's own:
  no other community's gain w_c - K_c kg can exceed the weight to all other communities, so when
  staying is worth at least that and is not negative, nothing is proposed, as the full
  evaluation would find. A quarter to two fifths of the visits end there.
- **Branch-free group sums** (`LabelSums`): every entry writes its slot and its group whether its
  label is new or not; refinement sums an entry to another community into the node's own group
  (no candidate), aggregation an entry inside the new node into its own group (dropped from the
  row); a row frees only its groups' slots. Ties in the proposals take every group's smallest
  neighbour key in one pass.
- **Sorting less**: aggregation sorts packed (id, position) integers; the refinement's draw sorts
  only candidates of positive chance (a zero chance adds exactly nothing to the sum).
- **Modularity**: the pass over every entry runs in parallel (integer sums per node).

Instructions of the whole process fell from 4.89e9 to 4.67e9 and mispredicted branches from
56.8e6 to 50.1e6 (gather_proposals 1.30e9 -> 1.11e9 instructions, 12.8e6 -> 9.9e6
mispredictions). User CPU time of one call, minimum of 3 interleaved fresh processes, one
thread (2-thread wall times meant nothing under this load): planted 200,000 2.67 -> 2.53 s,
SBM 200,000 3.45 -> 2.97 s, kNN 300,000 1.79 -> 1.49 s, digits 8.5 -> 7.5 ms.

### Coarse levels in parallel (2026-12-13, 23:00-23:45 UTC, load average 6-10 on the two cores)

Every step kept the digests of 312 cases (SBM, planted and kNN graphs of 50,000-60,000 nodes,
the digits, a weighted graph with self-loops, a small SBM; seeds 0, 17 and None, resolutions
0.5, 1 and 2, n_iterations 2 and -1, float32 weights, reorder off, max_levels 2 with theta 0.05,
an initial partition; each at 1, 2 and 3 threads).

- **Aggregation blocks close by entries as well as by new nodes**: blocks were 1,024 new nodes
  and ran in parallel only from 4,096 new nodes, so the planted graph's second level (53,606
  nodes into 1,538 new nodes, millions of entries) ran on one thread. Rows come out in the same
  order whatever the cut.
- **Aggregated rows of 64 groups or more are ordered by a radix sort of their ids** (unique, so
  the order is the one of the comparison sort, which took about 6 % of a one-thread call on the
  planted graph).
- **Serial setup steps on the pool**: the copy of the caller's index arrays, the gathering of
  the ahead test's accepted proposals, and each new node's strength, key, bound and next label
  (summed from its own members instead of five scatter-adds per node on one thread).
- Interleaved against the previous build under that load: SBM 2 threads 7.17 s to 6.27 s wall
  (median of 4), 1 thread 3.14 s to 2.94 s CPU; planted 2 threads 5.19 s to 4.76 s wall, 1 thread
  2.49 s to 2.30 s CPU; the 1M kNN and the digits within the noise.
- Tried and dropped: a parallel reverse Cuthill-McKee search (the same order, but each level of
  the search became a synchronisation point: three times slower under load, about 2 % to gain
  on idle cores at best).
"""

# name -> (graph builder from the sizes, what it is)
GRAPHS = {
    "SBM": (lambda size: sbm(size["blocks"]),
            "stochastic block model: blocks of 1,000 nodes, 10 links inside and 5 anywhere"),
    "planted": (lambda size: planted(size["blocks"]),
                "planted partition: blocks of 1,000 nodes, 14 links inside and 1 anywhere"),
    "digits": (lambda size: digits(),
               f"scikit-learn's digits, {K}-NN graph of the 64-pixel images"),
}
GRAPH_REPEATS = {"SBM": 1, "planted": 1, "digits": 5}  # digits: a few ms per call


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

    nk.setNumberOfThreads(2)  # like ours at 2 threads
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


def profile_lines(quick: bool, graph: str = "kNN") -> list[str]:
    """The profile lines of one 2-thread call on the named graph, from a fresh process."""
    build = (f"leiden.knn({sizes(quick)['knn']})" if graph == "kNN" else
             f"leiden.GRAPHS[{graph!r}][0](leiden.sizes({quick}))[0]")
    code = (
        "import sys; sys.path.insert(0, %r); sys.dont_write_bytecode = True\n"
        "import leiden\n"
        "from leiden_graphs import csr_args\n"
        "leiden.morva(csr_args(%s), 2)\n"
    ) % (str(common.BENCH_DIR), build)
    env = dict(os.environ, MORVA_LEIDEN_PROFILE="1")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    return [line for line in done.stderr.splitlines() if line.strip()]


def graph_family(name: str, size: dict, peers: dict) -> tuple[list, list]:
    """Rows and ratios of ours (1 and 2 threads) and every peer on one of GRAPHS: speed,
    modularity recomputed by igraph, and agreement with the planted labels."""
    from sklearn.metrics import normalized_mutual_info_score as nmi

    graph, truth = GRAPHS[name][0](size)
    args = csr_args(graph)
    g = to_igraph(graph)
    work = float(graph.nnz)
    labels = {}

    def keep(tool, call):
        def wrapped():
            labels[tool] = call()
        return wrapped

    repeats = GRAPH_REPEATS[name]
    rows = common.interleaved_rows(
        [(f"{name}: morva n_threads={k}", keep(f"morva n_threads={k}", lambda k=k: morva(args, k)),
          work, f"{graph.shape[0]} nodes") for k in (1, 2)], max(repeats, size["repeats"]))
    for tool, (build, call) in peers.items():
        built = g if build is to_igraph else build(graph)
        rows.append(common.timed_row(f"{name}: {tool}", keep(tool, lambda c=call, b=built: c(b)),
                                     work, repeats, warmup=0, note=f"{graph.shape[0]} nodes"))
    modularity = {}
    for row in rows:
        tool = row["tool"].split(": ", 1)[1]
        modularity[tool] = g.modularity(labels[tool].tolist(), weights="weight")
        row["note"] += (f"; modularity {modularity[tool]:.5f}; NMI {nmi(truth, labels[tool]):.4f}"
                        f"; {labels[tool].max() + 1} communities")
    speed = {row["tool"].split(": ", 1)[1]: row["throughput"] for row in rows}
    ours = speed["morva n_threads=2"]
    ratios = [{"name": f"{name}: morva n_threads=2 / {tool}", "value": ours / speed[tool],
               "target": target, "meaning": f"speed on the {name} graph"}
              for tool, target in (("igraph community_leiden", 4),
                                   ("networkit ParallelLeiden", None if name == "digits" else 1.5),
                                   ("leidenalg RBConfiguration", None),
                                   ("morva n_threads=1", 1.7))
              if tool in speed]
    if "leidenalg RBConfiguration" in modularity:
        ratios.append({"name": f"{name}: modularity morva / leidenalg",
                       "value": modularity["morva n_threads=2"]
                       / modularity["leidenalg RBConfiguration"], "target": 0.997,
                       "meaning": "modularity of the partitions, both recomputed by igraph"})
    return rows, ratios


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
    ratio("morva n_threads=2 / networkit", over(ours2, speed.get("networkit ParallelLeiden")),
          6, "speed on the kNN graph, networkit at 2 threads")
    busy = next(r["cores_busy"] for r in rows if r["tool"] == "morva n_threads=2")
    ratio("morva n_threads=2 / n_threads=1", over(ours2, ours1), 1.7,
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

    for name in GRAPHS:
        more_rows, more_ratios = graph_family(name, size, peers)
        rows += more_rows
        ratios += more_ratios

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
        "The other graphs (rows named after them): "
        + "; ".join(f"{name}: {what}" for name, (_, what) in GRAPHS.items())
        + f". Ours 1 and 2 threads alternate ({size['repeats']} repeats, "
        f"{GRAPH_REPEATS['digits']} on the digits); peers run "
        f"{GRAPH_REPEATS['SBM']} call each on the large graphs. NMI compares a partition with "
        "the planted blocks (the digit classes for the digits).",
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
        "",
        "The same on the planted partition:",
        "",
        "```",
        *profile_lines(quick, "planted"),
        "```",
        "",
        FINDINGS.strip(),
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
