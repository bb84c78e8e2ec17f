// The algorithm's state and interface, the per-second frame (kind 0, raw kinds, continuity,
// held head), the flush frame and clear, and the debug trace file.
#include <gtest/gtest.h>

#include <string>

#include "gsnr_test_stream.h"
#include "temp_root.h"

namespace {

// The trace file acts as its own switch: output is appended when this path already exists, and the
// algorithm does not create it. Tests that touch it hold a TempRoot while they write, look up or
// read the path.
const char* kTrace = "/mnt/mmc0/save_g_alg.txt";

// The result is seconds times the feature bytes of one second, without the 96-byte head. Kind 10
// gives 60 * 50 = 3000, although its frame is 146 bytes. Kind 0 counts its whole 127-byte record.
// Kinds without an algorithm (3, 999, -1) give 0.
TEST(GsnrAlgInit, ReturnsSecondsTimesBytesPerSecond) {
    struct {
        int kind, seconds, result;
    } cases[] = {
        {10, 60, 3000},
        {0, 60, 7620},
        {2, 60, 72000},
        {3, 60, 0},
        {1, 60, 36000},
        {11, 60, 360},
        {20, 60, 16800},
        {21, 60, 3600},
        {257, 60, 5640},
        {258, 60, 37200},
        {259, 60, 72000},
        {260, 60, 4200},
        {261, 60, 22800},
        {262, 60, 36000},
        {999, 60, 0},
        {-1, 60, 0},
        {10, 0, 0},
        {258, 100000000,
         static_cast<int>(static_cast<uint32_t>(100000000u * 620u))},  // wraps as a 32-bit product
    };
    // The last row multiplies to 62,000,000,000, which leaves 1,870,457,856 in 32 bits, so the
    // wrapped result is still positive.
    for (const auto& c : cases) {
        CTestStream s(c.kind, c.seconds);
        EXPECT_EQ(c.result, s.init_result()) << "kind " << c.kind;
        // The kind is stored even when it is not supported, so ready, not kind, tells whether the
        // state can be used.
        EXPECT_EQ(c.kind, s.st()->kind);
        // A result of 0 alone does not mean failure: kind 10 with 0 seconds returns 0 and is still
        // ready, while kind 3 with 60 seconds returns 0 and is not.
        EXPECT_EQ(c.result != 0 || c.seconds == 0 ? 1u : 0u, s.st()->ready) << "kind " << c.kind;
    }
}

// Capture has to start before the stream is built, because the constructor runs the init that
// prints the message. With ready at 0, calc stays silent for two consecutive seconds, where a
// supported feature kind would emit on the second one.
TEST(GsnrAlgInit, UnsupportedKindPrintsFailAndCalcDoesNothing) {
    TempRoot root;
    testing::internal::CaptureStdout();
    CTestStream s(3);
    EXPECT_EQ("fail : GsnrAlgInit(3)\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0u, s.st()->ready);
    EXPECT_EQ(0, s.calc(10, constant_second(1, 2, 3)));
    EXPECT_EQ(0, s.calc(11, constant_second(1, 2, 3)));
    EXPECT_EQ(0, s.flush());
    EXPECT_FALSE(root.exists(kTrace));
}

// Init must wipe a state that has been in use. Two consecutive seconds and a neighbour group first
// fill the held time, the sample history, the averages and g_before, so that leftovers of each
// would show.
TEST(GsnrAlgInit, StartsOverAndPresetsTheTwelveTrackers) {
    CTestStream s(261);
    s.calc(5, constant_second(100, 200, 300));
    s.calc(6, constant_second(100, 200, 300));
    st_DRV_SAMPLE before[2] = {{1, 2, 3}, {4, 5, 6}};
    s.user(3, before);
    GsnrAlgInit(s.st(), 60, 10);
    const st_GsnrCal& st = *s.st();
    // A last_second of 0 means that nothing is held, so the next call primes instead of emitting.
    EXPECT_EQ(0u, st.last_second);
    EXPECT_EQ(0, st.g_before[1].x);
    EXPECT_EQ(0, st.hist_x[50]);
    EXPECT_EQ(0, st.smooth_x[50]);
    // The maximum starts at the low bound and the minimum at the high bound, so the first value
    // between -2000 and 2000 replaces both. A value beyond a bound moves just one of them.
    for (int32_t v :
         {st.cr_x.max, st.cr_y.max, st.jerk.max, st.alg2_cr_x.max, st.alg2_cr_y.max, st.alg2_jerk.max})
        EXPECT_EQ(-2000, v);
    for (int32_t v :
         {st.cr_x.min, st.cr_y.min, st.jerk.min, st.alg2_cr_x.min, st.alg2_cr_y.min, st.alg2_jerk.min})
        EXPECT_EQ(2000, v);
    // The z and gyro trackers wait for their first window reset.
    for (int32_t v : {st.cr_z.max, st.cr_z.min, st.alg2_cr_z.max, st.gyro_cr_x.max, st.gyro_cr_x.min})
        EXPECT_EQ(0, v);
}

// Types 3 and 5 write the samples before the stream, 4 and 6 those after it. Types 5 and 6 also
// carry gyro samples; 3 and 4 leave the stored gyro as it was.
TEST(GsnrAlgUserData, StoresNeighbourGroupsByType) {
    CTestStream s(260);
    st_DRV_SAMPLE g[2] = {{1, -2, 3}, {4, 5, -6}};
    st_DRV_SAMPLE gy[2] = {{7, 8, 9}, {10, 11, 12}};
    s.user(5, g, gy);
    // Twelve bytes are the whole group: two samples of three 16-bit axes.
    EXPECT_EQ(0, memcmp(s.st()->g_before, g, 12));
    EXPECT_EQ(0, memcmp(s.st()->gyro_before, gy, 12));
    // The two arrays are passed in swapped roles here, so a mix-up between the before and after
    // groups, or between g and gyro, would fail the comparison.
    s.user(6, gy, g);
    EXPECT_EQ(0, memcmp(s.st()->g_after, gy, 12));
    EXPECT_EQ(0, memcmp(s.st()->gyro_after, g, 12));
    st_DRV_SAMPLE g2[2] = {{-100, -200, -300}, {400, 500, 600}};
    s.user(3, g2);  // a later group of the same kind replaces the first
    EXPECT_EQ(0, memcmp(s.st()->g_before, g2, 12));
    EXPECT_EQ(0, memcmp(s.st()->gyro_before, gy, 12));  // type 3 leaves the gyro alone
    s.user(4, g2);
    EXPECT_EQ(0, memcmp(s.st()->g_after, g2, 12));

    // Types outside 3 to 6 must not alter a single byte of the state, even though valid pointers
    // come with them.
    st_GsnrCal copy = *s.st();
    for (int type : {0, 1, 2, 7, 10, -1}) {
        s.user(type, g, gy);
        EXPECT_EQ(0, memcmp(&copy, s.st(), sizeof copy)) << "type " << type;
    }
}

// Kind 0 emits on its first call with that call's own head. The 127 bytes are 5 of id, 3 zeros, 55
// head bytes, 54 zeros, a 1 and 9 more head bytes.
TEST(GsnrAlgCalc, KindZeroBuildsTheDriveRecord) {
    CTestStream s(0);
    ASSERT_EQ(127, s.calc(0x11223344, constant_second(1, 2, 3)));
    auto h = make_head(0x11223344);
    const auto& o = s.out();
    const uint8_t id[5] = {0xAA, 0x00, 0xEF, 0xE5, 2};
    EXPECT_EQ(0, memcmp(o.data(), id, 5));
    for (int i = 5; i < 8; ++i) EXPECT_EQ(0, o[i]) << i;
    for (int i = 8; i <= 62; ++i) EXPECT_EQ(h[i], o[i]) << i;
    for (int i = 63; i <= 116; ++i) EXPECT_EQ(0, o[i]) << i;
    EXPECT_EQ(1, o[117]);
    // The tail takes head bytes 71 to 79: output 118 reads h[71] and output 126 reads h[79].
    for (int i = 118; i <= 126; ++i) EXPECT_EQ(h[i - 47], o[i]) << i;
    // 0xEE is the filler of the stream's output buffer. Finding it just past the frame shows that
    // the write stopped in time.
    EXPECT_EQ(0xEE, o[127]);
    EXPECT_EQ(0u, s.st()->last_second);  // no stream state
    // Too little room writes nothing rather than past the buffer.
    EXPECT_EQ(0, s.calc(7, constant_second(1, 2, 3), nullptr, 126));
    // The previous call left 0xAA in this byte, so the filler is put back before a call and a
    // refused call leaves it standing.
    EXPECT_EQ(0xEE, s.out()[0]);
}

// A raw frame is the 96-byte head plus 600 bytes of g samples, and 600 more of gyro for kinds 2
// and 259: 96 + 600 = 696 and 96 + 1200 = 1296.
TEST(GsnrAlgCalc, RawKindsCopyHeadAndSamples) {
    struct {
        int kind, result, length;
        bool gyro;
    } cases[] = {
        {1, 696, 600, false}, {262, 696, 600, false}, {2, 1296, 1200, true}, {259, 1296, 1200, true}};
    Second g = x_second([](int i) { return i * 7 - 300; }, -5, 9);
    Second gy = x_second([](int i) { return 1000 - i; }, 3, -3);
    for (const auto& c : cases) {
        CTestStream s(c.kind);
        ASSERT_EQ(c.result, s.calc(50, g, &gy)) << c.kind;
        auto h = make_head(50);
        const auto& o = s.out();
        EXPECT_EQ(0, memcmp(o.data(), h.data(), 80));
        // Bytes 80 to 83 of the head are overwritten with kind and length, low byte first. Kind
        // 262 becomes 6, 1 and length 1200 becomes 0xB0, 0x04. The head bytes on both sides pass
        // through unchanged.
        EXPECT_EQ(c.kind & 0xFF, o[80]);
        EXPECT_EQ(c.kind >> 8, o[81]);
        EXPECT_EQ(c.length & 0xFF, o[82]);
        EXPECT_EQ(c.length >> 8, o[83]);
        EXPECT_EQ(0, memcmp(o.data() + 84, h.data() + 84, 12));
        EXPECT_EQ(0, memcmp(o.data() + 96, g.data(), 600));
        if (c.gyro) {
            EXPECT_EQ(0, memcmp(o.data() + 696, gy.data(), 600));
        }
        EXPECT_EQ(0xEE, o[c.result]);
        // Without gyro samples the gyro part is zeros.
        ASSERT_EQ(c.result, s.calc(51, g, nullptr));
        if (c.gyro) {
            EXPECT_EQ(std::vector<uint8_t>(600, 0),
                      std::vector<uint8_t>(s.out().begin() + 696, s.out().begin() + 1296));
        }
        // The room is checked for every kind.
        EXPECT_EQ(0, s.calc(52, g, &gy, c.result - 1)) << c.kind;
        // Raw kinds ignore continuity: second 53 comes out at once although 52 was refused. Room
        // equal to the frame size is enough.
        EXPECT_EQ(c.result, s.calc(53, g, &gy, c.result)) << c.kind;
    }
    // The bytes the upload relies on for kind 1.
    CTestStream s(1);
    s.calc(1, g);
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0x58, 0x02}),
              std::vector<uint8_t>(s.out().begin() + 80, s.out().begin() + 84));
}

