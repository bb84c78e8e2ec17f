// Wire primitives of the fleet protocols (little-endian, no tags, no padding) and the libcurl
// callbacks that every fleet call installs on its transfer.
//
// Writers take (destination or null, room left, value) and return the bytes they wrote (or, with
// a null destination, would write), or -1 when the room is short. Readers take (source, bytes
// available, where to store) and return the bytes consumed, or -1. A refusal changes nothing of
// the field (except bin_from_buffer's length, see below).
#pragma once

#include <curl/curl.h>
#include <stddef.h>

#include <atomic>

class CGZStream;

constexpr int WIRE_STRING_MAX = 32766;  // characters, without the NUL
constexpr int WIRE_BIN_MAX = 20971519;  // 0x13FFFFF bytes accepted by the reader
// Most bytes of a fleet server's answer body, as received and after decompression: the
// largest valid answer is one blob of WIRE_BIN_MAX bytes plus the rest of its record. A larger
// answer is refused before it takes the board's memory.
constexpr int RPC_ANSWER_MAX = WIRE_BIN_MAX + (1 << 20);

int byte_to_buffer(char* dst, int room, unsigned char value);
int byte_from_buffer(const char* src, int avail, unsigned char* out);
// Only the low 8 bits travel; the reader zero-extends (0..255).
int Bool_to_buffer(char* dst, int room, int value);
int Bool_from_buffer(const char* src, int avail, int* out);
int short_to_buffer(char* dst, int room, short value);
int short_from_buffer(const char* src, int avail, short* out);
// Only the low 16 bits travel; the reader sign-extends (-32768..32767).
int enum_to_buffer(char* dst, int room, int value);
int enum_from_buffer(const char* src, int avail, int* out);
int int_to_buffer(char* dst, int room, int value);
int int_from_buffer(const char* src, int avail, int* out);
int int64_to_buffer(char* dst, int room, long long value);
int int64_from_buffer(const char* src, int avail, long long* out);
int double_to_buffer(char* dst, int room, double value);
int double_from_buffer(const char* src, int avail, double* out);
// i16 length L counting the NUL, then the text and its NUL; null is L = 0 and no bytes.
int string_to_buffer(char* dst, int room, const char* text);
// Replaces *text (freed) with a malloc'ed copy, null for L = 0. The copy is always
// NUL-terminated, also when the sender's bytes were not. On -1 the old text stays.
int string_from_buffer(const char* src, int avail, char** text);
// i32 length N, then N bytes.
int bin_to_buffer(char* dst, int room, const char* bytes, int length);
// Stores N in *length at once; replaces *bytes (freed) with a malloc'ed copy (null for N = 0).
int bin_from_buffer(const char* src, int avail, char** bytes, int* length);

// Shared by a fleet call and its transfer callbacks; the call zero-fills it before the transfer
// and frees the response stream afterwards.
struct rpc_transfer_context {
    CGZStream* response;         // response body; created by the header or the write callback
    const char* request;         // request body (owned by the call)
    int request_pos;             // bytes already handed to libcurl (back to 0 for a resend)
    int request_size;            // bytes of the request body
    std::atomic<int>* abort;     // the abort flag (transfer_abort.h); null: never. Lock-free, so
                                 // a signal handler may set it.
    char content_type[128];      // value of the response's Content-Type header
    char content_encoding[128];  // value of the response's Content-Encoding header
    long long received;          // body bytes as they came (before decompression)
    int oversize;                // 1 once the answer passed RPC_ANSWER_MAX (either side)
    int cut;                     // 1 once a callback ended the transfer for the abort flag
    int body_gone;               // 1 once the whole body was handed over; a resend keeps it
};

// libcurl callbacks; user data is the rpc_transfer_context (debug: ignored).
int rpc_debug_callback(void* handle, int type, char* text, size_t size, void* user);
size_t rpc_read_callback(char* dst, size_t size, size_t count, void* context);
// Seek callback (CURLOPT_SEEKFUNCTION): moves the body back for a resend (a reused connection
// found dead once the request went out); only SEEK_SET within the body, else
// CURL_SEEKFUNC_CANTSEEK.
int rpc_seek_callback(void* context, curl_off_t offset, int origin);
size_t rpc_write_callback(char* data, size_t size, size_t count, void* context);
size_t rpc_header_callback(char* line, size_t size, size_t count, void* context);
// Progress callback (CURLOPT_XFERINFOFUNCTION, user data: the rpc_transfer_context): ends the
// transfer once the abort flag asks it, also while it connects or waits for the answer, when no
// other callback runs: a stop at any time, an ignition-off cut only until the request body has
// all been handed over. libcurl calls it about once a second at least, and more often while
// data moves.
int rpc_progress_callback(void* context, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow);
// The same for a transfer without a request body (a download): user data is the abort flag
// itself (null: never ends); any cut ends it.
int rpc_abort_progress(void* abort_flag, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                       curl_off_t ulnow);
