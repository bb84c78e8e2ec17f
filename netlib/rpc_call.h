// One call of a fleet protocol: a request record posted over HTTP(S) to a path under the fleet
// server's URL, the answer's body read into the call's response record. Both fleet clients make
// every call through it; they differ in paths, records and the protocol version they announce.
//
// Result: 200 when the server answered 200 with the protocol's content type and the response
// record used exactly the whole body; another HTTP status as the server gave it (the body
// unread); 500 for a 200 with another content type, a body that does not parse exactly or one
// past RPC_ANSWER_MAX (as received or decompressed), or without a handle; 0 when no whole
// answer came (no connection, time-out, a body cut short); RPC_CUT when the call's own abort
// flag ended it before a whole answer came; below 0 otherwise when the request record could not
// be written (nothing was sent).
#pragma once

#include <atomic>

typedef void CURL;

// CA bundle the calls verify the server against (a board path).
constexpr const char* RPC_CA_BUNDLE = "/etc/pki/tls/certs/ca-bundle.crt";
// Longest URL (server URL and path) a call sends; a longer one is cut.
constexpr int RPC_URL_MAX = 1023;
// Result of a call that our own abort flag ended (a stop, or an ignition off before the request
// body had all gone): no verdict on the link or the server, so it counts as no failure and its
// work stays queued. Below 0, so no rule takes it for an answer.
constexpr int RPC_CUT = -100;

// Compression of request bodies; the numbers are the callers' setting values.
enum { RPC_COMPRESS_NONE = 0, RPC_COMPRESS_GZIP = 1, RPC_COMPRESS_DEFLATE = 2 };

// A record's writer (null destination measures) and reader, as the records' own operations.
typedef int (*rpc_request_writer)(char* dst, int room, const void* record);
typedef int (*rpc_response_reader)(const char* src, int avail, void* record);
// Returns a response to its initialized state (destroy, then initialize).
typedef void (*rpc_response_reset)(void* record);

// What sets one protocol's calls apart.
struct rpc_protocol {
    const char* version;  // sent after the content type: "Content-Type: <type>; version=<v>"
};

// Gives the calling thread's calls `type` as their content type (null: the environment's again).
// A worker takes it at its start, so that its calls never read the environment another
// thread may be changing.
void rpc_set_thread_content_type(const char* type);

// The response is filled only when the call returns 200: a body that does not decode exactly
// is reset away. The content type is the calling thread's (rpc_set_thread_content_type), else the
// environment's (PROT_CONTENT_TYPE) read at the call; the
// answer's type must begin with it (any case; parameters may follow). `abort` (may be null)
// stops the transfer from any thread (or a signal handler) as its value asks (transfer_abort.h),
// within about a second also while connecting or waiting for the answer. `compression` RPC_COMPRESS_GZIP or
// RPC_COMPRESS_DEFLATE (raw) compresses a non-empty body; other values send it as it is.
int rpc_call(const rpc_protocol& protocol, CURL* handle, const char* server_url, const char* path,
             const void* request, rpc_request_writer write, void* response, rpc_response_reader read,
             rpc_response_reset reset, int timeout, std::atomic<int>* abort, int compression);
