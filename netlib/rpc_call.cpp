#include "rpc_call.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "gz_stream.h"
#include "redact.h"
#include "rpc_wire.h"

namespace {
thread_local std::string t_content_type;
thread_local bool t_content_type_set = false;
}  // namespace

void rpc_set_thread_content_type(const char* type) {
    t_content_type_set = type != nullptr;
    t_content_type = type ? type : "";
}

int rpc_call(const rpc_protocol& protocol, CURL* handle, const char* server_url, const char* path,
             const void* request, rpc_request_writer to_buffer, void* response, rpc_response_reader read,
             rpc_response_reset reset, int timeout, std::atomic<int>* abort, int compression) {
    int status = 500;
    rpc_transfer_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.abort = abort;
    const char* type_env = t_content_type_set ? nullptr : getenv("PROT_CONTENT_TYPE");
    const std::string type = t_content_type_set ? t_content_type : type_env ? type_env : "";
    std::string url = std::string(server_url ? server_url : "") + path;
    if (url.size() > (size_t)RPC_URL_MAX) url.resize(RPC_URL_MAX);

    int size = to_buffer(nullptr, 0, request);
    char* body = size >= 0 ? static_cast<char*>(malloc(size > 0 ? (size_t)size : 1)) : nullptr;
    if (size >= 0 && !body) size = -1;
    if (size >= 0) size = to_buffer(body, size, request);
    if (size < 0) {
        fprintf(stderr, "requst to buffer error(%d)\n", size);
        free(body);
        return size;
    }
    if (size > 0 && (compression == RPC_COMPRESS_GZIP || compression == RPC_COMPRESS_DEFLATE)) {
        CGZStream gz(compression == RPC_COMPRESS_GZIP ? GZ_MODE_GZIP : GZ_MODE_DEFLATE);
        gz.WriteBlock(body, size);
        gz.Flush();
        if (gz.IsFailed()) {
            // Sending a half-compressed body would look like a damaged request to the server.
            fprintf(stderr, "requst compression error\n");
            free(body);
            return -1;
        }
        size = gz.GetDestSize();
        free(body);
        body = gz.DetachMem();
    }

    CURLcode rc = CURLE_FAILED_INIT;
    if (handle) {
        curl_slist* headers = nullptr;
        char line[256];
        snprintf(line, sizeof line, "Content-Type: %s; version=%s", type.c_str(), protocol.version);
        headers = curl_slist_append(headers, line);
        headers = curl_slist_append(headers, "Connection: Keep-Alive");
        headers = curl_slist_append(headers, "User-Agent: zlx_api/1.0");
        headers = curl_slist_append(headers, "Expect: ");
        if (size > 0 && compression == RPC_COMPRESS_GZIP)
            headers = curl_slist_append(headers, "Content-Encoding: gzip");
        if (size > 0 && compression == RPC_COMPRESS_DEFLATE)
            headers = curl_slist_append(headers, "Content-Encoding: deflate");

        // A reset clears what another kind of transfer left on the shared handle; its open
        // connection stays, so calls keep one connection alive.
        curl_easy_reset(handle);
        const std::string ca = board_path(RPC_CA_BUNDLE);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, (long)timeout);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, (long)size);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, rpc_header_callback);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ctx);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, rpc_debug_callback);
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        ctx.request = body;
        ctx.request_pos = 0;
        ctx.request_size = size;
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, rpc_read_callback);
        curl_easy_setopt(handle, CURLOPT_READDATA, &ctx);
        // libcurl sends the body again on a fresh connection when a reused one proves dead
        // after the request went out; without a rewind that call would fail.
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, rpc_seek_callback);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, &ctx);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, rpc_write_callback);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ctx);
        // The abort must also end a call that connects or waits for the answer, when no data
        // callback runs.
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, rpc_progress_callback);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ctx);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        // An announced length past the cap is refused before its body comes.
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)RPC_ANSWER_MAX);

        dr_syslog_info("http request url=[%s], post_size[%d]\n", dr_redact(url).c_str(), size);
        rc = curl_easy_perform(handle);
        curl_slist_free_all(headers);

        if (!ctx.response) ctx.response = static_cast<CGZStream*>(CGZStream_Create(GZ_MODE_COPY));
        ctx.response->SetLimit(RPC_ANSWER_MAX);
        ctx.response->Flush();
        if (rc == CURLE_FILESIZE_EXCEEDED || ctx.response->IsOverLimit()) ctx.oversize = 1;
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        status = (int)code;
        dr_syslog_info("http status code [%d], content_type[%s] data_size[%d]\n", status, ctx.content_type,
                       ctx.response->GetDestSize());
        // Options that point into this call's memory must not outlive it.
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, (curl_slist*)nullptr);
    }
    free(body);

    const bool type_ok = !type.empty() && strncasecmp(ctx.content_type, type.c_str(), type.size()) == 0;
    if (status != 200 || !type_ok)
        fprintf(stderr, "HTTP response = %d\nContent-Type = %s\ncurl result = %d, %s\n", status,
                ctx.content_type, (int)rc, handle ? curl_easy_strerror(rc) : "no transfer handle");
    if (status == 200) {
        if (ctx.oversize) {
            fprintf(stderr, "response over %d bytes refused\n", RPC_ANSWER_MAX);
            status = 500;
        } else if (!type_ok) {
            status = 500;
        } else if (ctx.response->IsFailed()) {
            // A compressed body that did not decode holds only part of the answer.
            fprintf(stderr, "response decompression error(%d)\n", ctx.response->GetDestSize());
            status = 500;
        } else if (rc != CURLE_OK) {
            // The body broke off (abort, time-out, lost link): no answer to read.
            status = 0;
        } else {
            const int body_size = ctx.response->GetDestSize();
            const int used = read(ctx.response->GetDestPtr(), body_size, response);
            if (used != body_size) {
                fprintf(stderr, "response from buffer error(%d/%d)\n", used, body_size);
                // Nothing of a refused answer stays in the response (a command among it must
                // not be carried out).
                reset(response);
                status = 500;
            }
        }
    }
    delete ctx.response;
    if (status == 0 && ctx.cut) {
        dr_syslog_info("http request cut by our own abort\n");
        status = RPC_CUT;
    }
    return status;
}
