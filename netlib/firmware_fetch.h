// Firmware image transfer shared by the fleet clients: an HTTP(S) GET of the offered image into
// the partial file of the network folder, resumed from a whole block where an earlier attempt
// stopped, with the name, resume and digest rules both clients apply. What a client does with
// the outcome (confirmations, retries, the hand-over) stays with the client.
#pragma once

#include <curl/curl.h>
#include <stddef.h>

#include <atomic>
#include <string>

// Partial image while it is downloaded, the identity of the image it belongs to, and the folder
// the finished image is put in.
constexpr const char* FIRMWARE_PARTIAL_PATH = "/tmp/network/fw.bin";
constexpr const char* FIRMWARE_PARTIAL_ID_PATH = "/tmp/network/fw.bin.id";
constexpr const char* FIRMWARE_FOLDER = "/tmp/network/";
// A resumed download fetches again from a whole block; at least one block is fetched again.
constexpr long FIRMWARE_RESUME_BLOCK = 4096;

// Largest firmware image the board can hold; an offer above it is refused.
constexpr long FIRMWARE_IMAGE_MAX = 64L * 1024 * 1024;

// Tries of one offer in a row that may end without storing a byte more of the image before the
// offer is dropped (a host that never answers, a name that never resolves, a certificate not
// trusted): a transfer that makes progress keeps its offer for the resume.
constexpr int FIRMWARE_TRIES_WITHOUT_PROGRESS = 3;

// True for an offered size the download may be made for: above 0 and at most the largest image
// (the size is the download's only limit on what reaches the card).
bool firmware_size_ok(long size);
// True for a plain file name the image may take in the network folder: not empty, no '/', not
// "." or "..", no control characters.
bool firmware_name_ok(const char* name);
// Where a partial file of `length` bytes resumes: whole blocks, at least 4095 bytes given up.
long firmware_resume_point(long length);
// True for an http:// or https:// address (any case); images come over nothing else.
bool firmware_url_ok(const char* url);

// Opens (or creates) the partial file for update; never through a link and only a regular
// file. The descriptor, or -1.
int firmware_open_partial();
// Length of an open file, -1 when unknown.
long firmware_file_length(int fd);
// MD5 of the whole file, read in 1 KiB pieces; false when it cannot be read.
bool firmware_file_md5(int fd, unsigned char digest[16]);
// The digest as 32 lower-case hexadecimal characters and a terminating zero.
void firmware_md5_hex(const unsigned char digest[16], char out[33]);

// The transfer's state, shared with the libcurl callbacks (one per download).
struct firmware_transfer {
    int fd;             // partial file
    long position;      // next byte of the file to write
    long resume;        // where this transfer started (0: the whole image)
    long asked;         // the resume point the request asked for (its range)
    long expected;      // offered size, for the progress line and the size limit (below 0: 0)
    bool partial_from_zero;  // a 206 to a request without a range is stored from byte 0
    long status;             // of the answer's last status line (0: none yet)
    long answer_length;      // its Content-Length (-1: none given)
    long range_start;        // first byte of its Content-Range (-1: none given)
    long range_end;          // the byte after its last one (-1: none given)
    long range_total;        // the whole image's length it names (-1: none, or "*")
    bool writing;       // the status line allowed the body to be stored
    long dropped;       // bytes read of a body that is not stored (since its status line)
    bool dropped_cut;   // such a body ran past FIRMWARE_DROPPED_BODY_MAX: the transfer was ended
    long zero_matched;  // bytes of such a body, sent from byte 0 to a ranged request, that equal
                        // the partial's first bytes (the host ignores ranges)
    bool zero_mismatch; // such a body differs from the partial: no image of ours
    bool oversize;      // the server sent more than the offered size
    bool write_failed;  // the partial file could not be written
    bool cut;           // the file was cut at the resume point (at the first byte of the body)
    int spinner;        // 0..3
    bool trace_at_line_start;
    bool trace_elided;  // "[data not shown]" already printed for this run of data
};

