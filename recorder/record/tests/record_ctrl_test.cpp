// Record control: the dequeue handshake, recording on and off (also from several threads at
// once), the queries, and the SD I/O monitor's throughput lines on a given clock.
#include "record_ctrl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dr_log.h"
#include "drive_write.h"
#include "global_data.h"
#include "process_sem.h"
#include "record_file.h"
#include "record_services.h"
#include "sys_log.h"
#include "sdio_monitor.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

// Atomic because the several-threads test can reach event_change from its four threads through
// RecordOn. It counts calls with a nonzero argument and SetUp puts it back to zero.
std::atomic<int> g_event_on_calls{0};
// Stands in for the real event switch: it mirrors the argument into the global status, which is
// where the tests read it back with GetEventOnOff.
int event_change(int on) {
    if (on) ++g_event_on_calls;
    GetGlobalStatus()->SetEventOnOff(on);
    return on;
}

class RecordCtrl : public ::testing::Test {
protected:
    // gbl has to point at the test's own GlobalData before the calls below run. SYS is
    // process-wide, so it is copied before a test can change it.
    void SetUp() override {
        gbl = &m_global;
        m_saved = SYS;
        sys_log_sem_init();
        record_load_StaticParam();
        g_event_on_calls = 0;
        // Static so that the pointer handed over stays valid after SetUp returns. Only the on/off
        // slot is filled; the null slots mean no event window is ever reported here.
        static const st_RECORD_EVENT_API api = {nullptr, nullptr, nullptr, nullptr, nullptr, event_change, nullptr};
        record_set_event_api(&api);
        // Together with a valid card and a finished system init, this is the state in which
        // RecordOn succeeds. The refusal test starts from the same three settings and spoils one
        // condition per case.
        m_global.m_register.boot_status = 2;
        m_global.m_system.SetValidSD(1);
        m_global.m_status.SetSystemInit(1);
    }
    // The event table goes first and gbl last, so the cleanup in between still runs with the
    // global state in place.
    void TearDown() override {
        record_set_event_api(nullptr);
        record_Cleanup();
        SYS = m_saved;
        gbl = nullptr;
    }
    TempRoot m_root;
    GlobalData m_global;
    System_Config m_saved;
};

// The two sides finish a stop separately: record_ctrl_update_deque_status settles the normal and
// event side, drive_ctrl_update_deque_status the driving side, and Check_DequeAllStop turns 1 once
// both are done.
TEST_F(RecordCtrl, StopRequestInEventOnlyModeStopsWhatIsNotInUse) {
    record_Set_record_mode(2);
    record_ctrl_notify_deque_init();
    drive_ctrl_Set_deque_normal_enable(1);
    // The close time lies two seconds after the request: asked at 1000, the files are to close at
    // 1002.
    const int target = record_ctrl_notify_deque_stop_at(1000);
    EXPECT_EQ(1002, target);
    // A second request while one is pending returns 0 and leaves the close time at 1002; it does
    // not move on to 1003.
    EXPECT_EQ(0, record_ctrl_notify_deque_stop_at(1001));
    EXPECT_EQ(1002, record_ctrl_Get_request_close_time());
    EXPECT_EQ(1002, drive_ctrl_Get_request_close_time());
    CLogCapture log;
    record_ctrl_update_deque_status();
    EXPECT_TRUE(log.Contains("normal recording not used. deque stop"));
    EXPECT_TRUE(log.Contains("event file already closed. deque stop"));
    EXPECT_EQ(0, record_ctrl_Get_request_deque_stop());
    // The request itself is already cleared, yet the driving side, switched on by hand above, has
    // not had its own update.
    EXPECT_EQ(0, Check_DequeAllStop());
    drive_ctrl_update_deque_status();
    EXPECT_EQ(1, Check_DequeAllStop());
    // A boot-phase enable while the change lock is held changes nothing.
    record_ctrl_notify_deque_init();
    EXPECT_EQ(1, Check_DequeAllStop());
    // The run call ends the handshake: the deques are on again, the close time is back to 0 and
    // the change lock is released, so later enables work.
    record_ctrl_notify_deque_run(0);
    EXPECT_EQ(0, Check_DequeAllStop());
    EXPECT_EQ(0, record_ctrl_Get_request_close_time());
    EXPECT_EQ(0, record_ctrl_Get_deque_change_lock());
}

