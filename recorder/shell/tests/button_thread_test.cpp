#include "button_thread.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "boot_mgr.h"
#include "dr_log.h"
#include "power_off.h"
#include "recorder_fixture.h"
#include "signals.h"
#include "sim_input.h"

namespace {

// Key timelines played through the simulated input device: "P3" presses key 3, "R3" releases
// it, "T25" lets 25 ticks of 100 ms pass without input.
class ButtonTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        sim_input_reset();
        power_off_time_clear();
        SYS.usr_cfg.power_off_decision_duration = 700;
    }
    void TearDown() override {
        m_keys.reset();
        sim_input_reset();
        power_off_time_clear();
        clear_boot_mgr();
        RecorderTest::TearDown();
    }
    void Make(int model) {
        model_ctx_set_type(model);
        m_keys.reset(button_thread_create());
        ASSERT_EQ(m_keys->Open(), 0);
    }
    void Play(const std::string& script) {
        std::istringstream in(script);
        std::string step;
        while (in >> step) {
            int n = atoi(step.c_str() + 1);
            if (step[0] == 'T') {
                for (int i = 0; i < n; i++) {
                    m_ms += 100;
                    m_keys->OnTimer(Now());
                }
            } else {
                sim_input_key(n, step[0] == 'P' ? 1 : 0);
                ASSERT_GT(m_keys->ReadInput(Now()), 0) << step;
            }
        }
    }
    struct timeval Now() const {
        struct timeval t;
        t.tv_sec = 1700000000 + m_ms / 1000;
        t.tv_usec = (m_ms % 1000) * 1000;
        return t;
    }
    std::unique_ptr<CButtonThread> m_keys;
    long m_ms = 0;
};

// What a timeline leaves behind.
struct st_OUTCOME {
    int calibration;    // register remote_calibration
    int format;         // card format requested
    int force_unmount;  // key shutdown requested
    int panic;          // panic trigger bits right after the timeline
    int terminate;      // power-loss decision taken
};

