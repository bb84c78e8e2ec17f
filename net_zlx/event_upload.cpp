// Uploads of event data from the event work files.
#include "event_upload.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"
#include "event_chunk.h"
#include "mdt_format.h"
#include "net_records.h"
#include "upload_data.h"
#include "work_name.h"
#include "zlx_uploader.h"

namespace {

// Signed, so that it mixes with the int lengths; where it meets a uint32_t length below, the
// smaller sizes are ruled out first.
constexpr int kRecord = static_cast<int>(sizeof(st_FRAME_INFO_V4));
// Records are read from the file and appended to the upload as raw bytes, so the struct must match
// the stored layout exactly.
static_assert(sizeof(st_FRAME_INFO_V4) == 117, "frame record is 117 bytes");
static_assert(sizeof(st_DATA_HEADER) == EVENT_UPLOAD_DATA_HEAD, "data head is 234 bytes");

// What one event file gives the upload.
struct EventContent {
    CUploadBlock data;
    // Upper bound for the bytes in data. It stays 0 until a reader sets it, and until then no
    // sensor record fits.
    size_t capacity = 0;
    std::vector<CUploadBlock> images;
    size_t image_slots = 0;
    // Epoch seconds, -1 while unknown. UploadEventData drops a file for which neither this nor
    // start_time gives a value above 0.
    long event_time = -1;
    long start_time = -1;  // a clip's file head: the second its event opened it
    // Set only when the ids were taken out as text. In an enhanced upload they travel inside the
    // data head at the start of data instead.
    bool have_ids = false;
    std::string driver, vehicle;

