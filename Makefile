# The project's commands. `make test` and `make demo` work on a fresh machine.
PYTHON ?= python3.11
VENV   ?= .venv
JOBS   ?= $(shell nproc)
VPY    := $(VENV)/bin/python
export PATH := $(abspath $(VENV))/bin:$(PATH)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: test install native-test pytest demo bench test-asan clean

$(VENV)/.deps: pyproject.toml requirements-build.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --disable-pip-version-check -r requirements-build.txt
	$(VPY) -m pip install -q --disable-pip-version-check numpy==2.4.6 dimod==0.12.24 pytest==9.0.3 hypothesis==6.155.2
	touch $@

# Editable install: Python files come from python/, the extension modules are
# rebuilt incrementally in build/ on every run.
install: $(VENV)/.deps
	$(VPY) -m pip install -q --disable-pip-version-check --no-build-isolation -e ".[test]"

native-test: $(VENV)/.deps
	scripts/install-gtest.sh
	cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZT_PYTHON_MODULES=OFF \
	      -DZT_NATIVE_TESTS=ON -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	cmake --build build/native
	cd build/native && ctest --output-on-failure -Q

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
# virtual environment of their own.
ASAN_VENV := build/venv-asan
test-asan: $(VENV)/.deps
	test -x $(ASAN_VENV)/bin/python || $(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_VENV)/bin/python -m pip install -q --disable-pip-version-check -r requirements-build.txt
	$(ASAN_VENV)/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
	    -C build-dir=build/asan -C cmake.build-type=Debug -C cmake.define.ZT_SANITIZE=ON ".[test]"
	scripts/install-gtest.sh
	cmake -S . -B build/native-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZT_PYTHON_MODULES=OFF \
	      -DZT_NATIVE_TESTS=ON -DZT_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	cmake --build build/native-asan
	cd build/native-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -Q
	cd tests && LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	    ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc ../$(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider \
	    -c ../pyproject.toml --rootdir .. py zentara

clean:
	rm -rf build $(VENV)
