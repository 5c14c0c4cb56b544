# make test     installs what is missing, builds, runs every test (C++ and Python)
# make example  runs every script in examples/ with the installed module (built and installed first when none is)
PYTHON ?= python3
# A Python that refuses installs by pip (PEP 668: an EXTERNALLY-MANAGED file
# beside its standard library, as Debian's and Ubuntu's own have) gets a
# virtual environment of the project's own, whose python then runs everything;
# any other Python (a virtual environment's, pyenv's, conda's) is used as it is.
VENV := build/venv
ifeq ($(shell $(PYTHON) -c 'import os, sys, sysconfig; print(sys.prefix == sys.base_prefix and os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))' 2>/dev/null),True)
BASE_PYTHON := $(PYTHON)
# its venv module and headers
VENV_DEB_PACKAGES := $(addprefix $(shell $(BASE_PYTHON) -c 'import sys; print("python%d.%d" % sys.version_info[:2])'),-venv -dev)
override PYTHON := $(CURDIR)/$(VENV)/bin/python
# the venv's cmake, ninja and ctest
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
endif
DEB_PACKAGES := zlib1g-dev libgsl-dev libfftw3-dev libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev pkg-config
# matplotlib: the examples' figures, which the tests check too
PY_PACKAGES := numpy pytest scikit-build-core scipy mpmath cmake ninja matplotlib
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
BUILD_DIR := build/py
EXAMPLES ?= $(wildcard examples/*.py)
# The peers of the benchmarks (bench/bench_lattice.py), never needed by the tests.
BENCH_PACKAGES := xsuite impactx-noacc
export HALVEX_NO_UPDATE_CHECK ?= 1
export HALVEX_NOSPLASH ?= 1

.PHONY: deps build test cpptest pytest example bench clean dev devtest sanitize sanitize-thread

deps:
	@missing=""; for p in $(DEB_PACKAGES) $(VENV_DEB_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; fi
ifdef BASE_PYTHON
	@[ -x $(VENV)/bin/pip ] || { echo "$(BASE_PYTHON) refuses pip installs: making $(VENV)"; $(BASE_PYTHON) -m venv $(VENV); }
endif
	@missing=""; for p in $(PY_PACKAGES); do \
	  $(PYTHON) -m pip show $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then $(PYTHON) -m pip install -q $$missing; fi

# `pip install .` builds only the module; the C++ unit tests are built where
# they are run.
build: deps
	$(PYTHON) -m pip install --no-build-isolation --no-deps -q $(CPP_TESTS) .
test cpptest pytest: CPP_TESTS := --config-settings=cmake.define.HALVEX_BUILD_TESTS=ON

cpptest: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j4

pytest: build
	$(PYTHON) -m pytest -q tests

test: cpptest pytest

# The examples run with the module that is installed (a virtual environment's
# own `pip install .` included): building again here would configure the
# build folder for other tools and compile the whole module a second time.
# Only without one is it built and installed first.
example:
	@$(PYTHON) -c "import _Halvex" 2>/dev/null || $(MAKE) build
	@$(PYTHON) -c "import matplotlib" 2>/dev/null || $(PYTHON) -m pip install -q matplotlib
	@mkdir -p build/examples
	@for e in $(EXAMPLES); do echo "== $$e"; (cd build/examples && $(PYTHON) $(CURDIR)/$$e) || exit 1; done

# Every benchmark runs (bench/ratios.py is their harness); the ones that miss
# a target are named at the end and the status is non-zero.
bench: build
	@missing=""; for p in $(BENCH_PACKAGES); do \
	  $(PYTHON) -m pip show $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then $(PYTHON) -m pip install -q $$missing; fi
	@failed=""; for b in bench/bench_*.py; do echo "== $$b"; $(PYTHON) $$b || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "targets missed in:$$failed"; exit 1; fi

clean:
	rm -rf build

# Developer loop: an incremental CMake build used in place, without pip.
DEV_DIR := build/dev
dev: deps
	@[ -f $(DEV_DIR)/build.ninja ] || cmake -S . -B $(DEV_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVEX_BUILD_TESTS=ON
	cmake --build $(DEV_DIR)

devtest: dev
	ctest --test-dir $(DEV_DIR) --output-on-failure -j4
	PYTHONPATH=$(CURDIR)/$(DEV_DIR):$(CURDIR) $(PYTHON) -m pytest -q tests

# The tests of Python code run inside a track or an element's pass, and the
# sweep that calls every constructor and setter, under the address and
# undefined-behaviour sanitizers (CMakeLists.txt tells why the runtime is
# preloaded into an uninstrumented interpreter). The first report ends the
# process that made it, and so fails the run. Not run in CI.
ASAN_DIR := build/asan
SANITIZE_TESTS ?= tests/tracking/test_python_in_pass.py tests/tracking/test_python_inside_track.py \
	tests/tracking/test_orbit_correction.py tests/tracking/test_call_errors.py \
	tests/tracking/test_hook_fuzz.py \
	tests/elements/test_user_extensions.py tests/elements/test_visitors.py \
	tests/tracking/test_container_cycles.py tests/tracking/test_volume_kick_time.py \
	tests/elements/test_solenoid_volume_bore.py tests/collective_effects/test_space_charge_pic_slices.py \
	tests/beam/test_bunch_parameter_refusals.py \
	tests/beam/test_format_names.py \
	tests/tracking/test_volume_times.py \
	tests/tracking/test_unreached_monitors.py \
	tests/tracking/test_autophase_failures.py tests/tracking/test_autophase_no_crest.py \
	tests/tracking/test_edits_inside_corrections.py \
	tests/tracking/test_volume_records_before_loss.py tests/tracking/test_volume_backward_and_kick_steps.py \
	tests/tracking/test_volume_in_line.py tests/tracking/test_volume_default_step.py tests/tracking/test_volume_edges.py \
	tests/tracking/test_runs_that_do_nothing.py tests/tracking/test_volume_planes_and_records.py \
	tests/tracking/test_paths_that_end.py \
	tests/test_parameter_domains.py tests/test_parameter_leftovers.py tests/elements/test_static_fieldmap_python.py \
	tests/elements/test_solenoid.py tests/elements/test_node_planes_in_volume.py \
	tests/elements/test_slow_particles_along_s.py tests/tracking/test_volume.py tests/elements/test_rf_fieldmaps_1d_2d.py \
	tests/elements/test_msadams_history_along_s.py tests/elements/test_volume_accuracy_mends.py \
	tests/elements/test_analytic_along_s.py tests/elements/test_tight_tolerances.py \
	tests/elements/test_rf_without_field.py tests/tracking/test_particles_at_rest.py \
	tests/tracking/test_volume_every_particle_counted.py
sanitize: deps
	@[ -f $(ASAN_DIR)/build.ninja ] || cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DHALVEX_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) --target _Halvex
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so) \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONPATH=$(CURDIR)/$(ASAN_DIR):$(CURDIR) $$($(PYTHON) -c 'import sys; print(sys.executable)') \
	  -m pytest -q --capture=sys $(SANITIZE_TESTS)

# The tests that track at several numbers of threads under the thread
# sanitizer, in a build of its own, its runtime preloaded as above. It sees
# what the module's own code reads and writes; GSL, FFTW and the interpreter
# are not instrumented, so what their code does is unseen: the same bits at
# every number of threads, which those tests check, cover it there. The
# first report fails the run. Not run in CI.
TSAN_DIR := build/tsan
SANITIZE_THREAD_TESTS ?= tests/tracking/test_lattice_threads.py tests/beam/test_bunch_statistics_threads.py \
	tests/elements/test_volume_accuracy_mends.py tests/elements/test_msadams_history_along_s.py \
	tests/elements/test_node_planes_in_volume.py tests/elements/test_node_planes_along_s.py \
	tests/tracking/test_volume_tracking.py tests/tracking/test_monitors.py tests/beam/test_bunch6dT.py \
	tests/collective_effects/test_space_charge_p2p.py tests/tracking/test_paths_that_end.py
sanitize-thread: deps
	@[ -f $(TSAN_DIR)/build.ninja ] || cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DHALVEX_SANITIZE=thread
	cmake --build $(TSAN_DIR) --target _Halvex
	LD_PRELOAD=$$(gcc -print-file-name=libtsan.so) TSAN_OPTIONS=allocator_may_return_null=1:halt_on_error=1 \
	HALVEX_TIME_SCALE=10 PYTHONPATH=$(CURDIR)/$(TSAN_DIR):$(CURDIR) $$($(PYTHON) -c 'import sys; print(sys.executable)') \
	  -m pytest -q --capture=sys $(SANITIZE_THREAD_TESTS)
