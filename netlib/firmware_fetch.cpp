#include "firmware_fetch.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "redact.h"
#include "rpc_call.h"
#include "transfer_abort.h"

bool firmware_size_ok(long size) {
    return size > 0 && size <= FIRMWARE_IMAGE_MAX;
}

bool firmware_name_ok(const char* name) {
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (const unsigned char* p = (const unsigned char*)name; *p; ++p)
        if (*p == '/' || *p < 0x20 || *p == 0x7f) return false;
    return true;
}

long firmware_resume_point(long length) {
    if (length <= FIRMWARE_RESUME_BLOCK) return 0;
    return (length - (FIRMWARE_RESUME_BLOCK - 1)) / FIRMWARE_RESUME_BLOCK * FIRMWARE_RESUME_BLOCK;
}

bool firmware_url_ok(const char* url) {
    return url && (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0);
}

int firmware_open_partial() {
    int fd = bsp_open(FIRMWARE_PARTIAL_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        bsp_close(fd);
        errno = EINVAL;
        fd = -1;
    }
    return fd;
}

long firmware_file_length(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (long)st.st_size : -1;
}

bool firmware_file_md5(int fd, unsigned char digest[16]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    char buf[1024];
    off_t at = 0;
    bool ok = true;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, (size_t)n);
        at += n;
    }
    unsigned int len = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 16;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void firmware_md5_hex(const unsigned char digest[16], char out[33]) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = '\0';
}

void firmware_transfer_init(firmware_transfer* t, int fd, long resume, long expected,
                            bool partial_from_zero) {
    memset(t, 0, sizeof *t);
    t->fd = fd;
    t->resume = resume;
    t->asked = resume;
    t->position = resume;
    t->expected = expected;
    t->partial_from_zero = partial_from_zero;
    t->answer_length = -1;
    t->range_start = t->range_end = t->range_total = -1;
    t->trace_at_line_start = true;
}

namespace {
// The answer is a 200: stored only when it brings the whole image.
void AcceptWholeImage(firmware_transfer* t) {
    t->writing = firmware_answer_stored(t, 200);
    if (!t->writing) {
        LOG_E("answer 200 of %ld bytes is no image of %ld: not stored\n", t->answer_length, t->expected);
        return;
    }
    LOG_I("Normal HTTP File Transfer mode!\n");
    // The server sends the whole image whatever range was asked: the file starts again, but only
    // at the body's first byte (the write callback cuts there), so an answer that brings no byte
    // leaves the partial file as it was.
    if (t->asked > 0) {
        LOG_E("fota mode 200(normal), already downloaded size(%ld). now truncate zero.!\n", t->asked);
        LOG_I("prev file size %ld\n", firmware_file_length(t->fd));
    }
    t->position = 0;
    t->resume = 0;
}
// The answer is a 206 and its range is known: stored only from the byte asked.
void AcceptRange(firmware_transfer* t) {
    t->writing = firmware_answer_stored(t, 206);
    if (!t->writing) {
        LOG_E("answer 206 from byte %ld to a request from %ld: not stored\n", t->range_start, t->asked);
        return;
    }
    LOG_I("Partial HTTP File Transfer mode!\n");
    t->position = t->asked;
    t->resume = t->asked;
}
}  // namespace

