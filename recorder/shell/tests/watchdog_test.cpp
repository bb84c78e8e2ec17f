#include "watchdog.h"

#include <linux/watchdog.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>

#include <atomic>

#include "board.h"
#include "dr_log.h"
#include "recorder_fixture.h"
#include "signals.h"
#include "sim_wdt.h"

namespace {

time_t g_wd_mono = 0;
time_t wd_fake_mono() {
    return g_wd_mono;
}

class WatchdogTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        g_wd_mono = 9000;
        wdt_set_clock_for_test(wd_fake_mono);
    }
    // The board's watchdog device (simulated): options and keepalives are counted.
    void OpenHardwareWatchdog() {
        sim_wdt_reset();
        ASSERT_GE(hw_wdt_open(), 0);
    }
    void TearDown() override {
        wdt_set_clock_for_test(nullptr);
        hw_wdt_close();
        RecorderTest::TearDown();
    }
    const time_t t0 = 1700000000;
};

TEST_F(WatchdogTest, NamesAndBadIds) {
    EXPECT_STREQ(get_thread_name(THREAD_ID_MAIN), "MAIN");
    EXPECT_STREQ(get_thread_name(THREAD_ID_VANTILE_CONTROL), "VANTILE_CONTROL");
    EXPECT_STREQ(get_data_wdt_name(DATA_WDT_AUDIO0), "audio0");
    CLogCapture log;
    EXPECT_STREQ(get_thread_name(31), "unknown");
    EXPECT_STREQ(get_data_wdt_name(-1), "unknown");
    EXPECT_TRUE(log.Contains("error! wrong id : 31"));
    thread_wdt_update(40);
    EXPECT_TRUE(log.Contains("THREAD WTD update error, id 40"));
    EXPECT_EQ(data_wdt_update(5), 0);
    EXPECT_TRUE(log.Contains("DATA WTD update error, id 5"));
}

TEST_F(WatchdogTest, RegisterTwiceKeepsTheEntry) {
    CLogCapture log;
    thread_wdt_register(THREAD_ID_GPS, 1);
    EXPECT_TRUE(log.Contains("THREAD WDT register : id 18, name GPS"));
    thread_wdt_update(THREAD_ID_GPS);
    thread_wdt_register(THREAD_ID_GPS, 1);
    EXPECT_TRUE(log.Contains("THREAD WDT register : already register on, id 18"));
    EXPECT_EQ(thread_wdt_entry(THREAD_ID_GPS)->update_count, 2u);
    thread_wdt_register(THREAD_ID_GPS, 0);
    EXPECT_EQ(thread_wdt_entry(THREAD_ID_GPS)->registered, 0u);
    // The data table follows the same rules with its own word; lines name the public operation.
    data_wdt_register(DATA_WDT_AUDIO0, 1);
    data_wdt_register(DATA_WDT_AUDIO0, 1);
    data_wdt_register(9, 1);
    EXPECT_TRUE(log.Contains("D__data_wdt_register["));
    EXPECT_TRUE(log.Contains("DATA WDT register : id 4, name audio0"));
    EXPECT_TRUE(log.Contains("DATA WDT register : already register on, id 4"));
    EXPECT_TRUE(log.Contains("DATA WDT register error, id 9"));
    EXPECT_TRUE(log.Contains("D__thread_wdt_register["));
}

// A thread still for 60 s trips the sixth 10-second check; the mask holds every thread that
// has been still for 30 s or more, not the ones still for less.
TEST_F(WatchdogTest, HangTripsAtSixtySecondsWithThirtySecondMask) {
    thread_wdt_register(THREAD_ID_GPS, 1);
    thread_wdt_register(THREAD_ID_LED, 1);
    thread_wdt_register(THREAD_ID_TIMER, 1);
    thread_wdt_check_update_count(1, t0);  // registration counts as one update
    CLogCapture log;
    unsigned mask = 0;
    for (int check = 1; check <= 6; check++) {
        thread_wdt_update(THREAD_ID_TIMER);                // alive throughout
        if (check <= 3) thread_wdt_update(THREAD_ID_LED);  // still from the fourth check on
        mask = thread_wdt_check_update_count(check * 10, t0 + check * 10);
        if (check < 6) {
            EXPECT_EQ(mask, 0u) << "check " << check;
        }
    }
    EXPECT_EQ(mask, (1u << THREAD_ID_GPS) | (1u << THREAD_ID_LED));
    EXPECT_EQ(thread_wdt_entry(THREAD_ID_GPS)->hang_sec, 60u);
    EXPECT_EQ(thread_wdt_entry(THREAD_ID_LED)->hang_sec, 30u);
    EXPECT_EQ(thread_wdt_entry(THREAD_ID_TIMER)->hang_sec, 0u);
    EXPECT_TRUE(log.Contains("GPS thread is hang 60 sec."));
    EXPECT_TRUE(log.Contains("LED thread is hang 30 sec."));
}

