"""States of the random whole-system runs (sim/chaos.py) that the first draws never reach: clock
steps and power, card identities and switches, the servers' and the image host's troubles, the
mail states, the remote commands the other draws never send, and the ignition. Each is drawn
from a random stream of its own (the other seeds' scenarios stay as they were), and each plays
within the boots generate() makes, leaving the cards, the clock and the servers as the next boot
expects them.

  clock    the real-time clock stepped forward or back within a boot, or between two boots
           (rtc step); the GPS receiver running (in some seeds) and its clock stepped before a
           boot's start, where the recorder takes its time: a few seconds (its clock written) or
           a minute and more (written, and the recorder reboots for it); stepped back after the
           boot, so that the next one starts on time
  power    a boot ended by a power failure whose DC comes back during the shutdown; on the
           junction-box models the micro-controller's own power-failure report in place of the
           power signal; a boot ended by a TERM, a KILL or a power cut during its start-up; a
           settle boot (the one that formats at its start) ended by a TERM or a KILL in its format,
           then one more settle boot
  cards    slot 0 for one chaos boot: another card (another identity) between boots or put in in
           place while it records, the original put back after the boot (it holds its files
           again); the boot started with no card and the card put in at run time (on the Wi-Fi SD
           card's model the phone then takes the card and gives it back); a locked card (one-card
           plans); a blank card of its own; the card mounted read-only; the write-protect switch
           flipped while it records. Apart: a card that stalls its writes over 400 ms (right
           before the boot's end: the stop meets it), or its reads
  network  the fleet servers answer a few calls with a malformed body, a wrong content type, an
           encoding they do not use, or never; the image host of a firmware offer (over HTTPS)
           serves a wrong MD5 or size, a 404, ignores Range after a first answer cut, or cuts a
           larger image's first answer (the try after it resumes); remote commands the first
           draws never send (fleet codes 4-7; v4 DOWNLOADSETTING, MANUALBACKUP, MANUALBACKUP2,
           GOTOVIDEO, GSENSORCALIBRATION, SERVERNOTIWAV)
  mail     the SMTP server refusing for good (5xx), holding a stage, answering the data late, or
           the link dying after the data began (DATA held, the relay cut); the handled-id list
           made unreadable; the card failing writes as a mailbox check runs; an SMS number
           configured; more mails in the mailbox (chaos_mail delivers them): a preview and an
           original request, a wrong password, a subject with no separator, a stranger's, one
           over the fetch's cap, a settings upload
  ignition on the junction-box models the ignition off when a boot starts (on again a few
           seconds later); on the MW4200T, whose ignition is its supply, a short drop of the
           power signal (under the decision time) while it records

Hooks in chaos.generate(): draw(p, boots, lib, giveup, cards_plan), setup(), before_boot(),
startup(), boot_steps(), end_step(), after_boot(), settle_start(), settle_again(). The plan's
first line after the seed's names what it drew (describe()).
"""

import hashlib
import json
import random

# Card identities that the run's own cards never carry (board_sim.default_cid gives slot N's).
OTHER_CID = "035344534431364780c5d6e7f8113e09"
BLANK_CID = "035344534431364780c5d6e7f8223e0a"


def own_cid(slot):
    return "035344534431364780a1b2c3d4%02d3e01" % slot


