#!/usr/bin/env bash
# Builds and runs every benchmark. Each reports ratios against a baseline
# measured in the same run, so figures compare across machines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)" > build/bench-build.log 2>&1 || { tail -n 40 build/bench-build.log; exit 1; }
for b in $(find build/bench -type f -executable -not -path '*/CMakeFiles/*' | sort); do
  echo "== ${b#build/bench/}"
  "$b"
done
