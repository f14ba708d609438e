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


def main():
    print("_morva exports:", ", ".join(_morva.__all__))
    show_genomes()
    show_chrom_sizes_file()
    show_layout_rule()
    show_sparse_pass()
    show_motif_scan()


if __name__ == "__main__":
    main()
