#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#   scripts/test.sh                      AddressSanitizer + UndefinedBehaviorSanitizer build,
#                                        then the ThreadSanitizer build
#   DR_SANITIZE=thread scripts/test.sh   one build with the sanitizers named (test sources one file at a time)
#   DR_SANITIZE= scripts/test.sh         one plain build
# The whole-system tests (label "system": the recorder with a real network program and its
# servers) run once, in the AddressSanitizer build; the ThreadSanitizer build runs every other
# test. DR_TSAN_SYSTEM=1 runs them under the ThreadSanitizer too. The sanitizer builds are
# optimised at -O1 with line tables only: about a third less compile time than -O2 -g, and the
# sanitizers' reports still name file and line. Each folder's unit tests run as one process
# (ctest lists the executable; its output names each failed case): a process per case would
# cost more than most cases. Under a sanitizer the test sources themselves are compiled
# unoptimised (half the compile time; the code under test keeps -O1); the first build compiles
# them sixteen files to a compiler run (about a third of the processor time they took one file at
# a time), the second one file at a time, as a developer's default build does: a header that a
# test file uses without including it hides behind another file of its group, and only a compile
# of its own names it. The benchmarks and the soak tool (never run by ctest) are built in the
# first build only. Where ccache is installed (setup.sh installs it) the compiler runs
# through it, its cache outside the clone: a second run, or a clone in another folder on the same
# machine, compiles only what changed (the grouped test sources excepted in another clone: the
# groups name their files by full path); a fresh machine builds from scratch. Each build and each
# test run prints the processor time it took (user and system, all its processes together).
set -euo pipefail
cd "$(dirname "$0")/.."

# A hang must be named before CI's own limit ends the job with nothing named. Each test's bound
# only catches a hang and must leave a loaded machine's slow run room (a unit executable's is 30
# minutes, cmake/dr_folder.cmake, which names a hang in the second stage at about 84 minutes on a
# loaded machine; an end-to-end test's 15 to 30, sim/CMakeLists.txt), and a machine slower than
# that last one would still run past CI's limit. So every test run also stops at the run's
# deadline: a test still running then ends as a time-out under its name, and the run fails.
# DR_TEST_MINUTES is the limit (90 in CI, where CI is set; none elsewhere, or 0); the deadline
# leaves 5 of them for the report and the job's own start. A failed first stage ends the run
# (set -e): its hang is named without waiting for the second stage.
TEST_MINUTES="${DR_TEST_MINUTES:-}"
if [ -z "$TEST_MINUTES" ]; then
  case "${CI:-}" in "" | false | 0) TEST_MINUTES=0 ;; *) TEST_MINUTES=90 ;; esac
fi
STOP=()
CTEST_TZ=()
if [ "$TEST_MINUTES" -gt 5 ] 2>/dev/null; then
  DEADLINE=$(($(date +%s) + TEST_MINUTES * 60 - 300))
  # ctest takes the next moment of that time of day in its own time zone, but counts the zone's
  # offset in whole hours only: in a zone off by part of an hour it runs in UTC.
  case "$(date +%z)" in
    *00) STOP=(--stop-time "$(date -d "@$DEADLINE" +%H:%M:%S)") ;;
    *) STOP=(--stop-time "$(TZ=UTC date -d "@$DEADLINE" +%H:%M:%S)") CTEST_TZ=(TZ=UTC) ;;
  esac
  echo "== the tests stop at $(date -d "@$DEADLINE" +%H:%M:%S): $TEST_MINUTES minutes from now, less 5 =="
elif [ "$TEST_MINUTES" != 0 ]; then
  echo "DR_TEST_MINUTES must be a number of minutes over 5, or 0 (no limit): \"$TEST_MINUTES\"" >&2
  exit 2
fi

scripts/setup.sh
scripts/check_raw_calls.sh --self-test
scripts/check_raw_calls.sh
scripts/check_layers.py --self-test

JOBS="$(nproc)"

