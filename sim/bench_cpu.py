#!/usr/bin/env python3
"""CPU time of each network program per hour of driving, next to the recorder's in the same run.

Plays sim/scenarios/bench/cpu_{zlx,zlx4,tramo}.scn on the simulated board, each with its real
network program and its servers (the fleet test server, the v4 test server, the SMTP server with
Dovecot's POP3 server and the modem peer), all three at once by default. While a run goes on,
every process of the recorder's session is sampled from /proc/<pid>/stat (utime + stime, its own
threads included, its children not) until it ends; each process counts once. The figures are
the recorder's and the network program's CPU seconds over the recorder's lifetime, scaled to one
hour; what the other processes of the session used (the board's stand-in programs, Python
scripts here) is shown apart.

  bench_cpu.py --recorder PATH --peer PATH --net-zlx PATH --net-zlx4 PATH --net-tramo PATH
               [--seconds 600] [--only zlx|zlx4|tramo ...] [--keep] [--save-drv FILE]

--save-drv copies the largest drive file the recorder wrote on the card in the net_zlx4 run (a
real drive stream for sim/bench_gzip.py).
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_common import start_ready, stop  # noqa: E402
from run_report import json_lines  # noqa: E402
from mail_servers import Dovecot, start_smtp  # noqa: E402
from e2e_zlx_upload_test import INITIALIZE  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
NET_PROGRAMS = {"net_zlx", "net_zlx4", "net_tramo"}
PROGRAMS = ("zlx", "zlx4", "tramo")


def stat(pid):
    """(comm, state, ppid, session, own CPU seconds, reaped children's CPU seconds) or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            raw = f.read()
    except OSError:
        return None
    comm = raw[raw.index("(") + 1:raw.rindex(")")]
    f = raw[raw.rindex(")") + 2:].split()
    return (comm, f[0], int(f[1]), int(f[3]), (int(f[11]) + int(f[12])) / TICK,
            (int(f[13]) + int(f[14])) / TICK)


def find_recorder(root, deadline):
    while time.monotonic() < deadline:
        for p in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.path.realpath(os.readlink("/proc/%s/cwd" % p)) != os.path.realpath(root):
                    continue
            except OSError:
                continue
            s = stat(int(p))
            if s and s[0] == "recorder":
                return int(p)
        time.sleep(0.1)
    return None


class Sampler(threading.Thread):
    """Samples the recorder's session every `every` seconds until the recorder has ended."""

    def __init__(self, root, every=0.25):
        super().__init__(daemon=True)
        self.root = root
        self.every = every
        self.last = {}  # pid: (comm, own CPU seconds)
        self.recorder = None
        self.started = self.ended = None

    def run(self):
        self.recorder = find_recorder(self.root, time.monotonic() + 120)
        if not self.recorder:
            return
        self.started = time.monotonic()
        while True:
            rec = stat(self.recorder)
            if rec is None:
                break
            for p in filter(str.isdigit, os.listdir("/proc")):
                s = stat(int(p))
                # The recorder leads its own session: the network programs it forks stay in it.
                if s and s[3] == self.recorder:
                    self.last[int(p)] = (s[0], s[4])
            if rec[1] == "Z":  # ended, not yet collected: its figures are final
                break
            time.sleep(self.every)
        self.ended = time.monotonic()

    def figures(self):
        rec = self.last.get(self.recorder, ("recorder", 0.0))[1]
        net = sum(c for p, (comm, c) in self.last.items() if comm in NET_PROGRAMS)
        net_pids = sorted(p for p, (comm, _) in self.last.items() if comm in NET_PROGRAMS)
        other = sum(c for p, (comm, c) in self.last.items() if p != self.recorder and comm not in NET_PROGRAMS)
        return rec, net, len(net_pids), other, (self.ended or time.monotonic()) - (self.started or 0)


def fill(name, top, values):
    with open(os.path.join(HERE, "scenarios", "bench", name), encoding="utf-8") as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace("@%s@" % k, v)
    path = os.path.join(top, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def start_fleet(top):
    """The fleet test server with the upload test's settings, but an interval pass every 5
    minutes (its 15 would bring none in a 10-minute run)."""
    log = os.path.join(top, "fleet.log")
    scenario = os.path.join(top, "fleet_scenario.json")
    init = json.loads(json.dumps(INITIALIZE))
    init["config"]["interval"] = 5
    with open(scenario, "w") as f:
        json.dump({"/api/initialize": [{"initialize": init}]}, f)
    return start_ready([sys.executable, os.path.join(HERE, "fleet_server.py"), "--log", log, "--scenario", scenario],
                       "the fleet test server")


def start_zlx4(top):
    log = os.path.join(top, "zlx4.log")
    scenario = os.path.join(top, "zlx4_scenario.json")
    with open(scenario, "w") as f:
        json.dump({}, f)
    return start_ready([sys.executable, os.path.join(HERE, "zlx4_server.py"), "--log", log, "--scenario", scenario],
                       "the v4 test server")


def prepare(kind, top, a):
    """Starts the servers of one run; returns (scenario, board-sim options, server processes)."""
    if kind == "zlx":
        proc, port = start_fleet(top)
        scn = fill("cpu_zlx.scn", top, {"FLEET_URL": "http://127.0.0.1:%d" % port})
        return scn, ["--net-zlx", a.net_zlx], [proc]
    if kind == "zlx4":
        proc, port = start_zlx4(top)
        scn = fill("cpu_zlx4.scn", top, {"ZLX4_URL": "http://127.0.0.1:%d" % port})
        return scn, ["--net-zlx4", a.net_zlx4], [proc]
    smtp, smtp_port = start_smtp(os.path.join(top, "smtp"))
    dovecot = Dovecot(top).start()
    scn = fill("cpu_tramo.scn", top, {"SMTP_PORT": str(smtp_port), "POP3_PORT": str(dovecot.port)})
    return scn, ["--net-tramo", a.net_tramo], [smtp, dovecot.proc]


def activity(kind, top):
    """What the network program did with its servers in the run, in one line."""
    if kind in ("zlx", "zlx4"):
        reqs = json_lines(os.path.join(top, "fleet.log" if kind == "zlx" else "zlx4.log"))
        calls = {}
        for r in reqs:
            calls[r.get("path")] = calls.get(r.get("path"), 0) + 1
        return "server calls: %s" % (", ".join("%s x%d" % (p, n) for p, n in sorted(calls.items())) or "none")
    logins = 0
    log = os.path.join(top, "dovecot", "log", "dovecot.log")
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as f:
            logins = sum(1 for l in f if "pop3-login: Info: Login:" in l)
    store = os.path.join(top, "smtp")
    mails = len([n for n in os.listdir(store) if n.endswith(".json")]) if os.path.isdir(store) else 0
    return "POP3 logins: %d, mails sent: %d" % (logins, mails)


def play(kind, a, results):
    top = tempfile.mkdtemp(prefix="dr-bench-cpu-%s-" % kind)
    servers = []
    try:
        scn, opts, servers = prepare(kind, top, a)
        root = os.path.join(top, "root")
        sampler = Sampler(root)
        sampler.start()
        with open(os.path.join(top, "board_sim.out"), "w") as out:
            run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder",
                                  a.recorder, "--peer", a.peer, "--scenario", scn, "--root", root, "--keep",
                                  "--set", "DRIVE=%d" % a.seconds] + opts, stdout=out, stderr=subprocess.STDOUT)
        sampler.join(30)
        with open(os.path.join(top, "board_sim.out"), encoding="utf-8", errors="replace") as f:
            summary = f.read()
        m = re.search(r"CPU ([0-9.]+) s", summary)
        if kind == "zlx4" and a.save_drv:
            drives = glob.glob(os.path.join(root, "mnt/mmc0/driving/*.drv"))
            if drives:
                shutil.copyfile(max(drives, key=os.path.getsize), a.save_drv)
        results[kind] = {"figures": sampler.figures(), "status": run.returncode, "top": top,
                         "activity": activity(kind, top),
                         "board_sim_cpu": float(m.group(1)) if m else None}
    finally:
        for s in servers:
            stop(s)
        if not a.keep and kind in results and results[kind]["status"] == 0:
            shutil.rmtree(top, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--net-zlx", required=True)
    ap.add_argument("--net-zlx4", required=True)
    ap.add_argument("--net-tramo", required=True)
    ap.add_argument("--seconds", type=int, default=600, help="seconds of driving in each run")
    ap.add_argument("--only", nargs="*", choices=PROGRAMS, default=list(PROGRAMS))
    ap.add_argument("--keep", action="store_true", help="keep every run's folder")
    ap.add_argument("--save-drv", help="where to copy the net_zlx4 run's largest card drive file")
    a = ap.parse_args()
    results = {}
    threads = [threading.Thread(target=play, args=(k, a, results)) for k in a.only]
    print("== CPU per hour of driving: %s, %d s of driving each, at once ==" % (", ".join(a.only), a.seconds),
          flush=True)
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rc = 0
    print("%-10s %9s %12s %12s %12s %12s  %s" % ("program", "lifetime", "recorder s", "network s",
                                                 "recorder/h", "network/h", "other s (stand-ins)"))
    for kind in a.only:
        r = results.get(kind)
        if not r:
            print("%-10s no result" % ("net_" + kind))
            rc = 1
            continue
        rec, net, pids, other, life = r["figures"]
        scale = 3600.0 / life if life > 0 else 0.0
        print("%-10s %8.0fs %12.1f %12.1f %12.1f %12.1f  %.1f" % (
            "net_" + kind, life, rec, net, rec * scale, net * scale, other))
        notes = [r["activity"]]
        if pids != 1:
            notes.append("%d network program processes" % pids)
        if r["board_sim_cpu"] is not None:
            notes.append("board-sim's own count of the recorder: %.1f s" % r["board_sim_cpu"])
        if r["status"] != 0:
            notes.append("board-sim run FAILED (%d), kept: %s" % (r["status"], r["top"]))
            rc = 1
        if net == 0:
            notes.append("the network program was never seen")
            rc = 1
        print("           " + "; ".join(notes))
    print("(CPU seconds are utime+stime of the process's own threads; per hour = scaled by 3600 / the "
          "recorder's lifetime)")
    return rc


if __name__ == "__main__":
    sys.exit(main())
