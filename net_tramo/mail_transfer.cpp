// SMTP sending and POP3 fetching over libcurl, with the progress line and the protocol trace.
#include "mail_transfer.h"

#include <errno.h>
#include <linux/sockios.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "email.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "net_app.h"
#include "redact.h"
#include "transfer_abort.h"

namespace {
// Process-wide state of the one thread that transfers.
const char kSpinner[4] = {'-', '\\', '|', '/'};
int g_spin = 0;
int g_send_total = 1;   // thousands of bytes
long g_fetch_total = 1;  // bytes
bool g_fetch_capped = false;  // the write cap stopped the last fetch
int g_smtp_reported = 0;
int g_pop3_reported = 0;
long g_smtp_response = 0;
bool g_smtp_permanent = false;
bool g_smtp_login_denied = false;
// The latest send handed its whole body over, and failed without the server's final reply to it.
bool g_smtp_body_sent = false;
bool g_smtp_unanswered = false;
bool g_pop3_local = false;  // the latest check ended for a file of this device, not the server
// The latest check ended at the inbox's budget.
bool g_pop3_inbox_full = false;
int g_inbox_max_files = OUTBOX_MAX_FILES;
long g_inbox_max_blocks = OUTBOX_MAX_BLOCKS;
// Checks in a row that found the handled-id file unreadable for a reason of the card, as this run
// counted them: the floor of the count kept on the card, should the card refuse that file too.
int g_handled_read_fails = 0;
long g_stall_seconds = TRAMO_STALL_SECONDS;
long g_floor_rate = TRAMO_FLOOR_BYTES_PER_SECOND;
long g_bound_base = TRAMO_BOUND_BASE_SECONDS;
long g_list_bound_lines = TRAMO_LIST_BOUND_LINES;
const std::atomic<int>* g_cancel = nullptr;
const std::atomic<int>* g_pause = nullptr;
// The handle that needed "AUTH=PLAIN" once; the option is applied to it again after each reset.
CURL* g_plain_handle = nullptr;

// A transfer under way, and whether libcurl said goodbye within it: it does so only when it
// drops a connection after a failure, and would then wait for the server's answer as long as
// for any other (a server that stopped answering holds the sender twice the stall limit). The
// server acts on the goodbye without that answer.
bool g_performing = false;
bool g_goodbye_sent = false;
bool g_goodbye_in_check = false;  // a goodbye went within a transfer of the mailbox check under way

// Trace state.
int g_line_open = 0;
int g_data_shown = 0;
bool g_in_auth = false;     // an authentication exchange is under way
bool g_tls_seen = false;    // encrypted data went over this transfer's connection
bool g_plain_warned = false;

void clear_progress() {
    printf("\r%26s\r", "");
    fflush(stdout);
}

void spin() { g_spin = (g_spin + 1) % 4; }

bool starts_with_word(const char* line, size_t n, const char* word) {
    size_t w = strlen(word);
    if (n < w || strncasecmp(line, word, w) != 0) return false;
    return n == w || line[w] == ' ' || line[w] == '\r' || line[w] == '\n';
}

// Shown in place of one outgoing line: its first word when it carries credentials, nothing at
// all inside an authentication exchange, else the line itself.
std::string shown_line(const char* line, size_t n) {
    if (starts_with_word(line, n, "AUTH") || starts_with_word(line, n, "USER") || starts_with_word(line, n, "PASS") ||
        starts_with_word(line, n, "APOP")) {
        size_t w = 0;
        while (w < n && line[w] != ' ' && line[w] != '\r' && line[w] != '\n') w++;
        bool is_auth = starts_with_word(line, n, "AUTH") || starts_with_word(line, n, "APOP");
        if (!g_tls_seen && !g_plain_warned) {
            g_plain_warned = true;
            LOG_I("Warn credentials sent without TLS\n");
        }
        g_in_auth = is_auth;
        return std::string(line, w) + "\n";
    }
    if (g_in_auth) return std::string();
    if (n >= 14 && strncasecmp(line, "Authorization:", 14) == 0) return "Authorization:\n";
    if (n >= 20 && strncasecmp(line, "Proxy-Authorization:", 20) == 0) return "Proxy-Authorization:\n";
    return std::string(line, n);
}

void write_err(const char* s, size_t n) {
    if (n) fwrite(s, 1, n, stderr);
}

// The sender's abort is a stop, its ignition off a cut: once a mail's body has all been handed
// over, the server may have committed it, and only a stop still ends the transfer.
bool cancelled(bool body_sent) {
    int asked = TRANSFER_RUN;
    if (g_cancel && g_cancel->load() != 0)
        asked = TRANSFER_STOP;
    else if (g_pause && g_pause->load() != 0)
        asked = TRANSFER_OFF_CUT;
    return transfer_abort_due(asked, body_sent);
}

// A mail under way: its body's source, and its handle, whose waits change once the body is gone.
struct smtp_progress {
    CURL* handle;
    const smtp_mem_source* src;
    long bound_ms;
    // libcurl has written the whole body to the socket: its own stall and reply limits are off
    // (it sees no bytes move while the kernel drains the send queue to a slow link), and the
    // queue is watched here instead.
    bool body_written;
    bool body_gone;  // the server has taken all of it (the send queue empty)
    // The send queue did not move for the stall time: the transfer was ended here, as a stall.
    bool stalled;
    int queued;         // the send queue when it last moved; -1 before it is known
    long moved_ms;      // when it last moved
    // The connection this transfer opened (libcurl names an active socket only once a transfer
    // is done); CURL_SOCKET_BAD when it goes on a connection kept from an earlier one, or once
    // libcurl closed it (a closed descriptor may be reused for anything).
    curl_socket_t sock;
};

// The mail under way; libcurl keeps a connection's close callback data past the transfer that
// opened it, so that callback finds the mail here rather than on a stack gone by then.
smtp_progress* g_mail = nullptr;

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int note_socket(void* user, curl_socket_t sock, curlsocktype) {
    static_cast<smtp_progress*>(user)->sock = sock;
    return CURL_SOCKOPT_OK;
}

int close_socket(void*, curl_socket_t sock) {
    if (g_mail && g_mail->sock == sock) g_mail->sock = CURL_SOCKET_BAD;
    return close(sock);
}

// The bytes of the mail's connection still in its send queue; -1 when it is not known (a
// connection kept from an earlier transfer, or one libcurl closed).
int send_queue(CURL* h, curl_socket_t sock) {
    if (sock == CURL_SOCKET_BAD &&
        (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD))
        return -1;
    // Only a stream socket's queue says what the server took (a tty answers the same request).
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
    int queued = -1;
    return ioctl(sock, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Whether libcurl has read the whole body and written it to the connection (`uploaded`).
bool mail_written(const smtp_mem_source* src, curl_off_t uploaded) {
    return src->length > 0 && src->served >= src->length && uploaded >= src->length;
}

// Whether the server has taken every byte of the mail: libcurl has written the whole body, and
// the socket's send queue is empty, so the server's side acknowledged all of it. A body that
// libcurl merely took into its buffers, or that still waits in the send queue of a link that
// stopped, never reached the server.
bool mail_taken(CURL* h, const smtp_mem_source* src, curl_off_t uploaded, curl_socket_t sock) {
    return mail_written(src, uploaded) && send_queue(h, sock) == 0;
}

// Called by libcurl about once a second even while nothing moves, so an abort also ends a
// transfer that waits for the server or trickles (neither of which the stall limit ends soon).
// User data: the mail's smtp_progress, null for a transfer without a body (POP3).
int cancel_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    if (g_goodbye_sent) return 1;
    smtp_progress* mail = static_cast<smtp_progress*>(user);
    if (mail && !mail->body_written && mail_written(mail->src, uploaded)) {
        // libcurl sees nothing move from here while a slow link still drains the send queue:
        // its limits would end every try of a large mail on such a link. The queue is watched
        // below; only the transfer's own bound ends the wait for the reply once it is empty.
        // libcurl reads both limits at each wait.
        mail->body_written = true;
        mail->moved_ms = now_ms();
        curl_easy_setopt(mail->handle, CURLOPT_LOW_SPEED_TIME, 0L);
        curl_easy_setopt(mail->handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, mail->bound_ms / 1000 + 1);
    }
    if (mail && mail->body_written && !mail->body_gone) {
        // Looked at before the flags: a mail the server has taken is never cut by an ignition
        // off, as the server may have committed it.
        const int queued = send_queue(mail->handle, mail->sock);
        if (queued == 0) {
            mail->body_gone = true;
        } else if (queued > 0) {
            const long now = now_ms();
            if (queued != mail->queued) {
                mail->queued = queued;
                mail->moved_ms = now;
            } else if (now - mail->moved_ms >= g_stall_seconds * 1000) {
                // A link that stopped taking the data: a failure of the link, as libcurl's stall.
                mail->stalled = true;
                return 1;
            }
        }
        // A queue that cannot be read leaves the wait to the transfer's bound.
    }
    return cancelled(mail && mail->body_gone) ? 1 : 0;
}

void set_common(CURL* h, int tls, bool credentials) {
    const std::string ca = board_path(TRAMO_CA_BUNDLE);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // Verification stays on whatever the mode; a plain mode with credentials still takes
    // STARTTLS when the server offers it.
    curl_easy_setopt(h, CURLOPT_USE_SSL,
                     (long)(tls ? CURLUSESSL_ALL : (credentials ? CURLUSESSL_TRY : CURLUSESSL_NONE)));
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, curl_trace_callback);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 60L);
    // Without a stall limit a reply that never comes (the link dropped without a reset, the
    // server hung after the data) holds the sender thread, and with it every later mail, for good.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, g_stall_seconds);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, g_stall_seconds);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cancel_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, (void*)nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// After a failed transfer the connection is in doubt but libcurl may keep it: releasing the
// handle would then say goodbye (QUIT) on it and wait for a server that stopped answering, and
// the next transfer could pick it up again. Shutting the socket down ends it for both.
void doubt_connection(CURL* h) {
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD)
        shutdown(sock, SHUT_RDWR);
}

