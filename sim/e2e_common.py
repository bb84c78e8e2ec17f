"""What the whole-recorder end-to-end tests share: playing a scenario on a kept board root, and
the checks of the recordings a run left, made with the tests' own reader of the format."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mdt_reader import REC_END, REC_VIDEO, MdtError, probe_h264, read_mdt  # noqa: E402


def fail(msg):
    print("FAIL: " + msg)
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
        if not os.environ.get("DR_SIM_KEEP"):
            shutil.rmtree(self.top, ignore_errors=True)
        print("ok")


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
