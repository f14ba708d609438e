"""The `morva` command line: scan of a FASTA and of BED regions, sites, chrom-sizes, and bad
input as exit status 2 with one line on standard error."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from morva import motifs as mm
from morva.cli import main

pd = pytest.importorskip("pandas")
REPO = Path(__file__).resolve().parents[2]

JASPAR = """>MA0001.1 ONE
A [ 9 0 0 9 0 ]
C [ 0 9 0 0 0 ]
G [ 0 0 9 0 0 ]
T [ 0 0 0 0 9 ]
>MA0002.1 TWO
A [ 0 0 0 ]
C [ 9 0 9 ]
G [ 0 9 0 ]
T [ 0 0 0 ]
"""


@pytest.fixture()
def files(tmp_path):
    rng = np.random.default_rng(2)
    seqs = {f"s{i}": "".join(rng.choice(list("ACGT"), 200)) for i in range(30)}
    (tmp_path / "m.jaspar").write_text(JASPAR)
    (tmp_path / "s.fa").write_text("".join(f">{k}\n{v}\n" for k, v in seqs.items()))
    genome = "".join(seqs.values())
    (tmp_path / "g.fa").write_text(">chr1\n" + "\n".join(genome[k:k + 50]
                                                         for k in range(0, len(genome), 50)) + "\n")
    (tmp_path / "g.fa.fai").write_text(f"chr1\t{len(genome)}\t6\t50\t51\n")
    (tmp_path / "p.bed").write_text("".join(f"chr1\t{200 * i}\t{200 * i + 200}\t{k}\n"
                                            for i, k in enumerate(seqs)))
    return tmp_path, seqs


def test_scan_fasta_and_bed_give_the_library_table(files, capsys):
    tmp, seqs = files
    out = tmp / "out.tsv"
    assert main(["scan", "--motifs", str(tmp / "m.jaspar"), "--fasta", str(tmp / "s.fa"),
                 "--p", "1e-2", "-o", str(out)]) == 0
    expected = mm.scan(seqs, mm.read_jaspar(tmp / "m.jaspar"), p=1e-2).to_pandas()
    table = pd.read_csv(out, sep="\t")
    assert len(table) == len(expected) > 0
    np.testing.assert_array_equal(table["hit_count"], expected["hit_count"])
    assert list(table["sequence"]) == list(expected["sequence"])
    assert main(["scan", "--motifs", str(tmp / "m.jaspar"), "--bed", str(tmp / "p.bed"),
                 "--genome", str(tmp / "g.fa"), "--p", "1e-2", "-o", str(tmp / "bed.tsv")]) == 0
    by_bed = pd.read_csv(tmp / "bed.tsv", sep="\t")
    np.testing.assert_array_equal(by_bed["hit_count"], table["hit_count"])
    assert "2 motifs, 30 sequences" in capsys.readouterr().err


def test_scan_sites_to_standard_output(files, capsys):
    tmp, seqs = files
    assert main(["scan", "--motifs", str(tmp / "m.jaspar"), "--fasta", str(tmp / "s.fa"),
                 "--p", "1e-2", "--sites"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split("\t")[:6] == ["motif", "motif_name", "sequence", "start", "end",
                                        "strand"]
    assert len(lines) - 1 == len(mm.find_sites(seqs, mm.read_jaspar(tmp / "m.jaspar"), p=1e-2))


def test_chrom_sizes(capsys):
    assert main(["chrom-sizes", "hg38"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "chr1\t248956422" and lines[-1] == "chrY\t57227415" and len(lines) == 24


@pytest.mark.parametrize(
    "argv, message",
    [
        (["scan", "--motifs", "{tmp}/m.jaspar", "--fasta", "{tmp}/missing.fa"],
         "missing.fa: no such FASTA file"),
        (["scan", "--motifs", "{tmp}/s.fa", "--fasta", "{tmp}/s.fa"],
         "s.fa:2: expected the A row of s0"),
        (["scan", "--motifs", "{tmp}/m.jaspar", "--bed", "{tmp}/p.bed"], "--bed needs --genome"),
        (["scan", "--motifs", "{tmp}/m.jaspar", "--fasta", "{tmp}/s.fa", "--p", "2"],
         r"p must be in (0, 1]"),
        (["scan", "--motifs", "{tmp}/m.jaspar", "--fasta", "{tmp}/s.fa", "--sites",
          "--p", "0.5", "--max-sites", "3"], "more than max_sites (3)"),
        (["scan", "--fasta", "{tmp}/s.fa"], "the following arguments are required: --motifs"),
        (["chrom-sizes", "{tmp}/nothing.sizes"], "is not a genome known by name"),
        (["nonsense"], "invalid choice"),
    ],
)
def test_bad_input_is_status_2_and_one_line(files, capsys, argv, message):
    tmp, _ = files
    assert main([a.format(tmp=tmp) for a in argv]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert message in err[-1] and err[-1].startswith("morva")
    assert not any(line.startswith("Traceback") for line in err)


def test_console_entry_in_a_child_process(files):
    tmp, _ = files
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO / "build"), str(REPO / "python")]))
    child = subprocess.run([sys.executable, "-c", "import sys; from morva.cli import main; "
                            "sys.exit(main())", "scan", "--motifs", str(tmp / "m.jaspar"),
                            "--fasta", str(tmp / "nope.fa")],
                           capture_output=True, text=True, env=env, timeout=120)
    assert child.returncode == 2
    assert child.stderr.strip().count("\n") == 0 and "no such FASTA file" in child.stderr
