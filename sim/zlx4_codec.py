"""Codec of the version 4 fleet protocol for the test server, written from the protocol's tables
on its own, so that a mistake in the client's records cannot pass by being made twice.

Every message is a flat little-endian sequence of members in record order, with no tags:
  byte u8, short i16, int i32, int64 i64, double f64, enum i16 (low 16 bits, read sign-extended),
  Bool u8 (low 8 bits), string i16 length counting the NUL then the text and NUL (0 = null),
  bin i32 length then the bytes (negative or above BIN_MAX refused), array i16 count then the
  elements (a negative count reads as empty).

Decoded values: numbers as ints or floats, strings as str (latin-1) or None, blobs as hex text,
records as dicts, arrays as lists. Decoding failures raise DecodeError with the offset.
"""
import struct

BIN_MAX = 20971519  # 0x13FFFFF


class DecodeError(Exception):
    def __init__(self, offset, what):
        super().__init__("%s at offset %d" % (what, offset))
        self.offset = offset


class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def take(self, n, what):
        if n > len(self.data) - self.pos:
            raise DecodeError(self.pos, "body ends inside " + what)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def num(self, fmt, size, what):
        return struct.unpack("<" + fmt, self.take(size, what))[0]

    def byte(self, what):
        return self.num("B", 1, what)

    def Bool(self, what):
        return self.num("B", 1, what)

    def short(self, what):
        return self.num("h", 2, what)

    def enum(self, what):
        return self.num("h", 2, what)

    def int(self, what):
        return self.num("i", 4, what)

    def int64(self, what):
        return self.num("q", 8, what)

    def double(self, what):
        return self.num("d", 8, what)

    def string(self, what):
        at = self.pos
        n = self.short(what + " length")
        if n < 0:
            raise DecodeError(at, "negative length %d of %s" % (n, what))
        if n == 0:
            return None
        raw = self.take(n, what)
        if raw[-1] != 0:
            raise DecodeError(self.pos - 1, what + " without its NUL")
        return raw[:-1].decode("latin-1")

    def bin(self, what):
        at = self.pos
        n = self.int(what + " length")
        if n < 0 or n > BIN_MAX:
            raise DecodeError(at, "bad length %d of %s" % (n, what))
        return self.take(n, what).hex()


class Writer:
    def __init__(self):
        self.out = bytearray()

    def num(self, fmt, v):
        self.out += struct.pack("<" + fmt, v)

    def byte(self, v):
        self.num("B", v & 0xFF)

    def Bool(self, v):
        self.num("B", v & 0xFF)

    def short(self, v):
        self.num("H", v & 0xFFFF)

    def enum(self, v):
        self.num("H", v & 0xFFFF)

    def int(self, v):
        self.num("I", v & 0xFFFFFFFF)

    def int64(self, v):
        self.num("Q", v & 0xFFFFFFFFFFFFFFFF)

    def double(self, v):
        self.num("d", float(v))

    def string(self, v):
        if v is None:
            self.short(0)
            return
        raw = v.encode("latin-1") + b"\0"
        self.short(len(raw))
        self.out += raw

    def bin(self, hexdata):
        raw = bytes.fromhex(hexdata or "")
        self.int(len(raw))
        self.out += raw


def array(record):
    """Member kind: an array of `record`."""
    return ("array", record)


# ---- value records (members in wire order) --------------------------------------------------------

IDINFO = [("recorder_id", "string"), ("vehicle_id", "string"), ("driver_id", "string"),
          ("phone_number", "string")]
RECORDERINFO = [("model", "enum"), ("fw_version", "string"), ("power_type", "enum"),
                ("camera_mask", "short"), ("reserved1", "int"), ("reserved2", "int")]
DATETIME = [("year", "short"), ("month", "byte"), ("day", "byte"), ("hour", "byte"),
            ("minute", "byte"), ("second", "byte"), ("dst", "Bool"), ("gmt_offset", "short")]
GPS = [("status", "byte"), ("latitude", "double"), ("longitude", "double"), ("speed", "short"),
       ("heading", "short"), ("altitude", "short")]
VEHICLE_STATUS = [("speed", "short"), ("rpm", "short"), ("signals", "byte"), ("alarm_in", "short"),
                  ("alarm_out", "short")]
RECORDER_STATUS = [("recording", "Bool"), ("sd_error", "byte"), ("reserved", "byte"),
                   ("camera_status", "short")]
IMAGE = [("image", "bin")]
COMMON = [("id", IDINFO), ("datetime", DATETIME), ("gps", GPS), ("vehicle", VEHICLE_STATUS),
          ("status", RECORDER_STATUS)]
