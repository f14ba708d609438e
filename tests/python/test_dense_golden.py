"""The golden randomised SVD from Python: the matrix of tests/cpp/golden (Golden.RandomizedSvd)
written to a store and decomposed by `morva.randomized_svd` must give the digests that the C++
golden test checks on every machine (tests/golden/digests.txt)."""

import hashlib
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from store_writer import write_store  # noqa: E402

try:
    import morva
except ImportError:  # run from a checkout whose PYTHONPATH holds only the extension
    sys.path.insert(0, str(ROOT / "python"))
    import morva

MASK = 2**64 - 1


class Stream:
    """splitmix64 as the C++ golden test draws it."""

    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def uniform(self, lo, hi):
        return lo + (hi - lo) * (float(self.next() >> 11) * 2.0**-53)


def golden_matrix():
    stream = Stream(20261214)
    n_rows, n_cols = 1300, 90
    indptr, indices, values = [0], [], []
    for _ in range(n_rows):
        for col in range(n_cols):
            if stream.uniform(0.0, 1.0) >= 0.08:
                continue
            indices.append(col)
            values.append(float(1 + stream.below(20)))
        indptr.append(len(indices))
    return sp.csr_matrix((np.array(values), np.array(indices, np.int32), np.array(indptr)),
                         shape=(n_rows, n_cols))


def golden_digests():
    lines = (ROOT / "tests" / "golden" / "digests.txt").read_text().split("\n")
    pairs = dict(line.split() for line in lines if line.strip())
    return [pairs[f"dense/randomized_svd_{name}"] for name in ("u", "s", "vt")]


@pytest.mark.parametrize("layout", [dict(rows_per_chunk=100), dict(rows_per_chunk=64,
                                                                    cols_per_chunk=16)])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_randomized_svd_gives_the_golden_digests(tmp_path, layout, n_threads):
    path = tmp_path / "golden.db"
    write_store(path, "x", golden_matrix(), dtype="float64", **layout)
    u, s, vt = morva.randomized_svd(path, "x", 5, n_oversamples=10, n_power_iter=2, seed=77,
                                    n_threads=n_threads)
    got = [hashlib.sha256(a.tobytes()).hexdigest() for a in (u, s, vt)]
    assert got == golden_digests()
