"""leiden_csr: determinism across threads and orders, quality against leidenalg and igraph,
the returned modularity, runs and levels, final numbering, the round-cap warning, profile
lines and cancellation."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

import _morva

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
from leiden_graphs import (  # noqa: E402
    csr_args,
    knn_graph,
    planted_partition,
    random_knn_graph,
    reference_modularity,
)

ROUND_CAP_WARNING = (
    "leiden: a local move was stopped after 1000 rounds; the partition is valid, "
    "and may be improved by more iterations"
)


def leiden(matrix, **kw):
    return _morva.leiden_csr(*csr_args(matrix), **kw)


def escalating_path(n):
    """A path whose weights grow along it: every merge uncovers the next one, so the first
    local move of a 2000-node path runs past 1000 rounds."""
    i = np.arange(n - 1)
    a = sp.coo_matrix(((1.0 + i) ** 2, (i, i + 1)), shape=(n, n))
    return (a + a.T).tocsr()


def assert_connected_communities(matrix, labels):
    m = sp.coo_matrix(matrix)
    keep = labels[m.row] == labels[m.col]
    inside = sp.coo_matrix((m.data[keep], (m.row[keep], m.col[keep])), shape=m.shape)
    n_parts, parts = connected_components(inside, directed=False)
    assert n_parts == labels.max() + 1, "a community falls apart into pieces"
    # each piece lies in one community and each community is one piece
    assert np.array_equal(np.unique(np.c_[labels, parts], axis=0).shape[0], n_parts)


# --- determinism ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def large_graphs():
    planted, _ = planted_partition(40000, 60, 10, 3, seed=1)
    pytest.importorskip("sklearn")
    return {"planted": planted, "knn": random_knn_graph(100000, k=15, seed=2)}


@pytest.mark.slow
@pytest.mark.parametrize("name", ["planted", "knn"])
@pytest.mark.parametrize("seed", [0, None])
def test_same_partition_for_every_thread_count_and_order(large_graphs, name, seed):
    graph = large_graphs[name]
    reference, q_ref = leiden(graph, seed=seed, n_threads=1, reorder=False)
    assert reference.max() > 10
    for n_threads in (1, 2, 7):
        for reorder in (False, True):
            labels, q = leiden(graph, seed=seed, n_threads=n_threads, reorder=reorder)
            assert labels.tobytes() == reference.tobytes(), (n_threads, reorder)
            if not reorder:
                assert q == q_ref
            else:
                assert q == pytest.approx(q_ref, rel=1e-12, abs=0)


def test_seed_changes_the_partition_and_none_refines_greedily():
    pytest.importorskip("sklearn")
    graph = random_knn_graph(3000, k=10, seed=3)
    by_seed = {s: leiden(graph, seed=s)[0] for s in (0, 1, None)}
    assert not np.array_equal(by_seed[0], by_seed[1])
    assert not np.array_equal(by_seed[0], by_seed[None])
    assert np.array_equal(leiden(graph, seed=None)[0], by_seed[None])


# --- quality against peers ------------------------------------------------------------------


def _igraph(matrix):
    ig = pytest.importorskip("igraph")
    upper = sp.triu(sp.coo_matrix(matrix)).tocoo()
    return ig.Graph(
        n=matrix.shape[0],
        edges=np.c_[upper.row, upper.col].tolist(),
        edge_attrs={"weight": upper.data.tolist()},
    )


def _karate():
    nx = pytest.importorskip("networkx")
    return nx.to_scipy_sparse_array(nx.karate_club_graph(), weight=None, dtype=float), None


def _les_miserables():
    nx = pytest.importorskip("networkx")
    return nx.to_scipy_sparse_array(nx.les_miserables_graph(), weight="weight", dtype=float), None


def _digits():
    datasets = pytest.importorskip("sklearn.datasets")
    digits = datasets.load_digits()
    return knn_graph(digits.data, k=15), digits.target


def _sbm():
    return planted_partition(4000, 20, 8, 4, seed=4)


@pytest.mark.parametrize(
    "make, resolution",
    [(_karate, 1.0), (_karate, 0.5), (_les_miserables, 1.0), (_les_miserables, 0.5),
     (_digits, 1.0), (_digits, 0.5), (_sbm, 1.0)],
)
def test_quality_matches_leidenalg(make, resolution):
    la = pytest.importorskip("leidenalg")
    from sklearn.metrics import normalized_mutual_info_score as nmi

    matrix, truth = make()
    matrix = sp.csr_matrix(matrix)
    graph = _igraph(matrix)
    labels, q = leiden(matrix, resolution=resolution)
    ours = graph.modularity(labels.tolist(), weights="weight", resolution=resolution)
    assert q == pytest.approx(ours, abs=1e-6)
    peers = [
        la.find_partition(
            graph,
            la.RBConfigurationVertexPartition,
            weights="weight",
            resolution_parameter=resolution,
            n_iterations=2,
            seed=s,
        ).membership
        for s in range(5)
    ]
    scores = [graph.modularity(p, weights="weight", resolution=resolution) for p in peers]
    assert ours >= 0.995 * max(scores)
    if truth is not None:
        best_peer = peers[int(np.argmax(scores))]
        assert nmi(truth, labels) >= nmi(truth, best_peer) - 0.01
    assert_connected_communities(matrix, labels)


# --- the returned modularity -----------------------------------------------------------------


@pytest.mark.parametrize("seed", [0, 7])
def test_returned_modularity_is_the_recomputed_one(seed):
    graph, _ = planted_partition(2000, 12, 5, 3, seed=seed)
    rng = np.random.default_rng(seed)
    graph.data = rng.uniform(0.1, 3.0, graph.nnz)
    graph = sp.csr_matrix(graph.maximum(graph.T))
    graph.setdiag(rng.uniform(0.0, 2.0, graph.shape[0]))  # self-loops count once
    for resolution in (1.0, 0.3):
        labels, q = leiden(graph, resolution=resolution, reorder=False)
        assert q == reference_modularity(graph, labels, resolution)
        labels, q = leiden(graph, resolution=resolution, reorder=True)
        assert q == pytest.approx(reference_modularity(graph, labels, resolution), rel=1e-12)


# --- runs and levels ------------------------------------------------------------------------


def test_zero_iterations_is_one_and_negative_repeats_until_nothing_changes():
    graph, _ = planted_partition(3000, 25, 5, 4, seed=5)
    by_runs = {k: leiden(graph, n_iterations=k)[0] for k in range(1, 16)}
    assert np.array_equal(leiden(graph, n_iterations=0)[0], by_runs[1])
    # -1 stops after the first run (from the second on) that reproduces its start.
    stable = next(k for k in range(2, 16) if np.array_equal(by_runs[k], by_runs[k - 1]))
    assert stable >= 2
    labels, q = leiden(graph, n_iterations=-1)
    assert np.array_equal(labels, by_runs[stable])
    assert not np.array_equal(by_runs[1], by_runs[2]) or stable == 2


def test_max_levels_zero_returns_the_start_and_one_runs_a_single_level(capfd, monkeypatch):
    graph, _ = planted_partition(3000, 25, 5, 4, seed=6)
    n = graph.shape[0]
    labels, q = leiden(graph, max_levels=0, reorder=False)
    assert np.array_equal(labels, np.arange(n))
    assert q == reference_modularity(graph, np.arange(n))
    initial = np.repeat(np.arange(n // 10), 10).astype(np.int64)[::-1].copy()
    labels, _ = leiden(graph, max_levels=0, initial=initial, reorder=False)
    assert np.array_equal(labels, (n // 10 - 1) - initial)  # equal sizes: lowest id first

    pytest.importorskip("sklearn")
    graph = random_knn_graph(3000, k=10, seed=6)
    monkeypatch.setenv("MORVA_LEIDEN_PROFILE", "")
    capfd.readouterr()
    one_level, _ = leiden(graph, max_levels=1, n_iterations=1)
    err = capfd.readouterr().err
    assert err.count("leiden level") == 1
    many, _ = leiden(graph, n_iterations=1)
    assert capfd.readouterr().err.count("leiden level") > 1
    assert one_level.max() > many.max()


def test_initial_partition_is_the_start():
    graph, blocks = planted_partition(3000, 10, 8, 2, seed=8)
    initial = blocks.astype(np.int64) + (1 << 32) * 3  # only the low 32 bits count
    labels, _ = leiden(graph, initial=initial, max_levels=0)
    _, sizes = np.unique(blocks, return_counts=True)
    assert np.array_equal(np.bincount(labels), np.sort(sizes)[::-1])
    from_blocks, _ = leiden(graph, initial=initial)
    assert from_blocks.max() + 1 <= blocks.max() + 1


# --- final numbering ------------------------------------------------------------------------


def test_numbering_by_size_then_lowest_node_id():
    # cliques on nodes {0,1,2}, {3..7}, {8,9,10}, {11..15}; nodes 16 and 17 have no edge
    groups = [[0, 1, 2], [3, 4, 5, 6, 7], [8, 9, 10], [11, 12, 13, 14, 15]]
    n = 18
    dense = np.zeros((n, n))
    for g in groups:
        for i in g:
            for j in g:
                if i != j:
                    dense[i, j] = 1.0
    labels, _ = leiden(sp.csr_matrix(dense))
    expected = np.empty(n, dtype=np.int64)
    for label, g in zip([2, 0, 3, 1], groups):
        expected[g] = label
    expected[16], expected[17] = 4, 5
    assert labels.dtype == np.int64
    assert np.array_equal(labels, expected)


# --- round cap ------------------------------------------------------------------------------


def test_round_cap_warns_and_still_returns_a_partition():
    graph = escalating_path(2000)
    with pytest.warns(RuntimeWarning) as record:
        labels, q = leiden(graph, n_iterations=1)
    assert [str(w.message) for w in record] == [ROUND_CAP_WARNING]
    assert q == pytest.approx(reference_modularity(graph, labels), rel=1e-12)
    assert_connected_communities(graph, labels)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="stopped after 1000 rounds"):
            leiden(graph, n_iterations=1)
        leiden(escalating_path(200), n_iterations=1)  # few rounds: no warning


# --- profile lines --------------------------------------------------------------------------

NUM = r"\d+\.\d{2}"
NUM3 = r"\d+\.\d{3}"
PROFILE_LINES = {
    "order": rf"leiden order \[{NUM} GB\]: {NUM}s, integer copy {NUM}s, symmetry check {NUM}s, "
    r"\d+ threads",
    "move": rf"  move \d+ \[{NUM} GB\]: before {NUM3}s, rounds {NUM3}s = propose {NUM} one-way "
    rf"{NUM} ahead {NUM} apply {NUM} next {NUM}; per node: visited {NUM}, proposed {NUM}, "
    rf"moved {NUM}",
    "refine": rf"  refine \d+ \[{NUM} GB\]: before {NUM3}s, communities {NUM3}s, after {NUM3}s",
    "aggregate": rf"  aggregate \d+ \[{NUM} GB\]: in all {NUM3}s, rows {NUM3}s, copy {NUM3}s",
    "level": rf"leiden level \[{NUM} GB\]: \d+ nodes -> \d+ communities, \d+ refined; "
    rf"move {NUM}s \(\d+ rounds\) refine {NUM}s aggregate {NUM}s",
    "total": rf"leiden total: move {NUM}s refine {NUM}s aggregate {NUM}s, \d+ rounds, {NUM}s in all",
}


def _kinds(err):
    kinds = []
    for line in err.splitlines():
        matched = [k for k, p in PROFILE_LINES.items() if re.fullmatch(p, line)]
        assert len(matched) == 1, f"unexpected profile line {line!r}"
        kinds.append(matched[0])
    return kinds


@pytest.mark.slow
def test_profile_lines(capfd, monkeypatch):
    small, _ = planted_partition(3000, 20, 5, 3, seed=9)
    leiden(small)
    assert capfd.readouterr().err == ""

    monkeypatch.setenv("MORVA_LEIDEN_PROFILE", "")
    leiden(small, n_iterations=1)
    kinds = _kinds(capfd.readouterr().err)
    assert kinds[0] == "order" and kinds[-1] == "total"
    assert set(kinds[1:-1]) == {"level"}

    large, _ = planted_partition(100001, 200, 4, 1, seed=10)
    leiden(large, n_iterations=1, max_levels=2, n_threads=2)
    err = capfd.readouterr().err
    kinds = _kinds(err)
    assert kinds[:5] == ["order", "move", "refine", "aggregate", "level"]
    assert kinds[-1] == "total"
    assert err.startswith("leiden order") and ", 2 threads\n" in err


# --- cancellation ---------------------------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import sys, warnings
    sys.path.insert(0, {support!r})
    import numpy as np, scipy.sparse as sp, _morva
    from leiden_graphs import csr_args
    n = 100000
    i = np.arange(n - 1)
    a = sp.coo_matrix(((1.0 + i) ** 2, (i, i + 1)), shape=(n, n))
    args = csr_args((a + a.T).tocsr())
    done = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            print("ready", flush=True)
            while True:  # every completed call warns once; the interrupted one must not
                _morva.leiden_csr(*args, n_iterations=-1, n_threads=2)
                done += 1
        except KeyboardInterrupt:
            print("interrupted", done, len(caught), flush=True)
    """
)


@pytest.mark.slow
def test_sigint_during_a_long_run_raises_keyboard_interrupt_without_warning():
    env = dict(os.environ)
    env.pop("MORVA_LEIDEN_PROFILE", None)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(support=str(SUPPORT))],
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        # Any moment gives the same verdict; a short pause lets the signal meet a running call.
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    fields = out.split()
    assert fields[0] == "interrupted", out
    assert int(fields[2]) == int(fields[1])  # warnings only from completed calls
    assert child.returncode == 0
