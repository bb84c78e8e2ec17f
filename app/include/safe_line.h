// A line for signal handlers: formatted without allocation or stdio and written with one
// write(2), so a handler that lands inside malloc or a log line cannot deadlock on it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

struct SafeLine {
    char buf[512];
    size_t len = 0;
    void str(const char* s) {
        while (s && *s && len < sizeof buf - 1) buf[len++] = *s++;
    }
    void num(long v) {
        char t[24];
        int n = 0;
        const bool neg = v < 0;
        unsigned long u = neg ? 0UL - (unsigned long)v : (unsigned long)v;
        do {
            t[n++] = (char)('0' + u % 10);
            u /= 10;
        } while (u && n < 23);
        if (neg) t[n++] = '-';
        while (n && len < sizeof buf - 1) buf[len++] = t[--n];
    }
    void hex(uintptr_t v, bool prefix = true) {
        if (prefix) str("0x");
        char t[20];
        int n = 0;
        do {
            t[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v && n < 19);
        while (n && len < sizeof buf - 1) buf[len++] = t[--n];
    }
    void flush() { (void)!write(STDERR_FILENO, buf, len); }
};