CURLcode perform(CURL* h) {
    g_performing = true;
    g_goodbye_sent = false;
    CURLcode rc = curl_easy_perform(h);
    if (g_goodbye_sent) g_goodbye_in_check = true;
    g_performing = g_goodbye_sent = false;
    return rc;
}

void report(INetAppNotify* notify, int code) {
    if (notify) notify->OnSystemLog(code, 0);
}
}  // namespace

void tramo_transfer_reset() {
    g_spin = 0;
    g_smtp_reported = g_pop3_reported = 0;
    g_line_open = g_data_shown = 0;
    g_in_auth = g_tls_seen = g_plain_warned = false;
    g_plain_handle = nullptr;
    g_smtp_response = 0;
    g_smtp_permanent = false;
    g_smtp_login_denied = false;
    g_smtp_body_sent = g_smtp_unanswered = false;
    g_pop3_local = false;
    g_pop3_inbox_full = false;
    g_inbox_max_files = OUTBOX_MAX_FILES;
    g_inbox_max_blocks = OUTBOX_MAX_BLOCKS;
    g_handled_read_fails = 0;
    g_stall_seconds = TRAMO_STALL_SECONDS;
    g_floor_rate = TRAMO_FLOOR_BYTES_PER_SECOND;
    g_bound_base = TRAMO_BOUND_BASE_SECONDS;
    g_list_bound_lines = TRAMO_LIST_BOUND_LINES;
}

void tramo_transfer_set_stall_seconds(long seconds) { g_stall_seconds = seconds; }

void tramo_transfer_set_bounds(long floor_bytes_per_second, long base_seconds, long list_bound_lines) {
    g_floor_rate = floor_bytes_per_second > 0 ? floor_bytes_per_second : 1;
    g_bound_base = base_seconds;
    g_list_bound_lines = list_bound_lines;
}

long tramo_transfer_bound_ms(long bytes) {
    if (bytes < 0) bytes = 0;
    return g_bound_base * 1000 + (long)((long long)bytes * 1000 / g_floor_rate);
}

void tramo_transfer_set_cancel(const std::atomic<int>* flag, const std::atomic<int>* pause) {
    g_cancel = flag;
    g_pause = pause;
}

long smtp_last_response() { return g_smtp_response; }
bool smtp_last_permanent() { return g_smtp_permanent; }
bool smtp_last_login_denied() {
    return g_smtp_login_denied;
}
bool smtp_last_body_sent() {
    return g_smtp_body_sent;
}
bool smtp_last_unanswered() {
    return g_smtp_unanswered;
}

// ---- TLS modes ---------------------------------------------------------------------------------
// NET_TRAMO_USE_SSL 0-8: SMTP and POP3 each plain, TLS from the start, or STARTTLS demanded.
int tramo_smtp_tls(int use_ssl) {
    static const int kSmtp[9] = {0, 1, 0, 1, 2, 2, 0, 1, 2};
    return use_ssl >= 0 && use_ssl <= 8 ? kSmtp[use_ssl] : TRAMO_TLS_PLAIN;
}

