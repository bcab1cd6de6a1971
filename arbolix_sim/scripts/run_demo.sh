#!/usr/bin/env bash
# One demo flight on a ROS master of its own: roslaunch arbolix_sim demo.launch with the report
# and picture in OUTPUT. Exits non-zero when the flight gave no report (the world could not be
# built, a required node died) or the mission stalled; roslaunch itself exits 0 in both cases.
#   run_demo.sh OUTPUT [name:=value ...]
set -u
if [ $# -lt 1 ]; then
  echo "usage: $0 OUTPUT [name:=value ...]" >&2
  exit 2
fi
out=$(realpath -m "$1")
shift
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
export ROS_MASTER_URI=http://localhost:$port
mkdir -p "$out"
rm -f "$out/summary.json" "$out/flight.png"
roslaunch -p "$port" arbolix_sim demo.launch output:="$out" "$@"
if [ ! -f "$out/summary.json" ]; then
  echo "demo: the flight ended without a report; the first error above says why" >&2
  exit 1
fi
outcome=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["outcome"])' \
  "$out/summary.json")
if [ "$outcome" = stalled ]; then
  echo "demo: the flight stalled (simulated time stopped)" >&2
  exit 1
fi
