#!/usr/bin/env python3
"""End to end: a network program killed at a random moment (sim/scenarios/system/kill_*.scn).

The recorder runs on the simulated board with one real network program and its test server; the
scenario kills the program with SIGKILL (kill_net) while it writes its work files, $KILL_AFTER
seconds after a shock the recorder saw, then plays on and boots the board a second time. The
moment comes from a seed, printed first, so a failure can be replayed with --seed.

What must hold afterwards:
  - the recorder logged the end (killed by signal 9) and did not start the program again during
    that boot; the second boot started it once;
  - recording went on: a recording begun after the kill is closed and readable by the tests' own
    reader, as is the one open at the kill;
  - the recordings that were closed at the kill (and those an earlier run left) are byte for byte
    what they were (checksums at the kill, at the end of the first boot and at the end);
  - the work files the program drops at boot-on (those the kill left and two half-written ones
    planted beside them) are gone after the second boot, and none of them was parsed: no log line
    of the second boot names one and the test server decoded every request it got.

Servers: net_zlx and net_zlx4 talk to their fleet test servers (sim/fleet_server.py,
sim/zlx4_server.py), so whole work files left by the kill are uploaded at the second boot and
decoded there. net_tramo gets the SMTP server of its tests; its POP3 server is left unreachable
(a closed loopback port): the kill falls while it queues alert and event mails in its outbox,
which only the SMTP side sends. Its work files are the outbox's: a mail is written under a
temporary name and renamed once whole, so what a kill cuts is the temporary file, dropped at
boot-on; every mail queued whole at the kill must reach the SMTP server at the second boot.

  e2e_kill_net_test.py --recorder PATH --peer PATH --program zlx|zlx4|tramo --net PATH
                       [--seed N] [--set NAME=VALUE ...]
"""

import argparse
import hashlib
import json
import os
import random
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_common import Run, RefusingPort, check_recording, fail, server_requests, start_ready, stop  # noqa: E402
from e2e_zlx_upload_test import INITIALIZE  # noqa: E402  (the fleet server's settings for net_zlx)
from mdt_reader import REC_END, MdtError, read_mdt  # noqa: E402

TRAMO_TESTS = os.path.join(os.path.dirname(HERE), "net_tramo", "tests")

# Per program: its scenario, board-sim's option for the real binary, the window of the kill
# after the shock (seconds; the event's work file is written within it), the work folder on the
# card and the work files the program drops at boot-on (by their ending).
PROGRAMS = {
    "zlx": {"scenario": "kill_zlx.scn", "option": "--net-zlx", "name": "net_zlx", "window": (0.0, 7.0),
            "work": "mnt/mmc0/tmp/work", "dropped": (".tevent", ".drv", ".part")},
    "zlx4": {"scenario": "kill_zlx4.scn", "option": "--net-zlx4", "name": "net_zlx4", "window": (0.0, 7.0),
             "work": "mnt/mmc0/tmp/work", "dropped": (".tevent", ".drv", ".part")},
    "tramo": {"scenario": "kill_tramo.scn", "option": "--net-tramo", "name": "net_tramo", "window": (0.0, 6.0),
              "work": "mnt/mmc0/tmp/outbox", "dropped": (".tmp",)},
}