int tramo_pop3_tls(int use_ssl) {
    static const int kPop3[9] = {0, 1, 1, 0, 0, 1, 2, 2, 2};
    return use_ssl >= 0 && use_ssl <= 8 ? kPop3[use_ssl] : TRAMO_TLS_PLAIN;
}

char* tramo_smtp_url(int use_ssl, const char* server, char* out, int size) {
    snprintf(out, size, "smtp%s://%s", tramo_smtp_tls(use_ssl) == TRAMO_TLS_IMPLICIT ? "s" : "", server ? server : "");
    return out;
}

char* tramo_pop3_url(int use_ssl, const char* server, char* out, int size) {
    snprintf(out, size, "pop3%s://%s", tramo_pop3_tls(use_ssl) == TRAMO_TLS_IMPLICIT ? "s" : "", server ? server : "");
    return out;
}

// ---- callbacks ---------------------------------------------------------------------------------
size_t smtp_mem_read_callback(char* buffer, size_t size, size_t count, void* source) {
    smtp_mem_source* src = static_cast<smtp_mem_source*>(source);
    if (size == 0 || count == 0) return 0;
    printf("\rTX: %3d %% %c", (src->served / 1000) * 100 / g_send_total, kSpinner[g_spin]);
    fflush(stdout);
    spin();
    size_t left = (size_t)(src->length - src->served);
    size_t n = size * count < left ? size * count : left;
    if (n == 0) return 0;
    memcpy(buffer, src->data + src->served, n);
    src->served += (int)n;
    return n / size;
}

size_t smtp_file_read_callback(char* buffer, size_t size, size_t count, void* stream) {
    FILE* f = static_cast<FILE*>(stream);
    if (size == 0 || count == 0) return 0;
    long pos = ftell(f);
    printf("\rTX: %3d %% %c", (int)((pos < 0 ? 0 : pos) / 1000 * 100 / g_send_total), kSpinner[g_spin]);
    fflush(stdout);
    spin();
    return fread(buffer, size, count, f);
}

size_t pop3_retr_write_callback(char* data, size_t size, size_t count, void* target) {
    pop3_retr_target* t = static_cast<pop3_retr_target*>(target);
    FILE* f = t->file;
    if (size == 0 || count == 0) return 0;
    // A server whose listing understated a mail gets no more of the card than an honest one.
    errno = 0;
    long at = ftell(f);
    if (at < 0) {
        // The stream's position is lost to a fault of the card: no fault of the mail.
        if (t->write_errno == 0) t->write_errno = errno != 0 ? errno : EIO;
        return 0;
    }
    if ((unsigned long)at + size * count > (unsigned long)POP3_MAX_MAIL_BYTES) {
        dr_syslog_info("pop3 mail over %ld byte, fetch stopped\n", POP3_MAX_MAIL_BYTES);
        g_fetch_capped = true;
        return 0;
    }
    errno = 0;
    size_t written = fwrite(data, size, count, f);
    if (written == count) {
        t->bytes += (long)(size * count);
        t->last = data[size * count - 1];
    } else if (t->write_errno == 0) {
        // The card refused the mail (full, failing, pulled): no fault of the mail or the server.
        t->write_errno = errno != 0 ? errno : EIO;
    }
    long total = g_fetch_total > 0 ? g_fetch_total : 1;
    printf("\rRX: %3d %% %c", (int)(ftell(f) * 100 / total), kSpinner[g_spin]);
    fflush(stdout);
    spin();
    return written;
}

namespace {
struct listing_sink {
    pop3_listing* listing;
    std::string partial;
    long lines;  // every line of the answer, not only the entries kept
};

// A listing is read to its end however long (a large mailbox drains a hundred mails a check):
// the sinks keep at most POP3_MAX_LIST entries and a short partial line, and this time bound
// ends an answer that never ends.
long list_bound_ms() {
    return tramo_transfer_bound_ms(g_list_bound_lines * TRAMO_LIST_LINE_BYTES);
}

// The UIDL answer names every message LIST named: its time follows that count (one line more
// for a message that arrived between the two), within TRAMO_UIDL_BOUND_MAX_LINES.
long uidl_bound_ms(long list_lines) {
    long lines = std::max(list_lines + 1, g_list_bound_lines);
    return tramo_transfer_bound_ms(std::min(lines, TRAMO_UIDL_BOUND_MAX_LINES) * TRAMO_LIST_LINE_BYTES);
}

void list_line(pop3_listing* l, const std::string& line) {
    int number, bytes;
    char extra;
    if (sscanf(line.c_str(), " %d %d %c", &number, &bytes, &extra) == 2 && l->count < POP3_MAX_LIST) {
        l->entries[l->count][0] = number;
        l->entries[l->count][1] = bytes;
        l->count++;
    }
}
}  // namespace

size_t pop3_list_write_callback(char* data, size_t size, size_t count, void* listing) {
    listing_sink* sink = static_cast<listing_sink*>(listing);
    size_t n = size * count;
    for (size_t i = 0; i < n; i++) {
        if (data[i] == '\n') {
            list_line(sink->listing, sink->partial);
            sink->partial.clear();
            sink->lines++;
        } else if (data[i] != '\r' && sink->partial.size() < 256) {
            sink->partial += data[i];
        }
    }
    return n;
}

