"""The mail service's side of the random whole-system runs (sim/chaos.py): the SMTP server's
temporary refusals, the POP3 mailbox with one command mail in it, and the check that the command
is answered.

  SMTP_CONTROL, smtp_refusal(rnd), SMTP_NORMAL   the SMTP server's control file (under the seed's
                                                 folder) and the lines written to it
  Mailbox(top)                                   Dovecot under TOP/dovecot: start() -> POP3 port,
                                                 deliver_command(seed), stop()
  check_commands(ev)                             the failures of the command's answer

A refusal drawn here is temporary (4xx) only: net_tramo keeps the mail and tries it again at its
next trigger. It still drops a mail that keeps failing: each refusal the server shows weighs 2, each
transport failure 1, and the mail goes to the trash once the weights reach 10 within one run of the
program (uploader.h; the counts start over at each start): after five refusals,
or more failures where transport ones are among them ("... moved to the trash after N failures").
"""

import email.parser
import email.policy
import json
import os
import re
import time

import chaos_states
from e2e_common import read_text
from e2e_system_tramo_test import command_mail
from e2e_tramo_test import ANN
from mail_servers import MAIL_UID, Dovecot, ServerError

SMTP_CONTROL = "smtp.control"
# Written as the file's one line: smtp_server.py answers normally while the file holds no stage
# with a code (an empty line, as board-sim's host_file writes for no text).
SMTP_NORMAL = ""
# Temporary refusals at each stage of a transfer: the server busy before the envelope, a recipient
# refused for now, the data refused after it was sent whole (the mail is not stored).
SMTP_REFUSALS = ("MAIL 451 4.3.0 busy, try again later", "MAIL 452 4.3.1 insufficient system storage",
                 "RCPT 450 4.2.1 mailbox busy, try later", "DATA 451 4.3.0 busy, try again later")

COMMAND_FILE = "command.json"  # under the seed's folder: the command mail put into the mailbox
COMMAND_SUBJECT = "I_>_001234"  # a system-information request with the runs' administrator password
INBOX_NEAR_END = 10  # s: a mail fetched this shortly before its boot ended may not have been parsed


def further_mail(kind, seed, i):
    """A further mail of the mailbox (chaos_states.MAILBOX_KINDS): requests of the other commands,
    and mails the service must answer as refused or leave, each with its own Message-ID."""
    mid = "<chaos-more-%d-%d@fleet.test>" % (seed, i)
    # A moment of the run in the device's local time (the settings' TIME_OFFSET, 540 minutes).
    moment = time.strftime("%Y/%m/%d-%H:%M:%S", time.gmtime(time.time() + 540 * 60 - 90))
    if kind == "preview":
        return command_mail("P_>_%s_>_4321" % moment, mid)
    if kind == "original":
        return command_mail("R_>_%s_>_4321" % moment, mid)
    if kind == "wrong password":
        return command_mail("I_>_009999", mid)
    if kind == "no separator":
        return command_mail("INFO PLEASE", mid)
    if kind == "stranger":
        return command_mail(COMMAND_SUBJECT, mid, sender="Eve <eve@elsewhere.test>")
    if kind == "over the cap":
        # Past the fetch's cap (2 MiB): deleted unread.
        mail = command_mail("pictures", mid).decode()
        return (mail[:-len("please\r\n")] + ("x" * 998 + "\r\n") * 2600).encode()
    if kind == "settings":
        return command_mail("S_>_001234", mid, attachment=b"[RECORD]\r\nEVTREC_PRE=3\r\n")
    raise ValueError(kind)


def smtp_refusal(rnd):
    """A line for the control file: a temporary refusal at one stage, drawn with RND."""
    return rnd.choice(SMTP_REFUSALS)


def smtp_refusal_times(store):
    """The host times of the refusals the SMTP server gave (STORE/refused.times, one
    "<time> <stage> <code>" a line), [] where the server does not note them."""
    out = []
    try:
        with open(os.path.join(store, "refused.times")) as f:
            for line in f:
                try:
                    out.append(float(line.split()[0]))
                except (IndexError, ValueError):
                    pass  # a line cut as the server ended
    except (OSError, TypeError):
        pass
    return out


