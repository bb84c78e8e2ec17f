// Live drive files: the layout written by hand from the record tables, and the triggers that
// write the queue out.
#include <gtest/gtest.h>
#include <algorithm>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dr_log.h"
#include "fake_uploader.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "zlx_app.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// 2023-11-14 10:00:30 UTC
constexpr uint32_t kT1000 = 1699956030;

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

st_DRV_FRAME_INFO rec127(uint32_t t, uint8_t car = 0, int16_t ain = 0, int16_t aout = 0) {
    st_DRV_FRAME_INFO r;
    memset(&r, 0, sizeof r);
    r.struct_id = 0xE5EF00AA;
    r.version = 2;
    r.time = t;
    r.one = 1;
    r.car_signal = car;
    r.alarm_in = ain;
    r.alarm_out = aout;
    return r;
}

// An extended record: 96-byte head (time at 8, kind at 80, length at 82, a marker at 20) and
// an extra block whose byte i is (i * 7 + seed).
Bytes rec_ex(uint32_t t, int kind, int len, int seed = 0) {
    Bytes b(96 + (len > 0 ? len : 0), 0);
    put32(b, 0, 0xE5EF02AA);
    b[4] = 4;
    put32(b, 8, t);
    b[20] = 0x5A;
    put16(b, 80, (uint16_t)kind);
    put16(b, 82, (uint16_t)len);
    for (int i = 0; i < len; ++i) b[96 + i] = (uint8_t)(i * 7 + seed);
    return b;
}

// The head of a written extended record: the record's head with another kind and length.
Bytes head_as(const Bytes& rec, int kind, int len) {
    Bytes h(rec.begin(), rec.begin() + 96);
    put16(h, 80, (uint16_t)kind);
    put16(h, 82, (uint16_t)len);
    return h;
}
void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, const Bytes& rec, int from, int n) {
    out.insert(out.end(), rec.begin() + 96 + from, rec.begin() + 96 + from + n);
}

struct LiveDriveTest : ::testing::Test {
    TempRoot root;
    RecordingUploader up;
    CPelinorApp* app = nullptr;
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        setenv("VEHICLE_ID", "BUS7", 1);
        setenv("DRIVER_ID", "KIM", 1);
        root.mkdirs("/tmp/network/work");
        app = new CPelinorApp();
        app->UseUploader(&up);
        app->Setting().SERVICE_TYPE = 3;
        app->Init(10, 10);
        app->Chunk()->SetDriveActive(true);
        app->Chunk()->SetBooted(true);
    }
    void TearDown() override { delete app; }
    std::string file(uint32_t t) const {
        char name[64];
        time_t tt = t;
        struct tm tm;
        gmtime_r(&tt, &tm);
        strftime(name, sizeof name, "/tmp/network/work/%Y%m%d_%H%M%S.drv", &tm);
        return name;
    }
    Bytes read(uint32_t t) const {
        const std::string s = root.read(file(t));
        return Bytes(s.begin(), s.end());
    }
    Bytes head143(uint32_t engine_on) const {
        Bytes h(143, 0);
        put32(h, 0, 0xE6EF00AA);
        h[4] = 2;
        memcpy(&h[14], "BUS7", 4);
        memcpy(&h[74], "KIM", 3);
        h[134] = 1;
        put32(h, 135, engine_on);
        return h;
    }
    int feed(uint32_t t, int interval) {
        st_DRV_FRAME_INFO r = rec127(t);
        return app->OnDrv(&r, interval);
    }
};

// A context record alone: its two samples before, its second, its two samples after.
TEST_F(LiveDriveTest, GoldenKind50Alone) {
    // The engine-on time arrives with the first record of the drive.
    Bytes first = rec_ex(kT1000 - 1, 1, 0);
    app->OnNewDrvEx(kT1000 - 100, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(first.data()));
    app->DrvQueue().Reset();
    Bytes r = rec_ex(kT1000, 50, 624);
    app->OnDrv(r.data(), 0);
    app->OnDrv(nullptr, 0);
    Bytes want = head143(kT1000 - 100);
    append(want, head_as(r, 3, 12));
    append(want, r, 600, 12);
    append(want, head_as(r, 1, 600));
    append(want, r, 0, 600);
    append(want, head_as(r, 4, 12));
    append(want, r, 612, 12);
    EXPECT_EQ(want, read(kT1000));
    EXPECT_FALSE(root.exists(file(kT1000) + ".part"));
    EXPECT_EQ(0, app->DrvQueue().GetCount());
}

