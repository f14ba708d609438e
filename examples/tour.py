"""A tour of `_morva`: every registered function on real or generated input.

Run with `make demo`."""

import math
import os
import tempfile
import time

import numpy as np

import _morva

CODES = {"A": 0, "C": 1, "G": 2, "T": 3, "N": 4}


def section(title):
    print()
    print(title)
    print("-" * len(title))


def show_genomes():
    section("Built-in genomes")
    print("known_genomes() ->", _morva.known_genomes())
    for genome in ("hg38", "mm10"):
        sizes = _morva.chrom_sizes(genome)
        total = sum(size for _, size in sizes)
        print(f"{genome}: {len(sizes)} primary chromosomes, {total / 1e9:.3f} Gbp in all")
        print("   first:", sizes[:3], " last:", sizes[-2:])


def show_chrom_sizes_file():
    section("A chrom.sizes file (unplaced contigs, mitochondrion and comments are left out)")
    text = (
        "# assembly export\n"
        "chr10\t133797422\n"
        "chr2\t242193529\n"
        "chrM\t16569\n"
        "chr1_KI270706v1_random\t175055\n"
        "chrUn_GL000195v1\t182896\n"
        "chrX   156040895   extra-column-ignored\r\n"
        "chr1\t248956422\n"
    )
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "toy.chrom.sizes")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)
        for name, size in _morva.chrom_sizes(path):
            print(f"   {name:6s} {size:>12,d}")
        try:
            _morva.chrom_sizes(os.path.join(folder, "missing.sizes"))
        except ValueError as error:
            print("a missing file ->", error)


def show_layout_rule():
    section("Which stored layout a sparse pass reads")
    cases = [
        (2_000_000, 30_000, True, True, "auto"),
        (30_000, 2_000_000, True, True, "auto"),
        (2_000_000, 30_000, True, False, "auto"),
        (2_000_000, 30_000, True, False, "csc"),
    ]
    for n_rows, n_cols, rows, cols, want in cases:
        layout = _morva.svd_layout_rule(n_rows, n_cols, rows, cols, want)
        print(f"   {n_rows:>9,d} x {n_cols:<9,d} row chunks={rows!s:5} column chunks={cols!s:5} "
              f"want={want:4s} -> {layout}")


def simulated_counts(n_cells=3000, n_genes=2000, n_types=6, seed=7):
    """A cells x genes count matrix with single-cell-like sparsity: cell types with their own
    gene programs, log-normal library sizes and negative-binomial noise (about 8% non-zero)."""
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    base = rng.lognormal(-3.2, 1.3, n_genes)
    programs = base * rng.lognormal(0.0, 1.0, (n_types, n_genes))
    cell_type = rng.integers(0, n_types, n_cells)
    library = rng.lognormal(0.0, 0.5, n_cells)
    mean = library[:, None] * programs[cell_type]
    counts = rng.negative_binomial(2, 2 / (2 + mean))
    return sp.csr_matrix(counts.astype(np.float64))


def randomized_svd_by_passes(run, n_rows, n_cols, k, n_iter=8, oversamples=20, seed=0):
    """Singular values of the stored matrix from passes only: run("xb", B) is X @ B and
    run("xty", Y) is X.T @ Y."""
    rng = np.random.default_rng(seed)
    width = k + oversamples
    q, _ = np.linalg.qr(run("xb", rng.standard_normal((n_cols, width))))
    for _ in range(n_iter):
        z, _ = np.linalg.qr(run("xty", q))
        q, _ = np.linalg.qr(run("xb", z))
    small = run("xty", q).T  # Q.T @ X, width x n_cols
    return np.linalg.svd(small, compute_uv=False)[:k]


