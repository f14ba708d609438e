"""Shared pieces of the benchmark harness: timing, peak-memory probes, result files, the
Markdown report and the plots.

A family module (bench/<family>.py) returns one result dict from ``run(quick)``:

    {
      "family": "motif", "title": str, "description": str (Markdown),
      "unit": "window·motif scores/s",           # what "throughput" counts
      "baseline": "morva n_threads=1",           # row that the speed ratios are taken against
      "rows": [ {"tool", "work", "seconds", "repeat_seconds", "throughput",
                 "peak_rss_increase_mib", "note"} ],
      "ratios": [ {"name", "value", "target" (or None), "meaning"} ],
      "checks": [ {"name", "ok", "detail"} ],
      "memory_method": str, "environment": {...}, "quick": bool,
    }

Times are medians of several repeats of the same call on the same inputs; throughput is work
per second of that median.
"""

from __future__ import annotations

import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"
REPORT_PATH = BENCH_DIR / "REPORT.md"

MEMORY_METHOD = (
    "peak resident set size of a fresh Python process during one call of the tool, minus its "
    "resident set size just before the call (inputs already built): Linux VmHWM after "
    "resetting it through /proc/self/clear_refs. It counts every allocation the call touches, "
    "native ones included, and nothing that was resident before the call."
)


def _cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)  # all threads of this process
    return usage.ru_utime + usage.ru_stime


def median_time(call: Callable[[], object], repeats: int,
                warmup: int = 1) -> tuple[float, list, float]:
    """Median wall time of `repeats` calls after `warmup` untimed ones, all the times, and the
    CPU seconds this process spent per wall second over the timed calls (how many cores the
    calls kept busy: on a shared machine, less than the threads asked for)."""
    for _ in range(warmup):
        call()
    times = []
    cpu_start = _cpu_seconds()
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    cores_busy = (_cpu_seconds() - cpu_start) / sum(times)
    return statistics.median(times), times, cores_busy


def timed_row(tool: str, call: Callable[[], object], work: float, repeats: int,
              warmup: int = 1, note: str = "") -> dict:
    """A result row: median time of `call` and its throughput in work units per second."""
    seconds, all_times, cores_busy = median_time(call, repeats, warmup)
    return {
        "tool": tool,
        "work": work,
        "seconds": seconds,
        "repeat_seconds": all_times,
        "throughput": work / seconds,
        "cores_busy": cores_busy,
        "peak_rss_increase_mib": None,
        "note": note,
    }


def interleaved_rows(runs: list, repeats: int, warmup: int = 1) -> list[dict]:
    """Rows for several (tool, call, work, note) runs whose repeats take turns, so that a
    change of machine load or clock during the run hits them alike (used where their ratio is
    the point, such as one thread against two)."""
    for _, call, _, _ in runs:
        for _ in range(warmup):
            call()
    times = [[] for _ in runs]
    cpu = [0.0 for _ in runs]
    for _ in range(repeats):
        for k, (_, call, _, _) in enumerate(runs):
            cpu_start, start = _cpu_seconds(), time.perf_counter()
            call()
            times[k].append(time.perf_counter() - start)
            cpu[k] += _cpu_seconds() - cpu_start
    rows = []
    for k, (tool, _, work, note) in enumerate(runs):
        seconds = statistics.median(times[k])
        rows.append({
            "tool": tool,
            "work": work,
            "seconds": seconds,
            "repeat_seconds": times[k],
            "throughput": work / seconds,
            "cores_busy": cpu[k] / sum(times[k]),
            "peak_rss_increase_mib": None,
            "note": note,
        })
    return rows


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def peak_rss_increase(call: Callable[[], object]) -> dict:
    """Runs `call` once in this process and measures the rise of the resident set's peak.

    Meant for a fresh child process (see probe_in_child): the peak is reset right before the
    call, so only the call's own memory counts."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets VmHWM to the current resident size
    before = _status_kib("VmRSS")
    call()
    peak = _status_kib("VmHWM")
    return {"peak_rss_increase_mib": max(peak - before, 0) / 1024.0}


def probe_in_child(family: str, tool: str, quick: bool) -> float | None:
    """Peak resident-set increase (MiB) of one call of `tool`, measured in a fresh process by
    ``run.py --probe-memory``. None if the probe failed (its error goes to stderr)."""
    command = [sys.executable, str(BENCH_DIR / "run.py"), "--probe-memory", family, tool]
    if quick:
        command.append("--quick")
    done = subprocess.run(command, capture_output=True, text=True, env=os.environ.copy())
    if done.returncode != 0:
        sys.stderr.write(f"memory probe of {family}/{tool} failed:\n{done.stderr}\n")
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])["peak_rss_increase_mib"]


def environment() -> dict:
    info = {
        "python": platform.python_version(),
        "machine": platform.machine(),
        "cpus_available": len(os.sched_getaffinity(0)),
        "cpu": _cpu_model(),
        "cpu_has_avx2": _cpu_has_flag("avx2"),
        "load_average_1min": round(os.getloadavg()[0], 2),
    }
    for name in ("numpy", "Bio", "MOODS", "pyjaspar", "matplotlib"):
        try:
            module = __import__(name)
            info[name] = getattr(module, "__version__", "installed")
        except ImportError:
            info[name] = None
    return info


def _cpu_has_flag(flag: str) -> bool | None:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    return flag in line.split(":", 1)[1].split()
    except OSError:
        pass
    return None


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def write_result(result: dict) -> Path:
    RESULTS_DIR.mkdir(parents=True, exist_ok=True)
    path = RESULTS_DIR / f"{result['family']}.json"
    path.write_text(json.dumps(result, indent=2, default=float) + "\n")
    return path


def load_results() -> list[dict]:
    if not RESULTS_DIR.is_dir():
        return []
    return [json.loads(p.read_text()) for p in sorted(RESULTS_DIR.glob("*.json"))]


def plot_family(result: dict) -> str | None:
    """Bar chart of throughput per tool (log scale), written next to the JSON. Returns the
    file name, or None without matplotlib."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    rows = [r for r in result["rows"] if r.get("throughput")]
    if not rows:
        return None
    fig, ax = plt.subplots(figsize=(8, 0.6 * len(rows) + 1.6))
    names = [r["tool"] for r in rows]
    values = [r["throughput"] for r in rows]
    colours = ["tab:blue" if r["tool"].startswith("morva") else "tab:grey" for r in rows]
    ax.barh(names, values, color=colours)
    ax.set_xscale("log")
    ax.invert_yaxis()
    ax.set_xlabel(result["unit"] + " (log scale, higher is better)")
    ax.set_title(result["title"] + (" (quick)" if result.get("quick") else ""))
    for y, value in enumerate(values):
        ax.text(value, y, f" {value:.3g}", va="center")
    ax.set_xlim(right=max(values) * 8)
    fig.tight_layout()
    name = f"{result['family']}_throughput.png"
    fig.savefig(RESULTS_DIR / name, dpi=110)
    plt.close(fig)
    return name