class MailboxError(Exception):
    pass


def command_id(seed):
    return "<chaos-cmd-%d@fleet.test>" % seed


class Mailbox:
    """Dovecot's POP3 server under TOP/dovecot, with the runs' one account (tramo / dovepw)."""

    def __init__(self, top):
        self.top = top
        self.dovecot = Dovecot(top)

    def start(self):
        """Starts the server; returns its POP3 port. Raises MailboxError when it cannot run."""
        if not os.access("/usr/sbin/dovecot", os.X_OK):
            raise MailboxError("Dovecot is not installed (/usr/sbin/dovecot: Debian's dovecot-pop3d): "
                               "the mail service's runs need it for their command mail")
        if os.geteuid() != 0:
            raise MailboxError("the mailbox needs root: Dovecot's mail user (uid %d) owns its folders" % MAIL_UID)
        # Dovecot's mail processes run as MAIL_UID: every folder above the mailbox must let them by.
        path = os.path.abspath(os.path.dirname(self.top))
        while True:
            if not os.stat(path).st_mode & 0o001:
                raise MailboxError("the mailbox under %s cannot be reached by Dovecot's mail user: %s is not "
                                   "searchable by others (keep the runs elsewhere)" % (self.top, path))
            if path == os.path.dirname(path):
                break
            path = os.path.dirname(path)
        try:
            self.dovecot.start()
        except (ServerError, OSError) as e:
            raise MailboxError("Dovecot did not start: %s" % e) from e
        return self.dovecot.port

    def deliver_command(self, seed):
        """Puts the command mail of SEED into the mailbox (before the run) and notes it in
        TOP/command.json for check_commands."""
        name = "1.M%d.chaos" % seed
        mid = command_id(seed)
        self.dovecot.deliver(name, command_mail(COMMAND_SUBJECT, mid))
        with open(os.path.join(self.top, COMMAND_FILE), "w") as f:
            json.dump({"message_id": mid, "name": name, "subject": COMMAND_SUBJECT}, f)
        for i, kind in enumerate(chaos_states.mailbox_kinds(seed), 2):
            self.dovecot.deliver("%d.M%d.chaos" % (i, seed), further_mail(kind, seed, i))

    def stop(self):
        self.dovecot.stop()


# ---- the check ---------------------------------------------------------------------------------

def headers(data):
    return email.parser.Parser(policy=email.policy.default).parsestr(data, headersonly=True)


def header(msg, name):
    try:
        return str(msg[name] or "").strip()
    except (ValueError, TypeError, IndexError):
        return ""  # a header the parser cannot read names nothing


def card_mails(root, folder, mid, field):
    """The card files (both slots) of tmp/FOLDER whose header FIELD is MID: [(slot, name)]."""
    out = []
    for slot in (0, 1):
        d = os.path.join(root, "mnt/mmc%d/tmp" % slot, folder)
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if name.endswith(".tmp"):
                continue
            p = os.path.join(d, name)
            try:
                with open(p, encoding="latin-1") as f:
                    head = f.read(65536).split("\r\n\r\n", 1)[0].split("\n\n", 1)[0]
            except OSError:
                continue
            if header(headers(head), field) == mid:
                out.append((slot, name))
    return out


def stored_at(store, name):
    """The host time the SMTP server stored the mail NAME (its record's time), or None."""
    try:
        return os.path.getmtime(os.path.join(store, name))
    except (OSError, TypeError):
        return None


def stored_replies(store, mid):
    """The mails the SMTP server took in reply to MID, in the order it took them:
    [(file, recipients, Message-ID)]."""
    out = []
    for name in sorted(os.listdir(store)) if store and os.path.isdir(store) else []:
        if not name.endswith(".json"):
            continue
        try:
            rec = json.loads(read_text(os.path.join(store, name)) or "{}")
        except ValueError:
            continue
        msg = headers(rec.get("data", ""))
        if header(msg, "In-Reply-To") == mid:
            out.append((name, rec.get("rcpt") or [], header(msg, "Message-ID")))
    return out


