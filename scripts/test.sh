#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#   scripts/test.sh            tests in the AddressSanitizer + UndefinedBehaviorSanitizer build
#   DR_SANITIZE=thread scripts/test.sh    the ThreadSanitizer build instead
#   DR_SANITIZE= scripts/test.sh          a plain build
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/check_raw_calls.sh

SAN="${DR_SANITIZE-address,undefined}"
BUILD="build/${SAN:-plain}"
BUILD="${BUILD//,/-}"
JOBS="$(nproc)"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE="$SAN" >/dev/null
cmake --build "$BUILD" -j"$JOBS"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cd "$BUILD"
ctest --output-on-failure -j"$JOBS" --timeout 300
