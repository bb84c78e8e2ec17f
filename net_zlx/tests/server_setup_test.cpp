// The initialize exchange against the fleet test server: the server's settings taken within
// their ranges, the reports of the values refused, each command and its stop rule, the uploads
// commands ask for, and the backlog chosen from synthetic card and work files.
#include "server_setup.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../netlib/tests/recording_fixture.h"
#include "dr_log.h"
#include "fake_uploader.h"
#include "fleet_server_helper.h"
#include "link_clock.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "transfer_abort.h"
#include "zlx_uploader.h"

namespace {
using nlohmann::json;

constexpr time_t kSetupEngineOn = 1700000000;  // 2023-11-14 22:13:20 UTC

struct ConfigSink : LogSink {
    struct Update {
        std::string vehicle, driver, path;
        bool has_vehicle, has_driver, has_path;
        int flag;
    };
    std::vector<Update> updates;
    // Set: the first success reported (the initialize's answer) asks the stop on this flag, so
    // that every later call is cut by it.
    std::atomic<int>* stop_after_success = nullptr;
    int OnSystemLog(int code, int arg) override {
        if (code == IPC_LOG_NETWORK_SUCCESS && stop_after_success) {
            transfer_ask_stop(stop_after_success);
            stop_after_success = nullptr;
        }
        return LogSink::OnSystemLog(code, arg);
    }
    int OnUpdateConfig(const char* v, const char* d, const char* p, int flag) override {
        updates.push_back({v ? v : "", d ? d : "", p ? p : "", v != nullptr, d != nullptr, p != nullptr, flag});
        return 0;
    }
    // The codes the exchange itself reports (not the per-call outcome codes).
    std::vector<int> faults() const {
        static const std::set<int> kinds = {IPC_LOG_NETWORK_ERROR, IPC_LOG_PELINOR_INVALID_TIMING,
                                            IPC_LOG_PELINOR_INVALID_INTERVAL, IPC_LOG_PELINOR_INVALID_IMAGE_COUNT,
                                            IPC_LOG_PELINOR_INVALID_COMMAND, IPC_LOG_PELINOR_INVALID_TRANFER_TIME};
        std::vector<int> out;
        for (int c : codes)
            if (kinds.count(c)) out.push_back(c);
        return out;
    }
};

std::string local_stamp(time_t t) {
    struct tm tm_local;
    localtime_r(&t, &tm_local);
    char b[32];
    strftime(b, sizeof b, "%Y%m%d_%H%M%S", &tm_local);
    return b;
}

// A card drive file: file head, drive head, then `seconds` one-second records (the extended
// form with an extra block every third second), then `tail` as it stands.
std::string drive_file(int seconds, const std::string& tail = "") {
    auto id = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::string f = id(0xE4EF00AA) + std::string(32, 'h') + id(0xE6EF00AA) + std::string(139, 'd');
    for (int i = 0; i < seconds; ++i) {
        if (i % 3 == 2) {
            std::string head = id(i % 2 ? 0xE5EF03AA : 0xE5EF02AA) + std::string(92, 'x');
            head[82] = 10;  // a 10-byte extra block
            head[83] = 0;
            f += head + std::string(10, 'e');
        } else {
            f += id(i % 2 ? 0xE5EF01AA : 0xE5EF00AA) + std::string(123, 'r');
        }
    }
    return f + tail;
}

// A card drive file of `seconds` plain one-second records from `start` on.
std::string timed_drive_file(time_t start, int seconds) {
    auto id = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::string f = id(0xE4EF00AA) + std::string(32, '\0') + id(0xE6EF00AA) + std::string(139, '\0');
    for (int i = 0; i < seconds; ++i)
        f += id(0xE5EF00AA) + std::string(4, '\0') + id(static_cast<uint32_t>(start + i)) +
             std::string(115, '\0');
    return f;
}

struct SetupTest : ::testing::Test {
    TempRoot root;
    ScriptedLink link;
    ConfigSink sink;
    std::unique_ptr<FleetServer> server;
    CPelinorThread* up = nullptr;
    std::string url;
    size_t seen = 0;  // requests before the current exchange

