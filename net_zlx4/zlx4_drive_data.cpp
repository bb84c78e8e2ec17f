#include "zlx4_drive_data.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "gz_stream.h"
#include "net_records.h"
#include "work_name.h"
#include "zlx4_batch.h"

namespace {

constexpr uint32_t ID_FILE_HEADER = 0xE4EF00AA;
constexpr uint32_t ID_DRV_HEADER = 0xE6EF00AA;
constexpr int HEAD = DRV_FRAME_INFO_EX_HEAD_SIZE;  // 96
constexpr int RECORD = DRV_FRAME_INFO_SIZE;        // 127

// Thinning of the 100 Hz sample block by G rate. The kinds travel to the server: never renumber.
struct rate_row_t {
    int rate;
    int kind;
    int count;  // samples kept of each sensor
    int step;   // every step-th sample from 0
};
constexpr rate_row_t kRates[] = {
    {100, 0x1002, 100, 1}, {20, 0x100A, 20, 5}, {10, 0x100B, 10, 10},
    {5, 0x100C, 5, 20},    {4, 0x100D, 4, 25},  {1, 0x103D, 1, 100},
};

const rate_row_t* rate_row(int rate) {
    for (const rate_row_t& r : kRates)
        if (r.rate == rate) return &r;
    return nullptr;
}

void pause_us(int us) {
    if (us > 0) usleep((useconds_t)us);
}

// Reads exactly n bytes; false at a short read.
bool read_exact(FILE* f, void* p, size_t n) {
    return n == 0 || fread(p, 1, n, f) == n;
}

}  // namespace

int zlx4_drv_ex_to_stream(uint8_t* dst, uint8_t* head, const uint8_t* extra, int extra_len, int rate) {
    rec_put_u32(head, 0, ZLX4_DRV_EX_UPLOAD_ID);
    head[4] = ZLX4_DRV_EX_UPLOAD_VERSION;
    head[69] = 0;
    head[70] = 0;
    const int kind = (int16_t)rec_u16(head, ZLX4_EX_OFF_KIND);
    // Neighbour samples only matter to the feature calculation, which the server does itself.
    if (kind >= DRV_EXTRA_GSNR_RAW_2_PRE && kind <= DRV_EXTRA_GSNR_GYRO_RAW_2_POST) return 0;
    const rate_row_t* row = rate_row(rate);
    if (!row) {
        rec_put_u16(head, ZLX4_EX_OFF_KIND, 0);
        rec_put_u16(head, ZLX4_EX_OFF_LEN, 0);
        memcpy(dst, head, HEAD);
        return HEAD;
    }
    if (kind != DRV_EXTRA_GSNR_GYRO_RAW_100) {
        LOG_E("Unsupported ExtraDataType [%dhz]%d/%d\n", rate, kind, DRV_EXTRA_GSNR_GYRO_RAW_100);
        return 0;
    }
    // The samples the block lacks read as zero, never as bytes past it.
    uint8_t block[2 * DRV_SECOND_SAMPLE_BYTES];
    memset(block, 0, sizeof(block));
    if (extra && extra_len > 0) memcpy(block, extra, (size_t)std::min<int>(extra_len, (int)sizeof(block)));
    const uint8_t* g = block;
    const uint8_t* gyro = block + DRV_SECOND_SAMPLE_BYTES;
    const int length = row->count * DRV_SAMPLE_BYTES * 2;
    rec_put_u16(head, ZLX4_EX_OFF_KIND, (uint16_t)row->kind);
    rec_put_u16(head, ZLX4_EX_OFF_LEN, (uint16_t)length);
    head[69] = (uint8_t)row->count;
    head[70] = (uint8_t)row->count;
    if (row->rate == 1) {
        // The one sample is also the second's value.
        memcpy(head + 57, g, DRV_SAMPLE_BYTES);
        memcpy(head + 63, gyro, DRV_SAMPLE_BYTES);
    }
    memcpy(dst, head, HEAD);
    uint8_t* out = dst + HEAD;
    for (const uint8_t* sensor : {g, gyro})
        for (int i = 0; i < row->count; ++i) {
            memcpy(out, sensor + i * row->step * DRV_SAMPLE_BYTES, DRV_SAMPLE_BYTES);
            out += DRV_SAMPLE_BYTES;
        }
    return HEAD + length;
}

