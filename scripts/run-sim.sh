#!/usr/bin/env bash
# Runs the recorder on the simulated board and prints what happened.
set -euo pipefail

usage() {
  cat <<'TEXT'
usage: scripts/run-sim.sh [--keep DIR] [--set NAME=VALUE]... [scenario]
  scenario     a name of sim/scenarios/ (default: "default") or a scenario file
  --keep DIR   make the run's board root in DIR and leave it there (logs under DIR/sim/);
               DIR must be new or the root of an earlier run, and short (the board's
               sockets live under it)
  --set NAME=VALUE
               a value of the scenario's "let" lines (drive: DRIVE=60 drives a minute)
  -h, --help   this text
Without --keep the root is build/plain/sim-root, replaced on each run (a checkout too deep
for the sockets uses /tmp/dr_sim_<checksum> instead).
TEXT
}

name=""
keep=""
sets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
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
name="${name:-default}"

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
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target recorder net_peer

python3 sim/board_sim.py run --root "$root" --recorder "$BUILD/recorder/recorder" \
  --peer "$BUILD/sim/net_peer" --scenario "$scenario" ${sets[@]+"${sets[@]}"} && status=0 || status=$?
echo "board root: $root"
exit $status
