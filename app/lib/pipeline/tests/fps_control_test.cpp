// Frame numbering and the keep tables of the frame-rate control.
#include "fps_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dr_log.h"
#include "temp_root.h"

namespace {

// Frame numbers kept in one whole second of `frames` captures (after the dropped first second).
std::vector<int> kept_in_second(int source, int target, int frames = 30) {
    CFpsControl fps;
    fps.ResetFPSInfo(source, target);
    kv_video_frame_info info{};
    timeval first{1000, 0};
    fps.UpdateFPSInfo(info, first);  // the first second is only a start mark
    std::vector<int> kept;
    for (int i = 0; i < frames; ++i) {
        timeval t{1001, i * (1000000 / frames)};
        if (fps.UpdateFPSInfo(info, t) == 0) kept.push_back(info.frame_no);
    }
    return kept;
}

std::vector<int> every(int step, int first, int last) {
    std::vector<int> v;
    for (int i = first; i <= last; i += step) v.push_back(i);
    return v;
}

}  // namespace

// The keep tables for both source rates, row by row: what each supported target keeps.
TEST(FpsControl, KeepTableForBothSources) {
    TempRoot root;
    struct Row {
        int target;
        std::vector<int> from30;
        std::vector<int> from25;
    };
    const std::vector<Row> table = {
        {1, {0}, {0}},
        {2, {0, 15}, {0, 12}},
        {3, {0, 10, 20}, {0, 8, 16}},
        {4, {0, 7, 15, 22}, {0, 6, 12, 18}},
        {5, {0, 6, 12, 18, 24}, {0, 5, 10, 15, 20}},
        {10, every(3, 0, 27), {0, 2, 5, 7, 10, 12, 15, 17, 20, 22}},
        {15, every(2, 0, 28), {0, 2, 4, 5, 7, 9, 10, 12, 14, 15, 17, 19, 20, 22, 24}},
    };
    for (const Row& r : table) {
        EXPECT_EQ(kept_in_second(30, r.target, 30), r.from30) << "source 30 target " << r.target;
        EXPECT_EQ(kept_in_second(25, r.target, 25), r.from25) << "source 25 target " << r.target;
    }
    // Rows that exist for one source only.
    EXPECT_EQ(kept_in_second(30, 30, 30), every(1, 0, 29));
    EXPECT_EQ(kept_in_second(25, 25, 25), every(1, 0, 24));
    EXPECT_EQ(kept_in_second(25, 12, 25), every(2, 0, 24));  // 13 frames, not 12
}

// A target without a row takes the nearest lower one with frames, with one log line, so a
// valid setting never records nothing; 0 stays 0.
TEST(FpsControl, UnsupportedTargetUsesNearestLowerRate) {
    TempRoot root;
    struct Case {
        int source, target, used;
    };
    const Case cases[] = {{30, 25, 15}, {30, 12, 10}, {30, 6, 5}, {30, 20, 15}, {30, 31, 30}, {30, 40, 30},
                          {25, 30, 25}, {25, 14, 12}, {25, 9, 5}, {30, 0, 0},   {30, 15, 15}, {25, 12, 12}};
    for (const Case& c : cases) {
        CLogCapture log;
        CFpsControl fps;
        fps.ResetFPSInfo(c.source, c.target);
        EXPECT_EQ(fps.TargetFps(), c.used) << c.source << "/" << c.target;
        EXPECT_EQ(log.Contains("has no keep row"), c.used != c.target) << c.source << "/" << c.target;
    }
    EXPECT_EQ(kept_in_second(30, 25, 30), every(2, 0, 28));
    EXPECT_TRUE(kept_in_second(30, 0, 30).empty());
}

TEST(FpsControl, NumberingAcrossSeconds) {
    TempRoot root;
    CFpsControl fps;
    fps.ResetFPSInfo(30, 30);
    kv_video_frame_info info{};
    info.frame_no = -7;
    // Every frame of the first second is dropped, not counted, and leaves info untouched.
    for (int i = 0; i < 5; ++i) {
        timeval t{500, i * 33000};
        EXPECT_EQ(fps.UpdateFPSInfo(info, t), -1);
    }
    EXPECT_EQ(info.frame_no, -7);

    timeval t{501, 250};
    ASSERT_EQ(fps.UpdateFPSInfo(info, t), 0);
    EXPECT_EQ(info.sec, 501u);
    EXPECT_EQ(info.usec, 250u);
    EXPECT_EQ(info.frame_no, 0);
    EXPECT_EQ(info.total, 0);

    // A 31st frame in one second is dropped even at the full rate, but counted.
    for (int i = 1; i < 30; ++i) {
        timeval u{501, 1000 + i};
        ASSERT_EQ(fps.UpdateFPSInfo(info, u), 0);
    }
    timeval extra{501, 999999};
    EXPECT_EQ(fps.UpdateFPSInfo(info, extra), -1);

    // Numbering restarts with each new second, also after a skipped one.
    timeval later{503, 0};
    ASSERT_EQ(fps.UpdateFPSInfo(info, later), 0);
    EXPECT_EQ(info.frame_no, 0);
    EXPECT_EQ(info.total, 31);

    // A reset starts over: the next second is a start mark again.
    fps.ResetFPSInfo(30, 5);
    timeval again{503, 500};
    EXPECT_EQ(fps.UpdateFPSInfo(info, again), -1);
    timeval next{504, 0};
    ASSERT_EQ(fps.UpdateFPSInfo(info, next), 0);
    EXPECT_EQ(info.total, 0);
}
