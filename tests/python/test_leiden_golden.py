"""Golden digests of leiden_csr above the one-thread limit (32,768 nodes): a graph drawn with
splitmix64, so the same on every machine and NumPy, whose partitions must keep their bits
through any change that only makes the code faster, at every thread count. The digests were
taken from the build before the group tables, prefetching and the symmetry counts went in."""

import hashlib
import sys
from pathlib import Path

import numpy as np
import pytest

import _morva

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from leiden_graphs import _symmetric, csr_args  # noqa: E402


def splitmix(seed, count):
    """The first `count` outputs of splitmix64 from `seed`."""
    with np.errstate(over="ignore"):
        z = np.uint64(seed) + np.arange(1, count + 1, dtype=np.uint64) * np.uint64(
            0x9E3779B97F4A7C15
        )
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def blocks_graph(n=40000, block=1000, inside=4, anywhere=6, seed=2026):
    """Blocks of `block` nodes, each node linked to `inside` nodes of its block and `anywhere`
    nodes anywhere, weights 1 to 5 in steps of 1/250, symmetrised by maximum: weak enough
    blocks that the partition found is not simply the blocks."""
    k = inside + anywhere
    draws = splitmix(seed, n * k * 2).reshape(n, k, 2)
    rows = np.repeat(np.arange(n, dtype=np.int64), k)
    start = (np.arange(n) // block * block)[:, None]
    within = start + (draws[:, :, 0] % np.uint64(block)).astype(np.int64)
    far = (draws[:, :, 0] % np.uint64(n)).astype(np.int64)
    cols = np.where(np.arange(k)[None, :] < inside, within, far).ravel()
    weights = 1.0 + (draws[:, :, 1] % np.uint64(1000)).astype(np.float64).ravel() / 250.0
    return _symmetric(rows, cols, weights, n)


@pytest.fixture(scope="module")
def graph():
    return csr_args(blocks_graph())


@pytest.mark.slow
@pytest.mark.parametrize(
    "params, communities, digest",
    [
        ({}, 18, "212153d3cd27bc650e591dd911d5ad0c43e6fcc9ebee2d59fbf2efd8d5c265a6"),
        ({"seed": None}, 18, "de47a686f7e73f075dd9fdf71220dd8f6336390c039fbbbba55a7f551d4bd7e7"),
        (
            {"seed": 5, "resolution": 1.5},
            38,
            "44c21fe4c32830173b27e0a013e94b31e7e775ad63bcd6899177ccf36e7d7d6f",
        ),
    ],
)
@pytest.mark.parametrize("n_threads", [1, 2, 7])
def test_partition_keeps_its_bits(graph, params, communities, digest, n_threads):
    labels, modularity = _morva.leiden_csr(*graph, n_threads=n_threads, **params)[:2]
    assert labels.max() + 1 == communities
    found = hashlib.sha256(labels.astype(np.int64).tobytes() + np.float64(modularity).tobytes())
    assert found.hexdigest() == digest
