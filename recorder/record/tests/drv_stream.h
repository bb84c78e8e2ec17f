// A synthetic 100 Hz G-sensor and gyro stream for the driving-packet tests, and the little-endian
// byte writers the tests use to lay out expected packets and files by hand.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "sensor_records.h"

using Bytes = std::vector<uint8_t>;

inline void put8(Bytes& b, size_t at, uint8_t v) {
    b.at(at) = v;
}
inline void put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = (uint8_t)v;
    b.at(at + 1) = (uint8_t)(v >> 8);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = (uint8_t)(v >> (8 * i));
}
inline void put_bytes(Bytes& b, size_t at, const void* p, size_t n) {
    memcpy(&b.at(at), p, n);
}

// Sample `idx` (-2 to 101: neighbours run into the seconds around) of second `sec`, x y z. No
// sample is all zero and each tells its second and index.
struct Triple {
    int16_t x, y, z;
};
inline Triple g_sample(uint32_t sec, int idx) {
    while (idx < 0) idx += 100, --sec;
    while (idx >= 100) idx -= 100, ++sec;
    return {(int16_t)(sec & 0x3FFF), (int16_t)(idx + 1), (int16_t)(-3 * (idx + 1) - (int)(sec & 7))};
}
inline Triple gyro_sample(uint32_t sec, int idx) {
    while (idx < 0) idx += 100, --sec;
    while (idx >= 100) idx -= 100, ++sec;
    return {(int16_t)(2 * idx + 1), (int16_t)(sec & 0xFF), (int16_t)(500 + idx)};
}
inline void put_triple(Bytes& b, size_t at, Triple t) {
    put16(b, at, (uint16_t)t.x);
    put16(b, at + 2, (uint16_t)t.y);
    put16(b, at + 4, (uint16_t)t.z);
}

// Microseconds of sample idx: 10 ms apart, 4567 us into the slot (so the head's milliseconds
// of a second opened by sample 0 are 4).
inline uint32_t sample_usec(int idx) {
    return (uint32_t)idx * 10000 + 4567;
}

// Block `b` (0-9) of second `sec`, with the two samples before and after it.
inline st_GsnrData10Hz_5P g_block(uint32_t sec, int b) {
    st_GsnrData10Hz_5P blk;
    memset(&blk, 0, sizeof blk);
    for (int i = 0; i < 10; ++i) {
        const int idx = b * 10 + i;
        blk.ts[i].sec = sec;
        blk.ts[i].usec = sample_usec(idx);
        const Triple t = g_sample(sec, idx);
        blk.X[i] = t.x, blk.Y[i] = t.y, blk.Z[i] = t.z;
    }
    for (int i = 0; i < 2; ++i) {
        const Triple p = g_sample(sec, b * 10 - 2 + i);
        blk.prevX[i] = p.x, blk.prevY[i] = p.y, blk.prevZ[i] = p.z;
        const Triple n = g_sample(sec, b * 10 + 10 + i);
        blk.nextX[i] = n.x, blk.nextY[i] = n.y, blk.nextZ[i] = n.z;
    }
    return blk;
}

// The gyro second as the gyro queue hands it over: value (7, 8, 9), 100 samples, context.
inline st_DRV_GYRO_DATA_INFO gyro_second(uint32_t sec) {
    st_DRV_GYRO_DATA_INFO g;
    memset(&g, 0, sizeof g);
    g.value = {7, 8, 9};
    g.count = 100;
    for (int i = 0; i < 100; ++i) {
        const Triple t = gyro_sample(sec, i);
        g.samples[3 * i] = t.x, g.samples[3 * i + 1] = t.y, g.samples[3 * i + 2] = t.z;
    }
    for (int i = 0; i < 2; ++i) {
        const Triple b = gyro_sample(sec, -2 + i), a = gyro_sample(sec, 100 + i);
        g.before[3 * i] = b.x, g.before[3 * i + 1] = b.y, g.before[3 * i + 2] = b.z;
        g.after[3 * i] = a.x, g.after[3 * i + 1] = a.y, g.after[3 * i + 2] = a.z;
    }
    return g;
}

// First differing offset of two byte strings, or -1 (the size when only the lengths differ).
inline long first_diff(const Bytes& a, const Bytes& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return (long)i;
    return a.size() == b.size() ? -1 : (long)n;
}
