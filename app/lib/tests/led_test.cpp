#include "led.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "sim_led.h"
#include "temp_root.h"

namespace {
class LedTest : public ::testing::Test {
protected:
    void SetUp() override { sim_led_clear_trace(); }
    TempRoot root;
};

TEST_F(LedTest, RequestsReachTheControllerAsSent) {
    CLed led;
    ASSERT_TRUE(led.IsOpen());
    EXPECT_EQ(led.SetLED("rec", 1, 0, 0), 0);
    EXPECT_EQ(led.SetLED("rec", 0, 0, 0), 0);
    EXPECT_EQ(led.SetLED("comm", 500, 500, -1), 0);
    auto t = sim_led_trace();
    ASSERT_EQ(t.size(), 3u);
    const int expected[3][3] = {{1, 0, 0}, {0, 0, 0}, {500, 500, -1}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(t[i].kind, SIM_LED_SET);
        EXPECT_EQ(t[i].name, i < 2 ? "rec" : "comm");
        EXPECT_EQ(t[i].on, expected[i][0]);
        EXPECT_EQ(t[i].off, expected[i][1]);
        EXPECT_EQ(t[i].count, expected[i][2]);
    }
}

TEST_F(LedTest, NamesOf128CharactersOrMoreAreRefused) {
    CLed led;
    std::string longest(127, 'n');
    EXPECT_EQ(led.SetLED(longest.c_str(), 1, 0, 0), 0);
    EXPECT_EQ(led.SetLED(std::string(128, 'n').c_str(), 1, 0, 0), -1);
    EXPECT_EQ(led.SetLED(std::string(4000, 'n').c_str(), 1, 0, 0), -1);
    EXPECT_EQ(led.SetLED(nullptr, 1, 0, 0), -1);
    auto t = sim_led_trace();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].name, longest);

    CLogCapture log;
    EXPECT_LT(led.SetLED("", 1, 0, 0), 0);  // the driver refuses it
    EXPECT_TRUE(log.Contains("failed to IOCTL_LED_CTRL_ORVA...ret(-1)\n")) << log.Text();
}

TEST_F(LedTest, ModulePowerLine) {
    CLed led;
    EXPECT_EQ(led.HE910PowerMonitor(), 0);
    EXPECT_EQ(led.SetHE910(1), 0);
    EXPECT_EQ(led.HE910PowerMonitor(), 1);
    EXPECT_EQ(led.SetHE910(0), 0);
    EXPECT_EQ(led.HE910PowerMonitor(), 0);
    auto t = sim_led_trace();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[1].kind, SIM_LED_HE910);
    EXPECT_EQ(t[1].on, 1);
    EXPECT_EQ(t[3].on, 0);
}

TEST_F(LedTest, ClosedDeviceAnswersEveryRequestWithMinusOne) {
    { CLed warm; }  // the simulated devices are registered by now
    bsp_unregister_device("/dev/led_ctrl");
    {
        CLogCapture log;
        CLed led;
        EXPECT_FALSE(led.IsOpen());
        EXPECT_TRUE(log.Contains("failed to open(/dev/led_ctrl)\n")) << log.Text();
        log.Clear();
        EXPECT_EQ(led.SetLED("rec", 1, 0, 0), -1);
        EXPECT_EQ(led.SetHE910(1), -1);
        EXPECT_EQ(led.HE910PowerMonitor(), -1);
        size_t lines = 0;
        std::string text = log.Text();
        for (size_t at = 0; (at = text.find("/dev/led_ctrl is not opened\n", at)) != std::string::npos; at++)
            lines++;
        EXPECT_EQ(lines, 3u);
    }
    sim_led_register();
    EXPECT_TRUE(sim_led_trace().empty());
}

TEST_F(LedTest, AFailedPowerQueryIsNotReadAsPowerOn) {
    { CLed warm; }  // the simulated devices are registered by now
    class CRefusing : public CBspDevice {
    public:
        CRefusing() { m_fd = dup(STDERR_FILENO); }
        int Ioctl(unsigned long, void*) override {
            errno = EIO;
            return -1;
        }
    };
    bsp_register_device("/dev/led_ctrl", [](const char*, int) { return std::make_unique<CRefusing>(); });
    {
        CLogCapture log;
        CLed led;
        ASSERT_TRUE(led.IsOpen());
        EXPECT_EQ(led.HE910PowerMonitor(), -1);
        EXPECT_TRUE(log.Contains("failed to IOCTL_LED_CTRL_HE910_STATE...ret(-1)\n")) << log.Text();
        EXPECT_LT(led.SetHE910(1), 0);
    }
    sim_led_register();
}

TEST_F(LedTest, TriggerIsWrittenIntoTheLedClassAttribute) {
    CLed led;
    EXPECT_EQ(led.InitTrig("comm", "none"), 0);
    EXPECT_EQ(root.read("/sys/class/leds/comm/trigger"), "none\n");
    ASSERT_EQ(sim_led_trace().size(), 1u);

    // Names that would leave the LED folder or carry more than one word never reach a file.
    const char* bad_leds[] = {"", "..", ".", "../comm", "comm/../rec", "co mm", "comm\n"};
    for (const char* name : bad_leds) EXPECT_EQ(led.InitTrig(name, "none"), -1) << name;
    EXPECT_EQ(led.InitTrig("comm", "none; reboot"), -1);
    EXPECT_EQ(led.InitTrig("comm", nullptr), -1);
    EXPECT_EQ(led.InitTrig("nosuch", "none"), -1);  // the board has no such LED
    EXPECT_EQ(sim_led_trace().size(), 1u);
}
}  // namespace
