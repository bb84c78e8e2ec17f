#!/bin/sh
# Builds the NMEA and UBX libFuzzer targets with clang and runs each for SECONDS over a copy of
# its corpus (new findings stay in OUT_DIR, not in the committed corpus).
#   run_fuzz.sh OUT_DIR [SECONDS]     (CI runs 10 s each; run longer on demand)
set -eu
out=$1
secs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
cxx=${CLANGXX:-clang++}
mkdir -p "$out"
for t in nmea ubx; do
  extra=
  [ "$t" = nmea ] && extra="$src/recorder/sensors/nmea_gps_info.cpp"
  "$cxx" -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DDR_FUZZ_ENTRY \
    -I"$src/recorder/sensors" -I"$src/app/include" \
    "$here/${t}_fuzz.cpp" "$src/recorder/sensors/$t.cpp" $extra -o "$out/${t}_fuzz"
  rm -rf "$out/corpus_$t"
  mkdir -p "$out/corpus_$t"
  cp "$here/corpus/$t/"* "$out/corpus_$t/"
  # The parsers' own lines go to standard output; libFuzzer reports on standard error.
  rc=0
  "$out/${t}_fuzz" -max_total_time="$secs" -max_len=2048 -print_final_stats=1 "$out/corpus_$t" \
    >/dev/null 2>"$out/$t.log" || rc=$?
  tail -8 "$out/$t.log"
  if [ "$rc" -ne 0 ]; then
    echo "$t fuzz target failed ($rc); the reproducer is in $out"
    exit 1
  fi
done
