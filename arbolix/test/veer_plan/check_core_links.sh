# Fails when a program built on the planner core needs libroscpp.so, directly or through another
# library: the core is plain C++ over message types, ros::Time and rosconsole, and publishing,
# subscribing and parameters belong to the plug-in.
# Usage: sh check_core_links.sh <program linked with veer_plan_core>...
set -eu
status=0
for program in "$@"; do
  needed=$(ldd "$program" | grep -E '(^|[[:space:]/])libroscpp\.so' || true)
  if [ -n "$needed" ]; then
    echo "$program needs roscpp:"
    echo "$needed"
    status=1
  else
    echo "$program does not need libroscpp.so"
  fi
done
exit $status