TEST_F(ButtonTest, KeyTimelines) {
    const struct {
        const char* name;
        int model;
        int boot_status;
        bool early_window;  // write-on still ahead
        const char* script;
        st_OUTCOME want;
    } cases[] = {
        {"record key panic", MODEL_ZN3300, 2, false, "P3 R3", {0, 0, 0, 1024, 0}},
        {"record key before the boot phases", MODEL_ZN3300, 0, true, "P3 R3", {0, 0, 0, 0, 0}},
        {"reset 5 s in phase 2: calibration", MODEL_ZN3300, 2, false, "P2 T50 R2", {1, 0, 0, 0, 0}},
        {"reset 12 s: nothing on release", MODEL_ZN3300, 2, false, "P2 T120 R2", {0, 0, 0, 0, 0}},
        {"reset 2 s: nothing", MODEL_ZN3300, 2, false, "P2 T20 R2", {0, 0, 0, 0, 0}},
        {"reset 3 s early: card format", MODEL_ZN3300, 0, true, "P2 T30", {0, 1, 0, 0, 0}},
        {"reset 3 s after write-on: refused", MODEL_ZN3300, 2, false, "P2 T30", {0, 0, 0, 0, 0}},
        {"reset while DC is low: ignored", MODEL_ZN3300, 2, false, "P4 T3 P2 T50 R2", {0, 0, 0, 0, 1}},
        {"record while DC is low: ignored", MODEL_ZN3300, 2, false, "P4 P3 R3", {0, 0, 0, 0, 0}},
        {"RZ5 reset tap: calibration", MODEL_RZ5, 2, false, "P2 T5 R2", {1, 0, 0, 0, 0}},
        {"RZ5 reset 3 s early: format", MODEL_RZ5, 0, true, "P2 T30", {0, 1, 0, 0, 0}},
        {"Pavon reset 10 s in phase 2: key shutdown", MODEL_PAVON, 2, false, "P2 T100", {0, 0, 1, 0, 0}},
        {"Pavon record 1 s: no panic", MODEL_PAVON, 2, false, "P3 T10 R3", {0, 0, 0, 0, 0}},
        {"Pavon record 2 s: panic", MODEL_PAVON, 2, false, "P3 T20", {0, 0, 0, 1024, 0}},
        {"MW4200T reset 15 s: calibration", MODEL_MW4200T, 2, false, "P2 T150 R2", {1, 0, 0, 0, 0}},
        {"MW4200T reset 2 s: nothing", MODEL_MW4200T, 2, false, "P2 T20 R2", {0, 0, 0, 0, 0}},
        {"power 0.7 s: decision", MODEL_ZN3300, 2, false, "P4 T7", {0, 0, 0, 0, 1}},
        {"power 0.6 s: no decision", MODEL_ZN3300, 2, false, "P4 T6", {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshState();
        sim_input_reset();
        clear_boot_mgr();
        time_t now = time(nullptr);
        boot_mgr_compute_at(now, c.early_window ? 0 : 200, 0, 0);
        reg()->boot_status = c.boot_status;
        Make(c.model);
        Play(c.script);
        EXPECT_EQ((int)reg()->remote_calibration, c.want.calibration);
        EXPECT_EQ(GetGlobalSystem()->GetSDFormat(), c.want.format);
        EXPECT_EQ(GetGlobalStatus()->GetLedAlert(12), c.want.format);
        EXPECT_EQ(GetGlobalStatus()->GetForceUnmount(), c.want.force_unmount);
        EXPECT_EQ(GetGlobalCurData()->GetPanicBTNTrig(), c.want.panic);
        EXPECT_EQ((int)reg()->power_loss_decided, c.want.terminate);
        EXPECT_EQ((reg()->sys_status & SYS_STATUS_TERMINATE) != 0, c.want.terminate != 0);
    }
}

// The decision counts at least one tick: a setting under 100 ms decides at the first tick.
TEST_F(ButtonTest, ShortDecisionSettingStillDecides) {
    SYS.usr_cfg.power_off_decision_duration = 50;
    Make(MODEL_ZN3300);
    CLogCapture log;
    Play("P4");
    EXPECT_EQ(reg()->power_loss_decided, 0);
    EXPECT_EQ(GetGlobalStatus()->GetDC_PowerLoss(), 1);
    Play("T1");
    EXPECT_EQ(reg()->power_loss_decided, 1);
    EXPECT_TRUE(log.Contains("Power Loss decision!!. Terminate Now!! 100 msec"));
    EXPECT_TRUE(log.Contains("IPC send IPC_EVENT_POWER_OFF"));
}

// The power-loss decision is the one request that replaces a TERM's user break: the supply is
// gone and the board must power off. A signal after it does not take the power-off back.
TEST_F(ButtonTest, PowerLossDecisionReplacesAUserBreak) {
    Make(MODEL_ZN3300);
    signal_term(SIGTERM);
    ASSERT_EQ(reg()->terminate_reason, 3);
    Play("P4 T7");
    EXPECT_EQ(reg()->power_loss_decided, 1);
    EXPECT_EQ(reg()->terminate_reason, 0);
    EXPECT_EQ(GetGlobalSystem()->ShutDown_GetMode(), SHUTDOWN_POWEROFF);
    signal_term(SIGINT);
    EXPECT_EQ(reg()->terminate_reason, 0);
    CLogCapture log;
    signal_log_pending();
    EXPECT_TRUE(log.Contains("user break refused: a stop is under way (terminate_reason 0)"));
}

TEST_F(ButtonTest, PowerRecoversBeforeTheDecision) {
    Make(MODEL_ZN3300);
    CLogCapture log;
    Play("P4 T3 R4");
    EXPECT_TRUE(log.Contains("Current DC status Set Low!!"));
    EXPECT_TRUE(log.Contains("Power Loss Detect!! 200 msec"));
    EXPECT_TRUE(log.Contains("Current DC status Set High!!"));
    EXPECT_EQ(GetGlobalStatus()->GetDC_PowerLoss(), 0);
    EXPECT_EQ(GetGlobalStatus()->GetDCRecovery(), 1u);
    EXPECT_EQ(reg()->power_loss_decided, 0);
    EXPECT_EQ(m_keys->GetDcLow(), 0);
}

// Beeps at 0, 3 and 10 s of a reset key hold; the panic bits clear a second after the press.
TEST_F(ButtonTest, BeepsAndPanicClear) {
    reg()->boot_status = 2;
    Make(MODEL_ZN3300);
    CLogCapture log;
    Play("P2 T120 R2");
    EXPECT_EQ(count_of(log.Text(), "soundID(11) play"), 3);
    EXPECT_TRUE(log.Contains("SIGNAL_RESET key , 12100 msec, release action is none"));
    Play("P3 R3 T10");
    EXPECT_EQ(GetGlobalCurData()->GetPanicBTNTrig(), 1024);
    Play("T1");
    EXPECT_EQ(GetGlobalCurData()->GetPanicBTNTrig(), 0);
}

TEST_F(ButtonTest, SpecialAccessRefusesTheKeys) {
    reg()->boot_status = 2;
    reg()->vantile_access_mode = VANTILE_SP_ACCESS;
    reg()->vantile_sp_access_type = 1;
    Make(MODEL_ZN3300);
    CLogCapture log;
    Play("P3 R3");
    EXPECT_EQ(GetGlobalCurData()->GetPanicBTNTrig(), 0);
    EXPECT_TRUE(log.Contains("Vantile SP_ACESS STATUS SIGNAL_RECORD key , reject"));
}

// Signals that interrupt the wait (SIGCHLD of the programs the recorder runs) do not end the
// 100 ms tick early: the key counts are ticks, and a burst of signals during a DC dip would
// otherwise advance the power-off decision by a tick each.
TEST_F(ButtonTest, SignalsDoNotShortenTheTick) {
    Make(MODEL_ZN3300);
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGCHLD, &sa, &old));
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
    int r = -2;
    long spent_ms = 0;
    std::thread waiter([&] {
        waiting = true;
        const auto t0 = std::chrono::steady_clock::now();
        r = m_keys->Wait();
        spent_ms =
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count();
        done = true;
    });
    while (!waiting) std::this_thread::yield();
    // Fifty signals within the tick.
    for (int i = 0; i < 50 && !done; ++i) {
        pthread_kill(waiter.native_handle(), SIGCHLD);
        usleep(1500);
    }
    waiter.join();
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(0, r);
    EXPECT_GE(spent_ms, 95);
}

// A key held before the thread starts (DC already off at start) is handled as a press.
TEST_F(ButtonTest, KeyHeldAtStartIsAPress) {
    sim_input_key(KEY_CODE_POWER, 1);
    Make(MODEL_ZN3300);
    CLogCapture log;
    m_keys->ReadInitialKeys(Now());
    EXPECT_TRUE(log.Contains("key code 4[0,4]"));
    EXPECT_EQ(m_keys->GetDcLow(), 1);
    EXPECT_EQ(GetGlobalStatus()->GetDC_PowerLoss(), 1);
    Play("T7");
    EXPECT_EQ(reg()->power_loss_decided, 1);
}

}  // namespace
