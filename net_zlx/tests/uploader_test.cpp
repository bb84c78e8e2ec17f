// The uploader's step machine, driven step by step on a fake clock against the fleet test
// server, with a scripted link in place of the USB link manager.
#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "fake_uploader.h"
#include "firmware_fetch.h"
#include "fleet_server_helper.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "test_peers.h"
#include "zlx_uploader.h"

namespace {
using nlohmann::json;

// Polls of 10 ms while waiting for another thread or the server: 30 s, a bound only a hang
// reaches (a slow host just takes longer).
constexpr int kUploadHangPolls = 3000;

constexpr time_t kT0 = 1700000000;

// A live drive work file holding only its head, with `vehicle` as its vehicle id.
std::string drive_file(const char* vehicle) {
    std::string head(143, '\0');
    const unsigned char id[4] = {0xAA, 0x00, 0xEF, 0xE6};
    head.replace(0, 4, reinterpret_cast<const char*>(id), 4);
    head[4] = 2;
    head.replace(14, strlen(vehicle), vehicle);
    head[134] = 1;
    return head;
}

// The smallest event chunk file that is an event: its "EVN2" head with the event second.
std::string event_file(uint32_t second = 1700000000) {
    std::string f = std::string("EVN2") + std::string(4 + 148, '\0');
    f[4] = static_cast<char>(148);
    for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<char>(second >> (8 * i));
    return f;
}

json init_answer(std::vector<int> codes = {}) {
    json cmds = json::array();
    for (int c : codes) cmds.push_back({{"code", c}});
    return {{"initialize", {{"config", json::object()}, {"commands", cmds}}}};
}

struct UploaderTest : ::testing::Test {
    TempRoot root;
    FleetServer server{root};
    ScriptedLink link;
    LogSink sink;
    CPelinorThread* up = nullptr;
    std::string url;
    time_t now = kT0;

    void SetUp() override {
        setenv("PROT_CONTENT_TYPE", "application/pelinor", 1);
        unsetenv("MODEL");
        ASSERT_TRUE(server.ready());
        root.mkdirs("/tmp/network/work");
        url = server.url();
        Make(&sink);
    }
    void TearDown() override { up->Free(); }
    // A fresh uploader in place of the one there, as the application configures it.
    void Make(INetAppNotify* notify) {
        if (up) up->Free();
        up = new CPelinorThread(notify, 0, &link);
        up->SetPelinorUrl(url.c_str());
        up->SetConfigId("DRV", "DR-1", "BUS", "1.0");
        up->SetDefaultTiming(1, 1, 1, 1, 1);
        up->SetSystemInfo(2, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
        up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
        up->SetEngineOnTime(kT0 - 60);
        up->PlayStart();
    }

    // One step at the current fake time, then the clock moves past the wait it set.
    int step() {
        const int ms = up->Step(now);
        now += std::max(1, up->GetWait());
        return ms;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const json& r : server.requests()) out.push_back(r["path"]);
        return out;
    }
    int count(int code) const { return (int)std::count(sink.codes.begin(), sink.codes.end(), code); }
};

// Initialize, then the offline list (empty here), the event files, idle; a trigger starts a new
// pass that sends the drive work files first, in name order, each deleted once accepted.
TEST_F(UploaderTest, PassOrderAndTriggers) {
    server.scenario({{"/api/initialize", {init_answer()}}});
    root.write("/tmp/network/work/20231114_220000.event", event_file());
    step();
    EXPECT_EQ(ZLX_STATE_OFFLINE, up->GetState());
    step();
    EXPECT_EQ(ZLX_STATE_EVENT, up->GetState());
    step();
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_220000.event"));
    step();
    EXPECT_EQ(ZLX_STATE_IDLE, up->GetState());
    EXPECT_EQ(10, step());  // idle: nothing to do
    EXPECT_EQ((std::vector<std::string>{"/api/initialize", "/api/uploadEvent"}), paths());

    root.write("/tmp/network/work/20231114_221500.drv", drive_file("B"));
    root.write("/tmp/network/work/20231114_220000.drv", drive_file("A"));
    root.write("/tmp/network/work/20231114_221500.event", event_file());
    up->CallEventTrigger(0x40);  // shock
    step();
    EXPECT_EQ(ZLX_STATE_DRIVE, up->GetState());
    for (int i = 0; i < 6 && up->GetState() != ZLX_STATE_IDLE; ++i) step();
    const auto p = paths();
    ASSERT_EQ(5u, p.size());
    EXPECT_EQ("/api/uploadDriveData", p[2]);
    EXPECT_EQ("/api/uploadDriveData", p[3]);
    EXPECT_EQ("/api/uploadEvent", p[4]);
    const auto reqs = server.requests();
    EXPECT_EQ("A", reqs[2]["decoded"]["common"]["vehicle_id"]) << reqs[2].dump();
    EXPECT_EQ(0, reqs[2]["decoded"]["last_file"]);
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_220000.drv"));
    EXPECT_EQ(5, count(IPC_LOG_NETWORK_ACTIVE));
    EXPECT_EQ(5, count(IPC_LOG_NETWORK_SUCCESS));
}

// A stop signal sets the cancel flag before the stop itself comes (the program's exit may take
// long on a stalled card): meanwhile no transfer starts, and the listed drive file is neither
// tried nor said to fail at every step; it stays, and goes once the flag is down again.
TEST_F(UploaderTest, AStopAskedStartsNoTransferUntilItComes) {
    server.scenario({{"/api/initialize", {init_answer()}}});
    for (int i = 0; i < 4 && up->GetState() != ZLX_STATE_IDLE; ++i) step();
    ASSERT_EQ(ZLX_STATE_IDLE, up->GetState());
    root.write("/tmp/network/work/20231114_220000.drv", drive_file("A"));
    up->CallEventTrigger(0x40);
    step();
    ASSERT_EQ(ZLX_STATE_DRIVE, up->GetState());
    CLogCapture log;
    up->CancelFlag()->store(1);
    for (int i = 0; i < 100; ++i) step();
    EXPECT_FALSE(log.Contains("Upload fail")) << log.Text();
    EXPECT_EQ((std::vector<std::string>{"/api/initialize"}), paths());
    EXPECT_TRUE(root.exists("/tmp/network/work/20231114_220000.drv"));
    up->CancelFlag()->store(0);
    for (int i = 0; i < 4 && up->GetState() != ZLX_STATE_IDLE; ++i) step();
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_220000.drv"));
}

// While a stop is asked (the cancel flag set, the stop itself not yet come) the worker's pass
// still sleeps its first wait slice before it comes back: one cut at once would run the step
// again at once, spinning until the stop comes. A sleep never ends early, so only the lower
// bound is checked.
TEST_F(UploaderTest, AStopAskedPassSleepsItsFirstSlice) {
    struct PassUploader : CPelinorThread {
        using CPelinorThread::CPelinorThread;
        using CPelinorThread::OnPlayStep;
    };
    PassUploader t(&sink, 0, &link);
    t.PlayStart();
    t.CancelFlag()->store(1);  // as the stop signal's handler sets it
    const auto t0 = std::chrono::steady_clock::now();
    t.OnPlayStep();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 90);
}

// The notice switches decide which triggers count.
TEST_F(UploaderTest, TriggerSwitches) {
    up->SetDefaultTiming(0, 0, 0, 0, 0);
    json answer = init_answer();
    answer["initialize"]["config"]["timing"] = json::object();  // the server turns every notice off
    server.scenario({{"/api/initialize", {answer}}});
    step();
    step();
    ASSERT_EQ(ZLX_STATE_IDLE, up->GetState());
    root.write("/tmp/network/work/20231114_220000.drv", "A");
    up->CallIntervalTrigger();    // interval notice off: "invalid state"
    up->CallEventTrigger(0x400);  // manual notice off
    up->CallEventTrigger(0x40);   // event notice off
    step();
    EXPECT_EQ(ZLX_STATE_IDLE, up->GetState());

    up->SetDefaultTiming(0, 0, 1, 0, 0);  // manual recording only
    up->CallEventTrigger(0x40);
    step();
    EXPECT_EQ(ZLX_STATE_IDLE, up->GetState());
    up->CallEventTrigger(0x400);
    step();
    EXPECT_EQ(ZLX_STATE_DRIVE, up->GetState());

    // The interval is offered only with the notice on, the network activated and no health mode.
    up->SetDefaultTiming(1, 0, 0, 0, 0);
    EXPECT_EQ(0, up->GetInterval());
    up->NetActivate(1);
    EXPECT_EQ(0x1u, sink.status);
    EXPECT_EQ(900, up->GetInterval());
    link.connected = 0;
    step();                           // the uploader sees the link down
    EXPECT_EQ(0, up->GetInterval());  // mid-pass and the link is down
}