// A driving file open when the stop was asked and closed because recording went off: the
// driving side counts as stopped, as no packet reaches its close rule any more.
TEST_F(RecordCtrl, DrivingSideStopsOnceRecordingOffClosedItsFile) {
    record_Set_record_mode(2);
    record_ctrl_notify_deque_init();
    drive_ctrl_Set_deque_normal_enable(1);
    m_global.m_system.SetRecordStatus(1);
    // The number stands for an open descriptor and no real file is behind it; what matters is that
    // it differs from the -1 used for closed.
    g_rec_fdr_sd = 42;  // a driving file is open
    ASSERT_NE(0, record_ctrl_notify_deque_stop_at(1000));
    record_ctrl_update_deque_status();
    drive_ctrl_update_deque_status();
    // With recording on and the file open, an update leaves the driving deque running, since
    // packets can still bring the file to its close time.
    EXPECT_EQ(1, drive_ctrl_Get_deque_normal_enable());
    // Recording off is not enough by itself. The driving side counts as stopped when recording is
    // off and the descriptor is -1, and the two steps below check these one at a time.
    m_global.m_system.SetRecordStatus(0);
    drive_ctrl_update_deque_status();
    EXPECT_EQ(1, drive_ctrl_Get_deque_normal_enable()) << "the file is still open";
    g_rec_fdr_sd = -1;  // the driving writer closed it
    drive_ctrl_update_deque_status();
    EXPECT_EQ(1, Check_DequeAllStop());
    record_ctrl_notify_deque_run(0);
}

// Unlike a normal stop, a format stops the deques at once, with no close time and no update pass.
// The lock then makes the init call have no effect until notify_format is called with 1.
TEST_F(RecordCtrl, FormatStopsAndLocksTheDequesUntilItsRun) {
    record_ctrl_notify_deque_init();
    record_ctrl_notify_format(0, 0);
    EXPECT_EQ(1, Check_DequeAllStop());
    record_ctrl_notify_deque_init();
    EXPECT_EQ(1, Check_DequeAllStop());
    record_ctrl_notify_format(1, 0);
    EXPECT_EQ(1, record_ctrl_Get_deque_normal_enable());
    EXPECT_EQ(0, record_ctrl_Get_deque_change_lock());
}

TEST_F(RecordCtrl, RecordOnIsRefusedInTheListedStates) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. The full card
        // case ignores its argument and sets its flag through a function instead.
        void (*set)(GlobalData&);
    } cases[] = {
        {"boot phase 0", [](GlobalData& g) { g.m_register.boot_status = 0; }},
        {"no card", [](GlobalData& g) { g.m_system.SetValidSD(0); }},
        {"not initialised", [](GlobalData& g) { g.m_status.SetSystemInit(0); }},
        {"full card", [](GlobalData&) { regSet_recordOndisable_SDfull(1); }},
        {"formatting", [](GlobalData& g) { g.m_register.sys_status = SYS_STATUS_FORMAT; }},
        {"forced unmount", [](GlobalData& g) { g.m_status.SetForceUnmount(1); }},
        {"terminating", [](GlobalData& g) { g.m_register.sys_status = SYS_STATUS_TERMINATE; }},
        {"power loss", [](GlobalData& g) { g.m_register.power_loss_decided = 1; }},
    };
    for (const Case& c : cases) {
        // A new object for each case keeps one case's flag from causing the refusal in the next,
        // which would hide a missing check.
        GlobalData fresh;
        gbl = &fresh;
        fresh.m_register.boot_status = 2;
        fresh.m_system.SetValidSD(1);
        fresh.m_status.SetSystemInit(1);
        regSet_recordOndisable_SDfull(0);
        c.set(fresh);
        g_event_on_calls = 0;
        RecordOn();
        EXPECT_EQ(0, fresh.m_system.GetRecordStatus()) << c.what;
        // The comparison goes through std::string because == on two char pointers would compare
        // addresses. For the other cases nothing is claimed about event detection.
        if (std::string(c.what) == "full card" || std::string(c.what) == "forced unmount") {
            EXPECT_EQ(0, g_event_on_calls) << c.what << ": event detection stays off";
        }
        regSet_recordOndisable_SDfull(0);
        // gbl must leave the local object before the iteration ends and destroys it, or it would
        // dangle. The full flag is cleared first, while gbl still points at the case's object.
        gbl = &m_global;
    }
    // The counterpart to the refusals: in the good state RecordOn starts recording, switches event
    // detection on and withdraws a pause request left for the disk manager.
    m_global.m_status.SetOverwritePauseRequest(1);
    RecordOn();
    EXPECT_EQ(1, m_global.m_system.GetRecordStatus());
    EXPECT_EQ(1, m_global.m_status.GetEventOnOff());
    EXPECT_EQ(0, m_global.m_status.GetOverwritePauseRequest());
}

