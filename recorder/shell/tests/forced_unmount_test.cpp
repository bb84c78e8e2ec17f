// The forced unmount on the state monitor with a card or a modem port that does not answer:
// nothing is written under a mount point once its card is off, and the step is not held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "board.h"
#include "card_unmount.h"
#include "dr_log.h"
#include "force_unmount.h"
#include "full_port.h"
#include "log_records.h"
#include "net_3g.h"
#include "recorder_fixture.h"
#include "sd_card.h"
#include "sim_card.h"
#include "sim_fault.h"
#include "state_monitor.h"
#include "test_peers.h"
#include "test_waits.h"

namespace {

class ForcedUnmountTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        state_monitor_clear();
        force_unmount_clear();
        button_3g_shutdown_reset();
        m_saved = *SD_get_diskMgr();
        // Slot 0 holds a card, mounted and known to the disk manager as the log's card.
        ASSERT_EQ(0, sim_card_insert(0, st_SIM_CARD()));
        stSDMount_t& m = SD_get_diskMgr()->mount[0];
        snprintf(m.device, sizeof m.device, "/dev/mmcblk0p1");
        snprintf(m.target, sizeof m.target, "/mnt/mmc0");
        SD_set_IsMounted(SD_get_diskMgr(), 0, 1);
        SD_set_IsMounted(SD_get_diskMgr(), 1, 0);
        GetGlobalSystem()->SetSD_count(1);
        GetGlobalSystem()->SetSD_P1_idx(0);
        GetGlobalSystem()->SetValidSD(1);
        reg()->log_ready = 1;
    }
    void TearDown() override {
        sim_fault_clear_path_faults();
        sys_log_defer_this_thread(false);
        state_monitor_clear();
        force_unmount_clear();
        RecorderTest::TearDown();
        *SD_get_diskMgr() = m_saved;
        card_unmount_reset();
    }
    void Second() { ASSERT_EQ(state_monitor_second(++m_now, 0), 1); }
    static SYSTEM_LOG Record(uint32_t type) {
        SYSTEM_LOG r;
        memset(&r, 0, sizeof r);
        r.type = type;
        return r;
    }
    stSDInfo_t m_saved;
    time_t m_now = 1700000000;
};

// A record is on its way to a stalled card and another waits behind it when the forced unmount
// takes the card off: the one behind it is dropped, as is one written directly afterwards, and
// no log file appears in the slot's folder, which is the root file system's once the card is off.
TEST_F(ForcedUnmountTest, NoLogRecordGoesUnderTheMountPointOfACardTakenOff) {
    CLogCapture log;
    sim_fault_stall_writes("/mnt/mmc0", 60000);  // lifted below
    SYSTEM_LOG boot = Record(LOG_TYPE_BOOT);
    ASSERT_EQ(0, WriteLogDeferred(&boot, LOG_FILE_SYSTEM));
    ASSERT_TRUE(wait_until([&] { return log.Contains("logFile : /mnt/mmc0/log/system.log"); }));
    SYSTEM_LOG err = Record(LOG_TYPE_ERROR);
    ASSERT_EQ(0, WriteLogDeferred(&err, LOG_FILE_ERROR));

    GetGlobalStatus()->SetForceUnmount(1);
    Second();  // record off
    Second();  // record off complete
    Second();  // no network program: the cards are unmounted
    ASSERT_EQ(force_unmount_step(), 3);
    EXPECT_EQ(sim_card_mount_entry(0), 0);
    EXPECT_EQ(SD_get_IsMounted(0), 0);
    EXPECT_EQ(GetGlobalSystem()->GetValidSD(), 0);

    sim_fault_clear_path_faults();
    ASSERT_EQ(0, sys_log_deferred_flush(20000));
    WriteErrorLogEx(LOG_ERR_SD, 1, 1);  // a thread that writes directly
    EXPECT_FALSE(m_root->exists("/mnt/mmc0/log/error.log")) << log.Text();
    EXPECT_TRUE(log.Contains("SD NONE, SKIP error log write")) << log.Text();
}

// A log write whose folder lookup the card holds while the card is taken off (the unmount waits
// its bound for the write, then detaches): the write makes no folder and no file under the mount
// point, which is then the root file system's.
TEST_F(ForcedUnmountTest, LogWriteHeldInItsFolderLookupMakesNothingUnderTheMountPoint) {
    ASSERT_FALSE(m_root->exists("/mnt/mmc0/log"));
    sys_log_set_folder_step_hook([] {
        sys_log_set_folder_step_hook(nullptr);
        card_unmount_both(nullptr);
    });
    CLogCapture log;
    WriteErrorLogEx(LOG_ERR_SD, 1, 1);
    sys_log_set_folder_step_hook(nullptr);
    EXPECT_EQ(sim_card_mount_entry(0), 0);
    EXPECT_EQ(card_taken_off(0), 1);
    EXPECT_FALSE(m_root->exists("/mnt/mmc0/log")) << log.Text();
    EXPECT_TRUE(log.Contains("SD0 unmounted before the folder")) << log.Text();
}