// Sets up `t` for the open partial file `fd`, resuming at `resume` (bytes past it are dropped
// when the body's first byte arrives, they are fetched again; a try that brings nothing leaves
// the file as it was). A whole image (200) to a ranged request starts the file again from byte 0
// with that body; `partial_from_zero` takes a 206 to a request without a range as the image from
// byte 0 as well (otherwise it is an answer of the wrong kind).
void firmware_transfer_init(firmware_transfer* t, int fd, long resume, long expected, bool partial_from_zero);
// True when an answer of `status` is stored: a 200 whose Content-Length is the offered size (the
// whole image; a page of a proxy or a captive portal sent with its length is not); a 200 without a
// Content-Length (chunked, or ended by the close) to a request from byte 0, whose size is judged
// once it ended (firmware_unsized_answer_wrong); or a 206 whose Content-Range starts at the byte
// asked, to a ranged request (or to a plain one, see above). Any other answer is an error answer
// of the image host: its body never reaches the file, and the try stored nothing new (a 200
// without a length to a ranged request is one, so a portal page never spoils a partial image).
bool firmware_answer_stored(const firmware_transfer* t, long status);

// Most of a body that is not stored (an error page) read before the transfer is ended: an answer
// that is not the image (a whole image of another length) must not cost its length on every try.
constexpr long FIRMWARE_DROPPED_BODY_MAX = 64 * 1024;

// libcurl callbacks of the download (user data: the firmware_transfer). The write callback ends
// the transfer (libcurl's write error, `dropped_cut` set) once a body that is not stored has
// brought more than FIRMWARE_DROPPED_BODY_MAX bytes: the caller takes it as the error answer it is.
size_t firmware_header_callback(char* line, size_t size, size_t count, void* user);
size_t firmware_write_callback(char* data, size_t size, size_t count, void* user);
int firmware_trace_callback(CURL* handle, curl_infotype kind, char* data, size_t length, void* user);

struct firmware_fetch_result {
    CURLcode rc;   // the transfer's result
    long status;   // the response code, 0 when none arrived
    long length;   // the partial file's length afterwards
    bool cut;      // our own abort flag ended it: no verdict on the link or the image's host
};

// After a transfer: true when its answer was a 200 to a request from byte 0 without a length that
// did not bring exactly the offered size (a shorter body, or a longer one the transfer ended):
// not the image. The partial file, which held only that body, is emptied (`r->length` then 0);
// the caller takes the try as an error answer of the image host, never as a reason to drop the
// offer at once.
bool firmware_unsized_answer_wrong(firmware_transfer* t, firmware_fetch_result* r);
// After a transfer: true when a stored 206 ended cleanly before the offered image's end, at or
// before the end of its Content-Range and where the host says more follows (its total is larger,
// or not given): a host that serves a range in pieces, or a body ended by the close before its
// range's end. What came is progress: the next try resumes after it. (A 206 that ends where the
// host says the image ends goes to the size check.)
bool firmware_answer_is_piece(const firmware_transfer* t, const firmware_fetch_result* r);

// The state of one offer across its tries. A try that stores nothing more of the image counts
// toward the drop only when the fleet server answered since the offer's previous try: while
// nothing answers (the link or the server down) the image host's silence says nothing about the
// offer, and the link and health-check rules of the uploads apply instead.
struct firmware_offer_tries {
    int tries;             // counted tries in a row that stored nothing new
    bool stalled;          // the last try stored nothing new
    bool server_answered;  // the fleet server answered since the last try
    int unread;            // tries in a row skipped because the partial's identity was unreadable
    bool from_zero;        // the image's host ignores ranges: every later try asks from byte 0
};
// A new offer, or one that ended any way. The offer itself came in a fleet server's answer.
void firmware_offer_reset(firmware_offer_tries* o);
// Notes the outcome of one fleet server call: any HTTP status (above 0) is an answer.
void firmware_offer_server_status(firmware_offer_tries* o, int status);
// The fleet server's last answer says nothing any more (a drive starts, the link was seen down):
// a try without progress counts again only once the fleet server answered since.
void firmware_offer_forget_answer(firmware_offer_tries* o);
// True when the last try stored nothing and the fleet server has not answered since: the
// client asks the fleet server (its health check) before the next try, so that the try may
// count.
bool firmware_offer_needs_probe(const firmware_offer_tries* o);