TEST_F(RecordCtrl, RecordOffSoftAndFull) {
    // Nothing is recording yet, so the one effect checked here is the overwrite pause request.
    RecordOff(1);
    EXPECT_EQ(1, m_global.m_status.GetOverwritePauseRequest()) << "only pauses the disk manager";
    RecordOn();
    // The two lamps tell the kinds of off apart: a soft off clears lamp 4 and leaves 14, and the
    // full off further down clears 14 as well.
    m_global.m_status.SetLedAlert(4, 1);
    m_global.m_status.SetLedAlert(14, 1);
    RecordOff(1);
    EXPECT_EQ(0, m_global.m_system.GetRecordStatus());
    EXPECT_EQ(0, m_global.m_status.GetLedAlert(4));
    EXPECT_EQ(1, m_global.m_status.GetLedAlert(14));
    EXPECT_EQ(1, m_global.m_status.GetEventOnOff()) << "a soft off keeps event detection";
    RecordOff(0);
    EXPECT_EQ(0, m_global.m_status.GetLedAlert(14));
    EXPECT_EQ(0, m_global.m_status.GetEventOnOff());
    EXPECT_EQ(1, Check_RecordOff_Complete());
}

// A pulled card: a writer that saw the invalid card first has already stopped recording without
// a word; the stop is still reported and the recording lamps go out.
TEST_F(RecordCtrl, CardGoneReportsAStopTheWriterMadeFirst) {
    RecordOn();
    m_global.m_status.SetLedAlert(4, 1);
    // The order recreates the race: the card becomes invalid, then the record status drops without
    // a log line, and only afterwards does the card control make its call.
    m_global.m_system.SetValidSD(0);
    m_global.m_system.SetRecordStatus(0);
    CLogCapture log;
    RecordOffCardGone(1);
    EXPECT_TRUE(log.Contains("Record Status Change : [Off]"));
    EXPECT_EQ(0, m_global.m_status.GetLedAlert(4));
    EXPECT_EQ(1, m_global.m_status.GetOverwritePauseRequest());
    log.Clear();
    // The record status reads 0 at both calls, so it cannot tell them apart. With 1 the stop is
    // logged, with 0 the call stays silent.
    RecordOffCardGone(0);
    EXPECT_FALSE(log.Contains("Record Status Change")) << "nothing was recording";
}

