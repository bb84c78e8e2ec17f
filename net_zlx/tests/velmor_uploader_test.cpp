// The insurer edition's uploader, stepped once a second on a fake clock against the fleet test
// server, with a scripted link whose error bits the test sets.
#include "velmor_uploader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dr_log.h"
#include "fake_uploader.h"
#include "firmware_fetch.h"
#include "fleet_server_helper.h"
#include "temp_root.h"

namespace {
using nlohmann::json;

constexpr time_t kVelmorT0 = 1700000000;
constexpr uint32_t kShock = 0x40, kECall = 0x80, kBCall = 0x400;

// An initialize answer with sane limits (retry interval 3 s, health interval 600 s) and the
// commands given.
json velmor_init_answer(std::vector<int> codes, int retry_count = 3) {
    json cmds = json::array();
    for (int c : codes) cmds.push_back({{"code", c}});
    json timing = {{"interval", 1}, {"event", 1}, {"manual_rec", 1}, {"system_off", 0}, {"system_error", 1}};
    json config = {{"timing", timing},        {"interval", 15},
                   {"drv_interval", 2},       {"image_count", 1},
                   {"network_timeout", 60},   {"retry_count", retry_count},
                   {"health_interval", 3},    {"health_retry_interval", 600},
                   {"unit_transfer_size", 0}, {"max_transfer_size", 100}};
    return {{"initialize", {{"config", config}, {"commands", cmds}}}};
}

json local_datetime(time_t t, int msec = -1) {
    struct tm tm;
    localtime_r(&t, &tm);
    json j = {{"year", tm.tm_year + 1900}, {"month", tm.tm_mon + 1}, {"day", tm.tm_mday},  {"hour", tm.tm_hour},
              {"minute", tm.tm_min},       {"second", tm.tm_sec},    {"dst", tm.tm_isdst > 0 ? 1 : 0},
              {"gmt_offset", tm.tm_gmtoff / 60}};
    if (msec >= 0) j["millisecond"] = msec;
    return j;
}

struct StatusLink : ScriptedLink {
    int status = 0;
    int GetStatus() override { return status; }
};

// Keeps every status word reported, in order.
struct StatusSink : LogSink {
    std::vector<unsigned long long> words;
    int OnCurrentStatus(unsigned long long s) override {
        words.push_back(s);
        return LogSink::OnCurrentStatus(s);
    }
};

struct Sent {
    time_t at;  // fake time of the step that sent it
    uint32_t type;
    json request;
};

struct VelmorTest : ::testing::Test {
    TempRoot root;
    FleetServer server{root};
    StatusLink link;
    StatusSink sink;
    CVelmorThread* up = nullptr;
    std::string url;
    time_t now = kVelmorT0;
    size_t seen = 0;
    std::vector<Sent> sent;  // the notifications, as the server got them

    void SetUp() override {
        setenv("PROT_CONTENT_TYPE", "application/zlx", 1);
        unsetenv("MODEL");
        ASSERT_TRUE(server.ready());
        root.mkdirs("/tmp/network/work");
        url = server.url();
        server.scenario({{"/api/initialize", {velmor_init_answer({10})}}});
        make();
    }
    void TearDown() override { up->Free(); }

