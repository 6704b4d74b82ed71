# `make demo` and `make test` set everything up on a fresh machine and are quick to repeat.
PYTHON ?= python3
BUILD := build
STAMPS := $(BUILD)/stamps
CPP_BUILD := $(BUILD)/cpp
SOURCES := $(shell find core flat quant ivf refine io python -type f) CMakeLists.txt pyproject.toml

.PHONY: all demo test test-cpp test-python setup cpp install bench clean sanitize tsan fuzz

all: install

setup: $(STAMPS)/setup
$(STAMPS)/setup: scripts/setup.sh requirements-dev.txt
	bash scripts/setup.sh
	@mkdir -p $(STAMPS) && touch $@

cpp: setup
	@cmake -S . -B $(CPP_BUILD) -G Ninja -DZORV_BUILD_TESTS=ON -DZORV_BUILD_PYTHON=OFF > /dev/null
	cmake --build $(CPP_BUILD)

install: $(STAMPS)/install
$(STAMPS)/install: $(STAMPS)/setup $(SOURCES)
	$(PYTHON) -m pip install --no-build-isolation --no-deps --disable-pip-version-check -q .
	@touch $@

demo: install
	$(PYTHON) examples/quickstart.py

test: test-cpp test-python

test-cpp: cpp
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j2

test-python: install
	$(PYTHON) -m pytest -q tests/python

bench: install
	$(PYTHON) bench/run.py

# Reliability checks, each in its own build folder. `make fuzz FUZZ_SECONDS=600` fuzzes for as
# long as asked; the fuzzer's compiler is installed on first use.
sanitize: setup
	PYTHON=$(PYTHON) bash tests/sanitize/asan.sh

tsan: setup
	bash tests/sanitize/tsan.sh

fuzz: setup
	bash scripts/setup.sh reliability
	bash tests/fuzz/run.sh

clean:
	rm -rf $(BUILD)
