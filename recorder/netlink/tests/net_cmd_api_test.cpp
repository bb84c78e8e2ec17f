// The remote command queue: the ring of ten, the configuration update and the firmware upgrade
// step by step, against a recording engine and system log the test plays.
#include "net_cmd_api.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../record/tests/record_engine_fixture.h"
#include "dr_log.h"
#include "drive_write.h"
#include "global_data.h"
#include "ini_file.h"
#include "ipc_msg.h"
#include "model.h"
#include "net_service.h"
#include "power_cut_sweep.h"
#include "rec_throttle.h"
#include "sim_fault.h"
#include "record_ctrl.h"
#include "sys_log.h"
#include "temp_root.h"

namespace {

// The recording engine and the log records as the queue sees them.
struct Engine {
    int close_time = 0;
    int stop_calls = 0;
    int stopped_after = 0;  // passes in status 2 until the queues report stopped (-1: never)
    int all_stop_asks = 0;
    int run_calls = 0;
    int off_calls = 0;
    int on_calls = 0;
    int off_complete_after = 0;  // -1: recording never reports closed
    int off_complete_asks = 0;
    std::vector<uint32_t> changed;
    struct FwLog {
        std::string old_version, new_version;
        int code;
    };
    std::vector<FwLog> fw_logs;
    std::vector<int> sleeps;  // the one-call firmware upgrade's waits, in ms
    std::vector<int> events;  // event_change_status requests
};
Engine g_engine;

st_NET_CMD_OPS FakeOps() {
    st_NET_CMD_OPS ops = {};
    ops.deque_stop = [] {
        g_engine.stop_calls++;
        return g_engine.close_time;
    };
    ops.deque_all_stop = [] {
        int n = ++g_engine.all_stop_asks;
        return (g_engine.stopped_after >= 0 && n > g_engine.stopped_after) ? 1 : 0;
    };
    ops.deque_run = [] { g_engine.run_calls++; };
    ops.record_off = [] { g_engine.off_calls++; };
    ops.record_on = [] { g_engine.on_calls++; };
    ops.record_off_complete = [] {
        int n = ++g_engine.off_complete_asks;
        return (g_engine.off_complete_after >= 0 && n > g_engine.off_complete_after) ? 1 : 0;
    };
    ops.send_changed_config = [](uint32_t t) { g_engine.changed.push_back(t); };
    ops.log_fwupgrade = [](const unsigned char* o, const unsigned char* n, unsigned char code) {
        g_engine.fw_logs.push_back({std::string((const char*)o, strnlen((const char*)o, 20)),
                                    std::string((const char*)n, strnlen((const char*)n, 20)), code});
    };
    ops.sleep_ms = [](int ms) { g_engine.sleeps.push_back(ms); };
    ops.event_change_status = [](int on) {
        g_engine.events.push_back(on);
        GetGlobalStatus()->SetEventOnOff(on);
        return on;
    };
    return ops;
}

class NetCmd : public ::testing::Test {
protected:
    void SetUp() override {
        gbl = &m_global;
        g_engine = Engine{};
        sys_log_sem_init();  // the log records are written under it
        model_ctx_set_type(MODEL_RZ6);
        GetGlobalSystem()->SetSD_count(1);
        GetGlobalSystem()->SetSD_P1_idx(0);
        GetGlobalSystem()->SetVersion(reinterpret_cast<const unsigned char*>("RZ6_V1.00"));
        m_root.mkdirs("/mnt/mmc0/config");
        m_root.mkdirs("/tmp/network");
        net_cmd_clear_fw_work();
    }
    void TearDown() override {
        model_init();
        gbl = nullptr;
    }
    // Passes of the main loop until the queue is empty (at most `max`); the passes taken.
    int RunAll(CNetCmdAPI& q, int max = 200) {
        int passes = 0;
        while (q.Count() > 0 && passes < max) {
            q.ProcessCmd();
            passes++;
        }
        return passes;
    }

