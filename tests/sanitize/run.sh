#!/usr/bin/env bash
# Builds the module with sanitizers and runs the Python tests under them, one build at a time:
#   tests/sanitize/run.sh address   ASan + UBSan, the whole pytest suite
#   tests/sanitize/run.sh thread    TSan, the tests of the parallel functions
# The sanitizer runtime is preloaded into the interpreter, which is not built with it. Tests that
# cap the address space are left out (the sanitizers reserve terabytes of shadow address space,
# so those caps would only measure the sanitizer), as is the leak check under ASan.
set -euo pipefail
cd "$(dirname "$0")/../.."
kind=${1:-address}
# Reports go to files: pytest captures the test process's stderr, where they would be lost.
logs=$(pwd)/build-sanitizer-logs/$kind
rm -rf "$logs"
mkdir -p "$logs"
py=$(pwd)/.venv/bin/python
limits="not address_space and not hundred_thousand and not huge_thread and not node_limit \
and not out_of_memory and not dev_zero and not fifo_fed_slowly and not gigabyte \
and not huge_declared and not cannot_be_built"
case "$kind" in
  address)
    build=build-asan
    sanitize="address,undefined"
    mkdir -p "$build"
    gcc -shared -fPIC -O2 -o "$build/finish_report.so" tests/sanitize/finish_report.c
    runtime="$(pwd)/$build/finish_report.so $(g++ -print-file-name=libasan.so)"
    # The interpreter keeps some memory to the end on purpose: leak reports would be its own.
    # A report that a thread starts while the process is ending would be cut off after its first
    # line, with the process's own exit status: finish_report.c makes the exit wait for it. It
    # must come before the runtime, whose own empty hook it replaces.
    export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:exitcode=66:log_path=$logs/asan:verify_asan_link_order=0
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=66:log_path=$logs/ubsan
    tests=(tests/python)
    # The leak check measures memory, which ASan's quarantine of freed blocks holds back.
    select="$limits and not leave_memory"
    ;;
  thread)
    build=build-tsan
    sanitize="thread"
    runtime=$(g++ -print-file-name=libtsan.so)
    export TSAN_OPTIONS=halt_on_error=1:exitcode=66:report_signal_unsafe=0:log_path=$logs/tsan:suppressions=$(pwd)/tests/sanitize/tsan.supp
    # test_mutation.py is left out: its threads write into arrays a call reads, a race on
    # purpose that TSan would rightly report.
    tests=(tests/python/test_threads.py tests/python/test_motif_scan.py
           tests/python/test_leiden.py tests/python/test_svd_pass.py
           tests/python/test_store_versions.py
           tests/python/test_scoring.py tests/python/test_concurrency.py
           tests/python/test_interrupt.py)
    # TSan cannot follow a fork of a process that has run threads. The short-scan signal test
    # needs a scan shorter than one poll of the stop flag, which TSan's slowdown rules out.
    select="$limits and not fork and not shorter_than_one_poll"
    # The peers that build test graphs (scikit-learn, OpenBLAS) synchronise their own threads
    # through an OpenMP runtime that TSan cannot see into: one thread each keeps the reports ours.
    export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_TESTS=ON \
  -DMORVA_BUILD_BENCH=OFF -DMORVA_SANITIZE="$sanitize" -DPython_EXECUTABLE="$py" >/dev/null
.venv/bin/cmake --build "$build" -j2 --target _morva _morva_probe _native
# libstdc++ is preloaded with the runtime: the interpreter does not link it, and the runtime
# must find its __cxa_throw when it starts. A report aborts the process with exit code 66.
status=0
LD_PRELOAD="$runtime $(g++ -print-file-name=libstdc++.so.6)" PYTHONPATH="$(pwd)/$build:$(pwd)/python" \
  "$py" -m pytest "${tests[@]}" -q -p no:cacheprovider -k "$select" || status=$?
if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports in $logs:" >&2
  cat "$logs"/* >&2
  status=1
fi
exit $status
