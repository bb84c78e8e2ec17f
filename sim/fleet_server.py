#!/usr/bin/env python3
"""Pelinor fleet test server: decodes every call strictly and answers from a scenario.

Written from the protocol's tables on its own (its own decoder and encoder), so that a mistake
in the client's records cannot pass by being made twice.

    fleet_server.py --log L [--scenario S] [--cert C --key K] [--port-file F] [--notices]

Binds 127.0.0.1 on a free port and prints "READY <port>" (and writes the port to F). Each request becomes one JSON line
in L: path, headers (lower-case names), the body as received and as decoded (hex), the decoded
record, the server's own re-encoding of it, "error" with the offset where decoding failed, and
how it was answered: "status", "delay", "drop", "at" (seconds since the epoch at arrival) and
"call": the path's last part and how many requests of it came so far ("uploadEvent.3"), a mark
that a scenario can wait for. A request whose client went away before its body was whole (a
program ended mid-call) is logged with "cut": true, neither decoded nor answered.

--notices: every set-up answer turns the device's event notices on (command 10 before the
scenario's own commands), whatever the scenario, rewritten or not, says: a server that wants
notices from this device.

The scenario (JSON, re-read on every request) maps a path, or "*", to a list of answers used
in turn (the last one repeats):
  {"status": 200, "content_type": "application/zlx", "encoding": "gzip"|"deflate",
   "initialize": {config, times, commands} | "body_hex": "...", "extra_hex": "...",
   "delay": seconds, "drop": true, "hang": true, "zeros": n, "no_length": true,
   "cut_body": n, "cut_share": f, "unlogged": true, "encoding_claim": "gzip"}
"encoding_claim": the Content-Encoding header names it, the body goes as it is (not encoded).
"unlogged": the request is answered and left out of the log (a server that loses what it took:
the checks of the tests must find that).
"hang": the request is read and never answered (the connection stays open until the client
goes). "zeros": the body is n zero bytes (before the encoding). "no_length": the body is sent
without a Content-Length, the connection closing after it. "cut_body": the length is announced
in full and the connection closes after n bytes of the body (a link lost mid-answer); "cut_share": the
same after that share (0 to 1) of the body's length, at least one byte short of it (logged as the
"cut_body" it came to).
Without an answer for the path: 200, the request's own content type, an empty body.
A top-level "phase" (any text) restarts every path's turn whenever it changes, so a scenario
rewritten during a run plays its lists from their first answer.
A top-level "then": {"after": PATH, "count": N, "scenario": {...}} answers from the nested
scenario once N requests of PATH have come: a phase that begins at a point of the exchange
itself, not at a moment a driver guesses (the nested one's "phase" restarts the turns as above).

The "initialize" answer (expand_setup): config fields it leaves out take a plain server's
values: 15 min, drive interval 2 s, 1 image, 180 s time-out, 3 retries, 3 s between retries
("health_interval", despite its name), 600 s between health checks ("health_retry_interval"),
100 KB units, 128 MB limit, and without "timing" all five notices
on (a given "timing" stands as it is). The two last upload times may be given as
"last_drive_upload_at" / "last_event_upload_at" (seconds since the epoch, sent as UTC); a
command 9 may carry its settings file as "setting_ini_text", a command 5 its start as
"start_at" (seconds, UTC) or "start_ago" (seconds before the answer), a command 1 its image as "image_hex" or "image_file" (a host
path; size and MD5 then computed unless given) and its URL as "image_path": the path on this
server, reached the way the request came (scheme and Host header), so an offer made through a
relay points back through it.

GET serves firmware images. Its answers (same list rules) hold the image as "image_hex" or
"image_file" (a host path) and optionally:
  "status": a fixed status (the image then goes as the body as it is, no range applied),
  "ignore_range": true (200 and the whole image even to a ranged request),
  "always_partial": true (206 even without a range), "status_line": a raw first line,
  "cut_after": n (the connection closes after n body bytes, the length announced in full),
  "drop": true (the connection closes with no answer),
  "no_length": true (no Content-Length: the body ends when the connection closes).
Without those, a request with "Range: bytes=N-" gets 206 and the image from N, else 200.
"""
import argparse
import gzip
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_log  # noqa: E402

