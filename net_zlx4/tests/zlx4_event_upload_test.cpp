// The serverless half of the v4 event uploads: the e-call notice queue (the bound and what it
// keeps, ordering, a failed send put back first), the notice fields of UploadNotify, the event
// flags of a clip, the clip reader on good and damaged files, and the naming of clip files.
#include "zlx4_event_upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net_doubles.h"
#include "temp_root.h"
#include "usb_link.h"
#include "zlx4_clip.h"

using namespace zlx4;

namespace {

struct FastRecoverModem : NullLink {
    std::vector<int> fast_recover;
    int IsConnected() override { return 0; }
    int IsReady() override { return 0; }
    const char* GetPhoneNumber() override { return ""; }
    int FastRecover(int on) override { return fast_recover.push_back(on), 0; }
    int ExtCmd(const char*, char*) override { return 0; }
};

std::string text(const ZLX_DATETIME& d) {
    char b[64];
    snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d dst %d offset %d", d.year, d.month, d.day, d.hour, d.minute,
             d.second, d.dst, d.gmt_offset);
    return b;
}

int queue_notice(CEventNotifyQueue* q, int upload, IUsbModem* modem, long time, int type) {
    return QueueEventNotify(q, upload, modem, time, 7, type, 1, 3733.5, -12701.25, 60, -5, 6, 1001);
}

std::vector<int> drain_times(CEventNotifyQueue& q) {
    std::vector<int> out;
    while (CEventNotifyItem* n = q.Get()) {
        out.push_back(n->data.time);
        delete n;
    }
    return out;
}

// A long outage: 200 e-calls leave 127, the first of them and the 126 newest.
TEST(Zlx4Notice, QueueKeepsTheFirstECallAndTheNewest) {
    CEventNotifyQueue* q = CreateNotifyQueue();
    for (int t = 1; t <= 200; ++t) ASSERT_EQ(1, queue_notice(q, 1, nullptr, t, 0x80));
    EXPECT_EQ(127, q->Count());
    std::vector<int> want{1};
    for (int t = 75; t <= 200; ++t) want.push_back(t);
    EXPECT_EQ(want, drain_times(*q));
    delete q;
}

// Only e-calls are queued, with the e-call bit alone and no sub-second part; the link is asked
// for a fast recovery. A failed send goes back to the head and is sent first next time.
TEST(Zlx4Notice, QueueingRulesAndPutBack) {
    FastRecoverModem modem;
    CEventNotifyQueue* q = CreateNotifyQueue();
    EXPECT_EQ(0, queue_notice(q, 0, &modem, 10, 0x80));  // notices off
    EXPECT_EQ(0, queue_notice(q, 1, &modem, 11, 0x1));   // not an e-call
    EXPECT_TRUE(modem.fast_recover.empty());
    EXPECT_EQ(0, q->Count());
    EXPECT_EQ(1, queue_notice(q, 1, &modem, 12, 0x480));
    EXPECT_EQ(1, queue_notice(q, 1, &modem, 13, 0x80));
    EXPECT_EQ(std::vector<int>({1, 1}), modem.fast_recover);

    CEventNotifyItem* n = q->Get();
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(12, n->data.time);
    EXPECT_EQ(0x80u, n->data.type);
    EXPECT_EQ(0, n->data.msec);
    EXPECT_EQ(1, n->data.gps_status);
    EXPECT_EQ(3733.5, n->data.latitude);
    EXPECT_EQ(-12701.25, n->data.longitude);
    EXPECT_EQ(60, n->data.speed);
    EXPECT_EQ(-5, n->data.x);
    EXPECT_EQ(1001, n->data.z);
    // The send failed: back at the head, ahead of the newer one.
    q->AddHead(n->data);
    delete n;
    EXPECT_EQ(std::vector<int>({12, 13}), drain_times(*q));
    EXPECT_EQ(0, QueueEventNotify(nullptr, 1, nullptr, 1, 0, 0x80, 0, 0, 0, 0, 0, 0, 0));
    delete q;
}

