#include "led_pattern.h"

#include <map>
#include <string>
#include <vector>

#include "dr_log.h"
#include "process_sem.h"
#include "recorder_fixture.h"
#include "sim_led.h"

namespace {

class LedTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        process_sem_init();
        led_pattern_clear();
        sim_led_clear_trace();
        reg()->boot_status = 2;
    }
    void TearDown() override {
        led_pattern_clear();
        RecorderTest::TearDown();
    }
    // Panel state from the controller's trace: the last request per LED.
    static int Picture() {
        std::map<std::string, int> on;
        for (const auto& e : sim_led_trace())
            if (e.kind == SIM_LED_SET) on[e.name] = e.on != 0;
        return (on["rec"] ? LED_BIT_REC : 0) | (on["comm"] ? LED_BIT_COMM : 0) |
               (on["parking"] ? LED_BIT_PARKING : 0);
    }
    void Passes(CLedMachine& m, int n) {
        for (int i = 0; i < n; i++) {
            m_tick += 5;
            m.Pass(m_tick, 1700000000 + m_tick / 20);
        }
    }
    int m_tick = 0;
};

constexpr int R = LED_BIT_REC, C = LED_BIT_COMM, K = LED_BIT_PARKING;

// Each row of the precedence rules, on a non-simple (ZN3300) and a simple (KL6100) LED model:
// the alerts set, the patterns active after two passes and the panel's LEDs then.
TEST_F(LedTest, PrecedenceTable) {
    const struct {
        const char* name;
        std::vector<int> alerts;
        int boot_status;
        unsigned pat;      // non-simple
        int leds;          // non-simple
        unsigned pat_s;    // simple
        int leds_s;        // simple
    } rows[] = {
        {"booting", {2}, 0, LED_PAT_BOOT, C, LED_PAT_BOOT, R | C},
        {"booting blocked by no card", {2, 15}, 0, LED_PAT_NO_CARD, R | C | K, LED_PAT_NO_CARD, R},
        {"alarm", {11}, 2, LED_PAT_ALARM, R, LED_PAT_ALARM, R},
        {"format blocks parking", {12, 6}, 2, LED_PAT_FORMAT, R | C, LED_PAT_FORMAT, R},
        {"parking", {6}, 2, LED_PAT_PARKING, R | K, LED_PAT_PARKING, R | K},
        {"no card", {15}, 2, LED_PAT_NO_CARD, R | C | K, LED_PAT_NO_CARD, R},
        {"no card blocks card error", {14, 15}, 2, LED_PAT_NO_CARD, R | C | K, LED_PAT_NO_CARD, R},
        {"network device error", {16}, 2, LED_PAT_NET_DEVICE, R, LED_PAT_NET_DEVICE, R | C},
        {"device error blocks network error", {16, 17}, 2, LED_PAT_NET_DEVICE, R, LED_PAT_NET_DEVICE, R | C},
        {"card error blocks device error (non-simple)", {14, 16}, 2, LED_PAT_CARD_ERROR, R,
         LED_PAT_CARD_ERROR | LED_PAT_NET_DEVICE, R | C},
        {"no card blocks data error (non-simple)", {15, 18}, 2, LED_PAT_NO_CARD, R | C | K,
         LED_PAT_NO_CARD | LED_PAT_NET_DATA, R | C},
        {"speed warning waits for card error", {9, 14}, 2, LED_PAT_CARD_ERROR, R, LED_PAT_CARD_ERROR, R},
        {"camera loss blocked by no card", {13, 15}, 2, LED_PAT_NO_CARD, R | C | K, LED_PAT_NO_CARD, R},
        {"network 8 blocks 7", {7, 8}, 2, LED_PAT_NET8, R, LED_PAT_NET8, R | C},
        {"network 7", {7}, 2, LED_PAT_NET7, R | C, LED_PAT_NET7, R | C},
        {"no card blocks network 8 (non-simple)", {8, 15}, 2, LED_PAT_NO_CARD, R | C | K,
         LED_PAT_NO_CARD | LED_PAT_NET8, R | C},
        {"event recording ends standby", {20, 5}, 2, LED_PAT_EVENT_REC, 0, LED_PAT_EVENT_REC, 0},
        {"normal recording", {4}, 2, LED_PAT_NORMAL_REC, R, LED_PAT_NORMAL_REC, R},
        {"event recording blocks normal", {4, 5}, 2, LED_PAT_EVENT_REC, 0, LED_PAT_EVENT_REC, 0},
        {"default settings (non-simple only)", {19}, 2, LED_PAT_DEFAULT_CFG, 0, 0, R},
        {"network 8 blocks default settings", {19, 8}, 2, LED_PAT_NET8, R, LED_PAT_NET8, R | C},
    };
    for (int simple = 0; simple < 2; simple++) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (simple ? " (simple)" : " (non-simple)"));
            FreshState();
            model_ctx_set_type(simple ? MODEL_KL6100 : MODEL_ZN3300);
            led_pattern_clear();
            sim_led_clear_trace();
            reg()->boot_status = row.boot_status;
            for (int a : row.alerts) GetGlobalStatus()->SetLedAlert(a, 1);
            CLedMachine m;
            m_tick = 0;
            Passes(m, 2);
            EXPECT_EQ(m.Patterns(), simple ? row.pat_s : row.pat);
            EXPECT_EQ(Picture(), simple ? row.leds_s : row.leds);
        }
    }
}

