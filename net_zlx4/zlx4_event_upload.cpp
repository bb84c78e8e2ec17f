#include "zlx4_event_upload.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "mdt_format.h"
#include "usb_link.h"
#include "work_name.h"
#include "zlx4_app.h"
#include "zlx4_clip.h"

namespace zlx4 {

namespace {

constexpr int FRAME_RECORD = static_cast<int>(sizeof(st_FRAME_INFO_V4));
// The smallest frame chunk: its head and the frame record.
constexpr long MIN_FRAME_CHUNK = CLIP_CHUNK_HEAD + FRAME_RECORD;

char* dup_id(const char* field) {
    const size_t n = strnlen(field, CLIP_ID_SIZE - 1);
    char* s = static_cast<char*>(malloc(n + 1));
    if (s) {
        memcpy(s, field, n);
        s[n] = 0;
    }
    return s;
}

void replace_text(char** slot, char* text) {
    free(*slot);
    *slot = text;
}

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

CEventNotifyQueue* CreateNotifyQueue() { return new CEmergencyNotifyQueue(ZLX4_NOTIFY_QUEUE_MAX, true); }

int QueueEventNotify(CEventNotifyQueue* queue, int upload_notify, IUsbModem* modem, long time, long ms, int type,
                     int gps_status, double latitude, double longitude, short speed, short gx, short gy, short gz) {
    (void)ms;  // the sub-second part is not sent
    if (!upload_notify) {
        LOG_T("Disabled UploadNotify\n");
        return 0;
    }
    if (!(type & NOTIFY_TYPE_ECALL)) {
        LOG_T("do not send Event(0x%08x)\n", static_cast<unsigned>(type));
        return 0;
    }
    if (modem) modem->FastRecover(1);
    event_notify_data d =
        make_event_notice(time, 0, NOTIFY_TYPE_ECALL, gps_status, latitude, longitude, speed, gx, gy, gz);
    if (!queue) return 0;
    queue->AddTail(d);
    return 1;
}

int FillNotifyRequest(const event_notify_data& notice, UploadNotifyRequest* request) {
    LocalDateTime(notice.time, &request->notify_time);
    // The type word travels sign-extended.
    request->event_flags = static_cast<long long>(static_cast<int32_t>(notice.type));
    free(request->gsensor);
    request->gsensor = nullptr;
    request->gsensor_len = 0;
    request->has_gsensor = 0;
    if (!(notice.type & NOTIFY_TYPE_ECALL)) return 0;
    const int16_t g[3] = {notice.x, notice.y, notice.z};
    request->gsensor = static_cast<char*>(malloc(sizeof g));
    if (!request->gsensor) return -1;
    memcpy(request->gsensor, g, sizeof g);  // i16 little-endian, the host's order
    request->gsensor_len = static_cast<int>(sizeof g);
    request->has_gsensor = 1;
    return 0;
}

void ClipEventFlags(unsigned long long word, long long* event_flags, short* alarm_in, unsigned char* signals) {
    long long flags = 0;
    int alarms = 0, inputs = 0;
    for (int i = 0; i < 4; ++i) {
        if (word & (0x10000ULL << i)) alarms |= 1 << i;
        if (word & (1ULL << (32 + i))) inputs |= 1 << i;
    }
    if (alarms) flags |= 0x2;
    if (inputs) flags |= 0x4;
    flags |= static_cast<long long>(word & (0x400 | 0xF8 | 0x100));
    if (word & 0x1000) flags |= 0x100;
    if (word & (0x10000000ULL << 32)) flags |= 0x10000;
    if (word & (0x20000000ULL << 32)) flags |= 0x20000;
    *event_flags = flags;
    *alarm_in = static_cast<short>(alarms);
    *signals = static_cast<unsigned char>(inputs);
}

int ReadEventClip(const char* path, UploadEventRequest* request) {
    FILE* f = nullptr;
    const int opened = queued_file_open(path, "r", &f);
    if (opened != QUEUED_FILE_OPEN) return opened == QUEUED_FILE_GONE ? ZLX4_CLIP_GONE : ZLX4_CLIP_SKIPPED;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    auto left = [&]() { return size - ftell(f); };

    ZLX_IMAGE* images = nullptr;
    int room = 0, count = 0, header_read = 0;
    bool no_memory = false;  // a clip short of its pictures is kept for a later pass, never sent
    char tag[5] = {};
    uint32_t length = 0;
    while (fread(tag, 1, 4, f) == 4 && fread(&length, 4, 1, f) == 1) {
        if (memcmp(tag, CLIP_TAG_HEADER, 4) == 0) {
            LOG_I("event header\n");
            event_clip_header h;
            if (length != sizeof h || header_read) {
                LOG_E("invalid struct size\n");
                break;
            }
            if (fread(&h, sizeof h, 1, f) != 1) {
                LOG_E("invalid struct size\n");
                break;
            }
            // The writer keeps the second in 32 bits: read unsigned, a second past 2038 is one.
            const long when = static_cast<long>(static_cast<uint32_t>(h.event_time));
            header_read = when > 0;
            if (!header_read) break;
            LocalDateTime(when, &request->event_time);
            ClipEventFlags(h.first_word, &request->event_flags, &request->alarm_in, &request->signals);
            request->reserved1 = 0;
            request->reserved2 = 0;
            replace_text(&request->common.id.vehicle_id, dup_id(h.vehicle_id));
            replace_text(&request->common.id.driver_id, dup_id(h.driver_id));
            // Room for the counted frames, but never more than the rest of the file can hold.
            const long fit = left() / MIN_FRAME_CHUNK;
            room = static_cast<int>(std::max<long>(0, std::min<long>(h.frames, fit)));
            if (room) {
                images = static_cast<ZLX_IMAGE*>(calloc(static_cast<size_t>(room), sizeof(ZLX_IMAGE)));
                if (!images) {
                    no_memory = true;
                    break;
                }
            }
        } else if (memcmp(tag, CLIP_TAG_FRAME, 4) == 0) {
            st_FRAME_INFO_V4 record;
            if (fread(&record, sizeof record, 1, f) != 1) {
                LOG_E("invalid image data\n");
                break;
            }
            const long long payload = record.dwPayloadLength;
            if (static_cast<long long>(length) != FRAME_RECORD + payload || payload > left()) {
                LOG_E("invalid image data\n");
                break;
            }
            if (count >= room) {
                LOG_E("image data overflow\n");
                break;
            }
            char* image = static_cast<char*>(malloc(static_cast<size_t>(FRAME_RECORD + payload)));
            if (!image) {
                no_memory = true;
                break;
            }
            record.dwPayloadOffset = FRAME_RECORD;
            memcpy(image, &record, sizeof record);
            if (payload && fread(image + FRAME_RECORD, static_cast<size_t>(payload), 1, f) != 1) {
                free(image);
                LOG_E("invalid image data\n");
                break;
            }
            images[count].image = image;
            images[count].image_len = static_cast<int>(FRAME_RECORD + payload);
            ++count;
        } else {
            dr_log_printf("unknown fourcc %s\n", tag);
            break;
        }
    }
    // A read error ends the reading early: the clip is not sent as far as it was read, it stays.
    const bool read_failed = queued_file_read_failed(f, path);
    fclose(f);
    if (read_failed || no_memory) {
        if (no_memory) LOG_E("%s: no memory for its pictures, kept for a later pass\n", path);
        for (int i = 0; i < count; ++i) free(images[i].image);
        free(images);
        return ZLX4_CLIP_SKIPPED;
    }
    if (!header_read) {
        // Empty, or cut before its header's time: only a card fault or a power cut leaves a clip
        // so under its final name, and it never gets better. Sent, it would be an event at a
        // made-up time; kept, it would be read again at every pass.
        for (int i = 0; i < count; ++i) free(images[i].image);
        free(images);
        LOG_E("%s holds no event time (%ld bytes), dropped\n", path, size);
        return ZLX4_CLIP_NO_EVENT;
    }
    if (!count) {
        free(images);
        images = nullptr;
    }
    request->image_count = count;
    request->images = images;
    return 0;
}

int ListEventFiles(std::vector<std::string>* out) {
    std::vector<std::string> all;
    file_list_dir(ZLX4_WORK_DIR, &all);
    std::vector<std::string> clips;
    for (const std::string& f : all)
        if (ends_with(f, ".event")) clips.push_back(f);
    std::sort(clips.begin(), clips.end());
    out->insert(out->end(), clips.begin(), clips.end());
    return static_cast<int>(clips.size());
}

int ClipNameTime(const char* path, long* time) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    // YYYYMMDD_HHMMSS
    for (int i = 0; i < 15; ++i) {
        const char c = name[i];
        if (i == 8 ? c != '_' : (c < '0' || c > '9')) return -1;
    }
    auto num = [&](int at, int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) v = v * 10 + (name[at + i] - '0');
        return v;
    };
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
    tm.tm_isdst = -1;
    struct tm want = tm;
    const time_t t = mktime(&tm);
    // mktime moves fields that are out of range: such a name is no valid time.
    if (t == static_cast<time_t>(-1) || tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon ||
        tm.tm_mday != want.tm_mday || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec)
        return -1;
    *time = static_cast<long>(t);
    return 0;
}

