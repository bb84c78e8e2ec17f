"""A run: the seed's servers, board-sim playing its scenario with the sampler looking, the checks."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import chaos_mail
from e2e_common import make_test_ca, read_text, start_ready, stop

from .checks import CHECKS
from .evidence import Evidence, HERE
from .plan import ALL_MODELS, CA_BUNDLE, FIRMWARE_NAME, FLEET_INIT, Plan, ZLX4_NETCONFIG, firmware_image, generate
from .plants import plant_evidence
from .recovery import recovery_verdict
from .sampler import Sampler


TRAMO_TESTS = os.path.join(os.path.dirname(HERE), "net_tramo", "tests")


def start_server(service, top, notices=None, tls=False):
    """The service's test server: (process, relay name, its port, board-sim's --server-log). With
    TLS, over HTTPS with TOP's test CA's certificate."""
    cert = ["--cert", os.path.join(top, "server.crt"), "--key", os.path.join(top, "server.key")] if tls else []
    if service in ("vosk", "velmor"):
        log, scn = os.path.join(top, "fleet.log"), os.path.join(top, "fleet.json")
        with open(scn, "w") as f:
            json.dump({"phase": "normal", "/api/initialize": [{"initialize": FLEET_INIT}]}, f)
        proc, port = start_ready([sys.executable, os.path.join(HERE, "fleet_server.py"), "--log", log, "--scenario",
                                  scn] + (["--notices"] if notices else []) + cert, "the fleet test server")
        return proc, "fleet", port, "fleet=" + log, log
    if service == "zlx4":
        log, scn = os.path.join(top, "zlx4.log"), os.path.join(top, "zlx4.json")
        with open(scn, "w") as f:
            json.dump({"netconfig": ZLX4_NETCONFIG}, f)
        proc, port = start_ready([sys.executable, os.path.join(HERE, "zlx4_server.py"), "--log", log, "--scenario",
                                  scn] + cert, "the v4 fleet test server")
        return proc, "zlx4", port, "zlx4=" + log, log
    store = os.path.join(top, "smtp")
    os.makedirs(store)
    proc, port = start_ready(["/usr/bin/python3", os.path.join(TRAMO_TESTS, "smtp_server.py"), "--store", store,
                              "--mode", "plain", "--control", os.path.join(top, chaos_mail.SMTP_CONTROL)],
                             "the SMTP server")
    return proc, "smtp", port, "smtp=" + store, None


NET_OPTION = {"vosk": ("--net-zlx", "net_zlx"), "velmor": ("--net-zlx", "net_zlx"),
              "zlx4": ("--net-zlx4", "net_zlx4"), "tramo": ("--net-tramo", "net_tramo")}


def play(args, seed):
    plan = generate(seed, args.plant)
    if args.plant == "delivery" and plan.service != "none":
        # The server out of reach for the whole healthy phase: what waits stays on the card.
        i = next(i for i, (text, _, _) in enumerate(plan.lines) if text.endswith("healthy.mark healthy"))
        plan.lines.insert(i - 1, ("link down", plan.boot, None))
    if args.plant == "board":
        # A wait that fails in the first boot, with the recorder running on.
        i = next(i for i, (text, _, _) in enumerate(plan.lines) if text.startswith("wait_log "))
        plan.lines.insert(i + 1, ("wait_log 3 a line the recorder never prints (planted)", 1, None))
    if args.plant == "early" and plan.service != "none":
        # The link down through the first boot, so that its events wait on the card (the sampler
        # removes each it sees there).
        i = next(i for i, (text, _, _) in enumerate(plan.lines) if text.startswith("wait_log "))
        plan.lines.insert(i, ("link down", 1, None))
    if args.plant == "lost" and plan.service != "none":
        # The work dropped unsent (the sampler removes each queued file it sees in the healthy
        # phase): the link down for its first half minute, with a panic key's event, so that
        # work waits to be dropped before it could go up.
        i = next(i for i, (text, _, _) in enumerate(plan.lines) if text.endswith("healthy.mark healthy"))
        plan.lines[i:i + 1] = [("link down", plan.boot, None), plan.lines[i], ("key record", plan.boot, None),
                               ("run 30", plan.boot, None), ("link up", plan.boot, None)]
    if args.print:
        print(plan.text())
        return True
    if args.keep:
        top = os.path.join(os.path.abspath(args.keep), "seed-%d" % seed)
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(top)
    else:
        top = tempfile.mkdtemp(prefix="dr-chaos-")
    root = os.path.join(top, "root")
    print("seed %d: %s, %d card(s), record mode %d, service %s (replay: --seed %d)" % (
        seed, plan.model, plan.cards, plan.mode, plan.service, seed))
    sys.stdout.flush()
    server, extra, server_log, smtp_store = None, [], None, None
    mailbox, pop3_port = None, 0
    try:
        text = plan.text()
        if plan.service != "none":
            if plan.tls:
                make_test_ca(top)
            server, relay, port, log_arg, server_log = start_server(plan.service, top, plan.notices, plan.tls)
            if plan.service == "tramo":
                smtp_store = log_arg.split("=", 1)[1]
                # The mailbox, with the command mail waiting in it from the start.
                mailbox = chaos_mail.Mailbox(top)
                pop3_port = mailbox.start()
                mailbox.deliver_command(seed)
            option, prog = NET_OPTION[plan.service]
            extra += ["--relay", "%s=%d" % (relay, port), "--server-log", log_arg,
                      option, os.path.join(args.build, prog, prog)]
            firmware = os.path.join(top, FIRMWARE_NAME)
            with open(firmware, "wb") as f:
                f.write(firmware_image(seed))
            for k, v in (("@FLEET_SCENARIO@", os.path.join(top, "fleet.json")),
                         ("@ZLX4_SCENARIO@", os.path.join(top, "zlx4.json")),
                         ("@FIRMWARE@", firmware), ("@POP3_PORT@", str(pop3_port)),
                         ("@SERVER_LOG@", server_log or os.path.join(top, "no.log")),
                         ("@SMTP_CONTROL@", os.path.join(top, chaos_mail.SMTP_CONTROL))):
                text = text.replace(k, v)
        text = text.replace("@TOP@", top)
        with open(os.path.join(top, "plan.json"), "w") as f:
            json.dump({"model": plan.model, "service": plan.service, "cards": plan.cards, "mode": plan.mode,
                       "notices": plan.notices, "tls": plan.tls, "lines": plan.lines}, f)
        scn = os.path.join(top, "chaos.scn")
        with open(scn, "w") as f:
            f.write(text)
        sampler = Sampler(root, args.plant, top, plan.service, server_log)
        cmd = [sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", args.recorder, "--peer",
               args.peer, "--scenario", scn, "--root", root, "--keep", "--quiet"] + extra
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # The root is board-sim's to make: the sampler starts once it is there.
        while proc.poll() is None and not os.path.isdir(os.path.join(root, "sim")):
            time.sleep(0.05)
        sampler.start()
        if plan.tls:
            threading.Thread(target=trust_test_ca, args=(top, proc), daemon=True).start()
        summary = proc.communicate()[0]
        sampler.stop_flag.set()
        sampler.join()
        sampler.save(os.path.join(top, "looks.json"))
        summary += "chaos: board-sim returned %d\n" % proc.returncode
        with open(os.path.join(top, "board-sim.out"), "w") as f:
            f.write(summary)
    finally:
        if server:
            stop(server)
        if mailbox:
            mailbox.stop()
    return judge(args, seed, plan, top, summary, sampler, server_log, smtp_store)


def trust_test_ca(top, proc):
    """The test CA into the board's CA bundle once board-sim has set the root up (the recorder's
    log begun), before the network program starts."""
    root = os.path.join(top, "root")
    while proc.poll() is None and not os.path.exists(os.path.join(root, "sim/recorder.log")):
        time.sleep(0.02)
    os.makedirs(os.path.dirname(os.path.join(root, CA_BUNDLE)), exist_ok=True)
    shutil.copyfile(os.path.join(top, "ca.crt"), os.path.join(root, CA_BUNDLE))


def recheck(args, top):
    """The checks again on a kept seed's folder (after a change of the checks)."""
    seed = int(re.search(r"seed-(\d+)", top).group(1))
    plan = Plan(seed)
    with open(os.path.join(top, "plan.json")) as f:
        data = json.load(f)
    plan.model, plan.service, plan.cards, plan.mode = data["model"], data["service"], data["cards"], data["mode"]
    plan.notices = data.get("notices")
    plan.tls = data.get("tls", False)
    plan.m = ALL_MODELS[plan.model]
    plan.lines = [(t, b, tuple(tag) if tag else None) for t, b, tag in data["lines"]]
    sampler = Sampler(os.path.join(top, "root"))
    sampler.load(os.path.join(top, "looks.json"))
    summary = read_text(os.path.join(top, "board-sim.out"))
    server_log = next((os.path.join(top, n) for n in ("fleet.log", "zlx4.log") if os.path.exists(os.path.join(top, n))),
                      None)
    store = os.path.join(top, "smtp") if os.path.isdir(os.path.join(top, "smtp")) else None
    args.keep = top
    # The plants made during a run (removals, delivery) cannot be made afterwards.
    return judge(args, seed, plan, top, summary, sampler, server_log, store,
                 replant=args.plant not in ("removals", "roomy", "small", "ecall", "delivery", "lost", "early",
                                            "crash", "board", "inboot"))


