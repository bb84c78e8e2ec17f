// Test side: drive records and drive files built byte by byte from their layouts (not through
// the code's structs), a local-time helper and a gunzip.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include <string>

namespace zlx4_drv_test {

inline void put16(std::string& s, size_t off, uint16_t v) {
    s[off] = (char)(v & 0xFF);
    s[off + 1] = (char)(v >> 8);
}
inline void put32(std::string& s, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[off + i] = (char)((v >> (8 * i)) & 0xFF);
}
inline uint32_t get32(const std::string& s, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | (uint8_t)s[off + i];
    return v;
}
inline uint16_t get16(const std::string& s, size_t off) {
    return (uint16_t)((uint8_t)s[off] | (uint8_t)s[off + 1] << 8);
}

// A 127-byte drive record: id, version 2, the time with a UTC offset and DST flag, every other
// byte a pattern of the time so records differ.
inline std::string drv_record(uint32_t t, uint16_t utc_minutes = 60, uint8_t dst = 0) {
    std::string r(127, '\0');
    for (size_t i = 16; i < r.size(); ++i) r[i] = (char)((t + i) & 0xFF);
    put32(r, 0, 0xE5EF00AA);
    r[4] = 2;
    put32(r, 8, t);
    put16(r, 12, utc_minutes);
    r[14] = (char)dst;
    r[117] = 1;
    return r;
}

// The samples of an extra block of kind 2: G sample i is (i, 1000 + i, 2000 + i), gyro sample i
// is (3000 + i, 4000 + i, 5000 + i), so each sample names itself.
inline std::string sample(int sensor, int i) {
    std::string s(6, '\0');
    for (int axis = 0; axis < 3; ++axis) put16(s, axis * 2, (uint16_t)(sensor * 3000 + axis * 1000 + i));
    return s;
}
inline std::string samples_block(int len) {
    std::string b;
    for (int sensor = 0; sensor < 2; ++sensor)
        for (int i = 0; i < 100; ++i) b += sample(sensor, i);
    b.resize((size_t)len, '\x7E');  // kinds 50 and 51 carry neighbour samples behind the 1200
    return b;
}

// A 96-byte extended head with the given extra kind and length (id 0xE5EF02AA), followed by
// `len` bytes of samples.
inline std::string drv_ex(uint32_t t, int kind, int len, uint32_t id = 0xE5EF02AA) {
    std::string r(96, '\0');
    for (size_t i = 16; i < r.size(); ++i) r[i] = (char)((t * 7 + i) & 0xFF);
    put32(r, 0, id);
    r[4] = 3;
    put32(r, 8, t);
    put16(r, 12, 60);
    r[14] = 0;
    put16(r, 80, (uint16_t)kind);
    put16(r, 82, (uint16_t)len);
    if (len > 0) r += samples_block(len);
    return r;
}

inline std::string file_header(uint32_t t) {
    std::string h(36, '\0');
    put32(h, 0, 0xE4EF00AA);
    h[4] = 2;
    put32(h, 8, t);
    put16(h, 12, 60);
    memcpy(&h[22], "drv", 3);
    return h;
}
inline std::string drv_header(uint8_t form, uint32_t engine_on) {
    std::string h(143, '\0');
    put32(h, 0, 0xE6EF00AA);
    h[4] = (char)form;
    h[14] = 'V';  // vehicle id "V" in 16-bit characters
    h[134] = 1;
    put32(h, 135, engine_on);
    return h;
}

// Seconds of a local date and time in the current zone.
inline long local_time(int y, int mo, int d, int h, int mi, int s) {
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return (long)mktime(&t);
}

// Sets the zone for one test and puts the old one back.
struct Zone {
    std::string old;
    bool had;
    explicit Zone(const char* tz) {
        const char* o = getenv("TZ");
        had = o != nullptr;
        if (o) old = o;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Inflates a gzip member; "" with ok false when it is not one.
inline std::string gunzip(const char* data, int len, bool* ok) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    *ok = false;
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
    std::string out;
    char buf[65536];
    z.next_in = (Bytef*)data;
    z.avail_in = (uInt)len;
    int r;
    do {
        z.next_out = (Bytef*)buf;
        z.avail_out = sizeof(buf);
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
    } while (r == Z_OK);
    inflateEnd(&z);
    *ok = r == Z_STREAM_END && z.avail_in == 0;
    return out;
}

}  // namespace zlx4_drv_test
