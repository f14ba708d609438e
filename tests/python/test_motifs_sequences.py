"""morva.motifs sequence intake: letters and their codes, FASTA files, genome regions from BED
files and tables against slices of the genome, summits, chromosome ends."""

import gzip
import re

import numpy as np
import pytest

from morva import motifs as mm

LINE = 60


@pytest.fixture(scope="module")
def genome(tmp_path_factory):
    """A generated genome FASTA (60 letters a line, mixed case, some N) and its sequences."""
    rng = np.random.default_rng(3)
    chroms = {}
    for name, length in (("chr1", 5000), ("chr2", 1234), ("chrX", 61)):
        letters = rng.choice(list("ACGTacgtN"), length, p=[0.22] * 4 + [0.02] * 4 + [0.04])
        chroms[name] = "".join(letters)
    path = tmp_path_factory.mktemp("genome") / "genome.fa"
    with open(path, "w") as handle:
        for name, seq in chroms.items():
            handle.write(f">{name} description\n")
            for k in range(0, len(seq), LINE):
                handle.write(seq[k : k + LINE] + "\n")
    return path, chroms


def letters_of(seqs, i):
    return seqs.sequence(i)


def upper_n(text):
    return "".join(c if c in "ACGT" else "N" for c in text.upper())


def test_letters_codes_and_shapes():
    seqs = mm.read_sequences({"a": "ACGTacgt", "b": "NRYSWKMBDHVnry", "c": ""})
    assert seqs.names == ["a", "b", "c"]
    np.testing.assert_array_equal(seqs.offsets, [0, 8, 22, 22])
    np.testing.assert_array_equal(seqs.codes[:8], [0, 1, 2, 3, 0, 1, 2, 3])
    assert (seqs.codes[8:] == 4).all()
    assert mm.read_sequences(["AC", "GT"]).names == ["seq0", "seq1"]
    assert mm.read_sequences("ACGT").sequence(0) == "ACGT"


@pytest.mark.parametrize(
    "source, message",
    [
        ({"first": "ACGT", "second": "ACGU"}, r"sequence 'second': 'U' at position 4 is not"),
        (["ACXGT"], r"sequence 'seq0': 'X' at position 3"),
        ({"p": "AC-GT"}, r"sequence 'p': '-' at position 3"),
        ({"p": "ACGTé"}, r"sequence 'p': 'é' at position 5"),
    ],
)
def test_bad_letters_name_sequence_and_position(source, message):
    with pytest.raises(ValueError, match=message):
        mm.read_sequences(source)


@pytest.mark.parametrize("compressed", [False, True])
def test_fasta_plain_and_gzip(tmp_path, compressed):
    text = ">one first\nACGT\nacgt\r\n>two\n\nNNAC\n"
    path = tmp_path / ("s.fa.gz" if compressed else "s.fa")
    if compressed:
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    seqs = mm.read_sequences(str(path))
    assert seqs.names == ["one", "two"]
    assert [seqs.sequence(0), seqs.sequence(1)] == ["ACGTACGT", "NNAC"]
    with pytest.raises(ValueError, match="missing.fa: no such FASTA file"):
        mm.read_sequences("missing.fa")
    bad = tmp_path / "bad.fa"
    bad.write_text("ACGT\n")
    with pytest.raises(ValueError, match="bad.fa:1: expected a FASTA header"):
        mm.read_sequences(bad)


def test_bed_regions_equal_genome_slices(tmp_path, genome):
    path, chroms = genome
    rng = np.random.default_rng(5)
    rows = []
    for k in range(200):
        chrom = ["chr1", "chr2", "chrX"][k % 3]
        start = int(rng.integers(0, len(chroms[chrom]) - 1))
        end = int(rng.integers(start + 1, len(chroms[chrom]) + 1))
        rows.append((chrom, start, end))
    bed = tmp_path / "peaks.bed"
    bed.write_text("track name=x\n" + "".join(f"{c}\t{s}\t{e}\n" for c, s, e in rows))
    seqs = mm.read_sequences(bed, genome=path)
    assert seqs.regions == rows
    for i, (chrom, start, end) in enumerate(rows):
        assert seqs.sequence(i) == upper_n(chroms[chrom][start:end])
        assert seqs.names[i] == f"{chrom}:{start}-{end}"
    # the same through a table, and pyfaidx's own reading of the regions
    pyfaidx = pytest.importorskip("pyfaidx")
    pd = pytest.importorskip("pandas")
    table = mm.read_sequences(pd.DataFrame(rows, columns=["chrom", "start", "end"]), genome=path)
    np.testing.assert_array_equal(table.codes, seqs.codes)
    fasta = pyfaidx.Fasta(str(path))
    for i, (chrom, start, end) in enumerate(rows[:50]):
        assert seqs.sequence(i) == upper_n(str(fasta[chrom][start:end]))


