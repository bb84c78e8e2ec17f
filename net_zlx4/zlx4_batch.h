// Live drive batches: the work files "/tmp/network/work/YYYYMMDD_hhmmss.drv" that the application
// cuts from the recorder's one-second drive records and the uploader sends.
//
// A batch is the 36-byte file header (kind "drv"), the 143-byte drive header, then the queued
// records in arrival order. Header form 2 carries every extended record as its 96-byte head only
// (struct id 0xE5EF03AA, format byte 3, extra kind and length 0); header form 3 keeps extended
// records with their first 600 or 1200 sample bytes and holds the first-recording time at byte
// 139 of the drive header. The struct ids and forms are persisted: never renumber.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

#include "drv_queue.h"

// Drive header forms of a batch (persisted).
constexpr uint8_t ZLX4_BATCH_FORM_HEADS = 2;
constexpr uint8_t ZLX4_BATCH_FORM_SAMPLES = 3;
// Id of an extended record reduced to its head in a form-2 batch (persisted).
constexpr uint32_t ZLX4_DRV_HEAD_ONLY_ID = 0xE5EF03AA;
constexpr int ZLX4_FILE_HEADER_SIZE = 36;
constexpr int ZLX4_DRV_HEADER_SIZE = 143;
constexpr int ZLX4_DRV_DATA_START = ZLX4_FILE_HEADER_SIZE + ZLX4_DRV_HEADER_SIZE;  // 179
// Drive header fields reached by offset.
constexpr int ZLX4_DRV_HEADER_OFF_FORM = 4;
constexpr int ZLX4_DRV_HEADER_OFF_FIRST_MDT = 139;
// Extended record fields reached by offset (both in the queue and in files).
constexpr int ZLX4_EX_OFF_KIND = 80;
constexpr int ZLX4_EX_OFF_LEN = 82;
// Work folder and the batch queue's bound.
constexpr const char* ZLX4_BATCH_DIR = "/tmp/network/work";
constexpr int ZLX4_BATCH_VEHICLE_CHARS = 30;  // 16-bit characters of each id field

// The header form a firmware edition writes: 3 for the editions 40 to 42, else 2.
int zlx4_batch_form(int vendor);

// What a batch's headers carry besides the records.
struct zlx4_batch_head_t {
    int form;                // ZLX4_BATCH_FORM_*
    long engine_on;          // engine-on time of the drive (seconds)
    long first_mdt;          // first-recording time (form 3 only)
    const char* vehicle_id;  // UTF-8, null for none
    const char* driver_id;
};

// The 36 + 143 header bytes of a batch whose first record lies at `first_time`.
std::string zlx4_batch_headers(const zlx4_batch_head_t& head, long first_time);

// A batch made whole in memory: the file's bytes and the name it takes ("<dir>/YYYYMMDD_hhmmss",
// the first record's local time, without ".drv").
struct zlx4_batch_t {
    std::string stem;
    std::string bytes;
};
// The queue's batch for `dir`; a record the form cannot carry, or one that does not belong in
// the queue, ends it early (logged), as a cut file keeps what came before.
void zlx4_make_batch(const CDrvQueue& queue, const zlx4_batch_head_t& head, const char* dir,
                     zlx4_batch_t* out);
// Puts a made batch on the card: written whole under a temporary name in one write, synced, and
// renamed to its stem's name or, when that is taken (a clock set back, daylight saving ending),
// the first free "_1", "_2", ... before ".drv", never over an unsent batch. 0 with the final
// path in `path`; -1 (errno set) when it could not be made whole (create, write, sync, close or
// no free name): nothing is left under either name. The lines go through `pace` (a shared one
// when null). Touches nothing but its arguments, so a stop may run it on a worker it leaves.
int zlx4_put_batch(const zlx4_batch_t& batch, std::string* path, CDrvBatchPace* pace = nullptr);
// Makes the queue's batch and puts it (as above); the queue is emptied once the batch is on the
// card, and stays as it was otherwise.
int zlx4_write_batch(CDrvQueue& queue, const zlx4_batch_head_t& head, const char* dir, std::string* path,
                     CDrvBatchPace* pace = nullptr);