def on_server(top, name):
    """Whether the mail NAME is still in the mailbox (new, or seen: "NAME:2,S" in cur/)."""
    for sub in ("new", "cur"):
        d = os.path.join(top, "dovecot/Maildir", sub)
        if any(n == name or n.startswith(name + ":") for n in (os.listdir(d) if os.path.isdir(d) else [])):
            return True
    return False


DOVECOT_RETR = re.compile(r"^(\w{3} +\d+ \d\d:\d\d:\d\d) pop3\(\S+\).*\bretr=(\d+)/", re.M)


def retrieved_at(top):
    """The host time of the last POP3 session that retrieved a mail (Dovecot's log), or None. The
    last: a mail fetched in a boot that ended before deleting it stays on the server and is fetched
    again, and only the last fetch's boot can tell why it went unanswered."""
    t = None
    for m in DOVECOT_RETR.finditer(read_text(os.path.join(top, "dovecot/log/dovecot.log"))):
        if int(m.group(2)) > 0:
            now = time.localtime()
            try:
                t = time.mktime(time.strptime("%d %s" % (now.tm_year, m.group(1)), "%Y %b %d %H:%M:%S"))
            except ValueError:
                return None
    return t


def boot_at(ev, t):
    boots = [b for b, start in ev.s.boot_start.items() if start <= t]
    return max(boots) if boots else 1


LINK_WAIT = re.compile(r"Wait for network connection")


def mailbox_checks(text):
    """[(at, failed)] of the mailbox checks in a boot's output: the offset of each "Check pop3"
    and whether its "pop3 fail" followed before the next check."""
    starts = [m.start() for m in re.finditer(r"Check pop3\b", text)]
    out = []
    for i, at in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else len(text)
        out.append((at, re.search(r"pop3 fail\b", text[at:end]) is not None))
    return out


def boot_end(ev, boot):
    return ev.boot_span(boot)[1] if boot <= len(ev.outs) else float("inf")


NET_STARTED = re.compile(r"network program: \S+ started, pid (\d+)")


def killed_boots(ev):
    """The boots whose network program board-sim noted as killed ("note: net_x (pid N) got
    SIGKILL"), each found by the pid its recorder logged at that program's start. Only kills that
    came: a skipped step is never noted."""
    pids = {int(p) for p in re.findall(r"\(pid (\d+)\) got SIGKILL\b", ev.summary or "")}
    out = {}
    for boot, text in enumerate(ev.outs, 1):
        hit = sorted(pids & {int(p) for p in NET_STARTED.findall(re.sub(r"\x1b\[[0-9;]*m", "", text))})
        if hit:
            out[boot] = hit
    return out


FETCH_WINDOW = 30  # s: from a fetch to its reply queued (the system information is gathered at once)


def net_pids(ev, boot):
    """The pids the recorder logged for the network programs it started in BOOT."""
    if not 1 <= boot <= len(ev.outs):
        return set()
    return {int(p) for p in NET_STARTED.findall(re.sub(r"\x1b\[[0-9;]*m", "", ev.outs[boot - 1]))}


# The network program's mail folders on a card (and the inbox's lists beside it: its handled ids,
# its failures): a refused call there can lose a command, its reply or its handled id.
MAIL_FOLDERS = re.compile(r"^/mnt/mmc\d/tmp/(?:inbox|outbox)(?:/|\.)")