// With retry count 3 the first two failures wait the retry interval, the third enters the health
// check, which waits the health interval; a health check that succeeds resumes the initialize.
TEST_F(UploaderTest, RetriesIntoHealthMode) {
    server.scenario({{"*", {{{"status", 500}}}}});
    up->Step(now);
    EXPECT_EQ(3, up->GetWait());
    EXPECT_EQ(1, count(IPC_LOG_NETWORK_FAIL));
    now += 2;
    EXPECT_EQ(100, up->Step(now));  // still waiting: nothing sent
    EXPECT_EQ(1u, paths().size());
    now += 1;
    up->Step(now);
    now += 3;
    up->Step(now);
    EXPECT_EQ(2, count(IPC_LOG_NETWORK_FAIL));
    EXPECT_EQ(1, count(IPC_LOG_NETWORK_ERROR));
    EXPECT_TRUE(up->InHealthCheck());
    EXPECT_EQ(600, up->GetWait());
    EXPECT_EQ(1, std::count(link.calls.begin(), link.calls.end(), "NetworkReconnect"));
    up->SetDefaultTiming(1, 1, 1, 1, 1);
    up->NetActivate(1);
    EXPECT_EQ(0, up->GetInterval());

    server.scenario({{"/api/healthCheck", {{{"status", 200}}}}, {"/api/initialize", {init_answer()}}});
    now += 599;
    up->Step(now);
    EXPECT_EQ(3u, paths().size());
    now += 1;
    up->Step(now);
    EXPECT_EQ("/api/healthCheck", paths().back());
    EXPECT_FALSE(up->InHealthCheck());
    now += 1;
    up->Step(now);
    EXPECT_EQ("/api/initialize", paths().back());
    EXPECT_EQ(ZLX_STATE_OFFLINE, up->GetState());
}

// A 406 from any call stops every further call of the run.
TEST_F(UploaderTest, RefusalStopsAllCalls) {
    server.scenario({{"*", {{{"status", 406}}}}});
    step();
    EXPECT_TRUE(up->IsNetStop());
    EXPECT_EQ(1, count(IPC_LOG_NETWORK_ERROR));
    up->CallErrorReport(0x400000, 1);
    up->CallEventTrigger(0x40);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(100, step());
    EXPECT_EQ(1u, paths().size());
}

// A fault of a card that holds no network work (refused at start in the other slot) is reported,
// and the uploads go on: the event clip queued after it is sent. A fault of the card holding the
// work parks the thread as before.
TEST_F(UploaderTest, ErrorOfAnotherCardIsReportedWithoutParking) {
    for (int park : {0, 1}) {
        SCOPED_TRACE(park);
        Make(&sink);
        server.scenario({{"/api/initialize", {init_answer()}}});
        const size_t before = server.requests().size();
        const int reports = count(IPC_LOG_SD_ERROR);
        up->CallErrorReport(0x6000000, park);
        step();
        ASSERT_EQ(before + 1, server.requests().size());
        EXPECT_EQ("/api/notifyError", server.requests().back()["path"]);
        EXPECT_EQ(2, server.requests().back()["decoded"]["error_kind"]);
        EXPECT_EQ(reports + 1, count(IPC_LOG_SD_ERROR));
        EXPECT_EQ(park, up->IsParked());
        root.write("/tmp/network/work/20231114_220000.event", event_file());
        up->CallEventTrigger(0x40);
        for (int i = 0; i < 6; ++i) step();
        const auto p = paths();
        const bool sent = std::count(p.begin() + (long)before, p.end(), "/api/uploadEvent") == 1;
        EXPECT_EQ(!park, sent);
        EXPECT_EQ(!park, !root.exists("/tmp/network/work/20231114_220000.event"));
        ::unlink(root.host("/tmp/network/work/20231114_220000.event").c_str());
    }
}

// A report of the other card's fault that the server keeps refusing never holds the uploads:
// the clip queued after it is sent within a few steps, the recorder hears of the fault once,
// and the report is given up after a few refusals instead of being sent at every other step.
TEST_F(UploaderTest, RefusedReportOfAnotherCardHoldsNothing) {
    server.scenario({{"/api/initialize", {init_answer()}}, {"/api/notifyError", {{{"status", 500}}}}});
    const int reports = count(IPC_LOG_SD_ERROR);
    up->CallErrorReport(0x6000000, 0);
    root.write("/tmp/network/work/20231114_220000.event", event_file());
    up->CallEventTrigger(0x40);
    for (int i = 0; i < 12 && root.exists("/tmp/network/work/20231114_220000.event"); ++i) step();
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_220000.event"));
    for (int i = 0; i < 12; ++i) step();
    const auto p = paths();
    EXPECT_EQ(1, std::count(p.begin(), p.end(), "/api/uploadEvent"));
    EXPECT_EQ(3, std::count(p.begin(), p.end(), "/api/notifyError"));
    EXPECT_EQ(reports + 1, count(IPC_LOG_SD_ERROR));
    EXPECT_FALSE(up->IsParked());
}

// The program's stop gives up the notices still queued: each e-call is reported to the recorder
// exactly once, with the thread never run (as after an engine-off pass, whose stop flushes
// nothing) or stopped from its loop (its stop flushes the queue), the link down in both.
TEST_F(UploaderTest, ECallQueuedAtTheStopIsReportedOnce) {
    link.connected = 0;
    for (bool running : {false, true}) {
        SCOPED_TRACE(running);
        Make(&sink);
        if (running) up->Execute();
        const int before = count(IPC_LOG_ECALL_FAIL);
        up->CallEventNotify(kT0, 0, NOTIFY_TYPE_ECALL, 1, 0, 0, 0, 0, 0, 0);
        up->CallEventNotify(kT0, 0, 0x40, 1, 0, 0, 0, 0, 0, 0);  // an ordinary notice: not reported
        up->Free();
        up = nullptr;
        EXPECT_EQ(before + 1, count(IPC_LOG_ECALL_FAIL));
    }
    link.connected = 1;
    Make(&sink);
}

// The card error word chooses the report kind; once a report started the thread is parked for
// the run, across ignition off and on, and only reports new codes.
TEST_F(UploaderTest, ErrorReportKindsAndParking) {
    struct Case {
        unsigned code;
        int kind;
    } cases[] = {{0x100000, 1},  {0x200000, 1},  {0x300000 | 0x1000000, 1},
                 {0x2000000, 2}, {0x4000000, 2}, {0x400000, 3},
                 {0x800000, 3},  {0x1000000, 4}};
    size_t sent = 0;
    for (const Case& c : cases) {
        CPelinorThread t(&sink, 0, &link);
        t.SetPelinorUrl(url.c_str());
        t.SetDefaultTiming(0, 0, 0, 0, 1);
        t.PlayStart();
        t.CallErrorReport((int)c.code, 1);
        t.Step(now);
        const auto reqs = server.requests();
        ASSERT_EQ(++sent, reqs.size()) << std::hex << c.code;
        EXPECT_EQ("/api/notifyError", reqs.back()["path"]);
        EXPECT_EQ(c.kind, reqs.back()["decoded"]["error_kind"]) << std::hex << c.code;
        EXPECT_TRUE(t.IsParked());
    }
    {
        CPelinorThread t(&sink, 0, &link);
        t.SetPelinorUrl(url.c_str());
        t.SetDefaultTiming(0, 0, 0, 0, 1);
        t.PlayStart();
        t.CallErrorReport(0x1, 1);  // no card bit: nothing to report
        t.Step(now);
        EXPECT_EQ(sent, server.requests().size());
        EXPECT_FALSE(t.IsParked());
    }

    // The fixture's thread: report, then nothing more, also after ignition off and on (the
    // system-off notice off, so the engine off itself sends nothing).
    up->SetDefaultTiming(1, 1, 1, 0, 1);
    const int reports = count(IPC_LOG_SD_ERROR);
    up->CallErrorReport(0x400000, 1);
    step();
    EXPECT_EQ(reports + 1, count(IPC_LOG_SD_ERROR));
    const size_t after_report = server.requests().size();
    root.write("/tmp/network/work/20231114_220000.drv", "A");
    up->CallEventTrigger(0x40);
    up->CallIntervalTrigger();
    for (int i = 0; i < 3; ++i) step();
    up->EngineOff();
    up->PlayStart();
    for (int i = 0; i < 3; ++i) step();
    EXPECT_EQ(after_report, server.requests().size());
    up->CallErrorReport(0x1000000, 1);
    step();
    EXPECT_EQ(after_report + 1, server.requests().size());
    EXPECT_EQ(4, server.requests().back()["decoded"]["error_kind"]);

    // With the system-error notice off a code is skipped, not sent.
    CPelinorThread quiet(&sink, 0, &link);
    quiet.SetPelinorUrl(url.c_str());
    quiet.SetDefaultTiming(1, 1, 1, 1, 0);
    quiet.PlayStart();
    quiet.CallErrorReport(0x400000, 1);
    quiet.Step(now);
    EXPECT_FALSE(quiet.IsParked());
    EXPECT_EQ(after_report + 1, server.requests().size());
}

