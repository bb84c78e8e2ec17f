// The Initialize call and the server commands of the v4 uploader, against the v4 fleet test
// server: value rules of the answer, the command table with its gates and retries, and the units
// of a streamed recording upload.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../netlib/tests/recording_fixture.h"
#include "ipc_msg.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "test_peers.h"
#include "zlx4_server_fixture.h"
#include "zlx4_mdt_upload.h"
#include "zlx4_thread.h"

using nlohmann::json;
using namespace zlx4;
using namespace zlx4_test;

namespace {


// What reached the recorder, one text per notification.
struct Sink : NullNotify {
    std::vector<std::string> got;
    void add(const std::string& s) { got.push_back(s); }
    int OnUpdateConfig(const char* v, const char* d, const char* path, int reboot) override {
        add(std::string("config ") + (v ? v : "-") + " " + (d ? d : "-") + " " + (path ? path : "-") + " " +
            std::to_string(reboot));
        return 0;
    }
    int OnAlarmOutControl(int mask, int duration) override {
        add("alarm " + std::to_string(mask) + " " + std::to_string(duration));
        return 0;
    }
    int OnFWUpgrade(const char* p) override {
        add(std::string("fw ") + p);
        return 0;
    }
    int OnRemoteEvent(long long w) override {
        char b[40];
        snprintf(b, sizeof b, "event %llx", w);
        add(b);
        return 0;
    }
    int OnRemoteReboot() override {
        add("reboot");
        return 0;
    }
    int OnRemoteCalibration(int v) override {
        add("calibration " + std::to_string(v));
        return 0;
    }
    int OnRemoteMediaFormat(int v) override {
        add("format " + std::to_string(v));
        return 0;
    }
    int OnServerNotiWav(int i) override {
        add("wav " + std::to_string(i));
        return 0;
    }
};

ZLX_DATETIME Utc(int h, int m, int s) {  // 2024-06-10 at h:m:s UTC
    ZLX_DATETIME d{};
    d.year = 2024;
    d.month = 6;
    d.day = 10;
    d.hour = (unsigned char)h;
    d.minute = (unsigned char)m;
    d.second = (unsigned char)s;
    return d;
}

template <typename T>
std::vector<char> Encode(const T& rec, int (*to)(char*, int, const T*)) {
    std::vector<char> buf(4096);
    const int n = to(buf.data(), (int)buf.size(), &rec);
    buf.resize(n > 0 ? n : 0);
    return buf;
}

struct CommandsTest : ::testing::Test {
    TempRoot root;
    Zlx4Server server{root, false};
    Sink sink;
    CZlx4Thread* up = nullptr;
    time_t now = kT0;

    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        setenv("PROT_CONTENT_TYPE", "application/zlx4", 1);
        ASSERT_TRUE(server.ready());
        root.mkdirs("/tmp/network/work");
        Make(server.url());
    }
    void Make(const char* url) {
        if (up) up->Free();
        up = new CZlx4Thread(&sink, 40, new OwnedNullLink);
        up->SetClock([this] { return now; });
        up->SetDoneSignal([] {});
        up->SetUrl(url);
        up->SetConfigId("DRV-7", "DR-1", "BUS-12", "1.0.3");
        up->SetRetry(60, 3, 3, 600);  // no busy host comes near this time-out
        up->SetSystemInfo(0, 3, "das", 0, 0, 0, 0, 1, 0);
        up->UpdateStatus(1, 0, 0);
        up->CheckCurl();
    }
    void TearDown() override {
        if (up) up->Free();
    }
    // Keeps a command as an answer would bring it.
    void Give(int cmd, int seq, int data, const std::vector<char>& arg = {}) {
        ZLX_SERVERCOMMAND c{};
        c.cmd = cmd;
        c.seq = (short)seq;
        c.data = data;
        if (!arg.empty()) {
            c.arg = (char*)malloc(arg.size());
            memcpy(c.arg, arg.data(), arg.size());
            c.arg_len = (int)arg.size();
        }
        up->SaveCommand(&c);
        free(c.arg);
    }
    // Completions sent so far as "cmd/seq/result/message".
    std::vector<std::string> Completions(const Zlx4Server& s) const {
        std::vector<std::string> out;
        for (const json& r : s.requests("/CommandComplete")) {
            const json& d = r["decoded"];
            out.push_back(std::to_string(d["cmd"].get<int>()) + "/" + std::to_string(d["seq"].get<int>()) + "/" +
                          std::to_string(d["result"].get<int>()) + "/" + d["message"].get<std::string>());
        }
        return out;
    }
    std::vector<std::string> Completions() const { return Completions(server); }
};

