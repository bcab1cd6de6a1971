#!/bin/bash
# Installs libtransformations and libstemfit with their install rules into a fresh prefix, builds
# the example host against the installed libraries (no path into the build tree), and runs it.
# The headers come from the source tree.
# Usage: install_space_host.sh <arbolix build dir> <arbolix source dir> <c++ compiler>
set -eu -o pipefail
build="$1"
source_dir="$2"
cxx="$3"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

for d in transformations stemfit; do
  cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/src/$d/cmake_install.cmake" >/dev/null
done
lib="$prefix/lib"
[ -f "$lib/libstemfit.so" ] && [ -f "$lib/libtransformations.so" ] || {
  echo "FAIL: the libraries were not installed into $lib"
  exit 1
}

# Nothing of the build tree on the search paths: the libraries come from the prefix alone.
unset LD_LIBRARY_PATH
# shellcheck disable=SC2046
"$cxx" -std=c++17 -O1 -o "$prefix/host" "$source_dir/test/stemfit/host_example.cpp" \
  -I"$source_dir/include" $(pkg-config --cflags pcl_common eigen3) \
  -L"$lib" -Wl,-rpath-link,"$lib" -lstemfit -lrostime
# As a sourced install space sets it.
export LD_LIBRARY_PATH="$lib"
ldd "$prefix/host" | grep -E 'lib(stemfit|transformations)\.so'
if ldd "$prefix/host" | grep -E 'lib(stemfit|transformations)\.so' | grep -qv "$lib/"; then
  echo "FAIL: the host loads a library from outside the install prefix"
  exit 1
fi
"$prefix/host"