CLOCK_RTC_IN = 0.12       # an RTC step within a chaos boot
CLOCK_RTC_ACROSS = 0.12   # an RTC step between two boots
RTC_STEPS = (-86400, -3600, -90, 90, 3600, 86400)
GPS_SHARE = 0.3           # seeds with a GPS receiver running
GPS_STEP_SHARE = 0.8      # of those: its clock stepped before a chaos boot
GPS_STEPS = (-30, -7, 5, 40, -7200, -120, 600, 3600)  # s; a minute and more makes the recorder reboot
DC_BACK_SHARE = 0.5       # of the chaos boots ended by a power failure: DC back during the shutdown
PFD_SHARE = 0.4           # of those on a junction-box model: the micro-controller's report instead
STARTUP_END_SHARE = 0.1   # of the chaos boots: ended in their start-up
FORMAT_END_SHARE = 0.35   # of the settle boots: a TERM or a KILL in the format
CARD_STATE_SHARE = 0.6    # of the plans (not the give-up family): one card state in one chaos boot
CARD_KINDS = ("other", "other_in_place", "no_card", "locked", "blank", "ro", "wp_flip")
STALL_SHARE = 0.2         # a write stall over 400 ms before a chaos boot's end
STALLS_MS = (600, 900, 1500, 2500)
READ_STALL_SHARE = 0.12  # a read stall in a chaos boot
BAD_ANSWER_SHARE = 0.35   # of the fleet seeds
IMAGE_SHARE = 0.8         # of the fleet seeds over HTTPS
IMAGE_KINDS = ("md5", "size", "404", "ignore_range", "resume")
LARGE_IMAGE = 3 * 1024 * 1024 + 4321
MORE_COMMANDS_SHARE = 0.7  # of the fleet seeds
FLEET_MORE = (4, 5, 6, 7)
ZLX4_MORE = ("DOWNLOADSETTING", "MANUALBACKUP", "MANUALBACKUP2", "GOTOVIDEO", "GSENSORCALIBRATION", "SERVERNOTIWAV")
SMTP_SHARE = 0.9          # of a mail seed's chaos boots
SMTP_KINDS = ("refused", "held", "slow", "dead after data")
SMTP_FOR_GOOD = ("MAIL 550 5.7.1 sender refused", "RCPT 554 5.7.1 relay denied", "DATA 554 5.6.0 content refused")
UIDL_SHARE = 0.4          # of the mail seeds: the handled-id list unreadable
FETCH_FAULT_SHARE = 0.4   # of the mail seeds: the card failing writes as a check runs
SMS_SHARE = 0.45          # of the mail seeds
MAILBOX_SHARE = 0.5       # of the mail seeds, for each kind: that mail in the mailbox
MAILBOX_KINDS = ("preview", "original", "wrong password", "no separator", "stranger", "over the cap", "settings")
ACC_AT_START_SHARE = 0.25  # of the junction-box seeds: one chaos boot starts with the ignition off
POWER_AT_START_SHARE = 0.3  # of the MW4200T seeds: one chaos boot starts with its supply off (it powers off)
MAIL_MORE_SHARE = 0.35    # of the RZ6 seeds with another service: the mail service instead
BROWNOUT_SHARE = 0.5      # of the MW4200T seeds: a short drop of its supply in one chaos boot


class States:
    """What a seed drew here: None (or empty) for a state not drawn."""

    def __init__(self):
        self.lib = None           # the plan module (its server-scenario writers)
        self.rtc_in = None        # (boot, seconds)
        self.rtc_across = None    # (boot after whose end, seconds)
        self.gps = False
        self.gps_step = None      # (boot, seconds, "across" | "start")
        self.dc_back = {}         # boot -> "restore" | "pfd" (for a boot ended by a power failure)
        self.startup_end = {}     # boot -> "TERM" | "KILL" | "cut bytes=..." | "power"
        self.format_end = None    # "TERM" | "KILL"
        self.card = None          # (boot, kind)
        self.stall = None         # (boot, slot, ms)
        self.read_stall = None    # (boot, slot, ms)
        self.bad_answer = None    # (boot, kind)
        self.image = None         # (boot, kind)
        self.more_command = None  # (boot, code or name)
        self.smtp = {}            # boot -> (kind, line)
        self.uidl = None          # boot
        self.fetch_fault = None   # boot
        self.sms = False
        self.mailbox = []         # kinds of the mailbox's further mails
        self.acc_at_start = None  # boot
        self.brownout = None      # (boot, ms)

    def describe(self):
        drawn = []
        for name in ("rtc_in", "rtc_across", "gps_step", "format_end", "card", "stall", "read_stall", "bad_answer",
                     "image", "more_command", "uidl", "fetch_fault", "acc_at_start", "brownout"):
            v = getattr(self, name)
            if v is not None:
                drawn.append("%s %s" % (name, json.dumps(v)))
        if self.gps and not self.gps_step:
            drawn.append("gps")
        for name in ("dc_back", "startup_end", "smtp"):
            if getattr(self, name):
                drawn.append("%s %s" % (name, json.dumps(getattr(self, name), sort_keys=True)))
        if self.sms:
            drawn.append("sms")
        if self.mailbox:
            drawn.append("mailbox %s" % json.dumps(self.mailbox))
        return "# states: " + "; ".join(drawn) if drawn else None


def mark(p, name):
    """Notes on the plan that a state's lines were written (plan.played: the shares are counted
    from it)."""
    p.__dict__.setdefault("played", set()).add(name)


def stream(p, name):
    return random.Random("states %s %d" % (name, p.seed))


def fleet(p):
    return p.service in ("vosk", "velmor", "zlx4")


