/*
 * Checks the one-shot CRC-16 and CRC-32 against fixed values, the chunked CRC-16 against the
 * one-shot call, and bit reflection at several widths.
 */
#include "crc.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

const unsigned char* bytes(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

TEST(Crc, PublishedCheckValues) {
    const char* check = "123456789";
    EXPECT_EQ(0x906E, CRC_CalcCRC16(bytes(check), 9));
    EXPECT_EQ(0xCBF43926u, Get_CRC32(bytes(check), 9));
    // Empty input: the inverted initial values.
    EXPECT_EQ(0x0000, CRC_CalcCRC16(bytes(""), 0));
    EXPECT_EQ(0x00000000u, Get_CRC32(bytes(""), 0));
}

TEST(Crc, RecursiveStepsAddUpToTheWholeCrc) {
    const char* text = "The quick brown fox jumps over the lazy dog";
    const unsigned short n = static_cast<unsigned short>(strlen(text));
    // For 43 bytes split runs 0, 7 ... 42, so the first chunk starts empty and the last leaves one
    // byte.
    for (unsigned short split = 0; split <= n; split += 7) {
        unsigned short crc = CRC_CalcCRC16_recursive(bytes(text), split, 0xFFFF);
        crc = CRC_CalcCRC16_recursive(bytes(text) + split, static_cast<unsigned short>(n - split), crc);
        // The step leaves out the final inversion; ~ promotes to int, so the cast drops the high
        // bits.
        EXPECT_EQ(CRC_CalcCRC16(bytes(text), n), static_cast<unsigned short>(~crc)) << split;
    }
}

TEST(Crc, ReflectMirrorsOnlyTheLowBits) {
    EXPECT_EQ(0x80u, Reflect(0x01, 8));
    EXPECT_EQ(0x0Bu, Reflect(0x0D, 4));  // 1101 -> 1011
    EXPECT_EQ(0xEDB88320u, Reflect(0x04C11DB7u, 32));
    // Width 1 keeps bit 0 alone, ignoring the set top bits.
    EXPECT_EQ(0x1u, Reflect(0xF0000001u, 1));
}

}  // namespace
