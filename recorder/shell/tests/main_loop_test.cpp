#include "main_loop.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dr_log.h"
#include "micom.h"
#include "micom_protocol.h"
#include "micom_signal.h"
#include "net_cmd_api.h"
#include "net_restart.h"
#include "net_service.h"
#include "recorder_fixture.h"
#include "sd_card.h"
#include "settings_source.h"
#include "shutdown.h"
#include "signals.h"
#include "sim_fault.h"
#include "system_config.h"

namespace {

class MainLoopTest : public RecorderTest {
protected:
    void Send(int id, int log_code = 0, int a = 0, int b = 0, int c = 0, int d = 0,
              const void* text = nullptr, size_t len = 0) {
        ipc_update_config_header rec;
        memset(&rec, 0, sizeof rec);
        if (text) memcpy(rec.setting_path, text, len);
        m_loop.Dispatch(id, log_code, &rec, a, b, c, d);
    }
    // A context that lends the test's own command queue (nothing deletes it here).
    st_MAIN_CTX Ctx(int msg_fd = -1) {
        st_MAIN_CTX ctx;
        ctx.cmd = &m_cmd;
        ctx.msg_fd = msg_fd;
        return ctx;
    }
    CNetCmdAPI m_cmd;
    st_MAIN_CTX m_ctx = Ctx();
    CMainLoop m_loop{&m_ctx};
};

TEST_F(MainLoopTest, RemoteRebootAndMediaFormatRequestAStop) {
    Send(ipc_remote_reboot);
    EXPECT_EQ(reg()->sys_status & SYS_STATUS_TERMINATE, SYS_STATUS_TERMINATE);
    EXPECT_EQ(reg()->terminate_reason, 0);

    reg()->sys_status = SYS_STATUS_FORMAT;
    reg()->terminate_reason = 3;
    m_root->mkdirs("/mnt/user0");
    CLogCapture log;
    Send(ipc_remote_media_format, 0, 0, 0, 0, 0x1f);
    EXPECT_TRUE(log.Contains("@@@@@@@ RECV REMOTE_MEDIA_FORMAT 1f"));
    EXPECT_TRUE(m_root->exists("/mnt/user0/force_sd_format"));
    EXPECT_EQ(reg()->sys_status, SYS_STATUS_FORMAT | SYS_STATUS_TERMINATE);
    EXPECT_EQ(reg()->terminate_reason, 0);
}

// A TERM followed by later requests through their own callers: the user break stays, and each
// refused request says so once.
TEST_F(MainLoopTest, TermIsNotTurnedIntoARebootByLaterRequests) {
    m_root->mkdirs("/mnt/user0");
    auto micom = [](uint8_t type, int reports) {
        clear_micom_ctx();
        micom_signal_reset();
        get_micom_ctx()->version_ack = 1;
        for (int i = 0; i < reports; i++) OnNewMicom(type, 1);
    };
    struct Case {
        const char* name;
        std::function<void()> request;
        const char* refused;
    } cases[] = {
        {"remote reboot", [this] { Send(ipc_remote_reboot); }, "remote reboot refused"},
        {"remote format", [this] { Send(ipc_remote_media_format, 0, 0, 0, 0, 1); },
         "remote format reboot refused"},
        {"ignition on",
         [&] {
             micom(MC_ACC_STATUS, 3);
             EXPECT_EQ(GetGlobalStatus()->GetACCStatus(), 1);  // the change itself is taken
         },
         "ignition-on reboot refused"},
        {"junction-box power failure", [&] { micom(MC_SHUTDOWN, 1); }, "junction-box power-off refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reg()->sys_status = 0;
        reg()->terminate_reason = 0;
        GetGlobalStatus()->SetACCStatus(0);
        GetGlobalStatus()->SetJBPowerOffStatus(0);
        signal_term(SIGTERM);
        CLogCapture log;
        c.request();
        EXPECT_EQ(reg()->terminate_reason, 3);
        EXPECT_TRUE(reg()->sys_status & SYS_STATUS_TERMINATE);
        EXPECT_TRUE(log.Contains(c.refused)) << log.Text();
        EXPECT_FALSE(log.Contains("REBOOT!!!"));
        signal_log_pending();
    }
}

TEST_F(MainLoopTest, RegisterAndStatusMessages) {
    Send(ipc_remote_calibration);
    EXPECT_EQ(reg()->remote_calibration, 2);
    Send(ipc_shutdown_mode);
    EXPECT_EQ(reg()->fast_shutdown_support, 1);
    const unsigned char status[] = {0x01, 0, 0, 0, 0x02, 0, 0, 0};
    Send(ipc_current_status, 0, 0, 0, 0, 0, status, sizeof status);
    EXPECT_EQ(GetGlobalStatus()->GetNetworkStatus(), 0x0000000200000001ULL);
    const char info[] = "EC25,rev 3";
    Send(ipc_modem_info, 0, 0, 0, 0, 0, info, sizeof info);
    EXPECT_STREQ(reg()->modem_info, "EC25,rev 3");
}

TEST_F(MainLoopTest, AlarmOutputAndServerSound) {
    CLogCapture log;
    Send(ipc_alarm_out_control, 0, 3, 10);
    EXPECT_TRUE(log.Contains("[ALARMOUT CONTROL 00000003, dur(10)]"));
    struct {
        int idx;
        const char* expect;
    } cases[] = {{0, "ZLXCMD_SERVERNOTIWAV : invalid parameter (0)"},
                 {11, "ZLXCMD_SERVERNOTIWAV : invalid parameter (11)"},
                 {1, "soundID(25) play"},
                 {10, "soundID(34) play"}};
    for (auto& c : cases) {
        log.Clear();
        Send(ipc_server_noti_wav, 0, 0, 0, 0, c.idx);
        EXPECT_TRUE(log.Contains(c.expect)) << c.idx;
        EXPECT_EQ(log.Contains("Play ZLXCMD_SERVERNOTIWAV"), c.idx >= 1 && c.idx <= 10) << c.idx;
    }
}

// Every id the recorder does not take, the recorder-to-network ids among them, and a failed
// receive are refused as unknown; the handled ids never are.
TEST_F(MainLoopTest, UnknownIdsAreRefused) {
    for (int id : {-1, 1, 2, 3, 6, 9, 10, 11, 12, 13, 22, 23, 27, 99}) {
        CLogCapture log;
        Send(id);
        EXPECT_TRUE(log.Contains("Invalid msgID")) << id;
    }
    const char text[] = "123456789012345";
    for (int id : {4, 5, 7, 8, 15, 17, 18, 19, 20, 21, 25, 26}) {
        CLogCapture log;
        Send(id, 0, 0, 0, 0, 0, text, sizeof text);
        EXPECT_FALSE(log.Contains("Invalid msgID")) << id;
    }
}

// Each id with a text or a record reaches its own handler with the text the frame carried: a
// swapped or dropped id shows here.
TEST_F(MainLoopTest, TextAndCommandIdsReachTheirHandlers) {
    const char text[] = "356938035643809";
    struct {
        int id;
        const char* expect;
    } cases[] = {
        {ipc_current_imei, "imei(356938035643809)"},
        {ipc_current_meid, "meid(356938035643809)"},
        {ipc_current_temperature, ""},  // kept silently: check_net_current_temperature
        {ipc_current_id, ""},  // phone number files on the MW4200T only
        {ipc_update_config, "type(ipc_update_config)"},
        {ipc_fw_upgrade, "type(ipc_fw_upgrade)"},
    };
    for (auto& c : cases) {
        CLogCapture log;
        Send(c.id, 0, 0, 0, 0, 0, text, sizeof text);
        EXPECT_TRUE(log.Contains(c.expect)) << c.id << "\n" << log.Text();
        for (auto& other : cases) {
            if (other.id != c.id && other.expect[0]) {
                EXPECT_FALSE(log.Contains(other.expect)) << c.id << " " << other.expect;
            }
        }
    }
}

// Two log codes 3 then 17 give 2 then 8; a later 18 gives 2 again; 4 clears everything.
TEST_F(MainLoopTest, NetworkLedSequence) {
    struct Step {
        int code;
        int status;
        int alert;  // LED alert set afterwards (0: none of the network alerts)
    } steps[] = {{IPC_LOG_ACTIVE_DONGLE, NET_LED_LINK, LED_ALERT_NET_LINK},
                 {IPC_LOG_NETWORK_FAIL, NET_LED_ERROR, LED_ALERT_NET_ERROR},
                 {IPC_LOG_NETWORK_SUCCESS, NET_LED_LINK, LED_ALERT_NET_LINK},
                 {IPC_LOG_NETWORK_ACTIVE, NET_LED_ACTIVE, LED_ALERT_NET_ACTIVE},
                 {IPC_LOG_NO_SIM, NET_LED_DEVICE, LED_ALERT_NET_DEVICE},
                 {IPC_LOG_PPPD_ACTIVE, NET_LED_ACTIVE, LED_ALERT_NET_ACTIVE},
                 {IPC_LOG_INACTIVE_DONGLE, NET_LED_NONE, 0}};
    CGlobalStatus* st = GetGlobalStatus();
    for (const Step& s : steps) {
        Send(ipc_system_log, s.code);
        EXPECT_EQ(m_loop.net_led_status(), s.status) << "code " << s.code;
        for (int a : {LED_ALERT_NET_LINK, LED_ALERT_NET_ACTIVE, LED_ALERT_NET_DEVICE, LED_ALERT_NET_ERROR})
            EXPECT_EQ(st->GetLedAlert(a), a == s.alert ? 1 : 0) << "code " << s.code << " alert " << a;
    }
    EXPECT_EQ(m_loop.net_led_flags(), 1u);
}

TEST_F(MainLoopTest, NetworkLedStepFunction) {
    unsigned flags = 1;
    EXPECT_EQ(GetNextNetLedStatus(&flags, IPC_LOG_ACTIVE_DONGLE), NET_LED_LINK);
    EXPECT_EQ(GetNextNetLedStatus(&flags, IPC_LOG_NETWORK_FAIL), NET_LED_ERROR);
    EXPECT_EQ(GetNextNetLedStatus(&flags, IPC_LOG_NETWORK_SUCCESS), NET_LED_LINK);
    EXPECT_EQ(GetNextNetLedStatus(&flags, IPC_LOG_NO_PHONE_NUMBER), NET_LED_DEVICE);
    EXPECT_EQ(GetNextNetLedStatus(&flags, 99), NET_LED_DEVICE);  // unknown codes change nothing
    // On KL6100, RZ5 and MW4200D code 6 counts as 0.
    model_ctx_set_type(MODEL_KL6100);
    flags = 1;
    EXPECT_EQ(GetNextNetLedStatus(&flags, IPC_LOG_NO_PHONE_NUMBER), NET_LED_NONE);
}

// A device error plays sound 12 except for a PPP error and on the quiet models; during a
// forced unmount the LED alerts are left alone and code 4 stops the network program.
TEST_F(MainLoopTest, DeviceErrorSoundAndForcedUnmount) {
    {
        CLogCapture log;
        Send(ipc_system_log, IPC_LOG_NO_DONGLE);
        EXPECT_TRUE(log.Contains("soundID(12) play"));
        EXPECT_TRUE(log.Contains("@@@@@ NET_LED_STATUS: 1 -> 16"));
        EXPECT_TRUE(log.Contains("@@@@@@@@ LED15_ERROR_DEVICE"));
        EXPECT_TRUE(log.Contains("[SYSTEM_LOG] 2, IPC_LOG_NO_DONGLE"));
    }
    {
        st_MAIN_CTX ctx = Ctx(-1);
        CMainLoop loop(&ctx);
        CLogCapture log;
        ipc_update_config_header rec = {};
        loop.Dispatch(ipc_system_log, IPC_LOG_PPPD_ERROR, &rec, 0, 0, 0, 0);
        EXPECT_FALSE(log.Contains("soundID(12)"));
    }
    {
        model_ctx_set_type(MODEL_RZ5);
        st_MAIN_CTX ctx = Ctx(-1);
        CMainLoop loop(&ctx);
        CLogCapture log;
        ipc_update_config_header rec = {};
        loop.Dispatch(ipc_system_log, IPC_LOG_NO_DONGLE, &rec, 0, 0, 0, 0);
        loop.Dispatch(ipc_system_log, IPC_LOG_PELINOR_INVALID_TIMING, &rec, 0, 0, 0, 0);
        EXPECT_FALSE(log.Contains("soundID(12)"));
        EXPECT_FALSE(log.Contains("soundID(13)"));
        EXPECT_TRUE(log.Contains("LED17_ERROR_NETWORK_DATA"));
        model_ctx_set_type(MODEL_ZN3300);
    }
    // Forced unmount: alerts untouched, SIGTERM to the network program on code 4.
    GetGlobalStatus()->SetForceUnmount(1);
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    pid_network = child;
    st_MAIN_CTX ctx = Ctx(-1);
    CMainLoop loop(&ctx);
    CLogCapture log;
    ipc_update_config_header rec = {};
    loop.Dispatch(ipc_system_log, IPC_LOG_ACTIVE_DONGLE, &rec, 0, 0, 0, 0);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(LED_ALERT_NET_LINK), 0);
    loop.Dispatch(ipc_system_log, IPC_LOG_INACTIVE_DONGLE, &rec, 0, 0, 0, 0);
    EXPECT_TRUE(log.Contains("receive IPC_LOG_INACTIVE_DONGLE. now kill network process"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    pid_network = 0;
}

// The network error record of each log code, as the error writer prints it.
TEST_F(MainLoopTest, NetworkErrorRecords) {
    struct {
        int code;
        const char* expect;  // nullptr: nothing written
    } cases[] = {
        {1, "WriteErrorLogEx... code:7, data1:1, data2:2"},
        {2, "WriteErrorLogEx... code:6, data1:1, data2:1"},
        {5, "WriteErrorLogEx... code:6, data1:2, data2:1"},
        {6, "WriteErrorLogEx... code:6, data1:2, data2:2"},
        {7, "WriteErrorLogEx... code:6, data1:2, data2:3"},
        {10, "WriteErrorLogEx... code:7, data1:1, data2:1"},
        {11, "WriteErrorLogEx... code:7, data1:2, data2:1"},
        {15, "WriteErrorLogEx... code:7, data1:2, data2:5"},
        {19, "WriteLogEx... code:7, data1:33, data2:1, data3:1"},
        {20, "WriteLogEx... code:7, data1:33, data2:1, data3:2"},
        {21, "WriteLogEx... code:7, data1:33, data2:64, data3:1"},
        {22, "WriteLogEx... code:7, data1:33, data2:64, data3:2"},
        {0, nullptr},
        {3, nullptr},
        {18, nullptr},
        {25, nullptr},
    };
    for (auto& c : cases) {
        CLogCapture log;
        WriteNetErrLog(c.code);
        if (c.expect)
            EXPECT_TRUE(log.Contains(c.expect)) << c.code;
        else
            EXPECT_FALSE(log.Contains("WriteErrorLogEx") || log.Contains("WriteLogEx")) << c.code;
    }
    model_ctx_set_type(MODEL_MW4200D);
    CLogCapture log;
    WriteNetErrLog(6);
    EXPECT_FALSE(log.Contains("WriteErrorLogEx"));
}

// Card error codes: only changes are written, one record per changed bit; a 0 code is not
// remembered.
TEST_F(MainLoopTest, CardErrorCodeTransitions) {
    struct Step {
        unsigned code;
        std::vector<std::string> written;
    } steps[] = {
        {0x8, {"WriteSDErrLog(0x8)", "code:5, data1:1, data2:4"}},
        {0x0, {}},
        {0x8, {}},
        {0x20, {"WriteSDErrLog(0x8)", "WriteSDErrLog(0x20)", "code:5, data1:2, data2:6"}},
        {0x61,
         {"WriteSDErrLog(0x1)", "WriteSDErrLog(0x40)", "code:5, data1:1, data2:1",
          "code:5, data1:2, data2:7"}},
        {0xE1, {"WriteSDErrLog(0x80)"}},
    };
    for (const Step& s : steps) {
        CLogCapture log;
        ManageSDErrCode(s.code);
        if (s.written.empty()) {
            EXPECT_FALSE(log.Contains("WriteSDErrLog")) << std::hex << s.code;
        }
        for (const std::string& w : s.written) {
            EXPECT_TRUE(log.Contains(w)) << std::hex << s.code << " " << w;
        }
        if (s.code == 0xE1) {
            EXPECT_FALSE(log.Contains("WriteErrorLogEx"));
        }
    }
    EXPECT_EQ(sd_err_code_remembered(), 0xE1u);
}

// A settings file that is there but cannot be read (a directory in its place) counts as missing:
// the recorder runs on the firmware default, and the supervision pass raises card-error bit 32
// as for a missing file (the default-settings LED follows from the same source, see the state
// monitor's tests). A readable card file raises nothing.
TEST_F(MainLoopTest, UnreadableSettingsRaiseTheCardErrorBit) {
    for (bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "readable card file" : "card file a directory");
        FreshState();
        m_root->write("/opt/app/default_config/setting.ini", "[DEVICE]\r\nCH0_ENABLE=1\r\n");
        m_root->write("/proc/orva_model", "ZN3300\n");
        ::unlink(m_root->host("/mnt/mmc0/config/setting.ini").c_str());
        ::rmdir(m_root->host("/mnt/mmc0/config/setting.ini").c_str());
        if (readable)
            m_root->write("/mnt/mmc0/config/setting.ini", "[DEVICE]\r\nCH0_ENABLE=1\r\n");
        else
            m_root->mkdirs("/mnt/mmc0/config/setting.ini");
        GetGlobalSystem()->SetSD_count(1);
        GetGlobalSystem()->SetValidSD(1);
        GetGlobalSystem()->SetSD_P1_idx(0);
        ASSERT_EQ(check_firmware_fixedVendor(), 0);
        EXPECT_EQ(load_config_dr(&SYS), readable ? 1 : 3);
        GetGlobalSystem()->ClearSDError();
        m_loop.PassBody();
        EXPECT_EQ((GetGlobalSystem()->GetSDError() & 32) != 0, !readable);
    }
}

// The delayed remount: DBG_DEV_SD_REMOUNT_TIME against the write-on age, or, at 0, the on time
// against 120 s; it runs once.
TEST_F(MainLoopTest, DelayedRemountRule) {
    struct Case {
        int setting;
        int write_age;
        int on_time;
        bool runs;
        int stored;
    } cases[] = {
        {150, 120, 0, false, 120}, {150, 121, 0, true, 120}, {-30, -31, 0, false, -30},
        {-30, -29, 0, true, -30},  {0, 500, 120, false, 0},  {0, -500, 121, true, 0},
        {10, 11, 0, true, 10},
    };
    for (const Case& c : cases) {
        SYS.usr_cfg.dbg_dev_sd_remount_time = c.setting;
        m_loop.set_remount_pending(true);
        EXPECT_EQ(m_loop.DelayedRemountStep(c.write_age, c.on_time), c.runs)
            << c.setting << "/" << c.write_age;
        EXPECT_EQ(m_loop.remount_pending(), !c.runs);
        EXPECT_EQ(SYS.usr_cfg.dbg_dev_sd_remount_time, c.stored);
        if (c.runs) {
            EXPECT_FALSE(m_loop.DelayedRemountStep(c.write_age, c.on_time));
        }
    }
}

TEST_F(MainLoopTest, QuitConditions) {
    EXPECT_FALSE(CMainLoop::QuitRequested(255));
    EXPECT_FALSE(CMainLoop::QuitRequested('t'));
    EXPECT_TRUE(CMainLoop::QuitRequested('q'));
    EXPECT_TRUE(CMainLoop::QuitRequested('Q'));
    reg()->sys_status = SYS_STATUS_FORMAT;
    EXPECT_FALSE(CMainLoop::QuitRequested(255));
    reg()->sys_status = SYS_STATUS_FORMAT | SYS_STATUS_TERMINATE;
    EXPECT_TRUE(CMainLoop::QuitRequested(255));
    reg()->sys_status = 0;
    reg()->power_loss_decided = 1;
    EXPECT_TRUE(CMainLoop::QuitRequested(255));
}

// A primary card changed at run time restarts the network program on a settings file naming
// the new card: not while the ignition is off or recording is held off on request (the stop
// waits), by SIGTERM, by SIGKILL for a program that does not end within the bound; never where no
// service is configured or no program runs.
class NetRestartTest : public MainLoopTest {
protected:
    void TearDown() override {
        for (pid_t p : {pid_network.load(), m_first})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        pid_network = 0;
        net_restart_reset();
        MainLoopTest::TearDown();
    }
    // The program runs (its script: `body`) with the primary card 1 named; then card 0 takes over.
    void Running(const char* body) {
        net_restart_reset();
        m_root->write("/opt/app/net_zlx", std::string("#!/bin/sh\n") + body, 0755);
        reg()->net_service_type = 1;
        GetGlobalStatus()->SetACCStatus(1);
        m_first = net_process_launch(1);
        ASSERT_GT(m_first, 0);
        pid_network = m_first;
        GetGlobalSystem()->SetSD_P1_idx(0);
        net_restart_request();
    }
    // Waits (bounded) until the first program has ended, without reaping it.
    void Ended() {
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, (id_t)m_first, &info, WEXITED | WNOWAIT), 0);
    }
    bool ConfigNames(int p1) {
        return m_root->exists(NET_CONFIG_PATH) &&
               m_root->read(NET_CONFIG_PATH).find("SD_P1_INDEX=" + std::to_string(p1)) != std::string::npos;
    }
    pid_t m_first = 0;
};

