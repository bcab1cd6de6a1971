#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running arbolix need.
# Quiet and quick when everything is present; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang clang-format
  ros-core-dev libnodeletlib-dev libnodeletlib-tools libnodelet-dev pluginlib-dev
  libtf-dev libpcl-dev libpcl-conversions-dev libeigen3-dev libboost-dev
  libgtest-dev googletest libbenchmark-dev
  python3-roslaunch python3-rosmaster python3-rostest python3-rosunit python3-rospy
  python3-rosnode python3-rostopic python3-rosservice rosbash
  python3-std-msgs python3-geometry-msgs python3-nav-msgs python3-sensor-msgs
  python3-visualization-msgs python3-tf2-msgs python3-rosgraph-msgs
  python3-numpy python3-matplotlib python3-tf python3-tf2-ros catkin-lint
  python3-dynamic-reconfigure libdynamic-reconfigure-config-init-mutex-dev
  libstd-srvs-dev python3-std-srvs zlib1g-dev
  python3-distributed
  binutils procps
  libclang-rt-14-dev llvm-14
)
[ -n "${ARBOLIX_EXTRA_PACKAGES:-}" ] && read -r -a extra <<<"$ARBOLIX_EXTRA_PACKAGES" && packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing ${#missing[@]} Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
