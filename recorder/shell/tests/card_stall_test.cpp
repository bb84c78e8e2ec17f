// A card whose writes stall: the supervision loop and the shutdown hand their log records to the
// log's writer, so a power loss is still acted on, the shutdown reaches its card remount at
// once, and the hardware watchdog stays fed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "log_records.h"
#include "main_loop.h"
#include "model.h"
#include "ipc_msg.h"
#include "recorder_fixture.h"
#include "shutdown.h"
#include "sim_fault.h"
#include "sim_wdt.h"
#include "sys_log.h"
#include "test_waits.h"
#include "watchdog.h"

namespace {
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The real shutdown on the real clock, with the card mounts and the remount thread played.
class CardShutdown : public CShutdown {
public:
    using CShutdown::CShutdown;
    Clock::time_point remount_at{};

protected:
    int OnTimeSec() override { return 300; }
    void StartRemount() override {
        remount_at = Clock::now();
        g_sd_remount_ok = 1;
    }
    int PowerDown() override { return -1; }
    void CardMount(int, int) override {}
    void CardsUnmount() override {}
};

// The stall is 60 s (the test's end lifts it at once): a run that waited for the card takes at
// least that; 30 s is a bound only a hang, never a busy host, reaches, and still tells the two
// apart.
constexpr long kStallMs = 60000, kBoundMs = 30000;

class CardStallTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        model_ctx_set_type(MODEL_RZ6);
        g_sd_remount_ok = 0;
        GetGlobalSystem()->SetValidSD(1);
        GetGlobalSystem()->SetSD_P1_idx(0);
        reg()->log_ready = 1;
        m_root->mkdirs("/mnt/mmc0/log");
    }
    void TearDown() override {
        sim_fault_clear_path_faults();
        sys_log_defer_this_thread(false);
        RecorderTest::TearDown();
    }
    static SYSTEM_LOG Record(uint32_t type) {
        SYSTEM_LOG r;
        memset(&r, 0, sizeof r);
        r.type = type;
        return r;
    }
    // Stalls the card with one record in the writer's hands, then fills the writer's queue.
    static void FillQueue(SYSTEM_LOG r, bool keep) {
        CLogCapture log;
        sim_fault_stall_writes("/mnt/mmc0", (int)kStallMs);
        sys_log_defer_this_thread(true);
        ASSERT_EQ(0, WriteLogDeferred(&r, LOG_FILE_SYSTEM, keep));
        ASSERT_TRUE(wait_until([&] { return log.Contains("logFile : /mnt/mmc0/log/system.log"); }));
        int queued = 0;
        while (queued < 100 && WriteLogDeferred(&r, LOG_FILE_SYSTEM, keep) == 0) queued++;
        ASSERT_LT(queued, 100) << "the queue never filled";
    }
    st_MAIN_CTX m_ctx;
};

TEST_F(CardStallTest, ShutdownReachesTheRemountWithoutWaitingForTheCard) {
    for (bool in_flight : {false, true}) {
        SCOPED_TRACE(in_flight ? "a deferred record in flight" : "no deferred record");
        SetUp();
        sim_fault_stall_writes("/mnt/mmc0", (int)kStallMs);
        if (in_flight) {
            SYSTEM_LOG r = Record(LOG_TYPE_BOOT);
            ASSERT_EQ(0, WriteLogDeferred(&r, LOG_FILE_SYSTEM));
        }
        CardShutdown sd(&m_ctx);
        const Clock::time_point t0 = Clock::now();
        sd.Run();
        ASSERT_NE(Clock::time_point{}, sd.remount_at);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(sd.remount_at - t0).count(), kBoundMs);
        TearDown();
    }
}

TEST_F(CardStallTest, PowerLossBehindAStalledErrorRecordIsActedOn) {
    sim_fault_stall_writes("/mnt/mmc0", (int)kStallMs);
    std::atomic<long> pass_ms{-1};
    std::atomic<bool> quit{false};
    std::promise<void> decided;
    std::shared_future<void> decision = decided.get_future().share();
    // The supervision loop's thread (its records go to the log's writer, as Run sets up): the
    // card's and the network's error records, then the quit check of the same pass, which comes
    // after the power loss was decided (not raced against it).
    std::thread supervision([&] {
        sys_log_defer_this_thread(true);
        const Clock::time_point t0 = Clock::now();
        ManageSDErrCode(0x1);
        WriteNetErrLog(IPC_LOG_NETWORK_ERROR);
        pass_ms = ms_since(t0);
        decision.wait_for(std::chrono::seconds(30));
        quit = CMainLoop::QuitRequested(255);
    });
    reg()->power_loss_decided = 1;  // decided by the micro-controller's thread meanwhile
    decided.set_value();
    supervision.join();
    EXPECT_LT(pass_ms.load(), kBoundMs) << "the pass waited for the card";
    EXPECT_TRUE(quit.load());
    reg()->power_loss_decided = 0;
}

TEST_F(CardStallTest, WatchdogFedThroughAShutdownWithAStalledCard) {
    sim_wdt_reset();
    ASSERT_GE(hw_wdt_open(), 0);
    sim_fault_stall_writes("/mnt/mmc0", 10000);
    // A record of the supervision loop is on its way to the card when the shutdown begins.
    sys_log_defer_this_thread(true);
    WriteErrorLogEx(LOG_ERR_SD, 1, 1);
    std::atomic<bool> running{true};
    std::atomic<long> max_gap{0};
    std::thread watcher([&] {
        int kicks = sim_wdt_keepalives();
        Clock::time_point last = Clock::now();
        while (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int k = sim_wdt_keepalives();
            if (k != kicks) kicks = k, last = Clock::now();
            long gap = ms_since(last);
            if (gap > max_gap) max_gap = gap;
        }
    });
    CardShutdown sd(&m_ctx);
    sd.Run();
    running = false;
    watcher.join();
    hw_wdt_close();
    // A feeder held by the card goes unfed for the whole 10 s stall; a loaded host only delays
    // a feed by a few seconds.
    EXPECT_LE(max_gap.load(), 6000) << "the hardware watchdog went unfed";
}

