// The v4 event engine: clips opened by masked event bits of a recording second, their window
// around the opening second, the 60-second hold-off per bit, merges into an open clip, the end
// of a clip when the rings have moved past the window (or nothing moves), power off leaving the
// unfinished clip, and the clip bytes as an independent reader sees them. Also the recorder's
// e-call notice handed to the uploader.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "file_utils.h"
#include "gst_buffer.h"
#include "net_doubles.h"
#include "net_event_notify.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "zlx4_app.h"
#include "zlx4_thread.h"

namespace {

// An uploader that answers everything and notes what the event engine asks of it.
struct EventUploader : IZlx4Thread {
    int event_triggers = 0, snapshots = 0, videos = 0, quick_terminates = 0, gvalue = 0;
    std::vector<std::vector<double>> notices;
    int Free() override { return 0; }
    int CallEventTrigger() override { return ++event_triggers, 0; }
    int CallNewDrvTrigger() override { return 0; }
    int CallNewSnapshot() override { return ++snapshots, 0; }
    int SetUrl(const char*) override { return 0; }
    int NetworkAbort() override { return 0; }
    int SetConfigId(const char*, const char*, const char*, const char*) override { return 0; }
    int Set3gConfig(const char*, const char*, const char*, int, int) override { return 0; }
    int SetWifiConfig(const char*, const char*, const char*) override { return 0; }
    int Set3gAccount(const char*, const char*) override { return 0; }
    int Set3gATWS46(int) override { return 0; }
    int SetNetworkTimeoutMdt(int) override { return 0; }
    int SetSystemInfo(int, int, const char*, int, int, int, int, int, int g) override { return gvalue = g, 0; }
    int SetLiveTrackType(int) override { return 0; }
    int UpdateCurrent(st_DRV_FRAME_INFO*) override { return 0; }
    int UpdateStatus(int, long long, int) override { return 0; }
    int UpdateVideo(st_FRAME_INFO_V4*, GstBuffer*) override { return ++videos, 0; }
    int UploadNotify(event_notify_data&) override { return 0; }
    int SetEngineOnTime(long) override { return 0; }
    int NetActivate(int) override { return 0; }
    int SetFirstMDTTime(long) override { return 0; }
    long GetFirstMDTTime() override { return 0; }
    int CallIgnitionOn() override { return 0; }
    int CallIgnitionOff() override { return 0; }
    int CallEventNotify(long time, long ms, int type, int gps, double lat, double lon, short speed, short gx,
                        short gy, short gz) override {
        notices.push_back({(double)time, (double)ms, (double)type, (double)gps, lat, lon, (double)speed, (double)gx,
                           (double)gy, (double)gz});
        return 0;
    }
    int GetInterval() override { return 0; }
    int IsUploadEventWithGvalue() override { return gvalue; }
    int SetBootOn(int) override { return 0; }
    int Execute() override { return 0; }
    int Terminate() override { return 0; }
    int QuickTerminate() override { return ++quick_terminates, 0; }
    int HoldDone(int) override { return 0; }
    int PowerOffAsked() override { return NetworkAbort(); }
    int IsSupportReduceSDCardUnmountTime() override { return 1; }
};

const long long REC = 0x80000000LL;
const long long PANIC = 0x400;
const long long ALARM1 = 0x10000;
const long long GSHOCK = 0x8;
const long S = 1700000000;  // the event second of the scenarios

std::string local_name(long t) {
    const time_t tt = t;
    struct tm tm;
    localtime_r(&tt, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y%m%d_%H%M%S", &tm);
    return b;
}

std::string work(long t, const char* ext) { return "/tmp/network/work/" + local_name(t) + ext; }

// ---- an independent reader of the clip bytes --------------------------------------------------
uint32_t u32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | (uint8_t)b[at + i];
    return v;
}
uint64_t u64(const std::string& b, size_t at) { return (uint64_t)u32(b, at + 4) << 32 | u32(b, at); }

struct ParsedClip {
    bool ok = false;
    uint32_t event_time = 0, zero = 1;
    uint64_t first = 0, ored = 0;
    uint32_t frames = 0, images = 0, gsensors = 0, gyros = 0;
    std::string vehicle, driver;  // the 60-byte fields whole
    std::vector<std::pair<int, uint32_t>> chunks;  // record type, frame time
    std::vector<std::string> payloads;
};

ParsedClip parse_clip(const std::string& b) {
    ParsedClip c;
    size_t at = 0;
    if (b.size() < 168 || b.compare(0, 4, "EZL4") != 0 || u32(b, 4) != 160) return c;
    const size_t h = 8;
    c.event_time = u32(b, h);
    c.zero = u32(b, h + 4);
    c.first = u64(b, h + 8);
    c.ored = u64(b, h + 16);
    c.frames = u32(b, h + 24);
    c.images = u32(b, h + 28);
    c.gsensors = u32(b, h + 32);
    c.gyros = u32(b, h + 36);
    c.vehicle = b.substr(h + 40, 60);
    c.driver = b.substr(h + 100, 60);
    at = 168;
    while (at < b.size()) {
        if (b.size() - at < 8 + 117 || b.compare(at, 4, "IMGD") != 0) return c;
        const uint32_t len = u32(b, at + 4);
        const uint32_t payload = u32(b, at + 8 + 13);
        if (len != 117 + payload || at + 8 + len > b.size()) return c;
        c.chunks.push_back({(uint8_t)b[at + 8 + 8], u32(b, at + 8 + 17)});
        c.payloads.push_back(b.substr(at + 8 + 117, payload));
        at += 8 + len;
    }
    c.ok = true;
    return c;
}

// ---- the application under test ----------------------------------------------------------------
struct Zlx4EventTest : ::testing::Test {
    TempRoot root;
    EventUploader up;
    IZlx4Thread* uploader = &up;
    CZlx4App app;
    unsigned char seq = 0;