TEST_F(NetRestartTest, HeldThenStoppedAndStartedOnTheNewCard) {
    Running("exec sleep 30\n");
    CGlobalStatus* st = GetGlobalStatus();
    st->SetACCStatus(0);
    EXPECT_EQ(net_restart_step(0), 0);
    st->SetACCStatus(1);
    st->SetRecordOffRequest(1);
    EXPECT_EQ(net_restart_step(0), 0);
    EXPECT_EQ(pid_network, m_first);
    EXPECT_FALSE(ConfigNames(0));
    st->SetRecordOffRequest(0);
    EXPECT_EQ(net_restart_step(0), 1);  // SIGTERM
    EXPECT_TRUE(ConfigNames(0));
    Ended();
    EXPECT_EQ(net_restart_step(10), 1);
    m_first = 0;  // reaped
    EXPECT_GT(pid_network, 0);
    EXPECT_EQ(net_restart_step(20), 0);
}

TEST_F(NetRestartTest, AProgramThatIgnoresTheStopIsKilledAtTheBound) {
    Running("trap '' TERM\nexec sleep 30\n");
    EXPECT_EQ(net_restart_step(0), 1);
    EXPECT_EQ(net_restart_step(kNetRestartStopMs - 1), 1);
    EXPECT_EQ(pid_network, m_first);
    EXPECT_EQ(net_restart_step(kNetRestartStopMs), 1);  // SIGKILL
    Ended();
    EXPECT_EQ(net_restart_step(kNetRestartStopMs + 10), 1);
    m_first = 0;
    EXPECT_GT(pid_network, 0);
}