size_t firmware_header_callback(char* line, size_t size, size_t count, void* user) {
    firmware_transfer* t = static_cast<firmware_transfer*>(user);
    const size_t n = size * count;
    static const char kLength[] = "content-length:";
    if (n > sizeof kLength - 1 && strncasecmp(line, kLength, sizeof kLength - 1) == 0) {
        // A 200 is the image only when it is as long as the image: until then nothing is stored.
        const std::string value(line + sizeof kLength - 1, n - (sizeof kLength - 1));
        char* end = nullptr;
        errno = 0;
        const long long length = strtoll(value.c_str(), &end, 10);
        t->answer_length =
            (errno == 0 && end != value.c_str() && length >= 0 && length <= LONG_MAX) ? (long)length : -1;
        if (t->status == 200) AcceptWholeImage(t);
        return n;
    }
    static const char kRange[] = "content-range:";
    if (n > sizeof kRange - 1 && strncasecmp(line, kRange, sizeof kRange - 1) == 0) {
        // "bytes FIRST-LAST/TOTAL": a 206 is stored only from the byte it says it starts at, and
        // only when that is the byte asked for.
        const std::string value(line + sizeof kRange - 1, n - (sizeof kRange - 1));
        const char* v = value.c_str();
        while (*v == ' ' || *v == '\t') v++;
        long long first = -1, last = -1, total = -1;
        char unit[8] = "";
        const char* slash = strchr(v, '/');
        // "%lld" accepts a sign; a negative or reversed range is no range. The total is a
        // number above the last byte, or "*" (unknown).
        if (sscanf(v, "%7s %lld-%lld/%lld", unit, &first, &last, &total) < 3 ||
            strcasecmp(unit, "bytes") != 0 || first < 0 || last < first || last >= LONG_MAX || !slash ||
            (total < 0 && slash[1] != '*') || (total >= 0 && (total <= last || total > LONG_MAX)))
            first = last = total = -1;
        t->range_start = (long)first;
        t->range_end = first < 0 ? -1 : (long)last + 1;
        t->range_total = (long)total;
        if (t->status == 206) AcceptRange(t);
        return n;
    }
    if (n < 4 || memcmp(line, "HTTP", 4) != 0) return n;
    t->dropped = 0;  // a new answer: what an earlier one brought is not its body
    t->zero_matched = 0;
    t->zero_mismatch = false;
    std::string text(line, n);
    char proto[128];
    char reason[128];
    int status = 0;
    // The reason phrase is optional (HTTP/2 sends none).
    if (sscanf(text.c_str(), "%127[^ ] %d %127s", proto, &status, reason) < 2) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        LOG_E("http status parsing error: %s\n", text.c_str());
        t->status = 0;
        t->writing = false;
        return n;
    }
    t->status = status;
    t->answer_length = -1;
    t->range_start = t->range_end = t->range_total = -1;
    // Only a body that is the image from a known byte may reach the file: any other answer would
    // corrupt the partial file. A 200 to a ranged request waits for its length, a 206 for its range.
    // (A 200 without a length is stored only from byte 0, where `position` already is.)
    t->writing = firmware_answer_stored(t, status);
    return n;
}

bool firmware_answer_stored(const firmware_transfer* t, long status) {
    if (status == 200)
        return t->expected > 0 && (t->answer_length == t->expected || (t->answer_length < 0 && t->asked == 0));
    return status == 206 && (t->asked > 0 || t->partial_from_zero) && t->range_start == t->asked;
}

bool firmware_unsized_answer_wrong(firmware_transfer* t, firmware_fetch_result* r) {
    if (r->status != 200 || t->asked != 0 || t->answer_length >= 0 || t->expected <= 0) return false;
    if (t->oversize) {
        // Ended by us at the offered size: more than the image.
    } else if (r->rc != CURLE_OK || r->length == t->expected) {
        return false;  // broken off (resumed as any cut transfer), or the image's size
    }
    LOG_E("answer 200 without a length brought %ld bytes, no image of %ld: discarded\n",
          t->oversize ? t->position : r->length, t->expected);
    if (bsp_ftruncate(t->fd, 0) != 0) {
        // The partial holds what is not the image: without its identity it is never resumed.
        LOG_E("can't empty the partial image (%d)\n", errno);
        firmware_drop_partial();
    }
    t->position = 0;
    r->length = 0;
    return true;
}

bool firmware_answer_is_piece(const firmware_transfer* t, const firmware_fetch_result* r) {
    return r->rc == CURLE_OK && r->status == 206 && firmware_answer_stored(t, 206) && !t->oversize &&
           r->length <= t->range_end && r->length < t->expected && (t->range_total < 0 || r->length < t->range_total);
}

