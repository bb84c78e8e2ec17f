// Settings that would stop recording for good are read as values that keep it going: a frame
// rate that keeps no frame, throttle minimums that can never be undercut.
#include <gtest/gtest.h>

#include "dr_log.h"
#include "encoder_config.h"
#include "settings_fixture.h"

TEST(RateSettings, FrameRateLoadsAsARateThatKeepsFrames) {
    const struct {
        const char* value;
        int loaded;
        int kept;  // on a 30 fps camera
        bool logged;
    } rows[] = {
        {"", 10, 10, true}, {"abc", 10, 10, true}, {"0", 10, 10, true},
        {"7", 7, 5, false}, {"25", 25, 15, false}, {"30", 30, 30, false},
    };
    for (const auto& r : rows) {
        CLogCapture log;
        CSettingsRun run;
        run.Parse(MODEL_RZ6, std::string("[RECORD]\nCH0_NORMALFPS=") + r.value + "\n");
        const int loaded = run.Cfg().usr_cfg.record_channel[0].normal_fps;
        EXPECT_EQ(r.loaded, loaded) << '"' << r.value << '"';
        EXPECT_EQ(r.kept, config_keptFps(30, loaded)) << '"' << r.value << '"';
        EXPECT_EQ(r.logged, log.Contains("CH0_NORMALFPS 0 records nothing, using 10"))
            << '"' << r.value << '"';
    }
}

TEST(RateSettings, KeptRateIsTheNearestLowerRateWithFrames) {
    EXPECT_EQ(30, config_sourceFps(480));
    EXPECT_EQ(30, config_sourceFps(1080));
    EXPECT_EQ(25, config_sourceFps(288));
    EXPECT_EQ(25, config_sourceFps(576));
    const int from30[] = {0,  1,  2,  3,  4,  5,  5,  5,  5,  5,  10, 10, 10, 10, 10, 15,
                          15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 30};
    const int from25[] = {0,  1,  2,  3,  4,  5,  5,  5,  5,  5,  10, 10, 12, 12, 12, 15,
                          15, 15, 15, 15, 15, 15, 15, 15, 15, 25, 25, 25, 25, 25, 25};
    for (int t = 0; t <= 30; ++t) {
        EXPECT_EQ(from30[t], config_keptFps(30, t)) << t;
        EXPECT_EQ(from25[t], config_keptFps(25, t)) << t;
    }
}

TEST(RateSettings, ThrottleMinimumsOfZeroLoadAsOne) {
    CSettingsRun run;
    run.Parse(MODEL_RZ6, "[DBG_DEV]\nDBG_DEV_DIRTY_RECORD_MIN=0\nDBG_DEV_WRITEBACK_RECORD_MIN=0\n");
    EXPECT_EQ(1, run.Cfg().usr_cfg.dbg_dev_dirty_record_min);
    EXPECT_EQ(1, run.Cfg().usr_cfg.dbg_dev_writeback_record_min);
    CSettingsRun other;
    other.Parse(MODEL_RZ6, "[DBG_DEV]\nDBG_DEV_DIRTY_RECORD_MIN=5\n");
    EXPECT_EQ(5, other.Cfg().usr_cfg.dbg_dev_dirty_record_min);
    EXPECT_EQ(800, other.Cfg().usr_cfg.dbg_dev_writeback_record_min);
}

// "0 = no limit" pushed by a server would stop writing whenever a page is dirty: 0 loads as the
// default; any other value in range stays.
TEST(RateSettings, ThrottleLimitsOfZeroLoadAsTheDefault) {
    CSettingsRun run;
    run.Parse(MODEL_RZ6, "[DBG_DEV]\nDBG_DEV_DIRTY_LIMIT=0\nDBG_DEV_WRITEBACK_LIMIT=0\n");
    EXPECT_EQ(3000, run.Cfg().usr_cfg.dbg_dev_dirty_limit);
    EXPECT_EQ(3000, run.Cfg().usr_cfg.dbg_dev_writeback_limit);
    CSettingsRun other;
    other.Parse(MODEL_RZ6, "[DBG_DEV]\nDBG_DEV_DIRTY_LIMIT=1\nDBG_DEV_WRITEBACK_LIMIT=9000\n");
    EXPECT_EQ(1, other.Cfg().usr_cfg.dbg_dev_dirty_limit);
    EXPECT_EQ(9000, other.Cfg().usr_cfg.dbg_dev_writeback_limit);
}