// Gyro context records: the first opens with kind 5, the last closes with kind 6; 127-byte and
// plain sample records pass unchanged.
TEST_F(LiveDriveTest, GoldenKind51AndPlainRecords) {
    st_DRV_FRAME_INFO plain = rec127(kT1000);
    Bytes a = rec_ex(kT1000 + 1, 51, 1248, 1);
    Bytes k1 = rec_ex(kT1000 + 2, 1, 600, 2);
    Bytes b = rec_ex(kT1000 + 3, 51, 1248, 3);
    app->OnDrv(&plain, 0);
    app->OnDrv(a.data(), 0);
    app->OnDrv(k1.data(), 0);
    app->OnDrv(b.data(), 0);
    app->OnDrv(nullptr, 0);
    Bytes want = head143(0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&plain);
    want.insert(want.end(), p, p + 127);
    append(want, head_as(a, 5, 24));
    append(want, a, 1200, 12);
    append(want, a, 1224, 12);
    append(want, head_as(a, 2, 1200));
    append(want, a, 0, 1200);
    append(want, k1);
    append(want, head_as(b, 2, 1200));
    append(want, b, 0, 1200);
    append(want, head_as(b, 6, 24));
    append(want, b, 1212, 12);
    append(want, b, 1236, 12);
    EXPECT_EQ(want, read(kT1000));
}

// A record of an unknown kind ends the file there; the whole queue is emptied.
TEST_F(LiveDriveTest, UnsupportedKindEndsTheFile) {
    Bytes k1 = rec_ex(kT1000, 1, 600);
    Bytes odd = rec_ex(kT1000 + 1, 7, 10);
    Bytes short50 = rec_ex(kT1000 + 2, 50, 100);  // a context kind without its whole block
    app->OnDrv(k1.data(), 0);
    app->OnDrv(odd.data(), 0);
    app->OnDrv(short50.data(), 0);
    app->OnDrv(nullptr, 0);
    Bytes want = head143(0);
    append(want, k1);
    EXPECT_EQ(want, read(kT1000));
    EXPECT_EQ(0, app->DrvQueue().GetCount());
}

// Interval 900 from 10:00:30: written when the record of 10:16:00 arrives; that record starts
// the next file, and the uploader is told an interval file is ready.
TEST_F(LiveDriveTest, IntervalTrigger) {
    up.interval = 900;
    for (uint32_t t = kT1000; t < kT1000 + 930; ++t) {
        st_DRV_FRAME_INFO r = rec127(t);
        app->OnNewDrv(kT1000, &r);
    }
    EXPECT_EQ(930, app->DrvQueue().GetCount());
    EXPECT_TRUE(std::find(up.calls.begin(), up.calls.end(), "CallIntervalTrigger") == up.calls.end());
    st_DRV_FRAME_INFO r = rec127(kT1000 + 930);  // 10:16:00
    app->OnNewDrv(kT1000, &r);
    EXPECT_EQ(143u + 930 * 127, read(kT1000).size());
    EXPECT_EQ(1, app->DrvQueue().GetCount());
    EXPECT_EQ("CallIntervalTrigger", up.calls.back());
}