    // A fresh uploader as the application configures it, with the alive series 60 s x 3; `made`:
    // one of a test's own kind, made with this fixture's sink and link.
    void make(CVelmorThread* made = nullptr) {
        if (up) up->Free();
        sink = StatusSink();
        link.status = 0;
        up = made ? made : new CVelmorThread(&sink, &link);
        up->SetPelinorUrl(url.c_str());
        up->SetConfigId("DRV", "DR-9", "CAR", "2.0");
        up->SetDefaultTiming(1, 1, 1, 0, 1);
        up->SetSystemInfo(0, 8, 0, 0, 0, 0, 0, 0, 0, 0, "1699990000", "v7");
        up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
        up->SetEcallConfig(60, 3);
        up->SetEngineOnTime(kVelmorT0 - 60);
        up->NetActivate(1);
        up->PlayStart();
        seen = server.requests().size();
        sent.clear();
    }
    // One step per second of fake time, noting each notification the server received.
    void tick(int seconds = 1) {
        for (int i = 0; i < seconds; ++i) {
            const int calls = count(IPC_LOG_NETWORK_ACTIVE);
            up->Step(now);
            ++now;
            if (count(IPC_LOG_NETWORK_ACTIVE) == calls) continue;  // nothing was sent
            const auto reqs = server.requests();
            for (; seen < reqs.size(); ++seen)
                if (reqs[seen]["path"] == "/api/notifyEvent2")
                    sent.push_back({now - 1, reqs[seen]["decoded"]["event_type"].get<uint32_t>(), reqs[seen]});
        }
    }
    void notify(uint32_t type, time_t t = kVelmorT0, int msec = 0) {
        up->CallEventNotify(t, msec, (int)type, 'A', 37.5, 127.25, 42, 10, -20, 980);
    }
    std::vector<uint32_t> types() const {
        std::vector<uint32_t> out;
        for (const Sent& s : sent) out.push_back(s.type);
        return out;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const json& r : server.requests()) out.push_back(r["path"]);
        return out;
    }
    int count(int code) const { return (int)std::count(sink.codes.begin(), sink.codes.end(), code); }
};