int zlx4_update_current(st_DRV_FRAME_INFO* current, const void* record) {
    if (!record) return 0;
    const uint8_t* r = static_cast<const uint8_t*>(record);
    uint8_t* c = reinterpret_cast<uint8_t*>(current);
    const uint32_t id = rec_u32(r, 0);
    if (id == STRUCT_ID_DRV_FRAME_INFO) {
        memcpy(c, r, RECORD);
        return 0;
    }
    if (id != STRUCT_ID_DRV_FRAME_INFO_EX_V2) {
        LOG_E("unsupport struct id\n");
        return -1;
    }
    memcpy(c + 18, r + 18, 23);  // GPS block
    memcpy(c + 57, r + 57, 6);   // the second's G values
    memcpy(c + 118, r + 71, 9);  // car signals, speed, alarm in and out, engine speed
    return 0;
}

const char* zlx4_drive_base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

namespace {

// Reads the file block by block and hands each piece of the upload stream to `sink`; only the
// sink decides what is held (the request holds the compressed bytes alone).
int build_stream(const char* path, const zlx4_drive_opts_t& opts,
                 const std::function<void(const void*, int)>& sink) {
    FILE* f = nullptr;
    const int opened = queued_file_open(path, "rb", &f);
    if (opened != QUEUED_FILE_OPEN) return opened == QUEUED_FILE_GONE ? ZLX4_DRV_SKIPPED : ZLX4_DRV_KEPT;
    uint8_t file_header[ZLX4_FILE_HEADER_SIZE] = {};
    uint8_t drv_header[ZLX4_DRV_HEADER_SIZE] = {};
    uint8_t block[RECORD];
    uint8_t extra[DRV_EXTRA_MAX];
    uint8_t out[ZLX4_DRV_EX_UPLOAD_MAX];
    bool headers_out = false;
    long pos = 0;
    // The headers go out once, shaped by the first record that reaches the stream.
    auto put_headers = [&](const uint8_t* first, bool extended) {
        if (headers_out) return;
        headers_out = true;
        uint8_t fh[ZLX4_FILE_HEADER_SIZE], dh[ZLX4_DRV_HEADER_SIZE];
        memcpy(fh, file_header, sizeof(fh));
        memcpy(fh + 8, first + 8, 8);
        memcpy(dh, drv_header, sizeof(dh));
        if (extended) {
            dh[ZLX4_DRV_HEADER_OFF_FORM] = ZLX4_BATCH_FORM_SAMPLES;
            rec_put_u32(dh, ZLX4_DRV_HEADER_OFF_FIRST_MDT, (uint32_t)opts.first_mdt);
        }
        sink(fh, (int)sizeof(fh));
        sink(dh, (int)sizeof(dh));
    };
    auto too_old = [&](const uint8_t* rec) { return opts.offline && (long)rec_u32(rec, 8) <= opts.since; };
    bool unknown_logged = false;
    for (;;) {
        if (opts.cancelled && opts.cancelled()) {
            LOG_T("Abort : mCommCancel(%d)\n", 1);
            fclose(f);
            return ZLX4_DRV_CANCELLED;
        }
        pause_us(opts.yield_us);
        const long at = pos;
        if (!read_exact(f, block, 8)) break;
        pos += 8;
        const uint32_t id = rec_u32(block, 0);
        if (id == ID_FILE_HEADER || id == ID_DRV_HEADER || id == STRUCT_ID_DRV_FRAME_INFO) {
            const int size = id == ID_FILE_HEADER  ? ZLX4_FILE_HEADER_SIZE
                             : id == ID_DRV_HEADER ? ZLX4_DRV_HEADER_SIZE
                                                   : RECORD;
            uint8_t* dst = id == ID_FILE_HEADER ? file_header : id == ID_DRV_HEADER ? drv_header : block;
            if (dst != block) memcpy(dst, block, 8);
            if (!read_exact(f, dst + 8, (size_t)(size - 8))) {
                LOG_E("read error\n");
                break;
            }
            pos += size - 8;
            if (id != STRUCT_ID_DRV_FRAME_INFO || too_old(block)) continue;
            put_headers(block, false);
            rec_put_u32(block, 0, ZLX4_DRV_UPLOAD_ID);
            sink(block, RECORD);
            continue;
        }
        const bool extended =
            id == STRUCT_ID_DRV_FRAME_INFO_EX_V2 || (!opts.offline && id == ZLX4_DRV_HEAD_ONLY_ID);
        if (!extended) {
            // Said once a file: a torn file's zero-filled tail is thousands of 8-byte steps.
            if (!unknown_logged) LOG_E("Unknown struct id = %08x, pos %ld byte\n", id, at);
            unknown_logged = true;
            continue;
        }
        uint8_t head[HEAD];
        memset(head, 0, sizeof(head));
        memset(extra, 0, sizeof(extra));
        memcpy(head, block, 8);
        if (!read_exact(f, head + 8, HEAD - 8)) {
            LOG_E("read error\n");
            break;
        }
        pos += HEAD - 8;
        const int len = (int16_t)rec_u16(head, ZLX4_EX_OFF_LEN);
        if (len < 0 || len > DRV_EXTRA_MAX) {
            // Where such a block ends is unknown: the head is passed over and reading goes on
            // behind it, where the next record's id is looked for.
            LOG_E("%s, %ld, Error ExtData %d > 4096\n", path, at, len);
            continue;
        }
        if (!read_exact(f, extra, (size_t)len)) {
            LOG_E("Extra Data Read Error\n");
            break;
        }
        pos += len;
        if (too_old(head)) continue;
        put_headers(head, true);
        const int n = zlx4_drv_ex_to_stream(out, head, extra, len, opts.rate);
        if (n > 0) sink(out, n);
    }
    // A read error ends the reading early: the batch is not sent as far as it was read, it stays.
    const bool read_failed = queued_file_read_failed(f, path);
    fclose(f);
    return read_failed ? ZLX4_DRV_KEPT : ZLX4_DRV_READY;
}

}  // namespace

