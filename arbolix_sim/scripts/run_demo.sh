#!/usr/bin/env bash
# One demo flight on a ROS master of its own: roslaunch arbolix_sim demo.launch with the report
# and picture in OUTPUT, closed by one line: "demo: reached the goal ..." with exit status 0, or
# "demo: failed: ..." saying what happened (collision, timeout, stall, no report) with exit status
# 1 (130 after Ctrl-C before the flight's end).
#   run_demo.sh OUTPUT [name:=value ...]
# The mission is not a required node here: this script notes its process, and once it has ended
# stops roslaunch with SIGINT itself, so a finished flight reads as one. The simulator and the
# perception node stay required: their death ends the launch at once, without a report.
# required:=false keeps the graph (and RViz) up after the flight until Ctrl-C.
set -u
if [ $# -lt 1 ]; then
  echo "usage: $0 OUTPUT [name:=value ...]" >&2
  exit 2
fi
out=$(realpath -m "$1")
shift
# Wall-clock seconds roslaunch gets to stop its nodes after SIGINT (it sends them SIGINT, and
# SIGTERM 15 s later) before it is killed.
STOP_WAIT=30
# Wall-clock seconds the output filter gets to pass on the last lines once roslaunch has ended.
DRAIN_WAIT=5

keep_open=false
args=()
for a in "$@"; do
  case $a in
    required:=*)
      v=${a#required:=}
      case ${v,,} in false | 0) keep_open=true ;; *) keep_open=false ;; esac
      ;;
    *) args+=("$a") ;;
  esac
done

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
export ROS_MASTER_URI=http://localhost:$port
export ROSCONSOLE_STDOUT_LINE_BUFFERED=1
mkdir -p "$out"
rm -f "$out/summary.json" "$out/flight.png"
tmp=$(mktemp -d)
launch=""
cleanup() {
  if [ -n "$launch" ] && kill -0 "$launch" 2>/dev/null; then
    kill -INT "$launch" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# A signal ends the flight: the loops below notice it and stop roslaunch.
signalled=0
trap 'signalled=130' INT
trap 'signalled=143' TERM
trap 'signalled=129' HUP

# The mission's launch prefix writes the process id to a file and runs the mission in its place,
# so the id is known before the mission runs at all (also one that fails at once).
pid_file=$tmp/mission.pid
prefix="sh -c 'echo \$\$ > \"\$0\"; exec \"\$@\"' $(printf %q "$pid_file")"

# roslaunch's standard output passes through a filter; its closing lines say nothing the last
# line does not. Once the mission has ended this script writes a marker line into the filter and
# everything after it is dropped (all of it roslaunch's shutdown; the mission's report is in
# the pipe before the marker). Nodes still write in the moments between the report's closing
# line and the marker (a late Info line of the detector, say): from that line on (kept in the
# hold space) only this script's own "demo: " lines pass, so the report stays the last thing a
# flight prints.
# Without a mission's end, the filter drops roslaunch's own closing lines: each process "killing on exit" (several of them on one line where roslaunch's threads
# wrote at once), the process monitor's shutdown, "done", and the note that the mission finished
# cleanly with its log file on the next line. Standard error is not filtered: every error shows.
esc=$'\e'
marker="run_demo.sh: end of the flight $$"
exec 3> >(sed -u -E \
  -e "/$marker/,\$d" \
  -e "/^=+ flight report =+\$/,/^=+\$/{ /^=+\$/h; b; }" \
  -e "x; /./{ x; /^demo: /b; d; }; x" \
  -e "/^($esc\\[1m)?\\[mission-[0-9]+\\] process has finished cleanly\$/{N;d}" \
  -e "/^(\\[[^]]+\\] killing on exit)+\$/d" \
  -e "/^(\\.\\.\\. )?shutting down processing monitor( complete|\\.\\.\\.)\$/d" \
  -e "/^($esc\\[1m)?done($esc\\[0m)?\$/d")
filter=$!
end_filter() {
  if [ -n "${1-}" ]; then echo "$1" >&3; fi
  exec 3>&-
}

# The launch in a session of its own: Ctrl-C reaches this script, which passes it on once.
# Unbuffered, roslaunch's lines reach the filter (and the screen) as they are written.
PYTHONUNBUFFERED=1 setsid roslaunch -p "$port" arbolix_sim demo.launch output:="$out" \
  "${args[@]}" required:=false mission_prefix:="$prefix" >&3 &
launch=$!

# Until roslaunch ends by itself (a required node died), the mission ends or a signal arrives.
mission=""
mission_ended=false
while [ "$signalled" = 0 ] && kill -0 "$launch" 2>/dev/null; do
  if [ -z "$mission" ] && [ -s "$pid_file" ]; then
    mission=$(<"$pid_file")
  fi
  if [ -n "$mission" ] && ! kill -0 "$mission" 2>/dev/null; then
    mission_ended=true
    break
  fi
  sleep 0.25
done
interrupted=$signalled
if $mission_ended && $keep_open && [ "$signalled" = 0 ]; then
  echo "demo: the flight is over; the graph stays up (required:=false) until Ctrl-C" >&3
  while [ "$signalled" = 0 ] && kill -0 "$launch" 2>/dev/null; do
    sleep 0.25
  done
fi

if $mission_ended; then
  end_filter "$marker"
fi
if kill -0 "$launch" 2>/dev/null; then
  kill -INT "$launch" 2>/dev/null
  for ((i = 0; i < STOP_WAIT * 4; i++)); do
    kill -0 "$launch" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$launch" 2>/dev/null; then
    echo "demo: roslaunch did not stop within $STOP_WAIT s of SIGINT; killing it" >&2
    kill -KILL "$launch" 2>/dev/null
  fi
fi
wait "$launch" 2>/dev/null
end_filter
# The filter ends once roslaunch and every node have closed their output.
for ((i = 0; i < DRAIN_WAIT * 4; i++)); do
  kill -0 "$filter" 2>/dev/null || break
  sleep 0.25
done

if [ ! -f "$out/summary.json" ]; then
  if [ "$interrupted" != 0 ]; then
    echo "demo: interrupted before the flight ended" >&2
    exit "$interrupted"
  fi
  echo "demo: failed: the flight ended without a report; the first error above says why" >&2
  exit 1
fi
# The last line from the report's summary: its outcome and essentials.
python3 - "$out/summary.json" "$interrupted" <<'EOF'
import json
import sys

s = json.load(open(sys.argv[1]))
interrupted = int(sys.argv[2])
after = "after %.1f s of simulated time" % s["sim_time"]
path = "path %.1f m, smallest clearance %.2f m" % (s["path_length"], s["min_clearance"])
if s["outcome"] == "reached":
    print("demo: reached the goal %s, %s" % (after, path), flush=True)
    sys.exit(0)
what = {
    "collision": "failed: %s" % (s.get("collision_text") or s.get("collision")),
    "timeout": "failed: timed out " + after,
    "stalled": "failed: the flight stalled (simulated time stopped) " + after,
    "interrupted": "interrupted " + after,
}.get(s["outcome"], "failed: %s %s" % (s["outcome"], after))
print("demo: %s, %.1f m short of the goal (%s)" % (what, s["final_distance"], path),
      file=sys.stderr, flush=True)
sys.exit(interrupted or 1)
EOF
