/*
 * Converts text between 16-bit units and UTF-8, in buffers the caller owns. Each direction is one
 * pass that keeps no state between calls, and text that does not fit is dropped without an error
 * being reported.
 */
#include "utf_conv.h"

char* wcs_to_utfs(char* out, int size, const unsigned short* wide, int count) {
    if (!out || size <= 0) return out;
    int n = 0;
    for (int i = 0; wide && i < count && wide[i] != 0; i++) {
        unsigned c = wide[i];
        unsigned char b[3];
        int len;
        if (c < 0x80) {
            b[0] = (unsigned char)c;
            len = 1;
        } else if (c < 0x800) {
            b[0] = (unsigned char)(0xC0 | c >> 6);
            b[1] = (unsigned char)(0x80 | (c & 0x3F));
            len = 2;
        } else {
            b[0] = (unsigned char)(0xE0 | c >> 12);
            b[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            b[2] = (unsigned char)(0x80 | (c & 0x3F));
            len = 3;
        }
        // A later, shorter character can still be stored: with size 3, 0x20AC needs 3 + 1 bytes
        // and is dropped, but a following 0x41 needs 1 + 1 and goes in.
        if (n + len + 1 > size) continue;  // does not fit with the NUL: skipped
        for (int j = 0; j < len; j++) out[n++] = (char)b[j];
    }
    out[n] = 0;
    return out;
}

int utfs_to_wcs(unsigned short* out, int capacity, const char* text) {
    if (!out || !text || capacity <= 0) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int n = 0;
    while (*p && n < capacity) {
        unsigned char c = *p++;
        if (c >= 0x80 && c <= 0xBF) continue;  // stray continuation byte
        int more;
        unsigned value;
        if (c < 0x80) {
            more = 0;
            value = c;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            value = c & 0x07;
        } else if ((c & 0xFC) == 0xF8) {
            more = 4;
            value = c & 0x03;
        } else if ((c & 0xFE) == 0xFC) {
            more = 5;
            value = c & 0x01;
        } else {
            more = 0;  // 0xFE, 0xFF
            value = 0;
        }
        // The NUL has its high bit clear, so a sequence cut short by the end of the text stops
        // here and never reads past it. E2 82 AC builds 0x2, 0x82, then 0x20AC.
        for (int i = 0; i < more && (*p & 0x80); i++) value = value << 6 | (*p++ & 0x3F);
        out[n++] = (unsigned short)value;
    }
    // When the units fill the buffer there is no terminator, so the caller must go by the returned
    // count.
    if (n < capacity) out[n] = 0;
    return n;
}