def show_sparse_pass():
    section("Sparse pass: randomised SVD of a chunked count matrix stored in SQLite")
    import sys
    from pathlib import Path

    from sklearn.utils.extmath import randomized_svd

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
    from store_writer import write_store

    counts = simulated_counts()
    n_rows, n_cols = counts.shape
    print(f"   {n_rows:,d} cells x {n_cols:,d} genes, {counts.nnz:,d} non-zero "
          f"({counts.nnz / (n_rows * n_cols):.1%}), stored as float32 zstd chunks of both layouts")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "counts store.db")
        write_store(path, "rna", counts, dtype="float32", codec="zstd", rows_per_chunk=256,
                    cols_per_chunk=256)
        layout, has_rows, has_cols, _, _ = _morva.svd_layout(path, "rna")
        print(f"   svd_layout: a pass takes {layout} (row chunks {has_rows}, column chunks "
              f"{has_cols})")
        col_remap = np.arange(n_cols, dtype=np.int32)

        # TF-IDF as in LSI: depth = counts per cell, idf = log(1 + cells / cells expressing).
        depth = np.asarray(counts.sum(axis=1)).ravel()
        idf = np.log1p(n_rows / np.maximum(counts.getnnz(axis=0), 1)).astype(np.float32)
        for title, extra, matrix in [
            ("counts", {}, counts),
            ("TF-IDF", dict(cell_depth=depth, idf=idf, scale=1e4), None),
        ]:
            passes = []

            def run(mode, dense):
                start = time.perf_counter()
                out = _morva.svd_pass(path, "rna", mode, np.ascontiguousarray(dense), col_remap,
                                      n_cols, **extra)
                passes.append(time.perf_counter() - start)
                return out

            ours = randomized_svd_by_passes(run, n_rows, n_cols, k=10)
            seconds = sum(passes)
            if matrix is None:  # the same transform in memory, for the peer
                matrix = counts.copy()
                rows = np.repeat(np.arange(n_rows), np.diff(matrix.indptr))
                matrix.data = idf[matrix.indices] * np.log1p(
                    matrix.data / np.maximum(depth[rows], 1.0) * 1e4)
            _, theirs, _ = randomized_svd(matrix, 10, n_oversamples=20, n_iter=8, random_state=0)
            agreement = np.max(np.abs(ours[:6] - theirs[:6]) / theirs[:6])
            print(f"   {title}: {len(passes)} passes taking {seconds:.2f} s in all; top singular "
                  "values")
            print("      svd_pass      ", " ".join(f"{v:9.2f}" for v in ours[:6]))
            print("      randomized_svd", " ".join(f"{v:9.2f}" for v in theirs[:6]))
            print(f"      largest relative difference of these six: {agreement:.1e} (both are "
                  "randomised estimates; the flat tail of the singular values converges last)")

        # The same pass from a source that keeps the store open itself.
        from store_writer import StoreChunkSource

        dense = np.random.default_rng(1).standard_normal((n_cols, 8))
        direct = _morva.svd_pass(path, "rna", "xb", dense, col_remap, n_cols)
        with StoreChunkSource(path, "rna") as source:
            handed = _morva.svd_pass_source(source, "xb", dense, col_remap, n_cols)
        print("   svd_pass_source gives the same bits as svd_pass:",
              direct.tobytes() == handed.tobytes())


