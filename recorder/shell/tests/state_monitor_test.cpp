#include "state_monitor.h"
#include "card_write_fail.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dr_log.h"
#include "force_unmount.h"
#include "net_process.h"
#include "sd_card.h"
#include "recorder_fixture.h"

namespace {

std::vector<int> g_raised;
long long g_monitor_ms = 0;  // the monotonic clock the card failures are timed on
long long monitor_clock_ms() {
    return g_monitor_ms;
}
int monitor_raise_event(int id) {
    g_raised.push_back(id);
    return 0;
}

// The once-a-second checks on fake inputs, stepped with given seconds.
class MonitorTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        state_monitor_clear();
        force_unmount_clear();
        g_raised.clear();
        state_monitor_set_event_raiser(monitor_raise_event);
        sd_write_fail_set_clock(monitor_clock_ms);
        Card(0, true);
    }
    void TearDown() override {
        sd_write_fail_set_clock(nullptr);
        state_monitor_clear();
        force_unmount_clear();
        state_monitor_set_event_raiser(nullptr);
        RecorderTest::TearDown();
    }
    void Card(int slot, bool present) {
        std::string dev = "/dev/mmcblk" + std::to_string(slot);
        if (present)
            m_root->write(dev, "");
        else
            unlink(m_root->host(dev).c_str());
    }
    // One second of the monitor (and of the card watch).
    void Second() {
        g_monitor_ms = (long long)(m_now + 1) * 1000;
        ASSERT_EQ(state_monitor_second(++m_now, 0), 1);
    }
    // A pass of the monitor in the next wall-clock second at monotonic time `ms` (two passes of
    // its thread can fall in two seconds well under a second apart).
    void PassAt(long long ms) {
        g_monitor_ms = ms;
        ASSERT_EQ(state_monitor_second(++m_now, 0), 1);
    }
    void Idle(int seconds_later) {
        m_now += seconds_later;
        AppIdle_forceUmnt_reboot_at(m_now);
    }
    int Alert(int n) { return GetGlobalStatus()->GetLedAlert(n); }
    time_t m_now = 1700000000;
};

TEST_F(MonitorTest, RepeatedSecondDoesNothing) {
    Second();
    EXPECT_EQ(state_monitor_second(m_now, 0), 0);
}

// A write failure on card 1 is handled once: card error 8, its error bit, LED alert 15, the
// cards invalid.
TEST_F(MonitorTest, WriteFailureOnCardOneIsHandledOnce) {
    Card(1, true);
    GetGlobalStatus()->SetSDProbeComplete(1);
    GetGlobalSystem()->SetValidSD(1);
    GetGlobalSystem()->AddSDWriteFail(1, 1);
    CLogCapture log;
    Second();  // the card has a second to show it was pulled
    EXPECT_FALSE(log.Contains("Write Error Occure"));
    Second();
    EXPECT_TRUE(log.Contains("Write Error Occure SD2!!!!"));
    EXPECT_EQ(GetGlobalSystem()->GetSDError() & 8, 8u);
    EXPECT_EQ(GetGlobalStatus()->GetSDErrorInfo() & 0x200000, 0x200000);
    EXPECT_EQ(GetGlobalStatus()->GetSDErrorInfo() & 0x100000, 0);
    EXPECT_EQ(Alert(15), 1);
    EXPECT_EQ(GetGlobalSystem()->GetValidSD(), 0);
    GetGlobalSystem()->AddSDWriteFail(1, 1);
    log.Clear();
    Second();
    EXPECT_FALSE(log.Contains("Write Error Occure"));
}

TEST_F(MonitorTest, WriteFailuresWaitForTheCardProbe) {
    GetGlobalSystem()->AddSDWriteFail(1, 0);
    Second();
    EXPECT_EQ(GetGlobalStatus()->GetSDErrorInfo(), 0);
    GetGlobalStatus()->SetSDProbeComplete(1);
    Second();
    Second();
    EXPECT_EQ(GetGlobalStatus()->GetSDErrorInfo() & 0x100000, 0x100000);
}