def start_servers(program, top):
    """The program's test servers; returns (processes, placeholder values, request log)."""
    if program == "zlx":
        log, scn = os.path.join(top, "fleet.log"), os.path.join(top, "fleet.json")
        with open(scn, "w") as f:
            json.dump({"/api/initialize": [{"initialize": INITIALIZE}]}, f)
        proc, port = start_ready([sys.executable, os.path.join(HERE, "fleet_server.py"), "--log", log,
                                  "--scenario", scn], "the fleet test server")
        return [proc], {"@FLEET_URL@": "http://127.0.0.1:%d" % port}, log
    if program == "zlx4":
        log, scn = os.path.join(top, "zlx4.log"), os.path.join(top, "zlx4.json")
        with open(scn, "w") as f:
            json.dump({}, f)
        proc, port = start_ready([sys.executable, os.path.join(HERE, "zlx4_server.py"), "--log", log,
                                  "--scenario", scn], "the v4 fleet test server")
        return [proc], {"@ZLX4_URL@": "http://127.0.0.1:%d" % port}, log
    store = os.path.join(top, "smtp")
    os.makedirs(store)
    proc, port = start_ready(["/usr/bin/python3", os.path.join(TRAMO_TESTS, "smtp_server.py"), "--store", store,
                              "--mode", "plain"], "the SMTP server")
    no_mailbox = RefusingPort()
    return [proc, no_mailbox], {"@SMTP_PORT@": str(port), "@POP3_PORT@": str(no_mailbox.port), "@STORE@": store}, None


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def recordings(base):
    """Recordings under a board root (or a snapshot of its mnt/): relative .mdt paths."""
    out = []
    mnt = os.path.join(base, "mnt")
    for dirpath, _dirs, files in os.walk(mnt):
        rel = os.path.relpath(dirpath, base)
        if "/media/" not in "/" + rel + "/" and not rel.endswith("/ecall"):
            continue
        out += [os.path.join(rel, n) for n in files if n.endswith(".mdt")]
    return sorted(out)


def state(path):
    """closed, open (a recording still being written) or other (not a recording file: the
    sparse stand-ins of an earlier run)."""
    try:
        _, records = read_mdt(path, torn_ok=True)
    except MdtError:
        return "other"
    return "closed" if records and records[-1].rtype == REC_END else "open"


def check_recordings(root, killed, boot1):
    """Closed (and older) recordings untouched across the kill and the second boot; the one open
    at the kill closed by the end of the first boot; recordings begun after the kill closed."""
    at_kill = recordings(killed)
    untouched = 0
    for rel in at_kill:
        st = state(os.path.join(killed, rel))
        if st == "open":
            check_recording(os.path.join(boot1, rel))
            print("open at the kill, closed at the end of the boot: %s" % rel)
            continue
        for ext in (".mdt", ".mdx"):
            before = os.path.join(killed, rel[:-4] + ext)
            if not os.path.exists(before):
                continue
            for where, base in (("the end of the first boot", boot1), ("the end", root)):
                after = os.path.join(base, rel[:-4] + ext)
                if not os.path.exists(after):
                    fail("%s (%s at the kill) is gone at %s" % (rel[:-4] + ext, st, where))
                if sha(after) != sha(before):
                    fail("%s (%s at the kill) changed by %s" % (rel[:-4] + ext, st, where))
        untouched += 1
    if not any(state(os.path.join(killed, r)) == "other" for r in at_kill):
        fail("no recording of the earlier run (prefill) on the card at the kill")
    new = [r for r in recordings(boot1) if r not in at_kill]
    if not new:
        fail("no recording begun after the kill")
    for rel in new:
        check_recording(os.path.join(boot1, rel))
    print("recordings: %d untouched across the kill and the second boot; begun after the kill and closed: %s" % (
        untouched, ", ".join(os.path.basename(r) for r in new)))


