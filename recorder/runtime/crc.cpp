/*
 * Computes both checksums a byte at a time from 256-entry tables. The 16-bit table is filled by
 * its constructor during static initialisation, the 32-bit one on first use behind a once flag, so
 * concurrent first callers wait until it is complete.
 */
#include "crc.h"

#include <mutex>

namespace {

struct Crc16Table {
    unsigned short v[256];
    Crc16Table() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned short c = static_cast<unsigned short>(i);
            for (int b = 0; b < 8; ++b)
                c = (c & 1) ? static_cast<unsigned short>((c >> 1) ^ 0x8408) : (c >> 1);
            v[i] = c;
        }
    }
};
const Crc16Table kCrc16;

uint32_t g_crc32_table[256];
std::once_flag g_crc32_once;

void build_crc32_table() {
    for (uint32_t i = 0; i < 256; ++i) {
        // Mirroring the byte and later the result lets the unreflected polynomial build a table
        // for right shifts: for i = 128, c starts as 0x01000000, becomes 0x04C11DB7 at the eighth
        // shift and is stored as 0xEDB88320.
        uint32_t c = Reflect(i, 8) << 24;
        for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        g_crc32_table[i] = Reflect(c, 32);
    }
}

}  // namespace

unsigned short CRC_CalcCRC16_recursive(const unsigned char* data, unsigned short length, unsigned short crc) {
    for (unsigned short i = 0; i < length; ++i)
        crc = static_cast<unsigned short>((crc >> 8) ^ kCrc16.v[(crc ^ data[i]) & 0xFF]);
    return crc;
}

unsigned short CRC_CalcCRC16(const unsigned char* data, unsigned short length) {
    // With length 0 the running value stays 0xFFFF, so the result is 0.
    return static_cast<unsigned short>(~CRC_CalcCRC16_recursive(data, length, 0xFFFF));
}

uint32_t Reflect(uint32_t value, int bits) {
    uint32_t out = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & 1) out |= 1u << (bits - 1 - i);
        value >>= 1;
    }
    return out;
}

void Init_CRC32_Table() {
    std::call_once(g_crc32_once, build_crc32_table);
}

uint32_t Get_CRC32(const unsigned char* data, uint32_t length) {
    Init_CRC32_Table();
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ g_crc32_table[(crc ^ data[i]) & 0xFF];
    return ~crc;
}