def judge(args, seed, plan, top, summary, sampler, server_log, smtp_store, replant=True):
    root = os.path.join(top, "root")
    text = read_text(os.path.join(top, "chaos.scn"))
    ev = Evidence(plan, root, summary, sampler, server_log, smtp_store)
    if args.plant and replant:
        plant_evidence(args.plant, ev)
        ev = Evidence(plan, root, summary, sampler, server_log, smtp_store)
    failures = []
    for c in CHECKS:
        failures += c(ev)
    if failures:
        print("---- seed %d: scenario ----" % seed)
        print(text, end="")
        print("---- seed %d: board-sim ----" % seed)
        print("\n".join(l for l in summary.splitlines() if not l.startswith("board-sim: boot")))
        print("---- seed %d: FAILED ----" % seed)
        for check, what in failures:
            print("FAILED %s: %s" % (check, what))
        print("kept: %s" % top)
        return False
    verdict = recovery_verdict(ev)
    print("seed %d: every check held (boots: %s)%s" % (
        seed, "; ".join("%d: %s" % (i + 1, e) for i, (e, _) in enumerate(ev.ends)), "; " + verdict if verdict else ""))
    if not args.keep:
        shutil.rmtree(top, ignore_errors=True)
    return True


def main(doc=None):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--build", help="the build folder of the network programs (default: the recorder's)")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--seed", type=int, help="play this seed")
    g.add_argument("--seeds", type=int, help="play this many seeds from a random start")
    g.add_argument("--seed-list", help="play these seeds (A,B,...)")
    ap.add_argument("--keep", metavar="DIR", help="keep each seed's folder (DIR/seed-N), passed or failed")
    ap.add_argument("--plant", choices=["ends", "crash", "board", "files", "removals", "roomy", "small", "ecall",
                                        "format", "clean", "recording", "delivery", "lost", "early", "notice",
                                        "inboot", "command", "firmware", "output"],
                    help="plant a fault that the check of that name must find")
    ap.add_argument("--print", action="store_true", help="print the scenarios, play nothing")
    ap.add_argument("--recheck", metavar="DIR", help="the checks again on a kept seed's folder (DIR/seed-N)")
    args = ap.parse_args()
    args.recorder, args.peer = os.path.abspath(args.recorder), os.path.abspath(args.peer)
    args.build = os.path.abspath(args.build or os.path.dirname(os.path.dirname(args.recorder)))
    if args.seed is not None:
        seeds = [args.seed]
    elif args.seed_list:
        seeds = [int(x) for x in args.seed_list.split(",")]
    else:
        start = int(time.time()) % 100000
        seeds = list(range(start, start + (args.seeds or 1)))
    if args.recheck:
        return 0 if recheck(args, os.path.abspath(args.recheck)) else 1
    held = [s for s in seeds if play(args, s)]
    if len(seeds) > 1:
        print("seeds played %d, held %d%s" % (len(seeds), len(held), (", failed: %s" % ", ".join(
            str(s) for s in seeds if s not in held)) if len(held) < len(seeds) else ""))
    # A planted fault must be found: the run then passes when a check failed.
    if args.plant:
        return 0 if not held else 1
    return 0 if len(held) == len(seeds) else 1
