# arbolix: install, build, test and run.
#   make deps    install the Debian packages that are missing
#   make build   configure and build into build/ (devel space build/devel)
#   make test    build, build the tests, run every test with ctest
#   make test SANITIZE=1 (or make test-asan)
#                the unit tests again, built with clang and AddressSanitizer and
#                UndefinedBehaviorSanitizer in build-asan/
#   make fuzz    build the libFuzzer targets in build-fuzz/ and run each for FUZZ_SECONDS (60)
#   make bench   release build (-O2, no sanitizers) in build-release/, run every benchmark,
#                raw results and the table in build/bench/
#   make demo    one seeded forest flight, headless (RVIZ=1 opens RViz); builds quietly (one
#                line, VERBOSE=1 shows all), prints the flight's report and writes flight.png,
#                ends with one line saying whether the goal was reached (exit status 0 only then)
#   make eval    a batch of seeded flights, several at once, and their table
#   make clean   remove build trees
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -eu -o pipefail -c

# The ROS Python modules live with Debian's interpreter; put it first.
export PATH := /usr/bin:$(PATH)
export ROSCONSOLE_STDOUT_LINE_BUFFERED := 1
# cmake's generated Makefiles run make in make: no "Entering directory" lines from those.
MAKEFLAGS += --no-print-directory

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?=

ROOT := $(CURDIR)

# Sanitizer tree: clang with ASan and UBSan; any UB report stops the test that hit it. Benchmarks
# are left out. Only the unit tests (catkin gtests) run there. The sanitizer runtimes are linked
# into the executables, so shared libraries that link with --no-undefined (the planner plug-in)
# must leave their symbols open: -z undefs comes last on every link line.
SANITIZE ?=
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
SAN_CMAKE :=
ifeq ($(SANITIZE),1)
BUILD = build-asan
SAN_CMAKE := -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	-DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	-DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" \
	-DCMAKE_CXX_STANDARD_LIBRARIES=-Wl,-z,undefs -DARBOLIX_BUILD_BENCHMARKS=OFF
SAN_CTEST := -R _gtest_
export ASAN_OPTIONS := detect_leaks=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS := suppressions=$(ROOT)/arbolix/fuzz/lsan.supp:print_suppressions=0
endif

CONFIGURE = cmake -S $(ROOT) -B $(ROOT)/$(BUILD) -DCATKIN_DEVEL_PREFIX=$(ROOT)/$(BUILD)/devel \
	-DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPYTHON_EXECUTABLE=/usr/bin/python3 \
	-DPython3_EXECUTABLE=/usr/bin/python3 $(SAN_CMAKE) $(CMAKE_FLAGS)

# make demo builds quietly unless VERBOSE=1: make echoes no recipes, configure and build write
# to $(BUILD_LOG), one line says how the build went, and the log's last lines show when it fails.
# make build and make test show everything (compiler warnings, ctest's summary).
VERBOSE ?=
QUIET := $(if $(filter demo,$(MAKECMDGOALS)),$(if $(filter 1,$(VERBOSE)),,1))
Q := $(if $(QUIET),@)
BUILD_LOG = $(ROOT)/$(BUILD)/build.log
BUILD_TAIL ?= 40

define BUILD_STEPS
$(CONFIGURE) >/dev/null
touch $(BUILD)/CATKIN_IGNORE
cmake --build $(BUILD) -j $(JOBS)
endef

define QUIET_BUILD_STEPS
log=$(BUILD_LOG)
if { $(CONFIGURE) && touch $(BUILD)/CATKIN_IGNORE && cmake --build $(BUILD) -j $(JOBS); } \
    >$$log 2>&1; then
  compiled=$$(grep -c 'Building CXX object' $$log || true)
  if [ "$$compiled" = 0 ]; then
    echo "build: up to date (output in $$log)"
  else
    echo "build: $$compiled files compiled, $$(grep -c ' warning: ' $$log || true) compiler" \
      "warnings (output in $$log)"
  fi
