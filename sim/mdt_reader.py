"""The end-to-end tests' own reader of the recorder's data files (.mdt), written from the format's
tables rather than with the recorder's code, so that a mistake in the recorder's writer cannot
hide; and the ffprobe check of a video stream pulled out of them."""

import json
import os
import struct
import subprocess

FILE_HEADER = 36
DATA_HEADER = 234
RECORD = 117
MDT_ID = 0xF2EF00AA
DATA_ID = 0xE2EF00AA
FRAME_ID = 0xE1EF00AA

# Record types of the frame record.
REC_VIDEO = 1
REC_AUDIO = 2
REC_GSENSOR = 4
REC_END = 5
REC_GYRO = 6


class MdtError(Exception):
    pass


class Frame:
    """One frame record of a data file with its payload."""
    __slots__ = ("rtype", "kind", "chan", "ftype", "w", "h", "time", "ms", "payload")

    def __init__(self, rtype, kind, chan, ftype, w, h, time, ms, payload):
        self.rtype, self.kind, self.chan, self.ftype = rtype, kind, chan, ftype
        self.w, self.h, self.time, self.ms, self.payload = w, h, time, ms, payload


def read_mdt(path, torn_ok=False, to_end=False):
    """The data header's front channel entry (width, height, bit rate, frame rate) and every frame
    record of the file, the end record included. A record cut short at the end (the file was cut
    while written) ends the list; with `torn_ok` so does the first record that is not one (a file
    open at a power cut keeps what reached the card, with holes where sectors did not). With
    `to_end` (and not `torn_ok`), bytes after the end record are an error: a recording ends at its
    end record."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < FILE_HEADER + DATA_HEADER:
        raise MdtError("%s: %d bytes, shorter than its headers" % (path, len(data)))
    ident, version = struct.unpack_from("<IB", data, 0)
    if ident != MDT_ID or version != 2 or data[22:25] != b"mdt":
        raise MdtError("%s: not a data file (%#x, %d, %r)" % (path, ident, version, data[22:25]))
    ident, = struct.unpack_from("<I", data, FILE_HEADER)
    if ident != DATA_ID:
        raise MdtError("%s: data header id %#x" % (path, ident))
    w0, h0, bps0, _one, _five, fps0 = struct.unpack_from("<HHIBBB", data, FILE_HEADER + 134)
    records = []
    pos = FILE_HEADER + DATA_HEADER
    while pos + RECORD <= len(data):
        sid, ver, rtype, off, length, t = struct.unpack_from("<IB3xBIII", data, pos)
        if (sid != FRAME_ID or ver != 4 or off != pos + RECORD) and torn_ok:
            break
        if sid != FRAME_ID or ver != 4:
            raise MdtError("%s: bad record at %d (%#x, %d)" % (path, pos, sid, ver))
        if off != pos + RECORD:
            raise MdtError("%s: record at %d points its payload to %d" % (path, pos, off))
        ms, = struct.unpack_from("<H", data, pos + 25)
        kind, chan, ftype, w, h = struct.unpack_from("<BBBHH", data, pos + 35)
        if off + length > len(data):
            break
        records.append(Frame(rtype, kind, chan, ftype, w, h, t, ms, data[off:off + length]))
        if rtype == REC_END:
            if to_end and not torn_ok and off + length != len(data):
                raise MdtError("%s: %d bytes after its end record at %d" % (path, len(data) - off - length, pos))
            break
        pos = off + length
    return (w0, h0, bps0, fps0), records


def probe_h264(ffprobe, payloads, path):
    """Writes the H.264 payloads to PATH as one stream and has ffprobe count its frames; returns
    ffprobe's stream entry (codec_name, width, height, nb_read_frames, r_frame_rate)."""
    with open(path, "wb") as f:
        for p in payloads:
            f.write(p)
    probe = subprocess.run([ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames,r_frame_rate", "-of", "json", path],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        raise MdtError("ffprobe on %s: %s" % (os.path.basename(path), probe.stderr.strip()))
    return json.loads(probe.stdout)["streams"][0]


# System and error log files (log/system.log, log/error.log): a 64-byte header, then a ring of
# 64-byte records, each starting with its magic and carrying its index, type and time.
LOG_HEADER_MAGIC = 0xFEFEFEFE
LOG_RECORD_MAGIC = 0x4343434B
LOG_SLOT = 64


def read_log_records(path, strict=False):
    """The records of a system or error log file as (index, type, time), in file order; raises
    MdtError when the header is not a log header, and with STRICT when a slot of the ring is
    neither a record nor never written (all zero)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < LOG_SLOT or struct.unpack_from("<I", data, 0)[0] != LOG_HEADER_MAGIC:
        raise MdtError("%s: no log header" % path)
    out = []
    for pos in range(LOG_SLOT, len(data) - LOG_SLOT + 1, LOG_SLOT):
        magic, index, rtype, t = struct.unpack_from("<IIII", data, pos)
        if magic == LOG_RECORD_MAGIC:
            out.append((index, rtype, t))
        elif strict and data[pos:pos + LOG_SLOT] != bytes(LOG_SLOT):
            raise MdtError("%s: slot at %d is no record (%#x)" % (path, pos, magic))
    return out


# Driving files (.drv): a 36-byte file header, a 143-byte driving header, then records of 127
# bytes (ids E5EF00AA / E5EF01AA) or of a 96-byte head plus its extra length (u16 at 82; ids
# E5EF02AA / E5EF03AA); every record has its time (u32) at 8.
DRV_FILE_ID = 0xE4EF00AA
DRV_HEADER_ID = 0xE6EF00AA
DRV_FRAME_IDS = (0xE5EF00AA, 0xE5EF01AA)
DRV_FRAME_EX_IDS = (0xE5EF02AA, 0xE5EF03AA)


def read_drv_times(path):
    """The record times of a driving file, in order; a record cut short at the end ends the list."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 179 or struct.unpack_from("<I", data, 0)[0] != DRV_FILE_ID or \
            struct.unpack_from("<I", data, 36)[0] != DRV_HEADER_ID:
        raise MdtError("%s: not a driving file" % path)
    times = []
    pos = 179
    while pos + 12 <= len(data):
        ident, = struct.unpack_from("<I", data, pos)
        if ident in DRV_FRAME_IDS:
            size = 127
        elif ident in DRV_FRAME_EX_IDS and pos + 96 <= len(data):
            size = 96 + struct.unpack_from("<H", data, pos + 82)[0]
        else:
            if ident in DRV_FRAME_EX_IDS:
                break
            raise MdtError("%s: bad record id %#x at %d" % (path, ident, pos))
        if pos + size > len(data):
            break
        times.append(struct.unpack_from("<I", data, pos + 8)[0])
        pos += size
    return times
