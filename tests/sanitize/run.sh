#!/usr/bin/env bash
# Builds the module with sanitizers and runs the Python tests under them, one build at a time:
#   tests/sanitize/run.sh address   ASan + UBSan, the whole pytest suite
#   tests/sanitize/run.sh thread    TSan, the tests of the parallel functions
# The sanitizer runtime is preloaded into the interpreter, which is not built with it. Tests that
# cap the address space or the process count are left out: the sanitizers reserve terabytes of
# shadow address space, so those caps would only measure the sanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
kind=${1:-address}
py=$(pwd)/.venv/bin/python
limits="not address_space and not hundred_thousand and not huge_thread and not node_limit \
and not out_of_memory and not dev_zero and not gigabyte and not huge_declared"
case "$kind" in
  address)
    build=build-asan
    sanitize="address,undefined"
    runtime=$(g++ -print-file-name=libasan.so)
    # The interpreter keeps some memory to the end on purpose: leak reports would be its own.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=66
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=66
    tests=(tests/python)
    select="$limits"
    ;;
  thread)
    build=build-tsan
    sanitize="thread"
    runtime=$(g++ -print-file-name=libtsan.so)
    export TSAN_OPTIONS=halt_on_error=1:exitcode=66:report_signal_unsafe=0
    tests=(tests/python/test_threads.py tests/python/test_motif_scan.py
           tests/python/test_leiden.py tests/python/test_svd_pass.py
           tests/python/test_scoring.py tests/python/test_concurrency.py)
    # TSan cannot follow a fork of a process that has run threads.
    select="$limits and not fork"
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_TESTS=ON \
  -DMORVA_BUILD_BENCH=OFF -DMORVA_SANITIZE="$sanitize" -DPython_EXECUTABLE="$py" >/dev/null
.venv/bin/cmake --build "$build" -j2 --target _morva _morva_probe
# Sanitizer reports abort the test process (exit code 66); pytest's own exit code covers the rest.
LD_PRELOAD="$runtime" PYTHONPATH="$(pwd)/$build" MORVA_SANITIZED=1 \
  "$py" -m pytest "${tests[@]}" -q -p no:cacheprovider -k "$select"
