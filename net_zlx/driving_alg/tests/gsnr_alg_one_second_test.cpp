// One-second feature sets: kinds 10, 260 and 257, and their flush.
#include <gtest/gtest.h>
#include <math.h>

#include <random>

#include "gsnr_test_stream.h"

namespace {

using V = std::vector<int>;

// A kind 10 restart has no earlier samples, so the first averages divide by the samples present:
// 30 / 3 = 10, 30 / 4 = 7, 30 / 5 = 6. They sum to 23, and 23 / 100 gives the mean 0.
TEST(GsnrAlgKind10, RestartSecondWithOneSampleThenQuiet) {
    CTestStream s(10);
    EXPECT_EQ(0, s.calc(100, x_second([](int i) { return i == 0 ? 30 : 0; })));
    ASSERT_EQ(146, s.calc(101, constant_second(0, 0, 0)));
    EXPECT_EQ(100u, s.out_time());
    EXPECT_EQ((V{0, 0, 10}), s.values(0, 3));        // alg1 x: averages 10, 7, 6 then 0
    // The differences of the averages are -3, -1, -6 and then zeros. Their smoothing also starts
    // short: -10 / 3 = -3, -10 / 4 = -2, -10 / 5 = -2, then -7 / 5 and -6 / 5, both -1.
    EXPECT_EQ((V{0, -3, 0, 0}), s.values(3, 4));     // jerk window -3, -2, -2, -1, -1 and zeros
    // The 10 Hz part takes every tenth sample and averages three neighbours, or two at the start:
    // 30 / 2 = 15, 30 / 3 = 10. The mean is 25 / 10 = 2.
    EXPECT_EQ((V{2, 0, 15}), s.values(11, 3));       // alg2 x: 15, 10 and zeros
    // The deviation uses whole numbers: the squares 25 + 100 over nine values give 13, less the
    // squared mean 1 is 12, and its root is cut to 3.
    EXPECT_EQ((V{-1, -10, 0, 3}), s.values(14, 4));  // 10 Hz jerk -5, -10 and seven zeros
    EXPECT_EQ((V{30, 0, 0}), s.values(22, 3));       // alg3: the restart second's first sample
}

// Minimum and maximum start at 2000 and -2000. A constant 2500 is not below 2000, so the minimum
// stays 2000; a constant -2500 leaves the maximum at -2000. The mean is not limited.
TEST(GsnrAlgKind10, ConstantInputAndTheTrackerBounds) {
    struct {
        int c;
        V axis;  // expected at positions 0-2, 7-9, 11-13, 18-20 (mean, min, max)
    } cases[] = {
        {0, {0, 0, 0}},
        {1000, {1000, 1000, 1000}},
        {-2000, {-2000, -2000, -2000}},
        {2000, {2000, 2000, 2000}},
        {2500, {2500, 2000, 2500}},
        {-2500, {-2500, -2500, -2000}},
    };
    for (const auto& c : cases) {
        const int16_t v = static_cast<int16_t>(c.c);
        CTestStream s(10);
        s.calc(7, constant_second(v, v, v));
        s.calc(8, constant_second(v, v, v));
        // Three calls are made so that the frame read is that of second 8, whose window began
        // after a reset. The starting bounds must therefore apply to later windows too, not just
        // after init.
        ASSERT_EQ(146, s.calc(9, constant_second(v, v, v)));
        for (int at : {0, 7, 11, 18}) EXPECT_EQ(c.axis, s.values(at, 3)) << "c " << c.c << " at " << at;
        // Kind 10 carries just the mean for z, one value each at 10 and 21.
        EXPECT_EQ(c.c, s.value(10));
        EXPECT_EQ(c.c, s.value(21));
        EXPECT_EQ((V{0, 0, 0, 0}), s.values(3, 4)) << c.c;
        EXPECT_EQ((V{0, 0, 0, 0}), s.values(14, 4)) << c.c;
        // The last three values are the first sample of the second, one per axis.
        EXPECT_EQ((V{c.c, c.c, c.c}), s.values(22, 3));
    }
}

TEST(GsnrAlgKind10, NegativeSumsTruncateTowardZero) {
    // Five samples summing to -6 average -1 (not -2); a window of 100 averages summing to -150
    // has the mean -1.
    CTestStream s(10);
    Second a = constant_second(0, 0, 0);
    a[50].x = -6;  // averages of centres 48..52: -6 / 5 = -1
    a[20].y = -2;  // averages 0 (-2 / 5 truncated)
    s.calc(1, constant_second(0, 0, 0));
    s.calc(2, a);
    // The averages around samples 98 and 99 need the first samples of the next second, so second 2
    // comes out with this call.
    s.calc(3, constant_second(0, 0, 0));
    EXPECT_EQ((V{0, -1, 0}), s.values(0, 3));  // mean -5 / 100 = 0
    EXPECT_EQ((V{0, 0, 0}), s.values(7, 3));
}

// Kind 260 divides by five from the first sample on and takes the two samples before it from
// g_before, which is zero here. Slot k of smooth_x holds the average around sample k - 2; slots 0
// and 1 are for the last two averages of the second before.
TEST(GsnrAlgKind260, PrimingWithZeroNeighboursAndConstantInput) {
    CTestStream s(260);
    EXPECT_EQ(0, s.calc(40, constant_second(1000, 0, 0)));
    const st_GsnrCal& st = *s.st();
    EXPECT_EQ(0, st.smooth_x[1]);
    // (0 + 0 + 1000 * 3) / 5 = 600, and the next average has four samples of 1000, giving 800.
    EXPECT_EQ(600, st.smooth_x[2]);
    EXPECT_EQ(800, st.smooth_x[3]);
    // jerk_x[k] is smooth_x[k] - smooth_x[k - 1]: 800 - 600 in slot 3 and 1000 - 800 in slot 4.
    EXPECT_EQ(200, st.jerk_x[3]);
    EXPECT_EQ(200, st.jerk_x[4]);
    // Slot k smooths the jerks k - 4 to k, but none exists before slot 3. The divisor therefore
    // grows from 3 to 5: 400 / 3 = 133, 400 / 4 = 100, 400 / 5 = 80.
    EXPECT_EQ(133, st.jerk_x_smooth[5]);
    EXPECT_EQ(100, st.jerk_x_smooth[6]);
    EXPECT_EQ(80, st.jerk_x_smooth[7]);
    ASSERT_EQ(166, s.calc(41, constant_second(1000, 0, 0)));
    // The sum 600 + 800 + 98 * 1000 = 99400 gives the mean 994. The mean square 990000 less 994 *
    // 994 = 988036 leaves 1964, whose root is cut to 44.
    EXPECT_EQ((V{994, 600, 1000, 44}), s.values(0, 4));
    // The smoothed jerks are 133, 100, 80, 40 and zeros: 353 / 100 = 3. Their squares sum to
    // 35689, so 356 - 9 = 347 and the root is 18.
    EXPECT_EQ((V{3, 0, 133, 18}), s.values(4, 4));
    // The 10 Hz part does not use the zero neighbours. It averages the samples present, so a
    // constant input stays constant there.
    EXPECT_EQ((V{1000, 1000, 1000, 0}), s.values(16, 4));
    EXPECT_EQ((V{0, 0, 0, 0}), s.values(20, 4));
    EXPECT_EQ((V{1000, 0, 0}), s.values(32, 3));
}

TEST(GsnrAlgKind260, ConstantWithMatchingNeighbours) {
    // Both ends lie just inside the starting bounds of 2000 and -2000, so minimum and maximum
    // equal the input.
    for (int c : {-1999, -7, 0, 55, 1999}) {
        const int16_t v = static_cast<int16_t>(c);
        CTestStream s(260);
        // Without matching neighbours the first average would be 3 * v / 5, 1199 for 1999, and the
        // jerk and deviation would not be 0.
        st_DRV_SAMPLE before[2] = {{v, v, v}, {v, v, v}};
        s.user(3, before);
        s.calc(1, constant_second(v, v, v));
        ASSERT_EQ(166, s.calc(2, constant_second(v, v, v)));
        for (int at : {0, 8, 12, 16, 24, 28})
            EXPECT_EQ((V{c, c, c, 0}), s.values(at, 4)) << c << " at " << at;
        EXPECT_EQ((V{0, 0, 0, 0}), s.values(4, 4));
        EXPECT_EQ((V{0, 0, 0, 0}), s.values(20, 4));
        EXPECT_EQ((V{c, c, c}), s.values(32, 3));
    }
}

TEST(GsnrAlgKind260, HalfAndHalfWindowDeviation) {
    // smooth_x 10 for half of the window, -10 for the other half: mean 0, sd 10. A period-5
    // of one 50 (or -50) gives every average exactly 10 (or -10).
    // pattern of one 50 (or -50) in five samples gives every average exactly 10 (or -10); the
    // centres from 150 on see -50.
    auto x = [](int g) { return g % 5 == 2 ? (g < 152 ? 50 : -50) : 0; };
    CTestStream s(260);
    for (uint32_t t = 0; t < 3; ++t)
        s.calc(10 + t, x_second([&](int i) { return x(100 * static_cast<int>(t) + i); }));
    // The third call emits the middle second, samples 100 to 199 of the pattern. Centres 100 to
    // 149 average 10 and the other fifty -10, so the sum is 0, the mean square 100 and its root
    // 10.
    EXPECT_EQ(11u, s.out_time());
    EXPECT_EQ((V{0, -10, 10, 10}), s.values(0, 4));
}

TEST(GsnrAlgKind260, WrappedSumOfSquaresChangesTheDeviation) {
    // x averages 20000 for about half the window and 10000 for the rest: the true deviation is
    // about 5000, but 100 squares of that size wrap the 32-bit sum to a negative number, so the
    // square root's operand is negative and the deviation is reported as 0.
    Second a = x_second([](int i) { return i < 50 ? 20000 : 10000; });
    CTestStream s(260);
    // Neighbours of 20000 keep the opening averages at 20000, so the step at sample 50 is the sole
    // change in the window.
    st_DRV_SAMPLE before[2] = {{20000, 0, 0}, {20000, 0, 0}};
    s.user(3, before);
    s.calc(1, a);
    s.calc(2, constant_second(10000, 0, 0));
    // The reference is summed in doubles, which do not wrap here, but each average is cut to a
    // whole number as in the algorithm. The sum is 1,500,000 and the squares add up to
    // 24,920,000,000, a deviation of about 4919.
    std::vector<double> avg;
    double sum = 0, sumsq = 0;
    for (int c = 0; c < 100; ++c) {
        auto at = [&](int i) { return i < 0 ? 20000 : i >= 100 ? 10000 : a[i].x; };
        double v = static_cast<int>((at(c - 2) + at(c - 1) + at(c) + at(c + 1) + at(c + 2)) / 5);
        sum += v, sumsq += v * v;
    }
    double true_sd = sqrt(sumsq / 100 - (sum / 100) * (sum / 100));
    EXPECT_GT(true_sd, 4000);
    EXPECT_EQ(15000, s.value(0));
    EXPECT_EQ(2000, s.value(1));  // the minimum never rises above its start
    EXPECT_EQ(20000, s.value(2));
    // In a signed 32-bit sum 24,920,000,000 becomes -849,803,776, which makes the mean square
    // negative before the squared mean is even subtracted.
    EXPECT_EQ(0, s.value(3));       // wrapped
    // The 10 Hz average at sample 40 spans samples 30, 40 and 50: 50000 / 3 = 16666. The ten
    // values sum to 149999, hence 14999.
    EXPECT_EQ(14999, s.value(16));  // 10 Hz: 20000 x 4, 16666, 13333, 10000 x 4
}

// Second 2 is still held when second 10 arrives and is dropped. The fresh stream never saw the
// noisy input, so equal blocks show that no sum, tracker or average of it survives the restart.
TEST(GsnrAlgKind260, RestartAfterGapDropsThePartialWindows) {
    CTestStream s(260), fresh(260);
    Second noisy = x_second([](int i) { return (i * 97) % 400 - 200; }, 30, -40);
    Second calm = x_second([](int i) { return i % 7; }, 3, 4);
    s.calc(1, noisy);
    s.calc(2, noisy);
    s.calc(10, calm);  // gap: restart
    fresh.calc(10, calm);
    ASSERT_EQ(166, s.calc(11, calm));
    ASSERT_EQ(166, fresh.calc(11, calm));
    EXPECT_EQ(fresh.block(), s.block());
}

// Kind 257 carries kind 260's 35 values unchanged, whatever the gyro does.
TEST(GsnrAlgKind257, GPositionsEqualKind260ForAnyGyro) {
    // A fixed seed makes the random input the same on each run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-3000, 3000);
    auto rnd = [&]() {
        return x_second([&](int) { return d(rng); }, static_cast<int16_t>(d(rng)),
                        static_cast<int16_t>(d(rng)));
    };
    for (int gyro_case = 0; gyro_case < 3; ++gyro_case) {
        CTestStream a(257), b(260);
        st_DRV_SAMPLE before[2] = {{5, 6, 7}, {-8, 9, 10}};
        st_DRV_SAMPLE gyb[2] = {{100, 200, 300}, {400, 500, 600}};
        // Type 5 gives kind 257 the g neighbours that type 3 gives kind 260, plus gyro ones, so
        // both streams start from equal g data.
        a.user(5, before, gyb);
        b.user(3, before);
        // The list covers each way on: 50 primes, 51 and 52 emit, 60 is a gap, 61 emits, the
        // repeated 61 restarts, and 62 and 63 emit. Both kinds must agree on every step.
        const uint32_t times[] = {50, 51, 52, 60, 61, 61, 62, 63};
        for (uint32_t t : times) {
            Second g = rnd();
            Second gy = gyro_case == 0   ? constant_second(0, 0, 0)
                        : gyro_case == 1 ? constant_second(1234, -5, 9)
                                         : rnd();
            int na = a.calc(t, g, &gy), nb = b.calc(t, g);
            ASSERT_EQ(na ? 190 : 0, na);
            ASSERT_EQ(nb ? 166 : 0, nb);
            ASSERT_EQ(na != 0, nb != 0);
            if (na) {
                std::vector<uint8_t> ab = a.block();
                // The first 70 bytes are the 35 values shared with kind 260; the other 24 of the
                // 94 are twelve gyro values.
                EXPECT_EQ(b.block(), std::vector<uint8_t>(ab.begin(), ab.begin() + 70)) << t;
            }
        }
        st_DRV_SAMPLE after[2] = {{11, 12, 13}, {14, 15, 16}};
        a.user(6, after, gyb);
        b.user(4, after);
        // The flush takes the neighbours after the stream, so the shared part must also match
        // where those complete the last averages.
        ASSERT_EQ(190, a.flush());
        ASSERT_EQ(166, b.flush());
        std::vector<uint8_t> ab = a.block();
        EXPECT_EQ(b.block(), std::vector<uint8_t>(ab.begin(), ab.begin() + 70));
    }
}

TEST(GsnrAlgKind257, GyroWindowFigures) {
    struct {
        const char* name;
        int v;  // constant gyro x (and gyro_before)
        V x;    // mean, min, max, sd
    } cases[] = {
        {"zero", 0, {0, 0, 0, 0}},
        {"inside the bounds", -1500, {-1500, -1500, -1500, 0}},
        {"below -2000", -2500, {-2500, -2500, -2000, 0}},
        {"above 2000", 2500, {2500, 2000, 2500, 0}},
    };
    for (const auto& c : cases) {
        const int16_t v = static_cast<int16_t>(c.v);
        CTestStream s(257);
        st_DRV_SAMPLE g[2] = {};
        // Neighbours equal to the input make the first gyro averages equal to it too, which leaves
        // the deviation at 0.
        st_DRV_SAMPLE gy[2] = {{v, 0, 7}, {v, 0, 7}};
        s.user(5, g, gy);
        Second gyro = constant_second(v, 0, 7);
        s.calc(3, constant_second(0, 0, 0), &gyro);
        ASSERT_EQ(190, s.calc(4, constant_second(0, 0, 0), &gyro));
        // Gyro figures start at 35 with four values per axis. The starting bounds act as for g:
        // -2500 leaves the maximum at -2000, and 2500 leaves the minimum at 2000.
        EXPECT_EQ(c.x, s.values(35, 4)) << c.name;
        EXPECT_EQ((V{0, 0, 0, 0}), s.values(39, 4)) << c.name;
        EXPECT_EQ((V{7, 7, 7, 0}), s.values(43, 4)) << c.name;
    }
    // Averages 0 for the first half of the window and 3 for the second: mean 1, deviation 1
    // (450 / 100 = 4, 4 - 1 = 3, the root of 3 truncated). One 15 every five samples from
    // sample 52 on makes every average from centre 50 on exactly 3.
    auto gx = [](int g) { return g >= 152 && (g - 152) % 5 == 0 ? 15 : 0; };
    CTestStream s(257);
    for (int t = 0; t < 3; ++t) {
        Second gy = x_second([&](int i) { return gx(100 * t + i); });
        s.calc(20 + t, constant_second(0, 0, 0), &gy);
    }
    // Pattern samples 100 to 199 belong to second 21, so the change at centre 150 falls in the
    // middle of its window.
    EXPECT_EQ(21u, s.out_time());
    EXPECT_EQ((V{1, 0, 3, 1}), s.values(35, 4));
}

TEST(GsnrAlgKind257, GyroPrimingAndBoundary) {
    CTestStream s(257);
    Second gy = x_second([](int i) { return i < 4 ? 10 * (i + 1) : 0; });  // 10, 20, 30, 40, 0 ...
    s.calc(5, constant_second(0, 0, 0), &gy);
    EXPECT_EQ(0, s.st()->gyro_smooth_x[1]);
    EXPECT_EQ(12, s.st()->gyro_smooth_x[2]);  // (0 + 0 + 10 + 20 + 30) / 5, no neighbours given
    EXPECT_EQ(20, s.st()->gyro_smooth_x[3]);  // (0 + 10 + 20 + 30 + 40) / 5
    Second next = x_second([](int i) { return i == 0 ? -7 : 0; });
    // The first stream has already used gy; the new tail is meant for the second stream alone.
    gy[96].x = -1, gy[97].x = -2, gy[98].x = -3, gy[99].x = -4;
    CTestStream t(257);
    t.calc(5, constant_second(0, 0, 0), &gy);
    t.calc(6, constant_second(0, 0, 0), &next);
    // Slot 0 is the average around sample 98 of the previous second, which can be formed once the
    // first sample of the next second is there.
    EXPECT_EQ(-3, t.st()->gyro_smooth_x[0]);  // (-1 - 2 - 3 - 4 - 7) / 5, toward zero
}

// Slots 0 and 1 are the averages around samples 98 and 99. With neighbours 50 and 60 they are (4 *
// 40 + 50) / 5 = 42 and (3 * 40 + 50 + 60) / 5 = 46. Kinds 260 and 257 count absent neighbours as
// zeros: 400 / 5 = 80, 300 / 5 = 60. Kind 10 ignores stored ones and divides by the 4 or 3 samples
// present.
TEST(GsnrAlgFlushOneSecond, NeighbourCompletion) {
    struct {
        int kind;
        bool after;  // neighbours stored
        int last;    // x of samples 96..99
        int at0, at1;
    } cases[] = {
        {260, true, 40, 42, 46},   {257, true, 40, 42, 46}, {260, false, 100, 80, 60},
        {257, false, 100, 80, 60}, {10, true, 40, 40, 40},  {10, false, -7, -7, -7},
    };
    for (const auto& c : cases) {
        CTestStream s(c.kind);
        Second g = x_second([&](int i) { return i >= 96 ? c.last : 0; });
        s.calc(1, constant_second(0, 0, 0));
        s.calc(2, g);
        if (c.after) {
            st_DRV_SAMPLE after[2] = {{50, 0, 0}, {60, 0, 0}};
            // Type 6 also stores the gyro group, which kind 257 uses in its flush; for the other
            // kinds type 4 is enough.
            s.user(c.kind == 257 ? 6 : 4, after, after);
        }
        ASSERT_EQ(96 + gsnr_alg_kind_bytes(c.kind), s.flush()) << c.kind;
        EXPECT_EQ(c.at0, s.st()->smooth_x[0]) << c.kind;
        EXPECT_EQ(c.at1, s.st()->smooth_x[1]) << c.kind;
    }
}

// The last 10 Hz average of a flushed second uses samples 80 and 90 alone: (100 - 101) / 2 = 0 and
// (100 + 201) / 2 = 150. The neighbours of 30000 would show at once if they entered the sum.
TEST(GsnrAlgFlushOneSecond, TenthWindowIgnoresNeighbours) {
    struct {
        int kind;
        int d8, d9, sm;
    } cases[] = {{10, 100, -101, 0}, {260, 100, 201, 150}, {257, 100, 201, 150}, {10, -3, 0, -1}};
    for (const auto& c : cases) {
        CTestStream s(c.kind);
        Second g = constant_second(0, 0, 0);
        g[80].x = static_cast<int16_t>(c.d8);
        g[90].x = static_cast<int16_t>(c.d9);
        s.calc(1, g);
        st_DRV_SAMPLE after[2] = {{30000, 30000, 30000}, {30000, 30000, 30000}};
        s.user(6, after, after);
        // One primed second is enough to flush; no frame has to have been emitted before.
        ASSERT_NE(0, s.flush());
        EXPECT_EQ(c.sm, s.st()->alg2_smooth_x[0]) << c.kind;
    }
}

TEST(GsnrAlgFlushOneSecond, FirstSampleAndEndJerk) {
    for (int kind : {10, 257, 260}) {
        CTestStream s(kind);
        Second g = x_second([](int i) { return i == 0 ? -321 : i >= 97 ? 1000 : 0; }, 77, -88);
        s.calc(1, constant_second(0, 0, 0));
        s.calc(2, g);
        ASSERT_NE(0, s.flush());
        // Kind 10 has 22 values ahead of the first sample, the other two kinds 32, because they
        // add deviations and the z ranges.
        const int alg3 = kind == 10 ? 22 : 32;
        EXPECT_EQ((V{-321, 77, -88}), s.values(alg3, 3)) << kind;
        // The step into samples 97..99 peaks in the smoothed jerk of flush positions 0 and 1.
        const st_GsnrCal& st = *s.st();
        int biggest =
            std::max({st.jerk_x_smooth[0], st.jerk_x_smooth[1], st.jerk_x_smooth[2], st.jerk_x_smooth[3]});
        // The maximum of the smoothed jerk sits at 5 in kind 10 and at 6 in the others, where the
        // x deviation shifts it by one.
        EXPECT_EQ(biggest, s.value(kind == 10 ? 5 : 6)) << kind;
        // No jerk exists after slot 1 in a flush, so the last two smoothing windows shrink to four
        // and three values, and the divisor shrinks with them.
        EXPECT_EQ(st.jerk_x_smooth[2], (st.jerk_x[98] + st.jerk_x[99] + st.jerk_x[0] + st.jerk_x[1]) / 4);
        EXPECT_EQ(st.jerk_x_smooth[3], (st.jerk_x[99] + st.jerk_x[0] + st.jerk_x[1]) / 3);
    }
}

// With the true following samples as neighbours, the flushed alg1 and gyro figures are those
// the continued stream emits; the smoothed jerk and the 10 Hz part end their windows instead.
TEST(GsnrAlgFlushOneSecond, NeighboursEqualToTheNextSecondGiveTheContinuedFigures) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> d(-2500, 2500);
    auto rnd = [&]() {
        return x_second([&](int) { return d(rng); }, static_cast<int16_t>(d(rng)),
                        static_cast<int16_t>(d(rng)));
    };
    Second g1 = rnd(), g2 = rnd(), g3 = rnd(), y1 = rnd(), y2 = rnd(), y3 = rnd();
    for (int kind : {257, 260}) {
        CTestStream a(kind), b(kind);
        a.calc(1, g1, &y1), a.calc(2, g2, &y2);
        b.calc(1, g1, &y1), b.calc(2, g2, &y2), b.calc(3, g3, &y3);
        // Two samples per sensor suffice, since the five-sample average around sample 99 reaches
        // no further than sample 1 of the next second.
        st_DRV_SAMPLE ng[2] = {g3[0], g3[1]}, ny[2] = {y3[0], y3[1]};
        a.user(6, ng, ny);
        ASSERT_NE(0, a.flush());
        // These are the x, y and z figures of the 100 Hz averages. Positions 4 to 7 hold the
        // smoothed jerk and 16 to 31 the 10 Hz part, which a flush ends differently.
        for (int at : {0, 8, 12}) EXPECT_EQ(b.values(at, 4), a.values(at, 4)) << kind << " at " << at;
        if (kind == 257) {
            EXPECT_EQ(b.values(35, 12), a.values(35, 12));
        }
        EXPECT_EQ(b.values(32, 3), a.values(32, 3));
    }
}

