// Live drive batches: the cut rules on the examples of one record a second, the batch bytes of
// both header forms read back by a test-side reader, a new drive, the recorder's own cut, the
// queue before boot-on, names already taken, a work folder that cannot take the file, and exit.
#include "zlx4_batch.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dr_log.h"
#include "sim_fault.h"
#include "stop_bound.h"
#include "temp_root.h"
#include "thread.h"
#include "zlx4_app.h"
#include "zlx4_drv_fixture.h"

using namespace zlx4_drv_test;

namespace {

// The uploader as far as drive records go: it counts and records what the application asks.
struct DrvUploader : IZlx4Thread {
    int interval = 0;
    int triggers = 0;
    std::vector<uint32_t> current;  // struct ids handed to UpdateCurrent
    std::vector<long> engine_on;
    std::vector<long> first_mdt;
    int Free() override { return 0; }
    int CallEventTrigger() override { return 0; }
    int CallNewDrvTrigger() override { return ++triggers, 0; }
    int CallNewSnapshot() override { return 0; }
    int SetUrl(const char*) override { return 0; }
    int NetworkAbort() override { return 0; }
    int SetConfigId(const char*, const char*, const char*, const char*) override { return 0; }
    int Set3gConfig(const char*, const char*, const char*, int, int) override { return 0; }
    int SetWifiConfig(const char*, const char*, const char*) override { return 0; }
    int Set3gAccount(const char*, const char*) override { return 0; }
    int Set3gATWS46(int) override { return 0; }
    int SetNetworkTimeoutMdt(int) override { return 0; }
    int SetSystemInfo(int, int, const char*, int, int, int, int, int, int) override { return 0; }
    int SetLiveTrackType(int) override { return 0; }
    int UpdateCurrent(st_DRV_FRAME_INFO* r) override {
        current.push_back(r->struct_id);
        return 0;
    }
    int UpdateStatus(int, long long, int) override { return 0; }
    int UpdateVideo(st_FRAME_INFO_V4*, GstBuffer*) override { return 0; }
    int UploadNotify(event_notify_data&) override { return 0; }
    int SetEngineOnTime(long t) override { return engine_on.push_back(t), 0; }
    int NetActivate(int) override { return 0; }
    int SetFirstMDTTime(long t) override { return first_mdt.push_back(t), 0; }
    long GetFirstMDTTime() override { return 0; }
    int CallIgnitionOn() override { return 0; }
    int CallIgnitionOff() override { return 0; }
    int CallEventNotify(long, long, int, int, double, double, short, short, short, short) override {
        return 0;
    }
    int GetInterval() override { return interval; }
    int IsUploadEventWithGvalue() override { return 0; }
    int SetBootOn(int) override { return 0; }
    int Execute() override { return 0; }
    int Terminate() override { return 0; }
    int QuickTerminate() override { return 0; }
    int HoldDone(int) override { return 0; }
    int PowerOffAsked() override { return NetworkAbort(); }
    int IsSupportReduceSDCardUnmountTime() override { return 1; }
};

constexpr const char* kWork = "/tmp/network/work";

struct BatchTest : ::testing::Test {
    TempRoot root;
    Zone zone{"CET-1CEST,M3.5.0,M10.5.0/3"};
    DrvUploader up;
    CZlx4App app;

