"""Every registered function, called many times on success and on each error path, leaves the
process's memory and its count of live Python objects flat.

`make test` runs the short form (a few hundred calls of each case); the full form, 10,000 calls
of each, is marked slow and runs with MORVA_FULL_LEAK_CHECK=1 (`make leaks`).
"""

import gc
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import _morva

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
sys.path.insert(0, str(HERE))
from leiden_graphs import csr_args, planted_partition  # noqa: E402
from motif_reference import random_scan_input  # noqa: E402
from store_writer import StoreChunkSource, random_counts, write_store  # noqa: E402
from test_scoring import one_row_case, random_fused_case, score_case  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def live_objects():
    gc.collect()
    return sys.getallocatedblocks()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    path = tmp_path_factory.mktemp("leaks") / "store.db"
    write_store(path, "m", random_counts(60, 40, 0.2, seed=3), rows_per_chunk=16,
                cols_per_chunk=16)
    return path


def cases(store, folder):
    """(name, call, expected exception or None) for every function and its error paths."""
    scan = random_scan_input(np.random.default_rng(5), 4, 12)
    scoring = score_case(np.random.default_rng(6), n_rows=30, n_cols=20, set_sizes=(3, 4))
    fused = random_fused_case(np.random.default_rng(7), n_rows=30)
    fused32 = {**fused, "a_data": fused["a_data"].astype(np.float32),
               "b_data": fused["b_data"].astype(np.float32)}
    graph = csr_args(planted_partition(300, 4, 5, 1, seed=2)[0])
    dense = np.ones((40, 2))
    remap = np.arange(40, dtype=np.int32)
    sizes = folder / "sizes.txt"
    sizes.write_text("chr1\t100\nchr2\t50\n")
    bad_sizes = folder / "bad.txt"
    bad_sizes.write_text("chr1\tx\n")

    def source_pass(**changes):
        with StoreChunkSource(store, "m") as source:
            return _morva.svd_pass_source(source, **{"mode": "xb", "dense": dense,
                                                     "col_remap": remap, "n_selected": 40,
                                                     **changes})

    internal = BaseException  # the internal failure derives from BaseException only
    return [
        ("scan", lambda: _morva.scan_motifs_fwd(**scan, n_threads=2), None),
        ("scan-type", lambda: _morva.scan_motifs_fwd(**{**scan, "widths": "ab"}), TypeError),
        ("scan-value", lambda: _morva.scan_motifs_fwd(**{**scan, "seq_offsets": [0, 10**9]}),
         ValueError),
        ("scan-keyword", lambda: _morva.scan_motifs_fwd(**scan, nope=1), TypeError),
        ("fused", lambda: _morva.fused_matmul_reduce(**fused), None),
        ("fused-internal",
         lambda: _morva.fused_matmul_reduce(**{**one_row_case([1.0]), "b_n_cols": 4}), internal),
        ("fused-type", lambda: _morva.fused_matmul_reduce(**fused32), TypeError),
        ("fused32", lambda: _morva.fused_matmul_reduce_f32(**fused32), None),
        ("fused32-type", lambda: _morva.fused_matmul_reduce_f32(**fused), TypeError),
        ("score", lambda: _morva.score_complete(**scoring), None),
        ("score-internal",
         lambda: _morva.score_complete(**{**scoring, "knn_idx": scoring["knn_idx"] + 10**6}),
         internal),
        ("leiden", lambda: _morva.leiden_csr(*graph, n_threads=2), None),
        ("leiden-value", lambda: _morva.leiden_csr(*graph[:3], graph[3] + 1), ValueError),
        ("leiden-type", lambda: _morva.leiden_csr(graph[0].astype(np.int32), *graph[1:]),
         TypeError),
        ("svd_pass", lambda: _morva.svd_pass(str(store), "m", "xb", dense, remap, 40), None),
        ("svd_pass-missing",
         lambda: _morva.svd_pass(str(store), "absent", "xb", dense, remap, 40), BaseException),
        ("svd_pass-value",
         lambda: _morva.svd_pass(str(store), "m", "xz", dense, remap, 40), ValueError),
        ("svd_pass_source", source_pass, None),
        ("svd_pass_source-value", lambda: source_pass(mode="xz"), ValueError),
        ("svd_layout", lambda: _morva.svd_layout(str(store), "m"), None),
        ("svd_layout-missing", lambda: _morva.svd_layout(str(folder / "none.db"), "m"),
         BaseException),
        ("svd_layout_rule", lambda: _morva.svd_layout_rule(10, 20, True, False), None),
        ("svd_layout_rule-value",
         lambda: _morva.svd_layout_rule(10, 20, False, False, "diagonal"), BaseException),
        ("chrom_sizes-name", lambda: _morva.chrom_sizes("mm10"), None),
        ("chrom_sizes-file", lambda: _morva.chrom_sizes(str(sizes)), None),
        ("chrom_sizes-bad", lambda: _morva.chrom_sizes(str(bad_sizes)), ValueError),
        ("chrom_sizes-missing", lambda: _morva.chrom_sizes(str(folder / "none")), ValueError),
        ("known_genomes", _morva.known_genomes, None),
    ]


def run_case(call, error, rounds):
    for _ in range(rounds):
        if error is None:
            call()
        else:
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError("the call did not fail")


def check_flat(store, folder, rounds):
    growth = {}
    for name, call, error in cases(store, folder):
        run_case(call, error, max(20, rounds // 10))  # warm-up: caches, arenas, imports
        objects, rss = live_objects(), rss_bytes()
        run_case(call, error, rounds)
        grown_objects, grown_rss = live_objects() - objects, rss_bytes() - rss
        # A leak of one object per call would show as `rounds` blocks or more; up to a few
        # hundred come and go with caches and free lists whatever the count. A leak of a small
        # native buffer per call shows as about rounds * its size once the allocator's slack
        # is used up.
        if grown_objects > 250 + rounds // 4 or grown_rss > (4 << 20) + 64 * rounds:
            growth[name] = (grown_objects, grown_rss)
    assert growth == {}


def test_calls_leave_memory_and_objects_flat(store, tmp_path):
    check_flat(store, tmp_path, 500)


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("MORVA_FULL_LEAK_CHECK") != "1",
                    reason="the full form runs with MORVA_FULL_LEAK_CHECK=1 (make leaks)")
def test_ten_thousand_calls_leave_memory_and_objects_flat(store, tmp_path):
    check_flat(store, tmp_path, 10_000)