// A card pulled while it is written: the writers count failures before the card watch sees it
// go, and the card's identity is gone with it. Whether the failure was seen a second before the
// pull or only after it, nothing is counted on the card's flag, nothing restarts, and the slot's
// failures stay uncounted for the run once the card is back. Rows per slot, "D" of the card
// marked "f" on slot 0 (a write failure would turn it to "w" and format the card at the next
// start).
TEST_F(MonitorTest, CardPulledWhileWrittenIsNotCounted) {
    model_ctx_set_type(MODEL_RZ6);
    SYS.usr_cfg.autoformat = 1;
    m_root->mkdirs("/mnt/user0");
    struct Row {
        int slot;
        bool seen_before_pull;
        const char* flag;
    } rows[] = {{1, false, ""},
                {1, true, ""},
                {0, false, "D\ncid:0353445352313647801a2b3c4d00e5a1\nf\n"},
                {0, true, "D\ncid:0353445352313647801a2b3c4d00e5a1\nf\n"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.slot) +
                     (r.seen_before_pull ? " seen before the pull" : " seen after it"));
        FreshState();  // a new run: nothing counted yet
        state_monitor_clear();
        force_unmount_clear();
        const std::string flag = "/mnt/user0/corrupted_sd" + std::to_string(r.slot);
        unlink(m_root->host(flag).c_str());
        if (*r.flag) m_root->write(flag, r.flag);
        GetGlobalStatus()->SetSDProbeComplete(1);
        GetGlobalSystem()->SetValidSD(1);
        GetGlobalSystem()->SetBTNSDFormatTimeOut(1);
        Card(0, true);
        Card(1, true);
        const std::string cid = "/sys/block/mmcblk" + std::to_string(r.slot) + "/device/cid";
        m_root->write(cid, "0353445352313647801a2b3c4d00e5a1\n");
        CLogCapture log;
        Second();
        GetGlobalSystem()->AddSDWriteFail(1, r.slot);  // a write under way when the card went
        if (r.seen_before_pull) Second();
        Card(r.slot, false);
        unlink(m_root->host(cid).c_str());
        Second();
        Second();
        Card(r.slot, true);
        m_root->write(cid, "0353445352313647801a2b3c4d00e5a1\n");
        EXPECT_EQ(0, sd_write_failed(r.slot, EIO)) << "the slot's card left in this run";
        Second();
        Second();
        EXPECT_FALSE(log.Contains("Write Error Occure")) << log.Text();
        EXPECT_EQ(m_root->read(flag), r.flag);
        EXPECT_NE(reg()->sys_status.load(), (uint32_t)SYS_STATUS_TERMINATE);
    }
}

// A failure on a card still in its slot is acted on a second later.
TEST_F(MonitorTest, WriteFailureOfACardStillInItsSlotIsCounted) {
    model_ctx_set_type(MODEL_RZ6);
    SYS.usr_cfg.autoformat = 1;
    m_root->mkdirs("/mnt/user0");
    GetGlobalStatus()->SetSDProbeComplete(1);
    GetGlobalSystem()->SetValidSD(1);
    GetGlobalSystem()->SetBTNSDFormatTimeOut(1);
    Card(1, true);
    m_root->write("/sys/block/mmcblk1/device/cid", "0353445352313647801a2b3c4d00e5a1\n");
    Second();
    EXPECT_EQ(1, sd_write_failed(1, EIO));
    Second();
    Second();
    EXPECT_EQ(m_root->read("/mnt/user0/corrupted_sd1").substr(0, 1), "C");
    EXPECT_EQ(reg()->sys_status.load(), (uint32_t)SYS_STATUS_TERMINATE);
}