// A program the SIGKILL does not end at once (stuck in the kernel on the failing card): the
// restart keeps reaping it past the bound and starts it again once it ends.
TEST_F(NetRestartTest, AProgramEndingLongAfterTheKillIsStartedAgain) {
    Running("trap '' TERM\nexec sleep 30\n");
    EXPECT_EQ(net_restart_step(0), 1);
    EXPECT_EQ(net_restart_step(kNetRestartStopMs), 1);  // SIGKILL
    Ended();
    waitpid(m_first, nullptr, 0);
    // The stand-in for the program not yet ended.
    const pid_t stuck = fork();
    if (stuck == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(stuck, 0);
    m_first = stuck;
    pid_network = stuck;
    CLogCapture log;
    for (long long t : {(long long)kNetRestartStopMs + kNetRestartKillMs, kNetRestartStopMs + 60000LL})
        EXPECT_EQ(net_restart_step(t), 1) << t;
    EXPECT_EQ(pid_network, stuck);
    kill(stuck, SIGKILL);
    Ended();
    EXPECT_EQ(net_restart_step(kNetRestartStopMs + 61000LL), 1);
    m_first = 0;
    EXPECT_GT(pid_network, 0);
    EXPECT_NE(pid_network, stuck);
    EXPECT_TRUE(log.Contains("started again on card 0"));
    EXPECT_EQ(net_restart_step(kNetRestartStopMs + 62000LL), 0);
}

// The program worked on card 1 (its settings file names it): its queued work there (an alert
// mail in the outbox, an event record and a closed clip) is on card 0 when it starts again, each
// file whole and gone from card 1. Files still being written, a name already on card 0 and a file
// that cannot be read stay on card 1.
TEST_F(NetRestartTest, QueuedWorkMovesToTheNewCardBeforeTheStart) {
    for (const char* d : {"/mnt/mmc0/tmp", "/mnt/mmc1/tmp/outbox", "/mnt/mmc1/tmp/work"}) m_root->mkdirs(d);
    m_root->write("/dev/mmcblk0", "");  // both cards in their slots and mounted: the old one is read from
    m_root->write("/dev/mmcblk1", "");
    struct Mounted {
        int was[2];
        Mounted() {
            for (int slot = 0; slot < 2; slot++) {
                was[slot] = SD_get_IsMounted(slot);
                SD_set_IsMounted(SD_get_diskMgr(), slot, 1);
            }
        }
        ~Mounted() {
            for (int slot = 0; slot < 2; slot++) SD_set_IsMounted(SD_get_diskMgr(), slot, was[slot]);
        }
    } mounted;
    const std::string clip(300 * 1024, 'c');
    const struct {
        const char* name;
        std::string body;
    } queued[] = {{"/tmp/outbox/0001_20261214_120000.eml", "From: dr\r\n\r\nshock\r\n"},
                  {"/tmp/work/20261214_120001_001.event", "event record"},
                  {"/tmp/work/20261214_120002_001.mdt", clip}};
    for (const auto& q : queued) m_root->write(std::string("/mnt/mmc1") + q.name, q.body);
    m_root->write("/mnt/mmc1/tmp/work/20261214_120003_001.mdn", "open clip");
    m_root->write("/mnt/mmc1/tmp/outbox/0002_20261214_120004.eml.tmp", "cut");
    m_root->write("/mnt/mmc1/tmp/work/20261214_120005_001.event", "old copy");
    m_root->write("/mnt/mmc0/tmp/work/20261214_120005_001.event", "already there");
    m_root->write("/mnt/mmc1/tmp/work/20261214_120006_001.event", "unreadable");
    sim_fault_reset();
    sim_fault_fail_opens("/mnt/mmc1/tmp/work/20261214_120006_001.event", EIO, -1);
    GetGlobalSystem()->SetSD_P1_idx(1);
    make_net_config();
    Running("exec sleep 30\n");
    CLogCapture log;
    EXPECT_EQ(net_restart_step(0), 1);  // SIGTERM
    Ended();
    long long t = 10;
    for (; t < 1000 && !(pid_network.load() > 0 && pid_network.load() != m_first); t++)
        EXPECT_EQ(net_restart_step(t), 1);
    m_first = 0;  // reaped
    EXPECT_GT(pid_network, 0);
    EXPECT_TRUE(log.Contains("started again on card 0"));
    for (const auto& q : queued) {
        EXPECT_EQ(m_root->read(std::string("/mnt/mmc0") + q.name), q.body) << q.name;
        EXPECT_FALSE(m_root->exists(std::string("/mnt/mmc1") + q.name)) << q.name;
        EXPECT_FALSE(m_root->exists(std::string("/mnt/mmc0") + q.name + ".tmp")) << q.name;
    }
    EXPECT_TRUE(m_root->exists("/mnt/mmc1/tmp/work/20261214_120003_001.mdn"));
    EXPECT_FALSE(m_root->exists("/mnt/mmc0/tmp/work/20261214_120003_001.mdn"));
    EXPECT_TRUE(m_root->exists("/mnt/mmc1/tmp/outbox/0002_20261214_120004.eml.tmp"));
    EXPECT_EQ(m_root->read("/mnt/mmc0/tmp/work/20261214_120005_001.event"), "already there");
    EXPECT_EQ(m_root->read("/mnt/mmc1/tmp/work/20261214_120005_001.event"), "old copy");
    sim_fault_clear_path_faults();
    sim_fault_disable();
    EXPECT_EQ(m_root->read("/mnt/mmc1/tmp/work/20261214_120006_001.event"), "unreadable");
    EXPECT_FALSE(m_root->exists("/mnt/mmc0/tmp/work/20261214_120006_001.event"));
    EXPECT_TRUE(log.Contains("20261214_120006_001.event cannot be read"));
}

TEST_F(NetRestartTest, NothingWithoutAServiceOrAProgram) {
    Running("exec sleep 30\n");
    reg()->net_service_type = 0;
    EXPECT_EQ(net_restart_step(0), 0);
    EXPECT_EQ(pid_network, m_first);
    EXPECT_FALSE(ConfigNames(0));
    reg()->net_service_type = 1;
    pid_network = 0;
    net_restart_request();
    EXPECT_EQ(net_restart_step(0), 0);
    EXPECT_EQ(pid_network, 0);
}

// An ended network program is reaped and logged once, and never started again.
TEST_F(MainLoopTest, EndedNetworkProgramIsReaped) {
    pid_t child = fork();
    if (child == 0) _exit(3);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT), 0);  // exited, not yet reaped
    pid_network = child;
    reg()->sys_status = SYS_STATUS_TERMINATE;  // a stop is under way: the loop leaves it alone
    m_loop.CheckNetwork();
    EXPECT_EQ(pid_network, child);
    reg()->sys_status = 0;
    CLogCapture log;
    m_loop.CheckNetwork();
    EXPECT_EQ(pid_network, 0);
    EXPECT_TRUE(log.Contains("Network Process check     [Exited, status=3]"));
    EXPECT_TRUE(log.Contains("Network Process terminated"));
    log.Clear();
    m_loop.CheckNetwork();
    EXPECT_FALSE(log.Contains("Network Process"));
}

}  // namespace