def draw(p, boots, lib, giveup=None, cards_plan=None):
    """The states of P's seed (its model, service and cards drawn; BOOTS chaos boots), each from
    its own stream. LIB: the plan module. Not the give-up family's seeds, whose boots are its own
    (its states are in chaos_giveup)."""
    s = States()
    s.lib = lib
    if giveup:
        return s
    own = stream(p, "rtc in")
    if own.random() < CLOCK_RTC_IN:
        s.rtc_in = (own.randint(1, boots), own.choice(RTC_STEPS))
    own = stream(p, "rtc across")
    if own.random() < CLOCK_RTC_ACROSS:
        s.rtc_across = (own.randint(1, boots), own.choice(RTC_STEPS))
    own = stream(p, "gps")
    s.gps = own.random() < GPS_SHARE
    if s.gps and own.random() < GPS_STEP_SHARE:
        # Before boot 1 the receiver's first epochs are the start's: a step "at start" only there.
        boot = own.randint(1, boots)
        step = own.choice(GPS_STEPS)
        if abs(step) >= 60 and boot == boots:
            # (The last chaos boot may hold a recovery phase, which a reboot at its start would
            # leave unplayed: a step of seconds there, the clock written and no reboot.)
            step = 5 if step > 0 else -7
        s.gps_step = (boot, step, own.choice(["across", "across", "start"]) if boot > 1 else "start")
    own = stream(p, "power")
    for boot in range(1, boots + 1):
        if own.random() < DC_BACK_SHARE:
            s.dc_back[boot] = "pfd" if p.m.get("junction") and own.random() < PFD_SHARE else "restore"
    own = stream(p, "startup")
    for boot in range(1, boots + 1):
        if own.random() < STARTUP_END_SHARE:
            kind = own.choice(["TERM", "KILL", "cut"])
            if kind == "cut":
                kind = "cut bytes=%d:%d" % (own.randint(2000, 40000), own.randint(1, 1000))
            s.startup_end[boot] = kind
    own = stream(p, "format end")
    if own.random() < FORMAT_END_SHARE:
        s.format_end = own.choice(["TERM", "KILL"])
    own = stream(p, "card")
    if own.random() < CARD_STATE_SHARE:
        kinds = list(CARD_KINDS)
        if p.cards != 1:
            kinds.remove("locked")  # (a locked card in slot 0 of a two-card plan: the unused family's)
        if p.m.get("wifi_sd"):
            kinds += ["no_card", "no_card"]  # the Wi-Fi SD card taken in at run time by the hand-over
        s.card = (own.randint(1, boots), own.choice(kinds))
        if s.card[1] in ("other", "no_card", "locked", "blank", "ro") and s.card[0] == 1:
            # (A card switched between boots: the first boot has none before it.)
            s.card = (2, s.card[1]) if boots > 1 else None
    own = stream(p, "stall")
    if own.random() < STALL_SHARE:
        s.stall = (own.randint(1, boots), own.randrange(p.cards), own.choice(STALLS_MS))
    own = stream(p, "read stall")
    if own.random() < READ_STALL_SHARE:
        s.read_stall = (own.randint(1, boots), own.randrange(p.cards), own.choice(STALLS_MS))
    own = stream(p, "bad answer")
    if fleet(p) and own.random() < BAD_ANSWER_SHARE:
        s.bad_answer = (own.randint(1, boots), own.choice(["malformed", "content type", "encoding", "never"]))
    kind = image_kind(p.seed)
    if fleet(p) and p.tls and kind:
        s.image = (stream(p, "image boot").randint(1, boots), kind)
    own = stream(p, "more commands")
    if fleet(p) and own.random() < MORE_COMMANDS_SHARE:
        s.more_command = (own.randint(1, boots), own.choice(ZLX4_MORE if p.service == "zlx4" else FLEET_MORE))
        if p.service != "zlx4" and s.image and s.image[0] == s.more_command[0]:
            # (A Pelinor client takes one set-up answer a start: the command goes in the other boot.)
            s.more_command = (3 - s.more_command[0], s.more_command[1]) if boots == 2 else None
    if p.service == "tramo":
        own = stream(p, "smtp")
        for boot in range(1, boots + 1):
            if own.random() < SMTP_SHARE:
                kind = own.choice(SMTP_KINDS)
                line = {"refused": own.choice(SMTP_FOR_GOOD), "held": own.choice(["MAIL hold", "RCPT hold"]),
                        "slow": "DATA wait %d" % own.randint(20, 90), "dead after data": "DATA hold"}[kind]
                s.smtp[boot] = (kind, line)
        own = stream(p, "uidl")
        if own.random() < UIDL_SHARE:
            s.uidl = own.randint(1, boots)
        own = stream(p, "fetch fault")
        if own.random() < FETCH_FAULT_SHARE:
            s.fetch_fault = own.randint(1, boots)
        s.sms = stream(p, "sms").random() < SMS_SHARE
        s.mailbox = mailbox_kinds(p.seed)
    own = stream(p, "acc")
    if p.m.get("junction") and own.random() < ACC_AT_START_SHARE:
        s.acc_at_start = own.randint(1, boots)
    if p.model == "MW4200T" and stream(p, "power at start").random() < POWER_AT_START_SHARE:
        s.acc_at_start = stream(p, "power at start boot").randint(1, boots)
    if p.model == "MW4200T" and own.random() < BROWNOUT_SHARE:
        s.brownout = (own.randint(1, boots), own.randint(150, 600))
    if cards_plan is not None and s.card and cards_plan.unused and s.card[1] in ("other", "other_in_place"):
        pass  # (the unused card's window is a boot's first step; these come after it)
    return s