TEST(GsnrAlgTraceOneSecond, ResultAndFlushLines) {
    {
        CTraceRoot root;
        CTestStream s(10);
        s.calc(5, constant_second(4, 5, 6));
        s.calc(6, constant_second(4, 5, 6));
        s.flush();
        std::string t = root.text();
        EXPECT_NE(std::string::npos, t.find("result : 5[100]\r\nalg1 cr_x 4, 4, 4\r\ncr_jerk 0, 0, "
                                            "0\r\ncr_jerk sd 0\r\ncr_y 5, 5, 5\r\ncr_z 6\r\n"
                                            "alg2 cr_x 4, 4, 4\r\ncr_jerk 0, 0, 0\r\ncr_jerk sd 0\r\ncr_y 5, "
                                            "5, 5\r\ncr_z 6\r\nalg3 4, 5, 6\r\n"));
        // For kind 10 a flush writes its own "flush" line ahead of the result, and the bracket
        // reads 3 instead of 100.
        EXPECT_NE(std::string::npos, t.find("flush\r\nresult : 6[3]\r\nalg1 cr_x 4, 4, 4\r\n"));
        EXPECT_NE(std::string::npos,
                  t.find("cr_z 6\r\nalg3 4 5 6\r\n"));  // the flush's alg3 line has no commas
    }
    // The first root is gone by now, so this text holds the lines of kind 257 alone.
    CTraceRoot root2;
    CTestStream g(257);
    Second gy = constant_second(1, 2, 3);
    // Neighbours equal to the constant input give every average the same value, so each range is a
    // single number and each deviation 0.
    st_DRV_SAMPLE n[2] = {{4, 5, 6}, {4, 5, 6}}, ny[2] = {{1, 2, 3}, {1, 2, 3}};
    g.user(5, n, ny);
    g.calc(5, constant_second(4, 5, 6), &gy);
    g.calc(6, constant_second(4, 5, 6), &gy);
    std::string t2 = root2.text();
    EXPECT_NE(std::string::npos, t2.find("6[99] 4, 5, 6, gyro: 1, 2, 3\r\n"));
    // The separators before the deviations differ from line to line, "5, 5, 5 0" in alg1 but "5,
    // 5, 5, 0" in alg2, and the match is exact, so any change to a format string shows up here.
    EXPECT_NE(
        std::string::npos,
        t2.find(
            "result : 5[100]\r\nalg1 cr_x 4, 4, 4, 0\r\ncr_jerk 0, 0, 0\r\ncr_jerk sd 0\r\ncr_y 5, 5, 5 0\r\n"
            "cr_z 6, 6, 6 0\r\nalg2 cr_x 4, 4, 4, 0\r\ncr_jerk 0, 0, 0\r\ncr_jerk sd 0\r\ncr_y 5, 5, 5, 0\r\n"
            "cr_z 6, 6, 6 0\r\nalg3 4, 5, 6\r\ngyro_alg1 cr_x 1, 1, 1, 0\r\ncr_y 2, 2, 2 0\r\ncr_z 3, 3, 3 "
            "0\r\n"));
}

}  // namespace