// Restart and continuity of a feature kind: which calls emit, and whose head they carry.
TEST(GsnrAlgCalc, ContinuityDecidesRestartAndHeldHead) {
    // One call and its expected outcome. The emitted time lags one second behind t, because a call
    // sends out the second held from the call before.
    struct Step {
        uint32_t t;
        int room;          // 0: plenty
        int result;        // 0 or 102 (kind 11)
        uint32_t emitted;  // time in the emitted head
    };
    // A call continues the stream when t equals last_second + 1 in 32-bit arithmetic and
    // last_second is not 0. After 0xFFFFFFFF the sum is 0, so time 0 continues; but then 0 is
    // held, which reads as nothing, and time 1 primes again.
    struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"first call primes, next emits it", {{100, 0, 0, 0}, {101, 0, 102, 100}, {102, 0, 102, 101}}},
        {"repeated time restarts", {{100, 0, 0, 0}, {100, 0, 0, 0}, {101, 0, 102, 100}}},
        {"gap restarts and drops the held second",
         {{100, 0, 0, 0}, {101, 0, 102, 100}, {103, 0, 0, 0}, {104, 0, 102, 103}}},
        {"step back restarts", {{100, 0, 0, 0}, {101, 0, 102, 100}, {99, 0, 0, 0}, {100, 0, 102, 99}}},
        {"time 0 leaves nothing held", {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 102, 1}}},
        {"the second after 0xFFFFFFFF is 0",
         {{0xFFFFFFFFu, 0, 0, 0}, {0, 0, 102, 0xFFFFFFFFu}, {1, 0, 0, 0}}},
        {"a call turned away for room makes the next a restart",
         {{10, 0, 0, 0}, {11, 0, 102, 10}, {12, 101, 0, 0}, {13, 0, 0, 0}, {14, 0, 102, 13}}},
        {"exactly enough room proceeds", {{10, 0, 0, 0}, {11, 102, 102, 10}}},
        {"the turned-away second may come again", {{10, 0, 0, 0}, {11, 101, 0, 0}, {11, 0, 102, 10}}},
    };
    for (const auto& c : cases) {
        CTestStream s(11);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            // Kind 11 needs 96 + 6 = 102 bytes, so the default of 2048 is ample, 102 just fits and
            // 101 is refused. A refused call leaves last_second alone: after 11 and a refused 12,
            // time 13 is a gap.
            int n = s.calc(st.t, constant_second(5, 6, 7), nullptr, st.room ? st.room : 2048);
            ASSERT_EQ(st.result, n) << c.name << ", step " << i;
            if (n) {
                EXPECT_EQ(st.emitted, s.out_time()) << c.name << ", step " << i;
                auto h = make_head(st.emitted);
                EXPECT_EQ(0, memcmp(s.out().data(), h.data(), 80)) << c.name;
                EXPECT_EQ((std::vector<uint8_t>{11, 0, 6, 0}),
                          std::vector<uint8_t>(s.out().begin() + 80, s.out().begin() + 84));
                EXPECT_EQ(0, memcmp(s.out().data() + 84, h.data() + 84, 12)) << c.name;
            }
        }
    }
}