// A failure is acted on only once its card is still in its slot a second after the failure was
// first seen: a pass 450 ms later (the next wall-clock second) is too early, and a card whose
// device goes 800 ms after the failure was pulled, not failing.
TEST_F(MonitorTest, FailureOfACardGoneWithinASecondIsNotCounted) {
    model_ctx_set_type(MODEL_RZ6);
    SYS.usr_cfg.autoformat = 1;
    m_root->mkdirs("/mnt/user0");
    GetGlobalStatus()->SetSDProbeComplete(1);
    GetGlobalSystem()->SetValidSD(1);
    GetGlobalSystem()->SetBTNSDFormatTimeOut(1);
    Card(1, true);
    m_root->write("/sys/block/mmcblk1/device/cid", "0353445352313647801a2b3c4d00e5a1\n");
    Second();
    CLogCapture log;
    EXPECT_EQ(1, sd_write_failed(1, EIO));
    const long long seen = g_monitor_ms + 900;
    PassAt(seen);
    PassAt(seen + 450);  // the device still there
    EXPECT_FALSE(log.Contains("Write Error Occure"));
    Card(1, false);
    unlink(m_root->host("/sys/block/mmcblk1/device/cid").c_str());
    PassAt(seen + 800);  // gone
    Second();
    Second();
    EXPECT_FALSE(log.Contains("Write Error Occure")) << log.Text();
    EXPECT_FALSE(m_root->exists("/mnt/user0/corrupted_sd1"));
    EXPECT_NE(reg()->sys_status.load(), (uint32_t)SYS_STATUS_TERMINATE);
}

// Event 31 for a card error only while events are on; the same error raises it once they are.
TEST_F(MonitorTest, CardErrorEventWaitsForEventsOn) {
    GetGlobalStatus()->SetSDErrorInfo(0x100000, 1);
    Second();
    EXPECT_TRUE(g_raised.empty());
    GetGlobalStatus()->SetEventOnOff(1);
    Second();
    Second();
    EXPECT_EQ(g_raised, std::vector<int>{31});
    // The external camera's video loss raises it too, once per change to a loss.
    reg()->ext_cam_video_loss = 1;
    Second();
    Second();
    EXPECT_EQ(g_raised, (std::vector<int>{31, 31}));
}

TEST_F(MonitorTest, EventRecordingLedTurnsOffWhenFramesStop) {
    reg()->record_type = 2;
    GetGlobalStatus()->SetLedAlert(5, 1);
    GetGlobalSystem()->SetFrameOffset_E(1000);
    Second();  // grew from 0
    EXPECT_EQ(Alert(5), 1);
    Second();  // no frame in the last second
    EXPECT_EQ(Alert(5), 0);
    EXPECT_EQ(Alert(20), 1);  // event-only mode waits for the next event

    GetGlobalStatus()->SetLedAlert(4, 1);
    GetGlobalSystem()->SetFrameOffset_N(10);
    Second();
    EXPECT_EQ(Alert(4), 1);
    Second();
    EXPECT_EQ(Alert(4), 0);
}

TEST_F(MonitorTest, StatusLedsFollowAccAndTheDevice) {
    CGlobalStatus* st = GetGlobalStatus();
    st->SetACCStatus(1);
    st->SetSDProbeComplete(1);
    reg()->config_source = 3;
    reg()->ext_cam_video_loss = 1;
    st->SetSDErrorInfo(0x400000, 1);
    GetGlobalCurData()->SetParkingMode(1);
    Second();
    EXPECT_EQ(Alert(19), 1);
    EXPECT_EQ(Alert(15), 1);  // no valid card
    EXPECT_EQ(Alert(14), 1);
    EXPECT_EQ(Alert(13), 1);
    EXPECT_EQ(Alert(6), 1);
    reg()->ext_cam_video_loss = 0;
    GetGlobalCurData()->SetParkingMode(0);
    Second();
    EXPECT_EQ(Alert(13), 0);
    EXPECT_EQ(Alert(6), 0);
    // ACC off leaves the active state: the card-error alert goes with the others.
    st->SetLedAlert(9, 1);
    reg()->ext_cam_video_loss = 1;
    st->SetLedAlert(13, 1);
    st->SetACCStatus(0);
    Second();
    for (int n : {19, 15, 14, 6, 9, 10, 13}) EXPECT_EQ(Alert(n), 0) << n;
}

