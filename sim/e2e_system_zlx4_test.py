#!/usr/bin/env python3
"""The v4 fleet client on the whole system: the recorder with the real net_zlx4 and the v4 test
server (sim/zlx4_server.py) behind a relay that the scenario cuts and restores, on the simulated
board (sim/scenarios/system/zlx4_*.scn). The server's request log is checked against what the
card and net_zlx4's work folder hold:
  - store and forward: every drive batch net_zlx4 cut (its log names them) went up once, with the
    seconds the card's drive file holds (the newest may still wait in the work folder), and its stop
    cut none (the next start would remove it unsent: those seconds stay in the card's drive files);
    the shock's event clip and notice went up once, after the link came back;
  - a call is sent again only after a failed attempt (the link was cut or the server dropped it),
    and what was accepted is never sent again;
  - no call the server could not decode.

  e2e_system_zlx4_test.py --recorder PATH --peer PATH --net-zlx4 PATH [--scenario NAME]
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_common import start_ready, stop  # noqa: E402
from e2e_zlx4_test import epoch, fail, off_card, requests, upload_times, write_json  # noqa: E402
from mdt_reader import read_drv_times  # noqa: E402

# Drive batches every minute, live track every 5 s, a failed call retried after 10 s, ten failures
# before a health check (the link stays down for up to about 100 s), health checks a minute apart.
NORMAL = {"netconfig": {"drv_interval": 60, "live_track_interval": 5, "network_timeout": 60, "retry_count": 10,
                        "health_interval": 10, "health_retry_interval": 60}}
SHOCK, ECALL = 0x40, 0x80
NOTICE = re.compile(r"NetEventNotify info\(\w+\) type\((\w+)\)")
FLUSHED = re.compile(r"FlushNotifyEvent, \w+\(\w+\)")
BATCH_MADE = re.compile(r"Live drv data create /tmp/network/work/(\d{8}_\d{6}\.drv)")


def check_event(reqs, out, card, left, once):
    """The shock's clip and the e-call notices; returns how many were sent again."""
    # The shock: its clip, after the link came back.
    events = [r for r in reqs if r["path"] == "/UploadEvent"]
    resent = once("event clip", "", events)
    ev = events[-1]["decoded"]
    if not ev["event_flags"] & SHOCK or epoch(ev["event_time"]) not in card or not ev["images"]:
        fail("event upload: flags %#x, time %d, %d pictures" % (ev["event_flags"], epoch(ev["event_time"]),
                                                                 len(ev["images"])))
    if any(n.endswith(".event") for n in left):
        fail("event clips left in the work folder: %r" % left)
    # E-call notices (only those are sent): each went up once, after the failed attempts; a flush
    # drops only ordinary notices, so none is lost unless net_zlx4 logged dropping its queue.
    ecalls = [int(t, 16) for t in NOTICE.findall(out) if int(t, 16) & ECALL]
    flushed = FLUSHED.findall(out)
    notices = {}
    for r in reqs:
        if r["path"] == "/UploadNotify":
            notices.setdefault(epoch(r["decoded"]["notify_time"]), []).append(r)
    for when, entries in notices.items():
        resent += once("e-call notice", when, entries)
    if len(notices) > len(ecalls) or (len(notices) < len(ecalls) and not flushed):
        fail("%d e-call notices uploaded, %d handed to net_zlx4, none dropped in its log" % (
            len(notices), len(ecalls)))
    print("event clip: shock at %d, %d pictures; e-call notices: %d handed over, %d uploaded%s" % (
        epoch(ev["event_time"]), len(ev["images"]), len(ecalls), len(notices),
        "; dropped: " + ", ".join(flushed) if flushed else ""))
    return resent



