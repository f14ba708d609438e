"""morva.leiden and morva.score_genes: the wrappers' results equal the direct kernel calls bit
for bit, carry the keys, dtypes and categories scanpy users expect, agree with scanpy's own
calls on a generated data set with cell types, and reject bad input with messages that say
what to do."""

import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import _morva
import morva
from morva.scoring import neighbour_table

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from sc_data import clustered_counts  # noqa: E402

anndata = pytest.importorskip("anndata")
sc = pytest.importorskip("scanpy")


@pytest.fixture(scope="module")
def adata():
    counts, types = clustered_counts(3000, 600, n_types=8, seed=11)
    a = anndata.AnnData(counts)
    a.var_names = [f"g{j}" for j in range(600)]
    a.obs["type"] = types.astype(str)
    sc.pp.normalize_total(a, target_sum=1e4)
    sc.pp.log1p(a)
    sc.pp.pca(a, n_comps=20, svd_solver="arpack")
    a.obsp["connectivities"] = knn_graph(a.obsm["X_pca"], 15)
    return a


def knn_graph(points, k):
    """A symmetric kNN graph (Gaussian weights, the union of both directions): what
    sc.pp.neighbors gives in substance, without its minutes of JIT compilation."""
    from sklearn.neighbors import NearestNeighbors

    distances, neighbours = NearestNeighbors(n_neighbors=k + 1).fit(points).kneighbors(points)
    distances, neighbours = distances[:, 1:], neighbours[:, 1:]
    weights = np.exp(-(distances / distances[:, -1:]) ** 2)
    rows = np.repeat(np.arange(len(points)), k)
    graph = sp.csr_matrix((weights.ravel(), (rows, neighbours.ravel())),
                          shape=(len(points),) * 2)
    return graph.maximum(graph.T).tocsr()


def direct_leiden(graph, **kwargs):
    g = sp.csr_matrix(graph)
    return _morva.leiden_csr(g.indptr.astype(np.int64), g.indices.astype(np.int32), g.data,
                             g.shape[0], **kwargs)


@pytest.mark.parametrize("resolution, seed", [(1.0, 0), (0.4, 7)])
def test_leiden_equals_the_kernel_and_writes_scanpys_keys(adata, resolution, seed):
    graph = adata.obsp["connectivities"]
    labels, modularity = direct_leiden(graph, resolution=resolution, seed=seed)
    ours = morva.leiden(adata, resolution, random_state=seed, copy=True)
    column = ours.obs["leiden"]
    assert column.dtype == "category"
    assert list(column.cat.categories) == [str(i) for i in range(labels.max() + 1)]
    np.testing.assert_array_equal(column.cat.codes.to_numpy(), labels)
    assert ours.uns["leiden"]["params"]["modularity"] == modularity
    sizes = np.bincount(labels)
    assert sizes[0] == sizes.max() and np.all(np.diff(sizes) <= 0)
    m_labels, m_modularity = morva.leiden(graph, resolution, random_state=seed, n_threads=3)
    assert m_labels.tobytes() == labels.tobytes() and m_modularity == modularity
    assert "leiden" not in adata.obs


def test_leiden_without_weights_and_from_an_initial_partition(adata):
    graph = sp.csr_matrix(adata.obsp["connectivities"])
    unweighted = graph.copy()
    unweighted.data = np.ones_like(unweighted.data, dtype=np.float32)
    assert morva.leiden(graph, use_weights=False)[0].tobytes() == \
        direct_leiden(unweighted)[0].tobytes()
    start = adata.obs["type"].astype("category").cat.codes.to_numpy().astype(np.int64)
    expected = direct_leiden(graph, initial=start)
    got = morva.leiden(adata, initial="type", copy=True)
    np.testing.assert_array_equal(got.obs["leiden"].cat.codes.to_numpy(), expected[0])


@pytest.mark.peer
def test_leiden_finds_the_cell_types_like_scanpy(adata):
    pytest.importorskip("igraph")
    from sklearn.metrics import adjusted_rand_score

    theirs = sc.tl.leiden(adata, resolution=0.3, flavor="igraph", n_iterations=2, copy=True,
                          adjacency=adata.obsp["connectivities"],
                          directed=False, random_state=0)
    ours = morva.leiden(adata, 0.3, copy=True)
    truth = adata.obs["type"]
    assert adjusted_rand_score(truth, ours.obs["leiden"]) > 0.9
    assert adjusted_rand_score(theirs.obs["leiden"], ours.obs["leiden"]) > 0.9


