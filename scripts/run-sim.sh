#!/usr/bin/env bash
# Runs the recorder on the simulated board and prints what happened.
#   scripts/run-sim.sh [scenario]     a name of sim/scenarios/ (default: "default") or a file
# The board root is left in build/plain/sim-root for a look afterwards (logs under sim/); a
# checkout whose path is too long for the board's sockets uses /tmp/dr_sim_<checksum> instead.
set -euo pipefail
cd "$(dirname "$0")/.."

name="${1:-default}"
if [ -f "$name" ]; then
  scenario="$name"
elif [ -f "sim/scenarios/$name" ]; then
  scenario="sim/scenarios/$name"
elif [ -f "sim/scenarios/$name.scn" ]; then
  scenario="sim/scenarios/$name.scn"
else
  echo "run-sim: no scenario \"$name\"; there are:" >&2
  ls sim/scenarios >&2
  exit 2
fi

scripts/setup.sh
BUILD=build/plain
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE= >/dev/null
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target recorder net_peer

# Socket paths under the root must stay short (a Unix socket name holds at most 107 bytes).
# A checkout too deep for that gets one fixed root in /tmp of its own, replaced on each run
# like the one in the build folder, so runs do not pile up roots there.
root="$PWD/$BUILD/sim-root"
if [ ${#root} -gt 60 ]; then
  root="/tmp/dr_sim_$(printf '%s' "$PWD" | cksum | cut -d' ' -f1)"
fi

exec python3 sim/board_sim.py run --root "$root" --recorder "$BUILD/recorder/recorder" \
  --peer "$BUILD/sim/net_peer" --scenario "$scenario"