// The notice's local time in a daylight-saving zone, the type sign-extended, and the six bytes
// of G values only for an e-call.
TEST(Zlx4Notice, NotifyRequestFields) {
    const char* old_tz = getenv("TZ");
    const std::string keep = old_tz ? old_tz : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();

    struct Case {
        long time;
        uint32_t type;
        ZLX_DATETIME when;
        long long flags;
        int has_gsensor;
    } cases[] = {
        // 2024-07-01 10:00:00 UTC is 12:00 summer time, two hours east.
        {1719828000, 0x80, {2024, 7, 1, 12, 0, 0, 1, 120}, 0x80, 1},
        // 2024-01-15 23:30:00 UTC is 00:30 the next day, one hour east.
        {1705361400, 0x80000080u, {2024, 1, 16, 0, 30, 0, 0, 60}, (long long)0xFFFFFFFF80000080ULL, 1},
        {1705361400, 0x1, {2024, 1, 16, 0, 30, 0, 0, 60}, 0x1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        event_notify_data d{};
        d.time = (int32_t)c.time;
        d.type = c.type;
        d.x = -2, d.y = 0x102, d.z = 1000;
        UploadNotifyRequest r;
        UploadNotifyRequest_initialize(&r);
        ASSERT_EQ(0, FillNotifyRequest(d, &r));
        EXPECT_EQ(text(c.when), text(r.notify_time));
        EXPECT_EQ(c.flags, r.event_flags);
        EXPECT_EQ(c.has_gsensor, r.has_gsensor);
        if (c.has_gsensor) {
            ASSERT_EQ(6, r.gsensor_len);
            const unsigned char want[6] = {0xFE, 0xFF, 0x02, 0x01, 0xE8, 0x03};
            EXPECT_EQ(0, memcmp(want, r.gsensor, 6));
        } else {
            EXPECT_EQ(0, r.gsensor_len);
            EXPECT_EQ(nullptr, r.gsensor);
        }
        UploadNotifyRequest_destroy(&r);
    }
    if (old_tz)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Zlx4EventUpload, ClipEventFlags) {
    const unsigned long long H = 1ULL << 32;
    struct Case {
        unsigned long long word;
        long long flags;
        short alarm_in;
        unsigned char signals;
    } cases[] = {
        {0x20000 | 0x1000, 0x102, 0x2, 0},
        {0x10000 | 0x80000, 0x2, 0x9, 0},
        {0x400 | 0x8 | 0x80 | 0x100, 0x400 | 0x8 | 0x80 | 0x100, 0, 0},
        {0x1 * H | 0x8 * H, 0x4, 0, 0x9},
        {0x10000000 * H, 0x10000, 0, 0},
        {0x20000000 * H | 0x30000000ULL, 0x20000, 0, 0},  // other bits are not sent
        {0x80000000ULL | 0x200 | 0x40 * H, 0, 0, 0},
    };
    for (const Case& c : cases) {
        long long flags = -1;
        short alarm = -1;
        unsigned char signals = 0xff;
        ClipEventFlags(c.word, &flags, &alarm, &signals);
        EXPECT_EQ(c.flags, flags) << std::hex << c.word;
        EXPECT_EQ(c.alarm_in, alarm) << std::hex << c.word;
        EXPECT_EQ(c.signals, signals) << std::hex << c.word;
    }
}

// ---- clip files built by hand ------------------------------------------------------------------
std::string le32(uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }

std::string header_chunk(uint32_t time, uint64_t first, int32_t frames, const std::string& vehicle,
                         uint32_t length = 160) {
    std::string h(160, '\0');
    memcpy(&h[0], le32(time).data(), 4);
    memcpy(&h[8], le32((uint32_t)first).data(), 4);
    memcpy(&h[12], le32((uint32_t)(first >> 32)).data(), 4);
    memcpy(&h[16], le32((uint32_t)first).data(), 4);
    memcpy(&h[24], le32((uint32_t)frames).data(), 4);
    memcpy(&h[40], vehicle.data(), vehicle.size());
    memcpy(&h[100], "D-1", 3);
    return "EZL4" + le32(length) + h;
}

std::string frame_chunk(uint32_t time, const std::string& payload, int32_t length_fix = 0,
                        uint32_t named_payload = 0xFFFFFFFF) {
    std::string r(117, '\0');
    const uint32_t named = named_payload == 0xFFFFFFFF ? (uint32_t)payload.size() : named_payload;
    memcpy(&r[0], le32(0xE1EF00AA).data(), 4);
    r[8] = 1;
    memcpy(&r[9], le32(4242).data(), 4);  // an offset of the recording: replaced by 117
    memcpy(&r[13], le32(named).data(), 4);
    memcpy(&r[17], le32(time).data(), 4);
    return "IMGD" + le32((uint32_t)(117 + payload.size() + length_fix)) + r + payload;
}

struct ReadResult {
    int rc;
    std::vector<std::string> images;
    std::string vehicle, driver;
    long long flags;
    short alarm_in;
    int year;
};

ReadResult read_clip(const TempRoot& root, const std::string& bytes) {
    root.write("/tmp/network/work/20240101_000000.event", bytes);
    UploadEventRequest r;
    UploadEventRequest_initialize(&r);
    r.common.id.vehicle_id = strdup("from settings");
    r.common.id.driver_id = strdup("from settings");
    ReadResult out;
    out.rc = ReadEventClip("/tmp/network/work/20240101_000000.event", &r);
    for (int i = 0; i < r.image_count; ++i) out.images.emplace_back(r.images[i].image, r.images[i].image_len);
    out.vehicle = r.common.id.vehicle_id ? r.common.id.vehicle_id : "(null)";
    out.driver = r.common.id.driver_id ? r.common.id.driver_id : "(null)";
    out.flags = r.event_flags;
    out.alarm_in = r.alarm_in;
    out.year = r.event_time.year;
    UploadEventRequest_destroy(&r);
    return out;
}

// A clip as the writer makes it reads back whole: one picture per frame chunk (record and data,
// the record's payload offset now 117), the header's event fields and ids.
TEST(Zlx4EventUpload, WriterClipReadsBack) {
    TempRoot root;
    root.mkdirs("/tmp/network/work");
    setenv("VEHICLE_ID", "BUS 7", 1);
    setenv("DRIVER_ID", "Kim", 1);
    CEventFile clip;
    clip.Init(5, 5);
    ASSERT_EQ(1, clip.EventTrigger(1700000000, 0x20000 | 0x1000));
    std::vector<std::string> payloads{"abc", "", std::string(5000, 'z')};
    for (size_t i = 0; i < payloads.size(); ++i) {
        st_FRAME_INFO_V4 info;
        memset(&info, 0, sizeof info);
        info.byRecordType = i == 1 ? 4 : 1;
        info.dwTime = 1700000000 + (uint32_t)i;
        info.dwPayloadLength = (uint32_t)payloads[i].size();
        GstBuffer* b = gst_buffer_new_and_alloc_ptr((int)payloads[i].size(), payloads[i].data());
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(0, clip.WriteVideo(&info, b));
        gst_buffer_unref(b);
    }
    const std::string path = clip.Path();
    const std::string final_path = path.substr(0, path.size() - 7) + ".event";
    ASSERT_EQ(1, clip.Close());

    UploadEventRequest r;
    UploadEventRequest_initialize(&r);
    ASSERT_EQ(0, ReadEventClip(final_path.c_str(), &r));
    ASSERT_EQ(3, r.image_count);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ((int)(117 + payloads[i].size()), r.images[i].image_len);
        uint32_t offset, time;
        memcpy(&offset, r.images[i].image + 9, 4);
        memcpy(&time, r.images[i].image + 17, 4);
        EXPECT_EQ(117u, offset);
        EXPECT_EQ(1700000000u + i, time);
        EXPECT_EQ(payloads[i], std::string(r.images[i].image + 117, payloads[i].size()));
    }
    EXPECT_EQ(0x102, r.event_flags);
    EXPECT_EQ(0x2, r.alarm_in);
    EXPECT_STREQ("BUS 7", r.common.id.vehicle_id);
    EXPECT_STREQ("Kim", r.common.id.driver_id);
    ZLX_DATETIME want;
    LocalDateTime(1700000000, &want);
    EXPECT_EQ(text(want), text(r.event_time));
    UploadEventRequest_destroy(&r);

    // A null part of a chunk counts as empty, and a zero length as no part.
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(8, CEventFile::WriteClipChunk(f, "IMGD", nullptr, 117, "x", 0));
    EXPECT_EQ(8 + 3, CEventFile::WriteClipChunk(f, "IMGD", "abc", 3, nullptr, 9));
    EXPECT_EQ(11 + 8, ftell(f));
    fclose(f);
}

