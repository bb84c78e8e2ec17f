#!/usr/bin/env python3
"""Samples a process's resident set, file descriptors and threads every few seconds until it ends,
for the soak scripts: the process is found by its command name and working folder (board-sim
starts the recorder in its board root) or given by its id.

  soak_sampler.py (--pid PID | --name COMM --cwd DIR) [--every SECONDS] [--csv FILE] [--mark SECONDS...]

Prints one line per --mark (seconds after the first sample): resident set (kB), its peak so far,
descriptors and threads at that time; then the same at the last sample.
"""

import argparse
import os
import sys
import time


def find(name, cwd, wait):
    end = time.monotonic() + wait
    while time.monotonic() < end:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() != name:
                        continue
                if os.path.realpath(os.readlink("/proc/%s/cwd" % pid)) == os.path.realpath(cwd):
                    return int(pid)
            except OSError:
                continue
        time.sleep(0.2)
    return None


def sample(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            st = dict(l.split(":", 1) for l in f if ":" in l)
        if st.get("State", "").strip().startswith("Z"):
            return None
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return int(st["VmRSS"].split()[0]), int(st["VmHWM"].split()[0]), fds, int(st["Threads"])
    except (OSError, KeyError, ValueError):
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int)
    ap.add_argument("--name")
    ap.add_argument("--cwd")
    ap.add_argument("--every", type=float, default=5)
    ap.add_argument("--csv")
    ap.add_argument("--mark", type=float, nargs="*", default=[])
    a = ap.parse_args()
    pid = a.pid or find(a.name, a.cwd, 120)
    if not pid:
        print("sampler: no process %s in %s" % (a.name, a.cwd))
        return 1
    rows = []
    t0 = time.monotonic()
    out = open(a.csv, "w") if a.csv else None
    if out:
        out.write("seconds,rss_kb,peak_rss_kb,fds,threads\n")
    while True:
        s = sample(pid)
        if s is None:
            break
        t = time.monotonic() - t0
        rows.append((t,) + s)
        if out:
            out.write("%.0f,%d,%d,%d,%d\n" % rows[-1])
            out.flush()
        time.sleep(a.every)
    if not rows:
        print("sampler: process %d gave no sample" % pid)
        return 1
    for m in a.mark:
        r = min(rows, key=lambda r: abs(r[0] - m))
        print("at %5.0f s: RSS %d kB (peak %d kB), %d descriptors, %d threads" % r)
    print("at %5.0f s (last): RSS %d kB (peak %d kB), %d descriptors, %d threads" % rows[-1])
    fds = [r[3] for r in rows]
    print("descriptors: first %d, min %d, max %d, last %d; samples %d" % (fds[0], min(fds), max(fds), fds[-1], len(rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