def trouble_in(ev, t, t_to=None):
    """What the run recorded that can lose the command fetched at host time T, or its reply before
    the reply is queued (within FETCH_WINDOW of T), or its handled id (with T_TO: anything from T
    to T_TO, each boot between): refused calls in a card's inbox or outbox (not a fault elsewhere on
    it), the fetching boot ended by a power cut or a kill within the window, that boot's network
    program killed, a reply file the card could not take (a syslog line of that boot's own network
    program). T None: unknown, the whole run."""
    if t is None:
        first, last, since, until = 1, max(len(ev.outs), 1), 0.0, float("inf")
    else:
        first, last = boot_at(ev, t), boot_at(ev, t if t_to is None else t_to)
        since, until = t - 1, (t if t_to is None else t_to) + FETCH_WINDOW
    why = []
    for slot in range(ev.plan.cards):
        refused = [r for r in ev.refusals.get(slot, []) if since <= r["t"] <= until and MAIL_FOLDERS.match(r["path"])]
        if refused:
            why.append("card %d: the fault layer refused %d calls in its mail folders from %s" % (
                slot, len(refused), time.strftime("%H:%M:%S", time.localtime(refused[0]["t"]))))
    for boot in range(first, min(last, len(ev.ends)) + 1):
        kind = ev.ends[boot - 1][0]
        if kind.startswith(("power cut", "killed")) and boot_end(ev, boot) <= until:
            why.append("boot %d ended by %s" % (boot, kind))
    for boot, pids in sorted(killed_boots(ev).items()):
        if first <= boot <= last:
            why.append("boot %d: its network program (pid %s) got SIGKILL" % (boot, ", ".join(map(str, pids))))
    pids = set().union(*(net_pids(ev, b) for b in range(first, last + 1)))
    why += [m.group(0) for m in re.finditer(r"^.*\[(\d+)\]: file create fail \S*/outbox/\S+$",
                                            read_text(os.path.join(ev.root, "var/log/messages")), re.M)
            if int(m.group(1)) in pids][:2]
    return why


REPLY_QUEUED = re.compile(r"reply queued /tmp/network/outbox/(\S+)")


def check_commands(ev):
    """The command mail put into the mailbox before the run: once fetched it is answered (a reply
    to ann in the SMTP server's store) or the run's evidence says why not yet; never fetched only
    where no mailbox check could reach the server. Returns the failures (texts)."""
    top = os.path.dirname(ev.root)
    try:
        with open(os.path.join(top, COMMAND_FILE)) as f:
            cmd = json.load(f)
    except (OSError, ValueError):
        return []  # no command mail in this run
    mid, name = cmd["message_id"], cmd["name"]
    out = []
    replies = stored_replies(ev.smtp_store, mid)
    for file, rcpt, _ in replies:
        if rcpt != [ANN]:
            out.append("the reply %s to the command %s went to %r, not to the user's address %s" % (
                file, mid, rcpt, ANN))
    fetched_at = retrieved_at(top)
    if len({reply_id for _, _, reply_id in replies}) > 1:
        # Answered twice: its handled id was lost, so the mail was fetched again. Only trouble from
        # the first answer to the second can have lost it.
        again = next(f for f, _, reply_id in replies if reply_id != replies[0][2])
        first, second = stored_at(ev.smtp_store, replies[0][0]), stored_at(ev.smtp_store, again)
        why = trouble_in(ev, first, second) if first is not None and second is not None else trouble_in(ev, None)
        if not why:
            out.append("the command %s was answered %d times (%s)" % (
                mid, len(replies), ", ".join(f for f, _, _ in replies)))
    if replies:
        return out
    logs = [re.sub(r"\x1b\[[0-9;]*m", "", text) for text in ev.outs]
    inbox = card_mails(ev.root, "inbox", mid, "Message-ID")
    parsed = any(re.search(r"parsing email \S*/inbox/", text) for text in logs)
    if on_server(top, name) and fetched_at is None and not inbox and not parsed:
        # Never fetched: fine only where no check reached the server. The healthy boot has the link
        # up and the server answering, and its play period begins with a check.
        for boot, text in enumerate(logs, 1):
            checks = mailbox_checks(text)
            if checks and boot <= len(ev.ends) and ev.ends[boot - 1][0].startswith(("power cut", "killed")):
                checks.pop()  # the boot's end may have cut the last one before its line
            if any(not failed for _, failed in checks):
                out.append("boot %d: a mailbox check ended well and the command %s stayed on the server" % (
                    boot, mid))
        healthy = ev.s.mark_out["healthy"][0] if "healthy" in ev.s.mark_out else None
        if healthy and healthy <= len(logs):
            text = logs[healthy - 1]
            checks = mailbox_checks(text)
            if checks and all(failed for _, failed in checks):
                out.append("every mailbox check of the healthy boot %d failed: the command %s stayed on the "
                           "server" % (healthy, mid))
            elif not checks and not LINK_WAIT.search(text):
                # No check and no wait for the link: the program never tried.
                out.append("no mailbox check in the healthy boot %d, and no wait for the link logged: the "
                           "command %s stayed on the server" % (healthy, mid))
        return out
    # Fetched and not answered: the run's evidence must say why.
    why = []
    for slot, f in card_mails(ev.root, "outbox", mid, "In-Reply-To"):
        why.append("its reply mnt/mmc%d/tmp/outbox/%s still queued (the delivery check judges it)" % (slot, f))
    for slot, f in card_mails(ev.root, "trash", mid, "In-Reply-To"):
        why.append("its reply moved to the trash (mnt/mmc%d/tmp/trash/%s)" % (slot, f))
    for slot, f in inbox:
        # Every mailbox check takes up what waits in the inbox first: a mail left there is excused
        # only by a boot that ended right after its fetch, with no check in any boot after it.
        p = os.path.join(ev.root, "mnt/mmc%d/tmp/inbox" % slot, f)
        boot = boot_at(ev, os.path.getmtime(p))
        _, end = ev.boot_span(boot)
        later = [b for b, text in enumerate(logs, 1) if b > boot and mailbox_checks(text)]
        if not later and end - INBOX_NEAR_END <= os.path.getmtime(p) <= end + 1:
            why.append("still in the inbox (mnt/mmc%d/tmp/inbox/%s), fetched %.0f s before boot %d ended" % (
                slot, f, end - os.path.getmtime(p), boot))
    # A reply queued and seen on the card by the looks is the delivery check's to follow from there.
    seen = {os.path.basename(k) for k in ev.s.first_seen if k.startswith("queue:")}
    for boot, text in enumerate(logs, 1):
        for leaf in REPLY_QUEUED.findall(text):
            if leaf in seen:
                why.append("its reply %s queued in boot %d, seen on the card (the delivery check follows it)" % (
                    leaf, boot))
    why += trouble_in(ev, fetched_at)
    if not why:
        out.append("the command %s was fetched%s and never answered: no reply stored, queued or trashed, "
                   "nothing the run recorded explains it" % (
                       mid, " at %s" % time.strftime("%H:%M:%S", time.localtime(fetched_at)) if fetched_at else ""))
    return out


