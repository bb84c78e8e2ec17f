"""The ends check (no sanitizer report, no unplanned end of a boot or of a network program) and
the board check (board-sim's own verdict), with their excuses."""

import os
import re
import signal

from board_sim import ENDING_BEGUN, NET_POWER_OFF, REMOTE_END, term_answered_otherwise

from .evidence import fail_list


SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|ERROR: ThreadSanitizer|"
                       r"FATAL: ThreadSanitizer|ERROR: UndefinedBehaviorSanitizer|runtime error:")
# How the recorder saw its network program end: the line of each reap ("exit status S" or "signal
# S (NAME)"), or, from a recorder that logs no reap, the supervision's own line.
NET_REAPED = re.compile(r"network program \(pid (\d+)\) reaped: (?:exit status (\d+)|signal (\d+))")
NET_ANY_REAP = re.compile(r"network program \(pid \d+\) reaped: ")
NET_CHECKED = re.compile(r"Network Process check\s+\[(?:Exited, status=(\d+)|Killed by signal (\d+))")
# The recorder's own signals to its network program, each logged before it is sent: a KILL after
# a stop that took too long (the forced unmount, a restart, the shutdown), a TERM to stop it.
NET_KILL_SENT = re.compile(r"FORCE-UMNT NETWORK FINISH CHECK :\s+\[KILL\]|network program: not ended \d+ ms after "
                           r"SIGTERM; killed|force kill network program!|NET process check\s+\[kill\]")
NET_TERM_SENT = re.compile(r"SEND NETWORK-STOP|network program: primary card now \d+; restarting it|"
                           r"now kill network process|shutdown: start \(terminate_reason")
# netlib's line of a SEGV its handler took (the program then exits 139): the one trace of a crash
# that came as the program was being ended anyway.
NET_SEGV_LINE = re.compile(r"^----- SIG 11 --------$", re.M)
NET_STARTED_PID = re.compile(r"network program: \S+ started, pid (\d+)")


# The recorder's own lines of an end it chose before its boot's end step (a restart or a
# power-off): a rule of the cards (write failures counted, its restart count at a start), a
# format's end, the pull of a card in use on the model that restarts for it, a card put in after
# a forced unmount or the ignition back on then, the ignition back on, a remote command that
# changes the device, the junction box's or the parking power-off, a power failure, the Wi-Fi SD
# card's hand-over, a GPS time step. (Not a hang's or a frame loss's restart: those are faults.)
EARLY_END_REASONS = (
    ("a card's write failures counted", r"write failure counted\. restart"),
    ("the card rule's restart at a start", r"reboot\(1\), reboot_count\("),
    ("a format's end", r"NOW reboot"),
    ("the pull of a card in use", r"J7P exception : now reboot"),
    ("a card or the ignition back after a forced unmount", r"APP_IDLE MODE exit|\[APP_IDLE MODE\] ACC change detected"),
    ("the ignition back on", r"Change Acc Status Off => On \(\d+\), REBOOT!!!"),
    ("a remote command", REMOTE_END.pattern),
    ("the junction box's power-off", r"MC_SHUTDOWN Detected"),
    ("the parking power-off", r"GSNR SHUTDOWN DETECT"),
    ("a power failure", r"Power Loss decision"),
    ("the Wi-Fi SD card's hand-over", r"Rebooting\.\.\."),
    ("a GPS time step", r"GPS TIME Sync\. Now Reboot"),
)


def faults_at_start(plan, boot):
    """The slots with a fault (or out of the device) still on at boot BOOT's start, by the plan's
    lines of the boots before it."""
    on = {}
    for _, b, tag in plan.lines:
        if b >= boot or not tag or tag[1] is None:
            continue
        if tag[0] in ("fault", "pull"):
            on[tag[1]] = True
        elif tag[0] in ("clear", "insert"):
            on[tag[1]] = False
    return sorted(slot for slot, active in on.items() if active)


