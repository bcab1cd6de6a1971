#!/bin/bash
# Installs the arbolix package with its install rules into a fresh prefix, builds the example
# host against the installed headers and libraries (no path into the build or source tree), and
# runs it.
# Usage: install_space_host.sh <arbolix build dir> <arbolix source dir> <c++ compiler>
set -eu -o pipefail
build="$1"
source_dir="$2"
cxx="$3"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/cmake_install.cmake" >/dev/null
lib="$prefix/lib"
for f in "$lib/libstemfit.so" "$lib/libtransformations.so" "$prefix/include/arbolix/stemfit.h" \
  "$prefix/include/arbolix/transformations.h"; do
  [ -f "$f" ] || {
    echo "FAIL: $f was not installed"
    exit 1
  }
done
host_source="$prefix/host.cpp"
cp "$source_dir/test/stemfit/host_example.cpp" "$host_source"

# Nothing of the build or source tree on the search paths: headers and libraries come from the
# prefix alone.
unset LD_LIBRARY_PATH CPATH CPLUS_INCLUDE_PATH LIBRARY_PATH
# shellcheck disable=SC2046
"$cxx" -std=c++17 -O1 -o "$prefix/host" "$host_source" \
  -I"$prefix/include" $(pkg-config --cflags pcl_common eigen3) \
  -L"$lib" -Wl,-rpath-link,"$lib" -lstemfit -lrostime
# As a sourced install space sets it.
export LD_LIBRARY_PATH="$lib"
ldd "$prefix/host" | grep -E 'lib(stemfit|transformations)\.so'
if ldd "$prefix/host" | grep -E 'lib(stemfit|transformations)\.so' | grep -qv "$lib/"; then
  echo "FAIL: the host loads a library from outside the install prefix"
  exit 1
fi
"$prefix/host"