    void Start(int vendor = 0, int upload_drv = 1, bool boot_on = true, const char* vehicle = "BUS 7") {
        std::string ini =
            "[SYSTEM_INFO]\r\nVENDOR_ID=" + std::to_string(vendor) +
            "\r\nSD_COUNT=1\r\nSD_P1_INDEX=0\r\nVEHICLE_ID=" + vehicle +
            "\r\nDRIVER_ID=Kim\r\n[ZLX4]\r\nNET_ENABLE=1\r\nNET_URL=https://fleet.example/v4\r\n"
            "NET_UPLOAD_DRV=" +
            std::to_string(upload_drv) + "\r\n";
        root.write("/tmp/net_config.ini", ini, 0600);
        app.UseUploader(&up);
        ASSERT_EQ(0, app.InitInstance());
        if (boot_on) app.OnNewEvent(1, ZLX4_EVT_BOOT_ON);
    }
    void Drv(long engine_on, long t) {
        std::string r = drv_record((uint32_t)t);
        app.OnNewDrv(engine_on, reinterpret_cast<st_DRV_FRAME_INFO*>(&r[0]));
    }
    void DrvEx(long engine_on, long t, int kind, int len) {
        std::string r = drv_ex((uint32_t)t, kind, len);
        app.OnNewDrvEx(engine_on, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(&r[0]));
    }
    // The batches in the work folder, in name order, as bare names.
    std::vector<std::string> Batches() {
        std::vector<std::string> names;
        for (const std::string& f : ListDir())
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".drv") == 0) names.push_back(f);
        return names;
    }
    std::vector<std::string> ListDir() {
        std::vector<std::string> names;
        std::string cmd_dir = root.host(kWork);
        if (DIR* d = opendir(cmd_dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Read(const std::string& name) { return root.read(std::string(kWork) + "/" + name); }
};

// The 127-byte records of a form-2 batch: their times, checked to follow the two headers.
std::vector<uint32_t> record_times(const std::string& file) {
    std::vector<uint32_t> times;
    EXPECT_GE(file.size(), 179u);
    EXPECT_EQ(0u, (file.size() - 179) % 127);
    for (size_t at = 179; at + 127 <= file.size(); at += 127) {
        EXPECT_EQ(0xE5EF00AAu, get32(file, at));
        times.push_back(get32(file, at + 8));
    }
    return times;
}

// One record a second from `first`: where the batch is cut, how many records it holds and
// whether the uploader is asked to upload.
TEST_F(BatchTest, CutRulesOnARecordEverySecond) {
    struct Case {
        const char* what;
        int interval;
        int first_offset;  // seconds after 10:00:00
        bool same_second;  // every record carries the first record's time
        int records;       // in the first batch
        int triggers;
    } cases[] = {
        {"interval 300 from 10:00:00: cut at 10:05:00", 300, 0, false, 300, 1},
        {"interval 300 from 10:00:30: cut at 10:06:00", 300, 30, false, 330, 1},
        {"interval 30: never below 60 records", 30, 0, false, 60, 1},
        {"interval 30 from 10:00:30: the next minute", 30, 30, false, 90, 1},
        {"interval 30 from 10:00:01: 59 records are too few", 30, 1, false, 119, 1},
        {"no interval: 3600 records at a minute change", 0, 0, false, 3600, 0},
        {"no interval from 10:00:30: 3630 records", 0, 30, false, 3630, 0},
        {"a full queue is cut whatever the minute", 0, 0, true, 3720, 0},
        {"an interval beyond the full queue", 7200, 0, false, 3720, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot r;
        DrvUploader u;
        u.interval = c.interval;
        CZlx4App a;
        r.write("/tmp/net_config.ini", "[ZLX4]\r\nNET_UPLOAD_DRV=1\r\n[SYSTEM_INFO]\r\nSD_P1_INDEX=0\r\n",
                0600);
        a.UseUploader(&u);
        a.InitInstance();
        a.OnNewEvent(1, ZLX4_EVT_BOOT_ON);
        const long start = local_time(2024, 1, 5, 10, 0, 0) + c.first_offset;
        const long engine_on = start - 100;
        char name[64];
        snprintf(name, sizeof name, "/tmp/network/work/20240105_1000%02d.drv", c.first_offset);
        int fed = 0;
        std::string batch;
        for (; fed < 4000; ++fed) {
            std::string rec = drv_record((uint32_t)(c.same_second ? start : start + fed));
            a.OnNewDrv(engine_on, reinterpret_cast<st_DRV_FRAME_INFO*>(&rec[0]));
            if (r.exists(name)) {
                batch = r.read(name);
                break;
            }
        }
        ASSERT_FALSE(batch.empty());
        const std::vector<uint32_t> times = record_times(batch);
        EXPECT_EQ((size_t)c.records, times.size());
        // The record that caused the cut opens the next batch.
        EXPECT_EQ(c.records, fed);
        EXPECT_EQ(c.triggers, u.triggers);
        EXPECT_EQ((uint32_t)start, get32(batch, 8));
        a.ExitInstance();
    }
}

// Bytes of both header forms, read against the tables: the file header in local time (summer
// time here), the ids as 16-bit characters cut at 30, the engine-on and first-recording times,
// and each record kind in each form.
TEST_F(BatchTest, BatchBytesPerHeaderForm) {
    const long t0 = local_time(2024, 7, 1, 12, 30, 15);
    const long engine_on = t0 - 600;
    const char* vehicle = "Zürich-0123456789012345678901234";  // 32 characters
    for (int vendor : {7, 41}) {
        SCOPED_TRACE(vendor);
        TempRoot r;
        DrvUploader u;
        CZlx4App a;
        r.write("/tmp/net_config.ini",
                "[SYSTEM_INFO]\r\nVENDOR_ID=" + std::to_string(vendor) + "\r\nSD_P1_INDEX=0\r\nVEHICLE_ID=" +
                    vehicle + "\r\nDRIVER_ID=Kim\r\n[ZLX4]\r\nNET_UPLOAD_DRV=1\r\n",
                0600);
        a.UseUploader(&u);
        a.InitInstance();
        a.OnNewEvent(1, ZLX4_EVT_BOOT_ON);
        a.OnNewFirstMDTTime(0x01020304);
        const std::string rec = drv_record((uint32_t)t0);
        const std::string ex51 = drv_ex((uint32_t)t0 + 1, 51, 1248);
        const std::string ex50 = drv_ex((uint32_t)t0 + 2, 50, 624);
        const std::string ex2 = drv_ex((uint32_t)t0 + 3, 2, 1200);
        const std::string ex1 = drv_ex((uint32_t)t0 + 4, 1, 600);
        std::string copy = rec;
        a.OnNewDrv(engine_on, reinterpret_cast<st_DRV_FRAME_INFO*>(&copy[0]));
        for (const std::string* ex : {&ex51, &ex50, &ex2, &ex1}) {
            copy = *ex;
            a.OnNewDrvEx(engine_on, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(&copy[0]));
        }
        a.OnDrv(nullptr, 0);  // the ignition off's cut
        a.ExitInstance();
        const std::string file = r.read("/tmp/network/work/20240701_123015.drv");
        ASSERT_FALSE(file.empty());

        std::string fh(36, '\0');
        put32(fh, 0, 0xE4EF00AA);
        fh[4] = 2;
        put32(fh, 8, (uint32_t)t0);
        put16(fh, 12, 120);  // CEST
        fh[14] = 1;
        fh[22] = 'd', fh[23] = 'r', fh[24] = 'v';
        EXPECT_EQ(fh, file.substr(0, 36));

        std::string dh(143, '\0');
        put32(dh, 0, 0xE6EF00AA);
        dh[4] = vendor == 41 ? 3 : 2;
        const std::u16string v16 = u"Zürich-01234567890123456789012";  // the first 30
        for (size_t i = 0; i < v16.size(); ++i) put16(dh, 14 + i * 2, (uint16_t)v16[i]);
        put16(dh, 74, 'K'), put16(dh, 76, 'i'), put16(dh, 78, 'm');
        dh[134] = 1;
        put32(dh, 135, (uint32_t)engine_on);
        if (vendor == 41) put32(dh, 139, 0x01020304);
        EXPECT_EQ(dh, file.substr(36, 143));

        std::string want = rec;
        if (vendor == 41) {
            // Context blocks lose their neighbour samples and take the plain kinds.
            std::string h51 = ex51.substr(0, 96), h50 = ex50.substr(0, 96);
            put16(h51, 80, 2), put16(h51, 82, 1200);
            put16(h50, 80, 1), put16(h50, 82, 600);
            want += h51 + ex51.substr(96, 1200) + h50 + ex50.substr(96, 600) + ex2 + ex1;
        } else {
            for (const std::string* ex : {&ex51, &ex50, &ex2, &ex1}) {
                std::string h = ex->substr(0, 96);
                put32(h, 0, 0xE5EF03AA);
                h[4] = 3;
                put16(h, 80, 0), put16(h, 82, 0);
                want += h;
            }
        }
        EXPECT_EQ(want.size(), file.size() - 179);
        EXPECT_TRUE(want == file.substr(179)) << "records differ";
        EXPECT_EQ(5u, u.current.size());
    }
}

// A record the form cannot carry ends the file early; what was written stays and the queue is
// emptied all the same. Extended records with a length outside 0..4096 are dropped on arrival.
TEST_F(BatchTest, BadRecordsEndOrNeverEnterABatch) {
    Start(41);
    const long t0 = local_time(2024, 1, 5, 10, 0, 0);
    Drv(t0, t0);
    DrvEx(t0, t0 + 1, 3, 12);  // neighbour samples: not a kind the file takes
    Drv(t0, t0 + 2);
    for (int bad : {-1, 4097}) {
        std::string r = drv_ex((uint32_t)t0 + 3, 2, 0);
        put16(r, 82, (uint16_t)bad);
        app.OnNewDrvEx(t0, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(&r[0]));
    }
    EXPECT_EQ(3u, up.current.size());  // the two bad ones never reached the uploader
    app.OnDrv(nullptr, 0);
    const std::string file = Read("20240105_100000.drv");
    EXPECT_EQ((size_t)179 + 127, file.size());
    Drv(t0, t0 + 10);
    app.OnDrv(nullptr, 0);
    EXPECT_EQ(std::vector<uint32_t>{(uint32_t)t0 + 10}, record_times(Read("20240105_100010.drv")));
}

// A new engine-on time writes the pending batch without an upload request and tells the
// uploader; with drive upload off no batch is written but the uploader still hears of each
// record and drive; with the ignition off records are dropped.
TEST_F(BatchTest, NewDriveAndDriveUploadOff) {
    Start(0);
    up.interval = 300;
    const long t0 = local_time(2024, 1, 5, 10, 0, 0);
    for (int i = 0; i < 5; ++i) Drv(t0 - 50, t0 + i);
    Drv(t0 + 5, t0 + 5);
    EXPECT_EQ(std::vector<std::string>{"20240105_100000.drv"}, Batches());
    EXPECT_EQ(5u, record_times(Read("20240105_100000.drv")).size());
    EXPECT_EQ(0, up.triggers);
    EXPECT_EQ((std::vector<long>{t0 - 50, t0 + 5}), up.engine_on);
    // The new drive's header carries its engine-on time.
    app.OnDrv(nullptr, 0);
    EXPECT_EQ((uint32_t)(t0 + 5), get32(Read("20240105_100005.drv"), 36 + 135));

    TempRoot r2;
    DrvUploader u2;
    CZlx4App off;
    r2.write("/tmp/net_config.ini", "[ZLX4]\r\nNET_UPLOAD_DRV=0\r\n[SYSTEM_INFO]\r\nSD_P1_INDEX=0\r\n", 0600);
    off.UseUploader(&u2);
    off.InitInstance();
    off.OnNewEvent(1, ZLX4_EVT_BOOT_ON);
    for (int i = 0; i < 4000; ++i) {
        std::string rec = drv_record((uint32_t)(t0 + i));
        off.OnNewDrv(t0, reinterpret_cast<st_DRV_FRAME_INFO*>(&rec[0]));
    }
    std::string ex = drv_ex((uint32_t)t0 + 4000, 2, 1200);
    off.OnNewDrvEx(t0, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(&ex[0]));
    off.ExitInstance();
    EXPECT_FALSE(r2.exists("/tmp/network/work/20240105_100000.drv"));
    EXPECT_EQ(4001u, u2.current.size());
    EXPECT_EQ(0xE5EF02AAu, u2.current.back());
    EXPECT_EQ(std::vector<long>{t0}, u2.engine_on);

    // Ignition off (the event word's falling ignition bit): records are dropped.
    up.current.clear();
    app.OnNewEvent(2, ZLX4_EVT_IGNITION);
    app.OnNewEvent(3, 0);
    app.OnNewEvent(4, 0);
    Drv(t0 + 5, t0 + 100);
    EXPECT_TRUE(up.current.empty());
}

// The recorder's own cut: ignored while the queue is empty, else the batch is cut at the first
// record at or after the cut time.
TEST_F(BatchTest, ForceBreakAtTheRecordersCut) {
    Start(0);
    const long t0 = local_time(2024, 1, 5, 10, 0, 0);
    app.OnChangedConfig(t0 + 1);  // empty queue: ignored
    Drv(t0, t0);
    Drv(t0, t0 + 1);
    Drv(t0, t0 + 2);
    EXPECT_TRUE(Batches().empty());
    app.OnChangedConfig(t0 + 5);  // two seconds ahead of the last record
    Drv(t0, t0 + 3);
    Drv(t0, t0 + 4);
    EXPECT_TRUE(Batches().empty());
    Drv(t0, t0 + 5);
    EXPECT_EQ(std::vector<std::string>{"20240105_100000.drv"}, Batches());
    EXPECT_EQ(5u, record_times(Read("20240105_100000.drv")).size());
    Drv(t0, t0 + 6);  // cleared: no further cut
    EXPECT_EQ(1u, Batches().size());
    EXPECT_EQ(0, up.triggers);
}

// Before boot-on nothing is written and the queue is held at its full size, the oldest records
// leaving first; the ignition off's cut writes what is queued. The program's stop, and a power
// off, write no batch: the next start removes every unsent batch (the records are in the card's
// drive files).
TEST_F(BatchTest, BeforeBootOnTheQueueIsBoundedAndTheStopWritesNoBatch) {
    Start(0, 1, false);
    const long t0 = local_time(2024, 1, 5, 10, 0, 0);
    for (int i = 0; i < 3725; ++i) Drv(t0, t0 + i);
    EXPECT_FALSE(root.exists("/tmp/network"));
    app.OnNewEvent(5000, ZLX4_EVT_BOOT_ON);
    app.OnDrv(nullptr, 0);
    const std::vector<std::string> names = Batches();
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ("20240105_100005.drv", names[0]);
    const std::vector<uint32_t> times = record_times(Read(names[0]));
    ASSERT_EQ(3720u, times.size());
    EXPECT_EQ((uint32_t)(t0 + 3724), times.back());

    for (bool power_off : {false, true}) {
        SCOPED_TRACE(power_off);
        TempRoot r2;
        DrvUploader u2;
        CZlx4App a;
        r2.write("/tmp/net_config.ini", "[ZLX4]\r\nNET_UPLOAD_DRV=1\r\n[SYSTEM_INFO]\r\nSD_P1_INDEX=0\r\n",
                 0600);
        a.UseUploader(&u2);
        a.InitInstance();
        a.OnNewEvent(1, ZLX4_EVT_BOOT_ON);
        std::string rec = drv_record((uint32_t)t0);
        a.OnNewDrv(t0, reinterpret_cast<st_DRV_FRAME_INFO*>(&rec[0]));
        if (power_off) a.OnNewEvent(2, ZLX4_EVT_POWER_OFF);
        a.ExitInstance();
        EXPECT_FALSE(r2.exists("/tmp/network/work/20240105_100000.drv"));
    }
}

// A name already taken (an unsent batch of the hour repeated when summer time ends) is kept and
// the new batch takes a suffix; a folder that cannot take the file leaves the queue whole for
// the next cut. No temporary name is left behind.
TEST_F(BatchTest, TakenNamesAndAFolderThatRefuses) {
    Start(0);
    const long t0 = local_time(2024, 1, 5, 10, 0, 0);
    root.write("/tmp/network/work/20240105_100000.drv", "unsent");
    Drv(t0, t0);
    app.OnDrv(nullptr, 0);
    EXPECT_EQ("unsent", Read("20240105_100000.drv"));
    EXPECT_EQ(1u, record_times(Read("20240105_100000_1.drv")).size());

    ASSERT_EQ(0, rename(root.host(kWork).c_str(), root.host("/tmp/network/aside").c_str()));
    Drv(t0, t0 + 1);
    Drv(t0, t0 + 2);
    app.OnDrv(nullptr, 0);  // "Can't create file": the queue stays
    root.mkdirs(kWork);
    Drv(t0, t0 + 3);
    app.OnDrv(nullptr, 0);
    EXPECT_EQ((std::vector<uint32_t>{(uint32_t)t0 + 1, (uint32_t)t0 + 2, (uint32_t)t0 + 3}),
              record_times(Read("20240105_100001.drv")));
    EXPECT_EQ(std::vector<std::string>{"20240105_100001.drv"}, ListDir());
}

// Every name of the second taken (the stem and _1.._999): none is replaced, the records stay
// queued and the refusal is logged.
TEST(ZlxBatchName, EveryNameOfTheSecondTakenKeepsTheRecords) {
    setenv("TZ", "UTC0", 1);
    tzset();
    TempRoot root;
    root.mkdirs("/tmp/network/work");
    root.mkdirs("/tmp/scratch");
    const std::string r = drv_record(1704448800);
    zlx4_batch_head_t head{};
    head.form = zlx4_batch_form(40);
    // The name the batch takes, learnt in a folder of its own.
    CDrvQueue first;
    first.Init();
    ASSERT_EQ(0, first.AddRecord(r.data()));
    std::string learnt;
    ASSERT_EQ(0, zlx4_write_batch(first, head, "/tmp/scratch", &learnt));
    const std::string stem = "/tmp/network/work" + learnt.substr(strlen("/tmp/scratch"), learnt.size() - strlen("/tmp/scratch") - 4);
    root.write(stem + ".drv", "unsent 0");
    for (int n = 1; n <= 999; ++n) root.write(stem + "_" + std::to_string(n) + ".drv", "unsent " + std::to_string(n));
    CDrvQueue queue;
    queue.Init();
    ASSERT_EQ(0, queue.AddRecord(r.data()));
    CLogCapture log;
    std::string path;
    EXPECT_EQ(-1, zlx4_write_batch(queue, head, "/tmp/network/work", &path));
    EXPECT_EQ("unsent 0", root.read(stem + ".drv"));
    for (int n = 1; n <= 999; ++n) ASSERT_EQ("unsent " + std::to_string(n), root.read(stem + "_" + std::to_string(n) + ".drv"));
    EXPECT_FALSE(root.exists(stem + "_1000.drv"));
    EXPECT_FALSE(root.exists(stem + ".drv.part"));
    EXPECT_EQ(1, queue.GetCount());
    EXPECT_TRUE(log.Contains("records kept")) << log.Text();
}

// A batch whose writes, sync or last flush fail never reaches the upload: the part file is
// removed and the 300 records stay queued, all written by the next cut once the card is well.
TEST(ZlxBatchWrite, FailedWriteSyncOrFlushKeepsTheRecords) {
    setenv("TZ", "UTC0", 1);
    tzset();
    TempRoot root;
    root.mkdirs("/tmp/network/work");
    root.mkdirs("/tmp/scratch");
    zlx4_batch_head_t head{};
    head.form = zlx4_batch_form(0);
    const uint32_t t0 = 1704448800;
    auto fill = [&](CDrvQueue& q) {
        q.Init();
        for (uint32_t t = t0; t < t0 + 300; ++t) {
            const std::string r = drv_record(t);
            ASSERT_EQ(0, q.AddRecord(r.data()));
        }
    };
    // The file calls of a whole batch (its write and the sync; the count also holds the
    // rename and the folder's flush after it), learnt in a folder of its own.
    CDrvQueue learn;
    fill(learn);
    sim_fault_reset();
    ASSERT_EQ(0, zlx4_write_batch(learn, head, "/tmp/scratch", nullptr));
    const int calls = (int)sim_fault_write_count() - 2;
    sim_fault_disable();
    ASSERT_GE(calls, 2);
    struct Row {
        const char* name;
        int err, skip, count;
    } rows[] = {{"every write", ENOSPC, 0, -1},
                {"the sync", EIO, calls - 1, 1},
                {"the last flush", ENOSPC, calls - 2, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CDrvQueue queue;
        fill(queue);
        sim_fault_reset();
        sim_fault_fail_writes_after("/tmp/network/work/", row.err, row.skip, row.count);
        std::string path;
        EXPECT_EQ(-1, zlx4_write_batch(queue, head, "/tmp/network/work", &path));
        sim_fault_clear_path_faults();
        sim_fault_disable();
        EXPECT_FALSE(root.exists("/tmp/network/work/20240105_100000.drv"));
        EXPECT_FALSE(root.exists("/tmp/network/work/20240105_100000.drv.part"));
        EXPECT_EQ(300, queue.GetCount());
        ASSERT_EQ(0, zlx4_write_batch(queue, head, "/tmp/network/work", &path));
        EXPECT_EQ("/tmp/network/work/20240105_100000.drv", path);
        const std::vector<uint32_t> times = record_times(root.read(path));
        ASSERT_EQ(300u, times.size());
        EXPECT_EQ(t0, times.front());
        EXPECT_EQ(t0 + 299, times.back());
        EXPECT_EQ(0, queue.GetCount());
        ASSERT_EQ(0, unlink(root.host(path).c_str()));
    }
}

long long g_fake_ms = 0;
long long fake_ms() {
    return g_fake_ms;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A card that refuses every write for two hours of records: the full queue is tried again once
// a minute, not on every record, and the failure shows in a handful of lines with its own
// errno. The engine-off cut still tries at once; once the card takes writes again the next
// minute writes the newest 3720 records as one batch, and the ignition off's cut the rest.
TEST_F(BatchTest, AFailingCardIsTriedOnceAMinuteWithAHandfulOfLines) {
    Start(0);
    CLogRepeat::SetClockForTest(fake_ms);
    const long t0 = local_time(2024, 1, 5, 10, 0, 0);
    long t = t0;
    auto feed_until = [&](long end) {
        for (; t < end; ++t) {
            g_fake_ms = (t - t0) * 1000;
            Drv(t0, t);
        }
    };
    uint64_t calls = 0;
    {
        CLogCapture log;
        sim_fault_reset();
        // The work folder is on the card.
        sim_fault_fail_writes("/mnt/mmc0/tmp/work/", ENOSPC, -1);
        feed_until(t0 + 2 * 3600 + 30);  // to 12:00:29, the last try at 12:00:00
        calls = sim_fault_write_count();
        // From the hour's cut on, one try a minute (each a handful of file calls).
        EXPECT_LE(calls, 61u * 6) << "a try on every record";
        const std::string text = log.Text();
        EXPECT_LE(count_of(text, "Write error"), 4u) << text;
        EXPECT_LE(count_of(text, "records kept"), 4u) << text;
        EXPECT_LE(count_of(text, "oldest record dropped"), 4u) << text;
        EXPECT_GE(count_of(text, "records kept"), 1u) << text;
        EXPECT_NE(std::string::npos, text.find(strerror(ENOSPC))) << text;
        EXPECT_EQ(std::string::npos, text.find(strerror(EIO))) << text;
        EXPECT_TRUE(Batches().empty());

        // The engine-off cut is tried within the minute of the last try.
        app.OnDrv(nullptr, 0);
        EXPECT_GT(sim_fault_write_count(), calls);
        sim_fault_clear_path_faults();
        sim_fault_disable();
    }
    CLogCapture log;
    feed_until(t0 + 2 * 3600 + 60);  // the rest of the minute: the next try waits
    EXPECT_TRUE(Batches().empty());
    feed_until(t0 + 2 * 3600 + 61);  // 12:01:00
    std::vector<std::string> names = Batches();
    ASSERT_EQ(1u, names.size());
    std::vector<uint32_t> times = record_times(Read(names[0]));
    ASSERT_EQ(3720u, times.size());
    EXPECT_EQ((uint32_t)(t0 + 2 * 3600 + 59), times.back());
    EXPECT_EQ((uint32_t)(t0 + 2 * 3600 + 59 - 3719), times.front());
    EXPECT_TRUE(log.Contains("Live drv data written again")) << log.Text();
    EXPECT_TRUE(log.Contains("no record dropped any more")) << log.Text();
    app.OnDrv(nullptr, 0);  // the ignition off's cut writes the minute's first record
    names = Batches();
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(std::vector<uint32_t>{(uint32_t)(t0 + 2 * 3600 + 60)}, record_times(Read(names[1])));
    EXPECT_TRUE(ListDir().size() == 2u) << "a part file left";
    CLogRepeat::SetClockForTest(nullptr);
}

// The stop on a card whose every write, sync and truncate takes 650 ms, with a clip open and a
// minute of records queued: the clip goes first and is whole under its final name within the
// stop's bound; no batch is written (the next start would remove it unsent). On a card too slow
// for any write to end in the bound the stop still ends in time with nothing under a final name;
// the writer it left finishes the clip whole once the card answers, and is taken back.
TEST_F(BatchTest, TheStopPutsTheClipOnASlowCardWithinTheBound) {
    for (int stall_ms : {650, 60000}) {
        SCOPED_TRACE(stall_ms);
        TempRoot r;
        DrvUploader u;
        CZlx4App a;
        r.write("/tmp/net_config.ini",
                "[SYSTEM_INFO]\r\nVENDOR_ID=41\r\nSD_P1_INDEX=0\r\n[ZLX4]\r\nNET_UPLOAD_DRV=1\r\n"
                "NET_UPLOAD_EVENT=1\r\n",
                0600);
        a.UseUploader(&u);
        a.InitInstance();
        a.OnNewEvent(1, ZLX4_EVT_BOOT_ON);
        const long t0 = local_time(2024, 1, 5, 10, 0, 0);
        // A minute of records with their samples (about 78 KB).
        for (int i = 0; i < 60; ++i) {
            std::string rec = drv_ex((uint32_t)(t0 + i), 2, 1200);
            a.OnNewDrvEx(t0, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(&rec[0]));
        }
        ASSERT_EQ(1, a.Clip().EventTrigger(t0 + 50, 0x400));
        const std::string work = "/mnt/mmc0/tmp/work/";
        const std::string clip = work + "20240105_100050.event";
        sim_fault_reset();
        sim_fault_stall_writes(work.c_str(), stall_ms);
        const long long begun = thread_monotonic_ms();
        a.ExitInstance();
        const long long took = thread_monotonic_ms() - begun;
        EXPECT_LT(took, NET_STOP_BOUND_MS + 500);
        if (stall_ms > NET_STOP_BOUND_MS) {
            EXPECT_FALSE(r.exists(clip)) << "a clip named before it is whole";
            EXPECT_EQ(1, net_bounded_reclaim());
        } else {
            EXPECT_TRUE(r.exists(clip)) << "not written within the stop";
            EXPECT_EQ(0, net_bounded_reclaim());
        }
        sim_fault_clear_path_faults();
        for (int i = 0; i < 1000 && net_bounded_reclaim() > 0; ++i) usleep(10000);
        ASSERT_EQ(0, net_bounded_reclaim());
        sim_fault_disable();
        const std::string file = r.read(clip);
        ASSERT_EQ(168u, file.size());
        EXPECT_EQ(0, file.compare(0, 4, "EZL4"));
        EXPECT_EQ((uint32_t)(t0 + 50), get32(file, 8));
        EXPECT_FALSE(r.exists(work + "20240105_100050.tevent"));
        for (const char* f : {"20240105_100000.drv", "20240105_100000.drv.part"})
            EXPECT_FALSE(r.exists(work + f)) << f;
    }
}

// The first-recording time reaches the uploader once per new value.
TEST_F(BatchTest, FirstRecordingTime) {
    Start(0);
    app.OnNewFirstMDTTime(1000);
    app.OnNewFirstMDTTime(1000);
    app.OnNewFirstMDTTime(2000);
    EXPECT_EQ((std::vector<long>{1000, 2000}), up.first_mdt);
}

}  // namespace