BIN_MAX = 20971519


class DecodeError(Exception):
    def __init__(self, offset, what):
        super().__init__("%s at offset %d" % (what, offset))
        self.offset = offset


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n, what):
        if self.pos + n > len(self.data):
            raise DecodeError(self.pos, "body ends inside " + what)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def fmt(self, f, n, what):
        return struct.unpack("<" + f, self.take(n, what))[0]

    def byte(self, what="byte"):
        return self.fmt("B", 1, what)

    def boolean(self, what="Bool"):
        return self.fmt("B", 1, what)

    def short(self, what="short"):
        return self.fmt("h", 2, what)

    def enum(self, what="enum"):
        return self.fmt("h", 2, what)

    def int(self, what="int"):
        return self.fmt("i", 4, what)

    def double(self, what="double"):
        return self.fmt("d", 8, what)

    def string(self, what="string"):
        at = self.pos
        n = self.short(what + " length")
        if n < 0:
            raise DecodeError(at, "negative length of " + what)
        if n == 0:
            return None
        raw = self.take(n, what)
        if raw[-1] != 0:
            raise DecodeError(self.pos - 1, what + " without its NUL")
        return raw[:-1].decode("latin-1")

    def blob(self, what="bin"):
        at = self.pos
        n = self.int(what + " length")
        if n < 0 or n > BIN_MAX:
            raise DecodeError(at, "bad length %d of %s" % (n, what))
        return self.take(n, what).hex()


class Writer:
    def __init__(self):
        self.out = bytearray()

    def put(self, f, v):
        self.out += struct.pack("<" + f, v)

    def byte(self, v):
        self.put("B", v & 0xFF)

    def boolean(self, v):
        self.put("B", v & 0xFF)

    def short(self, v):
        self.put("h", v)

    def enum(self, v):
        self.put("h", v)

    def int(self, v):
        self.put("i", v)

    def double(self, v):
        self.put("d", v)

    def string(self, v):
        if v is None:
            self.short(0)
        else:
            raw = v.encode("latin-1") + b"\0"
            self.short(len(raw))
            self.out += raw

    def blob(self, hexdata):
        raw = bytes.fromhex(hexdata or "")
        self.int(len(raw))
        self.out += raw


# Each record: a list of (name, kind); a kind is a primitive name or another record's list.
DATETIME = [("year", "short"), ("month", "byte"), ("day", "byte"), ("hour", "byte"),
            ("minute", "byte"), ("second", "byte"), ("dst", "boolean"), ("gmt_offset", "short")]
DATETIME2 = [("year", "short"), ("month", "byte"), ("day", "byte"), ("hour", "byte"),
             ("minute", "byte"), ("second", "byte"), ("millisecond", "short"), ("dst", "boolean"),
             ("gmt_offset", "short")]
LOCATION = [("status", "byte"), ("latitude", "double"), ("longitude", "double")]
GSENSOR = [("x", "short"), ("y", "short"), ("z", "short")]
COMMON = [("driver_id", "string"), ("fw_version", "string"), ("local_time", DATETIME),
          ("position", LOCATION), ("vehicle_id", "string"), ("recorder_id", "string"),
          ("phone_number", "string"), ("car_pulse_type", "enum"), ("power_type", "enum")] + \
         [("signal%d_enable" % i, "boolean") for i in range(4)] + \
         [("alarmin%d_enable" % i, "boolean") for i in range(4)]
TIMING = [("interval", "boolean"), ("event", "boolean"), ("manual_rec", "boolean"),
          ("system_off", "boolean"), ("system_error", "boolean")]
CONFIG = [("timing", TIMING), ("interval", "byte"), ("drv_interval", "byte"),
          ("image_count", "byte"), ("network_timeout", "short"), ("retry_count", "short"),
          ("health_interval", "short"), ("health_retry_interval", "short"),
          ("unit_transfer_size", "short"), ("max_transfer_size", "short")]
