#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#   scripts/test.sh                      AddressSanitizer + UndefinedBehaviorSanitizer build,
#                                        then the ThreadSanitizer build
#   DR_SANITIZE=thread scripts/test.sh   one build with the sanitizers named
#   DR_SANITIZE= scripts/test.sh         one plain build
# The whole-system tests (label "system": the recorder with a real network program and its
# servers) run once, in the AddressSanitizer build; the ThreadSanitizer build runs every other
# test. DR_TSAN_SYSTEM=1 runs them under the ThreadSanitizer too. The sanitizer builds are
# optimised at -O1 with line tables only: about a third less compile time than -O2 -g, and the
# sanitizers' reports still name file and line. Each folder's unit tests run as one process
# (ctest lists the executable; its output names each failed case): a process per case would
# cost more than most cases.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/check_raw_calls.sh --self-test
scripts/check_raw_calls.sh
scripts/check_layers.py --self-test

JOBS="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_build() {
  local san="$1"
  shift
  local dir="build/${san:-plain}"
  dir="${dir//,/-}"
  local flags=()
  if [ -n "$san" ]; then
    flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  fi
  echo "== build and test: ${san:-no sanitizer} ($dir) =="
  local start=$SECONDS
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE="$san" -DDR_TEST_EACH_CASE=OFF -DDR_WERROR=ON \
    "${flags[@]}" >/dev/null
  # Libraries link downward only (state, storage, record, media and sensors, events, netlink,
  # shell; the network programs on no recorder library).
  scripts/check_layers.py "$dir"
  cmake --build "$dir" -j"$JOBS"
  echo "== built in $((SECONDS - start)) s =="
  start=$SECONDS
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 300 "$@")
  echo "== tested in $((SECONDS - start)) s =="
}

if [ "${DR_SANITIZE+set}" = set ]; then
  run_build "$DR_SANITIZE"
else
  run_build "address,undefined"
  if [ "${DR_TSAN_SYSTEM:-0}" = 1 ]; then
    run_build "thread"
  else
    run_build "thread" -LE system
  fi
fi