def listing(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def check_starts(run):
    """The program started once in each boot; the first boot logged its end and did not start it
    again."""
    for boot in (1, 2):
        out = run.output(boot)
        starts = re.findall(r"network program: (\S+) started", out)
        if len(starts) != 1:
            fail("boot %d started the network program %d times: %r" % (boot, len(starts), starts))
    out = run.output(1)
    end = re.search(r"Network Process check\s+\[Killed by signal 9", out)
    if not end:
        fail("the first boot did not log the network program's end by SIGKILL")
    if "Network Process terminated" not in out[end.end():]:
        fail("no \"Network Process terminated\" after the end")


def check_work_files(conf, run, killed, planted, server_log):
    """Work files the program drops at boot-on are gone and were never parsed; whole ones that
    the server decodes reached it whole."""
    at_kill = listing(os.path.join(killed, conf["work"]))
    print("work files at the kill: %s" % (", ".join(at_kill) or "none"))
    final = listing(run.path("/" + conf["work"]))
    dropped = [n for n in at_kill + planted if n.endswith(conf["dropped"])]
    left = [n for n in dropped if n in final]
    if left:
        fail("work files dropped at boot-on are still there after the second boot: %r" % left)
    out2 = run.output(2)
    # As a name of its own: the card's drive files carry the same time stamp behind a serial.
    named = [n for n in dropped if re.search(r"(?<![\w.])" + re.escape(n), out2)]
    if named:
        fail("the second boot's log names work files it should have dropped unread: %r" % named)
    if server_log and os.path.exists(server_log):
        reqs = server_requests(server_log)
        broken = [(r.get("path"), r.get("error") or r.get("chain_error") or r.get("errors")) for r in reqs
                  if r.get("error") or r.get("chain_error") or r.get("errors")]
        if broken:
            fail("requests the server could not decode: %r" % broken[:5])
        print("server: %d requests, every one decoded (%s)" % (len(reqs), ", ".join(sorted({r["path"] for r in reqs}))))
    print("dropped at boot-on: %s; after the second boot: %s" % (", ".join(dropped) or "none", ", ".join(final) or "none"))
    return at_kill


def check_tramo_mails(store, killed_outbox, planted):
    """Every mail the SMTP server stored is whole (its multipart body ends with the closing
    boundary); each whole mail queued at the kill went out at the second boot (its unique text is
    its Message-ID); a mail file cut by the kill (a temporary name) never went out."""
    names = sorted(n for n in os.listdir(store) if n.endswith(".json")) if os.path.isdir(store) else []
    mails = []
    for n in names:
        with open(os.path.join(store, n)) as f:
            data = json.load(f)["data"]
        m = re.search(r'boundary="([^"]+)"', data)
        if not m or ("--%s--" % m.group(1)) not in data:
            fail("mail %s reached the SMTP server cut short" % n)
        mails.append(data)
    queued = [n for n in killed_outbox if n.endswith(".eml")]
    for n in queued:
        unique = n[5:-4].split("_")[0]
        if not any("<%s@tramo>" % unique in d for d in mails):
            fail("mail %s, queued whole at the kill, was not sent" % n)
    cut = [n for n in killed_outbox + planted if n.endswith(".tmp")]
    if any("cut-by-a-kill" in d for d in mails):
        fail("a mail file cut by a kill was sent")
    print("mails stored by the SMTP server: %d, all whole; queued at the kill and sent: %s; cut by a kill, "
          "never sent: %s" % (len(names), ", ".join(queued) or "none", ", ".join(cut) or "none"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--program", required=True, choices=sorted(PROGRAMS))
    ap.add_argument("--net", required=True, help="the real network program's binary")
    ap.add_argument("--seed", type=int, help="the seed of the kill's moment (printed by every run)")
    ap.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                    help="a value of the scenario's let lines (repeatable; KILL_AFTER overrides the seed's)")
    a = ap.parse_args()
    conf = PROGRAMS[a.program]
    seed = a.seed if a.seed is not None else int(time.time() * 1000) % 1000000
    kill_after = round(random.Random(seed).uniform(*conf["window"]), 1)
    print("seed %d: %s killed %.1f s after the shock (replay: --seed %d)" % (seed, conf["name"], kill_after, seed))
    sys.stdout.flush()

    run = Run("dr-e2e-kill-%s-" % a.program)
    root = run.root
    procs = []
    try:
        procs, values, server_log = start_servers(a.program, run.top)
        values["@WORK@"] = os.path.join(root, conf["work"])
        with open(os.path.join(HERE, "scenarios", "system", conf["scenario"])) as f:
            text = f.read()
        for k, v in values.items():
            text = text.replace(k, v)
        scn = os.path.join(run.top, conf["scenario"])
        with open(scn, "w") as f:
            f.write(text)
        run.play(a, scn, sets=["KILL_AFTER=%.1f" % kill_after] + a.set, extra=[conf["option"], a.net])
        killed = os.path.join(root, "sim/snapshot/killed")
        boot1 = os.path.join(root, "sim/snapshot/boot1")
        check_starts(run)
        check_recordings(root, killed, boot1)
        planted = [m.group(1) for m in re.finditer(r"^host_file \S*/(\S+)", text, re.M)]
        at_kill = check_work_files(conf, run, killed, planted, server_log)
        if a.program == "tramo":
            check_tramo_mails(values["@STORE@"], at_kill, planted)
    finally:
        for p in procs:
            stop(p)
    print("seed %d" % seed)
    run.done()


if __name__ == "__main__":
    main()
