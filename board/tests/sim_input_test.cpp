#include "sim_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "bsp_abi.h"
#include "sim_adc.h"
#include "sim_rtc.h"
#include "sim_wdt.h"
#include "temp_root.h"

namespace {

class SimInputTest : public ::testing::Test {
protected:
    void SetUp() override { sim_input_reset(); }
    void TearDown() override { sim_input_reset(); }
    TempRoot root;
};

// A reader gets the host's input_event records: the key event, then a sync event.
TEST_F(SimInputTest, KeyEventsAndState) {
    int fd = bsp_open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_LT(bsp_open("/dev/input/event0", O_RDWR), 0);
    sim_input_key(3, 1);
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(bsp_poll(&p, 1, 0), 1);
    struct input_event ev[4];
    ASSERT_EQ(bsp_read(fd, ev, sizeof ev), (ssize_t)(2 * sizeof ev[0]));
    EXPECT_EQ(ev[0].type, EV_KEY);
    EXPECT_EQ(ev[0].code, 3);
    EXPECT_EQ(ev[0].value, 1);
    EXPECT_EQ(ev[1].type, EV_SYN);
    unsigned char bits[2] = {0, 0};
    EXPECT_EQ(bsp_ioctl(fd, EVIOCGKEY(sizeof bits), bits), 2);
    EXPECT_EQ(bits[0], 1 << 3);
    sim_input_key(3, 0);
    bsp_ioctl(fd, EVIOCGKEY(sizeof bits), bits);
    EXPECT_EQ(bits[0], 0);
    EXPECT_EQ(bsp_ioctl(fd, EVIOCGVERSION, bits), -1);
    bsp_close(fd);
    // A closed reader is no longer fed; new readers see only new events.
    sim_input_key(4, 1);
    EXPECT_EQ(sim_input_key_state(4), 1);
}

// The simulated board holds keys through a FIFO at the device's path: the layer reads it by
// itself, so the key state follows even while nobody reads keys.
TEST_F(SimInputTest, FifoOfTheSimulatedBoardFeedsTheDevice) {
    root.mkdirs("/dev/input");
    ASSERT_EQ(mkfifo(root.host("/dev/input/event0").c_str(), 0600), 0);
    int fd = bsp_open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int w = open(root.host("/dev/input/event0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    struct input_event ev = {};
    ev.type = EV_KEY;
    ev.code = 4;
    ev.value = 1;
    ASSERT_EQ(write(w, &ev, sizeof ev), (ssize_t)sizeof ev);
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(bsp_poll(&p, 1, 5000), 1);
    struct input_event got = {};
    ASSERT_EQ(bsp_read(fd, &got, sizeof got), (ssize_t)sizeof got);
    EXPECT_EQ(got.code, 4);
    EXPECT_EQ(sim_input_key_state(4), 1);
    close(w);
    bsp_close(fd);
}

TEST(SimAdcTest, ChannelCountReadingsAndFailures) {
    TempRoot root;
    sim_adc_reset();
    int fd = bsp_open("/dev/dm365_adc", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bsp_ioctl(fd, ADC_IOCTL_CHANNELS, nullptr), 5);
    sim_adc_set(2, 2000);
    EXPECT_EQ(bsp_ioctl(fd, ADC_IOCTL_READ, (void*)(intptr_t)2), ADC_RAW_MAX);
    EXPECT_EQ(bsp_ioctl(fd, ADC_IOCTL_READ, (void*)(intptr_t)5), -1);
    sim_adc_fail_reads(1);
    EXPECT_EQ(bsp_ioctl(fd, ADC_IOCTL_READ, (void*)(intptr_t)4), -1);
    sim_adc_reset();
    EXPECT_EQ(bsp_ioctl(fd, ADC_IOCTL_READ, (void*)(intptr_t)4), 731);
    bsp_close(fd);
}

TEST(SimRtcTest, WritesMoveOnlyTheBoardsClock) {
    TempRoot root;
    sim_rtc_reset();
    int fd = bsp_open("/dev/rtc0", O_RDWR);
    ASSERT_GE(fd, 0);
    struct rtc_time r = {};
    r.tm_year = 130;
    r.tm_mon = 5;
    r.tm_mday = 1;
    ASSERT_EQ(bsp_ioctl(fd, RTC_SET_TIME, &r), 0);
    struct rtc_time back = {};
    ASSERT_EQ(bsp_ioctl(fd, RTC_RD_TIME, &back), 0);
    EXPECT_EQ(back.tm_year, 130);
    EXPECT_EQ(back.tm_mon, 5);
    r.tm_mon = 12;
    EXPECT_EQ(bsp_ioctl(fd, RTC_SET_TIME, &r), -1);
    EXPECT_EQ(sim_rtc_writes(), 1);
    EXPECT_LT(time(nullptr), 1900000000);  // the host's clock stays where it was
    bsp_close(fd);
    sim_rtc_reset();
}

// The chip keeps its time on its battery: the offset a boot set is in the root for the next one,
// and a time board-sim puts there ("rtc set") is what the next read gives.
TEST(SimRtcTest, TimeIsKeptInTheRootAcrossBoots) {
    TempRoot root;
    sim_rtc_reset();
    int fd = bsp_open("/dev/rtc0", O_RDWR);
    ASSERT_GE(fd, 0);
    struct rtc_time r = {};
    r.tm_year = 130;
    r.tm_mon = 5;
    r.tm_mday = 1;
    ASSERT_EQ(bsp_ioctl(fd, RTC_SET_TIME, &r), 0);
    const long long offset = std::stoll(root.read("/sim/rtc_offset"));
    EXPECT_NEAR((double)(time(nullptr) + offset), 1906502400.0, 5.0);  // 2030-06-01 00:00:00 UTC
    root.write("/sim/rtc_offset", std::to_string(1262304000LL + 3600 - time(nullptr)) + "\n");  // 2010-01-01 01:00
    struct rtc_time back = {};
    ASSERT_EQ(bsp_ioctl(fd, RTC_RD_TIME, &back), 0);
    EXPECT_EQ(back.tm_year, 110);
    EXPECT_EQ(back.tm_hour, 1);
    bsp_close(fd);
    sim_rtc_reset();
    EXPECT_FALSE(root.exists("/sim/rtc_offset"));
}

TEST(SimWdtTest, KeepalivesAreCounted) {
    TempRoot root;
    sim_wdt_reset();
    int fd = bsp_open("/dev/watchdog", O_RDWR);
    ASSERT_GE(fd, 0);
    int opt = WDIOS_ENABLECARD;
    EXPECT_EQ(bsp_ioctl(fd, WDIOC_SETOPTIONS, &opt), 0);
    EXPECT_EQ(bsp_ioctl(fd, WDIOC_KEEPALIVE, &opt), 0);
    EXPECT_EQ(sim_wdt_options(), WDIOS_ENABLECARD);
    EXPECT_EQ(sim_wdt_keepalives(), 1);
    bsp_close(fd);
}

}  // namespace
