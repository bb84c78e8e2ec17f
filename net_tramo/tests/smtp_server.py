#!/usr/bin/python3
"""Loopback SMTP server of the notification service tests (aiosmtpd).

Listens on a free port of 127.0.0.1, prints "READY <port>" and then serves until killed.
Every accepted mail is stored as <store>/NNNN.json: envelope sender, recipients, whether the
session was encrypted, the login used, and the message bytes (latin-1 text); the bytes alone are
in <store>/NNNN.eml, written before the record. Every AUTH attempt
adds a line "<mechanism> <ok|denied>" to <store>/auth.log.

  --mode plain|smtps|starttls   TLS from the first byte (smtps) or offered by STARTTLS
  --cert/--key                  server certificate for the TLS modes
  --user/--password             the one account; AUTH is offered when given
  --deny-logins N               the first N logins are denied even with the right password
  --reject ADDR                 RCPT TO of this address is refused permanently (repeatable)
  --control FILE                re-read at every MAIL, RCPT and DATA: while it holds a line
                                "[MAIL|RCPT|DATA] CODE TEXT" (stage MAIL when left out) that
                                stage is answered "CODE TEXT" (e.g. "451 4.3.0 busy" for a
                                server in trouble for a while); "[STAGE] hold": that stage is never
                                answered (a server hung); "DATA wait N": the mail is stored,
                                then accepted N seconds later (a slow final reply); missing or
                                empty: normal service.
                                Each such answer adds "<stage> <code|hold>" to <store>/refused.log,
                                and "<host time> <stage> <code|hold>" to <store>/refused.times
"""
import argparse
import asyncio
import json
import os
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--store", required=True)
    ap.add_argument("--mode", default="plain", choices=["plain", "smtps", "starttls"])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--deny-logins", type=int, default=0)
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--control")
    a = ap.parse_args()
    os.makedirs(a.store, exist_ok=True)
    state = {"count": 0, "denied": 0}

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = False
        if isinstance(auth_data, LoginPassword):
            ok = auth_data.login.decode() == a.user and auth_data.password.decode() == a.password
        if ok and state["denied"] < a.deny_logins:
            state["denied"] += 1
            ok = False
        with open(os.path.join(a.store, "auth.log"), "a") as f:
            f.write("%s %s\n" % (mechanism, "ok" if ok else "denied"))
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    def controlled(stage):
        """The answer the control file asks for at this stage, or None."""
        if not a.control:
            return None
        try:
            with open(a.control) as f:
                words = f.read().split()
        except OSError:
            return None
        if words and words[0].upper() in ("MAIL", "RCPT", "DATA"):
            wanted = words.pop(0).upper()
        else:
            wanted = "MAIL"
        if wanted != stage or not words or not (words[0] in ("hold", "wait") or
                                                words[0].isdigit() and len(words[0]) == 3):
            return None
        with open(os.path.join(a.store, "refused.log"), "a") as f:
            f.write("%s %s\n" % (stage, words[0]))
        with open(os.path.join(a.store, "refused.times"), "a") as f:
            f.write("%.3f %s %s\n" % (time.time(), stage, words[0]))
        return " ".join(words)

    async def answer_for(stage):
        answer = controlled(stage)
        while answer == "hold":
            # Held until the client gives up and the connection goes (the task is cancelled).
            await asyncio.sleep(3600)
        return answer

    class Handler:
        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            answer = await answer_for("MAIL")
            if answer:
                return answer
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            answer = await answer_for("RCPT")
            if answer:
                return answer
            if address in a.reject:
                return "550 5.1.1 <%s>: recipient refused" % address
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            answer = controlled("DATA")
            wait = 0.0
            if answer and answer.split()[0] == "wait":
                wait = float(answer.split()[1]) if len(answer.split()) > 1 else 1.0
                answer = None
            while answer == "hold":
                await asyncio.sleep(3600)
            if answer:
                return answer
            encrypted = server.transport.get_extra_info("ssl_object") is not None or session.ssl is not None
            login = session.login_data
            if isinstance(login, bytes):
                login = login.decode("latin-1")
            elif login is not None:
                login = str(login)
            record = {
                "from": envelope.mail_from,
                "rcpt": envelope.rcpt_tos,
                "tls": bool(encrypted),
                "login": login,
                "data": envelope.content.decode("latin-1"),
            }
            path = os.path.join(a.store, "%04d.json" % state["count"])
            state["count"] += 1
            # The message bytes as they came, also on their own, for a test that reads a large
            # mail without decoding it from the record.
            with open(os.path.join(a.store, "%04d.eml" % (state["count"] - 1)), "wb") as f:
                f.write(envelope.content)
            with open(path + ".tmp", "w") as f:
                json.dump(record, f)
            os.rename(path + ".tmp", path)
            if wait:
                await asyncio.sleep(wait)
            return "250 Message accepted"

    ctx = None
    if a.mode != "plain":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
    kwargs = {"hostname": "localhost", "auth_require_tls": a.mode != "plain", "data_size_limit": 64 << 20}
    if a.user:
        kwargs["authenticator"] = authenticator
    else:
        kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]
    if a.mode == "starttls":
        kwargs["tls_context"] = ctx

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    factory = lambda: SMTP(Handler(), **kwargs)
    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", 0, ssl=ctx if a.mode == "smtps" else None))
    port = server.sockets[0].getsockname()[1]
    print("READY %d" % port, flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