// The room check has to come before any work on the state. Otherwise a retry of the same second
// would find a half-updated history or a moved last_second and could not continue.
TEST(GsnrAlgCalc, TurnedAwayCallChangesNothing) {
    for (int kind : {10, 11, 20, 21, 257, 258, 260, 261}) {
        CTestStream s(kind);
        Second g = x_second([](int i) { return i * 3; });
        s.calc(20, g, &g);
        st_GsnrCal before = *s.st();
        int need = 96 + gsnr_alg_kind_bytes(kind);
        EXPECT_EQ(0, s.calc(21, constant_second(9, 9, 9), &g, need - 1)) << kind;
        EXPECT_EQ(0, memcmp(&before, s.st(), sizeof before)) << kind;
        EXPECT_EQ(0xEE, s.out()[0]);
        // The same second is offered again with exactly enough room and still continues second 20,
        // which the refused call left held.
        EXPECT_EQ(need, s.calc(21, g, &g, need)) << kind;
    }
}

// These calls go straight to the interface, so that each pointer can be null in turn. The null
// gyro pointer is legal throughout, as kind 10 uses no gyro.
TEST(GsnrAlgCalc, BadArgumentsReturnZero) {
    CTestStream s(10);
    auto h = make_head(1);
    Second g = constant_second(1, 1, 1);
    uint8_t out[200];
    EXPECT_EQ(0, GsnrAlgCalc(nullptr, reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(h.data()), out, 200,
                             g.data(), nullptr));
    EXPECT_EQ(0, GsnrAlgCalc(s.st(), nullptr, out, 200, g.data(), nullptr));
    EXPECT_EQ(0, GsnrAlgCalc(s.st(), reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(h.data()), nullptr, 200,
                             g.data(), nullptr));
    EXPECT_EQ(0, GsnrAlgCalc(s.st(), reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(h.data()), out, 200,
                             nullptr, nullptr));
    EXPECT_EQ(0, GsnrAlgFlush(nullptr, out, 200));
    EXPECT_EQ(0, GsnrAlgFlush(s.st(), nullptr, 200));
    // These return nothing to compare; the check is that they come back from a null state.
    GsnrAlgUserData(nullptr, g.data(), 3);
    GsnrAlgClear(nullptr);
    GsnrAlgFree(nullptr);
}

