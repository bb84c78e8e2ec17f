// The Wi-Fi SD card's access-point word against a card that never brings its access point up:
// the word follows what the card reports, so the remote commands it holds back still run, and a
// standing vehicle's refused Establish is retried at a pace with few lines.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "global_register.h"
#include "ipc_msg.h"
#include "net_cmd_api.h"
#include "sys_log.h"
#include "wifisd_fixture.h"

namespace {

FakeVantileHost* g_host = nullptr;
long long host_ms() {
    return g_host ? g_host->ms : 0;
}

st_NET_CMD_OPS QuietOps() {
    st_NET_CMD_OPS ops = {};
    ops.deque_stop = [] { return 1; };
    ops.deque_all_stop = [] { return 1; };
    ops.deque_run = [] {};
    ops.record_off = [] {};
    ops.record_on = [] {};
    ops.record_off_complete = [] { return 1; };
    ops.send_changed_config = [](uint32_t) {};
    ops.log_fwupgrade = [](const unsigned char*, const unsigned char*, unsigned char) {};
    ops.sleep_ms = [](int) {};
    ops.event_change_status = [](int on) { return on; };
    return ops;
}

enum Fault { kNoKeySeed, kEstablishWriteFails, kCardStaysOff };

struct ApWord : ::testing::Test, WifiSdFixture {
    FakeVantileHost host;
    CVantileConrtol ctl{&host};

    ApWord() {
        g_host = &host;
        CLogRepeat::SetClockForTest(host_ms);
        sys_log_sem_init();
        GetGlobalStatus()->SetSystemInit(1);
        GetGlobalRegister()->boot_status = 2;
        GetGlobalRegister()->net_service_type = 1;
        GetGlobalSystem()->SetSD_count(1);
        GetGlobalSystem()->SetSD_P1_idx(0);
        m_root.mkdirs("/tmp/network");
    }
    ~ApWord() override {
        CLogRepeat::SetClockForTest(nullptr);
        g_host = nullptr;
    }
    void Arm(Fault f) {
        if (f == kNoKeySeed) bsp_unlink("/opt/app/default_config/vantile.ini");
        ctl.ThreadStart();
        host.power_on = 121;
        ctl.Cycle(host.NextSecond());
        ASSERT_EQ(1, ctl.ControlEnable());
        if (f == kEstablishWriteFails) sim_isdio_fail_writes(1 << 20);
        if (f == kCardStaysOff) sim_isdio_ignore_establish(1);
    }
    // One second: the control's cycle, then the main loop's passes over the command queue. The
    // word must never say "on" while the card reports its access point off.
    void Second(CNetCmdAPI& q) {
        ctl.Cycle(host.NextSecond());
        for (int i = 0; i < 5; i++) q.ProcessCmd();
        if (!sim_isdio_ap_on()) {
            ASSERT_NE(1, GetGlobalRegister()->vantile_apmode) << "at " << host.ms / 1000;
        }
    }
    static size_t Establishes() {
        size_t n = 0;
        for (auto& c : sim_isdio_commands())
            if (c.size() >= 24 && (c[14] | c[15] << 8) == 3) n++;
        return n;
    }
};

struct ApWordCase : ApWord, ::testing::WithParamInterface<std::tuple<Fault, bool>> {};

TEST_P(ApWordCase, RemoteCommandRunsWhileTheCardKeepsItsAccessPointOff) {
    const Fault fault = std::get<0>(GetParam());
    const bool queued_before_stop = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(Arm(fault));
    CNetCmdAPI q(QuietOps());
    ipc_update_config_header rec = {};
    CLogCapture log;
    SetGps(1, 40);
    for (int s = 0; s < 5; s++) ASSERT_NO_FATAL_FAILURE(Second(q));
    if (queued_before_stop) {
        ASSERT_EQ(0, q.AddCmd(NET_CMD_UPDATE_CONFIG, &rec, sizeof rec));
    }
    SetGps(1, 0);  // the vehicle stops
    if (!queued_before_stop) {
        // standing past the guard: the access point was asked for and did not come up
        for (int s = 0; s < 40; s++) ASSERT_NO_FATAL_FAILURE(Second(q));
        if (fault == kCardStaysOff) {
            ASSERT_LE(1u, Establishes());
        } else {
            ASSERT_TRUE(log.Contains("Establish refused")) << log.Text();
        }
        ASSERT_EQ(0, q.AddCmd(NET_CMD_UPDATE_CONFIG, &rec, sizeof rec));
    }
    for (int s = 0; s < 120 && q.Count() > 0; s++) ASSERT_NO_FATAL_FAILURE(Second(q));
    EXPECT_EQ(0, q.Count());
    // and the standing vehicle goes on asking for the access point afterwards, word still honest
    for (int s = 0; s < 60; s++) ASSERT_NO_FATAL_FAILURE(Second(q));
    EXPECT_EQ(0, sim_isdio_ap_on());
}

INSTANTIATE_TEST_SUITE_P(Faults, ApWordCase,
                         ::testing::Combine(::testing::Values(kNoKeySeed, kEstablishWriteFails, kCardStaysOff),
                                            ::testing::Bool()));

TEST_F(ApWord, TenMinutesStandingWithEstablishRefusedWriteAFewLinesAMinute) {
    for (Fault f : {kNoKeySeed, kEstablishWriteFails}) {
        SCOPED_TRACE(f);
        sim_isdio_reset();
        m_root.write("/opt/app/default_config/vantile.ini", "[VANTILE]\r\nKEY_SEED=5eed1234\r\n", 0600);
        CVantileConrtol fresh{&host};
        CNetCmdAPI q(QuietOps());
        if (f == kNoKeySeed) bsp_unlink("/opt/app/default_config/vantile.ini");
        fresh.ThreadStart();
        host.power_on = 121;
        fresh.Cycle(host.NextSecond());
        ASSERT_EQ(1, fresh.ControlEnable());
        if (f == kEstablishWriteFails) sim_isdio_fail_writes(1 << 20);
        SetGps(1, 0);
        for (int s = 0; s < 60; s++) fresh.Cycle(host.NextSecond());  // past the guard and the first try
        CLogCapture log;
        for (int s = 0; s < 600; s++) {
            fresh.Cycle(host.NextSecond());
            ASSERT_NE(1, GetGlobalRegister()->vantile_apmode);
        }
        std::string text = log.Text();
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        EXPECT_LE(lines, 50u) << text;  // at most five a minute
        EXPECT_GE(lines, 10u) << text;  // and the failure is still told once a minute
        EXPECT_EQ(0, sim_isdio_ap_on());
        sim_isdio_fail_writes(0);
        fresh.Terminate();
    }
}

}  // namespace
