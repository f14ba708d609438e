"""chrom_sizes and known_genomes: built-in genomes, chrom.sizes files, canonical order."""

import errno
import os
import random
import subprocess
import sys

import pytest

import _morva

KNOWN = ["hg38", "mm10", "Mmul_10", "mCalJac1", "hg19", "mm39"]
UNREADABLE = (
    "'{genome}' is not a genome known by name (hg38, mm10, Mmul_10, mCalJac1, hg19, mm39) "
    "and could not be read as a chrom.sizes file: {error}"
)
NO_PRIMARY = (
    "No primary chromosomes found in '{genome}' (names with an underscore, chrUn* and the "
    "mitochondrion are left out; the rest must have a tab-separated size)."
)


def os_error(number):
    return f"{os.strerror(number)} (os error {number})"


def write(tmp_path, content, name="genome.sizes"):
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return str(path)


# --- built-in genomes -------------------------------------------------------------------------

# (genome, count, first row, last two rows)
BUILTIN = [
    ("hg38", 24, ("chr1", 248956422), [("chrX", 156040895), ("chrY", 57227415)]),
    ("mm10", 21, ("chr1", 195471971), [("chrX", 171031299), ("chrY", 91744698)]),
    ("Mmul_10", 22, ("chr1", 223616942), [("chrX", 153388924), ("chrY", 11753682)]),
    ("mCalJac1", 24, ("chr1", 216975769), [("chrX", 146897247), ("chrY", 4974773)]),
    ("hg19", 24, ("chr1", 249250621), [("chrX", 155270560), ("chrY", 59373566)]),
    ("mm39", 21, ("chr1", 195154279), [("chrX", 169476592), ("chrY", 91455967)]),
]


@pytest.mark.parametrize("genome,count,first,last", BUILTIN, ids=[b[0] for b in BUILTIN])
def test_builtin_genome(genome, count, first, last):
    chroms = _morva.chrom_sizes(genome)
    assert isinstance(chroms, list) and len(chroms) == count
    assert all(type(c) is tuple and type(c[0]) is str and type(c[1]) is int for c in chroms)
    assert chroms[0] == first
    assert chroms[-2:] == last
    numbered = count - 2
    assert [name for name, _ in chroms] == [f"chr{i}" for i in range(1, numbered + 1)] + [
        "chrX",
        "chrY",
    ]


def test_builtin_spot_values():
    assert _morva.chrom_sizes("hg38")[9] == ("chr10", 133797422)
    assert _morva.chrom_sizes("hg19")[21] == ("chr22", 51304566)
    assert _morva.chrom_sizes("Mmul_10")[19] == ("chr20", 77137495)
    assert _morva.chrom_sizes("mCalJac1")[17] == ("chr18", 47063576)
    assert _morva.chrom_sizes("mm39")[18] == ("chr19", 61420004)


def test_known_genomes_new_list_each_call():
    first = _morva.known_genomes()
    assert first == KNOWN
    first.append("mine")
    second = _morva.known_genomes()
    assert second == KNOWN and second is not first


def test_builtin_name_wins_over_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, "chr1\t5\n", name="hg38")
    assert len(_morva.chrom_sizes("hg38")) == 24
    assert _morva.chrom_sizes("./hg38") == [("chr1", 5)]


def test_upper_case_name_is_a_missing_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as caught:
        _morva.chrom_sizes("HG38")
    message = str(caught.value)
    assert message == UNREADABLE.format(genome="HG38", error=os_error(errno.ENOENT))
    assert message.endswith("No such file or directory (os error 2)")


def test_genome_must_be_text():
    with pytest.raises(TypeError, match="genome"):
        _morva.chrom_sizes(38)


# --- chrom.sizes line rules -------------------------------------------------------------------



def invalid(size, name="chr3"):
    """The invalid-size message as a template over {genome}."""
    return f"Invalid size '{size}' for chrom '{name}' in '{{genome}}'"


