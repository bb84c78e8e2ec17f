// The link's once-a-second configuration against the micro-controller peer, its shutdown
// steps, and a report stream that reaches the current data through the running link.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dr_log.h"
#include "micom.h"
#include "micom_peer_fixture.h"
#include "micom_protocol.h"
#include "micom_signal.h"
#include "recorder_fixture.h"
#include "sim_fault.h"
#include "test_waits.h"

namespace {
class MicomLinkTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        micom_load_StaticParam();
        micom_signal_reset();
        CGlobalCurData::SetProtocolVersionSource(micom_current_protocol_version);
    }
    void TearDown() override {
        GetGlobalStatus()->SetThreadQuit(1);  // as at every real stop of the link
        StopMicomThread();
        CGlobalCurData::SetProtocolVersionSource(nullptr);
        m_peer.reset();
        RecorderTest::TearDown();
    }
    void Start(std::vector<std::string> peer_args) {
        m_peer = std::make_unique<MicomPeer>(*m_root, peer_args);
        ASSERT_TRUE(m_peer->ready());
        StartLink();
    }
    void StartLink() {
        MICOMEnv env = {0};
        ASSERT_EQ(0, StartMicomThread(&env));
    }
    // One configuration step per simulated second, until the state is final (at most `n`).
    int Configure(int n = 30) {
        for (int i = 0; i < n && get_micom_ctx()->state == MICOM_CTX_CONFIGURING; i++) micom_comm_init_ex();
        return get_micom_ctx()->state;
    }
    int Count(const std::string& text) {
        std::string log = m_peer->Log();
        int n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
        return n;
    }
    std::unique_ptr<MicomPeer> m_peer;
};

TEST_F(MicomLinkTest, ModelWithoutJunctionBoxIsSkipped) {
    model_ctx_set_type(MODEL_PAVON);
    CLogCapture log;
    micom_comm_init_ex();
    EXPECT_EQ(MICOM_CTX_SKIPPED, get_micom_ctx()->state);
    EXPECT_TRUE(log.Contains("PAVON doesn't support Junction Box. Skip micom-init .."));
    SetUp();
    SYS.usr_cfg.dbg_dev_disable_junction = 1;
    micom_comm_init_ex();
    EXPECT_EQ(MICOM_CTX_SKIPPED, get_micom_ctx()->state);
}

TEST_F(MicomLinkTest, PortThatNeverOpensGivesUpAfterTwentyPasses) {
    StartLink();  // no peer: nothing at /dev/ttyS0
    for (int i = 0; i < 20; i++) micom_comm_init_ex();
    EXPECT_EQ(MICOM_CTX_CONFIGURING, get_micom_ctx()->state);
    CLogCapture log;
    micom_comm_init_ex();
    EXPECT_EQ(MICOM_CTX_NO_PORT, get_micom_ctx()->state);
    EXPECT_TRUE(log.Contains("UART 3(micom) open fail, Stop micom initialize.."));
    EXPECT_EQ(0, get_micom_ctx()->try_count);
}

TEST_F(MicomLinkTest, VersionNeverGivenFailsAfterTenTries) {
    Start({"--refuse", "100"});  // the version is never given
    CLogCapture log;
    for (int i = 0; i < 10; i++) micom_comm_init_ex();
    EXPECT_EQ(MICOM_CTX_CONFIGURING, get_micom_ctx()->state);
    micom_comm_init_ex();
    EXPECT_EQ(MICOM_CTX_FAILED, get_micom_ctx()->state);
    EXPECT_TRUE(
        log.Contains("micom parameter set fail(try 11), version(0),bootflag(0), POI(0), watchdog(0)"));
    // reports are ignored while the version is unknown
    m_peer->Do("pfd");
    ASSERT_TRUE(m_peer->WaitLog("TX type=91"));
    EXPECT_EQ(0, GetGlobalStatus()->GetJBPowerOffStatus());
}

