#!/usr/bin/env python3
"""Version 4 fleet test server: decodes every call strictly with its own codec (zlx4_codec.py)
and answers from a scenario.

    zlx4_server.py --log L [--scenario S] [--cert C --key K] [--port-file F]

Binds 127.0.0.1 on a free port and prints "READY <port>" (and writes the port to F). With --cert
and --key it speaks HTTPS (HTTP/1.1 only). Each request becomes one JSON line in L:
  path, headers (lower-case names), "raw_size", "body_hex" (after Content-Encoding), "decoded"
  (the request record), "cut": true (the client went away before its body was whole: not decoded,
  not answered), "errors" (decoding failures with their offset, leftover bytes, a wrong
  content type or user agent), "notes" (what the nested payloads hold: the gunzipped drive data,
  the frame records of images, the order of UploadMdt2 units), "status" and "response_hex" (what
  was answered), and "command_sent" (the server command handed out, if any).

The scenario (JSON, re-read on every request):
  "<path>" or "*": a list of answers used in turn (the last one repeats), each with optional
      "status" (default 200), "content_type" (default "application/zlx4"; "" sends none),
      "encoding" ("gzip" | "deflate": raw deflate), "response" (members of the response record
      over the defaults), "command" (this answer's server command), "no_command": true (the
      queue is not consulted), "body_hex" (raw body in place of the record), "extra_hex" (bytes
      appended), "delay" (seconds before answering), "drop": true (closes without an answer; logged as
      "dropped"), "cut_body": n (the length announced in full, the connection closed after n bytes
      of the body: a link lost mid-answer; logged as "cut_body"), "cut_share": f (the same after
      that share, 0 to 1, of the body's length, at least one byte short of it; logged as the
      "cut_body" it came to), "hang": true (read and never answered; logged "hang"),
      "encoding_claim": "gzip" (the header names it, the body goes as it is).
  "commands": server commands handed out in order, one per 200 answer that carries a command
      member, each {"cmd": value or name, "seq", "data", "arg": {argument record} | "arg_hex"};
      a date-time of the argument may be {"ago": seconds}: that long before it is handed out.
  "netconfig", "LastDrvUploadTime": the defaults of the Initialize answer.
  "phase" (any text): whenever it changes, every path's answers and the commands play from their
      first again, so a scenario rewritten during a run is played as written.
  "files": {"<path>": host file} served to GET (a firmware image), with "Range: bytes=N-" answered
      206 from byte N; every GET is logged too (method "GET", path, "range", "status", "sent").
  "files_no_length": true: those answers carry no Content-Length (the body ends when the
      connection closes), as a host that streams the image does.
  "files_ignore_range": true: a ranged GET is answered 200 with the whole image.
  "files_cut_first_gets": N, "files_cut_after": n: the first N GETs of a path (counted within the
      phase) close after n bytes of their body, the length announced in full (logged "cut_after").
"""
import argparse
import gzip
import http.server
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_log  # noqa: E402
import zlx4_codec as codec  # noqa: E402

CONTENT_TYPE = "application/zlx4"
FRAME_RECORD = 117
DEFAULT_NETCONFIG = {"live_track_interval": 60, "network_timeout": 180, "retry_count": 3,
                     "health_interval": 3, "health_retry_interval": 600, "drv_interval": 300,
                     "reserved": 0}
DEFAULT_DATETIME = {"year": 1970, "month": 1, "day": 1, "hour": 0, "minute": 0, "second": 0,
                    "dst": 0, "gmt_offset": 0}


