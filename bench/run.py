#!/usr/bin/env python3
"""Side-by-side benchmarks of _morva against peer libraries.

    bench/run.py [family ...] [--quick]

Runs the named families (all of them by default), writes bench/results/<family>.json and a PNG
plot per family, and rewrites bench/REPORT.md from every result file present. --quick runs
smaller inputs with the same structure.

A family is a module bench/<family>.py registered in FAMILIES below. It provides
``run(quick) -> dict`` (the result layout is described in common.py) and
``memory_probe(tool, quick) -> Callable`` that builds the inputs and returns one call of the
named tool, which ``--probe-memory`` measures in a fresh process.
"""

from __future__ import annotations

import argparse
import importlib
import json
import sys
import time

sys.dont_write_bytecode = True  # keep bench/ free of __pycache__
import common  # noqa: E402

# family name -> module in bench/
FAMILIES = {
    "motif": "motif",
    "svd": "svd",
    "scoring": "scoring",
    "leiden": "leiden",
    "scale": "scale",
    "dense": "dense",
    "sc": "sc",
}


def load_family(name: str):
    return importlib.import_module(FAMILIES[name])


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("families", nargs="*", metavar="family",
                        help=f"families to run (default: all of {', '.join(FAMILIES)})")
    parser.add_argument("--quick", action="store_true", help="smaller inputs, same structure")
    parser.add_argument("--probe-memory", nargs=2, metavar=("FAMILY", "TOOL"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.probe_memory:
        family, tool = args.probe_memory
        call = load_family(family).memory_probe(tool, args.quick)
        print(json.dumps(common.peak_rss_increase(call)))
        return 0

    unknown = [f for f in args.families if f not in FAMILIES]
    if unknown:
        parser.error(f"unknown families {unknown}; known: {list(FAMILIES)}")
    for name in args.families or list(FAMILIES):
        started = time.perf_counter()
        print(f"[{name}] running{' (quick)' if args.quick else ''} ...", flush=True)
        environment = common.environment()  # before the run: the load average it started in
        result = load_family(name).run(args.quick)
        result["quick"] = args.quick
        result.setdefault("memory_method", common.MEMORY_METHOD)
        result["environment"] = environment
        common.RESULTS_DIR.mkdir(parents=True, exist_ok=True)
        result["plot"] = common.plot_family(result)
        path = common.write_result(result)
        print(common.family_section(result))
        print(f"[{name}] wrote {path} in {time.perf_counter() - started:.0f} s", flush=True)
    print(f"wrote {common.write_report()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