TEST_F(MicomLinkTest, PowerType3WithProtocol2CompletesInOnePass) {
    SYS.usr_cfg.powertype = 3;
    SYS.usr_cfg.poweroffdelay = 30;
    GetGlobalSystem()->SetSensorEnable(0x03);
    GetGlobalSystem()->SetSensorMode(0x01);
    GetGlobalSystem()->SetWakeupSensorEnable(0x02);
    Start({"--version", "0x02010203"});
    micom_comm_init_ex();
    st_MICOM_CTX* c = get_micom_ctx();
    EXPECT_EQ(MICOM_CTX_COMPLETE, c->state);
    EXPECT_EQ(1, c->try_count);
    EXPECT_EQ(1, c->bootflag_ack);
    char text[64] = {};
    GetGlobalSystem()->GetMicomVersion(text);
    EXPECT_STREQ("2.1.2(3)", text);
    EXPECT_EQ(0x5A, GetGlobalSystem()->GetMicomBootFlag());
    // the order of the configuration, as the micro-controller saw it
    std::string log = m_peer->Log();
    const char* order[] = {"RX cmd=100",
                           "RX cmd=107 len=4 data=1e000000",
                           "RX cmd=105",
                           "RX cmd=101 len=4 data=00000000",
                           "RX cmd=120 len=4 data=03010000",
                           "RX cmd=109 len=4 data=02010000",
                           "RX cmd=128"};
    size_t at = 0;
    for (const char* step : order) {
        size_t p = log.find(step, at);
        EXPECT_NE(std::string::npos, p) << step << "\n" << log;
        if (p != std::string::npos) at = p;
    }
    EXPECT_EQ(1, Count("RX cmd=107"));
    EXPECT_EQ(0, Count("RX cmd=103"));
    // a further step changes nothing
    micom_comm_init_ex();
    EXPECT_EQ(1, c->try_count);
    // at shutdown both alarm outputs go off before the link stops
    FinishMicomThread();
    EXPECT_TRUE(m_peer->WaitLog("ALARM_OUT channel=1 value=0"));
    EXPECT_TRUE(m_peer->WaitLog("ALARM_OUT channel=2 value=0"));
}

TEST_F(MicomLinkTest, PowerType2NeedsProtocol1) {
    SYS.usr_cfg.powertype = 2;
    Start({"--version", "0x02010203"});
    CLogCapture log;
    EXPECT_EQ(MICOM_CTX_MISMATCH, Configure());
    EXPECT_TRUE(log.Contains("@@ Invalid micom version: 2, 2"));
    EXPECT_EQ(0, Count("RX cmd=120"));
    EXPECT_EQ(0, Count("RX cmd=103"));
    log.Clear();
    FinishMicomThread();
    EXPECT_TRUE(log.Contains("MC : skip clear alarm-out"));
}

TEST_F(MicomLinkTest, PowerType2WithProtocol1SendsThePeriodAndSpeedFollowsPulses) {
    SYS.usr_cfg.powertype = 2;
    SYS.usr_cfg.carpulsetype = 4;
    Start({"--version", "0x01000100"});
    EXPECT_EQ(MICOM_CTX_COMPLETE, Configure());
    EXPECT_TRUE(m_peer->WaitLog("PERIOD 25020202"));
    EXPECT_EQ(2, SYS.usr_cfg.car_pulse_multiplier);
    EXPECT_EQ(5, SYS.usr_cfg.car_signal_pulse_interval);
    EXPECT_EQ(0, Count("RX cmd=128"));  // the boot flag is a protocol-2 command
    // speed pulses from the micro-controller reach the current data
    m_peer->Do("pulse 100");
    EXPECT_TRUE(wait_for([] { return GetGlobalCurData()->GetCarSpeed() == 282; }));
    // and a power failure from it requests the ordered power-off
    m_peer->Do("pfd");
    EXPECT_TRUE(wait_for([this] { return reg()->terminate_reason == 5; }));
    EXPECT_TRUE(reg()->sys_status & SYS_STATUS_TERMINATE);
}