// A flush emits the held second without waiting for its successor. A refused flush keeps that
// second, so the call with exact room still succeeds after two refusals.
TEST(GsnrAlgFlush, ChecksBeforeWriting) {
    const int kinds[] = {10, 11, 20, 21, 257, 258, 260, 261};
    for (int kind : kinds) {
        const int need = 96 + gsnr_alg_kind_bytes(kind);
        CTestStream s(kind);
        EXPECT_EQ(0, s.flush()) << "nothing held, kind " << kind;
        s.calc(30, constant_second(1, 2, 3));
        EXPECT_EQ(0, s.flush(need - 1)) << kind;
        EXPECT_EQ(0xEE, s.out()[0]);
        // The room is signed, and a negative value must be refused rather than read as a huge
        // unsigned size.
        EXPECT_EQ(0, s.flush(-1)) << kind;
        EXPECT_EQ(need, s.flush(need)) << kind;
        EXPECT_EQ(30u, s.out_time());
        EXPECT_EQ(kind & 0xFF, s.out()[80]);
        EXPECT_EQ(kind >> 8, s.out()[81]);
        // Kind 258 has 620 feature bytes, 0x026C, so the length bytes are 0x6C and 0x02.
        EXPECT_EQ((need - 96) & 0xFF, s.out()[82]);
        EXPECT_EQ((need - 96) >> 8, s.out()[83]);
        EXPECT_EQ(0xEE, s.out()[need]);
        GsnrAlgClear(s.st());
        EXPECT_EQ(0, s.flush()) << "cleared, kind " << kind;
    }
    // The raw kinds and kind 0 hold nothing.
    for (int kind : {0, 1, 2, 259, 262}) {
        CTestStream s(kind);
        s.calc(30, constant_second(1, 2, 3));
        // 4096 bytes exceed the largest frame here, 1296, so the 0 comes from having nothing to
        // flush.
        EXPECT_EQ(0, s.flush(4096)) << kind;
    }
    // A held second of time 0 cannot be flushed.
    CTestStream z(11);
    z.calc(0, constant_second(1, 2, 3));
    EXPECT_EQ(0, z.flush());
}

