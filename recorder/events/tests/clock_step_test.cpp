// Durations measured across a time set (GPS or server time, a time file): the timed over-speed
// detector and the temperature confirmation count on the steady clock, so a step of the time of
// day neither stretches nor cuts them.
#include <gtest/gtest.h>

#include "event_fixture.h"
#include "model.h"
#include "sys_log.h"
#include "system_config.h"
#include "sim_adc.h"
#include "temperature.h"
#include "version_print.h"

namespace {
constexpr long M = 5000;  // the steady clock at the start, seconds

timeval at_ms(long base_sec, long ms) {
    return timeval{base_sec + ms / 1000, (suseconds_t)(ms % 1000) * 1000};
}

// The time of day `ms` after the start, set by `step` seconds 1.5 s after the start.
timeval wall(long ms, long step) {
    return at_ms(T + (ms >= 1500 ? step : 0), ms);
}

TEST(ClockStep, TimedOverSpeedRaisesAfterItsDetectionTime) {
    for (long step : {-3600L, 0L, 3600L}) {
        SCOPED_TRACE(step);
        EventFixture fx;
        model_ctx_set_type(MODEL_RZ6);
        SYS.usr_cfg.speed_gps1.speed = 100;
        SYS.usr_cfg.dbg_dev_overspeed_det_dur_msec = 2000;
        st_GPS g = {};
        g.byStatus = 1;
        g.wSpeed = 110;
        GetGlobalCurData()->SetGPSValue(&g);
        RecordingSink sink;
        CEventThread th(&sink);
        ASSERT_EQ(0, th.LoopStart(T - 1));
        long raised_ms = -1;
        for (long ms = 0; ms <= 4000 && raised_ms < 0; ms += 200) {
            th.Pass(wall(ms, step), at_ms(M, ms));
            if (!sink.eventSounds.empty()) raised_ms = ms;
        }
        EXPECT_GE(raised_ms, 2000) << "cut short";
        EXPECT_LE(raised_ms, 3000) << "stretched (or never)";
        // stamped with the time of day
        EXPECT_GE(th.Status().GetLastTrigTime(EVENT_ID_SP_GPS1), T + step);
        th.LoopEnd();
    }
}

TEST(ClockStep, TemperatureConfirmationTakesItsDuration) {
    for (long step : {-3600L, 0L, 3600L}) {
        SCOPED_TRACE(step);
        EventFixture fx;
        sys_log_sem_init();
        model_ctx_set_type(MODEL_RZ6);
        User_Config& u = SYS.usr_cfg;
        u.temp_pw_ctrl_enable = 1;
        u.temp_ctrl_1 = 74, u.temp_ctrl_2 = 69, u.temp_ctrl_3 = 88, u.temp_ctrl_4 = 74, u.temp_ctrl_5 = 69;
        u.temp_pw_ctrl_interval = 1, u.temp_pw_ctrl_duration = 2;
        u.dbg_dev_temp_key_enable = 1;  // the board reads 0 (failed ADC) plus this offset
        st_Temp_State_Handle h;
        ASSERT_EQ(0, temperature_init(&h));
        sim_adc_fail_reads(1);
        dbg_set_temp_pw_control_temp_change(75 - dbg_get_temp_pw_control_temp_change());
        long off_ms = -1;
        for (long ms = 0; ms <= 6000 && off_ms < 0; ms += 500) {
            temperature_read_at(&h, wall(ms, step), at_ms(M, ms));
            if (GetGlobalSystem()->GetTemperatue_3g_off() == 1) off_ms = ms;
        }
        EXPECT_GE(off_ms, 2000) << "cut short";
        EXPECT_LE(off_ms, 2500) << "stretched (or never)";
        sim_adc_fail_reads(0);
        dbg_set_temp_pw_control_temp_change(-dbg_get_temp_pw_control_temp_change());
        temperature_close(&h);
    }
}
}  // namespace
