// The calls of the version 4 fleet protocol: Remote<Op> posts the <Op>Request record to the
// fleet server's URL followed by "/<Op>" and reads the answer into the <Op>Response record.
//
// Arguments: the uploader thread's libcurl handle (reused from call to call; null sends
// nothing), the server URL (NET_URL), the request, an initialized response (filled only when
// the answer is accepted with 200), the time-out of the whole transfer in seconds, the abort
// flag (transfer_abort.h; set from any thread, it stops a transfer in progress; may be null) and the
// request compression (ZLX4_COMPRESS_GZIP or ZLX4_COMPRESS_DEFLATE for raw deflate; anything
// else sends the body as it is).
//
// Result: 200 when the server answered 200 with the content type of PROT_CONTENT_TYPE (any
// case, parameters allowed) and the response used exactly the whole (decoded) body; another
// HTTP status as the server gave it, response untouched (202 is an accepted answer without a
// command); 500 for a 200 with another content type or a body that does not decode exactly, or
// without a handle; 0 when no answer came (no connection, time-out); RPC_CUT when the abort flag
// cut it; otherwise negative when the request could not be encoded (nothing was sent).
#pragma once

#include <atomic>

#include "rpc_call.h"
#include "zlx4_records.h"

namespace zlx4 {

// Protocol version announced with the content type.
constexpr const char* ZLX4_PROTOCOL_VERSION = "5.0";
// Content type the application puts in PROT_CONTENT_TYPE.
constexpr const char* ZLX4_CONTENT_TYPE = "application/zlx4";

enum { ZLX4_COMPRESS_NONE = RPC_COMPRESS_NONE, ZLX4_COMPRESS_GZIP = RPC_COMPRESS_GZIP,
       ZLX4_COMPRESS_DEFLATE = RPC_COMPRESS_DEFLATE };

#define ZLX4_CALL_DECL(OP)                                                                           \
    int Remote##OP(CURL* handle, const char* server_url, const OP##Request* request, OP##Response* response, \
                   int timeout, std::atomic<int>* abort, int compression);

ZLX4_FOR_EACH_CALL(ZLX4_CALL_DECL)
#undef ZLX4_CALL_DECL

}  // namespace zlx4
