#!/usr/bin/env bash
# Runs the fuzz harnesses against a module built with clang for libFuzzer's coverage feedback
# (-fsanitize=fuzzer-no-link) under AddressSanitizer and UndefinedBehaviorSanitizer:
#   tests/fuzz/run.sh SECONDS [HARNESS ...]     (every harness when none is named)
# The harnesses mutate toward new branches of the module's C++ as well as of their own Python.
# Each runs in turn for SECONDS over a scratch corpus seeded from tests/fuzz/corpus/HARNESS;
# a crash, hang or sanitizer report stops the run and leaves its input in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:?usage: $0 SECONDS [HARNESS ...]}
shift
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(chrom_sizes decode_chunk motif_scan leiden_intake chunk_source chunk_structure
                                store_meta)

clang_version=14
for package in clang-$clang_version libclang-rt-$clang_version-dev; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'install ok installed' || {
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      clang-$clang_version libclang-rt-$clang_version-dev
    break
  }
done
py=$(pwd)/.venv/bin/python
"$py" -m pip install -q -r tests/fuzz/requirements.txt

build=build-fuzz
CC=clang-$clang_version CXX=clang++-$clang_version .venv/bin/cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_TESTS=OFF -DMORVA_BUILD_BENCH=OFF \
  -DMORVA_SANITIZE="address,undefined,fuzzer-no-link" -DPython_EXECUTABLE="$py" >/dev/null
.venv/bin/cmake --build "$build" --target _morva

# The interpreter is not built with libFuzzer, so its driver comes preloaded: clang's libFuzzer
# runtime as a shared library (atheris then uses it instead of its own copy, and sees the module's
# coverage counters), ahead of ASan's runtime, whose weak coverage hooks must not win the lookup.
runtime_dir=$(dirname "$(clang-$clang_version -print-file-name=libclang_rt.asan-x86_64.so)")
fuzzer_runtime=$(pwd)/$build/libfuzzer_rt.so
clang++-$clang_version -shared -o "$fuzzer_runtime" -Wl,--whole-archive \
  "$runtime_dir/libclang_rt.fuzzer_no_main-x86_64.a" -Wl,--no-whole-archive -lpthread
preload="$fuzzer_runtime $runtime_dir/libclang_rt.asan-x86_64.so"

# Allocations beyond 4 GiB fail as they would on a small machine (MemoryError is an answer);
# the interpreter's own lifetime allocations are not leaks of ours.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:verify_asan_link_order=0:symbolize=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/findings"
for harness in "${harnesses[@]}"; do
  corpus=$build/corpus/$harness
  mkdir -p "$corpus"
  echo "== $harness: $seconds s"
  PYTHONPATH=$(pwd)/$build LD_PRELOAD="$preload" "$py" tests/fuzz/fuzz_morva.py "$harness" \
    -max_total_time="$seconds" -timeout=60 -rss_limit_mb=6144 -malloc_limit_mb=6144 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$harness-" \
    "$corpus" "tests/fuzz/corpus/$harness" 2>&1 | grep -v '^INFO: Instrumenting'
  echo "== $harness: $(ls "$corpus" | wc -l) inputs in the corpus"
done