int zlx4_drive_stream(const char* path, const zlx4_drive_opts_t& opts, std::string* raw) {
    raw->clear();
    const int r = build_stream(
        path, opts, [raw](const void* p, int n) { raw->append(static_cast<const char*>(p), (size_t)n); });
    if (r != ZLX4_DRV_READY) raw->clear();
    return r;
}

int zlx4_drive_request(const char* path, const zlx4_drive_opts_t& opts, zlx4::UploadDriveDataRequest* req) {
    CGZStream gz(GZ_MODE_GZIP);
    const int r = build_stream(path, opts, [&gz](const void* p, int n) { gz.WriteBlock(p, n); });
    if (r != ZLX4_DRV_READY) return r;
    gz.Flush();
    if (gz.IsFailed()) {
        LOG_E("compression of %s failed\n", path);
        return ZLX4_DRV_FAILED;
    }
    LOG_I("Raw size %d byte, compress %d byte\n", gz.GetSrcSize(), gz.GetDestSize());
    char* name = strdup(zlx4_drive_base_name(path));
    if (!name) return ZLX4_DRV_FAILED;
    const int size = gz.GetDestSize();
    char* data = gz.DetachMem();
    if (!data && size > 0) {
        free(name);
        return ZLX4_DRV_FAILED;
    }
    req->file_name = name;
    req->data = data;
    req->data_len = size;
    return ZLX4_DRV_READY;
}

// ---- card drive files ------------------------------------------------------------------------------

int zlx4_card_file_start(const char* base_name, long* start) {
    int number, year, month, day, hour, minute, second;
    if (sscanf(base_name, "%10d_%4d%2d%2d_%2d%2d%2d.drv", &number, &year, &month, &day, &hour, &minute,
               &second) != 7)
        return -1;
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    const time_t s = mktime(&t);
    if (s < 0) return -1;
    *start = (long)s;
    return 0;
}

