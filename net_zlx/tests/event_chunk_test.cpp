// Event word handling and event chunk files: the file of a panic event byte for byte, the
// pre-event ring, extension, the 180-second cap and its restart, ignition off, card errors.
#include "event_chunk.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dr_log.h"
#include "file_utils.h"
#include "sim_fault.h"
#include "temp_root.h"

namespace {

constexpr long S = 1425686700;  // 2015-03-07 09:05:00 at UTC+9
constexpr unsigned long long REC_NORMAL = 0x80000000ULL;  // low word's top bit while recording
constexpr unsigned long long BASE = EVW_BOOTON_1MIN | EVW_ACC_ON | REC_NORMAL;

// The uploader, application and live-drive side as the handlers see it: every call recorded.
class FakeHost : public IEventChunkHost {
public:
    std::vector<std::string> calls;
    int gps_calls = 0;
    int last_gps_status = 0;
    double last_first = 0, last_second = 0;
    void add(const std::string& s) { calls.push_back(s); }
    int count(const std::string& s) const {
        int n = 0;
        for (auto& c : calls) n += c == s;
        return n;
    }
    int CurrentGps(int status, double first, double second) override {
        gps_calls++;
        last_gps_status = status;
        last_first = first;
        last_second = second;
        return 0;
    }
    int NetActivate(int on) override { return add("NetActivate " + std::to_string(on)), 0; }
    int APmodeOn(int on) override { return add("APmodeOn " + std::to_string(on)), 0; }
    int CallErrorReport(int code, int park) override {
        char b[40];
        snprintf(b, sizeof b, "CallErrorReport %x%s", code, park ? "" : " report only");
        return add(b), 0;
    }
    int CallIgnitionOn() override { return add("CallIgnitionOn"), 0; }
    int CallIgnitionOff() override { return add("CallIgnitionOff"), 0; }
    int IsEventTrigger(int) override { return 1; }
    int CallEventTrigger(int flags) override {
        char b[40];
        snprintf(b, sizeof b, "CallEventTrigger %x", (unsigned)flags);
        return add(b), 0;
    }
    int CallEventNotify(long time, long, int type, int, double, double, short speed, short, short, short) override {
        return add("CallEventNotify " + std::to_string(time) + " " + std::to_string(type) + " " +
                   std::to_string(speed)),
               0;
    }
    int BootOnScript() override { return add("BootOnScript"), 0; }
    int CheckOverwrite() override { return add("CheckOverwrite"), 0; }
    int OnDrv(const void* record, int interval) override {
        return add(record ? "OnDrv record" : "OnDrv " + std::to_string(interval)), 0;
    }
    void ClearDrvSignals() override { add("ClearDrvSignals"); }
    void SetDrvForcedBreak(long t) override { add("SetDrvForcedBreak " + std::to_string(t)); }
};

// A G-sensor block of `len` bytes at second t; its bytes tell blocks apart.
struct Block {
    st_FRAME_INFO_V4 rec;
    std::string data;
};
Block gs_block(long t, int tag = 0, int len = 6) {
    Block b;
    memset(&b.rec, 0, sizeof b.rec);
    b.rec.dwStructId = 0xE1EF00AA;
    b.rec.byVersion = 4;
    b.rec.byRecordType = 4;
    b.rec.dwPayloadLength = (uint32_t)len;
    b.rec.dwTime = (uint32_t)t;
    b.rec.sUtcOffset = 540;
    b.rec.byStreamKind = 4;
    st_GPS gps;
    memset(&gps, 0, sizeof gps);
    gps.byStatus = 1;
    gps.dLatitude = 3735.5;
    gps.dLongitude = 12700.25;
    gps.wSpeed = 42;
    memcpy(b.rec.gps, &gps, sizeof gps);
    b.data.resize((size_t)len);
    for (int i = 0; i < len; i++) b.data[(size_t)i] = (char)(t * 7 + tag * 13 + i);
    return b;
}
Block picture(long t, int channel = 0) {
    Block b;
    memset(&b.rec, 0, sizeof b.rec);
    b.rec.dwStructId = 0xE1EF00AA;
    b.rec.byVersion = 4;
    b.rec.byRecordType = 2;
    b.rec.dwPayloadLength = 5;
    b.rec.dwTime = (uint32_t)t;
    b.rec.byChannel = (uint8_t)channel;
    b.rec.wWidth = 320;
    b.rec.wHeight = 240;
    b.data = std::string("\xff\xd8") + (char)(t & 0xff) + "\xff\xd9";
    return b;
}

// Golden bytes, written from the file's tables.
struct ChunkBytes {
    std::string s;
    ChunkBytes& tag(const char* t) { return s.append(t, 4), *this; }
    ChunkBytes& u32(uint32_t v) {
        for (int i = 0; i < 4; i++) s += (char)(v >> (8 * i));
        return *this;
    }
    ChunkBytes& text(const std::string& t, size_t room) {
        std::string f = t.substr(0, room - 1);
        f.resize(room, '\0');
        return s.append(f), *this;
    }
    // A frame record as received, with the phase written at offset 42, then its payload.
    ChunkBytes& frame(const Block& b, int phase) {
        std::string r(reinterpret_cast<const char*>(&b.rec), 117);
        r[42] = (char)phase;
        r[43] = 0;
        return s.append(r).append(b.data), *this;
    }
    ChunkBytes& chunk(const char* t, const Block& b, int phase) { return tag(t).u32(117 + (uint32_t)b.data.size()).frame(b, phase); }
};

struct Chunk {
    std::string tag, payload;
};
std::vector<Chunk> chunks(const std::string& file) {
    std::vector<Chunk> out;
    size_t at = 0;
    while (at + 8 <= file.size()) {
        uint32_t len;
        memcpy(&len, file.data() + at + 4, 4);
        out.push_back({file.substr(at, 4), file.substr(at + 8, len)});
        at += 8 + len;
    }
    EXPECT_EQ(at, file.size());
    return out;
}
uint32_t head_field(const std::string& file, int offset) {
    uint32_t v = 0;
    memcpy(&v, file.data() + 8 + offset, 4);
    return v;
}
uint32_t chunk_time(const Chunk& c) {
    uint32_t v;
    memcpy(&v, c.payload.data() + 17, 4);
    return v;
}

class EventChunkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (tz) old_tz = tz;
        setenv("TZ", "JST-9", 1);
        tzset();
        setenv("VEHICLE_ID", "BUS-7", 1);
        setenv("DRIVER_ID", "DRV-1", 1);
        root.mkdirs("/tmp/network/work");
    }
    void TearDown() override {
        if (had_tz) setenv("TZ", old_tz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::unique_ptr<CEventChunk> make(int pre, int post, int flavour = EVCHUNK_PELINOR) {
        auto c = std::make_unique<CEventChunk>(&host, flavour);
        c->Init(pre, post);
        c->SetDriveActive(true);
        return c;
    }
    void gs(CEventChunk& c, long t, int tag = 0) {
        Block b = gs_block(t, tag);
        c.OnNewGSensor(&b.rec, &b.data[0]);
    }
    void pic(CEventChunk& c, long t) {
        Block b = picture(t);
        c.OnNewImage(&b.rec, &b.data[0]);
    }
    // One second as the recorder delivers it: the event word first, then the block.
    void second(CEventChunk& c, long t, unsigned long long extra = 0) {
        c.OnNewEvent(t, (long long)(BASE | extra));
        gs(c, t);
    }
    std::vector<std::string> work_files() const {
        std::vector<std::string> out;
        DIR* d = opendir(root.host("/tmp/network/work").c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

    TempRoot root;
    FakeHost host;
    bool had_tz = false;
    std::string old_tz;
};

TEST_F(EventChunkTest, PanicEventFileMatchesTheLayoutByteForByte) {
    auto c = make(2, 3);
    for (long t = S - 4; t < S; t++) {
        second(*c, t);
        pic(*c, t);
    }
    second(*c, S, EVW_PANIC_BTN);  // evaluated when the first word of S + 1 arrives
    for (long t = S + 1; t <= S + 3; t++) {
        second(*c, t);
        pic(*c, t);
    }
    EXPECT_TRUE(c->IsFileOpen());
    EXPECT_EQ(work_files(), std::vector<std::string>{"20150307_090500.tevent"});
    second(*c, S + 4);  // later than the last trigger + 3 s: the window ends
    EXPECT_FALSE(c->IsFileOpen());

    ChunkBytes want;
    want.tag("EVN2").u32(148);
    want.u32((uint32_t)S).u32(0).u32(5).u32(3).u32(7).u32(0).u32(4).text("BUS-7", 60).text("DRV-1", 60);
    want.chunk("GSE2", gs_block(S - 1), 1).chunk("GSE2", gs_block(S), 1).chunk("VPRE", picture(S - 1), 1);
    want.chunk("GSE2", gs_block(S + 1), 2).chunk("VEVT", picture(S + 1), 2);
    want.chunk("GSE2", gs_block(S + 2), 2);
    want.chunk("GSE2", gs_block(S + 3), 2).chunk("VPOS", picture(S + 3), 2);
    ASSERT_EQ(work_files(), std::vector<std::string>{"20150307_090500_P_.event"});
    const std::string got = root.read("/tmp/network/work/20150307_090500_P_.event");
    EXPECT_EQ(got.size(), want.s.size());
    EXPECT_TRUE(got == want.s);

    // The closed file's word starts the upload, even with the normal-recording bit set.
    EXPECT_EQ(host.count("OnDrv 0"), 1);
    EXPECT_EQ(host.count("CallEventTrigger 88000400"), 1);
    EXPECT_EQ(host.count("BootOnScript"), 1);
    EXPECT_EQ(host.count("CallIgnitionOn"), 1);
    EXPECT_EQ(host.count("CheckOverwrite"), 1);
    // The fix of the block: first real the longitude, second the latitude.
    EXPECT_EQ(host.last_gps_status, 1);
    EXPECT_EQ(host.last_first, 12700.25);
    EXPECT_EQ(host.last_second, 3735.5);
}

// A file of the same name not yet sent (the same local second seen again after the clock went
// back) stays: the new event takes the next free name.
TEST_F(EventChunkTest, SameNameTakesTheNextFreeName) {
    root.write("/tmp/network/work/20150307_090500_P_.event", "unsent");
    auto c = make(2, 3);
    second(*c, S - 1);
    second(*c, S, EVW_PANIC_BTN);
    for (long t = S + 1; t <= S + 4; t++) second(*c, t);
    EXPECT_FALSE(c->IsFileOpen());
    EXPECT_EQ(work_files(),
              (std::vector<std::string>{"20150307_090500_P_.event", "20150307_090500_P__1.event"}));
    EXPECT_EQ("unsent", root.read("/tmp/network/work/20150307_090500_P_.event"));
}

// Every name of the second taken (the stem and _1.._999): no file is replaced, the new event
// stays in its work file and the refusal is logged.
TEST_F(EventChunkTest, EveryNameOfTheSecondTakenRefusesTheNewFile) {
    const std::string stem = "/tmp/network/work/20150307_090500_P_";
    std::vector<std::string> taken{"20150307_090500_P_.event"};
    root.write(stem + ".event", "unsent 0");
    for (int n = 1; n <= 999; ++n) {
        root.write(stem + "_" + std::to_string(n) + ".event", "unsent " + std::to_string(n));
        taken.push_back("20150307_090500_P__" + std::to_string(n) + ".event");
    }
    CLogCapture log;
    auto c = make(2, 3);
    second(*c, S - 1);
    second(*c, S, EVW_PANIC_BTN);
    for (long t = S + 1; t <= S + 4; t++) second(*c, t);
    EXPECT_FALSE(c->IsFileOpen());
    taken.push_back("20150307_090500.tevent");
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(work_files(), taken);
    EXPECT_EQ("unsent 0", root.read(stem + ".event"));
    for (int n = 1; n <= 999; ++n) ASSERT_EQ("unsent " + std::to_string(n), root.read(stem + "_" + std::to_string(n) + ".event"));
    EXPECT_TRUE(log.Contains("no free name for " + stem + ".event")) << log.Text();
}

TEST_F(EventChunkTest, RingKeepsItsCapacityAndTheHeadCountsPreEventSeconds) {
    auto c = make(10, 10);
    ASSERT_EQ(c->GSensorCapacity(), 122);
    c->OnNewEvent(S - 1, (long long)BASE);
    for (int i = 0; i < 130; i++) {
        Block b = gs_block(S, i);
        c->OnNewGSensor(&b.rec, &b.data[0]);
    }
    c->OnNewEvent(S, (long long)(BASE | EVW_GSENSOR));
    c->OnNewEvent(S + 1, (long long)BASE);  // opens the file of S
    c->Exit();
    auto files = work_files();
    ASSERT_EQ(files, std::vector<std::string>{"20150307_090500__E.event"});
    const std::string f = root.read("/tmp/network/work/" + files[0]);
    EXPECT_EQ(head_field(f, 20), 11u);  // (122 + 5) / 11
    EXPECT_EQ(head_field(f, 8), 122u);
    auto ch = chunks(f);
    ASSERT_EQ(ch.size(), 123u);
    // The oldest eight blocks were overwritten; the first kept is block 8.
    Block first = gs_block(S, 8);
    EXPECT_EQ(ch[1].payload.substr(117), first.data);
    EXPECT_EQ(ch[1].payload[42], 1);
}

// The recorder's power-off decision comes with no time, and the shutdown sends no later word: it
// closes the open second at once, and that second's shock has its file, named by its second.
TEST_F(EventChunkTest, APowerOffReportWithNoTimeClosesTheOpenSecond) {
    auto c = make(2, 10);
    second(*c, S - 1);
    second(*c, S, EVW_GSENSOR);
    c->OnNewEvent(0, (long long)(BASE | 0x2000 * EVW_HIGH));
    EXPECT_TRUE(c->IsFileOpen());
    c->Exit();
    EXPECT_EQ(work_files(), std::vector<std::string>{"20150307_090500__E.event"});
}

TEST_F(EventChunkTest, SecondTriggerExtendsTheOneFile) {
    CLogCapture log;
    auto c = make(2, 10);
    second(*c, S - 1);
    second(*c, S, EVW_PANIC_BTN);
    for (long t = S + 1; t < S + 5; t++) second(*c, t);
    second(*c, S + 5, EVW_GSENSOR);
    for (long t = S + 6; t <= S + 15; t++) second(*c, t);
    EXPECT_TRUE(c->IsFileOpen());  // until a block later than S + 5 + 10
    second(*c, S + 16);
    EXPECT_FALSE(c->IsFileOpen());
    EXPECT_TRUE(log.Contains("extend event dur 15 sec"));
    auto files = work_files();
    ASSERT_EQ(files, std::vector<std::string>{"20150307_090500_PE.event"});
    const std::string f = root.read("/tmp/network/work/" + files[0]);
    auto ch = chunks(f);
    EXPECT_EQ(chunk_time(ch.back()), (uint32_t)(S + 15));
    EXPECT_EQ(head_field(f, 24), 16u);
    EXPECT_EQ(head_field(f, 8), (uint32_t)(ch.size() - 1));
}

TEST_F(EventChunkTest, WindowCapRestartsAtOnceAndKeepsTheLastTrigger) {
    CLogCapture log;
    auto c = make(2, 10);
    second(*c, S - 1);
    // A trigger every 3 s for more than three minutes.
    long t = S;
    for (; c->IsFileOpen() || t == S || t <= S + 199; t++) second(*c, t, (t - S) % 3 == 0 && t <= S + 198 ? EVW_PANIC_BTN : 0);
    // The first file: window start S - 1, so it ends with the block of S + 179.
    EXPECT_TRUE(log.Contains("restart event file, dur 9 sec"));  // kept L = S + 177, new S = S + 178
    auto files = work_files();
    ASSERT_EQ(files, (std::vector<std::string>{"20150307_090500_P_.event", "20150307_090758_P_.event"}));
    const std::string a = root.read("/tmp/network/work/" + files[0]);
    const std::string b = root.read("/tmp/network/work/" + files[1]);
    EXPECT_EQ(head_field(a, 24), 179u);
    EXPECT_EQ(chunk_time(chunks(a).back()), (uint32_t)(S + 178));
    // The second file begins with the block that crossed the cap, then runs to the last trigger
    // (S + 198) + 10 s.
    auto cb = chunks(b);
    EXPECT_EQ(head_field(b, 0), (uint32_t)(S + 178));
    EXPECT_EQ(chunk_time(cb[1]), (uint32_t)(S + 179));
    EXPECT_EQ(cb[1].payload[42], 2);
    EXPECT_EQ(chunk_time(cb.back()), (uint32_t)(S + 208));
    EXPECT_EQ(head_field(b, 8), 30u);
    EXPECT_EQ(t, S + 210);
}

TEST_F(EventChunkTest, IgnitionOffClosesTheFile) {
    for (int flavour : {EVCHUNK_PELINOR, EVCHUNK_VELMOR}) {
        SCOPED_TRACE(flavour);
        host.calls.clear();
        auto c = make(2, 10, flavour);
        second(*c, S - 1);
        second(*c, S, EVW_PANIC_BTN);
        second(*c, S + 1);
        second(*c, S + 2);
        ASSERT_TRUE(c->IsFileOpen());
        c->OnNewEvent(S + 3, (long long)(EVW_BOOTON_1MIN | REC_NORMAL));  // ACC lost in S + 3
        c->OnNewEvent(S + 4, (long long)(EVW_BOOTON_1MIN | REC_NORMAL));
        EXPECT_FALSE(c->IsFileOpen());
        EXPECT_FALSE(c->IsDriveActive());
        EXPECT_EQ(host.count("CallIgnitionOff"), 1);
        EXPECT_EQ(host.count("OnDrv 0"), 1);
        const int gps = host.gps_calls;
        gs(*c, S + 4);
        EXPECT_EQ(host.gps_calls, gps);  // blocks are ignored until ignition on
        auto files = work_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0], "20150307_090500_P_.event");
        const std::string f = root.read("/tmp/network/work/" + files[0]);
        if (flavour == EVCHUNK_VELMOR) EXPECT_EQ(f.size(), 156u);  // the head chunk only
        else EXPECT_EQ(chunks(f).size(), 5u);                      // head, S - 1 .. S + 2
        remove(root.host("/tmp/network/work/" + files[0]).c_str());
    }
}

// The work folder on the card through the link the start-up makes, one clip closed, then a power
// cut with whatever the kernel had not written back: the clip is whole under its final name.
TEST_F(EventChunkTest, ClosedClipSurvivesAPowerCut) {
    file_remove_tree(root.host("/tmp/network").c_str());
    root.mkdirs("/mnt/mmc0/tmp/work");
    for (uint32_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(0, file_relink("../mnt/mmc0/tmp", "/tmp/network"));
        sim_fault_reset();                    // the folder and the link are on the card
        sim_fault_arm_power_cut(1000, seed);  // never reached: it chooses what the cut keeps
        auto c = make(2, 3);
        second(*c, S - 1);
        second(*c, S, EVW_PANIC_BTN);
        for (long t = S + 1; t <= S + 4; t++) second(*c, t);
        ASSERT_FALSE(c->IsFileOpen());
        const std::string name = "/mnt/mmc0/tmp/work/20150307_090500_P_.event";
        const std::string before = root.read(name);
        EXPECT_FALSE(before.empty());
        sim_fault_apply_power_cut();
        sim_fault_disable();
        const std::string after = root.read(name);
        EXPECT_EQ(after.size(), before.size());
        EXPECT_TRUE(after == before);
        const std::vector<Chunk> got = chunks(after);
        EXPECT_TRUE(!got.empty() && got[0].tag == "EVN2") << "headless";
        remove(root.host(name).c_str());
    }
}

// A clip whose bytes or sync did not reach the card is never handed over under its final name:
// the work file goes and the failure is logged.
TEST_F(EventChunkTest, ClipNotOnTheCardIsNotRenamed) {
    struct Row {
        const char* what;
        int skip;          // writes and syncs of the folder let through
        const char* op;    // the call refused
    } rows[] = {{"write", 0, "write"}, {"sync", 2, "sync"}};  // the body's flush and the head's, then the sync
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CLogCapture log;
        const std::string refusals = root.host("/refusals.txt");
        remove(refusals.c_str());
        auto c = make(2, 3);
        second(*c, S - 1);
        second(*c, S, EVW_PANIC_BTN);
        second(*c, S + 1);
        ASSERT_TRUE(c->IsFileOpen());
        sim_fault_fail_writes_after("/tmp/network/work/", EIO, r.skip, -1);
        sim_fault_log_refusals("/tmp/network/work/", refusals.c_str());
        for (long t = S + 2; t <= S + 4; t++) second(*c, t);
        EXPECT_FALSE(c->IsFileOpen());
        const std::string refused = root.read("/refusals.txt");
        sim_fault_disable();
        EXPECT_NE(refused.find(std::string(" ") + r.op + " EIO /tmp/network/work/20150307_090500.tevent"),
                  std::string::npos)
            << refused;
        EXPECT_EQ(work_files(), std::vector<std::string>{});
        EXPECT_TRUE(log.Contains("event file /tmp/network/work/20150307_090500.tevent write fail")) << log.Text();
        // Nothing announced for a clip not kept: no batch cut early, no upload pass.
        for (const std::string& call : host.calls) {
            EXPECT_NE(0u, call.rfind("CallEventTrigger", 0)) << call;
            EXPECT_NE("OnDrv 0", call);
        }
    }
}