NETCONFIG = [("live_track_interval", "short"), ("network_timeout", "short"), ("retry_count", "short"),
             ("health_interval", "short"), ("health_retry_interval", "short"),
             ("drv_interval", "short"), ("reserved", "short")]
SERVERCOMMAND = [("cmd", "enum"), ("seq", "short"), ("data", "int"), ("arg", "bin")]
GSENSOR = [("x", "short"), ("y", "short"), ("z", "short")]

ALARMOUTCTRL = [("mask", "short"), ("duration", "short")]
MANUALBACKUP = [("folder", "byte"), ("from", DATETIME), ("to", DATETIME)]
MANUALBACKUP2 = MANUALBACKUP + [("video_mask", "short"), ("audio_mask", "short")]
DOWNLOADSETTING = [("vehicle_id", "string"), ("driver_id", "string"), ("setting", "bin")]
DOWNLOADFW = [("url", "string"), ("name", "string"), ("size", "int"), ("md5", "string")]
GOTOVIDEO = [("DateTime", DATETIME), ("window", "byte"), ("video_mask", "short"), ("reserved", "byte")]
SEVERNOTITXT = [("text", "string")]

RECORDS = {
    "ZLX_IDINFO": IDINFO, "ZLX_RECORDERINFO": RECORDERINFO, "ZLX_DATETIME": DATETIME, "ZLX_GPS": GPS,
    "ZLX_VEHICLE_STATUS": VEHICLE_STATUS, "ZLX_RECORDER_STATUS": RECORDER_STATUS, "ZLX_IMAGE": IMAGE,
    "ZLX_COMMON": COMMON, "ZLX_NETCONFIG": NETCONFIG, "ZLX_SERVERCOMMAND": SERVERCOMMAND,
    "ZLX_GSENSOR": GSENSOR, "CMDDATA_ALARMOUTCTRL": ALARMOUTCTRL, "CMDDATA_MANUALBACKUP": MANUALBACKUP,
    "CMDDATA_MANUALBACKUP2": MANUALBACKUP2, "CMDDATA_DOWNLOADSETTING": DOWNLOADSETTING,
    "CMDDATA_DOWNLOADFW": DOWNLOADFW, "CMDDATA_GOTOVIDEO": GOTOVIDEO,
    "CMDDATA_SEVERNOTITXT": SEVERNOTITXT,
}

# Server commands: value -> (name, argument record or None).
COMMANDS = {
    1: ("UPLOADSNAPSHOT", None), 2: ("UPLOADSYSTEMLOG", None), 3: ("ALARMOUTCTRL", ALARMOUTCTRL),
    4: ("DOWNLOADSETTING", DOWNLOADSETTING), 5: ("DOWNLOADFW", DOWNLOADFW),
    6: ("MANUALBACKUP", MANUALBACKUP), 7: ("UPLOADSETTING", None), 8: ("SERVERNOTITXT", SEVERNOTITXT),
    9: ("SERVERNOTIWAV", None), 10: ("MAKEEVENT", None), 11: ("DEVICEREBOOT", None),
    12: ("GSENSORCALIBRATION", None), 13: ("UPDATENETCONFIG", NETCONFIG), 14: ("MEDIAFORMAT", None),
    17: ("GOTOVIDEO", GOTOVIDEO), 18: ("MANUALBACKUP2", MANUALBACKUP2),
}
COMMAND_BY_NAME = {name: value for value, (name, _) in COMMANDS.items()}
CMD_RESULTS = {0: "OK", 1: "not supported", 2: "not recognised", 3: "invalid argument", 255: "card error"}

# ---- calls: path -> (request members, response members) ------------------------------------------