def mailbox_kinds(seed):
    """The further mails of a mail seed's mailbox (chaos_mail delivers them with the command mail)."""
    own = random.Random("states mailbox %d" % seed)
    return [kind for kind in MAILBOX_KINDS if own.random() < MAILBOX_SHARE]


def image_kind(seed):
    """The image host's trouble drawn for a seed (applied to the fleet seeds over HTTPS), or None."""
    own = random.Random("states image %d" % seed)
    return own.choice(IMAGE_KINDS) if own.random() < IMAGE_SHARE else None


def image_size(seed):
    """The size of a seed's firmware image: a larger one where the image host cuts its first answer
    for the next try to resume (the seed's every offer then has it)."""
    return LARGE_IMAGE if image_kind(seed) == "resume" else 64 * 1024


# ---- set-up --------------------------------------------------------------------------------------
def setup(s, p):
    """Set-up lines (before the first boot): what the seed drew, the GPS receiver, the SMS number."""
    line = s.describe()
    if line:
        p.add(line)
    for kind in s.mailbox:
        mark(p, "mail: mailbox " + kind)
        if kind in ("preview", "original"):
            # The user may ask for them (the settings' default denies both).
            p.add("setting TRAMO NET_TRAMO_USER0_EMAIL_ALLOW_%s 1" % kind.upper())
    if s.gps:
        for text in ("ubx ack", "start $NOW", "talker GN", "pos 3733.9800 N 12658.6300 E", "fix 7200"):
            p.add("gps " + text)
    if s.sms:
        mark(p, "mail: SMS with a number")
        p.add("setting TRAMO NET_TRAMO_USER0_SMS +821012345678")
        p.add("setting TRAMO NET_TRAMO_USER0_SMS_ALERT_GSENSOR 1")


def slot0_usable(p, state, cards_plan, boot):
    """Whether slot 0 holds the plan's own card (or none, pulled), with no card state of another
    family in it."""
    if cards_plan is not None and (cards_plan.unused_ready or cards_plan.foreign or cards_plan.unused):
        return False  # (slot 0's card is the unused or the foreign family's in such seeds)
    return True


def before_boot(s, p, state, boot, cards_plan=None):
    """Between two chaos boots, before BOOT's boot line: its card state, a GPS step across boots."""
    if s.gps_step and s.gps_step[0] == boot and abs(s.gps_step[1]) >= 60 and cards_plan is not None and \
            cards_plan.unused and cards_plan.unused[0] == boot:
        s.gps_step = None  # (the unused card's window is that boot's first step: it needs the boot)
    if s.gps_step and s.gps_step[0] == boot and s.gps_step[2] == "across":
        p.add("gps_do clockstep %d" % s.gps_step[1], ("clock", None))
        mark(p, "clock: GPS step %s between boots (%s)" % ("forward" if s.gps_step[1] > 0 else "back",
                                                           "reboot" if abs(s.gps_step[1]) >= 60 else "clock written"))
    s.card_active = False
    if not s.card or s.card[0] != boot or not slot0_usable(p, state, cards_plan, boot):
        return
    kind = s.card[1]
    s.card_active = True
    if kind in ("other", "no_card", "locked", "blank", "ro"):
        mark(p, "cards: " + kind)
    if state["fault"].get(0):
        # (A fault the boot before left: cleared, as a card put in is a clean one.)
        p.add("card_fault 0 clear", ("clear", 0))
        state["fault"][0] = False
    if kind == "other":
        p.add("card_switch 0 insert cid=" + OTHER_CID, ("insert", 0))
        state["pulled"][0] = False
    elif kind == "no_card":
        if not state["pulled"].get(0):
            p.add("card_switch 0 pull", ("pull", 0))
        state["pulled"][0] = True
    elif kind in ("locked", "blank", "ro"):
        p.add("card_switch 0 insert " + {"locked": "wp", "blank": "blank cid=" + BLANK_CID, "ro": "ro"}[kind],
              ("insert", 0))
        # A card it must not use (or must format first): the boot's wait is for its start only.
        state["pulled"][0], state["fault"][0] = False, True
    elif state["pulled"].get(0):
        s.card_active = False  # (in-boot states need the card in)