BACKUP = [("folder", "enum"), ("key_frame_only", "boolean"), ("start_time", DATETIME),
          ("duration", "int"), ("reference", "int")]
SETTING = [("vehicle_id", "string"), ("driver_id", "string"), ("setting_ini", "blob")]
FIRMWARE = [("name", "string"), ("size", "int"), ("md5", "blob"), ("url", "string")]
COMMAND_PAYLOAD = {1: ("firmware", FIRMWARE), 4: ("new_driver_id", "string"),
                   5: ("backup", BACKUP), 6: ("gsensor_rate", "int"), 7: ("compression", "enum"),
                   9: ("setting", SETTING)}
IMAGE_LIST = ("list", [("data", "blob")])
EVENT_DATA = [("event_time", DATETIME), ("data", "blob"), ("images", IMAGE_LIST)]
DRIVING_DATA = [("start_time", DATETIME), ("drv_interval", "enum"), ("data", "blob")]

REQUESTS = {
    "/api/initialize": [("common", COMMON)],
    "/api/uploadLastDrvTime": [("common", COMMON), ("last_drv_time", DATETIME),
                               ("setting_ini_version", "string")],
    "/api/uploadDriveData": [("common", COMMON), ("driving_data", DRIVING_DATA),
                             ("no_data", "boolean"), ("last_file", "boolean")],
    "/api/uploadLog": [("common", COMMON), ("log_kind", "enum"), ("log", "blob")],
    "/api/uploadSetting": [("common", COMMON), ("setting_ini", "blob")],
    "/api/uploadGsensorAdjInfo": [("common", COMMON), ("valid", "boolean"), ("angle_value", "int")],
    "/api/uploadMdtData": [("common", COMMON), ("reference", "int"), ("mdt", "blob")],
    "/api/initializeEnd": [("common", COMMON), ("code", "enum")],
    "/api/uploadEvent": [("common", COMMON), ("event_data", EVENT_DATA)],
    "/api/notifyEvent": [("common", COMMON), ("event_time", DATETIME), ("event_type", "int"),
                         ("event_position", LOCATION)],
    "/api/notifyEvent2": [("common", COMMON), ("event_time", DATETIME2), ("event_type", "int"),
                          ("event_position", LOCATION), ("gps_speed", "short"),
                          ("gsensor", GSENSOR)],
    "/api/shutdownEvent": [("common", COMMON), ("reason", "enum")],
    "/api/healthCheck": [],
    "/api/notifyError": [("common", COMMON), ("error_kind", "enum")],
}


def decode(r, fields, where=""):
    out = {}
    for name, kind in fields:
        what = where + name
        if isinstance(kind, list):
            out[name] = decode(r, kind, what + ".")
        elif isinstance(kind, tuple):
            n = r.short(what + " count")
            items = []
            for i in range(max(n, 0)):
                items.append(decode(r, kind[1], "%s[%d]." % (what, i)))
            out[name] = items
        else:
            out[name] = getattr(r, kind)(what)
    return out


def encode(w, fields, value):
    for name, kind in fields:
        v = value.get(name)
        if isinstance(kind, list):
            encode(w, kind, v or {})
        elif isinstance(kind, tuple):
            v = v or []
            w.short(len(v))
            for item in v:
                encode(w, kind[1], item)
        else:
            default = None if kind in ("string", "blob") else 0
            getattr(w, kind)(default if v is None else v)


def decode_command(r, i):
    code = r.enum("commands[%d].code" % i)
    cmd = {"code": code}
    if code in COMMAND_PAYLOAD:
        name, kind = COMMAND_PAYLOAD[code]
        cmd.update(decode(r, [(name, kind)], "commands[%d]." % i))
    return cmd


def encode_command(w, cmd):
    w.enum(cmd["code"])
    if cmd["code"] in COMMAND_PAYLOAD:
        name, kind = COMMAND_PAYLOAD[cmd["code"]]
        encode(w, [(name, kind)], cmd)