    // A sensor record and its payload at the end of the chain, the payload offset pointing just
    // past the record; false when it does not fit.
    bool AddSensor(const st_FRAME_INFO_V4& rec, const char* payload) {
        const size_t n = kRecord + rec.dwPayloadLength;
        if (data.used() + n > capacity) return false;
        st_FRAME_INFO_V4 r = rec;
        // Offsets count from the start of data. With a 234-byte head already in the chain, the
        // record fills bytes 234 to 350 and its payload offset becomes 351.
        r.dwPayloadOffset = static_cast<uint32_t>(data.used() + kRecord);
        data.append(&r, kRecord);
        data.append(payload, rec.dwPayloadLength);
        return true;
    }
    void AddImage(const st_FRAME_INFO_V4& rec, const char* picture) {
        st_FRAME_INFO_V4 r = rec;
        // Each picture gets a block of its own that starts with its record, so the payload always
        // begins right after it, at 117.
        r.dwPayloadOffset = kRecord;
        images.emplace_back(kRecord + rec.dwPayloadLength);
        images.back().append(&r, kRecord);
        images.back().append(picture, rec.dwPayloadLength);
    }
};

// Seeking past the end of a file succeeds, so a payload cut short shows up only at the next read.
bool skip(FILE* f, long n) { return fseek(f, n, SEEK_CUR) == 0; }

bool read_payload(FILE* f, uint32_t n, std::vector<char>* out) {
    // Allocates n bytes before reading anything, so callers must bound n first. The buffer is
    // reused from record to record, and its content counts only when this returns true.
    out->resize(n);
    return read_exact(f, out->data(), n);
}

// The recorder's network clip: file head, data head, frame records with their payloads.
void read_clip(FILE* f, const char* path, long file_size, bool enhanced, EventContent* c) {
    // All that goes into data comes out of the file, so the file size is already enough room; the
    // fixed maximum caps it for large files.
    c->capacity = static_cast<size_t>(file_size < EVENT_UPLOAD_DATA_MAX ? file_size : EVENT_UPLOAD_DATA_MAX);
    c->image_slots = EVENT_UPLOAD_PICTURES_MAX;
    bool bad_size_logged = false, unknown_logged = false;
    std::vector<char> payload;
    uint8_t buf[EVENT_UPLOAD_DATA_HEAD];
    for (;;) {
        // The first 8 bytes are read alone because their leading word tells which struct follows;
        // the branches then read the rest behind them. An unknown word costs just these 8 bytes,
        // so the search for the next known struct goes on in steps of 8.
        if (!read_exact(f, buf, 8)) break;
        const uint32_t word = rec_u32(buf, 0);
        if (word == MDT_ID_DATA_HEADER) {
            if (!read_exact(f, buf + 8, sizeof buf - 8)) {
                LOG_E("read error\n");
                continue;
            }
            // An enhanced upload sends the head unchanged as the start of data. Otherwise only its
            // two ids are kept, for the common part of the request.
            if (enhanced) {
                c->data.append(buf, sizeof buf);
            } else {
                const st_DATA_HEADER* h = reinterpret_cast<const st_DATA_HEADER*>(buf);
                c->vehicle = utf16_id(h->vehicleId);
                c->driver = utf16_id(h->driverId);
                c->have_ids = true;
            }
        } else if (word == MDT_ID_DATA_FILE) {
            if (!read_exact(f, buf + 8, sizeof(st_FILE_HEADER) - 8))
                LOG_E("read error\n");
            else
                c->start_time = static_cast<long>(rec_u32(buf, offsetof(st_FILE_HEADER, dwStartTime)));
        } else if (word == MDT_ID_FRAME_INFO) {
            st_FRAME_INFO_V4 rec;
            // The 8 bytes already read are the start of the record; the remaining 109 go in behind
            // them.
            memcpy(&rec, buf, 8);
            if (!read_exact(f, reinterpret_cast<uint8_t*>(&rec) + 8, kRecord - 8)) {
                LOG_E("read error\n");
                continue;
            }
            // Taken as signed, so that a length of 0x80000000 or more turns negative and is
            // refused below before any memory is allocated for it.
            const int32_t len = static_cast<int32_t>(rec.dwPayloadLength);
            if (len < 0 || len > file_size || len > EVENT_UPLOAD_PAYLOAD_MAX) {
                if (!bad_size_logged)
                    dr_syslog_info("%s, %d, framesize invalid %d, %ld\n", path, __LINE__, len, file_size);
                bad_size_logged = true;
                // The length can't be used to step over the payload, so reading resumes right
                // behind the record and looks for the next known word.
                continue;
            }
            const int phase = rec.wEventPhase;
            switch (rec.byRecordType) {
                case MDT_REC_VIDEO:
                    if (c->images.size() < c->image_slots) {
                        // This break leaves only the switch; the loop then tries the next 8 bytes
                        // and ends there if the file is exhausted.
                        if (!read_payload(f, rec.dwPayloadLength, &payload)) break;
                        c->AddImage(rec, payload.data());
                    } else {
                        LOG_E("image count overflow %d/%d\n", static_cast<int>(c->images.size()),
                              static_cast<int>(c->image_slots));
                        skip(f, len);
                    }
                    break;
                case MDT_REC_GSNR:
                case MDT_REC_GYRO: {
                    const bool gs = rec.byRecordType == MDT_REC_GSNR;
                    // The event second is the time of the last pre-event G-sensor block. Without
                    // one, it is the second before the first post-event block. Blocks at 100, 101
                    // and 102 before the event give 102; a clip whose first block is a post-event
                    // one at 103 also gives 102. Gyro blocks never set it.
                    if (phase == MDT_PHASE_PRE) {
                        if (gs) c->event_time = rec.dwTime;
                    } else if (phase == MDT_PHASE_POST) {
                        if (gs && c->event_time == -1) c->event_time = static_cast<long>(rec.dwTime) - 1;
                    } else if (phase == MDT_PHASE_NONE) {
                        LOG_E("Normal\n");
                    } else {
                        LOG_E("%d type\n", phase);
                    }
                    // The same test as in AddSensor, made before the payload is read so that a
                    // block without room can be skipped in the file. AddSensor therefore can't
                    // refuse below.
                    if (c->data.used() + kRecord + static_cast<size_t>(len) <= c->capacity) {
                        if (!read_payload(f, rec.dwPayloadLength, &payload)) break;
                        c->AddSensor(rec, payload.data());
                    } else {
                        LOG_E("%s overflow %d/%d\n", gs ? "gsensor" : "gyro   ", static_cast<int>(c->data.used()),
                              static_cast<int>(c->capacity));
                        skip(f, len);
                    }
                    break;
                }
                case MDT_REC_END:
                    skip(f, len);
                    break;
                default:
                    LOG_E("Unsupport media type %d, raw %d B\n", rec.byRecordType, len);
                    skip(f, len);
                    break;
            }
        } else if (!unknown_logged) {
            LOG_T("%s, %d, Unknown struct id = %08x\n", path, __LINE__, word);
            unknown_logged = true;
        }
    }
}

// Which pictures of a chunk file go, by the event image count: 1 the event's, 2 also the one
// before, 3 all three.
bool picture_wanted(const char* tag, int image_count) {
    if (!strcmp(tag, "VEVT")) return image_count >= 1;
    if (!strcmp(tag, "VPRE")) return image_count >= 2;
    // Callers pass only the three picture tags, so what is left here is "VPOS".
    return image_count >= 3;
}

// An event chunk file of the application: "EVN2" head, "GSE2" sensor blocks, pictures.
void read_chunks(FILE* f, const char* path, long file_size, bool enhanced, int image_count, EventContent* c) {
    bool unknown_logged = false;
    std::vector<char> payload;
    for (;;) {
        // Five zeroed bytes for a four-byte tag keep it NUL-terminated for strcmp.
        char tag[5] = {};
        uint8_t len_bytes[4];
        if (!read_exact(f, tag, 4) || !read_exact(f, len_bytes, 4)) break;
        const uint32_t len = rec_u32(len_bytes, 0);
        if (!strcmp(tag, "EVN2")) {
            event_file_header_t h;
            // The head sets the room for sensor data and pictures, so with another layout nothing
            // after it could be placed and reading stops.
            if (len != sizeof h) {
                LOG_E("invalid struct size\n");
                break;
            }
            if (!read_exact(f, &h, sizeof h)) break;
            // Before this chunk capacity and image_slots are both 0: a "GSE2" chunk ahead of it
            // would end the reading and a picture would be skipped. The head must come first. For
            // 10 blocks the room is 10 slots, plus 234 bytes for the data head when enhanced.
            c->capacity = static_cast<size_t>(h.gsensor_count) * EVENT_UPLOAD_GSENSOR_SLOT +
                          (enhanced ? EVENT_UPLOAD_DATA_HEAD : 0);
            c->event_time = static_cast<long>(h.time);
            c->image_slots = h.image_count;
            // The ids come from the file, so their last byte is forced to NUL before they are used
            // as strings.
            h.vehicle_id[sizeof h.vehicle_id - 1] = 0;
            h.driver_id[sizeof h.driver_id - 1] = 0;
            if (enhanced) {
                // A chunk file has no data head of its own. One is built here so that enhanced
                // data starts with the same struct as a clip's; fields not set below stay zero.
                st_DATA_HEADER d;
                memset(&d, 0, sizeof d);
                d.dwIdentifier = MDT_ID_DATA_HEADER;
                d.byVersion = 2;
                put_utf16_id(d.vehicleId, h.vehicle_id);
                put_utf16_id(d.driverId, h.driver_id);
                c->data.append(&d, sizeof d);
            } else {
                c->vehicle = h.vehicle_id;
                c->driver = h.driver_id;
                c->have_ids = true;
            }
        } else if (!strcmp(tag, "GSE2")) {
            st_FRAME_INFO_V4 rec;
            // The chunk length covers record and payload together. Running out of room ends the
            // reading, but what was collected so far is still used.
            if (c->data.used() + len > c->capacity) {
                LOG_E("gsensor overflow\n");
                break;
            }
            // The order matters: len is known to be at least 117 before 117 is taken from it, so
            // the unsigned subtraction can't wrap. A chunk of 217 bytes must hold a record that
            // states a payload of 100.
            if (len < static_cast<uint32_t>(kRecord) || !read_exact(f, &rec, kRecord) ||
                rec.dwPayloadLength != len - kRecord || !read_payload(f, rec.dwPayloadLength, &payload)) {
                LOG_E("invalid gsensor data\n");
                break;
            }
            c->AddSensor(rec, payload.data());
        } else if (!strcmp(tag, "VPRE") || !strcmp(tag, "VEVT") || !strcmp(tag, "VPOS")) {
            st_FRAME_INFO_V4 rec;
            // The sum is made in 64 bits, since a payload length of 0xFFFFFFFF plus 117 would wrap
            // to 116 in 32. The file size then bounds what read_payload may allocate.
            if (len < static_cast<uint32_t>(kRecord) || !read_exact(f, &rec, kRecord) ||
                static_cast<uint64_t>(rec.dwPayloadLength) + kRecord != len || len > static_cast<uint64_t>(file_size)) {
                LOG_E("invalid image data\n");
                break;
            }
            if (c->images.size() >= c->image_slots) {
                LOG_E("image data overflow\n");
                // The record has been read already, so only the payload is left to pass over.
                skip(f, rec.dwPayloadLength);
            } else if (picture_wanted(tag, image_count)) {
                if (!read_payload(f, rec.dwPayloadLength, &payload)) break;
                c->AddImage(rec, payload.data());
            } else {
                skip(f, rec.dwPayloadLength);
            }
        } else if (!unknown_logged) {
            // Read on right after this chunk's tag and length.
            LOG_T("%s, %d, unknown fourcc %.4s\n", path, __LINE__, tag);
            unknown_logged = true;
        }
    }
}

}  // namespace