TEST_F(LedTest, NoCardTakesTheCardErrorsSound) {
    GetGlobalStatus()->SetLedAlert(14, 1);
    GetGlobalStatus()->SetLedAlert(15, 1);
    CLedMachine m;
    CLogCapture log;
    Passes(m, 12);
    EXPECT_EQ(count_of(log.Text(), "soundID(8) play"), 1);
    EXPECT_FALSE(log.Contains("soundID(7) play"));
}

// A speed warning raised while the card error shows waits, and is taken once it clears.
TEST_F(LedTest, SpeedWarningWaitsForTheCardError) {
    GetGlobalStatus()->SetLedAlert(14, 1);
    GetGlobalStatus()->SetLedAlert(9, 1);
    CLedMachine m;
    Passes(m, 3);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(9), 1);
    EXPECT_FALSE(m.Patterns() & LED_PAT_SPEED1);
    GetGlobalStatus()->SetLedAlert(14, 0);
    Passes(m, 1);
    EXPECT_TRUE(m.Patterns() & LED_PAT_SPEED1);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(9), 0);
    Passes(m, 18);
    EXPECT_TRUE(m.Patterns() & LED_PAT_SPEED1);
    Passes(m, 1);
    EXPECT_FALSE(m.Patterns() & LED_PAT_SPEED1);  // held 20 passes (5 s), the first included
}

// Event-only record mode with nothing to show: the idle step raises alert 20, shown as the 2 s
// standby blink (steady on the simple models).
TEST_F(LedTest, EventStandby) {
    for (int simple = 0; simple < 2; simple++) {
        SCOPED_TRACE(simple);
        FreshState();
        model_ctx_set_type(simple ? MODEL_KL6100 : MODEL_ZN3300);
        led_pattern_clear();
        reg()->boot_status = 2;
        reg()->record_type = 2;
        GetGlobalSystem()->SetRecordStatus(1);
        CLedMachine m;
        Passes(m, 1);
        EXPECT_EQ(GetGlobalStatus()->GetLedAlert(20), 1);
        std::string lit;
        for (int i = 0; i < 16; i++) {
            sim_led_clear_trace();
            Passes(m, 1);
            lit += Picture() & R ? '1' : (sim_led_trace().empty() ? '.' : '0');
        }
        // '1' rec written on, '0' written off, '.' unchanged.
        EXPECT_EQ(lit, simple ? "1..............." : "1.......0.......");
    }
}