// The write triggers without an interval: the default hour, the full queue, a forced break,
// and the boot phase not yet reached.
TEST_F(LiveDriveTest, OtherTriggers) {
    // Interval 0: the first new minute after 3600 records (11:01:00, 3630 queued).
    for (uint32_t t = kT1000; t < kT1000 + 3630; ++t) ASSERT_EQ(0, feed(t, 0));
    EXPECT_EQ(3630, app->DrvQueue().GetCount());
    EXPECT_EQ(0, feed(kT1000 + 3630, 0));
    EXPECT_EQ(1, app->DrvQueue().GetCount());
    EXPECT_EQ(143u + 3630 * 127, read(kT1000).size());

    // Full: the 3721st record writes the 3720 first and starts the new queue.
    const uint32_t t2 = kT1000 + 10000;
    app->DrvQueue().Reset();
    for (uint32_t t = t2; t < t2 + 3720; ++t) feed(t, 99999);
    EXPECT_EQ(3720, app->DrvQueue().GetCount());
    feed(t2 + 3720, 99999);
    EXPECT_EQ(1, app->DrvQueue().GetCount());
    EXPECT_EQ(143u + 3720 * 127, read(t2).size());

    // A forced break: the record at the break time closes the file.
    const uint32_t t3 = kT1000 + 20000;
    app->DrvQueue().Reset();
    feed(t3, 0);
    app->SetForceBreakTime(t3 + 5);  // set while a file is open (an empty queue clears it)
    for (uint32_t t = t3 + 1; t < t3 + 5; ++t) feed(t, 0);
    EXPECT_FALSE(root.exists(file(t3)));
    feed(t3 + 5, 0);
    EXPECT_EQ(143u + 5 * 127, read(t3).size());
    feed(t3 + 6, 0);
    EXPECT_EQ(2, app->DrvQueue().GetCount());

    // Before the boot phase a write is dropped and the queue kept.
    app->Chunk()->SetBooted(false);
    app->OnDrv(nullptr, 0);
    EXPECT_EQ(2, app->DrvQueue().GetCount());
    EXPECT_FALSE(root.exists(file(t3 + 5)));
}

// A new engine-on time writes the queue under the old one first; each record carries the
// previous second's signals; an oversized extra block never reaches the queue.
TEST_F(LiveDriveTest, EngineOnChangeCarryAndOversizedExtra) {
    st_DRV_FRAME_INFO a = rec127(kT1000, 0x03, 0x0105, 0x0002);
    st_DRV_FRAME_INFO b = rec127(kT1000 + 1, 0x01, 0x0007, 0x0001);
    app->OnNewDrv(kT1000 - 50, &a);
    app->OnNewDrv(kT1000 - 50, &b);
    EXPECT_EQ(kT1000 - 50, up.engine_on);
    EXPECT_EQ(0x03, (int)a.car_signal);
    EXPECT_EQ(0x0005, (int)a.alarm_in);
    EXPECT_EQ(0x31, (int)b.car_signal);
    EXPECT_EQ(0x0507, (int)b.alarm_in);
    EXPECT_EQ(0x0201, (int)b.alarm_out);

    st_DRV_FRAME_INFO c = rec127(kT1000 + 2);
    app->OnNewDrv(kT1000 + 2, &c);
    Bytes got = read(kT1000);
    ASSERT_EQ(143u + 2 * 127, got.size());
    EXPECT_EQ(Bytes(head143(kT1000 - 50)), Bytes(got.begin(), got.begin() + 143));
    EXPECT_EQ((long)kT1000 + 2, up.engine_on);
    EXPECT_EQ(1, app->DrvQueue().GetCount());

    Bytes big = rec_ex(kT1000 + 3, 1, 600);
    put16(big, 82, 5000);
    big.resize(96 + 5000);
    app->OnNewDrvEx(kT1000 + 2, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(big.data()));
    Bytes neg = rec_ex(kT1000 + 3, 1, 0);
    put16(neg, 82, 0xFFFF);
    app->OnNewDrvEx(kT1000 + 2, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(neg.data()));
    EXPECT_EQ(1, app->DrvQueue().GetCount());

    // The ZLX flavour stops live data once the card is reported unavailable.
    app->Setting().SERVICE_TYPE = 1;
    app->Chunk()->SetCardNotAvailable(true);
    st_DRV_FRAME_INFO d = rec127(kT1000 + 3);
    app->OnNewDrv(kT1000 + 2, &d);
    EXPECT_EQ(1, app->DrvQueue().GetCount());
}