int curl_trace_callback(CURL*, curl_infotype type, char* data, size_t size, void*) {
    const char* prefix;
    switch (type) {
        case CURLINFO_TEXT: prefix = "* "; break;
        case CURLINFO_HEADER_IN: prefix = "< "; break;
        case CURLINFO_HEADER_OUT: prefix = "> "; break;
        case CURLINFO_DATA_IN: prefix = "{ "; break;
        case CURLINFO_DATA_OUT: prefix = "} "; break;
        case CURLINFO_SSL_DATA_IN:
        case CURLINFO_SSL_DATA_OUT:
            g_tls_seen = true;
            g_line_open = g_data_shown = 0;
            return 0;
        default: return 0;
    }
    if (type == CURLINFO_DATA_IN || type == CURLINFO_DATA_OUT) {
        if (!g_data_shown) {
            if (!g_line_open) fputs(prefix, stderr);
            fputs("[data not shown]\n", stderr);
            g_line_open = 0;
            g_data_shown = 1;
        }
        return 0;
    }
    if (type == CURLINFO_HEADER_IN) {
        // A reply that is not a continuation ends an authentication exchange.
        if (g_in_auth && !(size >= 3 && strncmp(data, "334", 3) == 0) && !(size >= 1 && data[0] == '+' &&
                                                                           (size == 1 || data[1] == ' ')))
            g_in_auth = false;
    }
    if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN) {
        if (!g_line_open) fputs(prefix, stderr);
        // Received text can echo what was sent (a server repeating a command): masked alike.
        std::string text = dr_redact(std::string(data, size));
        write_err(text.data(), text.size());
        g_line_open = size > 0 && data[size - 1] != '\n';
    } else {
        size_t start = 0;
        bool first = true;
        while (start < size) {
            size_t end = start;
            while (end < size && data[end] != '\n') end++;
            if (end < size) end++;
            if (g_performing && starts_with_word(data + start, end - start, "QUIT")) g_goodbye_sent = true;
            std::string line = shown_line(data + start, end - start);
            if (!line.empty()) {
                if (!(first && g_line_open)) fputs(prefix, stderr);
                write_err(line.data(), line.size());
                g_line_open = line.back() != '\n';
            }
            first = false;
            start = end;
        }
    }
    g_data_shown = 0;
    return 0;
}

// ---- SMTP --------------------------------------------------------------------------------------
int smtp_send_mem(CURL* handle, char* data, int length, const char* url, int tls, const char* user,
                  const char* password, const char* from, const char* to, INetAppNotify* notify) {
    g_smtp_response = 0;
    g_smtp_permanent = false;
    g_smtp_login_denied = false;
    g_smtp_body_sent = g_smtp_unanswered = false;
    if (!handle) return -1;
    g_send_total = length / 1000 > 0 ? length / 1000 : 1;
    dr_syslog_info("%s tls(%d) from:%s, to:%s, %d byte\n", url, tls, from ? from : "", to ? to : "", length);
    bool retried = false;
    int result = -1;
    for (;;) {
        // Nothing of an earlier transfer (tracking's credentials, time-out, callbacks) stays on
        // the handle.
        curl_easy_reset(handle);
        if (handle == g_plain_handle) curl_easy_setopt(handle, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
        curl_slist* rcpt = nullptr;
        std::string list = to ? to : "";
        std::vector<char> piece(list.size() + 1), bare(list.size() + 3);
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find_first_of(";,", start);
            if (end == std::string::npos) end = list.size();
            std::string part = list.substr(start, end - start);
            email_strip_tag(part.c_str(), bare.data());
            std::string addr = bare.data();
            // Blanks around an entry are not part of the address.
            size_t a = addr.find_first_not_of(" \t"), b = addr.find_last_not_of(" \t");
            addr = a == std::string::npos ? "" : addr.substr(a, b - a + 1);
            if (!addr.empty()) rcpt = curl_slist_append(rcpt, ("<" + addr + ">").c_str());
            start = end + 1;
        }
        set_common(handle, tls, user != nullptr);
        curl_easy_setopt(handle, CURLOPT_URL, url);
        if (user) curl_easy_setopt(handle, CURLOPT_USERNAME, user);
        if (password) curl_easy_setopt(handle, CURLOPT_PASSWORD, password);
        if (from) curl_easy_setopt(handle, CURLOPT_MAIL_FROM, from);
        curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, rcpt);
        smtp_mem_source src{data, length, 0};
        smtp_progress progress{handle, &src, tramo_transfer_bound_ms(length), false, false, false, -1, 0,
                               CURL_SOCKET_BAD};
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, smtp_mem_read_callback);
        curl_easy_setopt(handle, CURLOPT_READDATA, &src);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, note_socket);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &progress);
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, (void*)nullptr);
        // Without the upload flag libcurl runs a bare command instead of a mail transaction.
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE, (long)length);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, progress.bound_ms);
        g_tls_seen = false;
        g_in_auth = false;
        g_mail = &progress;
        CURLcode rc = perform(handle);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &g_smtp_response);
        if (rc != CURLE_OK && !progress.body_gone) {
            // Taken between the last progress call and the failure (a reset right after it).
            curl_off_t uploaded = 0;
            if (curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK)
                progress.body_gone = mail_taken(handle, &src, uploaded, progress.sock);
        }
        g_mail = nullptr;
        // Ended here for a send queue that stopped moving: a stall of the link, not a stop.
        if (rc == CURLE_ABORTED_BY_CALLBACK && progress.stalled) rc = CURLE_OPERATION_TIMEDOUT;
        // The server may have committed a mail it has taken whole: a failure before its final
        // reply (the latest reply still the go-ahead for the data) may be a delivered mail.
        g_smtp_body_sent = progress.body_gone;
        g_smtp_unanswered = rc != CURLE_OK && g_smtp_body_sent && g_smtp_response == 354;
        curl_slist_free_all(rcpt);
        curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, (curl_slist*)nullptr);
        // The send source lives on this stack only; the caller keeps the handle.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, (void*)nullptr);
        curl_easy_setopt(handle, CURLOPT_READDATA, (void*)nullptr);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, (curl_sockopt_callback) nullptr);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, (void*)nullptr);
        if (rc == CURLE_OK) {
            g_smtp_reported = 0;
            result = 0;
            break;
        }
        dr_syslog_info("curl_easy_perform() failed %s,%d\n", curl_easy_strerror(rc), (int)rc);
        doubt_connection(handle);
        // An abort is no failure of the mail or of the server.
        if (rc == CURLE_ABORTED_BY_CALLBACK) break;
        g_smtp_permanent = rc != CURLE_LOGIN_DENIED && g_smtp_response >= 500 && g_smtp_response < 600;
        g_smtp_login_denied = rc == CURLE_LOGIN_DENIED;
        if (g_smtp_reported) break;
        if (rc == CURLE_LOGIN_DENIED && !retried && handle != g_plain_handle) {
            retried = true;
            dr_syslog_info("retry auth PLAIN AUTH\n");
            g_plain_handle = handle;
            CURLcode o = curl_easy_setopt(handle, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
            LOG_I("auth=plain %d\n", (int)o);
            continue;
        }
        report(notify, rc == CURLE_LOGIN_DENIED ? IPC_LOG_SMTP_LOGIN_FAIL : IPC_LOG_SMTP_FAIL);
        g_smtp_reported = 1;
        break;
    }
    clear_progress();
    return result;
}

