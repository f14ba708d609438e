"""The chunk-source protocol of svd_pass_source, and the profile line of both passes."""

import re
import sys
from pathlib import Path

import numpy as np
import pytest

import _morva

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from store_writer import StoreChunkSource, random_counts, write_store  # noqa: E402
from svd_reference import reference_pass  # noqa: E402

N_ROWS, N_COLS, K = 120, 90, 3


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    path = tmp_path_factory.mktemp("source") / "s.db"
    matrix = random_counts(N_ROWS, N_COLS, 0.1, seed=21)
    write_store(path, "m", matrix, rows_per_chunk=10, cols_per_chunk=10)
    return path, matrix


def xb_args(n_selected=N_COLS):
    return dict(mode="xb", dense=np.random.default_rng(1).standard_normal((n_selected, K)),
                col_remap=np.arange(N_COLS, dtype=np.int32), n_selected=n_selected)


class Wrapped(StoreChunkSource):
    """A source whose answers a test can replace."""

    def __init__(self, path, **kwargs):
        self.replace = kwargs.pop("replace", {})
        super().__init__(path, "m", **kwargs)

    def meta(self):
        result = super().meta()
        return self.replace["meta"](result) if "meta" in self.replace else result

    def chunks(self, layout):
        result = super().chunks(layout)
        return self.replace["chunks"](result) if "chunks" in self.replace else result

    def fetch(self, layout, idx, next_idx):
        result = super().fetch(layout, idx, next_idx)
        return self.replace["fetch"](result) if "fetch" in self.replace else result


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("blob_type", [bytes, bytearray])
def test_batches_read_ahead_and_end_with_none(store, layout, blob_type):
    path, matrix = store
    args = xb_args()
    with StoreChunkSource(path, "m", blob_type=blob_type) as source:
        # 160 bytes = 10 entries per batch: more batches than threads.
        got = _morva.svd_pass_source(source, layout=layout, batch_bytes=160, n_threads=2,
                                     **args)
        assert [c[0] for c in source.calls[:2]] == ["meta", "chunks"]
        assert source.calls[1] == ("chunks", layout)
        fetches = source.fetches
    assert got.tobytes() == reference_pass(matrix, "float32", **args).tobytes()
    assert len(fetches) > 2
    assert [f[2] is None for f in fetches] == [False] * (len(fetches) - 1) + [True]
    for (_, _, next_idx), (_, idx, _) in zip(fetches, fetches[1:]):
        assert next_idx == idx
    asked = [i for _, idx, _ in fetches for i in idx]
    assert asked == list(range(9 if layout == "csc" else 12))
    assert all(len(idx) >= 2 for _, idx, _ in fetches[:-1])  # at least t chunks per batch


def test_excluded_rows_are_never_fetched(store):
    path, _ = store
    row_map = np.full(N_ROWS, -1, dtype=np.int32)
    row_map[25:27] = [0, 1]  # rows of chunk 2 only
    with StoreChunkSource(path, "m") as source:
        got = _morva.svd_pass_source(source, row_map=row_map, n_out_rows=2, layout="csr",
                                     **xb_args())
        assert [idx for _, idx, _ in source.fetches] == [[2]]
    assert got.shape == (2, K)
    with StoreChunkSource(path, "m") as source:
        got = _morva.svd_pass_source(source, row_map=np.full(N_ROWS, -1, dtype=np.int32),
                                     n_out_rows=0, layout="csr", **xb_args())
        assert source.fetches == []
    assert got.shape == (0, K)


# The name in messages is the source's own: none (no attribute), not a str (the empty name,
# nothing raised), or a text kept whole, NUL bytes included.
@pytest.mark.parametrize("with_name, name, expected", [
    (False, None, "matrix  has no column chunks"),
    (True, 17, "matrix  has no column chunks"),
    (True, "m\x00x", "matrix m\x00x has no column chunks"),
])
def test_matrix_name_in_messages(tmp_path, with_name, name, expected):
    path = tmp_path / "s.db"
    write_store(path, "m", random_counts(5, 4, 0.5, seed=2), rows_per_chunk=2,
                cols_per_chunk=None)
    with StoreChunkSource(path, "m", with_name=with_name) as source:
        if name is not None:
            source.matrix_name = name
        with pytest.raises(ValueError) as info:
            _morva.svd_pass_source(source, layout="csc", **dict(xb_args(4), col_remap=np.arange(
                4, dtype=np.int32)))
    assert str(info.value) == expected


def test_empty_chunk_list(store):
    path, _ = store
    empty = tuple(np.zeros(0, dtype=np.int64) for _ in range(4))
    with Wrapped(path, replace={"chunks": lambda r: empty}) as source:
        with pytest.raises(ValueError) as info:
            _morva.svd_pass_source(source, **xb_args())
    assert str(info.value) == "matrix m has no row chunks"


class Boom(Exception):
    pass


def boom(_):
    raise Boom("from the source")


