#!/usr/bin/env bash
# Power-cut series on the simulated board (not a CI test): the power_cut scenario played at many
# cut points, each a fresh board root (sim/e2e_power_cut_test.py with --cut): the board loses power
# after N bytes written (spread from before recording starts to well into it) or at the K-th write,
# each with its own seed for what the cut does to unsynced data (kept, dropped or torn). Prints one
# line per run and the count of runs that held.
#   scripts/power_cut_series.sh [--runs N] [--jobs J]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=50
jobs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    *) echo "usage: scripts/power_cut_series.sh [--runs N] [--jobs J]" >&2; exit 2 ;;
  esac
done
build=build/plain
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE= >/dev/null
cmake --build "$build" -j3 --target recorder net_peer >/dev/null
logs=$(mktemp -d /tmp/power_cut_series_XXXXXX)
# Cut points: every fifth a write count (the start-up's writes: settings, logs, folders), the
# others a byte count from the start-up to about a minute into recording; seeds differ run to run.
points=()
for i in $(seq 1 "$runs"); do
  seed=$((i * 7919 % 65521))
  if [ $((i % 5)) -eq 0 ]; then
    points+=("$((5 + i * 37 % 100)):$seed")
  else
    points+=("bytes=$((60000 + (i * 104729) % 840000)):$seed")
  fi
done
start=$(date +%s)
printf '%s\n' "${points[@]}" | xargs -P "$jobs" -I{} sh -c '
  cut="$1"; log="$2/$(echo "$cut" | tr "=:" "__").log"
  if python3 sim/e2e_power_cut_test.py --recorder "$3/recorder/recorder" --peer "$3/sim/net_peer" \
       --ffprobe ffprobe --cut "$cut" >"$log" 2>&1; then
    echo "held   $cut: $(grep "^cut " "$log" | head -1)"
  else
    echo "FAILED $cut: $(grep "^FAIL" "$log" | head -1) (log $log)"
  fi' _ {} "$logs" "$build" | tee "$logs/summary.txt"
held=$(grep -c "^held" "$logs/summary.txt" || true)
echo "power-cut series: $runs runs, $held held, $((runs - held)) failed; $(( $(date +%s) - start )) s; logs in $logs"
[ "$held" -eq "$runs" ]
