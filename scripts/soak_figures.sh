#!/usr/bin/env bash
# Soak figures on the simulated board (not a CI test), in the plain build:
#  1. the overwrite soak (scripts/soak_overwrite.sh's program: the delete thread against a stream
#     writer on a pre-filled card) for MINUTES of stream time, run fast, its resident set sampled;
#  2. the whole recorder on the pre-filled card of sim/scenarios/card_full.scn for MINUTES of real
#     time: resident set at 10 minutes and at the end, descriptors over the run, watchdog trips
#     (watchdog records in system.log, "watchdog" shutdown lines), CPU per minute of recording.
#   scripts/soak_figures.sh [--minutes N] [--only overwrite|recorder]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=30
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    *) echo "usage: scripts/soak_figures.sh [--minutes N] [--only overwrite|recorder]" >&2; exit 2 ;;
  esac
done
build=build/plain
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE= >/dev/null
cmake --build "$build" -j3 --target recorder net_peer overwrite_soak >/dev/null
out=$(mktemp -d /tmp/soak_figures_XXXXXX)
rc=0
parent=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && parent=/dev/shm

if [ "$only" != "recorder" ]; then
  speed=30
  echo "== overwrite soak: $minutes min of stream time at ${speed}x =="
  "$build/sim/overwrite_soak" --root-parent "$parent" --minutes "$minutes" --speed "$speed" \
    >"$out/overwrite.out" 2>"$out/overwrite.log" &
  soak=$!
  echo "(times are wall seconds: stream time runs ${speed}x; the mark is stream minute 10)"
  python3 sim/soak_sampler.py --pid "$soak" --every 1 --csv "$out/overwrite.csv" --mark $((600 / speed))
  wait "$soak" || rc=1
  tail -n 5 "$out/overwrite.out"
fi

if [ "$only" != "overwrite" ]; then
  root="$parent/dr_soak_root_$$"
  echo "== recorder soak: $minutes min on the pre-filled card (root $root) =="
  python3 sim/board_sim.py run --root "$root" --recorder "$build/recorder/recorder" --peer "$build/sim/net_peer" \
    --scenario sim/scenarios/card_full.scn --set RECORD=$((minutes * 60)) >"$out/recorder.out" 2>"$out/recorder.err" &
  sim=$!
  python3 sim/soak_sampler.py --name recorder --cwd "$root" --every 10 --csv "$out/recorder.csv" --mark 600 || rc=1
  wait "$sim" || rc=1
  grep -E "^(boots|measured|recordings|expectations|FAILED)" "$out/recorder.out" || true
  trips=$(grep -c -i "write log : watchdog\|watchdog shutdown" "$root/sim/recorder.log" || true)
  wdrec=$(python3 -c "
import sys; sys.path.insert(0, 'sim')
from mdt_reader import read_log_records
print(sum(1 for _, t, _ in read_log_records('$root/mnt/mmc0/log/system.log') if t == 17))")
  echo "watchdog: $trips trip lines in the output, $wdrec watchdog records in system.log"
  [ "$trips" -eq 0 ] && [ "$wdrec" -eq 0 ] || rc=1
  rm -rf "$root"
fi
echo "soak figures: logs and samples in $out"
exit $rc
