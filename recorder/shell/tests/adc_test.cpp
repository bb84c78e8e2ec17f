/*
 * Checks the conversion from a raw ADC reading to millivolts and degrees, and channel reads
 * through a simulated device. The fixture resets that device around each test, so a set sample or
 * forced failure can't carry over. Bad input is checked by its log message too.
 */
#include "adc.h"

#include "dr_log.h"
#include "recorder_fixture.h"
#include "sim_adc.h"

namespace {

class AdcTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        sim_adc_reset();
    }
    void TearDown() override {
        sim_adc_reset();
        RecorderTest::TearDown();
    }
};

TEST_F(AdcTest, SensorVoltageBehindTheDivider) {
    EXPECT_EQ(Adc2SensorMv(1023), 2610);
    EXPECT_EQ(Adc2SensorMv(0), 0);
    EXPECT_EQ(Adc2SensorMv(731), 1865);  // truncated, never rounded up
}

TEST_F(AdcTest, TemperatureExamples) {
    const struct {
        int mv;
        float deg;
    } volts[] = {
        {2623, -50.0f}, {2413, -29.0f}, {2121, 0.0f},  {1866, 25.0f}, {1608, 50.0f}, {1598, 51.0f},
        {1243, 85.0f},  {1085, 100.0f}, {820, 125.0f}, {552, 150.0f},
        {2610, -48.7f},  // between 2613 (-49) and 2603 (-48)
        {2523, -39.5f},  // -40 is not in the table: 2533 (-41) to 2513 (-39) counts as one step
        {1603, 50.5f},
    };
    // The expected fractions count back from the warmer row: 2610 mV gives -48 - 7/10 = -48.7, and
    // 2523 mV gives -39 - 10/20 = -39.5.
    for (const auto& v : volts) EXPECT_NEAR(VTemp2Temp(v.mv), v.deg, 0.01f) << v.mv << " mV";
    EXPECT_NEAR(Adc2Temp(1023), -48.7f, 0.01f);

    CLogCapture log;
    EXPECT_FLOAT_EQ(Adc2Temp(0), 51.0f);  // below the table: the fallback row
    EXPECT_TRUE(log.Contains("vtemp(0), vtemp[100](1598)"));
    EXPECT_TRUE(log.Contains("lm26"));
}

TEST_F(AdcTest, ReadsTheChannelThroughTheDevice) {
    sim_adc_set(4, 731);
    CAdc temp(4, nullptr);
    int v = -1;
    ASSERT_EQ(temp.Read(v), 0);
    EXPECT_EQ(v, 731);
    // Read delivers an int, so the cast drops the fraction.
    temp.SetConvert([](int raw) { return (int)Adc2Temp(raw); });
    ASSERT_EQ(temp.Read(v), 0);
    EXPECT_EQ(v, 25);  // 1865 mV: a tenth of a degree above 25

    sim_adc_fail_reads(1);
    CLogCapture log;
    EXPECT_EQ(temp.Read(v), -1);
    EXPECT_TRUE(log.Contains("failed to read(4)"));
}

TEST_F(AdcTest, ChannelBeyondTheDevicesCount) {
    CLogCapture log;
    // Channels count from 0, so 5 is the first one out of range; construction only logs it, and
    // Read then returns -1.
    CAdc adc(5, nullptr);
    EXPECT_TRUE(log.Contains("5 is not supported channel. Max Channels(5)"));
    int v = 0;
    EXPECT_EQ(adc.Read(v), -1);
    EXPECT_TRUE(log.Contains("5 is not supported channel. mChannels(5)"));
}

}  // namespace
