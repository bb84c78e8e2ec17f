// Text codecs and digests shared by the mail and tracking code.
#include <openssl/evp.h>
#include <stdint.h>
#include <string.h>
#include <sys/times.h>
#include <time.h>

#include <atomic>

#include "base64.h"
#include "board.h"
#include "email.h"

namespace {
// Both the main thread and the sender draw unique texts.
std::atomic<uint32_t> g_unique_counter{0};

void hex_upper(const unsigned char* digest, unsigned n, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < n; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[2 * n] = 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// An encoded word's text is at most this long; longer text is cut.
constexpr int kWordMax = 1023;
}  // namespace

char* md5sum_mem(const void* data, int length, char* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data, length > 0 ? (size_t)length : 0, digest, &n, EVP_md5(), nullptr);
    hex_upper(digest, n, out);
    return out;
}

char* get_unique_text(char* out) {
    // Counter, time() and clock ticks in the machine's byte order, as on the board.
    uint32_t parts[3];
    parts[0] = g_unique_counter.fetch_add(1);
    parts[1] = (uint32_t)time(nullptr);
    parts[2] = (uint32_t)times(nullptr);
    return md5sum_mem(parts, sizeof parts, out);
}

char* md5sum(const char* path, char* out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    FILE* f = bsp_fopen(path, "rb");
    if (f) {
        char buf[1024];
        size_t r;
        while ((r = fread(buf, 1, sizeof buf, f)) > 0) EVP_DigestUpdate(ctx, buf, r);
        fclose(f);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    hex_upper(digest, n, out);
    return out;
}

char* URLencode(const char* src, char* dst, int size) {
    static const char kHex[] = "0123456789ABCDEF";
    int n = 0;
    for (const unsigned char* p = (const unsigned char*)src; *p; ++p) {
        unsigned char c = *p;
        bool keep = c == '-' || c == '.' || c == '/' || (c >= '0' && c <= ':') || c == '@' ||
                    (c >= 'A' && c <= 'Z') || c == '\\' || c == '_' || (c >= 'a' && c <= 'z');
        if (keep || c == ' ') {
            if (n >= size - 1) return nullptr;
            dst[n++] = c == ' ' ? '+' : (char)c;
        } else {
            if (n >= size - 3) return nullptr;
            dst[n++] = '%';
            dst[n++] = kHex[c >> 4];
            dst[n++] = kHex[c & 15];
        }
    }
    if (n >= size) return nullptr;
    dst[n] = 0;
    return dst;
}

namespace {
// One quoted-printable line; `complete` tells whether it ran to its end (no soft break, no
// zero byte).
int qp_decode(const char* src, char* dst, int size, bool* complete) {
    int n = 0;
    *complete = false;
    for (const char* p = src; *p; ++p) {
        if (n >= size) return n;
        if (*p != '=') {
            dst[n++] = *p;
            continue;
        }
        if (!p[1] || !p[2]) return n;  // soft line break: the line goes on in the next one
        int v = hex_value(p[1]) * 16 + hex_value(p[2]);
        if (v == 0) {
            printf("error quoted-printable do not zero\n");
            return n;
        }
        dst[n++] = (char)v;
        p += 2;
    }
    *complete = true;
    return n;
}
}  // namespace

int DecodeQuotedPrintable(char* src, char* dst, int size) {
    bool complete;
    int n = qp_decode(src, dst, size, &complete);
    if (complete && n < size) dst[n++] = '\n';
    return n;
}

char* decoded_word(const char* src, char* dst) {
    char* o = dst;
    const char* p = src;
    for (;;) {
        const char* start = strstr(p, "=?");
        if (!start) {
            strcpy(o, p);
            return dst;
        }
        memcpy(o, p, (size_t)(start - p));
        o += start - p;
        *o = 0;
        const char* end = strstr(start + 2, "?=");
        if (!end) {
            fprintf(stderr, "unvalid text0 %s\n", src);
            return dst;
        }
        const char* q1 = strchr(start + 2, '?');  // ends the character set
        if (!q1) {
            fprintf(stderr, "unvalid text1 %s\n", src);
            return dst;
        }
        const char* q2 = strchr(q1 + 1, '?');  // ends the encoding
        // Q text may open with an escape ("=?cs?Q?=C3..."): then the first "?=" is the one
        // that opens the text, and the word ends at the next one.
        if (q2 && q2 == end) end = strstr(q2 + 1, "?=");
        if (!q2 || !end || q2 > end) {
            fprintf(stderr, "unvalid text2 %s\n", src);
            return dst;
        }
        if (q2 - q1 != 2) fprintf(stderr, "unvalid text3 %s\n", src);
        char enc = q1[1];
        if (enc != 'B' && enc != 'Q') {
            fprintf(stderr, "unvalid encoding %c,  %s\n", enc, src);
            return dst;
        }
        int len = (int)(end - (q2 + 1));
        if (len > kWordMax) len = kWordMax;
        char text[kWordMax + 1];
        memcpy(text, q2 + 1, (size_t)len);
        text[len] = 0;
        char plain[kWordMax + 2];
        int n;
        if (enc == 'B') {
            n = DecodeBase64(text, len, plain, sizeof plain);
        } else {
            // In Q text '_' stands for a blank (a literal '_' is sent as "=5F").
            for (char* t = text; *t; ++t)
                if (*t == '_') *t = ' ';
            bool complete;
            n = qp_decode(text, plain, sizeof plain, &complete);
        }
        // Decoded text is never longer than the word it came from.
        memcpy(o, plain, (size_t)n);
        o += n;
        *o = 0;
        p = end + 2;
    }
}

int fixup_safe_path(char* text) {
    for (unsigned char* p = (unsigned char*)text; *p; ++p)
        if (*p == ' ' || *p >= 0x80) *p = '_';
    return 0;
}

char* encoded_word(const char* text, char* out, int size) {
    if (size <= 0) return out;
    int len = (int)strlen(text);
    int n = snprintf(out, (size_t)size, "=?utf-8?B?");
    if (n >= size) return out;
    int room = size - n - 2;  // "?=" after the text
    if (room > 0) n += EncodeBase64(text, len, out + n, room);
    snprintf(out + n, (size_t)(size - n), "?=");
    return out;
}