// The supervision loop, the state monitor and the card control call these at the same time.
TEST_F(RecordCtrl, OnAndOffFromSeveralThreadsEndInOneConsistentState) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([i] {
            for (int k = 0; k < 30; ++k) {
                // Neighbouring threads do opposite things at the same k: at k = 0 threads 0 and 2
                // switch off while 1 and 3 switch on. Every third k makes the off a full one, so
                // both kinds get mixed in.
                if ((k + i) % 2)
                    RecordOn();
                else
                    RecordOff(k % 3 == 0 ? 0 : 1);
                record_ctrl_notify_deque_stop_at(100 + k);
                // Withdraws the request again, since a pending one would make the next stop_at
                // return 0 without doing anything.
                record_ctrl_Set_request_deque_stop(0);
            }
        });
    for (auto& t : ts) t.join();
    // Which thread came last is unknown, so the state is first forced with one more off. The
    // checks then show that record status and pause request still move together, in opposite
    // directions.
    RecordOff(0);
    EXPECT_EQ(0, m_global.m_system.GetRecordStatus());
    EXPECT_EQ(1, m_global.m_status.GetOverwritePauseRequest());
    RecordOn();
    EXPECT_EQ(1, m_global.m_system.GetRecordStatus());
    EXPECT_EQ(0, m_global.m_status.GetOverwritePauseRequest());
}

TEST_F(RecordCtrl, SupervisionDecision) {
    m_global.m_status.SetACCStatus(1);
    Check_RecordOnoff_Status();
    EXPECT_EQ(1, m_global.m_system.GetRecordStatus());
    // ACC stays on from here to the end, so by itself it would switch recording on again; both the
    // power-off status and the off request have to override it.
    m_global.m_status.SetJBPowerOffStatus(1);
    Check_RecordOnoff_Status();
    EXPECT_EQ(0, m_global.m_system.GetRecordStatus());
    m_global.m_status.SetJBPowerOffStatus(0);
    m_global.m_status.SetRecordOffRequest(1);
    Check_RecordOnoff_Status();
    EXPECT_EQ(0, m_global.m_system.GetRecordStatus()) << "a pending off request wins";
}

TEST_F(RecordCtrl, Queries) {
    // The expected values fit bit 14 + offset: 0x2A000 has bits 13, 15 and 17 set, which gives
    // offsets -1, 1 and 3. The single bit 16 set further down gives offset 2.
    SYS.usr_cfg.net_image_timing = 0x2A000;
    struct {
        int offset, expect;
    } timing[] = {{0, 0}, {-1, 1}, {1, 1}, {3, 1}, {2, 0}, {-10, 0}, {11, 0}, {-9, 0}, {10, 0}};
    for (auto& c : timing) EXPECT_EQ(c.expect, check_image_timimg(c.offset)) << c.offset;
    SYS.usr_cfg.net_image_timing = 1 << 16;
    EXPECT_EQ(1, check_image_timimg(2));
    record_Set_record_mode(4);
    CLogCapture log;
    EXPECT_EQ(0, IsSystemRecordStatus(5));
    EXPECT_TRUE(log.Contains("unknown record mode(4)"));
    record_Set_record_mode(1);
    m_global.m_system.SetRecordStatus(1);
    EXPECT_EQ(1, IsSystemRecordStatus(5));
    // The record status is still 1 from above. In mode 1 that was enough for a yes, while in mode
    // 2 an event window is needed too.
    record_Set_record_mode(2);
    EXPECT_EQ(0, IsSystemRecordStatus(5)) << "no event window holds it";
    record_timestamp_modify_Set_enable(1);
    // The 7 is not stored as given: the getter still returns 1.
    record_timestamp_modify_Set_enable(7);
    EXPECT_EQ(1, record_timestamp_modify_Get_enable());
    EXPECT_EQ(0, record_parking_Get_process_status(2));
}

TEST_F(RecordCtrl, ParkingReportsOnlyWhileParkingRecordingIsUsed) {
    // Before parking recording is enabled the report is dropped and lamp 6 stays dark; the same
    // call after the enable lights it.
    record_notify_parking_detect(1);
    EXPECT_EQ(0, m_global.m_status.GetLedAlert(6));
    record_parking_Set_enable(1);
    record_notify_parking_detect(1);
    EXPECT_EQ(1, m_global.m_status.GetLedAlert(6));
    EXPECT_EQ(1, record_parking_Get_detect_status());
    record_notify_parking_detect(0);
    EXPECT_EQ(0, m_global.m_status.GetLedAlert(6));
}

