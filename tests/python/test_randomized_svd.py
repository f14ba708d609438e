"""morva.randomized_svd: the randomised SVD over a chunked store, held against scipy's svds,
and bit-identical between one process and a Dask cluster of worker processes, whatever the
number of parts, with TF-IDF or without, for stores with row chunks, column chunks or both."""

import os
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
from scipy.sparse.linalg import svds

import _morva

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from store_writer import random_counts, write_store  # noqa: E402
from svd_reference import tfidf  # noqa: E402

try:
    import morva
except ImportError:  # run from a checkout whose PYTHONPATH holds only the extension
    sys.path.insert(0, str(ROOT / "python"))
    import morva
from morva._parts import chunk_aligned_bounds, even_bounds, plan_pass  # noqa: E402
from morva._store import ChunkRanges, store_facts  # noqa: E402


def same_bytes(got, expected):
    for a, b in zip(got, expected):
        assert a.dtype == b.dtype == np.float64
        assert a.shape == b.shape
        assert a.tobytes() == b.tobytes()


def low_rank_plus_noise(n_rows, n_cols, rank, seed):
    """A sparse matrix of rank `rank` with well separated singular values, plus faint sparse
    noise (about 1e-4 of the smallest signal value): the gap makes both solvers exact."""
    rng = np.random.default_rng(seed)
    positive = lambda size: rng.random(size) + 0.5  # noqa: E731
    left = sp.random(n_rows, rank, density=0.3, random_state=rng, data_rvs=positive)
    right = sp.random(rank, n_cols, density=0.3, random_state=rng, data_rvs=positive)
    right = sp.diags(np.geomspace(20.0, 4.0, rank)) @ right
    noise = sp.random(n_rows, n_cols, density=0.01, random_state=rng,
                      data_rvs=lambda size: rng.random(size) * 0.02)
    matrix = (left @ right + noise).tocsr()
    matrix.sort_indices()
    return matrix


def tfidf_inputs(matrix):
    depth = np.asarray(matrix.sum(axis=1)).ravel() * 3.0
    document_frequency = np.diff(matrix.tocsc().indptr)
    idf = np.log1p(matrix.shape[0] / (1.0 + document_frequency)).astype(np.float32)
    return depth, idf


def top_svds(matrix, k):
    u, s, vt = svds(matrix, k=k + 2, tol=0, random_state=0)
    order = np.argsort(s)[::-1][:k]
    return u[:, order], s[order], vt[order]


@pytest.fixture(scope="module")
def low_rank_store(tmp_path_factory):
    matrix = low_rank_plus_noise(600, 400, 6, seed=1)
    path = tmp_path_factory.mktemp("low_rank") / "store.db"
    write_store(path, "x", matrix, dtype="float64", rows_per_chunk=50, cols_per_chunk=40)
    return str(path), matrix


# Row chunks only, column chunks only, both. Float32 counts, so that TF-IDF takes the 32-bit
# formula; chunk sizes that do not divide the shape.
LAYOUTS = {"rows": (37, None), "cols": (None, 23), "both": (37, 23)}


@pytest.fixture(scope="module")
def counts_stores(tmp_path_factory):
    matrix = random_counts(700, 260, 0.04, seed=3)
    folder = tmp_path_factory.mktemp("counts")
    paths = {}
    for kind, (rows_per_chunk, cols_per_chunk) in LAYOUTS.items():
        paths[kind] = str(folder / f"{kind}.db")
        write_store(paths[kind], "counts", matrix, dtype="float32", codec="zstd",
                    rows_per_chunk=rows_per_chunk, cols_per_chunk=cols_per_chunk)
    return paths, matrix


# ---------------------------------------------------------------------------------------------
# Accuracy, locally.

def test_matches_scipy_svds(low_rank_store):
    path, matrix = low_rank_store
    k = 6
    u, s, vt = morva.randomized_svd(path, "x", k)
    u_ref, s_ref, vt_ref = top_svds(matrix, k)
    assert u.shape == (600, k) and s.shape == (k,) and vt.shape == (k, 400)
    np.testing.assert_allclose(s, s_ref, rtol=1e-8, atol=0)
    assert scipy.linalg.subspace_angles(u, u_ref).max() < 1e-6
    assert scipy.linalg.subspace_angles(vt.T, vt_ref.T).max() < 1e-6
    # A true factorisation with orthonormal factors, signs fixed on u's largest entries.
    np.testing.assert_allclose(u.T @ u, np.eye(k), atol=1e-12)
    np.testing.assert_allclose(vt @ vt.T, np.eye(k), atol=1e-12)
    np.testing.assert_allclose(u.T @ (matrix @ vt.T), np.diag(s), atol=1e-8 * s[0])
    largest = u[np.argmax(np.abs(u), axis=0), np.arange(k)]
    assert np.all(largest > 0)


