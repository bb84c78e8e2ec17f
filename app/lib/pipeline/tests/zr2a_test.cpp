// The 2A algorithm's worked numbers, driven with hand-made statistics buffers.
#include "zr2a.h"

#include <gtest/gtest.h>

#include <vector>

#include "dr_log.h"
#include "temp_root.h"

namespace {

constexpr int kRows = 32, kCols = 16, kPix = 60;

// A statistics buffer: per window the red, green and blue sums (as the engine gives them, two
// greens) and the unsaturated-pixel count after each group of eight windows.
class Stats {
public:
    Stats() : m_buf(zr2A_statsSize(kRows, kCols), 0) {}
    void window(int i, int r, int g, int b, int unsat = kPix) {
        uint8_t* w = &m_buf[(i / 8) * 144 + (i % 8) * 16];
        put(w + 0, 2 * g);
        put(w + 2, 2 * r);
        put(w + 4, 2 * b);
        put(w + 6, 2 * g);
        put(&m_buf[(i / 8) * 144 + 128 + (i % 8) * 2], unsat);
    }
    void all(int r, int g, int b, int unsat = kPix) {
        for (int i = 0; i < kRows * kCols; ++i) window(i, r, g, b, unsat);
    }
    // Gray giving a measured brightness of `level` (sums are over kPix pixels).
    void gray(int level) { all(level * kPix, level * kPix, level * kPix); }
    const void* data() const { return m_buf.data(); }

private:
    static void put(uint8_t* p, int v) {
        p[0] = (uint8_t)v;
        p[1] = (uint8_t)(v >> 8);
    }
    std::vector<uint8_t> m_buf;
};

class Zr2a : public ::testing::Test {
protected:
    void SetUp() override {
        zr2A_programLoad();
        ASSERT_EQ(zr2A_initAlg(kRows, kCols, kPix, 8), 0);
    }
    AEWB_AewbStatus run(const Stats& s) {
        AEWB_AewbStatus out{};
        EXPECT_EQ(zr2A_runAlg(s.data(), &out, 3), 0);
        return out;
    }
    TempRoot m_root;
};

}  // namespace

TEST(Zr2aInit, RefusesSmallGridsAndFewPixels) {
    TempRoot root;
    struct Case {
        int rows, cols;
        unsigned pix;
        int result;
    };
    const Case cases[] = {{3, 16, 60, -1}, {32, 3, 60, -1}, {32, 16, 9, -1}, {4, 4, 10, 0}, {32, 16, 70, 0}};
    for (const Case& c : cases) {
        CLogCapture log;
        EXPECT_EQ(zr2A_initAlg(c.rows, c.cols, c.pix, 8), c.result);
        EXPECT_EQ(log.Contains("2A initial param Error"), c.result != 0);
    }
}

// The first run reports everything as changed, starts the exposure at index 483 (108 lines)
// and loads the colour matrices.
TEST_F(Zr2a, FirstRun) {
    Stats s;
    s.gray(49);
    AEWB_AewbStatus out = run(s);
    EXPECT_EQ(out.ex, 108u + 300u * 65536u);
    EXPECT_EQ(out.sGain, 128u);
    EXPECT_EQ(out.iGain, 512u);
    EXPECT_EQ(out.gR, 169u * 4);
    EXPECT_EQ(out.gGr, 128u * 4);
    EXPECT_EQ(out.gB, 192u * 4);
    EXPECT_EQ(out.brig, 1u);  // target 0 and value 0: still one step on the first frame
    EXPECT_EQ(out.cont, 16u);
    EXPECT_EQ(out.nf1, 0u);  // low gain: the noise filters go off
    EXPECT_EQ(out.nf2, 0u);
    const uint32_t want = ZR2A_UP_SENSOR | ZR2A_UP_WB | ZR2A_UP_MATRIX | ZR2A_UP_EDGE | ZR2A_UP_BRIGHTNESS |
                          ZR2A_UP_NF1 | ZR2A_UP_NF2;
    EXPECT_EQ(out.up, want);
    EXPECT_EQ(Zuro_sharpness_parm[13], 128);
    EXPECT_EQ(Zuro_sharpness_parm[3], 48);
    // Colour class 2 moves the matrix set from the identity to set 3.
    const int32_t set3m2[9] = {284, 22, -50, -12, 284, -16, -29, -3, 288};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Zuro_rgb_rgb2[i], set3m2[i]) << i;
    EXPECT_EQ(Zuro_rgb_rgb1[0], 389);

    // Nothing changed: nothing flagged but the brightness step toward 0.
    out = run(s);
    EXPECT_EQ(out.up, (uint32_t)ZR2A_UP_BRIGHTNESS);
    EXPECT_EQ(out.brig, 0u);
    out = run(s);
    EXPECT_EQ(out.up, 0u);
}

TEST_F(Zr2a, ExposureSteps) {
    Stats s;
    s.gray(49);
    run(s);  // start mark at index 483
    // Brightness 94 against the target 102: an error of 8 changes nothing.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(s).ex & 0xFFFF, 108u);
    // An error of 10 moves the accumulator by 20/40: index 484 after two runs, 109 lines.
    s.gray(48);
    EXPECT_EQ(run(s).ex & 0xFFFF, 108u);
    AEWB_AewbStatus out = run(s);
    EXPECT_EQ(out.ex & 0xFFFF, 109u);
    EXPECT_TRUE(out.up & ZR2A_UP_SENSOR);
    EXPECT_EQ(interpolate_clamped(483, 476, 490, 12868, 14979), 13923);
    EXPECT_EQ(interpolate_clamped(5, 3, 3, 1, 2), 0);
    EXPECT_EQ(interpolate_clamped(5, 0, 10, 7, 7), 7);
    EXPECT_EQ(interpolate_clamped(-20, 0, 10, 0, 100), 0);
}

