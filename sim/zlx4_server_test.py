#!/usr/bin/env python3
"""Self-test of the v4 fleet test server: its codec against byte vectors written by hand from the
protocol's tables, random round trips of every record and call, and the server itself over HTTPS
on loopback with a test CA (strict decoding, scripted answers and commands, the request log)."""
import gzip
import http.client
import json
import os
import random
import shutil
import ssl
import struct
import sys
import tempfile
import threading
import unittest
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zlx4_codec as codec  # noqa: E402
from e2e_common import make_test_ca  # noqa: E402
import zlx4_server  # noqa: E402


def hx(text):
    return bytes.fromhex(text.replace(" ", ""))


class ByteVectors(unittest.TestCase):
    def test_values(self):
        dt = {"year": 2024, "month": 3, "day": 5, "hour": 6, "minute": 7, "second": 8, "dst": 0,
              "gmt_offset": 540}
        cases = [
            (codec.DATETIME, dt, "E8 07 03 05 06 07 08 00 1C 02"),
            (codec.IDINFO, {}, "00 00 00 00 00 00 00 00"),
            ([("s", "string")], {"s": ""}, "01 00 00"),
            ([("s", "string")], {"s": "ab"}, "03 00 61 62 00"),
            ([("e", "enum")], {"e": 255}, "FF 00"),
            ([("b", "Bool")], {"b": 1}, "01"),
            (codec.SERVERCOMMAND, {"cmd": 13, "seq": 2, "data": 7, "arg": ""}, "0D 00 02 00 07 00 00 00 00 00 00 00"),
            ([("a", codec.array(codec.IMAGE))], {"a": []}, "00 00"),
            ([("b", "bin")], {"b": "0102"}, "02 00 00 00 01 02"),
        ]
        for fields, value, wire in cases:
            with self.subTest(wire=wire):
                self.assertEqual(hx(wire), codec.encode(fields, value))
                back = codec.decode(fields, hx(wire))
                self.assertEqual(hx(wire), codec.encode(fields, back))
        # Read back: FFFF is -1, a null string and an empty blob or array come back empty.
        self.assertEqual(-1, codec.decode([("e", "enum")], hx("FF FF"))["e"])
        self.assertEqual(255, codec.decode([("b", "Bool")], hx("FF"))["b"])
        cmd = codec.decode(codec.SERVERCOMMAND, hx("00 00 00 00 00 00 00 00 00 00 00 00"))
        self.assertEqual("", cmd["arg"])
        self.assertIsNone(codec.decode([("s", "string")], hx("00 00"))["s"])
        self.assertEqual([], codec.decode([("a", codec.array(codec.IMAGE))], hx("FF FF"))["a"])

    def test_sizes(self):
        fixed = {"ZLX_DATETIME": 10, "ZLX_GPS": 23, "ZLX_VEHICLE_STATUS": 9, "ZLX_RECORDER_STATUS": 5,
                 "ZLX_NETCONFIG": 14, "ZLX_GSENSOR": 6, "CMDDATA_ALARMOUTCTRL": 4,
                 "CMDDATA_MANUALBACKUP": 21, "CMDDATA_MANUALBACKUP2": 25, "CMDDATA_GOTOVIDEO": 14}
        for name, size in fixed.items():
            self.assertEqual(size, codec.fixed_size(codec.RECORDS[name]), name)
        ids = {"recorder_id": "DR-1", "vehicle_id": "V", "driver_id": None, "phone_number": ""}
        self.assertEqual(len(codec.encode(codec.IDINFO, ids)) + 47,
                         len(codec.encode(codec.COMMON, {"id": ids})))

    def test_refusals(self):
        bad = [
            ([("b", "bin")], struct.pack("<i", codec.BIN_MAX + 1), 0, "bad length"),
            ([("b", "bin")], struct.pack("<i", -1) + b"x", 0, "bad length"),
            ([("s", "string")], struct.pack("<h", -2) + b"xx", 0, "negative length"),
            ([("s", "string")], hx("03 00 61 62"), 2, "ends inside"),
            ([("s", "string")], hx("02 00 61 62"), 3, "without its NUL"),
            ([("b", "bin")], hx("05 00 00 00 01 02 03 04"), 4, "ends inside"),
        ]
        for fields, data, offset, what in bad:
            with self.subTest(data=data.hex()):
                with self.assertRaises(codec.DecodeError) as e:
                    codec.decode(fields, data)
                self.assertEqual(offset, e.exception.offset)
                self.assertIn(what, str(e.exception))
        # The largest blob is taken whole.
        big = struct.pack("<i", codec.BIN_MAX) + bytes(codec.BIN_MAX)
        self.assertEqual(codec.BIN_MAX * 2, len(codec.decode([("b", "bin")], big)["b"]))
        # Leftover bytes fail a whole-message decode with their offset.
        with self.assertRaises(codec.DecodeError) as e:
            codec.decode(codec.SERVERCOMMAND, bytes(12) + b"\1\2")
        self.assertEqual(12, e.exception.offset)

    def test_every_record_and_call_one_byte_short_fails(self):
        rnd = random.Random(3)
        shapes = list(codec.RECORDS.items())
        for path, (req, resp) in codec.CALLS.items():
            shapes += [(path + " request", req), (path + " response", resp)]
        for name, fields in shapes:
            wire = codec.encode(fields, random_value(rnd, fields))
            if not wire:
                continue
            with self.subTest(name=name):
                with self.assertRaises(codec.DecodeError):
                    codec.decode(fields, wire[:-1], whole=False)