// At the fall-back hour of daylight saving the same local second comes twice: with the uploader
// offline, the second file takes the next free name instead of replacing the first.
TEST_F(LiveDriveTest, RepeatedLocalHourKeepsBothFiles) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // Europe/Berlin
    tzset();
    const uint32_t first = 1698539400;     // 2023-10-29 02:30:00 CEST
    const uint32_t second = first + 3600;  // 2023-10-29 02:30:00 CET
    for (uint32_t t : {first, second}) {
        for (uint32_t i = 0; i < 10; ++i) feed(t + i, 0);
        app->OnDrv(nullptr, 0);
    }
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::string a = root.read("/tmp/network/work/20231029_023000.drv");
    const std::string b = root.read("/tmp/network/work/20231029_023000_1.drv");
    ASSERT_EQ(143u + 10 * 127, a.size());
    ASSERT_EQ(143u + 10 * 127, b.size());
    EXPECT_EQ(first, (uint32_t)(uint8_t)a[143 + 8] | (uint32_t)(uint8_t)a[143 + 9] << 8 |
                         (uint32_t)(uint8_t)a[143 + 10] << 16 | (uint32_t)(uint8_t)a[143 + 11] << 24);
    EXPECT_EQ(second, (uint32_t)(uint8_t)b[143 + 8] | (uint32_t)(uint8_t)b[143 + 9] << 8 |
                          (uint32_t)(uint8_t)b[143 + 10] << 16 | (uint32_t)(uint8_t)b[143 + 11] << 24);
}

// Every name of the second taken: none is replaced, the records stay queued and the refusal is
// logged.
TEST_F(LiveDriveTest, EveryNameOfTheSecondTakenKeepsTheRecords) {
    // The work folder's count limit would prune the names made here: only the naming is looked at.
    struct NoPruneApp : CPelinorApp {
        int CheckOverwrite() override { return 0; }
    };
    delete app;
    app = new NoPruneApp();
    app->UseUploader(&up);
    app->Setting().SERVICE_TYPE = 3;
    app->Init(10, 10);
    app->Chunk()->SetDriveActive(true);
    app->Chunk()->SetBooted(true);
    for (uint32_t t = kT1000; t < kT1000 + 10; ++t) feed(t, 0);
    const std::string stem = file(kT1000).substr(0, file(kT1000).size() - 4);
    root.write(stem + ".drv", "unsent 0");
    for (int n = 1; n <= 999; ++n) root.write(stem + "_" + std::to_string(n) + ".drv", "unsent " + std::to_string(n));
    CLogCapture log;
    app->OnDrv(nullptr, 0);
    EXPECT_EQ("unsent 0", root.read(stem + ".drv"));
    for (int n = 1; n <= 999; ++n) ASSERT_EQ("unsent " + std::to_string(n), root.read(stem + "_" + std::to_string(n) + ".drv"));
    EXPECT_FALSE(root.exists(stem + "_1000.drv"));
    EXPECT_FALSE(root.exists(stem + ".drv.part"));
    EXPECT_EQ(10, app->DrvQueue().GetCount());
    EXPECT_TRUE(log.Contains("Can't write file " + stem + ".drv")) << log.Text();
}

// A file goes to the card in one write and one sync, however many records it holds: a slow card
// costs it a few of its slow calls, not one per buffer of records.
TEST_F(LiveDriveTest, AFileIsOneWriteAndOneSync) {
    for (uint32_t t = kT1000; t < kT1000 + 600; ++t) {
        Bytes r = rec_ex(t, 2, 1200);
        app->OnDrv(r.data(), 0);
    }
    sim_fault_reset();
    app->OnDrv(nullptr, 0);
    // The write, the sync, the rename and the folder's flush.
    EXPECT_EQ(4u, sim_fault_write_count());
    sim_fault_disable();
    EXPECT_EQ(143u + 600 * (96 + 1200), read(kT1000).size());
}

