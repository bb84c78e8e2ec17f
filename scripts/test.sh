#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#   scripts/test.sh                      AddressSanitizer + UndefinedBehaviorSanitizer build,
#                                        then the ThreadSanitizer build
#   DR_SANITIZE=thread scripts/test.sh   one build with the sanitizers named
#   DR_SANITIZE= scripts/test.sh         one plain build
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/check_raw_calls.sh --self-test
scripts/check_raw_calls.sh

JOBS="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_build() {
  local san="$1"
  local dir="build/${san:-plain}"
  dir="${dir//,/-}"
  echo "== build and test: ${san:-no sanitizer} ($dir) =="
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 300)
}

if [ "${DR_SANITIZE+set}" = set ]; then
  run_build "$DR_SANITIZE"
else
  run_build "address,undefined"
  run_build "thread"
fi
