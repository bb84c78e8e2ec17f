// Mail transfer over libcurl: one mail held in memory to the SMTP server, and the POP3 mailbox
// fetched into inbox files. Both show a one-line progress display on standard output, trace the
// protocol exchange on standard error (credentials never shown) and report a failed transfer to
// the recorder once per run of failures.
#pragma once

#include <curl/curl.h>
#include <stdio.h>

#include <atomic>
#include <string>

class INetAppNotify;

// CA bundle the transfers verify their servers against (logical path).
constexpr const char* TRAMO_CA_BUNDLE = "/etc/pki/tls/certs/ca-bundle.crt";
// Most messages one mailbox check fetches.
constexpr int POP3_MAX_LIST = 100;
// Largest mail a mailbox check fetches: a command mail is a few lines and perhaps a settings
// file. A larger one is deleted from the server unread, so no sender can fill the card or keep
// the sender thread parsing.
constexpr long POP3_MAX_MAIL_BYTES = 2L * 1024 * 1024;
// A message whose fetches keep failing is deleted unread: it would otherwise stop every check
// before the messages after it. Each failed check weighs: what the server showed (an -ERR, an
// answer it cut short, a refused DELE) POP3_FAIL_WEIGHT_SERVER, a transport error (a stall, a
// time-out, a link that broke) POP3_FAIL_WEIGHT_LINK, so a link that cannot carry a large mail
// takes twice as many checks as a server that refuses it. Deleted once the sum reaches
// POP3_FAIL_LIMIT (five refusals, ten broken links). A fault of this device (the card refusing
// the mail's writes) never weighs.
constexpr int POP3_FAIL_WEIGHT_SERVER = 2;
constexpr int POP3_FAIL_WEIGHT_LINK = 1;
constexpr int POP3_FAIL_LIMIT = 10;
// Checks in a row that an unreadable handled-id file (an errno that says the card, not a
// momentary shortage of descriptors or memory) may end; the next one sets the file aside as
// "<inbox>.uidl.bad" and goes on with an empty list. The count is kept on the card
// (pop3_handled_fails_path), across starts.
constexpr int POP3_HANDLED_READ_FAILS = 3;

// The account's TLS choice (NET_TRAMO_USE_SSL 0-8) for one protocol.
enum TramoTls {
    TRAMO_TLS_PLAIN = 0,     // plain scheme; STARTTLS when the server offers it
    TRAMO_TLS_IMPLICIT = 1,  // "smtps" / "pop3s": TLS from the first byte
    TRAMO_TLS_REQUIRED = 2,  // plain scheme, STARTTLS demanded
};
int tramo_smtp_tls(int use_ssl);
int tramo_pop3_tls(int use_ssl);
// "smtp[s]://server" / "pop3[s]://server" for the mode; `out` of `size` bytes. Returns `out`.
char* tramo_smtp_url(int use_ssl, const char* server, char* out, int size);
char* tramo_pop3_url(int use_ssl, const char* server, char* out, int size);

// Sends `length` bytes at `data` as one mail. `tls` nonzero demands TLS for the whole connection;
// otherwise TLS is still taken when the server offers STARTTLS. `user`/`password` only when not
// null; `to`: recipients separated by ';' or ','. The handle stays the caller's (reset here
// first, so nothing of an earlier transfer kind stays on it). 0 when delivered, else -1.
int smtp_send_mem(CURL* handle, char* data, int length, const char* url, int tls, const char* user,
                  const char* password, const char* from, const char* to, INetAppNotify* notify);
// The same for the bytes before the current position of an open stream.
int smtp_send(CURL* handle, FILE* file, const char* url, int tls, const char* user, const char* password,
              const char* from, const char* to, INetAppNotify* notify);
// The server's last SMTP reply code of the latest smtp_send_mem (0 when none came), and whether
// that send failed for good: the server refused the mail or a recipient (5xx) rather than the
// login or the connection.
long smtp_last_response();
bool smtp_last_permanent();
// Whether the latest smtp_send_mem failed because the server refused the login: a fault of the
// account, never of the mail.
bool smtp_last_login_denied();
// Whether the server took the whole mail in the latest smtp_send_mem (libcurl wrote all of it and
// the connection's send queue drained: the server acknowledged every byte), and whether the send
// then failed without the server's final reply (a time-out, a stop, a link that broke while
// waiting): the server may have delivered it. A body that only reached libcurl's buffers or the
// send queue of a link that stopped was never taken.
bool smtp_last_body_sent();
bool smtp_last_unanswered();

// Fetches up to POP3_MAX_LIST waiting messages of the mailbox at `url` ("pop3[s]://server") into
// files of `inbox`, deleting each from the server once stored. A message stays in the inbox only
// when its deletion was accepted. The server removes deleted messages only when the session
// ends well, so the unique ids of the messages stored are kept in "<inbox>.uidl" (see
// pop3_handled_path) and a message listed again under one of them is deleted, not fetched.
// Messages listed larger than POP3_MAX_MAIL_BYTES are deleted unread, and so is a message whose
// failed fetches reached POP3_FAIL_LIMIT (kept in "<inbox>.fails", see pop3_fails_path; checks
// cut by a stop or an ignition off, or ended by this device's card, not counted). Without a
// readable handled-id file (a missing one is an empty list) nothing is fetched, until
// POP3_HANDLED_READ_FAILS checks in a row found it unreadable. Files in the inbox are never
// removed here: when the next mail would take the inbox past its budget (OUTBOX_MAX_FILES,
// OUTBOX_MAX_BLOCKS) the check ends there, what was stored is committed, and the rest waits on
// the server. 0 when every listed message was fetched (or skipped) and deleted, or the check
// ended at the inbox's budget; else -1.
int pop3_mail(const char* url, int tls, const char* address, const char* user, const char* password,
              const char* inbox, INetAppNotify* notify);
