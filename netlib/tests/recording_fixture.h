// Test side: a small writer of the recorder's recording format (.mdx index, .mdt data) and an
// independent reader of the upload file, written from the record tables.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "net_records.h"
#include "temp_root.h"

struct fx_frame {
    uint8_t type;  // 1 video, 2 audio, 7 information
    long time;
    uint8_t channel;
    bool key;
    std::string payload;
};

inline fx_frame fx_video(long t, int ch, bool key) {
    return {FRAME_TYPE_VIDEO, t, (uint8_t)ch, key,
            "v" + std::to_string(ch) + (key ? "K" : "p") + std::to_string(t)};
}
inline fx_frame fx_audio(long t, int ch) {
    return {FRAME_TYPE_AUDIO, t, (uint8_t)ch, false, "a" + std::to_string(ch) + "-" + std::to_string(t)};
}

// Local time of a date in the test's zone.
inline long fx_local(int y, int mo, int d, int h, int mi, int s) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return (long)mktime(&t);
}

// "<root>/media/<kind>/YYYYMMDD/HH/<seq>_<date>_<time>_F.mdx" for a recording starting at `start`.
inline std::string fx_index_path(const std::string& root, const char* kind, long start, int seq) {
    time_t tt = (time_t)start;
    struct tm t;
    localtime_r(&tt, &t);
    char b[256];
    snprintf(b, sizeof b, "%s/media/%s/%04d%02d%02d/%02d/%010d_%04d%02d%02d_%02d%02d%02d_F.mdx", root.c_str(),
             kind, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, seq, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return b;
}

inline std::string fx_file_header(uint32_t id, long start) {
    std::string h(FILE_HEADER_SIZE, 0);
    for (int i = 0; i < FILE_HEADER_SIZE; i++) h[i] = (char)(0x40 + i);
    rec_put_u32(&h[0], 0, id);
    h[4] = 4;
    rec_put_u32(&h[0], 8, (uint32_t)start);
    return h;
}
inline std::string fx_data_header() {
    std::string h(DATA_HEADER_SIZE, 0);
    for (int i = 0; i < DATA_HEADER_SIZE; i++) h[i] = (char)(i * 7);
    rec_put_u32(&h[0], 0, STRUCT_ID_DATA_HEADER);
    h[4] = 3;
    return h;
}
inline std::string fx_record(const fx_frame& f, uint32_t offset) {
    std::string r(FRAME_INFO_V4_SIZE, 0);
    for (int i = 0; i < FRAME_INFO_V4_SIZE; i++) r[i] = (char)(0x90 + i);
    rec_put_u32(&r[0], 0, STRUCT_ID_FRAME_INFO_V4);
    r[FRAME_OFF_TYPE] = (char)f.type;
    rec_put_u32(&r[0], FRAME_OFF_OFFSET, offset);
    rec_put_u32(&r[0], FRAME_OFF_LENGTH, (uint32_t)f.payload.size());
    rec_put_u32(&r[0], FRAME_OFF_TIME, (uint32_t)f.time);
    r[FRAME_OFF_CHANNEL] = (char)f.channel;
    r[FRAME_OFF_FRAMETYPE] = f.key ? FRAME_KEY : 1;
    return r;
}

// Writes the index and data files of one recording; `index_tail` is appended to the index
// (a record the recorder is still writing, junk, ...).
inline void fx_write_recording(const TempRoot& root, const std::string& index_logical, long start,
                               const std::vector<fx_frame>& frames, const std::string& index_tail = "") {
    std::string data = fx_file_header(STRUCT_ID_DATA_FILE_HEADER, start) + fx_data_header();
    std::string index = fx_file_header(STRUCT_ID_INDEX_FILE_HEADER, start) + fx_data_header();
    for (const fx_frame& f : frames) {
        index += fx_record(f, (uint32_t)data.size());
        data += f.payload;
    }
    root.write(index_logical, index + index_tail);
    std::string d = index_logical;
    d.back() = 't';
    root.write(d, data);
}

// One frame as found in an upload file.
struct mdd_frame {
    uint8_t type;
    long time;
    int channel;
    bool key;
    std::string payload;
    std::string record;
};
struct mdd_section {
    std::string fh;
    std::string dh;
    std::vector<mdd_frame> frames;
};

// Parses an upload file (or a unit) independently of the writers: sections of headers and frames,
// every payload offset checked against the record's own position (+ `base`). Empty on a fault.
inline std::vector<mdd_section> fx_parse_mdd(const std::string& f, std::string* fault, uint32_t base = 0) {
    std::vector<mdd_section> out;
    size_t pos = 0;
    while (pos < f.size()) {
        if (f.size() - pos < 4) {
            *fault = "trailing bytes";
            return {};
        }
        const uint32_t id = rec_u32(f.data(), (int)pos);
        if (id == STRUCT_ID_DATA_FILE_HEADER) {
            if (f.size() - pos < (size_t)FILE_HEADER_SIZE + DATA_HEADER_SIZE) {
                *fault = "short headers";
                return {};
            }
            mdd_section s;
            s.fh = f.substr(pos, FILE_HEADER_SIZE);
            s.dh = f.substr(pos + FILE_HEADER_SIZE, DATA_HEADER_SIZE);
            out.push_back(s);
            pos += FILE_HEADER_SIZE + DATA_HEADER_SIZE;
        } else if (id == STRUCT_ID_FRAME_INFO_V4) {
            if (f.size() - pos < (size_t)FRAME_INFO_V4_SIZE) {
                *fault = "short record";
                return {};
            }
            const uint8_t* r = reinterpret_cast<const uint8_t*>(f.data() + pos);
            const uint32_t len = rec_u32(r, FRAME_OFF_LENGTH);
            if (rec_u32(r, FRAME_OFF_OFFSET) != base + pos + FRAME_INFO_V4_SIZE) {
                *fault = "payload offset at " + std::to_string(pos);
                return {};
            }
            if (f.size() - pos - FRAME_INFO_V4_SIZE < len) {
                *fault = "short payload";
                return {};
            }
            mdd_frame m{r[FRAME_OFF_TYPE],
                        (long)rec_u32(r, FRAME_OFF_TIME),
                        r[FRAME_OFF_CHANNEL],
                        r[FRAME_OFF_FRAMETYPE] == FRAME_KEY,
                        f.substr(pos + FRAME_INFO_V4_SIZE, len),
                        f.substr(pos, FRAME_INFO_V4_SIZE)};
            if (out.empty()) out.push_back(mdd_section());  // a unit that continues a stream
            out.back().frames.push_back(m);
            pos += FRAME_INFO_V4_SIZE + len;
        } else {
            *fault = "unknown id at " + std::to_string(pos);
            return {};
        }
    }
    return out;
}