@pytest.mark.parametrize(
    "replace, error, message",
    [
        ({"meta": boom}, Boom, "from the source"),
        ({"chunks": boom}, Boom, "from the source"),
        ({"fetch": boom}, Boom, "from the source"),
        ({"meta": lambda r: list(r)}, TypeError, "'list' object is not an instance of 'tuple'"),
        ({"meta": lambda r: (r[0], r[1], r[2], 1, r[4])}, TypeError,
         "'int' object is not an instance of 'bool'"),
        ({"chunks": lambda r: tuple(a.astype(np.int32) for a in r)}, TypeError,
         "'ndarray' object is not an instance of 'ndarray'"),
        ({"chunks": lambda r: (r[0], r[1], r[2][::-1][::-1].repeat(2)[::2], r[3])}, TypeError,
         "The given array is not contiguous or is misaligned."),
        ({"fetch": lambda r: "chunks"}, TypeError, "a str cannot be taken as a vector"),
        ({"fetch": lambda r: 5}, TypeError, "'int' object is not an instance of 'Sequence'"),
        ({"fetch": lambda r: r[:-1]}, ValueError, r"^chunk source returned \d+ chunks for \d+ asked$"),
        ({"fetch": lambda r: r + r[:1]}, ValueError, "chunk source returned"),
        ({"fetch": lambda r: [list(t) for t in r]}, TypeError,
         "'list' object is not an instance of 'tuple'"),
        ({"fetch": lambda r: [t[:3] for t in r]}, TypeError, "tuple of 4 items"),
        ({"fetch": lambda r: [(t[0], memoryview(t[1]), t[2], t[3]) for t in r]}, TypeError,
         "'memoryview' object is not an instance of 'bytes'"),
        ({"fetch": lambda r: [(t[0], t[1], t[2], b"zstd") for t in r]}, TypeError,
         "'bytes' object is not an instance of 'str'"),
    ],
)
def test_source_errors(store, replace, error, message):
    path, _ = store
    with Wrapped(path, replace=replace) as source, pytest.raises(error) as info:
        _morva.svd_pass_source(source, **xb_args())
    assert re.search(message, str(info.value)), str(info.value)


@pytest.mark.parametrize(
    "change, lengths",
    [
        (lambda r: (r[0], r[1][:-1], r[2], r[3]), (12, 11, 12, 12)),
        (lambda r: (r[0][:-1], r[1], r[2], r[3]), (11, 12, 12, 12)),
        (lambda r: (r[0], r[1], np.r_[r[2], 5], r[3]), (12, 12, 13, 12)),
        (lambda r: (r[0], r[1], r[2], r[3][:0]), (12, 12, 12, 0)),
    ],
    ids=["short start", "short chunk_idx", "long end", "empty n_nonzero"],
)
def test_chunk_arrays_of_unequal_length_are_refused(store, change, lengths):
    path, _ = store
    with Wrapped(path, replace={"chunks": change}) as source, pytest.raises(ValueError) as info:
        _morva.svd_pass_source(source, **xb_args(), layout="csr")
    assert str(info.value) == (
        "chunks() returned arrays of unequal length: chunk_idx {}, start {}, end {}, "
        "n_nonzero {}".format(*lengths))


def test_corrupt_handed_over_blob(store):
    path, _ = store
    with Wrapped(path, replace={"fetch": lambda r: [(t[0][:-5],) + t[1:] for t in r]}) as source:
        with pytest.raises(BaseException) as info:
            _morva.svd_pass_source(source, **xb_args())
    assert type(info.value).__name__ == "InternalFailure"
    assert "zstd decompression failed" in str(info.value)


PROFILE = re.compile(
    r"^svd_pass (?P<label>[^:]+): wall (\d+\.\d)s on (\d+) threads; thread-seconds "
    r"read\+decompress (\d+\.\d) \(of which sqlite fetch (\d+\.\d)\), bucket (\d+\.\d), "
    r"multiply (\d+\.\d); per entry per thread (\d+) ns\n$")


@pytest.mark.parametrize(
    "layout, mode, source, label",
    [
        ("csr", "xb", False, "xb owned"),
        ("csr", "xty", False, "xty owner-computes"),
        ("csc", "xb", True, "xb owner-computes, chunks handed over"),
        ("csc", "xty", True, "xty owned, chunks handed over"),
    ],
)
def test_profile_line(store, monkeypatch, capfd, layout, mode, source, label):
    path, _ = store
    monkeypatch.setenv("MORVA_SVD_PROFILE", "")  # set, even empty, turns it on
    args = dict(mode=mode, dense=np.ones((N_COLS if mode == "xb" else N_ROWS, K)),
                col_remap=np.arange(N_COLS, dtype=np.int32), n_selected=N_COLS, layout=layout,
                n_threads=3)
    if source:
        with StoreChunkSource(path, "m") as s:
            _morva.svd_pass_source(s, **args)
    else:
        _morva.svd_pass(str(path), "m", **args)
    err = capfd.readouterr().err
    match = PROFILE.match(err)
    assert match, err
    assert match["label"] == label
    assert match.group(3) == "3"


def test_no_profile_line_when_off_failed_or_empty(store, monkeypatch, capfd):
    path, _ = store
    monkeypatch.delenv("MORVA_SVD_PROFILE", raising=False)
    _morva.svd_pass(str(path), "m", **xb_args())
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("MORVA_SVD_PROFILE", "1")
    none = np.full(N_COLS, -1, dtype=np.int32)
    _morva.svd_pass(str(path), "m", "xb", np.zeros((0, K)), none, 0)  # n_selected 0
    with pytest.raises(ValueError):
        _morva.svd_pass(str(path), "m", "XB", np.zeros((N_COLS, K)),
                        np.arange(N_COLS, dtype=np.int32), N_COLS)
    assert capfd.readouterr().err == ""
    # Every column excluded on CSR: chunks are still read and the line is written.
    _morva.svd_pass(str(path), "m", "xb", np.zeros((4, K)), none, 4, layout="csr")
    assert PROFILE.match(capfd.readouterr().err)