// Collects the file into an EventContent, turns that into a request and sends it. Returns 0 when
// the file is finished with (sent, gone or without an event time), ZLX_UPLOAD_KEPT when it must
// stay for a later pass, and otherwise what JudgeStatus makes of the call's status.
int CPelinorThread::UploadEventData(char* path) {
    FILE* f = nullptr;
    const int opened = queued_file_open(path, "rb", &f);
    if (opened != QUEUED_FILE_OPEN) return opened == QUEUED_FILE_GONE ? 0 : ZLX_UPLOAD_KEPT;
    const long size = stream_size(f);
    EventContent c;
    if (m_flavour)
        read_clip(f, path, size, m_enhanced_upload != 0, &c);
    else
        read_chunks(f, path, size, m_enhanced_upload != 0, m_image_count, &c);
    // A read error ends the reading early: what was read is not sent, the file stays.
    const bool read_failed = queued_file_read_failed(f, path);
    // Closed only after the error test, which needs the open stream.
    fclose(f);
    if (read_failed) return ZLX_UPLOAD_KEPT;
    // A clip without a marked sensor block still tells its event's second in its file head.
    if (c.event_time <= 0 && c.start_time > 0) c.event_time = c.start_time;
    if (c.event_time <= 0) {
        // Empty, or cut before its head: only a card fault or a power cut leaves a file so under
        // its final name, and it never gets better. Sent, it would be an event at a made-up time;
        // kept, it would be read again at every pass.
        LOG_E("%s holds no event time (%ld bytes), dropped\n", path, size);
        return 0;
    }

    UploadEventDataRequest req;
    // From here on req holds allocated memory, so each way out must pass through
    // UploadEventDataRequest_destroy.
    UploadEventDataRequest_initialize(&req);
    FillCommon(&req.common);
    // Must follow FillCommon: the ids stored with the event replace the ones it put in. A file
    // without ids leaves those as they are.
    if (!m_enhanced_upload && c.have_ids) {
        replace_text(&req.common.driver_id, c.driver.c_str());
        replace_text(&req.common.vehicle_id, c.vehicle.c_str());
    }
    fill_datetime(static_cast<time_t>(c.event_time), &req.event_data.event_time);
    // A copy that could not be made would send the clip short of its data or pictures, and a
    // clip sent is deleted: it is kept for a later pass instead.
    bool no_memory = false;
    req.event_data.data = c.data.release(&req.event_data.data_length);
    // A null result counts as a failure only when there were bytes to copy; an empty chain is no
    // reason to keep the file.
    if (c.data.used() && !req.event_data.data) no_memory = true;
    const int pictures = static_cast<int>(c.images.size());
    if (pictures > 0 && !no_memory) {
        // Zeroed memory, so that entries not yet filled hold null pointers if a later copy fails
        // and the request is destroyed half built.
        req.event_data.images =
            static_cast<pelinor_image*>(calloc(static_cast<size_t>(pictures), sizeof(pelinor_image)));
        no_memory = !req.event_data.images;
        if (req.event_data.images) {
            // Set before the copies are made, so that the count already covers them when the
            // request is destroyed after a failure.
            req.event_data.image_count = pictures;
            for (int i = 0; i < pictures; ++i) {
                req.event_data.images[i].data = c.images[i].release(&req.event_data.images[i].data_length);
                if (c.images[i].used() && !req.event_data.images[i].data) no_memory = true;
            }
        }
    }
    if (no_memory) {
        LOG_E("%s: no memory for its data, kept for a later pass\n", path);
        UploadEventDataRequest_destroy(&req);
        return ZLX_UPLOAD_KEPT;
    }
    UploadEventDataResponse resp;
    BeforeCall();
    // The choice holds for the whole request: above the picture limit it goes uncompressed, up to
    // and including the limit with the configured compression.
    const int compression = pictures > EVENT_UPLOAD_COMPRESSED_PICTURES ? PELINOR_COMPRESS_NONE : m_compression;
    const int status =
        RemoteUploadEventData(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, compression);
    // Saved for the log line below, because the request is destroyed before the outcome is judged.
    const int data_length = req.event_data.data_length;
    UploadEventDataRequest_destroy(&req);
    const int r = JudgeStatus(status);
    if (r == 0) LOG_I("event data sent %s: %d bytes, %d pictures\n", path, data_length, pictures);
    return r;
}
