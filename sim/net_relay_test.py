#!/usr/bin/env python3
"""The loopback relay (sim/net_relay.py) against an echo server of this test: bytes pass both ways
and are counted, a cut resets an open transfer and every new connection, restore brings them back,
a silent cut holds them, slow delays each chunk, a server that is not there resets the client.

With --recorder and --peer it plays instead sim/scenarios/system/relay_link.scn on the simulated
board with a relay in front of the echo server: "link down" takes ppp0 away and the modem peer logs
its registration and carrier change, "link up" lets a dial succeed again, kill_net ends the network
program, and the relay's log in the root shows the cuts.

  net_relay_test.py [--recorder PATH --peer PATH]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_common import cleanup, fail, start_ready, stop, tell  # noqa: E402

RELAY = os.path.join(HERE, "net_relay.py")


class EchoServer:
    """Echoes every connection on a free loopback port; counts connections and how they ended.
    The port stays this test's until close(), even once the server stopped listening (stop()):
    a port let go can be taken by another test's server, which would then answer in place of
    the refusal the test means."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        # Bound beside the listener and never listened on: it holds the port, refusing, after stop().
        self.keeper = socket.socket()
        self.keeper.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.keeper.bind(("127.0.0.1", self.port))
        self.accepted = 0
        self.ends = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    def _echo(self, c):
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    self.ends.append("eof")
                    break
                c.sendall(data)
        except OSError as e:
            self.ends.append(type(e).__name__)
        c.close()

    def stop(self):
        """No server any more: connections to the port are refused; the port is still held."""
        # shutdown first: it ends the accept that blocks in the other thread, and the listening.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def close(self):
        self.stop()
        self.keeper.close()


# Seconds a socket call waits for the relay, another process: only a hang, never a busy host,
# reaches it.
PEER_WAIT = 60


def read_until_error(s, limit=8 << 20):
    """Reads what is left; returns the exception that ended it ("eof" for an orderly end)."""
    s.settimeout(PEER_WAIT)
    got = 0
    try:
        while got < limit:
            data = s.recv(65536)
            if not data:
                return "eof"
            got += len(data)
    except OSError as e:
        return type(e).__name__
    return "no end"


def connect(port):
    return socket.create_connection(("127.0.0.1", port), PEER_WAIT)


def new_connection_end(port):
    """How a new connection through the relay ends when nothing is sent on it."""
    try:
        s = connect(port)
    except OSError as e:
        return type(e).__name__
    end = read_until_error(s)
    s.close()
    return end


def round_trip(port, payload):
    s = connect(port)
    sender = threading.Thread(target=lambda: (s.sendall(payload), s.shutdown(socket.SHUT_WR)))
    sender.start()
    back = bytearray()
    s.settimeout(PEER_WAIT)
    while True:
        data = s.recv(65536)
        if not data:
            break
        back += data
    sender.join()
    s.close()
    return bytes(back)