def test_summit_width_and_chromosome_ends(tmp_path, genome):
    path, chroms = genome
    bed = tmp_path / "peaks.narrowPeak"
    bed.write_text(
        "chr1\t100\t300\tpeakA\t0\t.\t1\t1\t1\t50\n"  # summit at 150
        "chr1\t100\t300\tpeakB\t0\t.\t1\t1\t1\t-1\n"  # no summit: the middle, 200
        "chr2\t1200\t1234\tpeakC\t0\t.\t1\t1\t1\t30\n"  # summit at 1230: past the end
    )
    with pytest.raises(ValueError, match=r"region 2 \(peakC\): chr2:1180-1280 reaches outside "
                                         r"chr2 \(length 1234\)"):
        mm.read_sequences(bed, genome=path, width=100)
    seqs = mm.read_sequences(bed, genome=path, width=100, out_of_bounds="clip")
    assert seqs.regions == [("chr1", 100, 200), ("chr1", 150, 250), ("chr2", 1180, 1234)]
    assert seqs.names == ["peakA", "peakB", "peakC"]
    assert seqs.sequence(2) == upper_n(chroms["chr2"][1180:1234])


@pytest.mark.parametrize(
    "rows, options, message",
    [
        ([("chr9", 0, 10)], {}, r"region 0: chromosome 'chr9' is not in"),
        ([("chr1", 10, 10)], {}, r"region 0 \(chr1:10-10\): end 10 is not after start 10"),
        ([("chrX", 50, 70)], {}, r"reaches outside chrX \(length 61\)"),
        ([("chrX", -5, 10)], {}, r"reaches outside chrX"),
        ([("chrX", 70, 80)], {"out_of_bounds": "clip"}, r"nothing of it lies within chrX"),
        ([("chrX", 0, 10)], {"out_of_bounds": "maybe"}, r"out_of_bounds must be 'refuse' or"),
        ([("chrX", 0, 10)], {"width": 0}, r"width must be positive"),
    ],
)
def test_region_refusals(genome, rows, options, message):
    path, _ = genome
    with pytest.raises(ValueError, match=message):
        mm.read_sequences(rows, genome=path, **options)


def test_a_table_summit_below_minus_one_is_refused(genome):
    pd = pytest.importorskip("pandas")
    path, _ = genome
    table = pd.DataFrame({"chrom": ["chr1", "chr1"], "start": [100, 100], "end": [300, 300],
                          "summit": [-1, -3]})
    with pytest.raises(ValueError, match=r"regions table, row 1: summit -3 is neither"):
        mm.read_sequences(table, genome=path, width=20)


def test_clip_keeps_what_lies_within(genome):
    path, chroms = genome
    seqs = mm.read_sequences([("chrX", 50, 70, "edge")], genome=path, out_of_bounds="clip")
    assert seqs.regions == [("chrX", 50, 61)] and seqs.names == ["edge"]
    assert seqs.sequence(0) == upper_n(chroms["chrX"][50:61])


def test_bgzip_genome_through_pyfaidx(tmp_path, genome):
    pytest.importorskip("pyfaidx")
    bgzf = pytest.importorskip("Bio.bgzf")
    path, chroms = genome
    packed = tmp_path / "genome.fa.gz"
    with bgzf.BgzfWriter(str(packed), "wb") as handle:
        handle.write(path.read_bytes())
    rows = [("chr1", 0, 100), ("chr2", 1000, 1234)]
    seqs = mm.read_sequences(rows, genome=packed)
    assert [seqs.sequence(0), seqs.sequence(1)] == [upper_n(chroms[c][s:e]) for c, s, e in rows]


NARROW = ["chr1\t100\t300\tpeakA\t0\t.\t1\t1\t1\t50", "chr2\t10\t40\t.\t0\t.\t1\t1\t1\t-1"]
SUMMITS = [("chr1", 140, 160), ("chr2", 15, 35)]  # width 20 at the summit, else the middle
MIDDLES = [("chr1", 190, 210), ("chr2", 15, 35)]


