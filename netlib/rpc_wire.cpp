#include "rpc_wire.h"

#include <curl/curl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dr_log.h"
#include "gz_stream.h"
#include "transfer_abort.h"

namespace {

// A negative room or count is a caller's slip: refuse it rather than read it as a huge count.
bool short_of(int have, int need) {
    return have < 0 || have < need;
}

void put_le(char* dst, uint64_t v, int n) {
    for (int i = 0; i < n; i++) dst[i] = (char)(uint8_t)(v >> (8 * i));
}
uint64_t get_le(const char* src, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint64_t)(uint8_t)src[i] << (8 * i);
    return v;
}

int put_fixed(char* dst, int room, uint64_t v, int n) {
    if (!dst) return n;
    if (short_of(room, n)) return -1;
    put_le(dst, v, n);
    return n;
}

}  // namespace

int byte_to_buffer(char* dst, int room, unsigned char value) {
    return put_fixed(dst, room, value, 1);
}
int byte_from_buffer(const char* src, int avail, unsigned char* out) {
    if (short_of(avail, 1)) return -1;
    *out = (unsigned char)src[0];
    return 1;
}
int Bool_to_buffer(char* dst, int room, int value) {
    return put_fixed(dst, room, (uint8_t)value, 1);
}
int Bool_from_buffer(const char* src, int avail, int* out) {
    if (short_of(avail, 1)) return -1;
    *out = (uint8_t)src[0];
    return 1;
}
int short_to_buffer(char* dst, int room, short value) {
    return put_fixed(dst, room, (uint16_t)value, 2);
}
int short_from_buffer(const char* src, int avail, short* out) {
    if (short_of(avail, 2)) return -1;
    *out = (short)(uint16_t)get_le(src, 2);
    return 2;
}
int enum_to_buffer(char* dst, int room, int value) {
    return put_fixed(dst, room, (uint16_t)value, 2);
}
int enum_from_buffer(const char* src, int avail, int* out) {
    if (short_of(avail, 2)) return -1;
    *out = (int16_t)(uint16_t)get_le(src, 2);
    return 2;
}
int int_to_buffer(char* dst, int room, int value) {
    return put_fixed(dst, room, (uint32_t)value, 4);
}
int int_from_buffer(const char* src, int avail, int* out) {
    if (short_of(avail, 4)) return -1;
    *out = (int32_t)(uint32_t)get_le(src, 4);
    return 4;
}
int int64_to_buffer(char* dst, int room, long long value) {
    return put_fixed(dst, room, (uint64_t)value, 8);
}
int int64_from_buffer(const char* src, int avail, long long* out) {
    if (short_of(avail, 8)) return -1;
    *out = (long long)get_le(src, 8);
    return 8;
}
int double_to_buffer(char* dst, int room, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return put_fixed(dst, room, bits, 8);
}
int double_from_buffer(const char* src, int avail, double* out) {
    if (short_of(avail, 8)) return -1;
    uint64_t bits = get_le(src, 8);
    memcpy(out, &bits, 8);
    return 8;
}

int string_to_buffer(char* dst, int room, const char* text) {
    size_t n = text ? strlen(text) : 0;
    if (n > (size_t)WIRE_STRING_MAX) return -1;
    const int len = text ? (int)n + 1 : 0;
    if (!dst) return len + 2;
    if (short_of(room, len + 2)) return -1;
    put_le(dst, (uint16_t)len, 2);
    if (len > 0) memcpy(dst + 2, text, (size_t)len);
    return len + 2;
}

int string_from_buffer(const char* src, int avail, char** text) {
    if (short_of(avail, 2)) return -1;
    const int len = (int16_t)(uint16_t)get_le(src, 2);
    if (len < 0 || avail - 2 < len) return -1;
    char* copy = nullptr;
    if (len > 0) {
        // One byte more than sent, so that a sender that left out the NUL still gives a text.
        copy = static_cast<char*>(malloc((size_t)len + 1));
        if (!copy) return -1;
        memcpy(copy, src + 2, (size_t)len);
        copy[len] = 0;
    }
    free(*text);
    *text = copy;
    return len + 2;
}

int bin_to_buffer(char* dst, int room, const char* bytes, int length) {
    if (length < 0 || length > 0x7FFFFFFF - 4 || (length > 0 && !bytes)) return -1;
    if (!dst) return length + 4;
    if (short_of(room, length + 4)) return -1;
    put_le(dst, (uint32_t)length, 4);
    if (length > 0) memcpy(dst + 4, bytes, (size_t)length);
    return length + 4;
}

int bin_from_buffer(const char* src, int avail, char** bytes, int* length) {
    if (short_of(avail, 4)) return -1;
    const int n = (int32_t)(uint32_t)get_le(src, 4);
    *length = n;
    if (n > WIRE_BIN_MAX) {
        fprintf(stderr, "bin data length invalid  %d\n", n);
        return -1;
    }
    if (n < 0 || avail - 4 < n) return -1;
    char* copy = nullptr;
    if (n > 0) {
        copy = static_cast<char*>(malloc((size_t)n));
        if (!copy) return -1;
        memcpy(copy, src + 4, (size_t)n);
    }
    free(*bytes);
    *bytes = copy;
    return n + 4;
}

// ---- libcurl callbacks ------------------------------------------------------------------------