SETUP_DEFAULTS = {"interval": 15, "drv_interval": 2, "image_count": 1, "network_timeout": 180,
                  "retry_count": 3, "health_interval": 3, "health_retry_interval": 600,
                  "unit_transfer_size": 100, "max_transfer_size": 128}
TIMING_DEFAULTS = {"interval": 1, "event": 1, "manual_rec": 1, "system_off": 1, "system_error": 1}


def utc_datetime(seconds):
    t = time.gmtime(int(seconds))
    return {"year": t.tm_year, "month": t.tm_mon, "day": t.tm_mday, "hour": t.tm_hour,
            "minute": t.tm_min, "second": t.tm_sec, "dst": 0, "gmt_offset": 0}


def expand_setup(resp, base_url=""):
    """The set-up answer with a plain server's values where the scenario gives none; base_url
    (scheme and host of the request) completes a firmware offer's "image_path"."""
    import hashlib
    out = dict(resp)
    config = dict(SETUP_DEFAULTS)
    config.update(resp.get("config") or {})
    if "timing" not in config:
        config["timing"] = dict(TIMING_DEFAULTS)
    out["config"] = config
    for name in ("last_drive_upload", "last_event_upload"):
        if name + "_at" in resp:
            out[name + "_time"] = utc_datetime(resp[name + "_at"])
    commands = []
    for cmd in resp.get("commands", []):
        cmd = dict(cmd)
        if "setting_ini_text" in cmd:
            setting = dict(cmd.get("setting") or {})
            setting["setting_ini"] = cmd.pop("setting_ini_text").encode("latin-1").hex()
            cmd["setting"] = setting
        if "start_ago" in cmd:
            # Seconds before the answer goes: a scenario written before the run names a moment in it.
            cmd["start_at"] = time.time() - float(cmd.pop("start_ago"))
        if "start_at" in cmd:
            backup = dict(cmd.get("backup") or {})
            backup["start_time"] = utc_datetime(cmd.pop("start_at"))
            cmd["backup"] = backup
        if "image_hex" in cmd or "image_file" in cmd:
            if "image_file" in cmd:
                with open(cmd.pop("image_file"), "rb") as f:
                    image = f.read()
            else:
                image = bytes.fromhex(cmd.pop("image_hex"))
            firmware = dict(cmd.get("firmware") or {})
            firmware.setdefault("size", len(image))
            firmware.setdefault("md5", hashlib.md5(image).hexdigest())
            cmd["firmware"] = firmware
        if "image_path" in cmd:
            firmware = dict(cmd.get("firmware") or {})
            firmware["url"] = base_url + cmd.pop("image_path")
            cmd["firmware"] = firmware
        commands.append(cmd)
    out["commands"] = commands
    return out


def encode_initialize(resp, base_url=""):
    """GetSetupAndCommandResponse from the scenario's description."""
    resp = expand_setup(resp, base_url)
    w = Writer()
    encode(w, [("config", CONFIG), ("last_drive_upload_time", DATETIME),
               ("last_event_upload_time", DATETIME)], resp)
    commands = resp.get("commands", [])
    w.short(resp.get("count", len(commands)))
    for cmd in commands:
        encode_command(w, cmd)
    return bytes(w.out)


def decode_initialize(data):
    """The mirror reader, used by the tests' own checks of the encoder."""
    r = Reader(data)
    out = decode(r, [("config", CONFIG), ("last_drive_upload_time", DATETIME),
                     ("last_event_upload_time", DATETIME)])
    n = r.short("commands count")
    out["commands"] = [decode_command(r, i) for i in range(max(n, 0))]
    if r.pos != len(data):
        raise DecodeError(r.pos, "trailing bytes")
    return out


