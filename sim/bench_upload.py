#!/usr/bin/env python3
"""Upload throughput of a large recording: net_zlx4's streamed recording upload (the benchmark
BM_RecordingUpload of dr_zlx4_bench: the window read from the card into 2 MiB units, each an
UploadMdt2 call through the fleet calls' libcurl wrapper) against the curl command line posting
the same bytes (the units one after the other, as that benchmark writes them) to the same
server: sim/bench_sink.py on loopback, which only counts. Prints MB/s (10^6 bytes) of both and
the ratio; each side is the mean of RUNS uploads.

  bench_upload.py --bench build/plain/net_zlx4/dr_zlx4_bench [--mb 64] [--runs 3] [--curl curl]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import zlx4_codec as codec  # noqa: E402

CONTENT_TYPE = "application/zlx4"
VERSION = "5.0"  # the protocol version net_zlx4 announces with its content type


def start_sink(log):
    # An empty command record: the answer the uploader takes as "go on".
    reply = codec.encode(codec.CALLS["/UploadMdt2"][1], {}).hex()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "bench_sink.py"), "--log", log, "--content-type",
                             CONTENT_TYPE, "--reply-hex", reply], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("READY "):
        proc.kill()
        proc.wait()
        raise SystemExit("the sink did not start: %r" % line)
    return proc, int(line.split()[1])


def received(log, since):
    """Requests and body bytes the sink logged after line `since`; the new line count."""
    with open(log) as f:
        lines = f.read().splitlines()
    new = [l.split() for l in lines[since:]]
    return len(new), sum(int(n) for _, n in new), len(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="dr_zlx4_bench of a plain build")
    ap.add_argument("--mb", type=int, default=64, help="size of the recording window (10^6 bytes)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--curl", default="curl")
    a = ap.parse_args()
    top = tempfile.mkdtemp(prefix="dr-bench-upload-")
    log = os.path.join(top, "sink.log")
    open(log, "w").close()
    sink, port = start_sink(log)
    url = "http://127.0.0.1:%d/v4" % port
    dump = os.path.join(top, "units.bin")
    rc = 0
    try:
        env = dict(os.environ, DR_BENCH_UPLOAD_URL=url, DR_BENCH_UPLOAD_DUMP=dump, DR_BENCH_UPLOAD_MB=str(a.mb))
        result = os.path.join(top, "bench.json")
        # The program's log lines go to its standard output: the figures go to a file.
        run = subprocess.run([a.bench, "--benchmark_filter=^BM_Recording(Upload|Units)/", "--benchmark_out=" + result,
                              "--benchmark_out_format=json"], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit("the benchmark failed (%d): %s" % (run.returncode, run.stderr[-2000:]))
        with open(result) as f:
            results = {r["name"].split("/")[0]: r for r in json.load(f)["benchmarks"]}
        b = results["BM_RecordingUpload"]
        build = results["BM_RecordingUnits"]
        if b.get("error_occurred"):
            raise SystemExit("the benchmark failed: %s" % b.get("error_message"))
        ours_s = b["real_time"] / 1000.0  # one upload, milliseconds
        ours_bytes = b["unit_bytes"]
        calls, body_bytes, seen = received(log, 0)
        runs = int(b["iterations"])
        # Every unit reached the server whole: one call each, its body the unit and the record around it.
        if calls != runs * int(b["units"]) or body_bytes < runs * ours_bytes:
            raise SystemExit("the sink counted %d calls, %d bytes for %d runs of %d units, %d bytes" % (
                calls, body_bytes, runs, int(b["units"]), int(ours_bytes)))

        # curl: the same bytes in one POST each run, the file read into memory first
        # (--data-binary), and streamed from the file (-T) as the uploader streams the card.
        size = os.path.getsize(dump)
        curl = {}
        for mode, opts in (("--data-binary", ["--data-binary", "@" + dump]), ("-T", ["-T", dump, "-X", "POST"])):
            times = []
            for _ in range(a.runs):
                out = subprocess.run([a.curl, "-sS", "-o", "/dev/null", "-H", "Content-Type: %s; version=%s" % (
                                      CONTENT_TYPE, VERSION), "-H", "Expect:", "-w", "%{size_upload} %{time_total}"] + opts +
                                     [url + "/UploadMdt2"], capture_output=True, text=True)
                if out.returncode != 0:
                    raise SystemExit("curl failed (%d): %s" % (out.returncode, out.stderr))
                sent, seconds = out.stdout.split()
                if int(float(sent)) != size:
                    raise SystemExit("curl sent %s bytes of %d" % (sent, size))
                times.append(float(seconds))
            n, got, seen = received(log, seen)
            if n != a.runs or got != a.runs * size:
                raise SystemExit("the sink counted %d requests, %d bytes for curl %s" % (n, got, mode))
            curl[mode] = sum(times) / len(times)

        ours = ours_bytes / ours_s / 1e6
        print("recording window: %.1f MB of frames, %d units of up to 2 MiB, %d bytes of unit data" % (
            b["frame_bytes"] / 1e6, int(b["units"]), int(ours_bytes)))
        print("net_zlx4 streamed upload (UploadMdt2, card -> units -> libcurl): %8.1f MB/s  (%d calls, %d body "
              "bytes in %d runs)" % (ours, calls, body_bytes, runs))
        print("  the card side alone (the window read into units, no call):             %8.1f MB/s" % (
            build["unit_bytes"] / (build["real_time"] / 1000.0) / 1e6))
        for mode, seconds in curl.items():
            mbs = size / seconds / 1e6
            print("curl %-13s (one POST of the same %d bytes):     %8.1f MB/s   ratio net_zlx4/curl %.2f" % (
                mode, size, mbs, ours / mbs))
    finally:
        sink.terminate()
        sink.wait()
        shutil.rmtree(top, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
