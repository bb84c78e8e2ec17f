"""The mail servers of the notification service's end-to-end tests, on loopback ports chosen now:
the SMTP server of net_tramo's tests (aiosmtpd, net_tramo/tests/smtp_server.py) and Dovecot's POP3
server with its own configuration, folders and log, one user. Both are stopped by pid."""

import json
import os
import secrets
import socket
import subprocess
import time

from e2e_common import free_port, stop  # noqa: F401  (the tests take stop from here too)

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "net_tramo", "tests")
POP3_USER, POP3_PASSWORD = "tramo", "dovepw"  # as the scenarios' NET_TRAMO_ID and NET_TRAMO_PASS
MAIL_UID = 65534  # Dovecot's mail processes run as this unprivileged user
PORT_TRIES = 5  # ports tried when each found free is taken before Dovecot binds it


class ServerError(Exception):
    pass


def start_smtp(store, extra=()):
    """The SMTP server storing every accepted mail as STORE/NNNN.json; returns (proc, port)."""
    os.makedirs(store, exist_ok=True)
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(TESTS, "smtp_server.py"), "--store", store,
                             "--mode", "plain"] + list(extra), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    if not line.startswith("READY "):
        stop(proc)
        raise ServerError("the SMTP server did not start: %r" % line)
    return proc, int(line.split()[1])


def greeting_of(port):
    """The first line a server on the loopback PORT sends, "" when none comes (or none listens)."""
    try:
        with socket.create_connection(("127.0.0.1", port), 2) as s:
            s.settimeout(5)
            line = b""
            while not line.endswith(b"\n") and len(line) < 512:
                data = s.recv(512)
                if not data:
                    break
                line += data
            return line.decode("utf-8", "replace").strip()
    except OSError:
        return ""


class Dovecot:
    """Dovecot's POP3 server under TOP/dovecot: `maildir` is the user's home (Maildir/ below),
    `log` its log file."""

    def __init__(self, top):
        self.home = os.path.join(top, "dovecot")
        self.log = os.path.join(self.home, "log", "dovecot.log")
        self.proc = None
        self.port = None

    def start(self, pick_port=free_port):
        """Starts the server on a port from PICK_PORT; another when Dovecot could not bind it."""
        d = self.home
        for sub in ("base", "state", "log", "Maildir/new", "Maildir/cur", "Maildir/tmp"):
            os.makedirs(os.path.join(d, sub))
        for p in (os.path.dirname(d), d):
            os.chmod(p, 0o755)
        for sub in ("Maildir", "Maildir/new", "Maildir/cur", "Maildir/tmp"):
            os.chown(os.path.join(d, sub), MAIL_UID, MAIL_UID)
        with open(os.path.join(d, "users"), "w") as f:
            f.write("%s:{PLAIN}%s:%d:%d::%s\n" % (POP3_USER, POP3_PASSWORD, MAIL_UID, MAIL_UID, d))
        # A greeting of this server alone: a port found free can be taken by another test's server
        # before Dovecot binds it, and that server must not pass for ours.
        self.greeting = "dr-test-pop3-" + secrets.token_hex(8)
        why = "no try"
        for _ in range(PORT_TRIES):
            self.port = pick_port()
            why = self._start_on_port()
            if why is None:
                return self
            if why != "port taken":
                break
        raise ServerError("Dovecot did not start: %s" % why)

    def _start_on_port(self):
        """None once our server greets on self.port; "port taken" when Dovecot could not bind it;
        otherwise what went wrong. The process is stopped unless it is ready."""
        d = self.home
        conf = ("base_dir = {d}/base\nstate_dir = {d}/state\nlog_path = {log}\n"
                "protocols = pop3\nlisten = 127.0.0.1\nfirst_valid_uid = 1\nfirst_valid_gid = 1\n"
                "disable_plaintext_auth = no\nmail_location = maildir:{d}/Maildir\n"
                "pop3_uidl_format = %08Xu%08Xv\nssl = no\nlogin_greeting = {greeting}\n"
                "passdb {{\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u {d}/users\n}}\n"
                "userdb {{\n  driver = passwd-file\n  args = username_format=%u {d}/users\n}}\n"
                "service pop3-login {{\n  inet_listener pop3 {{\n    address = 127.0.0.1\n    port = {port}\n  }}\n"
                "  inet_listener pop3s {{\n    address = 127.0.0.1\n    port = 0\n  }}\n}}\n").format(
                    d=d, log=self.log, port=self.port, greeting=self.greeting)
        with open(os.path.join(d, "dovecot.conf"), "w") as f:
            f.write(conf)
        log_from = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", os.path.join(d, "dovecot.conf")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30  # server start-up only
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                said = ""
                if os.path.exists(self.log):
                    with open(self.log, "rb") as f:
                        f.seek(log_from)
                        said = f.read().decode("utf-8", "replace")
                return "port taken" if "Address already in use" in said else \
                    "exit status %d: %s" % (self.proc.returncode, said[-1000:])
            if greeting_of(self.port) == "+OK " + self.greeting:
                return None
            time.sleep(0.05)
        self.stop()
        return "no greeting of ours on port %d" % self.port

    def deliver(self, name, message):
        """Puts MESSAGE (bytes) into the user's mailbox as a new mail."""
        # Written under tmp/ and moved into new/, so the server never sees half a mail.
        tmp = os.path.join(self.home, "Maildir/tmp", name)
        with open(tmp, "wb") as f:
            f.write(message)
        os.chown(tmp, MAIL_UID, MAIL_UID)
        os.rename(tmp, os.path.join(self.home, "Maildir/new", name))

    def left(self):
        """Names of the mails still in the mailbox (new or seen)."""
        return sorted(os.listdir(os.path.join(self.home, "Maildir/new")) +
                      os.listdir(os.path.join(self.home, "Maildir/cur")))

    def stop(self):
        stop(self.proc)


def received(store):
    """The mails the SMTP server accepted, in their order."""
    out = []
    for name in sorted(os.listdir(store)):
        if name.endswith(".json"):
            with open(os.path.join(store, name)) as f:
                out.append(json.load(f))
    return out