// After the initialize exchange the server gets the last drive time and then only
// notifications, in the richer form, e-calls ahead of earlier ordinary ones; work files are
// neither sent nor deleted.
TEST_F(VelmorTest, InitializeThenNotificationsOnly) {
    root.write("/tmp/network/work/20231114_220000.drv", "A");
    root.write("/tmp/network/work/20231114_220000.mdt", "M");
    tick();
    ASSERT_EQ((std::vector<std::string>{"/api/initialize", "/api/uploadLastDrvTime"}), paths());
    const json last = server.requests()[1]["decoded"];
    EXPECT_EQ(local_datetime(1699990000), last["last_drv_time"]);
    EXPECT_EQ("v7", last["setting_ini_version"]);
    EXPECT_EQ("DR-9", last["common"]["recorder_id"]);

    notify(kShock, kVelmorT0 + 1, 250);
    notify(kBCall, kVelmorT0 + 2, 0);
    notify(kECall, kVelmorT0 + 3, 999);
    tick(10);
    EXPECT_EQ((std::vector<uint32_t>{kECall, kShock, kBCall}), types());
    const json e = sent[0].request["decoded"];
    EXPECT_EQ(local_datetime(kVelmorT0 + 3, 999), e["event_time"]);
    EXPECT_EQ(42, e["gps_speed"]);
    EXPECT_EQ((json{{"x", 10}, {"y", -20}, {"z", 980}}), e["gsensor"]);
    EXPECT_EQ((json{{"status", 'A'}, {"latitude", 37.5}, {"longitude", 127.25}}), e["event_position"]);
    EXPECT_EQ(250, sent[1].request["decoded"]["event_time"]["millisecond"]);

    tick(30);
    EXPECT_EQ(5u, paths().size());
    EXPECT_TRUE(root.exists("/tmp/network/work/20231114_220000.drv"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20231114_220000.mdt"));
    EXPECT_EQ(ZLX_STATE_OFFLINE, up->GetState());
}

// Speed and continuous-driving bits are never sent: alone they change nothing, mixed with
// others they are taken out.
TEST_F(VelmorTest, TypeFilter) {
    tick();
    struct Case {
        uint32_t type, queued;
    } cases[] = {{0x100, 0},        {0x1000, 0},      {0x2000, 0},        {0x3100, 0},
                 {0x140, kShock},   {0x2080, kECall}, {kBCall, kBCall}};
    std::vector<uint32_t> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const size_t words = sink.words.size();
        const auto fast = std::count(link.calls.begin(), link.calls.end(), "FastRecover1");
        notify(c.type);
        if (!c.queued) {
            EXPECT_EQ(0, up->GetQueueCount());
            EXPECT_EQ(words, sink.words.size());
            EXPECT_EQ(fast, std::count(link.calls.begin(), link.calls.end(), "FastRecover1"));
            continue;
        }
        expected.push_back(c.queued);
        EXPECT_EQ(1, up->GetQueueCount());
        EXPECT_EQ(VELMOR_STATUS_NOTIFY_PENDING, sink.words.back() & VELMOR_STATUS_NOTIFY_PENDING);
        tick(3);
    }
    EXPECT_EQ(expected, types());
}

// A delivered e-call starts the alive series (type 1, the e-call's time, `count` sends,
// `interval` apart); a newer e-call restarts it; count 0 sends none.
TEST_F(VelmorTest, AliveSeriesAndRestart) {
    tick();
    notify(kECall, kVelmorT0 + 5);
    tick(100);
    ASSERT_EQ((std::vector<uint32_t>{kECall, 1}), types());
    EXPECT_GE(sent[1].at - sent[0].at, 60);
    EXPECT_LE(sent[1].at - sent[0].at, 61);

    notify(kECall, kVelmorT0 + 120, 500);  // the second e-call, mid-series
    tick(300);
    ASSERT_EQ((std::vector<uint32_t>{kECall, 1, kECall, 1, 1, 1}), types());
    for (size_t i = 3; i < sent.size(); ++i) {
        EXPECT_GE(sent[i].at - sent[i - 1].at, 60) << i;
        EXPECT_LE(sent[i].at - sent[i - 1].at, 61) << i;
        EXPECT_EQ(local_datetime(kVelmorT0 + 120, 500), sent[i].request["decoded"]["event_time"]);
        EXPECT_EQ(sent[2].request["decoded"]["gsensor"], sent[i].request["decoded"]["gsensor"]);
    }
    EXPECT_EQ(nullptr, up->GetAlive());

    // Other counts, and a b-call, which starts no series.
    struct Case {
        int count;
        uint32_t type;
        size_t alives;
    } cases[] = {{0, kECall, 0}, {1, kECall, 1}, {2, kECall, 2}, {3, kBCall, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        up->SetEcallConfig(30, c.count);
        sent.clear();
        notify(c.type, now);
        tick(200);
        ASSERT_EQ(1 + c.alives, sent.size());
        for (size_t i = 1; i < sent.size(); ++i) {
            EXPECT_EQ(1u, sent[i].type);
            EXPECT_LE(sent[i].at - sent[i - 1].at, 31);
        }
    }
}

// The access point of the Wi-Fi card holds the initialize, the queued notifications and a due
// alive back, one second at a time, and each goes out once it is off.
TEST_F(VelmorTest, AccessPointWait) {
    up->APmodeOn(1);
    for (int i = 0; i < 5; ++i) {
        tick();
        EXPECT_EQ(1, up->GetWait());
    }
    EXPECT_TRUE(paths().empty());
    EXPECT_EQ(0x3u, sink.words.back());  // initialize pending, held back
    up->APmodeOn(0);
    tick();
    ASSERT_EQ(2u, paths().size());

    up->APmodeOn(1);
    notify(kShock);
    for (int i = 0; i < 5; ++i) {
        tick();
        EXPECT_EQ(1, up->GetWait());
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(1, up->GetQueueCount());
    up->APmodeOn(0);
    tick(2);
    EXPECT_EQ((std::vector<uint32_t>{kShock}), types());

    up->SetEcallConfig(10, 1);
    notify(kECall);
    tick(3);
    ASSERT_EQ(2u, sent.size());
    up->APmodeOn(1);
    tick(30);
    EXPECT_EQ(2u, sent.size());
    EXPECT_NE(nullptr, up->GetAlive());
    EXPECT_EQ(0x5u, sink.words.back());  // the alive is due: notification pending
    up->APmodeOn(0);
    tick(2);
    EXPECT_EQ((std::vector<uint32_t>{kShock, kECall, 1}), types());
}

namespace {
std::atomic<long long> g_velmor_ms{0};
long long velmor_ms() {
    return g_velmor_ms.load();
}
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}
}  // namespace

// Ten minutes of each wait, a step a second (a step each 100 ms after the 406): the access point
// on before the initialize, with an e-call queued, with its alive due, and the stop after a 406
// are each logged when they begin, then about once a minute with their count, and once when they
// end, never at every step.
TEST_F(VelmorTest, LongWaitsAreLoggedAHandfulOfTimes) {
    CLogRepeat::SetClockForTest(velmor_ms);
    auto seconds = [&](int n) {
        for (int i = 0; i < n; ++i) {
            g_velmor_ms = (long long)now * 1000;
            tick();
        }
    };
    struct Wait {
        const char* what;
        const char* line;
        const char* closing;
    } waits[] = {
        {"before the initialize", "AP MODE is ON(1)", "AP MODE is OFF (ended after"},
        {"an e-call queued", "Wait EventNotify : AP MODE is ON(1)",
         "Wait EventNotify : AP MODE is OFF (ended after"},
        {"its alive due", "Wait EventNotify(Alive) : AP MODE is ON(1)",
         "Wait EventNotify(Alive) : AP MODE is OFF (ended after"},
    };
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.what);
        CLogCapture log;
        up->APmodeOn(1);
        if (&w == &waits[1]) notify(kECall);
        seconds(600);
        const size_t lines = occurrences(log.Text(), w.line);
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, 12u);
        up->APmodeOn(0);
        seconds(2);
        EXPECT_EQ(1u, occurrences(log.Text(), w.closing)) << log.Text().substr(0, 3000);
    }
    EXPECT_EQ((std::vector<uint32_t>{kECall, 1}), types());  // the e-call, then its alive

    CLogCapture log;
    server.scenario({{"*", {{{"status", 406}}}}});
    notify(kShock);
    seconds(3);
    ASSERT_TRUE(up->IsNetStop());
    for (int i = 0; i < 600; ++i) {
        g_velmor_ms += 100;
        up->Step(now);
    }
    const size_t lines = occurrences(log.Text(), "mNetStop(1)");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u);
    up->PlayStart();  // the next drive
    up->Step(now);
    EXPECT_EQ(1u, occurrences(log.Text(), "mNetStop(0) (ended after")) << log.Text().substr(0, 3000);
    CLogRepeat::SetClockForTest(nullptr);
}

