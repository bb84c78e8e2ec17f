/*
 * Checks how a resolution code becomes a picture size, and how quality, code and frame rate become
 * a bitrate. Sizes depend on the channel as well as the code, and for channel 1 also on the video
 * standard kept in the global state, so those tests build a state fixture first. The bitrate goes
 * from a base table through an I-frame and a P-frame share to a target with a lower bound. Log
 * captures check the messages for unknown input and for a raised target.
 */
#include "encoder_config.h"

#include <string>

#include "dr_log.h"
#include "global_state_fixture.h"
#include "gtest/gtest.h"

namespace {

TEST(EncoderConfig, PictureSizes) {
    GlobalStateFixture fx;
    struct {
        int channel, code;
        unsigned videostd;
        int width, height;
    } cases[] = {
        {0, 0, 0, 1280, 720},  {0, 1, 0, 640, 480}, {0, 2, 0, 320, 240}, {0, 6, 0, 1920, 1088},
        {0, 6, 1, 1920, 1088},  // channel 0 ignores the video standard
        {1, 3, 0, 720, 480},   {1, 3, 1, 720, 576}, {1, 4, 0, 720, 240}, {1, 4, 1, 720, 288},
        {1, 5, 0, 352, 240},   {1, 5, 2, 352, 288}, {1, 0, 0, 0, 0},  // a code of the other channel
        {0, 3, 0, 0, 0},       {0, 7, 0, 0, 0},     {2, 0, 0, 0, 0},     {0, -1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + "/" + std::to_string(c.code) + "/" +
                     std::to_string(c.videostd));
        // The size calls take no standard argument but read it from the global state, so it must
        // be set before them. Code 3 on channel 1 has 480 lines for standard 0 and 576 for
        // standard 1.
        GetGlobalSystem()->SetVideoSTD(c.videostd);
        EXPECT_EQ(config_getWidth(c.channel, c.code), c.width);
        EXPECT_EQ(config_getHeight(c.channel, c.code), c.height);
    }
}

TEST(EncoderConfig, UnknownResolutionLogsBothLines) {
    GlobalStateFixture fx;
    GetGlobalSystem()->SetVideoSTD(1);
    CLogCapture log;
    config_getWidth(1, 0);
    config_getHeight(1, 0);
    EXPECT_TRUE(log.Contains("resolution width error. channel:1, resolution0\n")) << log.Text();
    EXPECT_TRUE(log.Contains("resolution width error. channel:1, resolution0, videostd1\n")) << log.Text();
}

TEST(EncoderConfig, BaseBitrateTable) {
    // A row is the code followed by the bitrates for quality 0, 1 and 2, hence row[q + 1].
    // Fractions are cut: 0.3 * 1048576 = 314572.8 stands as 314572.
    const int table[][4] = {
        {0, 3145728, 4194304, 5242880}, {1, 1048576, 1572864, 2097152}, {2, 314572, 419430, 524288},
        {3, 1048576, 1572864, 2097152}, {4, 614400, 819200, 1048576},   {5, 307200, 409600, 512000},
        {6, 5242880, 6291456, 7340032},
    };
    for (const auto& row : table)
        for (int q = 0; q < 3; q++) EXPECT_EQ(get_baseBitrate(q, row[0]), row[q + 1]) << row[0] << "/" << q;
    CLogCapture log;
    EXPECT_EQ(get_baseBitrate(3, 0), 0);
    EXPECT_EQ(get_baseBitrate(-1, 0), 0);
    EXPECT_EQ(get_baseBitrate(0, 7), 0);
    EXPECT_TRUE(log.Contains("quality bitrate error. quality:3, resolution0\n")) << log.Text();
    EXPECT_TRUE(log.Contains("quality bitrate error. quality:0, resolution7\n")) << log.Text();
}

TEST(EncoderConfig, TargetBitrate) {
    struct {
        int quality, code, fps;
        int rate;
        bool forced_up;
    } cases[] = {
        {0, 0, 30, 3145737, false},  // 629146 + 86779 * 29
        {2, 6, 15, 4302783, false},  // FHD at its 15 fps cap: 1468007 + 202484 * 14
        {0, 5, 1, 102400, true},     // 61441 raised
        {0, 9, 30, 102400, true},    // unknown code: base 0, I = P = 1
        {0, 5, 2, 102400, true},     // 61441 + 8475 = 69916 raised
        {0, 2, 30, 314577, false},   // 62915 + 8678 * 29
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.quality) + "/" + std::to_string(c.code) + "/" + std::to_string(c.fps));
        CLogCapture log;
        EXPECT_EQ(config_getBitrate(c.quality, c.code, c.fps), c.rate);
        EXPECT_EQ(log.Contains("Bitrate Force Up"), c.forced_up) << log.Text();
    }
}

TEST(EncoderConfig, FrameShares) {
    EXPECT_EQ(get_base_Iframe_Bitrate(3145728), 629146);
    EXPECT_EQ(get_base_Pframe_Bitrate(3145728), 86779);
    EXPECT_EQ(get_base_Iframe_Bitrate(307200), 61441);
    EXPECT_EQ(get_base_Iframe_Bitrate(0), 1);
    EXPECT_EQ(get_base_Pframe_Bitrate(0), 1);
}

TEST(EncoderConfig, ForceUpLines) {
    CLogCapture log;
    EXPECT_EQ(config_getBitrate(0, 5, 1), 102400);
    EXPECT_TRUE(log.Contains("bitrate 307200, i-frame rate 61441, p-frame rate 8475, calc rate 61441\n"))
        << log.Text();
    // The line is matched in two halves because the text inside the brackets is not part of the
    // check. The escape codes set a red background and reset it.
    EXPECT_TRUE(log.Contains("\33[41mD__config_getBitrate[")) << log.Text();
    EXPECT_TRUE(log.Contains("]: Bitrate Force Up 61441 to 102400\33[0m\n")) << log.Text();
}

}  // namespace
