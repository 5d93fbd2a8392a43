#!/bin/sh
# run_fuzzer.sh NAME SUMMARY FUZZER ARG...: one bounded fuzz run. Prints the
# run's final coverage and adds that line to SUMMARY (the build folder's
# fuzz-coverage.txt); on failure prints the end of the fuzzer's log.
name=$1
summary=$2
shift 2
log=$(mktemp "${TMPDIR:-/tmp}/$name.XXXXXX.log") || exit 1
"$@" >"$log" 2>&1
status=$?
seeds=$(grep -m1 -E 'INITED' "$log" | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/')
final=$(grep -E '#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+(cov: [0-9]+ ft: [0-9]+).*/\2 after \1 runs/')
line="$name: final ${final:-coverage unknown} (seeds: ${seeds:-none})"
echo "$line"
echo "$line" >>"$summary"
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
fi
rm -f "$log"
exit "$status"