// Every way a queued e-call or b-call can be lost tells the recorder (23, 24); ordinary
// notifications go without a report. A link error that does not stop delivery flushes nothing.
TEST_F(VelmorTest, LostCallsAreReported) {
    struct Case {
        const char* name;
        int link_status;     // link error bits from the second step on
        bool fail_init;      // the initialize fails into the health check (retry count 1)
        bool no_engine_on;   // no engine-on time: the initialize never starts
        bool fail_send;      // the first notification fails into the health check
        int steps_to_report; // steps after queueing until the reports come
    } cases[] = {
        {"no dongle", 0x04, false, false, false, 1},
        {"SIM error", 0x20, false, false, false, 1},
        {"registration rejected", 0x80, false, false, false, 1},
        {"health check", 0, true, false, false, 1},
        {"no engine-on time", 0, false, true, false, 3},  // the 4th step of the run
        {"send fails into the health check", 0, false, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        if (c.fail_init || c.fail_send) up->SetRetry(60, 1, 3, 600);
        if (c.no_engine_on) up->SetEngineOnTime(0);
        server.scenario({{"/api/initialize", {c.fail_init ? json{{"status", 500}} : velmor_init_answer({10}, c.fail_send ? 1 : 3)}},
                         {"/api/notifyEvent2", {c.fail_send ? json{{"status", 500}} : json::object()}}});
        tick();
        EXPECT_EQ(c.fail_init, up->InHealthCheck() != 0);
        up->SetEcallConfig(60, 1);
        notify(kShock, now);
        notify(kBCall, now);
        notify(kECall, now);
        link.status = c.link_status;
        for (int i = 1; i < c.steps_to_report; ++i) {
            tick();
            EXPECT_EQ(0, count(IPC_LOG_ECALL_FAIL)) << i;
        }
        tick();
        EXPECT_EQ(1, count(IPC_LOG_ECALL_FAIL));
        EXPECT_EQ(1, count(IPC_LOG_BCALL_FAIL));
        EXPECT_EQ(0, up->GetQueueCount());
        EXPECT_TRUE(sent.size() == (c.fail_send ? 1u : 0u)) << sent.size();
        if (!c.no_engine_on) {
            EXPECT_EQ(0u, up->GetStatus() & VELMOR_STATUS_NOTIFY_PENDING);
        }
    }

    // Link bits that are not errors of delivery (no phone number) flush nothing.
    make();
    server.scenario({{"/api/initialize", {velmor_init_answer({10})}}});
    tick();
    link.status = 0x40;
    notify(kECall, now);
    tick(2);
    EXPECT_EQ((std::vector<uint32_t>{kECall}), types());
    EXPECT_EQ(0, count(IPC_LOG_ECALL_FAIL));
}

// The program's stop gives up what is still queued: the e-call and the b-call are each reported
// once, the ordinary notice not at all.
TEST_F(VelmorTest, CallsQueuedAtTheStopAreReportedOnce) {
    notify(kECall, now);
    notify(kBCall, now);
    notify(kShock, now);
    up->Free();
    up = nullptr;
    EXPECT_EQ(1, count(IPC_LOG_ECALL_FAIL));
    EXPECT_EQ(1, count(IPC_LOG_BCALL_FAIL));
    make();
}

// A failed send below the retry count puts the item back; it goes out first at the next try,
// and only once.
TEST_F(VelmorTest, FailedSendIsRetriedFirst) {
    tick();
    server.scenario({{"/api/notifyEvent2", {{{"status", 500}}}}});
    notify(kShock, kVelmorT0 + 1);
    notify(kECall, kVelmorT0 + 2);
    tick();
    EXPECT_EQ(2, up->GetQueueCount());
    EXPECT_EQ(3, up->GetWait());
    server.scenario(json::object());
    tick(10);
    EXPECT_EQ((std::vector<uint32_t>{kECall, kECall, kShock}), types());
    EXPECT_EQ(0, count(IPC_LOG_ECALL_FAIL));
    EXPECT_EQ(1, count(IPC_LOG_NETWORK_FAIL));
}

// A server that refuses the alive notification (type 1) and takes every other: the answer is
// chosen as each notification goes out.
struct AliveRefused : CVelmorThread {
    AliveRefused(const FleetServer& s, INetAppNotify* notify, IUsbModem* modem)
        : CVelmorThread(notify, modem), server(s) {}
    int NotifyEvent(const event_notify_data& d) override {
        const json answer = d.type == VELMOR_TYPE_ALIVE ? json{{"status", 400}} : json::object();
        server.scenario({{"/api/initialize", {velmor_init_answer({10})}}, {"/api/notifyEvent2", {answer}}});
        return CVelmorThread::NotifyEvent(d);
    }
    const FleetServer& server;
};

// An alive the server refuses never holds the e-call queued behind it: the queue gets a step
// between the alive's tries, and the server's third refusal drops the alive, also when its tries
// span the end of a drive.
TEST_F(VelmorTest, AliveTheServerRefusesDoesNotHoldTheCalls) {
    make(new AliveRefused(server, &sink, &link));
    tick();  // initialize
    notify(kECall, now);
    tick(2);
    ASSERT_EQ((std::vector<uint32_t>{kECall}), types());
    for (int i = 0; i < 70 && sent.size() < 2; ++i) tick();
    ASSERT_EQ((std::vector<uint32_t>{kECall, 1}), types());  // the alive, refused
    notify(kECall, now, 500);                                // a second crash
    tick(10);
    EXPECT_EQ((std::vector<uint32_t>{kECall, 1, kECall}), types());
    EXPECT_EQ(0, count(IPC_LOG_ECALL_FAIL));
    EXPECT_FALSE(up->InHealthCheck());

    // The second e-call's alive, refused at every try: once before the drive ends, twice in the
    // next, then no more.
    sent.clear();
    for (int i = 0; i < 70 && sent.empty(); ++i) tick();
    ASSERT_EQ((std::vector<uint32_t>{1}), types());
    up->EngineOff();
    up->PlayStart();
    tick(700);  // the initialize, the two tries, and a health pause if one comes
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1}), types());
    EXPECT_EQ(nullptr, up->GetAlive());
    EXPECT_EQ(0, count(IPC_LOG_ECALL_FAIL));
}

