// Alarm inputs (the debounce as a step at given times) and alarm outputs (LED-class devices
// with power type 1, the micro-controller with power types 2 to 4), written as a trace.
#include "alarm.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "micom.h"
#include "micom_peer_fixture.h"
#include "micom_signal.h"
#include "recorder_fixture.h"

namespace {
class AlarmTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        micom_signal_reset();
        AlarmIn_Status_PA = 0;
        GetGlobalStatus()->SetSystemInit(1);
    }
};

struct timeval at(long sec, long ms) {
    return {sec, ms * 1000};
}

TEST_F(AlarmTest, InputGoesOnAtOnceAndOffNoSoonerThanASecondLater) {
    SYS.usr_cfg.powertype = 3;
    GetGlobalSystem()->SetSensorEnable(0x01);
    st_ALARM_IN_CTX ctx = {};
    ctx.last = at(100, 0);
    // One row per 100 ms pass: the input byte the micro-controller reported, then the stored byte.
    struct Step {
        struct timeval now;
        int reported;
        int stored;
    } trace[] = {
        {at(100, 100), 0x00, 0x00}, {at(100, 250), 0x01, 0x01},  // on at once
        {at(100, 350), 0x00, 0x01}, {at(100, 950), 0x00, 0x01},  // same second: held
        {at(101, 200), 0x00, 0x01},                              // next second, before 250 ms: held
        {at(101, 250), 0x00, 0x00},                              // a full second: released
        {at(101, 300), 0x03, 0x03}, {at(101, 400), 0x02, 0x02},  // a change to another non-zero byte
        {at(101, 500), 0x00, 0x02}, {at(99, 0), 0x00, 0x00},     // the clock stepped back: released
        {at(99, 100), 0x04, 0x04},  {at(105, 0), 0x00, 0x00},    // a clock jump forward: released
    };
    std::string got, want;
    for (const Step& s : trace) {
        AlarmIn_Status = s.reported;
        alarm_input_step(&ctx, s.now);
        got += std::to_string(GetGlobalCurData()->GetAlarmIn()) + " ";
        want += std::to_string(s.stored) + " ";
    }
    EXPECT_EQ(want, got);
}

TEST_F(AlarmTest, InputFollowsPowerTypeAndEnableMask) {
    st_ALARM_IN_CTX ctx = {};
    AlarmIn_Status = 0x05;
    // power type 3 with no input enabled: nothing
    SYS.usr_cfg.powertype = 3;
    alarm_input_step(&ctx, at(10, 0));
    EXPECT_EQ(0, GetGlobalCurData()->GetAlarmIn());
    // power type 0: nothing
    SYS.usr_cfg.powertype = 0;
    GetGlobalSystem()->SetSensorEnable(0x01);
    alarm_input_step(&ctx, at(11, 0));
    EXPECT_EQ(0, GetGlobalCurData()->GetAlarmIn());
    // power type 1: the board input, inverted by the mode bit (unfed, it reads active inverted)
    SYS.usr_cfg.powertype = 1;
    GetGlobalSystem()->SetSensorMode(0x01);
    alarm_input_step(&ctx, at(12, 0));
    EXPECT_EQ(1, GetGlobalCurData()->GetAlarmIn());
    // before the system is initialised nothing is computed
    SetUp();
    GetGlobalStatus()->SetSystemInit(0);
    SYS.usr_cfg.powertype = 3;
    GetGlobalSystem()->SetSensorEnable(0x01);
    AlarmIn_Status = 1;
    alarm_input_step(&ctx, at(20, 0));
    EXPECT_EQ(0, GetGlobalCurData()->GetAlarmIn());
}

TEST_F(AlarmTest, InputLightsTheRecordingLedInRecordTypeOne) {
    SYS.usr_cfg.powertype = 2;
    GetGlobalSystem()->SetSensorEnable(0x01);
    reg()->record_type = 1;
    AlarmIn_Status = 1;
    st_ALARM_IN_CTX ctx = {};
    alarm_input_step(&ctx, at(10, 0));
    EXPECT_EQ(1, GetGlobalStatus()->GetNormalRecEventLed());
}

TEST_F(AlarmTest, OutputsThroughLedDevices) {
    SYS.usr_cfg.powertype = 1;
    m_root->mkdirs("/sys/class/leds/alarm-out1");
    m_root->mkdirs("/sys/class/leds/alarm-out2");
    AlarmOut(1, 1);
    EXPECT_EQ("default-on\n", m_root->read("/sys/class/leds/alarm-out2/trigger"));
    EXPECT_EQ(0x02, GetGlobalCurData()->GetAlarmOut());
    AlarmOut(0, 1);
    EXPECT_EQ("default-on\n", m_root->read("/sys/class/leds/alarm-out1/trigger"));
    EXPECT_EQ(0x03, GetGlobalCurData()->GetAlarmOut());
    AlarmOut(1, 0);
    EXPECT_EQ("none\n", m_root->read("/sys/class/leds/alarm-out2/trigger"));
    EXPECT_EQ(0x01, GetGlobalCurData()->GetAlarmOut());
    AlarmOutPACtrl(0, 250, 750);
    EXPECT_EQ("timer\n", m_root->read("/sys/class/leds/alarm-out1/trigger"));
    EXPECT_EQ("250\n", m_root->read("/sys/class/leds/alarm-out1/delay_on"));
    EXPECT_EQ("750\n", m_root->read("/sys/class/leds/alarm-out1/delay_off"));
    AlarmOut(9, 1);  // no such output: the byte is unchanged
    EXPECT_EQ(0x01, GetGlobalCurData()->GetAlarmOut());
}

TEST_F(AlarmTest, OutputsThroughTheMicroControllerAsATrace) {
    SYS.usr_cfg.powertype = 3;
    MicomPeer peer(*m_root);
    ASSERT_TRUE(peer.ready());
    MICOMEnv env = {0};
    ASSERT_EQ(0, StartMicomThread(&env));
    AlarmOut(0, 1);
    AlarmOut(1, 1);
    AlarmOut(0, 0);
    AlarmOut(1, 0);
    ASSERT_TRUE(peer.WaitLog("ALARM_OUT channel=2 value=0"));
    std::string trace;
    std::string log = peer.Log();
    for (size_t p = log.find("ALARM_OUT"); p != std::string::npos; p = log.find("ALARM_OUT", p + 1))
        trace += log.substr(p, log.find('\n', p) - p) + "\n";
    EXPECT_EQ(
        "ALARM_OUT channel=1 value=1\nALARM_OUT channel=2 value=1\n"
        "ALARM_OUT channel=1 value=0\nALARM_OUT channel=2 value=0\n",
        trace);
    EXPECT_EQ(0, GetGlobalCurData()->GetAlarmOut());
    GetGlobalStatus()->SetThreadQuit(1);
    StopMicomThread();
}

TEST_F(AlarmTest, ThreadEndsWithTheShutdownCounter) {
    pthread_t th;
    ASSERT_EQ(0, pthread_create(&th, nullptr, AlarmThread, nullptr));
    ASSERT_TRUE(wait_for([] { return GetGlobalStatus()->GetThreadB(4) == 1; }));
    GetGlobalStatus()->SetThreadQuit(1);
    ASSERT_TRUE(wait_for([] { return GetGlobalStatus()->GetShutdownThreadB(4) == 1; }));
    EXPECT_EQ(0u, GetGlobalStatus()->GetThreadB(4));
    GetGlobalStatus()->SetShutdown(4);
    pthread_join(th, nullptr);
    EXPECT_EQ(0u, GetGlobalStatus()->GetShutdownThreadB(4));
}
}  // namespace
