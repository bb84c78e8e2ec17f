// The windowed detector on synthetic traces (step functions of whole seconds): the five-point
// smoothing at the edges of a second, the ten-second window and its restart on a time gap, and
// the shock, acceleration, braking, turn, trigger-off and buzzer-off rules.
#include "gsnr_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "global_status.h"
#include "gsnr_fixture.h"

namespace {

// The detector is given a pointer to SYS.usr_cfg. Tests change the settings first and construct
// the detector afterwards.
class GsnrWindow : public ::testing::Test, public GsnrFixture {
protected:
    void SetUp() override {
        // The settings' defaults.
        User_Config& u = SYS.usr_cfg;
        u.gsensor_t_data_type = 0;
        u.gsensor_t_shock_logic = 0;
        u.gsensor_t_shock_param = 0;
        u.gsensor_t_accel = 600;
        // Negative thresholds are reached from above: -510 is braking and -509 is not.
        // Acceleration and left turn have positive ones, reached from below.
        u.gsensor_t_brake = -510;
        u.gsensor_t_steering_right = -570;
        u.gsensor_t_steering_left = 600;
        u.gsensor_t_shock = 2000;
        u.gsensor_event.trig_off_time = 0;
        u.gsensor_event.buzzer_off_time = 0;
    }
    // Runs whole seconds from `start`, one value each; returns the result word of each second
    // that decided ("s<sec>:<hex>"), in order.
    static std::string Run(CGsnrEventDetectTESK& d, uint32_t start, const std::vector<Sample>& values) {
        // The detector is passed by reference and keeps its window, runs and last event between
        // calls, so a test can continue a trace or leave a gap by its choice of `start`.
        std::string out;
        for (st_GsnrData10Hz_5P& s : make_trace(start, values)) {
            int r = d.Calc(&s);
            if (r == GSNR_RESULT_UNDECIDED) continue;
            char buf[32];
            // The word is printed in hex: 1 is a decision without event, 4 acceleration, 8
            // braking, 10 right turn, 20 left turn, 40 shock and 80 e-call. The second is relative
            // to `start`, so a full first window reads s9.
            snprintf(buf, sizeof buf, "%ss%u:%x", out.empty() ? "" : " ", s.ts[0].sec - start, r);
            out += buf;
        }
        return out;
    }
};

constexpr Sample kRest = {0, 0, 1000};

// Fills the seconds after `head` with rest up to ten, the length of one decision window, so that
// windows joined with + stay aligned to the decisions.
std::vector<Sample> window(std::initializer_list<Sample> head) {
    std::vector<Sample> w(head);
    while (w.size() < 10) w.push_back(kRest);
    return w;
}
std::vector<Sample> operator+(std::vector<Sample> a, const std::vector<Sample>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(GsnrWindow, FivePointSmoothingAtTheEdgesOfASecond) {
    CGsnrEventDetectTESK d(&SYS.usr_cfg);
    st_GsnrData10Hz_5P s = {};
    // X rises by 10 per sample, so away from the edges the mean of five equals the middle value,
    // and a wrong neighbour would show at once.
    for (int i = 0; i < 10; ++i) {
        s.ts[i].sec = 50;
        s.X[i] = (int16_t)(10 * i);
        s.Y[i] = -1;
        s.Z[i] = 1000;
    }
    // Index 0 is the older of the two previous samples. Sample 0 averages 1000, 2000, 0, 10 and 20
    // to 606; sample 1 no longer includes the 1000 and gives 412.
    s.prevX[0] = 1000, s.prevX[1] = 2000;
    s.nextX[0] = 5000, s.nextX[1] = 6000;
    s.prevY[0] = s.prevY[1] = -1;
    // Makes the sum at sample 8 four times -1 plus -3, which is -7. Rounding down would give -2
    // instead of -1.
    s.nextY[0] = -3, s.nextY[1] = -1;
    s.prevZ[0] = s.prevZ[1] = s.nextZ[0] = s.nextZ[1] = 1000;
    for (int i = 0; i < 10; ++i) d.GsnrDetectCalc(i, &s);
    EXPECT_EQ((1000 + 2000 + 0 + 10 + 20) / 5, d.Smoothed(0, 0)) << "two before the second";
    EXPECT_EQ((2000 + 0 + 10 + 20 + 30) / 5, d.Smoothed(0, 1)) << "one before";
    EXPECT_EQ(20, d.Smoothed(0, 2));
    EXPECT_EQ(70, d.Smoothed(0, 7));
    EXPECT_EQ((60 + 70 + 80 + 90 + 5000) / 5, d.Smoothed(0, 8)) << "one after";
    EXPECT_EQ((70 + 80 + 90 + 5000 + 6000) / 5, d.Smoothed(0, 9)) << "two after";
    EXPECT_EQ(-1, d.Smoothed(1, 8)) << "-7 / 5 truncates toward zero";
    EXPECT_EQ(1000, d.Smoothed(2, 5));
    EXPECT_EQ(10, d.SampleIndex());
}

TEST_F(GsnrWindow, DecidesEveryTenSeconds) {
    CGsnrEventDetectTESK d(&SYS.usr_cfg);
    EXPECT_EQ("s9:1 s19:1", Run(d, 1000, window({}) + window({})));
    // The axes value is a bit mask. For the vector logic 1 is X-Y, 2 is X-Z and 4 is Y-Z; for the
    // peak logic the same bits mean X, Y and Z.
    EXPECT_EQ(7, d.ShockAxes()) << "shock axes 0 behave as 7";
}

TEST_F(GsnrWindow, RulesOnSyntheticTraces) {
    struct Case {
        const char* what;
        int logic, axes;
        std::vector<Sample> trace;
        std::string results;
    };
    const Sample accel = {600, 0, 1000}, slow = {60, 0, 1000};
    // Acceleration and turns need a run over more than one window, braking and shock do not. In
    // the smoothing case, the last sample of the second window averages three zeros and two
    // samples of 600 from the next window to 240; that is above 50, so the run holds. In the peak
    // case on Z, one second at 2100 among nine at 1000 gives a mean of 1110 and a distance of 990.
    const Case cases[] = {
        {"600 mg of acceleration alone: one window never does", 0, 0, window({accel}), "s9:1"},
        {"600 mg after a window of at least 50 mg", 0, 0, window({slow}) + window({accel}), "s9:1 s19:4"},
        {"600 mg, then 50 mg: the hit holds while the run goes on", 0, 0,
         window({accel}) + window({{50, 0, 1000}}), "s9:1 s19:4"},
        {"a window below 50 mg breaks the run", 0, 0,
         window({accel}) + window({{49, 0, 1000}}) + window({kRest, accel}), "s9:1 s19:1 s29:1"},
        {"the smoothing looks into the next window's first samples", 0, 0,
         window({accel}) + window({{49, 0, 1000}}) + window({accel}), "s9:1 s19:4 s29:1"},
        {"braking at -510 in a single window", 0, 0, window({{-510, 0, 1000}}), "s9:8"},
        {"-509 is no braking", 0, 0, window({{-509, 0, 1000}}), "s9:1"},
        {"right turn after a window at or below -100", 0, 0,
         window({{0, -100, 1000}}) + window({{0, -570, 1000}}), "s9:1 s19:10"},
        {"right turn needs the run: -99 before breaks it", 0, 0,
         window({{0, -99, 1000}}) + window({kRest, {0, -570, 1000}}), "s9:1 s19:1"},
        {"left turn after a window at or above 100", 0, 0, window({{0, 100, 1000}}) + window({{0, 600, 1000}}),
         "s9:1 s19:20"},
        {"shock on X-Y: sqrt(1500^2 + 1500^2) = 2121", 0, 1, window({{1500, 1500, 1000}}), "s9:40"},
        {"shock on X-Y only: X-Z does not count", 0, 1, window({{1000, 0, 3000}}), "s9:1"},
        {"shock on X-Z", 0, 2, window({{1000, 0, 3000}}), "s9:40"},
        {"shock on Y-Z from Z alone", 0, 4, window({{0, 0, 3100}}), "s9:40"},
        {"1999 is below the shock threshold", 0, 7, window({{1999, 0, 1000}}), "s9:1"},
        {"peak logic: a second of 1000 mg lies 900 from the window mean", 1, 1, window({{1000, 0, 1000}}),
         "s9:40"},
        {"peak logic on Y ignores X", 1, 2, window({{1000, 0, 1000}}), "s9:1"},
        {"peak logic on Z", 1, 4, window({{0, 0, 2100}}), "s9:40"},
    };
    for (const Case& c : cases) {
        SYS.usr_cfg.gsensor_t_shock_logic = c.logic;
        SYS.usr_cfg.gsensor_t_shock_param = c.axes;
        // The peak logic compares a distance from the window mean, the other logic the length of a
        // vector that includes gravity, so they need different thresholds.
        SYS.usr_cfg.gsensor_t_shock = c.logic == 1 ? 900 : 2000;
        // A new detector for each case, built after its settings, so that no run or last event
        // carries over from the case before.
        CGsnrEventDetectTESK d(&SYS.usr_cfg);
        EXPECT_EQ(c.results, Run(d, 3600 * 5, c.trace)) << c.what;
    }
}

TEST_F(GsnrWindow, TriggerOffTimeHoldsTheRulesButNotTheEcall) {
    SYS.usr_cfg.gsensor_event.trig_off_time = 10;
    SYS.usr_cfg.gsensor_t_ecall_x = 2500;
    SYS.usr_cfg.gsensor_t_ecall_y = 2500;
    SYS.usr_cfg.gsensor_t_ecall_z = 2500;
    CGsnrEventDetectVelmor d(&SYS.usr_cfg);
    const Sample brake = {-600, 0, 1000};
    // The e-call works on the raw samples; a window decided within 10 s of the last event
    // reports it but no other rule.
    std::vector<Sample> trace = window({brake}) + window({{-3000, 0, 1000}}) + window({}) + window({brake});
    // The first braking is dated 7009. The second window is decided at 7019, exactly 10 s later,
    // and is still held: -3000 is past the braking and shock thresholds too, yet only 80 comes
    // out. By 7039 braking is reported again.
    EXPECT_EQ("s9:8 s19:80 s29:1 s39:8", Run(d, 7000, trace));
}

TEST_F(GsnrWindow, WindowRestartsOnATimeGapOrStepBack) {
    CGsnrEventDetectTESK d(&SYS.usr_cfg);
    std::vector<st_GsnrData10Hz_5P> seconds = make_trace(100, window({}) + window({}));
    int decided = 0;
    for (int k = 0; k < 5; ++k) d.Calc(&seconds[k]);
    EXPECT_EQ(50, d.SampleIndex());
    d.Calc(&seconds[6]);  // second 106 after 104: a gap
    EXPECT_EQ(10, d.SampleIndex()) << "the window holds only the new second";
    // Feeds seconds 107 to 115, which with 106 make ten, so the one decision falls on the last of
    // them. The five seconds collected before the gap do not count towards it.
    for (int k = 7; k < 16; ++k) decided += d.Calc(&seconds[k]) != GSNR_RESULT_UNDECIDED;
    EXPECT_EQ(1, decided) << "ten seconds after the gap";
    EXPECT_EQ(0, d.SampleIndex());
    d.Calc(&seconds[16]);
    d.Calc(&seconds[10]);  // a step back
    EXPECT_EQ(10, d.SampleIndex());
    // Only the time stamp matters for continuity: an equal one adds ten samples to the window,
    // while an earlier one restarts it.
    st_GsnrData10Hz_5P same = seconds[10];
    d.Calc(&same);  // the same second again is no gap
    EXPECT_EQ(20, d.SampleIndex());
}

TEST_F(GsnrWindow, RestartForgetsTheLastEventAndTheRuns) {
    SYS.usr_cfg.gsensor_event.trig_off_time = 100;
    CGsnrEventDetectTESK d(&SYS.usr_cfg);
    const Sample brake = {-600, 0, 1000}, slow = {60, 0, 1000}, accel = {600, 0, 1000};
    EXPECT_EQ("s9:8", Run(d, 2000, window({brake})));
    // An event carries the time of the second that decided its window, not of the sample that
    // caused it: the braking was in second 2000.
    EXPECT_EQ(2009, d.LastEventTime());
    EXPECT_EQ("s9:1", Run(d, 2010, window({brake}))) << "held by the trigger-off time";
    // Five seconds leave the window undecided at 2024, so the next run at 2030 starts after a gap.
    // Its decision at 2039 is only 30 s after the last event, well within the 100 s, and still
    // reports braking.
    EXPECT_EQ("", Run(d, 2020, {kRest, kRest, kRest, kRest, kRest}));
    EXPECT_EQ("s9:8", Run(d, 2030, window({brake}))) << "the gap cleared the last event time";

    EXPECT_EQ("s9:1", Run(d, 3000, window({slow})));
    EXPECT_EQ("s9:4", Run(d, 3010, window({accel}))) << "without a gap the run holds";
    EXPECT_EQ("s9:1", Run(d, 3120, window({slow})));
    // Ends at 3134 and the next run starts at 3136, so a single missing second is enough to break
    // the run.
    EXPECT_EQ("", Run(d, 3130, {slow, kRest, kRest, kRest, kRest}));
    EXPECT_EQ("s9:1", Run(d, 3136, window({accel}))) << "the gap broke the run";
}

TEST_F(GsnrWindow, BuzzerOffPeriodFromTheFirstEvent) {
    SYS.usr_cfg.gsensor_event.buzzer_off_time = 15;
    CGsnrEventDetectTESK d(&SYS.usr_cfg);
    CGlobalStatus* st = GetGlobalStatus();
    const Sample brake = {-600, 0, 1000};
    // This event is dated 4009, which puts the end of the period at 4024. The event at 4019 falls
    // inside it and the one at 4039 outside. State 1 means that the buzzer is held off.
    EXPECT_EQ("s9:8", Run(d, 4000, window({brake})));
    EXPECT_EQ(0, st->GetGSNR_Buzzer_off_state()) << "the first event sounds and starts the period";
    EXPECT_EQ("s9:8", Run(d, 4010, window({brake})));
    EXPECT_EQ(1, st->GetGSNR_Buzzer_off_state()) << "within 15 s of 4009";
    EXPECT_EQ("s9:1", Run(d, 4020, window({})));
    EXPECT_EQ(1, st->GetGSNR_Buzzer_off_state()) << "a window without event leaves the state";
    EXPECT_EQ("s9:8", Run(d, 4030, window({brake})));
    EXPECT_EQ(0, st->GetGSNR_Buzzer_off_state()) << "a new period starts";
}

TEST_F(GsnrWindow, DisabledDetectorNeverDecides) {
    CGsnrEventDetectTESK d(&SYS.usr_cfg);
    // Clear() switches the detector off rather than preparing it for a new trace: after it even
    // two full windows give no decision.
    d.Clear();
    EXPECT_EQ("", Run(d, 100, window({{-3000, 0, 1000}}) + window({})));
}

}  // namespace