// A card format clears the status alerts as ACC off does, also once a stop is asked during it
// (the stop bit is added to the format's).
TEST_F(MonitorTest, StatusLedsStayOffThroughAFormatWithAStop) {
    CGlobalStatus* st = GetGlobalStatus();
    st->SetACCStatus(1);
    st->SetSDProbeComplete(1);
    for (unsigned status : {(unsigned)SYS_STATUS_FORMAT, (unsigned)(SYS_STATUS_FORMAT | SYS_STATUS_TERMINATE)}) {
        SCOPED_TRACE(status);
        reg()->sys_status = status;
        reg()->config_source = 3;
        st->SetLedAlert(19, 1);
        st->SetLedAlert(9, 1);
        Second();
        for (int n : {19, 15, 14, 6, 9, 10, 13}) EXPECT_EQ(Alert(n), 0) << n;
    }
    reg()->sys_status = 0;
}

// A card pulled while running: invalid cards, alert 15 and the error bits, and the pulled slot
// no longer counts as mounted (nothing more is written into its folder); a card put back in is
// only counted.
TEST_F(MonitorTest, CardPulledAndReinserted) {
    GetGlobalSystem()->SetSD_count(1);
    GetGlobalSystem()->SetSD_P1_idx(1);  // the only card is in slot 1
    Card(0, false);
    Card(1, true);
    SD_get_diskMgr()->mount[1].mounted = 1;
    GetGlobalSystem()->SetValidSD(1);
    Second();
    EXPECT_EQ(GetGlobalSystem()->GetValidSD(), 1);
    Card(1, false);
    CLogCapture log;
    Second();
    EXPECT_TRUE(log.Contains("Detect SD Card Changing. Error Process Start!!"));
    EXPECT_EQ(SD_get_IsMounted(1), 0);
    EXPECT_EQ(GetGlobalSystem()->GetValidSD(), 0);
    EXPECT_EQ(Alert(15), 1);
    EXPECT_EQ(GetGlobalStatus()->GetSDErrorInfo(), 0x200000);
    EXPECT_EQ(GetGlobalSystem()->GetSDError() & 8, 8u);
    Card(1, true);
    log.Clear();
    Second();
    EXPECT_FALSE(log.Contains("Detect SD Card Changing"));
    EXPECT_EQ(reg()->sys_status, 0u);
}

TEST_F(MonitorTest, CardPulledOnJ7PReboots) {
    SYS.usr_cfg.vendor_code = 21;
    Second();
    Card(0, false);
    Second();
    EXPECT_EQ(reg()->sys_status, (unsigned)SYS_STATUS_TERMINATE);
    EXPECT_EQ(reg()->terminate_reason, 0u);
}

TEST_F(MonitorTest, CardFormatPausesTheWatch) {
    Second();
    reg()->sys_status = 0x2;
    Card(0, false);
    Second();
    EXPECT_EQ(GetGlobalStatus()->GetLedAlert(15), 0);
}

