#include "boot_mgr.h"

#include "dr_log.h"
#include "recorder_fixture.h"

namespace {

class BootMgrTest : public RecorderTest {};

// Power-on 4 s before the start (uptime 0 plus the boot allowance): buffering from power-on + 30 s,
// writing from power-on + 90 s. The step is driven with times, never by waiting.
TEST_F(BootMgrTest, PhasesAdvanceAtBufferAndWriteTimes) {
    m_root->write("/proc/uptime", "0.00 0.00\n");
    clear_boot_mgr();
    const time_t write_on = kv_get_app_start_time();
    const time_t buffer_on = write_on - 60;

    CLogCapture log;
    boot_mgr_check_write_mode(buffer_on - 1);
    EXPECT_EQ(reg()->boot_status, 0);
    EXPECT_TRUE(log.Contains("BACKUP left 61 sec..."));

    boot_mgr_check_write_mode(buffer_on);
    EXPECT_EQ(reg()->boot_status, 1);
    EXPECT_TRUE(log.Contains("STATUS CHANGE : BOOT_UNSAFE -> BOOT_UNSAFE_BUFFER"));

    boot_mgr_check_write_mode(write_on - 1);
    EXPECT_EQ(reg()->boot_status, 1);

    boot_mgr_check_write_mode(write_on);
    EXPECT_EQ(reg()->boot_status, 2);
    EXPECT_TRUE(log.Contains("NOW START BACKUP!!!!"));

    // Once writing, later steps change nothing.
    log.Clear();
    boot_mgr_check_write_mode(write_on + 5);
    EXPECT_EQ(reg()->boot_status, 2);
    EXPECT_FALSE(log.Contains("NOW START BACKUP!!!!"));
    clear_boot_mgr();
}

}  // namespace
