// Ten-row feature sets: kinds 20, 261 and 258, and their flush.
#include <gtest/gtest.h>

#include <random>

#include "gsnr_test_stream.h"

namespace {

using V = std::vector<int>;

// Where the figures of a G row lie, by kind.
struct st_ROW {
    // Offsets count signed 16-bit values, not bytes. Kind 20 packs 14 values, so a row takes 28
    // bytes; the other layout has 19 values, or 38 bytes.
    int stride;
    int x, jerk, y, z, alg4;
    // True when x, y and z each carry a deviation after mean, min and max. Without it x and y have
    // three figures and z a single one; jerk has four figures in both layouts.
    bool sd;
};
// Every kind other than 20 gets the 19-value layout, so kinds 261 and 258 share it and the gyro
// rows of 258 need their own accessor.
st_ROW row_of(int kind) {
    return kind == 20 ? st_ROW{14, 0, 3, 7, 10, 11, false} : st_ROW{19, 0, 4, 8, 12, 16, true};
}

// x figures of row r: mean, min, max (and sd where the kind has it).
V x_of(const CTestStream& s, int kind, int r) {
    st_ROW l = row_of(kind);
    return s.values(r * l.stride + l.x, l.sd ? 4 : 3);
}
// The count is 4 for every kind because jerk keeps its deviation even in kind 20, where x has
// none.
V jerk_of(const CTestStream& s, int kind, int r) {
    st_ROW l = row_of(kind);
    return s.values(r * l.stride + l.jerk, 4);
}
// The gyro part starts after ten G rows of 19 values, hence 190. Each gyro row holds three axes of
// four figures: row 5, axis 1 begins at 190 + 60 + 4 = 254.
V gyro_of(const CTestStream& s, int r, int axis) {
    return s.values(190 + 12 * r + 4 * axis, 4);
}

// Global sample g of a stream built second by second from a function.
Second part(const std::function<int(int)>& f, int t) {
    // Second t covers global samples 100t to 100t + 99, so a shape can run across a second
    // boundary without a jump.
    return x_second([&](int i) { return f(100 * t + i); });
}

// Three contiguous seconds of x = f(global sample); returns the stream after the block of
// second 1 was emitted.
void run3(CTestStream& s, const std::function<int(int)>& f, const std::function<int(int)>& gyro = nullptr) {
    // A block leaves one call late, because the averages around samples 98 and 99 reach into the
    // next second. The third call therefore emits time 51, which holds global samples 100 to 199.
    for (int t = 0; t < 3; ++t) {
        Second g = part(f, t);
        Second gy = gyro ? part(gyro, t) : constant_second(0, 0, 0);
        s.calc(50 + t, g, &gy);
    }
    EXPECT_EQ(51u, s.out_time());
}

TEST(GsnrAlgTenRow, ConstantInput) {
    for (int kind : {20, 261, 258}) {
        for (int v : {0, 123, -1999, 2000}) {
            const int16_t c = static_cast<int16_t>(v);
            CTestStream s(kind);
            // The two samples before the stream get the same constant. With zeros there, the first
            // averages of kinds 261 and 258 would ramp up and row 0 would no longer be flat.
            st_DRV_SAMPLE n[2] = {{c, c, c}, {c, c, c}};
            s.user(5, n, n);
            Second g = constant_second(c, c, c);
            s.calc(1, g, &g);
            ASSERT_EQ(96 + gsnr_alg_kind_bytes(kind), s.calc(2, g, &g));
            const st_ROW l = row_of(kind);
            // The chosen values stay within -2000 to 2000, where mean, min and max of a constant
            // agree. TrackerBoundsAndWrap covers what lies beyond.
            const V axis = l.sd ? V{v, v, v, 0} : V{v, v, v};
            for (int r = 0; r < 10; ++r) {
                EXPECT_EQ(axis, x_of(s, kind, r)) << kind << " v " << v << " row " << r;
                EXPECT_EQ((V{0, 0, 0, 0}), jerk_of(s, kind, r));
                EXPECT_EQ(axis, s.values(r * l.stride + l.y, l.sd ? 4 : 3));
                EXPECT_EQ(v, s.value(r * l.stride + l.z));
                EXPECT_EQ((V{v, v, v}), s.values(r * l.stride + l.alg4, 3));
                for (int a = 0; kind == 258 && a < 3; ++a) EXPECT_EQ((V{v, v, v, 0}), gyro_of(s, r, a));
            }
        }
    }
}

// The reported minimum does not rise above 2000 and the maximum does not fall below -2000. A
// constant 3000 therefore gives min 2000 and max 3000, and a constant -3000 gives min -3000 and
// max -2000. Ten squares of 20000 add up to 4,000,000,000, past the signed 32-bit limit of
// 2,147,483,647.
TEST(GsnrAlgTenRow, TrackerBoundsAndWrap) {
    struct {
        int kind, x;
        V row;  // x mean, min, max (, sd)
    } cases[] = {
        {20, 3000, {3000, 2000, 3000}},         {20, -3000, {-3000, -3000, -2000}},
        {261, 3000, {3000, 2000, 3000, 0}},     {261, -3000, {-3000, -3000, -2000, 0}},
        {261, 20000, {20000, 2000, 20000, 0}},  // ten squares of 20000 wrap: deviation 0
        {258, -3000, {-3000, -3000, -2000, 0}},
    };
    for (const auto& c : cases) {
        CTestStream s(c.kind);
        const int16_t v = static_cast<int16_t>(c.x);
        // Priming with the tested value keeps row 0 free of smaller averages, which would pull its
        // minimum below the expected bound.
        st_DRV_SAMPLE n[2] = {{v, 0, 0}, {v, 0, 0}};
        s.user(3, n);
        s.calc(1, constant_second(v, 0, 0));
        s.calc(2, constant_second(v, 0, 0));
        for (int r = 0; r < 10; ++r)
            EXPECT_EQ(c.row, x_of(s, c.kind, r)) << c.kind << " x " << c.x << " row " << r;
    }
}

// Row r covers the centres 10r to 10r + 9 of its second, and jerk is the difference between
// neighbouring averages. For nine 0 and one 10 the mean is 1 and the deviation sqrt(10 - 1) = 3.
// For four 10 and six 0 it is sqrt(40 - 16), about 4.9, cut to 4.
TEST(GsnrAlgTenRow, DeviationsAndJerkOfShapedWindows) {
    struct {
        const char* name;
        std::function<int(int)> x;  // by global sample
        int row;
        V x_row, jerk;  // x mean, min, max, sd; jerk mean, min, max, sd
    } cases[] = {
        // One 50 at sample 141: the averages of centres 139..143 are 10, so row 3 of second 1
        // holds nine 0 and one 10, and row 4 four 10 and six 0.
        {"nine 0, one 10", [](int g) { return g == 141 ? 50 : 0; }, 3, {1, 0, 10, 3}, {1, 0, 10, 3}},
        {"the following row", [](int g) { return g == 141 ? 50 : 0; }, 4, {4, 0, 10, 4}, {-1, -10, 0, 3}},
        {"nine 0, one 5", [](int g) { return g == 141 ? 25 : 0; }, 3, {0, 0, 5, 1}, {0, 0, 5, 1}},
        // One 50 in every five samples from 137: averages 0 to centre 134, 10 from 135.
        {"step half way",
         [](int g) { return g >= 137 && (g - 137) % 5 == 0 ? 50 : 0; },
         3,
         {5, 0, 10, 5},
         {1, 0, 10, 3}},
        {"after the step",
         [](int g) { return g >= 137 && (g - 137) % 5 == 0 ? 50 : 0; },
         4,
         {10, 10, 10, 0},
         {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        for (int kind : {261, 258, 20}) {
            CTestStream s(kind);
            run3(s, c.x);
            // Both are read from the block of second 1, so row 3 stands for centres 130 to 139 and
            // row 4 for 140 to 149.
            V xr = x_of(s, kind, c.row), jk = jerk_of(s, kind, c.row);
            if (kind == 20) {
                EXPECT_EQ(V(c.x_row.begin(), c.x_row.begin() + 3), xr) << c.name;
            } else {
                EXPECT_EQ(c.x_row, xr) << c.name << " kind " << kind;
            }
            EXPECT_EQ(c.jerk, jk) << c.name << " kind " << kind;
        }
    }
}

// Slots 2 and 3 of smooth_x hold the averages of centres 0 and 1. With 10 and 20 as preceding
// samples, kind 261 gets (10 + 20 + 30 + 40 + 50) / 5 = 30 and (20 + 30 + 40 + 50 + 60) / 5 = 40.
TEST(GsnrAlgTenRow, RestartPriming) {
    CTestStream a(261);
    st_DRV_SAMPLE n[2] = {{10, 0, 0}, {20, 0, 0}};
    a.user(3, n);
    a.calc(9, x_second([](int i) { return i < 4 ? 30 + 10 * i : 60; }));
    EXPECT_EQ((V{0, 0, 30, 40}),
              (V{a.st()->smooth_x[0], a.st()->smooth_x[1], a.st()->smooth_x[2], a.st()->smooth_x[3]}));
    // Kind 20 divides by the samples it has: (30 + 40 + 50) / 3 = 40 and (30 + 40 + 50 + 60) / 4 =
    // 45. The first jerk is then 45 - 40 = 5; slot 2 has no earlier average to subtract and stays
    // 0.
    CTestStream b(20);
    b.user(3, n);  // kind 20 shortens instead
    b.calc(9, x_second([](int i) { return i < 4 ? 30 + 10 * i : 60; }));
    const st_GsnrCal& st = *b.st();
    EXPECT_EQ((V{0, 0, 40, 45}), (V{st.smooth_x[0], st.smooth_x[1], st.smooth_x[2], st.smooth_x[3]}));
    EXPECT_EQ((V{0, 0, 0, 5}), (V{st.jerk_x[0], st.jerk_x[1], st.jerk_x[2], st.jerk_x[3]}));
}

// A spike of 1000 lifts the five averages centred within two samples of it to 200. Sample 8
// touches centres 6 to 10 and so rows 0 and 1; sample 99 touches 97 to 101, of which 97 to 99 fall
// in row 9.
TEST(GsnrAlgTenRow, SpikeRowNumbering) {
    struct {
        int sample;  // in second 1
        std::vector<int> rows;
    } cases[] = {{15, {1}}, {13, {1}}, {95, {9}}, {8, {0, 1}}, {99, {9}}};
    for (const auto& c : cases) {
        CTestStream s(261);
        run3(s, [&](int g) { return g == 100 + c.sample ? 1000 : 0; });
        for (int r = 0; r < 10; ++r) {
            bool hit = std::find(c.rows.begin(), c.rows.end(), r) != c.rows.end();
            EXPECT_EQ(hit ? 200 : 0, x_of(s, 261, r)[2]) << "sample " << c.sample << " row " << r;
        }
    }
}

// The raw values of every row belong to the second whose head goes out with them, across a
// restart and in the flush.
TEST(GsnrAlgTenRow, Alg4FollowsItsSecond) {
    for (int kind : {20, 261, 258}) {
        const st_ROW l = row_of(kind);
        CTestStream s(kind);
        // The thousands of x and the negated y both name the second, and the rest of x names the
        // sample, so a value taken from the wrong second or place shows at once.
        auto sec = [](int t) {
            return x_second([=](int i) { return t * 1000 + i; }, static_cast<int16_t>(-t), 7);
        };
        // Second 6 is still held when time 20 arrives. The gap discards it, so that call must
        // return 0 and sec(2) must not turn up in a later block.
        s.calc(5, sec(1));  // a stream that a gap interrupts
        s.calc(6, sec(2));
        struct {
            uint32_t t;
            int which;
            int emitted;  // second whose samples the block carries; 0: none
        } steps[] = {{20, 3, 0}, {21, 4, 3}, {22, 5, 4}};
        for (const auto& st : steps) {
            Second g = sec(st.which);
            int n = s.calc(st.t, g, &g);
            ASSERT_EQ(st.emitted ? 96 + gsnr_alg_kind_bytes(kind) : 0, n);
            if (!n) continue;
            // The raw triple is the first sample of its row: row 4 of the second marked 3 must
            // show x = 3040, y = -3 and z = 7.
            for (int r = 0; r < 10; ++r)
                EXPECT_EQ((V{st.emitted * 1000 + 10 * r, -st.emitted, 7}), s.values(r * l.stride + l.alg4, 3))
                    << kind;
        }
        // The last second has no follower, so it comes out through the flush, still under its own
        // time 22.
        ASSERT_EQ(96 + gsnr_alg_kind_bytes(kind), s.flush());
        EXPECT_EQ(22u, s.out_time());
        for (int r = 0; r < 10; ++r)
            EXPECT_EQ((V{5000 + 10 * r, -5, 7}), s.values(r * l.stride + l.alg4, 3)) << kind;
    }
}

TEST(GsnrAlgKind258, GRowsEqualKind261ForAnyGyro) {
    // The seed is fixed, but the numbers drawn may differ between standard libraries. The test
    // therefore compares two streams fed the same data and expects no literal figures.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> d(-4000, 4000);
    auto rnd = [&]() {
        return x_second([&](int) { return d(rng); }, static_cast<int16_t>(d(rng)),
                        static_cast<int16_t>(d(rng)));
    };
    CTestStream a(258), b(261);
    // Both streams get the same G neighbours, while the gyro neighbours differ from them, so a
    // mix-up of the two inputs would change the G rows.
    st_DRV_SAMPLE n[2] = {{1, 2, 3}, {4, 5, 6}}, ny[2] = {{-9, 8, -7}, {6, -5, 4}};
    a.user(5, n, ny);
    b.user(3, n);
    // The times include a gap from 5 to 9 and a repeated 10, so restarts and repeats must also
    // behave alike in both kinds.
    for (uint32_t t : {3u, 4u, 5u, 9u, 10u, 10u, 11u, 12u}) {
        Second g = rnd(), gy = rnd();
        int na = a.calc(t, g, &gy), nb = b.calc(t, g);
        ASSERT_EQ(na != 0, nb != 0);
        if (na) {
            // The first 380 bytes are the ten G rows of 38 bytes; the 240 gyro bytes after them
            // have no counterpart in kind 261.
            std::vector<uint8_t> ab = a.block();
            EXPECT_EQ(b.block(), std::vector<uint8_t>(ab.begin(), ab.begin() + 380)) << t;
        }
    }
    // Types 6 and 4 hand over the samples after the end, with and without gyro, and must come
    // before the flush that averages across them.
    a.user(6, n, ny);
    b.user(4, n);
    ASSERT_EQ(716, a.flush());
    ASSERT_EQ(476, b.flush());
    std::vector<uint8_t> ab = a.block();
    EXPECT_EQ(b.block(), std::vector<uint8_t>(ab.begin(), ab.begin() + 380));
}

// Gyro figures follow the bounds and the wrap of the G axes. In the stepped case row 5 has five
// averages of 0 and five of 15 / 5 = 3: the mean 1.5 is cut to 1, and so is the deviation.
TEST(GsnrAlgKind258, GyroRows) {
    struct {
        const char* name;
        std::function<int(int)> gx;
        int row;
        V figures;  // gyro x mean, min, max, sd
    } cases[] = {
        {"2500", [](int) { return 2500; }, 4, {2500, 2000, 2500, 0}},
        {"-2500", [](int) { return -2500; }, 4, {-2500, -2500, -2000, 0}},
        {"20000 wraps", [](int) { return 20000; }, 4, {20000, 2000, 20000, 0}},
        // One 15 every five samples from 157: averages 0 to centre 154, then 3.
        {"five 0, five 3", [](int g) { return g >= 157 && (g - 157) % 5 == 0 ? 15 : 0; }, 5, {1, 0, 3, 1}},
    };
    for (const auto& c : cases) {
        CTestStream s(258);
        st_DRV_SAMPLE g0[2] = {};
        // The shape is also evaluated at samples -2 and -1, so the constant cases start without a
        // ramp.
        st_DRV_SAMPLE gy[2] = {{static_cast<int16_t>(c.gx(-2)), 0, 0},
                               {static_cast<int16_t>(c.gx(-1)), 0, 0}};
        s.user(5, g0, gy);
        run3(
            s, [](int) { return 0; }, c.gx);
        EXPECT_EQ(c.figures, gyro_of(s, c.row, 0)) << c.name;
        EXPECT_EQ((V{0, 0, 0, 0}), gyro_of(s, c.row, 1)) << c.name;
    }
}

// With the true following samples as neighbours the flushed block is the one a continued
// stream emits, byte for byte; kind 20 keeps rows 0 to 8 and completes row 9 with short
// averages.
TEST(GsnrAlgFlushTenRow, MatchesTheContinuedStream) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-2500, 2500);
    auto rnd = [&]() {
        return x_second([&](int) { return d(rng); }, static_cast<int16_t>(d(rng)),
                        static_cast<int16_t>(d(rng)));
    };
    Second g1 = rnd(), g2 = rnd(), g3 = rnd(), y1 = rnd(), y2 = rnd(), y3 = rnd();
    for (int kind : {20, 261, 258}) {
        CTestStream a(kind), b(kind);
        a.calc(1, g1, &y1), a.calc(2, g2, &y2);
        b.calc(1, g1, &y1), b.calc(2, g2, &y2), b.calc(3, g3, &y3);
        // Flushing needs just the first two samples of the third second, since an average reaches
        // two samples past its centre.
        st_DRV_SAMPLE ng[2] = {g3[0], g3[1]}, ny[2] = {y3[0], y3[1]};
        a.user(6, ng, ny);
        ASSERT_EQ(96 + gsnr_alg_kind_bytes(kind), a.flush());
        EXPECT_EQ(0, memcmp(a.out().data(), b.out().data(), 96));
        if (kind == 20) {
            std::vector<uint8_t> ab = a.block(), bb = b.block();
            EXPECT_EQ(std::vector<uint8_t>(bb.begin(), bb.begin() + 9 * 28),
                      std::vector<uint8_t>(ab.begin(), ab.begin() + 9 * 28));
            // The raw values of row 9 depend on no neighbour, so they match even where the
            // averages of kind 20 differ.
            EXPECT_EQ(b.values(9 * 14 + 11, 3), a.values(9 * 14 + 11, 3));
        } else {
            EXPECT_EQ(b.block(), a.block()) << kind;
        }
    }
}

// With samples 96 to 99 at 1000 and zeros after them, the averages from centre 94 on are 200, 400,
// 600, 800, 800, 600. Their sum 3400 gives mean 340. Kind 20 divides by four and three samples at
// the end, so its last two are 1000 and the mean is 400.
TEST(GsnrAlgFlushTenRow, RowNineEndWindow) {
    struct {
        int kind;
        int at0, at1;
        V x, jerk;
    } cases[] = {
        {261, 800, 600, {340, 0, 800, 323}, {60, -200, 200, 128}},  // neighbours absent (zero)
        {258, 800, 600, {340, 0, 800, 323}, {60, -200, 200, 128}},
        {20, 1000, 1000, {400, 0, 1000}, {100, 0, 200, 100}},  // averages shortened
    };
    for (const auto& c : cases) {
        CTestStream s(c.kind);
        s.calc(1, constant_second(0, 0, 0));
        s.calc(2, x_second([](int i) { return i >= 96 ? 1000 : 0; }));
        ASSERT_NE(0, s.flush());
        // After the flush, slots 0 and 1 hold the averages of centres 98 and 99, the two that had
        // to wait for the following samples.
        EXPECT_EQ(c.at0, s.st()->smooth_x[0]) << c.kind;
        EXPECT_EQ(c.at1, s.st()->smooth_x[1]) << c.kind;
        EXPECT_EQ(c.x, x_of(s, c.kind, 9)) << c.kind;
        EXPECT_EQ(c.jerk, jerk_of(s, c.kind, 9)) << c.kind;
        if (c.kind == 258) {
            EXPECT_EQ((V{0, 0, 0, 0}), gyro_of(s, 9, 0));
        }
    }
}

TEST(GsnrAlgTraceTenRow, RowLines) {
    {
        // The root has to exist before the stream, which would otherwise set up a temporary root
        // of its own and leave this trace empty.
        CTraceRoot root;
        CTestStream s(20);
        s.calc(5, constant_second(4, 5, 6));
        s.calc(6, constant_second(4, 5, 6));
        s.flush();
        std::string t = root.text();
        const std::string row =
            "alg4 cr_x 4, 4, 4\r\njerk 0, 0, 0\r\njerk sd 0\r\ncr_y 5, 5, 5\r\ncr_z 6\r\nalg4 4, 5, 6\r\n";
        std::string all = "result : 5[100]\r\n";
        for (int r = 0; r < 10; ++r) all += row;
        EXPECT_NE(std::string::npos, t.find(all));
        // Comparing the last match with the text length proves that the flush lines end the trace,
        // with nothing printed after them.
        EXPECT_EQ(
            t.size() - (std::string("flush\r\nresult : 6[1]\r\n") + row).size(),
            t.rfind(std::string("flush\r\nresult : 6[1]\r\n") + row));  // the flush prints row 9 only, last
    }
    CTraceRoot root;
    CTestStream s(258);
    Second gy = constant_second(1, 2, 3);
    // Without these neighbours the first averages would mix in zeros and the first row would
    // differ from the other nine.
    st_DRV_SAMPLE n[2] = {{4, 5, 6}, {4, 5, 6}}, ny[2] = {{1, 2, 3}, {1, 2, 3}};
    s.user(5, n, ny);
    s.calc(5, constant_second(4, 5, 6), &gy);
    s.calc(6, constant_second(4, 5, 6), &gy);
    std::string row =
        "alg4 cr_x 4, 4, 4, 0\r\njerk 0, 0, 0\r\njerk sd 0\r\ncr_y 5, 5, 5, 0\r\ncr_z 6, 6, 6, 0\r\nalg4 4, "
        "5, 6\r\n"
        "gyro_alg2 cr_x 1, 1, 1, 0\r\ncr_y 2, 2, 2, 0\r\ncr_z 3, 3, 3, 0\r\n";
    std::string all = "result : 5[100]\r\n";
    for (int r = 0; r < 10; ++r) all += row;
    EXPECT_NE(std::string::npos, root.text().find(all));
}

}  // namespace
