#!/bin/bash
# Checks libstemfit's contract with its host on the built file: it names libtransformations as a
# needed library, leaves the host's two globals undefined, imports the three functions of
# libtransformations it calls, and exports every function under its exact signature.
set -u
lib="$1"
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

[ -f "$lib" ] || { echo "FAIL: no library at $lib"; exit 1; }

readelf -d "$lib" | grep -q 'NEEDED.*\[libtransformations\.so\]' ||
  fail "libtransformations.so is not a needed library"

syms=$(readelf -W --dyn-syms --demangle "$lib")

# One line per dynamic symbol: "<section index> <type> <binding> <demangled name>".
table=$(echo "$syms" | awk 'NF >= 8 && $1 ~ /^[0-9]+:$/ {
  line = $0; sub(/^ +/, "", line)
  for (i = 1; i <= 7; i++) sub(/^[^ ]+ +/, "", line)
  print $7 "\t" $4 "\t" $5 "\t" line }')

has() {  # has <section index pattern> <type pattern> <binding pattern> <name>
  echo "$table" | awk -F '\t' -v ndx="$1" -v type="$2" -v bind="$3" -v want="$4" \
    '$1 ~ ndx && $2 ~ type && $3 ~ bind && $4 == want { found = 1 } END { exit !found }'
}
undefined() { has '^UND$' '.' '^GLOBAL$' "$1" || fail "not undefined: $1"; }
defined() { has '^[0-9]+$' '^FUNC$' '^GLOBAL$' "$1" || fail "not exported: $1"; }
not_defined() { ! has '^[0-9]+$' '.' '.' "$1" || fail "defined in the library: $1"; }

cloud='boost::shared_ptr<pcl::PointCloud<pcl::PointXYZ> >'
quat='Eigen::Quaternion<float, 0>'
marray='visualization_msgs::MarkerArray_<std::allocator<void> >'

# The host's globals.
undefined 'reconstruction_frame[abi:cxx11]'
undefined 'mesharr'
not_defined 'reconstruction_frame[abi:cxx11]'
not_defined 'mesharr'

# Calls into libtransformations.
undefined "toEulerianAngle($quat)"
undefined 'toQuaternion(double, double, double)'
undefined "transformation($cloud, float, float, float, float, float, float, float)"

# Exported functions.
defined "stemfit($cloud, float, int, int)"
defined "stemfit($cloud, $quat, float, int, int, float, float, float)"
defined "get_id(std::vector<$marray, std::allocator<$marray > >, int)"
defined "make_cylinder(float, float, pcl::PointXYZ, int, int, $quat, ros::Time)"
defined "delete_objects($marray)"
defined "cluster_extraction($cloud, float, int, int)"
defined "get_pointClouds(std::vector<pcl::PointIndices, std::allocator<pcl::PointIndices> >, $cloud)"
defined 'createPointCloud(pcl::PointCloud<pcl::PointXYZ>)'
defined 'getCentroid(pcl::PointCloud<pcl::PointXYZ>)'
defined 'getParameters(pcl::PointCloud<pcl::PointXYZ>)'
defined 'getQuaternion(pcl::PointCloud<pcl::PointXYZ>)'
defined 'get_tree_radius(float, float, float, float, float, float, float)'
defined 'is_ok_point(float, float, float, float, float, float, float, float)'
defined 'getNum(float, float, int)'
defined 'absF(float)'

[ $status -eq 0 ] && echo "libstemfit binary contract holds: $lib"
exit $status