// A dark scene drives the index to the end of the gain range: with G = 270 it stops at 1031,
// gain part 269, step 240, analog code 960, AGC 99.
TEST_F(Zr2a, DarkSceneReachesTheGainLimit) {
    Stats dark;
    dark.gray(0);
    AEWB_AewbStatus out{};
    for (int i = 0; i < 120; ++i) out = run(dark);
    EXPECT_EQ(zr2A_getAgc(), 99);
    // Digital gain: the table's entry 28, 4112 + 514 x 12.
    EXPECT_EQ(out.sGain, 960u + 10280u * 65536u);
    EXPECT_EQ(out.ex & 0xFFFF, 1124u);  // the line limit of sensor mode 8, minus one
    EXPECT_EQ(out.nf1, 1u);
    EXPECT_EQ(out.nf2, 1u);
    EXPECT_EQ(BrightnessErr, 102);
    EXPECT_EQ(out.brig, 30u);  // high gain: the brightness offset climbs to min(error, 30)

    // 50 Hz anti-flicker shrinks the range to 180: the controller restarts at its gain part
    // within the new range and the exposure keeps to (3 x 1125 - 3) / 5 lines.
    zr2A_FlickerLess(50, 1);
    out = run(dark);
    EXPECT_EQ(out.ex & 0xFFFF, 674u);
    out = run(dark);
    EXPECT_EQ(zr2A_getAgc(), 179 * 100 / 180);
}

// White balance: ten plausible estimates fill the history; candidate red 250 reports 243 with
// blue 151; the target jumps there at once (both differences above 30) and the gains step
// toward it, a fifth of the difference at a time with a rest of 6 frames.
TEST_F(Zr2a, WhiteBalanceConvergesInSteps) {
    Stats s;
    s.all(1280, 2500, 2133);          // rR 250, bR 150
    s.window(500, 2560, 5000, 4266);  // the brightest green, outside the candidate windows
    std::vector<int> red, blue;
    AEWB_AewbStatus out{};
    for (int i = 0; i < 25; ++i) {
        out = run(s);
        red.push_back((int)out.gR / 4);
        blue.push_back((int)out.gB / 4);
        if (i == 0) {
            EXPECT_EQ(out.up >> 16, 224u);  // candidate windows 256 to 479
        }
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(red[i], 169) << i;
    EXPECT_EQ(red[10], 183);
    EXPECT_EQ(blue[10], 184);
    for (int i = 11; i < 17; ++i) EXPECT_EQ(red[i], 183) << i;
    EXPECT_EQ(red[17], 195);
    EXPECT_EQ(blue[17], 178);
    EXPECT_EQ(red[24], 204);
    for (int i = 0; i < 300; ++i) out = run(s);
    EXPECT_EQ(out.gR, 243u * 4);
    EXPECT_EQ(out.gB, 151u * 4);
    EXPECT_EQ(Zuro_rgb_rgb1[0], 256);  // colour class 4: identity matrices
}

// Implausible estimates (rR 100) and too few candidates leave the history and the gains alone.
TEST_F(Zr2a, RejectedEstimatesChangeNothing) {
    Stats s;
    s.all(3200, 2500, 2133);  // rR 100
    s.window(500, 2560, 5000, 4266);
    AEWB_AewbStatus out{};
    for (int i = 0; i < 40; ++i) out = run(s);
    EXPECT_EQ(out.gR, 169u * 4);
    EXPECT_EQ(out.gB, 192u * 4);

    Stats few;
    few.all(10, 10, 10);
    for (int i = 256; i < 265; ++i) few.window(i, 1280, 2500, 2133);  // 9 candidates
    few.window(500, 2560, 5000, 4266);
    for (int i = 0; i < 40; ++i) out = run(few);
    EXPECT_EQ(out.up >> 16, 9u);
    EXPECT_EQ(out.gR, 169u * 4);
}

TEST_F(Zr2a, SettersCheckTheirRanges) {
    CLogCapture log;
    EXPECT_EQ(zr2A_setColor(11, 0), -1);
    EXPECT_EQ(zr2A_setColor(0, -1), -1);
    EXPECT_TRUE(log.Contains(" Bad argument for color adjustment.."));
    EXPECT_EQ(zr2A_setColor(10, 1), 0);
    EXPECT_EQ(Zuro_2a_param[ZR2A_WB_OFFSET_R], 62);
    EXPECT_EQ(Zuro_2a_param[ZR2A_WB_OFFSET_B], 8);
    EXPECT_EQ(zr2A_setContrast(11), -1);
    EXPECT_EQ(zr2A_setContrast(6), 0);
    EXPECT_EQ(Zuro_2a_param[ZR2A_CONTRAST], 18);
    EXPECT_EQ(zr2A_setMatrix(5), -1);
    EXPECT_TRUE(log.Contains(" Bad param for set RGB2RGB Matrix.."));
    EXPECT_EQ(zr2A_setMatrix(1), 0);
    EXPECT_EQ(Zuro_rgb_rgb1[0], 507);
    EXPECT_EQ(Zuro_rgb_rgb2[4], 247);
    EXPECT_EQ(Zuro_2a_param[ZR2A_UPDATE] & (ZR2A_UP_WB_OFFSET | ZR2A_UP_CONTRAST | ZR2A_UP_MATRIX),
              ZR2A_UP_WB_OFFSET | ZR2A_UP_CONTRAST | ZR2A_UP_MATRIX);
    EXPECT_EQ(Zuro_2a_param[ZR2A_CHANGED], 1);
    zr2A_FlickerLess(60, 4);
    EXPECT_EQ(Flicker60, 2);
    EXPECT_EQ(HD1080, 0);
}