// The answer's timing values: intervals out of range fall back to fixed defaults, the rest keep
// the current value when out of range.
TEST_F(CommandsTest, InitializeValueRules) {
    struct Case {
        int live, drv, timeout;
        int want_live, want_drv, want_timeout;
    } cases[] = {
        {3600, 59, 30, 60, 300, 90},
        {3599, 3600, 120, 3599, 3600, 120},
        {0, 60, 3601, 60, 60, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.live);
        up->SetRetry(90, 3, 3, 600);  // kept when out of range; long, for a busy host
        server.scenario({{"netconfig",
                          {{"live_track_interval", c.live}, {"network_timeout", c.timeout}, {"retry_count", 4},
                           {"health_interval", 7}, {"health_retry_interval", 900}, {"drv_interval", c.drv},
                           {"reserved", 0}}}});
        ASSERT_EQ(0, up->Initialize());
        EXPECT_EQ(c.want_live, up->LiveInterval());
        EXPECT_EQ(c.want_drv, up->DrvInterval());
        EXPECT_EQ(c.want_timeout, up->NetworkTimeout());
        EXPECT_EQ(4, up->RetryCount());
        EXPECT_EQ(7, up->RetryInterval());  // the field named health_interval
        EXPECT_EQ(900, up->HealthInterval());
    }
    const json info = server.requests("/Initialize").back()["decoded"]["info"];
    EXPECT_EQ(3, info["model"]);
    EXPECT_EQ(1, info["power_type"]);  // POWERTYPE 0: cigar
    EXPECT_EQ("1.0.3", info["fw_version"]);
}

// The offline upload starts no later than the engine went on; an engine-on time of 0 becomes
// the time of the answer. A 202 keeps the configuration and starts at the engine-on time.
TEST_F(CommandsTest, InitializeOfflineStart) {
    const ZLX_DATETIME later = Utc(6, 10, 0);
    server.scenario({{"LastDrvUploadTime", {{"year", 2024}, {"month", 6}, {"day", 10}, {"hour", 6}, {"minute", 10},
                                            {"second", 0}, {"dst", 0}, {"gmt_offset", 0}}}});
    up->SetEngineOnTime(mktime_ZLX_DATETIME(&later) - 600);
    ASSERT_EQ(0, up->Initialize());
    EXPECT_EQ(mktime_ZLX_DATETIME(&later) - 600, up->OfflineFrom());

    up->SetEngineOnTime(0);
    ASSERT_EQ(0, up->Initialize());
    EXPECT_EQ((long)kT0, up->EngineOn());
    EXPECT_EQ(mktime_ZLX_DATETIME(&later), up->OfflineFrom());

    up->SetEngineOnTime(kT0 - 50);
    up->SetLiveInterval(77);
    server.scenario({{"/Initialize", {{{"status", 202}}}}});
    ASSERT_EQ(0, up->Initialize());
    EXPECT_EQ((long)kT0 - 50, up->OfflineFrom());
    EXPECT_EQ(77, up->LiveInterval());

    server.scenario({{"/Initialize", {{{"status", 500}}}}});
    EXPECT_EQ(-1, up->Initialize());
}

// One command at a time: a second one is dropped; the command rides in on an answer of the
// server's queue and runs at the next pass.
TEST_F(CommandsTest, CommandFromAnswerRunsAndSecondIsDropped) {
    server.scenario({{"commands", {{{"cmd", "DEVICEREBOOT"}, {"seq", 5}}, {{"cmd", "GSENSORCALIBRATION"}, {"seq", 6}}}},
                     {"/Initialize", {{{"command", nullptr}}}}});
    ASSERT_EQ(0, up->Initialize());
    EXPECT_EQ(DEVICEREBOOT, up->PendingCommand().cmd);
    Give(MEDIAFORMAT, 9, 1);
    EXPECT_EQ(DEVICEREBOOT, up->PendingCommand().cmd);
    up->RunCommand();
    EXPECT_EQ(std::vector<std::string>{"reboot"}, sink.got);
    // The completion's answer brings the next command of the queue.
    EXPECT_EQ(std::vector<std::string>{"11/5/0/OK"}, Completions());
    EXPECT_EQ(GSENSORCALIBRATION, up->PendingCommand().cmd);
}

