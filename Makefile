# Two commands do everything on a fresh machine (as root): `make test` and `make demo`.
# Each installs missing system packages, creates .venv, installs the Python dependencies and
# builds the module into build/ before it runs.

VENV := .venv
PY := $(abspath $(VENV))/bin/python
BUILD := build
APT_PACKAGES := g++ make pkg-config libsqlite3-dev libzstd-dev liblz4-dev zlib1g-dev \
                libgtest-dev libbenchmark-dev
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BUILD_TESTS=ON -DMORVA_BUILD_BENCH=ON \
               -DPython_EXECUTABLE=$(PY)

.PHONY: all system venv build test demo bench format clean sanitize leaks fuzz

all: build

system:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(VENV)/.installed: requirements-dev.txt
	python3 -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

# Peers one at a time, so that one that does not install leaves the others in place.
$(VENV)/.bench-installed: $(VENV)/.installed bench/requirements.txt
	grep -v -E '^\s*(#|$$)' bench/requirements.txt | xargs -n1 $(PY) -m pip install -q || \
	  echo "note: some benchmark peers did not install; the benchmark skips them"
	touch $@

venv: system $(VENV)/.installed

build: venv
	$(VENV)/bin/cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD) -j2

test: build
	cd $(BUILD) && ../$(VENV)/bin/ctest --output-on-failure
	PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest tests/python -q

demo: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) examples/tour.py

bench: build $(VENV)/.bench-installed
	$(BUILD)/pool_bench --benchmark_min_time=0.5 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/run.py $(FAMILIES)

# ASan + UBSan over the whole Python suite, then TSan over the parallel functions' tests.
sanitize: venv
	tests/sanitize/run.sh address
	tests/sanitize/run.sh thread

# The full leak check: 10,000 calls of every function and error path.
leaks: build
	MORVA_FULL_LEAK_CHECK=1 PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest tests/python/test_leaks.py -q

# Each fuzz harness in turn (one core at a time) for FUZZ_SECONDS, over a scratch copy of its
# seed corpus; a crash leaves its input in build/fuzz/.
FUZZ_SECONDS ?= 600
FUZZ_HARNESSES := chrom_sizes decode_chunk motif_scan leiden_intake chunk_source
fuzz: build
	$(PY) -m pip install -q -r tests/fuzz/requirements.txt
	for h in $(FUZZ_HARNESSES); do \
	  mkdir -p $(BUILD)/fuzz/$$h && \
	  PYTHONPATH=$(abspath $(BUILD)) $(PY) tests/fuzz/fuzz_morva.py $$h \
	    -max_total_time=$(FUZZ_SECONDS) -timeout=60 -rss_limit_mb=4096 \
	    -artifact_prefix=$(BUILD)/fuzz/ $(BUILD)/fuzz/$$h tests/fuzz/corpus/$$h || exit 1; \
	done

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'bench/cpp/*.cpp')

clean:
	rm -rf $(BUILD)