def check(root, reqs, out, health=False):
    """health: the scenario whose e-call notice is queued in health-check mode and kept (no batches,
    no command there); otherwise the store-and-forward scenario."""
    bad = [(r["path"], r.get("errors")) for r in reqs if r.get("errors")]
    if bad:
        fail("requests the server could not decode: %r" % bad)
    if not reqs or reqs[0]["path"] != "/Initialize" or sum(r["path"] == "/Initialize" for r in reqs) != 1:
        fail("calls begin with %r, expected one Initialize first" % [r["path"] for r in reqs[:3]])
    ok = lambda r: r["status"] == 200 and not r.get("dropped")

    # Each upload accepted once; any earlier attempt of the same upload failed.
    def once(what, key, entries):
        accepted = [i for i, r in enumerate(entries) if ok(r)]
        if len(accepted) != 1 or accepted[0] != len(entries) - 1:
            fail("%s %s: attempts answered %r, expected failures then one accepted" % (
                what, key, [(r["status"], bool(r.get("dropped"))) for r in entries]))
        return len(entries) - 1

    card = {}
    for p in glob.glob(os.path.join(root, "mnt/mmc0/driving/*.drv")):
        card.update((t, os.path.basename(p)) for t in read_drv_times(p))
    made = BATCH_MADE.findall(out)
    work = os.path.join(root, "mnt/mmc0/tmp/work")
    left = sorted(os.listdir(work)) if os.path.isdir(work) else []
    resent = check_event(reqs, out, card, left, once)
    if health:
        if FLUSHED.findall(out) or not any(r["path"] == "/UploadNotify" and ok(r) for r in reqs):
            fail("the e-call notice queued in health-check mode was not kept and sent once the server answered")
        return
    if not made:
        fail("net_zlx4 cut no drive batch at its interval")
    uploads = {}
    for r in reqs:
        if r["path"] == "/UploadDriveData":
            uploads.setdefault(r["decoded"]["file_name"], []).append(r)
    # The newest may still wait in the work folder, cut at its interval right before the end.
    last_waits = made and made[-1] not in uploads and made[-1] in left
    for name in made[:-1] if last_waits else made:
        if name not in uploads:
            fail("drive batch %s (kept while the server was out of reach) never uploaded; server got %r" % (
                name, sorted(uploads)))
        resent += once("drive batch", name, uploads[name])
        times = upload_times(uploads[name][-1])
        if not times or off_card(times, card, name == made[0]):
            fail("drive batch %s: seconds %r..%r not on the card (of them %r)" % (
                name, times[:1], times[-1:], off_card(times, card, name == made[0])[:3]))
        if name in left:
            fail("drive batch %s uploaded but still in the work folder" % name)
    if any(f.endswith(".drv") and f not in made[-1:] for f in left):
        fail("drive batches left in the work folder (the stop cuts none): %r" % left)
    extra = set(uploads) - set(made)
    if extra:
        fail("drive uploads of files net_zlx4 never cut: %r" % sorted(extra))

    # The snapshot command: dropped, then accepted; carried out once.
    snaps = [r for r in reqs if r["path"] == "/UploadSnapshot"]
    if [(r["status"], bool(r.get("dropped"))) for r in snaps] != [(200, True), (200, False)]:
        fail("snapshot uploads answered %r" % [(r["status"], bool(r.get("dropped"))) for r in snaps])
    if any(r["decoded"]["cmdSeq"] != 21 for r in snaps) or not snaps[-1]["decoded"]["images"]:
        fail("snapshot uploads not of the command's sequence or without pictures")
    sent = [r["command_sent"]["seq"] for r in reqs if r.get("command_sent")]
    if sent != [21]:
        fail("commands handed out %r, expected the snapshot once" % sent)
    failed = re.findall(r"curl result = (\d+)", out)
    failed = [c for c in failed if c != "0"]
    if "28" not in failed:
        fail("no call ran into its time-out while the server was out of reach: curl results %r" % failed)
    print("store and forward: batches %s uploaded after the link came back (%s left for the next drive), "
          "the shock's clip and e-call notice; %d failed calls (curl results %s), the server "
          "saw %d of them sent again" % (", ".join(made[:-1]), made[-1], len(failed),
                                          ", ".join(sorted(set(failed))), resent + 1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--net-zlx4", required=True)
    ap.add_argument("--scenario", default="zlx4_ethernet")
    args = ap.parse_args()
    top = tempfile.mkdtemp(prefix="dr-e2e-sys-zlx4-")
    scenario = os.path.join(top, "zlx4_scenario.json")
    log = os.path.join(top, "zlx4.log")
    write_json(scenario, NORMAL)
    server, port = start_ready([sys.executable, os.path.join(HERE, "zlx4_server.py"), "--log", log, "--scenario",
                                scenario], "the v4 test server")
    root = os.path.join(top, "root")
    try:
        run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", args.recorder,
                              "--peer", args.peer, "--net-zlx4", args.net_zlx4, "--scenario",
                              os.path.join(HERE, "scenarios", "system", args.scenario + ".scn"), "--root", root,
                              "--keep", "--quiet", "--relay", "zlx4=%d" % port, "--server-log", "zlx4=" + log,
                              "--set", "ZLX4_JSON=" + scenario, "--set", "ZLX4_LOG=" + log])
        reqs = requests(log)
        if run.returncode != 0:
            fail("the run failed (%d)" % run.returncode)
        with open(os.path.join(root, "sim/recorder.log"), encoding="utf-8", errors="replace") as f:
            check(root, reqs, f.read(), health=args.scenario.endswith("health"))
    finally:
        stop(server)
    if not os.environ.get("DR_SIM_KEEP"):
        shutil.rmtree(top)
    print("ok")


if __name__ == "__main__":
    main()