# ---- the data chains inside the drive-data and event-data uploads ------------------------------
# Decoded from the file formats' tables on their own, like the records above. Every record is
# checked for its struct id and its length, and the event chain for its payload offsets.
DRV_CHAIN_FRAME = 0xE5EF01AA      # 127-byte one-second record
DRV_CHAIN_FEATURE = 0xE5EF03AA    # 96-byte head, then the block its bytes 82-83 give the length of
DRV_CHAIN_FALLBACK = 0xE5EF00AA   # 127-byte record made of an extended head
DRV_CHAIN_HEAD = 0xE6EF00AA       # 143-byte drive head
EVT_DATA_HEAD = 0xE2EF00AA        # 234-byte data head
EVT_FRAME = 0xE1EF00AA            # 117-byte frame record, then its payload


def utf16_text(raw):
    text = raw.decode("utf-16-le", errors="replace")
    return text.split("\0", 1)[0]


def decode_drive_chain(data):
    """The one-second records of driving_data.data, in order."""
    out = []
    pos = 0
    while pos < len(data):
        if pos + 4 > len(data):
            raise DecodeError(pos, "drive chain ends inside a struct id")
        sid = struct.unpack_from("<I", data, pos)[0]
        if sid == DRV_CHAIN_HEAD:
            n = 143
            item = {"kind": "head"}
        elif sid in (DRV_CHAIN_FRAME, DRV_CHAIN_FALLBACK):
            n = 127
            item = {"kind": "frame" if sid == DRV_CHAIN_FRAME else "fallback"}
        elif sid == DRV_CHAIN_FEATURE:
            if pos + 96 > len(data):
                raise DecodeError(pos, "drive chain ends inside a feature head")
            n = 96 + struct.unpack_from("<H", data, pos + 82)[0]
            item = {"kind": "feature"}
        else:
            raise DecodeError(pos, "unknown struct id %08x in the drive chain" % sid)
        if pos + n > len(data):
            raise DecodeError(pos, "drive chain ends inside a %s record" % item["kind"])
        r = data[pos:pos + n]
        item["id"] = "%08x" % sid
        item["version"] = r[4]
        if sid == DRV_CHAIN_HEAD:
            item.update(vehicle_id=utf16_text(r[14:74]), driver_id=utf16_text(r[74:134]), marker=r[134],
                        engine_on=struct.unpack_from("<I", r, 135)[0])
        elif sid == DRV_CHAIN_FEATURE:
            item.update(time=struct.unpack_from("<I", r, 8)[0], g_count=r[69],
                        extra_kind=struct.unpack_from("<H", r, 80)[0], extra_length=n - 96, byte84=r[84],
                        block_hex=r[96:].hex())
        else:
            item.update(time=struct.unpack_from("<I", r, 8)[0], marker=r[117], car_signal=r[118],
                        speed=struct.unpack_from("<h", r, 119)[0], alarm_in=struct.unpack_from("<H", r, 121)[0],
                        alarm_out=struct.unpack_from("<H", r, 123)[0])
        out.append(item)
        pos += n
    return out


def decode_frame_record(r, pos):
    if struct.unpack_from("<I", r, 0)[0] != EVT_FRAME:
        raise DecodeError(pos, "no frame record")
    return {"type": r[8], "offset": struct.unpack_from("<I", r, 9)[0], "length": struct.unpack_from("<I", r, 13)[0],
            "time": struct.unpack_from("<I", r, 17)[0], "phase": struct.unpack_from("<H", r, 42)[0]}


def decode_event_chain(data):
    """event_data.data: an optional data head, then frame records each followed by its payload,
    whose offset must point just past its record."""
    out = {"head": None, "records": []}
    pos = 0
    if len(data) >= 4 and struct.unpack_from("<I", data, 0)[0] == EVT_DATA_HEAD:
        if len(data) < 234:
            raise DecodeError(0, "event chain ends inside the data head")
        out["head"] = {"version": data[4], "vehicle_id": utf16_text(data[12:72]),
                       "driver_id": utf16_text(data[72:132])}
        pos = 234
    while pos < len(data):
        if pos + 117 > len(data):
            raise DecodeError(pos, "event chain ends inside a frame record")
        rec = decode_frame_record(data[pos:pos + 117], pos)
        if rec["offset"] != pos + 117:
            raise DecodeError(pos, "payload offset %d, expected %d" % (rec["offset"], pos + 117))
        end = pos + 117 + rec["length"]
        if end > len(data):
            raise DecodeError(pos, "event chain ends inside a payload")
        rec["payload_hex"] = data[pos + 117:end].hex()
        out["records"].append(rec)
        pos = end
    return out


