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
    best, hits = _morva.scan_motifs_fwd(pssms, widths, thresholds, sequences.tobytes(),
                                        offsets.tolist())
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


def main():
    print("_morva exports:", ", ".join(_morva.__all__))
    show_genomes()
    show_chrom_sizes_file()
    show_layout_rule()
    show_motif_scan()
    show_leiden()


if __name__ == "__main__":
    main()