// A notification whose send fails goes back to the head and is sent again, once, after one step
// of other work; the others follow in order.
TEST_F(UploaderTest, NotificationPutBackWithoutDuplicates) {
    server.scenario({{"/api/initialize", {init_answer({10})}},
                     {"/api/notifyEvent", {{{"status", 500}}, json::object()}}});
    step();  // initialize: notification switched on
    ASSERT_EQ(ZLX_STATE_OFFLINE, up->GetState());
    up->CallEventNotify(kT0, 0, 0x40, 'A', 37.5, 127.0, 60, 1, 2, 3);
    up->CallEventNotify(kT0 + 5, 0, 0x400, 'A', 37.5, 127.0, 0, 0, 0, 0);
    EXPECT_EQ(2, up->GetQueueCount());
    step();  // fails, put back
    EXPECT_EQ(2, up->GetQueueCount());
    step();  // the offline list's step
    EXPECT_EQ(2, up->GetQueueCount());
    EXPECT_EQ(ZLX_STATE_IDLE, up->GetState());
    step();
    EXPECT_EQ(1, up->GetQueueCount());
    step();
    EXPECT_EQ(0, up->GetQueueCount());
    std::vector<int> types;
    for (const json& r : server.requests())
        if (r["path"] == "/api/notifyEvent") types.push_back(r["decoded"]["event_type"]);
    EXPECT_EQ((std::vector<int>{0x40, 0x40, 0x400}), types);
    EXPECT_EQ(1, std::count(link.calls.begin(), link.calls.end(), "FastRecover1") - 1);

    // Without the switch queued notifications are dropped unsent.
    up->SetEventNotify(0);
    up->CallEventNotify(kT0 + 9, 0, 0x40, 'A', 0, 0, 0, 0, 0, 0);
    step();
    EXPECT_EQ(0, up->GetQueueCount());
}

// A notice the server refuses every time (while it takes the other work) never holds the uploads:
// a step of other work goes between its tries, and its third refusal drops it, with a log line.
// A notice the server never answers (the link fails), answers in trouble (503: it may take it
// later), asks to send later (429, 408) or takes nothing from us (401) is no refusal: it stays
// queued.
TEST_F(UploaderTest, NoticeTheServerRefusesDoesNotHoldTheUploads) {
    struct Row {
        const char* what;
        json answer;
        bool dropped;
        uint32_t type = 0x40;
    } rows[] = {{"refused", {{"status", 400}}, true},
                {"e-call refused (its loss reported once)", {{"status", 400}}, true, NOTIFY_TYPE_ECALL},
                {"e-call not answered", {{"drop", true}}, false, NOTIFY_TYPE_ECALL},
                {"no answer", {{"drop", true}}, false},
                {"server in trouble", {{"status", 503}}, false},
                {"too many calls", {{"status", 429}}, false},
                {"timed out", {{"status", 408}}, false},
                {"not authorised", {{"status", 401}}, false}};
    const std::string file = "/tmp/network/work/20231114_220000.drv";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Make(&sink);
        sink.codes.clear();
        CLogCapture log;
        server.scenario({{"phase", row.what},
                         {"/api/initialize", {init_answer({10})}},
                         {"/api/notifyEvent", {row.answer}}});
        const size_t before = server.requests().size();
        step();  // initialize: notification switched on
        step();  // the offline list done
        ASSERT_EQ(ZLX_STATE_IDLE, up->GetState());
        up->CallEventNotify(kT0, 0, (int)row.type, 'A', 37.5, 127.0, 60, 1, 2, 3);
        root.write(file, drive_file("A"));
        up->CallEventTrigger(0x40);
        for (int i = 0; i < 10; ++i) step();
        EXPECT_FALSE(root.exists(file)) << "the drive work file went between the notice's tries";
        size_t notices = 0;
        const auto reqs = server.requests();
        for (size_t i = before; i < reqs.size(); ++i)
            notices += reqs[i]["path"] == "/api/notifyEvent" ? 1 : 0;
        if (row.dropped) {
            EXPECT_EQ(3u, notices);
            EXPECT_EQ(0, up->GetQueueCount());
            EXPECT_FALSE(up->InHealthCheck());
            EXPECT_TRUE(log.Contains("refused 3 times by the server (400): dropped")) << log.Text();
            EXPECT_EQ(row.type == NOTIFY_TYPE_ECALL ? 1 : 0, count(IPC_LOG_ECALL_FAIL));
        } else {
            EXPECT_EQ(0, count(IPC_LOG_ECALL_FAIL));
            EXPECT_GE(notices, 3u);
            EXPECT_EQ(1, up->GetQueueCount());
            EXPECT_FALSE(log.Contains("dropped")) << log.Text();
        }
    }
}

// A call our own stop cuts (the flag asked as the call starts, its request built) is no failure
// of the link or the server: with two failures counted already (a third would enter the health
// check) the count, the health-check state and the reports stay as they were, and the work stays
// queued; with the flag cleared, as the next start clears it, the work goes out once.
enum CutWork { CUT_NOTICE, CUT_DRIVE, CUT_PROBE };
// Asks the stop once, at the "network active" report that comes right before a call.
struct StopAtCall : LogSink {
    std::atomic<int>* flag = nullptr;
    int OnSystemLog(int code, int arg) override {
        if (code == IPC_LOG_NETWORK_ACTIVE && flag) {
            flag->store(1);
            flag = nullptr;
        }
        return LogSink::OnSystemLog(code, arg);
    }
};
struct CallCutTest : UploaderTest, ::testing::WithParamInterface<CutWork> {
    StopAtCall stop_sink;
    void SetUp() override {
        UploaderTest::SetUp();
        Make(&stop_sink);
    }
    int failures() const {
        return (int)std::count_if(stop_sink.codes.begin(), stop_sink.codes.end(), [](int c) {
            return c == IPC_LOG_NETWORK_FAIL || c == IPC_LOG_NETWORK_ERROR;
        });
    }
    size_t sent(const char* path) const {
        size_t n = 0;
        for (const json& r : server.requests()) n += r["path"] == path ? 1 : 0;
        return n;
    }
};

TEST_P(CallCutTest, StopCutIsNoFailureAndTheWorkStaysQueued) {
    const CutWork work = GetParam();
    const std::string file = "/tmp/network/work/20231114_220000.drv";
    const char* path = work == CUT_NOTICE  ? "/api/notifyEvent"
                       : work == CUT_DRIVE ? "/api/uploadDriveData"
                                           : "/api/healthCheck";
    const json failed = {{"status", 500}};
    if (work == CUT_PROBE)
        server.scenario({{"/api/initialize", {failed}}, {path, {failed, failed, json::object()}}});
    else
        server.scenario({{"/api/initialize", {init_answer({10})}}, {path, {failed, failed, json::object()}}});
    if (work == CUT_PROBE) {
        for (int i = 0; i < 3; ++i) step();  // three failed initialize calls
        ASSERT_TRUE(up->InHealthCheck());
    } else {
        step();  // initialize
        step();  // the offline list done
        ASSERT_EQ(ZLX_STATE_IDLE, up->GetState());
        if (work == CUT_NOTICE) {
            up->CallEventNotify(kT0, 0, 0x40, 'A', 37.5, 127.0, 60, 1, 2, 3);
        } else {
            root.write(file, drive_file("A"));
            up->CallEventTrigger(0x40);
            step();
            ASSERT_EQ(ZLX_STATE_DRIVE, up->GetState());
        }
    }
    for (int i = 0; i < 2; ++i) {
        step();  // two failed calls
        // A failed notice owes one step of other work before it goes again.
        if (work == CUT_NOTICE) step();
    }
    ASSERT_EQ(2, up->GetFailureCount());
    ASSERT_EQ(2u, sent(path));
    const int reported = failures();
    const long reconnects = std::count(link.calls.begin(), link.calls.end(), "NetworkReconnect");
    const int health_check = up->InHealthCheck();

    stop_sink.flag = up->CancelFlag();
    step();
    ASSERT_EQ(1, up->CancelFlag()->load());
    EXPECT_EQ(2, up->GetFailureCount());
    EXPECT_EQ(health_check, up->InHealthCheck());
    EXPECT_EQ(reported, failures());
    EXPECT_EQ(reconnects, std::count(link.calls.begin(), link.calls.end(), "NetworkReconnect"));
    if (work == CUT_NOTICE) {
        EXPECT_EQ(1, up->GetQueueCount());
    } else if (work == CUT_DRIVE) {
        EXPECT_TRUE(root.exists(file));
    }

    up->CancelFlag()->store(0);
    step();
    EXPECT_EQ(3u, sent(path));
    EXPECT_EQ(0, up->GetFailureCount());
    EXPECT_FALSE(up->InHealthCheck());
    if (work == CUT_NOTICE) {
        EXPECT_EQ(0, up->GetQueueCount());
    } else if (work == CUT_DRIVE) {
        EXPECT_FALSE(root.exists(file));
    }
    for (int i = 0; i < 3; ++i) step();
    EXPECT_EQ(3u, sent(path));
}