    void start(const std::string& zlx4_lines, const char* camera_mask = "1", const char* vehicle = "BUS 7",
               const char* window = "5") {
        std::string s = "[SYSTEM_INFO]\r\nSD_P1_INDEX=0\r\nVEHICLE_ID=";
        s += vehicle;
        s += "\r\nDRIVER_ID=Kim\r\nCAMERA_MASK=";
        s += camera_mask;
        s += "\r\n[ZLX4]\r\nNET_UPLOAD_EVENT=1\r\nNET_EVENT_PRE=" + std::string(window) +
             "\r\nNET_EVENT_POST=" + window + "\r\n" + zlx4_lines;
        root.write("/tmp/net_config.ini", s, 0600);
        app.UseUploader(uploader);
        ASSERT_EQ(0, app.InitInstance());
        app.OnNewEvent(S - 100, ZLX4_EVT_BOOT_ON);
    }
    void TearDown() override {
        app.ExitInstance();
    }
    // One second of the recorder: its word, then the next second's first message evaluates it.
    void second(long t, long long word) { app.OnNewEvent(t, word); }
    void frame(int type, long t, int channel = 0) {
        st_FRAME_INFO_V4 info;
        memset(&info, 0, sizeof info);
        info.dwStructId = 0xE1EF00AA;
        info.byRecordType = (uint8_t)type;
        info.dwTime = (uint32_t)t;
        info.byChannel = (uint8_t)channel;
        char data[3] = {(char)type, (char)(t & 0x7f), (char)++seq};
        info.dwPayloadLength = sizeof data;
        if (type == 1)
            app.OnNewImage(&info, data);
        else if (type == 4)
            app.OnNewGSensor(&info, data);
        else
            app.OnNewGyroSensor(&info, data);
    }
    ParsedClip clip(long t) { return parse_clip(root.read(work(t, ".event"))); }
};

// While buffer use is high the memory figures are read and logged once a second of the
// monotonic clock, not for every picture: 90 pictures over three seconds give three lines.
TEST_F(Zlx4EventTest, HighBufferUseReadsTheMemoryOnceASecond) {
    start("");
    root.write(
        "/proc/meminfo",
        "MemTotal: 100000 kB\nMemFree: 1000 kB\nInactive: 1000 kB\nDirty: 5000 kB\nWriteback: 2000 kB\n");
    const long long budget = gst_buffer_budget();
    gst_init(1);
    const std::vector<char> bulk(800 * 1024, 'b');
    GstBuffer* hold = gst_buffer_new_and_alloc_ptr((int)bulk.size(), bulk.data());
    ASSERT_NE(nullptr, hold);
    long long now = 5000;
    app.SetMonotonicClock([&now] { return now; });
    for (int i = 0; i < 90; ++i, now += 33) frame(1, S + i / 30);
    gst_buffer_unref(hold);
    gst_init((int)(budget >> 20));
    const std::string log = root.read("/var/log/messages");
    size_t lines = 0;
    for (size_t at = log.find("Dirty:5000 kB"); at != std::string::npos;
         at = log.find("Dirty:5000 kB", at + 1))
        ++lines;
    EXPECT_EQ(3u, lines) << log;
}

// Panic rising in second S with a 5 s window: pictures S-4 .. S+5 are written, older ones
// dropped; the clip ends as soon as the picture ring holds one past S+5 (the sensor rings are
// not made) and moves to the .event name of S; the vehicle id is cut to 59 bytes.
TEST_F(Zlx4EventTest, PanicClipWindowAndFileBytes) {
    const std::string vehicle(80, 'V');
    start("NET_EVENT_PANIC=1\r\n", "1", vehicle.c_str());
    for (long t = S - 7; t < S; ++t) frame(1, t);
    second(S - 1, REC);
    second(S, REC | PANIC);
    EXPECT_EQ(0, app.Clip().IsEventMode());
    second(S + 1, REC);  // evaluates S
    ASSERT_EQ(1, app.Clip().IsEventMode());
    EXPECT_TRUE(root.exists(work(S, ".tevent")));
    for (long t = S; t <= S + 5; ++t) frame(1, t);
    EXPECT_EQ(1, app.Clip().IsEventMode());
    EXPECT_EQ(0, up.event_triggers);
    frame(1, S + 6);
    EXPECT_EQ(0, app.Clip().IsEventMode());
    EXPECT_EQ(1, up.event_triggers);
    EXPECT_FALSE(root.exists(work(S, ".tevent")));
    EXPECT_EQ(1, app.Ring(0).GetCount());  // S+6 waits for a later clip

    const ParsedClip c = clip(S);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ((uint32_t)S, c.event_time);
    EXPECT_EQ(0u, c.zero);
    EXPECT_EQ((uint64_t)PANIC, c.first);
    EXPECT_EQ((uint64_t)PANIC, c.ored);
    EXPECT_EQ(10u, c.frames);
    EXPECT_EQ(10u, c.images);
    EXPECT_EQ(0u, c.gsensors + c.gyros);
    ASSERT_EQ(10u, c.chunks.size());
    for (int i = 0; i < 10; ++i) EXPECT_EQ((uint32_t)(S - 4 + i), c.chunks[i].second);
    EXPECT_EQ(std::string(59, 'V') + '\0', c.vehicle);
    EXPECT_EQ(std::string("Kim") + std::string(57, '\0'), c.driver);
    EXPECT_EQ(3u, c.payloads[0].size());
    EXPECT_EQ((char)((S - 4) & 0x7f), c.payloads[0][1]);
    EXPECT_EQ(14, up.videos);  // every picture also goes to the uploader
}

// The per-second rules: a bit rising twice within 60 s opens one clip; a second bit merging
// into the open clip only widens the OR word and keeps its own hold-off free; a bit rising
// while not recording opens nothing and holds nothing off; messages of one second are OR-ed,
// and a bit set in two seconds running rises once.
TEST_F(Zlx4EventTest, TriggerHoldOffMergeAndSameSecond) {
    start("NET_EVENT_PANIC=1\r\nNET_EVENT_ALARM=1\r\nNET_EVENT_GSENSOR=1\r\n");
    // Not recording: panic rises, nothing opens.
    second(S - 3, 0);
    second(S - 2, PANIC);
    second(S - 1, REC);
    EXPECT_EQ(0, app.Clip().IsEventMode());
    // Recording: panic (fallen in S-1) rises again in S and opens a clip.
    second(S, REC);
    second(S, PANIC);  // same second: OR-ed
    second(S + 1, REC | PANIC);  // still set: not rising again
    ASSERT_EQ(1, app.Clip().IsEventMode());
    EXPECT_EQ(S, app.Clip().EventTime());
    second(S + 2, REC | ALARM1);  // S+1 evaluated: nothing rises
    second(S + 3, REC);           // alarm rose in S+2: merged
    EXPECT_EQ((unsigned long long)PANIC, app.Clip().Header().first_word);
    EXPECT_EQ((unsigned long long)(PANIC | ALARM1), app.Clip().Header().or_word);
    EXPECT_EQ(S, app.Clip().EventTime());
    app.OnImage(nullptr, nullptr);  // closing on demand
    EXPECT_EQ(1, up.event_triggers);
    EXPECT_EQ((uint64_t)(PANIC | ALARM1), clip(S).ored);

    // Panic again 30 s after its clip: held off. The alarm merged above is not held off.
    second(S + 30, REC | PANIC);
    second(S + 31, REC);
    EXPECT_EQ(0, app.Clip().IsEventMode());
    second(S + 32, REC | ALARM1 | GSHOCK);
    second(S + 33, REC);
    ASSERT_EQ(1, app.Clip().IsEventMode());
    EXPECT_EQ(S + 32, app.Clip().EventTime());
    EXPECT_EQ((unsigned long long)(ALARM1 | GSHOCK), app.Clip().Header().first_word);
    app.OnImage(nullptr, nullptr);
    // 60 s after its clip panic counts again.
    second(S + 60, REC | PANIC);
    second(S + 61, REC);
    EXPECT_EQ(S + 60, app.Clip().EventTime());
    app.OnImage(nullptr, nullptr);
    EXPECT_EQ(3, up.event_triggers);
    // A remote event bit from the uploader joins the second in which it arrives.
    app.OnRemoteEvent((0x10000000LL << 32) | PANIC);
    second(S + 62, REC);
    EXPECT_EQ(S + 61, app.Clip().EventTime());
    EXPECT_EQ((unsigned long long)(0x10000000ULL << 32), app.Clip().Header().first_word);
}

// Sensor rings with G values: a clip ends only when every ring in use holds a later frame; a
// ring that never gets one ends the clip at the fifth flush in a row that moves nothing.
TEST_F(Zlx4EventTest, ClipEndsWhenRingsPassTheWindowOrStall) {
    up.gvalue = 1;
    start("NET_EVENT_PANIC=1\r\nNET_UPLOAD_EVENT_WITH_GVALUE=1\r\nNET_EVENT_CH=3\r\n", "3");
    second(S, REC | PANIC);
    second(S + 1, REC);
    ASSERT_EQ(1, app.Clip().IsEventMode());
    frame(1, S, 0);
    frame(1, S, 1);
    frame(1, S, 2);  // no ring for channel 2: dropped
    frame(4, S + 1);
    frame(6, S + 1);
    frame(1, S + 6, 0);
    frame(1, S + 6, 1);
    frame(4, S + 6);
    EXPECT_EQ(1, app.Clip().IsEventMode());
    frame(6, S + 7);
    EXPECT_EQ(0, app.Clip().IsEventMode());
    ParsedClip c = clip(S);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(4u, c.frames);
    EXPECT_EQ(2u, c.images);
    EXPECT_EQ(1u, c.gsensors);
    EXPECT_EQ(1u, c.gyros);

    // Channel 1 stays silent: the picture ring 0 and the sensor rings wait past the window.
    for (int i = 0; i < 4; ++i) app.Ring(i).RemoveAll();
    second(S + 70, REC | PANIC);
    second(S + 71, REC);
    ASSERT_EQ(1, app.Clip().IsEventMode());
    // Each frame is one flush that moves nothing.
    frame(4, S + 80);
    frame(6, S + 80);
    frame(1, S + 80, 0);
    frame(1, S + 81, 0);
    EXPECT_EQ(1, app.Clip().IsEventMode());
    frame(1, S + 82, 0);  // the fifth
    EXPECT_EQ(0, app.Clip().IsEventMode());
    EXPECT_EQ(0u, clip(S + 70).frames);
}

// The clock set back while a clip is open (a time fix, a manual setting): the first frame from
// well before the window ends the clip and waits for the next one, and an event of the new time
// opens a clip at once, never held off by the last clip's second.
TEST_F(Zlx4EventTest, ClockSetBackEndsTheClipAndANewEventOpensOne) {
    start("NET_EVENT_PANIC=1\r\n");
    long back_rows[] = {60, 3600};
    long last = S;
    for (long back : back_rows) {
        SCOPED_TRACE(back);
        const long e = last;
        for (int i = 0; i < 4; ++i) app.Ring(i).RemoveAll();
        for (long t = e - 3; t < e; ++t) frame(1, t);
        second(e, REC | PANIC);
        second(e + 1, REC);
        ASSERT_EQ(1, app.Clip().IsEventMode());
        ASSERT_EQ(e, app.Clip().EventTime());
        frame(1, e);
        frame(1, e + 1);
        const int triggers = up.event_triggers;
        const long t = e + 2 - back;
        frame(1, t);
        EXPECT_EQ(0, app.Clip().IsEventMode());
        EXPECT_EQ(triggers + 1, up.event_triggers);
        EXPECT_EQ(5u, clip(e).frames);  // e-3 .. e+1
        second(t, REC | PANIC);
        second(t + 1, REC);
        ASSERT_EQ(1, app.Clip().IsEventMode());
        EXPECT_EQ(t, app.Clip().EventTime());
        for (long u = t + 1; u <= t + 6; ++u) frame(1, u);
        EXPECT_EQ(0, app.Clip().IsEventMode());
        const ParsedClip c = clip(t);
        ASSERT_TRUE(c.ok);
        ASSERT_EQ(6u, c.chunks.size());  // the frame that ended the last clip opens this one
        EXPECT_EQ((uint32_t)t, c.chunks[0].second);
        EXPECT_EQ((uint32_t)(t + 5), c.chunks[5].second);
        last = t + 100;
    }
}

// The clock set back (a time fix) by more than the window while no clip is open: the rings still
// hold the frames stamped before the step. An event 3 s after the step opens a clip that drops
// those and holds the frames after the step.
TEST_F(Zlx4EventTest, ClipOpenedAfterAClockStepBackHoldsTheNewFrames) {
    start("NET_EVENT_PANIC=1\r\n", "1", "BUS 7", "10");
    const long T = S;
    for (long t = T - 8; t <= T; ++t) frame(1, t);
    const long back = T - 40;  // the first second after the step
    for (long t = back; t < back + 3; ++t) frame(1, t);
    const long e = back + 3;
    second(e, REC | PANIC);
    second(e + 1, REC);
    ASSERT_EQ(1, app.Clip().IsEventMode());
    for (long t = e; t <= e + 11; ++t) frame(1, t);
    EXPECT_EQ(0, app.Clip().IsEventMode());
    const ParsedClip c = clip(e);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(14u, c.chunks.size());  // back .. e+10
    EXPECT_EQ((uint32_t)back, c.chunks.front().second);
    EXPECT_EQ((uint32_t)(e + 10), c.chunks.back().second);
}

// A power off closes the open clip at the stop, before the uploader stops (and tells the recorder
// the cards are free): a whole ".event" for the next run to upload. The same with the card
// refusing the clip's writes: no ".event", only the ".tevent" the next boot-on removes.
TEST_F(Zlx4EventTest, PowerOffClosesTheOpenClip) {
    start("NET_EVENT_PANIC=1\r\n");
    second(S, REC | PANIC);
    second(S + 1, REC);
    ASSERT_EQ(1, app.Clip().IsEventMode());
    frame(1, S);
    app.OnNewEvent(S + 1, ZLX4_EVT_POWER_OFF);
    EXPECT_EQ(0, up.quick_terminates) << "the uploader stops after the clip";
    app.ExitInstance();
    EXPECT_EQ(1, up.quick_terminates);
    EXPECT_FALSE(root.exists(work(S, ".tevent")));
    const ParsedClip c = clip(S);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ((uint32_t)S, c.event_time);
    EXPECT_EQ(1u, c.frames);

    EventUploader up2;
    CZlx4App next;
    next.UseUploader(&up2);
    next.InitInstance();
    next.OnNewEvent(S + 100, ZLX4_EVT_BOOT_ON);
    EXPECT_TRUE(root.exists(work(S, ".event")));
    next.ExitInstance();
}

// An ignition off with a clip open ends the uploader's run without telling the recorder that the
// cards are free (it would unmount them at the power off under the clip): the signal comes at the
// stop, once the clip is a whole ".event" on the card.
TEST_F(Zlx4EventTest, DoneWithTheCardsWaitsForTheOpenClip) {
    struct Link : OwnedNullLink {
        std::atomic<int> stops{0};
        int IsConnected() override { return 0; }
        int OnStop() override { return ++stops, 0; }
    };
    CodeSink sink;
    Link* link = new Link;
    CZlx4Thread* thread = new CZlx4Thread(&sink, 40, link);  // the application frees it
    std::atomic<int> dones{0}, whole_at_done{0};
    thread->SetDoneSignal([&] {
        whole_at_done = root.exists(work(S, ".event")) ? 1 : 0;
        ++dones;
    });
    uploader = thread;
    start("NET_EVENT_PANIC=1\r\n");
    second(S, REC | ZLX4_EVT_IGNITION | PANIC);
    second(S + 1, REC | ZLX4_EVT_IGNITION);
    ASSERT_EQ(1, app.Clip().IsEventMode());
    frame(1, S);
    second(S + 2, REC);
    second(S + 3, REC);  // evaluates S + 2: the ignition went off
    for (int i = 0; i < 3000 && link->stops == 0; ++i) usleep(10000);
    ASSERT_EQ(1, link->stops.load()) << "the run did not end";
    ASSERT_EQ(1, app.Clip().IsEventMode());
    EXPECT_EQ(0, dones.load());
    app.OnNewEvent(S + 3, ZLX4_EVT_POWER_OFF);
    app.ExitInstance();
    EXPECT_EQ(1, dones.load());
    EXPECT_EQ(1, whole_at_done.load());
    EXPECT_TRUE(clip(S).ok);
}

TEST_F(Zlx4EventTest, PowerOffOnACardRefusingWritesLeavesOnlyTheUnfinishedClip) {
    EventUploader u;
    auto a = std::make_unique<CZlx4App>();
    root.write("/tmp/net_config.ini", "[SYSTEM_INFO]\r\nSD_P1_INDEX=0\r\n[ZLX4]\r\nNET_UPLOAD_EVENT=1\r\n",
               0600);
    a->UseUploader(&u);
    ASSERT_EQ(0, a->InitInstance());
    a->OnNewEvent(S - 100, ZLX4_EVT_BOOT_ON);
    ASSERT_EQ(1, a->Clip().EventTrigger(S, PANIC));
    a->OnNewEvent(S + 1, ZLX4_EVT_POWER_OFF);
    sim_fault_reset();
    sim_fault_fail_card("/mnt/mmc0/", EIO, -1);
    a->ExitInstance();
    a.reset();
    sim_fault_clear_path_faults();
    sim_fault_disable();
    EXPECT_FALSE(root.exists(work(S, ".event")));
    EXPECT_TRUE(root.exists(work(S, ".tevent")));
}

// The power-off decision's word comes with no time and no word follows it: the second it closes
// is evaluated, so a shock in that second opens its clip, pre-event pictures included, and the
// stop closes it. The word of the open second itself joins that second.
TEST_F(Zlx4EventTest, ShockJustBeforeThePowerOffGetsItsClip) {
    for (long power_off_time : {0L, S}) {
        SCOPED_TRACE(power_off_time);
        TempRoot r;
        EventUploader u;
        CZlx4App a;
        r.write("/tmp/net_config.ini",
                "[SYSTEM_INFO]\r\nSD_P1_INDEX=0\r\nCAMERA_MASK=1\r\n[ZLX4]\r\nNET_UPLOAD_EVENT=1\r\n"
                "NET_EVENT_GSENSOR=1\r\nNET_EVENT_PRE=5\r\nNET_EVENT_POST=5\r\n",
                0600);
        a.UseUploader(&u);
        ASSERT_EQ(0, a.InitInstance());
        a.OnNewEvent(S - 100, ZLX4_EVT_BOOT_ON);
        for (long t = S - 3; t < S; ++t) {
            a.OnNewEvent(t, REC);
            st_FRAME_INFO_V4 info;
            memset(&info, 0, sizeof info);
            info.dwStructId = 0xE1EF00AA;
            info.byRecordType = 1;
            info.dwTime = (uint32_t)t;
            char data[3] = {1, 2, 3};
            info.dwPayloadLength = sizeof data;
            a.OnNewImage(&info, data);
        }
        a.OnNewEvent(S, REC | GSHOCK);
        EXPECT_EQ(0, a.Clip().IsEventMode());
        a.OnNewEvent(power_off_time, ZLX4_EVT_POWER_OFF);
        a.ExitInstance();
        const ParsedClip c = parse_clip(r.read(work(S, ".event")));
        ASSERT_TRUE(c.ok);
        EXPECT_EQ((uint32_t)S, c.event_time);
        EXPECT_EQ((uint64_t)GSHOCK, c.first);
        EXPECT_EQ(3u, c.images);
        EXPECT_FALSE(r.exists(work(S, ".tevent")));
        EXPECT_EQ(1, u.quick_terminates);
    }
}

// Two clips of the same local second (the repeated hour at the end of daylight saving): the
// second one gets a suffix and the first, unsent, is kept.
TEST(Zlx4Clip, SameSecondNeverOverwrites) {
    TempRoot root;
    root.mkdirs("/tmp/network/work");
    CEventFile clip;
    clip.Init(5, 5);
    ASSERT_EQ(1, clip.EventTrigger(S, PANIC));
    EXPECT_EQ(0, clip.EventTrigger(S + 1, ALARM1));
    EXPECT_EQ(1, clip.Close());
    EXPECT_EQ(0, clip.Close());
    ASSERT_EQ(1, clip.EventTrigger(S, GSHOCK));
    EXPECT_EQ(1, clip.Close());
    EXPECT_EQ((uint64_t)(PANIC | ALARM1), parse_clip(root.read(work(S, ".event"))).ored);
    const std::string second_name = "/tmp/network/work/" + local_name(S) + "_1.event";
    EXPECT_EQ((uint64_t)GSHOCK, parse_clip(root.read(second_name)).first);
    // A clip whose file was removed under it is closed but reported: it cannot be uploaded.
    ASSERT_EQ(1, clip.EventTrigger(S + 10, PANIC));
    file_unlink(clip.Path());
    EXPECT_EQ(-1, clip.Close());
    EXPECT_FALSE(root.exists(work(S + 10, ".event")));
    EXPECT_EQ(0, clip.Close());
    // No work folder: no clip, and the caller hears of it.
    TempRoot empty;
    CEventFile none;
    EXPECT_EQ(-1, none.EventTrigger(S, PANIC));
    EXPECT_EQ(0, none.IsEventMode());
}

// A clip whose last bytes or sync did not reach the card is not handed over: no final name (the
// uploader would send what a power cut may have lost), the work file removed, the caller told.
TEST(Zlx4Clip, ClipNotOnTheCardIsNotRenamed) {
    for (int skip : {0, 1}) {  // the flush of the clip's bytes, then its sync
        SCOPED_TRACE(skip);
        TempRoot root;
        root.mkdirs("/tmp/network/work");
        CEventFile clip;
        clip.Init(5, 5);
        ASSERT_EQ(1, clip.EventTrigger(S, PANIC));
        const std::string tevent = clip.Path();
        sim_fault_fail_writes_after("/tmp/network/work/", EIO, skip, -1);
        const int closed = clip.Close();
        sim_fault_disable();
        EXPECT_EQ(-1, closed);
        EXPECT_FALSE(root.exists(work(S, ".event")));
        EXPECT_FALSE(root.exists(tevent));
    }
}

// The recorder's 64-byte notice, decoded at its offsets and handed to the uploader; nothing
// when e-call notices are off.
TEST_F(Zlx4EventTest, NetEventNoticeToTheUploader) {
    start("NET_UPLOAD_NOTIFY_ECALL=1\r\n");
    unsigned char raw[64] = {};
    auto put = [&](int at, const void* v, int n) { memcpy(raw + at, v, n); };
    const uint32_t info = 0x80, type = 0x81, t = (uint32_t)S, ms = 250;
    const double lat = 3733.1234, lon = -12701.5;
    const int16_t speed = 57, gx = -120, gy = 30, gz = 1010;
    put(0, &info, 4), put(4, &type, 4), put(8, &t, 4), put(12, &ms, 4);
    raw[16] = 1;
    put(17, &lat, 8), put(25, &lon, 8), put(33, &speed, 2);
    put(56, &gx, 2), put(58, &gy, 2), put(60, &gz, 2);
    _net_event_notify_t notice;
    memcpy(&notice, raw, sizeof raw);
    app.OnNetEventNotify(&notice);
    ASSERT_EQ(1u, up.notices.size());
    EXPECT_EQ((std::vector<double>{(double)S, 250, 0x81, 1, lat, lon, 57, -120, 30, 1010}), up.notices[0]);

    app.Setting().NET_UPLOAD_NOTIFY_ECALL = 0;
    app.OnNetEventNotify(&notice);
    EXPECT_EQ(1u, up.notices.size());

    app.OnCmdSnapShot();
    EXPECT_EQ(1, up.snapshots);
}

}  // namespace
