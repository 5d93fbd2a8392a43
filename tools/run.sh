#!/usr/bin/env bash
# Sets up, builds, installs the bundle in ~/.vst3 and runs it in the test host
# on a 1 kHz test tone with a Wi-Fi stream started at once
# (SONVALE_TEST_AUTOSTART=wifi). The plug-in prints how listeners reach the
# stream: a ws://ADDRESS:PORT URL for each LAN address (and loopback), the
# connect link phones open, and the DNS-SD instance name. It streams until
# interrupted (Ctrl-C), or for --seconds S. With a display it also opens the
# plug-in's window (--editor), which shows and controls that stream.
# Other arguments go to the host (e.g. --tone 440, --wav FILE, --codec N).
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
echo "streaming a 1 kHz tone; Ctrl-C ends the stream"

# A year of audio stands for "until interrupted"; a later --seconds wins.
export SONVALE_TEST_AUTOSTART=wifi
window=()
if [[ -n "${DISPLAY:-}" ]]; then
  window=(--editor)
fi
exec build/tools/sonvale-vst3host run "$HOME/.vst3/Sonvale.vst3" --seconds 31536000 --tone 1000 --level-db -12 "${window[@]}" "$@"
