#!/bin/bash
# Installs the whole workspace build into a fresh prefix and checks what a user of that install
# space gets: the planner as the only nodelet plug-in, no benchmark or in-process planner library,
# the quiet rosconsole configuration, and the plot scan behind the stand world's default.
# Usage: check_install_space.sh <workspace build dir>
set -eu -o pipefail
build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/cmake_install.cmake" >/dev/null
fail() {
  echo "FAIL: $*"
  exit 1
}
for f in share/arbolix/nodelet_plugins.xml share/arbolix/config/quiet.rosconsole \
  share/arbolix_sim/data/pine_plot.pcd lib/libveer_plan.so lib/arbolix_sim/run_demo.sh; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
for f in lib/libveer_plan_core.a lib/libarbolix_bench_baseline.so; do
  [ ! -e "$prefix/$f" ] || fail "$f was installed"
done

# The install space alone, as its setup file leaves the package paths; no build or source tree.
in_prefix() {
  env -i HOME="$HOME" PATH=/usr/bin:/bin ROS_PACKAGE_PATH="$prefix/share" \
    CMAKE_PREFIX_PATH="$prefix" "$@"
}
plugins=$(in_prefix rospack plugins --attrib=plugin nodelet)
echo "$plugins"
[ "$plugins" = "arbolix $prefix/share/arbolix/nodelet_plugins.xml" ] ||
  fail "the install space exports other nodelets: $plugins"

# The stand world's default plot scan resolves inside the install space.
cloud=$(in_prefix roslaunch --dump-params arbolix_sim demo.launch world:=stand |
  awk '/stand_cloud/ {print $2}')
[ "$cloud" = "$prefix/share/arbolix_sim/data/pine_plot.pcd" ] ||
  fail "stand_cloud resolves to '$cloud'"
echo "install space: one arbolix nodelet, plot scan at $cloud"