// Forced unmount with a network program that ignores SIGTERM: record off, SIGTERM at the 10th
// second, SIGKILL at the 30th, cards unmounted, then state 2 and the LEDs off.
TEST_F(MonitorTest, ForcedUnmountKillsAStubbornNetworkProgram) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);
        char c = 'r';
        (void)!write(p[1], &c, 1);
        for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    close(p[0]);
    close(p[1]);
    pid_network = child;
    GetGlobalStatus()->SetForceUnmount(1);
    CLogCapture log;
    Second();  // step 0
    EXPECT_TRUE(log.Contains("FORCE-UMNT :            [START]"));
    Second();  // step 1: record off is complete
    EXPECT_TRUE(log.Contains("FORCE-UMNT RECORD-OFF:            [OK]"));
    for (int i = 0; i < 30; i++) Second();
    EXPECT_TRUE(log.Contains("FORCE-UMNT NETWORK FINISH CHECK :            [WAIT/30]"));
    EXPECT_TRUE(log.Contains("SEND NETWORK-STOP"));
    EXPECT_FALSE(log.Contains("[KILL]"));
    EXPECT_EQ(force_unmount_step(), 2);
    Second();
    EXPECT_TRUE(log.Contains("FORCE-UMNT NETWORK FINISH CHECK :            [KILL]"));
    EXPECT_TRUE(log.Contains("[DETECTED]"));
    // The step waits 100 ms for the killed program; on a busy host the main loop's reaper takes
    // it later: what counts is that the kill ends it.
    int status = 0;
    if (pid_network > 0) net_process_reap_network_within(60000, &status);
    EXPECT_EQ(pid_network, 0);
    EXPECT_EQ(force_unmount_step(), 3);
    Second();  // ZN3300 does not wait for the 3G module
    EXPECT_EQ(GetGlobalStatus()->GetForceUnmount(), 2);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);  // already reaped
}

// A network program that ends after SIGTERM is reaped at the 11th second.
TEST_F(MonitorTest, ForcedUnmountReapsANetworkProgramThatEnds) {
    pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    pid_network = child;
    GetGlobalStatus()->SetForceUnmount(1);
    Second();
    Second();
    CLogCapture log;
    for (int i = 0; i < 10; i++) Second();
    EXPECT_TRUE(log.Contains("SEND NETWORK-STOP"));
    EXPECT_FALSE(log.Contains("DETECT NETWORK-FINISHED"));
    // Reaping does not wait: give the child its time to end (not a timing assumption of the
    // code under test; the bound is one only a hang reaches).
    for (int i = 0; i < 3000 && kill(child, 0) == 0; i++) {
        int status;
        if (waitpid(child, &status, WNOHANG | WNOWAIT) == child) break;
        usleep(10 * 1000);
    }
    Second();
    EXPECT_TRUE(log.Contains("FORCE-UMNT NETWORK FINISH CHECK :            [WAIT/11]"));
    EXPECT_TRUE(log.Contains("DETECT NETWORK-FINISHED"));
    EXPECT_EQ(pid_network, 0);
    EXPECT_EQ(force_unmount_step(), 3);
}

// Idle mode: a card put in arms the reboot, which is requested more than 4 s later.
TEST_F(MonitorTest, IdleModeRebootsAfterACardInsert) {
    Card(0, false);
    CLogCapture log;
    Idle(0);
    EXPECT_TRUE(log.Contains("APP_IDLE MODE entry."));
    Idle(1);
    Card(0, true);
    Idle(1);
    EXPECT_TRUE(log.Contains("SD CARD change detected        [INSERT]"));
    Idle(4);
    EXPECT_EQ(reg()->sys_status, 0u);
    Idle(1);
    EXPECT_EQ(reg()->sys_status & SYS_STATUS_TERMINATE, (unsigned)SYS_STATUS_TERMINATE);
    EXPECT_EQ(reg()->terminate_reason, 0u);
    EXPECT_TRUE(log.Contains("APP_IDLE MODE exit"));
    EXPECT_EQ(count_of(log.Text(), "APP_IDLE MODE entry."), 1);
}

TEST_F(MonitorTest, IdleModeRemoveAndAccRequest) {
    CLogCapture log;
    Idle(0);
    Card(0, false);
    Idle(1);
    EXPECT_TRUE(log.Contains("SD CARD change detected        [REMOVE]"));
    GetGlobalStatus()->SetForceUnmount(2);
    force_unmount_notify_AccChangeOn();
    EXPECT_EQ(force_unnmount_Get_shutdown_req(), 1);
    Idle(1);
    EXPECT_TRUE(log.Contains("ACC change detected        [ON]"));
    Idle(5);
    EXPECT_EQ(reg()->sys_status & SYS_STATUS_TERMINATE, (unsigned)SYS_STATUS_TERMINATE);
}

}  // namespace
