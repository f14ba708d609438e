"""morva.motifs readers: real JASPAR matrices (pyjaspar's database written by Biopython), MEME
files written by hand, Biopython motifs and arrays as they are, malformed files by message."""

import sys
from pathlib import Path

import numpy as np
import pytest

from morva import motifs as mm

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from motifs_support import jaspar_motifs  # noqa: E402

MEME = """MEME version 4

ALPHABET= ACGT

strands: + -

Background letter frequencies
A 0.30 C 0.20 G 0.20 T 0.30

MOTIF MA0001.1 AGL3
letter-probability matrix: alength= 4 w= 3 nsites= 10 E= 0
 0.1 0.2 0.3 0.4
 1.0 0.0 0.0 0.0

 0.25 0.25 0.25 0.25
URL http://example.org

MOTIF second
letter-probability matrix: alength= 4 w= 2
0.5 0.5 0 0
0 0 0.5 0.5
"""


def test_jaspar_file_of_pyjaspar_matrices(tmp_path):
    bio_motifs = pytest.importorskip("Bio.motifs")
    motifs = jaspar_motifs(30)
    path = tmp_path / "vertebrates.jaspar"
    path.write_text(bio_motifs.write(motifs, "jaspar"))
    read = mm.read_jaspar(path)
    assert [m.id for m in read] == [m.matrix_id for m in motifs]
    assert [m.name for m in read] == [m.name for m in motifs]
    for ours, theirs in zip(read, motifs):
        np.testing.assert_array_equal(ours.matrix, [theirs.counts[b] for b in "ACGT"])
        np.testing.assert_array_equal(mm.log_odds(ours).values, mm.log_odds(theirs).values)
    assert mm.read_motifs(path)[0].id == motifs[0].matrix_id


def test_jaspar_pfm_layout_and_gzip(tmp_path):
    import gzip

    path = tmp_path / "one.jaspar.gz"
    with gzip.open(path, "wt") as handle:
        handle.write(">MA9.1 X\n1 2 3\n4 5 6\n7 8 9\n0 0 1\n")
    (motif,) = mm.read_jaspar(path)
    assert motif.id == "MA9.1" and motif.width == 3
    np.testing.assert_array_equal(motif.matrix[3], [0, 0, 1])


def test_meme_file(tmp_path):
    path = tmp_path / "motifs.meme"
    path.write_text(MEME)
    first, second = mm.read_meme(path)
    assert (first.id, first.name, first.kind, first.nsites) == ("MA0001.1", "AGL3",
                                                                "probabilities", 10.0)
    np.testing.assert_allclose(first.matrix[:, 0], [0.1, 0.2, 0.3, 0.4])
    np.testing.assert_allclose(first.background, [0.3, 0.2, 0.2, 0.3])
    assert second.name == "second" and second.width == 2
    # the file's background is the default of log_odds; counts are probabilities x nsites
    pssm = mm.log_odds(first, pseudocount=1.0)
    q = np.array([0.3, 0.2, 0.2, 0.3])
    expected = np.log2((first.matrix * 10 + q[:, None]) / 11 / q[:, None])
    np.testing.assert_allclose(pssm.values[:4], expected, atol=2**-11)
    np.testing.assert_allclose(pssm.background, q)


def test_biopython_motifs_and_arrays_are_accepted():
    motif = jaspar_motifs(1)[0]
    counts = np.array([motif.counts[b] for b in "ACGT"])
    np.testing.assert_array_equal(mm.log_odds(motif).values, mm.log_odds(counts).values)
    # an array whose columns sum to 1 is read as probabilities (of 20 sites, as the docs say)
    probabilities = counts / counts.sum(axis=0)
    record = mm.Motif("x", probabilities, kind="probabilities", nsites=20)
    np.testing.assert_array_equal(mm.log_odds(probabilities).values, mm.log_odds(record).values)


JASPAR_CASES = [
    ("MA1 X\n1\n2\n3\n4\n", r":1: expected a header line '>ID NAME'"),
    (">MA1 X\nA [1 2]\nC [1 2]\nG [1 2]\n", r":5: expected the T row of MA1, got 'end of file'"),
    (">MA1 X\nA [1 2]\nC [1 2 3]\nG [1 2]\nT [1 2]\n", r":3: expected 2 counts for C"),
    (">MA1 X\nA [1 2]\nG [1 2]\nC [1 2]\nT [1 2]\n", r":3: expected the C row of MA1"),
    (">MA1 X\nA [1 x]\nC [1 2]\nG [1 2]\nT [1 2]\n", r":2: expected non-negative counts for A"),
    (">MA1 X\nA [1 -2]\nC [1 2]\nG [1 2]\nT [1 2]\n", r":2: expected non-negative counts"),
    ("\n# only a comment\n", r"no JASPAR matrix found"),
]

MEME_CASES = [
    ("MOTIF a\n", r":1: expected 'MEME version \.\.\.' as the first line"),
    ("MEME version 4\nALPHABET= ACDEFGHIKLMNPQRSTVWY\n", r":2: expected ALPHABET= ACGT"),
    ("MEME version 4\nBackground letter frequencies\nA 0.5 C 0.5 G x T 0\n",
     r":3: expected a frequency for G"),
    ("MEME version 4\nBackground letter frequencies\nA 0.5 C 0.5 G 0.5 T 0.5\n",
     r":2: expected four positive background frequencies summing to 1"),
    ("MEME version 4\nletter-probability matrix: w= 1\n0.25 0.25 0.25 0.25\n",
     r":2: expected a MOTIF line before the matrix"),
    ("MEME version 4\nMOTIF a\nletter-probability matrix: alength= 4\n",
     r":3: expected the width 'w= W'"),
    ("MEME version 4\nMOTIF a\nletter-probability matrix: w= 2\n0.25 0.25 0.25 0.25\n",
     r":5: expected 2 rows of a's matrix, got 'end of file'"),
    ("MEME version 4\nMOTIF a\nletter-probability matrix: w= 1\n0.2 0.2 0.2\n",
     r":4: expected four probabilities \(A C G T\)"),
    ("MEME version 4\nMOTIF a\nletter-probability matrix: w= 1\n0.9 0.9 0.0 0.0\n",
     r":4: expected probabilities summing to 1"),
    ("MEME version 4\n", r"no letter-probability matrix found"),
]


@pytest.mark.parametrize("reader, suffix, text, message",
                         [(mm.read_jaspar, ".jaspar", *case) for case in JASPAR_CASES]
                         + [(mm.read_meme, ".meme", *case) for case in MEME_CASES])
def test_malformed_file(tmp_path, reader, suffix, text, message):
    path = tmp_path / f"bad{suffix}"
    path.write_text(text)
    with pytest.raises(ValueError, match=message) as raised:
        reader(path)
    assert str(raised.value).startswith(str(path))
