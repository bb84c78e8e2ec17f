#!/usr/bin/env python3
"""board-sim: the simulated board of the drive recorder.

  board_sim.py prepare ROOT [--scenario FILE] [--peer PATH] [--net-zlx PATH]
      Prepares a fresh board root: the board's /proc files, /opt/app/vendor.ini, the default
      settings (sim/rootfs), card slots /mnt/mmc0 and /mnt/mmc1 with config/setting.ini, the NAND
      user partition /mnt/user0, the network programs under /opt/app (links to the test network
      program), stand-in programs under /sbin and the key input FIFO /dev/input/event0.

  board_sim.py run --recorder PATH --peer PATH --scenario FILE [--root DIR] [--keep] [--quiet]
                   [--net-zlx PATH]  (the real net_zlx in place of the test network program)
                   [--net-tramo PATH]  (the real net_tramo, likewise)
                   [--net-zlx4 PATH] (the real net_zlx4, the same way)
                   [--relay NAME=PORT]...  (a relay in front of the test server on 127.0.0.1:PORT)
                   [--server-log KIND=PATH]...  (a test server's log for the summary)
      --relay: before the scenario is loaded board-sim starts sim/net_relay.py, which listens on a
      free port of 127.0.0.1 and forwards to 127.0.0.1:PORT; the scenario's lines see that port as
      $RELAY_<NAME> (NAME upper-cased: --relay fleet=41234 gives $RELAY_FLEET), so the settings
      point the network program at the relay, and the "link" steps cut it. Its log (connections,
      bytes each way, cuts) is sim/relay_<name>.log in the root.
      --server-log: KIND fleet or zlx4 (the JSON-lines logs of sim/fleet_server.py and
      sim/zlx4_server.py), smtp (the SMTP test server's store folder of NNNN.json files) or pop3
      (Dovecot's log). The summary then has "uploads (KIND):" lines (calls by path with their
      statuses, bytes received), "mails: N sent (SMTP store), N fetched (POP3)" and "commands
      run:" (commands the servers handed out, and those the v4 device reported done); with relays
      a "relay NAME:" line each (connections, bytes each way, cuts); its "measured" line has the
      network programs' CPU time beside the recorder's (every run of one, a killed one too).
      Relays, modem peers and every other peer board-sim starts are stopped by their pids at the
      end of the run, whatever ends it.
      Prepares the root (a temporary one unless --root is given), starts the recorder in it with
      DR_ROOT set, plays the scenario, prints a summary and checks the scenario's expectations.
      Exit status 0 when every expectation held, 1 otherwise. Each failure is one summary line,
      for tools that judge a run from its output:
        FAILED boot N wait: line L: ...   a wait step of boot N (wait_log, wait_peer, wait_micom,
                                          wait_file, wait_host, wait_net, wait_exit) gave up
        FAILED boot N step: line L: ...   a step of boot N could not act (no key input, no
                                          network program to kill, a link or host_file error)
        FAILED boot N end: ...            boot N's end: a sanitizer report, an unplanned end, a
                                          network program's end nothing caused, a power failure
                                          not ended by the power-off path, an early end, or the
                                          board interrupted (see "What fails a run" below)
        FAILED check: line L: ...         a check of the scenario (expect_*), after the run

Scenario files (sim/scenarios/*.scn), one step per line, '#' starts a comment.
  let NAME VALUE              a value that later lines use as $NAME (run --set NAME=VALUE
                              replaces it: the tests play the long scenarios short)
Board set-up, before the recorder starts:
  model TEXT                  first line of /proc/orva_model (default PAVON)
  vendor DIGITS               /opt/app/vendor.ini (default 2300); "none" leaves it out
  uptime SECONDS              /proc/uptime (default 200)
  card SLOT present|absent [OPTION...]
                              card slots (default: slot 0 present, slot 1 absent); options of a
                              present card: wp (write-protect switch on), ro (mounted read-only),
                              unmounted, nodevice (block device not yet there), bare (no media
                              folders), capacity_kb=N, cluster=N, cid=HEX (the card's identity, 32
                              hex digits; each slot's card has its own by default), blank (no file
                              system, no folders), fstype=NAME (another file system than vfat)
  setting GROUP KEY VALUE     a value of the card's and the NAND's config/setting.ini
  new_setting PATH GROUP KEY VALUE
                              a settings file at the board path PATH: the cards' file with this
                              value changed (repeat for more values), for a network program to
                              hand over as new settings
  prefill SLOT KIND FROM TO PER_HOUR SIZE_KB
                              recordings an earlier run left on the card: PER_HOUR sparse files
                              of SIZE_KB for every hour from FROM to TO hours ago (local time),
                              kind normal, event (media/KIND/DATE/HH/) or ecall (ecall/)
  env NAME VALUE              environment of the recorder
  board_file PATH [TEXT...]   a file at the board path PATH holding TEXT and a line end ("\\n"
                              in TEXT is a line end too): what an earlier run left, e.g. a
                              corrupted-card flag under /mnt/user0
  peer LINE...                a line of the test network program's script
  micom LINE...               a line of the micro-controller peer's script ("at SECONDS VERB ...",
                              sim/micom_peer.py); any micom line starts the peer on /dev/ttyS0
  micom_arg ARG...            arguments of the micro-controller peer (--version 0x02010203, ...)
  gps LINE...                 a line of the GPS receiver peer's scenario (sim/gps_peer.py, one
                              epoch a second); any gps line starts the peer on /dev/ttyS1
  modem PORT LINE...          a line of the modem peer's scenario (sim/modem_peer.py: family,
                              set, cgreg, fault, ...) for the status port PORT (/dev/ttyUSB2,
                              /dev/ttyACM0, ...); the first line of a port starts a peer on it
  motion gsensor|gyro KEY V.. the simulated motion sensor's profile (kind still|driving|shock|
                              parking, shock MG AXIS AT, drive SECONDS, rate N, missing SEC,
                              offset SEC), written to /sim/motion/<device>.conf
  usb VVVV:PPPP               a device on the simulated USB bus (lsusb lists them in order)
  usb_switch FROM TO          usb_modeswitch turns device FROM into TO (a CD-ROM mode dongle)
  netif IFACE [MAC]           a network controller DR_ROOT/sys/class/net/IFACE (eth0, wlan0, ...)
  dhcp IFACE ADDR|nolease     what the DHCP server answers on IFACE (default 192.168.1.50)
  mic tone|silence            the microphone of the sound codec: a quiet tone with noise (default),
                              or exact zeros (a stalled converter)
  identity DRID|SERIAL TEXT   the factory device record on the NAND (/dev/mtd6): the recorder id
                              and serial number (default DR-SIM-000001 and SIM000001);
                              "identity none" leaves the flash erased
  rtc set DATE TIME           the board's real-time clock (UTC, "2026-03-29 00:59:30"); it keeps
                              its time across boots, as on its battery (also a step while playing)
  rtc step SECONDS            (a step) the real-time clock jumps by SECONDS (signed), forward or
                              back; also between boots
Play, in order, once the recorder runs:
  run SECONDS                 lets it run (ends early when the recorder ends)
  wait_log SECONDS TEXT...    waits until the recorder's output holds TEXT
  wait_peer SECONDS TEXT...   waits until the network program's log holds TEXT
  key CHAR                    one key on the recorder's console
  key reset|record|power [hold MS]
                              presses a key of the board's key input and lets it go after MS
                              milliseconds (default 100)
  signal NAME                 TERM, INT, USR1, USR2 or KILL to the recorder. KILL is a watchdog's
                              or the kernel's OOM killer's: the boot ends "killed by SIGKILL" (even
                              after its exit line), planned; its network program, orphaned, is
                              ended by board-sim at the boot's end, which is no crash
  power_fail                  holds the power key down (the board's power-failure input)
  power_restore               lets the power key go: DC is back (during the shutdown a power
                              failure began, or later)
  card_switch SLOT ACTION     flips a card slot while the recorder runs: wp / nowp (write-protect
                              switch), pull (card out: detect 0, no device, no mount entry), device
                              (the block device appears late), insert (the card goes back in)
  card_switch SLOT insert [OPTION...]
                              a card of its own goes in, set up as "card SLOT present OPTION..."
                              sets one up (geometry, identity, write-protect switch, device, mount
                              line), e.g. wp, capacity_kb=N, cid=HEX (another card), blank (no file
                              system: the geometry's fstype is none, as after a cut in mkdosfs; the
                              board mounts nothing and the recorder's vfat mount fails until it
                              formats the card) or fstype=NAME (mounted as NAME, e.g. exfat). A
                              card other than the slot's last (another cid, a blank one) comes
                              with an emptied folder that holds, unless bare or blank, the media
                              folders and config/setting.ini as at set-up; the same card (no cid
                              given, or the slot's own) keeps its files;
                              one folder a card: a card that left for another
                              comes back (cid=HEX) with its files. An insert into a slot
                              that has held no card in the run (card SLOT absent) is such a new
                              card too, with or without options.
  card_fill SLOT FREE_KB       the card fills up: its geometry's capacity is declared anew so that
                              FREE_KB KB are free with the files it holds now (what is written
                              later takes from that, what is removed adds to it)
  card_fault SLOT fail ERRNO [COUNT] | stall MS | stall-reads MS | lose | full | pull [MS] | clear
                              fails the card while the recorder runs, through the board layer's
                              fault hooks (board/sim_fault.h) in the recorder and its network
                              program: as a dying card, its writes, syncs and truncates fail with
                              ERRNO (EIO, ENOSPC, EDQUOT, EROFS or a number), and so do making,
                              renaming or removing a file, making or removing a folder, a chmod or
                              a symlink on it and opening a file there for writing (reads
                              pass; with ENOSPC or EDQUOT only the writes fail, as on a card out
                              of room); COUNT such calls, default until cleared. Or each write takes MS
                              milliseconds longer (stall), or each read does (stall-reads: a card
                              that reads slowly), or a write reports success and keeps nothing
                              (lose); full holds the card to its geometry: its writes (only) fail
                              ENOSPC while under 1 MB is free (see card_fill) and pass again once
                              removals made room; clear ends it. A new card_fault replaces the
                              slot's last one, within about 100 ms; it holds across boots until
                              cleared, as a failing card stays failing. pull is the board's order
                              of a pull while the card is written: the card fails as "fail EIO"
                              at once and, once the recorder applies that (up to 30 s), MS ms
                              later (default 500) it is out as by "card_switch SLOT pull"; the
                              failure holds until "card_fault SLOT clear" (before the insert).
                              Every call a fault refused is a line of sim/card/mmcN.refused (see
                              "The card fault logs" below).
  wait_exit SECONDS           waits for the recorder to end (killed after SECONDS)
  wait_file SECONDS PATH      waits until the host file PATH exists (a peer's store outside the
                              root, e.g. a mail server's received mail)
  snapshot NAME               copies the cards and the NAND partition (mnt/) to sim/snapshot/NAME
                              (also after the recorder ended: what a cut left, before the next boot)
  wait_micom SECONDS TEXT...  waits until the micro-controller peer's log holds TEXT
  micom_do VERB...            the micro-controller peer acts on a verb of its script now (pfd, ...)
  gps_do LINE...              the GPS receiver peer acts on a line of its scenario now (clockstep
                              SECONDS: its clock jumps, the epochs of the scenario's fix lines go
                              on from there); also between boots (the receiver runs on)
  link down [NAME...]         the data link drops. Without names: every relay is cut (open
                              connections reset at once both ways, new ones accepted and reset),
                              the modem peers lose their carrier (AT+CGREG?/AT+CREG? answer 0, an
                              unsolicited "NO CARRIER" on their ports), ppp0 goes
                              (DR_ROOT/sys/class/net/ppp0 removed) and a dial fails (sim/pppd.fail)
                              until "link up". With names only those relays are cut (one server
                              out of reach), nothing else changes.
  link up [NAME...]           the link is back: the relays (all, or those named) forward again;
                              without names the modems register again (1) and a dial succeeds, so
                              ppp0 comes back when the network program dials again
  link hang [NAME...]         the relays go silent instead: connections are held without a byte
                              forwarded, new ones accepted and held (the program meets its own
                              time-outs); "link up" ends it
  link slow NAME MS           the relay delays every chunk by MS milliseconds (0: no delay)
  host_file PATH TEXT...      writes TEXT and a line end to the host file PATH at once (write and
                              rename: a test server that re-reads its JSON scenario on every
                              request switches to errors, a command, back to normal)
  board_dir PATH              a folder at the board path PATH in place of the file there (kept as
                              PATH.was): every read of that name fails (EISDIR), as a file the
                              card cannot give back; also between boots
  wait_host SECONDS PATH TEXT...
                              waits until the host file PATH holds TEXT (a server's request log);
                              goes on waiting after the recorder has ended
  kill_net [SIG]              sends SIG (KILL, TERM, ...; default KILL) to the network program the
                              recorder runs (its child started as /opt/app/net_*); the step fails
                              when none runs
  wait_net SECONDS            waits until the recorder runs a network program
  isdio phone take|read|give  the phone on the Wi-Fi SD card's access point asks for the card
                              (take: to write, read: to read) or gives it back, by its request in
                              the card's shared memory; written once the access point is up (the
                              phone reaches the card only over it). board/sim_isdio.cpp follows
                              DR_ROOT/sim/isdio.ctl and logs what it did in sim/isdio.log
  isdio fail N                the Wi-Fi SD card's next N register reads and N writes fail (EIO)
  "link", "host_file", "wait_host", "rtc", "gps_do" and "board_dir" also act after the recorder has ended
  (between boots).
Boots: the steps above are the first boot's. A "boot" line starts the steps of the next boot:
once the recorder has ended (a reboot, a power cut, a power-off or any other end) the board
starts again on the same root, with an empty /tmp and its shutdown-mode entry back to "reboot";
the modem is powered again (its peers start anew, with the link as the scenario left it) and the
real-time clock keeps its time.
Within a boot's section these apply to that boot only:
  cut POINT                   DR_SIM_POWER_CUT of that boot (K[:SEED], the K-th write,
                              bytes=N[:SEED], the write that takes the bytes written past N, or
                              rename=SUFFIX[:SEED], right after the first rename to a name ending
                              with SUFFIX, 1 to 31 of A-Z a-z 0-9 _ . + -, as a clip's to its final
                              name; K and N numbers over 0, board/sim_fault.h; anything else is
                              refused here). The writes and bytes are the board's: the recorder's
                              and its network program's together, so the cut falls on whichever
                              makes that write; with @PROGRAM after the point (bytes=N:SEED@net_zlx,
                              5000@net_, rename=.event@net_) only on a program whose name starts
                              so, at its first write (or such rename) once the point is passed; a
                              rename that never comes cuts nothing. The whole board loses power at
                              that call: the recorder and its network program each apply the layer's
                              power-cut model to what they had not synced and end with status 97;
                              the boot ends as "power cut" whichever program the cut fell on (a
                              note names it; sim/power_cut.log: "PID NAME OP WRITES BYTES" a cut),
                              and a network program left is ended by board-sim (no crash)
  setting GROUP KEY VALUE     (after a "boot" line) changes the settings files before that boot
  env NAME VALUE              (after a "boot" line) environment of that boot's recorder
  peer LINE...                (after a "boot" line) that boot's test network program script
A card_switch, a card_fill and a card_fault also act between boots (insert: the card goes back in).
What fails a run whatever its checks: a sanitizer's report (AddressSanitizer, LeakSanitizer,
ThreadSanitizer, UndefinedBehaviorSanitizer's "runtime error:") in the output of any boot (the
recorder's and its network program's), printed after the summary; and any boot that ended as
nobody planned: an exit status other than 0, the power cut's status without a cut armed, a death
by a signal the scenario did not send, a recorder that ignored the SIGTERM at the scenario's
end for 60 s, or a boot that took a TERM or INT of a "signal" step and ended otherwise than by a
user break (a reboot, a power-off), unless it had begun that end of its own before it took the
signal (its output shows the restart or power-off under way first: what a power failure, a
remote command or a pull began stands). An expect_boot_end line naming such an end (e.g.
"expect_boot_end 1 killed", "expect_boot_end 2 reboot") plans it. And whatever the boot's end:
  - a network program that ended by a signal, or with an exit status of 128 or more (netlib's
    crash handler ends with 128 + the signal), that nothing caused, as the recorder's line of each
    reap says ("network program (pid N) reaped: exit status S" or "... reaped: signal S (NAME)"):
    caused are a kill_net step's signal to that program, and a TERM (or KILL) the recorder logged
    sending it before the reap and after the reap of the program before it (its shutdown, a restart
    on another card, a forced unmount, an inactive dongle; a KILL once a stop's bound passed);
  - a network program that ended by itself (an exit status under 128) with nothing that asks it
    to in its span: no TERM or KILL of the recorder's, no end of the recorder's own under way, no
    power-off decision the program logged, no kill_net step to it;
  - a process of the recorder's group that crashed after the recorder ended (board-sim collects
    and notes each: "process N (NAME) of the recorder, reaped by board-sim after it: ..."): a
    signal but board-sim's own KILL of one still running, a kill_net step's, the TERM a network
    program asks for at the recorder's death or a KILL once a network program of the boot got one
    (the recorder's logged KILL, a kill_net step's), or an exit status of 128 or more;
  - a boot that played a power failure (power_fail, micom_do pfd) and did not end by the
    power-off path (a power-off; a cut or a signal are judged as above), unless its output shows
    another end begun, or a TERM taken, before the power failure came;
  - a boot that ended with status 0 before its steps were played (a step skipped, or a run cut
    short, by its end) when no step played before can end a boot (signal TERM or INT, key,
    power_fail, micom_do pfd or acc, gps_do clockstep of a minute or more, card_switch pull or
    insert, card_fault, isdio, host_file where the recorder logged taking a remote command that
    restarts it) and no expect_boot_end
    line names its end; after a boot whose power cut fell in a format, only where the boot's
    output shows the format run again to its end and the restart after it.
Checks, after the end:
  expect_log_lines_max N      each boot's recorder output has at most N lines (no flood)
  expect_repeats_max N        no line of the recorder's output (digits folded) stands more than
                              N times (N of both checks may be a sum: $DRIVE+60)
  expect_boots N              the number of boots made: each boot played, and one more when the
                              last ended for a reboot (the board boots again)
  expect_boot_end N REASON    boot N ended as REASON, the start of its end in the summary's boots
                              line (spaces and hyphens alike): reboot, user break, power off
                              (power-off (junction box), power-off (G-sensor parking shutdown, ...),
                              power-off (MODE)), power cut, killed (killed by SIGSEGV, ...), ended
                              (without the recorder's exit line: ended without its exit line
                              (status N); a start-up that left with status 0 and the board's
                              shutdown mode at reboot is "reboot (start-up left without the exit
                              line)"), exit (another terminate reason)
  expect_boot_log N TEXT...   the recorder's output of boot N holds TEXT
  expect_boot_no_log N TEXT.. ... does not hold TEXT
  expect_exit STATUS          the recorder's exit status (the last boot's)
  expect_log TEXT...          the recorder's output holds TEXT
  expect_no_log TEXT...       ... does not hold TEXT
  expect_peer TEXT...         the network program's log holds TEXT
  expect_no_peer TEXT...      ... does not hold TEXT (no log at all when none was started)
  expect_peer_count N TEXT... the network program's log holds TEXT on at least N lines
  expect_file PATH            the board path exists under the root (e.g. /mnt/user0/...)
  expect_no_file PATH         ... does not exist
  expect_new_files NAME PATH  a file under the board path PATH that the snapshot NAME lacks
  expect_no_new_files NAME PATH
                              no file under PATH that the snapshot NAME lacks (nothing made there
                              since; a file that grew is not new)
  expect_file_has PATH TEXT.. the file at the board path holds TEXT
  expect_micom TEXT...        the micro-controller peer's log holds TEXT
  expect_modem TEXT...        the modem peers' log (sim/modem_peer.log) holds TEXT
  expect_host PATH TEXT...    the host file PATH (a server's log outside the root) holds TEXT
  expect_no_host PATH TEXT... ... does not hold TEXT (or does not exist)
  expect_card_attempts SLOT [OP[,OP...]] [boot N] [after TEXT...]
                              a card fault refused at least one call on card SLOT (OP: write,
                              sync, truncate, open, create, mkdir, unlink, rename, rmdir, chmod,
                              symlink, read; any when left
                              out), in boot N only, after the first line of the recorder's output (boot N's
                              or any boot's) holding TEXT
  expect_no_card_attempts SLOT [OP[,OP...]] [boot N] [after TEXT...]
                              ... refused none: nothing was attempted there (a line TEXT that never
                              came fails the check)
Files of a run for tools that judge its root afterwards (and for the checks above):
  sim/boots.txt               one line per boot played, once it has ended:
                                BOOT PID STARTED ENDED STATUS END
                              STARTED/ENDED the host's monotonic clock at its start and once it
                              and its children were gone, STATUS its exit status (-N: killed by
                              signal N), END how it ended as the summary's boots line says;
                              read_boots(root) reads it as the checks' records (attempts_failures(
                              root, verb, rest, read_boots(root)) plays an attempts check)
  sim/card/mmcN.refused       one line per call a card fault refused on slot N, in the order of
                              the refusals, from the recorder and its network program alike:
                                STAMP PID OUT OP ERR PATH
                              STAMP the host's monotonic clock (time.monotonic()), PID the program,
                              OUT the offset of its output file (sim/recorder[.N].log) then: a line
                              ending at or before OUT was printed before the refusal (-1 unknown),
                              OP write|sync|truncate|open|create|mkdir|unlink|rename|rmdir|chmod|
                              symlink|read, ERR EIO,
                              ENOSPC, ... or a number, PATH the board path. Bounded: past 512 KiB it moves to
                              mmcN.refused.1 (the older one goes), so the newest are in mmcN.refused.
                              card_refusals(root, slot) reads both, oldest first.
  sim/card/mmcN.applied       "PID SEQ": program PID applies the slot's card_fault line SEQ from now.
  sim/card/mmcN.held          made when a card of the run is in slot N (set-up or insert).
  sim/power_cut.log           one line per power cut: "PID NAME OP WRITES BYTES", the program the
                              cut fell on, its call (write, run, rename) and the board's counts then.
  sim/power_cut.board         the board's shared power of the last boot armed with a cut.
"""