// ---- SD I/O monitor --------------------------------------------------------------------------
class SdioMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        // Free and inactive memory add up to 50000 of 100000 kB, which is the 50.00 % expected in
        // the printed lines. The dirty and writeback figures appear there unchanged.
        m_root.write("/proc/meminfo", "MemTotal: 100000 kB\nMemFree: 40000 kB\nInactive: 10000 kB\nDirty: 120 kB\n"
                                      "Writeback: 8 kB\n");
        monitor_meminfo();
    }
    TempRoot m_root;
    CSDIOMonitor m_mon;
};

TEST_F(SdioMonitor, ThroughputLines) {
    // A line is printed when the card is busy, when event bytes were written, or when high use
    // comes with many normal bytes: 2097152 bytes at 85 % print, 1000 bytes at 85 % or 5000000 at
    // 50 % do not. The unit does not follow size alone, as 3000000 bytes give 2929.69 KB but
    // 2097152 give 2.00 MB.
    struct Case {
        int normal, event;
        double use;
        int busy;
        const char* expect;  // nullptr: nothing printed
    } cases[] = {
        {5000000, 0, 50.0, 0, nullptr},
        {3000000, 0, 10.0, 1, "SD Write : 2929.69 KB/Sec"},
        {2097152, 0, 85.0, 0, "SD Write : 2.00 MB/Sec"},
        {1000, 0, 85.0, 0, nullptr},
        {0, 4096, 10.0, 0, "SD Write : 4.00 KB/Sec"},
        {0, 0, 10.0, 1, "SD Write : 0.00 KB/Sec"},
    };
    time_t now = 5000;
    for (const Case& c : cases) {
        m_mon.UpdateSdThroughput(c.normal, c.event, c.use, c.busy);
        char line[256] = "";
        // The clock moves on one second per case, because a second call within the same second
        // prints nothing.
        const int printed = m_mon.PrintSdThroughputAt(++now, line, sizeof(line));
        if (c.expect) {
            EXPECT_EQ(1, printed) << c.expect;
            EXPECT_NE(nullptr, strstr(line, c.expect)) << line;
            EXPECT_NE(nullptr, strstr(line, "MEM:50.00 %, ")) << line;
            EXPECT_NE(nullptr, strstr(line, "dirty 120, writeback 8")) << line;
        } else {
            EXPECT_EQ(0, printed) << c.normal;
        }
        // The counts start again at zero after each new second, also when no line was printed, so
        // a quiet second does not add to the next one.
        EXPECT_EQ(0, m_mon.NormalBytes());
        EXPECT_EQ(0, m_mon.EventBytes());
    }
    // Within the same second nothing is printed and the counts keep adding up.
    m_mon.UpdateSdThroughput(100, 0, 10, 1);
    EXPECT_EQ(0, m_mon.PrintSdThroughputAt(now));
    m_mon.UpdateSdThroughput(100, 0, 10, 1);
    // 100 before and 100 after the refused print make 200, so that print did not reset the count.
    EXPECT_EQ(200, m_mon.NormalBytes());
}

TEST_F(SdioMonitor, ThreadStartsAndStops) {
    CSDIOMonitor* m = SDIOMonitor_Create();
    ASSERT_TRUE(m);
    SDIOMonitor_Run(m);
    SDIOMonitor_UpdateSdThroughput(m, 10, 10, 1.0, 0);
    // The thread is stopped before its monitor is destroyed. The null calls below have no
    // expectation; they pass by returning.
    SDIOMonitor_Stop(m);
    EXPECT_EQ(0, SDIOMonitor_Destroy(m));
    SDIOMonitor_UpdateSdThroughput(nullptr, 1, 1, 1, 1);
    SDIOMonitor_Run(nullptr);
    SDIOMonitor_Stop(nullptr);
}

}  // namespace
