# arbolix: install, build, test and run.
#   make deps    install the Debian packages that are missing
#   make build   configure and build into build/ (devel space build/devel)
#   make test    build, build the tests, run every test with ctest
#   make clean   remove build trees
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -eu -o pipefail -c

# The ROS Python modules live with Debian's interpreter; put it first.
export PATH := /usr/bin:$(PATH)
export ROSCONSOLE_STDOUT_LINE_BUFFERED := 1

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?=

ROOT := $(CURDIR)
CONFIGURE = cmake -S $(ROOT) -B $(ROOT)/$(BUILD) -DCATKIN_DEVEL_PREFIX=$(ROOT)/$(BUILD)/devel \
	-DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPYTHON_EXECUTABLE=/usr/bin/python3 \
	-DPython3_EXECUTABLE=/usr/bin/python3 $(CMAKE_FLAGS)

.PHONY: deps build test clean

deps:
	bash scripts/install-deps.sh

build: deps
	$(CONFIGURE) >/dev/null
	# Keep catkin workspaces that contain this tree from crawling the build folder.
	touch $(BUILD)/CATKIN_IGNORE
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cmake --build $(BUILD) --target tests -j $(JOBS)
	cd $(BUILD)
	set +u; source devel/setup.bash; set -u
	ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

clean:
	rm -rf build build-*
