// Over-speed and continuous-driving detectors stepped with a given clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "event_fixture.h"
#include "model.h"
#include "overspeed_event.h"
#include "system_config.h"

namespace {

struct SpeedTest : ::testing::Test, EventFixture {
    RecordingSink sink;
    SpeedTest() {
        SYS.usr_cfg.speed_gps1.speed = 100;
        SYS.usr_cfg.speed_gps2.speed = 120;
        SYS.usr_cfg.speed_gps1.max_time = 1;
        SYS.usr_cfg.speed_gps2.max_time = 1;
        SYS.usr_cfg.cont_drv.ignore_speed = 3;
        SYS.usr_cfg.cont_drv.drive_max_time = 285;
        SYS.usr_cfg.cont_drv.alert_time = 30;
        SYS.usr_cfg.cont_drv.stop_max_time = 10;
    }
    static void Gps(int speed, int status = 1) {
        st_GPS g = {};
        g.byStatus = (uint8_t)status;
        g.wSpeed = (int16_t)speed;
        GetGlobalCurData()->SetGPSValue(&g);
    }
    int Count(int id) const { return (int)std::count(sink.raised.begin(), sink.raised.end(), id); }
};

// Timed family, detection 5000 ms, steps 1 s apart but 300 ms into the second.
TEST_F(SpeedTest, TimedDetectorRaisesAfterTheDetectionTime) {
    COverSpeedEvent2 det(&sink);
    EXPECT_EQ(5000, det.Speed1()->DetectionTime()) << "0 means 5000 ms";
    Gps(100);
    struct Step {
        long sec, msec;
        int raised, flag;
    } steps[] = {
        {T, 300, 0, 0},      // the speed reaches the limit: timing starts
        {T + 4, 299, 0, 0},  // 4999 ms
        {T + 5, 300, 1, 1},  // 5000 ms: raised, sound once
        {T + 6, 300, 2, 1},  // raised every second while over
        {T + 7, 300, 3, 1},
    };
    for (const Step& s : steps) {
        det.ProcessAt((int)s.sec, tv_at(s.sec, s.msec));
        EXPECT_EQ(s.raised, Count(EVENT_ID_SP_GPS1)) << s.sec - T;
        EXPECT_EQ(s.flag, GetGlobalCurData()->GetSpeedOver1()) << s.sec - T;
    }
    EXPECT_EQ(std::vector<int>{EVENT_ID_SP_GPS1}, sink.eventSounds);
    EXPECT_EQ(0, Count(EVENT_ID_SP_GPS2));
    Gps(99);  // below: flag and timing cleared
    det.ProcessAt((int)T + 8, tv_at(T + 8, 300));
    EXPECT_EQ(0, GetGlobalCurData()->GetSpeedOver1());
    Gps(130, 0);  // no fix: does not count
    det.ProcessAt((int)T + 9, tv_at(T + 9));
    det.ProcessAt((int)T + 20, tv_at(T + 20));
    EXPECT_EQ(3, Count(EVENT_ID_SP_GPS1));
    Gps(130);  // both limits: a new spell times from here
    det.ProcessAt((int)T + 21, tv_at(T + 21));
    det.ProcessAt((int)T + 26, tv_at(T + 26));
    EXPECT_EQ(4, Count(EVENT_ID_SP_GPS1));
    EXPECT_EQ(1, Count(EVENT_ID_SP_GPS2));
    EXPECT_EQ(2, GetGlobalCurData()->GetSpeedOver2());
    EXPECT_EQ(3u, sink.eventSounds.size());
}

TEST_F(SpeedTest, LimitZeroDisablesAndEngineOnGatesTheStep) {
    SYS.usr_cfg.speed_gps1.speed = 0;
    SYS.usr_cfg.dbg_dev_overspeed_det_dur_msec = 1000;
    COverSpeedEvent2 det(&sink);
    Gps(150);
    GetGlobalRegister()->drv_packet_msg = (int32_t)(T + 100);  // engine-on time
    for (long s = T; s < T + 10; ++s) det.ProcessAt((int)s, tv_at(s));
    EXPECT_TRUE(sink.raised.empty()) << "before the engine-on time no detector runs";
    for (long s = T + 100; s < T + 110; ++s) det.ProcessAt((int)s, tv_at(s));
    EXPECT_EQ(0, Count(EVENT_ID_SP_GPS1));
    EXPECT_EQ(9, Count(EVENT_ID_SP_GPS2));
}

// Counting family with a 60 s maximum: seconds over the limit add up across a slow spell.
TEST_F(SpeedTest, CountingDetectorAddsUpSecondsOverTheLimit) {
    COverSpeedEvent det(&sink);
    long s = T;
    auto run = [&](int speed, int seconds) {
        Gps(speed);
        for (int i = 0; i < seconds; ++i, ++s) det.ProcessAt((int)s, tv_at(s));
    };
    run(110, 30);
    run(50, 120);
    run(110, 29);
    EXPECT_EQ(0, Count(EVENT_ID_SP_GPS1));
    run(110, 1);  // 60th counted second
    EXPECT_EQ(1, Count(EVENT_ID_SP_GPS1));
    EXPECT_EQ(1, GetGlobalCurData()->GetSpeedOver1());
    EXPECT_EQ(1, GetGlobalStatus()->GetLedAlert(9));
    EXPECT_EQ(std::vector<int>{EVENT_ID_SP_GPS1}, sink.eventSounds);
    run(110, 1);
    EXPECT_EQ(0, GetGlobalCurData()->GetSpeedOver1()) << "the flag lasts the second of the event";
    run(110, 59);
    EXPECT_EQ(2, Count(EVENT_ID_SP_GPS1));
}

// Continuous driving with the defaults: 285 min, then every 30 min; a 10-minute stop resets.
TEST_F(SpeedTest, ContinuousDriving) {
    model_ctx_set_type(MODEL_CORVIN_S);
    std::unique_ptr<IOverSpeedEvent> det(overspeed_event_create(&sink));
    ASSERT_NE(nullptr, dynamic_cast<CTavimoEvent*>(det.get()));
    long s = T;
    auto run = [&](int speed, int seconds) {
        Gps(speed);
        for (int i = 0; i < seconds; ++i, ++s) det->ProcessAt((int)s, tv_at(s));
    };
    run(60, 100 * 60);
    run(0, 9 * 60 + 59);  // a stop just short of 10 minutes counts as driving
    run(60, 285 * 60 - 100 * 60 - (9 * 60 + 59) - 1);
    EXPECT_EQ(0, Count(EVENT_ID_CONT_DRV));
    run(60, 1);
    EXPECT_EQ(1, Count(EVENT_ID_CONT_DRV));
    EXPECT_EQ(DEVENT_CONT_DRV, GetGlobalCurData()->GetContDrvTrig());
    run(60, 30 * 60);
    EXPECT_EQ(2, Count(EVENT_ID_CONT_DRV));
    run(2, 10 * 60);  // below the ignore speed for 10 minutes: starts over
    run(60, 285 * 60 - 1);
    EXPECT_EQ(2, Count(EVENT_ID_CONT_DRV));
    run(60, 1);
    EXPECT_EQ(3, Count(EVENT_ID_CONT_DRV));
    EXPECT_EQ(3u, sink.eventSounds.size());
}

TEST_F(SpeedTest, StopMaximumZeroResetsOnEveryStoppedSecond) {
    SYS.usr_cfg.cont_drv.stop_max_time = 0;
    CTavimoContDrv cd(&sink);
    st_GPS g = {};
    g.byStatus = 1;
    g.wSpeed = 50;
    for (int i = 0; i < 10; ++i) cd.Process(&g, tv_at(T + i));
    EXPECT_EQ(10, cd.DriveCount());
    g.wSpeed = 0;
    EXPECT_EQ(1, cd.Process(&g, tv_at(T + 10)));
    EXPECT_EQ(0, cd.DriveCount());
    g.byStatus = 0;
    EXPECT_EQ(1, cd.Process(&g, tv_at(T + 11))) << "no fix: skip, counts kept";
}
}  // namespace