// The data-word commands, the recording gate and the answers to unknown and unsupported ones.
TEST_F(CommandsTest, CommandTable) {
    struct Case {
        int recording, cmd, data;
        const char* sent;        // what reached the recorder, "" for nothing
        const char* completion;  // "" for none
    } cases[] = {
        {1, SERVERNOTIWAV, 0x0009, "wav 10", "9/1/0/OK"},
        {1, SERVERNOTIWAV, 0x100A, "", "9/1/3/invalid argument"},
        {1, MAKEEVENT, 0x30000, "event 3000000000000000", ""},
        {1, MAKEEVENT, 0, "", ""},
        {1, GSENSORCALIBRATION, 7, "calibration 7", "12/1/0/OK"},
        {1, SERVERNOTITXT, 0, "", "8/1/1/Unsupport NotiTXT"},
        {1, 99, 0, "", "99/1/2/Unknown Command"},
        {0, DEVICEREBOOT, 0, "reboot", "11/1/0/OK"},
        {0, UPLOADSYSTEMLOG, 0, "", "2/1/255/SD ERROR"},
        {0, MAKEEVENT, 0x10000, "", "10/1/255/SD ERROR"},
        // Card format only from a server reached over https.
        {1, MEDIAFORMAT, 1, "", "14/1/255/https required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + " " + std::to_string(c.data));
        sink.got.clear();
        const size_t before = Completions().size();
        up->UpdateStatus(c.recording, 0, 0);
        Give(c.cmd, 1, c.data);
        up->RunCommand();
        EXPECT_EQ(0, up->PendingCommand().cmd);
        EXPECT_EQ(*c.sent ? std::vector<std::string>{c.sent} : std::vector<std::string>{}, sink.got);
        const std::vector<std::string> all = Completions();
        EXPECT_EQ(*c.completion ? std::vector<std::string>{c.completion} : std::vector<std::string>{},
                  std::vector<std::string>(all.begin() + before, all.end()));
    }
}

// A failed upload or a refused "retried" completion keeps the command, argument and all, for the
// next pass; a refused plain completion does not.
TEST_F(CommandsTest, FailedRunsAreRetried) {
    root.write("/tmp/system.log", "sys");
    server.scenario({{"/UploadSystemLog", {{{"status", 500}}, {{"status", 200}}}}});
    Give(UPLOADSYSTEMLOG, 3, 0);
    up->RunCommand();
    EXPECT_EQ(UPLOADSYSTEMLOG, up->PendingCommand().cmd);
    up->RunCommand();
    EXPECT_EQ(0, up->PendingCommand().cmd);
    const std::vector<json> logs = server.requests("/UploadSystemLog");
    ASSERT_EQ(2u, logs.size());
    EXPECT_EQ(3, logs[1]["decoded"]["cmdSeq"]);
    EXPECT_EQ("737973", logs[1]["decoded"]["system_log"]);

    CMDDATA_ALARMOUTCTRL bad{};
    std::vector<char> arg = Encode(bad, CMDDATA_ALARMOUTCTRL_to_buffer);
    arg.push_back(0);  // one byte too many
    server.scenario({{"/CommandComplete", {{{"status", 500}}, {{"status", 200}}}}});
    Give(ALARMOUTCTRL, 4, 0, arg);
    up->RunCommand();
    EXPECT_EQ(ALARMOUTCTRL, up->PendingCommand().cmd);
    EXPECT_EQ((int)arg.size(), up->PendingCommand().arg_len);
    up->RunCommand();
    EXPECT_EQ(0, up->PendingCommand().cmd);

    CMDDATA_ALARMOUTCTRL good{};
    good.mask = 3;
    good.duration = 10;
    server.scenario({{"/CommandComplete", {{{"status", 500}}}}});
    Give(ALARMOUTCTRL, 5, 0, Encode(good, CMDDATA_ALARMOUTCTRL_to_buffer));
    up->RunCommand();
    EXPECT_EQ(0, up->PendingCommand().cmd);
    EXPECT_EQ(std::vector<std::string>{"alarm 3 10"}, sink.got);
    EXPECT_EQ((std::vector<std::string>{"3/4/3/Invalid argument", "3/4/3/Invalid argument", "3/5/0/OK"}),
              Completions());
}

// Manual backup windows: reversed ranges and a start in the future are refused; the streamed
// form without recordings sends one empty last unit; a cut window is still sent.
TEST_F(CommandsTest, ManualBackupRanges) {
    CMDDATA_MANUALBACKUP b{};
    b.from = Utc(6, 1, 0);
    b.to = Utc(6, 0, 0);
    Give(MANUALBACKUP, 1, 0, Encode(b, CMDDATA_MANUALBACKUP_to_buffer));
    up->RunCommand();
    b.from = Utc(6, 0, 0);
    b.to = Utc(6, 1, 0);
    Give(MANUALBACKUP, 2, 0, Encode(b, CMDDATA_MANUALBACKUP_to_buffer));
    up->RunCommand();

    CMDDATA_MANUALBACKUP2 b2{};
    b2.from = Utc(6, 20, 0);  // after kT0 (06:13:20)
    b2.to = Utc(6, 25, 0);
    Give(MANUALBACKUP2, 3, 0, Encode(b2, CMDDATA_MANUALBACKUP2_to_buffer));
    up->RunCommand();
    b2.from = Utc(6, 0, 0);
    b2.to = Utc(6, 5, 0);
    Give(MANUALBACKUP2, 4, 0, Encode(b2, CMDDATA_MANUALBACKUP2_to_buffer));
    up->RunCommand();
    Give(MANUALBACKUP2, 5, 0, {1, 2, 3});
    up->RunCommand();

    EXPECT_EQ((std::vector<std::string>{"6/1/3/invalid range check FromTime and ToTime",
                                        "18/3/3/invalid range check FromTime and CurTime", "18/5/3/invalid argument"}),
              Completions());
    const std::vector<json> mdt = server.requests("/UploadMdt");
    ASSERT_EQ(1u, mdt.size());
    EXPECT_EQ(2, mdt[0]["decoded"]["cmdSeq"]);
    const std::vector<json> units = server.requests("/UploadMdt2");
    ASSERT_EQ(1u, units.size());
    EXPECT_EQ(4, units[0]["decoded"]["cmdSeq"]);
    EXPECT_EQ(0, units[0]["decoded"]["dataSeq"]);
    EXPECT_EQ(1, units[0]["decoded"]["lastMark"]);
    EXPECT_EQ("", units[0]["decoded"]["data"]);
}

// A streamed backup whose first unit is refused, or stopped by a command in its answer: one empty
// last unit (unit 0, last mark, offset 0) follows, so the server learns the transfer ended.
TEST_F(CommandsTest, FirstUnitStoppedIsFollowedByAnEmptyLastUnit) {
    // Three seconds of ~1 MB pictures: more than one unit.
    const long start = kT0 - 3600;
    std::vector<fx_frame> frames;
    for (long t = start; t < start + 3; ++t) {
        fx_frame f = fx_video(t, 0, true);
        f.payload += std::string(1000000, 'p');
        frames.push_back(f);
    }
    fx_write_recording(root, fx_index_path("/mnt/mmc0", "normal", start, 1), start, frames);
    // Answers in turn: unit 0 refused, then the empty last unit taken; unit 0 answered with a
    // command, then the empty last unit taken.
    server.scenario({{"/UploadMdt2",
                      {{{"status", 500}},
                       {{"no_command", true}},
                       {{"command", {{"cmd", 12}, {"seq", 9}}}},
                       {{"no_command", true}}}}});
    int seq = 20;
    for (const char* what : {"refused", "new command"}) {
        SCOPED_TRACE(what);
        ++seq;
        CMDDATA_MANUALBACKUP2 b{};
        const time_t from = start, to = start + 3;
        struct tm t;
        gmtime_r(&from, &t);
        b.from = Utc(t.tm_hour, t.tm_min, t.tm_sec);
        gmtime_r(&to, &t);
        b.to = Utc(t.tm_hour, t.tm_min, t.tm_sec);
        b.video_mask = 1;
        Give(MANUALBACKUP2, seq, 0, Encode(b, CMDDATA_MANUALBACKUP2_to_buffer));
        up->RunCommand();
        std::vector<json> units;
        for (const json& r : server.requests("/UploadMdt2"))
            if (r["decoded"]["cmdSeq"] == seq) units.push_back(r);
        ASSERT_EQ(2u, units.size());
        EXPECT_EQ(0, units[0]["decoded"]["lastMark"]);
        EXPECT_FALSE(units[0]["decoded"]["data"].get<std::string>().empty());
        EXPECT_EQ(0, units[1]["decoded"]["dataSeq"]);
        EXPECT_EQ(1, units[1]["decoded"]["lastMark"]);
        EXPECT_EQ(0, units[1]["decoded"]["offset"]);
        EXPECT_EQ("", units[1]["decoded"]["data"]);
        up->RunCommand();  // the command kept from an answer, if any
    }
}

// Units of a streamed upload: offsets and marks as given; a command in a unit's answer stops
// the transfer and stays pending; a refused unit stops it.
TEST_F(CommandsTest, PartialUnits) {
    std::vector<char> unit(2 * 1024 * 1024, 'u');
    server.scenario({{"/UploadMdt2", {{{"no_command", true}}, {{"command", {{"cmd", 11}, {"seq", 8}}}}}}});
    EXPECT_EQ(0, up->OnTransferPartialMdt(7, 0, 0, 0, unit.data(), (int)unit.size()));
    EXPECT_EQ(-1, up->OnTransferPartialMdt(7, (long long)unit.size(), 1, 0, unit.data(), 10));
    EXPECT_EQ(DEVICEREBOOT, up->PendingCommand().cmd);
    // A command with the last unit is kept, and the transfer counts as done.
    up->RunCommand();
    server.scenario({{"/UploadMdt2", {{{"command", {{"cmd", 12}, {"seq", 9}}}}}}});
    EXPECT_EQ(0, up->OnTransferPartialMdt(8, 0, 0, 1, nullptr, 0));
    EXPECT_EQ(GSENSORCALIBRATION, up->PendingCommand().cmd);
    server.scenario({{"/UploadMdt2", {{{"status", 500}}}}});
    EXPECT_EQ(-1, up->OnTransferPartialMdt(9, 0, 0, 0, unit.data(), 10));

    const std::vector<json> units = server.requests("/UploadMdt2");
    ASSERT_GE(units.size(), 2u);
    EXPECT_EQ(unit.size() * 2, units[0]["decoded"]["data"].get<std::string>().size());
    EXPECT_EQ((long long)unit.size(), units[1]["decoded"]["offset"].get<long long>());
    EXPECT_EQ(1, units[1]["decoded"]["dataSeq"]);
}

// Settings and firmware come only over https; there an identical settings file sends nothing
// to the recorder, a new one is written whole, ids are cut and cleaned, and an offer of the
// running version is skipped.
TEST_F(CommandsTest, SettingAndFirmware) {
    CMDDATA_DOWNLOADSETTING s{};
    char same[] = "[net]\nurl=x\n";
    s.setting = same;
    s.setting_len = (int)strlen(same);
    const std::vector<char> same_arg = Encode(s, CMDDATA_DOWNLOADSETTING_to_buffer);
    root.write(ZLX4_SETTING_FILE, same);
    Give(DOWNLOADSETTING, 1, 0, same_arg);
    up->RunCommand();
    EXPECT_EQ(std::vector<std::string>{"4/1/255/https required"}, Completions());

    TempRoot tls_root;
    Zlx4Server tls(tls_root, true);
    ASSERT_TRUE(tls.ready());
    tls_root.mkdirs("/tmp/network/work");
    tls_root.write(ZLX4_SETTING_FILE, same);
    Make(tls.url());
    Give(DOWNLOADSETTING, 2, 0, same_arg);
    up->RunCommand();
    EXPECT_TRUE(sink.got.empty());

    char changed[] = "[net]\nurl=y\n";
    char vehicle[] = "BUS\r\n-9";
    const std::string long_driver(200, 'd');
    s.setting = changed;
    s.vehicle_id = vehicle;
    s.driver_id = const_cast<char*>(long_driver.c_str());
    Give(DOWNLOADSETTING, 3, 0, Encode(s, CMDDATA_DOWNLOADSETTING_to_buffer));
    up->RunCommand();
    EXPECT_EQ(std::vector<std::string>{"config BUS-9 " + std::string(127, 'd') + " /tmp/new_setting.ini 1"},
              sink.got);
    EXPECT_EQ(changed, tls_root.read("/tmp/new_setting.ini"));
    EXPECT_EQ(std::string(127, 'd'), up->DriverId());

    // Renamed into place, but the folder's flush failed: the file is the new one, and the
    // recorder is told of it.
    char again[] = "[net]\nurl=z\n";
    s.setting = again;
    s.setting_len = (int)strlen(again);
    sink.got.clear();
    Give(DOWNLOADSETTING, 5, 0, Encode(s, CMDDATA_DOWNLOADSETTING_to_buffer));
    sim_fault_reset();
    sim_fault_fail_writes_after("/tmp", EIO, 2, 1);  // the file's write and sync, then the folder's
    up->RunCommand();
    sim_fault_clear_path_faults();
    sim_fault_disable();
    EXPECT_EQ(again, tls_root.read("/tmp/new_setting.ini"));
    EXPECT_EQ(std::vector<std::string>{"config BUS-9 " + std::string(127, 'd') + " /tmp/new_setting.ini 1"},
              sink.got);

    CMDDATA_DOWNLOADFW fw{};
    char name[] = "1.0.3.bin", url[] = "https://localhost:1/fw", md5[] = "00";
    fw.name = name;
    fw.url = url;
    fw.md5 = md5;
    fw.size = 10;
    Give(DOWNLOADFW, 4, 0, Encode(fw, CMDDATA_DOWNLOADFW_to_buffer));
    up->RunCommand();
    EXPECT_EQ(0, up->PendingCommand().cmd);
    EXPECT_EQ((std::vector<std::string>{"4/2/0/OK", "4/3/0/OK", "4/5/0/OK", "5/4/0/same version"}),
              Completions(tls));
}

// A firmware offer that ends any way (here refused while the recorder does not record) takes its
// try count with it: the same command offered again has its whole three tries, each counted
// while the fleet server answers.
TEST_F(CommandsTest, EndedFirmwareOfferTakesItsTryCountWithIt) {
    TempRoot tls_root;
    Zlx4Server tls(tls_root, true);  // firmware comes only from a server reached over https
    ASSERT_TRUE(tls.ready());
    tls_root.mkdirs("/tmp/network/work");
    Make(tls.url());
    CMDDATA_DOWNLOADFW fw{};
    char name[] = "2.0.0.bin", url[] = "http://fw.invalid/2.0.0.bin", md5[] = "00";
    fw.name = name;
    fw.url = url;
    fw.md5 = md5;
    fw.size = 10;
    const std::vector<char> arg = Encode(fw, CMDDATA_DOWNLOADFW_to_buffer);
    auto try_once = [&] {
        up->HealthCheck();  // the fleet server answers between two tries
        up->RunCommand();
    };
    Give(DOWNLOADFW, 6, 0, arg);
    try_once();
    try_once();
    EXPECT_EQ(DOWNLOADFW, up->PendingCommand().cmd);
    up->UpdateStatus(0, 0, 0);
    up->RunCommand();
    EXPECT_EQ(0, up->PendingCommand().cmd);
    up->UpdateStatus(1, 0, 0);

    Give(DOWNLOADFW, 6, 0, arg);
    try_once();
    try_once();
    EXPECT_EQ(DOWNLOADFW, up->PendingCommand().cmd) << "two tries of the new offer: still pending";
    try_once();
    EXPECT_EQ(0, up->PendingCommand().cmd);
    const std::string fw_cmd = std::to_string(DOWNLOADFW);
    EXPECT_EQ((std::vector<std::string>{fw_cmd + "/6/255/SD ERROR", fw_cmd + "/6/255/Download fail"}),
              Completions(tls));
}

}  // namespace
