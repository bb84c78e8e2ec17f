// Triggers over synthetic sample runs: which runs fire, on which sample and with which code,
// the blind time after a firing, and the table detector's hand-out.
#include "gsnr_trigger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Pt {
    short x, y, z;
};
// Z holds a steady 1000, the 1 g that the table treats as no deviation, so these samples fill the
// mean window without firing on any axis.
constexpr Pt kRest = {0, 0, 1000};

std::vector<Pt> rest(int n) {
    return std::vector<Pt>(n, kRest);
}
// The left operand is a copy, so pieces can be chained freely in a table row. Lengths add up to
// indexes: rest(100) + run(4, p) puts the run at 100 to 103.
std::vector<Pt> operator+(std::vector<Pt> a, const std::vector<Pt>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<Pt> run(int n, Pt p) {
    return std::vector<Pt>(n, p);
}

// Feeds the trace; returns "index:bits" of every firing.
std::string feed(CGSnrTrig& t, const std::vector<Pt>& trace) {
    std::string out;
    for (size_t i = 0; i < trace.size(); ++i) {
        // Ten samples make a second: index 103 is stamped 1010 s and 300000 us.
        timeval tv = {(time_t)(1000 + i / 10), (suseconds_t)(i % 10) * 100000};
        int bits = t.Calc(tv, trace[i].x, trace[i].y, trace[i].z);
        // A result of 0 adds nothing, so a silent trace gives an empty string, and the space goes
        // only between firings.
        if (bits) out += (out.empty() ? "" : " ") + std::to_string(i) + ":" + std::to_string(bits);
    }
    return out;
}

// Axis 0 is X, 1 is Y and 2 is Z. The threshold applies to the deviation from the running mean,
// and min and max bound the length of the run beyond it.
struct AxisSet {
    int axis, threshold, min, max;
};

struct Case {
    const char* what;
    std::vector<AxisSet> axes;
    std::vector<Pt> trace;
    std::string fired;  // "index:bits ..."
};

// With min equal to max the run fires as soon as it reaches that length. With 5-7 its length is
// known only when it ends, so a run at 100 to 104 fires at 105, and those rows need the rest
// samples behind it. The run also moves the mean: after one 600 in a window of 100 the mean is 6,
// which leaves a deviation of 594, below the threshold.
TEST(GsnrTrig, CountingTable) {
    // Codes: positive 2 (bit 0x04), negative 3 (bit 0x08). Samples 0-99 fill the window.
    const Case cases[] = {
        {"4 of 4 beyond 600 fire on the 4th", {{0, 600, 4, 4}}, rest(100) + run(4, {700, 0, 1000}) + rest(5),
         "103:4"},
        {"3 of 4 do nothing", {{0, 600, 4, 4}}, rest(100) + run(3, {700, 0, 1000}) + rest(5), ""},
        {"negative run reports the negative code", {{0, 600, 4, 4}}, rest(100) + run(4, {-700, 0, 1000}) + rest(5),
         "103:8"},
        {"5 of 5-7 fire on the first sample back", {{0, 600, 5, 7}}, rest(100) + run(5, {700, 0, 1000}) + rest(5),
         "105:4"},
        {"7 of 5-7 fire on the first sample back", {{0, 600, 5, 7}}, rest(100) + run(7, {650, 0, 1000}) + rest(5),
         "107:4"},
        {"braking run of 6 reports braking", {{0, 600, 5, 7}}, rest(100) + run(6, {-700, 0, 1000}) + rest(5),
         "106:8"},
        {"4 of 5-7 do nothing", {{0, 600, 5, 7}}, rest(100) + run(4, {700, 0, 1000}) + rest(5), ""},
        {"8 of 5-7 do nothing", {{0, 600, 5, 7}}, rest(100) + run(8, {700, 0, 1000}) + rest(5), ""},
        {"a negative threshold is its magnitude", {{0, -600, 4, 4}}, rest(100) + run(4, {700, 0, 1000}) + rest(1),
         "103:4"},
        {"599 stays below 600", {{0, 600, 1, 1}}, rest(100) + run(3, {599, 0, 1000}), ""},
        {"the first 99 samples never fire", {{0, 100, 1, 1}}, run(99, {4000, 4000, 3000}), ""},
        {"the 100th sample fills the window, the 101st fires", {{0, 100, 1, 1}},
         rest(100) + run(1, {500, 0, 1000}), "100:4"},
        {"blind for 100 samples after a firing", {{0, 600, 1, 1}},
         rest(100) + run(1, {900, 0, 1000}) + rest(50) + run(1, {900, 0, 1000}) + rest(49) +
             run(1, {900, 0, 1000}),
         "100:4 201:4"},
        {"a steady 1 g on Z is no deviation", {{2, 100, 1, 1}}, rest(200), ""},
        {"Z measured against its reduced mean", {{2, 500, 1, 1}}, rest(100) + run(1, {0, 0, 400}), "100:8"},
        {"the later axis wins: X and Z in one sample report Z", {{0, 600, 1, 1}, {2, 600, 1, 1}},
         rest(100) + run(1, {800, 0, 200}), "100:8"},
        {"an axis with a zero count takes no part", {{0, 600, 0, 4}}, rest(100) + run(8, {900, 0, 1000}), ""},
        {"a run at exactly the threshold breaks: the run pulls the mean along", {{0, 600, 4, 4}},
         rest(100) + run(4, {600, 0, 1000}), ""},
        {"deviation from a steady offset, not from 0", {{1, 300, 2, 2}},
         run(100, {0, 200, 1000}) + run(2, {0, 450, 1000}), ""},
    };
    for (const Case& c : cases) {
        // Each row gets a new trigger, because the window and the blind time would otherwise carry
        // over from the row before.
        CGSnrTrig t("ACCEL-BRAKE", 2, 3);
        for (const AxisSet& a : c.axes) t.AddEvent(a.axis, a.threshold, a.min, a.max);
        EXPECT_EQ(c.fired, feed(t, c.trace)) << c.what;
    }
}

TEST(GsnrTrig, PendingFiringHeldUntilCollected) {
    // Both directions share code 6, so the sign of the deviation does not change the result.
    CGSnrTrig t("SHOCK", 6, 6);
    t.AddEvent(0, 600, 1, 1);
    feed(t, rest(100));
    timeval at = {4242, 300000};
    EXPECT_EQ(1 << 6, t.Calc(at, 900, 12, 1013));
    timeval tv = {};
    short x = 0, y = 0, z = 0;
    // Calc answers with a bit mask, here 64, while GetTrigInfo answers with the code itself, 6.
    ASSERT_EQ(6, t.GetTrigInfo(tv, x, y, z));
    EXPECT_EQ(4242, tv.tv_sec);
    EXPECT_EQ(300000, tv.tv_usec);
    EXPECT_EQ(900, x);
    EXPECT_EQ(12, y);
    EXPECT_EQ(1013, z) << "the sample as received, Z not reduced";
    EXPECT_EQ(0, t.GetTrigInfo(tv, x, y, z)) << "collected once";
}

// Unlike the counting trigger this one needs no full window and has no blind time: indexes 0 and 1
// both fire. The raw value counts, and reaching 2500 is enough.
TEST(GsnrTrig, EcallFiresOnEverySampleBeyondItsThreshold) {
    CGSnrTrigECall t("ECALL", 7, 7);
    t.AddEvent(0, 2500, 1, 1);
    EXPECT_EQ("0:128 1:128 3:128", feed(t, {{2500, 0, 1000}, {-2600, 0, 1000}, {2499, 0, 1000}, {3000, 0, 1000}}));
    CGSnrTrigECall unset("ECALL", 7, 7);
    unset.AddEvent(0, 0, 1, 1);
    unset.AddEvent(2, 0, 1, 1);
    EXPECT_EQ("", feed(unset, {{8000, 0, 9000}})) << "a threshold of 0 leaves the axis out";
}

TEST(GsnrDetectOrva, HandsOutFiringsInTableOrderAndRefusesA16thTrigger) {
    CGsnrEventDetectOrva d("Low Speed ");
    auto* shock = new CGSnrTrig("SHOCK", 6, 6);
    shock->AddEvent(0, 600, 1, 1);
    auto* ecall = new CGSnrTrigECall("ECALL", 7, 7);
    ecall->AddEvent(0, 2500, 1, 1);
    ASSERT_EQ(0, d.AddEvent(shock));
    ASSERT_EQ(0, d.AddEvent(ecall));
    timeval tv = {};
    // These samples fill the shock trigger's window; without them only the e-call trigger could
    // fire below.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(0, d.Calc(tv, 0, 0, 1000));
    EXPECT_EQ((1 << 6) | (1 << 7), d.Calc(tv, 3000, 0, 1000));
    short x, y, z;
    // Each call hands out one pending firing, in the order the triggers were added, and 0 marks
    // the end.
    EXPECT_EQ(6, d.GetTrigInfo(tv, x, y, z));
    EXPECT_EQ(7, d.GetTrigInfo(tv, x, y, z));
    EXPECT_EQ(0, d.GetTrigInfo(tv, x, y, z));

    d.Calc(tv, 3000, 0, 1000);  // only the e-call trigger, the shock one is blind
    EXPECT_EQ(0, d.ClearTrigInfo());
    EXPECT_EQ(0, d.GetTrigInfo(tv, x, y, z));

    // Shock and e-call already hold two places, so the count starts at 2 to fill the table
    // exactly.
    for (int i = 2; i < GSNR_DETECT_MAX_TRIG; ++i) ASSERT_EQ(0, d.AddEvent(new CGSnrTrig("T", 1, 1)));
    // A local object will do here, since a refused trigger stays with the caller.
    CGSnrTrig extra("T16", 1, 1);
    EXPECT_EQ(-1, d.AddEvent(&extra)) << "the 16th trigger is refused and left to its owner";
    EXPECT_EQ(GSNR_DETECT_MAX_TRIG, d.Count());
}

}  // namespace