long long FilterEventFiles(std::vector<std::string>* list, long engine_on, int ignition_off, std::atomic<int>* cancel) {
    long long total = 0;
    size_t i = 0;
    while (i < list->size()) {
        if (ignition_off && cancel && !*cancel) {
            LOG_T("Force comm cancel. intialize not complete\n");
            *cancel = 1;
        }
        if (cancel && *cancel) {
            LOG_I("Net terminate\n");
            // Clips not checked stay on the card, out of the list: the next Initialize sorts them.
            list->resize(i);
            break;
        }
        const std::string& path = (*list)[i];
        long t = 0;
        struct stat st;
        if (ClipNameTime(path.c_str(), &t) != 0) {
            LOG_I("invalid name %s\n", path.c_str());
            file_unlink(path.c_str());
            list->erase(list->begin() + static_cast<long>(i));
            continue;
        }
        if (bsp_stat(path.c_str(), &st) != 0) {
            // Only a clip that is gone is done with; one that cannot be looked at now (a card
            // read error, a damaged entry) stays on the card for a later pass.
            LOG_I("invalid stat %s (%d)\n", path.c_str(), errno);
            list->erase(list->begin() + static_cast<long>(i));
            continue;
        }
        if (t < engine_on) {
            LOG_I("transfer file %s\n", path.c_str());
            total += static_cast<long long>(st.st_size);
            ++i;
        } else {
            LOG_I("keep new file %s\n", path.c_str());
            list->erase(list->begin() + static_cast<long>(i));
        }
    }
    LOG_I("total tranfser event %lld byte\n", total);
    return total;
}

}  // namespace zlx4
