#!/usr/bin/env bash
# Builds and runs every benchmark. Each prints one line per figure,
#   name: value unit (ratio× baseline)
# against a baseline measured in the same run (medians over interleaved
# repeats), so figures compare across machines. The benchmarks' own chatter
# (server logs, library notes) goes to build/bench-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)" > build/bench-build.log 2>&1 || { tail -n 40 build/bench-build.log; exit 1; }
mkdir -p build/bench-logs
# What a benchmarked plug-in would send to the maker's services goes to a
# closed loopback port instead.
export SONVALE_EVENTS_URL=https://127.0.0.1:1/i/v0/e/
export SONVALE_VERSION_URL=https://127.0.0.1:1/version
export SONVALE_ANNOUNCE_URL=https://127.0.0.1:1/announcements
status=0
for b in $(find build/bench -type f -executable -not -path '*/CMakeFiles/*' | sort); do
  name=${b#build/bench/}
  echo "== $name"
  "$b" 2> "build/bench-logs/$(basename "$b").log" || { echo "$name failed: see build/bench-logs/$(basename "$b").log"; status=1; }
done
exit $status