long zlx4_count_drv_seconds(const char* path, long size, int yield_us) {
    FILE* f = bsp_fopen(path, "rb");
    if (!f) return -1;
    long count = 0;
    long pos = 0;
    uint8_t b[HEAD];
    for (;;) {
        if (!read_exact(f, b, 8)) break;
        const uint32_t id = rec_u32(b, 0);
        int rest;
        if (id == ID_FILE_HEADER) {
            rest = ZLX4_FILE_HEADER_SIZE - 8;
        } else if (id == ID_DRV_HEADER) {
            rest = ZLX4_DRV_HEADER_SIZE - 8;
        } else if (id == STRUCT_ID_DRV_FRAME_INFO || id == ZLX4_DRV_UPLOAD_ID) {
            rest = RECORD - 8;
            count++;
        } else if (id == STRUCT_ID_DRV_FRAME_INFO_EX_V2 || id == ZLX4_DRV_HEAD_ONLY_ID) {
            // Extended records are all of one size: the rest of the file is counted from it.
            if (!read_exact(f, b + 8, HEAD - 8)) break;
            const int len = (int16_t)rec_u16(b, ZLX4_EX_OFF_LEN);
            const long data = size - ZLX4_DRV_MIN_FILE;
            if (len >= 0 && len <= DRV_EXTRA_MAX && data % (HEAD + len) == 0)
                count += data / (HEAD + len);
            else
                LOG_E("<error>Unknown frame size frame_size = %ld(%d),%d\n", data, len, HEAD + len);
            break;
        } else {
            LOG_E("<error>Unknown struct id = %08x, pos = %ld, %lx</error>\n", id, pos, (unsigned long)pos);
            break;
        }
        if (fseek(f, rest, SEEK_CUR) != 0) break;
        pos += 8 + rest;
    }
    fclose(f);
    pause_us(yield_us);
    return count;
}

long zlx4_filter_drv(std::vector<std::string>* list, long engine_on, long offline_from,
                     const std::function<bool()>& stop, int yield_us) {
    long total = 0;
    for (size_t i = 0; i < list->size(); ++i) {
        std::string& name = (*list)[i];
        if (stop && stop()) {
            LOG_I("Net terminate\n");
            // A name not checked must not be sent as it stands (the current drive's files, ones
            // the server has): it leaves the list, and the next Initialize lists it again.
            list->resize(i);
            break;
        }
        if (name.empty()) continue;
        const char* slash = strrchr(name.c_str(), '/');
        long start = 0;
        if (!slash || zlx4_card_file_start(slash + 1, &start) != 0) {
            LOG_I("invalid name %s\n", name.c_str());
            name.clear();
            continue;
        }
        if (start >= engine_on) {
            // The current drive: the live batches carry it.
            LOG_I("skip new file %s\n", name.c_str());
            name.clear();
            continue;
        }
        struct stat st;
        if (bsp_stat(name.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                LOG_I("invalid stat %s\n", name.c_str());
                name.clear();
            } else {
                // It cannot be looked at now (a card read error, a damaged entry): it stays in
                // the backlog, so that no later file moves the server's last time past it, and
                // its upload tries it again.
                LOG_I("transfer file %s, not readable now (%d)\n", name.c_str(), errno);
            }
            continue;
        }
        const long size = (long)st.st_size;
        if (size < ZLX4_DRV_MIN_FILE + 1) {
            LOG_I("invalid0 size %s, %ld byte, min byte %d byte\n", name.c_str(), size, ZLX4_DRV_MIN_FILE);
            name.clear();
            continue;
        }
        const long seconds = zlx4_count_drv_seconds(name.c_str(), size, yield_us);
        if (seconds < 0 && errno != ENOENT) {
            // It cannot be read now (no descriptor left, a read error): it stays in the backlog,
            // counted whole, and its upload tries it again.
            total += size;
            LOG_I("transfer file %s, not readable now (%d)\n", name.c_str(), errno);
            continue;
        }
        if (seconds <= 0) {
            LOG_I("invalid size %s, %ld byte, min byte %d byte\n", name.c_str(), size, ZLX4_DRV_MIN_FILE);
            name.clear();
            continue;
        }
        if (start + seconds > offline_from) {
            total += size;
            LOG_I("transfer file %s,  %08lx/%08lx\n", name.c_str(), (unsigned long)start,
                  (unsigned long)offline_from);
        } else {
            name.clear();
        }
    }
    LOG_I("total tranfser drv %ld byte\n", total);
    return total;
}

int zlx4_list_drv(const char* dir, std::vector<std::string>* out) {
    std::vector<std::string> all;
    file_list_dir(dir, &all);
    std::vector<std::string> found;
    const size_t dir_len = strlen(dir) + 1;
    for (const std::string& f : all) {
        if (f.size() < dir_len + 4 || f[dir_len] == '.') continue;
        if (f.compare(f.size() - 4, 4, ".drv") != 0) continue;
        found.push_back(f);
    }
    std::sort(found.begin(), found.end());
    out->insert(out->end(), found.begin(), found.end());
    return (int)found.size();
}

int zlx4_list_card_drv(std::vector<std::string>* out) {
    int n = 0;
    for (const char* dir : ZLX4_CARD_DRV_DIRS) n += zlx4_list_drv(dir, out);
    return n;
}
