// Drive-data upload contents: the live work batches and the recorder's own card drive files
// turned into the gzip stream of an UploadDriveData request, the choice of card files that
// reach past the last upload, and the current drive record that every request reports.
//
// Upload stream (persisted on the server: the ids and kinds never change): the file's 36-byte
// header with bytes 8-15 (time, UTC offset, DST) taken from the first record sent, its 143-byte
// drive header (form 3 with the first-recording time at byte 139 when that first record is an
// extended one), then each 127-byte record with struct id 0xE5EF01AA and each extended record in
// its upload form: its 96-byte head with struct id 0xE5EF03AA, format byte 4 and the sample
// counts at bytes 69 and 70, followed by the G samples and gyro samples thinned to the G rate.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "drv_packet_format.h"
#include "zlx4_records.h"

constexpr uint32_t ZLX4_DRV_UPLOAD_ID = 0xE5EF01AA;     // a 127-byte record as uploaded
constexpr uint32_t ZLX4_DRV_EX_UPLOAD_ID = 0xE5EF03AA;  // an extended record as uploaded
constexpr uint8_t ZLX4_DRV_EX_UPLOAD_VERSION = 4;
constexpr int ZLX4_DRV_EX_UPLOAD_MAX = 96 + 1200;  // the largest upload form (rate 100)
// Drive headers and records: the smallest card file worth reading holds one byte of records.
constexpr int ZLX4_DRV_MIN_FILE = 179;
constexpr const char* ZLX4_CARD_DRV_DIRS[2] = {"/mnt/mmc0/driving", "/mnt/mmc1/driving"};

// Upload form of one extended record for the G rate `rate` (samples per second: 1, 4, 5, 10, 20
// or 100; any other value sends the bare head). `head` (96 bytes) is changed in place; `extra`
// holds `extra_len` bytes of its extra block. Writes into `dst` (room for
// ZLX4_DRV_EX_UPLOAD_MAX bytes) and returns the bytes written, 0 when the record is left out.
int zlx4_drv_ex_to_stream(uint8_t* dst, uint8_t* head, const uint8_t* extra, int extra_len, int rate);

// The current drive record from either record form (the extended form refreshes position, G
// and vehicle values only; its time stays). 0, or -1 for another struct id (`current` kept).
int zlx4_update_current(st_DRV_FRAME_INFO* current, const void* record);

// The file name an upload carries: behind the last '/', or the whole path without one.
const char* zlx4_drive_base_name(const char* path);

// How one drive file is read for upload.
struct zlx4_drive_opts_t {
    bool offline = false;  // a card file: records not later than `since` are left out
    long since = 0;
    long first_mdt = 0;  // first-recording time for the drive header of extended records
    int rate = 0;        // G rate of the upload form
    // Checked before each block: true gives up without a call.
    std::function<bool()> cancelled;
    int yield_us = 1;  // pause before each block so the recorder keeps the processor
};

// Results of building a request.
enum {
    ZLX4_DRV_READY = 0,       // the request's file name and data are set: send it
    ZLX4_DRV_SKIPPED = 1,     // the file is gone: it counts as sent, no call
    ZLX4_DRV_KEPT = 2,        // the file could not be opened or read: it stays for a later pass, no call
    ZLX4_DRV_CANCELLED = -1,  // cancelled: no call, the file stays in its list
    ZLX4_DRV_FAILED = -2,     // compression failed: no call
};

// The uncompressed upload stream of one file (what the request's data blob inflates to);
// returns one of the results above (never READY's request fields).
int zlx4_drive_stream(const char* path, const zlx4_drive_opts_t& opts, std::string* raw);

// Fills `req` (initialised, its common part the caller's) with the file's base name and the
// gzip of its upload stream. One of the results above; on anything but READY `req` is unchanged.
int zlx4_drive_request(const char* path, const zlx4_drive_opts_t& opts, zlx4::UploadDriveDataRequest* req);

// Start time of a card drive file from its name "NNNNNNNNNN_YYYYMMDD_hhmmss.drv" (local time).
// 0, or -1 when the name does not read so or the time is negative.
int zlx4_card_file_start(const char* base_name, long* start);

// Seconds a card drive file of `size` bytes holds, by its blocks; -1 (errno set) when it cannot be
// opened.
long zlx4_count_drv_seconds(const char* path, long size, int yield_us = 1);

// Keeps in `list` (entries emptied, not removed) the card files that started before
// `engine_on` and reach past `offline_from`; `stop` is asked before each name and ends the
// pass (the rest stays unchecked). Returns the total size of the files kept.
long zlx4_filter_drv(std::vector<std::string>* list, long engine_on, long offline_from,
                     const std::function<bool()>& stop, int yield_us = 1);

// "*.drv" in `dir` in name order, appended to `out` as full logical paths; the count added.
int zlx4_list_drv(const char* dir, std::vector<std::string>* out);
// The recorder's drive files of both cards, the first card's first.
int zlx4_list_card_drv(std::vector<std::string>* out);
