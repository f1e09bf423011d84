#!/usr/bin/python3
"""Independent model of the ZARP wire formats and of the fountain code's draws.

Written from the protocol description alone, without the C++ library, so the
two can be held against each other: this script prints one line per named
case ("name<TAB>value"); the C++ golden test computes the same names and must
print the same values. Standard library only.

MT19937 is implemented here by hand: Python's random module seeds through
init_by_array, which differs from the plain 32-bit seeding the protocol uses.
"""
import hashlib
import math
import struct
import sys

M32 = 0xFFFFFFFF


# --- random primitives -------------------------------------------------------

class MT19937:
    def __init__(self, seed):
        self.seed(seed)

    def seed(self, seed):
        mt = [0] * 624
        mt[0] = seed & M32
        for i in range(1, 624):
            mt[i] = (1812433253 * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i) & M32
        self.mt = mt
        self.index = 624

    def _twist(self):
        mt = self.mt
        for i in range(624):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
            v = mt[(i + 397) % 624] ^ (y >> 1)
            if y & 1:
                v ^= 0x9908B0DF
            mt[i] = v
        self.index = 0

    def next(self):
        if self.index >= 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & M32


LARGEST_BELOW_ONE = struct.unpack('<d', struct.pack('<Q', 0x3FEFFFFFFFFFFFFF))[0]


def canonical(gen):
    x1 = gen.next()
    x2 = gen.next()
    u = float((x2 << 32) | x1) * (2.0 ** -64)
    if u >= 1.0:
        u = LARGEST_BELOW_ONE
    return u


def discrete(gen, cdf):
    if not cdf:
        return 0
    u = canonical(gen)
    for i, c in enumerate(cdf):
        if c >= u:
            return i
    return len(cdf) - 1


def uniform(gen, a, b):
    span = (b - a + 1) & M32
    if span == 0:
        return gen.next()
    limit = M32 // span
    while True:
        x = gen.next()
        if x // span < limit:
            return (a + x % span) & M32


def soliton_cdf(k):
    s = (math.log(k / 0.1) * 0.04) * math.sqrt(k)
    t = int(k / s) & M32
    p = [0.0]
    for i in range(1, k + 1):
        rho = 1.0 / k if i == 1 else 1.0 / (((i - 1) * i) & M32)
        if i <= ((t - 1) & M32):
            tau = s / ((i * k) & M32)
        elif i == int(k / s):
            tau = (s * math.log(s / 0.1)) / k
        else:
            tau = 0.0
        p.append(rho + tau)
    z = 0.0
    for v in p:
        z += v
    p = [v / z for v in p]
    c = [p[0]]
    for i in range(1, k + 1):
        c.append(c[i - 1] + p[i])
    c[k] = 1.0
    return c


def draw_symbol(seed16, k, cdf):
    """Degree and neighbour list (draw order) of a symbol with this seed."""
    gen = MT19937(seed16)
    degree = discrete(gen, cdf)
    chosen = []
    seen = set()
    while len(chosen) < degree:
        j = uniform(gen, 1, k)
        if j in seen:
            continue
        seen.add(j)
        chosen.append(j)
    return degree, chosen


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def roundf(x):
    return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))


def symbol_size(length):
    if length >= 1024:
        return 1024
    p = 0 if length == 0 else 2 ** math.ceil(math.log2(length))
    return p if p > 127 else 128


# Seeds the protocol names for a few (factor, k); enough to model the encoder
# on blocks whose k they cover.
GIVEN_SEEDS = {
    (10, 1): 0x41aa867d, (10, 2): 0xf0c6ff83, (10, 3): 0x8f6e2ebe,
    (5, 1): 0x0424aeb3, (5, 2): 0x3bdd81f0, (5, 3): 0xf7a6b629,
    (3, 11): 0x914bb169, (3, 12): 0x11a70934, (3, 13): 0x7f3d2348,
    (2, 21): 0xb39803e5, (2, 22): 0xf94a6653, (2, 23): 0x4db70a0f,
}
DEFAULT_SEED = 0xb7027c3c


