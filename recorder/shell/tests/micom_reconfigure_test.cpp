// DC power back while the link's configuration step is in the middle of its exchange: the
// step must not store its result over the context the recovery asked to clear, or every
// later report of the micro-controller is ignored for the rest of the run.
#include <gtest/gtest.h>

#include <thread>

#include "main_loop.h"
#include "micom.h"
#include "micom_peer_fixture.h"
#include "micom_protocol.h"
#include "micom_signal.h"
#include "recorder_fixture.h"

namespace {
class MicomReconfigureTest : public RecorderTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        model_ctx_set_type(MODEL_KL6100);  // ACC on is acted on without a reboot
        SYS.usr_cfg.powertype = 3;
        micom_load_StaticParam();
        micom_signal_reset();
    }
    void TearDown() override {
        GetGlobalStatus()->SetThreadQuit(1);
        StopMicomThread();
        m_peer.reset();
        RecorderTest::TearDown();
    }
    std::unique_ptr<MicomPeer> m_peer;
};

// The reply to the request (sensor mode, power-off inhibit) is held back so that the recovery
// lands inside the step.
TEST_P(MicomReconfigureTest, RecoveryDuringTheExchangeStartsTheConfigurationOver) {
    const int cmd = GetParam();
    m_peer = std::make_unique<MicomPeer>(*m_root, std::vector<std::string>{"--version", "0x02010203"});
    ASSERT_TRUE(m_peer->ready());
    m_peer->Do("late 200 " + std::to_string(cmd));  // inside the reply time-out
    MICOMEnv env = {0};
    ASSERT_EQ(0, StartMicomThread(&env));
    std::string seen = "RX cmd=" + std::to_string(cmd);
    std::thread main_loop([&] {
        if (!m_peer->WaitLog(seen, 20000)) return;
        GetGlobalStatus()->SetDCRecovery(1);
        CMainLoop::DCRecoveryStep();
    });
    // Passes until the request went out (a busy host may miss an earlier reply).
    for (int pass = 0; pass < 10 && !m_peer->WaitLog(seen, 0); pass++) micom_comm_init_ex();
    main_loop.join();
    ASSERT_TRUE(m_peer->WaitLog(seen, 0));
    m_peer->Do("late 0 " + std::to_string(cmd));
    st_MICOM_CTX* c = get_micom_ctx();
    for (int pass = 0; pass < 3 && !(c->state == MICOM_CTX_COMPLETE && c->version_ack); pass++)
        micom_comm_init_ex();
    EXPECT_EQ(MICOM_CTX_COMPLETE, c->state);
    EXPECT_EQ(1, c->version_ack);
    m_peer->Do("acc 1");
    EXPECT_TRUE(wait_for([] { return GetGlobalStatus()->GetACCStatus() == 1; }, 20000));
}

INSTANTIATE_TEST_SUITE_P(Requests, MicomReconfigureTest, ::testing::Values(120 /* sensor mode */, 105 /* POI */));
}  // namespace
