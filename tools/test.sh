#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test:
#   1. the normal build: unit, integration (real VST3 host, real WebSocket
#      clients) and Python interoperability suites;
#   2. the engine again under ThreadSanitizer, running the tests labelled tsan;
#   3. the JUCE-free tests again under AddressSanitizer and
#      UndefinedBehaviorSanitizer: as for ThreadSanitizer, only what the run
#      needs is built (target sonvale_asan_tests: every test labelled tsan or
#      core, with the programs the core Python suites drive), and any report
#      fails the run;
#   4. the libFuzzer targets (clang), each for a bounded time from its seeds,
#      printing each one's final coverage; the fuzz build has the plug-in's
#      shared code (JUCE included, compiled once) for the target that hands
#      bytes to the component's setState as a host does;
#   5. the daemon alone, as the install script builds it (only avahi-client),
#      and the install script itself in a pristine Debian 12 tree.
# Every ctest run has a time-out per test, so a hang fails instead of stalling CI.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash tools/setup.sh

export CCACHE_DIR=${CCACHE_DIR:-$root/.ccache}
export CCACHE_BASEDIR=$root

# Optimised without debug info: CI has two cores, and -g costs a third of the
# build. The sanitizer builds keep line tables for their reports.
release=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
# UndefinedBehaviorSanitizer triples the optimiser's time on the Beast code;
# unoptimised, the AddressSanitizer build costs a third and the tests are
# network-bound anyway.
unoptimised=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")

cmake -S . -B build -G Ninja "${release[@]}" >/dev/null
cmake --build build -j "$jobs"

cmake -S . -B build-tsan -G Ninja "${sanitized[@]}" \
  -DSONVALE_BUILD_PLUGIN=OFF -DSONVALE_BUILD_BENCH=OFF -DSONVALE_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target sonvale_tsan_tests

cmake -S . -B build-asan -G Ninja "${unoptimised[@]}" \
  -DSONVALE_BUILD_PLUGIN=OFF -DSONVALE_BUILD_BENCH=OFF -DSONVALE_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs" --target sonvale_asan_tests

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja "${sanitized[@]}" \
  -DSONVALE_BUILD_PLUGIN=ON -DSONVALE_BUILD_BENCH=OFF -DSONVALE_BUILD_TESTS=OFF -DSONVALE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target sonvale_fuzzers

# The install script's build: the daemon alone, needing only avahi-client.
cmake -S . -B build-daemon -G Ninja "${release[@]}" -DSONVALE_DAEMON_ONLY=ON >/dev/null
cmake --build build-daemon -j "$jobs" --target sonvale-discoveryd

# Each failed step by name, with the tests that failed in it, is repeated at
# the end, where a log cut to its tail still shows it.
failed=()
rm -f build*/Testing/Temporary/LastTestsFailed.log  # an earlier run's
failed_step() {  # NAME [BUILD_FOLDER whose ctest run failed]
  failed+=("$1")
  local list=${2:-}/Testing/Temporary/LastTestsFailed.log
  if [ -n "${2:-}" ] && [ -s "$list" ]; then
    while read -r test; do failed+=("  ${test#*:}"); done <"$list"
  fi
}
# ---- The daemon's install command on a pristine Debian 12: tools/setup.sh
# --daemon, the daemon-only build and the install in a fresh copy of a
# debootstrap minbase tree (kept, with the fetched packages, under
# /var/cache/sonvale/daemon-chroot between runs). It fails, saying why, when
# it cannot run.
bash tools/chroot-discoveryd.sh || failed_step "the daemon install in a pristine tree"
# ----

(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest -L tsan -j "$jobs" --output-on-failure --no-tests=ignore --timeout 600) || failed_step "ThreadSanitizer tests (build-tsan)" build-tsan
(cd build-asan && ASAN_OPTIONS="halt_on_error=1 detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  ctest -L "^(tsan|core)$" -j "$jobs" --output-on-failure --no-tests=ignore --timeout 600) || failed_step "AddressSanitizer tests (build-asan)" build-asan
rm -f build-fuzz/fuzz-coverage.txt
(cd build-fuzz && ctest -L fuzz -j "$jobs" --output-on-failure --no-tests=ignore --timeout 600) || failed_step "fuzz runs (build-fuzz)" build-fuzz
# Each target's final coverage: one stuck at its first checks shows here.
cat build-fuzz/fuzz-coverage.txt 2>/dev/null || true
(cd build && ctest -j "$jobs" --output-on-failure --timeout 600) || failed_step "tests (build)" build

# Opt-in, about ten CPU-minutes more (JUCE is compiled again): the real bundle
# in the test host under AddressSanitizer, including the module's unload with
# a stream still parked, and the editor driven through its window. SONVALE_ASAN_HOST=1 bash tools/test.sh
if [ "${SONVALE_ASAN_HOST:-0}" = 1 ]; then
  cmake -S . -B build-asan-host -G Ninja "${sanitized[@]}" -DSONVALE_BUILD_BENCH=OFF -DSONVALE_SANITIZE=address >/dev/null
  cmake --build build-asan-host -j "$jobs" --target Sonvale_VST3 sonvale-vst3host plugin_ui_sheets_test plugin_editor_view_test
  (cd build-asan-host && ASAN_OPTIONS=detect_leaks=1 ctest -R '^plugin_(editor_|editor_keys_)?in_host$' --output-on-failure --timeout 600) || failed_step "host tests under AddressSanitizer (build-asan-host)" build-asan-host
  # The editor and its view with a real processor: rebuilds, sheets, banner.
  (cd build-asan-host && ASAN_OPTIONS=detect_leaks=1 ctest -R '^(EditorView|FirewallBanner|UpdateCopy|CheckConnectionPopup|AnnouncementView)\.' --output-on-failure --timeout 600) || failed_step "host tests under AddressSanitizer (build-asan-host)" build-asan-host
  # A sheet that closes itself from its own button, and the other sheets.
  (cd build-asan-host && ASAN_OPTIONS=detect_leaks=1 ctest -R '^UiTest\.(Sheet|StopConfirm|StateSheet|Announcement|AppInstall|Settings)' --output-on-failure --timeout 600) || failed_step "host tests under AddressSanitizer (build-asan-host)" build-asan-host
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "tools/test.sh: FAILED:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "tools/test.sh: every step passed"
