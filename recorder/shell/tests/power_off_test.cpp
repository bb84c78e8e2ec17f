#include "power_off.h"

#include <sys/time.h>

#include "button_thread.h"
#include "dr_log.h"
#include "recorder_fixture.h"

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

}  // namespace
