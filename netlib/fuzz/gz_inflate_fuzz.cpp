// Fuzz entry for the inflate side of the gzip stream. Built as a libFuzzer target with clang; the
// unit tests replay the seed corpus in corpus/ through the same entry.
//
// The first input byte picks the feeding pattern; the rest is fed as a raw deflate stream and as
// a gzip stream. Whatever the bytes, the stream either fails (and then stays as it was) or gives
// what zlib's own inflate gives for the same input; and compressing the input and streaming it
// back restores it exactly.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>

#include "gz_stream.h"

namespace {

// zlib alone: everything inflated before the first error or the stream end; ok false on an error.
std::string reference(const uint8_t* data, size_t size, int window_bits, bool* ok) {
    std::string out;
    z_stream z;
    memset(&z, 0, sizeof z);
    *ok = inflateInit2(&z, window_bits) == Z_OK;
    if (!*ok) return out;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = (uInt)size;
    char buf[65536];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        int r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            *ok = false;
            break;
        }
        if (z.avail_out != 0) break;  // all input taken
    }
    inflateEnd(&z);
    return out;
}

void feed(CGZStream& s, const uint8_t* data, size_t size, int chunk) {
    size_t pos = 0;
    while (pos < size) {
        size_t n = size - pos < (size_t)chunk ? size - pos : (size_t)chunk;
        s.WriteBlock(data + pos, (int)n);
        pos += n;
    }
    s.Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int chunks[] = {1, 7, 512, 16383, 16384, 16385, 1 << 20};
    const int chunk = chunks[data[0] % (sizeof chunks / sizeof chunks[0])];
    data++;
    size--;

    const int modes[2][2] = {{GZ_MODE_INFLATE, -15}, {GZ_MODE_GUNZIP, 31}};
    for (const auto& m : modes) {
        CGZStream s(m[0]);
        feed(s, data, size, chunk);
        bool ok = false;
        std::string want = reference(data, size, m[1], &ok);
        std::string got(s.GetDestPtr() ? s.GetDestPtr() : "", (size_t)s.GetDestSize());
        if (!s.IsFailed() && !ok) abort();  // an error zlib sees must not pass unnoticed
        if (ok && (s.IsFailed() || got != want)) abort();
        if (s.IsFailed()) {
            // Sticky: more input changes nothing.
            const int before = s.GetDestSize();
            s.WriteBlock(data, (int)size);
            if (s.Flush() != before) abort();
        }
    }

    // Round trip of the input itself through each compressing mode.
    const int pairs[2][2] = {{GZ_MODE_DEFLATE, GZ_MODE_INFLATE}, {GZ_MODE_GZIP, GZ_MODE_GUNZIP}};
    for (const auto& p : pairs) {
        CGZStream c(p[0]);
        feed(c, data, size, chunk);
        CGZStream d(p[1]);
        feed(d, reinterpret_cast<const uint8_t*>(c.GetDestPtr()), (size_t)c.GetDestSize(), chunk);
        if (c.IsFailed() || d.IsFailed() || (size_t)d.GetDestSize() != size ||
            (size && memcmp(d.GetDestPtr(), data, size) != 0))
            abort();
    }
    return 0;
}
