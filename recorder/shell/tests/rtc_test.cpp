/*
 * Tests the clock code against a simulated RTC: zone strings built from minute offsets, the
 * calendar check, writing and reading the time, and the fallback for an implausible date. The
 * tests share two pieces of process-wide state, the simulated clock and the TZ variable. The
 * fixture resets the clock around each test and puts TZ back afterwards, so a zone set by one test
 * does not reach the next.
 */
#include "rtc.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "dr_log.h"
#include "process_sem.h"
#include "recorder_fixture.h"
#include "setting_ini.h"
#include "sim_rtc.h"
#include "state_services.h"

namespace {

class RtcTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        process_sem_init();
        sim_rtc_reset();
        rtc_set_retry_pause_ms(0);
        // Copied into a string because a later setenv may invalidate the pointer from getenv. The
        // flag keeps an unset TZ apart from an empty one.
        const char* tz = getenv("TZ");
        m_had_tz = tz != nullptr;
        if (tz) m_tz = tz;
    }
    void TearDown() override {
        sim_rtc_reset();
        rtc_set_retry_pause_ms(200);
        if (m_had_tz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        // localtime_r need not reread TZ itself, so the restored zone is applied here.
        tzset();
        RecorderTest::TearDown();
    }
    // Takes calendar numbers and stores them in the RTC's form without checking them, so
    // impossible dates can be built too: 2012-12-31 becomes tm_year 112, tm_mon 11.
    static struct rtc_time Raw(int year, int mon, int mday, int hour, int min, int sec) {
        struct rtc_time r;
        memset(&r, 0, sizeof r);
        r.tm_year = year - 1900;
        r.tm_mon = mon - 1;
        r.tm_mday = mday;
        r.tm_hour = hour;
        r.tm_min = min;
        r.tm_sec = sec;
        return r;
    }
    bool m_had_tz = false;
    std::string m_tz;
};

// The zone each accepted TIME_OFFSET gives must put local time exactly `offset` minutes east of
// UTC, including the zones that are not whole hours (-570 is "LTC9:30", not "LTC9:-30").
TEST_F(RtcTest, EveryAcceptedOffsetGivesItsOwnLocalTime) {
    int accepted = 0;
    const time_t t = 1700000000;
    for (int offset = -720; offset <= 840; offset++) {
        if (CPavonSettingIni::OnCheckTimezoneOffset(offset) != 0) continue;
        accepted++;
        ASSERT_EQ(kv_setup_timezone(offset, nullptr), 0);
        struct tm local;
        localtime_r(&t, &local);
        // POSIX zone texts count west as positive, tm_gmtoff counts east: "LTC-9:00" is offset 540
        // and must give 32400 seconds.
        EXPECT_EQ(local.tm_gmtoff, offset * 60L) << "offset " << offset << " TZ=" << getenv("TZ");
        EXPECT_EQ(local.tm_isdst, 0) << offset;
    }
    // Pins the number of accepted offsets; without it, a check that refused them all would let the
    // loop pass untested.
    EXPECT_EQ(accepted, 39);
}

