"""How the module opens a store file: snapshot URIs, URI paths, and what an immutable open sees."""

import sqlite3
import sys
from pathlib import Path

import pytest

import _morva

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from store_writer import insert_meta, random_counts, write_store  # noqa: E402


@pytest.mark.parametrize("folder", ["plain", "a b", "100%", "q?x=1", "h#1", "c:d", "é ü", "+&;="])
def test_paths_that_need_percent_encoding(tmp_path, folder):
    path = tmp_path / folder / "store.db"
    path.parent.mkdir()
    write_store(path, "m", random_counts(12, 9, 0.3, seed=1), rows_per_chunk=5,
                cols_per_chunk=None)
    expected = ("csr", True, False, 12, 9)
    assert _morva.svd_layout(str(path), "m", snapshot=True) == expected
    assert _morva.svd_layout(str(path), "m", snapshot=False) == expected


def test_a_non_snapshot_path_starting_with_file_is_a_uri(tmp_path):
    path = tmp_path / "store.db"
    write_store(path, "m", random_counts(4, 6, 0.5, seed=2), rows_per_chunk=2,
                cols_per_chunk=None)
    assert _morva.svd_layout(f"file:{path}?mode=ro", "m", snapshot=False)[0] == "csr"
    # URI parameters cannot widen the read-only open.
    with pytest.raises(ValueError, match=r"^open file:.*\?mode=rwc: access mode not allowed"):
        _morva.svd_layout(f"file:{path}?mode=rwc", "m", snapshot=False)


def test_snapshot_ignores_the_write_ahead_log_until_checkpointed(tmp_path):
    path = tmp_path / "wal store.db"
    write_store(path, "m", random_counts(5, 4, 0.5, seed=3), rows_per_chunk=2)
    writer = sqlite3.connect(path)
    try:
        writer.execute("PRAGMA journal_mode=WAL")
        writer.execute("PRAGMA wal_autocheckpoint=0")
        with writer:
            insert_meta(writer, "late", 3, 3, "float32", 1, 0)
        # A locking open reads the log; an immutable one sees only the main file.
        assert _morva.svd_layout(str(path), "late", snapshot=False) == ("csr", True, False, 3, 3)
        with pytest.raises(ValueError, match=r"^matrix late: "):
            _morva.svd_layout(str(path), "late", snapshot=True)
        writer.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        assert _morva.svd_layout(str(path), "late", snapshot=True) == ("csr", True, False, 3, 3)
    finally:
        writer.close()


def test_opening_never_creates_a_file(tmp_path):
    missing = tmp_path / "absent.db"
    for snapshot in (False, True):
        with pytest.raises(ValueError, match=r"^open .*absent\.db: "):
            _morva.svd_layout(str(missing), "m", snapshot=snapshot)
    assert not missing.exists()


def test_relative_paths_open_in_both_modes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub dir").mkdir()
    write_store("sub dir/rel store.db", "m", random_counts(6, 4, 0.5, seed=4), rows_per_chunk=3,
                cols_per_chunk=None)
    for snapshot in (True, False):
        assert _morva.svd_layout("sub dir/rel store.db", "m", snapshot=snapshot) == (
            "csr", True, False, 6, 4)