// The Wi-Fi card's hand-over takes the cards off and mounts them back: records made meanwhile are
// dropped (the shutdown's unmount leaves the card valid: the mark alone stops them), and once the
// card is back they are written on it again.
TEST_F(ForcedUnmountTest, CardMountedBackTakesRecordsAgain) {
    card_unmount_all(2000, nullptr);
    EXPECT_EQ(sim_card_mount_entry(0), 0);
    EXPECT_EQ(card_taken_off(0), 1);
    EXPECT_EQ(1, GetGlobalSystem()->GetValidSD());
    WriteErrorLogEx(LOG_ERR_SD, 1, 1);
    EXPECT_FALSE(m_root->exists("/mnt/mmc0/log/error.log"));

    ASSERT_EQ(0, card_mount(0, 0));
    EXPECT_EQ(sim_card_mount_entry(0), 1);
    EXPECT_EQ(SD_get_IsMounted(0), 1);
    EXPECT_EQ(card_taken_off(0), 0);
    WriteErrorLogEx(LOG_ERR_SD, 1, 2);
    EXPECT_EQ(m_root->read("/mnt/mmc0/log/error.log").size(), (size_t)LOG_FILE_SIZE);
}

// The modem's power-down on a model that waits for it, through an AT port that never takes the
// write (its output is full and nobody reads it): the state monitor's step ends within a few
// seconds and the forced unmount finishes, where a blocking write held the thread until the
// software watchdog rebooted.
TEST_F(ForcedUnmountTest, AtPortThatNeverTakesTheWriteDoesNotHoldTheStateMonitor) {
    model_ctx_set_type(MODEL_KL6100);
    m_root->mkdirs("/sys/class/net");
    int master = -1;
    const int filler = open_full_port("/dev/ttyACM0", &master);
    ASSERT_GE(filler, 0);

    GetGlobalStatus()->SetForceUnmount(1);
    Second();
    Second();
    Second();
    ASSERT_EQ(force_unmount_step(), 3);
    std::packaged_task<void()> step([this] { Second(); });
    std::future<void> ended = step.get_future();
    std::thread monitor(std::move(step));
    // The port's own bound is a second; the watchdog reboots after 60 s.
    const bool in_time = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!in_time) close_test_pty("/dev/ttyACM0", master);  // ends the blocked write
    monitor.join();
    EXPECT_TRUE(in_time) << "the state monitor was held by the AT port";
    EXPECT_EQ(GetGlobalStatus()->GetForceUnmount(), 2);
    bsp_close(filler);
    if (in_time) close_test_pty("/dev/ttyACM0", master);
}

long g_fake_mono = 5000;
long fake_mono() {
    return g_fake_mono;
}

// The modem takes the power-down command on its AT port and neither answers nor goes away (nobody
// reads the port's other side): the unmount still reaches its idle state within its bound, and a
// card put back there arms the reboot, where the wait had held the recorder until DC was removed.
TEST_F(ForcedUnmountTest, ModemThatNeverGoesDoesNotHoldTheUnmount) {
    model_ctx_set_type(MODEL_KL6100);
    m_root->mkdirs("/sys/class/net");
    const int master = bsp_pty_create("/dev/ttyACM0");
    ASSERT_GE(master, 0);
    g_fake_mono = 5000;  // where an earlier run of this test left it
    button_3g_shutdown_reset(fake_mono);
    CLogCapture log;

    GetGlobalStatus()->SetForceUnmount(1);
    Second();
    Second();
    Second();
    ASSERT_EQ(force_unmount_step(), 3);
    // One state-monitor pass a second; well past the wait's own bound of about 10 s.
    for (int pass = 0; pass < 30 && GetGlobalStatus()->GetForceUnmount() != 2; pass++) {
        g_fake_mono++;
        Second();
    }
    EXPECT_EQ(GetGlobalStatus()->GetForceUnmount(), 2);
    EXPECT_TRUE(log.Contains("3G module not off after")) << log.Text();
    EXPECT_LE(g_fake_mono - 5000, 12);

    // Idle mode: the card taken out, then put back.
    time_t idle = 100;
    AppIdle_forceUmnt_reboot_at(idle);
    sim_card_remove(0);
    AppIdle_forceUmnt_reboot_at(++idle);
    ASSERT_EQ(0, sim_card_insert(0, st_SIM_CARD()));
    AppIdle_forceUmnt_reboot_at(++idle);
    EXPECT_TRUE(log.Contains("SD CARD change detected        [INSERT]")) << log.Text();
    AppIdle_forceUmnt_reboot_at(idle + 5);
    EXPECT_TRUE(reg()->sys_status & SYS_STATUS_TERMINATE);
    reg()->sys_status &= ~SYS_STATUS_TERMINATE;
    button_3g_shutdown_reset();
    close_test_pty("/dev/ttyACM0", master);
}

}  // namespace