# (id, file content, expected list, or an exception message template with {genome})
FILE_CASES = [
    (
        "filters-and-order",
        "chr10\t100\nchr2\t50\nchrX\t30\nchr1\t10\nchrM\t16569\n"
        "chr1_KI270706v1_random\t175055\nchrUn_GL000195v1\t182896\n# header\tline\n",
        [("chr1", 10), ("chr2", 50), ("chr10", 100), ("chrX", 30)],
    ),
    (
        "mitochondria-and-unplaced",
        "M\t1\nMT\t2\nchrMT\t3\nchrUn\t4\nchrUnknown\t5\nchrM_x\t6\n_\t7\n"
        "chrMM\t8\nchrm\t9\nchrU\t10\nUn\t11\nchrun\t12\n",
        [("chrMM", 8), ("chrU", 10), ("Un", 11), ("chrm", 9), ("chrun", 12)],
    ),
    (
        "several-spaces",
        "chr2    20\nchr1 \t \t10\n",
        [("chr1", 10), ("chr2", 20)],
    ),
    ("crlf", "chr2\t20\r\nchr1\t10\r\n", [("chr1", 10), ("chr2", 20)]),
    ("third-field", "chr1\t10\tignored more fields\nchr2 20 x\n", [("chr1", 10), ("chr2", 20)]),
    ("last-line-without-lf", "chr2\t20\nchr1\t10", [("chr1", 10), ("chr2", 20)]),
    ("one-field-line", "chr1\nchr2\t20\n", [("chr2", 20)]),
    ("blank-lines", "\n\n  \t\n\r\nchr1\t1\n\n", [("chr1", 1)]),
    ("filtered-name-with-bad-size", "chrM\tabc\nchr1_random\tx\nchr1\t5\n", [("chr1", 5)]),
    ("indented-comment", "  \t# chr1\tabc\nchr2\t2\n", [("chr2", 2)]),
    ("hash-inside-name", "chr1#a\t3\n", [("chr1#a", 3)]),
    ("plus-size", "chr3\t+12\n", [("chr3", 12)]),
    ("minus-size", "chr3\t-12\n", [("chr3", -12)]),
    ("zero-and-leading-zeros", "chr1\t-0\nchr2\t0007\n", [("chr1", 0), ("chr2", 7)]),
    ("largest-size", "chr1\t9223372036854775807\n", [("chr1", 9223372036854775807)]),
    ("smallest-size", "chr1\t-9223372036854775808\n", [("chr1", -9223372036854775808)]),
    ("duplicates-keep-file-order", "chr5\t1\nchr1\t2\nchr5\t3\n5\t4\n",
     [("chr1", 2), ("chr5", 1), ("chr5", 3), ("5", 4)]),
    (
        "unicode-white-space-around",
        "\u00a0chr2\t20\u3000\n\u2003 chr1 10\u205f\r\n\u0085chr3\t3\u2028\u2029\u202f\n"
        "\u1680\u200a\x0b\x0cchrX\t4\u2000\n",
        [("chr1", 10), ("chr2", 20), ("chr3", 3), ("chrX", 4)],
    ),
    # Only space and tab separate fields; other white space inside the line is text.
    ("no-break-space-inside-is-one-field", "chr1\u00a010\nchr2\t2\n", [("chr2", 2)]),
    # A byte-order mark is not white space: it stays part of the first name.
    ("bom-stays-in-name", "\ufeffchr1\t1\nchr2\t2\n", [("chr2", 2), ("\ufeffchr1", 1)]),
    ("invalid-size-12x", "chr1\t5\nchr3\t12x\n", invalid("12x")),
    ("invalid-size-plus", "chr3\t+\n", invalid("+")),
    ("invalid-size-minus", "chr3\t-\n", invalid("-")),
    ("invalid-size-double-sign", "chr3\t+-1\n", invalid("+-1")),
    ("invalid-size-decimal", "chr3\t1.5\n", invalid("1.5")),
    ("invalid-size-overflow", "chr3\t9223372036854775808\n", invalid("9223372036854775808")),
    ("invalid-size-underflow", "chr3\t-9223372036854775809\n", invalid("-9223372036854775809")),
    ("invalid-size-non-ascii-digit", "chr3\t\u0661\n", invalid("\u0661")),
    # A lone CR is not a line break: the size field runs into the next name.
    ("lone-cr", "chr1\t5\rchr2\t6\n", invalid("5\rchr2", "chr1")),
    ("nul-byte-in-size", "chr1\t5\0\n", invalid("5\0", "chr1")),
    ("white-space-field", "chr1 \u00a0 5\n", invalid("\u00a0", "chr1")),
    ("only-comments", "# a\n#chr1\t5\n\n  \nchrM\t16569\nchrUn_x\t5\nchr1_random\t7\n",
     NO_PRIMARY),
    ("empty-file", "", NO_PRIMARY),
    ("only-one-field-lines", "chr1\nchr2\n", NO_PRIMARY),
]


@pytest.mark.parametrize("content,expected", [c[1:] for c in FILE_CASES],
                         ids=[c[0] for c in FILE_CASES])
def test_file_line_rules(tmp_path, content, expected):
    genome = write(tmp_path, content)
    if isinstance(expected, str):
        with pytest.raises(ValueError) as caught:
            _morva.chrom_sizes(genome)
        assert str(caught.value) == expected.format(genome=genome)
    else:
        assert _morva.chrom_sizes(genome) == expected