def startup(s, p, state, boot, may_end=True, cut=False, offer=False):
    """Right after BOOT's boot line (its cut line, if any): a GPS step at its start, the ignition
    off as it starts; or, where it MAY_END so, its end during the start-up (the boot's own steps
    follow as drawn: those that act between boots still play). CUT: the boot has a cut line
    already (a cut in the start-up then comes as a TERM). OFFER: the server's set-up answer of the
    boot's start is a firmware offer's already."""
    if s.gps_step and s.gps_step[0] == boot and s.gps_step[2] == "start":
        p.add("gps_do clockstep %d" % s.gps_step[1], ("clock", None))
        mark(p, "clock: GPS step %s at a boot's start (%s)" % ("forward" if s.gps_step[1] > 0 else "back",
                                                               "reboot" if abs(s.gps_step[1]) >= 60 else "clock written"))
    end = s.startup_end.get(boot)
    if s.acc_at_start == boot and p.model == "MW4200T":
        end = "power"  # (its ignition is its supply: off as it starts, it powers off)
    end = end if may_end and not getattr(s, "card_active", False) else None
    if end and end.startswith("cut ") and cut:
        end = "TERM"
    if end:
        mark(p, "ignition: the MW4200T's supply off as a boot starts" if end == "power" else
             "power: %s during the start-up" % ("power cut" if end.startswith("cut") else end))
        if end.startswith("cut "):
            p.add(end, ("cut", None))
            p.add("run 40")
            p.add("signal TERM", ("end", None))
        elif end == "power":
            # (The MW4200T's ignition is its supply: off as it starts, on again later.)
            p.add("run %.1f" % stream(p, "startup at %d" % boot).uniform(0.5, 3.0))
            p.add("power_fail", ("end", None))
            p.add("run 2")
            p.add("power_restore")
        else:
            p.add("run %.1f" % stream(p, "startup at %d" % boot).uniform(0.2, 4.0))
            p.add("signal " + end, ("end", None))
        p.add("wait_exit 120")
        return True
    if p.service in ("vosk", "velmor") and not offer:
        # The Pelinor clients take the server's commands from its set-up answer, which they ask
        # for once a start: the command is there before the program starts.
        remote_states(s, p, boot, stream(p, "setup %d" % boot))
    if s.acc_at_start == boot and p.m.get("junction"):
        mark(p, "ignition: off as a boot starts")
        p.add("micom_do acc 0", ("acc", None))
        p.add("run %d" % stream(p, "acc at %d" % boot).randint(3, 12))
        p.add("micom_do acc 1")
    return False


def after_start(s, p, state, boot):
    """Once BOOT has started (its wait for the start is written): the card taken in at run time."""
    if not (getattr(s, "card_active", False) and s.card[0] == boot):
        return
    if s.card[1] == "no_card":
        p.add("run 5")
        p.add("card_switch 0 insert", ("insert", 0))
        state["pulled"][0] = False
        p.add("run 6")
        if p.m.get("wifi_sd"):
            # The phone takes the card and gives it back: the hand-over's re-probe takes it in.
            p.add("isdio phone take", ("phone", None))
            p.add("run 4")
            p.add("isdio phone give", ("phone", None))
            p.add("run 4")