// The clock set back (60 s, an hour) with the ignition lost at once: the words of the new time
// are evaluated at once, not only once the clock has passed the old second again; an off and on
// inside what used to be the blind window are both seen.
TEST_F(EventChunkTest, ClockStepBackDoesNotBlindTheEventSeconds) {
    for (long back : {60L, 3600L}) {
        SCOPED_TRACE(back);
        host.calls.clear();
        auto c = make(2, 10);
        second(*c, S - 1);
        second(*c, S);
        second(*c, S + 1);
        host.calls.clear();
        const long t = S + 2 - back;
        c->OnNewEvent(t, (long long)(EVW_BOOTON_1MIN | REC_NORMAL));  // ACC lost
        c->OnNewEvent(t + 1, (long long)(EVW_BOOTON_1MIN | REC_NORMAL));
        EXPECT_EQ(host.count("CallIgnitionOff"), 1);
        c->OnNewEvent(t + 2, (long long)BASE);
        c->OnNewEvent(t + 3, (long long)BASE);
        EXPECT_EQ(host.count("CallIgnitionOn"), 1);
    }
}

TEST_F(EventChunkTest, CardErrorInTheSameSecondAsIgnitionLossIsTheOnlyReport) {
    struct {
        unsigned long long fresh;
        const char* report;
    } cases[] = {
        {0x00100000, "CallErrorReport 300000"}, {0x01000000 | 0x00800000, "CallErrorReport c00000"},
        {0x02000000 | 0x01000000, "CallErrorReport 6000000"}, {0x01000000, "CallErrorReport 1000000"},
    };
    for (auto& k : cases) {
        for (int flavour : {EVCHUNK_PELINOR, EVCHUNK_ZLX}) {
            host.calls.clear();
            auto c = make(2, 10, flavour);
            c->OnNewEvent(S, (long long)BASE);
            c->OnNewEvent(S + 1, (long long)BASE);
            c->OnNewEvent(S + 2, (long long)(EVW_BOOTON_1MIN | k.fresh));  // no ACC in S + 2
            c->OnNewEvent(S + 3, (long long)(EVW_BOOTON_1MIN | k.fresh));
            EXPECT_EQ(host.count(k.report), 1) << k.report;
            EXPECT_EQ(host.count("CallIgnitionOff"), 0);
            EXPECT_TRUE(c->IsDriveActive());
            EXPECT_EQ(c->IsCardNotAvailable(), flavour == EVCHUNK_ZLX);
        }
    }
}

