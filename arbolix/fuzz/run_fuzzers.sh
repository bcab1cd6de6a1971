#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build, each for a bounded time, and prints the executions done
# and every crash with the path of its reproducer.
#   run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]   (TARGET: geometry, planner, stemfit,
#                                                  detector_cloud, ...)
# Each target starts from its committed seed corpus (corpus/<target>) plus what earlier runs
# found (BUILD_DIR/corpus/<target>); crashes go to BUILD_DIR/crashes/<target>/. A one-line
# summary per target is also written to BUILD_DIR/fuzz-summary.txt. Exits non-zero on a crash.
set -uo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] && targets+=("${bin##*/fuzz_}")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi

# Allocation and free stacks are kept 10 frames deep (30 by default) and a new block has its first
# 256 bytes filled with 0xbe (4096 by default): unwinding and filling every allocation cost the
# planner target about a fifth of its executions. Neither changes which errors are found: a report
# shows 10 frames of the allocation's and the free's stacks, and the fill only gives reads of
# unwritten memory a recognisable value.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:malloc_context_size=10:max_malloc_fill_size=256}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/lsan.supp:print_suppressions=0}

summary=$build/fuzz-summary.txt
: >"$summary"
status=0
for t in "${targets[@]}"; do
  bin=$build/fuzz/fuzz_$t
  if [ ! -x "$bin" ]; then
    echo "fuzz_$t: not built" | tee -a "$summary"
    status=1
    continue
  fi
  work=$build/corpus/$t
  crashes=$build/crashes/$t
  log=$build/logs/$t.log
  mkdir -p "$work" "$crashes" "$build/logs"
  stamp=$(mktemp)
  seeds=()
  [ -d "$here/corpus/$t" ] && seeds=("$here/corpus/$t")
  # stdout closed: the planner's Info lines would only slow the run down.
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
    -close_fd_mask=1 -artifact_prefix="$crashes/" "$work" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  [ -z "$execs" ] && execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  units=$(find "$work" -type f | wc -l)
  # crash-, leak-, timeout- and oom- files are failures; slow-unit- files (inputs that took more
  # than 10 s, usually on a loaded machine) are only reported.
  new=$(find "$crashes" -type f -newer "$stamp" ! -name 'slow-unit-*' | sort)
  slow=$(find "$crashes" -type f -newer "$stamp" -name 'slow-unit-*' | wc -l)
  slowest=$(grep -o 'slowest_unit_time_sec: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  rm -f "$stamp"
  line="fuzz_$t: ${execs:-0} executions in ${seconds} s, coverage ${cov:-?} edges, corpus $units inputs"
  line="$line, slowest input ${slowest:-?} s"
  [ "$slow" -gt 0 ] && line="$line ($slow slow-unit file(s) in $crashes)"
  if [ -n "$new" ] || [ $rc -ne 0 ]; then
    status=1
    echo "$line, CRASH (exit $rc)" | tee -a "$summary"
    grep -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|INVARIANT BROKEN|SUMMARY' \
      "$log" | head -5
    for f in $new; do
      echo "  reproducer: $f"
      echo "  replay:     $bin $f"
    done
    echo "  log:        $log"
  else
    echo "$line, no crash" | tee -a "$summary"
  fi
done
exit $status