TEST(GsnrAlgClear, ZeroesEverything) {
    CTestStream s(258);
    Second g = x_second([](int i) { return i - 50; });
    s.calc(8, g, &g);
    s.calc(9, g, &g);
    GsnrAlgClear(s.st());
    st_GsnrCal zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, memcmp(&zero, s.st(), sizeof zero));
    // Second 10 would follow second 9, but clear has also reset ready and kind. The state must go
    // through init again before calc does any work.
    EXPECT_EQ(0, s.calc(10, g, &g));
}

TEST(GsnrAlgTrace, NeverCreatedByAnyOperation) {
    TempRoot root;
    // The directory exists, so a missing folder cannot be what keeps the file from appearing.
    root.mkdirs("/mnt/mmc0");
    testing::internal::CaptureStdout();
    for (int kind : {0, 1, 10, 11, 20, 21, 257, 258, 260, 261}) {
        CTestStream s(kind);
        st_DRV_SAMPLE n[2] = {{1, 2, 3}, {4, 5, 6}};
        s.user(5, n, n);
        s.user(3, n);
        // Time 1 primes the feature kinds, and times 2 and 3 emit, so the emitting path runs
        // without a trace file as well.
        for (uint32_t t = 1; t < 4; ++t) s.calc(t, constant_second(1, 2, 3));
        s.flush();
    }
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_FALSE(root.exists(kTrace));
}

