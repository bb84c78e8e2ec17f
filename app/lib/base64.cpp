/*
 * Converts bytes to padded Base64 text and back. Both directions write into the caller's buffer,
 * end it with a NUL and return the length without it. A buffer that is too small cuts the output
 * short, with no error.
 */
#include "base64.h"

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

int EncodeBase64(const char* data, int length, char* out, int size) {
    if (!out || size <= 0) return 0;
    int n = 0;
    if (data && length > 0) {
        const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
        for (int i = 0; i < length; i += 3) {
            if (n + 4 + 1 > size) break;  // the group and the NUL must fit
            int left = length - i;
            // Three bytes fill 24 bits, read out as four 6-bit indexes; missing bytes count as 0
            // and their places become '='. The single byte 'M' (0x4D) gives 0x4D0000, indexes 19
            // and 16, so "TQ==".
            unsigned v = (unsigned)in[i] << 16;
            if (left > 1) v |= (unsigned)in[i + 1] << 8;
            if (left > 2) v |= in[i + 2];
            out[n++] = kAlphabet[(v >> 18) & 63];
            out[n++] = kAlphabet[(v >> 12) & 63];
            out[n++] = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
            out[n++] = left > 2 ? kAlphabet[v & 63] : '=';
        }
    }
    out[n] = 0;
    return n;
}

int DecodeBase64(const char* text, int length, char* out, int size) {
    if (!out || size <= 0) return 0;
    int n = 0;
    unsigned unit = 0;
    int k = 0;
    bool full = false;
    auto put = [&](unsigned char b) {
        if (full || n + 1 + 1 > size) {
            full = true;
            return;
        }
        out[n++] = (char)b;
    };
    auto flush = [&]() {
        // k valid characters carry k - 1 whole bytes.
        unsigned v = unit << (6 * (4 - k));
        // "TQ==" leaves k = 2 at the end: 19 << 6 | 16 is shifted by 12 to 0x4D0000, and only its
        // top byte, 'M', is stored.
        if (k >= 2) put((unsigned char)(v >> 16));
        if (k >= 3) put((unsigned char)(v >> 8));
        if (k >= 4) put((unsigned char)v);
        unit = 0;
        k = 0;
    };
    if (text) {
        for (int i = 0; i < length && !full; i++) {
            int v = value_of((unsigned char)text[i]);
            // Padding, line breaks and other foreign characters are skipped; they do not end the
            // text.
            if (v < 0) continue;
            unit = unit << 6 | (unsigned)v;
            if (++k == 4) flush();
        }
        if (!full) flush();
    }
    out[n] = 0;
    return n;
}