def decode_event_image(data):
    """One picture: its frame record (payload offset 117), then the picture."""
    if len(data) < 117:
        raise DecodeError(0, "picture shorter than its frame record")
    rec = decode_frame_record(data[:117], 0)
    if rec["offset"] != 117 or rec["length"] != len(data) - 117:
        raise DecodeError(0, "picture record offset %d length %d for %d bytes" % (rec["offset"], rec["length"],
                                                                                  len(data)))
    rec["payload_hex"] = data[117:].hex()
    return rec


def add_data_chains(entry):
    """Adds "drive_chain" or "event_chain" and "event_images" to a decoded upload's log entry,
    or "chain_error" when its data does not decode."""
    decoded = entry.get("decoded")
    if not decoded:
        return
    try:
        if entry["path"] == "/api/uploadDriveData":
            entry["drive_chain"] = decode_drive_chain(bytes.fromhex(decoded["driving_data"]["data"]))
        elif entry["path"] == "/api/uploadEvent":
            ev = decoded["event_data"]
            entry["event_chain"] = decode_event_chain(bytes.fromhex(ev["data"]))
            entry["event_images"] = [decode_event_image(bytes.fromhex(i["data"])) for i in ev["images"]]
    except DecodeError as e:
        entry["chain_error"] = str(e)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up (time-out, abort, failed handshake) is part of the tests.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    counters = {}
    seen = {}
    phase = None
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def answer_for(self, path):
        try:
            with open(self.server.scenario_path) as f:
                scenario = json.load(f)
        except (OSError, ValueError, TypeError):
            scenario = {}
        with Handler.lock:
            then = scenario.get("then") if isinstance(scenario, dict) else None
            if then and Handler.seen.get(then.get("after"), 0) >= int(then.get("count", 1)):
                scenario = then.get("scenario") or {}
            answers = scenario.get(path) or scenario.get("*") or [{}]
            phase = scenario.get("phase")
            if phase is not None and phase != Handler.phase:
                Handler.phase = phase
                Handler.counters.clear()
            n = Handler.counters.get(path, 0)
            Handler.counters[path] = n + 1
            Handler.seen[path] = Handler.seen.get(path, 0) + 1
            self.call = "%s.%d" % (path.rsplit("/", 1)[-1], Handler.seen[path])
        return answers[min(n, len(answers) - 1)]

    def do_POST(self):
        raw, cut = http_log.read_body(self)
        # The path as sent (the library folds a leading "//" in self.path).
        parts = self.requestline.split()
        entry = {"path": self.path, "target": parts[1] if len(parts) > 1 else "", "method": "POST", "at": time.time(),
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "raw_hex": raw.hex()}
        if cut:
            http_log.log_cut(self, entry)
            return
        body = raw
        enc = (self.headers.get("Content-Encoding") or "").lower()
        try:
            if enc == "gzip":
                body = gzip.decompress(raw)
            elif enc == "deflate":
                body = zlib.decompress(raw, -15)
            elif enc:
                raise ValueError("unknown encoding " + enc)
        except (OSError, ValueError, zlib.error) as e:
            entry["error"] = "body does not decompress: %s" % e
            body = None
        if body is not None:
            entry["body_hex"] = body.hex()
            fields = REQUESTS.get(self.path)
            if fields is None:
                entry["error"] = "unknown path"
            else:
                r = Reader(body)
                try:
                    entry["decoded"] = decode(r, fields)
                    if r.pos != len(body):
                        raise DecodeError(r.pos, "trailing bytes")
                    w = Writer()
                    encode(w, fields, entry["decoded"])
                    entry["reencoded_hex"] = bytes(w.out).hex()
                except DecodeError as e:
                    entry["error"] = str(e)
                    entry["error_offset"] = e.offset
                add_data_chains(entry)

        ans = self.answer_for(self.path)
        out = b""
        if "initialize" in ans:
            base = ("https://" if self.server.tls else "http://") + self.headers.get("Host", "")
            setup = ans["initialize"]
            if getattr(self.server, "notices", False):
                setup = dict(setup, commands=[{"code": 10}] + list(setup.get("commands") or []))
            out = encode_initialize(setup, base)
        elif "body_hex" in ans:
            out = bytes.fromhex(ans["body_hex"])
        elif "zeros" in ans:
            out = bytes(int(ans["zeros"]))
        out += bytes.fromhex(ans.get("extra_hex", ""))
        entry["response_hex"] = out.hex() if len(out) <= 65536 else "%d bytes" % len(out)
        entry["call"] = self.call
        entry["status"] = ans.get("status", 200)
        entry["delay"] = float(ans.get("delay") or 0)
        entry["drop"] = bool(ans.get("drop"))
        out = http_log.encoded(ans, out)
        if http_log.cut_at(ans, len(out)) is not None:
            entry["cut_body"] = http_log.cut_at(ans, len(out))
        if not ans.get("unlogged"):
            http_log.log_entry(self, entry)
        if ans.get("delay"):
            time.sleep(float(ans["delay"]))
        if ans.get("hang"):
            http_log.hang(self)
            return
        if ans.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        ctype = ans.get("content_type")
        if ctype is None:
            ctype = (self.headers.get("Content-Type") or "").split(";")[0]
        self.send_response(ans.get("status", 200))
        if ctype:
            self.send_header("Content-Type", ctype)
        if ans.get("encoding") or ans.get("encoding_claim"):
            self.send_header("Content-Encoding", ans.get("encoding") or ans["encoding_claim"])
        if ans.get("no_length"):
            self.close_connection = True
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        http_log.send_body(self, out, ans)

    def do_GET(self):
        entry = {"path": self.path, "method": "GET", "at": time.time(),
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        ans = self.answer_for(self.path)
        if "image_file" in ans:
            with open(ans["image_file"], "rb") as f:
                image = f.read()
        else:
            image = bytes.fromhex(ans.get("image_hex", ""))
        rng = self.headers.get("Range")
        start = None
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            try:
                start = int(rng[6:-1])
            except ValueError:
                start = None
        if "status" in ans:
            status, body = ans["status"], image
        elif start is not None and not ans.get("ignore_range"):
            status, body = 206, image[start:]
        elif ans.get("always_partial"):
            status, body = 206, image
        else:
            status, body = 200, image
        entry["call"] = self.call
        if ans.get("drop"):
            # No answer at all: the connection closes as a host gone away does.
            entry["drop"] = True
            http_log.log_entry(self, entry)
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        entry["status"] = status
        entry["range_start"] = start
        entry["no_length"] = bool(ans.get("no_length"))
        entry["bytes"] = len(body) if ans.get("cut_after") is None else min(len(body), int(ans["cut_after"]))
        http_log.log_entry(self, entry)
        self.close_connection = True
        if "status_line" in ans:
            self.wfile.write(ans["status_line"].encode("latin-1") + b"\r\n")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
        else:
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            if status == 206:
                first = start if start is not None else 0
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, len(image) - 1, len(image)))
            if not ans.get("no_length"):
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
        cut = ans.get("cut_after")
        if cut is not None:
            http_log.cut_answer(self, body, int(cut))
            return
        self.wfile.write(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file")
    ap.add_argument("--log", required=True)
    ap.add_argument("--scenario", default="")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--notices", action="store_true", help="every set-up answer turns event notices on")
    a = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.notices = a.notices
    srv.log_path = a.log
    srv.scenario_path = a.scenario
    srv.tls = bool(a.cert)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    port = srv.server_address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, a.port_file)
    print("READY %d" % port, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