def check_ends(ev):
    """No sanitizer report and no unplanned end in any boot; a boot that ended before its own end
    step did so for a step of it (or a fault it started with)."""
    out = []
    info = ev.plan.line_info()
    for boot, text in enumerate(ev.outs, 1):
        m = SANITIZER.search(text)
        if m:
            line = text[:m.start()].count("\n") + 1
            out.append("boot %d: sanitizer report at line %d of %s: %s" % (
                boot, line, os.path.basename(ev.log_path(boot)), text[m.start():].splitlines()[0][:160]))
    planned_cut = {b for b, tag in info.values() if tag and tag[0] == "cut"}
    texts = ev.plan.text().splitlines()
    for boot, (end, status) in enumerate(ev.ends, 1):
        killed = any(b == boot and texts[n - 1] == "signal KILL" and n not in ev.skipped for n, (b, _) in info.items())
        if status == "-9" and killed:
            continue  # the scenario's own SIGKILL
        if status not in ("0", "97"):
            out.append("boot %d: ended %s, status %s" % (boot, end, status))
            continue
        if status == "97" and boot not in planned_cut:
            out.append("boot %d: a power cut no cut line planned" % boot)
        lines = [n for n, (b, _) in info.items() if b == boot]
        end_lines = [n for n in lines if info[n][1] and info[n][1][0] in ("end", "cut")]
        term = [n for n in end_lines if texts[n - 1] == "signal TERM" and n not in ev.skipped]
        text = ev.outs[boot - 1] if boot <= len(ev.outs) else ""
        if term and status == "0" and term_answered_otherwise(end, text):
            # A TERM ends the program: a restart in answer to it is a boot no step explains.
            out.append("boot %d: answered the TERM of line %d with a %s, not a user break" % (boot, term[0], end))
            continue
        if boot == len(ev.plan.text().split("\nboot\n")) and status == "0" and not end.startswith("user break"):
            # The healthy boot has no fault to explain an end of its own: it ends by its TERM.
            out.append("boot %d (the healthy one): ended %s, not by its TERM%s" % (
                boot, end, " (the board boots again)" if end.startswith("reboot") else ""))
            continue
        if not end_lines or status == "97" or (term and end.startswith("user break")) or \
                (not any(n in ev.skipped for n in end_lines) and not term):
            continue  # (a cut armed and come: its status is checked above)
        # Ended before its end step: by the reason the recorder logged for it, or a fault it
        # began with (its start then ends by a rule of the cards).
        plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
        if not any(re.search(pattern, plain) for _, pattern in EARLY_END_REASONS) and \
                not faults_at_start(ev.plan, boot):
            skipped = [n for n in lines if n in ev.skipped]
            out.append("boot %d: ended early (%s, status %s) with no reason of the recorder's logged for it and no "
                       "fault it began with; %s" % (boot, end, status, "steps skipped from line %d" % min(skipped)
                                                   if skipped else "its TERM came as it was ending already"))
    if len(ev.outs) < len(ev.plan.text().split("\nboot\n")):
        out.append("%d boots ran, the scenario has %d" % (len(ev.outs), len(ev.plan.text().split("\nboot\n"))))
    # The network programs kill_net steps signalled (board-sim notes each by its pid).
    killed = {(int(pid), getattr(signal, name, 0)) for pid, name in re.findall(r"\(pid (\d+)\) got (SIG[A-Z0-9]+)",
                                                                                 ev.summary)}
    for boot, text in enumerate(ev.outs, 1):
        cut = boot <= len(ev.ends) and ev.ends[boot - 1][1] == "97" and boot in planned_cut
        out += ["boot %d: %s" % (boot, why) for why in net_program_crashes(text, killed, cut)]
    return fail_list("ends", out)