def show_beyond_one_machine():
    section("Beyond one machine: morva.randomized_svd locally and on a two-worker Dask cluster")
    import sys
    from pathlib import Path

    import scipy.sparse.linalg
    from sklearn.utils.extmath import randomized_svd as sklearn_randomized_svd

    root = Path(__file__).resolve().parents[1]
    sys.path.insert(0, str(root / "tests" / "support"))
    from store_writer import write_store

    try:
        import morva
    except ImportError:  # the checkout's package, for this process and the workers it starts
        sys.path.insert(0, str(root / "python"))
        os.environ["PYTHONPATH"] = os.pathsep.join(
            [str(root / "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
        import morva

    counts = simulated_counts(n_cells=4000, n_genes=1500, seed=11)
    k = 8
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "cells.db")
        write_store(path, "rna", counts, dtype="float32", codec="zstd", rows_per_chunk=500,
                    cols_per_chunk=200)
        start = time.perf_counter()
        u, s, vt = morva.randomized_svd(path, "rna", k)
        seconds = time.perf_counter() - start
        _, theirs, _ = sklearn_randomized_svd(counts, k, n_oversamples=10, n_iter=4,
                                              random_state=0)
        exact = np.sort(scipy.sparse.linalg.svds(counts, k=k, random_state=0)[1])[::-1]
        print(f"   {counts.shape[0]:,d} cells x {counts.shape[1]:,d} genes in a store; "
              f"k = {k}, 4 power iterations: 10 passes in {seconds:.2f} s. Top singular values:")
        print("      morva          ", " ".join(f"{v:9.3f}" for v in s))
        print("      scikit-learn   ", " ".join(f"{v:9.3f}" for v in theirs))
        print("      scipy svds     ", " ".join(f"{v:9.3f}" for v in exact))
        print(f"      largest relative difference to svds: {np.max(np.abs(s - exact) / exact):.1e}")
        try:
            from distributed import Client, LocalCluster
        except ImportError:
            print("   (Dask's distributed is not installed: pip install morva[dask])")
            return
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=":0", silence_logs=40) as cluster, \
                Client(cluster) as client:
            for n_parts in (2, 5):
                start = time.perf_counter()
                on_cluster = morva.randomized_svd(path, "rna", k, client=client, n_parts=n_parts)
                same = all(a.tobytes() == b.tobytes() for a, b in zip((u, s, vt), on_cluster))
                print(f"   the same call on a LocalCluster of 2 worker processes, n_parts "
                      f"{n_parts}: {time.perf_counter() - start:.2f} s, (u, s, vt) identical "
                      f"to the bit: {same}")


def log_odds_pssm(consensus, strength=0.85):
    """A 5 x w log-odds block (rows A, C, G, T, N) that favours `consensus`."""
    width = len(consensus)
    block = np.full((5, width), math.log2((1 - strength) / 3 / 0.25))
    for j, base in enumerate(consensus):
        block[CODES[base], j] = math.log2(strength / 0.25)
    block[4] = block[:4].min(axis=0)  # an N never helps a window
    return block


def show_motif_scan():
    section("Motif scan: planted CTCF-like and TATA-box sites")
    rng = np.random.default_rng(7)
    motifs = {"CTCF core": "CCGCGAGGGGGCAG", "TATA box": "TATAAAAG", "E-box": "CACGTG"}
    blocks = [log_odds_pssm(consensus) for consensus in motifs.values()]
    widths = [block.shape[1] for block in blocks]
    # A hit needs 85% of the best possible score.
    thresholds = [0.85 * block[:4].max(axis=0).sum() for block in blocks]
    pssms = np.concatenate([block.ravel() for block in blocks])

    n_seq, length = 2000, 1000
    sequences = rng.integers(0, 4, size=(n_seq, length), dtype=np.uint8)
    sequences[rng.random((n_seq, length)) < 0.01] = CODES["N"]
    planted = {}
    for name, consensus in list(motifs.items())[:2]:
        carriers = rng.choice(n_seq, size=100, replace=False)
        planted[name] = set(carriers.tolist())
        for i in carriers:
            start = rng.integers(0, length - len(consensus))
            sequences[i, start:start + len(consensus)] = [CODES[b] for b in consensus]
    offsets = np.arange(n_seq + 1, dtype=np.uint64) * length

    started = time.perf_counter()
    # Every input straight from NumPy: the arrays are copied in one step each.
    best, hits = _morva.scan_motifs_fwd(pssms, np.asarray(widths, dtype=np.uint64),
                                        np.asarray(thresholds), sequences.ravel(), offsets)
    elapsed = time.perf_counter() - started
    scores = len(widths) * sum(length - w + 1 for w in widths) / len(widths) * n_seq
    print(f"{len(widths)} motifs x {n_seq} sequences of {length} bp (1% N): "
          f"{elapsed * 1e3:.1f} ms, {scores / elapsed / 1e6:.0f} M window scores/s")
    for p, name in enumerate(motifs):
        called = set(np.flatnonzero(hits[p] > 0).tolist())
        line = f"   {name:10s} best {np.nanmax(best[p]):6.2f}  sequences with a hit: {len(called):4d}"
        if name in planted:
            recovered = len(called & planted[name])
            line += f"  (planted in 100, recovered {recovered})"
        print(line)
    print("   result arrays:", best.dtype, best.shape, "and", hits.dtype, hits.shape)


def show_motifs_package():
    section("morva.motifs: JASPAR motifs in peaks of a generated genome, both strands")
    try:
        from pyjaspar import jaspardb
    except ImportError:
        print("pyjaspar is not installed: pip install pyjaspar")
        return
    from morva import motifs as mm

    ids = ["MA0139.2", "MA0035.5", "MA0080.7", "MA0102.5"]  # CTCF, GATA1, SPI1, CEBPA
    db = jaspardb(release="JASPAR2024")
    motifs = [db.fetch_motif_by_id(i) for i in ids if db.fetch_motif_by_id(i) is not None]
    rng = np.random.default_rng(12)
    genome = rng.choice(list("ACGT"), 400_000)
    peaks, planted = [], []
    for k in range(400):
        start = 1000 * k
        peaks.append((start, start + 500))
        if k % 4 == 0:  # every fourth peak gets a site of one motif, on a random strand
            motif = motifs[(k // 4) % len(motifs)]
            counts = np.array([motif.counts[b] for b in "ACGT"])
            site = "".join("ACGT"[np.argmax(col)] for col in counts.T)
            if k % 8 == 0:
                site = site[::-1].translate(str.maketrans("ACGT", "TGCA"))
            genome[start + 200 : start + 200 + len(site)] = list(site)
            planted.append((k, motif.matrix_id))
    text = "".join(genome)
    with tempfile.TemporaryDirectory() as folder:
        fasta, bed = os.path.join(folder, "genome.fa"), os.path.join(folder, "peaks.bed")
        with open(fasta, "w") as handle:
            handle.write(">chr1\n" + "\n".join(text[i : i + 60] for i in range(0, len(text), 60)))
        with open(fasta + ".fai", "w") as handle:
            handle.write(f"chr1\t{len(text)}\t6\t60\t61\n")
        with open(bed, "w") as handle:
            handle.writelines(f"chr1\t{a}\t{b}\tpeak{k}\n" for k, (a, b) in enumerate(peaks))
        start = time.perf_counter()
        result = mm.scan(bed, motifs, genome=fasta, p=1e-4)
        sites = mm.find_sites(bed, motifs, genome=fasta, p=1e-4)
        elapsed = time.perf_counter() - start
    print(f"{len(motifs)} JASPAR motifs x {len(peaks)} peaks of 500 bp (BED + genome FASTA), "
          f"p = 1e-4, both strands: {elapsed * 1e3:.0f} ms for scan and find_sites")
    for k, motif in enumerate(motifs):
        print(f"   {motif.matrix_id} {motif.name:6s} cut-off {result.thresholds[k]:7.3f} bits: "
              f"{result.matches[:, k].nnz:3d} peaks match")
    found = sum(result.hit_count[k, result.motif_ids.index(m)] > 0 for k, m in planted)
    print(f"   planted sites recovered: {found} of {len(planted)}; match matrix "
          f"{result.matches.shape} with {result.matches.nnz} entries (scipy sparse)")
    print("   first sites (FIMO-like table):")
    print(sites.head(6).to_string(index=False))
    try:
        import MOODS.scan
        import MOODS.tools
    except ImportError:
        print("   (MOODS is not installed: pip install moods-python)")
        return
    pssms = [mm.log_odds(m) for m in motifs]
    matrices = [[list(r) for r in p.values[:4]] for p in pssms]
    matrices += [MOODS.tools.reverse_complement(m) for m in matrices]
    hits = [MOODS.scan.scan_dna(result_seq, matrices, [0.25] * 4, list(result.thresholds) * 2, 6)
            for result_seq in (text[a:b] for a, b in peaks)]
    moods_total = sum(len(h) for per_peak in hits for h in per_peak)
    print(f"   MOODS scan_dna with reverse-complement matrices on the same PSSMs and cut-offs: "
          f"{moods_total} hits, morva {int(result.hit_count.sum())}")


def expression_neighbours(mean_expression, k):
    """Each gene's k nearest genes by mean expression (itself excluded): control genes of the
    same expression level, as control-set scoring wants."""
    order = np.argsort(mean_expression, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    n = order.size
    table = np.empty((n, k), dtype=np.int64)
    for gene in range(n):
        lo = min(max(rank[gene] - k // 2, 0), n - k - 1)
        window = order[lo:lo + k + 1]
        table[gene] = window[window != gene][:k]
    return table.ravel()


def show_scoring():
    section("Gene-set scoring: marker programmes of three generated cell types")
    rng = np.random.default_rng(11)
    n_cells, n_genes = 3000, 4000
    cell_type = rng.integers(0, 3, size=n_cells)
    # Counts with a realistic sparsity (about 80% zeros) and a per-gene expression level; each
    # type raises 40 marker genes of its own.
    level = rng.lognormal(mean=-2.0, sigma=1.2, size=n_genes)
    markers = [rng.choice(n_genes, size=40, replace=False) for _ in range(3)]
    rate = np.tile(level, (n_cells, 1))
    for t, genes in enumerate(markers):
        rate[np.ix_(cell_type == t, genes)] *= 6.0
    counts = rng.poisson(rate)
    depth = counts.sum(axis=1, keepdims=True)
    expression = np.log1p(counts / np.maximum(depth, 1) * 1e4)
    rows, cols = np.nonzero(expression)
    a_data = expression[rows, cols]
    a_indices = cols.astype(np.int32)
    a_indptr = np.searchsorted(rows, np.arange(n_cells + 1)).astype(np.int32)
    knn_k = 30
    knn = expression_neighbours(expression.mean(axis=0), knn_k)

    flat = np.concatenate(markers).astype(np.int32)
    offsets = np.array([0, 40, 80, 120], dtype=np.int32)
    weights = np.ones(flat.size)
    started = time.perf_counter()
    scores, observed, norm, pvalues = _morva.score_complete(
        a_data, a_indices, a_indptr, n_cells, n_genes, knn, knn_k, flat, offsets, weights,
        offsets, n_ctrl_set=500, random_seed=2024, chunk_size=64, n_threads=0,
        compute_pvalues=True)
    elapsed = time.perf_counter() - started
    scores = scores.reshape(n_cells, 3)
    pvalues = pvalues.reshape(n_cells, 3)
    print(f"{n_cells} cells x {n_genes} genes, {a_data.size / n_cells:.0f} nonzeros per cell; "
          f"3 marker sets of 40 genes, 500 control sets each: {elapsed * 1e3:.0f} ms")
    print("   set normalisers (size x median weight):", norm.tolist())
    called = scores.argmax(axis=1)
    print(f"   cells whose best score is their own type's set: "
          f"{np.mean(called == cell_type):.1%}")
    for t in range(3):
        own = cell_type == t
        print(f"   set {t}: mean score {scores[own, t].mean():.3f} in its type, "
              f"{scores[~own, t].mean():.3f} elsewhere; p <= 0.01 in "
              f"{np.mean(pvalues[own, t] <= 0.01):.0%} of its type, "
              f"{np.mean(pvalues[~own, t] <= 0.01):.1%} elsewhere")

    # Results do not depend on the thread count or the chunk size.
    again = _morva.score_complete(a_data, a_indices, a_indptr, n_cells, n_genes, knn, knn_k, flat,
                                  offsets, weights, offsets, 500, 2024, 1, 1, True)
    same = all(x.tobytes() == y.tobytes() for x, y in zip(again, (scores.ravel(), observed, norm,
                                                                  pvalues.ravel())))
    print("   one thread and chunk size 1 give the same bytes:", same)

    # The kernel alone: control sets of our own making as a sparse B (genes x sets*controls).
    n_ctrl = 200
    draws = rng.integers(0, knn_k, size=(3, n_ctrl, 40))
    genes = knn.reshape(n_genes, knn_k)[np.asarray(markers)[:, None, :], draws]
    columns = np.arange(3 * n_ctrl).reshape(3, n_ctrl, 1).repeat(40, axis=2)
    order = np.lexsort((columns.ravel(), genes.ravel()))
    b_genes, b_columns = genes.ravel()[order], columns.ravel()[order].astype(np.int32)
    b_indptr = np.searchsorted(b_genes, np.arange(n_genes + 1)).astype(np.int32)
    b_data = np.ones(b_columns.size)
    means, _ = _morva.fused_matmul_reduce(
        a_data, a_indices, a_indptr, n_cells, n_genes, b_data, b_columns, b_indptr, 3 * n_ctrl,
        observed, 3, n_ctrl, 64, 0, False)
    means32, _ = _morva.fused_matmul_reduce_f32(
        a_data.astype(np.float32), a_indices, a_indptr, n_cells, n_genes,
        b_data.astype(np.float32), b_columns, b_indptr, 3 * n_ctrl, observed, 3, n_ctrl,
        64, 0, False)
    dense_controls = np.zeros((n_cells, 3 * n_ctrl))
    for g0, c0 in zip(b_genes, b_columns):
        dense_controls[:, c0] += expression[:, g0]
    reference = dense_controls.reshape(n_cells, 3, n_ctrl).mean(axis=2).ravel()
    print(f"   fused_matmul_reduce with {b_columns.size} control entries: largest difference "
          f"from the dense NumPy mean {np.abs(means - reference).max():.2e}; float32 input "
          f"within {np.abs(means32 - means).max():.2e} of float64")
def digits_knn_graph(k=15):
    """The kNN graph of scikit-learn's bundled handwritten digits (8x8 images), Gaussian
    weights, symmetrised: a small stand-in for a cell-by-cell neighbour graph."""
    import scipy.sparse as sp
    from sklearn.datasets import load_digits
    from sklearn.neighbors import NearestNeighbors

    digits = load_digits()
    dist, idx = NearestNeighbors(n_neighbors=k + 1).fit(digits.data).kneighbors(digits.data)
    n = digits.data.shape[0]
    weights = np.exp(-dist[:, 1:].ravel() ** 2 / np.median(dist[:, 1:]) ** 2)
    graph = sp.csr_matrix((weights, (np.repeat(np.arange(n), k), idx[:, 1:].ravel())),
                          shape=(n, n))
    graph = graph.maximum(graph.T).tocsr()
    return graph, digits.target


def show_leiden():
    section("Leiden clustering of the digits' kNN graph")
    try:
        graph, digits = digits_knn_graph()
        from sklearn.metrics import adjusted_rand_score, normalized_mutual_info_score
    except ImportError:
        print("   (scikit-learn is not installed: skipped)")
        return
    args = (graph.indptr.astype(np.int64), graph.indices.astype(np.int32), graph.data,
            graph.shape[0])
    started = time.perf_counter()
    labels, modularity = _morva.leiden_csr(*args, resolution=0.5)
    elapsed = time.perf_counter() - started
    sizes = np.bincount(labels)
    print(f"{graph.shape[0]} images, {graph.nnz} graph entries: {len(sizes)} clusters "
          f"in {elapsed * 1e3:.1f} ms, modularity {modularity:.4f} (resolution 0.5)")
    print("   cluster sizes (largest first):", " ".join(str(x) for x in sizes))
    print(f"   agreement with the digit labels: ARI {adjusted_rand_score(digits, labels):.3f}, "
          f"NMI {normalized_mutual_info_score(digits, labels):.3f}")
    for c in range(len(sizes)):
        members = digits[labels == c]
        top = np.bincount(members, minlength=10)
        print(f"   cluster {c:2d}: {sizes[c]:4d} images, mostly digit {top.argmax()} "
              f"({top.max() / sizes[c]:.0%})")
    again, _ = _morva.leiden_csr(*args, resolution=0.5, reorder=False)
    print("   same partition without the reverse Cuthill-McKee reordering:",
          bool(np.array_equal(labels, again)))


def show_analyst_day():
    section("An analyst's day on AnnData: store, HVGs, PCA out of core, Leiden, scores")
    try:
        import anndata
        import scanpy as sc
        import scipy.sparse as sp
        from sklearn.metrics import adjusted_rand_score
        from sklearn.neighbors import NearestNeighbors

        import morva
    except ImportError as error:
        print(f"   ({error.name} is not installed: pip install morva[anndata] scanpy; skipped)")
        return
    # Counts of 6,000 cells x 2,000 genes with 8 cell types, each raising its own markers.
    rng = np.random.default_rng(3)
    n_cells, n_genes, n_types = 6000, 2000, 8
    types = rng.integers(0, n_types, n_cells)
    effect = np.ones((n_types, n_genes))
    markers = [rng.choice(n_genes, 60, replace=False) for _ in range(n_types)]
    for t, genes in enumerate(markers):
        effect[t, genes] = rng.uniform(3, 10, genes.size)
    rate = rng.gamma(0.3, 0.5, n_genes)[None, :] * effect[types] * \
        rng.lognormal(0, 0.4, n_cells)[:, None]
    counts = sp.csr_matrix(rng.poisson(rng.gamma(2.0, rate / 2.0)).astype(np.float32))
    adata = anndata.AnnData(counts)
    adata.var_names = [f"gene{j}" for j in range(n_genes)]
    adata.obs["type"] = types.astype(str)
    with tempfile.TemporaryDirectory() as folder:
        h5ad, store = os.path.join(folder, "counts.h5ad"), os.path.join(folder, "atlas.db")
        adata.write_h5ad(h5ad)
        started = time.perf_counter()
        morva.write_store(store, h5ad)  # streamed from the file in row blocks
        print(f"write_store from .h5ad: {os.path.getsize(h5ad) / 1e6:.1f} MB in "
              f"{time.perf_counter() - started:.2f} s -> {os.path.getsize(store) / 1e6:.1f} MB "
              "store (row and column chunks, zstd)")
        back = morva.read_store(store)
        print("   read_store gives the counts back exactly:", (back != counts).nnz == 0)
        hvg = morva.highly_variable_genes(store, 500, flavor="seurat")
        started = time.perf_counter()
        scores, components, variance, ratio = morva.pca(store, 20,
                                                        mask_var=hvg["highly_variable"])
        print(f"pca out of core: {hvg['highly_variable'].sum()} HVGs, 20 components in "
              f"{time.perf_counter() - started:.2f} s; variance ratio of the first five:",
              " ".join(f"{r:.4f}" for r in ratio[:5]))
    # scanpy's own calls on the same data, for comparison.
    theirs = adata.copy()
    sc.pp.normalize_total(theirs, target_sum=1e4)
    sc.pp.log1p(theirs)
    sc.pp.highly_variable_genes(theirs, n_top_genes=500, flavor="seurat")
    sc.pp.pca(theirs, n_comps=20, svd_solver="arpack")
    print("   scanpy picks the same HVGs:",
          bool(np.array_equal(theirs.var["highly_variable"], hvg["highly_variable"])),
          "| its variance ratio:", " ".join(f"{r:.4f}" for r in
                                            theirs.uns["pca"]["variance_ratio"][:5]))
    # A kNN graph with scikit-learn, symmetrised, as the connectivities.
    distances, neighbours = NearestNeighbors(n_neighbors=16).fit(scores).kneighbors(scores)
    weights = np.exp(-(distances[:, 1:] / distances[:, -1:]) ** 2)
    graph = sp.csr_matrix((weights.ravel(), (np.repeat(np.arange(n_cells), 15),
                                             neighbours[:, 1:].ravel())), shape=(n_cells,) * 2)
    adata.obsp["connectivities"] = graph.maximum(graph.T).tocsr()
    morva.leiden(adata, resolution=0.5)
    print(f"leiden: {adata.obs['leiden'].cat.categories.size} clusters, modularity "
          f"{adata.uns['leiden']['params']['modularity']:.4f}, ARI against the cell types "
          f"{adjusted_rand_score(adata.obs['type'], adata.obs['leiden']):.3f}")
    lognorm = adata.copy()
    sc.pp.normalize_total(lognorm, target_sum=1e4)
    sc.pp.log1p(lognorm)
    sets = {f"type{t}": [f"gene{j}" for j in genes[:30]] for t, genes in enumerate(markers)}
    morva.score_genes(lognorm, sets)
    best = np.argmax(lognorm.obs[list(sets)].to_numpy(), axis=1)
    print(f"score_genes: {len(sets)} marker sets in one call; the best-scoring set names the "
          f"cell type of {np.mean(best == types):.1%} of the cells")


def main():
    print("_morva exports:", ", ".join(_morva.__all__))
    show_genomes()
    show_chrom_sizes_file()
    show_layout_rule()
    show_sparse_pass()
    show_beyond_one_machine()
    show_motif_scan()
    show_motifs_package()
    show_scoring()
    show_leiden()
    show_analyst_day()


if __name__ == "__main__":
    main()