@pytest.mark.parametrize("graph, message", [
    (sp.csr_matrix(np.ones((3, 4))), r"must be square .* got shape \(3, 4\)"),
    (sp.csr_matrix(np.array([[0, 1.0], [0, 0]])), r"not symmetric.*A \+ A\.T"),
    (sp.csr_matrix(np.array([[0, -1.0], [-1.0, 0]])), r"finite and non-negative, found -1\.0"),
    (sp.csr_matrix(np.array([[0, np.nan], [np.nan, 0]])), r"finite and non-negative, found nan"),
])
def test_leiden_rejections(graph, message):
    with pytest.raises(ValueError, match=message):
        morva.leiden(graph)


def test_leiden_rejects_a_missing_graph_and_a_bad_start():
    a = anndata.AnnData(sp.csr_matrix(np.eye(3)))
    with pytest.raises(ValueError, match=r"no obsp\['connectivities'\].*sc\.pp\.neighbors"):
        morva.leiden(a)
    with pytest.raises(ValueError, match=r"one non-negative integer label per cell \(3\)"):
        morva.leiden(sp.csr_matrix(np.eye(3)), initial=[0, -1, 2])


MARKER_SETS = {"first": [f"g{j}" for j in range(0, 40, 2)],
               "second": [f"g{j}" for j in range(100, 130)],
               "third": [f"g{j}" for j in range(300, 305)]}


def direct_scores(x, sets, ctrl_size, seed, pool=None, n_bins=25):
    csr = sp.csr_matrix(x)
    n_genes = csr.shape[1]
    genes = [np.unique([int(g[1:]) for g in s]) for s in sets.values()]
    mask = np.ones(n_genes, dtype=bool) if pool is None else np.isin(np.arange(n_genes), pool)
    for g in genes:
        mask[g] = False
    values = csr.data.astype(np.float64)
    means = np.bincount(csr.indices, weights=values, minlength=n_genes) / csr.shape[0]
    knn, k = neighbour_table(means, np.flatnonzero(mask), n_bins)
    flat = np.concatenate(genes).astype(np.int32)
    offsets = np.concatenate([[0], np.cumsum([g.size for g in genes])]).astype(np.int32)
    return _morva.score_complete(values, csr.indices, csr.indptr.astype(np.int32),
                                 csr.shape[0], n_genes, knn, k, flat, offsets,
                                 np.ones(flat.size), offsets, ctrl_size, seed, 64, 1, True)


def test_scores_equal_the_kernel_and_land_in_obs(adata):
    scores, _, _, pvals = direct_scores(adata.X, MARKER_SETS, 50, 3)
    ours = morva.score_genes(adata, MARKER_SETS, ctrl_size=50, random_state=3, copy=True,
                             n_threads=3)
    for j, name in enumerate(MARKER_SETS):
        assert ours.obs[name].dtype == np.float64
        assert ours.obs[name].to_numpy().tobytes() == scores[j::3].tobytes()
        assert ours.obs[name + "_pval"].to_numpy().tobytes() == pvals[j::3].tobytes()
    m_scores, m_pvals = morva.score_genes(adata.X, MARKER_SETS, ctrl_size=50, random_state=3,
                                          var_names=adata.var_names)
    assert m_scores.tobytes() == scores.tobytes() and m_pvals.tobytes() == pvals.tobytes()


def test_the_gene_pool_and_indices(adata):
    pool = list(range(200, 600))
    sets = {"s": [f"g{j}" for j in range(5, 25)]}
    expected = direct_scores(adata.X, sets, 30, 1, pool=pool)[0]
    got = morva.score_genes(adata.X, {"s": list(range(5, 25))}, ctrl_size=30, random_state=1,
                            gene_pool=pool, pvalues=False)
    assert got[1] is None and got[0].ravel().tobytes() == expected.tobytes()


@pytest.mark.peer
def test_scores_follow_scanpys(adata):
    ours = morva.score_genes(adata, MARKER_SETS, copy=True)
    for name, genes in MARKER_SETS.items():
        theirs = sc.tl.score_genes(adata, genes, random_state=0, copy=True).obs["score"]
        assert np.corrcoef(ours.obs[name], theirs)[0, 1] > 0.95


def test_missing_genes_warn_and_an_empty_set_is_refused(adata):
    with pytest.warns(UserWarning, match=r"2 genes of set 'x' are not in var_names"):
        morva.score_genes(adata, {"x": ["g1", "nope", "g2", "nada"]}, copy=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=r"no gene of set 'gone' is in var_names"):
            morva.score_genes(adata, {"fine": ["g1"], "gone": ["nope"]}, copy=True)
    with pytest.raises(ValueError, match=r"gene_sets must be a non-empty dict"):
        morva.score_genes(adata, {})