import argparse
import codecs
import errno
import glob
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_report  # noqa: E402
from e2e_common import read_text, start_ready, stop, tell  # noqa: E402
ANSI = re.compile(r"\x1b\[[0-9;]*m")
# mkdosfs is a real one: sim/rootfs/sbin/mkdosfs (copied with the rest of rootfs), as are the
# link's programs (pppd, udhcpc, route, ifconfig, lsusb, ...), which answer from the scenario.
STAND_INS = ["dosfsck", "fsck.vfat", "mattrib", "hwclock"]
NET_PROGRAMS = ["net_zlx", "net_tramo", "net_zlx4"]
EV_KEY = 1
KEY_CODES = {"reset": 2, "record": 3, "power": 4}  # the board's key codes (recorder/shell/button_thread.h)
ROOT_MARK = ".board-sim-root"
KEY_POWER = 4
# Exit status of a recorder whose board layer cut the power (board/sim_fault.h).
POWER_CUT_STATUS = 97
POWER_CUT_SETTLE = 15  # s the board's other programs get to settle their files after a cut


class Scenario:
    def __init__(self, path=None, overrides=None, values=None):
        self.path = path
        # "let NAME VALUE" lines name values that later lines use as $NAME; overrides (run
        # --set NAME=VALUE) replace them, so a test plays a scenario with shorter durations.
        # NOW: the host's UTC time at load, "YYYY-MM-DD HH:MM:SS" (a GPS receiver's first epoch).
        self.values = {"NOW": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())}
        self.values.update(values or {})  # RELAY_<NAME>: the ports of the run's relays
        self.overrides = dict(overrides or {})
        self.model = "PAVON"
        self.vendor = "2300"
        self.uptime = 200
        self.cards = {0: True, 1: False}
        self.card_opts = {}     # slot: card options (see "card")
        self.settings = []      # (group, key, value)
        self.env = {}
        self.peer_lines = []
        self.micom_lines = []
        self.micom_args = []
        self.gps_lines = []
        self.modem_lines = {}   # port: modem peer scenario lines
        self.motion = {}        # device: conf lines
        self.mic = "tone"
        self.identity = {"DRID": "DR-SIM-000001", "SERIAL": "SIM000001"}  # None: erased flash
        self.board_files = []  # (board path, text) written before the first boot
        self.rtc = None         # "YYYY-MM-DD HH:MM:SS" (UTC) of the board's clock at start
        self.prefill = []       # recordings an earlier run left (see "prefill")
        self.new_settings = {}  # board path -> settings changed from the cards' (see "new_setting")
        self.usb = []           # "vvvv:pppp" devices on the simulated USB bus
        self.usb_switch = []    # ("vvvv:pppp", "VVVV:PPPP") mode switches
        self.netifs = []        # (interface, MAC address)
        self.dhcp = []          # (interface, address or "nolease")
        self.steps = []         # (verb, args, line number) of the current boot section
        self.checks = []
        # One section per boot: the first boot's, then one per "boot" line, each with its own
        # steps and what that boot starts with (peer script, environment, settings, power cut).
        self.boots = [self._section()]
        self.steps = self.boots[0]["steps"]
        if path:
            self._load(path)

    def _value(self, path, n, name):
        if name not in self.values and name.startswith("RELAY_"):
            raise SystemExit("%s:%d: $%s without its relay (run --relay %s=PORT)" % (path, n, name, name[6:].lower()))
        if name not in self.values:
            raise SystemExit("%s:%d: $%s before its let line" % (path, n, name))
        return self.values[name]

    @staticmethod
    def _section():
        return {"steps": [], "peer": None, "env": {}, "settings": [], "cut": None}

    def _load(self, path):
        with open(path, encoding="utf-8") as f:
            for n, raw in enumerate(f, 1):
                if not raw.lstrip().startswith("#"):
                    raw = re.sub(r"\$(\w+)", lambda m: self._value(path, n, m.group(1)), raw)
                if raw.split()[:1] == ["let"] and len(raw.split()) >= 3:
                    name, value = raw.split()[1], raw.split()[2]
                    self.values[name] = self.overrides.get(name, value)
                    continue
                line = raw.split("#", 1)[0].strip() if not raw.lstrip().startswith("peer") else raw.strip()
                if raw.lstrip().startswith("modem"):
                    # AT commands and replies hold '#': there a comment is a '#' between blanks.
                    line = re.split(r"\s#(?:\s|$)", raw, 1)[0].strip()
                if not line:
                    continue
                verb, _, rest = line.partition(" ")
                rest = rest.strip()
                words = rest.split()
                if verb == "model":
                    self.model = rest
                elif verb == "vendor":
                    self.vendor = None if rest == "none" else rest
                elif verb == "uptime":
                    self.uptime = float(rest)
                elif verb == "card":
                    if len(words) < 2 or words[0] not in ("0", "1") or words[1] not in ("present", "absent") or \
                            card_options_error(words[2:]):
                        raise SystemExit("%s:%d: card SLOT present|absent [OPTION...]%s" % (
                            path, n, ": " + card_options_error(words[2:]) if len(words) > 2 and
                            card_options_error(words[2:]) else ""))
                    self.cards[int(words[0])] = words[1] == "present"
                    self.card_opts[int(words[0])] = words[2:]
                elif verb == "prefill":
                    self.prefill.append(words)
                elif verb == "board_file" and len(words) >= 1 and words[0].startswith("/"):
                    self.board_files.append((words[0], rest.split(None, 1)[1].replace("\\n", "\n") + "\n"
                                             if len(words) > 1 else ""))
                elif verb == "new_setting":
                    self.new_settings.setdefault(words[0], []).append((words[1], words[2], " ".join(words[3:])))
                elif verb == "boot":
                    self.boots.append(self._section())
                    self.steps = self.boots[-1]["steps"]
                elif verb == "cut":
                    if not power_cut_armable(rest):
                        raise SystemExit("%s:%d: cut K[:SEED], bytes=N[:SEED] or rename=SUFFIX[:SEED] (K, N over 0)"
                                         % (path, n))
                    self.boots[-1]["cut"] = rest
                elif verb == "setting" and len(self.boots) > 1:
                    self.boots[-1]["settings"].append((words[0], words[1], " ".join(words[2:])))
                elif verb == "env" and len(self.boots) > 1:
                    self.boots[-1]["env"][words[0]] = " ".join(words[1:])
                elif verb == "peer" and len(self.boots) > 1:
                    if self.boots[-1]["peer"] is None:
                        self.boots[-1]["peer"] = []
                    self.boots[-1]["peer"].append(rest)
                elif verb == "setting":
                    self.settings.append((words[0], words[1], " ".join(words[2:])))
                elif verb == "env":
                    self.env[words[0]] = " ".join(words[1:])
                elif verb == "peer":
                    self.peer_lines.append(rest)
                elif verb == "micom":
                    self.micom_lines.append(rest)
                elif verb == "micom_arg":
                    self.micom_args += words
                elif verb == "gps":
                    self.gps_lines.append(rest)
                elif verb == "modem" and len(words) >= 2:
                    self.modem_lines.setdefault(words[0], []).append(rest.split(None, 1)[1])
                elif verb == "motion" and words and words[0] in ("gsensor", "gyro"):
                    self.motion.setdefault(words[0], []).append(" ".join(words[1:]))
                elif verb == "usb":
                    self.usb.append(words[0])
                elif verb == "usb_switch":
                    self.usb_switch.append((words[0], words[1]))
                elif verb == "netif":
                    self.netifs.append((words[0], words[1] if len(words) > 1 else "00:11:22:33:44:55"))
                elif verb == "dhcp":
                    self.dhcp.append((words[0], words[1]))
                elif verb == "identity":
                    if words == ["none"]:
                        self.identity = None
                    elif len(words) >= 2 and words[0] in ("DRID", "SERIAL"):
                        self.identity = dict(self.identity or {})
                        self.identity[words[0]] = " ".join(words[1:])
                    else:
                        raise SystemExit("%s:%d: identity DRID|SERIAL TEXT, or identity none" % (path, n))
                elif verb == "rtc" and words[:1] == ["set"] and len(self.boots) == 1 and not self.steps:
                    self.rtc = rtc_value(path, n, words)
                elif verb == "mic":
                    if rest not in ("tone", "silence"):
                        raise SystemExit("%s:%d: mic tone|silence" % (path, n))
                    self.mic = rest
                elif verb == "isdio":
                    isdio_line(words, "%s:%d" % (path, n))
                    self.steps.append((verb, rest, n))
                elif verb in ("run", "wait_log", "wait_peer", "key", "signal", "power_fail", "wait_exit", "wait_micom",
                              "micom_do", "gps_do", "power_restore", "board_dir", "card_switch", "wait_file", "snapshot", "link", "host_file", "wait_host",
                              "kill_net", "wait_net", "rtc", "card_fault", "card_fill"):
                    if verb == "rtc":
                        rtc_value(path, n, words)
                    if verb == "card_fault":
                        card_fault_line(words, "%s:%d" % (path, n))
                    if verb == "card_switch":
                        card_switch_line(words, "%s:%d" % (path, n))
                    if verb == "card_fill" and (len(words) != 2 or words[0] not in ("0", "1") or not words[1].isdigit()):
                        raise SystemExit("%s:%d: card_fill SLOT FREE_KB" % (path, n))
                    if verb == "key" and words[1:2] == ["hold"] and (len(words) != 3 or not words[2].isdigit()):
                        raise SystemExit("%s:%d: key NAME hold MS" % (path, n))
                    self.steps.append((verb, rest, n))
                elif verb in ("expect_card_attempts", "expect_no_card_attempts"):
                    attempts_check(rest, "%s:%d" % (path, n))
                    self.checks.append((verb, rest, n))
                elif verb == "expect_boot_end":
                    if len(words) < 2 or not words[0].isdigit():
                        raise SystemExit("%s:%d: expect_boot_end N REASON" % (path, n))
                    self.checks.append((verb, rest, n))
                elif verb.startswith("expect_"):
                    self.checks.append((verb, rest, n))
                else:
                    raise SystemExit("%s:%d: unknown step %r" % (path, n, verb))


# ---- root preparation ----------------------------------------------------------------------
def write(root, logical, text, mode=0o644):
    path = root + logical
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.islink(path) or (os.path.exists(path) and not os.path.isfile(path)):
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return
    # Through a temporary name: a program reading it meanwhile (the mount table) sees the old
    # text or the new one, never an empty file.
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def ini_apply(text, settings):
    """Sets GROUP/KEY values in an INI text (CR LF lines), adding groups and keys as needed."""
    lines = text.replace("\r\n", "\n").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for group, key, value in settings:
        start = None
        for i, l in enumerate(lines):
            if l.strip() == "[%s]" % group:
                start = i
                break
        if start is None:
            lines += ["[%s]" % group, "%s=%s" % (key, value)]
            continue
        end = len(lines)
        for i in range(start + 1, len(lines)):
            if lines[i].strip().startswith("["):
                end = i
                break
        for i in range(start + 1, end):
            if lines[i].split("=", 1)[0].strip() == key:
                lines[i] = "%s=%s" % (key, value)
                break
        else:
            lines.insert(end, "%s=%s" % (key, value))
    return "\r\n".join(lines) + "\r\n"


def is_board_root(root):
    """True for an empty folder or one that an earlier prepare made (safe to wipe)."""
    if not os.path.isdir(root) or os.path.islink(root):
        return False
    if not os.listdir(root) or os.path.isfile(os.path.join(root, ROOT_MARK)):
        return True
    return os.path.isfile(os.path.join(root, "proc/orva_model")) and os.path.isdir(os.path.join(root, "sim"))


def card_cid(root, slot):
    """The card's CID kept in the slot's geometry ("cid" line), "" when it has none."""
    try:
        with open(root + "/sim/card/mmc%d.conf" % slot, encoding="utf-8") as f:
            for l in f.read().splitlines():
                if l.startswith("cid "):
                    return l.split()[1]
    except OSError:
        pass
    return ""