// Types of the intact records of a log file, oldest slot first.
std::vector<SYSTEM_LOG> records_of(const std::string& file) {
    std::vector<SYSTEM_LOG> out;
    for (size_t off = LOG_FIRST_SLOT; off + sizeof(SYSTEM_LOG) <= file.size(); off += LOG_SLOT_SIZE) {
        SYSTEM_LOG r;
        memcpy(&r, file.data() + off, sizeof r);
        if (r.magic == LOG_RECORD_MAGIC) out.push_back(r);
    }
    return out;
}

bool has_card_error(const std::vector<SYSTEM_LOG>& records, int32_t data1, int32_t data2) {
    for (const SYSTEM_LOG& r : records) {
        int32_t v[3];
        memcpy(v, r.data, sizeof v);
        if (r.type == LOG_TYPE_ERROR && v[0] == LOG_ERR_SD && v[1] == data1 && v[2] == data2) return true;
    }
    return false;
}

// A long stall fills the log writer's queue with ordinary records; a card-error transition and
// then the shutdown's own record take the room of the oldest of them, and both reach the card
// once the stall clears.
TEST_F(CardStallTest, CardErrorAndShutdownRecordsFindRoomInAFullQueue) {
    ASSERT_NO_FATAL_FAILURE(FillQueue(Record(LOG_TYPE_RECORD_ON), false));
    ManageSDErrCode(0x1);
    EXPECT_EQ(sd_err_code_remembered(), 0x1u);
    CardShutdown sd(&m_ctx);
    sd.Run();
    sim_fault_clear_path_faults();
    ASSERT_EQ(0, sys_log_deferred_flush(20000));
    bool shutdown_written = false;
    for (const SYSTEM_LOG& rec : records_of(m_root->read("/mnt/mmc0/log/system.log")))
        shutdown_written |= rec.type == LOG_TYPE_SHUTDOWN;
    EXPECT_TRUE(shutdown_written);
    EXPECT_TRUE(has_card_error(records_of(m_root->read("/mnt/mmc0/log/error.log")), 1, 1));
}

// A queue full of records that keep their room refuses a card-error transition: the code is not
// remembered, so the next pass writes it once the queue takes records again.
TEST_F(CardStallTest, CardErrorCodeIsRememberedOnlyOnceItsRecordIsQueued) {
    ASSERT_NO_FATAL_FAILURE(FillQueue(Record(LOG_TYPE_SHUTDOWN_FLAG), true));
    ManageSDErrCode(0x2);
    EXPECT_EQ(sd_err_code_remembered(), 0u);
    sim_fault_clear_path_faults();
    ASSERT_EQ(0, sys_log_deferred_flush(20000));
    ManageSDErrCode(0x2);
    EXPECT_EQ(sd_err_code_remembered(), 0x2u);
    ASSERT_EQ(0, sys_log_deferred_flush(20000));
    EXPECT_TRUE(has_card_error(records_of(m_root->read("/mnt/mmc0/log/error.log")), 1, 2));
}

// The record that says why the recorder stopped (a power failure, the watchdog's reboot) waits in
// a full queue behind a stalled card when the shutdown's record comes: an ordinary record gives
// its room, never that one, and every kept record reaches the card once the stall clears.
TEST_F(CardStallTest, PowerFailureAndWatchdogRecordsKeepTheirRoomInAFullQueue) {
    struct Case {
        const char* what;
        void (*make)();
        uint32_t type;
    };
    const Case cases[] = {
        {"power failure", [] { make_log_micom_pfd(); }, LOG_TYPE_MICOM_PFD},
        {"watchdog", [] { make_log_wdt_shutdown(1, 2); }, LOG_TYPE_WATCHDOG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bsp_unlink("/mnt/mmc0/log/system.log");
        CLogCapture log;
        sim_fault_stall_writes("/mnt/mmc0", (int)kStallMs);
        sys_log_defer_this_thread(true);
        // One ordinary record in the writer's hands, held by the card.
        const SYSTEM_LOG held = Record(LOG_TYPE_RECORD_OFF), ordinary_rec = Record(LOG_TYPE_RECORD_ON);
        ASSERT_EQ(0, WriteLogDeferred(&held, LOG_FILE_SYSTEM));
        ASSERT_TRUE(wait_until([&] { return log.Contains("logFile : /mnt/mmc0/log/system.log"); }));
        c.make();
        int ordinary = 0;
        while (ordinary < 100 && WriteLogDeferred(&ordinary_rec, LOG_FILE_SYSTEM) == 0) ordinary++;
        ASSERT_EQ(ordinary, 15);
        make_log_shutdown();
        sim_fault_clear_path_faults();
        ASSERT_EQ(0, sys_log_deferred_flush(20000));
        sys_log_defer_this_thread(false);
        int counts[LOG_TYPE_LAST + 1] = {};
        for (const SYSTEM_LOG& rec : records_of(m_root->read("/mnt/mmc0/log/system.log")))
            if (rec.type <= LOG_TYPE_LAST) counts[rec.type]++;
        EXPECT_EQ(counts[c.type], 1);
        EXPECT_EQ(counts[LOG_TYPE_SHUTDOWN], 1);
        EXPECT_EQ(counts[LOG_TYPE_RECORD_OFF], 1);
        EXPECT_EQ(counts[LOG_TYPE_RECORD_ON], 14);
    }
}
}  // namespace
