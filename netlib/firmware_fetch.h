// Firmware image transfer shared by the fleet clients: an HTTP(S) GET of the offered image into
// the partial file of the network folder, resumed from a whole block where an earlier attempt
// stopped, with the name, resume and digest rules both clients apply. What a client does with
// the outcome (confirmations, retries, the hand-over) stays with the client.
#pragma once

#include <curl/curl.h>
#include <stddef.h>

#include <atomic>

// Partial image while it is downloaded, and the folder the finished image is put in.
constexpr const char* FIRMWARE_PARTIAL_PATH = "/tmp/network/fw.bin";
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
    long expected;      // offered size, for the progress line and the size limit (below 0: 0)
    bool restart_on_whole;  // a whole image (200) to a ranged request starts the file again
    bool writing;       // the status line allowed the body to be stored
    bool oversize;      // the server sent more than the offered size
    bool write_failed;  // the partial file could not be written
    int spinner;        // 0..3
    bool trace_at_line_start;
    bool trace_elided;  // "[data not shown]" already printed for this run of data
};

// Sets up `t` for the open partial file `fd`, resuming at `resume` (bytes past it are dropped,
// they are fetched again).
void firmware_transfer_init(firmware_transfer* t, int fd, long resume, long expected, bool restart_on_whole);

// libcurl callbacks of the download (user data: the firmware_transfer).
size_t firmware_header_callback(char* line, size_t size, size_t count, void* user);
size_t firmware_write_callback(char* data, size_t size, size_t count, void* user);
int firmware_trace_callback(CURL* handle, curl_infotype kind, char* data, size_t length, void* user);

struct firmware_fetch_result {
    CURLcode rc;   // the transfer's result
    long status;   // the response code, 0 when none arrived
    long length;   // the partial file's length afterwards
};

// GET `url` into the transfer's file: a range from `t->resume` when it is above 0, the
// timeout in seconds, http and https only, no redirects, peers verified with the board's CA
// bundle; `abort` (optional) ends a transfer under way as a broken one. False when no HTTP
// handle could be made (nothing was sent).
// What a transfer that failed leaves of its offer. Broken off after more of the image arrived (or
// stopped by us): kept for the resume, the try count starts over. Nothing more arrived (the
// image's host out of reach, unknown or not trusted): kept until FIRMWARE_TRIES_WITHOUT_PROGRESS
// such tries in a row, then dropped (logged, the partial file removed), so an offer never stays
// for good.
enum { FIRMWARE_TRY_RESUME = 0, FIRMWARE_TRY_AGAIN = 1, FIRMWARE_TRY_DROP = 2 };
int firmware_failed_try(long had, long length, bool stopped, CURLcode rc, int* tries);

bool firmware_fetch(const char* url, int timeout, std::atomic<int>* abort, firmware_transfer* t,
                    firmware_fetch_result* out);