// Damaged clips: the frames before the damage are sent; counts and lengths from the file never
// size an allocation beyond what the file holds. A clip without a whole header with its second
// gives no event at all.
TEST(Zlx4EventUpload, DamagedClipsKeepWhatCameBefore) {
    TempRoot root;
    const std::string good = frame_chunk(1, "p1") + frame_chunk(2, "p2") + frame_chunk(3, "p3");
    struct Case {
        const char* name;
        std::string bytes;
        size_t images;
        const char* vehicle;
        int rc = 0;
        int year = 0;  // the event's year sent, when checked
    } cases[] = {
        {"header counts 3, file holds 4", header_chunk(5, 0x400, 3, "V") + good + frame_chunk(4, "p4"), 3, "V"},
        {"no header", good, 0, "from settings", ZLX4_CLIP_NO_EVENT},
        {"header of the wrong size", header_chunk(5, 0x400, 3, "V", 150) + good, 0, "from settings",
         ZLX4_CLIP_NO_EVENT},
        {"header cut short", header_chunk(5, 0x400, 3, "V").substr(0, 100), 0, "from settings",
         ZLX4_CLIP_NO_EVENT},
        {"header without its second", header_chunk(0, 0x400, 3, "V") + good, 0, "from settings",
         ZLX4_CLIP_NO_EVENT},
        {"header only", header_chunk(5, 0x400, 3, "V"), 0, "V"},
        {"a second past 2038 is an event", header_chunk(0x80000010u, 0x400, 3, "V") + good, 3, "V", 0, 2038},
        {"a huge frame count in a small file", header_chunk(5, 0x400, 0x7FFFFFFF, "V") + good, 3, "V"},
        {"chunk length not 117 + payload", header_chunk(5, 0x400, 3, "V") + frame_chunk(1, "p1") +
                                                frame_chunk(2, "p2", 1) + frame_chunk(3, "p3"),
         1, "V"},
        {"payload length past the end of the file",
         header_chunk(5, 0x400, 3, "V") + frame_chunk(1, "p1") + frame_chunk(2, "", 0x7FFFFF00, 0x7FFFFF00), 1, "V"},
        {"cut inside a frame", header_chunk(5, 0x400, 3, "V") + good.substr(0, good.size() - 1), 2, "V"},
        {"unknown tag ends the reading",
         header_chunk(5, 0x400, 3, "V") + frame_chunk(1, "p1") + "JUNK" + le32(0) + frame_chunk(2, "p2"), 1, "V"},
        {"vehicle id without its NUL", header_chunk(5, 0x400, 1, std::string(60, 'W')) + frame_chunk(1, "p1"), 1,
         nullptr},
        {"empty file", "", 0, "from settings", ZLX4_CLIP_NO_EVENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read_clip(root, c.bytes);
        EXPECT_EQ(c.rc, r.rc);
        ASSERT_EQ(c.images, r.images.size());
        for (size_t i = 0; i < r.images.size(); ++i)
            EXPECT_EQ("p" + std::to_string(i + 1), r.images[i].substr(117));
        EXPECT_EQ(c.vehicle ? std::string(c.vehicle) : std::string(59, 'W'), r.vehicle);
        if (c.year) {
            EXPECT_EQ(c.year, r.year);
        }
    }
    // A file that is gone is done with, nothing read.
    UploadEventRequest r;
    UploadEventRequest_initialize(&r);
    EXPECT_EQ(ZLX4_CLIP_GONE, ReadEventClip("/tmp/network/work/20240101_000001.event", &r));
    EXPECT_EQ(0, r.image_count);
    UploadEventRequest_destroy(&r);
}

// Finished clips are listed oldest first; an open clip and other work files are not. A clip's
// name gives its local time, or nothing for a name that is not a time.
TEST(Zlx4EventUpload, ListingAndNameTimes) {
    TempRoot root;
    for (const char* n : {"20240305_060709.event", "20240101_000000.event", "20240305_060709_1.event",
                          "20240305_060710.tevent", "20240305_060711.drv"})
        root.write(std::string("/tmp/network/work/") + n, "x");
    std::vector<std::string> list;
    EXPECT_EQ(3, ListEventFiles(&list));
    EXPECT_EQ((std::vector<std::string>{"/tmp/network/work/20240101_000000.event",
                                        "/tmp/network/work/20240305_060709.event",
                                        "/tmp/network/work/20240305_060709_1.event"}),
              list);

    struct tm tm = {};
    tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 6, tm.tm_min = 7, tm.tm_sec = 9, tm.tm_isdst = -1;
    const long want = (long)mktime(&tm);
    struct Case {
        const char* name;
        int rc;
    } cases[] = {
        {"/tmp/network/work/20240305_060709.event", 0},
        {"20240305_060709_1.event", 0},
        {"/x/20240305_060709", 0},
        {"/tmp/network/work/20241305_060709.event", -1},  // month 13
        {"/tmp/network/work/20240230_060709.event", -1},  // 30 February
        {"/tmp/network/work/20240305-060709.event", -1},
        {"/tmp/network/work/2024030_060709.event", -1},
        {"/tmp/network/work/.event", -1},
    };
    for (const Case& c : cases) {
        long t = -7;
        EXPECT_EQ(c.rc, ClipNameTime(c.name, &t)) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(want, t) << c.name;
        }
    }
}

