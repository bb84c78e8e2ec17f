"""What the whole-recorder end-to-end tests share: playing a scenario on a kept board root, and
the checks of the recordings a run left, made with the tests' own reader of the format."""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mdt_reader import REC_END, REC_VIDEO, MdtError, probe_h264, read_mdt  # noqa: E402


# Folders of the runs under way: a failed run keeps its folder for a look, and says where.
_RUN_FOLDERS = []


def read_text(path, newline=None):
    """PATH's text ("" when it cannot be read); NEWLINE as open() takes it."""
    try:
        with open(path, encoding="utf-8", errors="replace", newline=newline) as f:
            return f.read()
    except OSError:
        return ""


def read_bytes(path):
    """PATH's bytes (b"" when it cannot be read)."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def fail(msg):
    print("FAIL: " + msg)
    for top in _RUN_FOLDERS:
        print("kept: " + top)
    sys.exit(1)


def args(extra=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--ffprobe", default="ffprobe")
    for name, kw in (extra or {}).items():
        ap.add_argument(name, **kw)
    return ap.parse_args()


class Run:
    """A board root of its own under a temporary folder, removed at the end unless DR_SIM_KEEP."""

    def __init__(self, prefix):
        self.top = tempfile.mkdtemp(prefix=prefix)
        self.root = os.path.join(self.top, "root")
        _RUN_FOLDERS.append(self.top)

    def play(self, a, scenario, sets=(), extra=(), expect_ok=True):
        cmd = [sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", a.recorder, "--peer", a.peer,
               "--scenario", os.path.join(HERE, "scenarios", scenario), "--root", self.root, "--keep", "--quiet"]
        for s in sets:
            cmd += ["--set", s]
        run = subprocess.run(cmd + list(extra), capture_output=True, text=True)
        # All of a failed run's summary (it may carry a sanitizer report), the end of a good one's.
        print(run.stdout if run.returncode else run.stdout[-3000:], end="")
        if expect_ok and run.returncode != 0:
            fail("the run of %s failed (%d): %s" % (scenario, run.returncode, run.stderr[-2000:]))
        return run

    def path(self, logical):
        return self.root + logical

    def output(self, boot=1):
        name = "sim/recorder.log" if boot == 1 else "sim/recorder.%d.log" % boot
        with open(os.path.join(self.root, name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def done(self):
        cleanup(self.top)
        if self.top in _RUN_FOLDERS:
            _RUN_FOLDERS.remove(self.top)


def host_stalls(log_text, camera="/dev/video0"):
    """The spans (whole seconds, first and last touched) in which the simulated camera itself made
    no frames because the host did not run it: the recorder had nothing to record then. A second
    more after each: the recorder's own threads, starved alike, catch up in it."""
    found = re.findall(r"sim camera %s: host stall, no frames from (\d+)\.\d+ to (\d+)\.\d+" % re.escape(camera),
                       log_text)
    return [(int(a), int(b) + 1) for a, b in found]


def held_drops(log_text, camera="/dev/video0"):
    """The spans (as logged) in which the simulated camera dropped frames for want of a buffer
    while the host ran the recorder: the recorder's own doing. Named in a failure, never excused."""
    return re.findall(r"sim camera %s: no free buffer, frames dropped from (\S+) to (\S+)" % re.escape(camera),
                      log_text)


def gaps(seconds, stalls=(), most=2):
    """Gaps of more than `most` seconds in a sorted list of seconds, leaving out those whose
    missing seconds all fall within a host stall. Returns (gaps, excused)."""
    out, excused = [], []
    for x, y in zip(seconds, seconds[1:]):
        if y - x <= most:
            continue
        if any(a <= x + 1 and y - 1 <= b for a, b in stalls):
            excused.append((x, y))
        else:
            out.append((x, y))
    return out, excused


def in_stall(second, stalls):
    """Whether SECOND lies within one of the host stalls (as host_stalls() reads them)."""
    return any(a <= second <= b for a, b in stalls)


def rate_seconds(times, rate, stalls=()):
    """Frames per second of a camera against its rate. TIMES: each frame's second. Every second
    between the first and the last (those two may be cut by the start and the end of the
    recording) holds RATE frames, and no second more; a second short of them, or missing, is
    excused only within a host stall. Returns (bad, excused), lists of (second, frames)."""
    per_sec = {}
    for t in times:
        per_sec[t] = per_sec.get(t, 0) + 1
    if not per_sec:
        return [], []
    lo, hi = min(per_sec), max(per_sec)
    bad, excused = [], []
    for t in range(lo, hi + 1):
        n = per_sec.get(t, 0)
        if n > rate:
            bad.append((t, n))
        elif n < rate and lo < t < hi:
            (excused if in_stall(t, stalls) else bad).append((t, n))
    return bad, excused