CMD = [("command", SERVERCOMMAND)]
CALLS = {
    "/Initialize": ([("common", COMMON), ("info", RECORDERINFO), ("das_key", "string")],
                    CMD + [("netconfig", NETCONFIG), ("LastDrvUploadTime", DATETIME)]),
    "/UploadDriveData": ([("common", COMMON), ("file_name", "string"), ("data", "bin")], CMD),
    "/LiveTrack": ([("common", COMMON)], CMD),
    "/LiveTrack2": ([("common", COMMON), ("gsensor", GSENSOR)], CMD),
    "/LiveTrack3": ([("recorder_id", "string")], CMD),
    "/UploadSnapshot": ([("common", COMMON), ("cmdSeq", "int"), ("images", array(IMAGE))], CMD),
    "/UploadSystemLog": ([("common", COMMON), ("cmdSeq", "int"), ("system_log", "bin"),
                          ("error_log", "bin")], CMD),
    "/UploadSettingFile": ([("common", COMMON), ("cmdSeq", "int"), ("setting", "bin")], CMD),
    "/UploadMdt": ([("common", COMMON), ("cmdSeq", "int"), ("mdt", "bin")], CMD),
    "/UploadEvent": ([("common", COMMON), ("event_time", DATETIME), ("event_flags", "int64"),
                      ("reserved1", "short"), ("alarm_in", "short"), ("signals", "byte"),
                      ("reserved2", "short"), ("images", array(IMAGE))], CMD),
    "/CommandComplete": ([("common", COMMON), ("cmd", "enum"), ("seq", "short"), ("result", "enum"),
                          ("message", "string")], CMD),
    "/ServerCheck": ([], []),
    "/SendGotoVideo": ([("common", COMMON), ("cmdSeq", "int"), ("DateTime", DATETIME),
                        ("images", array(IMAGE))], CMD),
    "/UploadNotify": ([("common", COMMON), ("notify_time", DATETIME), ("event_flags", "int64"),
                       ("has_gsensor", "short"), ("gsensor", "bin")], CMD),
    "/UploadMdt2": ([("common", COMMON), ("cmdSeq", "int"), ("dataSeq", "short"), ("lastMark", "short"),
                     ("offset", "int64"), ("data", "bin")], CMD),
}


# ---- generic walk ----------------------------------------------------------------------------------

def decode_fields(r, fields, where=""):
    out = {}
    for name, kind in fields:
        what = where + name
        if isinstance(kind, list):
            out[name] = decode_fields(r, kind, what + ".")
        elif isinstance(kind, tuple):
            n = r.short(what + " count")
            out[name] = [decode_fields(r, kind[1], "%s[%d]." % (what, i)) for i in range(max(n, 0))]
        else:
            out[name] = getattr(r, kind)(what)
    return out


def encode_fields(w, fields, value):
    value = value or {}
    for name, kind in fields:
        v = value.get(name)
        if isinstance(kind, list):
            encode_fields(w, kind, v)
        elif isinstance(kind, tuple):
            v = v or []
            w.short(len(v))
            for item in v:
                encode_fields(w, kind[1], item)
        elif kind in ("string", "bin"):
            getattr(w, kind)(v)
        else:
            getattr(w, kind)(0 if v is None else v)


def decode(fields, data, whole=True):
    """Decodes one record; with `whole` the record must use every byte."""
    r = Reader(data)
    out = decode_fields(r, fields)
    if whole and r.pos != len(r.data):
        raise DecodeError(r.pos, "%d trailing bytes" % (len(r.data) - r.pos))
    return out


def encode(fields, value):
    w = Writer()
    encode_fields(w, fields, value)
    return bytes(w.out)


def fixed_size(fields):
    """Wire size of a record without strings, blobs or arrays (None otherwise)."""
    sizes = {"byte": 1, "Bool": 1, "short": 2, "enum": 2, "int": 4, "int64": 8, "double": 8}
    total = 0
    for _, kind in fields:
        if isinstance(kind, list):
            s = fixed_size(kind)
            if s is None:
                return None
            total += s
        elif kind in sizes:
            total += sizes[kind]
        else:
            return None
    return total


# ---- server commands -------------------------------------------------------------------------------

def command_record(cmd):
    """A ZLX_SERVERCOMMAND value from a scenario's command: {"cmd": value or name, "seq", "data",
    "arg": {argument record} | "arg_hex": raw argument bytes}."""
    value = cmd.get("cmd", 0)
    if isinstance(value, str):
        value = COMMAND_BY_NAME[value]
    if "arg_hex" in cmd:
        arg = cmd["arg_hex"]
    elif cmd.get("arg") is not None and COMMANDS.get(value, (None, None))[1] is not None:
        arg = encode(COMMANDS[value][1], cmd["arg"]).hex()
    else:
        arg = ""
    return {"cmd": value, "seq": cmd.get("seq", 0), "data": cmd.get("data", 0), "arg": arg}


def decode_command_arg(command):
    """The decoded argument of a decoded ZLX_SERVERCOMMAND (None without an argument record)."""
    record = COMMANDS.get(command["cmd"], (None, None))[1]
    if record is None:
        return None
    return decode(record, bytes.fromhex(command["arg"]))


def command_name(value):
    return COMMANDS.get(value, ("UNKNOWN", None))[0]
