#!/usr/bin/python3
"""modem_peer: a 3G/LTE USB modem's AT status port on a pseudo-terminal.

  modem_peer.py --link HOSTPATH [--family NAME] [--scenario FILE] [--log FILE] [--stdin]

Opens a pseudo-terminal of its own, links its slave at HOSTPATH (the code opens it as
/dev/ttyUSB2, /dev/ttyACM0, ... under DR_ROOT), prints "ready" on standard output and answers AT
commands the way the module families do. It is written from the published AT command sets and
the line rules a module follows, not from the project's code.

Line rules: a command ends at CR (an LF after it is ignored; Telit hosts send a bare CR). The
peer echoes the command as one line ("AT+CSQ" CR LF), then answers CR LF, each information line
followed by CR LF, an empty line and the final "OK" or "ERROR" (CR LF around each), as a module in
verbose mode does. AT+CMGS=<n> is echoed, then the prompt "> " (no line end); the PDU text is
taken up to Ctrl-Z (0x1A; ESC cancels) and answered "+CMGS: <ref>" and "OK".

Families (--family or the scenario verb): he910 (Telit 1bc7:0021), le910 (Telit 1bc7:0036),
de910 (Telit CDMA 1bc7:1010), huawei, ncxx, seiko, generic. They differ in the commands they
know (unknown ones answer ERROR) and in their identity texts.

Scenario lines (a '#' followed by a blank, at the start or after a blank, starts a comment), acted on in order at start; with --stdin more lines can
be written to standard input and act at once (each answered "done"):
  family NAME                    family and its default identity
  set KEY VALUE...               model, revision, imei, meid, imsi, number ("" for none), operator,
                                 temp, csq (level), ber, sim (ready|none|pin|busy|test),
                                 portcfg, ws46, cgclass, cgauto
  cgreg STAT...                  answers of successive AT+CGREG? (the last one repeats)
  creg STAT...                   the same for AT+CREG?
  reply CMD LINE|LINE...         information lines for CMD in place of the table's
  fault CMD KIND [ARG]           the next CMD (or any command for "*", a prefix for "AT+C*")
                                 meets a fault: none (no echo, no answer), noanswer (echo only),
                                 garbage (echo, then unframed random bytes), late MS (everything
                                 MS milliseconds late), vanish (the port goes away)
  fault_always CMD KIND [ARG]    the same for every matching command
  echo on|off                    echo of commands (default on)
  sms_answer KIND [MS]           the answer to each SMS from now on: ok (default), error
                                 ("+CMS ERROR: 500", the SMS not taken), late MS (taken, answered
                                 MS milliseconds late), none (taken, never answered)
  unsolicited TEXT               an unsolicited line now (CR LF TEXT CR LF)
  vanish                         the port goes away now (the pty is closed, the link removed)
  restore                        a new port at the same link (the module came back)
  shutdown_vanish on|off         AT#SHDN / AT#FASTSHDN take the port away after "OK" (default on)

The log (--log) has one line per event:
  RX <command>                   a command (as received, without its line end)
  SMS <n> <pdu>                  an SMS taken (n of AT+CMGS, the PDU text)
  REBOOT | SHUTDOWN FAST | SHUTDOWN NORMAL | VANISH | RESTORE | FAULT <kind> <command>
  CGREG <stat...> | CREG <stat...>   the registration answers changed (scenario or standard input)
  UNSOLICITED <text>             an unsolicited line sent (e.g. "NO CARRIER" when the link drops)
"""

import argparse
import os
import random
import re
import select
import signal
import sys
import time
import tty

FAMILIES = {
    "he910": dict(telit=True, model="HE910", revision="12.00.228", imei="356938035643809", portcfg=1),
    "le910": dict(telit=True, model="LE910-NA1", revision="17.00.520", imei="359208076543210"),
    "de910": dict(telit=True, cdma=True, model="DE910-DUAL", revision="15.00.024", imei="990000862471854",
                  meid="A1000049ABCDEF"),
    "huawei": dict(model="E3131", revision="21.158.00.00.143", imei="861234567890123"),
    "ncxx": dict(model="UX-102NC", revision="1.0.3", imei="352345678901234"),
    "seiko": dict(model="TC-D100", revision="2.1.0", imei="353456789012345"),
    "generic": dict(model="MODEM", revision="1.0", imei="354567890123456"),
}


def unlink_own(link, name):
    """Removes LINK when it still leads to NAME (a peer started again on the path owns it then)."""
    try:
        if os.readlink(link) == name:
            os.unlink(link)
    except OSError:
        pass


def end_on_term(*_):
    raise SystemExit(0)