def boot_steps(s, p, state, slots, boot):
    """Within BOOT, once it has started, before its random steps (a boot those end early plays
    them still): the in-boot states but the write stall (before_end)."""
    lib = s.lib
    own = stream(p, "steps %d" % boot)
    if getattr(s, "card_active", False) and s.card[0] == boot and not state["pulled"].get(0) and \
            not state["fault"].get(0):
        if s.card[1] in ("other_in_place", "wp_flip"):
            mark(p, "cards: " + s.card[1])
        if s.card[1] == "other_in_place":
            # Another card in place while it records (the board's order of a pull first).
            p.add("card_fault 0 fail EIO", ("pull", 0))
            p.add("run 0.5")
            p.add("card_switch 0 pull", ("pull", 0))
            p.add("run 2")
            p.add("card_fault 0 clear", ("clear", 0))
            p.add("card_switch 0 insert cid=" + OTHER_CID, ("insert", 0))
            p.add("run %d" % own.randint(5, 12))
        elif s.card[1] == "wp_flip":
            p.add("card_switch 0 wp", ("fault", 0))
            p.add("run %d" % own.randint(3, 10))
            p.add("card_switch 0 nowp", ("clear", 0))
            p.add("run 3")
    if s.rtc_in and s.rtc_in[0] == boot:
        mark(p, "clock: RTC step %s within a boot" % ("forward" if s.rtc_in[1] > 0 else "back"))
        p.add("rtc step %d" % s.rtc_in[1], ("clock", None))
        p.add("run %d" % own.randint(2, 8))
    if s.brownout and s.brownout[0] == boot:
        mark(p, "ignition: a short supply drop on the MW4200T")
        p.add("key power hold %d" % s.brownout[1], ("acc", None))
        p.add("run %d" % own.randint(3, 8))
    if s.bad_answer and s.bad_answer[0] == boot:
        bad = {"malformed": {"body_hex": own.randbytes(own.randint(1, 48)).hex()},
               "content type": {"content_type": "text/html; charset=utf-8"},
               "encoding": {"encoding_claim": "gzip"}, "never": {"hang": True}}[s.bad_answer[1]]
        answers = [bad] * own.randint(1, 3) + [{}]
        mark(p, "network: answers %s" % {"malformed": "malformed", "content type": "of a wrong content type",
                                         "encoding": "of a wrong encoding", "never": "that never come"}[s.bad_answer[1]])
        if p.service == "zlx4":
            lib.zlx4_scenario(p, {"netconfig": lib.ZLX4_NETCONFIG, "*": answers}, ("server", None))
        else:
            lib.fleet_scenario(p, {"phase": "bad%d" % own.randint(0, 999),
                                   "/api/initialize": [{"initialize": lib.FLEET_INIT}], "*": answers},
                               ("server", None))
        p.add("run %d" % own.randint(4, 12))
    if p.service == "zlx4":
        remote_states(s, p, boot, own)
    if boot in s.smtp:
        kind, line = s.smtp[boot]
        mark(p, "mail: SMTP " + kind)
        p.add("host_file @SMTP_CONTROL@ " + line, ("server", None))
        if kind == "dead after data":
            # A mail's data begun (an alert of the key's event), then the link to the server dies.
            p.add("key record hold 2500")
            p.add("run %d" % own.randint(6, 15))
            p.add("link down smtp")
        p.add("run %d" % own.randint(5, 15))
    if s.uidl == boot:
        mark(p, "mail: handled-id list unreadable")
        # A folder where the handled-id list should be: every read of it fails.
        p.add("board_dir /mnt/mmc%d/tmp/inbox.uidl" % primary(p), ("fault", None))
        p.add("run %d" % own.randint(5, 15))
    if s.fetch_fault == boot:
        mark(p, "mail: card writes failing as a check runs")
        slot = primary(p)
        p.add("card_fault %d fail EIO %d" % (slot, own.randint(2, 6)), ("fault", slot))
        state["fault"][slot] = True
        p.add("run %d" % own.randint(5, 15))
    if s.read_stall and s.read_stall[0] == boot and s.read_stall[1] in slots:
        slot = s.read_stall[1]
        mark(p, "cards: reads stalled")
        p.add("card_fault %d stall-reads %d" % (slot, s.read_stall[2]), ("fault", slot))
        state["fault"][slot] = True
        p.add("run %d" % own.randint(5, 15))


def before_end(s, p, state, slots, boot):
    """Right before BOOT's end step: the write stall, so that the stop meets it (on the v4 service
    with a clip open: the key's event just before)."""
    if s.stall and s.stall[0] == boot and s.stall[1] in slots:
        slot = s.stall[1]
        mark(p, "cards: writes stalled over 400 ms before the end" + (" (net_zlx4)" if p.service == "zlx4" else ""))
        # An event just before (its clip open as the stop comes on the v4 service).
        p.add("key record hold 2500")
        p.add("card_fault %d stall %d" % (slot, s.stall[2]), ("fault", slot))
        state["fault"][slot] = True
        p.add("run %d" % stream(p, "before end %d" % boot).randint(1, 4))


