#!/usr/bin/python3
"""Reference model of the driving-feature algorithm, compared with the C++ on random streams.

The C++ works in passes over rings: each pass m of a second closes windows of the second
before. This model works the other way round, on whole segments: a segment is a run of
contiguous seconds starting at a restart second; every series is indexed by the sample it is
centred on, and a block is the statistics of the series over the centres of one second, with the
edge rules written as clipped or padded windows. It shares nothing with the C++ but the rules.

Usage: gsnr_alg_reference.py <driver> [seeds]   (standard library only)
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

BYTES = {0: 127, 1: 600, 2: 1200, 10: 50, 11: 6, 20: 280, 21: 60,
         257: 94, 258: 620, 259: 1200, 260: 70, 261: 380, 262: 600}
RAW = {1: False, 2: True, 259: True, 262: False}       # kind -> carries gyro
FEATURE = [10, 11, 20, 21, 257, 258, 260, 261]
PADDED = {257, 258, 260, 261}       # edges from neighbour samples, always five terms
WITH_GYRO = {257, 258}


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def tdiv(a, b):
    """Integer division truncating toward zero (Python's // floors)."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def low16(v):
    return struct.pack('<H', v & 0xFFFF)


def stats(values):
    """mean, min, max, sd of a window as the recorder's 32-bit arithmetic gives them."""
    n = len(values)
    hi, lo = -2000, 2000
    for v in values:
        if v > hi:
            hi = v
        if v < lo:
            lo = v
    mean = tdiv(wrap32(sum(values)), n)
    sumsq = wrap32(sum(v * v for v in values))
    op = wrap32(tdiv(sumsq, n) - wrap32(mean * mean))
    sd = int(math.sqrt(op)) if op >= 0 else 0
    return mean, lo, hi, sd


class Segment:
    """Contiguous seconds from a restart second on, with the neighbours known at its start."""

    def __init__(self, before_g, before_gyro):
        self.g = [[], [], []]
        self.gyro = [[], [], []]
        self.before = (before_g, before_gyro)

    def add(self, g, gyro):
        for i in range(100):
            for a in range(3):
                self.g[a].append(g[i][a])
                self.gyro[a].append(gyro[i][a])

    def seconds(self):
        return len(self.g[0]) // 100


class Series:
    """Moving averages of one axis by centre, with the segment's edge rule."""

    def __init__(self, samples, padded, before, after):
        self.s = samples
        self.n = len(samples)
        self.padded = padded
        if padded:
            self.ext = [before[0], before[1]] + samples + [after[0], after[1]]

    def avg(self, c):
        if self.padded:
            return tdiv(sum(self.ext[c:c + 5]), 5)
        lo, hi = max(0, c - 2), min(self.n - 1, c + 2)
        return tdiv(sum(self.s[lo:hi + 1]), hi - lo + 1)


def one_second_block(kind, seg, j, after_g, after_gyro, end_of_stream):
    """Block of second j of the segment for kinds 10, 257, 260 (and kind 11's peaks)."""
    n = (j + 1) * 100 if end_of_stream else seg.seconds() * 100
    padded = kind in PADDED
    ax = [Series(seg.g[a][:n], padded, [seg.before[0][0][a], seg.before[0][1][a]],
                 [after_g[0][a], after_g[1][a]]) for a in range(3)]
    centres = range(100 * j, 100 * j + 100)
    avg = [{c: ax[a].avg(c) for c in range(0, 100 * j + 102) if c < n} for a in range(3)]
    jerk = {c: avg[0][c] - avg[0][c - 1] for c in range(1, min(n, 100 * j + 102))}
    last = max(jerk)

    def smooth_jerk(d):
        lo, hi = max(1, d - 2), min(last, d + 2)
        return tdiv(sum(jerk[c] for c in range(lo, hi + 1)), hi - lo + 1)

    tenth = [seg.g[a][:n:10] for a in range(3)]
    k_last = len(tenth[0]) - 1

    def ten_avg(a, c):
        lo, hi = max(0, c - 1), min(k_last, c + 1)
        return tdiv(sum(tenth[a][lo:hi + 1]), hi - lo + 1)

    tcent = range(10 * j, 10 * j + 10)
    e = [{c: ten_avg(a, c) for c in range(max(0, 10 * j - 1), 10 * j + 10)} for a in range(3)]
    jerk10 = [e[0][c] - e[0][c - 1] for c in tcent if c >= 1]
    a1 = [stats([avg[a][c] for c in centres]) for a in range(3)]
    js = stats([smooth_jerk(d) for d in centres if d >= 1])
    a2 = [stats([e[a][c] for c in tcent]) for a in range(3)]
    j10 = stats(jerk10)
    first = [seg.g[a][100 * j] for a in range(3)]
    if kind == 10:
        vals = [a1[0][0], a1[0][1], a1[0][2], *js, a1[1][0], a1[1][1], a1[1][2], a1[2][0],
                a2[0][0], a2[0][1], a2[0][2], *j10, a2[1][0], a2[1][1], a2[1][2], a2[2][0], *first]
    else:
        vals = [*a1[0], *js, *a1[1], *a1[2], *a2[0], *j10, *a2[1], *a2[2], *first]
        if kind == 257:
            gx = [Series(seg.gyro[a][:n], True, [seg.before[1][0][a], seg.before[1][1][a]],
                         [after_gyro[0][a], after_gyro[1][a]]) for a in range(3)]
            for a in range(3):
                vals += list(stats([gx[a].avg(c) for c in centres]))
    return b''.join(low16(v) for v in vals)


def peak(values):
    p = 0
    for v in values:
        if abs(v) > abs(p):
            p = v
    return p


def peak_block(kind, seg, j, end_of_stream):
    n = (j + 1) * 100 if end_of_stream else seg.seconds() * 100
    ax = [Series(seg.g[a][:n], False, None, None) for a in range(3)]
    if kind == 11:
        groups = [range(100 * j, 100 * j + 100)]
    else:
        groups = [range(100 * j + 10 * r, 100 * j + 10 * r + 10) for r in range(10)]
    out = b''
    for cs in groups:
        for a in range(3):
            out += low16(peak([ax[a].avg(c) for c in cs]))
    return out


def ten_row_block(kind, seg, j, after_g, after_gyro, end_of_stream):
    n = (j + 1) * 100 if end_of_stream else seg.seconds() * 100
    padded = kind in PADDED
    ax = [Series(seg.g[a][:n], padded, [seg.before[0][0][a], seg.before[0][1][a]],
                 [after_g[0][a], after_g[1][a]]) for a in range(3)]
    gx = [Series(seg.gyro[a][:n], padded, [seg.before[1][0][a], seg.before[1][1][a]],
                 [after_gyro[0][a], after_gyro[1][a]]) for a in range(3)]
    rows, grows = b'', b''
    for r in range(10):
        cs = range(100 * j + 10 * r, 100 * j + 10 * r + 10)
        avg = [[ax[a].avg(c) for c in cs] for a in range(3)]
        jerks = [ax[0].avg(c) - ax[0].avg(c - 1) for c in cs if c >= 1]
        st = [stats(v) for v in avg]
        jk = stats(jerks)
        raw = [seg.g[a][100 * j + 10 * r] for a in range(3)]
        if kind == 20:
            vals = [st[0][0], st[0][1], st[0][2], *jk, st[1][0], st[1][1], st[1][2], st[2][0], *raw]
        else:
            vals = [*st[0], *jk, *st[1], *st[2], *raw]
        rows += b''.join(low16(v) for v in vals)
        if kind == 258:
            for a in range(3):
                grows += b''.join(low16(v) for v in stats([gx[a].avg(c) for c in cs]))
    return rows + grows


class Model:
    def __init__(self):
        self.clear()

    def clear(self):
        self.ready = False
        self.kind = 0
        self.last = 0
        self.held = None
        self.seg = None
        zero = [(0, 0, 0), (0, 0, 0)]
        self.before_g, self.before_gyro, self.after_g, self.after_gyro = zero, zero, zero, zero

    def init(self, seconds, kind):
        self.clear()
        self.kind = kind
        if kind not in BYTES:
            return 0
        self.ready = True
        return wrap32(seconds * BYTES[kind])

    def user(self, typ, data):
        def two(b):
            return [struct.unpack_from('<hhh', b, 6 * i) for i in range(2)]
        if typ == 3:
            self.before_g = two(data)
        elif typ == 4:
            self.after_g = two(data)
        elif typ == 5:
            self.before_g, self.before_gyro = two(data), two(data[12:])
        elif typ == 6:
            self.after_g, self.after_gyro = two(data), two(data[12:])

    def block(self, j, end):
        k, seg = self.kind, self.seg
        if k in (11, 21):
            return peak_block(k, seg, j, end)
        if k in (10, 257, 260):
            return one_second_block(k, seg, j, self.after_g, self.after_gyro, end)
        return ten_row_block(k, seg, j, self.after_g, self.after_gyro, end)

    def head_out(self, head):
        return head[:80] + struct.pack('<HH', self.kind & 0xFFFF, BYTES[self.kind]) + head[84:]

    def calc(self, room, head, g, gyro):
        if not self.ready:
            return b''
        k = self.kind
        if k == 0:
            if room < 127:
                return b''
            return (struct.pack('<IB3x', 0xE5EF00AA, 2) + head[8:63] + bytes(54) + b'\x01' + head[71:80])
        if k in RAW:
            if room < 96 + BYTES[k]:
                return b''
            out = self.head_out(head) + pack_samples(g)
            return out + pack_samples(gyro) if RAW[k] else out
        if room < 96 + BYTES[k]:
            return b''
        t = struct.unpack_from('<I', head, 8)[0]
        continuing = self.last != 0 and (t - self.last) & 0xFFFFFFFF == 1
        self.last = t
        if not continuing:
            self.seg = Segment(self.before_g, self.before_gyro)
            self.seg.add(g, gyro)
            self.held = head
            return b''
        self.seg.add(g, gyro)
        out = self.head_out(self.held) + self.block(self.seg.seconds() - 2, False)
        self.held = head
        return out

    def flush(self, room):
        if not self.ready or self.last == 0 or self.kind not in FEATURE:
            return b''
        if room < 96 + BYTES[self.kind]:
            return b''
        return self.head_out(self.held) + self.block(self.seg.seconds() - 1, True)


def pack_samples(samples):
    return b''.join(struct.pack('<hhh', *s) for s in samples)


# ---- random scenarios ---------------------------------------------------------------------

def gen_second(rng, style):
    if style == 'zero':
        return [(0, 0, 0)] * 100
    if style == 'const':
        c = tuple(rng.randint(-3000, 3000) for _ in range(3))
        return [c] * 100
    if style == 'step':
        a = tuple(rng.randint(-100, 100) for _ in range(3))
        b = tuple(rng.randint(-100, 100) for _ in range(3))
        cut = rng.randint(0, 99)
        return [a if i < cut else b for i in range(100)]
    if style == 'wave':
        amp = rng.randint(10, 2500)
        ph = rng.random() * 6.28
        return [tuple(int(amp * math.sin(ph + 0.13 * i + a)) for a in range(3)) for i in range(100)]
    lim = {'small': 60, 'mid': 2600, 'full': 32767, 'big': 20000}[style]
    lo = lim if style != 'big' else 15000
    if style == 'big':
        return [tuple(rng.choice((-1, 1)) * rng.randint(lo, lim) for _ in range(3)) for _ in range(100)]
    return [tuple(rng.randint(-lim, lim) for _ in range(3)) for _ in range(100)]


STYLES = ['zero', 'const', 'step', 'wave', 'small', 'mid', 'full', 'big']


def rand_neighbours(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n)) if rng.random() < 0.3 else b''.join(
        struct.pack('<h', rng.randint(-3000, 3000)) for _ in range(n // 2))


def scenario(rng, kind):
    """A list of (command line, model call) pairs."""
    ops = []
    seconds = rng.choice([60, 1, 0, -3, 100000000])
    ops.append(('init %d %d' % (seconds, kind), ('init', seconds, kind)))
    if rng.random() < 0.6:
        typ = rng.choice([3, 5])
        data = rand_neighbours(rng, 24)
        ops.append(('user %d %s' % (typ, data.hex()), ('user', typ, data)))
    t = rng.choice([1000, 1, 0xFFFFFFF0, 1700000000])
    need = 96 + BYTES.get(kind, 0)
    style = rng.choice(STYLES)
    for _ in range(rng.randint(1, 14)):
        r = rng.random()
        if r < 0.75:
            t = (t + 1) & 0xFFFFFFFF
        elif r < 0.83:
            t = (t + rng.randint(2, 5)) & 0xFFFFFFFF
        elif r < 0.88:
            pass                                   # the same second again
        elif r < 0.92:
            t = (t - rng.randint(1, 3)) & 0xFFFFFFFF
        elif r < 0.95:
            t = 0
        else:
            t = 0xFFFFFFFF
        if rng.random() < 0.25:
            style = rng.choice(STYLES)
        g = gen_second(rng, style)
        want_gyro = kind in (2, 257, 258, 259)
        gyro = gen_second(rng, rng.choice(STYLES)) if want_gyro and rng.random() < 0.85 else None
        head = bytearray(rng.getrandbits(8) for _ in range(96))
        struct.pack_into('<I', head, 8, t)
        head = bytes(head)
        rr = rng.random()
        room = need + rng.randint(0, 40) if rr < 0.85 else rng.choice([need, need - 1, 0, -5, 127, 126])
        gyro_hex = pack_samples(gyro).hex() if gyro else '-'
        ops.append(('calc %d %s %s %s' % (room, head.hex(), pack_samples(g).hex(), gyro_hex),
                    ('calc', room, head, g, gyro or [(0, 0, 0)] * 100)))
        if rng.random() < 0.15:
            typ = rng.choice([3, 4, 5, 6, 7, 0])
            data = rand_neighbours(rng, 24)
            ops.append(('user %d %s' % (typ, data.hex()), ('user', typ, data)))
    if rng.random() < 0.7:
        typ = rng.choice([4, 6])
        data = rand_neighbours(rng, 24)
        ops.append(('user %d %s' % (typ, data.hex()), ('user', typ, data)))
    if rng.random() < 0.3:
        ops.append(('flush %d' % (need - 1), ('flush', need - 1)))
    room = need + rng.randint(0, 8)
    ops.append(('flush %d' % room, ('flush', room)))
    ops.append(('clear', ('clear',)))
    ops.append(('flush %d' % room, ('flush', room)))
    return ops


def expected(model, call):
    op = call[0]
    if op == 'init':
        return 'init %d' % model.init(call[1], call[2])
    if op == 'user':
        model.user(call[1], call[2])
        return 'user'
    if op == 'clear':
        model.clear()
        return 'clear'
    out = model.calc(*call[1:]) if op == 'calc' else model.flush(call[1])
    return '%s %d %s' % (op, len(out), out.hex())


def describe(cmd, want, got):
    w, g = want.split(' '), got.split(' ')
    msg = ['command: %s' % cmd[:60], 'model : %s' % want[:200], 'c++   : %s' % got[:200]]
    if len(w) == 3 and len(g) == 3 and w[1] == g[1]:
        wb, gb = bytes.fromhex(w[2]), bytes.fromhex(g[2])
        for i in range(len(wb)):
            if wb[i] != gb[i]:
                pos = (i - 96) // 2 if i >= 96 else None
                msg.append('first difference at byte %d (block value %s): model %s c++ %s' % (
                    i, pos, struct.unpack_from('<h', wb, i & ~1)[0], struct.unpack_from('<h', gb, i & ~1)[0]))
                break
    return '\n'.join(msg)


def main():
    driver = sys.argv[1]
    seeds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    kinds = FEATURE + [0, 1, 2, 259, 262, 3, 7]
    failures = 0
    emitted = {}
    for seed in range(seeds):
        rng = random.Random(seed)
        ops = []
        for kind in kinds:
            for _ in range(2):
                ops += scenario(rng, kind)
        script = '\n'.join(cmd for cmd, _ in ops) + '\n'
        with tempfile.TemporaryDirectory() as root:
            res = subprocess.run([driver], input=script, capture_output=True, text=True, check=False,
                                 env=dict(os.environ, DR_ROOT=root))
        if res.returncode != 0:
            print('seed %d: driver failed (%d)\n%s' % (seed, res.returncode, res.stderr[-3000:]))
            return 1
        lines = [ln[2:] for ln in res.stdout.splitlines() if ln.startswith('= ')]
        model = Model()
        for i, (cmd, call) in enumerate(ops):
            want = expected(model, call)
            got = lines[i] if i < len(lines) else '<missing>'
            if call[0] in ('calc', 'flush') and not want.startswith(call[0] + ' 0 '):
                key = '%s %d' % (call[0], model.kind)
                emitted[key] = emitted.get(key, 0) + 1
            if want != got:
                failures += 1
                print('seed %d, op %d:\n%s' % (seed, i, describe(cmd, want, got)))
                break
    print('outputs compared: ' + ', '.join('%s: %d' % kv for kv in sorted(emitted.items())))
    print('%d seeds, %s' % (seeds, 'all equal' if failures == 0 else '%d differ' % failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