def test_tfidf_matches_scipy_svds_of_the_transformed_matrix(low_rank_store):
    path, matrix = low_rank_store
    depth, idf = tfidf_inputs(matrix)
    coo = matrix.tocoo()
    values = tfidf(coo.data, coo.row, coo.col, depth, idf, 1e4, False)
    transformed = sp.csr_matrix((values, (coo.row, coo.col)), shape=matrix.shape)
    u_ref, s_ref, vt_ref = top_svds(transformed, 6)
    u, s, vt = morva.randomized_svd(path, "x", 6, cell_depth=depth, idf=idf)
    np.testing.assert_allclose(s, s_ref, rtol=1e-8, atol=0)
    assert scipy.linalg.subspace_angles(u, u_ref).max() < 1e-6
    assert scipy.linalg.subspace_angles(vt.T, vt_ref.T).max() < 1e-6


def test_same_bits_for_every_thread_count_and_progress(counts_stores, capsys):
    paths, _ = counts_stores
    first = morva.randomized_svd(paths["both"], "counts", 4, n_power_iter=2, n_threads=1)
    for n_threads in (2, 7):
        same_bytes(morva.randomized_svd(paths["both"], "counts", 4, n_power_iter=2,
                                        n_threads=n_threads), first)
    capsys.readouterr()
    same_bytes(morva.randomized_svd(paths["both"], "counts", 4, n_power_iter=2,
                                    progress=True), first)
    assert "6/6" in capsys.readouterr().err  # one tick per pass: 2 + 2 x n_power_iter
    # The seed draws the test matrix: another seed, another approximation.
    other = morva.randomized_svd(paths["both"], "counts", 4, n_power_iter=2, seed=1)
    assert other[1].tobytes() != first[1].tobytes()


def test_width_is_capped_by_the_smaller_dimension(tmp_path):
    matrix = random_counts(40, 12, 0.5, seed=9)
    path = tmp_path / "narrow.db"
    write_store(path, "m", matrix, dtype="float64", rows_per_chunk=16, cols_per_chunk=5)
    u, s, vt = morva.randomized_svd(path, "m", 12, n_oversamples=10)
    np.testing.assert_allclose(s, np.linalg.svd(matrix.toarray(), compute_uv=False),
                               rtol=1e-10)
    np.testing.assert_allclose(u @ np.diag(s) @ vt, matrix.toarray(), atol=1e-9)


@pytest.mark.parametrize("change, error, message", [
    (dict(k=0), ValueError, "k must be at least 1, got 0"),
    (dict(k=261), ValueError, r"k must be at most min\(n_rows, n_cols\) = 260, got 261"),
    (dict(k=2.0), TypeError, "k must be an integer, got float"),
    (dict(n_oversamples=-1), ValueError, "n_oversamples must be at least 0, got -1"),
    (dict(n_power_iter=-2), ValueError, "n_power_iter must be at least 0, got -2"),
    (dict(n_parts=0), ValueError, "n_parts must be at least 1, got 0"),
    (dict(matrix_name="nope"), ValueError, "^matrix nope: "),
    (dict(cell_depth=np.ones(3), idf=np.ones(260, np.float32)), ValueError,
     "^cell_depth / idf length mismatch$"),
])
def test_bad_arguments(counts_stores, change, error, message):
    paths, _ = counts_stores
    arguments = dict(store_path=paths["rows"], matrix_name="counts", k=3) | change
    with pytest.raises(error, match=message):
        morva.randomized_svd(**arguments)


def test_a_client_without_distributed_names_the_extra(counts_stores, monkeypatch):
    paths, _ = counts_stores
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"pip install morva\[dask\]"):
        morva.randomized_svd(paths["rows"], "counts", 3, client=object())
    # Without a client nothing needs Dask.
    assert morva.randomized_svd(paths["rows"], "counts", 3, n_power_iter=0)[1].shape == (3,)


# ---------------------------------------------------------------------------------------------
# Cutting passes into parts.

def test_parts_are_cut_at_chunk_boundaries_by_stored_entries():
    # Chunks of 10 rows; the first three hold most entries.
    ranges = ChunkRanges(np.arange(0, 100, 10), np.arange(10, 110, 10),
                         np.array([50, 50, 50, 5, 5, 5, 5, 5, 5, 5]))
    assert chunk_aligned_bounds(100, 3, ranges) == [(0, 10), (10, 20), (20, 100)]
    assert chunk_aligned_bounds(100, 1, ranges) == [(0, 100)]
    # More parts than chunks: one part per chunk.
    assert chunk_aligned_bounds(100, 50, ranges) == [(i, i + 10) for i in range(0, 100, 10)]
    # Overlapping or out-of-range chunks are left to the pass to judge.
    bad = ChunkRanges(np.array([0, 5]), np.array([10, 20]), np.array([1, 1]))
    assert chunk_aligned_bounds(20, 2, bad) is None
    assert even_bounds(10, 3) == [(0, 3), (3, 6), (6, 10)]
    assert even_bounds(2, 7) == [(0, 1), (1, 2)]


