/*
 * Encodes a sample by finding the first segment whose end is not below its magnitude, then packing
 * sign, segment number and four more magnitude bits into a byte that is inverted by a mask. The
 * decoders undo the inversion and return about the middle of the coded step, so a round trip is
 * close but not exact.
 */
#include "g711.h"

namespace {
const short kSegMuEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
const short kSegAEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int kBias = 0x21;  // 33, on the 14-bit scale
constexpr int kClip = 8159;
}  // namespace

extern "C" {

int g711_search_segment(int value, const short* table, int size) {
    for (int i = 0; i < size; ++i)
        if (value <= table[i]) return i;
    return size;
}

// Sample 1000 becomes 250, with the bias 283, which is segment 3 with low bits 1: 0x31 ^ 0xFF =
// 0xCE. Mulaw2Lin turns that back into 988.
unsigned char Lin2Mulaw(int sample) {
    int value = sample >> 2;  // 14 bits, sign kept
    int mask;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    if (value > kClip) value = kClip;
    value += kBias;
    int seg = g711_search_segment(value, kSegMuEnd, 8);
    // Clipped samples end here: 8159 + 33 = 8192 is one past the last segment end, and they get
    // the full-scale code.
    if (seg >= 8) return (unsigned char)(0x7F ^ mask);
    return (unsigned char)(((seg << 4) | ((value >> (seg + 1)) & 0xF)) ^ mask);
}

unsigned char Lin2Alaw(int sample) {
    int value = sample >> 3;  // 13 bits, sign kept
    int mask;
    if (value >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // The extra -1 maps -1 to 0 and -4096 to 4095, which still fits the last segment.
        value = -value - 1;
    }
    int seg = g711_search_segment(value, kSegAEnd, 8);
    if (seg >= 8) return (unsigned char)(0x7F ^ mask);
    int a = seg << 4;
    a |= seg < 2 ? (value >> 1) & 0xF : (value >> seg) & 0xF;
    return (unsigned char)(a ^ mask);
}

int Alaw2Lin(unsigned char a) {
    a ^= 0x55;
    int t = (a & 0xF) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

int Mulaw2Lin(unsigned char u) {
    u = (unsigned char)~u;
    // 0x84 is the bias 33 moved to the 16-bit scale (33 * 4); it is taken off again after the
    // shift.
    int t = ((u & 0xF) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

// The byte-to-byte conversions go through the linear value of the code; the recorder does
// not use them.
unsigned char alaw2ulaw(unsigned char a) {
    return Lin2Mulaw(Alaw2Lin(a));
}

unsigned char ulaw2alaw(unsigned char u) {
    return Lin2Alaw(Mulaw2Lin(u));
}

}  // extern "C"
