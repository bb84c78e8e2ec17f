/*
 * Drives the simulated LED devices through the bsp calls and checks what sim_led_trace() recorded.
 * One test sends requests to the LED controller, the other writes a sysfs trigger attribute. The
 * fixture clears the trace before each test, and the entry counts and indexes checked below rely
 * on that.
 */
#include "sim_led.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include "board.h"
#include "bsp_abi.h"
#include "temp_root.h"

namespace {
class SimLedTest : public ::testing::Test {
protected:
    void SetUp() override { sim_led_clear_trace(); }
    TempRoot root;
};

st_LED_REQUEST request(const char* name, int on, int off, int count) {
    st_LED_REQUEST r;
    memset(&r, 0, sizeof r);
    // The struct is already zeroed and the last byte is never copied, so a name that is too long
    // is cut but stays terminated.
    strncpy(r.name, name, sizeof r.name - 1);
    r.on = on;
    r.off = off;
    r.count = count;
    return r;
}

TEST_F(SimLedTest, ControllerRequestsAreTracedInOrder) {
    int fd = bsp_open("/dev/led_ctrl", O_RDWR);
    ASSERT_GE(fd, 0);
    st_LED_REQUEST on = request("rec", 1, 0, 0), blink = request("comm", 250, 250, -1);
    ASSERT_EQ(bsp_ioctl(fd, IOCTL_LED_CTRL_ORVA, &on), 0);
    ASSERT_EQ(bsp_ioctl(fd, IOCTL_LED_CTRL_ORVA, &blink), 0);
    EXPECT_EQ(bsp_ioctl(fd, IOCTL_LED_CTRL_HE910_STATE, nullptr), 0);
    // The new state travels in the pointer argument itself, not in memory it points to.
    ASSERT_EQ(bsp_ioctl(fd, IOCTL_LED_CTRL_HE910, (void*)(intptr_t)1), 0);
    EXPECT_EQ(bsp_ioctl(fd, IOCTL_LED_CTRL_HE910_STATE, nullptr), 1);

    // An unterminated or empty name and unknown requests are refused and not traced.
    st_LED_REQUEST bad;
    memset(&bad, 'x', sizeof bad);
    EXPECT_EQ(bsp_ioctl(fd, IOCTL_LED_CTRL_ORVA, &bad), -1);
    st_LED_REQUEST empty = request("", 1, 0, 0);
    EXPECT_EQ(bsp_ioctl(fd, IOCTL_LED_CTRL_ORVA, &empty), -1);
    EXPECT_EQ(bsp_ioctl(fd, 0x4C09, nullptr), -1);
    // Checked before bsp_close, which could change errno.
    EXPECT_EQ(errno, ENOTTY);
    bsp_close(fd);

    auto t = sim_led_trace();
    // Two LED requests, a state query, the state change and a second query; the three refused
    // requests add nothing.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].kind, SIM_LED_SET);
    EXPECT_EQ(t[0].name, "rec");
    EXPECT_EQ(t[0].on, 1);
    EXPECT_EQ(t[1].name, "comm");
    EXPECT_EQ(t[1].on, 250);
    EXPECT_EQ(t[1].off, 250);
    EXPECT_EQ(t[1].count, -1);
    EXPECT_EQ(t[2].kind, SIM_LED_HE910_STATE);
    EXPECT_EQ(t[3].kind, SIM_LED_HE910);
    EXPECT_EQ(t[3].on, 1);
    EXPECT_EQ(t[4].on, 1);
    // Equal times pass, since two requests can fall in the same microsecond.
    for (size_t i = 1; i < t.size(); i++) EXPECT_GE(t[i].time_us, t[i - 1].time_us);
}

TEST_F(SimLedTest, SysfsWritesAreTracedAndKeepTheLastValue) {
    int fd = bsp_open("/sys/class/leds/alarm-out1/trigger", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bsp_write(fd, "timer\n", 6), 6);
    ASSERT_EQ(bsp_write(fd, "none", 4), 4);
    bsp_close(fd);
    // The second write replaces the first instead of following it, although both use one
    // descriptor.
    EXPECT_EQ(root.read("/sys/class/leds/alarm-out1/trigger"), "none");
    auto t = sim_led_trace();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].kind, SIM_LED_SYSFS);
    EXPECT_EQ(t[0].name, "alarm-out1");
    EXPECT_EQ(t[0].attr, "trigger");
    // The newline counts in the write's result of 6 but is left out of the traced value.
    EXPECT_EQ(t[0].value, "timer");
    EXPECT_EQ(t[1].value, "none");
    // An LED the board does not have has no attributes.
    EXPECT_LT(bsp_open("/sys/class/leds/nosuch/trigger", O_WRONLY), 0);
}
}  // namespace