// The status word: 0x2 while the initialize is pending, 0x4 from queueing until the queue has
// been seen empty; both go together at that report.
TEST_F(VelmorTest, StatusWordSeries) {
    EXPECT_EQ((std::vector<unsigned long long>{0x1}), sink.words);
    tick();  // initialize
    tick();  // queue empty: the word goes out, then 0x2 and 0x4 clear
    notify(kShock);
    tick();  // sent
    tick();  // empty again
    tick(2); // waiting
    tick();  // empty: the cleared word
    EXPECT_EQ((std::vector<unsigned long long>{0x1, 0x3, 0x3, 0x5, 0x5, 0x5, 0x1}), sink.words);
    EXPECT_EQ(1u, types().size());

    up->NetActivate(0);
    EXPECT_EQ(0x0u, sink.words.back());
}

// Doubles safe to call from both threads.
struct QuietLink : StatusLink {
    int OnStart() override { return 0; }
    int OnStop() override { return 0; }
    int NetworkReconnect() override { return 0; }
    int FastRecover(int) override { return 0; }
};
struct CountingSink : LogSink {
    std::atomic<int> reports{0};
    int OnSystemLog(int, int) override { return ++reports, 0; }
    int OnCurrentStatus(unsigned long long) override { return ++reports, 0; }
};