// Only a fault of the card the network work is on (its slot, or no card at all) parks the uploads
// and, in the ZLX flavour, stops the live data; a fault of the other slot's card is only
// reported. Any fresh bit of the work card parks, whichever kind is reported.
TEST_F(EventChunkTest, OnlyAFaultOfTheWorkCardParks) {
    struct {
        int work;
        unsigned long long fresh;
        const char* report;
    } cases[] = {
        {1, 0x00100000, "CallErrorReport 300000 report only"},
        {1, 0x00400000, "CallErrorReport c00000 report only"},
        {1, 0x02000000, "CallErrorReport 6000000 report only"},
        {1, 0x00200000, "CallErrorReport 300000"},
        {1, 0x00800000, "CallErrorReport c00000"},
        {1, 0x04000000, "CallErrorReport 6000000"},
        {1, 0x01000000, "CallErrorReport 1000000"},
        {1, 0x00100000 | 0x00800000, "CallErrorReport 300000"},
        {0, 0x02000000, "CallErrorReport 6000000"},
        {0, 0x04000000 | 0x00800000, "CallErrorReport c00000 report only"},
        {-1, 0x04000000, "CallErrorReport 6000000"},
    };
    for (auto& k : cases) {
        for (int flavour : {EVCHUNK_PELINOR, EVCHUNK_ZLX}) {
            SCOPED_TRACE(std::string(k.report) + " work " + std::to_string(k.work));
            host.calls.clear();
            auto c = make(2, 10, flavour);
            c->SetWorkCard(k.work);
            c->OnNewEvent(S, (long long)(BASE | k.fresh));
            c->OnNewEvent(S + 1, (long long)(BASE | k.fresh));
            c->OnNewEvent(S + 2, (long long)BASE);
            EXPECT_EQ(1, host.count(k.report));
            const bool parks = strstr(k.report, "report only") == nullptr;
            EXPECT_EQ(flavour == EVCHUNK_ZLX && parks, c->IsCardNotAvailable());
        }
    }
}