int smtp_send(CURL* handle, FILE* file, const char* url, int tls, const char* user, const char* password,
              const char* from, const char* to, INetAppNotify* notify) {
    long length = file ? ftell(file) : -1;
    if (length < 0) return -1;
    std::vector<char> buf(length > 0 ? length : 1);
    rewind(file);
    if (length > 0 && fread(buf.data(), 1, length, file) != (size_t)length) return -1;
    return smtp_send_mem(handle, buf.data(), (int)length, url, tls, user, password, from, to, notify);
}

// ---- POP3 --------------------------------------------------------------------------------------
namespace {
// Unique ids of the handled messages, oldest first.
typedef std::vector<std::string> handled_list;

bool valid_uid(const std::string& uid) {
    // A unique id is 1 to 70 printable characters without blanks.
    if (uid.empty() || uid.size() > 70) return false;
    for (char c : uid)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// The whole file, at most `max_bytes`; 0, or -1 with errno (EFBIG when larger).
int read_whole(const std::string& path, size_t max_bytes, std::string* text) {
    text->clear();
    FILE* f = bsp_fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[4096];
    size_t n;
    errno = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        if (n > max_bytes - text->size()) {
            fclose(f);
            text->clear();
            errno = EFBIG;
            return -1;
        }
        text->append(buf, n);
    }
    if (ferror(f)) {
        const int err = errno != 0 ? errno : EIO;
        fclose(f);
        text->clear();
        errno = err;
        return -1;
    }
    fclose(f);
    return 0;
}

// Reads one of the check's own files (its temporary files left by a cut write removed first)
// into its lines. 0 (a missing file is an empty one) or -1 when it could not be read.
int load_lines(const std::string& path, size_t max_bytes, std::vector<std::string>* lines) {
    lines->clear();
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        std::vector<std::string> files;
        file_list_dir(path.substr(0, slash).c_str(), &files);
        for (const std::string& f : files)
            if (f.compare(0, path.size() + 4, path + ".tmp") == 0) file_unlink(f.c_str());
    }
    std::string text;
    if (read_whole(path, max_bytes, &text) != 0) {
        if (errno == ENOENT) return 0;
        const int err = errno;
        dr_syslog_info("read %s fail, %d\n", path.c_str(), err);
        errno = err;
        return -1;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}

// The handled ids, or -1 when the file could not be read: taken for an empty list, it would have
// every handled mail still on the server answered again, and the next save would forget them.
int load_handled(const std::string& path, handled_list* out) {
    std::vector<std::string> lines;
    if (load_lines(path, 4 * 1024 * 1024, &lines) != 0) return -1;
    out->clear();
    for (const std::string& uid : lines)
        if (valid_uid(uid)) out->push_back(uid);
    return 0;
}

// Failed fetches per message, by its unique id (or "#number/size" on a server without UIDL): a
// message the server can never deliver whole would otherwise end every check at the same place.
typedef std::vector<std::pair<std::string, int>> fail_counts;

std::string fail_key(const std::string& uid, int number, int bytes) {
    return uid.empty() ? "#" + std::to_string(number) + "/" + std::to_string(bytes) : uid;
}

// The file's first line names its kind, and each entry starts with a letter: a program of an
// older build, which took every entry as a count of failed checks, reads none of these (weights
// of up to 9 would delete a mail at its count of 5) and at worst tries the mail a few times more.
constexpr const char* kFailsKind = "pop3-fetch-weights";

// An unreadable file counts as none: at worst such a message is tried a few more times. A file
// without the kind line was written by an older build: its counts of failed checks are taken as
// as many points (each failure weighed at least that), so nothing goes earlier than it would have.
fail_counts load_fails(const std::string& path) {
    fail_counts out;
    std::vector<std::string> lines;
    if (load_lines(path, 64 * 1024, &lines) != 0) return out;
    const bool weights = !lines.empty() && lines[0] == kFailsKind;
    for (size_t i = weights ? 1 : 0; i < lines.size(); i++) {
        const std::string& line = lines[i];
        int count = 0, end = 0;
        if (sscanf(line.c_str(), weights ? "w%d %n" : "%d %n", &count, &end) != 1 || end <= 0 || count <= 0)
            continue;
        std::string key = line.substr((size_t)end);
        if (valid_uid(key) && out.size() < (size_t)POP3_MAX_LIST) out.emplace_back(key, count);
    }
    return out;
}

int save_fails(const std::string& path, const fail_counts& fails) {
    std::string text = std::string(kFailsKind) + "\n";
    for (const auto& f : fails) text += "w" + std::to_string(f.second) + " " + f.first + "\n";
    if (file_write_atomic(path.c_str(), text.data(), text.size(), 0644) != 0) {
        dr_syslog_info("write %s fail, %d\n", path.c_str(), errno);
        return -1;
    }
    return 0;
}

int fails_of(const fail_counts& fails, const std::string& key) {
    for (const auto& f : fails)
        if (f.first == key) return f.second;
    return 0;
}

int save_handled(const std::string& path, const handled_list& list) {
    std::string text;
    for (const std::string& uid : list) text += uid + "\n";
    if (file_write_atomic(path.c_str(), text.data(), text.size(), 0644) != 0) {
        dr_syslog_info("write %s fail, %d\n", path.c_str(), errno);
        return -1;
    }
    return 0;
}

bool is_handled(const handled_list& list, const std::string& uid) {
    for (const std::string& h : list)
        if (h == uid) return true;
    return false;
}

// Reads the UIDL listing: the unique id of each listed message, and which remembered ids the
// server still lists (every other one was removed and is forgotten).
struct uidl_sink {
    const pop3_listing* listing;
    const handled_list* handled;
    std::vector<std::string> uids;   // by listing entry
    std::vector<bool> named;         // by listing entry: a whole line of the answer names it
    std::vector<bool> still_listed;  // by handled entry
    std::string partial;
};

void uidl_line(uidl_sink* sink, const std::string& line) {
    int number, end = 0;
    if (sscanf(line.c_str(), " %d %n", &number, &end) != 1 || end <= 0) return;
    for (int i = 0; i < sink->listing->count; i++)
        if (sink->listing->entries[i][0] == number) sink->named[(size_t)i] = true;
    std::string uid = line.substr((size_t)end);
    while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\t')) uid.pop_back();
    if (!valid_uid(uid)) return;
    for (int i = 0; i < sink->listing->count; i++)
        if (sink->listing->entries[i][0] == number) sink->uids[(size_t)i] = uid;
    for (size_t i = 0; i < sink->handled->size(); i++)
        if ((*sink->handled)[i] == uid) sink->still_listed[i] = true;
}

size_t uidl_write_callback(char* data, size_t size, size_t count, void* user) {
    uidl_sink* sink = static_cast<uidl_sink*>(user);
    size_t n = size * count;
    for (size_t i = 0; i < n; i++) {
        if (data[i] == '\n') {
            uidl_line(sink, sink->partial);
            sink->partial.clear();
        } else if (data[i] != '\r' && sink->partial.size() < 256) {
            sink->partial += data[i];
        }
    }
    return n;
}

size_t discard_write_callback(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Deletes one listed message. 0 or -1. With `fetched` the DELE commits a mail just fetched and
// must go in the fetch's session: one libcurl had to send on a new connection means the fetch's
// session was gone, and its answer may have been cut (a close right after a blank line passes the
// fetch's last-byte check); nothing is committed, and the caller ends the check without a
// goodbye, which keeps the mail on the server. A message deleted unread may go in a new session
// (a capped fetch is aborted, which closes the connection).
int pop3_delete(CURL* h, const char* url, int number, bool fetched = false, CURLcode* code = nullptr) {
    char msg_url[600];
    snprintf(msg_url, sizeof msg_url, "%s/%d", url, number);
    curl_easy_setopt(h, CURLOPT_URL, msg_url);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELE");
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, tramo_transfer_bound_ms(0));
    CURLcode rc = perform(h);
    if (code) *code = rc;
    if (rc != CURLE_OK) {
        dr_syslog_info("delete curl_easy_perform() failed %s\n", curl_easy_strerror(rc));
        return -1;
    }
    long connects = 0;
    if (fetched && (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects > 0)) {
        dr_syslog_info("pop3 delete of mail %d went in a new session: nothing committed\n", number);
        return -1;
    }
    return 0;
}

// Whether the inbox takes one more mail of `bytes` within its budget. An empty inbox always
// does, so a mail larger than the whole budget cannot stop the mailbox.
bool inbox_has_room(const char* inbox, long bytes) {
    std::vector<std::string> paths = outbox_list(inbox, false);
    if (paths.empty()) return true;
    if ((int)paths.size() + 1 > g_inbox_max_files) return false;
    long sum = 0;
    for (const std::string& p : paths) {
        struct stat st;
        if (bsp_lstat(p.c_str(), &st) == 0) sum += (long)st.st_blocks;
    }
    const long need = (std::max(bytes, 0L) + 511) / 512;
    return sum + need < g_inbox_max_blocks;
}
}  // namespace