// ---- the drain against a network program's endpoint on the message device ------------------
#include "ipc.h"
#include "kv_msg.h"

namespace {

int send_net(CKvMsg& peer, uint32_t id, const void* data, uint32_t len) {
    kv_msgbuf f;
    memset(&f, 0, sizeof f);
    f.src = IPC_MASK_NETWORK;
    f.dst = IPC_MASK_RECORDER;
    f.length = 8 + len;
    ipc_header h = {id, 0};
    memcpy(f.data, &h, sizeof h);
    if (len) memcpy(f.data + 8, data, len);
    return peer.Send(&f, (int)(16 + f.length));
}

// Every pending message is handled in one pass; a frame with a bad length is dropped with its
// log line and the rest still arrive.
TEST_F(MainLoopTest, DrainHandlesEveryPendingMessage) {
    reg()->net_service_type = 1;
    int fd = ipc_init();
    ASSERT_GE(fd, 0);
    CKvMsg peer;
    ASSERT_EQ(peer.Init(IPC_ENDPOINT_NETWORK), 0);
    uint32_t code = IPC_LOG_ACTIVE_DONGLE;
    ASSERT_GT(send_net(peer, ipc_system_log, &code, 4), 0);
    uint32_t alarm[2] = {3, 5};
    ASSERT_GT(send_net(peer, ipc_alarm_out_control, alarm, 4), 0);  // too short: dropped
    ASSERT_GT(send_net(peer, ipc_alarm_out_control, alarm, sizeof alarm), 0);
    uint32_t one = 1;
    ASSERT_GT(send_net(peer, ipc_remote_calibration, &one, 4), 0);
    st_MAIN_CTX ctx = Ctx(fd);
    CMainLoop loop(&ctx);
    CLogCapture log;
    EXPECT_EQ(loop.DrainMessages(), 3);
    EXPECT_EQ(loop.net_led_status(), NET_LED_LINK);
    EXPECT_TRUE(log.Contains("[ALARMOUT CONTROL 00000003, dur(5)]"));
    EXPECT_EQ(reg()->remote_calibration, 2);
    EXPECT_FALSE(log.Contains("Invalid msgID"));
    EXPECT_EQ(loop.DrainMessages(), 0);  // nothing pending: the pass goes on at once
    peer.Clean();
    EXPECT_EQ(loop.DrainMessages(), 0);  // the peer gone: no spin
    ipc_exit();
}

// A network program that floods the recorder cannot hold the main thread in the drain: a
// decided power loss (or a stop) ends it at once, and otherwise a pass takes a bounded share.
TEST_F(MainLoopTest, DrainIsBoundedAndLeavesOnPowerLoss) {
    reg()->net_service_type = 1;
    int fd = ipc_init();
    ASSERT_GE(fd, 0);
    CKvMsg peer;
    ASSERT_EQ(peer.Init(IPC_ENDPOINT_NETWORK), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread flood([&] {
        uint32_t one = 1;
        // 5000 frames, each sent again while the reader's queue is full.
        while (sent < 5000 && !stop) {
            if (send_net(peer, ipc_remote_calibration, &one, 4) > 0)
                sent++;
            else
                usleep(2000);
        }
    });
    while (sent < 4) usleep(1000);  // the device queues only a few frames per reader
    st_MAIN_CTX ctx = Ctx(fd);
    CMainLoop loop(&ctx);
    struct {
        int power_loss, sys_status, max_handled;
    } cases[] = {{1, 0, 0}, {0, SYS_STATUS_TERMINATE, 0}, {0, 0, CMainLoop::kDrainPerPass}};
    for (auto& c : cases) {
        reg()->power_loss_decided = c.power_loss;
        reg()->sys_status = c.sys_status;
        auto t0 = std::chrono::steady_clock::now();
        int handled = loop.DrainMessages();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LE(handled, c.max_handled) << c.power_loss << "/" << c.sys_status;
        EXPECT_LT(s, 2.0);
    }
    EXPECT_GT(loop.DrainMessages(), 0);  // the next pass takes its share
    stop = true;
    flood.join();
    peer.Clean();
    ipc_exit();
}

}  // namespace
