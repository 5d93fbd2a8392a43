#!/usr/bin/env bash
# Sets up, builds, installs the bundle in ~/.vst3 and runs it in the test
# host on a test tone, printing the levels the plug-in passes on.
# Extra arguments go to the host (e.g. --seconds 10 --tone 440 --wav FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)" --target Sonvale_VST3 sonvale-vst3host

bundle=build/plugin/Sonvale_artefacts/Release/VST3/Sonvale.vst3
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Sonvale.vst3"
cp -R "$bundle" "$HOME/.vst3/"
echo "installed: $HOME/.vst3/Sonvale.vst3"

exec build/tools/sonvale-vst3host run "$HOME/.vst3/Sonvale.vst3" --seconds 5 --tone 1000 --level-db -12 "$@"