def sys_block_link(root, slot):
    """The disk's /sys/block link, whose text names the slot's host controller, and the card's
    identity (its CID) in the card's folder, which the disk's folder links to as "device"."""
    link = os.path.join(root, "sys/block/mmcblk%d" % slot)
    os.makedirs(os.path.dirname(link), exist_ok=True)
    if not os.path.lexists(link):
        os.symlink("../devices/platform/davinci_mmc.%d/mmc_host/mmc%d/mmc%d:0001/block/mmcblk%d"
                   % (slot, slot, slot, slot), link)
    card_dir = "/sys/devices/platform/davinci_mmc.%d/mmc_host/mmc%d/mmc%d:0001" % (slot, slot, slot)
    device = os.path.join(root + card_dir, "block/mmcblk%d/device" % slot)
    os.makedirs(os.path.dirname(device), exist_ok=True)
    if not os.path.lexists(device):
        os.symlink("../../../mmc%d:0001" % slot, device)
    cid = card_cid(root, slot)
    if cid:
        write(root, card_dir + "/cid", cid + "\n")


def prepare_card_slot(root, slot, present, opts, parts, mounts):
    """A card slot as the board layer's simulated slots keep it (board/sim_card.h): detect and
    write-protect entries, device links and sparse images, partition and mount lines, the
    declared geometry, and the folders of a card formatted by the recorder."""
    kv = dict(o.split("=", 1) for o in opts if "=" in o)
    capacity_kb = int(kv.get("capacity_kb", 31162880))
    cluster = int(kv.get("cluster", 32768))
    fstype = "none" if "blank" in opts else kv.get("fstype", "vfat")
    write(root, "/proc/mmc%d_cd" % slot, "1\n" if present else "0\n")
    write(root, "/proc/mmc%d_ro" % slot, "1\n" if present and "wp" in opts else "0\n")
    # Each slot's card has its own identity unless the scenario gives one ("cid=HEX").
    cid = kv.get("cid", default_cid(slot))
    write(root, "/sim/card/mmc%d.conf" % slot, "capacity_kb %d\ncluster %d\nfstype %s\ncid %s\n"
          % (capacity_kb, cluster, fstype, cid))
    if not present:
        return
    write(root, "/sim/card/mmc%d.held" % slot, "a card of this run went into the slot\n")
    if "nodevice" not in opts:
        parts += ["179 %d %d mmcblk%d" % (slot * 8, capacity_kb + 4096, slot),
                  "179 %d %d mmcblk%dp1" % (slot * 8 + 1, capacity_kb, slot)]
        os.makedirs(os.path.join(root, "dev/mmc/by-path"), exist_ok=True)
        for link, node in (("mmc%d" % slot, "mmcblk%d" % slot), ("mmc%dp" % slot, "mmcblk%dp1" % slot)):
            os.symlink("../../" + node, os.path.join(root, "dev/mmc/by-path", link))
            with open(root + "/dev/" + node, "wb") as f:
                f.truncate(32 << 20)  # sparse stand-in of the card's block device
        sys_block_link(root, slot)
        if "unmounted" not in opts and fstype != "none":
            mounts.append(mount_line(slot, fstype, opts))
    if "bare" not in opts and "blank" not in opts:
        for d in ("config", "media/normal", "media/event", "driving"):
            os.makedirs(os.path.join(root, "mnt/mmc%d" % slot, d), exist_ok=True)


# Options of a present card ("card SLOT present ...", "card_switch SLOT insert ..."): flags, and
# NAME=VALUE settings.
CARD_FLAGS = ("wp", "ro", "unmounted", "nodevice", "bare", "blank")
CARD_VALUES = {"capacity_kb": r"\d+", "cluster": r"\d+", "cid": r"[0-9a-fA-F]{32}", "fstype": r"[a-z0-9]+"}


def card_options_error(opts):
    """Why OPTS are no card's options, or None."""
    for o in opts:
        name, eq, value = o.partition("=")
        if not eq and o in CARD_FLAGS:
            continue
        if eq and name in CARD_VALUES and re.fullmatch(CARD_VALUES[name], value):
            continue
        return "unknown card option %r (%s, or %s)" % (o, " ".join(CARD_FLAGS), " ".join(
            "%s=%s" % (k, {"cid": "HEX32", "fstype": "NAME"}.get(k, "N")) for k in CARD_VALUES))
    return None


CARD_SWITCHES = ("wp", "nowp", "pull", "device", "insert")


def card_switch_line(words, where):
    """Refuses a card_switch line board-sim cannot play (options go with insert only)."""
    if len(words) < 2 or words[0] not in ("0", "1") or words[1] not in CARD_SWITCHES:
        raise SystemExit("%s: card_switch SLOT %s [OPTION...]" % (where, "|".join(CARD_SWITCHES)))
    if words[2:] and words[1] != "insert":
        raise SystemExit("%s: card_switch options go with insert only" % where)
    why = card_options_error(words[2:])
    if why:
        raise SystemExit("%s: card_switch: %s" % (where, why))


def default_cid(slot):
    return "035344534431364780a1b2c3d4%02d3e01" % slot


def mount_line(slot, fstype, opts):
    return "/dev/mmcblk%dp1 /mnt/mmc%d %s %s,relatime 0 0" % (slot, slot, fstype, "ro" if "ro" in opts else "rw")


def insert_card(root, slot, opts, setting):
    """A card of its own goes into the slot while the board runs, set up as "card SLOT present
    OPTS" sets one up before the first boot: its geometry (capacity, cluster, identity, file
    system: none for a blank card), the write-protect switch, its block device and, unless
    unmounted, blank or nodevice, its mount line as the board mounts a card put in. Another card
    than the slot's last one (another cid, a blank one, or the slot's first card of the run) comes
    with its own files: the slot's folder is emptied and, unless bare or blank, holds the media
    folders and config/setting.ini (SETTING) as at set-up; the same card keeps its files. A card
    that leaves for another keeps its own (under sim/card/cards/CID): put back into either slot,
    it holds them again, with its geometry."""
    kv = dict(o.split("=", 1) for o in opts if "=" in o)
    held = os.path.exists(os.path.join(root, "sim/card/mmc%d.held" % slot))
    was = card_cid(root, slot)
    cid = kv.get("cid", was or default_cid(slot))
    other = not held or "blank" in opts or cid != was
    card_switch(root, slot, "pull")  # whatever the slot showed goes first
    parts, mounts = [], []
    folder = os.path.join(root, "mnt/mmc%d" % slot)
    kept = os.path.join(root, "sim/card/cards", cid.lower())
    back = other and cid != was and "blank" not in opts and os.path.isdir(kept)
    if other:
        if held and was and cid != was:
            # The card that leaves keeps its files (one folder a card, not a slot): put back
            # later, in this slot or the other, it holds what it held.
            leave = os.path.join(root, "sim/card/cards", was.lower())
            shutil.rmtree(leave, ignore_errors=True)
            os.makedirs(os.path.dirname(leave), exist_ok=True)
            if os.path.isdir(folder):
                os.rename(folder, leave)
            shutil.copyfile(os.path.join(root, "sim/card/mmc%d.conf" % slot), leave + ".conf")
        shutil.rmtree(folder, ignore_errors=True)
    if back:
        os.rename(kept, folder)
        # Its geometry as it left (a capacity a fill declared), where the insert gives none.
        with open(kept + ".conf", encoding="utf-8") as f:
            geometry = dict(l.split(None, 1) for l in f.read().splitlines() if " " in l)
        opts = list(opts) + ["%s=%s" % (k, geometry[k]) for k in ("capacity_kb", "cluster", "fstype")
                             if k in geometry and k not in kv and not (k == "fstype" and geometry[k] == "none")]
        if geometry.get("fstype") == "none":
            opts.append("blank")
        kv = dict(o.split("=", 1) for o in opts if "=" in o)
    os.makedirs(folder, exist_ok=True)
    # The same card keeps its folders as they are (the recorder's to make or remove).
    prepare_card_slot(root, slot, True, list(opts) + ["nodevice", "cid=" + cid] +
                      ([] if other and not back else ["bare"]), parts, mounts)
    if other and not back and "bare" not in opts and "blank" not in opts:
        write(root, "/mnt/mmc%d/config/setting.ini" % slot, setting)
    if "nodevice" not in opts:
        card_switch(root, slot, "device")
        fstype = "none" if "blank" in opts else kv.get("fstype", "vfat")
        if "unmounted" not in opts and fstype != "none":
            with open(root + "/proc/mounts", encoding="utf-8") as f:
                lines = [l for l in f.read().splitlines() if l.split()[1:2] != ["/mnt/mmc%d" % slot]]
            write(root, "/proc/mounts", "".join(l + "\n" for l in lines + [mount_line(slot, fstype, opts)]))


def card_switch(root, slot, action, opts=(), setting=""):
    """A switch of a card slot during the run, as board/sim_card.h's test side flips it. insert
    with OPTS, or into a slot that has held no card in this run, puts in a card of its own
    (insert_card, SETTING its settings file)."""
    def lines(logical):
        try:
            with open(root + logical, encoding="utf-8") as f:
                return f.read().splitlines()
        except OSError:
            return []
    disk, part = "mmcblk%d" % slot, "mmcblk%dp1" % slot
    if action in ("wp", "nowp"):
        write(root, "/proc/mmc%d_ro" % slot, "1\n" if action == "wp" else "0\n")
    elif action == "pull":
        write(root, "/proc/mmc%d_cd" % slot, "0\n")
        write(root, "/proc/partitions", "".join(l + "\n" for l in lines("/proc/partitions")
                                                if l.split()[3:4] not in ([disk], [part])))
        write(root, "/proc/mounts", "".join(l + "\n" for l in lines("/proc/mounts")
                                            if l.split()[1:2] != ["/mnt/mmc%d" % slot]))
        for name in ("dev/mmc/by-path/mmc%d" % slot, "dev/mmc/by-path/mmc%dp" % slot, "dev/" + disk, "dev/" + part,
                     "sys/block/" + disk):
            if os.path.lexists(os.path.join(root, name)):
                os.remove(os.path.join(root, name))
    elif action == "insert" and (opts or not os.path.exists(os.path.join(root, "sim/card/mmc%d.held" % slot))):
        insert_card(root, slot, opts, setting)
    elif action == "insert":
        # The card goes back in: detect 1, the write-protect switch off, its block device back
        # and mounted, as the board's start-up mounts it before the recorder starts.
        write(root, "/proc/mmc%d_cd" % slot, "1\n")
        write(root, "/proc/mmc%d_ro" % slot, "0\n")
        card_switch(root, slot, "device")
        mounts = [l for l in lines("/proc/mounts") if l.split()[1:2] != ["/mnt/mmc%d" % slot]]
        write(root, "/proc/mounts", "".join(l + "\n" for l in mounts + [
            "/dev/mmcblk%dp1 /mnt/mmc%d vfat rw,relatime 0 0" % (slot, slot)]))
    elif action == "device":
        capacity_kb = 31162880
        for l in lines("/sim/card/mmc%d.conf" % slot):
            if l.startswith("capacity_kb "):
                capacity_kb = int(l.split()[1])
        parts = [l for l in lines("/proc/partitions") if l.split()[3:4] not in ([disk], [part])]
        parts += [" 179 %d %d %s" % (slot * 8, capacity_kb + 4096, disk), " 179 %d %d %s" % (slot * 8 + 1, capacity_kb, part)]
        write(root, "/proc/partitions", "".join(l + "\n" for l in parts))
        os.makedirs(os.path.join(root, "dev/mmc/by-path"), exist_ok=True)
        for link, node in (("mmc%d" % slot, disk), ("mmc%dp" % slot, part)):
            if not os.path.lexists(os.path.join(root, "dev/mmc/by-path", link)):
                os.symlink("../../" + node, os.path.join(root, "dev/mmc/by-path", link))
            with open(root + "/dev/" + node, "ab") as f:
                if f.tell() == 0:
                    f.truncate(32 << 20)
        sys_block_link(root, slot)
    else:
        raise SystemExit("board-sim: unknown card_switch action %r" % action)


def card_fill(root, slot, free_kb):
    """Declares the slot's capacity so that free_kb KB are free with its files as they are now,
    counting them as the board layer's statfs does: files rounded up to clusters, one cluster a
    folder (board/sim_card.cpp)."""
    conf = root + "/sim/card/mmc%d.conf" % slot
    with open(conf, encoding="utf-8") as f:
        lines = f.read().splitlines()
    cluster = 32768
    for l in lines:
        if l.startswith("cluster "):
            cluster = int(l.split()[1])
    used = 0
    for top, dirs, files in os.walk(os.path.join(root, "mnt/mmc%d" % slot)):
        used += len([d for d in dirs if not os.path.islink(os.path.join(top, d))])
        for name in files:
            st = os.lstat(os.path.join(top, name))
            used += (st.st_size + cluster - 1) // cluster
    capacity_kb = used * cluster // 1024 + free_kb
    lines = [l for l in lines if not l.startswith("capacity_kb ")] + ["capacity_kb %d" % capacity_kb]
    # Written aside and renamed: the recorder reads the geometry at every statfs.
    write(root, "/sim/card/mmc%d.conf.new" % slot, "".join(l + "\n" for l in lines))
    os.replace(conf + ".new", conf)


CARD_ERRNO = {"EIO": errno.EIO, "ENOSPC": errno.ENOSPC, "EDQUOT": errno.EDQUOT, "EROFS": errno.EROFS}


def power_cut_armable(cut):
    """Whether the board layer arms a power cut from CUT (DR_SIM_POWER_CUT: "K[:SEED][@PROGRAM]",
    "bytes=N[:SEED][@PROGRAM]" or "rename=SUFFIX[:SEED][@PROGRAM]", K and N over 0, SUFFIX 1 to 31
    of A-Z a-z 0-9 _ . + -): one it refuses is only a line of the recorder's output, and the boot
    would run as if no cut were planned."""
    m = re.match(r"^(?:(?:bytes=)?(\d+)|rename=[A-Za-z0-9_.+-]{1,31})(?::\d+)?(?:@[A-Za-z0-9_.+-]+)?$", cut)
    return bool(m) and (m.group(1) is None or int(m.group(1)) > 0)


def power_cut_lines(root):
    """The cuts the board layer logged in sim/power_cut.log, oldest first: (pid, program, op,
    the board's writes, its bytes) each."""
    try:
        with open(os.path.join(root, "sim/power_cut.log"), encoding="utf-8", errors="replace") as f:
            return [tuple(l.split()) for l in f.read().splitlines() if len(l.split()) == 5]
    except OSError:
        return []


def card_fault_line(words, where):
    """The board layer's line of a card_fault step (SLOT and its action): "fail ERRNO COUNT",
    "stall MS", "stall-reads MS", "lose", "full" or "clear" (board/sim_card.h)."""
    usage = ("%s: card_fault SLOT fail EIO|ENOSPC|EDQUOT|EROFS|N [COUNT] | stall MS | stall-reads MS | lose | full"
             " | pull [MS] | clear" % where)
    if len(words) < 2 or words[0] not in ("0", "1"):
        raise SystemExit(usage)
    action, args = words[1], words[2:]
    if action == "fail" and 1 <= len(args) <= 2:
        err = CARD_ERRNO.get(args[0]) or (int(args[0]) if args[0].isdigit() else 0)
        if err <= 0 or (len(args) == 2 and not args[1].lstrip("-").isdigit()):
            raise SystemExit(usage)
        return "fail %d %d" % (err, int(args[1]) if len(args) == 2 else -1)
    if action in ("stall", "stall-reads") and len(args) == 1 and args[0].isdigit():
        return "%s %s" % (action, args[0])
    if action in ("lose", "full", "clear") and not args:
        return action
    if action == "pull" and len(args) <= 1 and all(a.isdigit() for a in args):
        return "fail %d -1" % errno.EIO  # the pull's own step follows (pull_delay_ms)
    raise SystemExit(usage)


def pull_delay_ms(words):
    """MS of a "card_fault SLOT pull [MS]" step: the time from the first failed access to the
    card's going (default 500, as the board's card slot takes)."""
    return int(words[2]) if len(words) > 2 else 500


def fault_applied(root, slot, seq, pid):
    """Whether the program PID applies the slot's fault line SEQ (or a later one): the board
    layer notes "PID SEQ" in sim/card/mmcN.applied once it does (board/sim_card.h)."""
    try:
        with open(root + "/sim/card/mmc%d.applied" % slot, encoding="utf-8") as f:
            for line in f:
                w = line.split()
                if len(w) == 2 and w[0] == str(pid) and w[1].isdigit() and int(w[1]) >= seq:
                    return True
    except OSError:
        pass
    return False


def card_fault(root, slot, line):
    """Hands a fault line to the board layer of the programs running on the root: the slot's
    fault file with the next sequence number, replaced whole (a reader never sees half a line)."""
    path = root + "/sim/card/mmc%d.fault" % slot
    seq = 0
    try:
        with open(path, encoding="utf-8") as f:
            seq = int((f.read().split() or ["0"])[0])
    except (OSError, ValueError):
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write("%d %s\n" % (seq + 1, line))
    os.replace(path + ".tmp", path)
    return seq + 1


# The phone's requests in the Wi-Fi SD card's shared memory (its request register, byte 4).
ISDIO_PHONE = {"take": ord("2"), "read": ord("3"), "give": ord("0")}


def isdio_line(words, where):
    """The control line of an "isdio" step (without its sequence number)."""
    if len(words) == 2 and words[0] == "phone" and words[1] in ISDIO_PHONE:
        return "phone 4 %d" % ISDIO_PHONE[words[1]]
    if len(words) == 2 and words[0] == "fail" and words[1].isdigit():
        return "fail %s" % words[1]
    raise SystemExit("%s: isdio phone take|read|give, or isdio fail N" % where)