// A queue full of e-calls gives up a later one, never the first (the crash itself): the first
// and the newest stay.
TEST_F(VelmorTest, FullQueueOfECallsKeepsTheFirst) {
    std::unique_ptr<CEventNotifyQueue> q(up->CreateEventNotifyQueue());
    const int max = 128;
    for (int i = 0; i < max; ++i) {
        event_notify_data d{};
        d.time = (int32_t)(kVelmorT0 + i);
        d.type = kECall;
        q->AddTail(d);
    }
    ASSERT_EQ(max - 1, q->Count());
    std::vector<int32_t> times;
    while (CEventNotifyItem* item = q->Get()) {
        times.push_back(item->data.time);
        delete item;
    }
    EXPECT_EQ(kVelmorT0, times.front());
    EXPECT_EQ(kVelmorT0 + max - 1, times.back());
}

// A stop signal sets the cancel flag before the stop itself comes: meanwhile no call starts (a
// queued e-call is neither cut nor counted as failed at every step), and it goes once the flag
// is down again.
TEST_F(VelmorTest, AStopAskedStartsNoCallUntilItComes) {
    tick();  // initialize
    CLogCapture log;
    up->CancelFlag()->store(1);
    notify(kECall, now);
    const int active = count(IPC_LOG_NETWORK_ACTIVE);
    tick(100);
    EXPECT_EQ(active, count(IPC_LOG_NETWORK_ACTIVE));
    EXPECT_EQ(0, count(IPC_LOG_NETWORK_FAIL) + count(IPC_LOG_NETWORK_ERROR));
    EXPECT_EQ(0, count(IPC_LOG_ECALL_FAIL));
    EXPECT_EQ(1, up->GetQueueCount());
    EXPECT_TRUE(sent.empty());
    EXPECT_LE(log.Text().size(), 600u) << log.Text();
    up->CancelFlag()->store(0);
    tick(3);
    EXPECT_EQ((std::vector<uint32_t>{kECall}), types());
}

