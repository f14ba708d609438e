"""The two ways to run the passes of a randomised SVD: one local call per pass, or one Dask
task per part of each pass. Both return the same arrays to the bit (see `_parts`)."""

from __future__ import annotations

import concurrent.futures
import uuid
from typing import Any, Optional

import numpy as np

import _morva

from ._parts import plan_pass, run_part
from ._store import StoreFacts, store_facts

_NEEDS_DASK = ("randomized_svd with a client needs Dask's distributed scheduler; "
               "install it with: pip install morva[dask]")


def import_distributed():
    """The `distributed` module, or an ImportError that names the extra to install."""
    try:
        import distributed
    except ImportError as error:
        raise ImportError(_NEEDS_DASK) from error
    return distributed


class NoProgress:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def progress_bar(enabled: bool, total: int, unit: str):
    """A tqdm bar (terminal or notebook) when enabled, else an object that ignores ticks."""
    if not enabled:
        return NoProgress()
    try:
        from tqdm.auto import tqdm
    except ImportError as error:
        raise ImportError("progress=True needs tqdm: pip install tqdm") from error
    return tqdm(total=total, unit=unit, desc="randomized_svd")


class LocalPasses:
    """Each pass is one `svd_pass` call in this process over every row and column."""

    def __init__(self, path: str, matrix_name: str, cell_depth, idf, scale: float,
                 n_threads: int, layouts: Optional[dict] = None):
        # Per mode, the layout to read; "auto" (the extension's own choice) unless given.
        self.layouts = {"xb": "auto", "xty": "auto", **(layouts or {})}
        self.path, self.matrix_name = path, matrix_name
        self.cell_depth, self.idf, self.scale, self.n_threads = cell_depth, idf, scale, n_threads
        self.facts: Optional[StoreFacts] = None
        self.every_column: Optional[np.ndarray] = None
        self.bar: Any = NoProgress()

    def open(self, n_passes: int, progress: bool) -> StoreFacts:
        self.facts = store_facts(self.path, self.matrix_name)
        self.every_column = np.arange(self.facts.n_cols, dtype=np.int32)
        self.bar = progress_bar(progress, n_passes, "pass")
        return self.facts

    def run(self, mode: str, dense: np.ndarray) -> np.ndarray:
        facts = self.facts
        out = _morva.svd_pass(self.path, self.matrix_name, mode, dense, self.every_column,
                              facts.n_cols, None, None, self.cell_depth, self.idf, self.scale,
                              self.n_threads, layout=self.layouts[mode], snapshot=True)
        self.bar.update(1)
        return out

    def close(self) -> None:
        self.bar.close()


class ClusterPasses:
    """Each pass is cut into parts along its output rows; every part is a Dask task whose
    worker opens the store itself. Only the path, the dense matrices (scattered once per pass
    to every worker) and the part bounds travel; the parts are put back together in order."""

    def __init__(self, client, n_parts: Optional[int], path: str, matrix_name: str, cell_depth,
                 idf, scale: float, n_threads: int):
        self.distributed = import_distributed()
        self.client, self.n_parts = client, n_parts
        self.path, self.matrix_name = path, matrix_name
        self.cell_depth, self.idf, self.scale, self.n_threads = cell_depth, idf, scale, n_threads
        self.token = uuid.uuid4().hex
        self.n_submitted = 0
        self.plans: dict = {}
        self.facts: Optional[StoreFacts] = None
        self.bar: Any = NoProgress()
        self.shared: list = []

    def _key(self, what: str) -> str:
        self.n_submitted += 1
        return f"morva-svd-{self.token}-{self.n_submitted}-{what}"

    def open(self, n_passes: int, progress: bool) -> StoreFacts:
        client = self.client
        if self.n_parts is None:
            self.n_parts = max(1, 2 * len(client.nthreads()))
        # The store is read by the workers only: the client may not see the path at all.
        facts = client.submit(store_facts, self.path, self.matrix_name, True,
                              key=self._key("facts")).result()
        self.facts = facts
        self.plans = {mode: plan_pass(facts, mode, int(self.n_parts)) for mode in ("xb", "xty")}
        # A randomised SVD runs as many "xb" passes as "xty" passes.
        total = n_passes // 2 * sum(len(plan.bounds) for plan in self.plans.values())
        self.bar = progress_bar(progress, total, "part")
        if self.cell_depth is not None:
            self.cell_depth = self._share(self.cell_depth)
        if self.idf is not None:
            self.idf = self._share(self.idf)
        return facts

    def _share(self, value):
        future = self.client.scatter(value, broadcast=True, hash=False)
        self.shared.append(future)
        return future

    def run(self, mode: str, dense: np.ndarray) -> np.ndarray:
        try:
            return self._run_parts(mode, dense)
        except concurrent.futures.CancelledError:
            # A worker that dies can make the scheduler forget the pass's scattered matrix and
            # cancel the parts that need it, instead of retrying them. The pass is
            # deterministic, so running it once more from a fresh scatter gives the same bits.
            return self._run_parts(mode, dense)

    def _run_parts(self, mode: str, dense: np.ndarray) -> np.ndarray:
        client, facts, plan = self.client, self.facts, self.plans[mode]
        dense_shared = client.scatter(dense, broadcast=True, hash=False)
        futures = [
            client.submit(run_part, self.path, self.matrix_name, mode, dense_shared, lo, hi,
                          facts.n_rows, facts.n_cols, self.cell_depth, self.idf, self.scale,
                          plan.layout, self.n_threads, key=self._key(f"{mode}-part{i}"))
            for i, (lo, hi) in enumerate(plan.bounds)
        ]
        try:
            for done in self.distributed.as_completed(futures):
                if done.status == "error":
                    done.result()  # raises the part's own exception here
                self.bar.update(1)
            parts = client.gather(futures)
        finally:
            client.cancel(futures + [dense_shared])
        return np.concatenate(parts, axis=0) if len(parts) > 1 else parts[0]

    def close(self) -> None:
        self.bar.close()
        if self.shared:
            self.client.cancel(self.shared)
            self.shared = []
