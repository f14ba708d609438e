"""Chunk blobs made and read with the real compression libraries: `zstandard`, `lz4.block`
and `zlib`. Each blob is compressed on its own by a single-threaded compressor, so the same
bytes give the same blob whatever the number of threads that share the work."""

from __future__ import annotations

import os
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Iterable, Sequence

from ._anndata import needs

CODECS = ("zstd", "lz4", "zlib", "none")
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_EXTRA = "pip install morva[store]"


def thread_count(n_threads: int) -> int:
    """0 means the thread-count variable when it holds a positive integer, else every CPU this
    process may use; the rule of the extension's own pools."""
    if n_threads > 0:
        return n_threads
    value = os.environ.get("MORVA_NUM_THREADS", "")
    if value.isdigit() and int(value) > 0:
        return int(value)
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not Linux
        return max(1, os.cpu_count() or 1)


def compressor(codec: str, level: int) -> Callable[[bytes], bytes]:
    """A function that compresses one blob; not shared between threads (zstd contexts are not
    thread-safe), so every worker makes its own."""
    if codec == "zstd":
        zstandard = needs("zstandard", "codec='zstd'", _EXTRA)
        # The content size in the frame header lets the reader decompress in place.
        return zstandard.ZstdCompressor(level=level, write_content_size=True).compress
    if codec == "lz4":
        lz4_block = needs("lz4.block", "codec='lz4'", _EXTRA)
        # mode "high_compression" takes the level; "default" ignores it.
        if level > 0:
            return lambda raw: lz4_block.compress(raw, mode="high_compression",
                                                  compression=level, store_size=True)
        return lambda raw: lz4_block.compress(raw, store_size=True)
    if codec == "zlib":
        return lambda raw: zlib.compress(raw, level)
    if codec == "none":
        return lambda raw: bytes(memoryview(raw))
    raise ValueError(f"codec must be one of {', '.join(CODECS)}, got {codec!r}")


class BlobPool:
    """Compresses groups of raw blobs on `n_threads` threads, results in input order."""

    def __init__(self, codec: str, level: int, n_threads: int):
        compressor(codec, level)  # fails now (unknown codec, missing library), not in a worker
        self.codec, self.level = codec, level
        self.local = threading.local()
        self.pool = ThreadPoolExecutor(max_workers=max(1, n_threads))

    def _compress(self, raw: bytes) -> bytes:
        make = getattr(self.local, "make", None)
        if make is None:
            make = self.local.make = compressor(self.codec, self.level)
        return make(raw)

    def submit_all(self, raws: Sequence) -> list:
        """Futures of the compressed blobs (bytes) of bytes-like raws, in input order."""
        return [self.pool.submit(self._compress, raw) for raw in raws]

    def close(self) -> None:
        """Joins the threads; blobs not started yet are dropped (after a failure or an
        interrupt nobody waits for them)."""
        self.pool.shutdown(wait=True, cancel_futures=True)


def decompress(blob: bytes, label: str) -> bytes:
    """The raw bytes of one stored blob, with the label rules the extension's reader follows:
    a "zstd" blob without the zstd magic is read as zlib or size-prefixed LZ4."""
    blob = bytes(blob)
    if label == "zstd" and blob[:4] == _ZSTD_MAGIC:
        zstandard = needs("zstandard", "reading zstd blobs", _EXTRA)
        if zstandard.frame_content_size(blob) < 0:  # a frame without its size: stream it
            return zstandard.ZstdDecompressor().decompressobj(read_across_frames=True)\
                .decompress(blob)
        return zstandard.ZstdDecompressor().decompress(blob)
    if label == "zlib" or (label == "zstd" and len(blob) >= 2 and blob[0] == 0x78
                           and blob[1] in (0x01, 0x5E, 0x9C, 0xDA)):
        return zlib.decompress(blob)
    if label in ("lz4", "zstd"):
        lz4_block = needs("lz4.block", "reading lz4 blobs", _EXTRA)
        return lz4_block.decompress(blob)
    if label in ("none", ""):
        return blob
    raise ValueError(f"unsupported compression label {label!r}")


def map_in_order(function, items: Iterable, n_threads: int) -> list:
    """function(item) for every item on up to `n_threads` threads, results in item order."""
    items = list(items)
    if n_threads <= 1 or len(items) <= 1:
        return [function(item) for item in items]
    with ThreadPoolExecutor(max_workers=n_threads) as pool:
        return list(pool.map(function, items))