def test_relative_path_uses_working_directory(tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    write(tmp_path / "sub", "chr1\t5\n", name="my.sizes")
    monkeypatch.chdir(tmp_path)
    assert _morva.chrom_sizes("sub/my.sizes") == [("chr1", 5)]
    with pytest.raises(ValueError) as caught:
        _morva.chrom_sizes("my.sizes")
    assert str(caught.value) == UNREADABLE.format(genome="my.sizes", error=os_error(errno.ENOENT))


# --- files that cannot be read ----------------------------------------------------------------


def test_directory_gives_os_error(tmp_path):
    with pytest.raises(ValueError) as caught:
        _morva.chrom_sizes(str(tmp_path))
    assert str(caught.value) == UNREADABLE.format(genome=tmp_path, error=os_error(errno.EISDIR))
    assert str(caught.value).endswith("Is a directory (os error 21)")


def test_path_below_a_file_gives_os_error(tmp_path):
    genome = write(tmp_path, "chr1\t5\n") + "/below"
    with pytest.raises(ValueError) as caught:
        _morva.chrom_sizes(genome)
    assert str(caught.value) == UNREADABLE.format(genome=genome, error=os_error(errno.ENOTDIR))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files without read permission")
def test_unreadable_file_gives_os_error(tmp_path):
    genome = write(tmp_path, "chr1\t5\n")
    os.chmod(genome, 0)
    with pytest.raises(ValueError) as caught:
        _morva.chrom_sizes(genome)
    assert str(caught.value) == UNREADABLE.format(genome=genome, error=os_error(errno.EACCES))


def test_path_with_nul_byte():
    with pytest.raises(ValueError) as caught:
        _morva.chrom_sizes("bad\0path")
    assert str(caught.value) == UNREADABLE.format(genome="bad\0path", error=os_error(errno.EINVAL))


NOT_UTF8 = [
    ("latin-1", b"chr\xe91\t5\n"),
    ("in-a-comment", b"chr1\t5\n# caf\xe9\n"),
    ("overlong", b"chr1\t5\n\xc0\xaf\n"),
    ("surrogate", b"chr1\t5\n\xed\xa0\x80\n"),
    ("above-10ffff", b"chr1\t5\n\xf4\x90\x80\x80\n"),
    ("truncated-at-end", b"chr1\t5\n\xe3\x80"),
]


@pytest.mark.parametrize("content", [c[1] for c in NOT_UTF8], ids=[c[0] for c in NOT_UTF8])
def test_non_utf8_file(tmp_path, content):
    genome = write(tmp_path, content)
    with pytest.raises(ValueError) as caught:
        _morva.chrom_sizes(genome)
    assert str(caught.value) == UNREADABLE.format(
        genome=genome, error="stream did not contain valid UTF-8"
    )


def test_utf8_validation_matches_python_decoder(tmp_path):
    # Random byte runs built around the edges of the encoding, judged by Python's strict decoder.
    pieces = [b"\x80", b"\x8f", b"\x90", b"\x9f", b"\xa0", b"\xbf", b"\xc0", b"\xc1", b"\xc2",
              b"\xdf", b"\xe0", b"\xe1", b"\xed", b"\xee", b"\xef", b"\xf0", b"\xf3", b"\xf4",
              b"\xf5", b"\xff", b"a", b" "]
    rng = random.Random(7)
    genome = str(tmp_path / "g.sizes")
    for _ in range(400):
        run = b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 6)))
        content = b"chr1\t5\n#" + run + b"\n"
        with open(genome, "wb") as f:
            f.write(content)
        try:
            content.decode("utf-8")
            valid = True
        except UnicodeDecodeError:
            valid = False
        if valid:
            assert _morva.chrom_sizes(genome) == [("chr1", 5)], run
        else:
            with pytest.raises(ValueError, match="stream did not contain valid UTF-8"):
                _morva.chrom_sizes(genome)


# --- FIFOs ------------------------------------------------------------------------------------


def test_fifo_without_writer_reads_as_empty(tmp_path):
    # In a child process: a read that blocks holds the interpreter lock, and only a timeout from
    # outside can end it.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    code = (
        "import sys, _morva\n"
        "try:\n"
        "    _morva.chrom_sizes(sys.argv[1])\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", code, fifo], env=env, capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == NO_PRIMARY.format(genome=fifo) + "\n"


