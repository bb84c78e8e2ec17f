/*
 * Checks how a time.ini on a card sets the clock: process_ini_timeset finds the file, and the
 * tests watch what reaches the clock writer, the time log, the file itself and sys_status. Three
 * fakes handed in through state_set_services take the place of clock, log and file removal; they
 * record or fail according to globals that SetUp resets before each test. The last test feeds the
 * video decoder status through a file in the same root.
 */
#include "manual_time.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "config_source_fixture.h"
#include "dr_log.h"

namespace {

// The simulated clock and log records of one test.
std::vector<time_t> g_rtc_writes;
// Countdown of failing clock writes: 2 makes two calls return -5 and lets the third succeed.
int g_rtc_failures = 0;
std::vector<std::pair<int64_t, int64_t>> g_time_records;
bool g_card_read_only = false;

int FakeRtcSet(time_t t) {
    if (g_rtc_failures > 0) {
        --g_rtc_failures;
        return -5;
    }
    g_rtc_writes.push_back(t);
    return 0;
}
void FakeTimeRecord(int64_t after, int64_t set) {
    g_time_records.emplace_back(after, set);
}
// On a read-only card file_unlink is not reached, so the file stays in place as it would on the
// device.
int FakeRemove(const char* path) {
    return g_card_read_only ? -1 : file_unlink(path);
}

class ManualTimeTest : public ConfigRootTest {
protected:
    void SetUp() override {
        ConfigRootTest::SetUp();
        // With UTC0 the local time in the file equals UTC, so the expected time_t constants hold
        // on any build machine; tzset makes the C library take up the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        g_rtc_writes.clear();
        g_time_records.clear();
        g_rtc_failures = 0;
        g_card_read_only = false;
        st_STATE_SERVICES services = {};
        services.rtc_settime = FakeRtcSet;
        services.log_time_set = FakeTimeRecord;
        services.remove_file = FakeRemove;
        state_set_services(&services);
        // No pause between clock retries, or the failing-clock test would really wait. TearDown
        // puts 200 back because the setting outlives the fixture.
        manual_time_set_retry_pause_ms(0);
        Cards(1, 0);
    }
    void TearDown() override {
        manual_time_set_retry_pause_ms(200);
        ConfigRootTest::TearDown();
    }
    int SysStatus() { return GetGlobalRegister()->sys_status.load(); }
};

TEST_F(ManualTimeTest, NoFileLogsNoneOnly) {
    CLogCapture logs;
    process_ini_timeset();
    EXPECT_TRUE(logs.Contains("MANUAL TIME UPDATE Check..     [None]"));
    EXPECT_FALSE(logs.Contains("[Detect]"));
    EXPECT_EQ(SysStatus(), 0);
}

TEST_F(ManualTimeTest, DefaultValueChangesNothing) {
    // The explicit default, a missing key and a missing section end the same way: the file stays
    // and the clock is not written.
    for (const char* content :
         {"[SET]\r\nLOCALTIME=2013.01.01;12:00:00\r\n", "[SET]\r\n", "[OTHER]\r\nX=1\r\n"}) {
        m_root.write("/mnt/mmc0/config/time.ini", content);
        CLogCapture logs;
        process_ini_timeset();
        EXPECT_TRUE(logs.Contains("system time isn't updated to default value.")) << content;
        EXPECT_TRUE(logs.Contains("MANUAL TIME UPDATE Do      [FAIL]")) << content;
        EXPECT_TRUE(m_root.exists("/mnt/mmc0/config/time.ini"));
        EXPECT_TRUE(g_rtc_writes.empty());
        EXPECT_EQ(SysStatus(), 0);
    }
}

TEST_F(ManualTimeTest, ValidTimeSetsClockAndRequestsRestart) {
    m_root.write("/mnt/mmc0/config/time.ini", "[SET]\r\nLOCALTIME=2024.05.06;07:08:09\r\n");
    // A nonzero start value, so that the 0 expected below proves the call cleared it.
    GetGlobalRegister()->terminate_reason = 3;
    CLogCapture logs;
    process_ini_timeset();
    const time_t want = 1714979289;  // 2024-05-06 07:08:09 UTC
    ASSERT_EQ(g_rtc_writes.size(), 1u);
    EXPECT_EQ(g_rtc_writes[0], want);
    ASSERT_EQ(g_time_records.size(), 1u);
    EXPECT_EQ(g_time_records[0].second, (int64_t)want);
    EXPECT_FALSE(m_root.exists("/mnt/mmc0/config/time.ini"));
    EXPECT_EQ(SysStatus(), 16);
    EXPECT_EQ(GetGlobalRegister()->terminate_reason.load(), 0);
    // 19 is the length of the text: 10 characters of date, the semicolon and 8 of time.
    EXPECT_TRUE(logs.Contains("time.ini 2024.05.06;07:08:09(19)"));
    EXPECT_TRUE(logs.Contains("MANUAL TIME UPDATE Do      [OK]"));
}

TEST_F(ManualTimeTest, GarbledTimeIsUsedUpWithoutTouchingTheClock) {
    m_root.write("/mnt/mmc0/config/time.ini", "[SET]\r\nLOCALTIME=tomorrow noon\r\n");
    CLogCapture logs;
    process_ini_timeset();
    EXPECT_TRUE(g_rtc_writes.empty());
    EXPECT_TRUE(g_time_records.empty());
    EXPECT_FALSE(m_root.exists("/mnt/mmc0/config/time.ini"));  // no retry at every start
    EXPECT_NE(SysStatus(), 16);
    EXPECT_TRUE(logs.Contains("MANUAL TIME UPDATE Do      [FAIL]"));
}

TEST_F(ManualTimeTest, OnlyFirstCardInPriorityOrderIsUsed) {
    // Puts mmc1 ahead of mmc0, so the 2021 file is used (1609459200 is 2021-01-01 00:00:00 UTC)
    // and the 2020 one is left alone.
    Cards(2, 1, 0);
    m_root.write("/mnt/mmc0/config/time.ini", "[SET]\r\nLOCALTIME=2020.01.01;00:00:00\r\n");
    m_root.write("/mnt/mmc1/config/time.ini", "[SET]\r\nLOCALTIME=2021.01.01;00:00:00\r\n");
    process_ini_timeset();
    ASSERT_EQ(g_rtc_writes.size(), 1u);
    EXPECT_EQ(g_rtc_writes[0], (time_t)1609459200);
    EXPECT_FALSE(m_root.exists("/mnt/mmc1/config/time.ini"));
    EXPECT_TRUE(m_root.exists("/mnt/mmc0/config/time.ini"));
}

TEST_F(ManualTimeTest, ReadOnlyCardDoesNotLoop) {
    // The file cannot be removed, so the clock must not be written: otherwise each start would
    // find the same file, set the old time and ask for a restart again.
    g_card_read_only = true;
    m_root.write("/mnt/mmc0/config/time.ini", "[SET]\r\nLOCALTIME=2024.05.06;07:08:09\r\n");
    for (int start = 0; start < 3; ++start) {
        process_ini_timeset();
        EXPECT_EQ(SysStatus(), 0) << start;
    }
    EXPECT_TRUE(g_rtc_writes.empty());  // the clock is not rewound at every start either
    EXPECT_TRUE(m_root.exists("/mnt/mmc0/config/time.ini"));
}

// Until the clock writer exists the user's file must survive and the recorder must not restart.
TEST_F(ManualTimeTest, WithoutClockWriterFileIsKept) {
    st_STATE_SERVICES services = {};
    services.log_time_set = FakeTimeRecord;
    state_set_services(&services);
    m_root.write("/mnt/mmc0/config/time.ini", "[SET]\r\nLOCALTIME=2024.05.06;07:08:09\r\n");
    CLogCapture logs;
    process_ini_timeset();
    EXPECT_TRUE(logs.Contains("no real-time clock writer: time not set, /mnt/mmc0/config/time.ini kept"));
    EXPECT_TRUE(logs.Contains("MANUAL TIME UPDATE Do      [FAIL]"));
    EXPECT_TRUE(m_root.exists("/mnt/mmc0/config/time.ini"));
    EXPECT_TRUE(g_time_records.empty());
    EXPECT_EQ(SysStatus(), 0);
}

TEST_F(ManualTimeTest, FailingClockIsTriedFiveTimes) {
    // Five failures use up the tries of one run. A sixth try would succeed and add an entry to
    // g_rtc_writes, which the final count of 1 would reveal.
    g_rtc_failures = 5;
    m_root.write("/mnt/mmc0/config/time.ini", "[SET]\r\nLOCALTIME=2024.05.06;07:08:09\r\n");
    CLogCapture logs;
    process_ini_timeset();
    EXPECT_TRUE(logs.Contains("Rerty[5] set RTC time: ret = -5"));
    EXPECT_TRUE(logs.Contains("MANUAL TIME UPDATE Do      [FAIL]"));
    EXPECT_TRUE(g_time_records.empty());
    EXPECT_EQ(SysStatus(), 0);

    // Two failures, then the third try succeeds and the load returns 0. The file is written again
    // so that this part does not depend on what the first run left.
    g_rtc_failures = 2;
    m_root.write("/mnt/mmc0/config/time.ini", "[SET]\r\nLOCALTIME=2024.05.06;07:08:09\r\n");
    EXPECT_EQ(dr_load_time_config("/mnt/mmc0/config/time.ini"), 0);
    EXPECT_EQ(g_rtc_writes.size(), 1u);
}

TEST_F(ManualTimeTest, VideoDecoderStatus) {
    struct Case {
        const char* status;
        int loss;
        int pal;
    } cases[] = {
        {nullptr, 0, 0},
        {"vdloss ntsc\nsecond line pal\n", 1, 0},
        {"locked pal\n", 0, 1},
        {"locked ntsc\n", 0, 0},
    };
    for (const Case& c : cases) {
        // The null row must stay first: a status file written by a later row remains for the rest
        // of the loop, and the missing-file case could no longer be seen.
        if (c.status) m_root.write("/proc/i2c/tw9900/status", c.status);
        EXPECT_EQ(detectVideoLoss(), c.loss) << (c.status ? c.status : "missing");
        EXPECT_EQ(detectVideoStandard(), c.pal) << (c.status ? c.status : "missing");
    }
}

}  // namespace