def net_program_ends(text):
    """Each end of a network program a boot's output tells: (offset of its line, "status" or
    "signal", number, pid or None). By the reap lines where the recorder logs them (one a reap, the shutdown's
    too); else by the supervision's lines."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)
    reaped = [(m.start(), "status" if m.group(2) else "signal", int(m.group(2) or m.group(3)), int(m.group(1)))
              for m in NET_REAPED.finditer(text)]
    if reaped:
        return reaped
    return [(m.start(), "status" if m.group(1) else "signal", int(m.group(1) or m.group(2)), None)
            for m in NET_CHECKED.finditer(text)]


def net_program_crashes(text, killed=(), cut=False):
    """The ends of a network program that no step caused: any signal but the recorder's own KILL
    or TERM logged before it and after the reap of the program before it, or the one a kill_net
    step sent that program (KILLED: (pid, signal) each), and any exit status of 128 or more (a
    crash handler's, as netlib's SEGV handler exits 139). An exit status under 128 (the program
    left by itself) only where something in that span asked it to: a stop, TERM or KILL of the
    recorder's, an end of the recorder's own under way, the program's power-off decision, a
    kill_net step to it; the recorder starts no program again in its run, so one that quits by
    itself stops every upload until the next start. And a SEGV netlib's handler logged in a boot
    where no kill_net step sent one to a program of that boot. CUT: the boot's planned power cut
    fell (the recorder ended by it): the cut ends the network program too, with the same status."""
    out = []
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    started = {int(p) for p in NET_STARTED_PID.findall(plain)}
    for m in NET_SEGV_LINE.finditer(plain):
        if not any(pid in started and sig == signal.SIGSEGV for pid, sig in killed):
            out.append("a network program took a SEGV that no step sent (line %d: %s)" % (
                plain.count("\n", 0, m.start()) + 1, m.group(0)))
    ends = net_program_ends(text)
    # Each program's own span: from the line after the previous reap (any reap, a status-less
    # one too), as a KILL or TERM logged before that reap went to the program it reaped.
    reaps = [m.start() for m in NET_ANY_REAP.finditer(plain)] or [at for at, _, _, _ in ends]
    for at, kind, n, pid in ends:
        line = plain[at:].split("\n", 1)[0].strip()
        prev = max((r for r in reaps if r < at), default=None)
        since = 0 if prev is None else plain.find("\n", prev) + 1
        before = plain[since:at]
        if kind == "status" and n < 128:
            if (cut and n == 97) or NET_TERM_SENT.search(before) or NET_KILL_SENT.search(before) or ENDING_BEGUN.search(before) or \
                    NET_POWER_OFF.search(before) or any(p == pid for p, _ in killed):
                continue
            out.append("the network program ended by itself with exit status %d, and nothing asked it to "
                       "(line %d: %s)" % (n, plain.count("\n", 0, at) + 1, line[:160]))
            continue
        if kind == "signal" and n == 9 and NET_KILL_SENT.search(before):
            continue
        if kind == "signal" and n == 15 and NET_TERM_SENT.search(before):
            continue
        if kind == "signal" and (pid, n) in killed:
            continue  # a kill_net step's
        out.append("the network program ended by %s %d that no step caused (line %d: %s)" % (
            "exit status" if kind == "status" else "signal", n, plain.count("\n", 0, at) + 1, line[:160]))
    return out


def check_board(ev):
    """board-sim's own verdict kept: each of its FAILED lines fails the seed, but a wait that
    failed because the recorder ended during it (the boot's later steps skipped, or none after it
    in a boot a power cut ended: the ends check judges that end); a non-zero return code with no
    FAILED line."""
    out = []
    info = ev.plan.line_info()
    texts = ev.plan.text().splitlines()
    for line in ev.failed:
        if re.match(r"boot \d+ end: ended early ", line):
            continue  # the ends check judges an early end, with the faults a boot began with
        if re.search(r"line \d+: kill_net: no network program runs$", line):
            continue  # a kill that found none to kill (stopped by the recorder, or not started yet)
        m = re.match(r"(?:boot (\d+)(?: (?:wait|step))?: )?line (\d+): ", line)
        n = int(m.group(2)) if m else 0
        if m and 1 <= n <= len(texts) and texts[n - 1].split()[0].startswith("wait_"):
            boot = info[n][0]
            cut = boot <= len(ev.ends) and ev.ends[boot - 1][1] == "97" and \
                any(b == boot and tag and tag[0] == "cut" for b, tag in info.values())
            later = [k for k, (b, _) in info.items() if b == boot and k > n and
                     texts[k - 1].split()[0] not in NOT_SKIPPED]
            # The recorder ended during the wait: the boot's next step was skipped (one played
            # after it shows the recorder ran on, and a later end excuses no earlier wait); a cut
            # excuses only a wait with no step after it to show so.
            ended = bool(later) and min(later) in ev.skipped
            if ended or (cut and not later):
                continue
        out.append(line)
    if ev.rc not in (None, 0) and not ev.failed:
        out.append("board-sim returned %d with no FAILED line" % ev.rc)
    return fail_list("board", out)


# Steps board-sim plays after the recorder has ended too (never noted as skipped).
NOT_SKIPPED = ("wait_exit", "card_switch", "card_fault", "card_fill", "snapshot", "link", "host_file", "wait_host",
               "boot")
