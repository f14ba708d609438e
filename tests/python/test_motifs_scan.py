"""morva.motifs.scan and find_sites: both strands against scan_motifs_fwd on the sequences and
their reverse complements, against MOODS's scan_dna and Biopython's pssm.search, thread counts."""

import sys
from pathlib import Path

import numpy as np
import pytest

import _morva
from morva import motifs as mm

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from motifs_support import jaspar_motifs, moods, random_letters, revcomp  # noqa: E402


@pytest.fixture(scope="module")
def motifs():
    return jaspar_motifs(25, min_width=6, max_width=20)


@pytest.fixture(scope="module")
def letters():
    rng = np.random.default_rng(7)
    seqs = random_letters(rng, 120, 300)
    # some N, an IUPAC code, lower case and a few sequences shorter than the motifs
    seqs[3] = seqs[3][:40] + "NNNN" + seqs[3][44:]
    seqs[4] = seqs[4].lower()
    seqs[5] = seqs[5][:100] + "R" + seqs[5][101:]
    seqs[6] = "ACGT"
    seqs[7] = ""
    return {f"peak{i}": s for i, s in enumerate(seqs)}


def fwd(pssms, thresholds, sequences):
    seqs = mm.read_sequences(sequences)
    flat = np.concatenate([p.values.ravel() for p in pssms])
    return _morva.scan_motifs_fwd(flat, [p.width for p in pssms], thresholds, seqs.codes,
                                  seqs.offsets)


def test_both_strands_equal_forward_scans_of_sequences_and_reverse_complements(motifs, letters):
    result = mm.scan(letters, motifs, p=1e-3)
    pssms = [mm.log_odds(m) for m in motifs]
    best_f, hits_f = fwd(pssms, result.thresholds, letters)
    best_r, hits_r = fwd(pssms, result.thresholds, {k: revcomp(v) for k, v in letters.items()})
    np.testing.assert_array_equal(result.hit_count, (hits_f.astype(np.int64) + hits_r).T)
    np.testing.assert_array_equal(result.best_score, np.fmax(best_f, best_r).T)
    expected_strand = np.where(best_r > best_f, "-", "+")
    expected_strand = np.where(np.isnan(best_f) & np.isnan(best_r), ".", expected_strand)
    np.testing.assert_array_equal(result.best_strand, expected_strand.T)
    assert result.hit_count.sum() > 0 and (result.best_strand == "-").any()
    # the reverse-complement PSSM scanned forward is the PSSM scanned on the reverse complement
    rc = [p.reverse_complement() for p in pssms]
    best_rc, hits_rc = fwd(rc, result.thresholds, letters)
    np.testing.assert_array_equal(best_rc, best_r)
    np.testing.assert_array_equal(hits_rc, hits_r)


def test_match_matrix_table_and_forward_only(motifs, letters):
    scipy_sparse = pytest.importorskip("scipy.sparse")
    pytest.importorskip("pandas")
    result = mm.scan(letters, motifs, p=1e-3)
    matches = result.matches
    assert scipy_sparse.issparse(matches) and matches.dtype == bool
    assert matches.shape == (len(letters), len(motifs))
    np.testing.assert_array_equal(matches.toarray(), result.hit_count > 0)
    table = result.to_pandas()
    assert len(table) == matches.nnz
    row = table.iloc[0]
    i = list(letters).index(row["sequence"])
    k = result.motif_ids.index(row["motif"])
    assert row["hit_count"] == result.hit_count[i, k] > 0
    assert row["motif_name"] == motifs[k].name
    assert len(result.to_pandas(all_pairs=True)) == len(letters) * len(motifs)
    forward = mm.scan(letters, motifs, p=1e-3, both_strands=False)
    best_f, hits_f = fwd([mm.log_odds(m) for m in motifs], forward.thresholds, letters)
    np.testing.assert_array_equal(forward.hit_count, hits_f.T)
    assert set(np.unique(forward.best_strand)) <= {"+", "."}