TEST_F(WatchdogTest, MainIsWatchedOnlyInTheWritePhase) {
    thread_wdt_register(THREAD_ID_MAIN, 1);
    reg()->boot_status = 1;
    for (int check = 1; check <= 10; check++) EXPECT_EQ(thread_wdt_check_update_count(check * 10, t0), 0u);
    EXPECT_EQ(thread_wdt_entry(THREAD_ID_MAIN)->hang_sec, 0u);
    reg()->boot_status = 2;
    thread_wdt_check_update_count(1, t0);  // registration counts as one update
    unsigned mask = 0;
    for (int check = 1; check <= 6; check++) mask = thread_wdt_check_update_count(check * 10, t0);
    EXPECT_EQ(mask, 1u << THREAD_ID_MAIN);
}

TEST_F(WatchdogTest, IdleLinesAfterFiveStillChecksWithoutHardwareWatchdog) {
    thread_wdt_register(THREAD_ID_GPS, 1);
    hw_wdt_set_keepalive_time(t0 - 50);  // no effect while the device is closed
    thread_wdt_check_idle_count(t0);     // registration counts as one update
    CLogCapture log;
    for (int s = 1; s <= 4; s++) EXPECT_EQ(thread_wdt_check_idle_count(t0 + s), 0u);
    EXPECT_FALSE(log.Contains("[IDLE]"));
    EXPECT_EQ(thread_wdt_check_idle_count(t0 + 5), 0u);
    EXPECT_TRUE(log.Contains("[IDLE]"));
    EXPECT_TRUE(log.Contains("GPS[1] "));
    EXPECT_FALSE(log.Contains("CPU WDT HANG"));
    EXPECT_EQ(reg()->sys_status, 0);
    // An update resets the idle count.
    thread_wdt_update(THREAD_ID_GPS);
    thread_wdt_check_idle_count(t0 + 6);
    EXPECT_EQ(thread_wdt_entry(THREAD_ID_GPS)->idle_count, 0u);
}

// Keepalive lag cases with the hardware watchdog open (lag on the monotonic clock): 5 s nothing,
// 7 s logs, 10 s requests a reboot, 150 s is ignored either way; a wall-clock step of 10 to 99 s
// with the keepalive on time is no lag at all.
TEST_F(WatchdogTest, CpuLagCases) {
    OpenHardwareWatchdog();
    struct Case {
        long lag;
        bool logs;
        bool reboot;
        long wall_step = 0;
    } cases[] = {{5, false, false},     {-5, false, false},     {7, true, false},
                 {-7, true, false},     {10, true, true},       {-10, true, true},
                 {150, false, false},   {-150, false, false},   {0, false, false, 10},
                 {0, false, false, -50}, {0, false, false, 99}};
    for (const Case& c : cases) {
        reg()->sys_status = 0;
        reg()->terminate_reason = 3;
        thread_wdt_ctx_clear();
        thread_wdt_register(THREAD_ID_GPS, 1);
        hw_wdt_set_keepalive_time(0);
        thread_wdt_check_idle_count(t0);  // takes the registration's update
        g_wd_mono = 9001;
        hw_wdt_set_keepalive_time(g_wd_mono + c.lag);
        CLogCapture log;
        unsigned mask = thread_wdt_check_idle_count(t0 + 1 + c.wall_step);
        char line[64];
        snprintf(line, sizeof line, "CPU WDT HANG SEC(%ld)", labs(c.lag));
        EXPECT_EQ(log.Contains(line), c.logs) << "lag " << c.lag;
        EXPECT_EQ(mask != 0, c.reboot) << "lag " << c.lag;
        if (c.reboot) {
            EXPECT_EQ(mask, 1u << THREAD_ID_GPS);
            EXPECT_EQ(reg()->sys_status, SYS_STATUS_TERMINATE);
            EXPECT_EQ(reg()->terminate_reason, 0);
            EXPECT_TRUE(log.Contains("[CPU WDT Reset Hang] thread idle(0x40000)! system reboot...."));
        } else {
            EXPECT_EQ(reg()->sys_status, 0) << "lag " << c.lag;
        }
    }
}

