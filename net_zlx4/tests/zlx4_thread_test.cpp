// The uploader thread core: its pass driven on a given clock against the v4 fleet test server,
// with a scripted link manager and a sink that keeps the codes sent to the recorder.
#include "zlx4_thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "firmware_fetch.h"
#include "ipc_msg.h"
#include "link_clock.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "test_peers.h"
#include "test_waits.h"
#include "transfer_abort.h"
#include "zlx4_app.h"
#include "zlx4_drv_fixture.h"
#include "zlx4_server_fixture.h"

using nlohmann::json;
using namespace zlx4;
using namespace zlx4_test;

namespace {


// The smallest clip that is an event: its "EZL4" header with the event second, no frames.
std::string event_clip(uint32_t second = 1718000000) {
    std::string c = std::string("EZL4") + std::string(4 + 160, '\0');
    c[4] = static_cast<char>(160);
    for (int i = 0; i < 4; ++i) c[8 + i] = static_cast<char>(second >> (8 * i));
    return c;
}

void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

struct ThreadTest : ::testing::Test {
    TempRoot root;
    Zlx4Server server{root};
    FakeLink* link = new FakeLink;  // owned by the uploader
    CodeSink sink;
    CZlx4Thread* up = nullptr;
    time_t now = kT0;
    std::atomic<int> done_signals{0};

    void SetUp() override {
        set_tz("JST-9");
        unsetenv("MODEL");
        setenv("PROT_CONTENT_TYPE", "application/zlx4", 1);
        ASSERT_TRUE(server.ready());
        root.mkdirs("/tmp/network/work");
        up = new CZlx4Thread(&sink, 40, link);
        up->SetClock([this] { return now; });
        up->SetDoneSignal([this] { ++done_signals; });
        up->SetUrl(server.url());
        up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
        up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
    }
    void TearDown() override {
        if (up) up->Free();
    }

