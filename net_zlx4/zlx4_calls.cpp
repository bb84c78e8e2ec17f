/*
 * Builds the body of each Remote call from one macro, so the operations share a single path
 * through rpc_call and differ only in URL path and record functions. rpc_call takes request and
 * response as untyped pointers; the captureless lambdas cast them back to the operation's own
 * types to encode, decode and reset.
 */
#include "zlx4_calls.h"

namespace zlx4 {

namespace {
// Passed to rpc_call by every generated call, so a change of version reaches all operations
// together.
const rpc_protocol kZlx4 = {ZLX4_PROTOCOL_VERSION};
}  // namespace

// The path of each call is its name.
#define ZLX4_CALL_DEF(OP)                                                                                      \
    int Remote##OP(CURL* handle, const char* server_url, const OP##Request* request, OP##Response* response, \
                   int timeout, std::atomic<int>* abort, int compression) {                                  \
        return rpc_call(                                                                                       \
            kZlx4, handle, server_url, "/" #OP, request,                                                       \
            [](char* d, int r, const void* q) {                                                                \
                return OP##Request_to_buffer(d, r, static_cast<const OP##Request*>(q));                        \
            },                                                                                                 \
            response,                                                                                          \
            [](const char* s, int a, void* p) { return OP##Response_from_buffer(s, a, static_cast<OP##Response*>(p)); }, \
            [](void* p) {                                                                                      \
                OP##Response_destroy(static_cast<OP##Response*>(p));                                           \
                OP##Response_initialize(static_cast<OP##Response*>(p));                                        \
            },                                                                                                 \
            timeout, abort, compression);                                                                      \
    }

// The same list makes the header's declarations, so the two stay in step. An entry Foo becomes
// RemoteFoo, posts to "/Foo" and needs FooRequest_to_buffer, FooResponse_from_buffer,
// FooResponse_destroy and FooResponse_initialize to exist.
ZLX4_FOR_EACH_CALL(ZLX4_CALL_DEF)

}  // namespace zlx4
