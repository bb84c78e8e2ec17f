#!/usr/bin/env bash
# Product mutants against the random whole-system runs (sim/mutant_run.py, the catalogue in
# sim/mutants/): each mutant's copy of the source is built with the sanitizers through the
# compiler cache, outside this clone, and the seeds that reach its state are played with this
# clone's checks. A table says which check killed each mutant; a survivor is a hole in the checks.
#   scripts/mutants.sh                 every mutant
#   scripts/mutants.sh NAME ...        those named
#   scripts/mutants.sh --list          each mutant, its promise and its seeds
#   scripts/mutants.sh --check         only whether every diff still applies
#   scripts/mutants.sh --baseline ...  the same seeds on an unmutated copy too
# JOBS (default 3) bounds the compiler jobs, MUTANT_SEEDS_AT_ONCE (default 4) the seeds played at
# once, MUTANT_WORK (default /dev/shm/dr-mutants) is where the copies and the seeds' folders go.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 sim/mutant_run.py "$@"
