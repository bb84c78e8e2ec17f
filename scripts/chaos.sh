#!/usr/bin/env bash
# Random whole-system runs on the simulated board: each seed writes a scenario of several boots
# (card faults, pulls, the link, the server, remote commands, ...) ending in a healthy phase, plays
# it with the real network programs and their test servers, and checks what must always hold.
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: scripts/chaos.sh [--seed N | --seeds N | --seed-list A,B,...] [--keep DIR] [--plant NAME] [--print]
  --seed N       play seed N (a failing seed prints its number: this replays it)
  --seeds N      play N seeds from a random start (default: one)
  --seed-list L  play the seeds of the comma-separated list L
  --keep DIR     keep each seed's folder as DIR/seed-N (board root, scenario, servers' logs);
                 a failing seed's folder is always kept (its path is printed)
  --plant NAME   plant a fault that a check must find (ends, crash: the network program killed
                 by SIGSEGV, board: a wait that fails, files, removals, roomy: a logged removal
                 on a card with room, small: a small closed recording removed, ecall: an e-call
                 recording removed, format, clean, recording, delivery, output, early: queued
                 work removed in a chaos boot, lost: queued work dropped unsent, for the
                 delivery check, notice: the fleet server loses an event notice it took, on
                 an insurer-edition fleet seed, and inboot: in a last chaos boot's recovery
                 phase the cards keep nothing written from 8 s after the card is back, as
                 from a recorder that keeps recording off, command: the mail service's reply
                 to its command mail taken away, on a mail seed, firmware: the kept image's
                 lines taken away, on a seed whose host streams the image): the run passes
                 when a check failed
  --print        print the seeds' scenarios, play nothing
  -h, --help     this text
The programs come from build/address-undefined (scripts/test.sh's sanitizer build) when it has
them, else from build/plain (built here, as run-sim.sh does). BUILD=DIR chooses the folder.
TEXT
}

for a in "$@"; do
  case "$a" in -h|--help) usage; exit 0 ;; esac
done
cd "$(dirname "$0")/.."
build="${BUILD:-}"
if [ -z "$build" ]; then
  if [ -x build/address-undefined/recorder/recorder ] && [ -x build/address-undefined/net_zlx/net_zlx ]; then
    build=build/address-undefined
  else
    # Said, not silent: a run without the sanitizers misses what only they report.
    echo "chaos.sh: no sanitizer build in build/address-undefined (recorder, net_zlx); using build/plain," \
      "without sanitizers (BUILD=DIR chooses the folder)" >&2
    scripts/setup.sh
    build=build/plain
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE= >/dev/null
    cmake --build "$build" -j"${JOBS:-$(nproc)}" --target recorder net_peer net_zlx net_zlx4 net_tramo
  fi
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec /usr/bin/python3 sim/chaos.py --recorder "$build/recorder/recorder" --peer "$build/sim/net_peer" \
  --build "$build" "$@"
