#!/usr/bin/env bash
# Sets up, builds, installs the bundle in ~/.vst3 and runs it in the test host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