def plant_unanswered(ev):
    """The planted fault of a program that fetches the command and never answers it: every reply
    to it goes from what the run left (the SMTP server's store, the cards, the logs' "reply queued"
    lines, the looks' sightings of it on the cards)."""
    top = os.path.dirname(ev.root)
    try:
        with open(os.path.join(top, COMMAND_FILE)) as f:
            mid = json.load(f)["message_id"]
    except (OSError, ValueError, KeyError):
        return
    for name, _, _ in stored_replies(ev.smtp_store, mid):
        for leaf in (name, name[:-len(".json")] + ".eml"):
            try:
                os.remove(os.path.join(ev.smtp_store, leaf))
            except OSError:
                pass
    leaves = set()
    for folder in ("outbox", "trash"):
        for slot, leaf in card_mails(ev.root, folder, mid, "In-Reply-To"):
            os.remove(os.path.join(ev.root, "mnt/mmc%d/tmp" % slot, folder, leaf))
    for boot in range(1, len(ev.outs) + 1):
        text = read_text(ev.log_path(boot))
        leaves.update(REPLY_QUEUED.findall(text))
        with open(ev.log_path(boot), "w") as f:
            f.write(re.sub(r"^.*reply queued .*\n", "", text, flags=re.M))
    for seen in (ev.s.first_seen, ev.s.last_seen):
        for k in [k for k in seen if os.path.basename(k) in leaves]:
            del seen[k]
    for names in ev.s.queues.values():
        names[:] = [n for n in names if os.path.basename(n) not in leaves]