size_t firmware_write_callback(char* data, size_t size, size_t count, void* user) {
    firmware_transfer* t = static_cast<firmware_transfer*>(user);
    const size_t n = size * count;
    if (!t->writing) {
        // A body of another status is read and dropped, an error page's length at most. One sent
        // from byte 0 to a ranged request is held against the partial's whole blocks: the same
        // bytes say the host ignores ranges (a portal's page never matches).
        const bool from_zero = t->asked > 0 && ((t->status == 200 && t->answer_length < 0) ||
                                                (t->status == 206 && t->range_start == 0));
        if (from_zero && !t->zero_mismatch && t->dropped < t->asked) {
            char have[4096];
            size_t at = 0;
            const size_t want = (size_t)std::min<long>((long)n, t->asked - t->dropped);
            while (at < want && !t->zero_mismatch) {
                const size_t piece = std::min(want - at, sizeof have);
                const ssize_t got = pread(t->fd, have, piece, (off_t)(t->dropped + (long)at));
                if (got != (ssize_t)piece || memcmp(have, data + at, piece) != 0)
                    t->zero_mismatch = true;
                else
                    at += piece;
            }
            t->zero_matched += (long)at;
        }
        t->dropped += (long)n;
        if (t->dropped <= FIRMWARE_DROPPED_BODY_MAX) return n;
        t->dropped_cut = true;
        return 0;
    }
    const long limit = t->expected > 0 ? t->expected : 0;
    if (t->position + (long)n > limit) {
        // More than the offered image: stop here instead of filling the card.
        t->oversize = true;
        t->position += (long)n;  // for the report only: nothing more is written
        return 0;
    }
    if (!t->cut) {
        // What lies beyond the resume point is fetched again; the length then tells what arrived.
        // Only now: a try that brings no byte of the body gives up nothing of the partial file.
        if (bsp_ftruncate(t->fd, (off_t)t->position) != 0) {
            t->write_failed = true;
            return 0;
        }
        t->cut = true;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t w = bsp_pwrite(t->fd, data + done, n - done, (off_t)(t->position + (long)done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t->write_failed = true;
            return 0;
        }
        done += (size_t)w;
    }
    t->position += (long)n;
    static const char spin[] = {'-', '\\', '|', '/'};
    const long pct = t->expected > 0 ? t->position * 100 / t->expected : 0;
    fprintf(stderr, "\rRX: %3ld %% %c", pct, spin[t->spinner]);
    t->spinner = (t->spinner + 1) & 3;
    return n;
}

int firmware_trace_callback(CURL*, curl_infotype kind, char* data, size_t length, void* user) {
    firmware_transfer* t = static_cast<firmware_transfer*>(user);
    std::string out;
    switch (kind) {
    case CURLINFO_TEXT:
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT: {
        const char* prefix = kind == CURLINFO_TEXT ? "* " : kind == CURLINFO_HEADER_IN ? "< " : "> ";
        t->trace_elided = false;
        for (size_t i = 0; i < length; i++) {
            if (t->trace_at_line_start) out += prefix;
            out += data[i];
            t->trace_at_line_start = data[i] == '\n';
        }
        break;
    }
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
        if (!t->trace_elided) {
            if (!t->trace_at_line_start) out += "\n";
            out += kind == CURLINFO_DATA_IN ? "{ [data not shown]\n" : "} [data not shown]\n";
            t->trace_elided = true;
            t->trace_at_line_start = true;
        }
        break;
    default:
        break;
    }
    // Headers may carry credentials of the URL: masked like every log line.
    if (!out.empty()) fputs(dr_redact(out).c_str(), stderr);
    return 0;
}

namespace {
// A download has no request body to protect: a stop and an ignition off's cut both end it.
int abort_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return transfer_abort_due(static_cast<const std::atomic<int>*>(user), false) ? 1 : 0;
}
}  // namespace

bool firmware_fetch(const char* url, int timeout, std::atomic<int>* abort, firmware_transfer* t,
                    firmware_fetch_result* out) {
    out->cut = false;
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_slist* headers = curl_slist_append(nullptr, "User-Agent: zlx_api/1.0");
    const std::string ca = board_path(RPC_CA_BUNDLE);
    char range[32];
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_URL, url ? url : "");
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, (long)timeout);
    if (t->asked >= 1) {
        snprintf(range, sizeof range, "%ld-", t->asked);
        curl_easy_setopt(curl, CURLOPT_RANGE, range);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, firmware_header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, firmware_trace_callback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, t);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's answer to the tunnel request is no answer of the image host.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, firmware_write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
    if (abort) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    out->rc = curl_easy_perform(curl);
    // Only the abort's progress callback ends a transfer this way.
    out->cut = out->rc == CURLE_ABORTED_BY_CALLBACK;
    fprintf(stderr, "\r%26s\r", "");  // erase the progress line
    curl_slist_free_all(headers);
    out->length = firmware_file_length(t->fd);
    LOG_I("%ld byte fw size\n", out->length);
    out->status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out->status);
    dr_syslog_info("HTTP response = %ld\ncurl result = %d, %s\n", out->status, (int)out->rc,
                   curl_easy_strerror(out->rc));
    curl_easy_cleanup(curl);
    return true;
}

void firmware_offer_reset(firmware_offer_tries* o) {
    o->tries = 0;
    o->stalled = false;
    o->server_answered = true;
    o->unread = 0;
    o->from_zero = false;
}

bool firmware_range_ignored(const firmware_transfer* t, firmware_offer_tries* o) {
    if (t->asked <= 0 || t->zero_mismatch || t->zero_matched < std::min(t->asked, FIRMWARE_RESUME_BLOCK))
        return false;
    if (o && !o->from_zero) {
        LOG_E("image host ignores ranges (answer %ld from byte 0): the next tries ask from byte 0\n", t->status);
        o->from_zero = true;
    }
    return true;
}