TEST_F(EventChunkTest, NothingIsEvaluatedBeforeTheBootPhase) {
    CLogCapture log;
    auto c = make(2, 10);
    c->OnNewEvent(S, (long long)(EVW_ACC_ON | EVW_PANIC_BTN));
    c->OnNewEvent(S + 1, (long long)EVW_ACC_ON);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(c->OnEvent(S, 0, 0), -1);
    EXPECT_TRUE(log.Contains("unexpected"));
    c->OnNewEvent(S + 2, (long long)BASE);
    c->OnNewEvent(S + 3, (long long)(BASE | EVW_3G_OFF | EVW_APMODE_ON));
    c->OnNewEvent(S + 4, (long long)BASE);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"BootOnScript", "NetActivate 1", "NetActivate 0", "APmodeOn 1",
                                                    "ClearDrvSignals", "CallIgnitionOn", "NetActivate 1",
                                                    "APmodeOn 0"}));
}

TEST_F(EventChunkTest, BreakTimeEndsTheFileWithoutTrigger) {
    auto c = make(2, 10);
    second(*c, S - 1);
    second(*c, S, EVW_PANIC_BTN);
    second(*c, S + 1);
    c->OnChangedConfig(S + 2);
    EXPECT_EQ(host.count("SetDrvForcedBreak " + std::to_string(S + 2)), 1);
    second(*c, S + 2);
    EXPECT_FALSE(c->IsFileOpen());
    EXPECT_EQ(host.count("CallEventTrigger 88000400"), 0);
    auto files = work_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(chunk_time(chunks(root.read("/tmp/network/work/" + files[0])).back()), (uint32_t)(S + 1));
}