    void SetUp() override {
        setenv("PROT_CONTENT_TYPE", "application/pelinor", 1);
        setenv("TZ", "UTC0", 1);
        tzset();
        root.mkdirs("/tmp/network/work");
        root.mkdirs("/mnt/mmc0/driving");
        root.mkdirs("/mnt/mmc1/driving");
        Serve(false);
        Make(2);
    }
    void TearDown() override {
        if (up) up->Free();
        unsetenv("TZ");
        tzset();
    }
    void Serve(bool tls) {
        server.reset();
        ::unlink(root.host("/sim/fleet.log").c_str());
        server.reset(new FleetServer(root, tls));
        seen = 0;
        ASSERT_TRUE(server->ready());
        url = server->url();
        if (up) up->SetPelinorUrl(url.c_str());
    }
    void Make(int power_type) {
        if (up) up->Free();
        sink.codes.clear();
        sink.updates.clear();
        up = new CPelinorThread(&sink, 0, &link);
        up->SetPelinorUrl(url.c_str());
        up->SetConfigId("DRV", "DR-1", "BUS", "2.0.1");
        up->SetDefaultTiming(0, 0, 0, 0, 0);
        up->SetSystemInfo(power_type, 8, 0, 0, 0, 0, 0, 0, 0, 0, "0", "v1");
        up->SetEngineOnTime(kSetupEngineOn);
    }
    // One exchange answered by `answer` (and `others` per path); Initialize's result.
    int Init(const json& answer, json others = json::object()) {
        others["/api/initialize"] = json::array({{{"initialize", answer}}});
        server->scenario(others);
        seen = server->requests().size();
        up->CheckCurl();
        return up->Initialize();
    }
    // The requests of the current exchange after its initialize call.
    std::vector<json> After() const {
        std::vector<json> out;
        const auto all = server->requests();
        for (size_t i = seen; i < all.size(); ++i)
            if (all[i]["path"] != "/api/initialize") out.push_back(all[i]);
        return out;
    }
    std::vector<std::string> Paths() const {
        std::vector<std::string> out;
        for (const json& r : After()) out.push_back(r["path"]);
        return out;
    }
};

zlx_config_t base_config() {
    // The thread's own start values once a plain server has answered (notices on, power type 2).
    return {1, 1, 1, 1, 1, 15, 2, 1, 180, 3, 3, 600, 0, 128000};
}

bool same(const zlx_config_t& a, const zlx_config_t& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::string show(const zlx_config_t& c) {
    const int32_t* w = reinterpret_cast<const int32_t*>(&c);
    std::string s;
    for (int i = 0; i < 14; ++i) s += std::to_string(w[i]) + " ";
    return s;
}

// Each server value is taken only inside its range; the interval, image count and system-off
// faults are reported, the others dropped silently.
TEST_F(SetupTest, SettingsTakenWithinRangesAndFaultsReported) {
    struct Case {
        const char* name;
        json config;
        int power_type;
        std::vector<int> faults;
        std::function<void(zlx_config_t&)> expect;
    };
    const Case cases[] = {
        {"plain server", json::object(), 2, {}, [](zlx_config_t&) {}},
        {"interval 0", {{"interval", 0}}, 2, {IPC_LOG_PELINOR_INVALID_INTERVAL}, [](zlx_config_t&) {}},
        {"interval 61", {{"interval", 61}}, 2, {IPC_LOG_PELINOR_INVALID_INTERVAL}, [](zlx_config_t&) {}},
        {"interval 60", {{"interval", 60}}, 2, {}, [](zlx_config_t& c) { c.interval_min = 60; }},
        {"image count 4", {{"image_count", 4}}, 2, {IPC_LOG_PELINOR_INVALID_IMAGE_COUNT}, [](zlx_config_t&) {}},
        {"image count 3", {{"image_count", 3}}, 2, {}, [](zlx_config_t& c) { c.image_count = 3; }},
        {"retry count 4 silently", {{"retry_count", 4}}, 2, {}, [](zlx_config_t&) {}},
        {"retry count 0", {{"retry_count", 0}}, 2, {}, [](zlx_config_t& c) { c.retry_count = 0; }},
        {"drive interval 3 and 0", {{"drv_interval", 3}}, 2, {}, [](zlx_config_t&) {}},
        {"drive interval 1", {{"drv_interval", 1}}, 2, {}, [](zlx_config_t& c) { c.drv_interval = 1; }},
        {"retry interval 11, health 99", {{"health_interval", 11}, {"health_retry_interval", 99}}, 2, {},
         [](zlx_config_t&) {}},
        {"retry interval 10, health 1200", {{"health_interval", 10}, {"health_retry_interval", 1200}}, 2, {},
         [](zlx_config_t& c) {
             c.retry_interval = 10;
             c.health_interval = 1200;
         }},
        // A time-out of 0 would leave every call without a time limit.
        {"network timeout 0 kept", {{"network_timeout", 0}}, 2, {}, [](zlx_config_t&) {}},
        {"network timeout 9999", {{"network_timeout", 9999}}, 2, {}, [](zlx_config_t& c) { c.network_timeout = 9999; }},
        {"network timeout 10000", {{"network_timeout", 10000}}, 2, {}, [](zlx_config_t&) {}},
        // The limit comes in MB: every MB value up to 9999 is taken, stored in KB.
        {"max transfer 10 MB", {{"max_transfer_size", 10}}, 2, {}, [](zlx_config_t& c) { c.max_transfer_size = 10000; }},
        {"max transfer 9999 MB", {{"max_transfer_size", 9999}}, 2, {},
         [](zlx_config_t& c) { c.max_transfer_size = 9999000; }},
        {"max transfer 10000 MB", {{"max_transfer_size", 10000}}, 2, {}, [](zlx_config_t&) {}},
        {"max transfer negative", {{"max_transfer_size", -5}}, 2, {}, [](zlx_config_t&) {}},
        {"max transfer 0", {{"max_transfer_size", 0}}, 2, {}, [](zlx_config_t& c) { c.max_transfer_size = 0; }},
        // Without power type 2 the system-off switch is the device's own.
        {"system off refused", json::object(), 1, {IPC_LOG_PELINOR_INVALID_TIMING},
         [](zlx_config_t& c) { c.system_off = 0; }},
        {"system off 0 with power 1",
         {{"timing", {{"interval", 1}, {"event", 0}, {"manual_rec", 1}, {"system_off", 0}, {"system_error", 1}}}}, 1,
         {},
         [](zlx_config_t& c) {
             c.event = 0;
             c.system_off = 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.power_type);
        ASSERT_EQ(0, Init({{"config", c.config}}));
        EXPECT_EQ(c.faults, sink.faults());
        zlx_config_t want = base_config();
        c.expect(want);
        EXPECT_TRUE(same(want, up->CurrentConfig())) << show(up->CurrentConfig()) << "\nwant " << show(want);
        EXPECT_EQ(ZLX_STATE_OFFLINE, up->GetState());
    }

    // An interval of one minute is kept in seconds, and survives a later bad value.
    Make(2);
    ASSERT_EQ(0, Init({{"config", {{"interval", 1}}}}));
    ASSERT_EQ(0, Init({{"config", {{"interval", 0}}}}));
    up->NetActivate(1);
    // Two steps start the link and publish it as up (the interval is offered only then).
    up->Step(kSetupEngineOn + 100);
    up->Step(kSetupEngineOn + 200);
    EXPECT_EQ(60, up->GetInterval());
    ASSERT_EQ(0, Init({{"config", {{"interval", 60}}}}));
    EXPECT_EQ(3600, up->GetInterval());
}

// The server's last upload times are read in their own UTC offset; one later than the engine
// start is replaced by it and reported.
TEST_F(SetupTest, LastUploadTimesInTheirOwnOffset) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const json tokyo = {{"year", 2023}, {"month", 11}, {"day", 14}, {"hour", 10}, {"gmt_offset", 540}};
    const json late = {{"year", 2023}, {"month", 11}, {"day", 15}, {"gmt_offset", 0}};
    ASSERT_EQ(0, Init({{"last_drive_upload_time", late}, {"last_event_upload_time", tokyo}}));
    EXPECT_EQ(kSetupEngineOn, up->LastDriveUpload());
    EXPECT_EQ(1699923600, up->LastEventUpload());  // 2023-11-14 01:00:00 UTC
    EXPECT_EQ(std::vector<int>{IPC_LOG_PELINOR_INVALID_TRANFER_TIME}, sink.faults());

    // A summer date, where the local offset differs from winter's, and one before the epoch.
    pelinor_datetime summer = {2023, 7, 1, 12, 0, 0, 0, 0};
    EXPECT_EQ(1688212800, pelinor_datetime_to_time(summer));
    summer.gmt_offset = -300;
    EXPECT_EQ(1688212800 + 5 * 3600, pelinor_datetime_to_time(summer));
    pelinor_datetime old = {1969, 12, 31, 0, 0, 0, 0, 0};
    EXPECT_EQ(-1, pelinor_datetime_to_time(old));
}

// Commands run in order; a failed upload or confirmation reports a network error and ends the
// list, an unknown or refused command reports an invalid command and ends it; either way the
// exchange counts as done but the backlog is left for the next drive.
TEST_F(SetupTest, CommandsAndTheirStopRules) {
    root.write("/mnt/mmc0/driving/0000000001_" + local_stamp(kSetupEngineOn - 600) + ".drv", drive_file(30));
    struct Case {
        const char* name;
        json commands;
        json failing;  // paths answered 500
        std::vector<std::string> paths;
        std::vector<int> faults;
        bool backlog;
        int notify;
    };
    const json none = json::array();
    const Case cases[] = {
        {"uploads then notify", {{{"code", 2}}, {{"code", 3}}, {{"code", 8}}, {{"code", 14}}, {{"code", 10}}}, none,
         {"/api/uploadLog", "/api/uploadLog", "/api/uploadSetting", "/api/uploadGsensorAdjInfo"}, {}, true, 1},
        {"failed log upload", {{{"code", 2}}, {{"code", 10}}}, {"/api/uploadLog"}, {"/api/uploadLog"},
         {IPC_LOG_NETWORK_ERROR}, false, 0},
        {"failed setting upload", {{{"code", 8}}, {{"code", 10}}}, {"/api/uploadSetting"}, {"/api/uploadSetting"},
         {IPC_LOG_NETWORK_ERROR}, false, 0},
        {"failed angle upload", {{{"code", 14}}, {{"code", 10}}}, {"/api/uploadGsensorAdjInfo"},
         {"/api/uploadGsensorAdjInfo"}, {IPC_LOG_NETWORK_ERROR}, false, 0},
        {"failed media upload", {{{"code", 5}, {"backup", {{"duration", 5}}}}, {{"code", 10}}}, {"/api/uploadMdtData"},
         {"/api/uploadMdtData"}, {IPC_LOG_NETWORK_ERROR}, false, 0},
        {"driver update unconfirmed", {{{"code", 4}, {"new_driver_id", "KIM"}}, {{"code", 10}}},
         {"/api/initializeEnd"}, {"/api/initializeEnd"}, {IPC_LOG_NETWORK_ERROR}, false, 0},
        {"driver update without id goes on", {{{"code", 4}}, {{"code", 10}}}, none, {}, {}, true, 1},
        {"shutdown notify refused", {{{"code", 12}}, {{"code", 10}}}, none, {}, {IPC_LOG_PELINOR_INVALID_COMMAND},
         false, 0},
        {"code 13 unknown", {{{"code", 13}}, {{"code", 10}}}, none, {}, {IPC_LOG_PELINOR_INVALID_COMMAND}, false, 0},
        {"code 99 unknown", {{{"code", 10}}, {{"code", 99}}, {{"code", 2}}}, none, {},
         {IPC_LOG_PELINOR_INVALID_COMMAND}, false, 1},
        {"media of 0 s sends nothing and goes on", {{{"code", 5}, {"backup", {{"duration", 0}}}}, {{"code", 10}}},
         none, {}, {}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2);
        json others = json::object();
        for (const json& p : c.failing) others[p.get<std::string>()] = json::array({{{"status", 500}}});
        ASSERT_EQ(0, Init({{"commands", c.commands}}, others));
        EXPECT_EQ(c.paths, Paths());
        EXPECT_EQ(c.faults, sink.faults());
        EXPECT_EQ(c.backlog ? 1u : 0u, up->OfflineList().size());
        EXPECT_EQ(c.notify, up->IsEventNotify());
        EXPECT_EQ(ZLX_STATE_OFFLINE, up->GetState());
    }
}

// A command whose call our own stop cuts (an upload, a confirmation) is no network error: nothing
// is reported for it, and the list ends there as for any failed call.
TEST_F(SetupTest, CommandCallCutByAStopReportsNothing) {
    root.write("/tmp/system/loading_info/setting.ini", "[ZLX]\r\nNET_ENABLE=1\r\n");
    const struct {
        const char* name;
        json command;
        bool https;
    } rows[] = {
        {"system log", {{"code", 2}}, false},
        {"error log", {{"code", 3}}, false},
        {"driver update's confirmation", {{"code", 4}, {"new_driver_id", "KIM"}}, false},
        {"media", {{"code", 5}, {"backup", {{"duration", 5}}}}, false},
        {"setting upload", {{"code", 8}}, false},
        {"angle upload", {{"code", 14}}, false},
        {"new settings' confirmation", {{"code", 9}, {"setting", {{"driver_id", "LEE"}}}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.https) Serve(true);
        Make(2);
        sink.codes.clear();
        sink.stop_after_success = up->CancelFlag();
        ASSERT_EQ(0, Init({{"commands", {row.command, {{"code", 10}}}}}));
        EXPECT_EQ(std::vector<int>{}, sink.faults());
        EXPECT_EQ(0, up->IsEventNotify()) << "the list ends at the cut call";
    }
}

// The switches the commands set, and the driver update: the recorder hears the new id, the
// server gets the confirmation, and later requests carry it.
TEST_F(SetupTest, SwitchesAndDriverUpdate) {
    ASSERT_EQ(0, Init({{"commands",
                        {{{"code", 6}, {"gsensor_rate", 11}},
                         {{"code", 7}, {"compression", 2}},
                         {{"code", 11}},
                         {{"code", 4}, {"new_driver_id", "KIM"}}}}}));
    EXPECT_EQ(11, up->GetDriveDataKind());
    EXPECT_EQ(PELINOR_COMPRESS_DEFLATE, up->GetCompression());
    EXPECT_EQ(1, up->IsEnhancedUpload());
    EXPECT_STREQ("KIM", up->DriverId());
    ASSERT_EQ(1u, sink.updates.size());
    EXPECT_FALSE(sink.updates[0].has_vehicle);
    EXPECT_EQ("KIM", sink.updates[0].driver);
    EXPECT_FALSE(sink.updates[0].has_path);
    const auto after = After();
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ("/api/initializeEnd", after[0]["path"]);
    EXPECT_EQ(4, after[0]["decoded"]["code"]);
    EXPECT_EQ("KIM", after[0]["decoded"]["common"]["driver_id"]);
    EXPECT_EQ("deflate", after[0]["headers"].value("content-encoding", ""));

    // Every exchange starts from no compression, kind 0 and the switches off.
    ASSERT_EQ(0, Init({{"commands", {{{"code", 7}, {"compression", 9}}}}}));
    EXPECT_EQ(PELINOR_COMPRESS_NONE, up->GetCompression());
    EXPECT_EQ(0, up->GetDriveDataKind());
    EXPECT_EQ(0, up->IsEnhancedUpload());
}

// What the requested uploads carry: the logs, the loaded settings file, the calibration angle;
// a file that cannot be read goes as an empty one.
TEST_F(SetupTest, RequestedUploadsCarryTheFiles) {
    root.write("/tmp/system.log", "system log lines");
    root.write("/tmp/system/loading_info/setting.ini", "[ZLX]\r\nNET_ENABLE=1\r\n");
    root.write("/mnt/user0/angleInfo.ini", "12, 100, -3, 7");
    ASSERT_EQ(0, Init({{"commands", {{{"code", 2}}, {{"code", 3}}, {{"code", 8}}, {{"code", 14}}}}}));
    auto r = After();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(2, r[0]["decoded"]["log_kind"]);
    EXPECT_EQ("73797374656d206c6f67206c696e6573", r[0]["decoded"]["log"]);
    EXPECT_EQ(3, r[1]["decoded"]["log_kind"]);
    EXPECT_EQ("", r[1]["decoded"]["log"]);  // no error log
    EXPECT_EQ("5b5a4c585d0d0a4e45545f454e41424c453d310d0a", r[2]["decoded"]["setting_ini"]);
    EXPECT_EQ(1, r[3]["decoded"]["valid"]);
    EXPECT_EQ(12, r[3]["decoded"]["angle_value"]);

    for (const char* bad : {"12, 100", "angle"}) {
        SCOPED_TRACE(bad);
        root.write("/mnt/user0/angleInfo.ini", bad);
        ASSERT_EQ(0, Init({{"commands", {{{"code", 14}}}}}));
        r = After();
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(0, r[0]["decoded"]["valid"]);
        EXPECT_EQ(0, r[0]["decoded"]["angle_value"]);
    }
}

// A media request sends the extract of at most 20 seconds from the cards, with its reference.
TEST_F(SetupTest, ManualBackupUploads) {
    const long start = fx_local(2023, 11, 14, 21, 0, 0);
    std::vector<fx_frame> frames;
    for (long t = start; t < start + 60; t++) frames.push_back(fx_video(t, 0, t % 3 == 0));
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", start, 1), start, frames);

    struct Case {
        const char* name;
        int duration;
        int folder;
        long first, last;  // frame times expected in the extract; first 0: empty extract
    };
    const Case cases[] = {
        // Video from its first key frame in the window (every third second here).
        {"30 s becomes 20", 30, 0, start + 12, start + 29},
        {"5 s", 5, 1, start + 12, start + 14},
        {"event folder only: nothing there", 5, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogCapture log;
        ASSERT_EQ(0, Init({{"commands",
                            {{{"code", 5},
                              {"start_at", start + 10},
                              {"backup", {{"folder", c.folder}, {"duration", c.duration}, {"reference", 77}}}},
                             {{"code", 10}}}}}));
        const auto r = After();
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ("/api/uploadMdtData", r[0]["path"]);
        EXPECT_EQ(77, r[0]["decoded"]["reference"]);
        EXPECT_EQ("", r[0]["headers"].value("content-encoding", ""));
        const std::string mdt = r[0]["decoded"]["mdt"].get<std::string>();
        std::string raw;
        for (size_t i = 0; i + 1 < mdt.size(); i += 2) raw += (char)strtol(mdt.substr(i, 2).c_str(), nullptr, 16);
        if (!c.first) {
            EXPECT_EQ("", raw);
        } else {
            std::string fault;
            const auto sections = fx_parse_mdd(raw, &fault);
            ASSERT_EQ("", fault);
            ASSERT_EQ(1u, sections.size());
            long lo = 1L << 40, hi = 0;
            for (const mdd_frame& f : sections[0].frames) {
                lo = std::min(lo, f.time);
                hi = std::max(hi, f.time);
            }
            EXPECT_EQ(c.first, lo);
            EXPECT_EQ(c.last, hi);
        }
        if (c.duration > 20) {
            EXPECT_TRUE(log.Contains("duration limit 20 sec")) << log.Text();
        }
        EXPECT_EQ(1, up->IsEventNotify());
    }
}

// Settings replacement and firmware offers come only from a server reached over https: over
// plain http the settings command fails (network error, list ends) and the firmware offer is
// not taken, each with one log line.
TEST_F(SetupTest, DeviceChangingCommandsOnlyOverHttps) {
    root.write("/tmp/system/loading_info/setting.ini", "[ZLX]\r\nNET_ENABLE=1\r\n");
    const json firmware = {{"code", 1}, {"image_hex", "00112233"}, {"firmware", {{"name", "2.0.2.img"}, {"url", "x"}}}};
    const json setting = {{"code", 9},
                          {"setting", {{"vehicle_id", "BUS 9"}, {"driver_id", "LEE"}}},
                          {"setting_ini_text", "[ZLX]\r\nNET_ENABLE=0\r\n"}};
    {
        CLogCapture log;
        ASSERT_EQ(0, Init({{"commands", {firmware, {{"code", 10}}, setting, {{"code", 11}}}}}));
        EXPECT_EQ(nullptr, up->PendingFirmware());
        EXPECT_EQ(1, up->IsEventNotify());  // the list goes on after the firmware offer
        EXPECT_EQ(0, up->IsEnhancedUpload());
        EXPECT_EQ(std::vector<int>{IPC_LOG_NETWORK_ERROR}, sink.faults());
        EXPECT_TRUE(Paths().empty());
        EXPECT_FALSE(root.exists("/tmp/new_setting.ini"));
        EXPECT_TRUE(sink.updates.empty());
        EXPECT_STREQ("DRV", up->DriverId());
        EXPECT_TRUE(log.Contains("command 1 refused: the server is not reached over https")) << log.Text();
        EXPECT_TRUE(log.Contains("command 9 refused: the server is not reached over https")) << log.Text();
    }

    Serve(true);
    ASSERT_EQ(0, Init({{"commands", {firmware, setting, {{"code", 11}}}}}));
    ASSERT_NE(nullptr, up->PendingFirmware());
    EXPECT_STREQ("2.0.2.img", up->PendingFirmware()->name);
    EXPECT_EQ(4, up->PendingFirmware()->size);
    EXPECT_EQ(1, up->IsEnhancedUpload());
    EXPECT_STREQ("LEE", up->DriverId());
    EXPECT_STREQ("BUS 9", up->VehicleId());
    EXPECT_EQ("[ZLX]\r\nNET_ENABLE=0\r\n", root.read("/tmp/new_setting.ini"));
    struct stat st;
    ASSERT_EQ(0, ::stat(root.host("/tmp/new_setting.ini").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(1u, sink.updates.size());
    EXPECT_EQ("BUS 9", sink.updates[0].vehicle);
    EXPECT_EQ("LEE", sink.updates[0].driver);
    EXPECT_EQ("/tmp/new_setting.ini", sink.updates[0].path);
    EXPECT_EQ(1, sink.updates[0].flag);
    ASSERT_EQ(1u, After().size());
    EXPECT_EQ(9, After()[0]["decoded"]["code"]);

    // Renamed into place, but the folder's flush failed: the file is the new one, and the
    // recorder is told of it.
    sink.updates.clear();
    json again = setting;
    again["setting_ini_text"] = "[ZLX]\r\nNET_ENABLE=2\r\n";
    sim_fault_reset();
    sim_fault_fail_writes_after("/tmp", EIO, 2, 1);  // the file's write and sync, then the folder's
    ASSERT_EQ(0, Init({{"commands", {again}}}));
    sim_fault_clear_path_faults();
    sim_fault_disable();
    EXPECT_EQ("[ZLX]\r\nNET_ENABLE=2\r\n", root.read("/tmp/new_setting.ini"));
    ASSERT_EQ(1u, sink.updates.size());
    EXPECT_EQ("/tmp/new_setting.ini", sink.updates[0].path);
    EXPECT_EQ(1, sink.updates[0].flag);

    // The same file as the loaded one is not written and no path goes to the recorder; the
    // current version offered again (as .bin or .img) is skipped.
    root.write("/tmp/new_setting.ini", "");
    ::unlink(root.host("/tmp/new_setting.ini").c_str());
    sink.updates.clear();
    json same_setting = setting;
    same_setting["setting_ini_text"] = "[ZLX]\r\nNET_ENABLE=1\r\n";
    json current = firmware;
    current["firmware"]["name"] = "2.0.1.bin";
    ASSERT_EQ(0, Init({{"commands", {current, same_setting}}}));
    EXPECT_EQ(nullptr, up->PendingFirmware());  // the earlier offer is released too
    EXPECT_FALSE(root.exists("/tmp/new_setting.ini"));
    ASSERT_EQ(1u, sink.updates.size());
    EXPECT_FALSE(sink.updates[0].has_path);
    EXPECT_EQ(0, sink.updates[0].flag);

    // An unconfirmed settings command does not reach the recorder.
    sink.updates.clear();
    sink.codes.clear();
    ASSERT_EQ(0, Init({{"commands", {setting}}}, {{"/api/initializeEnd", {{{"status", 500}}}}}));
    EXPECT_TRUE(sink.updates.empty());
    EXPECT_EQ(std::vector<int>{IPC_LOG_NETWORK_ERROR}, sink.faults());
}

// The backlog: card drive files of this drive, long before the last upload, too small, or
// badly named are dropped; the rest are counted by their records. Event work files older than
// the last upload or badly named are deleted, those of this drive kept for the next one.
TEST_F(SetupTest, BacklogSelectionFromCardFiles) {
    const time_t last = kSetupEngineOn - 7200;
    auto card = [&](int slot, int seq, time_t t, const std::string& content) {
        char seqs[16];
        snprintf(seqs, sizeof seqs, "%010d", seq);
        const std::string path =
            "/mnt/mmc" + std::to_string(slot) + "/driving/" + seqs + "_" + local_stamp(t) + ".drv";
        root.write(path, content);
        return path;
    };
    const std::string counted_all = card(0, 5, last + 60, drive_file(100));
    const std::string counted_part = card(1, 2, last - 50, drive_file(100));  // 49 s after the last upload
    const std::string bad_word = card(0, 6, last + 600, drive_file(20, std::string(4, '\x11') + "rest"));
    card(0, 7, kSetupEngineOn, drive_file(10));            // this drive
    card(0, 1, last - 3601, drive_file(10));          // more than an hour before the last upload
    card(0, 3, last - 200, drive_file(100));          // all sent already (ends before the last upload)
    card(0, 4, last + 10, drive_file(0));             // heads only
    card(0, 8, last + 20, drive_file(0, std::string(10, '\x11')));  // no second
    root.write("/mnt/mmc0/driving/0000000009_20231114_2500.drv", drive_file(10));
    root.write("/mnt/mmc0/driving/0000000010_20230231_100000.drv", drive_file(10));  // 31 February
    const std::string w = "/tmp/network/work/";
    const std::string ev_keep = w + local_stamp(last + 100) + ".event";
    const std::string ev_old = w + local_stamp(last - 1) + ".event";
    const std::string ev_new = w + local_stamp(kSetupEngineOn + 5) + ".event";
    const std::string ev_bad = w + "2023111_000000.event";
    root.write(ev_keep, std::string(3000, 'e'));
    root.write(ev_old, "o");
    root.write(ev_new, "n");
    root.write(ev_bad, "b");
    const json last_dt = {{"last_drive_upload_at", last}, {"last_event_upload_at", last}};

    ASSERT_EQ(0, Init(last_dt));
    EXPECT_EQ((std::vector<std::string>{counted_all, bad_word, counted_part}), up->OfflineList());
    EXPECT_EQ(std::vector<std::string>{ev_keep}, up->EventList());
    EXPECT_TRUE(root.exists(ev_keep));
    EXPECT_TRUE(root.exists(ev_new));
    EXPECT_FALSE(root.exists(ev_old));
    EXPECT_FALSE(root.exists(ev_bad));
    EXPECT_TRUE(Paths().empty());
    // 20 + 100 + 49 seconds at 127 bytes.
    EXPECT_EQ(169LL * 127, up->FilterDrv());
}

// The limit of the backlog: the walk stops once the estimate reaches it; a backlog over it is
// given up for this drive, with one empty drive upload that tells the server where it starts.
TEST_F(SetupTest, BacklogOverTheServersLimit) {
    const time_t last = kSetupEngineOn - 7200;
    auto card = [&](int seq, time_t t, int seconds) {
        char seqs[16];
        snprintf(seqs, sizeof seqs, "%010d", seq);
        root.write(std::string("/mnt/mmc0/driving/") + seqs + "_" + local_stamp(t) + ".drv", drive_file(seconds));
    };
    card(1, last + 10, 900);
    const json rate1 = {{"code", 6}, {"gsensor_rate", 1}};  // 696 bytes a second
    // 900 s: 626 KB, under a limit of 1 MB.
    ASSERT_EQ(0, Init({{"last_drive_upload_at", last}, {"config", {{"max_transfer_size", 1}}}, {"commands", {rate1}}}));
    EXPECT_EQ(1u, up->OfflineList().size());
    EXPECT_TRUE(Paths().empty());

    // 1800 s: the walk stops at the second file (a third stays unexamined in the list), and the
    // whole backlog is given up.
    card(2, last + 1000, 900);
    card(3, last + 2000, 900);
    root.write("/tmp/network/work/" + local_stamp(last + 100) + ".event", "e");
    CLogCapture log;
    ASSERT_EQ(0, Init({{"last_drive_upload_at", last},
                       {"last_event_upload_at", last},
                       {"config", {{"max_transfer_size", 1}}},
                       {"commands", {rate1}}}));
    EXPECT_TRUE(log.Contains("mMaxTransferSize size over 1252 KB, server limited 1000 KB")) << log.Text();
    EXPECT_TRUE(log.Contains("transfer size over 1252 KB, server limited 1000 MB")) << log.Text();
    EXPECT_TRUE(up->OfflineList().empty());
    EXPECT_TRUE(up->EventList().empty());
    EXPECT_FALSE(root.exists("/tmp/network/work/" + local_stamp(last + 100) + ".event"));
    EXPECT_EQ(kSetupEngineOn, up->LastDriveUpload());
    EXPECT_EQ(kSetupEngineOn, up->LastEventUpload());
    const auto r = After();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("/api/uploadDriveData", r[0]["path"]);
    EXPECT_EQ(1, r[0]["decoded"]["no_data"]);
}

// A 202 answer: default operation, no backlog of the cards, event files before this drive deleted.
TEST_F(SetupTest, DefaultOperationOn202) {
    root.write("/mnt/mmc0/driving/0000000001_" + local_stamp(kSetupEngineOn - 600) + ".drv", drive_file(30));
    const std::string before = "/tmp/network/work/" + local_stamp(kSetupEngineOn - 10) + ".event";
    const std::string during = "/tmp/network/work/" + local_stamp(kSetupEngineOn + 10) + ".event";
    root.write(before, "b");
    root.write(during, "d");
    server->scenario({{"/api/initialize", {{{"status", 202}}}}});
    up->CheckCurl();
    ASSERT_EQ(0, up->Initialize());
    EXPECT_EQ(ZLX_STATE_OFFLINE, up->GetState());
    EXPECT_TRUE(up->OfflineList().empty());
    EXPECT_TRUE(up->EventList().empty());
    EXPECT_FALSE(root.exists(before));
    EXPECT_TRUE(root.exists(during));
    EXPECT_EQ(kSetupEngineOn, up->LastDriveUpload());

    // Any other answer leaves the exchange to be repeated.
    server->scenario({{"/api/initialize", {{{"status", 500}}}}});
    Make(2);
    up->CheckCurl();
    EXPECT_EQ(-1, up->Initialize());
    EXPECT_EQ(ZLX_STATE_INIT, up->GetState());
}

// A card file of the backlog that cannot be opened holds the walk and is tried again after the
// pause (the server keeps the last second it has: a later file sent first would lose it for
// good), but only for three failed opens in a row over a minute: one that never opens (a damaged
// entry) must not hold the backlog for good, and a passing fault is not passed within seconds at
// a short retry interval. Steps with the link down try nothing and count nothing. A card file is
// never deleted either way.
TEST_F(SetupTest, BacklogFileThatCannotBeOpenedIsHeldForAFewTries) {
    const std::string a = "/mnt/mmc0/driving/0000000001_" + local_stamp(kSetupEngineOn - 600) + ".drv";
    const std::string b = "/mnt/mmc0/driving/0000000002_" + local_stamp(kSetupEngineOn - 300) + ".drv";
    // The hold's minute on the steps' own time.
    struct StepClock : ILinkClock {
        time_t* at;
        explicit StepClock(time_t* t) : at(t) { link_set_clock(this); }
        ~StepClock() override { link_set_clock(nullptr); }
        time_t Now() override { return *at; }
        time_t Monotonic() override { return *at; }
        void SleepMs(int) override {}
    };
    struct Case {
        const char* name;
        int err;
        int retry;      // the retry interval
        int clears_at;  // seconds after the first failed open; -1: never
    } cases[] = {{"passing: clears within the bound", EMFILE, 3, 0},
                 {"for good: a damaged entry", EIO, 3, -1},
                 {"passing, at a 1 s retry interval: held over its 10 s", EMFILE, 1, 10}};
    std::string b_data;  // what b's upload carries, from the first row
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2);
        root.write(a, timed_drive_file(kSetupEngineOn - 600, 30));
        root.write(b, timed_drive_file(kSetupEngineOn - 300, 12));
        up->PlayStart();
        sim_fault_reset();
        sim_fault_fail_opens(a.c_str(), c.err, -1);
        // The choice of the backlog keeps it too.
        ASSERT_EQ(0, Init(json::object()));
        ASSERT_EQ((std::vector<std::string>{a, b}), up->OfflineList());
        up->SetRetry(180, 3, c.retry, 600);  // after the exchange's own settings
        CLogCapture log;
        time_t now = kSetupEngineOn;
        StepClock clock(&now);
        auto step = [&] {
            up->Step(now);
            now += std::max(1, up->GetWait());
        };
        step();
        step();
        EXPECT_EQ(c.retry, up->GetWait());
        link.connected = 0;
        for (int i = 0; i < 5; ++i) step();
        link.connected = 1;
        // Both still to go (an entry leaves the list once sent or passed), the walk held on a.
        EXPECT_EQ((std::vector<std::string>{a, b}), up->OfflineList());
        EXPECT_EQ(ZLX_STATE_OFFLINE, up->GetState());
        EXPECT_TRUE(After().empty());
        for (int i = 0; i < 100 && up->GetState() == ZLX_STATE_OFFLINE; ++i) {
            if (c.clears_at >= 0 && now - kSetupEngineOn >= c.clears_at) sim_fault_clear_path_faults();
            step();
        }
        sim_fault_clear_path_faults();
        sim_fault_disable();
        EXPECT_NE(ZLX_STATE_OFFLINE, up->GetState());
        std::vector<std::string> sent;
        for (const json& r : After())
            if (r["path"] == "/api/uploadDriveData") sent.push_back(r["decoded"]["driving_data"]["data"]);
        const std::string text = log.Text();
        size_t failed_opens = 0;
        for (size_t at = text.find(a + " open error"); at != std::string::npos;
             at = text.find(a + " open error", at + 1))
            ++failed_opens;
        if (c.clears_at >= 0) {
            ASSERT_EQ(2u, sent.size());
            EXPECT_GT(sent[0].size(), sent[1].size());  // a, then b
            if (b_data.empty()) b_data = sent[1];
            EXPECT_GE(failed_opens, 2u);
            EXPECT_FALSE(log.Contains(a + " could not be opened")) << text;
        } else {
            EXPECT_EQ(std::vector<std::string>{b_data}, sent);
            EXPECT_GE(failed_opens, 3u);
            EXPECT_TRUE(log.Contains(a + " could not be opened")) << text;
            EXPECT_GE(now - kSetupEngineOn, BACKLOG_HOLD_SECONDS);
        }
        EXPECT_TRUE(root.exists(a));
    }
}

// A link clock whose sleeps only move its monotonic time; `on_sleep` runs at each piece.
struct PauseClock : ILinkClock {
    time_t mono = 5000;
    int slept_ms = 0;
    std::function<void()> on_sleep;
    PauseClock() { link_set_clock(this); }
    ~PauseClock() override { link_set_clock(nullptr); }
    time_t Now() override { return kSetupEngineOn + Monotonic(); }
    time_t Monotonic() override { return mono + slept_ms / 1000; }
    void SleepMs(int ms) override {
        slept_ms += ms;
        if (on_sleep) on_sleep();
    }
};

// The engine-off pass holds a card file that cannot be opened as the walk does: tried again after
// the retry pause, passed at the third failed open in a row once a minute has gone since the
// first (the walk's count and time go on), and a stop ends the pause at once.
TEST_F(SetupTest, EngineOffPassHoldsABacklogFileForAFewTries) {
    const std::string a = "/mnt/mmc0/driving/0000000001_" + local_stamp(kSetupEngineOn - 600) + ".drv";
    const std::string b = "/mnt/mmc0/driving/0000000002_" + local_stamp(kSetupEngineOn - 300) + ".drv";
    struct Case {
        const char* name;
        int walk_fails;     // failed opens in the walk before the ignition off
        bool clears, stop;  // in the pass's first pause
        size_t sent;        // uploads: a and b, b alone, none
        int pauses;         // retry pauses the pass waited
    } cases[] = {{"passing: clears in the pause", 0, true, false, 2, 1},
                 // The walk's two failed opens took 6 s of the minute.
                 {"for good: the walk's count goes on", 2, false, false, 1, BACKLOG_HOLD_SECONDS / 3 - 2},
                 {"for good: in the pass alone", 0, false, false, 1, BACKLOG_HOLD_SECONDS / 3},
                 {"a stop in the pause", 0, false, true, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2);
        up->SetDefaultTiming(0, 0, 0, 1, 0);  // the system-off notice: the pass runs
        root.write(a, timed_drive_file(kSetupEngineOn - 600, 30));
        root.write(b, timed_drive_file(kSetupEngineOn - 300, 12));
        up->PlayStart();
        ASSERT_EQ(0, Init(json::object()));
        ASSERT_EQ((std::vector<std::string>{a, b}), up->OfflineList());
        sim_fault_reset();
        sim_fault_fail_opens(a.c_str(), EIO, -1);
        time_t now = kSetupEngineOn;
        const size_t before = server->requests().size();
        int stopped_at = -1;
        {
            PauseClock clock;
            for (int i = 0; i < c.walk_fails; ++i) {
                up->Step(now);
                const int wait = std::max(1, up->GetWait());
                now += wait;
                clock.mono += wait;
            }
            clock.on_sleep = [&] {
                if (c.clears) sim_fault_clear_path_faults();
                if (c.stop && stopped_at < 0) {
                    up->CancelFlag()->store(1);
                    stopped_at = clock.slept_ms;
                }
            };
            up->EngineOff();
            if (c.stop)
                EXPECT_EQ(stopped_at, clock.slept_ms);  // no sleep after the stop
            else
                EXPECT_EQ(c.pauses * 3000, clock.slept_ms);
        }
        sim_fault_clear_path_faults();
        sim_fault_disable();
        size_t sent = 0;
        const auto reqs = server->requests();
        for (size_t i = before; i < reqs.size(); ++i) sent += reqs[i]["path"] == "/api/uploadDriveData";
        EXPECT_EQ(c.sent, sent);
        if (c.stop) {
            EXPECT_EQ((std::vector<std::string>{a, b}), up->OfflineList());
        }
        EXPECT_TRUE(root.exists(a));
    }
}

// A file that cannot be looked at now (here a link to itself: ELOOP) is not taken for a stale or
// a sent one: an event work file stays where it is, out of this drive's list; a card drive file
// stays in the backlog, so that no later file moves the server's last time past it. Only one
// that is gone (a link to nothing) leaves the backlog.
TEST_F(SetupTest, FileThatCannotBeLookedAtIsKept) {
    const std::string name = local_stamp(kSetupEngineOn - 10) + ".event";
    const std::string host = root.host("/tmp/network/work/" + name);
    ASSERT_EQ(0, symlink(name.c_str(), host.c_str()));
    const time_t last = kSetupEngineOn - 7200;
    const std::string looped = "0000000001_" + local_stamp(last + 60) + ".drv";
    const std::string gone = "0000000002_" + local_stamp(last + 600) + ".drv";
    const std::string good = "/mnt/mmc0/driving/0000000003_" + local_stamp(last + 1200) + ".drv";
    ASSERT_EQ(0, symlink(looped.c_str(), root.host("/mnt/mmc0/driving/" + looped).c_str()));
    ASSERT_EQ(0, symlink("nothing.drv", root.host("/mnt/mmc0/driving/" + gone).c_str()));
    root.write(good, drive_file(100));
    ASSERT_EQ(0, Init({{"last_drive_upload_at", last}}));
    struct stat st;
    EXPECT_EQ(0, lstat(host.c_str(), &st));
    EXPECT_TRUE(up->EventList().empty());
    EXPECT_EQ((std::vector<std::string>{"/mnt/mmc0/driving/" + looped, good}), up->OfflineList());
    EXPECT_EQ(0, lstat(root.host("/mnt/mmc0/driving/" + looped).c_str(), &st));
}

// The card's name forms the backlog reads.
TEST(SetupNames, DriveAndEventNames) {
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(1699920000, zlx_drv_name_time("0000000001_20231114_000000.drv"));
    EXPECT_EQ(1699920000, zlx_drv_name_time("9999999999_20231114_000000.drv"));  // sequences past int
    EXPECT_EQ(-1, zlx_drv_name_time("0000000001_20231114_000000.drv.tmp"));
    EXPECT_EQ(-1, zlx_drv_name_time("000000001_20231114_000000.drv"));
    EXPECT_EQ(-1, zlx_drv_name_time("0000000001_20231314_000000.drv"));
    EXPECT_EQ(-1, zlx_drv_name_time("0000000001_20231114_240000.drv"));
    EXPECT_EQ(1699920000, zlx_event_name_time("20231114_000000.event"));
    EXPECT_EQ(1699920000, zlx_event_name_time("20231114_000000_ab.event"));
    EXPECT_EQ(-1, zlx_event_name_time("20231114_000000"));
    EXPECT_EQ(-1, zlx_event_name_time("2023111a_000000.event"));
    unsetenv("TZ");
    tzset();
}

}  // namespace