TEST_F(RtcTest, ZoneTexts) {
    // Month, week, weekday, hour: {3, 2, 0, 2} becomes "M3.2.0/2", the second Sunday of March at
    // 02:00.
    const int start[4] = {3, 2, 0, 2}, end[4] = {11, 1, 0, 2};
    const struct {
        int offset;
        int dst;
        const char* text;
    } cases[] = {
        {540, 0, "LTC-9:00"},
        {540, 1, "LTC-9:00DST,M3.2.0/2,M11.1.0/2"},
        {-570, 0, "LTC9:30"},
        {-210, 0, "LTC3:30"},
        {345, 0, "LTC-5:45"},
        {0, 0, "LTC0:00"},
        {-720, 0, "LTC12:00"},
    };
    for (const auto& c : cases) {
        char text[96];
        timezone_text(c.offset, c.dst, start, end, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.offset;
    }
    DST_Data dst;
    memset(&dst, 0, sizeof dst);
    dst.enable = 1;
    // Same rule as the arrays above but in another order: hour first, week third, month last.
    dst.start = {2, 0, 2, 0, 3};
    dst.end = {2, 0, 1, 0, 11};
    CLogCapture log;
    ASSERT_EQ(kv_setup_timezone(540, &dst), 0);
    EXPECT_STREQ(getenv("TZ"), "LTC-9:00DST,M3.2.0/2,M11.1.0/2");
    EXPECT_TRUE(log.Contains("getenv(TZ=LTC-9:00DST,M3.2.0/2,M11.1.0/2)"));
    // In July daylight saving adds the hour.
    const time_t july = 1720000000;
    struct tm local;
    localtime_r(&july, &local);
    EXPECT_EQ(local.tm_gmtoff, 600 * 60L);
}

TEST_F(RtcTest, CalendarValidity) {
    // Covers the century leap rule (2400 yes, 2100 no), the lower limit at 2013-01-01, and the
    // first value past several ranges, such as second 60.
    const struct {
        int y, m, d, hh, mm, ss;
        bool valid;
    } cases[] = {
        {2016, 2, 29, 0, 0, 0, true},   {2400, 2, 29, 0, 0, 0, true},  {2100, 2, 29, 0, 0, 0, false},
        {2015, 2, 29, 0, 0, 0, false}, {2000, 2, 29, 0, 0, 0, false},  // 2000 is before 2013
         {2012, 12, 31, 23, 59, 59, false}, {2013, 1, 1, 0, 0, 0, true},
        {2020, 4, 31, 0, 0, 0, false},  {2020, 4, 30, 23, 59, 59, true}, {2020, 13, 1, 0, 0, 0, false},
        {2020, 1, 0, 0, 0, 0, false},   {2020, 1, 1, 24, 0, 0, false}, {2020, 1, 1, 0, 60, 0, false},
        {2020, 1, 1, 0, 0, 60, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtc_time_is_valid(c.y - 1900, c.m - 1, c.d, c.hh, c.mm, c.ss), c.valid)
            << c.y << "-" << c.m << "-" << c.d << " " << c.hh << ":" << c.mm << ":" << c.ss;
}

TEST_F(RtcTest, WriteThenReadBack) {
    const time_t t = 1700000123;  // 2023-11-14 22:15:23 UTC
    ASSERT_EQ(kelmar_settime(t), 0);
    EXPECT_EQ(sim_rtc_writes(), 1);
    struct rtc_time r = sim_rtc_read();
    EXPECT_EQ(r.tm_year, 123);
    EXPECT_EQ(r.tm_mon, 10);
    EXPECT_EQ(r.tm_mday, 14);
    EXPECT_EQ(r.tm_hour, 22);
    time_t back = kelmar_gettime();
    // The clock runs on from the write: at most a second or two later.
    EXPECT_GE(back, t);
    EXPECT_LE(back, t + 2);
}

TEST_F(RtcTest, NonsenseIsReplacedByTheDefaultTime) {
    // Only the year is out of range here. The default must be returned as a success and also
    // written to the clock, hence the single write.
    sim_rtc_set_raw(Raw(2012, 12, 31, 10, 0, 0));
    CLogCapture log;
    time_t t = 0;
    ASSERT_EQ(rtc_read_valid(&t), 0);
    EXPECT_EQ(t, 1357128000);  // 2013-01-02 12:00:00 UTC
    EXPECT_TRUE(log.Contains("RTC is not correct!. now set default rtc time. UTC 2013.1.2.12:00:00"));
    EXPECT_EQ(sim_rtc_writes(), 1);
    EXPECT_EQ(sim_rtc_read().tm_year, 113);
}

TEST_F(RtcTest, ReadFailuresAreCountedAndReported) {
    // Acts as a switch, not a count: all three tries below fail, and so does the later
    // kelmar_gettime.
    sim_rtc_fail_reads(1);
    CLogCapture log;
    time_t t = 5;
    EXPECT_EQ(rtc_read_valid(&t), -2);
    EXPECT_EQ(t, 5);
    // Counted before kelmar_gettime runs, since its own failed reads could add more of these
    // lines. It turns the -2 into a time of 0.
    EXPECT_EQ(count_of(log.Text(), "failed to ioctl(RTC_RD_TIME)"), 3);
    EXPECT_EQ(kelmar_gettime(), 0);
    EXPECT_TRUE(log.Contains("ret_val(-2)"));
}

// The settings layer's clock hook reaches the clock once start-up installed the writer: a valid
// time.ini then sets it (GPS uses the same hook).
TEST_F(RtcTest, ClockHookWritesTheClock) {
    st_STATE_SERVICES s;
    memset(&s, 0, sizeof s);
    s.rtc_settime = kelmar_settime;
    state_set_services(&s);
    EXPECT_EQ(state_rtc_ready(), 1);
    EXPECT_EQ(state_rtc_settime(1600000000), 0);
    EXPECT_EQ(sim_rtc_read().tm_year, 120);
    // Removes the hook so that it does not stay installed for later tests in the same process.
    state_set_services(nullptr);
}

}  // namespace