def remote_states(s, p, boot, own):
    """The image host's trouble and the remote command not sent yet, where drawn for BOOT."""
    if s.image and s.image[0] == boot:
        mark(p, "network: image host " + {"md5": "bad MD5", "size": "bad size", "404": "404",
                                          "ignore_range": "ignores Range", "resume": "a larger image resumed"}[s.image[1]])
        image_offer(s, p, own)
        if p.service == "zlx4":
            p.add("run %d" % own.randint(8, 19))
    if s.more_command and s.more_command[0] == boot:
        mark(p, "network: remote command %s" % (("fleet code %d" % s.more_command[1]) if isinstance(s.more_command[1], int)
                                                else s.more_command[1]))
        more_command(s, p, own)
        if p.service == "zlx4":
            p.add("run %d" % own.randint(5, 12))


def primary(p):
    return 0


def end_step(s, p, boot, end):
    """The end step of a chaos boot, as drawn (END), with DC back during the shutdown that a power
    failure begins, or the micro-controller's power-failure report in its place: its lines."""
    if end != "power_fail" or boot not in s.dc_back:
        return [(end, ("end", None))]
    mark(p, "power: " + ("the micro-controller's power-failure report" if s.dc_back[boot] == "pfd" else
                         "DC back during the shutdown"))
    if s.dc_back[boot] == "pfd":
        return [("micom_do pfd", ("end", None))]
    at = stream(p, "dc back %d" % boot).uniform(0.9, 3.0)
    return [("power_fail", ("end", None)), ("run %.1f" % at, None), ("power_restore", None)]


def after_boot(s, p, state, boot):
    """After BOOT's end (its wait for the exit): the original card back in slot 0, the clocks, the
    Pelinor server's set-up commands ended."""
    p.setup_commands = None
    if getattr(s, "card_active", False) and s.card[0] == boot:
        if state["fault"].get(0) and s.card[1] != "no_card":
            p.add("card_fault 0 clear", ("clear", 0))
            state["fault"][0] = False
        if s.card[1] in ("other", "other_in_place", "blank"):
            p.add("card_switch 0 insert cid=" + own_cid(0), ("insert", 0))
            state["pulled"][0] = False
        elif s.card[1] in ("locked", "ro"):
            p.add("card_switch 0 insert", ("insert", 0))
            state["pulled"][0] = False
        elif s.card[1] == "no_card" and state["pulled"].get(0):
            p.add("card_switch 0 insert", ("insert", 0))
            state["pulled"][0] = False
        s.card_active = False
    if s.gps_step and s.gps_step[0] == boot:
        p.add("gps_do clockstep %d" % -s.gps_step[1], ("clock", None))
    if s.rtc_across and s.rtc_across[0] == boot:
        mark(p, "clock: RTC step %s between boots" % ("forward" if s.rtc_across[1] > 0 else "back"))
        p.add("rtc step %d" % s.rtc_across[1], ("clock", None))


def settle_start(s, p):
    """In a settle boot (it formats at its start), after its boot line: a TERM or a KILL during the
    format. True when drawn (a second settle boot must follow: settle_again)."""
    if not s.format_end:
        return False
    mark(p, "power: %s during a format" % s.format_end)
    p.add("wait_log 90 SD Format request check")
    p.add("run %.1f" % stream(p, "format end at").uniform(0.0, 3.0))
    p.add("signal " + s.format_end, ("end", None))
    p.add("wait_exit 120")
    return True


def settle_again(p, state):
    """After a settle boot ended in its format: another, in which the card is formatted again (and
    which boots again after the format), before the healthy boot."""
    if p.m.get("wifi_sd") and not state["pulled"].get(0):
        p.add("card_switch 0 insert")  # the Wi-Fi SD card mounted again (see chaos.remount_handed_over)
    p.add("boot")
    p.add("wait_log 90 [APPLICATION START]")
    p.add("run 20")
    p.add("signal TERM", ("end", None))
    p.add("wait_exit 120")
    p.boot += 1