@pytest.mark.parametrize(
    "text, regions, names",
    [
        ("\n".join(NARROW) + "\n", SUMMITS, ["peakA", "chr2:15-35"]),
        ("\r\n".join(NARROW) + "\r\n", SUMMITS, ["peakA", "chr2:15-35"]),
        ("\n".join(NARROW), SUMMITS, ["peakA", "chr2:15-35"]),  # no final newline
        ("track x\n#c\n\n" + "\n".join(NARROW) + "\n", SUMMITS, ["peakA", "chr2:15-35"]),
        ("\n".join(line.replace("\t", " ") for line in NARROW) + "\n", SUMMITS,
         ["peakA", "chr2:15-35"]),
        ("chr1\t0100\t000300\tpeakA\nchr2\t10\t40\t\n", MIDDLES, ["peakA", "chr2:15-35"]),
        ("chr1\t100\t300\tpeakA\nchr2\t10\t40\n", MIDDLES, ["peakA", "chr2:15-35"]),
        ("chr1\t100\t300\nchr2\t10\t40\n", MIDDLES, ["chr1:190-210", "chr2:15-35"]),
        ("chr1\t100\t300\tpeak A\t0\t+\nchr2\t10\t40\t.\t0\t-\n", MIDDLES,
         ["peak A", "chr2:15-35"]),
        # BED12 (bulk and line-by-line reading): column 10 is blockCount, not a summit
        ("".join(f"{c}\t{a}\t{b}\t{n}\t0\t+\t{a}\t{b}\t0\t2\t5,5,\t0,{b - a - 5},\n"
                 for c, a, b, n in [("chr1", 100, 300, "tx1"), ("chr2", 10, 40, "tx2")]),
         MIDDLES, ["tx1", "tx2"]),
        ("".join(f"{c}\t{a}\t{b}\t{n}\t0\t+\t{a}\t{b}\t0\t2\t5,5,\t0,{b - a - 5},\r\n"
                 for c, a, b, n in [("chr1", 100, 300, "tx1"), ("chr2", 10, 40, "tx2")]),
         MIDDLES, ["tx1", "tx2"]),
    ],
)
def test_bed_layouts_read_alike(tmp_path, genome, text, regions, names):
    """The bulk reader and the line-by-line one give the same regions, names and summits."""
    path, chroms = genome
    bed = tmp_path / "peaks.bed"
    bed.write_bytes(text.encode())
    seqs = mm.read_sequences(bed, genome=path, width=20)
    assert seqs.regions == regions and seqs.names == names
    assert [seqs.sequence(i) for i in range(2)] == [upper_n(chroms[c][a:b]) for c, a, b in regions]


@pytest.mark.parametrize(
    "text, message",
    [
        ("chr1\t100\t300\nchr1\t1x0\t300\n", r"peaks.bed:2: expected whole-number positions"),
        ("chr1\t100\t300\nchr1\t100\n", r"peaks.bed:2: expected chrom, start and end"),
        ("chrom\tstart\tend\nchr1\t100\t300\n", r"peaks.bed:1: expected whole-number positions"),
        ("#c\t1\t2\nchr9\t100\t300\n", r"region 0: chromosome 'chr9' is not in"),
        ("chr1\t100\t300\tp\t0\t.\t1\t1\t1\t-1\nchr1\t100\t300\tq\t0\t.\t1\t1\t1\t-5\n",
         r"peaks.bed:2: expected a summit offset \(column 10\) of 0 or more, or -1"),
    ],
)
def test_bed_refusals_name_the_line(tmp_path, genome, text, message):
    path, _ = genome
    bed = tmp_path / "peaks.bed"
    bed.write_text(text)
    with pytest.raises(ValueError, match=message):
        mm.read_sequences(bed, genome=path)


@pytest.mark.parametrize("width", [1, 7, 59, 60, 61, 500])
def test_regions_of_one_width_equal_genome_slices(genome, width):
    """Peaks of one width are cut in batches of like-sized rows: every line phase, both ends of
    every chromosome, the end of the file (chrX is the last record) and a few other widths
    mixed in."""
    path, chroms = genome
    rows = []
    for chrom, seq in chroms.items():
        if len(seq) < width:
            continue
        rows += [(chrom, s, s + width) for s in range(0, len(seq) - width + 1, 7)]
        rows.append((chrom, len(seq) - width, len(seq)))
    rows += [("chr1", 10, 10 + width + 1), ("chr2", 0, 1), ("chrX", 60, 61)]
    seqs = mm.read_sequences(rows, genome=path)
    assert seqs.regions == rows
    for i, (chrom, start, end) in enumerate(rows):
        assert seqs.sequence(i) == upper_n(chroms[chrom][start:end])