// Builds the text that one second adds to the trace, one line per sample, such as "7[0] 10, -20,
// 30" with a carriage return and line feed.
std::string sample_lines(uint32_t t, int16_t x, int16_t y, int16_t z) {
    std::string s;
    char line[80];
    for (int m = 0; m < 100; ++m) {
        snprintf(line, sizeof line, "%d[%d] %d, %d, %d\r\n", static_cast<int>(t), m, x, y, z);
        s += line;
    }
    return s;
}

TEST(GsnrAlgTrace, AppendsLinesWhenTheFileExists) {
    TempRoot root;
    root.write(kTrace, "old\n");
    testing::internal::CaptureStdout();
    {
        CTestStream s(11);
        st_DRV_SAMPLE n[2] = {{1, -2, 3}, {4, 5, 6}};
        s.user(3, n);
        s.calc(7, constant_second(10, -20, 30));
        // This call logs its own 100 samples before it emits second 7, so in the file the lines of
        // second 8 come ahead of the result of second 7.
        s.calc(8, constant_second(10, -20, 30));
        s.flush();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("\nDRV_EXTRA_GSNR_RAW_2_PRE \ngsnr : [0] 1,-2,3 [1] 4,5,6 \n", out);
    // The kind is written in hex, b for 11. The neighbour text has no line end in the file, so the
    // first sample line follows directly after "4,5,6 ". On stdout the same group gets an extra
    // "gsnr :" label and a newline.
    std::string want = "old\nDRV_EXTRA_GSNR_1HZ_ALG0[b]\r\n\nDRV_EXTRA_GSNR_RAW_2_PRE [0] 1,-2,3 [1] 4,5,6 ";
    want += sample_lines(7, 10, -20, 30);
    want += sample_lines(8, 10, -20, 30);
    want += "result : 7[100]\r\n10, -20, 30\r\n";
    // The bracket reads 1 for the flushed second, against 100 for the second that a following call
    // completed.
    want += "result : 8[1]\r\n10, -20, 30\r\n";
    EXPECT_EQ(want, root.read(kTrace));
}

TEST(GsnrAlgTrace, InitAndGyroNeighbourLines) {
    TempRoot root;
    // An empty file is enough to turn the trace on; its existence counts, not its content.
    root.write(kTrace, "");
    testing::internal::CaptureStdout();
    CTestStream s(10);
    CTestStream u(4242);
    st_DRV_SAMPLE g[2] = {{1, 2, 3}, {4, 5, 6}};
    st_DRV_SAMPLE gy[2] = {{-7, 8, 9}, {10, 11, 12}};
    s.user(6, g, gy);
    std::string out = testing::internal::GetCapturedStdout();
    // A successful init prints nothing on stdout, so the text starts with the failure of the
    // second stream.
    EXPECT_EQ(
        "fail : GsnrAlgInit(4242)\n\nDRV_EXTRA_GSNR_GYRO_RAW_2_POST \ngsnr : [0] 1,2,3 [1] 4,5,6 \n\ngyro : "
        "[0] -7,8,9 [1] 10,11,12 \n",
        out);
    // The file shows the refused kind in hex: 4242 is 0x1092. Both streams append to the same
    // file, in call order.
    EXPECT_EQ(
        "DRV_EXTRA_GSNR_1HZ[a]\r\nNot Supported drv extra type[1092]\r\n"
        "\nDRV_EXTRA_GSNR_GYRO_RAW_2_POST \ngsnr : [0] 1,2,3 [1] 4,5,6 \n\ngyro : [0] -7,8,9 [1] 10,11,12 \n",
        root.read(kTrace));
}

// The return value is the length passed in. The bytes checked equal their own index, up to 255,
// the largest that fits in one byte.
TEST(FillDumy, WritesTheByteIndex) {
    uint8_t b[300];
    EXPECT_EQ(300, fill_dumy(b, 300));
    EXPECT_EQ(0, b[0]);
    EXPECT_EQ(255, b[255]);
    EXPECT_EQ(44, b[300 - 256]);
}

}  // namespace