TEST_F(EventChunkTest, PicturesAndBlocksOfTheWrongShape) {
    CLogCapture log;
    auto c = make(2, 10);
    EXPECT_EQ(c->OnNewImage(nullptr, nullptr), -1);
    Block p = picture(S);
    p.rec.dwStructId = 0xE5EF00AA;
    EXPECT_EQ(c->OnNewImage(&p.rec, &p.data[0]), -1);
    EXPECT_TRUE(log.Contains("invalid identifer e5ef00aa"));
    auto zlx = make(2, 10, EVCHUNK_ZLX);
    EXPECT_EQ(zlx->OnNewImage(nullptr, nullptr), 0);

    // A block longer than a ring slot is kept cut to the slot, its record saying so.
    second(*c, S - 1);
    Block big = gs_block(S, 0, 300);
    c->OnNewEvent(S, (long long)(BASE | EVW_PANIC_BTN));
    c->OnNewGSensor(&big.rec, &big.data[0]);
    c->OnNewEvent(S + 1, (long long)BASE);
    c->Exit();
    auto files = work_files();
    ASSERT_EQ(files.size(), 1u);
    auto ch = chunks(root.read("/tmp/network/work/" + files[0]));
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch[2].payload.size(), 117u + 128u);
    EXPECT_EQ(ch[2].payload.substr(117), big.data.substr(0, 128));
    uint32_t len;
    memcpy(&len, ch[2].payload.data() + 13, 4);
    EXPECT_EQ(len, 128u);
}

TEST_F(EventChunkTest, NotificationsAndRecorderClipsReachTheUploader) {
    auto c = make(2, 10);
    _net_event_notify_t n;
    memset(&n, 0, sizeof n);
    n.info = n.type = 0x440;
    n.time = (uint32_t)S;
    n.gps.wSpeed = 57;
    c->OnNetEventNotify(&n);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"CallEventNotify " + std::to_string(S) + " 1088 57",
                                                    "CheckOverwrite"}));
    host.calls.clear();
    _net_event_file_info_t info;
    memset(&info, 'x', sizeof info.name);  // a name without its NUL is read no further
    info.event_type = 0x40;
    info.event_time = (uint32_t)S;
    c->OnNetEventFile(&info);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"OnDrv 0", "CallEventTrigger 40"}));
}

}  // namespace