def isdio_control(root, line):
    """Adds a line to the Wi-Fi SD card's control file with the next sequence number (rewritten
    whole: the card never reads half of it)."""
    path = root + "/sim/isdio.ctl"
    lines = [l for l in (open(path).read().splitlines() if os.path.exists(path) else []) if l.strip()]
    seq = int(lines[-1].split()[0]) + 1 if lines else 1
    write(root, "/sim/isdio.ctl.tmp", "".join(l + "\n" for l in lines + ["%d %s" % (seq, line)]))
    os.replace(path + ".tmp", path)


def files_under(base):
    """Relative paths of the files under a folder (none when it is missing)."""
    out = set()
    for d, _, names in os.walk(base):
        for name in names:
            out.add(os.path.relpath(os.path.join(d, name), base))
    return out


def prefill_cards(root, lines, offset):
    """Recordings that an earlier run left, as sparse files of their size: for each line
    (SLOT KIND FROM TO PER_HOUR SIZE_KB) PER_HOUR recordings of every hour from FROM to TO hours
    before now (local time: UTC + OFFSET seconds), with their index files and hour markers; kind
    normal or event (media/KIND/DATE/HH/), or ecall (a flat ecall/ folder). Sequence numbers of
    a kind rise with the time, from 1."""
    now = int(time.time()) + offset
    seq = {}
    for words in sorted(lines, key=lambda w: -int(w[2])):
        slot, kind, first, last, per_hour, size_kb = int(words[0]), words[1], int(words[2]), int(words[3]), \
            int(words[4]), int(words[5])
        for back in range(first, last - 1, -1):
            hour = (now // 3600 - back) * 3600
            for i in range(per_hour):
                t = time.gmtime(hour + i * (3600 // max(per_hour, 1)))
                n = seq[(slot, kind)] = seq.get((slot, kind), 0) + 1
                stamp = time.strftime("%Y%m%d_%H%M%S", t)
                if kind == "ecall":
                    folder = "/mnt/mmc%d/ecall" % slot
                else:
                    folder = "/mnt/mmc%d/media/%s/%s/%s" % (slot, kind, time.strftime("%Y%m%d", t), time.strftime("%H", t))
                    if i == 0:
                        write(root, "/mnt/mmc%d/media/%s/%s/%s_%s_%010d.rtx" % (
                            slot, kind, time.strftime("%Y%m%d", t), time.strftime("%Y%m%d", t), time.strftime("%H", t), n), "")
                base = root + "%s/%010d_%s_001" % (folder, n, stamp)
                os.makedirs(os.path.dirname(base), exist_ok=True)
                for ext, size in ((".mdt", size_kb * 1024), (".mdx", 16 * 1024)):
                    with open(base + ext, "wb") as f:
                        f.truncate(size)


def write_mic_tone(root):
    """One second of a quiet 440 Hz tone with a little noise, 8 kHz mono 16-bit, looped by the codec."""
    import math
    import random
    rnd = random.Random(1)
    samples = [int(1500 * math.sin(2 * math.pi * 440 * i / 8000)) + rnd.randint(-60, 60) for i in range(8000)]
    data = struct.pack("<%dh" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path = os.path.join(root, "sim/audio/mic.wav")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def rtc_value(path, n, words):
    """The UTC time of an "rtc set DATE TIME" line (the seconds of an "rtc step SECONDS" one)."""
    text = " ".join(words[1:])
    if words[:1] == ["step"]:
        if len(words) != 2 or not re.fullmatch(r"[-+]?\d+", words[1]):
            raise SystemExit("%s:%d: rtc step SECONDS (signed)" % (path, n))
        return text
    try:
        if words[:1] != ["set"]:
            raise ValueError
        time.strptime(text, "%Y-%m-%d %H:%M:%S")
    except ValueError:
        raise SystemExit("%s:%d: rtc set YYYY-MM-DD HH:MM:SS (UTC)" % (path, n))
    return text


def set_rtc(root, text):
    """Puts the board's real-time clock at a UTC time: the simulated chip keeps its offset from the
    host's clock in the root (board/sim_rtc.cpp), across boots."""
    import calendar
    offset = calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S")) - int(time.time())
    write(root, "/sim/rtc_offset", "%d\n" % offset)


def step_rtc(root, seconds):
    """The board's real-time clock jumps by SECONDS (its offset from the host's clock moves)."""
    try:
        with open(os.path.join(root, "sim/rtc_offset"), encoding="utf-8") as f:
            offset = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        offset = 0
    write(root, "/sim/rtc_offset", "%d\n" % (offset + seconds))


# The NAND partition of the device record (board/sim_mtd.cpp: 8 blocks of 128 KiB, erased 0xFF)
# and the record's layout: magic words, recorder id in two 30-byte parts, ..., serial number.
MTD_BLOCK, MTD_BLOCKS, DMI_COPIES = 128 * 1024, 8, 4


def write_identity(root, identity):
    """The factory's device record on /dev/mtd6, in each of its copies (one a block)."""
    image = bytearray(b"\xff" * (MTD_BLOCK * MTD_BLOCKS))
    if identity:
        drid = identity.get("DRID", "").encode()[:60]
        serial = identity.get("SERIAL", "").encode()[:32]
        fields = [b"ORVA", b"SECU", drid[:30].ljust(30, b"\0"), drid[30:].ljust(30, b"\0"), bytes(30), bytes(30),
                  bytes(32), bytes(32), bytes(32), serial.ljust(32, b"\0"), bytes(100), bytes(64),
                  struct.pack("<I", 0), bytes(100)]
        record = b"".join(fields)
        assert len(record) == 524
        for block in range(DMI_COPIES):
            image[block * MTD_BLOCK:block * MTD_BLOCK + len(record)] = record
    path = os.path.join(root, "dev/mtd6.img")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(image)


def card_setting(root, scn):
    """The settings file of a card set up by the scenario: the vendor's default file with the
    scenario's values."""
    base = ""
    for name in ([("%s.ini" % scn.vendor)] if scn.vendor else []) + ["setting.ini"]:
        p = os.path.join(root, "opt/app/default_config", name)
        if os.path.isfile(p):
            with open(p, encoding="utf-8", errors="replace", newline="") as f:
                base = f.read()
            break
    return ini_apply(base, scn.settings)


def prepare(root, scn, peer, real=None):
    if os.path.lexists(root):
        # The root is of the user's choice: wipe only what an earlier run made, never a folder
        # that holds something else.
        if not is_board_root(root):
            raise SystemExit("board-sim: %s exists and is not a board root; not touching it" % root)
        shutil.rmtree(root)
    os.makedirs(root, exist_ok=True)
    write(root, "/" + ROOT_MARK, "a board root of board-sim; the next prepare replaces it\n")
    for d in ["dev/input", "proc/i2c/tw9900", "sys/class/leds", "tmp", "mnt/mmc0", "mnt/mmc1",
              "mnt/user0/config", "opt/app", "sbin", "var/run", "sim"]:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    rootfs = os.path.join(HERE, "rootfs")
    if os.path.isdir(rootfs):
        shutil.copytree(rootfs, root, dirs_exist_ok=True, symlinks=True)

    # The board's /proc entries.
    write(root, "/proc/orva_model", scn.model + "\n")
    write(root, "/proc/orva_bdid", "SIM-BOARD-01\n")
    write(root, "/proc/micom_version", "SIM-MICOM-1.00\n")
    write(root, "/proc/shutdown_mode", "reboot\n")
    write(root, "/proc/uptime", "%.2f %.2f\n" % (scn.uptime, scn.uptime * 0.9))
    write(root, "/proc/meminfo", "MemTotal:         262144 kB\nMemFree:          180000 kB\n"
          "Buffers:            1000 kB\nCached:             20000 kB\nInactive:           20000 kB\n"
          "Dirty:                 0 kB\nWriteback:             0 kB\n")
    write(root, "/proc/i2c/tw9900/status", "ntsc\n")
    write(root, "/proc/i2c/tw9900/vstd", "0\n")
    parts, mounts = [], ["ubi0:user /mnt/user0 ubifs rw,relatime 0 0"]
    for slot, present in sorted(scn.cards.items()):
        prepare_card_slot(root, slot, present, scn.card_opts.get(slot, []), parts, mounts)
    write(root, "/proc/partitions", "major minor  #blocks  name\n\n" + "".join(" %s\n" % p for p in parts))
    write(root, "/proc/mounts", "\n".join(mounts) + "\n")
    write(root, "/version", "VERSION=1.0.0-sim\n")
    write_identity(root, scn.identity)
    for logical, text in scn.board_files:
        write(root, logical, text)
    if scn.rtc:
        set_rtc(root, scn.rtc)
    # The fleet's provisioned constant for the Wi-Fi SD card's network key (a value of this
    # simulated board only).
    write(root, "/opt/app/default_config/vantile.ini", "[VANTILE]\r\nKEY_SEED=5eed0001\r\n", 0o600)
    if scn.vendor:
        write(root, "/opt/app/vendor.ini", scn.vendor + "\n")

    # Settings: the vendor's default file with the scenario's values, on each card and in NAND.
    setting = card_setting(root, scn)
    for slot, present in scn.cards.items():
        if present:
            write(root, "/mnt/mmc%d/config/setting.ini" % slot, setting)
    write(root, "/mnt/user0/config/setting.ini", setting)
    for path, values in scn.new_settings.items():
        write(root, path, ini_apply(setting, values))
    if scn.prefill:
        m = re.search(r"^TIME_OFFSET=(-?\d+)", setting, re.M)
        prefill_cards(root, scn.prefill, int(m.group(1)) * 60 if m else 0)

    # Network programs: every name the recorder may start runs the test network program.
    for name in NET_PROGRAMS:
        link = os.path.join(root, "opt/app", name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.abspath(peer), link)
    # Real network programs asked for by name (--net-zlx PATH) replace the test program.
    for name, path in (real or {}).items():
        link = os.path.join(root, "opt/app", name)
        os.remove(link)
        os.symlink(os.path.abspath(path), link)
    write(root, "/sim/net_peer.script", "".join(l + "\n" for l in scn.peer_lines))
    for dev, lines in scn.motion.items():
        write(root, "/sim/motion/%s.conf" % dev, "".join(l + "\n" for l in lines))

    # Stand-in programs: log their arguments, succeed.
    for name in STAND_INS:
        if os.path.exists(os.path.join(root, "sbin", name)):
            continue  # rootfs has its own, which answers from the scenario
        write(root, "/sbin/" + name,
              "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$DR_ROOT/sim/sbin.log\"\nexit 0\n", 0o755)

    # The USB bus and the network controllers that the link programs see.
    if scn.usb:
        write(root, "/sim/usb/devices", "".join(
            "Bus 001 Device %03d: ID %s\n" % (i + 2, dev) for i, dev in enumerate(scn.usb)))
    if scn.usb_switch:
        write(root, "/sim/usb/switch", "".join("%s %s\n" % pair for pair in scn.usb_switch))
    for iface, mac in scn.netifs:
        write(root, "/sys/class/net/%s/address" % iface, mac + "\n")
    for iface, addr in scn.dhcp:
        write(root, "/sim/dhcp.%s" % iface, addr + "\n")
    write(root, "/proc/cmdline", "console=ttyS0,115200 root=/dev/mtdblock3\n")

    # Sound: the prompt files the build made beside the peer, and the codec's microphone (the
    # board's ALSA configuration under the root points the capture stream at it).
    sounds = os.path.join(os.path.dirname(os.path.abspath(peer)), "sound") if peer else None
    if sounds and os.path.isdir(sounds):
        shutil.copytree(sounds, os.path.join(root, "opt/app/sound"), dirs_exist_ok=True)
    if scn.mic == "tone":
        write_mic_tone(root)
    # The rear camera input's capture mode entry.
    write(root, "/proc/video1", "")

    # The key input: the power-failure request holds the power key down through this FIFO.
    fifo = root + "/dev/input/event0"
    if not os.path.exists(fifo):
        os.mkfifo(fifo)


# ---- run ------------------------------------------------------------------------------------
class Recorder:
    def __init__(self, root, exe, env_extra, boot=1):
        env = dict(os.environ)
        # The board's power is made anew by the recorder armed with a cut (board/sim_fault.h).
        env.pop("DR_SIM_POWER_BOARD", None)
        env.update(env_extra)
        env["DR_ROOT"] = root
        self.boot = boot
        self.cut_armed = bool(env.get("DR_SIM_POWER_CUT"))
        self._before = set(glob.glob(os.path.join(root, "mnt/mmc*/media/*/*/*/*.mdt")))
        self.started = time.monotonic()
        self.log_path = boot_log_path(root, boot)
        self.log_file = open(self.log_path, "wb")
        self._read, self._raw, self._clean = 0, "", []
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        # A process group of its own: the network programs it forks stay in it, so whatever is
        # left when it ends is found by the group, never by a process id that may be reused.
        self.proc = subprocess.Popen([exe], cwd=root, env=env, stdin=subprocess.PIPE,
                                     stdout=self.log_file, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.key_fifo = None
        self.returncode = None
        self.sent_signals = set()  # signals the scenario sent: an end by one of them is planned
        self.killed_by_board = False  # SIGKILL after it ignored SIGTERM at the scenario's end
        self.net_signals = set()  # (pid, signal) a kill_net step sent to a network program
        self.power_fail = None  # (line, output offset) of the first power failure played
        self.played = []  # (line, verb, words) of the steps played while it ran
        self.cut_short = None  # line of the first step its end kept from being played (in full)
        self.reaped_at = None  # monotonic time once it and its children are gone
        # The processes of its group board-sim collected after it ended: dicts of pid, name,
        # status (exit status, or None), sig (the signal that ended it, or None), board_kill (ended
        # by board-sim's own SIGKILL, as it still ran).
        self.orphans = []
        # Measured on the way: the first frame on a card, the power-off request, the end, CPU.
        self.first_frame = None
        self.pfd_at = None
        self.ended_at = None
        self.cpu = None
        self.net_cpu = NetCpu(self.proc.pid)
        threading.Thread(target=self._watch_first_frame, args=(root,), daemon=True).start()
        threading.Thread(target=self._watch_net, daemon=True).start()

    def _watch_net(self):
        """Samples the network programs' CPU time every second while the recorder runs."""
        while self.returncode is None and self.ended_at is None:
            self.net_cpu.sample()
            time.sleep(1)

    def _watch_first_frame(self, root):
        """Notes when a recording on a card first holds a frame record after its headers."""
        while self.first_frame is None and self.returncode is None and self.ended_at is None:
            for p in glob.glob(os.path.join(root, "mnt/mmc*/media/*/*/*/*.mdt")):
                try:
                    if os.path.getsize(p) >= run_report.FIRST_FRAME_END and p not in self._before:
                        self.first_frame = time.monotonic() - self.started
                        return
                except OSError:
                    pass
            time.sleep(0.1)

    def output(self):
        """The recorder's output so far, colour codes removed. The waits ask for it ten times a
        second: each look reads only what was added since the last (the log only grows), and
        cleans whole lines once (a colour code never spans a line)."""
        with open(self.log_path, "rb") as f:
            f.seek(self._read)
            data = f.read()
        self._read += len(data)
        self._raw += self._decoder.decode(data)
        cut = self._raw.rfind("\n") + 1
        if cut:
            self._clean.append(ANSI.sub("", self._raw[:cut]))
            self._raw = self._raw[cut:]
        return "".join(self._clean) + ANSI.sub("", self._raw)

    def alive(self):
        # Looks without reaping: while the recorder is a zombie its process group id stays taken,
        # so the group can still be ended safely in finish().
        if self.returncode is not None:
            return False
        try:
            running = os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
        except ChildProcessError:
            running = False
        if not running and self.ended_at is None:
            self.ended_at = time.monotonic()
        return running

    def signal(self, sig):
        """Signals the recorder; the pid stays ours until reap() (Popen's own calls would reap)."""
        if self.returncode is None:
            try:
                os.kill(self.proc.pid, sig)
            except OSError:
                pass

    def wait(self, seconds):
        """Waits up to SECONDS for the recorder to end (not reaped); True when it has."""
        end = time.monotonic() + seconds
        while self.alive():
            if time.monotonic() >= end:
                return False
            time.sleep(0.1)
        return True

    def reap(self):
        """Ends what is left of the recorder's process group, then collects its exit status."""
        left, dead = [], []
        self.net_cpu.sample()  # the last look, before what is left of the group goes
        try:
            # CPU time of the recorder's own threads, read from its zombie before it is collected.
            with open("/proc/%d/stat" % self.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            self.cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            pass
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == self.proc.pid:
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if len(fields) > 2 and int(fields[2]) == self.proc.pid:
                # A program of the group that ended after the recorder (the power cut reached it
                # too, or it left by itself) is only collected; one still running is ended.
                (dead if fields[0] == "Z" else left).append(int(pid))
        # A board that lost power: each of its programs settles what it had not synced before
        # it stops (the one the cut fell on may still be running a program in its cut mode); a
        # kill meanwhile would leave a card no power cut can leave.
        deadline = time.monotonic() + POWER_CUT_SETTLE
        cut = self.cut_armed and self.proc.poll() == POWER_CUT_STATUS
        while left and cut and time.monotonic() < deadline:
            time.sleep(0.05)
            for pid in list(left):
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        gone = f.read().rsplit(")", 1)[1].split()[0] == "Z"
                except (OSError, IndexError):
                    gone = True
                if gone:
                    left.remove(pid)
                    dead.append(pid)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        for pid in left + dead:  # orphans came to this process (child subreaper): collect them
            name = read_text("/proc/%d/comm" % pid).strip() or "?"
            try:
                st = os.waitpid(pid, 0)[1]
            except OSError:
                continue
            self.orphans.append({"pid": pid, "name": name, "board_kill": pid in left,
                                 "status": os.WEXITSTATUS(st) if os.WIFEXITED(st) else None,
                                 "sig": os.WTERMSIG(st) if os.WIFSIGNALED(st) else None})
        if self.returncode is None:
            self.returncode = self.proc.wait()
        return left

    def key(self, ch):
        try:
            self.proc.stdin.write(ch.encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass


def boot_log_path(root, boot):
    """The recorder's output of one boot: sim/recorder.log for the first, recorder.N.log after."""
    return os.path.join(root, "sim/recorder.log" if boot == 1 else "sim/recorder.%d.log" % boot)


def peer_log(root):
    p = os.path.join(root, "sim/net_peer.log")
    if not os.path.exists(p):
        return ""
    with open(p, encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_until(pred, seconds, rec, keep_on=False):
    """Waits until PRED holds; gives up at the recorder's end unless KEEP_ON (a server's log may
    still grow after it)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        if not keep_on and not rec.alive():
            return pred()
        time.sleep(0.1)
    return pred()


def key_input(root, rec):
    """The writing end of the board's key input, opened once and then held (closing it would
    end the key thread's input); None when the recorder never opened its end."""
    if rec.key_fifo is not None:
        return rec.key_fifo
    path = root + "/dev/input/event0"
    end = time.monotonic() + 30  # a slow start (sanitizers, a loaded machine) opens it late
    while time.monotonic() < end:
        try:
            rec.key_fifo = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            return rec.key_fifo
        except OSError:
            time.sleep(0.05)  # the key thread has not opened its end yet
    return None


def key_event(fd, code, value):
    now = time.time()
    sec, usec = int(now), int((now % 1) * 1e6)
    os.write(fd, struct.pack("<qqHHi", sec, usec, EV_KEY, code, value) + struct.pack("<qqHHi", sec, usec, 0, 0, 0))


def power_key_down(root, rec):
    """Presses the power key (the board's DC-loss input) and keeps it pressed."""
    fd = key_input(root, rec)
    if fd is None:
        return False
    key_event(fd, KEY_POWER, 1)
    return True


def power_key_up(root, rec):
    """Lets the power key go: DC is back."""
    fd = key_input(root, rec)
    if fd is None:
        return False
    try:
        key_event(fd, KEY_POWER, 0)
    except OSError:
        pass  # the recorder ended meanwhile (its power-off went on)
    return True


def press_key(root, rec, code, hold):
    """Presses a key of the board and lets it go after `hold` seconds."""
    fd = key_input(root, rec)
    if fd is None:
        return False
    try:
        key_event(fd, code, 1)
        time.sleep(hold)
        key_event(fd, code, 0)
    except OSError:
        # The recorder ended while the key was down (a reset, a reboot): the key input is gone.
        pass
    return True


def progress(text):
    """A progress line of a long run, on the board's standard error."""
    sys.stderr.write("board-sim: %s\n" % text)
    sys.stderr.flush()


def run_with_progress(root, rec, seconds):
    """Lets the recorder run for SECONDS (ends early when it ends); a run of a minute or more
    shows its progress every 30 s."""
    end = time.monotonic() + seconds
    step = 30 if seconds >= 60 else seconds
    while rec.alive() and time.monotonic() < end:
        wait_until(lambda: False, min(step, end - time.monotonic()), rec)
        left = end - time.monotonic()
        if seconds >= 60 and rec.alive() and left > 1:
            done = seconds - left
            files = len(glob.glob(os.path.join(root, "mnt/mmc*/media/*/*/*/*.mdt")))
            progress("boot %d: %d:%02d of %d:%02d played, %d recordings on the cards" % (
                rec.boot, done // 60, done % 60, seconds // 60, seconds % 60, files))


def boot_end(root, out, status):
    """How a boot ended: the board's view of the recorder's exit and its shutdown-mode entry."""
    if status == POWER_CUT_STATUS:
        return "power cut"
    if isinstance(status, int) and status < 0:
        # Killed, even after its exit line (a KILL during its last steps): nothing it chose.
        return "killed by %s" % signal_text(-status)
    m = re.findall(r"recorder exit: terminate_reason (-?\d+)", out)
    if not m and status == 0 and board_mode(root) == "reboot":
        # A start-up that gave up (a card's device never came) asks the board for a restart.
        return "reboot (start-up left without the exit line)"
    if not m:
        return "ended without its exit line (status %s)" % status
    reason = int(m[-1])
    try:
        with open(root + "/proc/shutdown_mode", encoding="utf-8") as f:
            mode = f.read().strip()
    except OSError:
        mode = "reboot"
    if reason == 3:
        return "user break"
    if reason == 5:
        return "power-off (junction box)"
    if reason == 6:
        return "power-off (G-sensor parking shutdown, shutdown mode %s)" % mode
    if reason == 0 and mode == "reboot":
        return "reboot"
    if reason == 0:
        return "power-off (%s)" % mode
    return "exit (terminate reason %d)" % reason


def board_mode(root):
    """The board's shutdown-mode entry (what it does once the recorder has ended)."""
    try:
        with open(root + "/proc/shutdown_mode", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return "reboot"


def start_next_boot(root, scn, section, boots, notes):
    """The board starts again on the same root after a reboot, a power cut or a power-off: its
    /tmp is empty and its shutdown-mode entry back to its default; the section's settings go into
    the settings files and its network program script replaces the last one."""
    tmp = os.path.join(root, "tmp")
    for name in os.listdir(tmp):
        path = os.path.join(tmp, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.remove(path)
    write(root, "/proc/shutdown_mode", "reboot\n")
    if section["settings"]:
        for logical in ["/mnt/mmc%d/config/setting.ini" % s for s in (0, 1)] + ["/mnt/user0/config/setting.ini"]:
            if os.path.isfile(root + logical):
                with open(root + logical, encoding="utf-8", errors="replace", newline="") as f:
                    text = f.read()
                write(root, logical, ini_apply(text, section["settings"]))
    if section["peer"] is not None:
        write(root, "/sim/net_peer.script", "".join(l + "\n" for l in section["peer"]))
    notes.append("boot %d after %s" % (len(boots) + 1, boots[-1][0] if boots else "-"))
    return True


# Steps that also act once the recorder has ended (between boots); every other step is skipped then.
AFTER_END_VERBS = ("wait_exit", "card_switch", "card_fault", "card_fill", "snapshot", "link", "host_file", "wait_host",
                   "rtc", "gps_do", "board_dir")


def play(root, scn, rec, notes, steps=None):
    """Plays a boot's steps. Returns the trigger of its end (or None) and its failures, each
    "wait: TEXT" (a wait that failed) or "step: TEXT" (a step that could not act)."""
    trigger = None
    failures = []
    for verb, rest, n in (scn.steps if steps is None else steps):
        if not rec.alive() and verb not in AFTER_END_VERBS:
            notes.append("step %d (%s) skipped: the recorder has ended" % (n, verb))
            if rec.cut_short is None:
                rec.cut_short = n
            continue
        words = rest.split()
        if rec.alive():
            rec.played.append((n, verb, words))
        if verb == "run":
            end = time.monotonic() + float(rest)
            run_with_progress(root, rec, float(rest))
            if not rec.alive() and time.monotonic() < end - 0.5 and rec.cut_short is None:
                rec.cut_short = n
        elif verb in ("wait_log", "wait_peer", "wait_micom"):
            secs, text = float(words[0]), rest.split(None, 1)[1]
            src = {"wait_log": lambda: rec.output(), "wait_peer": lambda: peer_log(root),
                   "wait_micom": lambda: micom_log(root)}[verb]
            if not wait_until(lambda: text in src(), secs, rec):
                failures.append("wait: line %d: %s %r not seen within %ss" % (n, verb, text, secs))
        elif verb == "key" and words[:1] and words[0] in KEY_CODES:
            hold = float(words[2]) / 1000 if words[1:2] == ["hold"] and len(words) > 2 else 0.1
            if not press_key(root, rec, KEY_CODES[words[0]], hold):
                failures.append("step: line %d: the key input was never opened by the recorder" % n)
        elif verb == "key":
            rec.key(rest[:1])
            trigger = trigger or "console key %r" % rest[:1]
        elif verb == "rtc" and words[:1] == ["step"]:
            step_rtc(root, int(words[1]))
        elif verb == "rtc":
            set_rtc(root, " ".join(words[1:]))
        elif verb == "gps_do":
            gps = getattr(rec, "gps", None)
            if gps is None or gps.stdin is None:
                failures.append("step: line %d: no GPS receiver peer runs (no gps line)" % n)
            else:
                gps.stdin.write((rest + "\n").encode())
                gps.stdin.flush()
                # A clock step of a minute or more makes the recorder write its clock and reboot.
                trigger = trigger or "GPS: %s" % rest
        elif verb == "power_restore":
            if not power_key_up(root, rec):
                failures.append("step: line %d: the key input was never opened by the recorder" % n)
        elif verb == "signal":
            sig = getattr(signal, "SIG" + rest.upper())
            rec.sent_signals.add(int(sig))
            rec.signal(sig)
            trigger = trigger or "SIG" + rest.upper()
        elif verb == "micom_do":
            micom = getattr(rec, "micom", None)
            if micom is None or micom.stdin is None:
                failures.append("step: line %d: no micro-controller peer runs (no micom line)" % n)
            else:
                # The output's length before the report goes: the recorder's own lines of the
                # power failure must fall after it (they show no other end begun before).
                at = len(rec.output())
                micom.stdin.write((rest + "\n").encode())
                micom.stdin.flush()
                if words[:1] == ["pfd"] and rec.pfd_at is None:
                    rec.pfd_at = time.monotonic()
                if words[:1] == ["pfd"] and rec.power_fail is None:
                    rec.power_fail = (n, at)
                if words[:1] == ["pfd"] or words[:2] == ["acc", "0"]:
                    trigger = trigger or "micro-controller: %s" % rest
        elif verb == "power_fail":
            at = len(rec.output())
            if power_key_down(root, rec):
                trigger = trigger or "power failure (power key held)"
                if rec.power_fail is None:
                    rec.power_fail = (n, at)
            else:
                failures.append("step: line %d: the key input was never opened by the recorder" % n)
        elif verb == "card_switch":
            card_switch(root, int(words[0]), words[1], words[2:], card_setting(root, scn))
        elif verb == "card_fault" and words[1:2] == ["pull"]:
            # The board's order of a pull while the card is written: its accesses fail first,
            # the card is gone a moment later.
            slot = int(words[0])
            seq = card_fault(root, slot, card_fault_line(words, "line %d" % n))
            if rec.alive() and not wait_until(lambda: fault_applied(root, slot, seq, rec.proc.pid), 30, rec):
                notes.append("line %d: the recorder did not apply the failing card within 30 s" % n)
            time.sleep(pull_delay_ms(words) / 1000.0)
            card_switch(root, slot, "pull")
        elif verb == "card_fault":
            card_fault(root, int(words[0]), card_fault_line(words, "line %d" % n))
        elif verb == "card_fill":
            card_fill(root, int(words[0]), int(words[1]))
        elif verb == "wait_file":
            secs, path = float(words[0]), rest.split(None, 1)[1]
            if not wait_until(lambda: os.path.exists(path), secs, rec):
                failures.append("wait: line %d: wait_file %r not there within %ss" % (n, path, secs))
        elif verb == "snapshot":
            # What the cards and the NAND hold now, for the checks of a test (the next boot changes it).
            # Copied under a temporary name and renamed: a reader that sees the folder sees it whole.
            dest = os.path.join(root, "sim/snapshot", words[0])
            part = dest + ".part"
            shutil.rmtree(dest, ignore_errors=True)
            shutil.rmtree(part, ignore_errors=True)
            os.makedirs(part)
            for d in ("mnt/mmc0", "mnt/mmc1", "mnt/user0"):
                if os.path.isdir(os.path.join(root, d)):
                    try:
                        shutil.copytree(os.path.join(root, d), os.path.join(part, d), symlinks=True)
                    except shutil.Error as e:
                        # A file the recorder removed while it was copied is simply not in it.
                        others = [x for x in e.args[0] if "No such file" not in str(x[-1])]
                        if others:
                            raise shutil.Error(others)
            os.rename(part, dest)
        elif verb == "link":
            err = rec.link.step(root, words)
            if err:
                failures.append("step: line %d: %s" % (n, err))
        elif verb == "host_file":
            path, _, text = rest.partition(" ")
            try:
                write_host_file(path, text + "\n")
            except OSError as e:
                failures.append("step: line %d: host_file %s: %s" % (n, path, e.strerror or e))
        elif verb == "board_dir":
            # A folder where a file was: every read of that name fails (EISDIR), as a file the
            # card cannot give back; the file that was there is kept beside it.
            path = os.path.join(root, words[0].lstrip("/"))
            try:
                if os.path.lexists(path) and not os.path.isdir(path):
                    os.replace(path, path + ".was")
                os.makedirs(path, exist_ok=True)
            except OSError as e:
                failures.append("step: line %d: board_dir %s: %s" % (n, words[0], e.strerror or e))
        elif verb == "wait_host":
            secs, path, text = float(words[0]), words[1], rest.split(None, 2)[2] if len(words) > 2 else ""
            if not wait_until(host_holds(path, text), secs, rec, keep_on=True):
                failures.append("wait: line %d: %s does not hold %r within %ss" % (n, path, text, secs))
        elif verb == "kill_net":
            sig = signal_named(words[0] if words else "KILL")
            pids = net_programs(rec)
            if sig is None:
                failures.append("step: line %d: kill_net: no signal %r" % (n, words[0]))
                pids = []
            elif not pids:
                failures.append("step: line %d: kill_net: no network program runs" % n)
            for pid, name in pids:
                try:
                    rec.net_signals.add((pid, int(sig)))
                    os.kill(pid, sig)
                    notes.append("%s (pid %d) got %s" % (name, pid, sig.name))
                except OSError:
                    pass
        elif verb == "isdio":
            isdio_control(root, isdio_line(words, "line %d" % n))
        elif verb == "wait_net":
            if not wait_until(lambda: bool(net_programs(rec)), float(rest), rec):
                failures.append("wait: line %d: no network program ran within %ss" % (n, rest))
        elif verb == "wait_exit":
            if not rec.wait(float(rest)):
                failures.append("wait: line %d: the recorder did not end within %ss" % (n, rest))
    return trigger, failures


def finish(rec, notes):
    if rec.alive():
        notes.append("the recorder still ran at the end of the scenario: SIGTERM")
        rec.signal(signal.SIGTERM)
        if not rec.wait(60):
            notes.append("the recorder ignored SIGTERM for 60 s: SIGKILL")
            rec.killed_by_board = True
            rec.signal(signal.SIGKILL)
    # The network program is the recorder's child: do not leave it behind.
    for pid in rec.reap():
        notes.append("process %d of the recorder still ran after it: SIGKILL" % pid)
    for o in rec.orphans:
        notes.append("process %d (%s) of the recorder, reaped by board-sim after it: %s" % (
            o["pid"], o["name"], orphan_end_text(o)))
    rec.reaped_at = time.monotonic()
    try:
        rec.proc.stdin.close()
    except OSError:
        pass
    if rec.key_fifo is not None:
        os.close(rec.key_fifo)
    rec.log_file.close()
    return rec.returncode


MILESTONES = [
    ("start", "Start DR Application"),
    ("model detected", "CURRENT DETECT"),
    ("settings and time zone", "[APPLICATION START]"),
    ("shutdown begun", "LedProcess(LED_P_TERMINATE)"),
    ("cards unmounted", "un-mount now"),
    ("threads ended", "thread shutdown complete"),
    ("left", "LedProcess(LED_P_OFF)"),
]
REASONS = [("break by  SIG_TERM or SIG_INT", "user break (3)"), ("user break 'q'", "user break (3)"),
           ("Power Loss decision", "power-off (0)"), ("RECV REMOTE_REBOOT", "reboot (0)"),
           ("RECV REMOTE_MEDIA_FORMAT", "reboot for a card format (0)"), ("MC_SHUTDOWN Detected", "junction-box power-off (5)"),
           ("GSNR SHUTDOWN DETECT", "G-sensor parking shutdown (6)")]


def boot_timings(root, rec, out):
    """The figures of one boot: start-up to the first frame on a card, the power-off request to
    the end, the recorder's CPU time per minute of what it recorded."""
    parts = []
    if rec.first_frame is not None:
        parts.append("first frame written %.1f s after start" % rec.first_frame)
    if rec.pfd_at is not None and rec.ended_at is not None:
        parts.append("ended %.1f s after the power-off request" % (rec.ended_at - rec.pfd_at))
    m = re.findall(r"\[POWER OFF info\] total ([\d.]+) sec", out)
    if m:
        parts.append("its own shutdown count %s s" % m[-1])
    if rec.cpu is not None:
        secs = len({t for it in run_report.recordings(root)
                    if it["path"] not in rec._before and not it["placeholder"] for t in it["seconds"]})
        per = (" (%.2f s per minute of recording over %.1f min)" % (rec.cpu * 60 / secs, secs / 60)) if secs else ""
        parts.append("CPU %.1f s%s" % (rec.cpu, per))
    net = rec.net_cpu.text()
    if net:
        parts.append("network program CPU: %s" % net)
    return "; ".join(parts)


def summary(root, scn, out, plog, status, trigger, notes, failures, boots=None, timings=None, logs=None):
    lines = ["== board-sim summary: %s ==" % (os.path.basename(scn.path) if scn.path else "-"),
             "root: %s" % root]
    reached = [name for name, text in MILESTONES if text in out]
    lines.append("start-up and shutdown steps reached: %s" % (", ".join(reached) or "none"))
    service = re.search(r"(NET_SERVICE_\w+) enabled|Net Service disable!!!|Network Service Request is not Unique", out)
    lines.append("network service: %s" % ((service.group(1) or "off") if service else "not chosen"))
    started = re.findall(r"START name=(\S+)", plog)
    if started:
        lines.append("network program: started as %s" % ", ".join(started))
    else:
        # A real program writes no test-program log: the recorder's output has its start and end.
        real = re.findall(r"network program: /opt/app/(\S+) started, pid (\d+)", out)
        ends = re.findall(r"Network Process check\s+\[([^\]]*)\]", out)
        lines.append("network program: %s" % ("; ".join("%s started (pid %s)" % r for r in real) +
                                              ("; ended: " + ", ".join(ends) if ends else "")
                                              if real else "not started"))
    reaped = net_ends(out)
    if reaped:
        lines.append("network program ends (the recorder's reaps): %s" % "; ".join(
            "pid %d %s" % (x["pid"], "exit status %d" % x["status"] if x["status"] is not None
                           else "signal %s" % signal_text(x["sig"])) for x in reaped))
    rx = re.findall(r" RX id=(\d+) name=(\S+)", plog)
    mq = re.findall(r" MQ id=(\d+) name=(\S+)", plog)
    tx = re.findall(r" TX id=(\d+) name=(\S+) body=\d+ result=(\d+)", plog)

    def count(pairs):
        c = {}
        for p in pairs:
            c[p[1]] = c.get(p[1], 0) + 1
        return ", ".join("%s x%d" % kv for kv in sorted(c.items())) or "none"

    stub = os.path.exists(os.path.join(root, "sim/net_peer.log"))
    if stub:  # the stand-in logs every frame; a real program's traffic shows at its servers
        lines.append("recorder -> network: %d frames (%s); %d media items (%s)" % (len(rx), count(rx), len(mq), count(mq)))
        lines.append("network -> recorder: %d frames (%s)" % (len(tx), count(tx)))
    ends = re.findall(r"EXIT status=\d+ \(([^)]*)\)", plog)
    if ends:
        lines.append("network program ended: %s" % ", ".join(ends))
    reason = next((r for text, r in REASONS if text in out), "not logged")
    m = re.search(r"recorder exit: terminate_reason (-?\d+)", out)
    if m:
        reason += ", logged terminate_reason %s" % m.group(1)
    if not trigger:
        trigger = next(("from the recorder's side (%s)" % text for text, _ in REASONS if text in out), "none")
    lines.append("shutdown: trigger %s; terminate reason %s; exit status %s" % (trigger, reason, status))
    mlog = micom_log(root)
    if mlog:
        rx = re.findall(r" RX cmd=(\d+)", mlog)
        reports = re.findall(r" TX type=(\d+)", mlog)
        lines.append("micro-controller: %d commands received (%s); %d frames sent; alarm outputs: %s" % (
            len(rx), ", ".join(sorted(set(rx), key=int)) or "none", len(reports),
            "; ".join(dict.fromkeys(re.findall(r"ALARM_OUT (channel=\d+ value=\d+)", mlog))) or "none"))
    if boots:
        lines.append("boots: %d (%s)" % (len(boots), "; ".join(
            "%d: %s, status %s" % (i + 1, end, st) for i, (end, st) in enumerate(boots))))
    for i, t in enumerate(timings or []):
        if t:
            lines.append("measured%s: %s" % ((" (boot %d)" % (i + 1)) if len(timings) > 1 else "", t))
    lines += run_report.server_lines(logs or {})
    lines += run_report.relay_lines(root)
    lines += refusal_lines(root)
    items = run_report.recordings(root)
    lines += run_report.recording_lines(items)
    evs = run_report.events(out, plog)
    lines.append("events detected: %d%s" % (len(evs), (" (%s)" % ", ".join(evs[:12]) + (", ..." if len(evs) > 12 else ""))
                                            if evs else ""))
    recs = run_report.log_records(root)
    lines.append("log records written: %s" % (", ".join(
        "%s on card %d: %s" % (name, slot, n if n >= 0 else "not a log file") for (slot, name), n in sorted(recs.items()))
        or "none"))
    lines.append("logs: %s/sim/recorder.log%s%s%s%s" % (
        root, " (recorder.N.log for boot N)" if boots and len(boots) > 1 else "",
        (", %s/sim/net_peer.log" % root) if stub else " (the network program's output is in it)",
        (", %s/sim/micom_peer.log" % root) if mlog else "",
        (", %s/var/log/messages" % root) if os.path.exists(os.path.join(root, "var/log/messages")) else ""))
    lines += ["note: " + n for n in notes]
    lines += ["FAILED " + f for f in failures]
    lines.append("expectations: %s" % ("all held" if not failures else "%d not held" % len(failures)))
    return "\n".join(lines)


# ---- the micro-controller peer ---------------------------------------------------------------
def micom_log(root):
    p = os.path.join(root, "sim/micom_peer.log")
    if not os.path.exists(p):
        return ""
    with open(p, encoding="utf-8", errors="replace") as f:
        return f.read()


def start_micom(root, scn):
    """Starts sim/micom_peer.py on the board's /dev/ttyS0 when the scenario has micom lines."""
    if not scn.micom_lines and not scn.micom_args:
        return None
    script = os.path.join(root, "sim/micom_peer.script")
    with open(script, "w", encoding="utf-8") as f:
        f.write("".join(l + "\n" for l in scn.micom_lines))
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "micom_peer.py"), "--link", root + "/dev/ttyS0",
                             "--script", script, "--log", os.path.join(root, "sim/micom_peer.log"), "--stdin"] + scn.micom_args,
                            stdout=subprocess.PIPE, stdin=subprocess.PIPE)
    proc.stdout.readline()  # "READY": the port exists before the recorder opens it
    return proc


def start_gps(root, scn):
    """Starts sim/gps_peer.py on the board's /dev/ttyS1 when the scenario has gps lines."""
    if not scn.gps_lines:
        return None
    script = os.path.join(root, "sim/gps_peer.scenario")
    with open(script, "w", encoding="utf-8") as f:
        f.write("".join(l + "\n" for l in scn.gps_lines))
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "gps_peer.py"), "--link", root + "/dev/ttyS1",
                             "--scenario", script, "--log", os.path.join(root, "sim/gps_peer.log"), "--paced",
                             "--stdin"],
                            stdout=subprocess.PIPE, stdin=subprocess.PIPE)
    proc.stdout.readline()  # "ready": the port exists before the recorder opens it
    return proc


def start_modems(root, scn):
    """Starts sim/modem_peer.py on each status port that the scenario's modem lines name."""
    procs = []
    for port, lines in scn.modem_lines.items():
        script = os.path.join(root, "sim/modem_%s.scenario" % os.path.basename(port))
        with open(script, "w", encoding="utf-8") as f:
            f.write("".join(l + "\n" for l in lines))
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "modem_peer.py"), "--link", root + port,
                                 "--scenario", script, "--log", os.path.join(root, "sim/modem_peer.log"), "--stdin"],
                                stdout=subprocess.PIPE, stdin=subprocess.PIPE)
        proc.stdout.readline()  # "ready": the port exists before the network program opens it
        procs.append(proc)
    return procs


def modem_log(root):
    p = os.path.join(root, "sim/modem_peer.log")
    if not os.path.exists(p):
        return ""
    with open(p, encoding="utf-8", errors="replace") as f:
        return f.read()


def stop_micom(proc):
    stop(proc)


class NetCpu:
    """CPU time (user + system) of every network program the recorder ran in one boot, a killed or
    restarted one included: each one's last sample counts (pid and start time tell them apart)."""

    def __init__(self, recorder_pid):
        self.recorder_pid = recorder_pid
        self.seen = {}  # (pid, start time): [name, clock ticks]
        self.lock = threading.Lock()

    def sample(self):
        with self.lock:
            for pid, name in net_programs(self.recorder_pid, zombies=True):
                fields = proc_stat(pid)
                if fields and len(fields) > 19:
                    self.seen.setdefault((pid, fields[19]), [name, 0])
            for (pid, start), item in self.seen.items():
                # A program reparented after the recorder's end is still found by its pid.
                fields = proc_stat(pid)
                if fields and len(fields) > 19 and fields[19] == start:
                    item[1] = max(item[1], int(fields[11]) + int(fields[12]))

    def text(self):
        """"X s (net_zlx)", "X s (net_zlx, 2 runs)", or "" when none ran."""
        with self.lock:
            if not self.seen:
                return ""
            secs = sum(t for _, t in self.seen.values()) / os.sysconf("SC_CLK_TCK")
            names = sorted({n for n, _ in self.seen.values()})
            runs = len(self.seen)
        return "%.1f s (%s%s)" % (secs, ", ".join(names), (", %d runs" % runs) if runs > 1 else "")


# ---- the data link: relays in front of the test servers, the modem's carrier, ppp0 -----------
SERVER_LOG_KINDS = ("fleet", "zlx4", "smtp", "pop3")


class Link:
    """The run's relays (name: process) and modem peers, and what a dropped link changed."""

    def __init__(self):
        self.relays = {}
        self.modems = []
        self.made_pppd_fail = False
        self.down = False  # the whole link is down ("link down" without names)

    def restart_modems(self, start):
        for proc in self.modems:
            stop(proc, eof_wait=5)
        self.modems = start()
        if self.down:
            for m in self.modems:
                for line in ("cgreg 0", "creg 0"):
                    tell(m, line)

    def start_relays(self, given):
        """Starts sim/net_relay.py for each NAME=PORT; returns the scenario values RELAY_<NAME>."""
        values = {}
        for item in given or []:
            name, sep, port = item.partition("=")
            name = name.strip().lower()
            if not sep or not re.match(r"^\w+$", name) or not port.isdigit() or name in self.relays:
                raise SystemExit("board-sim: --relay NAME=PORT, each NAME once (got %r)" % item)
            proc, listen = start_ready([sys.executable, os.path.join(HERE, "net_relay.py"), "--target", port,
                                        "--stdin"], "the relay " + name, stdin=subprocess.PIPE)
            self.relays[name] = proc
            values["RELAY_" + name.upper()] = str(listen)
        return values

    def log_to(self, root):
        for name, proc in self.relays.items():
            tell(proc, "log " + os.path.join(root, "sim/relay_%s.log" % name))

    def step(self, root, words):
        """link down|up|hang [NAME...], link slow NAME MS; returns an error text or None."""
        verb, names = (words[0], [w.lower() for w in words[1:]]) if words else ("", [])
        if verb == "slow":
            if len(names) != 2 or names[0] not in self.relays or not names[1].isdigit():
                return "link slow NAME MS with NAME one of the run's relays (%s)" % (", ".join(self.relays) or "none")
            tell(self.relays[names[0]], "slow " + names[1])
            return None
        if verb not in ("down", "up", "hang"):
            return "link down|up|hang [NAME...] or link slow NAME MS"
        unknown = [x for x in names if x not in self.relays]
        if unknown:
            return "link %s: no relay named %s (--relay NAME=PORT)" % (verb, ", ".join(unknown))
        for name in names or sorted(self.relays):
            tell(self.relays[name], {"down": "cut", "hang": "cut hang", "up": "restore"}[verb])
        if names or verb == "hang":
            return None
        # The whole data link: the modem loses its carrier and registration, ppp0 goes, and a
        # dial fails until the link is back.
        fail_switch = os.path.join(root, "sim/pppd.fail")
        self.down = verb == "down"
        if verb == "down":
            for m in self.modems:
                for line in ("cgreg 0", "creg 0", "unsolicited NO CARRIER"):
                    tell(m, line)
            shutil.rmtree(os.path.join(root, "sys/class/net/ppp0"), ignore_errors=True)
            if not os.path.exists(fail_switch):
                write(root, "/sim/pppd.fail", "link down (board-sim)\n")
                self.made_pppd_fail = True
        else:
            for m in self.modems:
                for line in ("cgreg 1", "creg 1"):
                    tell(m, line)
            if self.made_pppd_fail:
                os.remove(fail_switch)
                self.made_pppd_fail = False
        return None

    def stop(self):
        # Both end at the end of their commands; a relay writes its totals first.
        for proc in list(self.relays.values()) + self.modems:
            stop(proc, eof_wait=5)


def write_host_file(path, text):
    """Writes a host file whole at once (a server re-reading it never sees half of it)."""
    d = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=d, prefix=".board-sim.")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


def host_holds(path, text):
    """A test of whether the host file PATH holds TEXT, for a wait that asks ten times a second:
    each look reads only what was added since the last (a server's request log grows by
    megabytes); a file replaced or cut shorter is read again from its start."""
    want = text.encode("utf-8")
    seen = {"file": None, "pos": 0, "tail": b""}

    def holds():
        if not want:
            return True
        try:
            with open(path, "rb") as f:
                st = os.fstat(f.fileno())
                if seen["file"] != (st.st_dev, st.st_ino) or st.st_size < seen["pos"]:
                    seen.update(file=(st.st_dev, st.st_ino), pos=0, tail=b"")
                f.seek(seen["pos"])
                data = f.read()
        except OSError:
            return False
        seen["pos"] += len(data)
        chunk = seen["tail"] + data
        if want in chunk:
            return True
        seen["tail"] = chunk[-(len(want) - 1):] if len(want) > 1 else b""
        return False
    return holds


def signal_named(text):
    """KILL, SIGTERM, 9, ... as a signal, or None."""
    try:
        if text.isdigit():
            return signal.Signals(int(text))
        name = text.upper()
        return signal.Signals[name if name.startswith("SIG") else "SIG" + name]
    except (KeyError, ValueError):
        return None


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name (index 0 is field 3, the state), or None."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def child_pids(parent):
    """The process ids that may be PARENT's children: those its threads list (one look per thread,
    not one per process of the machine: this runs every second and in the waits for a network
    program); every process id where the kernel lists no children."""
    kids = set()
    try:
        tasks = os.listdir("/proc/%d/task" % parent)
    except OSError:
        return []
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (parent, tid)) as f:
                kids.update(f.read().split())
        except FileNotFoundError:
            if not os.path.exists("/proc/%d/task/%s" % (parent, tid)):
                continue  # the thread ended meanwhile
            return [p for p in os.listdir("/proc") if p.isdigit()]  # a kernel without the list
        except OSError:
            continue
    return sorted(kids, key=int)


def net_programs(rec, zombies=False):
    """The network programs the recorder runs now: its children started as /opt/app/net_*
    (argv[0] is the program's name), as (pid, name)."""
    parent = rec if isinstance(rec, int) else rec.proc.pid
    found = []
    for pid in child_pids(parent):
        try:
            fields = proc_stat(pid)
            if not fields or (fields[0] == "Z" and not zombies) or int(fields[1]) != parent:
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                arg0 = f.read().split(b"\0", 1)[0].decode("utf-8", "replace")
        except (OSError, IndexError, ValueError):
            continue
        if os.path.basename(arg0) in NET_PROGRAMS:
            found.append((int(pid), os.path.basename(arg0)))
    return found


# Checks of a text in a log: (the network program's log rather than the recorder's output,
# whether the text must be there).
TEXT_CHECKS = {"expect_log": (False, True), "expect_no_log": (False, False),
               "expect_peer": (True, True), "expect_no_peer": (True, False),
               "expect_micom": ("micom", True), "expect_modem": ("modem", True)}


# Checks of a text in a host file (PATH TEXT): whether the text must be there.
HOST_CHECKS = {"expect_host": True, "expect_no_host": False}


def check(root, scn, out, plog, status, outs=None, ends=None):
    outs = outs if outs is not None else [out]
    ends = ends or []
    failures = []
    logs = {False: ("the recorder's output", out), True: ("the network program's log", plog),
            "micom": ("the micro-controller peer's log", micom_log(root)),
            "modem": ("the modem peers' log", modem_log(root))}
    for verb, rest, n in scn.checks:
        if verb == "expect_exit":
            if status != int(rest):
                failures.append("line %d: exit status %s, expected %s" % (n, status, rest))
        elif verb in TEXT_CHECKS:
            peer, present = TEXT_CHECKS[verb]
            name, text = logs[peer]
            if (rest in text) != present:
                failures.append("line %d: %s %s %r" % (n, name, "lacks" if present else "holds", rest))
        elif verb == "expect_peer_count":
            want, text = rest.split(None, 1)
            got = sum(1 for l in plog.splitlines() if text in l)
            if got < int(want):
                failures.append("line %d: %r on %d lines of the network program's log, expected %s" % (n, text, got, want))
        elif verb == "expect_log_lines_max":
            # Per boot: a repeating failure must not flood the log.
            for i, o in enumerate(outs, 1):
                lines = own_lines(o)
                if len(lines) > bound_value(rest):
                    failures.append("line %d: the recorder's output of boot %d has %d lines, at most %s expected" % (
                        n, i, len(lines), rest))
        elif verb == "expect_repeats_max":
            worst = most_repeated("\n".join(own_lines(out)))
            if worst and worst[1] > bound_value(rest):
                failures.append("line %d: the recorder's output repeats %r %d times, at most %s expected" % (
                    n, worst[0], worst[1], rest))
        elif verb == "expect_boots":
            made = boots_made(ends) if ends else len(outs)
            if made != int(rest):
                failures.append("line %d: %d boots, expected %s%s" % (
                    n, made, rest, " (the last ended for a reboot: the board boots again)"
                    if made > len(outs) else ""))
        elif verb == "expect_boot_end":
            boot, reason = rest.split(None, 1)
            got = ends[int(boot) - 1]["end"] if 0 < int(boot) <= len(ends) else None
            if got is None:
                failures.append("line %d: no boot %s (%d played)" % (n, boot, len(ends)))
            elif not end_matches(got, reason):
                failures.append("line %d: boot %s ended as %s, expected %s" % (n, boot, got, reason))
        elif verb in ("expect_card_attempts", "expect_no_card_attempts"):
            failures += ["line %d: %s" % (n, f) for f in attempts_failures(root, verb, rest, ends)]
        elif verb in ("expect_boot_log", "expect_boot_no_log"):
            boot, text = rest.split(None, 1)
            held = int(boot) <= len(outs) and text in outs[int(boot) - 1]
            if held != (verb == "expect_boot_log"):
                failures.append("line %d: the recorder's output of boot %s %s %r" % (
                    n, boot, "lacks" if verb == "expect_boot_log" else "holds", text))
        elif verb in HOST_CHECKS:
            path, _, text = rest.partition(" ")
            if (text in read_text(path)) != HOST_CHECKS[verb]:
                failures.append("line %d: %s %s %r" % (n, path, "lacks" if HOST_CHECKS[verb] else "holds", text))
        elif verb == "expect_file":
            if not os.path.lexists(root + rest):
                failures.append("line %d: %s does not exist" % (n, rest))
        elif verb == "expect_no_file":
            if os.path.lexists(root + rest):
                failures.append("line %d: %s exists" % (n, rest))
        elif verb in ("expect_new_files", "expect_no_new_files"):
            name, path = rest.split(None, 1)
            new = sorted(files_under(root + path) - files_under(os.path.join(root, "sim/snapshot", name) + path))
            if verb == "expect_new_files" and not new:
                failures.append("line %d: no file under %s that snapshot %s lacks" % (n, path, name))
            if verb == "expect_no_new_files" and new:
                failures.append("line %d: files under %s since snapshot %s: %s" % (n, path, name, ", ".join(new[:5])))
        elif verb == "expect_file_has":
            path, _, text = rest.partition(" ")
            try:
                with open(root + path, encoding="utf-8", errors="replace") as f:
                    held = text in f.read()
            except OSError:
                held = False
            if not held:
                failures.append("line %d: %s does not hold %r" % (n, path, text))
        else:
            failures.append("line %d: unknown check %s" % (n, verb))
    return failures


def bound_value(text):
    """A check's bound: a number or a sum of numbers, so a scenario can scale it with its lets."""
    try:
        return sum(int(term) for term in text.replace(" ", "").split("+"))
    except ValueError:
        raise SystemExit("bound %r is not a number or a sum of numbers" % text)


def own_lines(text):
    """The recorder's own lines: without the simulated camera's reports of the frames it dropped,
    for a host stall or for want of a free buffer (the test bench's, as many as the stalls and the
    drops, not the recorder's logging; a drop is judged by the recordings' checks)."""
    return [l for l in text.splitlines() if not CAMERA_DROP_LINE.search(l)]


CAMERA_DROP_LINE = re.compile(r"sim camera \S+: (?:host stall, no frames|no free buffer, frames dropped) from ")


def most_repeated(text):
    """The line that stands most often in a log, with its count (lines of a thread's progress
    carry times and counters: digits are folded so that the same line counts as one)."""
    counts = {}
    for line in text.splitlines():
        key = re.sub(r"\d+", "#", line.strip())
        if key:
            counts[key] = counts.get(key, 0) + 1
    return max(counts.items(), key=lambda kv: kv[1]) if counts else None


class Interrupted(Exception):
    pass


def on_interrupt(signum, _frame):
    raise Interrupted(signum)


def become_subreaper():
    """Orphans of the recorder (a network program it left) come to this process, which collects
    them, instead of to an init that may never do so. Like init, it is no recorder: the signals
    a network program sends its parent (SIGUSR1, SIGUSR2) reach it once it has adopted one, and
    must not end the board (handled here, they are back to their default in the programs it
    starts)."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass
    for sig in (signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(sig, lambda *_: None)


def real_programs(args):
    """Network programs to run for real instead of the test network program."""
    real = {"net_zlx": args.net_zlx} if getattr(args, "net_zlx", None) else {}
    if getattr(args, "net_tramo", None):
        real["net_tramo"] = args.net_tramo
    if getattr(args, "net_zlx4", None):
        real["net_zlx4"] = args.net_zlx4
    return real


def server_logs(given):
    """--server-log KIND=PATH values as {kind: [path, ...]}."""
    logs = {}
    for item in given or []:
        kind, sep, path = item.partition("=")
        if not sep or kind not in SERVER_LOG_KINDS or not path:
            raise SystemExit("board-sim: --server-log KIND=PATH with KIND one of %s (got %r)" % (
                " | ".join(SERVER_LOG_KINDS), item))
        logs.setdefault(kind, []).append(os.path.abspath(path))
    return logs


def cmd_run(args):
    if args.power_cut and not power_cut_armable(args.power_cut):
        raise SystemExit("--power-cut K[:SEED], bytes=N[:SEED] or rename=SUFFIX[:SEED] (K, N over 0)")
    logs = server_logs(args.server_log)
    become_subreaper()
    temp = args.root is None
    keep = args.keep or os.environ.get("DR_SIM_KEEP", "") not in ("", "0")
    root = None
    rec = None
    micom = None
    gps = None
    link = Link()
    try:
        # The relays come first: the scenario's lines use their ports ($RELAY_<NAME>).
        values = link.start_relays(args.relay)
        scn = Scenario(args.scenario, dict(v.split("=", 1) for v in args.set or []), values)
        root = os.path.abspath(args.root) if args.root else tempfile.mkdtemp(prefix="dr_sim_")
        prepare(root, scn, args.peer, real_programs(args))
        link.log_to(root)
        notes = []
        micom = start_micom(root, scn)
        gps = start_gps(root, scn)
        link.modems = start_modems(root, scn)
        failures = []
        boots = []      # per boot: (how it ended, exit status)
        ends = []       # per boot: what the end checks need (see boot_record)
        timings = []    # per boot: measured figures (text)
        outs = []
        status = None
        trigger = None
        cuts_seen = len(power_cut_lines(root))
        for i, section in enumerate(scn.boots):
            boot = i + 1
            if i > 0:
                if not start_next_boot(root, scn, section, boots, notes):
                    break
                # The board powers the modem again: a module shut down at the end of the last
                # boot is back, with the link as the scenario left it.
                link.restart_modems(lambda: start_modems(root, scn))
            env = dict(scn.env)
            env.update(section["env"])
            cut = section["cut"]
            if args.power_cut and (cut or (i == 0 and not any(b["cut"] for b in scn.boots))):
                cut = args.power_cut
            if cut:
                env["DR_SIM_POWER_CUT"] = cut
            if len(scn.boots) > 1:
                progress("boot %d of %d" % (boot, len(scn.boots)))
            rec = Recorder(root, os.path.abspath(args.recorder), env, boot)
            rec.root = root
            rec.micom = micom
            rec.gps = gps
            rec.link = link
            # Ctrl-C or a SIGTERM to the board ends the run as a user break of the recorder (which
            # runs in its own session and so does not see the terminal's Ctrl-C itself).
            signal.signal(signal.SIGINT, on_interrupt)
            signal.signal(signal.SIGTERM, on_interrupt)
            interrupted = False
            try:
                t, f = play(root, scn, rec, notes, section["steps"])
            except Interrupted as e:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                sig = signal.Signals(e.args[0]).name
                notes.append("the board got %s: SIGINT to the recorder" % sig)
                if rec.alive():
                    rec.signal(signal.SIGINT)
                    rec.wait(60)
                t, f = "%s to the board" % sig, ["end: interrupted by %s" % sig]
                interrupted = True
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            trigger = t if boot == 1 or t else trigger
            failures += ["boot %d %s" % (boot, x) for x in f]
            status = finish(rec, notes)
            outs.append(rec.output())
            timings.append(boot_timings(root, rec, outs[-1]))
            boots.append((boot_end(root, outs[-1], status), status))
            ends.append(boot_record(rec, boot, boots[-1][0], status, env, interrupted))
            for pid, name, op, writes, nbytes in power_cut_lines(root)[cuts_seen:]:
                cuts_seen += 1
                notes.append("boot %d: the power cut fell in %s (pid %s), on a %s at the board's write %s, byte %s"
                             % (boot, name, pid, op, writes, nbytes))
            note_boot(root, ends[-1], rec.proc.pid)
            if interrupted:
                break
        stop_micom(micom)
        out = "".join(outs)
        plog = peer_log(root)
        if boots and boots[-1][0].startswith("reboot") and len(boots) == len(scn.boots):
            notes.append("the recorder ended for a reboot: the board would boot again (the scenario plays no "
                         "further boot)")
        # Every boot counts, not only the last: a sanitizer's report or an end nobody planned in
        # any of them fails the run.
        failures += end_failures(scn, ends, outs, root)
        failures += ["check: " + x for x in check(root, scn, out, plog, status, outs, ends)]
        link.stop()  # the relays' totals go into their logs
        print(summary(root, scn, out, plog, status, trigger, notes, failures, boots, timings, logs))
        for i, o in enumerate(outs, 1):
            report = sanitizer_report(o)
            if report:
                # The one thing worth reading, quiet or not.
                print("---- sanitizer report%s ----" % ((" (boot %d)" % i) if len(outs) > 1 else ""))
                print(report)
        if failures and not args.quiet:
            print("---- last lines of the recorder's output ----")
            print("\n".join(out.splitlines()[-40:]))
            print("---- network program log ----")
            print("\n".join(plog.splitlines()[-40:]))
        return 1 if failures else 0
    finally:
        stop_micom(micom)
        stop_micom(gps)
        # Relays and modem peers are this process's children: stopped by their pids.
        link.stop()
        if rec is not None and rec.returncode is None:
            # An error of the board itself: the recorder and its children do not outlive it.
            rec.signal(signal.SIGKILL)
            rec.reap()
        if root is None:
            pass
        elif temp and keep:
            print("root kept: %s" % root)
        elif temp:
            # A temporary root goes, passed or failed (the lines above show the logs' ends);
            # --keep or DR_SIM_KEEP=1 keeps it for a closer look.
            shutil.rmtree(root, ignore_errors=True)
            print("temporary root removed (--keep or DR_SIM_KEEP=1 keeps it)")


def sanitizer_report(out, limit=150):
    """The first sanitizer report in the recorder's output (at most `limit` lines), or ""."""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if SANITIZER_LINE.search(line):
            return "\n".join(lines[max(0, i - 1):i + limit])
    return ""


# ---- the ends of the boots -----------------------------------------------------------------
def signal_text(num):
    try:
        return signal.Signals(num).name
    except ValueError:
        return "signal %d" % num


def boot_record(rec, boot, end, status, env, interrupted):
    """What the checks of a boot's end need: how it ended, its status, whether an end was armed
    or sent (a power cut, a signal of the scenario), when it ran (the host's monotonic clock, as
    the fault layer stamps its refusals) and its output's file."""
    return {"boot": boot, "end": end, "status": status, "cut_armed": bool(env.get("DR_SIM_POWER_CUT")),
            "sent": set(rec.sent_signals), "killed_by_board": rec.killed_by_board, "interrupted": interrupted,
            "started": rec.started, "ended": rec.reaped_at if rec.reaped_at is not None else time.monotonic(),
            "log": rec.log_path, "net_signals": set(rec.net_signals), "power_fail": rec.power_fail,
            "played": list(rec.played), "cut_short": rec.cut_short, "orphans": list(rec.orphans)}


def note_boot(root, e, pid):
    """A line of sim/boots.txt for a boot that has ended (see the usage)."""
    with open(os.path.join(root, "sim/boots.txt"), "a", encoding="utf-8") as f:
        f.write("%d %d %.6f %.6f %s %s\n" % (e["boot"], pid, e["started"], e["ended"], e["status"], e["end"]))


def read_boots(root):
    """sim/boots.txt as the end checks' records (boot, pid, started, ended, status, end, log)."""
    found = []
    try:
        with open(os.path.join(root, "sim/boots.txt"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return found
    for line in lines:
        w = line.split(" ", 5)
        if len(w) == 6:
            found.append({"boot": int(w[0]), "pid": int(w[1]), "started": float(w[2]), "ended": float(w[3]),
                          "status": int(w[4]) if w[4].lstrip("-").isdigit() else w[4], "end": w[5],
                          "interrupted": False, "log": boot_log_path(root, int(w[0]))})
    return found


# The recorder's own line for a TERM or INT it took (its network program logs its own beside it).
TERM_TAKEN = re.compile(r"D__signal_log_pending\[\d+\]: break by  SIG_TERM or SIG_INT")
# The recorder's lines of an end of its own begun (a restart for the ignition back on, a format,
# a pull, a remote command or a hang, a power-off, its shutdown under way): a TERM taken after one
# finds the end decided already and cannot change it.
ENDING_BEGUN = re.compile(r"LedProcess\(LED_P_TERMINATE\)|now reboot|NOW reboot|now Reboot|Rebooting\.\.\.|"
                          r"REBOOT!!!|system reboot|RECV REMOTE_(?:REBOOT|MEDIA_FORMAT)|MC_SHUTDOWN Detected|"
                          r"GSNR SHUTDOWN DETECT|Power Loss decision")


def term_answered_otherwise(end, text):
    """Whether a boot that got a TERM (or INT) ended otherwise than the TERM asks: its output TEXT
    shows the recorder took the TERM before it began an end of its own, and END (boot_end's text)
    is no user break. One rule for board-sim's scenarios and the random runs alike: an end begun
    before the TERM came (what a power failure, a remote command, a pull, ... started) stands."""
    term = TERM_TAKEN.search(text)
    begun = ENDING_BEGUN.search(text)
    taken_first = term is not None and (begun is None or term.start() < begun.start())
    return taken_first and not end.startswith("user break")


def unplanned(e, out=""):
    """Why a boot's end was not planned, or None. Planned: status 0 (every end the recorder
    chooses: a reboot, a user break, a power-off, ...) but a restart or power-off in answer to a
    TERM or INT the scenario sent (OUT: the boot's output), the power cut's status when a cut was
    armed, and a death by a signal the scenario sent."""
    st = e["status"]
    if e["interrupted"]:
        return None  # the run already failed for the break
    if e["killed_by_board"]:
        return "the recorder ignored SIGTERM for 60 s and was killed"
    if st == 0 and e["sent"] & {int(signal.SIGTERM), int(signal.SIGINT)} and term_answered_otherwise(e["end"], out):
        return "answered the scenario's %s with a %s, not a user break" % (
            "TERM" if int(signal.SIGTERM) in e["sent"] else "INT", e["end"])
    if st == 0:
        return None
    if st == POWER_CUT_STATUS and e["cut_armed"]:
        return None
    if st == POWER_CUT_STATUS:
        return "power cut status %d with no cut armed" % st
    if isinstance(st, int) and st < 0:
        return None if -st in e["sent"] else "killed by %s" % signal_text(-st)
    return "exit status %s" % st


def end_matches(got, reason):
    """Whether a boot's end (boot_end's text) is the REASON of an expect_boot_end line: its
    start, spaces and hyphens alike ("power off" is any power-off, "killed" any signal)."""
    def norm(t):
        return re.sub(r"[\s-]+", " ", t.strip().lower())
    return norm(got).startswith(norm(reason))


# The recorder's line of each reap of its network program (recorder/runtime/net_process.cpp).
NET_REAPED = re.compile(r"network program \(pid (\d+)\) reaped: (?:exit status (\d+)|signal (\d+))")
# The recorder's lines of a TERM, and of a KILL, it sends its network program: at its shutdown, for
# a restart on another card, a forced unmount, an inactive dongle; a KILL once a stop's bound passed.
NET_TERM_SENT = re.compile(r"LedProcess\(LED_P_TERMINATE\)|primary card now -?\d+; restarting it|SEND NETWORK-STOP|"
                           r"now kill network process")
NET_KILL_SENT = re.compile(r"force kill network program!|NET process check\s+\[kill\]|"
                           r"FORCE-UMNT NETWORK FINISH CHECK :\s+\[KILL\]|not ended \d+ ms after SIGTERM; killed")


def net_ends(out):
    """The ends of network programs the recorder reaped in a boot's output OUT, as dicts: pid,
    status (exit status, or None), sig (the signal that ended it, or None), at (offset in OUT)."""
    return [{"pid": int(m.group(1)), "status": int(m.group(2)) if m.group(2) else None,
             "sig": int(m.group(3)) if m.group(3) else None, "at": m.start()} for m in NET_REAPED.finditer(out)]


# The network program's own line of the power-off decision the recorder sent it (it then ends).
NET_POWER_OFF = re.compile(r"Power Off Decision\(Network Termination\)")


def net_end_failures(e, out):
    """Each end of a network program by a signal, or by an exit status of 128 or more (its crash
    handler's 128 + the signal), that nothing caused: neither a kill_net step sent that signal to
    that program nor had the recorder logged its own TERM (or KILL) before the reap, and after the
    reap of the program before it. And each end with a status under 128 (the program left by
    itself) that nothing asked for: no stop, TERM or KILL of the recorder's, no end of its own
    under way (its shutdown, a restart, a power-off), no power-off decision the program logged,
    no kill_net step to that program in that span. The recorder starts no program again in its
    run: one that quits by itself leaves the uploads stopped until the next start."""
    failures = []
    since = 0
    for x in net_ends(out):
        # A TERM or KILL logged before an earlier program's reap went to that program (one a
        # restart replaced), never to this one.
        since, last = x["at"], since
        sig = x["sig"] if x["sig"] is not None else (x["status"] - 128 if x["status"] >= 128 else None)
        if sig is None:
            asked = NET_TERM_SENT.search(out, last, x["at"]) or NET_KILL_SENT.search(out, last, x["at"]) or \
                ENDING_BEGUN.search(out, last, x["at"]) or NET_POWER_OFF.search(out, last, x["at"]) or \
                any(pid == x["pid"] for pid, _ in e.get("net_signals", ()))
            # The board's power cut ends every program on it with the cut's status.
            asked = asked or (x["status"] == POWER_CUT_STATUS and e.get("cut_armed") and e.get("status") == POWER_CUT_STATUS)
            if not asked:
                failures.append("the network program (pid %d) ended by itself with exit status %d, and nothing "
                                "asked it to" % (x["pid"], x["status"]))
            continue
        if (x["pid"], sig) in e.get("net_signals", ()):
            continue
        if sig == signal.SIGTERM and NET_TERM_SENT.search(out, last, x["at"]):
            continue
        if sig == signal.SIGKILL and NET_KILL_SENT.search(out, last, x["at"]):
            continue
        failures.append("the network program (pid %d) ended %s, and no step caused it" % (
            x["pid"], "by %s" % signal_text(sig) if x["status"] is None else "with exit status %d" % x["status"]))
    return failures


def orphan_end_text(o):
    if o["sig"] is not None:
        return "%s%s" % (signal_text(o["sig"]), " (board-sim's own, as it still ran)" if o["board_kill"] else "")
    return "exit status %s" % o["status"]


def orphan_failures(e, out=""):
    """Each process of the recorder's group that board-sim collected after the recorder ended and
    that crashed: a signal board-sim did not send (its SIGKILL of one still running) nor a kill_net
    step nor the recorder's end (the SIGTERM a network program asks for at its parent's death) nor
    a KILL of the boot's network program (the recorder's own, logged in its output OUT, or a
    kill_net step's: a helper of the program's asks for a KILL at its death), or an exit status of
    128 or more (netlib's crash handler's). A SIGHUP is one only after the scenario's KILL or cut
    of the recorder in that boot (planned_hard_end). (One that left by itself with a small status is noted only: the recorder's
    end, a kill or a cut, takes its link away.)"""
    failures = []
    for o in e.get("orphans", ()):
        sig = o["sig"] if o["sig"] is not None else (o["status"] - 128 if o["status"] >= 128 else None)
        if sig is None or (o["board_kill"] and sig == signal.SIGKILL) or (o["pid"], sig) in e.get("net_signals", ()):
            continue
        if sig == signal.SIGTERM:
            continue  # the parent-death signal the network programs ask for: the recorder's end
        if sig == signal.SIGHUP and planned_hard_end(e):
            continue  # its link's other end gone with a recorder the scenario killed or cut
        if sig == signal.SIGKILL and (NET_KILL_SENT.search(out) or
                                      any(s == signal.SIGKILL for _, s in e.get("net_signals", ()))):
            # The recorder's own KILL of its network program (logged), or a kill_net step's, left
            # for board-sim to reap, and what of the program's group died with it (a helper that
            # asked for a KILL at its parent's death).
            continue
        failures.append("process %d (%s) of the recorder crashed after it ended: %s" % (
            o["pid"], o["name"], orphan_end_text(o)))
    return failures


def planned_hard_end(e):
    """Whether the boot E ended by the scenario's own KILL of the recorder or by the power cut it
    armed (no shutdown: what the recorder ran is left to die by its broken links)."""
    status = e["status"]
    return (status == -signal.SIGKILL and int(signal.SIGKILL) in e["sent"]) or \
        (status == POWER_CUT_STATUS and e["cut_armed"])


def power_fail_failure(e, out):
    """A boot that played a power failure (power_fail, micom_do pfd) ends by the power-off path: a
    power-off, or a cut or a signal judged as ends of their own; another end only when the
    recorder had begun it (or taken a TERM) before the power failure came."""
    pf = e.get("power_fail")
    if not pf or e["interrupted"]:
        return None
    end = e["end"]
    if end.startswith("power-off") or end == "power cut" or end.startswith("killed"):
        return None
    if ENDING_BEGUN.search(out, 0, pf[1]) or TERM_TAKEN.search(out, 0, pf[1]):
        return None
    return "a power failure (line %d), and the boot ended as %s, not by the power-off path" % (pf[0], end)


# The recorder's own lines of a remote command that ends its boot: a reboot, a format, a
# settings file or a firmware image taken (each restarts it).
REMOTE_END = re.compile(r"RECV REMOTE_(?:REBOOT|MEDIA_FORMAT)|net ini Update complete\.\., now reboot|"
                        r"net-cmd complete\.\., now reboot")


# Steps that may end a boot with status 0 before its last step (a user break, a restart, a
# power-off): a card pulled or put in (a card in use leaving, one going in after a forced
# unmount), not a lock switch flipped; host_file only where it handed out a remote command the
# recorder logged taking for an end (OUT: the boot's output); never a fill. Any other end before
# the boot's steps were played must be named by expect_boot_end.
def ending_step(verb, words, out=""):
    if verb == "signal":
        return words[:1] and words[0].upper() in ("TERM", "INT")
    if verb == "micom_do":
        return words[:1] and words[0] in ("pfd", "acc")
    if verb == "gps_do":
        # A GPS clock a minute or more off makes the recorder write its clock and reboot.
        return words[:1] == ["clockstep"] and len(words) > 1 and abs(int(words[1])) >= 60
    if verb == "card_switch":
        return words[1:2] in (["pull"], ["insert"])
    if verb == "host_file":
        return bool(REMOTE_END.search(out))
    return verb in ("key", "power_fail", "card_fault", "isdio")


def early_end(e, out=""):
    """Why a boot that ended with status 0 before its steps were played (one skipped, or a run cut
    short) was not planned, or None: no step played before can end a boot."""
    cut = e.get("cut_short")
    if cut is None or e["status"] != 0 or e["interrupted"] or e["killed_by_board"]:
        return None
    if any(n < cut and ending_step(verb, words, out) for n, verb, words in e.get("played", [])):
        return None
    return "ended early (%s) with its steps from line %d unplayed, and no step played in it ends a boot" % (
        e["end"], cut)


def run_cut_boots(root, ends):
    """The boots whose power cut fell in a program the recorder ran (a format): sim/power_cut.log
    names the cut's op ("run") and its pid, sim/boots.txt each boot's recorder pid."""
    if not root:
        return set()
    pids = {b["pid"]: b["boot"] for b in read_boots(root)}
    cut = {pids[int(c[0])] for c in power_cut_lines(root) if c[2] == "run" and c[0].isdigit() and int(c[0]) in pids}
    return {boot for boot in cut if in_format(read_text(boot_log_path(root, boot)))}


def format_redone(text):
    """Whether a boot's output TEXT holds a format run to its end and the restart after it: what
    the start does with a card a cut format left unformatted."""
    at = text.rfind("CMD : mkdosfs")
    done = re.search(r"MMC\d format end", text[at:]) if at >= 0 else None
    return bool(done) and "NOW reboot" in text[at + done.end():]


def in_format(text):
    """Whether a boot's output TEXT ends inside a format: its last format program started and the
    format's end never logged (the recorder runs other programs too, at its shutdown)."""
    at = text.rfind("CMD : mkdosfs")
    return at >= 0 and not re.search(r"MMC\d format end", text[at:])


def end_failures(scn, ends, outs, root=None):
    """A sanitizer's report in any boot's output, each boot that ended as nobody planned (unless an
    expect_boot_end line names that very end), a network program's end that nothing caused, a
    power failure not ended by the power-off path, an early end that no step explains."""
    failures = []
    expected = {}
    after_cut_run = run_cut_boots(root, ends)
    for verb, rest, _ in scn.checks:
        if verb == "expect_boot_end":
            boot, reason = rest.split(None, 1)
            expected.setdefault(int(boot), []).append(reason)
    for e, out in zip(ends, outs):
        where = "boot %d end: " % e["boot"]
        report = sanitizer_report(out)
        if report:
            first = next((l for l in report.splitlines() if SANITIZER_LINE.search(l)), report.splitlines()[0])
            failures.append("%sa sanitizer report: %s" % (where, first.strip()[:200]))
        named = any(end_matches(e["end"], r) for r in expected.get(e["boot"], []))
        why = unplanned(e, out)
        if why and not named:
            failures.append("%sended unplanned: %s%s" % (where, why, "" if e["end"] in why else " (%s)" % e["end"]))
        failures += [where + f for f in net_end_failures(e, out)]
        failures += [where + f for f in orphan_failures(e, out)]
        why = power_fail_failure(e, out)
        if why:
            failures.append(where + why)
        why = early_end(e, out)
        if why and e["boot"] - 1 in after_cut_run and format_redone(out):
            why = None  # what the cut left of a format is done again at the start, which restarts
        if why and not named:
            failures.append(where + why)
    return failures


SANITIZER_LINE = re.compile(r"WARNING: ThreadSanitizer|ERROR: ThreadSanitizer|FATAL: ThreadSanitizer|"
                            r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|ERROR: UndefinedBehaviorSanitizer|"
                            r"runtime error:")


def boots_made(ends):
    """The boots the board made: each one played, and one more when the last ended for a reboot
    (the board boots again; the scenario plays no further boot)."""
    if not ends:
        return 0
    return len(ends) + (1 if ends[-1]["end"].startswith("reboot") and not ends[-1]["interrupted"] else 0)


# ---- what the fault layer refused on the cards -------------------------------------------------
CARD_OPS = ("write", "sync", "truncate", "open", "create", "mkdir", "unlink", "rename", "rmdir", "chmod", "symlink",
            "read")


def attempts_check(rest, where):
    """The parts of an expect_card_attempts / expect_no_card_attempts line: SLOT [OP[,OP...]]
    [boot N] [after TEXT...] as (slot, ops or None, boot or None, text or None)."""
    m = re.match(r"^([01])(?:\s+([a-z]+(?:,[a-z]+)*))??(?:\s+boot\s+(\d+))?(?:\s+after\s+(.+))?$", rest.strip())
    ops = m.group(2).split(",") if m and m.group(2) else None
    if not m or (ops and any(o not in CARD_OPS for o in ops)):
        raise SystemExit("%s: expect_[no_]card_attempts SLOT [OP[,OP...]] [boot N] [after TEXT...] with OP one of %s"
                         % (where, ", ".join(CARD_OPS)))
    return int(m.group(1)), ops, int(m.group(3)) if m.group(3) else None, m.group(4)


def card_refusals(root, slot):
    """The calls the fault layer refused on a card slot (sim/card/mmcN.refused, the older part
    .1 first), as dicts: stamp (the host's monotonic clock), pid, out (the program's output
    offset then, -1 unknown), op, err, path."""
    found = []
    base = root + "/sim/card/mmc%d.refused" % slot
    for path in (base + ".1", base):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            w = line.split(" ", 5)
            try:
                found.append({"stamp": float(w[0]), "pid": int(w[1]), "out": int(w[2]), "op": w[3], "err": w[4],
                              "path": w[5]})
            except (IndexError, ValueError):
                continue  # a line cut by a power cut
    return found


def boot_of(stamp, ends):
    """The boot (1-based) whose run holds a monotonic STAMP: the last one started by then."""
    boot = 1
    for e in ends:
        if e["started"] <= stamp:
            boot = e["boot"]
    return boot


def line_end(log_path, text):
    """The byte offset in a boot's raw output just after the first line holding TEXT (colour
    codes aside), or None."""
    try:
        with open(log_path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    at = 0
    for raw in data.splitlines(keepends=True):
        at += len(raw)
        if text in ANSI.sub("", raw.decode("utf-8", "replace")):
            return at
    return None


def attempts_failures(root, verb, rest, ends):
    """An expect_card_attempts (some refused call there) or expect_no_card_attempts (none) check.
    "boot N" keeps to that boot; "after TEXT" to the calls after the first line of the recorder's
    output (that boot's, or any boot's) holding TEXT: by the output offset the fault layer noted,
    exact within a boot, and every later boot's."""
    slot, ops, boot, text = attempts_check(rest, "")
    refused = [r for r in card_refusals(root, slot) if not ops or r["op"] in ops]
    for r in refused:
        r["boot"] = boot_of(r["stamp"], ends)
    if boot is not None:
        refused = [r for r in refused if r["boot"] == boot]
    if text is not None:
        anchor = None
        for e in ends:
            if boot is not None and e["boot"] != boot:
                continue
            at = line_end(e["log"], text)
            if at is not None:
                anchor = (e["boot"], at)
                break
        if anchor is None:
            return ["no line holds %r%s" % (text, " in boot %d" % boot if boot else "")]
        refused = [r for r in refused if r["boot"] > anchor[0] or (r["boot"] == anchor[0] and (r["out"] < 0 or r["out"] >= anchor[1]))]
    what = "%s on card %d%s%s" % ("/".join(ops) if ops else "calls", slot, " in boot %d" % boot if boot else "",
                                  " after %r" % text if text is not None else "")
    if verb == "expect_card_attempts" and not refused:
        return ["no refused %s" % what]
    if verb == "expect_no_card_attempts" and refused:
        first = refused[0]
        return ["%d refused %s, the first: boot %d, %s %s %s" % (
            len(refused), what, first["boot"], first["op"], first["err"], first["path"])]
    return []


def refusal_lines(root):
    """The summary's line of what the fault layer refused on the cards, or none."""
    parts = []
    for slot in (0, 1):
        found = card_refusals(root, slot)
        if found:
            ops = {}
            for r in found:
                ops[r["op"]] = ops.get(r["op"], 0) + 1
            parts.append("card %d: %d (%s)" % (slot, len(found), ", ".join("%s %d" % kv for kv in sorted(ops.items()))))
    return ["refused by the card faults: %s" % "; ".join(parts)] if parts else []


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("root")
    p.add_argument("--scenario")
    p.add_argument("--peer", required=True)
    p.add_argument("--net-zlx", help="run this net_zlx instead of the test network program")
    p.add_argument("--net-tramo", help="run this net_tramo instead of the test network program")
    p.add_argument("--net-zlx4", help="run this net_zlx4 instead of the test network program")
    r = sub.add_parser("run")
    r.add_argument("--recorder", required=True)
    r.add_argument("--peer", required=True)
    r.add_argument("--scenario", required=True)
    r.add_argument("--root")
    r.add_argument("--keep", action="store_true")
    r.add_argument("--quiet", action="store_true")
    r.add_argument("--net-zlx", help="run this net_zlx instead of the test network program")
    r.add_argument("--net-tramo", help="run this net_tramo instead of the test network program")
    r.add_argument("--set", action="append", metavar="NAME=VALUE",
                   help="a value of the scenario's let lines (repeatable)")
    r.add_argument("--power-cut", help="DR_SIM_POWER_CUT (K[:SEED], bytes=N[:SEED] or rename=SUFFIX[:SEED], each "
                   "with an optional @PROGRAM) in place of the scenario's cut lines (of the first boot when it has none)")
    r.add_argument("--net-zlx4", help="run this net_zlx4 instead of the test network program")
    r.add_argument("--relay", action="append", metavar="NAME=PORT",
                   help="a relay to 127.0.0.1:PORT that the scenario can cut; its port is $RELAY_<NAME> (repeatable)")
    r.add_argument("--server-log", action="append", metavar="KIND=PATH",
                   help="a test server's log for the summary, KIND fleet|zlx4|smtp|pop3 (repeatable)")
    args = ap.parse_args()
    if args.cmd == "prepare":
        prepare(os.path.abspath(args.root), Scenario(args.scenario), args.peer, real_programs(args))
        return 0
    return cmd_run(args)


if __name__ == "__main__":
    sys.exit(main())
