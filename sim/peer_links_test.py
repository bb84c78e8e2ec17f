#!/usr/bin/env python3
"""The serial peers' port links (sim/modem_peer.py, gps_peer.py, micom_peer.py): a link leads to the
peer's own pseudo-terminal while the peer holds it, and is gone before the pseudo-terminal closes
(a vanished modem port, the peer's end by SIGTERM or by the end of its commands). A link left
behind would lead a late open to whatever pseudo-terminal the system hands out next under that
name: another test's."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def start(script, link, *extra):
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, script), "--link", link] + list(extra),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.lower().startswith("ready") and " READY " not in line:
        proc.kill()
        proc.wait()
        raise SystemExit("FAIL: %s did not start: %r" % (script, line))
    return proc


def tell(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline().strip()


def leads_to_pty(link):
    return os.path.islink(link) and os.readlink(link).startswith("/dev/pts/") and os.path.exists(link)


def main():
    top = tempfile.mkdtemp(prefix="dr-peer-links-")
    try:
        # The modem's port vanishes and comes back on command, and goes at the end of its commands.
        link = os.path.join(top, "dev/ttyACM0")
        modem = start("modem_peer.py", link, "--stdin")
        check(leads_to_pty(link), "modem: the link leads to its pseudo-terminal")
        check(tell(modem, "vanish") == "done" and not os.path.lexists(link), "modem: vanish removes the link")
        check(tell(modem, "restore") == "done" and leads_to_pty(link), "modem: restore makes it again")
        modem.stdin.close()
        modem.wait(30)
        check(not os.path.lexists(link), "modem: the link is gone once its commands end")
        # Each peer ended by SIGTERM (how the runs stop them) leaves no link.
        for script, extra in (("modem_peer.py", ["--stdin"]), ("gps_peer.py", []),
                              ("micom_peer.py", ["--stdin", "--log", os.path.join(top, "micom.log")])):
            link = os.path.join(top, "dev", script.split("_")[0])
            proc = start(script, link, *extra)
            check(leads_to_pty(link), "%s: the link leads to its pseudo-terminal" % script)
            proc.terminate()
            proc.wait(30)
            check(not os.path.lexists(link), "%s: the link is gone after SIGTERM" % script)
        # A peer started again on the same path owns the link: the old one's end leaves it alone.
        link = os.path.join(top, "dev/ttyS9")
        old = start("gps_peer.py", link)
        new = start("gps_peer.py", link)
        old.terminate()
        old.wait(30)
        check(leads_to_pty(link), "gps_peer.py: a peer's end leaves the link of the peer started after it")
        new.terminate()
        new.wait(30)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    if failures:
        print("FAIL: %d checks" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
