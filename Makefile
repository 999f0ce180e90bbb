# The project's commands. `make test` and `make demo` work on a fresh machine.
PYTHON ?= python3.11
VENV   ?= .venv
JOBS   ?= $(shell nproc)
# ON makes every compiler warning an error (CI builds with it).
WERROR ?= OFF
VPY    := $(VENV)/bin/python
export PATH := $(abspath $(VENV))/bin:$(PATH)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
# bash with pipefail: a recipe that pipes a command into a filter fails when the command fails.
SHELL := bash
.SHELLFLAGS := -o pipefail -c

# Every pin is written once, in pyproject.toml: build tools, dependencies, extras.
PINS   = $(shell $(PYTHON) scripts/pins.py $(1))
PIP    = -m pip install --disable-pip-version-check

.PHONY: test install native-test pytest demo bench install-asan test-asan test-asan-ci format clean

$(VENV)/.deps: pyproject.toml scripts/pins.py
	$(PYTHON) -m venv $(VENV)
	$(VPY) $(PIP) -q $(call PINS,build run test)
	touch $@

# pip builds the modules with its whole output in a log; the build's own part (ninja's
# progress and every compiler diagnostic) is shown as it happens, the whole log on a failure.
pip_build = scripts/logged-build.sh $(2) $(1)

# The native tests, each GoogleTest case a ctest test: only failures (with their output)
# and the count of tests are printed.
define ctest
	cd $(1) && $(2) ctest --output-on-failure -j $(JOBS) \
	    | grep -Ev '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$$'
endef

# Editable install: Python files come from python/, the extension modules are
# rebuilt incrementally in $(BUILD) on every run. The native tests are built in
# the same tree, against the same core the modules load.
BUILD := build/release
install: $(VENV)/.deps
	scripts/install-gtest.sh
	$(call pip_build,$(VPY) $(PIP) -v --no-build-isolation -C build-dir=$(BUILD) \
	    -C cmake.define.ZT_NATIVE_TESTS=ON -C cmake.define.ZT_WERROR=$(WERROR) -e ".[test]",build/install.log)

native-test: install
	$(call ctest,$(BUILD))

pytest: install
	$(VPY) -m pytest

test: install native-test pytest

# Every example, in name order; each prints what it does and checks its own result.
demo: install
	for f in examples/*.py; do echo "== $$f"; $(VPY) $$f || exit 1; done

# The native floor is built in Release beside the modules' build.
bench: install
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZT_PYTHON_MODULES=OFF -DZT_BENCH=ON \
	      -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	cmake --build build/bench --target tsp_floor
	ZT_TSP_FLOOR=$(abspath build/bench/tsp_floor) $(VPY) bench/run.py

# The same suites with AddressSanitizer and UndefinedBehaviorSanitizer, in a
# virtual environment of their own. ASAN_GROUPS lists the pytest runs, each a
# quoted group of suites (paths and options relative to tests/), which run at
# once (scripts/pytest-groups.sh): under the sanitizers a run is single-threaded.
# By default every suite runs.
ASAN_VENV   := build/venv-asan
# py/cross_cutting (hostile input, signals, deep trees, threads and mutating
# callbacks, random models, memory, native functions' lifetime, and the
# README's examples, which take a second and pass through every stage) in two
# groups of about equal length: the three longest files, and the rest.
ASAN_LONG := py/cross_cutting/test_deep_trees.py py/cross_cutting/test_poly_memory_safety.py \
	     py/cross_cutting/test_signals.py
ASAN_REST := py/cross_cutting $(foreach f,$(ASAN_LONG),--ignore=$(f))
ASAN_GROUPS ?= "$(ASAN_LONG)" "$(ASAN_REST)" "py/core zentara"
# What CI runs under the sanitizers, besides the native tests: py/cross_cutting
# and the hostile suite of the PUBO stage.
ASAN_CI_GROUPS := "$(ASAN_LONG)" "$(ASAN_REST) py/core/pubo/test_pubo_hostile.py"
ASAN_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	   ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc

install-asan: $(VENV)/.deps
	test -x $(ASAN_VENV)/bin/python || $(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_VENV)/bin/python $(PIP) -q $(call PINS,build)
	scripts/install-gtest.sh
	$(call pip_build,$(ASAN_VENV)/bin/python $(PIP) -v --no-build-isolation -C build-dir=build/asan \
	    -C cmake.build-type=Debug -C cmake.define.ZT_SANITIZE=ON -C cmake.define.ZT_NATIVE_TESTS=ON \
	    -C cmake.define.ZT_WERROR=$(WERROR) ".[test]",build/install-asan.log)

test-asan: install-asan
	$(call ctest,build/asan,ASAN_OPTIONS=detect_leaks=0)
	cd tests && ../scripts/pytest-groups.sh $(ASAN_GROUPS) -- env $(ASAN_ENV) ../$(ASAN_VENV)/bin/python \
	    -m pytest -p no:cacheprovider -c ../pyproject.toml --rootdir ..

# The sanitizer pass of CI: the native tests and the crash-prone suites.
test-asan-ci: ASAN_GROUPS = $(ASAN_CI_GROUPS)
test-asan-ci: test-asan

# Formats the C++ sources in place with the pinned clang-format and .clang-format.
format: $(VENV)/.deps
	$(VPY) $(PIP) -q $(call PINS,dev)
	git ls-files '*.cpp' '*.hpp' | xargs $(VENV)/bin/clang-format -i

clean:
	rm -rf build $(VENV)