def default_plan(k):
    if k == 1:
        return 10, GIVEN_SEEDS.get((10, 1))
    if k <= 10:
        return 5, GIVEN_SEEDS.get((5, k))
    if k <= 20:
        return 3, GIVEN_SEEDS.get((3, k))
    if k <= 1999:
        return 2, GIVEN_SEEDS.get((2, k))
    return 2, DEFAULT_SEED


def encode(block, header):
    """The encoder's packets for one block, each header + k + seed + payload."""
    length = len(block)
    size = symbol_size(length)
    k = -(-length // size)
    last = length % size or size
    factor, seed = default_plan(k)
    assert seed is not None, 'no modelled seed for k=%d' % k
    n = roundf(f32(f32(float(k)) * f32(factor)))
    cdf = soliton_cdf(k)
    seeds = MT19937(seed)
    packets = []
    for index in range(n):
        s16 = seeds.next() & 0xFFFF
        degree, neighbours = draw_symbol(s16, k, cdf)
        payload = bytearray(size)
        for pos, j in enumerate(neighbours):
            src = block[(j - 1) * size:(j - 1) * size + (last if j == k else size)]
            if pos == 0:
                payload[:len(src)] = src
            else:
                units = len(src) // 16 * 16
                for b in range(units):
                    payload[b] ^= src[b]
        pkt = bytearray(header)
        pkt[-2:] = struct.pack('>H', index)
        pkt += struct.pack('>HH', k, s16) + payload
        packets.append(bytes(pkt))
    return factor, packets


def peel(k, symbols):
    """Belief-propagation decode of neighbour lists; the set of decoded sources."""
    pending = [set(nb) for _, nb in symbols]
    decoded = set()
    progress = True
    while progress:
        progress = False
        for nb in pending:
            nb -= decoded
            if len(nb) == 1:
                decoded |= nb
                progress = True
    return decoded


# --- wire formats ---------------------------------------------------------

def basic_header(kind, channel, device):
    return bytes([(kind << 4) | (channel & 15)]) + (device & 0xFFFFFF).to_bytes(3, 'big')


def timing_request(device, t):
    return basic_header(3, 15, device) + bytes([0]) + struct.pack('>I', t)


def timing_response(request, t2, t3):
    t1 = struct.unpack('>I', request[5:9])[0]
    return request[0:4] + bytes([1]) + struct.pack('>III', t1, t2, t3)


def stats_packet(device, subtype, nibble, seq, index, a, b, entries, rates):
    out = basic_header(2, 14, device) + bytes([subtype | (nibble & 15)])
    out += struct.pack('>HBBHH', seq, index, len(entries), a, b)
    out += b''.join(struct.pack('>h', e) for e in entries)
    out += b''.join(struct.pack('>I', int(r)) for r in rates)
    return out


def heartbeat(device):
    return basic_header(2, 14, device) + bytes([0xF0])


def feedback_fields(d):
    cq = d[7]
    re_, = struct.unpack('<f', d[9:13])
    mx, mi = struct.unpack('>HH', d[13:17])
    rest = struct.unpack('<5f', d[17:37])
    return [cq, re_, mx, mi] + list(rest)


def flexi(value):
    assert value < (1 << 30)
    z = 32 - value.bit_length() if value else 31
    extra = 3 - int((z - 2) / 8)
    out = [(extra << 6) | ((value >> (8 * extra)) & 0xFF)]
    for i in range(extra - 1, -1, -1):
        out.append((value >> (8 * i)) & 0xFF)
    return bytes(out)


def flexi_decode(data):
    extra = data[0] >> 6
    v = 0
    for i in range(extra + 1):
        v = (v << 8) | data[i]
    return v & (0x3FFFFFFF >> (8 * (3 - extra))), extra + 1


def flagged3(value, flag):
    v = (value & 0x7FFFFF) | (0x800000 if flag else 0)
    return v.to_bytes(3, 'big')


def video_meta(rate, scan, fmt, size):
    return bytes([2, rate * 16 + scan, size * 16 + fmt])


def audio_meta(fmt, rate):
    return bytes([1, fmt | rate])


def generic_meta(content):
    return bytes([0]) + bytes(content)


def bundle(frame, timestamp, streams):
    """streams: (number, type, metadata bytes or b'', data)."""
    descs = []
    for num, typ, meta, data in streams:
        descs.append(7 + (len(flexi(len(meta))) if meta else 0))
    header_len = 8 + sum(descs)
    total = header_len + sum(len(m) + len(d) for _, _, m, d in streams)
    size = symbol_size(total)
    buf_size = -(-total // size) * size
    out = bytearray(struct.pack('>II', total, timestamp))
    offset = header_len
    for num, typ, meta, data in streams:
        out += bytes([num, typ]) + struct.pack('>H', frame) + flagged3(offset, bool(meta))
        if meta:
            out += flexi(len(meta))
        offset += len(meta) + len(data)
    for num, typ, meta, data in streams:
        out += meta + data
    out += bytes(buf_size - len(out))
    return bytes(out)


# --- the cases ----------------------------------------------------------------

def pattern(n, mul=31, add=7):
    return bytes(((i * mul + add) & 0xFF) for i in range(n))


def main():
    rows = []

    def row(name, value):
        if isinstance(value, (bytes, bytearray)):
            value = value.hex()
        elif isinstance(value, list):
            value = ' '.join(x.hex() if isinstance(x, float) else str(x) for x in value)
        rows.append('%s\t%s' % (name, value))

    row('basic_header.kind2.ch14.dev1193046', basic_header(2, 14, 1193046))
    row('basic_header.kind3.ch9.dev_masked', basic_header(3, 9, 0x7A123456))
    req = timing_request(5, 16909060)
    row('timing.request.dev5', req)
    row('timing.response.t2_10.t3_20', timing_response(req, 10, 20))
    row('stats.n0', stats_packet(7, 0x20, 14, 0, 0, 3000, 250, [], []))
    row('stats.n2', stats_packet(0x123, 0x00, 1, 300, 1, 0, 41, [17, -2], [3.9, 70000.0]))
    row('stats.0x50', stats_packet(9, 0x50, 14, 0, 0, 120, 350, [], []))
    row('heartbeat.dev0x102', heartbeat(0x102))
    fb = bytearray(37)
    fb[0:5] = basic_header(2, 14, 4) + bytes([0x43])
    fb[5:7] = struct.pack('>H', 0xBEEF)
    fb[7] = 87
    fb[9:13] = struct.pack('<f', 99.5)
    fb[13:17] = struct.pack('>HH', 500, 12)
    fb[17:37] = struct.pack('<5f', 0.25, 1.5, 12.75, 29.97, 180.0)
    row('feedback.fields', [float(v) if isinstance(v, float) else v for v in feedback_fields(fb)])
    for v in (0, 63, 64, 16383, 16384, 4194303, 4194304, 1073741823):
        row('flexi.%d' % v, flexi(v))
    row('flexi.decode.4102', list(flexi_decode(bytes([0x41, 0x02]))))
    row('flagged3.offset15', flagged3(15, False))
    row('flagged3.offset16.meta', flagged3(16, True))
    row('meta.video.3_1_2_1', video_meta(3, 1, 2, 1))
    row('meta.audio.0x20_1', audio_meta(0x20, 1))
    row('meta.generic.4', generic_meta(b'ABCD'))
    row('meta.format_generic', bytes([3]) + audio_meta(0x20, 1) + generic_meta(b'AB'))
    row('bundle.one_stream', bundle(0x0102, 0xA0B0C0D0, [(1, 1, b'', pattern(5))]))
    row('bundle.one_stream_meta2', bundle(0x0102, 0xA0B0C0D0, [(1, 1, audio_meta(0x10, 2), pattern(5))]))
    row('bundle.empty', bundle(7, 1, []))
    row('bundle.two_streams', bundle(9, 1234, [
        (0, 1, video_meta(3, 1, 2, 1), pattern(300)),
        (3, 2, bytes([3]) + audio_meta(0x20, 1) + generic_meta(b'AB'), pattern(40, 7, 1))]))
    big = bundle(65535, 99, [(2, 1, generic_meta(pattern(70)), pattern(5000))])
    row('bundle.big.len', len(big))
    row('bundle.big.sha256', hashlib.sha256(big).hexdigest())

    for seed in (5489, 0, 1, 0x41aa867d, 65535):
        gen = MT19937(seed)
        row('mt19937.%d' % seed, [gen.next() for _ in range(8)])
    gen = MT19937(42)
    for _ in range(700):
        gen.next()
    row('mt19937.42.after700', [gen.next() for _ in range(4)])
    gen = MT19937(7)
    row('canonical.7', [canonical(gen) for _ in range(4)])
    gen = MT19937(9)
    row('uniform.9.1_7', [uniform(gen, 1, 7) for _ in range(12)])
    gen = MT19937(9)
    row('uniform.9.1_2000', [uniform(gen, 1, 2000) for _ in range(12)])
    gen = MT19937(3)
    row('uniform.3.full', [uniform(gen, 0, M32) for _ in range(3)])
    for k in (1, 2, 10, 21, 100):
        row('soliton.cdf.%d' % k, soliton_cdf(k))
    for k in (1000, 2000, 65535):
        c = soliton_cdf(k)
        row('soliton.cdf.%d.sample' % k, [c[1], c[2], c[10], c[k // 2], c[k - 1], c[k]])
    for k, seeds in ((1, (0, 1, 77)), (5, (0, 1, 2, 3, 40000)), (21, (7, 8, 9, 1234)),
                     (300, (11, 65535)), (2000, (5, 6)), (65535, (100,))):
        cdf = soliton_cdf(k)
        for s in seeds:
            degree, nb = draw_symbol(s, k, cdf)
            row('draw.k%d.seed%d' % (k, s), [degree] + nb)
    for k, seed in ((1, 0x41aa867d), (2, 0x3bdd81f0), (21, 0xb39803e5), (2000, DEFAULT_SEED)):
        gen = MT19937(seed)
        row('symbol_seeds.k%d' % k, [gen.next() & 0xFFFF for _ in range(12)])

    for k, f in ((1, 10), (5, 3), (11, 1.5), (50, 1.0), (7, 1.7), (13, 1.3), (1999, 1.3), (3, 3.5)):
        row('n.k%d.f%s' % (k, f), roundf(f32(f32(float(k)) * f32(f))))
    row('n.local.k5.F1.0', roundf(f32(f32(5.0) * f32(1.0 * 3))))
    row('n.local.k7.F0.55', roundf(f32(f32(7.0) * f32(0.55 * 3))))
    row('factor.local.F0.55x3', f32(0.55 * 3).hex())
    for length in (1, 100, 128, 129, 300, 1023, 1024, 1025, 20480, 20481):
        row('symbol_size.%d' % length, symbol_size(length))

    header = basic_header(3, 0, 0x10203) + struct.pack('>HH', 0x0A0B, 0)
    factor, pkts = encode(bytes([0xAB]), header)
    row('encode.L1.count', len(pkts))
    row('encode.L1.packet0', pkts[0])
    row('encode.L1.packet9', pkts[9])
    for length, mul in ((2048, 13), (1500, 29), (11264, 5), (21504, 3)):
        factor, pkts = encode(pattern(length, mul, 1), header)
        row('encode.L%d.count' % length, len(pkts))
        row('encode.L%d.sha256' % length, hashlib.sha256(b''.join(pkts)).hexdigest())
    sys.stdout.write('\n'.join(rows) + '\n')


if __name__ == '__main__':
    main()