long firmware_try_start(const firmware_offer_tries* o, bool ours, long have) {
    if (!ours || (o && o->from_zero)) return 0;
    return firmware_resume_point(have);
}

int firmware_claim_for_try(int fd, const char* name, long size, const char* md5_hex, firmware_offer_tries* o) {
    const int claim = firmware_claim_partial(fd, name, size, md5_hex);
    if (claim != FIRMWARE_CLAIM_UNKNOWN) {
        if (o) o->unread = 0;
        return claim;
    }
    if (!o) return FIRMWARE_CLAIM_UNKNOWN;
    if (o->unread < FIRMWARE_TRIES_WITHOUT_PROGRESS) {
        o->unread++;
        return FIRMWARE_CLAIM_UNKNOWN;
    }
    LOG_E("partial firmware image's identity unreadable %d times: fetched from 0\n", o->unread);
    o->unread = 0;
    return FIRMWARE_CLAIM_FRESH;
}

void firmware_offer_server_status(firmware_offer_tries* o, int status) {
    if (status > 0) o->server_answered = true;
}

void firmware_offer_forget_answer(firmware_offer_tries* o) {
    o->server_answered = false;
}

bool firmware_offer_needs_probe(const firmware_offer_tries* o) {
    return o->stalled && !o->server_answered;
}

int firmware_failed_try(long had, long length, bool stopped, CURLcode rc, firmware_offer_tries* o) {
    if (length <= had && stopped) {
        // Cut by our own flag before anything new came: no verdict on the image's host, so the
        // count and the probe state stay as they were (a host that never answers still ends the
        // offer however many of its tries a stop or an ignition off cuts).
        return FIRMWARE_TRY_AGAIN;
    }
    if (length > had) {
        if (o) {
            o->tries = 0;
            o->stalled = false;
            o->server_answered = false;
        }
        return FIRMWARE_TRY_RESUME;
    }
    if (!o) return FIRMWARE_TRY_AGAIN;
    const bool counts = o->server_answered;
    o->stalled = true;
    o->server_answered = false;
    if (!counts) {
        LOG_I("firmware download made no progress while the fleet server did not answer: not counted\n");
        return FIRMWARE_TRY_AGAIN;
    }
    if (++o->tries < FIRMWARE_TRIES_WITHOUT_PROGRESS) return FIRMWARE_TRY_AGAIN;
    LOG_E("firmware download failed %d times without progress (%s), offer dropped\n", o->tries,
          rc == CURLE_OK ? "error answer" : curl_easy_strerror(rc));
    firmware_drop_partial();
    return FIRMWARE_TRY_DROP;
}

std::string firmware_partial_identity(const char* name, long size, const char* md5_hex) {
    std::string md5 = md5_hex ? md5_hex : "";
    for (char& c : md5) c = (char)tolower((unsigned char)c);
    return std::string("name=") + (name ? name : "") + "\nsize=" + std::to_string(size) + "\nmd5=" + md5 +
           "\n";
}

int firmware_claim_partial(int fd, const char* name, long size, const char* md5_hex) {
    const std::string want = firmware_partial_identity(name, size, md5_hex);
    std::string have;
    if (file_read_all(FIRMWARE_PARTIAL_ID_PATH, &have, 4096) == 0) {
        if (have == want) return FIRMWARE_CLAIM_RESUME;
    } else if (errno != ENOENT && errno != EFBIG) {
        // The card could not tell whose partial this is (a full descriptor table, a read error):
        // nothing is thrown away on a passing fault, the try waits for the next turn.
        LOG_E("can't read the partial image's identity (%d): try skipped\n", errno);
        return FIRMWARE_CLAIM_UNKNOWN;
    }
    const long length = firmware_file_length(fd);
    if (length != 0) {
        LOG_I("partial firmware image of %ld bytes belongs to another image: discarded\n", length);
        if (bsp_ftruncate(fd, 0) != 0) {
            LOG_E("can't empty the partial image (%d)\n", errno);
            return FIRMWARE_CLAIM_FRESH;
        }
    }
    if (file_write_atomic(FIRMWARE_PARTIAL_ID_PATH, want.data(), want.size(), 0644) < 0) {
        LOG_E("can't record the partial image's identity (%d)\n", errno);
        file_unlink(FIRMWARE_PARTIAL_ID_PATH);
        return FIRMWARE_CLAIM_FRESH;
    }
    return FIRMWARE_CLAIM_RESUME;
}

void firmware_drop_partial() {
    bsp_unlink(FIRMWARE_PARTIAL_PATH);
    firmware_partial_done();
}

void firmware_partial_done() {
    file_unlink(FIRMWARE_PARTIAL_ID_PATH);
}