def test_palindromic_site_counts_once_per_strand():
    # GAATTC is its own reverse complement: one window, a hit on both strands
    counts = np.array([[0, 9, 9, 0, 0, 0], [0, 0, 0, 0, 0, 9], [9, 0, 0, 0, 0, 0],
                       [0, 0, 0, 9, 9, 0]])
    result = mm.scan({"s": "CCCGAATTCCCC"}, [counts], threshold=8.0)
    assert result.hit_count[0, 0] == 2
    assert result.best_strand[0, 0] == "+"  # a tie goes to the forward strand
    sites = mm.find_sites({"s": "CCCGAATTCCCC"}, [counts], threshold=8.0)
    assert list(sites["strand"]) == ["+", "-"] and list(sites["start"]) == [3, 3]


def test_background_from_sequences_and_thresholds_given():
    counts = np.array([[5, 0, 0], [0, 5, 0], [0, 0, 5], [0, 0, 0]], dtype=float)
    at_rich = {"a": "AAAATTTTACGAAT" * 5}
    result = mm.scan(at_rich, [counts], p=0.01, background="sequences")
    assert result.background[0] == result.background[3] > 0.25
    fixed = mm.scan(at_rich, [counts, counts], threshold=[0.0, 99.0])
    assert fixed.hit_count[0, 0] > 0 and fixed.hit_count[0, 1] == 0
    with pytest.raises(ValueError, match="background must be"):
        mm.scan(at_rich, [counts], background="genome")
    with pytest.raises(ValueError, match=r"one per motif \(2\), got 3"):
        mm.scan(at_rich, [counts, counts], threshold=[1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match=r"p must be in \(0, 1\]"):
        mm.scan(at_rich, [counts], p=0)


@pytest.mark.peer
def test_hit_counts_equal_moods_scan_dna_with_reverse_complement_matrices(motifs, letters):
    tools, moods_scan = moods()
    plain = {k: v.upper().replace("R", "A").replace("N", "A") for k, v in letters.items()}
    result = mm.scan(plain, motifs, p=1e-3)
    pssms = [mm.log_odds(m) for m in motifs]
    matrices = [[list(r) for r in p.values[:4]] for p in pssms]
    matrices += [tools.reverse_complement(m) for m in matrices]
    thresholds = list(result.thresholds) * 2
    # MOODS misses a sequence's last window when its lookahead window is wider than the
    # matrix, so the window is the narrowest width here
    window = min(p.width for p in pssms)
    for i, seq in enumerate(plain.values()):
        hits = moods_scan.scan_dna(seq, matrices, [0.25] * 4, thresholds, window)
        counts = [len(hits[k]) + len(hits[k + len(pssms)]) for k in range(len(pssms))]
        np.testing.assert_array_equal(result.hit_count[i], counts)


def test_sites_equal_biopython_search(motifs, letters):
    pytest.importorskip("pandas")
    bio_matrix = pytest.importorskip("Bio.motifs.matrix")
    small = {k: v for k, v in list(letters.items())[:30]}
    sites = mm.find_sites(small, motifs[:10], p=1e-3)
    assert len(sites) > 0
    for k, motif in enumerate(motifs[:10]):
        pssm = mm.log_odds(motif)
        threshold = mm.threshold_from_p(pssm, 1e-3)
        bio = bio_matrix.PositionSpecificScoringMatrix(
            "ACGT", {b: list(pssm.values[r]) for r, b in enumerate("ACGT")})
        expected = set()
        for name, seq in small.items():
            upper = seq.upper()
            if "N" in upper or "R" in upper or len(seq) < pssm.width:
                continue  # Biopython scores windows with N as NaN; ours use the N row
            for position, score in bio.search(upper, threshold=threshold):
                start = position if position >= 0 else position + len(seq)
                expected.add((name, int(start), "+" if position >= 0 else "-", float(score)))
        ours = sites[(sites["motif"] == motif.matrix_id)
                     & ~sites["sequence"].isin(["peak3", "peak5"])]
        got = {(r.sequence, int(r.start), r.strand, float(np.float32(r.score)))
               for r in ours.itertuples()}
        assert got == expected, motif.matrix_id


def test_sites_are_the_scan_hits_with_scores_and_pvalues(motifs, letters):
    pytest.importorskip("pandas")
    result = mm.scan(letters, motifs, p=1e-3)
    sites = mm.find_sites(letters, motifs, p=1e-3)
    counts = sites.groupby(["sequence", "motif"]).size()
    for (name, motif_id), n in counts.items():
        i, k = list(letters).index(name), result.motif_ids.index(motif_id)
        assert result.hit_count[i, k] == n
    assert counts.sum() == result.hit_count.sum()
    best = sites.groupby(["sequence", "motif"])["score"].max()
    for (name, motif_id), score in best.items():
        i, k = list(letters).index(name), result.motif_ids.index(motif_id)
        assert result.best_score[i, k] == np.float32(score)
    assert (sites["end"] - sites["start"] > 0).all()
    assert (sites["p_value"] <= 1e-3).all() and (sites["p_value"] > 0).all()
    names = list(letters)
    keys = [(result.motif_ids.index(r.motif), names.index(r.sequence), r.start, r.strand == "-")
            for r in sites.itertuples()]
    assert keys == sorted(keys) and len(set(keys)) == len(keys)


def test_sites_bit_identical_for_thread_counts():
    pytest.importorskip("pandas")
    rng = np.random.default_rng(11)
    counts = [rng.dirichlet(np.full(4, 0.3), w).T * 40 for w in rng.integers(5, 16, 24)]
    seqs = random_letters(rng, 5000, 120)
    tables = [mm.find_sites(seqs, counts, p=1e-3, n_threads=n) for n in (1, 2, 7)]
    assert len(tables[0]) > 1000
    for other in tables[1:]:
        for column in tables[0].columns:
            a, b = tables[0][column].to_numpy(), other[column].to_numpy()
            assert a.dtype == b.dtype
            if a.dtype.kind == "f":
                assert a.tobytes() == b.tobytes()
            else:
                np.testing.assert_array_equal(a, b)


def test_max_sites_names_the_count(motifs, letters):
    pytest.importorskip("pandas")
    total = len(mm.find_sites(letters, motifs, p=1e-2))
    with pytest.raises(ValueError, match=rf"gives {total} sites, more than max_sites \(10\)"):
        mm.find_sites(letters, motifs, p=1e-2, max_sites=10)
    assert len(mm.find_sites(letters, motifs, p=1e-2, max_sites=total)) == total


def test_anndata_peaks_get_the_match_matrix(tmp_path):
    anndata = pytest.importorskip("anndata")
    pd = pytest.importorskip("pandas")
    pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(4)
    chrom = "".join(rng.choice(list("ACGT"), 3000))
    genome = tmp_path / "g.fa"
    genome.write_text(">chr1\n" + "\n".join(chrom[k:k + 70] for k in range(0, 3000, 70)) + "\n")
    peaks = [(100 * k, 100 * k + 250) for k in range(20)]
    names = [f"chr1:{a}-{b}" if k % 2 else f"chr1-{a}-{b}" for k, (a, b) in enumerate(peaks)]
    adata = anndata.AnnData(np.zeros((3, len(peaks))), var=pd.DataFrame(index=names))
    counts = [rng.dirichlet(np.full(4, 0.3), 8).T * 30 for _ in range(5)]
    pytest.importorskip("pyfaidx")  # writes the genome's .fai
    assert mm.scan(adata, counts, p=1e-2, genome=genome) is None
    direct = mm.scan({n: chrom[a:b] for n, (a, b) in zip(names, peaks)}, counts, p=1e-2)
    np.testing.assert_array_equal(adata.varm["motif_match"].toarray(), direct.matches.toarray())
    assert adata.uns["motif_names"] == direct.motif_names


FIND_SITES_CTRL_C = """
import os, signal, sys, threading, time
import numpy as np
from morva import _native

codes = np.zeros(16 << 20, dtype=np.uint8)
main = threading.main_thread().ident
line = None
def interrupt():
    while line is None or sys._current_frames()[main].f_lineno != line:
        time.sleep(0.01)
    time.sleep(0.3)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
line = sys._getframe().f_lineno + 2
try:
    _native.find_sites([1.0] * 10240, [2048], [float("nan")], codes, [0, len(codes)], n_threads=2)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print(len(_native.find_sites([1.0] * 10, [2], [2.0], bytes([0, 1, 2]), [0, 3])[0]))
"""


def test_ctrl_c_stops_find_sites_and_leaves_the_module_usable():
    from child_process import run_child

    run = run_child(FIND_SITES_CTRL_C, extra_paths=[Path(mm.__file__).resolve().parents[2]])
    assert (run.returncode, run.stdout, run.stderr) == (0, "interrupted\n4\n", ""), run
