#!/usr/bin/env python3
"""The mail test servers' start (sim/mail_servers.py) when the port found for Dovecot is taken by
another server before Dovecot binds it: Dovecot goes to another port, and a stranger answering on
the port is never taken for it."""

import os
import shutil
import socket
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mail_servers import PORT_TRIES, Dovecot, ServerError, free_port, greeting_of  # noqa: E402


class Stranger:
    """Another test's POP3-like server: greets every connection on a loopback port of its own."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            try:
                c.sendall(b"+OK stranger ready\r\n")
            except OSError:
                pass
            c.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class DovecotOnATakenPort(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="dr-mail-servers-")
        self.stranger = Stranger()
        self.dovecot = Dovecot(self.top)
        self.tries = []

    def tearDown(self):
        self.dovecot.stop()
        self.stranger.close()
        shutil.rmtree(self.top, ignore_errors=True)

    def picker(self, taken_first):
        def pick():
            self.tries.append(pick)
            return self.stranger.port if len(self.tries) <= taken_first else free_port()
        return pick

    def test_a_port_taken_first_is_left_for_another(self):
        self.dovecot.start(self.picker(taken_first=2))
        self.assertEqual(len(self.tries), 3)
        self.assertNotEqual(self.dovecot.port, self.stranger.port)
        self.assertEqual(greeting_of(self.dovecot.port), "+OK " + self.dovecot.greeting)
        self.assertEqual(greeting_of(self.stranger.port), "+OK stranger ready")

    def test_every_port_taken_is_an_error_not_the_stranger(self):
        with self.assertRaisesRegex(ServerError, "Dovecot did not start"):
            self.dovecot.start(self.picker(taken_first=PORT_TRIES))
        self.assertEqual(len(self.tries), PORT_TRIES)
        self.assertIsNotNone(self.dovecot.proc.poll())


if __name__ == "__main__":
    unittest.main()