    // Switches: drive, tracking, event, notify.
    void Switches(int drv, int tracking, int event, int notify, int power_type = 0) {
        up->SetSystemInfo(power_type, 3, "das", drv, tracking, event, notify, 1, 0);
    }
    // A started, allowed, booted uploader with its link up.
    void Ready() {
        up->PlayStart();
        up->SetBootOn(1);
        up->NetActivate(1);
    }
    // One pass at the current time, then `advance` seconds.
    int step(int advance = 0) {
        const int ms = up->Step();
        now += advance;
        return ms;
    }
};

// With every upload switch off the pass only checks the link: it never steps it and never
// calls the server, whatever is queued or announced.
TEST_F(ThreadTest, AllSwitchesOffMakesNoCalls) {
    Switches(0, 0, 0, 0);
    Ready();
    up->CallEventNotify(kT0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    up->CallEventTrigger();
    up->CallNewDrvTrigger();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(100, step(30));
    EXPECT_EQ(5, link->count("OnCheck"));
    EXPECT_EQ(0, link->count("OnStep"));
    EXPECT_EQ(1, link->count("OnStart"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sink.codes.empty());
}

// Nothing goes out before boot-on; then Initialize comes first, and notices only after it. A
// notice whose upload fails goes back to the head and is sent again after one pass of other work.
TEST_F(ThreadTest, BootOnThenInitializeThenNoticesInOrder) {
    Switches(0, 0, 1, 1);
    up->PlayStart();
    up->NetActivate(1);
    up->CallEventNotify(kT0 - 5, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    up->CallEventNotify(kT0 - 4, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    for (int i = 0; i < 4; ++i) step(1);
    EXPECT_TRUE(server.requests().empty());

    up->SetBootOn(1);
    server.scenario({{"/UploadNotify", {{{"status", 500}}, {{"status", 200}}}}});
    step(1);
    EXPECT_EQ(std::vector<std::string>{"/Initialize"}, server.paths());
    EXPECT_EQ(UPLOADER_OFFLINE_DRIVE_DATA, up->GetState());
    step(0);  // the first notice fails: back at the head
    EXPECT_EQ(2, up->NotifyCount());
    EXPECT_EQ(100, step(3));  // the retry pause
    step(1);                  // the other work's pass (no backlog here)
    EXPECT_EQ(2u, server.requests().size());
    step(1);
    step(1);
    const std::vector<json> r = server.requests();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(15, r[1]["decoded"]["notify_time"]["second"]);
    EXPECT_EQ(15, r[2]["decoded"]["notify_time"]["second"]);
    EXPECT_EQ(16, r[3]["decoded"]["notify_time"]["second"]);
    EXPECT_EQ(0, up->NotifyCount());
    EXPECT_EQ((std::vector<int>{IPC_LOG_NETWORK_SUCCESS, IPC_LOG_NETWORK_FAIL, IPC_LOG_NETWORK_SUCCESS,
                                IPC_LOG_NETWORK_SUCCESS}),
              sink.outcomes());
}

// Three failed Initialize calls: 17, 17, then 1 with a reconnect, pauses of 3, 3 and 600 s;
// the next call is ServerCheck, whose success gives 18, and the pass after it Initialize again.
TEST_F(ThreadTest, FailuresLeadIntoHealthCheckAndBack) {
    Switches(1, 0, 0, 0);
    Ready();
    server.scenario({{"*", {{{"status", 500}}}}});
    step(3);
    EXPECT_EQ(3, up->GetPause());
    step(3);
    EXPECT_EQ(3, up->GetPause());
    EXPECT_TRUE(up->HasCurl());  // kept between retries
    step(0);
    EXPECT_TRUE(up->InHealthCheck());
    EXPECT_EQ(600, up->GetPause());
    EXPECT_EQ(1, link->count("NetworkReconnect"));
    EXPECT_FALSE(up->HasCurl());
    EXPECT_EQ((std::vector<int>{IPC_LOG_NETWORK_FAIL, IPC_LOG_NETWORK_FAIL, IPC_LOG_NETWORK_ERROR}), sink.outcomes());
    up->NetActivate(1);
    EXPECT_EQ(0, up->GetInterval());  // no batches cut while the server is away

    server.scenario({{"*", {{{"status", 200}}}}});
    now += 599;
    EXPECT_EQ(100, step(1));
    EXPECT_EQ(3u, server.requests().size());
    step(0);
    step(0);
    EXPECT_EQ((std::vector<std::string>{"/Initialize", "/Initialize", "/Initialize", "/ServerCheck", "/Initialize"}),
              server.paths());
    EXPECT_EQ(IPC_LOG_NETWORK_SUCCESS, sink.outcomes()[3]);
    EXPECT_FALSE(up->InHealthCheck());
    EXPECT_EQ(UPLOADER_OFFLINE_DRIVE_DATA, up->GetState());
}

// An e-call queued during the health pause is not flushed by it: the probe goes first, and once
// it is answered the e-call goes up.
TEST_F(ThreadTest, ECallQueuedInTheHealthPauseGoesUpAfterTheProbe) {
    Switches(0, 0, 0, 1);
    Ready();
    server.scenario({{"*", {{{"status", 500}}}}});
    step(3);
    step(3);
    step(0);
    ASSERT_TRUE(up->InHealthCheck());
    up->CallEventNotify(kT0 + 10, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    server.scenario({{"*", {{{"status", 200}}}}});
    now += 600;
    for (int i = 0; i < 4 && up->NotifyCount() > 0; ++i) step(1);
    EXPECT_EQ(0, up->NotifyCount());
    const std::vector<std::string> paths = server.paths();
    ASSERT_LE(5u, paths.size());
    EXPECT_EQ("/ServerCheck", paths[3]);
    EXPECT_EQ(1, std::count(paths.begin(), paths.end(), "/UploadNotify"));
    EXPECT_FALSE(up->InHealthCheck());
}

// An e-call the server refuses every time (while it answers the probe) must not hold every other
// upload for good: other work goes between its tries, and it is dropped at its third refusal. A
// server in trouble (503: it may take the e-call later) refuses nothing: the e-call stays queued
// and the uploads still go between its tries. A dropped e-call is reported to the recorder once.
TEST_F(ThreadTest, ECallTheServerRefusesDoesNotHoldTheUploads) {
    auto lost = [&] { return std::count(sink.codes.begin(), sink.codes.end(), IPC_LOG_ECALL_FAIL); };
    for (int status : {400, 503}) {
        SCOPED_TRACE(status);
        const long lost_before = lost();
        Switches(1, 0, 0, 1);
        Ready();
        step(1);  // Initialize
        ASSERT_EQ(UPLOADER_OFFLINE_DRIVE_DATA, up->GetState());
        server.scenario({{"phase", status}, {"/UploadNotify", {{{"status", status}}}}, {"*", {{{"status", 200}}}}});
        const size_t before = server.paths().size();
        up->CallEventNotify(kT0 + 10, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
        root.write("/tmp/network/work/20240610_151000.drv", "D");
        up->CallNewDrvTrigger();
        for (int i = 0; i < 200; ++i) step(i % 10 == 9 ? 700 : 1);
        const std::vector<std::string> all = server.paths();
        const std::vector<std::string> paths(all.begin() + before, all.end());
        const long notices = std::count(paths.begin(), paths.end(), "/UploadNotify");
        EXPECT_LE(1, std::count(paths.begin(), paths.end(), "/ServerCheck"));
        EXPECT_NE(paths.end(), std::find(paths.begin(), paths.end(), "/UploadDriveData")) << up->NotifyCount();
        if (status == 400) {
            EXPECT_GE(5, notices);
            EXPECT_EQ(0, up->NotifyCount());
            EXPECT_EQ(lost_before + 1, lost()) << "the lost e-call reported once";
        } else {
            EXPECT_LT(5, notices);
            EXPECT_EQ(1, up->NotifyCount());
            EXPECT_EQ(lost_before, lost());
        }
        up->FlushNotifyEvent();
    }
}

// An e-call still queued at the program's stop (the link down) is reported to the recorder once:
// the recorder does not send it again, and the driver must hear that it did not go.
TEST_F(ThreadTest, ECallQueuedAtTheStopIsReportedOnce) {
    Switches(0, 0, 0, 1);
    link->connected = 0;
    up->Execute();
    up->CallEventNotify(kT0 + 10, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(1, up->NotifyCount());
    up->QuickTerminate();
    up->Free();
    up = nullptr;
    EXPECT_EQ(1, std::count(sink.codes.begin(), sink.codes.end(), IPC_LOG_ECALL_FAIL));
}

// Pauses and deadlines run on the monotonic clock: the wall clock set back an hour does not
// stretch the retry pause, set forward it does not cut it; a request's stamp is the wall time.
TEST_F(ThreadTest, PausesIgnoreAWallClockSetBackOrForward) {
    time_t shift = 0;
    up->SetWallClock([this, &shift] { return now + shift; });
    Switches(1, 0, 0, 0);
    Ready();
    server.scenario({{"*", {{{"status", 500}}}}});
    step();
    ASSERT_EQ(3, up->GetPause());
    shift = -3600;
    now += 3;
    step();
    EXPECT_EQ(2u, server.requests().size());  // the pause ended after its 3 s
    shift = 3600;
    now += 1;
    step();
    EXPECT_EQ(2u, server.requests().size());  // 1 s into the next pause: still waiting
    ZLX_COMMON common;
    ZLX_COMMON_initialize(&common);
    up->CommonFill(&common);
    EXPECT_EQ(now + shift, mktime_ZLX_DATETIME(&common.datetime));
    ZLX_COMMON_destroy(&common);
}

// A failing probe is repeated at the retry rhythm, then after the health interval again.
TEST_F(ThreadTest, FailingProbeKeepsTheRhythm) {
    Switches(1, 0, 0, 0);
    Ready();
    server.scenario({{"*", {{{"status", 503}}}}});
    std::vector<int> pauses;
    for (int i = 0; i < 6; ++i) {
        step();
        pauses.push_back(up->GetPause());
        now += up->GetPause();
    }
    EXPECT_EQ((std::vector<int>{3, 3, 600}), std::vector<int>(pauses.begin(), pauses.begin() + 3));
    pauses.erase(pauses.begin(), pauses.begin() + 3);
    EXPECT_EQ((std::vector<int>{3, 3, 600}), pauses);
    EXPECT_EQ(2, link->count("NetworkReconnect"));
    EXPECT_EQ("/ServerCheck", server.paths().back());
}

// A 406 ends all server traffic until the thread is started again; the link is still checked.
TEST_F(ThreadTest, RefusalStopsCallsUntilRestart) {
    Switches(1, 1, 1, 1);
    Ready();
    server.scenario({{"*", {{{"status", 406}}}}});
    step(1);
    EXPECT_TRUE(up->IsNetStop());
    EXPECT_EQ(1, link->count("NetworkReconnect"));
    EXPECT_EQ(std::vector<int>{IPC_LOG_NETWORK_ERROR}, sink.outcomes());
    up->CallEventNotify(kT0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    up->CallEventTrigger();
    const int checks = link->count("OnCheck");
    for (int i = 0; i < 10; ++i) step(1);
    EXPECT_EQ(checks + 10, link->count("OnCheck"));
    EXPECT_EQ(1u, server.requests().size());
    EXPECT_FALSE(up->HasCurl());

    server.scenario({{"*", {{{"status", 200}}}}});
    up->PlayStart();
    step(1);
    EXPECT_EQ(2u, server.requests().size());
    EXPECT_FALSE(up->IsNetStop());
}

// The common part of a request from the latest drive record and the recorder's status.
TEST_F(ThreadTest, CommonFillValues) {
    unsigned char rec[127] = {0xAA, 0x00, 0xEF, 0xE5};
    const double lat = 3733.5012, lon = 12658.9876;
    rec[18] = 'A';
    memcpy(rec + 19, &lat, 8);
    memcpy(rec + 27, &lon, 8);
    const int16_t gps_speed = 88, altitude = -12, heading = 271, speed = 91, rpm = 2400;
    const int16_t alarm_in = 0x7FF5, alarm_out = 0x0F;
    memcpy(rec + 35, &gps_speed, 2);
    memcpy(rec + 37, &altitude, 2);
    memcpy(rec + 39, &heading, 2);
    rec[118] = 0xE7;
    memcpy(rec + 119, &speed, 2);
    memcpy(rec + 121, &alarm_in, 2);
    memcpy(rec + 123, &alarm_out, 2);
    memcpy(rec + 125, &rpm, 2);
    up->UpdateCurrent(reinterpret_cast<st_DRV_FRAME_INFO*>(rec));

    Switches(1, 0, 0, 0);
    struct Case {
        int recording;
        long long card_bits;
        int video_loss;
        int sd_error;
        int camera_status;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 3},
        {1, 0x100000, 2, 1, 1},            // card 1 error; camera 2 lost
        {0, 0x400000, 0, 1, 3},            // card 1 full
        {1, 0x800000, 0, 2, 3},            // card 2
        {1, 0x2000000 | 0x4000000, 0, 3, 3},
        {1, 0x7F00000, 2, 3, 1},
    };
    for (const Case& c : cases) {
        up->UpdateStatus(c.recording, c.card_bits, c.video_loss);
        ZLX_COMMON common;
        ZLX_COMMON_initialize(&common);
        up->CommonFill(&common);
        EXPECT_EQ(c.recording, common.status.recording);
        EXPECT_EQ(c.sd_error, common.status.sd_error) << std::hex << c.card_bits;
        EXPECT_EQ(c.camera_status, common.status.camera_status);
        EXPECT_EQ(0, common.status.reserved);
        ZLX_COMMON_destroy(&common);
    }

    now = kT0;
    ZLX_COMMON c;
    ZLX_COMMON_initialize(&c);
    up->CommonFill(&c);
    EXPECT_STREQ("DR-1", c.id.recorder_id);
    EXPECT_STREQ("BUS-12", c.id.vehicle_id);
    EXPECT_STREQ("DRV-7", c.id.driver_id);
    EXPECT_STREQ("01055501234", c.id.phone_number);
    // 2024-06-10 15:13:20 in UTC+9.
    EXPECT_EQ(2024, c.datetime.year);
    EXPECT_EQ(6, c.datetime.month);
    EXPECT_EQ(10, c.datetime.day);
    EXPECT_EQ(15, c.datetime.hour);
    EXPECT_EQ(13, c.datetime.minute);
    EXPECT_EQ(20, c.datetime.second);
    EXPECT_EQ(0, c.datetime.dst);
    EXPECT_EQ(540, c.datetime.gmt_offset);
    EXPECT_EQ(kT0, up->LastRequest());
    EXPECT_EQ('A', c.gps.status);
    EXPECT_DOUBLE_EQ(lat, c.gps.latitude);
    EXPECT_DOUBLE_EQ(lon, c.gps.longitude);
    EXPECT_EQ(88, c.gps.speed);
    EXPECT_EQ(-12, c.gps.altitude);
    EXPECT_EQ(271, c.gps.heading);
    EXPECT_EQ(91, c.vehicle.speed);
    EXPECT_EQ(2400, c.vehicle.rpm);
    EXPECT_EQ(0x07, c.vehicle.signals);
    EXPECT_EQ(0x5, c.vehicle.alarm_in);
    EXPECT_EQ(0x3, c.vehicle.alarm_out);
    ZLX_COMMON_destroy(&c);
}

// Protocol times are read in their own zone; the local zone has daylight saving, and times in
// its spring gap or its repeated autumn hour convert as well as any other.
TEST(Zlx4Time, ConversionsInADaylightSavingZone) {
    set_tz("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        short year;
        int month, day, hour, minute, second;
        short gmt_offset;
        int dst;
        long expected;
    };
    const Case cases[] = {
        {2024, 7, 1, 12, 0, 0, 540, 0, 1719802800},     // summer, wanted zone UTC+9
        {2024, 7, 1, 12, 0, 0, 540, 1, 1719802800},     // the dst field is not used
        {2024, 1, 15, 12, 0, 0, 0, 0, 1705320000},      // winter, UTC
        {2024, 3, 31, 2, 30, 0, 540, 0, 1711819800},    // local spring gap
        {2024, 10, 27, 2, 30, 0, 60, 0, 1729992600},    // local repeated hour
        {2024, 10, 27, 2, 30, 0, 120, 1, 1729989000},
        {1970, 1, 1, 0, 30, 0, 60, 0, -1},              // before the epoch
    };
    for (const Case& c : cases) {
        ZLX_DATETIME dt{};
        dt.year = c.year;
        dt.month = (unsigned char)c.month;
        dt.day = (unsigned char)c.day;
        dt.hour = (unsigned char)c.hour;
        dt.minute = (unsigned char)c.minute;
        dt.second = (unsigned char)c.second;
        dt.gmt_offset = c.gmt_offset;
        dt.dst = c.dst;
        EXPECT_EQ(c.expected, mktime_ZLX_DATETIME(&dt)) << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                                        << ":" << c.minute << " " << c.gmt_offset;
    }
    // The local time of a request round-trips through the conversion on both sides of a change.
    for (time_t t : {(time_t)1711846800 - 1, (time_t)1711846800, (time_t)1729990800 - 1, (time_t)1729990800}) {
        ZLX_DATETIME dt{};
        zlx4::LocalDateTime(t, &dt);
        EXPECT_EQ((long)t, mktime_ZLX_DATETIME(&dt)) << t;
    }
}

// Server network configuration: values outside their ranges keep the current ones, the drive
// interval is cut to whole minutes; the Initialize answer passes its rules first.
TEST_F(ThreadTest, NetworkConfigurationRanges) {
    up->CheckConfig(0, 125, 60, 10, 1, 7200);
    EXPECT_EQ(0, up->LiveInterval());
    EXPECT_EQ(120, up->DrvInterval());
    EXPECT_EQ(60, up->NetworkTimeout());
    EXPECT_EQ(10, up->RetryCount());
    EXPECT_EQ(1, up->RetryInterval());
    EXPECT_EQ(7200, up->HealthInterval());
    up->CheckConfig(3601, 30, 59, 0, 0, 59);
    up->CheckConfig(-1, 3660, 3601, 11, 3601, 7201);
    EXPECT_EQ(0, up->LiveInterval());
    EXPECT_EQ(120, up->DrvInterval());
    EXPECT_EQ(60, up->NetworkTimeout());
    EXPECT_EQ(10, up->RetryCount());
    EXPECT_EQ(1, up->RetryInterval());
    EXPECT_EQ(7200, up->HealthInterval());

    Switches(1, 0, 0, 0);
    Ready();
    server.scenario({{"netconfig",
                      {{"live_track_interval", 5000},
                       {"drv_interval", 30},
                       {"retry_count", 11},
                       {"network_timeout", 120},
                       {"health_interval", 5},
                       {"health_retry_interval", 900}}}});
    step();
    EXPECT_EQ(60, up->LiveInterval());
    EXPECT_EQ(300, up->DrvInterval());
    EXPECT_EQ(10, up->RetryCount());
    EXPECT_EQ(120, up->NetworkTimeout());
    EXPECT_EQ(5, up->RetryInterval());
    EXPECT_EQ(900, up->HealthInterval());
    EXPECT_EQ(300, up->GetInterval());
    link->connected = 0;
    step();  // the uploader sees the link down: the main thread is told so without asking it
    EXPECT_EQ(0, up->GetInterval());
}

// A live-track report goes out only after the live interval without any other request; idle
// passes release the HTTP handle.
TEST_F(ThreadTest, LiveTrackRhythmAndIdleHandle) {
    Switches(0, 1, 0, 1);
    Ready();
    server.scenario({{"netconfig", {{"live_track_interval", 60}}}});
    step();  // Initialize at kT0
    ASSERT_EQ(UPLOADER_IDLE, up->GetState());
    EXPECT_TRUE(up->HasCurl());
    step(1);
    EXPECT_FALSE(up->HasCurl());

    now = kT0 + 30;
    up->CallEventNotify(now, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    step();  // the notice refreshes the last request
    now = kT0 + 60;
    step();
    now = kT0 + 89;
    step();
    EXPECT_EQ((std::vector<std::string>{"/Initialize", "/UploadNotify"}), server.paths());
    now = kT0 + 90;
    step();
    EXPECT_EQ("/LiveTrack2", server.paths().back());
    EXPECT_EQ(kT0 + 90, up->LastRequest());
    now = kT0 + 149;
    step();
    now = kT0 + 150;
    step();
    EXPECT_EQ(4u, server.requests().size());

    // LiveTrack3 has no common part, yet counts as a request.
    up->SetLiveTrackType(1);
    now = kT0 + 210;
    step();
    EXPECT_EQ("/LiveTrack3", server.paths().back());
    EXPECT_EQ(kT0 + 210, up->LastRequest());
}

// The idle state serves one trigger per pass, event before drive before snapshot; a trigger
// with nothing listed leaves it idle.
TEST_F(ThreadTest, IdleTriggersInOrder) {
    Switches(1, 0, 1, 0);
    Ready();
    step();
    step();  // offline list done, no clips
    ASSERT_EQ(UPLOADER_IDLE, up->GetState());
    root.write("/tmp/network/work/20240610_151000.drv", "D");
    root.write("/tmp/network/work/20240610_151200.event", event_clip());
    up->CallNewSnapshot();
    up->CallNewDrvTrigger();
    up->CallEventTrigger();
    step();
    EXPECT_EQ(UPLOADER_EVENT_DATA, up->GetState());
    step();  // the clip
    step();  // list done
    EXPECT_FALSE(root.exists("/tmp/network/work/20240610_151200.event"));
    EXPECT_EQ(UPLOADER_IDLE, up->GetState());
    step();
    EXPECT_EQ(UPLOADER_DRIVE_DATA, up->GetState());
    step();
    step();
    EXPECT_FALSE(root.exists("/tmp/network/work/20240610_151000.drv"));
    step();
    EXPECT_EQ(UPLOADER_SNAPSHOT_DATA, up->GetState());
    step();
    EXPECT_EQ(UPLOADER_IDLE, up->GetState());
    EXPECT_EQ((std::vector<std::string>{"/Initialize", "/UploadEvent", "/UploadDriveData", "/UploadSnapshot"}),
              server.paths());

    up->CallEventTrigger();  // nothing listed
    step();
    EXPECT_EQ(UPLOADER_IDLE, up->GetState());
    up->SetState(42);
    step();
    EXPECT_EQ(UPLOADER_IDLE, up->GetState());
}

// Link trouble: a modem error drops no e-call (emergency data stays queued); with the network
// deactivated the link is stopped once, then the PAVON model shuts the modem down on its AT port
// every 5 s.
TEST_F(ThreadTest, LinkSupervision) {
    Switches(0, 0, 0, 1);
    Ready();
    link->connected = 0;
    up->CallEventNotify(kT0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
    link->status = 0x20;  // SIM error
    step(1);
    EXPECT_EQ(1, up->NotifyCount());
    link->status = 0;

    setenv("MODEL", "PAVON", 1);
    const int master = bsp_pty_create("/dev/ttyACM3");
    ASSERT_GE(master, 0);
    up->NetActivate(0);
    step(5);
    EXPECT_EQ(1, link->count("OnStop"));
    EXPECT_EQ(5, up->GetPause());
    step();
    EXPECT_EQ(5, up->GetPause());
    char buf[64] = {};
    const ssize_t n = read(master, buf, sizeof buf - 1);
    EXPECT_EQ("AT#SHDN\r", std::string(buf, n > 0 ? (size_t)n : 0));
    EXPECT_EQ(1, link->count("OnStop"));
    close_test_pty("/dev/ttyACM3", master);
    unsetenv("MODEL");

    // Allowed again: the link starts with a 20 s wait.
    up->NetActivate(1);
    now += 5;
    step();
    EXPECT_EQ(20, up->GetPause());
    EXPECT_EQ(2, link->count("OnStart"));
    EXPECT_TRUE(server.requests().empty());
}

// A drive batch that cannot be compressed (memory short) is kept and tried again once a retry
// interval, not at once in a loop that reads the whole file each turn.
TEST_F(ThreadTest, BatchThatCannotBeCompressedIsTriedOncePerInterval) {
    struct NoMemory : CZlx4Thread {
        using CZlx4Thread::CZlx4Thread;
        int tries = 0;
        int BuildDriveRequest(const char*, const zlx4_drive_opts_t&, UploadDriveDataRequest*) override {
            ++tries;
            return ZLX4_DRV_FAILED;
        }
    };
    up->Free();
    link = new FakeLink;
    NoMemory* failing = new NoMemory(&sink, 40, link);
    up = failing;
    up->SetClock([this] { return now; });
    up->SetDoneSignal([this] { ++done_signals; });
    up->SetUrl(server.url());
    up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
    up->SetRetry(5, 3, 3, 600);  // a try every 3 s
    Switches(1, 0, 0, 0);
    Ready();
    step(1);  // Initialize
    root.write("/tmp/network/work/20240610_151000.drv", "D");
    up->CallNewDrvTrigger();
    CLogCapture log;
    for (int i = 0; i < 300; ++i) step(i % 10 == 9 ? 1 : 0);  // 30 s, ten passes a second
    EXPECT_LE(8, failing->tries);
    EXPECT_GE(12, failing->tries);
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_151000.drv"));
    EXPECT_TRUE(server.requests("/UploadDriveData").empty());
    const std::string text = log.Text();
    EXPECT_GE(3 * 12, (int)std::count(text.begin(), text.end(), '\n'));
}

std::atomic<long long> g_force_down_ms{0};
long long force_down_ms() {
    return g_force_down_ms.load();
}

// Ten minutes with the network off and a module that ignores the shutdown (its AT port stays):
// the shutdown is sent every 5 s, but its line is logged a handful of times, with its count.
TEST_F(ThreadTest, ForcedModuleShutdownIsLoggedAHandfulOfTimes) {
    Switches(0, 0, 0, 1);
    setenv("MODEL", "PAVON", 1);
    const int master = bsp_pty_create("/dev/ttyACM3");
    ASSERT_GE(master, 0);
    Ready();
    up->NetActivate(0);
    step(5);  // the link is stopped first
    CLogRepeat::SetClockForTest(force_down_ms);
    CLogCapture log;
    for (int s = 0; s <= 600; s += 5) {
        g_force_down_ms = 1000000 + s * 1000LL;
        step(5);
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

// The uploader thread itself: at ignition off with a junction box and the link up it sends what
// is left (the cancel of the stop does not abort these transfers) and clears the unsent batches,
// on its own thread after the caller got back; the clip still being written stays. A quick
// terminate, asked twice, ends the thread once, without that pass and clean-up.
TEST_F(ThreadTest, EngineOffAndQuickTerminate) {
    Switches(1, 0, 1, 0, 2);
    root.write("/tmp/network/work/20240610_150000.drv", "D");
    root.write("/tmp/network/work/20240610_150500.event", event_clip());
    root.write("/tmp/network/work/20240610_150600.tevent", "T");
    up->Execute();
    up->CallIgnitionOff();
    ASSERT_TRUE(wait_until([&] { return done_signals == 1; }));
    EXPECT_EQ((std::vector<std::string>{"/UploadDriveData", "/UploadEvent"}), server.paths());
    EXPECT_FALSE(root.exists("/tmp/network/work/20240610_150000.drv"));
    EXPECT_FALSE(root.exists("/tmp/network/work/20240610_150500.event"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_150600.tevent"));
    up->CallIgnitionOff();  // stopped already
    EXPECT_EQ(1, done_signals);
    EXPECT_TRUE(wait_until([&] { return link->count("OnStop") == 1; }));

    root.write("/tmp/network/work/20240610_160000.drv", "D");
    root.write("/tmp/network/work/20240610_160100.tevent", "T");
    up->CallIgnitionOn();
    EXPECT_TRUE(up->IsRunThread());
    EXPECT_EQ(0, up->QuickTerminate());
    EXPECT_EQ(0, up->QuickTerminate());
    EXPECT_FALSE(up->IsRunThread());
    EXPECT_EQ(2, done_signals);
    EXPECT_EQ(2, link->count("OnStop"));
    EXPECT_EQ(2u, server.requests().size());
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_160000.drv"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_160100.tevent"));
}

// The power off's word ends no run, but an engine-off pass that starts after it (the ignition
// went off as the power did) sends nothing and clears nothing: the stop that follows closes the
// clip and ends the program, and the work stays for the next run.
TEST_F(ThreadTest, NoEngineOffPassAfterThePowerOffWord) {
    Switches(1, 0, 1, 0, 2);
    root.write("/tmp/network/work/20240610_150000.drv", "D");
    root.write("/tmp/network/work/20240610_150500.event", event_clip());
    up->Execute();
    up->PowerOffAsked();
    EXPECT_TRUE(up->IsRunThread());
    up->CallIgnitionOff();
    ASSERT_TRUE(wait_until([&] { return link->count("OnStop") == 1; }));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_150000.drv"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_150500.event"));
}

// Ignition off while the uploader waits in the link (a module that takes its time to answer):
// the stop flag ends the link's wait as it ends a call, so the message loop gets back at once
// rather than after the step; likewise for a call the server holds. The holds last two minutes
// (the call's time-out is three), so the bounds below tell a held loop from a busy host.
TEST_F(ThreadTest, IgnitionOffDoesNotWaitForTheStep) {
    struct SlowLink : FakeLink {
        std::atomic<int> in_step{0};
        int OnStep() override {
            in_step = 1;
            link_clock()->SleepMs(120000);
            return FakeLink::OnStep();
        }
    };
    root.write("/tmp/net_config.ini",
               "[ZLX4]\r\nNET_ENABLE=1\r\nNET_UPLOAD_DRV=1\r\nNET_URL=" + std::string(server.url()) + "\r\n",
               0600);
    server.scenario({{"/Initialize", {{{"delay", 120}}}}});
    for (bool in_link : {true, false}) {
        SCOPED_TRACE(in_link ? "link wait" : "held call");
        up->Free();
        SlowLink* slow = in_link ? new SlowLink : nullptr;
        up = new CZlx4Thread(&sink, 40, slow ? slow : new FakeLink);
        up->SetDoneSignal([this] { ++done_signals; });
        CZlx4App app;
        app.UseUploader(up);
        ASSERT_EQ(0, app.InitInstance());
        app.OnNewEvent(100, ZLX4_EVT_BOOT_ON | ZLX4_EVT_IGNITION);
        app.OnNewEvent(101, ZLX4_EVT_IGNITION);
        app.OnNewEvent(102, 0);
        if (slow)
            ASSERT_TRUE(wait_until([&] { return slow->in_step == 1; }));
        else
            ASSERT_TRUE(wait_until([&] { return !server.requests("/Initialize").empty(); }));
        EXPECT_TRUE(returns_within([&] { app.OnNewEvent(103, 0); }, 30));  // ignition off
        EXPECT_TRUE(returns_within([&] { app.ExitInstance(); }, 30));
        up = nullptr;
        up = new CZlx4Thread(&sink, 40, new FakeLink);
    }
}

// The recorder's extended packet (96-byte head, G samples behind it) reaches the uploader
// through the application: the request's vehicle block holds the head's values, never bytes of
// the samples, and the current record keeps its time; a record of another id changes nothing.
TEST_F(ThreadTest, ExtendedPacketGivesTheHeadsVehicleValues) {
    root.write("/tmp/net_config.ini",
               "[ZLX4]\r\nNET_ENABLE=1\r\nNET_URL=" + std::string(server.url()) + "\r\n", 0600);
    std::string base = zlx4_drv_test::drv_record((uint32_t)kT0 - 60);
    up->UpdateCurrent(reinterpret_cast<st_DRV_FRAME_INFO*>(&base[0]));

    // 96 + 1248: 100 G and 100 gyro samples plus neighbours, every byte non-zero.
    std::string ex = zlx4_drv_test::drv_ex((uint32_t)kT0, 50, 1248);
    ASSERT_EQ(1344u, ex.size());
    ex[71] = 0x05;                         // car signals
    zlx4_drv_test::put16(ex, 72, 91);      // speed
    zlx4_drv_test::put16(ex, 74, 0x0003);  // alarm in
    zlx4_drv_test::put16(ex, 76, 0x0001);  // alarm out
    zlx4_drv_test::put16(ex, 78, 2400);    // engine speed
    CZlx4App app;
    app.UseUploader(up);
    ASSERT_EQ(0, app.InitInstance());
    app.OnNewDrvEx(kT0 - 600, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(&ex[0]));

    auto vehicle = [&](ZLX_COMMON* c) {
        ZLX_COMMON_initialize(c);
        up->CommonFill(c);
    };
    ZLX_COMMON c;
    vehicle(&c);
    EXPECT_EQ(91, c.vehicle.speed);
    EXPECT_EQ(2400, c.vehicle.rpm);
    EXPECT_EQ(0x05, c.vehicle.signals);
    EXPECT_EQ(3, c.vehicle.alarm_in);
    EXPECT_EQ(1, c.vehicle.alarm_out);
    ZLX_COMMON_destroy(&c);
    st_DRV_FRAME_INFO cur;
    up->CopyCurrent(&cur);
    EXPECT_EQ((uint32_t)kT0 - 60, cur.time);

    std::string other = ex;
    zlx4_drv_test::put32(other, 0, 0xE5EF01AA);
    zlx4_drv_test::put16(other, 72, 7);
    up->UpdateCurrent(reinterpret_cast<st_DRV_FRAME_INFO*>(&other[0]));
    vehicle(&c);
    EXPECT_EQ(91, c.vehicle.speed);
    ZLX_COMMON_destroy(&c);

    app.ExitInstance();  // ends and releases the uploader
    up = nullptr;
}

// An exit (stop signal) is a quick terminate even on a junction box with batches waiting and a
// server that holds each upload (a minute, far past the check's bound): no engine-off pass, the
// done signal at once, the batches kept.
TEST_F(ThreadTest, ExitSkipsTheEngineOffPass) {
    root.write("/tmp/net_config.ini",
               "[DEVICE]\r\nPOWERTYPE=2\r\n[ZLX4]\r\nNET_ENABLE=1\r\nNET_UPLOAD_DRV=1\r\nNET_URL=" +
                   std::string(server.url()) + "\r\n",
               0600);
    root.write("/tmp/network/work/20240610_150000.drv", "D");
    root.write("/tmp/network/work/20240610_150100.drv", "D");
    server.scenario({{"/UploadDriveData", {{{"delay", 60}}}}});
    CZlx4App app;
    app.UseUploader(up);
    ASSERT_EQ(0, app.InitInstance());
    EXPECT_TRUE(returns_within([&] { app.ExitInstance(); }, 20));
    up = nullptr;
    EXPECT_EQ(1, done_signals);
    EXPECT_TRUE(server.requests("/UploadDriveData").empty());
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_150000.drv"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_150100.drv"));
}

// Ignition off writes the pending drive batch and leaves the engine-off pass to the uploader
// thread; the power-off word that follows cuts the pass, and the batch is on the card.
TEST_F(ThreadTest, IgnitionOffKeepsThePendingBatch) {
    root.write("/tmp/net_config.ini",
               "[SYSTEM_INFO]\r\nSD_COUNT=1\r\n[DEVICE]\r\nPOWERTYPE=2\r\n[ZLX4]\r\nNET_ENABLE=1\r\n"
               "NET_UPLOAD_DRV=1\r\nNET_URL=" +
                   std::string(server.url()) + "\r\n",
               0600);
    root.mkdirs("/mnt/mmc0");
    server.scenario({{"/UploadDriveData", {{{"delay", 3}, {"status", 500}}}}});
    CZlx4App app;
    app.UseUploader(up);
    ASSERT_EQ(0, app.InitInstance());
    app.OnNewEvent(100, ZLX4_EVT_BOOT_ON | ZLX4_EVT_IGNITION);
    app.OnNewEvent(101, ZLX4_EVT_IGNITION);
    for (int i = 0; i < 30; ++i) {
        std::string r = zlx4_drv_test::drv_record((uint32_t)kT0 + i);
        app.OnNewDrv(kT0 - 600, reinterpret_cast<st_DRV_FRAME_INFO*>(&r[0]));
    }
    app.OnNewEvent(102, 0);
    app.OnNewEvent(103, 0);  // ignition off
    ASSERT_TRUE(wait_until([&] { return !server.requests("/UploadDriveData").empty(); }));
    app.OnNewEvent(104, ZLX4_EVT_POWER_OFF);
    app.ExitInstance();
    up = nullptr;

    std::vector<std::string> files;
    file_list_dir("/tmp/network/work", &files);
    size_t records = 0;
    for (const std::string& f : files)
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".drv") == 0)
            records += (root.read(f).size() - 179) / 127;
    EXPECT_EQ(30u, records);
}

// On a junction box a shock shortly before ignition off: the engine-off clean-up leaves the clip
// being written, the recorder hears that the cards are free once it closed whole after its
// window, and it goes out at the next ignition on.
TEST_F(ThreadTest, ClipOpenAtIgnitionOffIsUploadedAtTheNextStart) {
    root.write("/tmp/net_config.ini",
               "[SYSTEM_INFO]\r\nSD_COUNT=1\r\nCAMERA_MASK=1\r\n[DEVICE]\r\nPOWERTYPE=2\r\n[ZLX4]\r\n"
               "NET_ENABLE=1\r\nNET_UPLOAD_EVENT=1\r\nNET_EVENT_GSENSOR=1\r\nNET_EVENT_PRE=5\r\n"
               "NET_EVENT_POST=5\r\nNET_URL=" +
                   std::string(server.url()) + "\r\n",
               0600);
    root.mkdirs("/mnt/mmc0");
    const long long rec = ZLX4_EVT_RECORDING & 0x80000000LL, ign = ZLX4_EVT_IGNITION, shock = 0x8;
    const long s = kT0 - 100;  // the shock's second
    CZlx4App app;
    app.UseUploader(up);
    ASSERT_EQ(0, app.InitInstance());
    auto frame = [&](long t) {
        st_FRAME_INFO_V4 info;
        memset(&info, 0, sizeof info);
        info.dwStructId = 0xE1EF00AA;
        info.byRecordType = 1;
        info.dwTime = (uint32_t)t;
        char data[3] = {1, (char)(t & 0x7f), 0};
        info.dwPayloadLength = sizeof data;
        app.OnNewImage(&info, data);
    };
    app.OnNewEvent(s - 10, ZLX4_EVT_BOOT_ON | ign | rec);
    for (long t = s - 9; t < s; ++t) {
        app.OnNewEvent(t, ign | rec);
        frame(t);
    }
    app.OnNewEvent(s, ign | rec | shock);
    frame(s);
    app.OnNewEvent(s + 1, ign | rec);  // the clip opens
    ASSERT_EQ(1, app.Clip().IsEventMode());
    frame(s + 1);
    app.OnNewEvent(s + 2, rec);
    frame(s + 2);
    app.OnNewEvent(s + 3, rec);  // ignition off
    ASSERT_TRUE(wait_until([&] { return link->count("OnStop") == 1; }));
    EXPECT_EQ(0, done_signals) << "the cards are not free while the clip is written";
    for (long t = s + 3; t <= s + 6; ++t) {
        app.OnNewEvent(t + 1, rec);
        frame(t);
    }
    EXPECT_EQ(0, app.Clip().IsEventMode());
    EXPECT_EQ(1, done_signals);
    const std::string event = "/tmp/network/work/20240610_151140.event";  // s in UTC+9
    ASSERT_TRUE(root.exists(event));
    const std::string clip = root.read(event);
    ASSERT_GE(clip.size(), 40u);
    EXPECT_EQ(10u, zlx4_drv_test::get32(clip, 8 + 24));  // pictures s-4 .. s+5

    app.OnNewEvent(s + 8, ign | rec);
    app.OnNewEvent(s + 9, ign | rec);  // ignition on: a new run
    EXPECT_TRUE(wait_until([&] { return !server.requests("/UploadEvent").empty(); }));
    EXPECT_TRUE(wait_until([&] { return !root.exists(event); }));
    EXPECT_EQ(1u, server.requests("/UploadEvent").size());
    app.ExitInstance();
    up = nullptr;
}

// A card file still listed as offline at engine off goes from the server's last upload on, as the
// offline upload sends it: the records the server has are not sent again.
TEST_F(ThreadTest, EngineOffPassSendsOfflineFilesFromTheLastUpload) {
    Switches(1, 0, 0, 0, 2);
    const long start = zlx4_drv_test::local_time(2024, 6, 10, 15, 0, 0);
    std::string f = zlx4_drv_test::file_header(start) + zlx4_drv_test::drv_header(2, start);
    for (int i = 0; i < 600; ++i) f += zlx4_drv_test::drv_record(start + i);
    root.write("/mnt/mmc0/driving/0000000001_20240610_150000.drv", f);
    // The server's last upload: 15:05:00 in UTC+9.
    server.scenario({{"LastDrvUploadTime",
                      {{"year", 2024},
                       {"month", 6},
                       {"day", 10},
                       {"hour", 6},
                       {"minute", 5},
                       {"second", 0},
                       {"dst", 0},
                       {"gmt_offset", 0}}}});
    up->SetEngineOnTime(kT0 - 60);
    Ready();
    step();  // Initialize: the card file is listed
    ASSERT_EQ(UPLOADER_OFFLINE_DRIVE_DATA, up->GetState());
    ASSERT_EQ(1u, up->OfflineCount());
    up->PlayStop();
    const std::vector<json> r = server.requests("/UploadDriveData");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("0000000001_20240610_150000.drv", r[0]["decoded"]["file_name"]);
    // 299 records after the last upload time, behind the two headers.
    EXPECT_EQ(179u + 299 * 127, r[0]["notes"]["data_size"].get<size_t>()) << r[0]["notes"].dump();
    EXPECT_TRUE(root.exists("/mnt/mmc0/driving/0000000001_20240610_150000.drv"));
}

// An ignition off (here its cut of the call) that comes with the Initialize answer stops the
// backlog's sorting before its first name: no name is left in the list unchecked, so the
// engine-off pass sends neither an old card file the server has nor one of this drive (its
// batch carries it): the server sees the batch once and no offline upload.
TEST_F(ThreadTest, IgnitionOffDuringInitializeLeavesNoUncheckedBacklog) {
    struct CutSink : CodeSink {
        CZlx4Thread* up = nullptr;
        int OnSystemLog(int code, int arg) override {
            if (code == IPC_LOG_NETWORK_SUCCESS && up) {
                up->NetworkAbort();
                up = nullptr;
            }
            return CodeSink::OnSystemLog(code, arg);
        }
    };
    up->Free();
    CutSink cut_sink;
    link = new FakeLink;
    up = new CZlx4Thread(&cut_sink, 40, link);
    up->SetClock([this] { return now; });
    up->SetDoneSignal([this] { ++done_signals; });
    up->SetUrl(server.url());
    up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
    up->SetRetry(5, 3, 3, 600);
    Switches(1, 0, 0, 0, 2);
    auto card = [&](const std::string& path, long start) {
        std::string f = zlx4_drv_test::file_header(start) + zlx4_drv_test::drv_header(2, start);
        for (int i = 0; i < 60; ++i) f += zlx4_drv_test::drv_record(start + i);
        root.write(path, f);
    };
    card("/mnt/mmc0/driving/0000000001_20240610_140000.drv",
         zlx4_drv_test::local_time(2024, 6, 10, 14, 0, 0));
    card("/mnt/mmc0/driving/0000000002_20240610_151300.drv",
         zlx4_drv_test::local_time(2024, 6, 10, 15, 13, 0));
    root.write("/tmp/network/work/20240610_151400.drv", "D");
    // The server's last upload: 15:05:00 in UTC+9, after every record of the old file.
    server.scenario({{"LastDrvUploadTime",
                      {{"year", 2024},
                       {"month", 6},
                       {"day", 10},
                       {"hour", 6},
                       {"minute", 5},
                       {"second", 0},
                       {"dst", 0},
                       {"gmt_offset", 0}}}});
    up->SetEngineOnTime(kT0 - 60);
    cut_sink.up = up;
    Ready();
    step();  // Initialize, cut as its answer comes
    EXPECT_EQ(0u, up->OfflineCount());
    up->PlayStop();
    const std::vector<json> r = server.requests("/UploadDriveData");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("20240610_151400.drv", r[0]["decoded"]["file_name"]);
    EXPECT_TRUE(root.exists("/mnt/mmc0/driving/0000000001_20240610_140000.drv"));
    EXPECT_TRUE(root.exists("/mnt/mmc0/driving/0000000002_20240610_151300.drv"));
}

// Two card files of the backlog (13:00 and 14:00, a minute each) after a server's last upload
// before them both, listed by the initialize; the first one's opens fail with `err` from then on.
struct BacklogTest : ThreadTest {
    std::vector<std::string> files;
    void SetUp() override {
        ThreadTest::SetUp();
        for (int hour : {13, 14}) {
            const long start = zlx4_drv_test::local_time(2024, 6, 10, hour, 0, 0);
            std::string f = zlx4_drv_test::file_header(start) + zlx4_drv_test::drv_header(2, start);
            for (int i = 0; i < 60; ++i) f += zlx4_drv_test::drv_record(start + i);
            files.push_back("/mnt/mmc0/driving/000000000" + std::to_string(hour - 12) + "_20240610_" +
                            std::to_string(hour) + "0000.drv");
            root.write(files.back(), f);
        }
        server.scenario({{"LastDrvUploadTime",
                          {{"year", 2024},
                           {"month", 6},
                           {"day", 10},
                           {"hour", 3},
                           {"minute", 0},
                           {"second", 0},
                           {"dst", 0},
                           {"gmt_offset", 0}}}});
    }
    void TearDown() override {
        sim_fault_clear_path_faults();
        sim_fault_disable();
        ThreadTest::TearDown();
    }
    size_t seen = 0;  // uploads before the current row
    // A fresh uploader on the same card and server; `timeout` is the network time-out.
    void Fresh(int timeout) {
        up->Free();
        link = new FakeLink;
        up = new CZlx4Thread(&sink, 40, link);
        up->SetClock([this] { return now; });
        up->SetDoneSignal([this] { ++done_signals; });
        up->SetUrl(server.url());
        up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
        up->SetRetry(timeout, 3, 3, 600);
        Switches(1, 0, 0, 0, 2);
        up->SetEngineOnTime(kT0 - 60);
        seen = server.requests("/UploadDriveData").size();
    }
    void Start(int err) {
        Ready();
        sim_fault_reset();
        sim_fault_fail_opens(files[0].c_str(), err, -1);
        step();  // Initialize: both card files listed, the one that cannot be read too
        ASSERT_EQ(UPLOADER_OFFLINE_DRIVE_DATA, up->GetState());
        ASSERT_EQ(2u, up->OfflineCount());
    }
    // The card files uploaded, by name.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        const std::vector<json> all = server.requests("/UploadDriveData");
        for (size_t i = seen; i < all.size(); ++i) out.push_back(all[i]["decoded"]["file_name"]);
        return out;
    }
    size_t FailedOpens(const CLogCapture& log) const {
        const std::string text = log.Text(), needle = files[0] + " open error";
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
};

// The hold's minute on the steps' own time.
struct BacklogStepClock : ILinkClock {
    time_t* at;
    explicit BacklogStepClock(time_t* t) : at(t) { link_set_clock(this); }
    ~BacklogStepClock() override { link_set_clock(nullptr); }
    time_t Now() override { return *at; }
    time_t Monotonic() override { return *at; }
    void SleepMs(int) override {}
};

// A card file of the backlog that cannot be opened holds the walk and is tried again after the
// pause (the server keeps the last second it has: a later file sent first would lose it for
// good), but only for three failed opens in a row over a minute: one that never opens (a damaged
// entry) must not hold the backlog for good. Steps with the link down try nothing and count
// nothing. A card file is never deleted either way.
TEST_F(BacklogTest, FileThatCannotBeOpenedIsHeldForAFewTries) {
    struct Case {
        const char* name;
        int err;
        bool clears;  // after the second failed open
    } cases[] = {{"passing: clears within the bound", EMFILE, true},
                 {"for good: a damaged entry", EIO, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(60);
        BacklogStepClock clock(&now);
        Start(c.err);
        const time_t first = now;
        CLogCapture log;
        step(1);
        EXPECT_EQ(100, step(2));  // the retry pause
        step(10);
        link->connected = 0;
        for (int i = 0; i < 5; ++i) step(10);
        link->connected = 1;
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(UPLOADER_OFFLINE_DRIVE_DATA, up->GetState());
        EXPECT_EQ(2u, FailedOpens(log));
        if (c.clears) sim_fault_clear_path_faults();
        for (int i = 0; i < 20 && up->GetState() == UPLOADER_OFFLINE_DRIVE_DATA; ++i) step(10);
        EXPECT_NE(UPLOADER_OFFLINE_DRIVE_DATA, up->GetState());
        if (c.clears) {
            EXPECT_EQ((std::vector<std::string>{"0000000001_20240610_130000.drv",
                                                "0000000002_20240610_140000.drv"}),
                      Sent());
            EXPECT_EQ(2u, FailedOpens(log));
        } else {
            EXPECT_EQ(std::vector<std::string>{"0000000002_20240610_140000.drv"}, Sent());
            EXPECT_GE(FailedOpens(log), 3u);
            EXPECT_GE(now - first, BACKLOG_HOLD_SECONDS);
            EXPECT_TRUE(log.Contains(files[0] + " could not be opened")) << log.Text();
        }
        EXPECT_TRUE(root.exists(files[0]));
    }
}

// At a 1 s retry interval a passing fault of 10 s outlasts the three tries: the file is held
// over it (not passed after 3 s), then sent before the later one.
TEST_F(BacklogTest, PassingFaultAtAShortRetryIntervalIsWaitedOut) {
    Fresh(60);
    up->SetRetry(60, 3, 1, 600);
    BacklogStepClock clock(&now);
    Start(EMFILE);
    const time_t first = now;
    CLogCapture log;
    for (int i = 0; i < 30 && up->GetState() == UPLOADER_OFFLINE_DRIVE_DATA; ++i) {
        if (now - first >= 10) sim_fault_clear_path_faults();
        step(1);
    }
    EXPECT_NE(UPLOADER_OFFLINE_DRIVE_DATA, up->GetState());
    EXPECT_EQ((std::vector<std::string>{"0000000001_20240610_130000.drv", "0000000002_20240610_140000.drv"}),
              Sent());
    EXPECT_GE(FailedOpens(log), 3u);
    EXPECT_FALSE(log.Contains("could not be opened")) << log.Text();
}

// The engine-off pass holds a card file that cannot be opened as the walk does: tried again after
// the retry pause, passed at the third failed open in a row once a minute has gone since the
// first (the walk's count and time go on), and a stop ends the pause at once. The pauses take the
// link clock's sleeps, which move the pass's clock here.
TEST_F(BacklogTest, EngineOffPassHoldsAFileForAFewTries) {
    struct PauseClock : ILinkClock {
        time_t* clock;
        int slept_ms = 0;
        std::function<void()> on_sleep;
        explicit PauseClock(time_t* c) : clock(c) { link_set_clock(this); }
        ~PauseClock() override { link_set_clock(nullptr); }
        time_t Now() override { return *clock; }
        time_t Monotonic() override { return *clock; }
        void SleepMs(int ms) override {
            slept_ms += ms;
            if (slept_ms % 1000 == 0) ++*clock;
            if (on_sleep) on_sleep();
        }
    };
    struct Case {
        const char* name;
        int walk_fails;     // failed opens in the walk before the ignition off
        bool clears, stop;  // in the pass's first pause
        std::vector<std::string> sent;
        int pauses;  // retry pauses the pass waited
    } cases[] = {
        {"passing: clears in the pause",
         0,
         true,
         false,
         {"0000000001_20240610_130000.drv", "0000000002_20240610_140000.drv"},
         1},
        // The walk's two failed opens, 10 s apart, took 20 s of the minute: 14 pauses of 3 s.
        {"for good: the walk's count goes on", 2, false, false, {"0000000002_20240610_140000.drv"}, 14},
        {"for good: in the pass alone", 0, false, false, {"0000000002_20240610_140000.drv"}, 20},
        {"a stop in the pause", 0, false, true, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(120);  // the pass's time covers its pauses
        int stopped_at = -1;
        {
            PauseClock clock(&now);
            Start(EIO);
            for (int i = 0; i < c.walk_fails; ++i) step(10);
            clock.on_sleep = [&] {
                if (c.clears) sim_fault_clear_path_faults();
                if (c.stop && stopped_at < 0) {
                    up->CancelFlag()->store(1);
                    stopped_at = clock.slept_ms;
                }
            };
            up->PlayStop();
            EXPECT_EQ(c.stop ? stopped_at : c.pauses * 3000, clock.slept_ms);
        }
        EXPECT_EQ(c.sent, Sent());
        EXPECT_TRUE(root.exists(files[0]));
    }
}

// A failed engine-off transfer ends the pass; what was not sent stays unless the clean-up
// takes it.
TEST_F(ThreadTest, EngineOffPassStopsAtTheFirstFailure) {
    Switches(1, 0, 1, 0, 2);
    root.write("/tmp/network/work/20240610_150000.drv", "D");
    root.write("/tmp/network/work/20240610_150500.event", event_clip());
    server.scenario({{"*", {{{"status", 500}}}}});
    up->Execute();
    up->Terminate();
    EXPECT_EQ(std::vector<std::string>{"/UploadDriveData"}, server.paths());
    EXPECT_TRUE(root.exists("/tmp/network/work/20240610_150500.event"));
    EXPECT_FALSE(root.exists("/tmp/network/work/20240610_150000.drv"));
}

}  // namespace

namespace {

// A loopback image host (sim/fleet_server.py's GET side), plain or with a certificate of a CA
// the board does not trust.
struct ThreadImageHost {
    std::string log, scenario_path;
    pid_t pid = -1;
    int port = 0;
    bool tls = false;
    ThreadImageHost(const TempRoot& root, const std::string& name, const std::string& ca_dir = "")
        : log(root.host("/sim/" + name + ".log")), scenario_path(root.host("/sim/" + name + ".json")) {
        root.mkdirs("/sim");
        std::ofstream(scenario_path) << "{}";
        std::vector<std::string> args = {"/usr/bin/python3", test_source_path("sim/fleet_server.py"), "--log", log,
                                         "--scenario", scenario_path};
        if (!ca_dir.empty()) {
            tls = true;
            args.insert(args.end(), {"--cert", ca_dir + "/server.crt", "--key", ca_dir + "/server.key"});
        }
        std::string line;
        pid = spawn_peer(args, &line);
        if (line.compare(0, 6, "READY ") == 0) port = atoi(line.c_str() + 6);
    }
    ~ThreadImageHost() { stop_peer(pid); }
    std::string Url(const std::string& path) const {
        return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + path;
    }
    void Serve(const json& answers) const {
        const std::string tmp = scenario_path + ".tmp";
        std::ofstream(tmp) << answers.dump();
        rename(tmp.c_str(), scenario_path.c_str());
    }
    int Gets() const { return (int)GetEntries().size(); }
    std::vector<json> GetEntries() const {
        std::ifstream f(log);
        std::string line;
        std::vector<json> out;
        while (std::getline(f, line))
            if (!line.empty() && json::parse(line)["method"] == "GET") out.push_back(json::parse(line));
        return out;
    }
};

struct UpgradeSink : CodeSink {
    std::vector<std::string> upgrades;
    int OnFWUpgrade(const char* path) override {
        upgrades.push_back(path);
        return 0;
    }
};

}  // namespace

// An offer that can never be fetched (an address of another scheme or none, a host that never
// resolves, one whose certificate is not trusted, a card that takes no byte) is dropped within
// the bound with the command's failure result and without a reconnect, and the uploads go on
// beside it: a queued drive batch is sent. An offer whose transfer broke off half-way is kept
// and resumed between the uploads, also across ten steps of an outage (the link down, or nothing
// answering at all); a partial image left by another image is discarded before the first request.
TEST(Zlx4FirmwareOffer, OfferThatCannotBeFetchedNeverHoldsTheUploads) {
    enum { NO_OUTAGE, LINK_DOWN, NOTHING_ANSWERS };
    struct Row {
        const char* what;
        int kind;  // 0 the address as given, 1 the untrusted host, 2 the plain image host
        const char* url;
        bool card_fails;
        bool cut_half;    // the first answer is cut at 10,000 bytes
        int result;       // of the DOWNLOADFW completion
        int outage;       // after the cut answer, ten steps of this
        size_t leftover;  // bytes of another image in the partial file at the offer
        const char* then = "";  // the image host's next answer (after the cut one): "503", or
                                // "404" (every answer, the cut one too)
        int gets = 0;           // the image's requests in all, when checked
    } rows[] = {
        {"ftp address", 0, "ftp://127.0.0.1/fw/a.bin", false, false, 3, NO_OUTAGE, 0},
        {"empty address", 0, "", false, false, 3, NO_OUTAGE, 0},
        {"host that never resolves", 0, "http://fw.invalid/fw/a.bin", false, false, 255, NO_OUTAGE, 0},
        {"host with an untrusted certificate", 1, "", false, false, 255, NO_OUTAGE, 0},
        {"card write failure", 2, "", true, false, 255, NO_OUTAGE, 0},
        {"body cut at half (kept, resumed)", 2, "", false, true, 0, NO_OUTAGE, 0},
        {"body cut, then the link down (kept, resumed)", 2, "", false, true, 0, LINK_DOWN, 0},
        {"body cut, then nothing answers (kept, resumed)", 2, "", false, true, 0, NOTHING_ANSWERS, 0},
        {"leftover of another image, longer", 2, "", false, false, 0, NO_OUTAGE, 30000},
        {"leftover of another image, shorter", 2, "", false, false, 0, NO_OUTAGE, 12000},
        {"body cut, then one 503 (kept, resumed)", 2, "", false, true, 0, NO_OUTAGE, 0, "503", 3},
        {"404 on every request (dropped at the third try)", 2, "", false, false, 255, NO_OUTAGE, 0, "404",
         FIRMWARE_TRIES_WITHOUT_PROGRESS},
    };
    set_tz("UTC0");
    setenv("PROT_CONTENT_TYPE", "application/zlx4", 1);
    unsetenv("MODEL");
    // The servers and certificates are the rows' common ground; each row starts from an empty
    // network folder, a new uploader, image hosts on a fresh turn, and counts what it caused.
    TempRoot root;
    Zlx4Server server{root, true};  // device-changing commands come only over https
    ASSERT_TRUE(make_test_ca(root.host("/sim/other_ca")));
    ThreadImageHost plain(root, "plain"), untrusted(root, "untrusted", root.host("/sim/other_ca"));
    ASSERT_TRUE(server.ready() && plain.port > 0 && untrusted.port > 0);
    const std::string image(20000, 'f');
    root.write("/sim/image.bin", image);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(root.host("/tmp/network"));
        root.mkdirs("/tmp/network/work");
        // Requests the server dropped (an outage row) were never answered.
        auto answered = [&](const char* path) {
            std::vector<json> out;
            for (const json& r : server.requests(path))
                if (!r.value("dropped", false)) out.push_back(r);
            return out;
        };
        const size_t uploads_before = answered("/UploadDriveData").size();
        const size_t done_before = answered("/CommandComplete").size();
        const int gets_before = plain.Gets();
        const json whole = {{"image_file", root.host("/sim/image.bin")}};
        json answers = json::array({whole});
        const json cut = {{"image_file", root.host("/sim/image.bin")}, {"cut_after", 10000}};
        const std::string then = row.then;
        if (then == "503")
            answers =
                json::array({cut, json{{"image_file", root.host("/sim/image.bin")}, {"status", 503}}, whole});
        else if (then == "404")
            answers = json::array({json{{"image_file", root.host("/sim/image.bin")}, {"status", 404}}});
        else if (row.cut_half)
            answers = json::array({cut, whole});
        plain.Serve({{"phase", row.what}, {"/fw/a.bin", answers}});
        untrusted.Serve({{"phase", row.what}, {"/fw/a.bin", answers}});
        const std::string url = row.kind == 0 ? row.url : (row.kind == 1 ? untrusted : plain).Url("/fw/a.bin");

        time_t now = kT0;
        FakeLink* link = new FakeLink;
        UpgradeSink sink;
        CZlx4Thread* up = new CZlx4Thread(&sink, 40, link);
        up->SetClock([&now] { return now; });
        up->SetDoneSignal([] {});
        up->SetUrl(server.url());
        up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
        up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
        up->SetSystemInfo(0, 3, "das", 1, 0, 0, 1, 1, 0);
        up->UpdateStatus(1, 0, 0);
        up->PlayStart();
        up->SetBootOn(1);
        up->NetActivate(1);
        const size_t notices_before = answered("/UploadNotify").size();
        // The image host's failures are never counted against the fleet server's link.
        auto link_failures = [&] {
            return std::count(sink.codes.begin(), sink.codes.end(), IPC_LOG_NETWORK_FAIL) +
                   std::count(sink.codes.begin(), sink.codes.end(), IPC_LOG_NETWORK_ERROR);
        };
        auto step = [&] {
            up->Step();
            now += std::max(1, up->GetPause());
        };
        step();  // Initialize
        step();  // the offline list: nothing
        ASSERT_EQ(UPLOADER_IDLE, up->GetState());

        // An outage row starts from the idle state: its drive batch comes after the outage.
        if (row.outage == NO_OUTAGE) root.write("/tmp/network/work/20240610_151000.drv", "D");
        CMDDATA_DOWNLOADFW fw{};
        std::string name = "a.bin", md5, offered = url;
        {
            unsigned char d[16];
            unsigned int n = 0;
            EVP_Digest(image.data(), image.size(), d, &n, EVP_md5(), nullptr);
            char hex[33];
            for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
            md5 = hex;
        }
        fw.name = &name[0];
        fw.url = &offered[0];
        fw.md5 = &md5[0];
        fw.size = (int)image.size();
        std::vector<char> arg(4096);
        arg.resize(std::max(0, CMDDATA_DOWNLOADFW_to_buffer(arg.data(), (int)arg.size(), &fw)));
        ZLX_SERVERCOMMAND c{};
        c.cmd = DOWNLOADFW;
        c.seq = 9;
        c.arg = (char*)malloc(arg.size());
        memcpy(c.arg, arg.data(), arg.size());
        c.arg_len = (int)arg.size();
        if (row.leftover) {
            const std::string other(row.leftover, 'o');
            root.write("/tmp/network/fw.bin", other);
            root.write(FIRMWARE_PARTIAL_ID_PATH,
                       firmware_partial_identity("b.bin", (long)other.size(), md5.c_str()));
        }
        // An e-call queued before the tries stays queued through them and is sent.
        if (row.outage == NO_OUTAGE) up->CallEventNotify(kT0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
        up->SaveCommand(&c);
        free(c.arg);
        up->CallNewDrvTrigger();
        if (row.card_fails) {
            sim_fault_reset();
            sim_fault_fail_writes("/tmp/network/fw.bin", ENOSPC, -1);
        }
        if (row.outage != NO_OUTAGE) {
            for (int i = 0; i < 4 && plain.Gets() == gets_before; ++i) step();
            ASSERT_EQ(gets_before + 1, plain.Gets());
            EXPECT_EQ(0, link_failures()) << "a cut image transfer is no failure of the fleet link";
            // With the link down nothing answers either; a try is made only over a link that is up.
            if (row.outage == LINK_DOWN) link->connected = 0;
            server.scenario({{"*", {{{"drop", true}}}}});
            plain.Serve({{"phase", "silent"}, {"/fw/a.bin", {{{"drop", true}}}}});
            for (int i = 0; i < 10; ++i) step();
            if (row.outage == LINK_DOWN) {
                EXPECT_EQ(gets_before + 1, plain.Gets()) << "no try while the link is down";
            }
            EXPECT_EQ(DOWNLOADFW, up->PendingCommand().cmd) << "an outage never drops the offer";
            EXPECT_EQ(10000u, root.read("/tmp/network/fw.bin").size());
            if (row.outage == NOTHING_ANSWERS) {
                // The fleet server's own calls (its probe between the tries) take the link rules.
                EXPECT_TRUE(up->InHealthCheck());
                EXPECT_LE(1, link->count("NetworkReconnect"));
            }
            link->connected = 1;
            server.scenario(json::object());
            plain.Serve({{"phase", std::string("back: ") + row.what}, {"/fw/a.bin", {whole}}});
            root.write("/tmp/network/work/20240610_151000.drv", "D");
            up->CallNewDrvTrigger();
        }
        const int bound = 2 * FIRMWARE_TRIES_WITHOUT_PROGRESS + 6 + (row.outage != NO_OUTAGE ? 8 : 0);
        for (int i = 0; i < bound && (up->PendingCommand().cmd || root.exists("/tmp/network/work/20240610_151000.drv"));
             ++i)
            step();
        sim_fault_clear_path_faults();
        sim_fault_disable();

        EXPECT_EQ(0, up->PendingCommand().cmd);
        EXPECT_FALSE(root.exists("/tmp/network/work/20240610_151000.drv"));
        EXPECT_EQ(uploads_before + 1, answered("/UploadDriveData").size());
        if (row.outage == NO_OUTAGE) {
            EXPECT_EQ(0, link->count("NetworkReconnect"));
            EXPECT_EQ(0, link_failures());
            EXPECT_EQ(notices_before + 1, answered("/UploadNotify").size()) << "the e-call is sent";
        }
        EXPECT_FALSE(up->InHealthCheck());
        std::vector<json> done = answered("/CommandComplete");
        done.erase(done.begin(), done.begin() + (std::ptrdiff_t)std::min(done_before, done.size()));
        EXPECT_EQ(1u, done.size());
        if (!done.empty()) {  // the later rows still run
            EXPECT_EQ(DOWNLOADFW, done[0]["decoded"]["cmd"].get<int>());
            EXPECT_EQ(9, done[0]["decoded"]["seq"].get<int>());
            EXPECT_EQ(row.result, done[0]["decoded"]["result"].get<int>());
        }
        if (row.gets) {
            EXPECT_EQ(gets_before + row.gets, plain.Gets());
        }
        if (row.cut_half || row.leftover) {
            EXPECT_EQ(image, root.read("/tmp/network/a.bin"));
            EXPECT_EQ(std::vector<std::string>{"/tmp/network/a.bin"}, sink.upgrades);
            EXPECT_FALSE(root.exists("/tmp/network/fw.bin"));
            EXPECT_FALSE(root.exists(FIRMWARE_PARTIAL_ID_PATH));
            const std::vector<json> g = plain.GetEntries();
            ASSERT_LT((size_t)gets_before, g.size());
            if (row.leftover) {
                EXPECT_EQ(gets_before + 1, (int)g.size());
                EXPECT_FALSE(g.back()["headers"].contains("range")) << "fetched from byte 0";
            } else {
                if (row.outage == NO_OUTAGE && !row.gets) {
                    EXPECT_EQ(gets_before + 2, (int)g.size());
                }
                EXPECT_EQ("bytes=4096-", g.back()["headers"].value("range", ""))
                    << "resumed, not started again";
            }
        } else {
            EXPECT_TRUE(sink.upgrades.empty());
            EXPECT_FALSE(root.exists("/tmp/network/a.bin"));
            EXPECT_FALSE(root.exists("/tmp/network/fw.bin"));
        }
        up->Free();
    }
}

// The fleet server's answer in one drive says nothing of the next one's link: two tries without
// progress in a drive (each after the fleet server answered), then ignition off and on, and the
// new drive's first request fails on the link: not counted, the offer and its partial are kept.
TEST(Zlx4FirmwareOffer, AnswerOfTheLastDriveIsNotCountedInTheNext) {
    set_tz("UTC0");
    setenv("PROT_CONTENT_TYPE", "application/zlx4", 1);
    unsetenv("MODEL");
    TempRoot root;
    Zlx4Server server{root, true};  // device-changing commands come only over https
    ThreadImageHost plain(root, "plain");
    ASSERT_TRUE(server.ready() && plain.port > 0);
    root.mkdirs("/tmp/network/work");
    const std::string image(20000, 'f'), partial(10000, 'f');
    root.write("/sim/image.bin", image);
    std::string md5;
    {
        unsigned char d[16];
        unsigned int n = 0;
        EVP_Digest(image.data(), image.size(), d, &n, EVP_md5(), nullptr);
        char hex[33];
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
        md5 = hex;
    }
    root.write("/tmp/network/fw.bin", partial);
    root.write(FIRMWARE_PARTIAL_ID_PATH, firmware_partial_identity("a.bin", (long)image.size(), md5.c_str()));
    plain.Serve({{"/fw/a.bin", {{{"image_file", root.host("/sim/image.bin")}, {"status", 404}}}}});

    time_t now = kT0;
    FakeLink* link = new FakeLink;
    UpgradeSink sink;
    CZlx4Thread* up = new CZlx4Thread(&sink, 40, link);
    up->SetClock([&now] { return now; });
    up->SetDoneSignal([] {});
    up->SetUrl(server.url());
    up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
    up->SetRetry(5, 3, 3, 600);
    up->SetSystemInfo(0, 3, "das", 1, 0, 0, 1, 1, 0);
    up->UpdateStatus(1, 0, 0);
    up->PlayStart();
    up->SetBootOn(1);
    up->NetActivate(1);
    auto step = [&] {
        up->Step();
        now += std::max(1, up->GetPause());
    };
    step();  // Initialize
    CMDDATA_DOWNLOADFW fw{};
    std::string name = "a.bin", url = plain.Url("/fw/a.bin");
    fw.name = &name[0];
    fw.url = &url[0];
    fw.md5 = &md5[0];
    fw.size = (int)image.size();
    std::vector<char> arg(4096);
    arg.resize(std::max(0, CMDDATA_DOWNLOADFW_to_buffer(arg.data(), (int)arg.size(), &fw)));
    ZLX_SERVERCOMMAND c{};
    c.cmd = DOWNLOADFW;
    c.seq = 9;
    c.arg = (char*)malloc(arg.size());
    memcpy(c.arg, arg.data(), arg.size());
    c.arg_len = (int)arg.size();
    up->SaveCommand(&c);
    free(c.arg);

    // Two tries, and the fleet server answers the probe after the second.
    for (int i = 0; i < 12 && plain.Gets() < 2; ++i) step();
    ASSERT_EQ(2, plain.Gets());
    const size_t probes = server.requests("/ServerCheck").size();
    for (int i = 0; i < 6 && server.requests("/ServerCheck").size() == probes; ++i) step();
    ASSERT_EQ(probes + 1, server.requests("/ServerCheck").size());
    ASSERT_EQ(2, plain.Gets());

    // Ignition off and on, and nothing answers in the new drive: its first request fails on the
    // link, and so do the ones after it.
    server.scenario({{"*", {{{"drop", true}}}}});
    plain.Serve({{"phase", "drive 2"}, {"/fw/a.bin", {{{"drop", true}}}}});
    up->PlayStart();
    for (int i = 0; i < 6; ++i) step();
    EXPECT_EQ(DOWNLOADFW, up->PendingCommand().cmd);
    EXPECT_EQ(partial, root.read("/tmp/network/fw.bin"));
    EXPECT_TRUE(root.exists(FIRMWARE_PARTIAL_ID_PATH));
    EXPECT_TRUE(server.requests("/CommandComplete").empty());
    up->Free();
}

// Ignition off, then on while the end of that run still holds the worker (the engine-off pass
// sends to a server that holds each answer 5 s, then the link's stop exchange, deaf to the
// abort, takes its time): the message loop is never held, and the worker starts over once the
// end is done.
TEST_F(ThreadTest, IgnitionOnWhileTheRunEndsDoesNotHoldTheLoop) {
    struct HeldStopLink : FakeLink {
        std::atomic<int> stops_done{0}, release{0};
        int OnStop() override {
            for (int i = 0; i < 2000 && !release; ++i) usleep(10000);
            ++stops_done;
            return FakeLink::OnStop();
        }
    };
    up->Free();
    HeldStopLink* held = new HeldStopLink;
    up = new CZlx4Thread(&sink, 40, held);
    up->SetDoneSignal([this] { ++done_signals; });
    up->SetUrl(server.url());
    up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
    up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
    Switches(1, 0, 0, 0, 2);  // junction box: the engine-off pass runs
    for (const char* f : {"20240610_151000.drv", "20240610_151100.drv", "20240610_151200.drv"})
        root.write(std::string("/tmp/network/work/") + f, "D");
    server.scenario({{"/UploadDriveData", {{{"delay", 5}}}}});
    up->SetBootOn(1);
    up->NetActivate(1);
    up->Execute();
    ASSERT_TRUE(wait_until([&] { return !server.requests("/Initialize").empty(); }));
    up->CallIgnitionOff();
    ASSERT_TRUE(wait_until([&] { return !server.requests("/UploadDriveData").empty(); }));
    usleep(1000 * 1000);
    up->CallIgnitionOn();
    EXPECT_EQ(0, held->stops_done.load()) << "the loop waited for the end of the last run";
    held->release = 1;
    ASSERT_TRUE(wait_until([&] { return server.requests("/Initialize").size() == 2; }, 30));
    EXPECT_EQ(1, held->stops_done.load());
    EXPECT_EQ(1, done_signals.load());
    EXPECT_TRUE(up->IsRunThread());
    up->QuickTerminate();
    EXPECT_FALSE(up->IsLeft());
}

// Ignition off while the server, which has the drive batch already, takes 12 s for its answer:
// the call is not cut (the batch would stay and go up again at the next ignition on), the message
// loop is not held, and the server sees the batch once.
TEST_F(ThreadTest, IgnitionOffAfterTheRequestWentWaitsForItsAnswer) {
    up->SetClock([] { return time(nullptr); });  // the idle pauses pass
    Switches(1, 0, 0, 0);
    const std::string batch = "/tmp/network/work/20240610_151000.drv";
    root.write(batch, "D");
    server.scenario({{"/UploadDriveData", {{{"delay", 12}}}}});
    up->SetBootOn(1);
    up->NetActivate(1);
    up->Execute();
    ASSERT_TRUE(wait_until([&] { return !server.requests("/Initialize").empty(); }));
    up->CallNewDrvTrigger();
    ASSERT_TRUE(wait_until([&] { return !server.requests("/UploadDriveData").empty(); }));
    // Well under the answer's delay, however busy the host: a held loop would take the whole 12 s.
    EXPECT_TRUE(returns_within([&] { up->CallIgnitionOff(); }, 8));
    ASSERT_TRUE(wait_until([&] { return done_signals == 1; }));
    up->CallIgnitionOn();
    ASSERT_TRUE(wait_until([&] { return server.requests("/Initialize").size() == 2; }));
    up->CallNewDrvTrigger();
    EXPECT_TRUE(wait_until([&] { return !root.exists(batch); }));
    up->QuickTerminate();
    EXPECT_EQ(1u, server.requests("/UploadDriveData").size());
}

// A call cut by our own stop or ignition off before its request went (the flag asked as the call
// starts, its request built, so the cut comes at its first callback) is no failure of the link or
// the server: with two failures counted already (a third would enter the health check) the count,
// the health-check state and the reports stay as they were, nothing reaches the server, and the
// work stays queued; with the flag cleared, as the next ignition on clears it, the work goes out
// once.
enum CutWork { CUT_NOTICE, CUT_BATCH, CUT_PROBE };
struct CutRow {
    const char* name;
    CutWork work;
    int flag;
};
// Asks the cut once, at the "network active" report that comes right before a call.
struct CutAtCall : CodeSink {
    std::atomic<int>* flag = nullptr;
    int value = TRANSFER_RUN;
    int OnSystemLog(int code, int arg) override {
        if (code == IPC_LOG_NETWORK_ACTIVE && flag) {
            flag->store(value);
            flag = nullptr;
        }
        return CodeSink::OnSystemLog(code, arg);
    }
};
struct CallCutTest : ThreadTest, ::testing::WithParamInterface<CutRow> {
    CutAtCall cut_sink;
    void SetUp() override {
        ThreadTest::SetUp();
        up->Free();
        link = new FakeLink;
        up = new CZlx4Thread(&cut_sink, 40, link);
        up->SetClock([this] { return now; });
        up->SetUrl(server.url());
        up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
        up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
    }
};

TEST_P(CallCutTest, IsNoFailureAndTheWorkStaysQueued) {
    const CutRow row = GetParam();
    CodeSink& sink = cut_sink;
    const std::string batch = "/tmp/network/work/20240610_151000.drv";
    auto failed_step = [&] {
        step();
        now += up->GetPause();
    };
    Switches(1, 0, 0, row.work == CUT_NOTICE ? 1 : 0);
    Ready();
    const char* path = row.work == CUT_NOTICE  ? "/UploadNotify"
                       : row.work == CUT_BATCH ? "/UploadDriveData"
                                               : "/ServerCheck";
    server.scenario({{"/Initialize", {{{"status", row.work == CUT_PROBE ? 500 : 200}}}},
                     {path, {{{"status", 500}}, {{"status", 500}}, {{"status", 200}}}}});
    if (row.work == CUT_PROBE) {
        for (int i = 0; i < 3; ++i) failed_step();  // three failed Initialize calls
        ASSERT_TRUE(up->InHealthCheck());
        for (int i = 0; i < 2; ++i) failed_step();  // two failed probes
    } else {
        step();
        step();  // the offline list done
        ASSERT_EQ(UPLOADER_IDLE, up->GetState());
        if (row.work == CUT_NOTICE) {
            up->CallEventNotify(kT0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0);
        } else {
            root.write(batch, "D");
            up->CallNewDrvTrigger();
            step();
            ASSERT_EQ(UPLOADER_DRIVE_DATA, up->GetState());
        }
        for (int i = 0; i < 2; ++i) {
            failed_step();  // two failed uploads
            // A failed notice owes one pass of other work before it goes again.
            if (row.work == CUT_NOTICE) step(1);
        }
    }
    ASSERT_EQ(2, up->GetFailCount());
    ASSERT_EQ(2u, server.requests(path).size());
    const std::vector<int> reported = sink.outcomes();
    const int reconnects = link->count("NetworkReconnect");
    const int health_check = up->InHealthCheck();

    cut_sink.value = row.flag;
    cut_sink.flag = up->CancelFlag();
    step(1);
    ASSERT_EQ(row.flag, up->CancelFlag()->load());
    EXPECT_EQ(2, up->GetFailCount());
    EXPECT_EQ(health_check, up->InHealthCheck());
    EXPECT_EQ(reported, sink.outcomes());
    EXPECT_EQ(reconnects, link->count("NetworkReconnect"));
    for (const json& r : server.requests(path)) EXPECT_FALSE(r.contains("cut")) << "the request went out";
    if (row.work == CUT_NOTICE) {
        EXPECT_EQ(1, up->NotifyCount());
    } else if (row.work == CUT_BATCH) {
        EXPECT_TRUE(root.exists(batch));
    }

    up->CancelFlag()->store(TRANSFER_RUN);
    step();
    EXPECT_EQ(3u, server.requests(path).size());
    EXPECT_EQ(0, up->GetFailCount());
    EXPECT_FALSE(up->InHealthCheck());
    EXPECT_EQ(IPC_LOG_NETWORK_SUCCESS, sink.outcomes().back());
    if (row.work == CUT_NOTICE) {
        EXPECT_EQ(0, up->NotifyCount());
    } else if (row.work == CUT_BATCH) {
        EXPECT_FALSE(root.exists(batch));
    }
    for (int i = 0; i < 3; ++i) step(1);
    EXPECT_EQ(3u, server.requests(path).size());
}

INSTANTIATE_TEST_SUITE_P(Rows, CallCutTest,
                         ::testing::Values(CutRow{"NoticeIgnitionOff", CUT_NOTICE, TRANSFER_OFF_CUT},
                                           CutRow{"NoticeStop", CUT_NOTICE, TRANSFER_STOP},
                                           CutRow{"BatchIgnitionOff", CUT_BATCH, TRANSFER_OFF_CUT},
                                           CutRow{"BatchStop", CUT_BATCH, TRANSFER_STOP},
                                           CutRow{"ProbeIgnitionOff", CUT_PROBE, TRANSFER_OFF_CUT},
                                           CutRow{"ProbeStop", CUT_PROBE, TRANSFER_STOP}),
                         [](const ::testing::TestParamInfo<CutRow>& i) { return std::string(i.param.name); });

// An ignition off in the moment between the worker's restart (an ignition on came while the end
// of the last run held it) and its taking of that restart: the restart is not lost, and that run
// ends at once with an end of its own (the recorder is told again that the cards are free).
TEST_F(ThreadTest, IgnitionOffRightAfterTheRestartStillEndsThatRun) {
    struct HeldStopLink : FakeLink {
        std::atomic<int> release{0};
        int OnStop() override {
            for (int i = 0; i < 2000 && !release; ++i) usleep(10000);
            return FakeLink::OnStop();
        }
    };
    // Once armed, holds the worker right after it posted its restart until the test's ignition
    // off has returned, 2 s at most.
    struct RestartHold : CZlx4Thread {
        using CZlx4Thread::CZlx4Thread;
        std::atomic<int> armed{0}, posted{0}, off_returned{0};
        int OnStep() override {
            const int r = CZlx4Thread::OnStep();
            if (!armed) return r;  // (after the terminate the joining caller holds the lock)
            bool restart;
            {
                CAutoLock hold(&m_lock);
                restart = m_command == THREAD_CMD_PLAY;
            }
            if (restart) {
                armed = 0;
                posted = 1;
                for (int i = 0; i < 1000 && !off_returned; ++i) usleep(10000);
            }
            return r;
        }
    };
    up->Free();
    HeldStopLink* held = new HeldStopLink;
    RestartHold* t = new RestartHold(&sink, 40, held);
    up = t;
    up->SetDoneSignal([this] { ++done_signals; });
    up->SetUrl(server.url());
    Switches(0, 0, 0, 0);
    up->Execute();
    up->CallIgnitionOff();
    ASSERT_TRUE(wait_until([&] { return done_signals == 1; }));
    up->CallIgnitionOn();  // the end of the run still holds the worker (the link's stop)
    t->armed = 1;
    held->release = 1;
    ASSERT_TRUE(wait_until([&] { return t->posted == 1; }));
    up->CallIgnitionOff();
    t->off_returned = 1;
    EXPECT_TRUE(wait_until([&] { return done_signals == 2; }, 10));
    EXPECT_EQ(2, held->count("OnStart"));
    up->QuickTerminate();
}

// A stop while a step is stuck in the link (an exchange deaf to the abort): Terminate gives up on
// the worker within its bound, leaves it, and the recorder is still told that the program is
// done with the cards and hears of the e-call still queued. The left worker ends once its step is
// back.
TEST_F(ThreadTest, TerminateWithAStuckStepIsBoundedAndTellsTheRecorder) {
    struct StuckStepLink : FakeLink {
        std::atomic<int> entered{0}, release{0};
        int OnStep() override {
            entered = 1;
            for (int i = 0; i < 2000 && !release; ++i) usleep(10000);
            return FakeLink::OnStep();
        }
    };
    up->Free();
    StuckStepLink* stuck = new StuckStepLink;
    up = new CZlx4Thread(&sink, 40, stuck);
    up->SetDoneSignal([this] { ++done_signals; });
    up->SetUrl(server.url());
    Switches(1, 0, 0, 1);
    up->SetBootOn(1);
    up->NetActivate(1);
    up->Execute();
    ASSERT_TRUE(wait_until([&] { return stuck->entered == 1; }));
    up->CallEventNotify(kT0, 0, NOTIFY_TYPE_ECALL, 1, 0, 0, 0, 0, 0, 0);
    CLogCapture log;
    up->Terminate();
    EXPECT_TRUE(up->IsLeft()) << "Terminate waited for the stuck step";
    EXPECT_EQ(1, done_signals.load());
    EXPECT_TRUE(log.Contains("done with the cards all the same")) << log.Text();
    // The e-call still queued is reported at that stop: the object stays, its destructor never
    // runs before the process ends.
    EXPECT_EQ(1, std::count(sink.codes.begin(), sink.codes.end(), IPC_LOG_ECALL_FAIL));
    stuck->release = 1;
    ASSERT_TRUE(wait_until([&] { return up->ReclaimLeft() == 0; }));
    EXPECT_EQ(1, done_signals.load());  // the worker's own end does not tell it twice
    up->Free();
    up = nullptr;
    EXPECT_EQ(1, std::count(sink.codes.begin(), sink.codes.end(), IPC_LOG_ECALL_FAIL));
}