def random_value(rnd, fields):
    out = {}
    for name, kind in fields:
        if isinstance(kind, list):
            out[name] = random_value(rnd, kind)
        elif isinstance(kind, tuple):
            out[name] = [random_value(rnd, kind[1]) for _ in range(rnd.randint(0, 3))]
        elif kind in ("byte", "Bool"):
            out[name] = rnd.randint(0, 255)
        elif kind in ("short", "enum"):
            out[name] = rnd.randint(-32768, 32767)
        elif kind == "int":
            out[name] = rnd.randint(-2 ** 31, 2 ** 31 - 1)
        elif kind == "int64":
            out[name] = rnd.randint(-2 ** 63, 2 ** 63 - 1)
        elif kind == "double":
            out[name] = rnd.uniform(-18000, 18000)
        elif kind == "string":
            out[name] = rnd.choice([None, "", "".join(chr(rnd.randint(1, 255)) for _ in range(rnd.randint(1, 40)))])
        elif kind == "bin":
            out[name] = bytes(rnd.randint(0, 255) for _ in range(rnd.randint(0, 300))).hex()
    return out


class RoundTrips(unittest.TestCase):
    def test_random_round_trips(self):
        rnd = random.Random(41)
        shapes = list(codec.RECORDS.values())
        for req, resp in codec.CALLS.values():
            shapes += [req, resp]
        for fields in shapes:
            for _ in range(25):
                value = random_value(rnd, fields)
                wire = codec.encode(fields, value)
                back = codec.decode(fields, wire)
                self.assertEqual(wire, codec.encode(fields, back))
                for name, kind in fields:
                    if kind in ("short", "int", "int64", "enum", "byte", "Bool", "double"):
                        self.assertEqual(value[name], back[name], name)

    def test_command_arguments(self):
        cases = [
            ({"cmd": "ALARMOUTCTRL", "seq": 4, "arg": {"mask": 3, "duration": 5}}, "03 00 05 00"),
            ({"cmd": 5, "arg": {"url": "u", "name": "n", "size": 9, "md5": None}},
             "02 00 75 00 02 00 6E 00 09 00 00 00 00 00"),
            ({"cmd": 1, "data": 2}, ""),
            ({"cmd": 8, "arg_hex": "010000"}, "01 00 00"),
        ]
        for cmd, arg in cases:
            with self.subTest(cmd=cmd):
                record = codec.command_record(cmd)
                self.assertEqual(hx(arg).hex(), record["arg"])
                wire = codec.encode(codec.SERVERCOMMAND, record)
                back = codec.decode(codec.SERVERCOMMAND, wire)
                if "arg" in cmd:
                    self.assertEqual(cmd["arg"], codec.decode_command_arg(back))
        self.assertEqual("UNKNOWN", codec.command_name(15))