// At the initialise call with engine-on at 10:00:00: a clip of 09:59:59 is kept for upload,
// one of 10:00:00 stays in the folder for a later trigger, a clip with no time in its name is
// deleted. An ignition off cancels the sorting before the first file: the clips stay in the
// folder and none is left in the list unchecked.
TEST(Zlx4EventUpload, FilterAtInitialize) {
    TempRoot root;
    const std::string dir = "/tmp/network/work/";
    root.write(dir + "20240305_095959.event", std::string(300, 'a'));
    root.write(dir + "20240305_100000.event", "b");
    root.write(dir + "20240305_095958_1.event", std::string(20, 'c'));
    root.write(dir + "20249999_999999.event", "d");
    struct tm tm = {};
    tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 10, tm.tm_isdst = -1;
    const long engine_on = (long)mktime(&tm);

    std::vector<std::string> list;
    ListEventFiles(&list);
    list.push_back(dir + "20240305_095957.event");  // removed after the listing
    std::atomic<int> cancel{0};
    EXPECT_EQ(320, FilterEventFiles(&list, engine_on, 0, &cancel));
    EXPECT_EQ((std::vector<std::string>{dir + "20240305_095958_1.event", dir + "20240305_095959.event"}), list);
    EXPECT_TRUE(root.exists(dir + "20240305_100000.event"));
    EXPECT_FALSE(root.exists(dir + "20249999_999999.event"));

    list.clear();
    ListEventFiles(&list);
    EXPECT_EQ(0, FilterEventFiles(&list, engine_on, 1, &cancel));
    EXPECT_EQ(1, cancel.load());
    EXPECT_TRUE(list.empty()) << "no clip left unchecked in the list";
    EXPECT_TRUE(root.exists(dir + "20240305_095959.event"));
}

// A clip that cannot be looked at now (here a link to itself: ELOOP) is never taken for a stale
// one: it stays on the card, out of this drive's list; only one that is gone leaves the list.
TEST(Zlx4EventUpload, ClipThatCannotBeLookedAtStaysOnTheCard) {
    TempRoot root;
    const std::string dir = "/tmp/network/work/";
    root.mkdirs(dir);
    struct tm tm = {};
    tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 10, tm.tm_isdst = -1;
    const long engine_on = (long)mktime(&tm);
    const std::string looped = dir + "20240305_095950.event", gone = dir + "20240305_095951.event",
                      sent = dir + "20240305_095952.event";
    ASSERT_EQ(0, symlink("20240305_095950.event", root.host(looped).c_str()));
    root.write(sent, std::string(40, 's'));
    std::vector<std::string> list{looped, gone, sent};
    std::atomic<int> cancel{0};
    EXPECT_EQ(40, FilterEventFiles(&list, engine_on, 0, &cancel));
    EXPECT_EQ(std::vector<std::string>{sent}, list);
    struct stat st;
    EXPECT_EQ(0, lstat(root.host(looped).c_str(), &st)) << "kept on the card";
}

}  // namespace
