#!/usr/bin/env python3
"""board-sim's checks of every boot and of the card faults' refusals, each shown holding and
failing: a stand-in recorder (a small script here, given as --recorder) plays what a boot of the
real one may do: print lines, die by a signal, end with an exit status, log a call refused on a
card as the board layer's fault hooks do."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import board_sim  # noqa: E402

failures = []

# The stand-in: STANDIN (per boot through the scenario's env lines) is a list of steps separated
# by " ; ": "say TEXT", "say_times N TEXT", "refuse SLOT OP PATH", "exit REASON [SHUTDOWN_MODE]", "status N", "segv",
# "sleep S", "took_term" (the recorder's line of a TERM it took), "term" (says "waiting for TERM" and goes on once the scenario's TERM came: the boot's steps send it),
# "keys" (opens the board's key input, says "keys open"), "wait_key" (until a key event comes),
# "wait_stdin" (until a console key comes), "net" (starts a child named net_zlx, says "net runs"),
# "kill_child SIG" (the stand-in itself signals that child), "reap_net" (waits for it and logs
# the reap as the recorder does), "child_dies SIG|STATUS" (a child of its group ends so and is
# left unreaped: board-sim collects it once the stand-in has ended), "cut_in_format" (the board
# layer's line of a power cut that fell in a program the stand-in ran, then the cut's status).
STANDIN = r'''#!/usr/bin/env python3
import os, select, signal, sys, time
root = os.environ["DR_ROOT"]
keys = None
child = None

def say(text):
    os.write(2, (text + "\n").encode())

def leave(reason):
    say("recorder exit: terminate_reason %d, status 0" % reason)
    sys.exit(0)

for step in os.environ.get("STANDIN", "").split(" ; "):
    verb, _, rest = step.strip().partition(" ")
    if verb == "say":
        say(rest)
    elif verb == "say_times":
        times, text = rest.split(None, 1)
        for _ in range(int(times)):
            say(text)
    elif verb == "refuse":
        slot, op, path = rest.split(None, 2)
        line = "%.6f %d %d %s EIO %s\n" % (time.monotonic(), os.getpid(), os.lseek(2, 0, os.SEEK_CUR), op, path)
        with open(os.path.join(root, "sim/card/mmc%s.refused" % slot), "a") as f:
            f.write(line)
    elif verb == "exit":
        words = rest.split()
        if len(words) > 1:
            with open(os.path.join(root, "proc/shutdown_mode"), "w") as f:
                f.write(words[1] + "\n")
        leave(int(words[0]))
    elif verb == "status":
        sys.exit(int(rest))
    elif verb == "term":
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
        say("waiting for TERM")
        signal.sigwait([signal.SIGTERM])
    elif verb == "took_term":
        say("D__signal_log_pending[0150]: break by  SIG_TERM or SIG_INT")  # (a scenario line keeps no double space)
    elif verb == "keys":
        keys = os.open(os.path.join(root, "dev/input/event0"), os.O_RDONLY | os.O_NONBLOCK)
        say("keys open")
    elif verb == "wait_key":
        while not select.select([keys], [], [], 30)[0]:
            pass
        os.read(keys, 48)
        say("key event")
    elif verb == "wait_stdin":
        sys.stdin.read(1)
    elif verb == "net":
        child = os.fork()
        if child == 0:
            os.execv("/bin/sleep", ["net_zlx", "60"])
        say("net runs")
    elif verb == "kill_child":
        os.kill(child, getattr(signal, "SIG" + rest))
    elif verb == "reap_net":
        st = os.waitpid(child, 0)[1]
        say("Info(main) network program (pid %d) reaped: %s" % (child, "signal %d (x)" % os.WTERMSIG(st)
            if os.WIFSIGNALED(st) else "exit status %d" % os.WEXITSTATUS(st)))
    elif verb == "sleep":
        time.sleep(float(rest))
    elif verb == "child_dies":
        pid = os.fork()
        if pid == 0:
            if rest.isdigit():
                os._exit(int(rest))
            if rest != "KILL":
                signal.signal(getattr(signal, "SIG" + rest), signal.SIG_DFL)
            os.kill(os.getpid(), getattr(signal, "SIG" + rest))
            time.sleep(10)
            os._exit(0)
        while open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] != "Z":
            time.sleep(0.05)
    elif verb == "cut_in_format":
        say("D__sd_format[0108]: CMD : mkdosfs -F 32 -s 64 -n MMC0 /dev/mmcblk0p1")
        with open(os.path.join(root, "sim/power_cut.log"), "a") as f:
            f.write("%d mkdosfs run 10 5000\n" % os.getpid())
        sys.exit(97)
    elif verb == "segv":
        signal.signal(signal.SIGSEGV, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGSEGV)
        time.sleep(10)
'''

# Two boots, each ending by itself (the first after the scenario's TERM when its stand-in waits for one).
TWO_BOOTS = """env STANDIN {boot1}
{steps1}boot
env STANDIN {boot2}
wait_exit 30
{checks}
"""

CLEAN = "say hello ; exit 3"  # a user break
TAKEN = "took_term"  # the recorder's line of a TERM it took
ASAN = "say ==42==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010 ; status 1"
REAPED = "say Info(main) network program (pid 4242) reaped: "
POWER_FAIL = "wait_log 30 keys open\npower_fail\n"

# (what, first boot, second boot, checks, failures expected in the output (none: the run holds)
#  [, the first boot's steps: by default a TERM once the stand-in waits for one, and its end])
CASES = [
    ("a reboot, then a user break", "say hello ; exit 0", CLEAN,
     "expect_boots 2\nexpect_boot_end 1 reboot\nexpect_boot_end 2 user break\nexpect_exit 0", []),
    ("a use-after-free ends boot 1", ASAN, CLEAN, "expect_boots 2\nexpect_exit 0",
     ["boot 1 end: a sanitizer report: ==42==ERROR: AddressSanitizer: heap-use-after-free",
      "boot 1 end: ended unplanned: exit status 1"]),
    ("boot 1 dies by SIGSEGV", "say hello ; segv", CLEAN, "expect_boots 2\nexpect_exit 0",
     ["boot 1 end: ended unplanned: killed by SIGSEGV"]),
    ("an undefined behaviour reported in boot 1, which ends well",
     "say x.cpp:3:5: runtime error: signed integer overflow ; exit 0", CLEAN, "expect_exit 0",
     ["boot 1 end: a sanitizer report: x.cpp:3:5: runtime error: signed integer overflow"]),
    ("a data race's report of ThreadSanitizer's error form in boot 2", CLEAN,
     "say ==7==ERROR: ThreadSanitizer: SEGV on unknown address 0x000000000000 ; exit 3", "",
     ["boot 2 end: a sanitizer report: ==7==ERROR: ThreadSanitizer: SEGV on unknown address"]),
    ("a power cut's status with no cut armed", "status 97", CLEAN, "", ["boot 1 end: ended unplanned: power cut status 97"]),
    ("a crash the scenario names is planned", "segv", CLEAN, "expect_boot_end 1 killed by SIGSEGV", []),
    ("the last boot restarts where a user break was planned", "exit 0", "say hello ; exit 0",
     "expect_boots 2\nexpect_boot_end 2 user break",
     ["boot 2 ended as reboot, expected user break", "3 boots, expected 2 (the last ended for a reboot"]),
    ("a power-off is no reboot", "exit 0 acc_off", CLEAN, "expect_boot_end 1 reboot\nexpect_boot_end 3 reboot",
     ["boot 1 ended as power-off (acc_off), expected reboot", "no boot 3 (2 played)"]),
    # The simulated camera's reports are the bench's, not the recorder's logging: however many
    # frames it names as dropped, for the host or for want of a buffer, no output bound counts them.
    ("the camera's reports of dropped frames",
     "say_times 200 sim camera /dev/video0: no free buffer, frames dropped from 10.000000 to 10.900000 ; "
     "say_times 200 sim camera /dev/video1: host stall, no frames from 11.000000 to 11.100000 ; exit 0", CLEAN,
     "expect_log_lines_max 50\nexpect_repeats_max 20", []),
    ("the recorder's own line repeated", "say_times 200 card check: retry 3 ; exit 0", CLEAN,
     "expect_log_lines_max 50\nexpect_repeats_max 20",
     ["the recorder's output of boot 1 has 201 lines, at most 50 expected",
      "the recorder's output repeats 'card check: retry #' 200 times, at most 20 expected"]),
    # A TERM ends the program as a user break; a restart answering it is planned only when the
    # scenario names it, or when the recorder had begun that end before it took the TERM.
    ("a TERM answered by a user break", "term ; %s ; exit 3" % TAKEN, CLEAN, "", []),
    ("a TERM answered by a restart", "term ; %s ; exit 0" % TAKEN, CLEAN, "",
     ["boot 1 end: ended unplanned: answered the scenario's TERM with a reboot, not a user break"]),
    ("a TERM answered by a power-off", "term ; %s ; exit 0 poweroff" % TAKEN, CLEAN, "",
     ["boot 1 end: ended unplanned: answered the scenario's TERM with a power-off (poweroff), not a user break"]),
    ("a restart after a TERM the scenario names", "term ; %s ; exit 0" % TAKEN, CLEAN, "expect_boot_end 1 reboot", []),
    ("a TERM after a remote reboot", "say RECV REMOTE_REBOOT ; term ; %s ; exit 0" % TAKEN, CLEAN,
     "expect_boots 2", []),
    # The card faults' refusals, ordered against the output by the offset each refusal noted.
    ("nothing refused after the give-up",
     "say go ; refuse 0 write /mnt/mmc0/a ; say left unused ; exit 0", CLEAN,
     "expect_card_attempts 0 write boot 1\nexpect_card_attempts 0 after go\nexpect_no_card_attempts 0 after left unused\n"
     "expect_no_card_attempts 1\nexpect_no_card_attempts 0 create", []),
    ("a create after the give-up, and in the next boot",
     "say go ; refuse 0 write /mnt/mmc0/a ; say left unused ; refuse 0 create /mnt/mmc0/b ; exit 0",
     "refuse 0 mkdir /mnt/mmc0/c ; exit 3",
     "expect_no_card_attempts 0 after left unused\nexpect_no_card_attempts 0 mkdir,create boot 1\n"
     "expect_card_attempts 1\nexpect_card_attempts 0 write boot 2\nexpect_no_card_attempts 0 after never said",
     ["2 refused calls on card 0 after 'left unused', the first: boot 1, create EIO /mnt/mmc0/b",
      "1 refused mkdir/create on card 0 in boot 1, the first: boot 1, create EIO /mnt/mmc0/b",
      "no refused calls on card 1", "no refused write on card 0 in boot 2", "no line holds 'never said'"]),
]


# The network program's ends as the recorder's reaps log them: a crash (its handler's status 128 +
# the signal, an abort) fails the run unless a step caused it: a kill_net step with that signal to
# that program, or the recorder's own TERM (its shutdown) or KILL (a stop's bound) logged first.
CASES += [
    ("the network program's SEGV handler's status", REAPED + "exit status 139 ; exit 3", CLEAN, "",
     ["boot 1 end: the network program (pid 4242) ended with exit status 139, and no step caused it"]),
    ("the network program aborts in boot 2", CLEAN, REAPED + "signal 6 (Aborted) ; exit 3", "",
     ["boot 2 end: the network program (pid 4242) ended by SIGABRT, and no step caused it"]),
    # Left by itself (a status under 128) with nothing that asked it to: the recorder starts no
    # program again in its run, so every upload stops until the next start.
    ("a clean end and a failed one under 128, each by itself",
     REAPED + "exit status 0 ; " + REAPED + "exit status 1 ; exit 3", CLEAN, "",
     ["boot 1 end: the network program (pid 4242) ended by itself with exit status 0, and nothing asked it to",
      "boot 1 end: the network program (pid 4242) ended by itself with exit status 1, and nothing asked it to"]),
    ("a clean end after the recorder's stop, the shutdown's or its power-off decision's",
     "say SEND NETWORK-STOP ; " + REAPED + "exit status 0 ; say Power Loss decision ; " + REAPED +
     "exit status 0 ; say Info(zlx4) === Power Off Decision(Network Termination) ==== ; " + REAPED +
     "exit status 0 ; exit 3", CLEAN, "", []),
    ("the network program ends by the TERM of the shutdown",
     "say D__Run[0462]: LedProcess(LED_P_TERMINATE) ; " + REAPED + "signal 15 (Terminated) ; exit 3", CLEAN, "", []),
    ("a TERM the recorder never sent", REAPED + "signal 15 (Terminated) ; say LedProcess(LED_P_TERMINATE) ; exit 3",
     CLEAN, "", ["boot 1 end: the network program (pid 4242) ended by SIGTERM, and no step caused it"]),
    ("a TERM sent to the program a restart replaced",
     "say Info(main) network program: primary card now 1; restarting it ; say Info(main) network program (pid 4241) "
     "reaped: exit status 0 ; " + REAPED + "signal 15 (Terminated) ; exit 3",
     CLEAN, "", ["boot 1 end: the network program (pid 4242) ended by SIGTERM, and no step caused it"]),
    ("a KILL after the shutdown's bound", "say force kill network program! dcoff_dur 3010 msec, limitTime 3000 ; " +
     REAPED + "signal 9 (Killed) ; exit 3", CLEAN, "", []),
    ("a kill_net step's signal", "net ; reap_net ; exit 3", CLEAN, "", [],
     "wait_net 30\nkill_net SEGV\nwait_exit 30\n"),
    ("a crash after a kill_net step sent another signal", "net ; wait_stdin ; kill_child SEGV ; reap_net ; exit 3",
     CLEAN, "", ["ended by SIGSEGV, and no step caused it"],
     "wait_net 30\nkill_net CONT\nkey x\nwait_exit 30\n"),
]

# What board-sim collects of the recorder's group once the recorder has ended is noted, and a
# crash among it fails: a signal board-sim did not send, or a crash handler's status.
CASES += [
    ("a child of the recorder that crashed, collected after it", "child_dies SEGV ; exit 3", CLEAN, "",
     ["boot 1 end: process", "of the recorder crashed after it ended: SIGSEGV"]),
    ("a crash handler's status, collected after it", "child_dies 139 ; exit 3", CLEAN, "",
     ["of the recorder crashed after it ended: exit status 139"]),
    ("a child that left by itself is noted only", "child_dies 0 ; exit 3", CLEAN, "", []),
    ("a child ended by a TERM (its parent-death signal) is noted only", "child_dies TERM ; exit 3", CLEAN, "", []),
    ("a child killed by nobody", "child_dies KILL ; exit 3", CLEAN, "", ["of the recorder crashed after it ended: SIGKILL"]),
    ("a child killed by the recorder's logged KILL",
     "say force kill network program! dcoff_dur 4056 msec, limitTime 4000 ; child_dies KILL ; exit 3", CLEAN, "", []),
    ("a child killed as a kill_net step killed the network program", "net ; child_dies KILL ; reap_net ; exit 3",
     CLEAN, "", [], "wait_net 30\nkill_net KILL\nwait_exit 30\n"),
    ("a child killed as a kill_net step stopped the network program", "net ; child_dies KILL ; reap_net ; exit 3",
     CLEAN, "", ["of the recorder crashed after it ended: SIGKILL"], "wait_net 30\nkill_net TERM\nwait_exit 30\n"),
    # The board's power cut ends the network program with the cut's status too; the same status
    # in a boot no cut ended is the program's own.
    ("the network program ended by the boot's cut", REAPED + "exit status 97 ; status 97", CLEAN, "", [],
     "cut 5\nwait_exit 30\n"),
    ("the cut's status of the network program in a boot no cut ended", REAPED + "exit status 97 ; exit 3", CLEAN,
     "", ["boot 1 end: the network program (pid 4242) ended by itself with exit status 97, and nothing asked it to"]),
    # A SIGHUP (its link's other end gone) is the end of what a planned KILL or cut left behind,
    # and a crash after any other end.
    ("a child hung up on after the scenario's KILL", "child_dies HUP ; say hung up ; wait_stdin", CLEAN,
     "expect_boot_end 1 killed by SIGKILL", [], "wait_log 30 hung up\nsignal KILL\nwait_exit 30\n"),
    ("a child hung up on after the scenario's cut", "child_dies HUP ; say hung up ; status 97", CLEAN,
     "", [], "cut 5\nwait_exit 30\n"),
    ("a child hung up on after a user break", "child_dies HUP ; exit 3", CLEAN, "",
     ["of the recorder crashed after it ended: SIGHUP"]),
    ("a child hung up on after a crash of the recorder", "child_dies HUP ; segv", CLEAN, "expect_boots 2",
     ["of the recorder crashed after it ended: SIGHUP", "ended unplanned"]),
]

# board-sim's own failures name their boot and their kind ("wait", "step", "end"; "check" for the
# checks after the run): a power failure must end its boot by the power-off path, and a boot that
# ends with status 0 before its steps were played needs a step that ends a boot, or its end named.
CASES += [
    ("a wait that fails in boot 1", "say hello ; exit 0", CLEAN, "",
     ["boot 1 wait: line 2: wait_log 'never said' not seen within 1.0s"], "wait_log 1 never said\nwait_exit 30\n"),
    ("a power failure ended by the power-off path", "keys ; wait_key ; exit 0 poweroff", CLEAN, "", [],
     POWER_FAIL + "wait_exit 30\n"),
    ("a power failure ignored until board-sim's closing TERM", "keys ; term ; %s ; exit 3" % TAKEN, CLEAN, "",
     ["boot 1 wait: line 4: the recorder did not end within 3s",
      "boot 1 end: a power failure (line 3), and the boot ended as user break, not by the power-off path"],
     POWER_FAIL + "wait_exit 3\n"),
    ("a power failure answered by a reboot", "keys ; wait_key ; exit 0", CLEAN, "",
     ["boot 1 end: a power failure (line 3), and the boot ended as reboot, not by the power-off path"],
     POWER_FAIL + "wait_exit 30\n"),
    ("an early end with status 0 in a middle boot", "say hello ; exit 0", CLEAN, "",
     ["boot 1 end: ended early (reboot) with its steps from line 3 unplayed"], "wait_log 30 hello\nrun 20\n"),
    ("an early end the scenario names", "say hello ; exit 0", CLEAN, "expect_boot_end 1 reboot", [],
     "wait_log 30 hello\nrun 20\n"),
    ("an early end after a step that ends a boot", "wait_stdin ; exit 3", CLEAN, "", [], "key q\nrun 20\nrun 1\n"),
    # A fill, a lock switch flipped or a host file that handed out no command the recorder took
    # ends no boot; a pull may (a card in use leaving).
    ("an early end after a fill", "sleep 2 ; exit 0", CLEAN, "",
     ["boot 1 end: ended early (reboot) with its steps from line 3 unplayed"], "card_fill 0 500\nrun 20\n"),
    ("an early end after a lock switch flipped", "sleep 2 ; exit 0", CLEAN, "",
     ["boot 1 end: ended early (reboot) with its steps from line 3 unplayed"], "card_switch 0 wp\nrun 20\n"),
    ("an early end after a host file with no command taken", "sleep 2 ; exit 0", CLEAN, "",
     ["boot 1 end: ended early (reboot) with its steps from line 3 unplayed"], "host_file @TOP@/hf x\nrun 20\n"),
    ("an early end after a host file with a remote reboot taken",
     "sleep 2 ; say @@@@@@@@ RECV REMOTE_REBOOT ; exit 0", CLEAN, "", [], "host_file @TOP@/hf x\nrun 20\n"),
    ("an early end after a pull", "sleep 2 ; exit 0", CLEAN, "", [], "card_switch 0 pull\nrun 20\n"),
    # After a boot whose power cut fell in a format: the next start formats the card again and
    # restarts, an early end of its own; one without the format's end and its restart is none.
    ("a boot after a cut format that formats again and restarts", "cut_in_format",
     "say CMD : mkdosfs -F 32 ; say ===== MMC0 format end...===== ; say NOW reboot... ; exit 0\n"
     "wait_log 30 NOW reboot\nrun 20", "", [], "cut 5\nwait_exit 30\n"),
    ("a boot after a cut format that ends early without formatting", "cut_in_format",
     "say hello ; exit 0\nwait_log 30 hello\nrun 20", "", ["boot 2 end: ended early (reboot)"],
     "cut 5\nwait_exit 30\n"),
]

# A KILL of the scenario (a watchdog's, the OOM killer's) is a planned end, even after the
# recorder's exit line; its orphaned network program is ended by board-sim, no crash.
CASES += [
    ("the scenario's KILL after the exit line", "net ; say recorder exit: terminate_reason 3, status 0 ; wait_stdin",
     CLEAN, "expect_boot_end 1 killed by SIGKILL\nexpect_boots 2", [],
     "wait_net 30\nwait_log 30 terminate_reason\nsignal KILL\nwait_exit 30\n"),
]

# Cards put in during a run: a card of its own, set up as at the board's start, in a slot that
# started absent, of another kind (write-protected, blank, another file system, another card),
# and the same card back with its files.
NEW_CARD = "035344534431364780a1b2c3d4993e01"
CASES += [
    ("a write-protected card of its own into a slot that started absent", "wait_stdin ; exit 3", CLEAN,
     "expect_file /mnt/mmc1/config/setting.ini\nexpect_file /mnt/mmc1/media/normal\nexpect_file_has /proc/mmc1_cd 1\n"
     "expect_file_has /proc/mmc1_ro 1\nexpect_file_has /proc/mounts /dev/mmcblk1p1 /mnt/mmc1 vfat rw\n"
     "expect_file /dev/mmc/by-path/mmc1p\nexpect_file_has /sim/card/mmc1.conf capacity_kb 3200000\n"
     "expect_file_has /sys/block/mmcblk1/device/cid " + NEW_CARD, [],
     "card 1 absent\ncard_switch 1 insert wp capacity_kb=3200000 cid=%s\nkey x\nwait_exit 30\n" % NEW_CARD),
    ("a blank card, then one of another file system", "wait_stdin ; exit 3", CLEAN,
     "expect_file_has /sim/card/mmc0.conf fstype none\nexpect_no_file /mnt/mmc0/config\n"
     "expect_no_file /mnt/mmc0/old\nexpect_file /dev/mmcblk0p1\nexpect_file_has /sim/card/mmc1.conf fstype exfat\n"
     "expect_file_has /proc/mounts /mnt/mmc1 exfat ro\nexpect_file /mnt/mmc1/config/setting.ini", [],
     "board_file /mnt/mmc0/old x\ncard 1 absent\ncard_switch 0 pull\ncard_switch 0 insert blank\n"
     "card_switch 1 insert fstype=exfat ro\nkey x\nwait_exit 30\n"),
    ("the same card back keeps its files, another card comes with its own", "wait_stdin ; exit 3", CLEAN,
     "expect_file /mnt/mmc0/kept\nexpect_file_has /proc/mmc0_ro 1\nexpect_no_file /mnt/mmc1/gone\n"
     "expect_file /mnt/mmc1/driving", [],
     "card 1 present\nboard_file /mnt/mmc0/kept x\nboard_file /mnt/mmc1/gone x\ncard_switch 0 pull\n"
     "card_switch 0 insert wp\ncard_switch 1 pull\ncard_switch 1 insert cid=%s\nkey x\nwait_exit 30\n" % NEW_CARD),
    ("a folder in place of a file the card cannot give back", "wait_stdin ; exit 3", CLEAN,
     "expect_file_has /mnt/mmc0/tmp/list.was x\nexpect_file /mnt/mmc0/tmp/list/", [],
     "board_file /mnt/mmc0/tmp/list x\nboard_dir /mnt/mmc0/tmp/list\nkey x\nwait_exit 30\n"),
    # One folder a card: the original card put back after another one holds what it held, the
    # other card keeps its own files in whichever slot it goes into next.
    ("a card put back after another one holds its files again", "wait_stdin ; exit 3", CLEAN,
     "expect_file /mnt/mmc0/kept\nexpect_file /mnt/mmc0/config/setting.ini\nexpect_no_file /mnt/mmc1/gone\n"
     "expect_file /mnt/mmc1/config/setting.ini\nexpect_no_file /mnt/mmc1/kept\n"
     "expect_file_has /sys/block/mmcblk0/device/cid " + board_sim.default_cid(0), [],
     "card 1 present\nboard_file /mnt/mmc0/kept x\nboard_file /mnt/mmc1/gone x\n"
     "card_switch 0 insert cid=%s\ncard_switch 0 insert cid=%s\ncard_switch 1 insert cid=%s\nkey x\n"
     "wait_exit 30\n" % (NEW_CARD, board_sim.default_cid(0), NEW_CARD)),
]


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def main():
    top = tempfile.mkdtemp(prefix="dr-board-sim-checks-")
    try:
        standin = os.path.join(top, "recorder")
        with open(standin, "w") as f:
            f.write(STANDIN.replace("#!/usr/bin/env python3", "#!" + sys.executable, 1))
        os.chmod(standin, 0o755)
        roots = {}
        for i, (what, boot1, boot2, checks, expected, *steps) in enumerate(CASES):
            scn = os.path.join(top, "case%d.scn" % i)
            with open(scn, "w") as f:
                term = "wait_log 30 waiting for TERM\nsignal TERM\n" if "term" in boot1.split(" ; ") else ""
                f.write(TWO_BOOTS.format(boot1=boot1, boot2=boot2, checks=checks,
                                         steps1=steps[0] if steps else term + "wait_exit 30\n").replace("@TOP@", top))
            root = roots[what] = os.path.join(top, "root%d" % i)
            run = subprocess.run([sys.executable, os.path.join(HERE, "board_sim.py"), "run", "--recorder", standin,
                                  "--peer", standin, "--scenario", scn, "--root", root, "--quiet"],
                                 capture_output=True, text=True, timeout=300)
            got = [l[len("FAILED "):] for l in run.stdout.splitlines() if l.startswith("FAILED ")]
            missing = [e for e in expected if not any(e in g for g in got)]
            extra = [g for g in got if not any(e in g for e in expected)]
            check(run.returncode == (1 if expected else 0) and not missing and not extra,
                  "%s: %s" % (what, "fails as it should" if expected else "holds"))
            if missing or extra or run.returncode != (1 if expected else 0):
                print("  status %d; failures expected but not reported: %r; reported but not expected: %r"
                      % (run.returncode, missing, extra))
                print("  " + run.stdout[-3000:].replace("\n", "\n  ") + run.stderr[-2000:])
        # Cut points board-sim passes to the board layer, and those it refuses.
        long_suffix = "." + "e" * 30  # 31 characters, the longest the board layer takes
        armable = [c for c in ("5", "bytes=500000:3", "bytes=9:1@net_zlx", "40@net_", "rename=.event:7@net_",
                               "rename=" + long_suffix, "0", "5@", "bytes=", "5:x", "5 @net", "rename=",
                               "rename=.ev/nt", "rename=" + long_suffix + "e", "rename=.event@", "rename=0:1x",
                               "bytes=rename=.e") if board_sim.power_cut_armable(c)]
        check(armable == ["5", "bytes=500000:3", "bytes=9:1@net_zlx", "40@net_", "rename=.event:7@net_",
                          "rename=" + long_suffix], "cut points armable: %r" % armable)
        # A tool judging the kept root afterwards reads the same boots and refusals.
        root = roots["a create after the give-up, and in the next boot"]
        boots = board_sim.read_boots(root)
        check([(b["boot"], b["end"]) for b in boots] == [(1, "reboot"), (2, "user break")] and
              board_sim.attempts_failures(root, "expect_no_card_attempts", "0 after left unused", boots) ==
              ["2 refused calls on card 0 after 'left unused', the first: boot 1, create EIO /mnt/mmc0/b"],
              "the kept root's boots and refusals read afterwards")
        # An orphaned network program signals the process that adopted it as its recorder.
        adopted = subprocess.run([sys.executable, "-c", "import os, signal, sys; sys.path.insert(0, %r); "
                                  "import board_sim; board_sim.become_subreaper(); "
                                  "os.kill(os.getpid(), signal.SIGUSR2); os.kill(os.getpid(), signal.SIGUSR1); "
                                  "print('alive')" % HERE], capture_output=True, text=True, timeout=60)
        check(adopted.returncode == 0 and adopted.stdout.strip() == "alive",
              "board-sim outlives a SIGUSR2 an adopted orphan sends it: %r" % ((adopted.returncode, adopted.stdout),))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("%d passed, %d failed" % (len(CASES) + 3 - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