// After a transfer: true when the host answered a ranged request with the image from byte 0 in a
// form that is not stored (a 200 without a length, streamed or chunked; a 206 from byte 0), its
// body matching the partial's first bytes (at least a block of them): a host that ignores ranges.
// The try stays an error answer, and the offer's later tries ask from byte 0 (`from_zero`), so that
// the image is fetched whole rather than the offer dropped while a plain request would bring it.
// Nothing changes without an offer's state (null).
bool firmware_range_ignored(const firmware_transfer* t, firmware_offer_tries* o);
// Where a try starts: 0 for a partial not this image's (`ours` false) or a host that ignores
// ranges, else the resume point of the partial's `have` bytes.
long firmware_try_start(const firmware_offer_tries* o, bool ours, long have);

// What a transfer that failed (or an error answer of the image host: `rc` CURLE_OK, nothing
// stored) leaves of its offer. Broken off after more of the image arrived:
// kept for the resume, the try count starts over. Stopped by us with nothing new: kept, the count
// left as it was. Nothing more arrived (the
// image's host out of reach, unknown or not trusted): kept until FIRMWARE_TRIES_WITHOUT_PROGRESS
// such tries in a row, each counted only while the fleet server answers, then dropped (logged,
// the partial file removed), so an offer never stays for good and an outage never drops one.
enum { FIRMWARE_TRY_RESUME = 0, FIRMWARE_TRY_AGAIN = 1, FIRMWARE_TRY_DROP = 2 };
int firmware_failed_try(long had, long length, bool stopped, CURLcode rc, firmware_offer_tries* o);

// Makes the open partial file `fd` the one of the image offered as `name`, `size` and `md5_hex`
// (its MD5 as hexadecimal text, any case; empty when none was given): a partial left by another
// image, or one without an identity, is emptied and the identity recorded before the first
// request, so that only a partial of the same image is resumed.
enum {
    FIRMWARE_CLAIM_RESUME = 0,   // the partial (perhaps emptied) is this image's: resume it
    FIRMWARE_CLAIM_FRESH = -1,   // it could not be emptied or its identity recorded: fetch from 0
    FIRMWARE_CLAIM_UNKNOWN = 1,  // its identity could not be read (not absent): the partial is
                                 // kept and this try is skipped, no request and nothing counted
};
int firmware_claim_partial(int fd, const char* name, long size, const char* md5_hex);
// One try's claim of the partial (firmware_claim_partial), as both clients take it:
// FIRMWARE_CLAIM_UNKNOWN when this try is skipped (the caller closes the file and tries again at
// the next unit) — for the first FIRMWARE_TRIES_WITHOUT_PROGRESS unreadable identities in a row,
// so a passing fault keeps the partial; then FIRMWARE_CLAIM_FRESH: a fault that stays must not
// hold the offer for good, so the try fetches the image from 0 and the offer's usual rules
// apply. An identity read starts the count over. Without an offer's state (null) an unreadable
// identity always skips.
int firmware_claim_for_try(int fd, const char* name, long size, const char* md5_hex, firmware_offer_tries* o);
// The identity record of an image as the partial file's companion holds it.
std::string firmware_partial_identity(const char* name, long size, const char* md5_hex);
// Removes the partial file and its identity.
void firmware_drop_partial();
// Forgets the identity once the finished image left the partial file's name.
void firmware_partial_done();

// GET `url` into the transfer's file: a range from `t->resume` when it is above 0, the
// timeout in seconds, http and https only, no redirects, peers verified with the board's CA
// bundle; `abort` (optional) ends a transfer under way as a broken one, at a stop and at an
// ignition off's cut alike (the result's `cut` tells it from a failure). False when no HTTP
// handle could be made (nothing was sent).
bool firmware_fetch(const char* url, int timeout, std::atomic<int>* abort, firmware_transfer* t,
                    firmware_fetch_result* out);
