#include "power_off.h"

#include <sys/time.h>

#include "button_thread.h"
#include "dr_log.h"
#include "recorder_fixture.h"
#include "sim_input.h"

namespace {

class PowerOffTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        power_off_time_clear();
    }
    void TearDown() override {
        power_off_time_clear();
        RecorderTest::TearDown();
    }
    // One change of the DC power signal as the key thread reads it (pressed: DC is down).
    void Dc(bool down) {
        struct timeval now = {0, 0};
        m_keys.OnKeyChanged(KEY_CODE_POWER, down ? 1 : 0, now);
    }
    CButtonThread m_keys;
};

// A DC dip that recovers before the power-loss decision is not the origin of a later shutdown:
// the terminate start becomes the origin, so the network program and the threads get their
// whole limits instead of being killed or skipped at once.
TEST_F(PowerOffTest, RecoveredDcDipIsNotTheOriginOfALaterShutdown) {
    Dc(true);
    EXPECT_EQ(GetGlobalStatus()->GetDC_PowerLoss(), 1u);
    Dc(false);
    EXPECT_EQ(GetGlobalStatus()->GetDC_PowerLoss(), 0u);
    CLogCapture log;
    check_power_off_time(POWER_OFF_TERMINATE_START);
    EXPECT_FALSE(log.Contains("DC.off ~ terminate start")) << log.Text();
}

// DC still down at the terminate start: the DC-off stays the origin. A dip that comes and goes
// during the shutdown keeps an origin, or the shutdown's limits would never be reached.
TEST_F(PowerOffTest, DcOffStaysTheOriginWhileDownOrOnceTheShutdownBegan) {
    Dc(true);
    {
        CLogCapture log;
        check_power_off_time(POWER_OFF_TERMINATE_START);
        EXPECT_TRUE(log.Contains("DC.off ~ terminate start")) << log.Text();
    }
    power_off_time_clear();
    check_power_off_time(POWER_OFF_TERMINATE_START);  // a shutdown without a DC drop
    Dc(false);
    Dc(true);
    Dc(false);
    CLogCapture log;
    check_power_off_time(POWER_OFF_TERMINATE_START);
    EXPECT_TRUE(log.Contains("DC.off ~ terminate start")) << log.Text();
}

struct timeval at_ms(long ms) {
    struct timeval t;
    t.tv_sec = 1700000000 + ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    return t;
}

// The milestones of one power-off on a virtual clock: DC off at 0, decision 1.2 s later, remount
// end at 2.5 s, unmount from 2.9 s (plus 0.25 s) to 3.4 s, exit at 3.55 s.
TEST_F(PowerOffTest, MilestonesOnAVirtualClock) {
    CLogCapture log;
    check_power_off_time_at(POWER_OFF_DC_OFF, at_ms(0), 12);
    check_power_off_time_at(POWER_OFF_TERMINATE_START, at_ms(1200), 13);
    EXPECT_EQ(check_power_off_time_at(POWER_OFF_QUERY, at_ms(2000), 13), 2000);
    check_power_off_time_at(POWER_OFF_REMOUNT_END, at_ms(2500), 14);
    check_power_off_time_at(POWER_OFF_UNMOUNT_START, at_ms(2900), 14);
    check_power_off_time_at(POWER_OFF_UNMOUNT_END, at_ms(3400), 15);
    EXPECT_EQ(check_power_off_time_at(POWER_OFF_CURRENT, at_ms(3500), 15), 3500);
    check_power_off_time_at(POWER_OFF_EXIT, at_ms(3550), 15);
    EXPECT_EQ(check_power_off_time_at(9, at_ms(3600), 15), 0);
    const char* lines[] = {
        "[   12][POWER OFF duration] DC.off detect",
        "[   13][POWER OFF duration] DC.off ~ terminate start 1.200 sec",
        "[   14][POWER OFF duration] DC.off ~ remount end 2.500 sec",
        "[   14][POWER OFF duration]\t\t\t terminate ~ remount end 1.300 sec",
        "[   14][POWER OFF duration] DC.off ~ un-mount-start 2.900 sec",
        "[   14][POWER OFF duration]\t\t\t remount end ~ umount start 0.400 sec",
        "[   15][POWER OFF duration] DC.off ~ un-mount complete 3.400 sec",
        "[   15][POWER OFF duration]\t\t\t un-mount duration 0.500 sec",
        "[   15][POWER OFF duration]\t\t\t remount end ~ un-mount end 0.900 sec (umount time : 3.400 sec)",
        "[   15][POWER OFF duration] DC.off ~ current duration 3.500 sec",
        "[   15][POWER OFF duration]\t\t\t un-mount end ~ app EXIT duration 0.150 sec",
        "[   15][POWER OFF info] total 3.550 sec, T1 1.200 sec, T2 1.300 sec, T3 0.900 sec, T4 0.150 sec",
        "[POWER_OFF_info] T1+T2+T3 3.400 sec, total 3.550 sec",
    };
    for (const char* l : lines) EXPECT_TRUE(log.Contains(l)) << l << "\n" << log.Text();
}

// Without a DC drop the terminate start is the origin; a difference of 2 s and -300 ms borrows.
TEST_F(PowerOffTest, ShutdownWithoutDcDropAndMillisecondBorrow) {
    CLogCapture log;
    check_power_off_time_at(POWER_OFF_TERMINATE_START, at_ms(700), 1);
    EXPECT_FALSE(log.Contains("terminate start"));
    EXPECT_EQ(check_power_off_time_at(POWER_OFF_QUERY, at_ms(2400), 1), 1700);
    check_power_off_time_at(POWER_OFF_REMOUNT_END, at_ms(2400), 1);
    EXPECT_TRUE(log.Contains("terminate ~ remount end 1.700 sec")) << log.Text();
}

// The DC-in signal is key 4 of the input device's key state.
TEST_F(PowerOffTest, DcInSignalReadsTheKeyState) {
    sim_input_reset();
    EXPECT_EQ(check_SystemPowerDown(), 0);
    sim_input_key(KEY_CODE_POWER, 1);
    EXPECT_EQ(check_SystemPowerDown(), 1);
    sim_input_key(KEY_CODE_RECORD, 1);
    sim_input_key(KEY_CODE_POWER, 0);
    EXPECT_EQ(check_SystemPowerDown(), 0);
    sim_input_reset();
}

}  // namespace