INSTANTIATE_TEST_SUITE_P(Rows, CallCutTest, ::testing::Values(CUT_NOTICE, CUT_DRIVE, CUT_PROBE),
                         [](const ::testing::TestParamInfo<CutWork>& i) {
                             return std::string(i.param == CUT_NOTICE  ? "Notice"
                                                : i.param == CUT_DRIVE ? "DriveFile"
                                                                       : "Probe");
                         });

// Engine off sends what is left only with power type 2, the system-off notice on, the link up
// and no quick terminate: drive work files as the last file, then the event files.
TEST_F(UploaderTest, EngineOffUploads) {
    struct Case {
        const char* name;
        int power, system_off, connected, quick;
        bool sends;
    } cases[] = {{"all allowed", 2, 1, 1, 0, true},
                 {"other power type", 0, 1, 1, 0, false},
                 {"notice off", 2, 0, 1, 0, false},
                 {"link down", 2, 1, 0, 0, false},
                 {"quick terminate", 2, 1, 1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.requests().size();
        root.write("/tmp/network/work/20231114_220000.drv", drive_file("A"));
        root.write("/tmp/network/work/20231114_220000.event", event_file());
        CPelinorThread t(&sink, 0, &link);
        t.SetPelinorUrl(url.c_str());
        t.SetDefaultTiming(0, 0, 0, c.system_off, 0);
        t.SetSystemInfo(c.power, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
        t.PlayStart();
        link.connected = c.connected;
        if (c.quick) t.QuickTerminate();
        t.EngineOff();
        const auto reqs = server.requests();
        if (c.sends) {
            ASSERT_EQ(before + 2, reqs.size());
            EXPECT_EQ("/api/uploadDriveData", reqs[before]["path"]);
            EXPECT_EQ(1, reqs[before]["decoded"]["last_file"]);
            EXPECT_EQ("/api/uploadEvent", reqs[before + 1]["path"]);
            EXPECT_FALSE(root.exists("/tmp/network/work/20231114_220000.drv"));
        } else {
            EXPECT_EQ(before, reqs.size());
            EXPECT_TRUE(root.exists("/tmp/network/work/20231114_220000.drv"));
        }
        EXPECT_EQ("OnStop", link.calls.back());
        link.connected = 1;
    }
}

// A wall clock set an hour forward at every reading (a time fix at each), the monotonic clock
// standing; installed for the link and the uploaders while it lives.
class JumpingWallClock : public ILinkClock {
public:
    JumpingWallClock() { link_set_clock(this); }
    ~JumpingWallClock() override { link_set_clock(nullptr); }
    time_t Now() override { return wall += 3600; }
    time_t Monotonic() override { return 1000; }
    void SleepMs(int) override {}
    time_t wall = 1700000000;
};

// The engine-off pass's deadline is elapsed time: the wall clock set forward while the pass runs
// does not end it early, and everything left goes.
TEST_F(UploaderTest, EngineOffDeadlineIgnoresTheWallClock) {
    root.write("/tmp/network/work/20231114_220000.drv", drive_file("A"));
    root.write("/tmp/network/work/20231114_220000.event", event_file());
    CPelinorThread t(&sink, 0, &link);
    t.SetPelinorUrl(url.c_str());
    t.SetDefaultTiming(0, 0, 0, 1, 0);
    t.SetSystemInfo(2, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
    t.PlayStart();
    {
        JumpingWallClock clock;
        t.EngineOff();
    }
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_220000.drv"));
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_220000.event"));
}

// Without an engine-on time the initialize waits; settings are refused while the thread runs;
// a quick terminate of the running thread sends nothing.
TEST_F(UploaderTest, RunningThreadAndQuickTerminate) {
    up->SetEngineOnTime(0);
    up->Step(now);
    EXPECT_EQ(1, up->GetWait());
    EXPECT_TRUE(paths().empty());

    CPelinorThread* t = new CPelinorThread(&sink, 0, &link);
    t->SetPelinorUrl(url.c_str());
    t->SetDefaultTiming(1, 1, 1, 1, 1);
    t->SetSystemInfo(2, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
    root.write("/tmp/network/work/20231114_220000.drv", "A");
    t->Execute();
    EXPECT_EQ(-1, t->SetDefaultTiming(0, 0, 0, 0, 0));
    EXPECT_EQ(-1, t->SetSystemInfo(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", ""));
    t->QuickTerminate();
    EXPECT_EQ(0, t->SetDefaultTiming(0, 0, 0, 0, 0));
    t->Free();
    EXPECT_TRUE(paths().empty());
    EXPECT_TRUE(root.exists("/tmp/network/work/20231114_220000.drv"));
}

// The link manager is the uploader thread's alone: the main thread's GetInterval reads the state
// the last step published and never calls into the link (which a step may rebuild meanwhile).
struct CountingLink : ScriptedLink {
    std::atomic<int> looks{0};
    std::atomic<int> lost{0};
    int IsConnected() override {
        ++looks;
        return lost ? 0 : 1;
    }
    int OnStart() override { return 0; }
    int OnStop() override { return 0; }
    int NetworkReconnect() override { return 0; }
    int FastRecover(int) override { return 0; }
};

// A notice the message loop queues while the engine-off pass runs (here: while the link stops)
// is kept for the next drive; what the drive left is released at the pass's start.
TEST_F(UploaderTest, NoticeQueuedDuringTheEngineOffPassIsKept) {
    struct NoticeAtStopLink : CountingLink {
        CPelinorThread* up = nullptr;
        int OnStop() override {
            up->CallEventNotify(kT0 + 20, 0, 0x40, 'A', 0, 0, 0, 0, 0, 0);
            return 0;
        }
    };
    NoticeAtStopLink stop_link;
    CPelinorThread t(&sink, 0, &stop_link);
    stop_link.up = &t;
    t.PlayStart();
    t.CallEventNotify(kT0, 0, 0x40, 'A', 0, 0, 0, 0, 0, 0);  // left from the drive
    t.EngineOff();
    EXPECT_EQ(1, t.GetQueueCount());
}

TEST_F(UploaderTest, IntervalReadsTheLinkStateTheUploaderPublished) {
    CountingLink counting;
    CPelinorThread t(&sink, 0, &counting);
    t.SetDefaultTiming(1, 1, 1, 1, 1);
    t.NetActivate(1);
    t.PlayStart();  // initialize state, engine-on time not yet known: no call is made
    counting.lost = 1;
    t.Step(now);
    const int before = counting.looks;
    EXPECT_EQ(0, t.GetInterval());
    counting.lost = 0;
    EXPECT_EQ(0, t.GetInterval()) << "the state of the last step holds until the next one";
    t.Step(now + 10);
    EXPECT_EQ(900, t.GetInterval());
    EXPECT_EQ(before + 1, counting.looks.load()) << "only the step looked at the link";

    // Both at once, as the program runs them (checked by ThreadSanitizer in its build).
    std::atomic<bool> stop{false};
    std::thread stepper([&] {
        for (time_t n = now + 20; !stop; ++n) {
            counting.lost = (int)(n & 1);
            t.Step(n);
        }
    });
    for (int i = 0; i < 2000; ++i) t.GetInterval();
    stop = true;
    stepper.join();
}

// After the engine off stopped the link, the interval rule sees the link down (no small
// interval files while it is down), whatever the state the machine was in.
TEST_F(UploaderTest, IntervalAfterEngineOffSeesTheLinkDown) {
    CountingLink counting;
    CPelinorThread t(&sink, 0, &counting);
    t.SetDefaultTiming(1, 1, 1, 0, 1);
    t.NetActivate(1);
    t.PlayStart();
    t.Step(now);
    ASSERT_EQ(900, t.GetInterval());
    t.EngineOff();
    EXPECT_EQ(0, t.GetInterval());
    EXPECT_EQ(0, t.IsLinkConnected());
}

// A Pavon's shutdown notice ends on the cancel flag like every other call: on a stop it does
// not use up the stop's time and leave the worker behind; without the flag it is sent. Only a
// notice the server did not take is logged as not delivered.
TEST_F(UploaderTest, ShutdownNoticeEndsOnTheCancelFlag) {
    struct NoticeUploader : CPelinorThread {
        using CPelinorThread::CPelinorThread;
        void NoticeOn() { m_shutdown_notify = 1; }
    };
    setenv("MODEL", "PAVON\n", 1);
    NoticeUploader t(&sink, 0, &link);
    t.SetPelinorUrl(url.c_str());
    t.SetDefaultTiming(0, 0, 0, 0, 0);
    t.NoticeOn();
    t.PlayStart();
    {
        CLogCapture answered;
        t.EngineOff();
        EXPECT_FALSE(answered.Contains("not delivered")) << "the server answered it";
    }
    ASSERT_EQ((std::vector<std::string>{"/api/shutdownEvent"}), paths());
    EXPECT_EQ(PELINOR_SHUTDOWN_NORMAL, server.requests()[0]["decoded"]["reason"]);

    // At a stop (the cancel flag set) the notice still goes out, on a short time-out of its own
    // (1 s, not the 3 s that would use up the stop's budget): the time-out the call was given is
    // read from its log line, and a generous bound only tells that the call ends at all.
    server.scenario({{"/api/shutdownEvent", {{{"hang", true}}}}});
    t.PlayStart();
    t.CancelFlag()->store(1);
    CLogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    t.EngineOff();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(log.Contains("shutdown notice (reason " + std::to_string(PELINOR_SHUTDOWN_NORMAL) +
                             ", time-out 1 s) not delivered"))
        << log.Text();
    EXPECT_EQ(2u, paths().size()) << "the stop-time notice reached the server";
    unsetenv("MODEL");
}

// Ignition on while the engine-off pass is under way does not hold the caller (the message
// loop), even when the pass is in a step no cancel flag ends; the worker then starts the run
// over (link started again, initialize again) and is never left behind.
TEST_F(UploaderTest, IgnitionOnDoesNotHoldTheLoopAndStartsOver) {
    // The link's stop is held until the test lets it go (30 s at most, a bound only a hang
    // reaches): a call that waited for the pass would come back only after it.
    struct SlowStopLink : CountingLink {
        std::atomic<int> stopping{0}, starts{0}, release{0}, stops_done{0};
        int OnStart() override { return ++starts, 0; }
        int OnStop() override {
            stopping = 1;
            for (int i = 0; i < 3000 && !release; ++i) usleep(10000);
            stops_done++;
            return 0;
        }
    };
    server.scenario({{"/api/initialize", {init_answer()}}});
    SlowStopLink slow;
    CPelinorThread* t = new CPelinorThread(&sink, 0, &slow);
    t->SetPelinorUrl(url.c_str());
    t->SetDefaultTiming(0, 0, 0, 0, 0);
    t->SetEngineOnTime(kT0);
    t->Execute();
    for (int i = 0; i < kUploadHangPolls && t->GetState() != ZLX_STATE_IDLE; ++i) usleep(10000);
    ASSERT_EQ(ZLX_STATE_IDLE, t->GetState());
    t->CallIgnitionOff();
    for (int i = 0; i < kUploadHangPolls && !slow.stopping; ++i) usleep(10000);
    ASSERT_TRUE(slow.stopping);
    t->CallIgnitionOn();
    EXPECT_EQ(0, slow.stops_done.load()) << "the call came back while the link's stop was still held";
    slow.release = 1;
    t->SetEngineOnTime(kT0 + 600);
    auto inits = [&] {
        const std::vector<std::string> p = paths();
        return std::count(p.begin(), p.end(), std::string("/api/initialize"));
    };
    for (int i = 0; i < kUploadHangPolls && inits() < 2; ++i) usleep(10000);
    EXPECT_EQ(2, inits());
    EXPECT_EQ(2, slow.starts.load());
    EXPECT_TRUE(t->IsRunThread());
    slow.stopping = 0;
    t->QuickTerminate();
    EXPECT_FALSE(t->IsLeft());
    t->Free();
}

// A link whose first step is held until released: a bounded stop leaves the worker in it.
struct StuckOnceLink : ScriptedLink {
    std::atomic<int> entered{0}, release{0};
    int OnStep() override {
        entered = 1;
        while (!release) usleep(10000);
        return 0;
    }
    int OnStart() override { return 0; }
    int OnStop() override { return 0; }
};

// An uploader whose worker a bounded stop has left in the held step; nullptr on failure.
CPelinorThread* left_in_step(LogSink* sink, const std::string& url, StuckOnceLink* stuck) {
    CPelinorThread* t = new CPelinorThread(sink, 0, stuck);
    t->SetPelinorUrl(url.c_str());
    t->SetStopTimeout(300);
    t->Execute();
    for (int i = 0; i < kUploadHangPolls && !stuck->entered; ++i) usleep(10000);
    if (!stuck->entered) return nullptr;
    t->Terminate();
    return t->IsLeft() ? t : nullptr;
}

// A worker a bounded stop left behind ends on its own once its stuck step is back, and the next
// ignition on starts the uploader again; before that it is not started beside the old one.
TEST_F(UploaderTest, LeftWorkerEndsAndTheNextIgnitionOnStartsAgain) {
    StuckOnceLink stuck;
    CPelinorThread* t = left_in_step(&sink, url, &stuck);
    ASSERT_NE(t, nullptr);
    t->CallIgnitionOn();
    EXPECT_FALSE(t->IsRunThread()) << "not beside the old worker";
    stuck.release = 1;
    for (int i = 0; i < kUploadHangPolls && !t->IsRunThread(); ++i) {
        usleep(10000);
        t->CallIgnitionOn();
    }
    EXPECT_TRUE(t->IsRunThread());
    EXPECT_FALSE(t->IsLeft());
    t->SetStopTimeout(3000);
    t->Terminate();
    EXPECT_FALSE(t->IsLeft());
    t->Free();
}

// An e-call still queued at a stop that leaves the worker running is reported at that stop: the
// object stays, its destructor never runs before the process ends; its later free reports nothing.
TEST_F(UploaderTest, ECallQueuedAtAStopThatLeavesTheWorkerIsReportedOnce) {
    StuckOnceLink stuck;
    CPelinorThread* t = new CPelinorThread(&sink, 0, &stuck);
    t->SetPelinorUrl(url.c_str());
    t->SetStopTimeout(300);
    t->Execute();
    for (int i = 0; i < kUploadHangPolls && !stuck.entered; ++i) usleep(10000);
    EXPECT_TRUE(stuck.entered);
    const int before = count(IPC_LOG_ECALL_FAIL);
    t->CallEventNotify(kT0, 0, NOTIFY_TYPE_ECALL, 1, 0, 0, 0, 0, 0, 0);
    t->Terminate();
    EXPECT_TRUE(t->IsLeft());
    EXPECT_EQ(before + 1, count(IPC_LOG_ECALL_FAIL));
    stuck.release = 1;
    for (int i = 0; i < kUploadHangPolls && !t->Ended(); ++i) usleep(10000);
    ASSERT_TRUE(t->Ended());
    t->Free();
    EXPECT_EQ(before + 1, count(IPC_LOG_ECALL_FAIL));
}

// Freeing the uploader after its left worker has ended frees it (the worker no longer uses it),
// rather than keeping it to the end of the process.
TEST_F(UploaderTest, FreeAfterTheLeftWorkerEndedFreesIt) {
    StuckOnceLink stuck;
    const int left_before = CThread::LeftCount();
    CPelinorThread* t = left_in_step(&sink, url, &stuck);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(left_before + 1, CThread::LeftCount());
    stuck.release = 1;
    for (int i = 0; i < kUploadHangPolls && !t->Ended(); ++i) usleep(10000);
    ASSERT_TRUE(t->Ended());
    t->Free();
    EXPECT_EQ(left_before, CThread::LeftCount());
}

// The worker's calls carry the content type read when it started: a later change of the
// environment (which the main loop owns) is not read by the worker.
TEST_F(UploaderTest, WorkerCallsKeepTheContentTypeReadAtTheStart) {
    server.scenario({{"/api/initialize", {init_answer()}}});
    CountingLink counting;
    CPelinorThread* t = new CPelinorThread(&sink, 0, &counting);
    t->SetPelinorUrl(url.c_str());
    t->Execute();
    setenv("PROT_CONTENT_TYPE", "application/other", 1);
    t->SetEngineOnTime(kT0);
    for (int i = 0; i < kUploadHangPolls && server.requests().empty(); ++i) usleep(10000);
    t->QuickTerminate();
    t->Free();
    setenv("PROT_CONTENT_TYPE", "application/pelinor", 1);
    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(0u, reqs[0]["headers"]["content-type"].get<std::string>().find("application/pelinor"))
        << reqs[0].dump();
}

// A stop while the initialize call waits on a server that never answers: the call is ended at
// once, the worker ends, and nothing is left running.
TEST_F(UploaderTest, TerminateEndsACallWaitingOnTheServer) {
    server.scenario({{"/api/initialize", {{{"hang", true}}}}});
    CountingLink counting;
    CPelinorThread* t = new CPelinorThread(&sink, 0, &counting);
    t->SetPelinorUrl(url.c_str());
    t->SetEngineOnTime(kT0);
    t->Execute();
    for (int i = 0; i < kUploadHangPolls && server.requests().empty(); ++i) usleep(10000);
    ASSERT_EQ(1u, server.requests().size());
    // Not left: the call ended within the stop's own bound (3 s); the time is only checked
    // against a generous bound that tells it from the call's 180 s time-out.
    const auto t0 = std::chrono::steady_clock::now();
    t->Terminate();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(t->IsLeft());
    EXPECT_LT(took, std::chrono::seconds(30));
    t->Free();
}

// Ignition off with three drive files to send on a server that holds each upload 60 s: the
// caller (the message loop) is not held by the engine-off pass, and a stop signal 0.5 s later
// ends the pass and the thread at once; the files not sent stay for the next run.
TEST_F(UploaderTest, IgnitionOffPassDoesNotHoldTheLoopAndEndsOnTheStopSignal) {
    server.scenario({{"/api/initialize", {init_answer()}}, {"/api/uploadDriveData", {{{"delay", 60}}}}});
    const char* files[] = {"/tmp/network/work/20231114_220000.drv", "/tmp/network/work/20231114_220100.drv",
                           "/tmp/network/work/20231114_220200.drv"};
    for (const char* f : files) root.write(f, drive_file("A"));
    CountingLink counting;
    CPelinorThread* t = new CPelinorThread(&sink, 0, &counting);
    t->SetPelinorUrl(url.c_str());
    t->SetDefaultTiming(0, 0, 0, 1, 0);
    t->SetSystemInfo(2, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
    t->SetEngineOnTime(kT0);
    t->Execute();
    for (int i = 0; i < kUploadHangPolls && t->GetState() != ZLX_STATE_IDLE; ++i) usleep(10000);
    ASSERT_EQ(ZLX_STATE_IDLE, t->GetState());

    // A call that held the loop for the pass would come back with a file sent at the earliest
    // after the server's 60 s.
    t->CallIgnitionOff();
    for (const char* f : files) EXPECT_TRUE(root.exists(f)) << "back before the pass sent " << f;
    for (int i = 0; i < kUploadHangPolls && paths().back() != "/api/uploadDriveData"; ++i) usleep(10000);
    ASSERT_EQ("/api/uploadDriveData", paths().back());
    usleep(500 * 1000);
    // What the stop signal and the loop's end do: not left means the worker ended within the
    // stop's own bound (3 s); the time only against a generous bound, well under the 60 s.
    const auto t0 = std::chrono::steady_clock::now();
    t->CancelFlag()->store(1);
    t->NetworkAbort();
    t->QuickTerminate();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_FALSE(t->IsLeft());
    t->Free();
    for (const char* f : files) EXPECT_TRUE(root.exists(f)) << f;
}

// A step that never comes back (a modem that never answers, a program that never ends): the
// stop gives up on it within its bound, logs it and leaves the worker, and the uploader is not
// destroyed under it.
TEST_F(UploaderTest, StopOfAStuckStepIsBounded) {
    struct StuckLink : ScriptedLink {
        std::atomic<int> entered{0};
        int OnStep() override {
            entered = 1;
            for (;;) sleep(1000);
        }
        int OnStart() override { return 0; }
    };
    // Left to the end of the test process, with the thread that still uses them.
    StuckLink* stuck = new StuckLink;
    LogSink* quiet = new LogSink;
    CPelinorThread* t = new CPelinorThread(quiet, 0, stuck);
    t->SetPelinorUrl(url.c_str());
    t->Execute();
    for (int i = 0; i < kUploadHangPolls && !stuck->entered; ++i) usleep(10000);
    ASSERT_TRUE(stuck->entered);
    CLogCapture log;
    const int left_before = CThread::LeftCount();
    // Bounded: the stop's own bound is 3 s; checked against a generous one (the step never ends).
    const auto t0 = std::chrono::steady_clock::now();
    t->Terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(t->IsLeft());
    EXPECT_FALSE(t->IsRunThread());
    EXPECT_EQ(left_before + 1, CThread::LeftCount());
    EXPECT_TRUE(log.Contains("zlx:uploader does not end: left running")) << log.Text();
    t->Free();  // kept: its worker still runs
}

}  // namespace

namespace {
std::atomic<long long> g_fake_ms{0};
long long fake_ms() { return g_fake_ms.load(); }
}  // namespace

// Ten minutes without a link, a step a second: the wait is logged a handful of times with its
// count, not at every step; the link's return is logged once.
TEST_F(UploaderTest, LinkDownIsLoggedAHandfulOfTimes) {
    CountingLink counting;
    counting.lost = 1;
    CPelinorThread t(&sink, 0, &counting);
    t.SetDefaultTiming(1, 1, 1, 1, 1);
    t.NetActivate(1);
    t.PlayStart();
    CLogRepeat::SetClockForTest(fake_ms);
    CLogCapture log;
    for (int s = 0; s < 600; ++s) {
        g_fake_ms = 1000000 + s * 1000LL;
        t.Step(now + s);
    }
    counting.lost = 0;
    t.Step(now + 600);
    CLogRepeat::SetClockForTest(nullptr);
    const std::string text = log.Text();
    int lines = 0;
    for (size_t at = 0; (at = text.find("Wait for network connection", at)) != std::string::npos; ++at) lines++;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 12) << text.substr(0, 2000);
    EXPECT_NE(std::string::npos, text.find("repeated ")) << "the count of the waits is kept";
    EXPECT_NE(std::string::npos, text.find("Network connection up"));
}

// Ten minutes with the network off and a module that ignores the shutdown (its AT port stays):
// the shutdown is sent every 5 s, but its line is logged a handful of times, with its count.
TEST_F(UploaderTest, ForcedModuleShutdownIsLoggedAHandfulOfTimes) {
    setenv("MODEL", "PAVON", 1);
    const int master = bsp_pty_create("/dev/ttyACM3");
    ASSERT_GE(master, 0);
    CPelinorThread t(&sink, 0, &link);
    t.SetDefaultTiming(1, 1, 1, 1, 1);
    t.PlayStart();
    t.NetActivate(0);
    CLogRepeat::SetClockForTest(fake_ms);
    CLogCapture log;
    for (int s = 0; s <= 600; s += 5) {
        g_fake_ms = 1000000 + s * 1000LL;
        t.Step(now + s);
        char buf[256];
        struct pollfd pfd = {master, POLLIN, 0};
        while (poll(&pfd, 1, 0) > 0 && read(master, buf, sizeof buf) > 0) {
        }
    }
    CLogRepeat::SetClockForTest(nullptr);
    close_test_pty("/dev/ttyACM3", master);
    unsetenv("MODEL");
    const std::string text = log.Text();
    int lines = 0;
    for (size_t at = 0; (at = text.find("Force 3G Down", at)) != std::string::npos; ++at) lines++;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 12) << text.substr(0, 2000);
    EXPECT_NE(std::string::npos, text.find("repeated ")) << "the count of the shutdowns is kept";
}

namespace {

// The recorder's side of a firmware hand-over.
struct UpgradeSink : LogSink {
    std::vector<std::string> upgrades;
    int OnFWUpgrade(const char* path) override {
        upgrades.push_back(path);
        return 0;
    }
};

std::string md5_bytes(const std::string& s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(d), 16);
}

}  // namespace

// An offer that can never be fetched (an address of another scheme or none, a host that never
// resolves, one whose certificate is not trusted, a card that takes no byte) is dropped within
// the bound without a reconnect, and the uploads go on beside it: a queued drive work file is
// sent. An offer whose transfer broke off half-way is kept and resumed between the uploads, also
// across ten steps of an outage (the link down, or nothing answering at all); a partial image left
// by another image is discarded before the first request.
TEST(UploaderFirmwareOffer, OfferThatCannotBeFetchedNeverHoldsTheUploads) {
    enum { NO_OUTAGE, LINK_DOWN, NOTHING_ANSWERS };
    struct Row {
        const char* what;
        int kind;  // 0 the address as given, 1 the untrusted host, 2 the test server's image
        const char* url;
        bool card_fails;
        bool cut_first;   // the first answer is cut at 10,000 bytes
        int outage;       // then ten steps of this
        size_t leftover;  // bytes of another image in the partial file at the offer
        const char* then = "";  // the image host's next answer (after the cut one): "503", "404"
                                // (every answer, the cut one too), "whole" (200 to the range)
        size_t gets = 0;        // the image's requests in all, when checked
    } rows[] = {
        {"ftp address", 0, "ftp://127.0.0.1/fw/a.img", false, false, NO_OUTAGE, 0},
        {"empty address", 0, "", false, false, NO_OUTAGE, 0},
        {"host that never resolves", 0, "http://fw.invalid/fw/a.img", false, false, NO_OUTAGE, 0},
        {"host with an untrusted certificate", 1, "", false, false, NO_OUTAGE, 0},
        {"card write failure", 2, "", true, false, NO_OUTAGE, 0},
        {"body cut at half (kept, resumed)", 2, "", false, true, NO_OUTAGE, 0},
        {"body cut, then the link down (kept, resumed)", 2, "", false, true, LINK_DOWN, 0},
        {"body cut, then nothing answers (kept, resumed)", 2, "", false, true, NOTHING_ANSWERS, 0},
        {"leftover of another image, longer", 2, "", false, false, NO_OUTAGE, 30000},
        {"leftover of another image, shorter", 2, "", false, false, NO_OUTAGE, 12000},
        {"body cut, then one 503 (kept, resumed)", 2, "", false, true, NO_OUTAGE, 0, "503", 3},
        {"404 on every request (dropped at the third try)", 2, "", false, false, NO_OUTAGE, 0, "404",
         FIRMWARE_TRIES_WITHOUT_PROGRESS},
        {"body cut, then 200 to the ranged request (image from byte 0)", 2, "", false, true, NO_OUTAGE, 0,
         "whole", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempRoot root;
        FleetServer server{root};
        ASSERT_TRUE(server.ready());
        // Only the row that fetches from it pays for a TLS host and its certificates.
        std::unique_ptr<FleetServer> tls_host;
        if (row.kind == 1) {
            tls_host.reset(new FleetServer{root, true});
            ASSERT_TRUE(tls_host->ready());
        }
        root.write("/etc/pki/tls/certs/ca-bundle.crt", "");  // nothing trusted: only the fleet server is plain http
        setenv("PROT_CONTENT_TYPE", "application/pelinor", 1);
        unsetenv("MODEL");
        root.mkdirs("/tmp/network/work");
        const std::string image(20000, 'f');
        root.write("/sim/image.bin", image);
        const json whole = {{"image_file", root.host("/sim/image.bin")}};
        json answers = json::array({whole});
        const json cut = {{"image_file", root.host("/sim/image.bin")}, {"cut_after", 10000}};
        const std::string then = row.then;
        if (then == "503")
            answers =
                json::array({cut, json{{"image_file", root.host("/sim/image.bin")}, {"status", 503}}, whole});
        else if (then == "404")
            answers = json::array({json{{"image_file", root.host("/sim/image.bin")}, {"status", 404}}});
        else if (then == "whole")
            answers =
                json::array({cut, json{{"image_file", root.host("/sim/image.bin")}, {"ignore_range", true}}});
        else if (row.cut_first)
            answers = json::array({cut, whole});
        const json scenario = {{"/api/initialize", {init_answer()}}, {"/fw/a.img", answers}};
        server.scenario(scenario);
        std::string url = row.kind == 0 ? row.url : (row.kind == 1 ? tls_host->url() : server.url()) + "/fw/a.img";
        if (row.leftover) {
            const std::string other(row.leftover, 'o');
            char hex[33];
            firmware_md5_hex(reinterpret_cast<const unsigned char*>(md5_bytes(other).data()), hex);
            root.write("/tmp/network/fw.bin", other);
            root.write(FIRMWARE_PARTIAL_ID_PATH, firmware_partial_identity("b.img", (long)other.size(), hex));
        }

        ScriptedLink link;
        UpgradeSink sink;
        CPelinorThread* up = new CPelinorThread(&sink, 0, &link);
        const std::string fleet = server.url();
        up->SetPelinorUrl(fleet.c_str());
        up->SetConfigId("DRV", "DR-1", "BUS", "1.0");
        up->SetDefaultTiming(1, 1, 1, 1, 1);
        up->SetSystemInfo(2, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
        up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
        up->SetEngineOnTime(kT0 - 60);
        up->PlayStart();
        time_t now = kT0;
        auto step = [&] {
            up->Step(now);
            now += std::max(1, up->GetWait());
        };
        // The image host's failures are never counted against the fleet server's link.
        auto link_failures = [&] {
            return std::count(sink.codes.begin(), sink.codes.end(), IPC_LOG_NETWORK_FAIL) +
                   std::count(sink.codes.begin(), sink.codes.end(), IPC_LOG_NETWORK_ERROR);
        };
        step();  // initialize
        ASSERT_EQ(ZLX_STATE_OFFLINE, up->GetState());

        // An outage row starts from the idle state: its drive file comes after the outage.
        if (row.outage == NO_OUTAGE) root.write("/tmp/network/work/20231114_220000.drv", drive_file("A"));
        std::string name = "a.img", md5 = md5_bytes(image);
        up->OfferFirmware(new pelinor_firmware{strdup(name.c_str()), (int)image.size(), 16,
                                               static_cast<char*>(memcpy(malloc(16), md5.data(), 16)),
                                               strdup(url.c_str())});
        up->CallEventTrigger(0x40);
        if (row.card_fails) {
            sim_fault_reset();
            sim_fault_fail_writes("/tmp/network/fw.bin", ENOSPC, -1);
        }
        auto gets = [&] {
            std::vector<json> out;
            for (const json& r : server.requests())
                if (r["path"] == "/fw/a.img") out.push_back(r);
            return out;
        };
        if (row.outage != NO_OUTAGE) {
            // The cut try, then the offline list's turn: the uploader is idle when the outage begins.
            for (int steps = 0; steps < 4 && (gets().empty() || up->GetState() != ZLX_STATE_IDLE); ++steps)
                step();
            ASSERT_EQ(1u, gets().size());
            ASSERT_EQ(ZLX_STATE_IDLE, up->GetState());
            EXPECT_EQ(0, link_failures()) << "a cut image transfer is no failure of the fleet link";
            // With the link down nothing answers either; a try is made only over a link that is up.
            if (row.outage == LINK_DOWN) link.connected = 0;
            server.scenario({{"phase", "silent"}, {"*", {{{"drop", true}}}}});
            for (int steps = 0; steps < 10; ++steps) step();
            if (row.outage == LINK_DOWN) {
                EXPECT_EQ(1u, gets().size()) << "no try while the link is down";
            }
            EXPECT_NE(nullptr, up->PendingFirmware()) << "an outage never drops the offer";
            EXPECT_EQ(10000u, root.read("/tmp/network/fw.bin").size());
            if (row.outage == NOTHING_ANSWERS) {
                // The fleet server's own calls (its probe between the tries) take the link rules.
                EXPECT_TRUE(up->InHealthCheck());
                EXPECT_LE(1, std::count(link.calls.begin(), link.calls.end(), "NetworkReconnect"));
            }
            link.connected = 1;
            json again = scenario;
            again["phase"] = "back";
            again["/fw/a.img"] = json::array({whole});
            server.scenario(again);
            root.write("/tmp/network/work/20231114_220000.drv", drive_file("A"));
            up->CallEventTrigger(0x40);
        }
        const int bound = 2 * FIRMWARE_TRIES_WITHOUT_PROGRESS + 4 + (row.outage != NO_OUTAGE ? 8 : 0);
        int steps = 0;
        for (; steps < bound && (up->PendingFirmware() || root.exists("/tmp/network/work/20231114_220000.drv"));
             ++steps)
            step();
        sim_fault_clear_path_faults();
        sim_fault_disable();

        EXPECT_EQ(nullptr, up->PendingFirmware());
        EXPECT_FALSE(root.exists("/tmp/network/work/20231114_220000.drv"));
        std::vector<std::string> paths;
        for (const json& r : server.requests())
            if (!r.value("drop", false)) paths.push_back(r["path"]);
        EXPECT_EQ(1, std::count(paths.begin(), paths.end(), "/api/uploadDriveData"));
        if (row.outage == NO_OUTAGE) {
            EXPECT_EQ(0, std::count(link.calls.begin(), link.calls.end(), "NetworkReconnect"));
            EXPECT_EQ(0, link_failures());
        }
        EXPECT_FALSE(up->InHealthCheck());
        const std::vector<json> g = gets();
        if (row.gets) {
            EXPECT_EQ(row.gets, g.size());
        }
        if (then == "whole" && !g.empty()) {
            EXPECT_EQ(200, g.back()["status"]) << "the whole image taken from byte 0";
        }
        if (row.cut_first || row.leftover) {
            EXPECT_EQ(image, root.read("/tmp/network/a.img"));
            EXPECT_EQ(std::vector<std::string>{"/tmp/network/a.img"}, sink.upgrades);
            EXPECT_FALSE(root.exists("/tmp/network/fw.bin"));
            EXPECT_FALSE(root.exists(FIRMWARE_PARTIAL_ID_PATH));
            ASSERT_FALSE(g.empty());
            if (row.leftover) {
                EXPECT_EQ(1u, g.size());
                EXPECT_FALSE(g[0]["headers"].contains("range")) << "fetched from byte 0";
            } else {
                EXPECT_EQ(g.back()["headers"].value("range", ""), "bytes=4096-")
                    << "resumed, not started again";
            }
        } else {
            EXPECT_TRUE(sink.upgrades.empty());
            EXPECT_FALSE(root.exists("/tmp/network/a.img"));
            EXPECT_FALSE(root.exists("/tmp/network/fw.bin"));
        }
        up->Free();
    }
}

// The fleet server's answer in one drive says nothing of the next one's link: two tries without
// progress in a drive (each after the fleet server answered), then ignition off and on, and the
// new drive's first request fails on the link: not counted, the offer and its partial are kept.
TEST(UploaderFirmwareOffer, AnswerOfTheLastDriveIsNotCountedInTheNext) {
    TempRoot root;
    FleetServer server{root};
    ASSERT_TRUE(server.ready());
    setenv("PROT_CONTENT_TYPE", "application/pelinor", 1);
    unsetenv("MODEL");
    root.mkdirs("/tmp/network/work");
    const std::string image(20000, 'f'), partial(10000, 'f');
    root.write("/sim/image.bin", image);
    const std::string md5 = md5_bytes(image);
    char hex[33];
    firmware_md5_hex(reinterpret_cast<const unsigned char*>(md5.data()), hex);
    root.write("/tmp/network/fw.bin", partial);
    root.write(FIRMWARE_PARTIAL_ID_PATH, firmware_partial_identity("a.img", (long)image.size(), hex));
    json scenario = {{"/api/initialize", {init_answer()}},
                     {"/fw/a.img", {{{"image_file", root.host("/sim/image.bin")}, {"status", 404}}}}};
    server.scenario(scenario);

    ScriptedLink link;
    UpgradeSink sink;
    CPelinorThread* up = new CPelinorThread(&sink, 0, &link);
    const std::string fleet = server.url(), url = fleet + "/fw/a.img";
    up->SetPelinorUrl(fleet.c_str());
    up->SetConfigId("DRV", "DR-1", "BUS", "1.0");
    up->SetDefaultTiming(1, 1, 1, 1, 1);
    up->SetSystemInfo(2, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
    up->SetRetry(5, 3, 3, 600);
    up->SetEngineOnTime(kT0 - 60);
    up->PlayStart();
    time_t now = kT0;
    auto step = [&] {
        up->Step(now);
        now += std::max(1, up->GetWait());
    };
    auto count = [&](const char* path) {
        int n = 0;
        for (const json& r : server.requests())
            if (r["path"] == path) n++;
        return n;
    };
    step();  // initialize
    up->OfferFirmware(new pelinor_firmware{strdup("a.img"), (int)image.size(), 16,
                                           static_cast<char*>(memcpy(malloc(16), md5.data(), 16)),
                                           strdup(url.c_str())});
    // Two tries, and the fleet server answers the probe after the second.
    for (int i = 0; i < 12 && count("/fw/a.img") < 2; ++i) step();
    ASSERT_EQ(2, count("/fw/a.img"));
    const int probes = count("/api/healthCheck");
    for (int i = 0; i < 6 && count("/api/healthCheck") == probes; ++i) step();
    ASSERT_EQ(probes + 1, count("/api/healthCheck"));
    ASSERT_EQ(2, count("/fw/a.img"));

    // Ignition off and on, and nothing answers in the new drive: its first request fails on the
    // link, and so do the ones after it.
    server.scenario({{"phase", "drive 2"}, {"*", {{{"drop", true}}}}});
    up->PlayStart();
    for (int i = 0; i < 6; ++i) step();
    EXPECT_NE(nullptr, up->PendingFirmware());
    EXPECT_EQ(partial, root.read("/tmp/network/fw.bin"));
    EXPECT_TRUE(root.exists(FIRMWARE_PARTIAL_ID_PATH));
    up->Free();
}

// A queued work file that cannot be opened or read is never counted as sent: only one that is
// gone is done with (no call); a passing EMFILE or a read error (at the open or at a read after
// it) keeps it for the next pass while the files after it go on, in the walk of a pass and in
// the engine-off pass alike.
TEST(UploaderWorkFileOpen, OnlyAFileThatIsGoneCountsAsSent) {
    struct Row {
        int err;
        bool kept;
        bool read;  // the open goes well, a read after it fails
    } rows[] = {{EMFILE, true, false}, {EIO, true, false}, {ENOENT, false, false}, {EIO, true, true}};
    const std::string work = "/tmp/network/work/";
    const std::string first = "20231114_220000", second = "20231114_221500";
    for (bool engine_off : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(engine_off ? "engine off, " : "pass, ") +
                         (row.read ? "read " : "open ") + strerror(row.err));
            TempRoot root;
            FleetServer server{root};
            ScriptedLink link;
            LogSink sink;
            setenv("PROT_CONTENT_TYPE", "application/pelinor", 1);
            ASSERT_TRUE(server.ready());
            root.mkdirs("/tmp/network/work");
            server.scenario({{"/api/initialize", {init_answer()}}});
            const std::string url = server.url();
            CPelinorThread* up = new CPelinorThread(&sink, 0, &link);
            up->SetPelinorUrl(url.c_str());
            up->SetConfigId("DRV", "DR-1", "BUS", "1.0");
            up->SetDefaultTiming(1, 1, 1, 1, 1);
            up->SetSystemInfo(2, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
            up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
            up->SetEngineOnTime(kT0 - 60);
            up->PlayStart();
            time_t now = kT0;
            auto step = [&] {
                up->Step(now);
                now += std::max(1, up->GetWait());
            };
            for (int i = 0; i < 5 && up->GetState() != ZLX_STATE_IDLE; ++i) step();
            ASSERT_EQ(ZLX_STATE_IDLE, up->GetState());
            const size_t before = server.requests().size();
            root.write(work + first + ".drv", drive_file("A"));
            root.write(work + second + ".drv", drive_file("B"));
            root.write(work + first + ".event", event_file());
            root.write(work + second + ".event", event_file());
            sim_fault_reset();
            if (row.read)
                sim_fault_fail_reads((work + first).c_str(), row.err, 0, -1);
            else
                sim_fault_fail_opens((work + first).c_str(), row.err, -1);
            if (engine_off) {
                up->EngineOff();
            } else {
                up->CallEventTrigger(0x40);
                for (int i = 0; i < 8 && !(i > 0 && up->GetState() == ZLX_STATE_IDLE); ++i) step();
            }
            sim_fault_clear_path_faults();
            sim_fault_disable();
            // The files after it went; the one that could not be opened made no call.
            const auto reqs = server.requests();
            ASSERT_EQ(before + 2, reqs.size());
            EXPECT_EQ("/api/uploadDriveData", reqs[before]["path"]);
            EXPECT_EQ("B", reqs[before]["decoded"]["common"]["vehicle_id"]);
            EXPECT_EQ("/api/uploadEvent", reqs[before + 1]["path"]);
            EXPECT_FALSE(root.exists(work + second + ".drv"));
            EXPECT_FALSE(root.exists(work + second + ".event"));
            EXPECT_EQ(row.kept, root.exists(work + first + ".drv"));
            EXPECT_EQ(row.kept, root.exists(work + first + ".event"));
            if (row.kept && !engine_off) {
                // The next pass sends them.
                up->CallEventTrigger(0x40);
                for (int i = 0; i < 8 && !(i > 0 && up->GetState() == ZLX_STATE_IDLE); ++i) step();
                const auto later = server.requests();
                ASSERT_EQ(before + 4, later.size());
                EXPECT_EQ("A", later[before + 2]["decoded"]["common"]["vehicle_id"]);
                EXPECT_FALSE(root.exists(work + first + ".drv"));
                EXPECT_FALSE(root.exists(work + first + ".event"));
            }
            up->Free();
        }
    }
}