std::string velmor_md5(const std::string& s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(d), 16);
}

// A firmware offer of the insurer edition across a link outage: two tries without progress
// after the fleet server answered, then the link down and back with nothing answering. The
// answer heard before the outage says nothing of the link after it: no try counts until the
// fleet server answers again, so the offer and its partial are kept (a third would drop them).
TEST_F(VelmorTest, FirmwareOfferOutlivesALinkOutage) {
    const std::string image(20000, 'f'), partial(10000, 'f');
    root.write("/sim/image.bin", image);
    const std::string md5 = velmor_md5(image);
    char hex[33];
    firmware_md5_hex(reinterpret_cast<const unsigned char*>(md5.data()), hex);
    root.write("/tmp/network/fw.bin", partial);
    root.write(FIRMWARE_PARTIAL_ID_PATH, firmware_partial_identity("a.img", (long)image.size(), hex));
    server.scenario({{"/api/initialize", {velmor_init_answer({10})}},
                     {"/fw/a.img", {{{"image_file", root.host("/sim/image.bin")}, {"status", 404}}}}});
    auto gets = [&] {
        int n = 0;
        for (const json& r : server.requests())
            if (r["path"] == "/fw/a.img") n++;
        return n;
    };
    tick();  // initialize
    const std::string fw_url = url + "/fw/a.img";
    up->OfferFirmware(new pelinor_firmware{strdup("a.img"), (int)image.size(), 16,
                                           static_cast<char*>(memcpy(malloc(16), md5.data(), 16)),
                                           strdup(fw_url.c_str())});
    for (int i = 0; i < 30 && gets() < FIRMWARE_TRIES_WITHOUT_PROGRESS - 1; ++i) tick();
    ASSERT_EQ(FIRMWARE_TRIES_WITHOUT_PROGRESS - 1, gets());
    // The fleet server answers again before the next try (its probe).
    const size_t before = server.requests().size();
    for (int i = 0; i < 30 && server.requests().size() == before; ++i) tick();
    ASSERT_LT(before, server.requests().size());
    ASSERT_EQ(FIRMWARE_TRIES_WITHOUT_PROGRESS - 1, gets());

    link.connected = 0;
    tick(5);
    server.scenario({{"phase", "back"}, {"*", {{{"drop", true}}}}});
    link.connected = 1;
    tick(6);
    EXPECT_NE(nullptr, up->PendingFirmware()) << "an outage never drops the offer";
    EXPECT_EQ(partial, root.read("/tmp/network/fw.bin"));
    EXPECT_TRUE(root.exists(FIRMWARE_PARTIAL_ID_PATH));
}

// As the application runs it: a thread of its own, notifications from the caller's thread, and
// teardown while it runs (no engine-on time: the thread only waits).
TEST_F(VelmorTest, RunsOnItsOwnThread) {
    QuietLink quiet;
    CountingSink counting;
    for (int quick = 0; quick < 2; ++quick) {
        CVelmorThread* t = new CVelmorThread(&counting, &quiet);
        t->SetPelinorUrl(url.c_str());
        t->SetEcallConfig(60, 1);
        t->Execute();
        for (int i = 0; i < 20; ++i)
            t->CallEventNotify(kVelmorT0 + i, 0, (int)(i % 2 ? kECall : kShock), 0, 0, 0, 0, 0, 0, 0);
        if (quick) t->QuickTerminate();
        t->Free();  // a running thread is stopped first
    }
    EXPECT_GT(counting.reports.load(), 0);
    EXPECT_TRUE(paths().empty());
}

}  // namespace