namespace {

// The request body has all been handed to libcurl: an ignition-off cut no longer ends the call.
// A resend after a rewind counts as sent too: the first copy may already have reached the server.
bool body_sent(const rpc_transfer_context* c) {
    return c->body_gone || (c->request_size > 0 && c->request_pos >= c->request_size);
}

// Notes the cut in the context: the call then tells our own abort from a failed transfer.
bool aborted(rpc_transfer_context* c) {
    if (!c || !transfer_abort_due(c->abort, body_sent(c))) return false;
    c->cut = 1;
    return true;
}

// An answer's body, capped as the largest valid answer.
CGZStream* new_response(int mode) {
    CGZStream* s = static_cast<CGZStream*>(CGZStream_Create(mode));
    s->SetLimit(RPC_ANSWER_MAX);
    return s;
}

// Matches "Name:" in any case (header names are case-insensitive) and returns the value after
// the colon and its blanks, or null.
const char* header_value(const char* line, size_t len, const char* name) {
    const size_t n = strlen(name);
    if (len <= n || strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    const char* v = line + n + 1;
    while (v < line + len && (*v == ' ' || *v == '\t')) v++;
    return v;
}

// Copies at most 127 characters of the value (never beyond the line), then trims CR and LF.
void copy_value(char* field, const char* value, const char* end) {
    size_t n = (size_t)(end - value);
    if (n > 127) n = 127;
    memcpy(field, value, n);
    field[n] = 0;
    while (n > 0 && (field[n - 1] == '\r' || field[n - 1] == '\n')) field[--n] = 0;
}

}  // namespace

int rpc_debug_callback(void*, int type, char* text, size_t size, void*) {
    if (type == CURLINFO_TEXT && text) dr_syslog_info("%.*s", (int)size, text);
    return 0;
}

size_t rpc_read_callback(char* dst, size_t size, size_t count, void* context) {
    rpc_transfer_context* c = static_cast<rpc_transfer_context*>(context);
    if (aborted(c)) {
        dr_log_printf("response abort\n");
        return CURL_READFUNC_ABORT;
    }
    if (size == 0) return 0;
    size_t n = size * count;
    const size_t left = c->request_size > c->request_pos ? (size_t)(c->request_size - c->request_pos) : 0;
    if (n > left) n = left;
    if (n > 0) memcpy(dst, c->request + c->request_pos, n);
    c->request_pos += (int)n;
    if (c->request_size > 0 && c->request_pos >= c->request_size) c->body_gone = 1;
    return n / size;
}

int rpc_seek_callback(void* context, curl_off_t offset, int origin) {
    rpc_transfer_context* c = static_cast<rpc_transfer_context*>(context);
    if (origin != SEEK_SET || offset < 0 || offset > (curl_off_t)c->request_size)
        return CURL_SEEKFUNC_CANTSEEK;
    c->request_pos = (int)offset;
    return CURL_SEEKFUNC_OK;
}

size_t rpc_write_callback(char* data, size_t size, size_t count, void* context) {
    rpc_transfer_context* c = static_cast<rpc_transfer_context*>(context);
    if (aborted(c)) {
        dr_log_printf("request abort\n");
        return 0;
    }
    const size_t n = size * count;
    if (!c->response) c->response = new_response(GZ_MODE_COPY);
    if (n > (size_t)RPC_ANSWER_MAX || c->received + (long long)n > RPC_ANSWER_MAX) {
        // Refused before it is stored: an endless body would otherwise fill the memory.
        LOG_E("answer over %d bytes refused\n", RPC_ANSWER_MAX);
        c->oversize = 1;
        return 0;
    }
    c->received += (long long)n;
    c->response->WriteBlock(data, (int)n);
    if (c->response->IsFailed()) {
        // Nothing more of a body that cannot be read is worth fetching; past the cap (a small
        // body of zeros expands without end) it is refused as too large.
        if (c->response->IsOverLimit()) c->oversize = 1;
        return 0;
    }
    return n;
}

int rpc_progress_callback(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    rpc_transfer_context* c = static_cast<rpc_transfer_context*>(context);
    if (aborted(c)) {
        dr_log_printf("transfer abort\n");
        return 1;
    }
    return 0;
}

int rpc_abort_progress(void* abort_flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return transfer_abort_due(static_cast<const std::atomic<int>*>(abort_flag), false) ? 1 : 0;
}

size_t rpc_header_callback(char* line, size_t size, size_t count, void* context) {
    rpc_transfer_context* c = static_cast<rpc_transfer_context*>(context);
    if (aborted(c)) {
        dr_log_printf("header abort\n");
        return 0;
    }
    const size_t len = size * count;
    const char* end = line + len;
    if (const char* v = header_value(line, len, "Content-Type")) {
        copy_value(c->content_type, v, end);
        LOG_I("Content-Type: %s\n", c->content_type);
    } else if ((v = header_value(line, len, "Content-Encoding"))) {
        copy_value(c->content_encoding, v, end);
        LOG_I("Content-Encoding: %s\n", c->content_encoding);
        if (!c->response) {
            // Coding names are case-insensitive; a list of codings or another coding is taken as
            // it comes.
            if (strcasecmp(c->content_encoding, "deflate") == 0)
                c->response = new_response(GZ_MODE_INFLATE);
            else if (strcasecmp(c->content_encoding, "gzip") == 0)
                c->response = new_response(GZ_MODE_GUNZIP);
        }
    }
    return len;
}
