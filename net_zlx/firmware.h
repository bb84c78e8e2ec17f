// Firmware download of the fleet client: the image a server offered is fetched over HTTP(S) into
// a partial file in the network folder, resumed where an earlier attempt stopped, checked by
// size and MD5, renamed to the offered name and handed to the recorder, which installs it.
#pragma once

#include <curl/curl.h>
#include <stddef.h>

#include <atomic>

#include "pelinor_records.h"

class INetAppNotify;

// Partial image while it is downloaded, and the folder the finished image is put in.
constexpr const char* FIRMWARE_PARTIAL_PATH = "/tmp/network/fw.bin";
constexpr const char* FIRMWARE_FOLDER = "/tmp/network/";
// A resumed download fetches again from a whole block; at least one block is fetched again.
constexpr long FIRMWARE_RESUME_BLOCK = 4096;

// What the download needs of the uploader thread that runs it.
class IFirmwareHost {
public:
    virtual ~IFirmwareHost() = default;
    // Outcome of the transfer for the uploader's retry and health-check rules.
    virtual void NetworkSuccess() = 0;
    virtual void NetworkError() = 0;
    // Confirms a server command (code 1 for the firmware); 0 when the server took it.
    virtual int CommandComplete(pelinor_cmd_e code) = 0;
};

// 0: the image is complete and handed over; 1: the transfer broke off, the partial file is kept
// and the same offer is tried again at the next step; -1: the offer is dropped (partial file
// deleted). `timeout` is the network time-out in seconds; `abort` (optional) ends a transfer
// under way as a broken one.
int DownloadFirmware(pelinor_firmware* fw, IFirmwareHost* host, INetAppNotify* notify, int timeout,
                     std::atomic<int>* abort = nullptr);

// True for a plain file name the image may take in the network folder: not empty, no '/', not
// "." or "..", no control characters.
bool firmware_name_ok(const char* name);
// Where a partial file of `length` bytes resumes: whole blocks, at least 4095 bytes given up.
long firmware_resume_point(long length);

// The transfer's state, shared with the libcurl callbacks (one per download).
struct firmware_transfer {
    int fd;             // partial file
    long position;      // next byte of the file to write
    long resume;        // where this transfer started (0: the whole image)
    long expected;      // offered size, for the progress line and the size limit
    bool writing;       // the status line allowed the body to be stored
    bool oversize;      // the server sent more than the offered size
    bool write_failed;  // the partial file could not be written
    int spinner;        // 0..3
    bool trace_at_line_start;
    bool trace_elided;  // "[data not shown]" already printed for this run of data
};

// libcurl callbacks of the download (user data: the firmware_transfer).
size_t firmware_header_callback(char* line, size_t size, size_t count, void* user);
size_t firmware_write_callback(char* data, size_t size, size_t count, void* user);
int firmware_trace_callback(CURL* handle, curl_infotype kind, char* data, size_t length, void* user);