def test_fifo_with_writer_is_read_to_its_end(tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    # Holding a read end open lets the writer's open return at once; the writer then pauses with
    # the pipe empty, so only a blocking read gets the second part. The writer always closes, so
    # the read cannot hang here.
    holder = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    writer_code = (
        "import os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
        "print('ready', flush=True)\n"
        "os.write(fd, b'chr2\\t20\\n')\n"
        "time.sleep(0.5)\n"
        "os.write(fd, b'chr1\\t10\\n' * 20000)\n"
        "os.close(fd)\n"
    )
    writer = subprocess.Popen([sys.executable, "-c", writer_code, fifo], stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline() == b"ready\n"
        chroms = _morva.chrom_sizes(fifo)
    finally:
        os.close(holder)
        writer.wait(timeout=30)
        writer.stdout.close()
    assert chroms == [("chr1", 10)] * 20000 + [("chr2", 20)]


# --- large files ------------------------------------------------------------------------------


@pytest.mark.slow
def test_gigabyte_file_is_read_whole(tmp_path):
    # A sparse file: one line of 1 GiB of NUL bytes (a single field, skipped) between two real
    # lines, so the whole content must be read and scanned to find the second chromosome.
    path = tmp_path / "big.sizes"
    head, tail = b"chr2\t7\n", b"\nchr1\t5\n"
    with open(path, "wb") as f:
        f.write(head)
        f.seek(1 << 30, os.SEEK_CUR)
        f.write(tail)
    assert _morva.chrom_sizes(str(path)) == [("chr1", 5), ("chr2", 7)]


# --- canonical order --------------------------------------------------------------------------

SORT_ORDERS = [
    ("canonical", ["chr2", "chr2A", "chr2B", "chr10", "chr99999999999", "chrX", "chrY",
                   "chrEBV", "chrW"]),
    ("numeric-not-lexical", ["chr1", "chr9", "chr10", "chr11", "chr100", "chr4294967294"]),
    ("without-prefix", ["1", "2", "10", "X", "Y", "Un", "scaffold"]),
    ("chr-alone-is-empty-base", ["chrY", "chr", "chrA", "chrZ", "chra", "chrx"]),
    ("lower-case-x-y-are-names", ["chrY", "chrx", "chry"]),
    ("bytes-of-utf8", ["chrZ", "chrz", "chr\u00e9", "chr\u3042"]),
    ("letters-after-number", ["chr3", "chr3a", "chr3b", "chr4"]),
]


@pytest.mark.parametrize("names", [o[1] for o in SORT_ORDERS], ids=[o[0] for o in SORT_ORDERS])
def test_canonical_order(tmp_path, names):
    # Sizes follow the expected position; the file lists the names in reverse.
    lines = "".join(f"{name}\t{i}\n" for i, name in reversed(list(enumerate(names))))
    genome = write(tmp_path, lines)
    assert _morva.chrom_sizes(genome) == [(name, i) for i, name in enumerate(names)]


TIES = [
    ("x-and-chrx", ["X", "chrX"]),
    ("with-and-without-prefix", ["chr5", "5"]),
    ("leading-zeros", ["chr07", "chr7", "7", "chr007"]),
    ("saturated-numbers", ["chr99999999999", "chr4294967295", "chr4294967296"]),
]


@pytest.mark.parametrize("names", [t[1] for t in TIES], ids=[t[0] for t in TIES])
def test_equal_keys_keep_file_order(tmp_path, names):
    for order in (names, names[::-1]):
        rows = [(name, i) for i, name in enumerate(order)]
        genome = write(tmp_path, "".join(f"{name}\t{size}\n" for name, size in rows))
        assert _morva.chrom_sizes(genome) == rows


def reference_key(name):
    """The canonical sort key, written from its definition, with the rest as UTF-8 bytes."""
    base = name[3:] if len(name.encode()) > 2 and name.startswith("chr") else name
    if not base:
        return (2, 0, b"")
    digits = len(base) - len(base.lstrip("0123456789"))
    if digits:
        return (0, min(int(base[:digits]), 4294967295), base[digits:].encode())
    if base in ("X", "Y"):
        return (1, 0 if base == "X" else 1, b"")
    return (2, 0, base.encode())


def test_order_matches_reference_on_random_names(tmp_path):
    rng = random.Random(11)
    parts = ["chr", "", "X", "Y", "A", "a", "0", "1", "2", "9", "10", "42", "4294967296",
             "\u00e9", "EBV", "W", "x"]
    names = ["".join(rng.choice(parts) for _ in range(rng.randint(1, 3))) for _ in range(30000)]
    # The parts make no filtered names; an empty name would leave a one-field line.
    names = [n for n in names if n]
    rows = [(name, i) for i, name in enumerate(names)]
    genome = write(tmp_path, "".join(f"{name}\t{size}\n" for name, size in rows))
    assert _morva.chrom_sizes(genome) == sorted(rows, key=lambda row: reference_key(row[0]))