    GlobalData m_global;
    TempRoot m_root;
};

TEST_F(NetCmd, RingHoldsTenAndRefusesTheEleventh) {
    CNetCmdAPI q(FakeOps());
    char path[] = "/tmp/network/fw.img";
    for (int i = 0; i < 10; i++) EXPECT_EQ(q.AddCmd(NET_CMD_FW_UPGRADE, path, sizeof path), 0);
    CLogCapture log;
    EXPECT_EQ(q.AddCmd(NET_CMD_UPDATE_CONFIG, path, sizeof path), -1);
    EXPECT_EQ(q.Count(), 10);
    EXPECT_TRUE(log.Contains("task cmd queue full.  reject")) << log.Text();
    q.ClearCmd();
    EXPECT_EQ(q.Count(), 9);
    EXPECT_TRUE(log.Contains("task clear : count(9), idx(0), type(ipc_fw_upgrade)")) << log.Text();
    ipc_update_config_header rec = {};
    EXPECT_EQ(q.AddCmd(NET_CMD_UPDATE_CONFIG, &rec, sizeof rec), 0);  // into the freed slot 0
    EXPECT_TRUE(log.Contains("task add : count(10), idx(0),type(ipc_update_config)")) << log.Text();
    EXPECT_EQ(q.Count(), 10);
    // The payload is the queue's own copy.
    strcpy(path, "changed");
    EXPECT_STREQ(static_cast<const char*>(q.Oldest().payload), "/tmp/network/fw.img");
}

TEST_F(NetCmd, CommandFlagOfTheGlobalStatusFollowsTheQueue) {
    CNetCmdAPI q(FakeOps());
    EXPECT_EQ(q.CheckCmd(), 0);
    EXPECT_EQ(GetGlobalStatus()->GetNetAPICmdProcess(), 0);
    q.AddCmd(42, nullptr, 0);
    CLogCapture log;
    q.ProcessCmd();  // an unknown kind is dropped at once
    EXPECT_TRUE(log.Contains("unknown command(42)")) << log.Text();
    EXPECT_EQ(GetGlobalStatus()->GetNetAPICmdProcess(), 1);
    EXPECT_EQ(q.Count(), 0);
    q.ProcessCmd();
    EXPECT_EQ(GetGlobalStatus()->GetNetAPICmdProcess(), 0);
}

TEST_F(NetCmd, ConfigurationUpdates) {
    m_root.write("/tmp/new_setting.ini", "[SYSTEM]\r\nVENDOR=21\r\n");
    m_root.write("/mnt/mmc0/config/setting.ini", "old");
    struct Case {
        const char* what;
        int vehicle, driver, setting, reboot;
        const char* vehicle_id;
        const char* setting_path;
        bool stops;       // recording paused
        bool changed;     // ipc_changed_config sent with the close time
        const char* log;  // a line it must log
    };
    const Case cases[] = {
        {"vehicle id only", 1, 0, 0, 0, "BUS-7", "", true, true, "[VEHICLE_ID] [BUS-7]"},
        {"settings file", 0, 0, 1, 0, "", "/tmp/new_setting.ini", true, false, "[SETTING] [/tmp/new_setting.ini]"},
        {"settings flag without a path", 0, 0, 1, 0, "", "", false, false, "setting request cancel."},
        {"vehicle flag without an id, reboot", 1, 0, 0, 1, "", "", false, false,
         "net ini Update complete.., now reboot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_engine = Engine{};
        g_engine.close_time = 1700000002;
        g_engine.stopped_after = 12;
        GetGlobalRegister()->sys_status = 0;
        CNetCmdAPI q(FakeOps());
        ipc_update_config_header rec = {};
        rec.vehicle_flag = c.vehicle;
        rec.driver_flag = c.driver;
        rec.setting_flag = c.setting;
        rec.reboot_flag = c.reboot;
        strcpy(rec.vehicle_id, c.vehicle_id);
        strcpy(rec.setting_path, c.setting_path);
        ASSERT_EQ(q.AddCmd(NET_CMD_UPDATE_CONFIG, &rec, sizeof rec), 0);
        CLogCapture log;
        int passes = RunAll(q);
        EXPECT_EQ(q.Count(), 0);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        EXPECT_EQ(g_engine.stop_calls, c.stops ? 1 : 0);
        EXPECT_EQ(g_engine.changed, c.changed ? std::vector<uint32_t>{1700000002u} : std::vector<uint32_t>{});
        if (c.stops) {
            // Statuses 0, 1, twelve waits and the pass that sees the stop, 3, 4.
            EXPECT_EQ(passes, 17);
            EXPECT_TRUE(log.Contains("NET CMD[ipc_update_config] status(prepare), retryCount(10)")) << log.Text();
        } else {
            EXPECT_EQ(passes, 3);
            EXPECT_TRUE(log.Contains("net ini Update complete") || log.Contains("now reboot"));
        }
        EXPECT_EQ(GetGlobalRegister()->sys_status.load(), c.reboot ? SYS_STATUS_TERMINATE : 0);
        EXPECT_EQ(g_engine.run_calls, c.reboot ? 0 : 1);
        EXPECT_TRUE(log.Contains("NET CMD[ipc_update_config] status(complete) -> command end")) << log.Text();
    }
    EXPECT_EQ(m_root.read("/mnt/mmc0/config/setting.ini"), "[SYSTEM]\r\nVENDOR=21\r\n");
}

TEST_F(NetCmd, SettingsFileReplacesTheCardsCopies) {
    GetGlobalSystem()->SetSD_count(2);
    GetGlobalSystem()->SetSD_P1_idx(1);
    GetGlobalSystem()->SetSD_P2_idx(0);
    m_root.write("/mnt/mmc1/config/setting.ini", "old p1");
    m_root.write("/mnt/mmc0/config/setting.ini", "old p2");
    CLogCapture log;
    // Missing file: both copies stay, the log record says it failed.
    EXPECT_EQ(net_update_setting_ini("/tmp/none.ini"), -1);
    EXPECT_TRUE(log.Contains("network update request error. file not exist /tmp/none.ini")) << log.Text();
    EXPECT_EQ(m_root.read("/mnt/mmc1/config/setting.ini"), "old p1");
    EXPECT_EQ(m_root.read("/mnt/mmc0/config/setting.ini"), "old p2");
    m_root.write("/tmp/new_setting.ini", "new");
    EXPECT_EQ(net_update_setting_ini("/tmp/new_setting.ini"), 0);
    EXPECT_EQ(m_root.read("/mnt/mmc1/config/setting.ini"), "new");
    EXPECT_FALSE(m_root.exists("/mnt/mmc0/config/setting.ini"));
    EXPECT_TRUE(log.Contains("remove old setting at /mnt/mmc0/config/setting.ini")) << log.Text();
}

// A power cut at any write of the store, or after it: the next start finds the new settings on
// the primary card, or both cards' old ones; never the other card's copy gone while the primary
// card fell back to its old file. Once the store reported success, the new file is there.
TEST_F(NetCmd, APowerCutNeverLeavesNeitherCardWithTheNewSettings) {
    GetGlobalSystem()->SetSD_count(2);
    GetGlobalSystem()->SetSD_P1_idx(1);
    GetGlobalSystem()->SetSD_P2_idx(0);
    m_root.mkdirs("/mnt/mmc1/config");
    auto prepare = [&] {
        m_root.write("/mnt/mmc1/config/setting.ini", "old p1");
        m_root.write("/mnt/mmc0/config/setting.ini", "old p2");
        m_root.write("/tmp/new_setting.ini", "new");
    };
    auto check = [&](const std::string& at) {
        const std::string p1 = m_root.read("/mnt/mmc1/config/setting.ini");
        const bool p2_kept = m_root.read("/mnt/mmc0/config/setting.ini") == "old p2";
        EXPECT_TRUE(p1 == "new" || (p1 == "old p1" && p2_kept))
            << at << ": p1 \"" << p1 << "\", p2 kept " << p2_kept;
    };
    const uint64_t points = sweep_power_cuts(
        prepare, [] { net_update_setting_ini("/tmp/new_setting.ini"); },
        [&](uint64_t k) { check("cut at write " + std::to_string(k)); });
    EXPECT_GE(points, 4u);
    for (uint32_t seed = 0; seed < 16; ++seed) {
        prepare();
        sim_fault_reset();
        sim_fault_arm_power_cut(100000, seed);  // never reached: it chooses what the cut keeps
        ASSERT_EQ(net_update_setting_ini("/tmp/new_setting.ini"), 0);
        sim_fault_apply_power_cut();
        sim_fault_disable();
        check("cut after the store, seed " + std::to_string(seed));
        EXPECT_EQ(m_root.read("/mnt/mmc1/config/setting.ini"), "new") << seed;
    }
}

// The settings file is confined as a firmware image is: a regular file directly in /tmp or in
// the network programs' folder, no larger than the start will load; anything else ends the
// command with its failure result and leaves both cards' files as they were.
TEST_F(NetCmd, SettingsFileOnlyFromTmpAsARegularFile) {
    GetGlobalSystem()->SetSD_count(2);
    GetGlobalSystem()->SetSD_P2_idx(1);
    m_root.mkdirs("/mnt/mmc1/config");
    m_root.write("/mnt/mmc0/config/setting.ini", "old");
    m_root.write("/tmp/new_setting.ini", "new");
    m_root.write("/tmp/at_bound.ini", std::string((size_t)CIniFile::kMaxFileBytes, ';'));
    m_root.write("/tmp/oversized.ini", std::string(300 * 1024, ';'));
    ASSERT_EQ(::mkfifo(m_root.host("/tmp/fifo.ini").c_str(), 0600), 0);
    m_root.write("/tmp/network/new_setting.ini", "new from work");
    m_root.write("/mnt/mmc0/elsewhere.ini", "outside");
    m_root.write("/tmp/sub/nested.ini", "nested");
    m_root.mkdirs("/tmp/dir.ini");
    ASSERT_EQ(::symlink(m_root.host("/mnt/mmc0/elsewhere.ini").c_str(), m_root.host("/tmp/link.ini").c_str()),
              0);
    struct Case {
        const char* path;
        bool stored;
    } cases[] = {
        {"/tmp/new_setting.ini", true},
        {"/tmp/network/new_setting.ini", true},
        {"/mnt/mmc0/elsewhere.ini", false},
        {"/tmp/link.ini", false},
        {"/tmp/sub/nested.ini", false},
        {"/tmp/../mnt/mmc0/elsewhere.ini", false},
        {"/tmp/dir.ini", false},
        {"/tmp", false},
        {"/tmp/at_bound.ini", true},
        {"/tmp/oversized.ini", false},
        {"/tmp/fifo.ini", false},  // nobody writes it: the store must not wait on it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        m_root.write("/mnt/mmc0/config/setting.ini", "old");
        m_root.write("/mnt/mmc1/config/setting.ini", "old p2");
        g_engine = Engine{};
        const st_NET_CMD_OPS ops = net_cmd_ops_with_defaults(FakeOps());
        ipc_update_config_header rec = {};
        rec.setting_flag = 1;
        strcpy(rec.setting_path, c.path);
        NetCmdTask t = {NET_CMD_UPDATE_CONFIG, NET_CMD_STATUS_NONE, 0, 0, &rec};
        int passes = 0;
        while (!net_cmd_step_update_config(t, ops) && passes < 10) passes++;
        EXPECT_EQ(t.result, c.stored ? NET_CFG_OK : NET_CFG_SETTING_FAIL);
        const std::string now = m_root.read("/mnt/mmc0/config/setting.ini");
        if (c.stored) {
            EXPECT_NE(now, "old");
            EXPECT_FALSE(m_root.exists("/mnt/mmc1/config/setting.ini"));
        } else {
            EXPECT_EQ(now, "old");
            EXPECT_EQ(m_root.read("/mnt/mmc1/config/setting.ini"), "old p2");
        }
        EXPECT_EQ(g_engine.run_calls, 1);  // recording goes on either way
    }
}

// A settings file refused (0xE4) stores nothing, so the reboot asked with it is not made:
// recording goes on. Rows: refused with and without the reboot flag, stored with it (reboots), and
// refused beside a vehicle ID that was stored (reboots: the network program learns the new ID
// only from the restart, as no changed-configuration message goes with a settings file).
TEST_F(NetCmd, RefusedSettingsFileDoesNotReboot) {
    m_root.write("/mnt/mmc0/config/setting.ini", "old");
    m_root.write("/mnt/mmc0/elsewhere.ini", "outside");
    m_root.write("/tmp/new_setting.ini", "new");
    const struct {
        const char* path;
        int reboot;
        uint32_t result;
        bool reboots;
        int vehicle = 0;
    } rows[] = {{"/mnt/mmc0/elsewhere.ini", 1, NET_CFG_SETTING_FAIL, false},
                {"/mnt/mmc0/elsewhere.ini", 0, NET_CFG_SETTING_FAIL, false},
                {"/tmp/new_setting.ini", 1, NET_CFG_OK, true},
                {"/mnt/mmc0/elsewhere.ini", 1, NET_CFG_SETTING_FAIL, true, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + (row.reboot ? ", reboot asked" : "") +
                     (row.vehicle ? ", vehicle ID" : ""));
        GetGlobalRegister()->sys_status = 0;
        g_engine = Engine{};
        const st_NET_CMD_OPS ops = net_cmd_ops_with_defaults(FakeOps());
        ipc_update_config_header rec = {};
        rec.setting_flag = 1;
        rec.reboot_flag = row.reboot;
        rec.vehicle_flag = row.vehicle;
        if (row.vehicle) strcpy(rec.vehicle_id, "BUS-7");
        strcpy(rec.setting_path, row.path);
        NetCmdTask t = {NET_CMD_UPDATE_CONFIG, NET_CMD_STATUS_NONE, 0, 0, &rec};
        int passes = 0;
        while (!net_cmd_step_update_config(t, ops) && passes < 10) passes++;
        EXPECT_EQ((uint32_t)t.result, row.result);
        EXPECT_EQ(GetGlobalRegister()->sys_status.load(), row.reboots ? (uint32_t)SYS_STATUS_TERMINATE : 0u);
        EXPECT_EQ(g_engine.run_calls, row.reboots ? 0 : 1);
    }
}

// The new settings renamed into place on the primary card, only the flush of its folder failed:
// the update succeeded (the primary holds the new file), but the other card's copy is kept, as
// a power cut could still bring the primary's old file back.
TEST_F(NetCmd, SettingsStoredWithAFailedFolderFlushKeepTheOtherCardsCopy) {
    GetGlobalSystem()->SetSD_count(2);
    GetGlobalSystem()->SetSD_P1_idx(1);
    GetGlobalSystem()->SetSD_P2_idx(0);
    m_root.mkdirs("/mnt/mmc1/config");
    m_root.write("/mnt/mmc1/config/setting.ini", "old p1");
    m_root.write("/mnt/mmc0/config/setting.ini", "old p2");
    m_root.write("/tmp/new_setting.ini", "new");
    CLogCapture log;
    sim_fault_fail_writes_after("/mnt/mmc1/config", EIO, 2, 1);  // the copy's data and flush pass
    const int rc = net_update_setting_ini("/tmp/new_setting.ini");
    sim_fault_disable();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(m_root.read("/mnt/mmc1/config/setting.ini"), "new");
    EXPECT_EQ(m_root.read("/mnt/mmc0/config/setting.ini"), "old p2");
    EXPECT_TRUE(log.Contains("the other card's copy kept")) << log.Text();
}

// Queues that never stop end a configuration update after its bound with the failure result:
// the command behind it runs and the command flag (which keeps the Wi-Fi card's access point
// off) returns to 0.
TEST_F(NetCmd, ConfigurationWaitForTheQueuesIsBounded) {
    g_engine.stopped_after = -1;
    CNetCmdAPI q(FakeOps());
    ipc_update_config_header rec = {};
    rec.vehicle_flag = 1;
    rec.reboot_flag = 1;
    strcpy(rec.vehicle_id, "BUS-7");
    ASSERT_EQ(q.AddCmd(NET_CMD_UPDATE_CONFIG, &rec, sizeof rec), 0);
    char path[] = "/tmp/network/none.img";  // fails at once: it only has to start
    ASSERT_EQ(q.AddCmd(NET_CMD_FW_UPGRADE, path, sizeof path), 0);
    CLogCapture log;
    q.ProcessCmd();
    q.ProcessCmd();
    for (int pass = 1; pass < NET_CMD_CFG_WAIT_PASSES; pass++) {
        q.ProcessCmd();
        ASSERT_EQ(q.Oldest().status, NET_CMD_STATUS_PREPARE) << pass;
    }
    q.ProcessCmd();
    EXPECT_EQ(q.Oldest().status, NET_CMD_STATUS_COMPLETE);
    EXPECT_EQ(q.Oldest().result, NET_CFG_QUEUES_NOT_STOPPED);
    EXPECT_TRUE(log.Contains("queues not stopped after 50 passes")) << log.Text();
    q.ProcessCmd();
    EXPECT_EQ(q.Count(), 1);
    EXPECT_EQ(g_engine.run_calls, 1);  // the queues run again
    EXPECT_FALSE(log.Contains("[VEHICLE_ID]")) << "nothing was updated";
    EXPECT_EQ(GetGlobalRegister()->sys_status.load(), 0) << "no reboot for an update not made";
    EXPECT_LT(RunAll(q), 10);
    ASSERT_EQ(g_engine.fw_logs.size(), 1u);  // the firmware command ran
    EXPECT_EQ(g_engine.fw_logs[0].code, NET_FW_PATH_NOT_EXIST);
    q.ProcessCmd();
    EXPECT_EQ(GetGlobalStatus()->GetNetAPICmdProcess(), 0);
}

TEST_F(NetCmd, FirmwareRefusals) {
    m_root.write("/tmp/network/fw.bin", "image");
    m_root.write("/tmp/network/fw\x01.img", "image");
    m_root.write("/tmp/other/fw.img", "image");
    m_root.write("/tmp/network/real.img", "image");
    ASSERT_EQ(::symlink(m_root.host("/tmp/network/real.img").c_str(), m_root.host("/tmp/network/link.img").c_str()),
              0);
    m_root.mkdirs("/tmp/network/dir.img");
    struct Case {
        const char* path;  // null: the message carried no path
        int code;
        const char* log;
    };
    const Case cases[] = {
        {nullptr, 0xFC, "3g firmware upgrade :\t\t [FAIL]. input path is NULL !!(0xfc)"},
        {"", 0xF8, "3g firmware upgrade :\t\t [FAIL]. input path is invalid !!(0xf8)"},
        {"/tmp/network/none.img", 0xF4, "input path is not exist !!(0xf4)"},
        {"/tmp/network/fw.bin", 0xF0, "input file name is invalid !!(0xf0)"},
        {"/tmp/network/fw\x01.img", 0xF0, "input file name is invalid !!(0xf0)"},
        {"/tmp/other/fw.img", 0xF4, "(0xf4)"},
        {"/tmp/network/../other/fw.img", 0xF4, "(0xf4)"},
        {"/tmp/network/link.img", 0xF4, "(0xf4)"},
        {"/tmp/network/dir.img", 0xF4, "(0xf4)"},
        {"/tmp/network/", 0xF4, "(0xf4)"},
        {"tmp/network/fw.img", 0xF4, "(0xf4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        g_engine = Engine{};
        GetGlobalRegister()->sys_status = 0;
        CNetCmdAPI q(FakeOps());
        q.AddCmd(NET_CMD_FW_UPGRADE, const_cast<char*>(c.path), c.path ? (int)strlen(c.path) + 1 : 0);
        CLogCapture log;
        EXPECT_EQ(RunAll(q), 3);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        ASSERT_EQ(g_engine.fw_logs.size(), 1u);
        EXPECT_EQ(g_engine.fw_logs[0].code, c.code);
        EXPECT_EQ(g_engine.fw_logs[0].old_version, "RZ6_V1.00");
        EXPECT_EQ(g_engine.off_calls, 0);  // recording never paused
        EXPECT_EQ(GetGlobalRegister()->sys_status.load(), 0);
        char fail[64];
        snprintf(fail, sizeof fail, "NET CMD[ipc_fw_upgrade] fail result(%08x)", c.code);
        EXPECT_TRUE(log.Contains(fail)) << log.Text();
    }
    EXPECT_FALSE(m_root.exists("/mnt/mmc0/program"));
}

TEST_F(NetCmd, FirmwareInstalledThenReboot) {
    m_root.write("/tmp/network/RZ6_V1.01.img", "image bytes");
    g_engine.off_complete_after = 3;
    CNetCmdAPI q(FakeOps());
    char path[] = "/tmp/network/RZ6_V1.01.img";
    q.AddCmd(NET_CMD_FW_UPGRADE, path, sizeof path);
    CLogCapture log;
    EXPECT_EQ(RunAll(q), 8);  // 0, 1, four in 2, 3, 4
    EXPECT_EQ(g_engine.off_calls, 1);
    EXPECT_EQ(GetGlobalStatus()->GetRecordOffRequest(), 1);
    EXPECT_EQ(m_root.read("/mnt/mmc0/program/RZ6_V1.01.img"), "image bytes");
    EXPECT_EQ(m_root.read("/mnt/mmc0/program/remove_fw"), "RZ6_V1.01.img");
    EXPECT_FALSE(m_root.exists("/tmp/network/RZ6_V1.01.img"));
    ASSERT_EQ(g_engine.fw_logs.size(), 1u);
    EXPECT_EQ(g_engine.fw_logs[0].code, 4);
    EXPECT_EQ(g_engine.fw_logs[0].new_version, "RZ6_V1.01");
    EXPECT_EQ(GetGlobalRegister()->sys_status.load(), SYS_STATUS_TERMINATE);
    EXPECT_EQ(GetGlobalRegister()->terminate_reason.load(), 0);
    EXPECT_TRUE(log.Contains("RECORD STOP :\t\t      [OK]")) << log.Text();
    EXPECT_TRUE(log.Contains("net-cmd complete.., now reboot")) << log.Text();
}

TEST_F(NetCmd, FirmwareGoesOnAfterTwentyOnePassesAndAFailedInstallRecordsAgain) {
    // No card folder for the program folder: the install fails after recording was paused.
    m_root.write("/tmp/network/RZ6_V1.01.img", "image bytes");
    GetGlobalSystem()->SetSD_P1_idx(1);  // /mnt/mmc1 does not exist
    g_engine.off_complete_after = -1;
    CNetCmdAPI q(FakeOps());
    char path[] = "/tmp/network/RZ6_V1.01.img";
    q.AddCmd(NET_CMD_FW_UPGRADE, path, sizeof path);
    CLogCapture log;
    q.ProcessCmd();
    q.ProcessCmd();
    for (int pass = 1; pass <= 20; pass++) {
        q.ProcessCmd();
        ASSERT_EQ(q.Oldest().status, NET_CMD_STATUS_PREPARE) << pass;
    }
    q.ProcessCmd();  // the 21st pass in status 2 goes on
    EXPECT_EQ(q.Oldest().status, NET_CMD_STATUS_PROCESS);
    EXPECT_TRUE(log.Contains("record-stop fail(21). but try next-step")) << log.Text();
    EXPECT_FALSE(log.Contains("retryCount(10)")) << log.Text();
    EXPECT_TRUE(log.Contains("retryCount(11)")) << log.Text();
    q.ProcessCmd();
    q.ProcessCmd();
    EXPECT_EQ(q.Count(), 0);
    ASSERT_EQ(g_engine.fw_logs.size(), 1u);
    EXPECT_EQ(g_engine.fw_logs[0].code, 0xEC);
    EXPECT_TRUE(log.Contains("SD/program create fail !!(0xec)")) << log.Text();
    EXPECT_EQ(GetGlobalStatus()->GetRecordOffRequest(), 0);
    EXPECT_EQ(g_engine.on_calls, 1);  // recording switched back on
    EXPECT_EQ(GetGlobalRegister()->sys_status.load(), 0);
    EXPECT_TRUE(m_root.exists("/tmp/network/RZ6_V1.01.img"));
}

TEST_F(NetCmd, OnTheMw4200tACommandWaitsForTheCardsApMode) {
    model_ctx_set_type(MODEL_MW4200T);
    GetGlobalRegister()->vantile_apmode = 1;
    CNetCmdAPI q(FakeOps());
    ipc_update_config_header rec = {};
    q.AddCmd(NET_CMD_UPDATE_CONFIG, &rec, sizeof rec);
    for (int i = 0; i < 5; i++) q.ProcessCmd();
    EXPECT_EQ(q.Oldest().status, NET_CMD_STATUS_NONE);
    EXPECT_EQ(GetGlobalStatus()->GetNetAPICmdProcess(), 1);  // keeps the card from a new AP mode
    GetGlobalRegister()->vantile_apmode = 0;
    EXPECT_EQ(RunAll(q), 3);
    EXPECT_EQ(q.Count(), 0);
}

TEST_F(NetCmd, OnlyAnApModeThatIsOnHoldsCommands) {
    model_ctx_set_type(MODEL_MW4200T);
    // -1: the access point is off for good (no AP parameters, or a card error)
    for (int apmode : {-1, 0, 1}) {
        SCOPED_TRACE(apmode);
        GetGlobalRegister()->vantile_apmode = apmode;
        CNetCmdAPI q(FakeOps());
        ipc_update_config_header rec = {};
        q.AddCmd(NET_CMD_UPDATE_CONFIG, &rec, sizeof rec);
        RunAll(q);
        EXPECT_EQ(q.Count(), apmode == 1 ? 1 : 0);
    }
    GetGlobalRegister()->vantile_apmode = 0;
}

// The one-call forms run the queue's state machines on a command of their own.
class NetCmdOneCall : public NetCmd {
protected:
    void SetUp() override {
        NetCmd::SetUp();
        st_NET_CMD_OPS ops = FakeOps();
        netSrv_set_cmd_ops(&ops);
        netSrv_load_StaticParam();
    }
    void TearDown() override {
        netSrv_load_StaticParam();
        netSrv_set_cmd_ops(nullptr);
        NetCmd::TearDown();
    }
};

TEST_F(NetCmdOneCall, SettingsUpdateOneAtATimeThroughItsStatesWithEventsOffMeanwhile) {
    for (int events_on : {1, 0}) {
        SCOPED_TRACE(events_on);
        g_engine = Engine{};
        g_engine.close_time = 1700000002;
        g_engine.stopped_after = 1;
        GetGlobalStatus()->SetEventOnOff(events_on);
        EXPECT_EQ(net_update_ini_status(), -1);
        EXPECT_EQ(net_update_ini_process(), -1);  // nothing stored
        ipc_update_config_header rec = {};
        rec.vehicle_flag = 1;
        strcpy(rec.vehicle_id, "BUS-7");
        ASSERT_EQ(netSrv_notify_ini_update_request(&rec), 0);
        CLogCapture log;
        ipc_update_config_header other = {};
        EXPECT_EQ(netSrv_notify_ini_update_request(&other), -1);
        EXPECT_TRUE(log.Contains("UPDATE_INI request : processing not complete. reject")) << log.Text();
        // Status after each step, the events switch, whether the step ended the update.
        struct Step {
            int status;
            int event_on;
            int ended;
        };
        const Step steps[] = {
            {NET_CMD_STATUS_REQUEST, events_on, 0}, {NET_CMD_STATUS_PREPARE, 0, 0},
            {NET_CMD_STATUS_PREPARE, 0, 0},         {NET_CMD_STATUS_PROCESS, 0, 0},
            {NET_CMD_STATUS_COMPLETE, 0, 0},        {-1, events_on, 1},
        };
        for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(net_update_ini_process(), steps[i].ended);
            EXPECT_EQ(net_update_ini_status(), steps[i].status);
            EXPECT_EQ(GetGlobalStatus()->GetEventOnOff(), steps[i].event_on);
        }
        EXPECT_EQ(g_engine.stop_calls, 1);
        EXPECT_EQ(g_engine.changed, std::vector<uint32_t>{1700000002u});
        EXPECT_EQ(g_engine.run_calls, 1);
        // Events that were off are left alone.
        EXPECT_EQ(g_engine.events, events_on ? std::vector<int>({0, 1}) : std::vector<int>());
        EXPECT_TRUE(log.Contains("[VEHICLE_ID] [BUS-7]")) << log.Text();
        EXPECT_TRUE(log.Contains("net ini Update complete.., record restart")) << log.Text();
    }
    // A new request is taken once the last one ended, and the start-up clears a stored one.
    ipc_update_config_header rec = {};
    ASSERT_EQ(netSrv_notify_ini_update_request(&rec), 0);
    EXPECT_EQ(net_update_ini_status(), NET_CMD_STATUS_NONE);
    netSrv_load_StaticParam();
    EXPECT_EQ(net_update_ini_status(), -1);
    EXPECT_EQ(netSrv_notify_ini_update_request(&rec), 0);
}

TEST_F(NetCmdOneCall, FirmwareInOneCallWaitsAtMostAHundredTimesAHundredMs) {
    struct Case {
        const char* what;
        const char* path;
        int off_complete_after;  // -1: recording never reports closed
        int code;
        size_t sleeps;
        const char* log;
    };
    const Case cases[] = {
        {"recording closes", "/tmp/network/RZ6_V1.01.img", 3, NET_FW_OK, 4, "RECORD STOP :\t\t      [OK]"},
        {"recording never closes", "/tmp/network/RZ6_V1.01.img", -1, NET_FW_OK, 100,
         "record-stop fail(100). but try next-step"},
        {"name without .img", "/tmp/network/fw.bin", 0, NET_FW_NAME_INVALID, 0, "input file name is invalid"},
        {"no path", nullptr, 0, NET_FW_PATH_NULL, 0, "input path is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_engine = Engine{};
        g_engine.off_complete_after = c.off_complete_after;
        GetGlobalRegister()->sys_status = 0;
        m_root.write("/tmp/network/RZ6_V1.01.img", "image bytes");
        m_root.write("/tmp/network/fw.bin", "image bytes");
        CLogCapture log;
        EXPECT_EQ(net_update_firmware(c.path), c.code);
        EXPECT_EQ(g_engine.sleeps, std::vector<int>(c.sleeps, 100));
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        ASSERT_EQ(g_engine.fw_logs.size(), 1u);
        EXPECT_EQ(g_engine.fw_logs[0].code, c.code);
        EXPECT_EQ(g_engine.off_calls, c.code == NET_FW_OK ? 1 : 0);
        EXPECT_EQ(GetGlobalRegister()->sys_status.load(), c.code == NET_FW_OK ? SYS_STATUS_TERMINATE : 0);
        if (c.code == NET_FW_OK) {
            EXPECT_EQ(m_root.read("/mnt/mmc0/program/RZ6_V1.01.img"), "image bytes");
        }
    }
}

}  // namespace

// ---- the configuration update against the recording engine -----------------------------------

namespace {

// The update with the recorder's own queue steps, the record thread's and the driving writer's
// passes played by the test.
class NetCmdRecording : public rectest::Engine {
protected:
    void SetUp() override {
        rectest::Engine::SetUp();
        sys_log_sem_init();
        m_root.mkdirs("/mnt/user0");
    }
    void TearDown() override {
        close_driving_file();
        drive_write_reset_state();
        rectest::Engine::TearDown();
    }
    static st_NET_CMD_OPS Ops() {
        st_NET_CMD_OPS ops = {};
        ops.send_changed_config = [](uint32_t) {};  // no network program here
        return ops;
    }
    static void AddVehicleUpdate(CNetCmdAPI& q) {
        ipc_update_config_header rec = {};
        rec.vehicle_flag = 1;
        strcpy(rec.vehicle_id, "BUS-7");
        ASSERT_EQ(q.AddCmd(NET_CMD_UPDATE_CONFIG, &rec, sizeof rec), 0);
    }
    void DrivePass() { drive_write_pass(&m_gov, &m_limits, m_ms += 100); }

    st_DRV_GOVERNOR m_gov = {};
    st_DRV_GOVERNOR_LIMITS m_limits = throttle_limits_from_settings();
    long long m_ms = 0;
};

// The record and driving threads held (a card write of a minute) through the whole wait: the
// update gives up after its bound, and the queues it restarts take no stop left over from it.
// Recording goes on on every side and an event is recorded.
TEST_F(NetCmdRecording, UpdateThatGaveUpLeavesEveryQueueOn) {
    SetMode(3);
    Run(rectest::T(12, 10, 0), rectest::T(12, 10, 3), false, [this](long) { DrivePass(); });
    CNetCmdAPI q(Ops());
    AddVehicleUpdate(q);
    CLogCapture log;
    for (int pass = 0; q.Count() > 0 && pass < 100; ++pass) q.ProcessCmd();
    EXPECT_EQ(q.Count(), 0);
    EXPECT_TRUE(log.Contains("queues not stopped after 50 passes")) << log.Text();
    EXPECT_FALSE(log.Contains("[VEHICLE_ID]")) << log.Text();

    rectest::g_windows = {{rectest::T(12, 10, 6), 2, 2, 21}};
    Run(rectest::T(12, 10, 3), rectest::T(12, 10, 12), false, [this](long) { DrivePass(); });
    EXPECT_EQ(1, record_ctrl_Get_deque_normal_enable());
    EXPECT_EQ(1, record_ctrl_Get_deque_event_enable());
    EXPECT_EQ(1, drive_ctrl_Get_deque_normal_enable());
    m_global.m_system.SetRecordStatus(0);
    Drain(rectest::T(12, 10, 13));
    const auto events = Files("/mnt/mmc0/media/event", ".mdt");
    ASSERT_EQ(1u, events.size());
    ClosedPair(events[0]);
}

// Without a card (recording off, nothing open) no side has a file to close: each counts as
// stopped, the change is made well within the bound and the queues run again, in every mode.
TEST_F(NetCmdRecording, UpdateWithoutACardCompletes) {
    for (int mode : {1, 2, 3, 4}) {
        SCOPED_TRACE(mode);
        SetMode(mode);
        CGlobalSystem& sys = m_global.m_system;
        sys.SetValidSD(0);
        sys.SetRecordStatus(0);
        sys.SetSD_count(0);
        CNetCmdAPI q(Ops());
        AddVehicleUpdate(q);
        CLogCapture log;
        int passes = 0;
        for (; q.Count() > 0 && passes < 100; ++passes) {
            q.ProcessCmd();
            record_engine_pass((time_t)rectest::T(12, 0, 0));
            DrivePass();
        }
        EXPECT_LT(passes, 10);
        EXPECT_FALSE(log.Contains("queues not stopped")) << log.Text();
        EXPECT_TRUE(log.Contains("[VEHICLE_ID] [BUS-7]")) << log.Text();
        EXPECT_TRUE(log.Contains("net ini Update complete.., record restart")) << log.Text();
        EXPECT_EQ(0, Check_DequeAllStop());
        EXPECT_EQ(1, record_ctrl_Get_deque_normal_enable());
        EXPECT_EQ(1, record_ctrl_Get_deque_event_enable());
        EXPECT_EQ(1, drive_ctrl_Get_deque_normal_enable());
    }
}

}  // namespace
