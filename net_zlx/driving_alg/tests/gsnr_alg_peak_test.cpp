// Peak features of kinds 11 and 21 and their flush.
#include <gtest/gtest.h>

#include "gsnr_test_stream.h"

namespace {

// Three contiguous seconds: a quiet restart second, the second under test, a quiet follower;
// returns the block of the middle one.
std::vector<int> middle_block(int kind, const Second& s) {
    CTestStream st(kind);
    Second q = constant_second(0, 0, 0);
    st.calc(100, q);
    st.calc(101, s);
    EXPECT_EQ(96 + gsnr_alg_kind_bytes(kind), st.calc(102, q));
    EXPECT_EQ(101u, st.out_time());
    return st.values(0, gsnr_alg_kind_bytes(kind) / 2);
}

TEST(GsnrAlgPeak, ConstantInputGivesItsValue) {
    for (int v : {0, 1, -1, 123, -2000, 2500, 32767, -32768}) {
        Second c = constant_second(static_cast<int16_t>(v), static_cast<int16_t>(-v / 2), 7);
        for (int kind : {11, 21}) {
            CTestStream s(kind);
            EXPECT_EQ(0, s.calc(500, c));
            ASSERT_EQ(96 + gsnr_alg_kind_bytes(kind), s.calc(501, c));
            for (int r = 0; r < (kind == 11 ? 1 : 10); ++r)
                EXPECT_EQ((std::vector<int>{v, -v / 2, 7}), s.values(3 * r, 3))
                    << "kind " << kind << " v " << v;
        }
    }
}

// Peak of the x averages of one second: sample values put at given places, everything else 0.
TEST(GsnrAlgPeak, LargestMagnitudeKeepsSignAndFirstOfEquals) {
    struct {
        const char* name;
        std::vector<std::pair<int, int>> samples;  // (sample, x)
        int peak;
    } cases[] = {
        {"spike 1000 averages to 200", {{50, 1000}}, 200},
        {"negative wins by magnitude", {{20, -1500}, {60, 1000}}, -300},
        {"equal magnitude keeps the first (negative)", {{20, -1000}, {60, 1000}}, -200},
        {"equal magnitude keeps the first (positive)", {{20, 1000}, {60, -1000}}, 200},
        {"-1, -1, 0, 0, 0 truncates to 0", {{40, -1}, {41, -1}}, 0},
        {"-3, -4, 0, 0, 0 truncates to -1", {{40, -3}, {41, -4}}, -1},
    };
    for (const auto& c : cases) {
        Second s = constant_second(0, 0, 0);
        for (auto [i, x] : c.samples) s[i].x = static_cast<int16_t>(x);
        EXPECT_EQ((std::vector<int>{c.peak, 0, 0}), middle_block(11, s)) << c.name;
    }
}

TEST(GsnrAlgPeak, SpikeLandsInTheRowsOfItsCentres) {
    struct {
        int sample;
        std::vector<int> rows;  // rows whose x peak is 200
    } cases[] = {{50, {4, 5}}, {5, {0}}, {8, {0, 1}}, {95, {9}}, {1, {0}}, {99, {9}}};
    for (const auto& c : cases) {
        Second s = constant_second(0, 0, 0);
        s[c.sample].x = 1000;
        std::vector<int> b = middle_block(21, s);
        for (int r = 0; r < 10; ++r) {
            bool hit = std::find(c.rows.begin(), c.rows.end(), r) != c.rows.end();
            EXPECT_EQ(hit ? 200 : 0, b[3 * r]) << "sample " << c.sample << " row " << r;
        }
    }
    // Samples 0 and 1 of the middle second reach back: a spike there reaches the held second
    // before it (centres -2 .. 2 relative to sample 0).
    Second s = constant_second(0, 0, 0);
    s[0].x = 1000;
    CTestStream st(21);
    st.calc(100, constant_second(0, 0, 0));
    st.calc(101, constant_second(0, 0, 0));
    st.calc(102, s);
    EXPECT_EQ(200, st.value(3 * 9));  // row 9 of second 101: centres 98 and 99
}

TEST(GsnrAlgPeak, RestartPrimesWithShortAverages) {
    CTestStream s(11);
    Second x = x_second([](int i) { return i < 4 ? 30 + 10 * i : 60; });
    EXPECT_EQ(0, s.calc(10, x));
    EXPECT_EQ(0, s.st()->smooth_x[0]);
    EXPECT_EQ(0, s.st()->smooth_x[1]);
    EXPECT_EQ(40, s.st()->smooth_x[2]);
    EXPECT_EQ(45, s.st()->smooth_x[3]);
    EXPECT_EQ(60, s.st()->peak_x);
    // In the block of the restart second the priming averages count like any other.
    Second y = x_second([](int i) { return i < 4 ? -3000 + i : 0; });
    CTestStream t(11);
    t.calc(10, y);
    t.calc(11, constant_second(0, 0, 0));
    EXPECT_EQ(-2999, t.value(0));  // (-3000 - 2999 - 2998) / 3
}

TEST(GsnrAlgPeak, GapDropsTheSpikeOfTheInterruptedStream) {
    for (int kind : {11, 21}) {
        CTestStream s(kind);
        Second spike = constant_second(0, 0, 0);
        spike[60].x = 5000;
        s.calc(1, constant_second(0, 0, 0));
        s.calc(2, spike);
        EXPECT_EQ(0, s.calc(9, constant_second(3, 0, 0)));  // restart after a gap
        ASSERT_EQ(96 + gsnr_alg_kind_bytes(kind), s.calc(10, constant_second(3, 0, 0)));
        EXPECT_EQ(9u, s.out_time());
        for (int i = 0; i < gsnr_alg_kind_bytes(kind) / 2; i += 3) EXPECT_EQ(3, s.value(i)) << kind;
    }
}

TEST(GsnrAlgPeak, FlushShortensTheEndWindow) {
    struct {
        std::vector<int> last4;  // x of samples 96 to 99; the rest 0
        int block_x;
    } cases[] = {
        {{10, 20, 30, 40}, 30},       // peak 20 from the calculation, then 25 and 30
        {{-10, -20, -30, -41}, -30},  // -101 / 4 = -25, -91 / 3 = -30
        {{-25, -25, -25, -25}, 25},   // with a peak of 25 set below: -25 does not replace it
    };
    for (const auto& c : cases) {
        Second s = constant_second(0, 0, 0);
        for (int i = 0; i < 4; ++i) s[96 + i].x = static_cast<int16_t>(c.last4[i]);
        if (c.block_x == 25) s[50].x = 125;
        CTestStream st(11);
        st.calc(1, constant_second(0, 0, 0));
        st.calc(2, s);
        ASSERT_EQ(102, st.flush());
        EXPECT_EQ(2u, st.out_time());
        EXPECT_EQ((std::vector<int>{c.block_x, 0, 0}), st.values(0, 3));
    }
}

TEST(GsnrAlgPeak, FlushOfKind21KeepsRowsZeroToEight) {
    Second s = x_second([](int i) { return (i * 37) % 200 - 100; }, 5, -5);
    s[98].x = 900;
    CTestStream a(21), b(21);
    for (CTestStream* st : {&a, &b}) {
        st->calc(1, constant_second(1, 1, 1));
        st->calc(2, s);
    }
    ASSERT_EQ(156, a.flush());
    b.calc(3, constant_second(0, 0, 0));
    std::vector<int> flushed = a.values(0, 30), continued = b.values(0, 30);
    EXPECT_EQ(std::vector<int>(flushed.begin(), flushed.begin() + 27),
              std::vector<int>(continued.begin(), continued.begin() + 27));
    // Row 9: centre 98 averages samples 96..99 over 4 (251), centre 99 samples 97..99 over 3,
    // which is the largest.
    int x97 = (97 * 37) % 200 - 100, x99 = (99 * 37) % 200 - 100;
    EXPECT_EQ((x97 + 900 + x99) / 3, a.value(27));
    EXPECT_EQ(5, a.value(28));
}

}  // namespace

namespace {

TEST(GsnrAlgPeak, TraceRowsOfKind21) {
    CTraceRoot root;
    CTestStream s(21);
    s.calc(5, constant_second(-4, 5, 6));
    s.calc(6, constant_second(-4, 5, 6));
    s.flush();
    std::string rows;
    for (int r = 0; r < 10; ++r) rows += "[0" + std::to_string(r) + "] -4, 5, 6\r\n";
    std::string t = root.text();
    EXPECT_NE(std::string::npos, t.find("6[99] -4, 5, 6\r\nresult : 5[100]\r\n" + rows));
    EXPECT_EQ(t.size() - ("result : 6[1]\r\n" + rows).size(), t.rfind("result : 6[1]\r\n" + rows));
}

}  // namespace