def start_ready(argv, what, stdin=subprocess.DEVNULL, **kw):
    """Starts a server or peer that prints "READY <port>" once it listens; returns (proc, port).
    A program that ends or prints something else first is stopped and the test fails. With
    stdin=subprocess.PIPE its standard input stays open for commands (see tell())."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=stdin, **kw)
    line = proc.stdout.readline().decode("utf-8", "replace")
    if not line.startswith("READY "):
        stop(proc)
        fail("%s did not start: %r" % (what, line))
    return proc, int(line.split()[1])


def tell(proc, line):
    """One command line to a peer that reads them on its standard input and answers each with a
    line ("done"); returns that answer ("" when the peer has gone)."""
    try:
        proc.stdin.write((line.rstrip("\n") + "\n").encode())
        proc.stdin.flush()
        return proc.stdout.readline().decode("utf-8", "replace").strip()
    except (BrokenPipeError, OSError, ValueError):
        return ""


def stop(proc, grace=10, eof_wait=0):
    """Stops a process this test started, by its pid: the end of its standard input (when it is a
    pipe; a peer that ends there gets EOF_WAIT seconds to write its last log lines), SIGTERM, then
    SIGKILL after GRACE seconds."""
    if isinstance(proc, RefusingPort):
        proc.close()
        return
    if proc is None or proc.poll() is not None:
        return
    if proc.stdin:
        try:
            proc.stdin.close()
            if eof_wait:
                proc.wait(eof_wait)
                return
        except (OSError, subprocess.TimeoutExpired):
            pass
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def check_recording(path, ffprobe=None, closed=True):
    """One recording read by the tests' reader: its headers and every record whole; with `closed`
    it ends with its end record, without it (a recording open at a power cut) the records up to the
    first one that is not whole are what counts. With `ffprobe` its front video (from its first key
    frame) decodes, one frame per record. Returns the reader's records."""
    try:
        _, records = read_mdt(path, torn_ok=not closed)
    except MdtError as e:
        fail(str(e))
    if closed and (not records or records[-1].rtype != REC_END):
        fail("%s: no end record (not closed)" % path)
    video = [r for r in records if r.rtype == REC_VIDEO and r.chan == 0]
    if ffprobe and video:
        first_key = next((i for i, r in enumerate(video) if r.ftype == 2), None)
        if first_key is None:
            fail("%s: no key frame in %d front frames" % (path, len(video)))
        video = video[first_key:]
        try:
            s = probe_h264(ffprobe, [r.payload for r in video], path + ".h264")
        except MdtError as e:
            fail(str(e))
        os.remove(path + ".h264")
        if s["codec_name"] != "h264" or int(s["nb_read_frames"]) != len(video):
            fail("%s: ffprobe sees %r, %d frames written" % (path, s, len(video)))
    return records


def cleanup(top):
    """The end of a passed test: its folder goes unless DR_SIM_KEEP keeps it for a look."""
    if not os.environ.get("DR_SIM_KEEP"):
        shutil.rmtree(top, ignore_errors=True)
    else:
        print("kept: %s" % top)
    print("ok")


def free_port():
    """A loopback port free now (for a server that cannot choose its own, e.g. Dovecot's). Another
    process can take it before that server binds it: check that the server answering is the one
    started (its own greeting) and start again on a new port when it could not bind
    (mail_servers.Dovecot)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class RefusingPort:
    """A loopback port where every connection is refused for as long as this is held: bound and
    never listened on. A port merely found free can be taken meanwhile by another test's server,
    which then answers (or stays silent) in place of the refusal the test meant."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


def make_test_ca(d):
    """A test CA (D/ca.crt) and a server certificate for localhost and 127.0.0.1 signed by it
    (D/server.crt, D/server.key), for the test servers' HTTPS mode. Returns D."""
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    for args in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=dr-test-ca",
                  "-keyout", "ca.key", "-out", "ca.crt"],
                 ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
                  "-out", "server.csr"],
                 ["x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                  "-days", "2", "-extfile", "server.ext", "-out", "server.crt"]):
        subprocess.run(["openssl"] + args, cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return d


def server_requests(log):
    """The requests a test server (fleet_server.py, zlx4_server.py) logged, in order, less those
    whose client went away before the body was whole (a program ended mid-call: "cut")."""
    from run_report import json_lines
    return [r for r in json_lines(log) if not r.get("cut")]