def log_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def relay_selftest(top):
    echo = EchoServer()
    log = os.path.join(top, "relay.log")
    relay = None
    try:
        relay, port = start_ready([sys.executable, RELAY, "--target", str(echo.port), "--log", log, "--stdin"],
                                  "the relay", stdin=subprocess.PIPE)
        # The board run's end check finds relays by their command line: it must see a running one.
        if relays_of(echo.port) != [relay.pid]:
            fail("relays_of(%d) gives %r, not the running relay %d" % (echo.port, relays_of(echo.port), relay.pid))
        # Bytes both ways, more than one chunk and more than a socket buffer holds.
        payload = os.urandom(3 << 20)
        if round_trip(port, payload) != payload:
            fail("the echo through the relay differs from what was sent")
        tell(relay, "slow 0")  # the relay has handled the close once it answers
        if "CLOSE id=1 up=%d down=%d (end)" % (len(payload), len(payload)) not in log_text(log):
            fail("the relay's log lacks the byte counts:\n" + log_text(log))

        # A cut resets an open transfer at once, both ways, and every connection made meanwhile.
        s = connect(port)
        s.sendall(b"x" * 1000)
        if s.recv(1000) == b"":
            fail("no echo before the cut")
        before = echo.accepted
        if tell(relay, "cut") != "done":
            fail("the relay did not answer the cut")
        try:
            s.sendall(b"after the cut")  # may still go into the local buffer; the read shows the reset
            end = read_until_error(s)
        except OSError as e:
            end = type(e).__name__
        if end != "ConnectionResetError":
            fail("an open connection at the cut ended with %s, expected a reset" % end)
        s.close()
        end = new_connection_end(port)
        if end != "ConnectionResetError" or echo.accepted != before:
            fail("a connection during the cut: %s, server connections %d -> %d" % (end, before, echo.accepted))
        # The echo server's thread notes the end when it reads it: wait for it, not for a time.
        end_by = time.monotonic() + PEER_WAIT
        while "ConnectionResetError" not in echo.ends and time.monotonic() < end_by:
            time.sleep(0.02)
        if "ConnectionResetError" not in echo.ends:
            fail("the server side of the cut connection did not see a reset: %r" % echo.ends)

        # Restore: traffic passes again.
        tell(relay, "restore")
        if round_trip(port, b"back again") != b"back again":
            fail("no echo after restore")

        # Slow: each chunk waits, on the way up and on the way down.
        tell(relay, "slow 300")
        t = time.monotonic()
        round_trip(port, b"slow")
        took = time.monotonic() - t
        tell(relay, "slow 0")
        if took < 0.55:
            fail("a round trip with 300 ms each way took %.2f s" % took)

        # A silent cut holds an open connection and a new one without a byte; restore resets them.
        s = connect(port)
        s.sendall(b"ping")
        if s.recv(100) != b"ping":
            fail("no echo before the silent cut")
        tell(relay, "cut hang")
        held = [s, connect(port)]
        for h in held:
            h.sendall(b"into the void")
            h.settimeout(0.3)
            try:
                data = h.recv(100)
                fail("a held connection passed %r" % data)
            except socket.timeout:
                pass
        tell(relay, "restore")
        for h in held:
            end = read_until_error(h)
            h.close()
            if end != "ConnectionResetError":
                fail("a held connection ended with %s at restore, expected a reset" % end)

        # The server gone: the client is reset, the relay logs why.
        echo.stop()
        stranger = socket.socket()
        stranger.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            stranger.bind(("127.0.0.1", echo.port))
            fail("another server could take the port of the stopped server")
        except OSError:
            pass
        finally:
            stranger.close()
        end = new_connection_end(port)
        tell(relay, "slow 0")
        if end != "ConnectionResetError" or "(target:" not in log_text(log):
            fail("a connection to a server that is gone: %s\n%s" % (end, log_text(log)))
    finally:
        stop(relay, eof_wait=5)
        echo.close()
    text = log_text(log)
    for want in ("LISTEN port=%d target=%d" % (port, echo.port), "CUT open=1", "REFUSE id=", "HANG open=1", "HOLD id=",
                 "RESTORE", "SLOW ms=300", "TOTAL connections="):
        if want not in text:
            fail("the relay's log lacks %r:\n%s" % (want, text))
    print("relay: bytes both ways, cut, restore, silent cut, slow and a missing server as expected")


def board_scenario(args, top):
    echo = EchoServer()
    root = os.path.join(top, "root")
    out = os.path.join(top, "relay_link.out")
    try:
        run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", args.recorder,
                              "--peer", args.peer, "--scenario",
                              os.path.join(HERE, "scenarios", "system", "relay_link.scn"), "--root", root, "--keep",
                              "--quiet", "--relay", "echo=%d" % echo.port, "--set", "OUT=" + out],
                             capture_output=True, text=True)
        board_checks(run, root, out, echo.port)
    finally:
        # Held until the checks are done: no other test's relay can have this port as its target.
        echo.close()
    print("board-sim: link down/up, a relay cut and restored, slow, kill_net as expected")


def relays_of(target):
    """Pids of the relay processes running in front of the loopback port TARGET."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue  # ended meanwhile
        if any(a.endswith("net_relay.py") for a in argv) and "--target" in argv and \
                argv[argv.index("--target") + 1:][:1] == [str(target)]:
            pids.append(int(pid))
    return pids


def board_checks(run, root, out, target):
    print(run.stdout[-3000:] if run.returncode == 0 else run.stdout, end="")
    if run.returncode != 0:
        fail("the run of relay_link.scn failed (%d): %s" % (run.returncode, run.stderr[-2000:]))
    if os.path.exists(os.path.join(root, "sys/class/net/ppp0")):
        fail("ppp0 is still there after link down")
    if os.path.exists(os.path.join(root, "sim/pppd.fail")):
        fail("a dial still fails after link up (sim/pppd.fail left)")
    log = log_text(os.path.join(root, "sim/relay_echo.log"))
    port = log_text(out).split()[-1]
    for want in ("LISTEN port=%s target=%d" % (port, target), "SLOW ms=50", "CUT open=0", "RESTORE", "TOTAL"):
        if want not in log:
            fail("sim/relay_echo.log lacks %r:\n%s" % (want, log))
    if log.count("CUT open=") != 2 or log.count("RESTORE") != 2:
        fail("two cuts and two restores expected:\n" + log)
    # The relay was stopped with the run. Its process is asked, not its port: a port let go can be
    # taken at once by another test's server, which would answer in the relay's place.
    left = relays_of(target)
    if left:
        fail("the relay (pid %s) still runs after the run" % ", ".join(map(str, left)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--recorder")
    ap.add_argument("--peer")
    args = ap.parse_args()
    top = tempfile.mkdtemp(prefix="dr-relay-")
    try:
        if args.recorder and args.peer:
            board_scenario(args, top)
        else:
            relay_selftest(top)
    except BaseException:
        if not os.environ.get("DR_SIM_KEEP"):
            shutil.rmtree(top, ignore_errors=True)
        raise
    cleanup(top)


if __name__ == "__main__":
    main()