class Modem:
    def __init__(self, link, log):
        self.link = link
        self.log = log
        self.master = None
        self.rx = b""
        self.sms_len = None
        self.sms = b""
        self.sms_answer = ["ok"]
        self.faults = []  # [pattern, kind, arg, always]
        self.replies = {}
        self.echo = True
        self.shutdown_vanish = True
        self.cgreg = [1]
        self.creg = [1]
        self.rnd = random.Random(7)
        self.sms_ref = 0
        self.family("generic")
        self.open()

    # ---- the port --------------------------------------------------------------------------
    def open(self):
        master, slave = os.openpty()
        tty.setraw(master)
        os.set_blocking(master, False)
        name = os.ttyname(slave)
        d = os.path.dirname(self.link)
        if d:
            os.makedirs(d, exist_ok=True)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(name, self.link)
        self.name = name
        # The slave stays open here too, so the port does not hang up between the code's opens.
        self.slave = slave
        self.master = master

    def vanish(self):
        if self.master is None:
            return
        self.note("VANISH")
        self.close()

    def close(self):
        if self.master is None:
            return
        # The link goes before the port: an open after this fails, it never lands on a pseudo-terminal
        # that the system handed out again once this one was closed.
        unlink_own(self.link, self.name)
        os.close(self.master)
        os.close(self.slave)
        self.master = None
        self.rx = b""
        self.sms_len = None

    def send(self, data):
        while data and self.master is not None:
            try:
                n = os.write(self.master, data)
            except BlockingIOError:
                select.select([], [self.master], [], 1.0)  # the code reads its port again
                continue
            except OSError:
                return
            data = data[n:]

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")
            self.log.flush()

    # ---- state -----------------------------------------------------------------------------
    def family(self, name):
        if name not in FAMILIES:
            raise SystemExit("modem_peer: unknown family %r" % name)
        f = FAMILIES[name]
        self.fam = name
        self.telit = f.get("telit", False)
        self.cdma = f.get("cdma", False)
        self.v = dict(model=f["model"], revision=f["revision"], imei=f.get("imei", ""), meid=f.get("meid", ""),
                      imsi="450051234567890", number="+821012345678", operator="SKTelecom", temp="38", csq="20",
                      ber="99", sim="ready", portcfg=str(f.get("portcfg", 0)), ws46="12", cgclass="A", cgauto="0",
                      cgdcont='1,"IP","","0.0.0.0",0,0')

    def take_fault(self, cmd):
        for f in self.faults:
            pat = f[0].upper()
            if pat == "*" or pat == cmd.upper() or (pat.endswith("*") and cmd.upper().startswith(pat[:-1])):
                if not f[3]:
                    self.faults.remove(f)
                return f
        return None

    # ---- the AT table ----------------------------------------------------------------------
    def sim_word(self):
        return self.v["sim"]

    def answer(self, cmd):
        """Information lines and the final result of one command."""
        c = cmd.upper()
        if c in self.replies:
            return self.replies[c], "OK"
        v = self.v
        telit, huawei, seiko = self.telit, self.fam == "huawei", self.fam == "seiko"
        sim = self.sim_word()
        if c in ("AT", "ATE0", "ATE1", "ATZ", "AT+CMEE=2", "AT+CMGF=0", "AT+CMGD=1,1", "AT+COPS=0,0", "AT&P0", "AT&W0"):
            return [], "OK"
        if c == "AT+CMGL":
            return [], "OK"
        if c in ("AT+CGMM", "AT+GMM"):
            return [v["model"]], "OK"
        if c in ("AT+CGMR", "AT+GMR"):
            return [v["revision"]], "OK"
        if c == "AT+CGSN":
            return ([v["imei"]], "OK") if v["imei"] else ([], "ERROR")
        if c == "AT+CSQ" and not seiko:
            return ["+CSQ: %s,%s" % (v["csq"], v["ber"])], "OK"
        if c == "AT+CIND?" and seiko:
            return ["+CIND: 5,%s,1,0,0,0,1,0" % v["csq"]], "OK"
        if c == "AT+CPIN?":
            if sim == "none":
                return [], "ERROR"
            return ["+CPIN: %s" % ("SIM PIN" if sim == "pin" else "READY")], "OK"
        if c == "AT+CIMI":
            if sim == "none":
                return [], "ERROR"
            return ["00101" + v["imsi"][5:] if sim == "test" else v["imsi"]], "OK"
        if c == "AT+CNUM":
            return (['"","%s",145' % v["number"]] if v["number"] else []), "OK"
        if c == "AT+COPS?":
            return ['+COPS: 0,0,"%s",2' % v["operator"]], "OK"
        if c == "AT+CGREG?":
            stat = self.cgreg[0] if len(self.cgreg) == 1 else self.cgreg.pop(0)
            return ["+CGREG: 0,%s" % stat], "OK"
        if c == "AT+CREG?":
            stat = self.creg[0] if len(self.creg) == 1 else self.creg.pop(0)
            return ["+CREG: 0,%s" % stat], "OK"
        if c == "AT+CGCLASS?":
            return ['+CGCLASS: "%s"' % v["cgclass"]], "OK"
        if c.startswith("AT+CGCLASS="):
            v["cgclass"] = cmd.split("=", 1)[1].strip('"')
            return [], "OK"
        if c == "AT+WS46?":
            return ["+WS46: %s" % v["ws46"]], "OK"
        if c.startswith("AT+WS46="):
            v["ws46"] = cmd.split("=", 1)[1]
            return [], "OK"
        if c == "AT+CGDCONT?":
            return ["+CGDCONT: %s" % v["cgdcont"]], "OK"
        if c.startswith("AT+CGDCONT="):
            v["cgdcont"] = cmd.split("=", 1)[1]
            return [], "OK"
        if c == "AT+CGAUTO?":
            return ["+CGAUTO: %s" % v["cgauto"]], "OK"
        if c.startswith("AT+CGAUTO="):
            v["cgauto"] = cmd.split("=", 1)[1]
            return [], "OK"
        if huawei:
            if c == "AT^CURC=0":
                return [], "OK"
            if c == "AT^SYSINFO":
                word = {"none": 255, "ready": 1, "pin": 1, "test": 1}.get(sim, 1)
                return ["^SYSINFO:2,3,0,5,%d" % word], "OK"
        if seiko and c == "AT*USIMSTATUS?":
            return ["*USIMSTATUS: %s" % {"none": "ERROR", "busy": "BUSY"}.get(sim, "READY")], "OK"
        if telit:
            if c == "AT#QSS?":
                return ["#QSS: 0,%d" % {"none": 0, "pin": 2}.get(sim, 1)], "OK"
            if c == "AT#TEMPMON=1":
                return ["#TEMPMEAS: 0,%s" % v["temp"]], "OK"
            if c == "AT#PORTCFG?":
                return ["#PORTCFG: 0,%s" % v["portcfg"]], "OK"
            if c.startswith("AT#PORTCFG="):
                v["portcfg"] = cmd.split("=", 1)[1]
                return [], "OK"
            if c.startswith(("AT#GPIO=", "AT#SLED=", "AT+TRACE=", "AT#RTDE=", "AT#PDPAUTH=", "AT#SGACT=")):
                return [], "OK"
            if c.startswith("AT+XSYSTRACE="):
                return [], "OK"
            if c == "AT#MEID?" and self.cdma:
                return ["#MEID: %s" % v["meid"]], "OK"
            if c == "AT#MODEM?":
                return ["#MODEM: 1"], "OK"
            if c.startswith("ATD*22899"):
                return [], "OK"
            if c == "AT#REBOOT":
                self.note("REBOOT")
                return [], "OK"
            if c in ("AT#SHDN", "AT#FASTSHDN"):
                self.note("SHUTDOWN " + ("FAST" if c == "AT#FASTSHDN" else "NORMAL"))
                return [], "OK"
        return [], "ERROR"

    def reply(self, cmd, lines, final):
        out = b""
        if self.echo:
            out += cmd.encode("latin-1") + b"\r\n"
        for l in lines:
            out += b"\r\n" + l.encode("latin-1") + b"\r\n"
        out += b"\r\n" + final.encode() + b"\r\n"
        return out

    def command(self, cmd):
        self.note("RX " + cmd)
        fault = self.take_fault(cmd)
        if fault:
            self.note("FAULT %s %s" % (fault[1], cmd))
            kind = fault[1]
            if kind == "vanish":
                self.vanish()
                return
            if kind == "none":
                return
            if kind == "noanswer":
                if self.echo:
                    self.send(cmd.encode("latin-1") + b"\r\n")
                return
            if kind == "garbage":
                junk = bytes(self.rnd.choice([x for x in range(1, 256) if x not in (4, 10, 13)]) for _ in range(40))
                self.send((cmd.encode("latin-1") + b"\r\n" if self.echo else b"") + junk + b"\r\n")
                return
            if kind == "late":
                time.sleep(int(fault[2]) / 1000.0)  # busy: input waits in the port meanwhile
        c = cmd.upper()
        if c.startswith("AT+CMGS="):
            try:
                self.sms_len = int(cmd.split("=", 1)[1])
            except ValueError:
                self.send(self.reply(cmd, [], "ERROR"))
                return
            self.sms = b""
            self.send((cmd.encode("latin-1") + b"\r\n" if self.echo else b"") + b"> ")
            return
        lines, final = self.answer(cmd)
        self.send(self.reply(cmd, lines, final))
        if c in ("AT#SHDN", "AT#FASTSHDN") and self.telit and self.shutdown_vanish:
            time.sleep(0.05)
            self.vanish()

    # ---- input -----------------------------------------------------------------------------
    def take(self, data):
        self.rx += data
        while self.rx:
            if self.sms_len is not None:
                for i, b in enumerate(self.rx):
                    if b in (0x1A, 0x1B):
                        pdu, self.rx = self.sms + self.rx[:i], self.rx[i + 1:]
                        n, self.sms_len = self.sms_len, None
                        if b == 0x1B:
                            self.send(b"\r\nOK\r\n")
                            break
                        kind = self.sms_answer[0]
                        if kind == "error":
                            self.note("SMS REFUSED %d %s" % (n, pdu.decode("latin-1")))
                            self.send(b"\r\n+CMS ERROR: 500\r\n")
                            break
                        self.note("SMS %d %s" % (n, pdu.decode("latin-1")))
                        self.sms_ref += 1
                        if kind == "none":
                            break
                        if kind == "late":
                            time.sleep(int(self.sms_answer[1]) / 1000.0)
                        self.send(b"\r\n+CMGS: %d\r\n\r\nOK\r\n" % self.sms_ref)
                        break
                else:
                    self.sms += self.rx
                    self.rx = b""
                continue
            end = self.rx.find(b"\r")
            if end < 0:
                # A host that ends with LF alone still gets an answer.
                end = self.rx.find(b"\n")
                if end < 0:
                    return
            line, self.rx = self.rx[:end], self.rx[end + 1:]
            if self.rx.startswith(b"\n"):
                self.rx = self.rx[1:]
            line = line.strip(b"\n").decode("latin-1")
            if line:
                self.command(line)
                if self.master is None:
                    return

    def read_once(self):
        try:
            data = os.read(self.master, 4096)
        except (BlockingIOError, OSError):
            data = b""
        if data:
            self.take(data)

    # ---- scenario --------------------------------------------------------------------------
    def act(self, line):
        # A comment is a '#' at the start or after a blank, with a blank after it: AT commands and
        # replies hold '#' before a letter.
        line = re.split(r"(?:^|\s)#(?:\s|$)", line, 1)[0].strip()
        if not line:
            return
        verb, *a = line.split()
        if verb == "family":
            self.family(a[0])
        elif verb == "set":
            key = a[0]
            if key not in self.v:
                raise SystemExit("modem_peer: unknown key %r" % key)
            val = " ".join(a[1:])
            self.v[key] = "" if val == '""' else val
        elif verb in ("cgreg", "creg"):
            setattr(self, verb, [int(x) for x in a])
            self.note("%s %s" % (verb.upper(), " ".join(a)))
        elif verb == "reply":
            _, cmd, rest = line.split(None, 2)
            self.replies[cmd.upper()] = rest.split("|")
        elif verb in ("fault", "fault_always"):
            self.faults.append([a[0], a[1], a[2] if len(a) > 2 else None, verb == "fault_always"])
        elif verb == "echo":
            self.echo = a[0] == "on"
        elif verb == "sms_answer":
            self.sms_answer = a
        elif verb == "shutdown_vanish":
            self.shutdown_vanish = a[0] == "on"
        elif verb == "unsolicited":
            self.note("UNSOLICITED " + line.split(None, 1)[1])
            self.send(b"\r\n" + line.split(None, 1)[1].encode("latin-1") + b"\r\n")
        elif verb == "vanish":
            self.vanish()
        elif verb == "restore":
            if self.master is None:
                self.open()
                self.note("RESTORE")
        else:
            raise SystemExit("modem_peer: unknown scenario verb %r" % verb)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True)
    ap.add_argument("--family", default="generic", choices=sorted(FAMILIES))
    ap.add_argument("--scenario")
    ap.add_argument("--log")
    ap.add_argument("--stdin", action="store_true")
    args = ap.parse_args()

    log = open(args.log, "a") if args.log else None
    signal.signal(signal.SIGTERM, end_on_term)
    # A SIGTERM while the port is made waits until the port can be closed as it should.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    m = Modem(args.link, log)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
        m.family(args.family)
        if args.scenario:
            with open(args.scenario) as f:
                for line in f:
                    m.act(line)
        print("ready", flush=True)
        serve(m, sys.stdin.fileno() if args.stdin else None)
    finally:
        m.close()  # the link first: nothing opens this port once it is gone


def serve(m, stdin):
    buf = b""
    while True:
        fds = [x for x in (m.master, stdin) if x is not None]
        r, _, _ = select.select(fds, [], [], 1.0)
        if m.master is not None and m.master in r:
            m.read_once()
        if stdin is not None and stdin in r:
            data = os.read(stdin, 4096)
            if not data:
                break
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                m.act(line.decode())
                print("done", flush=True)


if __name__ == "__main__":
    main()