std::string pop3_handled_path(const char* inbox) {
    return std::string(inbox ? inbox : "") + ".uidl";
}

std::string pop3_fails_path(const char* inbox) {
    return std::string(inbox ? inbox : "") + ".fails";
}

std::string pop3_handled_fails_path(const char* inbox) {
    return std::string(inbox ? inbox : "") + ".handled.fails";
}

namespace {
// The checks in a row that found the handled-id list unreadable, one more: kept on the card (one
// number, written whole), so the count goes on across starts. An unreadable or missing count is
// this run's own.
int count_handled_read_fail(const char* inbox) {
    const std::string path = pop3_handled_fails_path(inbox);
    std::vector<std::string> lines;
    int kept = 0;
    if (load_lines(path, 256, &lines) == 0 && !lines.empty() && sscanf(lines[0].c_str(), "%d", &kept) != 1)
        kept = 0;
    if (kept < 0 || kept > POP3_HANDLED_READ_FAILS) kept = 0;
    g_handled_read_fails = std::max(g_handled_read_fails, kept) + 1;
    const std::string text = std::to_string(g_handled_read_fails) + "\n";
    if (file_write_atomic(path.c_str(), text.data(), text.size(), 0644) != 0)
        dr_syslog_info("write %s fail, %d\n", path.c_str(), errno);
    return g_handled_read_fails;
}

void clear_handled_read_fails(const char* inbox) {
    g_handled_read_fails = 0;
    const std::string path = pop3_handled_fails_path(inbox);
    struct stat st;
    if (bsp_stat(path.c_str(), &st) == 0 && file_unlink(path.c_str()) != 0)
        dr_syslog_info("remove %s fail, %d\n", path.c_str(), errno);
}
}  // namespace

bool pop3_last_local() {
    return g_pop3_local;
}

bool pop3_last_inbox_full() {
    return g_pop3_inbox_full;
}

void pop3_set_inbox_budget(int max_files, long max_blocks) {
    g_inbox_max_files = max_files;
    g_inbox_max_blocks = max_blocks;
}