class ServerOverHttps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zlx4_server_test_")
        d = cls.dir
        make_test_ca(d)
        cls.log = os.path.join(d, "requests.log")
        cls.scenario = os.path.join(d, "scenario.json")
        cls.srv = zlx4_server.make_server(cls.log, cls.scenario, os.path.join(d, "server.crt"),
                                          os.path.join(d, "server.key"))
        cls.port = cls.srv.server_address[1]
        threading.Thread(target=cls.srv.serve_forever, daemon=True).start()
        cls.ctx = ssl.create_default_context(cafile=os.path.join(d, "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        cls.srv.shutdown()
        cls.srv.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        open(self.log, "w").close()
        zlx4_server.Handler.counters.clear()
        zlx4_server.Handler.commands_sent = 0
        zlx4_server.Handler.phase = None
        zlx4_server.Handler.mdt2.clear()
        zlx4_server.Handler.gets.clear()

    def script(self, scenario):
        with open(self.scenario, "w") as f:
            json.dump(scenario, f)

    def post(self, path, body, ctype="application/zlx4; version=5.0", encoding=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
        headers = {"Content-Type": ctype, "User-Agent": "zlx_api/1.0", "Connection": "Keep-Alive"}
        if encoding:
            headers["Content-Encoding"] = encoding
        conn.request("POST", path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        hdrs = {k.lower(): v for k, v in r.getheaders()}
        conn.close()
        if hdrs.get("content-encoding") == "gzip":
            data = gzip.decompress(data)
        elif hdrs.get("content-encoding") == "deflate":
            data = zlib.decompress(data, -15)
        return r.status, hdrs, data

    def entries(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def common(self):
        return {"id": {"recorder_id": "DR-0001", "vehicle_id": "BUS 7", "driver_id": "Kim", "phone_number": ""},
                "datetime": {"year": 2024, "month": 3, "day": 5, "hour": 6, "minute": 7, "second": 8,
                             "gmt_offset": 540}}

    def test_file_download_whole_ranged_and_missing(self):
        image = bytes(range(256)) * 40
        path = os.path.join(self.dir, "image.img")
        with open(path, "wb") as f:
            f.write(image)
        self.script({"files": {"/fw/a.img": path}})
        cases = [("/fw/a.img", None, 200, image), ("/fw/a.img", "bytes=4096-", 206, image[4096:]),
                 ("/fw/a.img", "bytes=%d-" % len(image), 416, b""), ("/fw/other.img", None, 404, b"")]
        for where, rng, status, body in cases:
            with self.subTest(where=where, rng=rng):
                conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
                conn.request("GET", where, headers={"Range": rng} if rng else {})
                r = conn.getresponse()
                self.assertEqual((status, body), (r.status, r.read()))
                if status == 206:
                    self.assertEqual("bytes 4096-%d/%d" % (len(image) - 1, len(image)), r.getheader("Content-Range"))
                conn.close()
        self.assertEqual([(w, rng or "", st, len(b)) for w, rng, st, b in cases],
                         [(e["path"], e["range"], e["status"], e["sent"]) for e in self.entries()])

    def test_initialize_with_netconfig_and_queued_commands(self):
        self.script({"netconfig": {"live_track_interval": 30},
                     "LastDrvUploadTime": {"year": 2024, "month": 3, "day": 5},
                     "commands": [{"cmd": "UPDATENETCONFIG", "seq": 7, "arg": {"retry_count": 5}}]})
        req = {"common": self.common(), "info": {"model": 3, "fw_version": "4.1.0", "power_type": 3,
                                                 "camera_mask": 1}, "das_key": "k"}
        status, hdrs, data = self.post("/Initialize", codec.encode(codec.CALLS["/Initialize"][0], req))
        self.assertEqual(200, status)
        self.assertEqual("application/zlx4", hdrs["content-type"])
        resp = codec.decode(codec.CALLS["/Initialize"][1], data)
        self.assertEqual(30, resp["netconfig"]["live_track_interval"])
        self.assertEqual(2024, resp["LastDrvUploadTime"]["year"])
        self.assertEqual((13, 7), (resp["command"]["cmd"], resp["command"]["seq"]))
        self.assertEqual(5, codec.decode_command_arg(resp["command"])["retry_count"])
        # The queue is used up: the next answer carries no command.
        status, _, data = self.post("/LiveTrack3", codec.encode(codec.CALLS["/LiveTrack3"][0], {"recorder_id": "D"}))
        self.assertEqual(12, len(data))
        self.assertEqual(0, codec.decode(codec.SERVERCOMMAND, data)["cmd"])
        e = self.entries()
        self.assertNotIn("errors", e[0])
        self.assertEqual("DR-0001", e[0]["decoded"]["common"]["id"]["recorder_id"])
        self.assertEqual("k", e[0]["decoded"]["das_key"])
        self.assertEqual(13, e[0]["command_sent"]["cmd"])

    def test_strict_decoding_is_logged_with_offsets(self):
        self.script({})
        good = codec.encode(codec.CALLS["/LiveTrack3"][0], {"recorder_id": "D"})
        cases = [
            ("/LiveTrack3", good + b"\0\0", "2 trailing bytes", 4),
            ("/LiveTrack3", good[:-1], "ends inside", 2),
            ("/ServerCheck", b"\0", "1 trailing bytes", 0),
        ]
        for path, body, what, offset in cases:
            self.post(path, body)
        self.post("/Nowhere", b"")
        self.post("/ServerCheck", b"", ctype="text/plain")
        e = self.entries()
        for (path, body, what, offset), entry in zip(cases, e):
            self.assertIn(what, " ".join(entry["errors"]))
            self.assertEqual(offset, entry["error_offset"])
        self.assertEqual(["unknown path"], e[3]["errors"])
        self.assertIn("content type", e[4]["errors"][0])

    def test_a_new_phase_plays_its_answers_and_commands_from_the_first(self):
        body = codec.encode(codec.CALLS["/LiveTrack3"][0], {"recorder_id": "D"})
        cmd = {"cmd": "MAKEEVENT", "seq": 1, "data": 0}
        answers = {"*": [{"status": 503}, {}], "commands": [cmd]}
        self.script(dict(answers, phase="a"))
        self.assertEqual([503, 200, 200], [self.post("/LiveTrack3", body)[0] for _ in range(3)])
        self.script(dict(answers, phase="a"))  # rewritten, the same phase: the turns go on
        self.assertEqual(200, self.post("/LiveTrack3", body)[0])
        self.script(dict(answers, phase="b"))
        self.assertEqual([503, 200], [self.post("/LiveTrack3", body)[0] for _ in range(2)])
        sent = [e.get("command_sent") is not None for e in self.entries() if e["status"] == 200]
        self.assertEqual([True, False, False, True], sent)

    def test_download_without_length_and_a_cut_answer(self):
        image = bytes(range(256)) * 8
        path = os.path.join(self.dir, "image.img")
        with open(path, "wb") as f:
            f.write(image)
        self.script({"files": {"/fw/a.img": path}, "files_no_length": True,
                     "/ServerCheck": [{"extra_hex": "00" * 100, "cut_body": 10}]})
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
        conn.request("GET", "/fw/a.img")
        r = conn.getresponse()
        self.assertEqual((200, None, image), (r.status, r.getheader("Content-Length"), r.read()))
        conn.close()
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
        conn.request("POST", "/ServerCheck", body=b"", headers={"Content-Type": "application/zlx4",
                                                                  "User-Agent": "zlx_api/1.0"})
        r = conn.getresponse()
        self.assertEqual("100", r.getheader("Content-Length"))
        with self.assertRaises(http.client.IncompleteRead) as cut:
            r.read()
        self.assertEqual(10, len(cut.exception.partial))
        conn.close()
        self.assertEqual([(True, None), (None, 10)],
                         [(e.get("no_length"), e.get("cut_body")) for e in self.entries()])

    def test_image_host_troubles_and_answers_cut_by_share_or_never_sent(self):
        image = bytes(range(256)) * 64
        path = os.path.join(self.dir, "image.img")
        with open(path, "wb") as f:
            f.write(image)
        self.script({"files": {"/fw/a.img": path}, "files_ignore_range": True, "files_cut_first_gets": 1,
                     "files_cut_after": 5000, "/LiveTrack3": [{"cut_share": 0.5}, {"cut_share": 0.999}, {"hang": True}]})
        got = []
        for rng in ("bytes=100-", "bytes=5000-"):
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
            conn.request("GET", "/fw/a.img", headers={"Range": rng})
            r = conn.getresponse()
            try:
                got.append((r.status, r.read()))
            except http.client.IncompleteRead as e:
                got.append((r.status, e.partial))
            conn.close()
        # The first answer cut after 5000 bytes, the range ignored both times: 200 from byte 0.
        self.assertEqual([(200, image[:5000]), (200, image)], got)
        body = codec.encode(codec.CALLS["/LiveTrack3"][0], {"recorder_id": "D"})
        for want in (6, 11):
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
            conn.request("POST", "/LiveTrack3", body=body, headers={"Content-Type": "application/zlx4",
                                                                     "User-Agent": "zlx_api/1.0"})
            r = conn.getresponse()
            self.assertEqual("12", r.getheader("Content-Length"))
            with self.assertRaises(http.client.IncompleteRead) as cut:
                r.read()
            self.assertEqual(want, len(cut.exception.partial))
            conn.close()
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=1)
        conn.request("POST", "/LiveTrack3", body=body, headers={"Content-Type": "application/zlx4",
                                                                 "User-Agent": "zlx_api/1.0"})
        with self.assertRaises(OSError):
            conn.getresponse()
        conn.close()
        e = self.entries()
        self.assertEqual([5000, None], [x.get("cut_after") for x in e[:2]])
        self.assertEqual([6, 11, None], [x.get("cut_body") for x in e[2:]])
        self.assertTrue(e[4].get("hang"))

    def test_a_command_moment_from_now_and_an_encoding_only_claimed(self):
        self.script({"commands": [{"cmd": "GOTOVIDEO", "seq": 3, "arg": {"DateTime": {"ago": 3600}, "window": 10,
                                                                        "video_mask": 1, "reserved": 0}}],
                     "/LiveTrack3": [{"encoding_claim": "gzip"}]})
        body = codec.encode(codec.CALLS["/LiveTrack3"][0], {"recorder_id": "D"})
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
        conn.request("POST", "/LiveTrack3", body=body, headers={"Content-Type": "application/zlx4",
                                                                 "User-Agent": "zlx_api/1.0"})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        self.assertEqual("gzip", r.getheader("Content-Encoding"))
        arg = codec.decode_command_arg(codec.decode(codec.SERVERCOMMAND, data[:len(data)]))
        t = time.gmtime(time.time() - 3600)
        self.assertEqual((t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour),
                         tuple(arg["DateTime"][k] for k in ("year", "month", "day", "hour")))

    def test_scripted_answers(self):
        self.script({"/ServerCheck": [{}, {"status": 202}, {"extra_hex": "00"}],
                     "/LiveTrack3": [{"encoding": "gzip"}, {"encoding": "deflate", "content_type": "Application/ZLX4; x=1"},
                                     {"status": 406}, {"body_hex": "0000"}]})
        self.assertEqual((200, b""), self.post("/ServerCheck", b"")[::2])
        self.assertEqual(202, self.post("/ServerCheck", b"")[0])
        self.assertEqual(b"\0", self.post("/ServerCheck", b"")[2])
        body = codec.encode(codec.CALLS["/LiveTrack3"][0], {"recorder_id": "D"})
        for encoding in ("gzip", "deflate"):
            status, hdrs, data = self.post("/LiveTrack3", body)
            self.assertEqual(encoding, hdrs["content-encoding"])
            self.assertEqual(12, len(data))
        self.assertEqual("Application/ZLX4; x=1", hdrs["content-type"])
        self.assertEqual(406, self.post("/LiveTrack3", body)[0])
        self.assertEqual(b"\0\0", self.post("/LiveTrack3", body)[2])
        # A compressed request body is decoded before the record.
        self.post("/LiveTrack3", gzip.compress(body), encoding="gzip")
        self.assertEqual("D", self.entries()[-1]["decoded"]["recorder_id"])

    def test_nested_payloads(self):
        self.script({})
        frame = bytearray(117)
        struct.pack_into("<BII", frame, 8, 1, 117, 3)
        frame[36] = 1
        image = (bytes(frame) + b"abc").hex()
        bad = bytes(frame).hex()  # announces 3 data bytes, holds none
        self.post("/UploadSnapshot", codec.encode(codec.CALLS["/UploadSnapshot"][0],
                                                  {"common": self.common(), "cmdSeq": 65536,
                                                   "images": [{"image": image}, {"image": bad}]}))
        drive = gzip.compress(b"D" * 200).hex()
        self.post("/UploadDriveData", codec.encode(codec.CALLS["/UploadDriveData"][0],
                                                   {"common": self.common(), "file_name": "a.drv", "data": drive}))
        units = [(0, 0, 0, "0102"), (1, 0, 2, "03"), (3, 1, 3, "")]
        for seq, last, offset, data in units:
            self.post("/UploadMdt2", codec.encode(codec.CALLS["/UploadMdt2"][0],
                                                  {"common": self.common(), "cmdSeq": 9, "dataSeq": seq,
                                                   "lastMark": last, "offset": offset, "data": data}))
        e = self.entries()
        notes = e[0]["notes"]["images"]
        self.assertEqual((1, 3, 1), (notes[0]["type"], notes[0]["data_length"], notes[0]["channel"]))
        self.assertEqual(["image 1: data length 3, blob holds 0"], e[0]["errors"])
        self.assertEqual(200, e[1]["notes"]["data_size"])
        self.assertNotIn("errors", e[2])
        self.assertNotIn("errors", e[3])
        self.assertEqual(["unit 3 at offset 3, expected unit 2 at offset 3"], e[4]["errors"])
        self.assertEqual(3, e[4]["notes"]["mdt2_total"])


if __name__ == "__main__":
    unittest.main()