# The tests' board roots (TMPDIR) on a memory file system when there is one with room, as the
# board's own /tmp is: on a disk that other work keeps busy each file made, renamed, removed or
# written waits on the journal (a unit test executable took twenty minutes, and a recorder's
# threads stalled on their log lines and dropped camera frames). Most runs take a few megabytes,
# a random whole-system run that records for long up to half a gigabyte: room for that at each
# job. The board's stand-in programs run from each root's sbin, so the folder must let its files
# be executed (a container's /dev/shm is often mounted noexec); else the roots stay in TMPDIR.
memory_tmpdir_ok() {
  local dir="$1" need_kb="$2" probe ok=1
  [ -d "$dir" ] && [ -w "$dir" ] || return 1
  case "$(stat -f -c %T "$dir" 2>/dev/null)" in tmpfs | ramfs) ;; *) return 1 ;; esac
  [ "$(df -Pk "$dir" 2>/dev/null | awk 'NR == 2 { print $4 }')" -ge "$need_kb" ] 2>/dev/null || return 1
  probe="$(mktemp -d "$dir/dr-exec-probe-XXXXXX")" || return 1
  printf '#!/bin/sh\nexit 0\n' >"$probe/run" && chmod 755 "$probe/run" && "$probe/run" 2>/dev/null && ok=0
  rm -rf "$probe"
  return "$ok"
}
TEST_TMPDIR="${TMPDIR:-/tmp}"
# (Between 1 and 4 GB: only the few random runs are that large.)
TMPDIR_NEED_KB=$((JOBS * 524288))
[ "$TMPDIR_NEED_KB" -ge 1048576 ] || TMPDIR_NEED_KB=1048576
[ "$TMPDIR_NEED_KB" -le 4194304 ] || TMPDIR_NEED_KB=4194304
if memory_tmpdir_ok /dev/shm "$TMPDIR_NEED_KB"; then
  TEST_TMPDIR=/dev/shm
fi
echo "== the tests' temporary folders in $TEST_TMPDIR =="
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# The compiler launcher: the cache is keyed on the sources and flags with the paths under the
# clone made relative to it and the build folder's own path left out, so that any clone of the
# same sources on this machine hits it.
LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
  export CCACHE_BASEDIR="$(pwd -P)"
  export CCACHE_NOHASHDIR=1
  # (Both sanitizer builds' objects are about 1 GB before ccache compresses them: its default
  # size limit holds them.)
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The processor time of this shell's finished children so far, in hundredths of a second, into
# CPU_U and CPU_S (the builtin's output goes through a file: in a subshell it would count the
# subshell's children only).
CPU_FILE="$(mktemp)"
trap 'rm -f "$CPU_FILE"' EXIT
cpu_now() {
  times >"$CPU_FILE"
  read -r CPU_U CPU_S < <(awk 'END {
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); printf "%d ", (p[1] * 60 + p[2]) * 100 + 0.5 }; print "" }' "$CPU_FILE")
}

# "== WHAT in N s, processor U s user + S s system ==" since the wall second START and
# cpu_now()'s U0 and S0 (not in a subshell, for the reason above).
took() {
  local what="$1" start="$2" u0="$3" s0="$4"
  cpu_now
  awk -v what="$what" -v w="$((SECONDS - start))" -v u="$((CPU_U - u0))" -v s="$((CPU_S - s0))" \
    'BEGIN { printf "== %s in %d s, processor %.0f s user + %.0f s system ==\n", what, w, u / 100, s / 100 }'
}

run_build() {
  local san="$1" tools="$2" unity="$3"
  shift 3
  local dir="build/${san:-plain}"
  dir="${dir//,/-}"
  local flags=()
  if [ -n "$san" ]; then
    flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  fi
  echo "== build and test: ${san:-no sanitizer} ($dir) =="
  local start=$SECONDS u0 s0
  cpu_now
  u0=$CPU_U s0=$CPU_S
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE="$san" -DDR_TEST_EACH_CASE=OFF -DDR_WERROR=ON \
    -DDR_TEST_UNITY="$unity" -DDR_BUILD_TOOLS="$tools" "${LAUNCHER[@]}" "${flags[@]}" >/dev/null
  # Libraries link downward only (state, storage, record, media and sensors, events, netlink,
  # shell; the network programs on no recorder library).
  scripts/check_layers.py "$dir"
  cmake --build "$dir" -j"$JOBS"
  took built "$start" "$u0" "$s0"
  start=$SECONDS
  cpu_now
  u0=$CPU_U s0=$CPU_S
  # (Past the deadline ctest would take the same time of the next day, and so would a ctest
  # that starts a moment after it: a run that starts within a minute of it runs nothing.)
  if [ -n "${DEADLINE:-}" ] && [ "$(date +%s)" -ge "$((DEADLINE - 60))" ]; then
    echo "== the run's deadline is less than a minute away before the tests of $dir: none run ==" >&2
    exit 1
  fi
  # The bound of a test without its own only catches a hang: a scenario's waits are its checks,
  # and on a busy machine they add up to more than five minutes.
  (cd "$dir" && env TMPDIR="$TEST_TMPDIR" "${CTEST_TZ[@]}" ctest --output-on-failure -j"$JOBS" --timeout 900 "${STOP[@]}" "$@")
  took tested "$start" "$u0" "$s0"
}

if [ "${DR_SANITIZE+set}" = set ]; then
  run_build "$DR_SANITIZE" ON 0
else
  run_build "address,undefined" ON 16
  if [ "${DR_TSAN_SYSTEM:-0}" = 1 ]; then
    run_build "thread" OFF 0
  else
    run_build "thread" OFF 0 -LE system
  fi
fi