else
  tail -n $(BUILD_TAIL) $$log >&2
  echo "build: failed, the end of its output above (all of it in $$log)" >&2
  exit 1
fi
endef

# Fuzz tree: the whole package built by clang with coverage instrumentation for libFuzzer plus
# ASan and UBSan; only the fuzz targets are built. Each target runs FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
	-fno-omit-frame-pointer

# Benchmarks: their own optimised tree; results land in $(BENCH_OUT).
BENCH_BUILD ?= build-release
BENCH_OUT ?= build/bench

.PHONY: deps build test test-asan fuzz fuzz-build bench bench-build bench-profile clean

deps:
	$(Q)bash scripts/install-deps.sh

# The test environment is a snapshot taken at configure time; the devel space's library and
# Python folders must exist by then or generated Python modules are missing from it. CATKIN_IGNORE
# keeps catkin workspaces that contain this tree from crawling the build folder.
build: deps
	$(Q)mkdir -p $(BUILD)/devel/lib/python3/dist-packages
	$(if $(QUIET),$(QUIET_BUILD_STEPS),$(BUILD_STEPS))

test: build
	cmake --build $(BUILD) --target tests -j $(JOBS)
	cd $(BUILD)
	set +u; source devel/setup.bash; set -u
	ctest --output-on-failure -j $(JOBS) $(SAN_CTEST) $(CTEST_FLAGS)

test-asan:
	$(MAKE) test SANITIZE=1

fuzz-build: deps
	cmake -S $(ROOT) -B $(ROOT)/$(FUZZ_BUILD) -DCATKIN_DEVEL_PREFIX=$(ROOT)/$(FUZZ_BUILD)/devel \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYTHON_EXECUTABLE=/usr/bin/python3 \
		-DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_C_COMPILER=clang-14 \
		-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" \
		-DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCATKIN_ENABLE_TESTING=OFF \
		-DARBOLIX_BUILD_BENCHMARKS=OFF -DARBOLIX_BUILD_FUZZ=ON $(CMAKE_FLAGS) >/dev/null
	touch $(FUZZ_BUILD)/CATKIN_IGNORE
	cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)