# ---- the network's states ---------------------------------------------------------------------------
def image_offer(s, p, own):
    """A firmware offer whose image host is in trouble (the state drawn)."""
    lib = s.lib
    kind = s.image[1]
    name = lib.FIRMWARE_NAME
    image = lib.firmware_image(p.seed)
    if p.service == "zlx4":
        cmd = {"cmd": "DOWNLOADFW", "seq": own.randint(1, 999), "data": 0,
               "arg": {"url": "%s://127.0.0.1:$RELAY_ZLX4/fw/%s" % (lib.scheme(p), name), "name": name,
                       "size": len(image) + (1000 if kind == "size" else 0),
                       "md5": (hashlib.md5(b"other" + image) if kind == "md5" else hashlib.md5(image)).hexdigest().upper()}}
        host = {"files": {} if kind == "404" else {"/fw/" + name: "@FIRMWARE@"}}
        if kind == "ignore_range":
            host.update(files_ignore_range=True, files_cut_first_gets=1, files_cut_after=own.randint(1000, 40000))
        elif kind == "resume":
            host.update(files_cut_first_gets=1, files_cut_after=own.randint(len(image) // 4, 3 * len(image) // 4))
        p.image_host = host
        lib.zlx4_scenario(p, dict({"netconfig": lib.ZLX4_NETCONFIG, "commands": [cmd]}, **host), ("remote", "DOWNLOADFW"))
        return
    firmware = {"name": name}
    if kind == "md5":
        firmware["md5"] = hashlib.md5(b"other" + image).hexdigest()
    elif kind == "size":
        firmware["size"] = len(image) + 1000
    cmd = {"code": 1, "firmware": firmware, "image_file": "@FIRMWARE@", "image_path": "/fw/" + name}
    if kind == "404":
        host = [{"status": 404}]
    elif kind == "ignore_range":
        host = [{"image_file": "@FIRMWARE@", "cut_after": own.randint(1000, 40000)},
                {"image_file": "@FIRMWARE@", "ignore_range": True}]
    elif kind == "resume":
        host = [{"image_file": "@FIRMWARE@", "cut_after": own.randint(len(image) // 4, 3 * len(image) // 4)},
                {"image_file": "@FIRMWARE@"}]
    else:
        host = [{"image_file": "@FIRMWARE@"}]
    p.image_host = host
    setup_command(s, p, cmd, "image%d" % own.randint(0, 999), ("remote", "firmware"))


def setup_command(s, p, cmd, phase, tag):
    """A Pelinor server's command in its set-up answer, which the client asks for once a start (late
    where the link comes up late): every rewrite of the server's scenario in the boot keeps it
    (plan.setup_commands, the plan's fleet_scenario_line), until the boot's end."""
    p.setup_commands = list(getattr(p, "setup_commands", None) or []) + [cmd]
    s.lib.fleet_scenario(p, {"phase": phase, "/api/initialize": [{"initialize": s.lib.FLEET_INIT}]}, tag)


def more_command(s, p, own):
    """A remote command the first draws never send."""
    lib = s.lib
    what = s.more_command[1]
    if p.service == "zlx4":
        cmd = {"cmd": what, "seq": own.randint(1, 999), "data": 0}
        if what == "DOWNLOADSETTING":
            cmd["arg"] = {"vehicle_id": "", "driver_id": "", "setting": "[RECORD]\r\nEVTREC_PRE=4\r\n".encode().hex()}
        elif what in ("MANUALBACKUP", "MANUALBACKUP2"):
            # The last two minutes, as the server sends them (filled in when it hands it out).
            cmd["arg"] = {"folder": 0, "from": {"ago": 150}, "to": {"ago": 30}}
            if what == "MANUALBACKUP2":
                cmd["arg"].update(video_mask=1, audio_mask=1)
        elif what == "GOTOVIDEO":
            cmd["arg"] = {"DateTime": {"ago": 60}, "window": 10, "video_mask": 1, "reserved": 0}
        lib.zlx4_scenario(p, {"netconfig": lib.ZLX4_NETCONFIG, "commands": [cmd]}, ("remote", what))
        return
    cmd = {"code": what}
    if what == 4:
        cmd["new_driver_id"] = "DRV-CHAOS-%03d" % own.randint(0, 999)
    elif what == 5:
        cmd["backup"] = {"folder": 0, "key_frame_only": False, "duration": 60, "reference": own.randint(1, 999)}
        cmd["start_ago"] = 120
    elif what == 6:
        cmd["gsensor_rate"] = own.choice([10, 50, 100])
    elif what == 7:
        cmd["compression"] = own.choice([0, 1])
    setup_command(s, p, cmd, "more%d" % own.randint(0, 999), ("remote", "code%d" % what))
