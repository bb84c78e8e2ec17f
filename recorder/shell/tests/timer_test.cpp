#include "timer.h"

#include <string>
#include <vector>

#include "dbg.h"
#include "dr_log.h"
#include "micom.h"
#include "recorder_fixture.h"
#include "sim_wdt.h"

namespace {

time_t g_mono = 0;
time_t fake_mono() {
    return g_mono;
}

class TimerTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        timer_clear();
        sim_wdt_reset();
        g_mono = 5000;
        wdt_set_clock_for_test(fake_mono);
    }
    void TearDown() override {
        wdt_set_clock_for_test(nullptr);
        timer_clear();
        RecorderTest::TearDown();
    }
    const time_t t0 = 1700000000;
};

// The keepalive goes out every third second of the monotonic clock, whatever the wall clock
// does: a step back must not stop it and a step forward must not look like a hang.
TEST_F(TimerTest, KeepaliveEveryThirdSecondWhateverTheWallClockDoes) {
    struct {
        const char* name;
        long step;  // wall-clock step after the third second
    } cases[] = {{"steady", 0}, {"back an hour", -3600}, {"forward 50 s", 50}};
    for (auto& c : cases) {
        timer_clear();
        hw_wdt_close();
        sim_wdt_reset();
        hw_wdt_set_keepalive_time(0);
        FreshState();
        ASSERT_GE(hw_wdt_open(), 0);
        int at_open = sim_wdt_keepalives();
        std::vector<long> sent;
        time_t wall = t0;
        for (int s = 0; s < 10; s++, g_mono++, wall++) {
            if (s == 3) wall += c.step;
            int before = sim_wdt_keepalives();
            TimerSecond(1, wall);
            if (sim_wdt_keepalives() != before) sent.push_back(s);
            EXPECT_LE(g_mono - hw_wdt_get_keepalive_time(), 2) << c.name;
        }
        EXPECT_EQ(sent, (std::vector<long>{0, 3, 6, 9})) << c.name;
        EXPECT_EQ(sim_wdt_keepalives() - at_open, 4) << c.name;
        EXPECT_EQ(reg()->sys_status & SYS_STATUS_TERMINATE, 0) << c.name;  // no false hang reboot
        TimerSecond(0, wall + 20);  // the half-second call does nothing
        EXPECT_EQ(sim_wdt_keepalives() - at_open, 4) << c.name;
    }
}

// The settings are read only once loaded: this thread runs while start-up still parses them.
TEST_F(TimerTest, SettingsAreReadOnlyOnceLoaded) {
    SYS.usr_cfg.dbg_dev_print_performance = 1;
    reg()->config_source = 0;
    CLogCapture log;
    for (int i = 0; i <= 20; i++) TimerSecond(1, t0 + i);
    EXPECT_FALSE(log.Contains("CPU:"));
    reg()->config_source = 1;
    for (int i = 21; i <= 30; i++) TimerSecond(1, t0 + i);
    EXPECT_TRUE(log.Contains("CPU:"));
}

// One liveness counter for the protocol thread: raised by its steps, reset with the others.
TEST_F(TimerTest, MicomLivenessIsTheTimersActivityCounter) {
    micom_alive_reset();
    OnStepMicom();
    OnStepMicom();
    EXPECT_EQ(micom_alive_count(), 2);
    EXPECT_EQ(g_cnt_micom.load(), 2u);
    TimerSecond(1, t0);  // n = 0: every activity counter starts again
    EXPECT_EQ(micom_alive_count(), 0);
}

// Every 100 s the activity counters start again and memory management may run.
TEST_F(TimerTest, CountersResetEveryHundredSeconds) {
    g_cnt_record = 5;
    g_cnt_btn = 7;
    TimerSecond(1, t0);  // n = 0
    EXPECT_EQ(g_cnt_record.load(), 0u);
    g_cnt_record = 3;
    for (int i = 1; i < 100; i++) TimerSecond(1, t0 + i);
    EXPECT_EQ(g_cnt_record.load(), 3u);
    TimerSecond(1, t0 + 100);
    EXPECT_EQ(g_cnt_record.load(), 0u);
}

TEST_F(TimerTest, RecorderThatStoppedForcesASync) {
    GetGlobalSystem()->SetRecordStatus(1);
    g_cnt_record = 0;
    g_cnt_drive_write = 4;
    CLogCapture log;
    TimerSecond(1, t0);
    EXPECT_TRUE(log.Contains("force sync by recoder is stoped"));
    // The sync runs on a thread of its own (a stalled card must not stop the keepalive): wait
    // for it, with a bound only a hang reaches.
    for (int i = 0; i < 3000 && timer_sync_running(); i++) usleep(10 * 1000);
    EXPECT_FALSE(timer_sync_running());
    EXPECT_TRUE(log.Contains("sync func end."));
}

// Memory management: off by default; mode 4 drops the caches only when free memory is short,
// and never runs twice at once.
TEST_F(TimerTest, MemoryManagement) {
    {
        CLogCapture log;
        memory_management_thread();
        EXPECT_FALSE(log.Contains("MemoryManagementThread()"));
    }
    m_root->mkdirs("/proc/sys/vm");
    m_root->write("/proc/sys/vm/drop_caches", "");
    SYS.usr_cfg.dbg_dev_use_dropcaches = 4;
    // The step reads the memory snapshot that the state monitor takes once a second.
    m_root->write("/proc/meminfo", "MemTotal: 256000 kB\nMemFree: 20000 kB\nWriteback: 0 kB\n");
    monitor_meminfo();
    MemoryManagementStep();
    EXPECT_EQ(m_root->read("/proc/sys/vm/drop_caches"), "");
    m_root->write("/proc/meminfo", "MemTotal: 256000 kB\nMemFree: 10239 kB\nWriteback: 0 kB\n");
    monitor_meminfo();
    CLogCapture log;
    MemoryManagementStep();
    EXPECT_TRUE(log.Contains("Free Memory 10239Kb( < 10MB)"));
    EXPECT_EQ(m_root->read("/proc/sys/vm/drop_caches"), "3\n");
    EXPECT_EQ(g_mem_manage_step.load(), 0);
    g_mem_manage_step = 1;
    MemoryManagementStep();
    EXPECT_TRUE(log.Contains("Not Finished prev MemoryManagementThread[1]"));
    SYS.usr_cfg.dbg_dev_use_dropcaches = 2;
    g_mem_manage_step = 0;
    MemoryManagementStep();
    EXPECT_EQ(m_root->read("/proc/sys/vm/drop_caches"), "2\n");
}

TEST_F(TimerTest, DiffMs) {
    struct timeval a = {1000, 250000}, b = {997, 0};
    EXPECT_EQ(DiffMs(a, b), 3250);
    EXPECT_EQ(DiffMs(b, a), -3250);
    struct timeval far = {1000 + 2147483, 0};
    EXPECT_EQ(DiffMs(far, a), 2147483000);
    EXPECT_EQ(DiffMs(a, far), -2147483000);
}

TEST_F(TimerTest, FirstTimeCheckCountsFromZero) {
    CLogCapture log;
    check_current_time(nullptr);
    EXPECT_TRUE(log.Contains("current TIME : "));
    EXPECT_FALSE(log.Contains("step diff 0."));
}

}  // namespace
