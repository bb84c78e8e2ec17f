#!/usr/bin/env bash
# Runs the recorder on the simulated board and prints what happened.
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: scripts/run-sim.sh [--keep DIR] [--set NAME=VALUE]... [--net-stub] [scenario]
  scenario     a name of sim/scenarios/ or a scenario file. Without one: the whole system,
               "system/zlx_eth" (the recorder with the real net_zlx and the fleet test server
               behind a relay: what the first boot kept while the link was down reaches the
               server in the second). Every "system/NAME" runs with its servers, relays and
               checks (sim/e2e_system_*_test.py, sim/e2e_kill_net_test.py)
  --net-stub   the recorder's network program is the test stand-in (sim/net_peer), as in the
               board's own scenarios; without a scenario it plays "default"
  --keep DIR   make the run's board root in DIR and leave it there (logs under DIR/sim/);
               DIR must be new or the root of an earlier run, and short (the board's
               sockets live under it)
  --set NAME=VALUE
               a value of the scenario's "let" lines (drive: DRIVE=60 drives a minute)
  -h, --help   this text
Without --keep the root is build/plain/sim-root, replaced on each run (a checkout too deep
for the sockets uses /tmp/dr_sim_<checksum> instead). A system scenario makes its own folder
(root, server logs, mail stores) and removes it after a run that passed; a failed run and
--keep leave it (its path is printed).
TEXT
}

name=""
keep=""
stub=0
sets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --net-stub) stub=1; shift ;;
    --set)
      if [ $# -lt 2 ] || [[ "$2" != *=* ]]; then
        echo "run-sim: --set needs NAME=VALUE" >&2; usage >&2; exit 2
      fi
      sets+=(--set "$2"); shift 2 ;;
    --keep)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "run-sim: --keep needs a folder name" >&2; usage >&2; exit 2
      fi
      keep="$2"; shift 2 ;;
    --keep=*)
      keep="${1#--keep=}"
      if [ -z "$keep" ]; then
        echo "run-sim: --keep needs a folder name" >&2; usage >&2; exit 2
      fi
      shift ;;
    --) shift
      if [ $# -gt 1 ]; then echo "run-sim: one scenario at most" >&2; usage >&2; exit 2; fi
      if [ $# -eq 1 ]; then
        if [ -n "$name" ]; then echo "run-sim: one scenario at most" >&2; usage >&2; exit 2; fi
        name="$1"; shift
      fi ;;
    -*) echo "run-sim: unknown option \"$1\"" >&2; usage >&2; exit 2 ;;
    *)
      if [ -n "$name" ]; then echo "run-sim: one scenario at most (\"$name\", \"$1\")" >&2; usage >&2; exit 2; fi
      name="$1"; shift ;;
  esac
done
if [ -z "$name" ]; then
  if [ $stub = 1 ]; then name=default; else name=system/zlx_eth; fi
fi

# Names given on the command line are the caller's: resolve them before leaving their folder.
if [ -f "$name" ]; then
  name="$(cd "$(dirname "$name")" && pwd)/$(basename "$name")"
fi
if [ -n "$keep" ]; then
  case "$keep" in
    /*) ;;
    *) keep="$PWD/$keep" ;;
  esac
fi

cd "$(dirname "$0")/.."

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

# Socket paths under the root must stay short (a Unix socket name holds at most 107 bytes).
if [ -n "$keep" ]; then
  root="$keep"
  if [ ${#root} -gt 60 ]; then
    echo "run-sim: --keep $root: a path of at most 60 characters, please (the board's sockets live under it)" >&2
    exit 2
  fi
else
  # A checkout too deep for that gets one fixed root in /tmp of its own, replaced on each run
  # like the one in the build folder, so runs do not pile up roots there.
  root="$PWD/build/plain/sim-root"
  if [ ${#root} -gt 60 ]; then
    root="/tmp/dr_sim_$(printf '%s' "$PWD" | cksum | cut -d' ' -f1)"
  fi
fi

scripts/setup.sh
BUILD=build/plain
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE= >/dev/null

# A scenario of sim/scenarios/system/ is the whole system: its driver starts the test servers
# and relays, plays it through board-sim with the real network program and checks what reached
# the servers against the cards.
sysname=""
case "$scenario" in
  */sim/scenarios/system/*.scn|sim/scenarios/system/*.scn) [ $stub = 1 ] || sysname="$(basename "$scenario" .scn)" ;;
esac
if [ -n "$sysname" ]; then
  case "$sysname" in
    zlx4_*) prog=net_zlx4; driver=(sim/e2e_system_zlx4_test.py --scenario "$sysname" --net-zlx4) ;;
    zlx_*) prog=net_zlx; driver=(sim/e2e_system_zlx_test.py --scenario "$sysname" --net-zlx) ;;
    tramo_*) prog=net_tramo; driver=(sim/e2e_system_tramo_test.py --scenario "${sysname#tramo_}" --ffprobe ffprobe --net-tramo) ;;
    kill_*) prog="net_${sysname#kill_}"; driver=(sim/e2e_kill_net_test.py --program "${sysname#kill_}" ${sets[@]+"${sets[@]}"} --net) ;;
    relay_link) prog=""; driver=(sim/net_relay_test.py) ;;
    *) echo "run-sim: no driver for the system scenario \"$sysname\"" >&2; exit 2 ;;
  esac
  if [ ${#sets[@]} -gt 0 ] && [[ "$sysname" != kill_* ]]; then
    echo "run-sim: --set is for the board's own scenarios and the kill_* ones (\"$sysname\" has fixed timings)" >&2
    exit 2
  fi
  if [ -n "$keep" ]; then
    echo "run-sim: a system scenario makes its own folder; --keep leaves it and prints its path" >&2
    export DR_SIM_KEEP=1
  fi
  cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target recorder net_peer ${prog:+"$prog"}
  args=("${driver[@]}")
  [ -n "$prog" ] && args+=("$BUILD/$prog/$prog")
  exec /usr/bin/python3 "${args[@]}" --recorder "$BUILD/recorder/recorder" --peer "$BUILD/sim/net_peer"
fi

cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target recorder net_peer

python3 sim/board_sim.py run --root "$root" --recorder "$BUILD/recorder/recorder" \
  --peer "$BUILD/sim/net_peer" --scenario "$scenario" ${sets[@]+"${sets[@]}"} && status=0 || status=$?
echo "board root: $root"
exit $status
