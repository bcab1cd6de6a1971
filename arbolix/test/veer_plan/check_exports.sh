# Fails when the planner plug-in exports a symbol of namespace arbolix. The plug-in shares its
# manager process with other libraries; its state and functions must stay local to it. The class
# registers itself with class_loader when the library is loaded and needs no exported symbol.
# Usage: sh check_exports.sh <path of libveer_plan.so>
set -eu
lib="$1"
exported=$(nm -DC --defined-only "$lib" | grep 'arbolix::' || true)
if [ -n "$exported" ]; then
  echo "$lib exports planner symbols:"
  echo "$exported"
  exit 1
fi
echo "$lib exports no symbol of namespace arbolix"