int pop3_mail(const char* url, int tls, const char*, const char* user, const char* password, const char* inbox,
              INetAppNotify* notify) {
    g_pop3_local = false;
    g_pop3_inbox_full = false;
    pop3_listing listing{};
    listing_sink sink{&listing, std::string(), 0};
    CURL* h = curl_easy_init();
    if (!h) return -1;
    set_common(h, tls, user != nullptr);
    if (user) curl_easy_setopt(h, CURLOPT_USERNAME, user);
    if (password) curl_easy_setopt(h, CURLOPT_PASSWORD, password);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, pop3_list_write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, list_bound_ms());
    dr_syslog_info("pop3 mail check %s tls(%d)\n", url, tls);
    g_tls_seen = false;
    g_in_auth = false;
    CURLcode rc = perform(h);
    // libcurl takes a server's close in the middle of a listing for its end: a whole answer
    // ends with the line end of its last line, and a line left over was cut (its number or size
    // could be cut short). Nothing of such a listing is used.
    const bool list_cut = rc == CURLE_OK && !sink.partial.empty();
    if (list_cut) dr_syslog_info("pop3 list answer cut off\n");
    if (rc != CURLE_OK || list_cut) {
        if (rc != CURLE_OK)
            dr_syslog_info("curl_easy_perform() failed %s, %d\n", curl_easy_strerror(rc), (int)rc);
        // A cut (a stop, an ignition off) is no failure: it neither reports nor holds back the
        // report of the next failure run.
        if (rc != CURLE_ABORTED_BY_CALLBACK) {
            if (!g_pop3_reported)
                report(notify, rc == CURLE_LOGIN_DENIED ? IPC_LOG_POP3_LOGIN_FAIL : IPC_LOG_POP3_FAIL);
            g_pop3_reported = 1;
        }
        doubt_connection(h);
        curl_easy_cleanup(h);
        return -1;
    }
    g_pop3_reported = 0;
    if (listing.count > 0) dr_syslog_info("new mail %d ea \n", listing.count);

    // A DELE takes effect only when the session ends well, and libcurl says goodbye only in its
    // clean-up without reporting the answer: a message stored in this check may be listed again
    // at the next one. Its unique id, kept with the inbox file, keeps it from being answered twice.
    const std::string handled_path = pop3_handled_path(inbox);
    handled_list handled;
    if (listing.count > 0 && load_handled(handled_path, &handled) != 0) {
        const int err = errno;
        // A shortage of descriptors or memory passes; any other error is the card's, and a bad
        // block on this one file must not stop the mailbox for good. After a few checks it is set
        // aside: the worst case is a command answered a second time.
        const bool passing = err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR;
        // Counted on the card beside the list: a vehicle powered per drive makes a check or two a
        // start, and a count of this run alone would never reach the bound.
        const int failed_checks = passing ? 0 : count_handled_read_fail(inbox);
        if (passing || failed_checks < POP3_HANDLED_READ_FAILS) {
            // Nothing is fetched without knowing what was handled already.
            g_pop3_local = true;
            doubt_connection(h);
            curl_easy_cleanup(h);
            return -1;
        }
        const std::string aside = handled_path + ".bad";
        if (bsp_rename(handled_path.c_str(), aside.c_str()) != 0) {
            const int rerr = errno;
            // Not set aside: the next save replaces it, which is as good.
            dr_syslog_info("pop3 handled ids unreadable (%d), %s not set aside (%d): an empty list\n", err,
                           handled_path.c_str(), rerr);
        } else {
            dr_syslog_info("pop3 handled ids unreadable (%d) at %d checks: set aside as %s, an empty list\n",
                           err, failed_checks, aside.c_str());
        }
        handled.clear();
        clear_handled_read_fails(inbox);
    } else if (listing.count > 0) {
        clear_handled_read_fails(inbox);
    }
    uidl_sink ids{&listing,
                  &handled,
                  std::vector<std::string>((size_t)listing.count),
                  std::vector<bool>((size_t)listing.count, false),
                  std::vector<bool>(handled.size(), false),
                  std::string()};
    if (listing.count > 0) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, uidl_write_callback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ids);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "UIDL");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, uidl_bound_ms(sink.lines));
        rc = perform(h);
        // A UIDL answer names every message of the session's listing, each on a whole line;
        // libcurl takes a server's close in the middle of it for its end (and keeps back the
        // line end before the close, so a cut between lines leaves a line over too). A cut
        // answer would forget handled ids it never reached, or save a cut one: the check ends,
        // nothing pruned or saved, and the line left over is never read.
        if (rc == CURLE_OK && (!ids.partial.empty() ||
                               std::find(ids.named.begin(), ids.named.end(), false) != ids.named.end())) {
            dr_syslog_info("pop3 uidl answer cut off\n");
            doubt_connection(h);
            curl_easy_cleanup(h);
            return -1;
        }
        if (rc != CURLE_OK) {
            dr_syslog_info("uidl curl_easy_perform() failed %s\n", curl_easy_strerror(rc));
            if (rc != CURLE_WEIRD_SERVER_REPLY) {
                // No whole answer (a dropped link, a cut, a time-out): the check ends. Fetching
                // now would save no id, and a session that then ended badly would have the
                // mails answered twice.
                doubt_connection(h);
                curl_easy_cleanup(h);
                return -1;
            }
            // A server without UIDL: its -ERR (or a garbled status line), which libcurl gives as
            // CURLE_WEIRD_SERVER_REPLY. Handled messages cannot be told apart; all is fetched.
            std::fill(ids.uids.begin(), ids.uids.end(), std::string());
        }
    }
    if (listing.count > 0 && rc == CURLE_OK) {
        // Ids the server no longer lists were removed for good and are forgotten. An empty
        // listing forgets none: it cannot be told from one the server's close cut right after
        // its status line, and the ids go at the next check that lists a message.
        handled_list kept;
        for (size_t i = 0; i < handled.size(); i++)
            if (ids.still_listed[i]) kept.push_back(handled[i]);
        if (kept.size() != handled.size()) {
            handled.swap(kept);
            save_handled(handled_path, handled);
        }
    }
    // The failed fetches of the messages listed now; a message no longer listed is forgotten
    // (only the first POP3_MAX_LIST are ever fetched, and a listing only loses messages at its
    // front).
    const std::string fails_path = pop3_fails_path(inbox);
    fail_counts fails;
    if (listing.count > 0) {
        fail_counts all = load_fails(fails_path);
        for (const auto& f : all)
            for (int i = 0; i < listing.count; i++)
                if (f.first == fail_key(ids.uids[(size_t)i], listing.entries[i][0], listing.entries[i][1])) {
                    fails.push_back(f);
                    break;
                }
        if (fails.size() != all.size()) save_fails(fails_path, fails);
    }
    // One failed fetch more for the message, weighed by what failed: never for one cut by a stop
    // or an ignition off, which says nothing of the message.
    auto count_failure = [&](const std::string& key, CURLcode code, int weight) {
        if (code == CURLE_ABORTED_BY_CALLBACK || cancelled(false)) return;
        for (auto& f : fails)
            if (f.first == key) {
                f.second += weight;
                save_fails(fails_path, fails);
                return;
            }
        fails.emplace_back(key, weight);
        save_fails(fails_path, fails);
    };
    // libcurl gives a server's -ERR (to RETR or DELE) as a reply it did not expect; every other
    // error is the link's (a stall, a time-out, a reset, a connection that failed).
    auto weight_of = [](CURLcode code) {
        return code == CURLE_WEIRD_SERVER_REPLY ? POP3_FAIL_WEIGHT_SERVER : POP3_FAIL_WEIGHT_LINK;
    };
    auto forget_failures = [&](const std::string& key) {
        for (size_t k = 0; k < fails.size(); k++)
            if (fails[k].first == key) {
                fails.erase(fails.begin() + (long)k);
                save_fails(fails_path, fails);
                return;
            }
    };

    std::vector<std::string> deleted_unread;
    g_goodbye_in_check = false;
    int result = 0;
    for (int i = 0; i < listing.count; i++) {
        const int number = listing.entries[i][0];
        const std::string& uid = ids.uids[(size_t)i];
        const std::string key = fail_key(uid, number, listing.entries[i][1]);
        const int failed = fails_of(fails, key);
        if (listing.entries[i][1] > POP3_MAX_MAIL_BYTES || listing.entries[i][1] < 0 ||
            failed >= POP3_FAIL_LIMIT) {
            if (failed >= POP3_FAIL_LIMIT)
                dr_syslog_info("pop3 mail %d failed fetches weigh %d, deleted unread\n", number, failed);
            else
                dr_syslog_info("pop3 mail %d of %d byte over %ld, deleted unread\n", number,
                               listing.entries[i][1], POP3_MAX_MAIL_BYTES);
            if (pop3_delete(h, url, number) != 0) {
                result = -1;
                break;
            }
            // Without UIDL the count is kept by number and size, which the next message of that
            // size takes once the deletion is committed: it goes then (a session that ends badly
            // commits nothing, and the message is deleted again at the next check).
            if (failed > 0 && uid.empty()) deleted_unread.push_back(key);
            continue;
        }
        if (!uid.empty() && is_handled(handled, uid)) {
            dr_syslog_info("pop3 mail %d already handled, deleted\n", number);
            if (pop3_delete(h, url, number) != 0) {
                result = -1;
                break;
            }
            continue;
        }
        char msg_url[600];
        snprintf(msg_url, sizeof msg_url, "%s/%d", url, number);
        curl_easy_setopt(h, CURLOPT_URL, msg_url);
        g_fetch_total = listing.entries[i][1];
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, pop3_retr_write_callback);
        curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "RETR");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         tramo_transfer_bound_ms(std::min<long>(listing.entries[i][1], POP3_MAX_MAIL_BYTES)));
        // Nothing in the inbox is removed to make room (a mail stored earlier may not have been
        // read yet): once the next mail would take the inbox past its budget, the check ends here,
        // what was stored is committed, and the rest waits on the server for a later check.
        if (!inbox_has_room(inbox, listing.entries[i][1])) {
            dr_syslog_info("pop3 inbox full: mail %d and after wait on the server\n", number);
            g_pop3_inbox_full = true;
            break;
        }
        char unique[33], path[256];
        get_inbox_name(inbox, path, get_unique_text(unique));
        // Written under a name the inbox listing never matches; it takes its final name only
        // once the server has accepted the deletion, so a message is never handled twice nor
        // half.
        FILE* f = outbox_open(path);
        if (!f) {
            g_pop3_local = true;
            result = -1;
            break;
        }
        pop3_retr_target got{f, 0, 0, 0};
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
        g_fetch_capped = false;
        rc = perform(h);
        // `got` ends with this pass of the loop.
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_write_callback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
        clear_progress();
        if (rc != CURLE_OK && g_fetch_capped) {
            // Larger than its listing said: deleted like one listed too large, or it would stop
            // every check here.
            outbox_discard(f, path);
            dr_syslog_info("pop3 mail %d over %ld byte, deleted unread\n", number, POP3_MAX_MAIL_BYTES);
            if (pop3_delete(h, url, number) != 0) {
                result = -1;
                break;
            }
            continue;
        }
        if (rc != CURLE_OK && got.write_errno != 0) {
            // The card refused the mail's writes: a failure of this device, which says nothing of
            // the mail or the server. The mail stays on the server for a later check.
            dr_syslog_info("pop3 mail %d not stored, write fail %d\n", number, got.write_errno);
            outbox_discard(f, path);
            g_pop3_local = true;
            result = -1;
            break;
        }
        if (rc != CURLE_OK) {
            dr_syslog_info("curl_easy_perform() failed %s\n", curl_easy_strerror(rc));
            outbox_discard(f, path);
            count_failure(key, rc, weight_of(rc));
            result = -1;
            break;
        }
        if (got.bytes == 0 || got.last != '\n') {
            // A server's close in the middle of the mail, which libcurl takes for its end: half a
            // mail is never stored nor deleted on the server (a DELE would go in a new session;
            // a close right after a line end gets past this check, not pop3_delete's).
            dr_syslog_info("pop3 mail %d cut off after %ld byte\n", number, got.bytes);
            outbox_discard(f, path);
            count_failure(key, rc, POP3_FAIL_WEIGHT_SERVER);
            result = -1;
            break;
        }
        // Fetched whole but not committed: a DELE that failed or went in a new session (the fetch's
        // answer may have been cut) counts against the message as well.
        if (pop3_delete(h, url, number, true, &rc) != 0) {
            outbox_discard(f, path);
            // A DELE that went in a new session (rc CURLE_OK) means the fetch's session broke.
            count_failure(key, rc, rc == CURLE_OK ? POP3_FAIL_WEIGHT_LINK : weight_of(rc));
            result = -1;
            break;
        }
        // The id goes on the card before the mail takes its name: a cut between the two loses
        // this one command rather than answering it twice.
        // Every id kept is still listed by the server (the others were forgotten above): none is
        // dropped, and the list stays as long as the mailbox. Unsaved, the mail is not committed
        // and the session ends without its goodbye, so the server keeps it for the next check.
        if (!uid.empty()) {
            handled.push_back(uid);
            if (save_handled(handled_path, handled) != 0) {
                // The list can be on the card all the same (only its folder's flush failed): the
                // id is taken back there too, or the next check would delete this mail unread.
                handled.pop_back();
                handled_list now;
                if (load_handled(handled_path, &now) == 0 && is_handled(now, uid) &&
                    save_handled(handled_path, handled) != 0)
                    dr_syslog_info("pop3 mail %d lost: its id stays marked handled\n", number);
                outbox_discard(f, path);
                g_pop3_local = true;
                result = -1;
                break;
            }
        }
        if (outbox_commit(f, path) != 0) {
            // Not stored after all (a failed write or rename, a full card): the id is taken back,
            // so the mail, which the server keeps as the session ends without its goodbye, is
            // fetched at the next check instead of deleted unread.
            if (!uid.empty()) {
                handled.pop_back();
                if (save_handled(handled_path, handled) != 0)
                    dr_syslog_info("pop3 mail %d lost: its id stays marked handled\n", number);
            }
            g_pop3_local = true;
            result = -1;
            break;
        }
        if (failed > 0) forget_failures(key);
    }
    // A check that ends well says goodbye in the clean-up below, and libcurl says it within a
    // transfer after some failures: either commits the deletions.
    if (result == 0 || g_goodbye_in_check)
        for (const std::string& key : deleted_unread) forget_failures(key);
    if (result != 0) doubt_connection(h);
    curl_easy_cleanup(h);
    return result;
}