TEST_F(MicomLinkTest, PowerType4SendsDelaysUntilEchoed) {
    SYS.usr_cfg.powertype = 4;
    SYS.usr_cfg.poweroffdelay = 45;
    SYS.usr_cfg.wakeup_interval = 3600;
    Start({"--version", "0x02000000"});
    CLogCapture log;
    EXPECT_EQ(MICOM_CTX_COMPLETE, Configure());
    EXPECT_TRUE(log.Contains("@@[OK] MicomSetAccOffDelay 45/45"));
    EXPECT_TRUE(log.Contains("@@[OK] MicomSetWakeUpInterval 3600/3600"));
    EXPECT_EQ(1, Count("RX cmd=108 len=4 data=100e0000"));
}

TEST_F(MicomLinkTest, FiveTryFormsStopAtQuit) {
    Start({"--refuse", "105"});
    CLogCapture log;
    EXPECT_EQ(1, SetPowerOffInhibit());  // always 1, after five refused tries
    EXPECT_EQ(5, Count("RX cmd=105"));
    EXPECT_TRUE(log.Contains("micom error : SetPowerOffInhibit, No ACK, micom_fd ="));
    EXPECT_TRUE(log.Contains("iPowerOffInhibit(5) = 0"));
    EXPECT_EQ(1, GetMicomVersion());
    GetGlobalStatus()->SetThreadQuit(1);
    EXPECT_EQ(0, GetMicomVersion());
    EXPECT_EQ(0, SetPowerOffInhibit_NoneBlock());
    EXPECT_EQ(1, Count("RX cmd=100"));
}

TEST_F(MicomLinkTest, ShutdownLogIsReadThenCleared) {
    Start({"--shutdown-log", "0x12"});
    CLogCapture log;
    EXPECT_EQ(1, GetShutdownLog());
    EXPECT_TRUE(log.Contains("<< Power Reset by PFD has happened"));
    EXPECT_TRUE(log.Contains("<< PFD ACK has happened"));
    EXPECT_TRUE(m_peer->WaitLog("RX cmd=123"));
}
// The configuration step ends while the card stalls: its information record goes to the log's
// writer instead of the card, so the step does not hold the link, and a stop right after it ends
// normally (no caller left inside the link).
TEST_F(MicomLinkTest, ConfigurationStepDoesNotWaitForAStalledCard) {
    SYS.usr_cfg.powertype = 3;
    GetGlobalSystem()->SetValidSD(1);
    GetGlobalSystem()->SetSD_P1_idx(0);
    GetGlobalRegister()->log_ready = 1;
    m_root->mkdirs("/mnt/mmc0/log");
    Start({"--version", "0x02010203"});
    sim_fault_stall_writes("/mnt/mmc0", 60000);  // lifted below
    std::atomic<bool> ended{false};
    std::thread monitor([&] {
        micom_comm_init_ex();
        ended = true;
    });
    // The stall is 60 s; 20 s is a bound only a hang reaches.
    EXPECT_TRUE(wait_until([&] { return ended.load(); }, 20)) << "the step waited for the card";
    EXPECT_EQ(MICOM_CTX_COMPLETE, get_micom_ctx()->state);
    GetGlobalStatus()->SetThreadQuit(1);
    // 0: no caller was left inside the link (the flag behind micom_link_left() is process-wide
    // and may stand from an earlier test that left one on purpose).
    EXPECT_EQ(0, StopMicomThread());
    sim_fault_clear_path_faults();
    monitor.join();
    ASSERT_EQ(0, sys_log_deferred_flush(20000));
    EXPECT_NE(std::string::npos, m_root->read("/mnt/mmc0/log/system.log").find("2.1.2(3), BF(90)"));
}
}  // namespace