fuzz: fuzz-build
	bash arbolix/fuzz/run_fuzzers.sh $(ROOT)/$(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench-build: deps
	cmake -S $(ROOT) -B $(ROOT)/$(BENCH_BUILD) -DCATKIN_DEVEL_PREFIX=$(ROOT)/$(BENCH_BUILD)/devel \
		-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
		-DCATKIN_ENABLE_TESTING=OFF -DPYTHON_EXECUTABLE=/usr/bin/python3 \
		-DPython3_EXECUTABLE=/usr/bin/python3 -DARBOLIX_BUILD_BENCHMARKS=ON \
		$(CMAKE_FLAGS) >/dev/null
	touch $(BENCH_BUILD)/CATKIN_IGNORE
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	set +u; source $(BENCH_BUILD)/devel/setup.bash; set -u
	# The baseline nodelet of the end-to-end run is exported by a bench-only package.
	export ROS_PACKAGE_PATH=$(ROOT)/arbolix/bench/e2e:$$ROS_PACKAGE_PATH
	/usr/bin/python3 arbolix/bench/run_benchmarks.py --build $(ROOT)/$(BENCH_BUILD) \
		--out $(ROOT)/$(BENCH_OUT)

# Where stemfit's own time goes: one call of each entry point on the 300k scan under callgrind.
bench-profile: bench-build
	mkdir -p $(BENCH_OUT)
	valgrind --tool=callgrind --toggle-collect='stemfit*' \
		--callgrind-out-file=$(ROOT)/$(BENCH_OUT)/stemfit.callgrind \
		$(BENCH_BUILD)/devel/lib/arbolix/stemfit_profile_run 300000
	callgrind_annotate --inclusive=yes --threshold=100 $(ROOT)/$(BENCH_OUT)/stemfit.callgrind \
		> $(ROOT)/$(BENCH_OUT)/stemfit_profile.txt
	# Inclusive instruction counts of the library's own functions, out of the program total.
	grep -E 'PROGRAM TOTALS|libstemfit|libtransformations' $(ROOT)/$(BENCH_OUT)/stemfit_profile.txt \
		| cut -c1-150

clean:
	rm -rf build build-*

# Closed-loop forest flight (package arbolix_sim).
#   make demo            one seeded flight, headless; prints the flight report and the picture,
#                        then "demo: reached the goal ..." or "demo: failed: ..." (exit status 1)
#   make demo VERBOSE=1  the same with the build's whole output and make's recipes
#   make demo RVIZ=1     the same with RViz (installs Debian's rviz on first use)
#   make demo PROFILE=designed   the same flight with the planner's designed profile
#   make eval            both planner profiles on the same seeded flights, several at once, and
#                        their table side by side: the generated forests (EVAL_SEEDS per cell),
#                        the cluttered world (EVAL_SCANNED_SEEDS per cell, only worlds with a way
#                        through at EVAL_PASSABLE m) and EVAL_STAND_ROUTES routes across the real
#                        stand (EVAL_STAND_SEEDS noise seeds each); EVAL_JOBS at once
#   make eval STAND_CLOUD=   the same without the flights through the real plot scan
#   make eval EVAL_WORLDS=generated EVAL_STAND_ROUTES=0
#                        the generated forests and the stand's one old route only
#   make eval EVAL_SCHEDULER=tcp://host:8786
#                        the flights on the workers of that Dask scheduler (default: a local
#                        cluster of EVAL_JOBS workers)
#   make eval EVAL_PROFILES=forest EVAL_SPEEDS=0.5,1,2,3
#                        every flight at each of the planner's cruise speeds, a row per speed, and
#                        the plot of goals reached against speed (build/eval/speed.png)
RVIZ ?= 0
PROFILE ?= forest
DEMO_ARGS ?=
STAND_CLOUD ?= $(ROOT)/data/pine_plot.pcd
EVAL_SEEDS ?= 10
EVAL_JOBS ?= 6
EVAL_PROFILES ?= designed,forest
EVAL_WORLDS ?= generated,scanned
EVAL_SCANNED_SEEDS ?= 2
EVAL_PASSABLE ?= 0.25
EVAL_STAND_ROUTES ?= 8
EVAL_STAND_SEEDS ?= 1
# flight_eval.py reads the scheduler's address from the environment.
EVAL_SCHEDULER ?=
export EVAL_SCHEDULER
EVAL_SPEEDS ?=
EVAL_ARGS ?=

.PHONY: demo eval

# run_demo.sh's last line says how the flight ended; the report names the picture.
demo: build
	$(Q)if [ "$(RVIZ)" = 1 ]; then ARBOLIX_EXTRA_PACKAGES=rviz bash scripts/install-deps.sh; fi
	set +u; source $(BUILD)/devel/setup.bash; set -u
	bash arbolix_sim/scripts/run_demo.sh $(ROOT)/$(BUILD)/demo \
		rviz:=$(if $(filter 1,$(RVIZ)),true,false) profile:=$(PROFILE) $(DEMO_ARGS)

eval: build
	set +u; source $(BUILD)/devel/setup.bash; set -u
	python3 arbolix_sim/scripts/flight_eval.py --profiles $(EVAL_PROFILES) --seeds $(EVAL_SEEDS) \
		--jobs $(EVAL_JOBS) --stand=$(STAND_CLOUD) --worlds $(EVAL_WORLDS) \
		--scanned-seeds $(EVAL_SCANNED_SEEDS) $(if $(EVAL_PASSABLE),--passable-worlds $(EVAL_PASSABLE)) \
		--stand-routes $(EVAL_STAND_ROUTES) --stand-seeds $(EVAL_STAND_SEEDS) \
		--out $(ROOT)/$(BUILD)/eval \
		$(if $(EVAL_SPEEDS),--speeds $(EVAL_SPEEDS) --plot $(ROOT)/$(BUILD)/eval/speed.png) \
		$(EVAL_ARGS)