@pytest.mark.parametrize("kind", list(LAYOUTS))
@pytest.mark.parametrize("n_parts", [2, 7])
def test_every_chunk_is_read_by_one_part_when_chunks_follow_the_output(counts_stores, kind,
                                                                         n_parts):
    paths, matrix = counts_stores
    facts = store_facts(paths[kind], "counts", with_ranges=True)
    for mode, size in (("xb", matrix.shape[0]), ("xty", matrix.shape[1])):
        plan = plan_pass(facts, mode, n_parts)
        edges = [lo for lo, _ in plan.bounds] + [plan.bounds[-1][1]]
        assert edges[0] == 0 and edges[-1] == size and edges == sorted(set(edges))
        assert len(plan.bounds) == n_parts
        # Where the store has chunks along the pass's output, parts read disjoint chunk sets;
        # otherwise each part has to read every chunk.
        assert plan.aligned == ((kind, mode) not in (("rows", "xty"), ("cols", "xb")))
        if plan.aligned:
            ranges = facts.chunk_ranges(plan.layout)
            touched = sum(int(np.sum((ranges.start < hi) & (ranges.end > lo)))
                          for lo, hi in plan.bounds)
            assert touched == ranges.start.size


# ---------------------------------------------------------------------------------------------
# On a cluster of two worker processes.

@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    # Worker processes import morva and the extension through PYTHONPATH.
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(Path(morva.__file__).parents[1]), str(Path(_morva.__file__).parent)]
        + ([saved] if saved else []))
    import dask

    # Worker processes start slowly on a loaded machine: let nothing time out on the way.
    patient = {"distributed.comm.timeouts.connect": "300s",
               "distributed.comm.timeouts.tcp": "600s"}
    with dask.config.set(patient):
        try:
            cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                               processes=True, dashboard_address=":0")
        finally:
            if saved is None:
                del os.environ["PYTHONPATH"]
            else:
                os.environ["PYTHONPATH"] = saved
        with cluster, distributed.Client(cluster, timeout=600) as dask_client:
            yield dask_client


@pytest.mark.parametrize("kind", list(LAYOUTS))
@pytest.mark.parametrize("with_tfidf", [False, True])
def test_cluster_gives_the_local_bits(client, counts_stores, kind, with_tfidf):
    paths, matrix = counts_stores
    extra = {}
    if with_tfidf:
        depth, idf = tfidf_inputs(matrix)
        extra = dict(cell_depth=depth, idf=idf, scale=1e3)
    local = morva.randomized_svd(paths[kind], "counts", 5, n_power_iter=1, seed=4, **extra)
    for n_parts in (1, 2, 3, 7):
        same_bytes(morva.randomized_svd(paths[kind], "counts", 5, n_power_iter=1, seed=4,
                                        client=client, n_parts=n_parts, **extra), local)


def test_cluster_progress_ticks_once_per_part(client, counts_stores, capsys):
    paths, _ = counts_stores
    local = morva.randomized_svd(paths["both"], "counts", 3, n_power_iter=1)
    capsys.readouterr()
    got = morva.randomized_svd(paths["both"], "counts", 3, n_power_iter=1, client=client,
                               n_parts=3, progress=True)
    same_bytes(got, local)
    # Four passes of three parts each.
    assert "12/12" in capsys.readouterr().err
    # The default: twice the workers, four parts per pass.
    capsys.readouterr()
    same_bytes(morva.randomized_svd(paths["both"], "counts", 3, n_power_iter=1, client=client,
                                    progress=True), local)
    assert "16/16" in capsys.readouterr().err


def test_a_worker_that_dies_mid_pass_changes_nothing(client, counts_stores, tmp_path):
    from distributed import WorkerPlugin

    class DieOnFirstPart(WorkerPlugin):
        """Ends its worker process the first time, cluster-wide, that the first part of an
        "xb" pass starts; the marker file makes it happen once."""

        def __init__(self, marker):
            self.marker = marker

        def transition(self, key, start, finish, **kwargs):
            if finish != "executing" or not str(key).endswith("-xb-part0"):
                return
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return
            os._exit(1)

    paths, _ = counts_stores
    local = morva.randomized_svd(paths["both"], "counts", 4, n_power_iter=1)
    marker = tmp_path / "died"
    client.register_plugin(DieOnFirstPart(str(marker)), name="die-on-first-part")
    try:
        got = morva.randomized_svd(paths["both"], "counts", 4, n_power_iter=1, client=client,
                                   n_parts=3)
    finally:
        client.unregister_worker_plugin("die-on-first-part")
    assert marker.exists()  # a worker did die
    same_bytes(got, local)
    client.wait_for_workers(2)


def test_a_store_the_workers_cannot_read(client, tmp_path):
    missing = str(tmp_path / "no such dir" / "store.db")
    with pytest.raises(ValueError) as local:
        morva.randomized_svd(missing, "counts", 3)
    with pytest.raises(ValueError) as remote:
        morva.randomized_svd(missing, "counts", 3, client=client)
    assert str(remote.value) == str(local.value)
    assert str(remote.value).startswith(f"open {missing}: ")
