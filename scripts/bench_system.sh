#!/usr/bin/env bash
# The system's benchmark figures on the simulated board (not CI tests), each run once, in the
# plain build (build/plain, RelWithDebInfo, no sanitizer):
#  1. CPU time of each network program per hour of driving next to the recorder's: three board-sim
#     runs of MINUTES of driving at once, net_zlx, net_zlx4 and net_tramo each with its servers
#     (sim/bench_cpu.py);
#  2. the drive-data gzip of the v4 uploads against zlib alone on the same data, a made-up hour of
#     driving and the drive file the recorder wrote in the net_zlx4 run (sim/bench_gzip.py);
#  3. upload throughput of a large recording: net_zlx4's streamed recording upload against the
#     curl command line posting the same bytes to the same loopback server (sim/bench_upload.py).
#   scripts/bench_system.sh [--minutes N] [--mb N] [--only cpu|gzip|upload]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=10
mb=64
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --mb) mb="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    *) echo "usage: scripts/bench_system.sh [--minutes N] [--mb N] [--only cpu|gzip|upload]" >&2; exit 2 ;;
  esac
done
build=build/plain
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDR_SANITIZE= >/dev/null
cmake --build "$build" -j2 --target recorder net_peer net_zlx net_zlx4 net_tramo dr_zlx4_bench >/dev/null
out=$(mktemp -d /tmp/bench_system_XXXXXX)
rc=0

drv=""
if [ -z "$only" ] || [ "$only" = cpu ]; then
  echo "== 1. network programs' CPU per hour of driving ($minutes min of driving each) =="
  python3 sim/bench_cpu.py --recorder "$build/recorder/recorder" --peer "$build/sim/net_peer" \
    --net-zlx "$build/net_zlx/net_zlx" --net-zlx4 "$build/net_zlx4/net_zlx4" \
    --net-tramo "$build/net_tramo/net_tramo" --seconds $((minutes * 60)) --save-drv "$out/drive.drv" || rc=1
  [ -s "$out/drive.drv" ] && drv="$out/drive.drv"
fi
if [ -z "$only" ] || [ "$only" = gzip ]; then
  echo "== 2. drive-data gzip against zlib alone =="
  python3 sim/bench_gzip.py --bench "$build/net_zlx4/dr_zlx4_bench" ${drv:+--drv-file "$drv"} || rc=1
fi
if [ -z "$only" ] || [ "$only" = upload ]; then
  echo "== 3. recording upload against curl ($mb MB) =="
  python3 sim/bench_upload.py --bench "$build/net_zlx4/dr_zlx4_bench" --mb "$mb" || rc=1
fi
rm -rf "$out"
exit $rc
