// Event clip files of the v4 fleet client: the frames around an event (pictures and sensor
// blocks, each its 117-byte frame record and data) in a chunked file under the work folder.
// A clip is written as "<local date>_<time>.tevent" and renamed to ".event" when it ends; the
// uploader sends and deletes the ".event" files.
//
// File layout (little-endian, packed): a sequence of chunks, each a four-character tag, a u32
// payload length, then the payload. The first chunk is "EZL4" with the 160-byte
// event_clip_header; every further chunk is "IMGD" with a frame record and its data.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>

#include "gst_buffer.h"
#include "mdt_format.h"

constexpr const char* CLIP_TAG_HEADER = "EZL4";
constexpr const char* CLIP_TAG_FRAME = "IMGD";
constexpr int CLIP_CHUNK_HEAD = 8;  // tag and payload length
constexpr int CLIP_ID_SIZE = 60;    // vehicle and driver id fields
// How far before the window a frame that arrives once the clip is open may still be late rather
// than from a clock set back.
constexpr long CLIP_LATE_FRAME_SECONDS = 10;

#pragma pack(push, 1)
// A file format: offsets never change.
struct event_clip_header {
    int32_t event_time;         // the second that opened the clip
    uint32_t zero;              // 0
    uint64_t first_word;        // masked rising bits of the opening second
    uint64_t or_word;           // OR of every rising trigger word while open, the first included
    int32_t frames;             // "IMGD" chunks in the file
    int32_t images;             // among them pictures (record type 1)
    int32_t gsensors;           // G-sensor blocks (record type 4)
    int32_t gyros;              // gyro blocks (record type 6)
    char vehicle_id[CLIP_ID_SIZE];  // NUL-terminated, zero-filled
    char driver_id[CLIP_ID_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(event_clip_header) == 160, "event_clip_header is 160 bytes");
static_assert(offsetof(event_clip_header, first_word) == 8, "first word at 8");
static_assert(offsetof(event_clip_header, or_word) == 16, "OR word at 16");
static_assert(offsetof(event_clip_header, frames) == 24, "frame count at 24");
static_assert(offsetof(event_clip_header, gyros) == 36, "gyro count at 36");
static_assert(offsetof(event_clip_header, vehicle_id) == 40, "vehicle id at 40");
static_assert(offsetof(event_clip_header, driver_id) == 100, "driver id at 100");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "clip records are written in host order");

// Frame record types of st_FRAME_INFO_V4 byte 8 that a clip counts.
enum { CLIP_RECORD_PICTURE = 1, CLIP_RECORD_GSENSOR = 4, CLIP_RECORD_GYRO = 6 };

// The clip writer; main thread only.
class CEventFile {
public:
    CEventFile();
    // A clip still open here (its close at the stop ran out of time) keeps its ".tevent" name:
    // the next boot-on removes it.
    ~CEventFile();
    CEventFile(const CEventFile&) = delete;
    CEventFile& operator=(const CEventFile&) = delete;

    // The window: frames of (E - pre, E + post] around the opening second E.
    void Init(int pre, int post);
    // Runs just before a new clip file is made (the work folder's bounds).
    void SetBeforeOpen(std::function<void()> hook) { mBeforeOpen = std::move(hook); }
    int IsEventMode() const { return mFile != nullptr; }
    // 1 opened a clip at `time`, 0 merged `word` into the open clip, -1 no file could be made.
    int EventTrigger(long time, long long word);
    // 0 the frame is done with (written, older than the window, or no clip open); -1 it is
    // newer than the window and must wait; -2 (only after PreEventTaken) it is older than the
    // window by more than a late frame can be: the clock was set back, the clip must end and the
    // frame waits for the next one.
    int WriteVideo(const st_FRAME_INFO_V4* info, const GstBuffer* buffer);
    // The frames queued before the open have all been offered: from now on a frame from well
    // before the window is the clock set back, not an old frame of a ring.
    void PreEventTaken() { mPreEventTaken = mFile != nullptr; }
    // 1 closed the open clip (header rewritten, renamed to ".event"), 0 none was open, -1 it was
    // closed but could not take its final name (the file was removed under it).
    int Close();

    // One chunk: tag, the u32 length of head + data, head, data. A null part counts as length 0
    // and a zero length as a null part. Returns the chunk's size including the 8 bytes.
    static int WriteClipChunk(FILE* f, const char* tag, const void* head, int head_len, const void* data,
                              int data_len);

    long EventTime() const { return mEventTime; }
    const event_clip_header& Header() const { return mHeader; }
    // Path of the open clip ("" when none).
    const char* Path() const { return mPath; }

private:
    FILE* mFile = nullptr;
    long mEventTime = 0;
    unsigned long long mWord = 0;
    int mPre = 0;
    int mPost = 0;
    char mPath[1024] = {};
    char mFinalPath[1024] = {};
    event_clip_header mHeader = {};
    std::function<void()> mBeforeOpen;
    bool mPreEventTaken = false;
};