// A lag trip while a TERM's stop is under way leaves the user break as it is: no reboot, no
// watchdog shutdown record.
TEST_F(WatchdogTest, LagTripAfterATermKeepsTheUserBreak) {
    OpenHardwareWatchdog();
    thread_wdt_register(THREAD_ID_GPS, 1);
    thread_wdt_check_idle_count(t0);
    signal_term(SIGTERM);
    ASSERT_EQ(reg()->terminate_reason, 3);
    g_wd_mono = 9001;
    hw_wdt_set_keepalive_time(g_wd_mono + 10);
    CLogCapture log;
    EXPECT_EQ(thread_wdt_check_idle_count(t0 + 1), 0u);
    EXPECT_TRUE(log.Contains("CPU WDT HANG SEC(10)"));
    EXPECT_FALSE(log.Contains("system reboot"));
    EXPECT_TRUE(log.Contains("CPU WDT reboot refused: a stop is under way (terminate_reason 3)"));
    EXPECT_EQ(reg()->terminate_reason, 3);
    EXPECT_TRUE(reg()->sys_status & SYS_STATUS_TERMINATE);
    signal_log_pending();
}

TEST_F(WatchdogTest, HardwareWatchdogOpenKickClose) {
    EXPECT_FALSE(hw_wdt_is_open());
    EXPECT_EQ(hw_wdt_kick(), -1);
    OpenHardwareWatchdog();
    EXPECT_TRUE(hw_wdt_is_open());
    EXPECT_EQ(sim_wdt_keepalives(), 1);  // the first keepalive at open
    EXPECT_EQ(sim_wdt_options(), WDIOS_ENABLECARD);
    EXPECT_EQ(hw_wdt_kick(), 0);
    EXPECT_EQ(sim_wdt_keepalives(), 2);
    hw_wdt_close();
    EXPECT_FALSE(hw_wdt_is_open());
}

// Each data check counts two seconds: the line from 4 s, the trip at 20 s with the streams
// still for 10 s or more in the mask.
TEST_F(WatchdogTest, DataWatchdogInTwoSecondUnits) {
    data_wdt_register(DATA_WDT_VIDEO0, 1);
    data_wdt_register(DATA_WDT_VIDEO1, 1);
    data_wdt_register(DATA_WDT_AUDIO0, 1);
    EXPECT_EQ(get_data_wdt_ref_video_channel(), 0x3u);
    EXPECT_EQ(get_data_wdt_ref_audio_channel(), 1);
    data_wdt_check_update_count();  // registration counts as one update
    CLogCapture log;
    unsigned mask = 0;
    for (int call = 1; call <= 10; call++) {
        data_wdt_update(DATA_WDT_VIDEO0);                 // flowing
        if (call <= 5) data_wdt_update(DATA_WDT_AUDIO0);  // stops after 10 s
        mask = data_wdt_check_update_count();
        if (call == 1) {
            EXPECT_FALSE(log.Contains("video1 data is hang"));
        }
        if (call < 10) {
            EXPECT_EQ(mask, 0u) << "call " << call;
        }
    }
    EXPECT_TRUE(log.Contains("video1 data is hang 4 sec."));
    EXPECT_EQ(data_wdt_entry(DATA_WDT_VIDEO1)->hang_sec, 20u);
    EXPECT_EQ(data_wdt_entry(DATA_WDT_AUDIO0)->hang_sec, 10u);
    EXPECT_EQ(mask, (1u << DATA_WDT_VIDEO1) | (1u << DATA_WDT_AUDIO0));
}

}  // namespace