def image_notes(images):
    """The frame record of each image blob: the 117-byte record and its data."""
    out = []
    for i, item in enumerate(images or []):
        raw = bytes.fromhex(item.get("image") or "")
        if len(raw) < FRAME_RECORD:
            out.append({"index": i, "error": "image of %d bytes, shorter than its frame record" % len(raw)})
            continue
        offset, length = struct.unpack_from("<II", raw, 9)
        note = {"index": i, "type": raw[8], "data_offset": offset, "data_length": length,
                "time": struct.unpack_from("<I", raw, 17)[0], "channel": raw[36], "frame_type": raw[37],
                "size": len(raw)}
        if offset != FRAME_RECORD:
            note["error"] = "data offset %d, not %d" % (offset, FRAME_RECORD)
        elif length != len(raw) - FRAME_RECORD:
            note["error"] = "data length %d, blob holds %d" % (length, len(raw) - FRAME_RECORD)
        out.append(note)
    return out


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up (time-out, abort, failed handshake) is part of the tests.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def with_moments(cmd):
    """CMD with each date-time of its argument given as {"ago": seconds} filled in from now (UTC):
    a scenario written before the run names a moment in it."""
    def fill(v):
        if isinstance(v, dict) and set(v) == {"ago"}:
            t = time.gmtime(time.time() - float(v["ago"]))
            return dict(DEFAULT_DATETIME, year=t.tm_year, month=t.tm_mon, day=t.tm_mday, hour=t.tm_hour,
                        minute=t.tm_min, second=t.tm_sec)
        if isinstance(v, dict):
            return {k: fill(x) for k, x in v.items()}
        return v
    return fill(cmd)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    counters = {}
    commands_sent = 0
    phase = None
    mdt2 = {}  # cmdSeq -> (next dataSeq, next offset)
    gets = {}  # (phase, path) -> GETs of it so far

    def log_message(self, fmt, *args):
        pass

    def scenario(self):
        try:
            with open(self.server.scenario_path) as f:
                scenario = json.load(f)
        except (OSError, ValueError, TypeError):
            return {}
        with Handler.lock:
            if "phase" in scenario and scenario["phase"] != Handler.phase:
                # A new phase plays its answer lists and its commands from their first.
                Handler.phase = scenario["phase"]
                Handler.counters.clear()
                Handler.commands_sent = 0
        return scenario

    def answer_for(self, scenario, path):
        answers = scenario.get(path) or scenario.get("*") or [{}]
        with Handler.lock:
            n = Handler.counters.get(path, 0)
            Handler.counters[path] = n + 1
        return answers[min(n, len(answers) - 1)]

    def next_command(self, scenario):
        with Handler.lock:
            queue = scenario.get("commands") or []
            if Handler.commands_sent >= len(queue):
                return None
            Handler.commands_sent += 1
            return with_moments(queue[Handler.commands_sent - 1])

    def notes_for(self, path, decoded, errors):
        notes = {}
        if path == "/UploadDriveData":
            data = bytes.fromhex(decoded.get("data") or "")
            try:
                plain = gzip.decompress(data)
                notes["data_size"] = len(plain)
                notes["data_head_hex"] = plain[:36].hex()
            except (OSError, EOFError, zlib.error) as e:
                errors.append("drive data is not a gzip stream: %s" % e)
        if "images" in decoded:
            notes["images"] = image_notes(decoded["images"])
            errors.extend("image %d: %s" % (n["index"], n["error"]) for n in notes["images"] if "error" in n)
        if path == "/UploadMdt2":
            seq = decoded["cmdSeq"]
            with Handler.lock:
                want_index, want_offset = Handler.mdt2.get(seq, (0, 0))
                size = len(decoded.get("data") or "") // 2
                # A first unit refused or stopped by a command is followed by an empty last unit
                # 0: the transfer ended.
                ended = (want_index == 1 and decoded["dataSeq"] == 0 and decoded["lastMark"]
                         and decoded["offset"] == 0 and size == 0)
                if ended:
                    want_index, want_offset = 0, 0
                if decoded["dataSeq"] != want_index or decoded["offset"] != want_offset:
                    errors.append("unit %d at offset %d, expected unit %d at offset %d" % (
                        decoded["dataSeq"], decoded["offset"], want_index, want_offset))
                Handler.mdt2[seq] = (decoded["dataSeq"] + 1, decoded["offset"] + size)
                if decoded["lastMark"]:
                    notes["mdt2_total"] = decoded["offset"] + size
                    Handler.mdt2.pop(seq, None)
        if path == "/CommandComplete":
            notes["cmd_name"] = codec.command_name(decoded["cmd"])
            notes["result_name"] = codec.CMD_RESULTS.get(decoded["result"], "UNKNOWN")
        return notes

    def do_GET(self):
        files = self.scenario().get("files") or {}
        entry = {"path": self.path, "method": "GET", "at": time.time(),
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        data = None
        if self.path in files:
            try:
                with open(files[self.path], "rb") as f:
                    data = f.read()
            except OSError:
                data = None
        status, start = (404, 0) if data is None else (200, 0)
        rng = self.headers.get("Range") or ""
        entry["range"] = rng
        scenario = self.scenario()
        # The image host's own troubles, each GET of the path counted (within the phase).
        with Handler.lock:
            key = (scenario.get("phase"), self.path)
            Handler.gets[key] = Handler.gets.get(key, 0) + 1
            nth = Handler.gets[key]
        cut = None
        if data is not None and nth <= int(scenario.get("files_cut_first_gets", 0) or 0):
            cut = int(scenario.get("files_cut_after", 0) or 0)
        if data is not None and scenario.get("files_ignore_range"):
            rng = ""  # 200 and the whole image, whatever the range asked
        if data is not None and rng:
            m = re.fullmatch(r"bytes=(\d+)-", rng.strip())
            if m and int(m.group(1)) < len(data):
                status, start = 206, int(m.group(1))
            else:
                status = 416
        body = data[start:] if status in (200, 206) else b""
        entry["status"] = status
        entry["sent"] = len(body) if cut is None else min(cut, len(body))
        if cut is not None:
            entry["cut_after"] = cut
        no_length = bool(scenario.get("files_no_length"))
        if no_length:
            entry["no_length"] = True
        http_log.log_entry(self, entry)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if cut is not None:
            http_log.cut_answer(self, body, cut)
            return
        self.wfile.write(body)

    def do_POST(self):
        raw, cut = http_log.read_body(self)
        path = self.path
        # "at": when the request came (the random runs match queued work to its arrival in time).
        entry = {"path": path, "method": "POST", "at": time.time(),
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "raw_size": len(raw)}
        if cut:
            http_log.log_cut(self, entry)
            return
        errors = []
        ctype = self.headers.get("Content-Type") or ""
        if not ctype.lower().startswith(CONTENT_TYPE):
            errors.append("content type %r" % ctype)
        if self.headers.get("User-Agent") != "zlx_api/1.0":
            errors.append("user agent %r" % self.headers.get("User-Agent"))
        body = raw
        encoding = (self.headers.get("Content-Encoding") or "").lower()
        try:
            if encoding == "gzip":
                body = gzip.decompress(raw)
            elif encoding == "deflate":
                body = zlib.decompress(raw, -15)
            elif encoding:
                raise ValueError("unknown encoding " + encoding)
        except (OSError, EOFError, ValueError, zlib.error) as e:
            errors.append("body does not decompress: %s" % e)
            body = None
        call = codec.CALLS.get(path)
        if call is None:
            errors.append("unknown path")
        elif body is not None:
            entry["body_hex"] = body.hex()
            try:
                entry["decoded"] = codec.decode(call[0], body)
                entry["notes"] = self.notes_for(path, entry["decoded"], errors)
            except codec.DecodeError as e:
                errors.append(str(e))
                entry["error_offset"] = e.offset
        if errors:
            entry["errors"] = errors

        scenario = self.scenario()
        ans = self.answer_for(scenario, path)
        status = ans.get("status", 200)
        if "body_hex" in ans:
            out = bytes.fromhex(ans["body_hex"])
        elif call is not None and status == 200:
            resp = {}
            fields = call[1]
            if any(name == "command" for name, _ in fields):
                cmd = ans.get("command")
                if cmd is None and not ans.get("no_command"):
                    cmd = self.next_command(scenario)
                if cmd is not None:
                    resp["command"] = codec.command_record(cmd)
                    entry["command_sent"] = resp["command"]
            if path == "/Initialize":
                resp["netconfig"] = dict(DEFAULT_NETCONFIG, **scenario.get("netconfig", {}))
                resp["LastDrvUploadTime"] = dict(DEFAULT_DATETIME, **scenario.get("LastDrvUploadTime", {}))
            resp.update(ans.get("response", {}))
            out = codec.encode(fields, resp)
        else:
            out = b""
        out += bytes.fromhex(ans.get("extra_hex", ""))
        entry["status"] = status
        entry["response_hex"] = out.hex()
        if ans.get("drop"):
            entry["dropped"] = True
        out = http_log.encoded(ans, out)
        if http_log.cut_at(ans, len(out)) is not None:
            entry["cut_body"] = http_log.cut_at(ans, len(out))
        if ans.get("hang"):
            entry["hang"] = True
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
        self.send_response(status)
        content_type = ans.get("content_type", CONTENT_TYPE)
        if content_type:
            self.send_header("Content-Type", content_type)
        if ans.get("encoding") or ans.get("encoding_claim"):
            self.send_header("Content-Encoding", ans.get("encoding") or ans["encoding_claim"])
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        http_log.send_body(self, out, ans)


def make_server(log_path, scenario_path="", cert=None, key=None):
    srv = Server(("127.0.0.1", 0), Handler)
    srv.log_path = log_path
    srv.scenario_path = scenario_path
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["http/1.1"])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    return srv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file")
    ap.add_argument("--log", required=True)
    ap.add_argument("--scenario", default="")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    srv = make_server(a.log, a.scenario, a.cert, a.key)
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
