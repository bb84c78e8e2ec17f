#!/usr/bin/env python3
"""The drive-data gzip of the v4 uploads as a ratio to zlib alone: runs the DriveGzip benchmarks
of dr_zlx4_bench (net_zlx4/bench/zlx4_drive_gzip_bench.cpp) once on the made-up hour of driving
and, with --drv-file, once more on a real drive file, and prints each way of building the gzip
blob against one zlib deflate call on the same bytes: CPU time (the pauses the program makes
between records to leave the processor to the recorder are no work; their wall time is shown
apart) and compressed size.

  bench_gzip.py --bench build/plain/net_zlx4/dr_zlx4_bench [--drv-file HOST_PATH]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

WAYS = [
    ("BM_DriveGzip_Request/1", "upload request from the card file, as net_zlx4 runs (1 us pause a record)"),
    ("BM_DriveGzip_Request/0", "upload request from the card file, without the pauses"),
    ("BM_DriveGzip_Stream", "the gzip stream alone, fed one record at a time"),
]


def run(bench, drv_file):
    env = dict(os.environ)
    env.pop("DR_BENCH_DRV_FILE", None)
    if drv_file:
        env["DR_BENCH_DRV_FILE"] = drv_file
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        # The program's log lines go to its standard output: the figures go to a file.
        # Five repetitions, their medians: the machine may be shared.
        r = subprocess.run([bench, "--benchmark_filter=DriveGzip", "--benchmark_repetitions=5",
                            "--benchmark_report_aggregates_only=true", "--benchmark_out=" + out.name,
                            "--benchmark_out_format=json"], env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("the benchmark failed (%d): %s" % (r.returncode, r.stderr[-2000:]))
        results = {b["run_name"]: b for b in json.load(out)["benchmarks"] if b.get("aggregate_name") == "median"}
    zlib = results["BM_DriveGzip_Zlib"]
    source = results["BM_DriveGzip_Request/1"].get("label", "")
    print("drive data: %s, %.2f MB upload stream" % (source, zlib["raw_bytes"] / 1e6))
    print("  %-72s %8.1f ms CPU %9d bytes" % ("zlib alone: one deflate call (gzip, level 6, memLevel 9)",
                                              zlib["cpu_time"], int(zlib["gz_bytes"])))
    for name, what in WAYS:
        b = results[name]
        wall = " (wall %.1f ms)" % b["real_time"] if b["real_time"] > 1.5 * b["cpu_time"] else ""
        print("  %-72s %8.1f ms CPU %9d bytes  time x%.2f  size x%.3f%s" % (
            what, b["cpu_time"], int(b["gz_bytes"]), b["cpu_time"] / zlib["cpu_time"],
            b["gz_bytes"] / zlib["gz_bytes"], wall))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="dr_zlx4_bench of a plain build")
    ap.add_argument("--drv-file", help="a card drive file the recorder wrote (host path)")
    a = ap.parse_args()
    run(a.bench, None)
    if a.drv_file:
        run(a.bench, a.drv_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