// With the chime type 2 the no-card sound repeats every second until the record key
// acknowledges it; a later loss of the card in the same run is silent.
TEST_F(LedTest, EndlessNoCardNotification) {
    SYS.usr_cfg.audio_out_enable = 2;
    GetGlobalStatus()->SetLedAlert(15, 1);
    CLedMachine m;
    CLogCapture log;
    Passes(m, 12);
    EXPECT_EQ(GetInfiniteNorifyState(), 1);
    EXPECT_EQ(count_of(log.Text(), "soundID(8) play"), 3);
    SetInfiniteNorifyState(2);
    log.Clear();
    Passes(m, 8);
    GetGlobalStatus()->SetLedAlert(15, 0);
    Passes(m, 2);
    GetGlobalStatus()->SetLedAlert(15, 1);
    Passes(m, 8);
    EXPECT_FALSE(log.Contains("soundID(8) play"));
    EXPECT_EQ(SetInfiniteNorifyState(3), 0);
    EXPECT_EQ(GetInfiniteNorifyState(), 2);
}

// The writer keeps alert 4 set; without it the normal-recording blink ends after its next lit
// pass, since the thread clears the alert every 16 passes.
TEST_F(LedTest, NormalRecordingNeedsTheWriter) {
    GetGlobalStatus()->SetLedAlert(4, 1);
    CLedMachine m;
    Passes(m, 16);
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(4), 0);
    EXPECT_TRUE(m.Patterns() & LED_PAT_NORMAL_REC);
    Passes(m, 1);
    EXPECT_FALSE(m.Patterns() & LED_PAT_NORMAL_REC);
}

// Boot complete: rec (and comm on the simple models) with the chime, once.
TEST_F(LedTest, BootComplete) {
    reg()->boot_status = 0;
    CLedMachine m;
    m.Start();
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(2), 1);
    Passes(m, 3);
    EXPECT_TRUE(m.Patterns() & LED_PAT_BOOT);
    GetGlobalStatus()->SetLedAlert(2, 0);
    GetGlobalStatus()->SetLedAlert(3, 1);
    reg()->boot_status = 2;
    CLogCapture log;
    Passes(m, 1);
    EXPECT_TRUE(log.Contains("LED02_INIT!!!!"));
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(3), 0);
    Passes(m, 1);
    EXPECT_EQ(count_of(log.Text(), "soundID(2) play"), 1);
    EXPECT_EQ(m.Patterns(), 0u);
    EXPECT_EQ(Picture(), R);
}

// Shutdown freezes the panel in the terminate blink; only "all off" still acts.
TEST_F(LedTest, TerminateFreezesThePanel) {
    LedProcess(LED_P_TERMINATE);
    auto trace = sim_led_trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].name, "rec");
    EXPECT_EQ(trace[0].on, 250);
    EXPECT_EQ(trace[0].off, 250);
    EXPECT_EQ(trace[0].count, -1);
    EXPECT_EQ(trace[2].name, "parking");
    EXPECT_EQ(trace[2].on, 0);
    sim_led_clear_trace();
    LedProcess(LED_P_ALL_ON);
    LedRun(R | C);
    EXPECT_EQ(LedType(1, 1, 0), 0);
    EXPECT_TRUE(sim_led_trace().empty());
    LedProcess(LED_P_OFF);
    EXPECT_EQ(sim_led_trace().size(), 3u);
}

TEST_F(LedTest, RunWritesOnlyChangedLeds) {
    LedRun(R | C);
    EXPECT_EQ(sim_led_trace().size(), 2u);
    sim_led_clear_trace();
    LedRun(R | C);
    EXPECT_TRUE(sim_led_trace().empty());
    LedRun(R | K);
    auto t = sim_led_trace();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].name, "comm");
    EXPECT_EQ(t[0].on, 0);
    EXPECT_EQ(t[1].name, "parking");
    EXPECT_EQ(t[1].on, 1);
}

}  // namespace