def _write_genome(path, chroms, line, ending):
    with open(path, "w", newline="") as handle:
        for name, seq in chroms.items():
            handle.write(f">{name}{ending}")
            for k in range(0, len(seq), line):
                handle.write(seq[k : k + line] + ending)


@pytest.mark.parametrize("ending", ["\n", "\r\n"])
@pytest.mark.parametrize("alphabet", ["ACGT", "ACGTacgtNn", "ACGTRYSWKMBDHVNacgtryswkmbdhvn"])
def test_regions_of_any_letters_and_line_ends(tmp_path, alphabet, ending):
    """Every letter of the alphabet and both line ends: the codes of each region are those of
    the same letters given as a string."""
    rng = np.random.default_rng(len(alphabet) + len(ending))
    chroms = {name: "".join(rng.choice(list(alphabet), n))
              for name, n in (("c1", 3001), ("c2", 777), ("c3", 60))}
    path = tmp_path / "genome.fa"
    _write_genome(path, chroms, 60, ending)
    rows = []
    for k in range(300):
        chrom = ["c1", "c2", "c3"][k % 3]
        start = int(rng.integers(0, len(chroms[chrom])))
        rows.append((chrom, start, int(rng.integers(start + 1, len(chroms[chrom]) + 1))))
    seqs = mm.read_sequences(rows, genome=path)
    letters = mm.read_sequences([chroms[c][a:b] for c, a, b in rows])
    np.testing.assert_array_equal(seqs.codes, letters.codes)
    np.testing.assert_array_equal(seqs.offsets, letters.offsets)


@pytest.mark.parametrize("bad", ["X", "-", "*", "u"])
def test_bad_letter_in_genome_names_region_and_position(tmp_path, bad):
    chroms = {"c1": "ACGT" * 300, "c2": "acgtn" * 100}
    chroms["c2"] = chroms["c2"][:123] + bad + chroms["c2"][124:]
    path = tmp_path / "genome.fa"
    _write_genome(path, chroms, 50, "\n")
    rows = [("c1", 0, 1200), ("c2", 0, 100), ("c2", 100, 200, "peak"), ("c2", 120, 130)]
    message = f"sequence 'peak': {bad!r} at position 24 is not a DNA letter"
    with pytest.raises(ValueError, match=re.escape(message)):
        mm.read_sequences(rows, genome=path)


def test_stale_index_is_refused(tmp_path):
    """A .fai written for other line lengths than the file has: any region whose bytes hold
    more or fewer letters than it spans is refused, whichever other regions are read with it."""
    rng = np.random.default_rng(9)
    chroms = {"c1": "".join(rng.choice(list("ACGT"), 5000))}
    path = tmp_path / "genome.fa"
    _write_genome(path, chroms, 60, "\n")
    mm.read_sequences([("c1", 0, 10)], genome=path)  # writes the .fai
    _write_genome(path, chroms, 80, "\n")  # same letters, other lines: the .fai is stale
    rows = [("c1", 0, 59)] * 20 + [("c1", 1000, 1500)]
    with pytest.raises(ValueError, match=r"genome.fa.fai does not match .*rebuild the index"):
        mm.read_sequences(rows, genome=path)


def test_reverse_complement_equals_biopython():
    """Every sequence reverse-complemented in its place, empty ones among them."""
    seq_module = pytest.importorskip("Bio.Seq")
    rng = np.random.default_rng(4)
    letters = {f"s{k}": "".join(rng.choice(list("ACGTN"), int(n)))
               for k, n in enumerate(rng.integers(0, 12, 40))}
    letters["empty_last"] = ""
    seqs = mm.read_sequences(letters)
    rc = seqs.reverse_complement()
    assert rc.names == seqs.names
    np.testing.assert_array_equal(rc.offsets, seqs.offsets)
    expected = mm.read_sequences({k: str(seq_module.Seq(v).reverse_complement())
                                  for k, v in letters.items()})
    np.testing.assert_array_equal(rc.codes, expected.codes)