// Whether the latest pop3_mail failed for a file of this device (the handled-id file unreadable
// or unwritable, an inbox file not made or not written): no fault of the server or the link.
bool pop3_last_local();
// Whether the latest pop3_mail ended at the inbox's budget with mails left on the server.
bool pop3_last_inbox_full();
// Test side: another budget for the inbox (tramo_transfer_reset puts the default back).
void pop3_set_inbox_budget(int max_files, long max_blocks);

// The file of the handled messages' unique ids for an inbox folder: "<inbox>.uidl", one id a line.
std::string pop3_handled_path(const char* inbox);
// The file of the checks in a row that found the handled-id file unreadable:
// "<inbox>.handled.fails", one number. Beside the list, so the count goes on across starts.
std::string pop3_handled_fails_path(const char* inbox);
// The file of the failed fetches: "<inbox>.fails", a kind line ("pop3-fetch-weights"), then one
// "w<weight> <unique id or #number/size>" a line. It lives beside the inbox, so the count goes on across
// checks and restarts of the program.
std::string pop3_fails_path(const char* inbox);

// libcurl callbacks (exposed for the tests of their edge cases).
size_t smtp_mem_read_callback(char* buffer, size_t size, size_t count, void* source);
size_t smtp_file_read_callback(char* buffer, size_t size, size_t count, void* stream);
size_t pop3_retr_write_callback(char* data, size_t size, size_t count, void* target);
size_t pop3_list_write_callback(char* data, size_t size, size_t count, void* listing);
int curl_trace_callback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

// Source of smtp_mem_read_callback.
struct smtp_mem_source {
    const char* data;
    int length;
    int served;
};
// Target of pop3_retr_write_callback: the inbox file, and what came (a whole message ends
// with the line end before the server's closing "."; libcurl does not say when a server's close
// cut the answer short), and the errno of a write the card refused (0 when none).
struct pop3_retr_target {
    FILE* file;
    long bytes;
    char last;
    int write_errno;
};
// Listing filled by pop3_list_write_callback.
struct pop3_listing {
    int count;
    int entries[POP3_MAX_LIST][2];  // message number, size in bytes
};

// The flags that end a transfer under way (the sender's abort, and its ignition off): every
// SMTP and POP3 transfer checks them while it connects, sends and waits. The abort ends it in any
// phase; the ignition off ends a mail only until the server has taken its whole body (it may
// then have committed it: the final reply is waited for within the transfer's bound), and a
// mailbox check in any phase. Null for none.
void tramo_transfer_set_cancel(const std::atomic<int>* flag, const std::atomic<int>* pause = nullptr);
// Test side: clears the process-wide failure flags, trace flags and the warning latch, and puts
// the stall limit back to TRAMO_STALL_SECONDS.
void tramo_transfer_reset();

// A transfer that moves no byte for this long (a link gone silent, a server that stopped
// answering) fails, so the sender thread goes on with its other work.
constexpr long TRAMO_STALL_SECONDS = 60;
// Test side: a shorter stall limit.
void tramo_transfer_set_stall_seconds(long seconds);

// Every transfer also ends past a time that follows its size: TRAMO_BOUND_BASE_SECONDS for the
// connection, the login and the answers, plus its bytes at TRAMO_FLOOR_BYTES_PER_SECOND (a link
// slower than that is no link for mail: 24 MiB then take about 1 h 45 min). A LIST answer, read
// to its end however many lines it has, gets the time of TRAMO_LIST_BOUND_LINES lines of
// TRAMO_LIST_LINE_BYTES; the UIDL answer after it the time of as many lines as LIST had (at least
// that, at most TRAMO_UIDL_BOUND_MAX_LINES). Past a bound the session ends and nothing is marked
// sent or handled: the next pass tries again, and a server that trickles or never ends its
// answer holds the sender no longer than that.
constexpr long TRAMO_FLOOR_BYTES_PER_SECOND = 4096;
constexpr long TRAMO_BOUND_BASE_SECONDS = 120;
constexpr long TRAMO_LIST_BOUND_LINES = 5000;
constexpr long TRAMO_LIST_LINE_BYTES = 80;
// About what a LIST answer can bring within its own bound at the floor rate (its lines are
// short), so no mailbox whose LIST passes has its UIDL cut by the bound.
constexpr long TRAMO_UIDL_BOUND_MAX_LINES = 100000;
// Test side: other bounds (tramo_transfer_reset puts them back).
void tramo_transfer_set_bounds(long floor_bytes_per_second, long base_seconds, long list_bound_lines);
// The time bound of a transfer of `bytes`, in milliseconds.
long tramo_transfer_bound_ms(long bytes);