def _format_number(value: float | None, digits: int = 3) -> str:
    if value is None:
        return "n/a"
    return f"{value:.{digits}g}"


def family_section(result: dict) -> str:
    baseline = next((r for r in result["rows"] if r["tool"] == result["baseline"]), None)
    lines = [f"## {result['title']}" + (" (quick run)" if result.get("quick") else ""), ""]
    lines += [result["description"].strip(), ""]
    lines += [
        f"| tool | work | median s | throughput ({result['unit']}) | "
        f"{result['baseline']} speed / tool speed | CPU s per wall s | "
        "peak RSS increase (MiB) | note |",
        "|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for row in result["rows"]:
        ratio = None
        if baseline and row.get("throughput"):
            ratio = baseline["throughput"] / row["throughput"]
        lines.append(
            f"| {row['tool']} | {row['work']:.3g} | {_format_number(row.get('seconds'))} | "
            f"{_format_number(row.get('throughput'))} | {_format_number(ratio)} | "
            f"{_format_number(row.get('cores_busy'), 2)} | "
            f"{_format_number(row.get('peak_rss_increase_mib'))} | {row.get('note', '')} |"
        )
    lines += ["", "| ratio | value | target | meaning |", "|---|---:|---:|---|"]
    for ratio in result["ratios"]:
        target = ratio.get("target")
        verdict = ""
        if target is not None and ratio["value"] is not None:
            verdict = " (met)" if ratio["value"] >= target else " (NOT met)"
        lines.append(
            f"| {ratio['name']} | {_format_number(ratio['value'], 4)}{verdict} | "
            f"{_format_number(target)} | {ratio['meaning']} |"
        )
    lines += ["", "Checks:", ""]
    for check in result["checks"]:
        mark = "ok" if check["ok"] else "FAILED"
        lines.append(f"- {mark}: {check['name']}: {check['detail']}")
    if result.get("plot"):
        lines += ["", f"![{result['title']}](results/{result['plot']})"]
    env = result.get("environment", {})
    lines += [
        "",
        f"Memory: {result.get('memory_method', MEMORY_METHOD)}",
        "",
        "Environment: " + ", ".join(f"{k} {v}" for k, v in env.items()),
        "",
    ]
    return "\n".join(lines)


def write_report() -> Path:
    """REPORT.md from every family result found in bench/results."""
    sections = [
        "# Benchmarks",
        "",
        "Generated by `bench/run.py` from the JSON files in `bench/results/`; each family runs "
        "ours and the peers on the same inputs in one process. Times are medians of several "
        "repeats; ratios compare throughputs (a ratio above 1 means the first named is faster).",
        "",
    ]
    for result in load_results():
        sections.append(family_section(result))
    REPORT_PATH.write_text("\n".join(sections))
    return REPORT_PATH