// A file that cannot be written whole never reaches the upload and its records stay queued; with
// no file possible at all the queue stays bounded, the oldest seconds going first.
TEST_F(LiveDriveTest, UnwritableFileKeepsItsRecordsAndTheQueueIsBounded) {
    for (uint32_t t = kT1000; t < kT1000 + 10; ++t) feed(t, 0);
    sim_fault_reset();
    sim_fault_fail_writes("/tmp/network/work/", EIO, -1);
    app->OnDrv(nullptr, 0);
    sim_fault_clear_path_faults();
    sim_fault_disable();
    EXPECT_FALSE(root.exists(file(kT1000)));
    EXPECT_FALSE(root.exists(file(kT1000) + ".part"));
    EXPECT_EQ(10, app->DrvQueue().GetCount());
    app->OnDrv(nullptr, 0);
    EXPECT_EQ(143u + 10 * 127, read(kT1000).size());
    EXPECT_EQ(0, app->DrvQueue().GetCount());

    // The work folder is gone (card pulled, link dangling).
    std::error_code ec;
    std::filesystem::remove_all(root.host("/tmp/network/work"), ec);
    const uint32_t t2 = kT1000 + 10000;
    for (uint32_t t = t2; t < t2 + CDrvQueue::kFullCount + 80; ++t) feed(t, 0);
    EXPECT_EQ(CDrvQueue::kFullCount, app->DrvQueue().GetCount());
    EXPECT_EQ((long)t2 + 80, app->DrvQueue().GetFirstTime());
}

long long g_pace_fake_ms = 0;
long long pace_fake_ms() {
    return g_pace_fake_ms;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Two hours of records while the card refuses every write: the full queue is tried once a
// minute, not on every record, in a handful of lines with the failure's own errno; the
// engine-off cut still tries at once, and once the card is well the next minute writes the
// newest 3720 records as one file.
TEST_F(LiveDriveTest, AFailingCardIsTriedOnceAMinuteWithAHandfulOfLines) {
    CLogRepeat::SetClockForTest(pace_fake_ms);
    const uint32_t t0 = kT1000 - 30;  // 10:00:00
    uint32_t t = t0;
    auto feed_until = [&](uint32_t end) {
        for (; t < end; ++t) {
            g_pace_fake_ms = (long long)(t - t0) * 1000;
            feed(t, 0);
        }
    };
    {
        CLogCapture log;
        sim_fault_reset();
        sim_fault_fail_writes("/tmp/network/work/", ENOSPC, -1);
        feed_until(t0 + 2 * 3600 + 30);  // to 12:00:29, the last try at 12:00:00
        const uint64_t calls = sim_fault_write_count();
        EXPECT_LE(calls, 61u * 6) << "a try on every record";
        const std::string text = log.Text();
        EXPECT_LE(count_of(text, "Write error"), 4u) << text;
        EXPECT_LE(count_of(text, "records kept"), 4u) << text;
        EXPECT_LE(count_of(text, "oldest record dropped"), 4u) << text;
        EXPECT_GE(count_of(text, "records kept"), 1u) << text;
        EXPECT_NE(std::string::npos, text.find(strerror(ENOSPC))) << text;
        EXPECT_EQ(std::string::npos, text.find(strerror(EIO))) << text;
        app->OnDrv(nullptr, 0);  // the engine-off cut, within the minute of the last try
        EXPECT_GT(sim_fault_write_count(), calls);
        sim_fault_clear_path_faults();
        sim_fault_disable();
    }
    CLogCapture log;
    feed_until(t0 + 2 * 3600 + 60);
    EXPECT_EQ(CDrvQueue::kFullCount, app->DrvQueue().GetCount()) << "tried before the next minute";
    feed_until(t0 + 2 * 3600 + 61);  // 12:01:00
    const uint32_t last = t0 + 2 * 3600 + 59;
    const Bytes f = read(last - 3719);
    ASSERT_EQ(143u + 3720 * 127, f.size());
    EXPECT_EQ(last, (uint32_t)(f[143 + 3719 * 127 + 8] | f[143 + 3719 * 127 + 9] << 8 |
                               f[143 + 3719 * 127 + 10] << 16 | (uint32_t)f[143 + 3719 * 127 + 11] << 24));
    EXPECT_EQ(1, app->DrvQueue().GetCount());
    EXPECT_TRUE(log.Contains("Live drv data written again")) << log.Text();
    CLogRepeat::SetClockForTest(nullptr);
}

}  // namespace
