#include "shutdown.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "button_thread.h"
#include "dr_log.h"
#include "event.h"
#include "event_thread.h"
#include "log_records.h"
#include "main_loop.h"
#include "model.h"
#include "net_cmd_api.h"
#include "recorder_fixture.h"
#include "sim_wdt.h"
#include "thread_table.h"
#include "watchdog.h"

namespace {

// The shutdown on a virtual clock: sleeps advance the clock, the DC-off duration is the clock,
// and the model rule, on time and remount result are chosen by the test.
class FakeShutdown : public CShutdown {
public:
    FakeShutdown(st_MAIN_CTX* ctx, bool reduce, int on_time)
        : CShutdown(ctx), m_reduce(reduce), m_on_time(on_time) {}
    long clock_ms = 0;
    bool remount_ok = true;
    bool quick = false;
    int power_down = -1;
    // A network program stuck in the kernel: a SIGKILL to it is taken but it never ends, so no
    // reap succeeds; a reap of it takes its whole limit on the clock.
    pid_t stuck = 0;
    std::vector<int> stuck_reap_limits;
    // Card mounts and unmounts in order: "umount N", "mount N sync".
    std::vector<std::string> card_ops;
    // With real threads: each sleep also waits (at most 200 ms) for the thread masks to move.
    bool real_threads = false;
    // The longest stretch of the clock without a keepalive of the (simulated) hardware watchdog.
    long max_unfed_ms = 0;

protected:
    void SleepMs(int ms) override {
        int kicks = sim_wdt_keepalives();
        if (kicks != m_kicks) m_kicks = kicks, m_fed_ms = clock_ms;
        clock_ms += ms;
        if (clock_ms - m_fed_ms > max_unfed_ms) max_unfed_ms = clock_ms - m_fed_ms;
        if (!real_threads) return;
        CGlobalStatus* st = GetGlobalStatus();
        unsigned alive = st->GetThreadB(THREAD_MASK_ALL), ready = st->GetShutdownThreadB(THREAD_MASK_ALL);
        for (int i = 0; i < 200 && (alive || ready); i++) {
            if (st->GetThreadB(THREAD_MASK_ALL) != alive || st->GetShutdownThreadB(THREAD_MASK_ALL) != ready)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int DcOffMs() override { return (int)clock_ms; }
    int OnTimeSec() override { return m_on_time; }
    bool Reduce() override { return m_reduce; }
    bool QuickUmount() override { return quick; }
    void StartRemount() override {
        if (remount_ok) g_sd_remount_ok = 1;
    }
    int PowerDown() override { return power_down; }
    void SendSignal(pid_t pid, int sig) override {
        if (pid == stuck && sig == SIGKILL) return;
        CShutdown::SendSignal(pid, sig);
    }
    int ReapWithin(pid_t pid, int limit_ms) override {
        if (pid != stuck) return CShutdown::ReapWithin(pid, limit_ms);
        stuck_reap_limits.push_back(limit_ms);
        clock_ms += limit_ms;
        return 0;
    }
    void CardMount(int slot, int sync) override {
        card_ops.push_back("mount " + std::to_string(slot) + (sync ? " sync" : ""));
    }
    void CardsUnmount() override {
        card_ops.push_back("umount 0");
        card_ops.push_back("umount 1");
    }

private:
    bool m_reduce;
    int m_on_time;
    int m_kicks = -1;
    long m_fed_ms = 0;
};

// A network program that ignores SIGTERM, as a stuck one would.
pid_t start_stubborn_child() {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_IGN);
        char c = 'r';
        (void)!write(p[1], &c, 1);
        for (;;) pause();
    }
    close(p[1]);
    char c;
    (void)!read(p[0], &c, 1);  // the child ignores SIGTERM from here on
    close(p[0]);
    return pid;
}

bool gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

class ShutdownTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        g_sd_remount_ok = 0;
    }
    void TearDown() override {
        pid_t pid = pid_network.load();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid_network = 0;
        RecorderTest::TearDown();
    }
    // Runs the shutdown with a network program that ignores SIGTERM; returns the log.
    std::string RunWithStuckNetwork(bool reduce, int on_time) {
        m_child = start_stubborn_child();
        EXPECT_GT(m_child, 0);
        pid_network = m_child;
        FakeShutdown sd(&m_ctx, reduce, on_time);
        CLogCapture log;
        sd.Run();
        m_unmounted = sd.unmounted();
        return log.Text();
    }
    static bool Has(const std::string& text, const char* line) {
        return text.find(line) != std::string::npos;
    }

    st_MAIN_CTX m_ctx;
    pid_t m_child = -1;
    bool m_unmounted = false;
};

TEST_F(ShutdownTest, NetworkLimitByModelAndOnTime) {
    struct {
        bool reduce;
        int on_time;
        int limit;
    } cases[] = {{false, 40, 0},    {false, 53, 0},     {false, 54, 2000},  {false, 80, 2000},
                 {false, 81, 3000}, {false, 100, 3000}, {false, 180, 3000}, {false, 181, 4000},
                 {true, 40, 0},     {true, 80, 0},      {true, 81, 2000},   {true, 100, 2000},
                 {true, 500, 2000}};
    for (auto& c : cases)
        EXPECT_EQ(CShutdown::NetLimitMs(c.reduce, c.on_time), c.limit) << c.reduce << "/" << c.on_time;
}

// Other models, on time 40 s: a network program that does not end is killed at once (limit 0)
// in the card step; the steps are numbered in order.
TEST_F(ShutdownTest, OtherModelKillsStuckNetworkProgramAtOnce) {
    std::string log = RunWithStuckNetwork(false, 40);
    for (const char* line : {
             "SD UNMOUNT STEP [1] : SD_remount",
             "SD UNMOUNT STEP [2] : check SD remount thread (timeout : 30sec)",
             "SD UNMOUNT STEP [3] : SD remount ok (0.01sec)",
             "SD UNMOUNT STEP [4] : check SD access thread (timeout : 40sec)",
             "sd access thread terminate ready complete without net-process(alive)",
             "SD UNMOUNT STEP [5] : thread terminate all ready. check net_process_complete_sd_access",
             "uptime 40, limitTime 0",
             "SD UNMOUNT STEP [6] : force kill network program! dcoff_dur 210 msec, limitTime 0",
             "thread shutdown complete.",
         })
        EXPECT_TRUE(Has(log, line)) << line;
    EXPECT_EQ(pid_network, 0);
    EXPECT_TRUE(gone(m_child));
    EXPECT_TRUE(m_unmounted);
    EXPECT_EQ(GetGlobalStatus()->GetThreadQuit(), 1u);
    EXPECT_EQ(GetGlobalStatus()->GetShutdown(), SHUTDOWN_RELEASE_ALL);
}

TEST_F(ShutdownTest, OtherModelOnTime100KillsAtThreeSeconds) {
    std::string log = RunWithStuckNetwork(false, 100);
    EXPECT_TRUE(Has(log, "uptime 100, limitTime 3000"));
    EXPECT_TRUE(Has(log, "force kill network program! dcoff_dur 3010 msec, limitTime 3000"));
    EXPECT_TRUE(gone(m_child));
}

// R models, on time 100 s: the card step gives up at 2000 ms without killing; the thread-end
// wait kills the program once 3500 ms have passed.
TEST_F(ShutdownTest, ReducedModelLeavesThenKillsAtThreadEnd) {
    std::string log = RunWithStuckNetwork(true, 100);
    EXPECT_TRUE(Has(log, "check SD remount thread (timeout : 2sec)"));
    EXPECT_TRUE(Has(log, "check SD access thread (timeout : 2sec)"));
    EXPECT_TRUE(Has(log, "sd access thread terminate all ready. check net_process_complete_sd_access"));
    EXPECT_TRUE(Has(log, "net-proc reach timeOut! dcoff_dur 2010 msec, limitTime 2000"));
    EXPECT_FALSE(Has(log, "force kill"));
    EXPECT_TRUE(Has(log, "NET process check          [kill] dcoff_dur 3610 msec, limitTime 3500"));
    EXPECT_TRUE(Has(log, "thread shutdown complete.(NET)"));
    EXPECT_TRUE(gone(m_child));
}

// R model: the network program said it is done with the cards before the shutdown, so the cards
// are unmounted as soon as no thread accesses them.
TEST_F(ShutdownTest, ReducedModelUnmountsAfterEarlySigusr2) {
    net_process_complete_sd_access = 1;
    std::string log = RunWithStuckNetwork(true, 100);
    size_t ready = log.find("NET process ready to sd unmount");
    size_t now = log.find("sd write threads terminate ready. un-mount now");
    size_t ok = log.find("net_process_complete_sd_access = OK");
    ASSERT_NE(ready, std::string::npos);
    ASSERT_NE(now, std::string::npos);
    ASSERT_NE(ok, std::string::npos);
    EXPECT_LT(ready, now);
    EXPECT_LT(now, ok);
    EXPECT_TRUE(m_unmounted);
}

TEST_F(ShutdownTest, RemountTimeoutByModel) {
    for (bool reduce : {false, true}) {
        g_sd_remount_ok = 0;
        FakeShutdown sd(&m_ctx, reduce, 300);
        sd.remount_ok = false;
        CLogCapture log;
        sd.Run();
        EXPECT_TRUE(log.Contains("SD remount fail")) << reduce;
        EXPECT_TRUE(
            log.Contains(reduce ? "wait for SD remount ok (2.00sec)" : "wait for SD remount ok (30.00sec)"));
        // 10 ms ticks from T down to -1, then the card-writer and thread-end ticks.
        EXPECT_GE(sd.clock_ms, reduce ? 2010 : 30010);
        GetGlobalStatus()->SetThreadQuit(0);
        GetGlobalStatus()->SetShutdown(0);
    }
}

// A thread that only follows the life cycle in 100 ms rounds, as every recorder thread does.
void* life_cycle_thread(void* arg) {
    const int id = (int)(intptr_t)arg;
    if (!thread_life_enter(id, true)) return nullptr;
    for (;;) {
        thread_life_round(id);
        if (thread_life_quit_requested()) {
            thread_life_quit_ready(id);
            thread_life_wait_end(id);
            return nullptr;
        }
        usleep(100 * 1000);
    }
}

// Real threads on the life cycle: each leaves its loop on the quit flag, waits for the
// shutdown counter and ends; the shutdown waits for the masks to empty.
TEST_F(ShutdownTest, ThreadsFollowTheLifeCycle) {
    pthread_t a, b;
    ASSERT_EQ(recorder_thread_create(&a, life_cycle_thread, (void*)(intptr_t)THREAD_ID_GPS, "t:gps"), 0);
    ASSERT_EQ(recorder_thread_create(&b, life_cycle_thread, (void*)(intptr_t)THREAD_ID_LED, "t:led"), 0);
    CGlobalStatus* st = GetGlobalStatus();
    for (int i = 0;
         i < 2000 && st->GetThreadB(THREAD_MASK_ALL) != ((1u << THREAD_ID_GPS) | (1u << THREAD_ID_LED)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(st->GetThreadB(THREAD_MASK_ALL), (1u << THREAD_ID_GPS) | (1u << THREAD_ID_LED));
    GetGlobalSystem()->RegSDAccessThread(THREAD_ID_GPS);  // a card writer: the unmount waits for it
    FakeShutdown sd(&m_ctx, false, 300);
    sd.real_threads = true;
    CLogCapture log;
    sd.Run();
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    EXPECT_EQ(st->GetThreadB(THREAD_MASK_ALL), 0u);
    EXPECT_EQ(st->GetShutdownThreadB(THREAD_MASK_ALL), 0u);
    EXPECT_TRUE(log.Contains("GPS Thread Quit : Ready"));
    EXPECT_TRUE(log.Contains("LED GetGlobalStatus()->GetShutdown() -31/19"));
    EXPECT_TRUE(log.Contains("LED Thread End"));
    EXPECT_TRUE(log.Contains("sd write threads terminate ready. un-mount now"));
    EXPECT_TRUE(log.Contains("thread shutdown complete."));
    EXPECT_EQ(thread_wdt_entry(THREAD_ID_GPS)->registered, 0u);
    EXPECT_EQ(GetGlobalSystem()->GetSDAccessThread(), 0u);
}

// An event thread whose output call never returns until the test lets it go, as one stuck in a
// micro-controller command would be.
struct LatchedSink : IEventSink {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> once{false};
    void RaiseEvent(int, timeval) override {}
    void PlayEventSound(int) override {}
    void PlaySound(int) override {}
    void DriveAlarmOut(int, int) override {
        if (once.exchange(true)) return;
        entered.set_value();
        release.wait();
    }
};

TEST_F(ShutdownTest, EventThreadStuckInAnOutputDoesNotHoldUpTheShutdown) {
    model_ctx_set_type(MODEL_RZ6);  // junction box with alarm outputs
    GetGlobalStatus()->SetSystemInit(1);
    GetGlobalStatus()->SetEventOnOff(1);
    std::promise<void> go;
    LatchedSink sink;
    sink.release = go.get_future().share();
    std::future<void> entered = sink.entered.get_future();
    CEventThread* t = new CEventThread(&sink);
    pEventThread.store(t);
    ASSERT_EQ(0, t->Execute("dr:event"));
    ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::seconds(10)));
    FakeShutdown sd(&m_ctx, false, 300);
    sd.Run();
    EXPECT_GE(sd.clock_ms, 2000) << "the bounded wait for the event thread ran on the clock";
    EXPECT_FALSE(sd.threads_ended());
    EXPECT_EQ(nullptr, pEventThread.load()) << "withdrawn from the raisers";
    EXPECT_EQ(0, gblSetEventStatus_ex2(EVENT_ID_PANIC_BTN));
    go.set_value();  // the left-behind thread ends; the test releases it
    // The bound is one only a hang reaches.
    for (int i = 0; i < 3000 && !t->Ended(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(t->Ended());
    t->Terminate();
    delete t;
}

// A key thread that never ends once released (stuck in its device, say), as the G-sensor or the
// sound thread could be.
class StuckButton : public CButtonThread {
public:
    std::promise<void> entered;
    std::shared_future<void> release;

protected:
    int OnThread() override {
        entered.set_value();
        release.wait();
        return 0;
    }
};

TEST_F(ShutdownTest, ReleasedThreadThatDoesNotEndIsLeftWhileTheWatchdogIsFed) {
    sim_wdt_reset();
    ASSERT_GE(hw_wdt_open(), 0);
    std::promise<void> go;
    StuckButton* button = new StuckButton();
    button->release = go.get_future().share();
    std::future<void> entered = button->entered.get_future();
    ASSERT_EQ(0, button->Execute("t:button"));
    ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::seconds(10)));
    m_ctx.button = button;
    FakeShutdown sd(&m_ctx, false, 300);
    CLogCapture log;
    std::future<void> run = std::async(std::launch::async, [&sd] { sd.Run(); });
    // On the fake clock the run takes no real time; the wait here is generous for a loaded machine.
    bool returned = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    go.set_value();  // the stuck thread ends, so the test ends either way
    run.wait();
    hw_wdt_close();
    EXPECT_TRUE(returned) << "the shutdown joined the stuck thread without a bound";
    EXPECT_TRUE(log.Contains("dr:button has not ended 2000 ms after its release; left running"));
    EXPECT_FALSE(sd.threads_ended());
    EXPECT_EQ(static_cast<CButtonThread*>(button), m_ctx.button) << "left, never freed under its thread";
    EXPECT_GE(sd.clock_ms, 2000) << "the wait ran on the shutdown's clock";
    EXPECT_LE(sd.max_unfed_ms, 1000) << "the hardware watchdog was fed during the wait";
    EXPECT_TRUE(log.Contains("shutdown: threads ended (some left running)"));
    if (m_ctx.button == button) {
        button->Terminate();
        delete button;
        m_ctx.button = nullptr;
    }
}

TEST_F(ShutdownTest, ThreadSeeingStopAtStartReturnsAtOnce) {
    reg()->sys_status = SYS_STATUS_TERMINATE;
    EXPECT_FALSE(thread_life_enter(THREAD_ID_GPS));
    EXPECT_EQ(GetGlobalStatus()->GetThreadB(THREAD_ID_GPS), 0u);
    EXPECT_EQ(thread_wdt_entry(THREAD_ID_GPS)->registered, 0u);
}

TEST_F(ShutdownTest, LeaveByTerminateReason) {
    struct {
        int reason;
        bool exit_now;
    } cases[] = {{0, true}, {3, false}, {6, true}};
    for (auto& c : cases) {
        reg()->terminate_reason = c.reason;
        FakeShutdown sd(&m_ctx, false, 300);
        CLogCapture log;
        st_LEAVE leave = sd.Leave();
        EXPECT_EQ(leave.exit_now, c.exit_now) << c.reason;
        EXPECT_EQ(leave.status, 0) << c.reason;
        EXPECT_TRUE(log.Contains("LedProcess(LED_P_OFF)")) << c.reason;
    }
}

// Junction-box power-off: leaves at once when DC is down, else after 100 checks (20 s).
TEST_F(ShutdownTest, JunctionBoxExitWaitsForPowerDown) {
    reg()->terminate_reason = 5;
    {
        FakeShutdown sd(&m_ctx, false, 300);
        sd.power_down = 1;
        CLogCapture log;
        EXPECT_TRUE(sd.Leave().exit_now);
        EXPECT_TRUE(log.Contains("detect power-down!!"));
        EXPECT_EQ(sd.clock_ms, 0);
    }
    FakeShutdown sd(&m_ctx, false, 300);
    CLogCapture log;
    EXPECT_TRUE(sd.Leave().exit_now);
    EXPECT_TRUE(log.Contains("junction-box shutdown : error, timeout exit!!"));
    EXPECT_EQ(sd.clock_ms, 20000);
}

// QUICK_UMOUNT in both branches, with card writers that end at once and with writers that never
// end. Unset: the cards are mounted again (synchronous) right after their unmount, and writers
// that never end leave them mounted. Set: no mount after the unmount, and the later step
// unmounts the cards that the writers kept busy.
TEST_F(ShutdownTest, QuickUmountChoosesRemountOrLateUnmount) {
    const std::vector<std::string> unmount = {"umount 0", "umount 1"};
    const std::vector<std::string> unmount_and_mount = {"umount 0", "umount 1", "mount 0 sync",
                                                        "mount 1 sync"};
    struct {
        bool reduce, quick, writers_end;
        std::vector<std::string> ops;
        bool late_unmount;
    } cases[] = {
        {false, false, true, unmount_and_mount, false},
        {false, true, true, unmount, false},
        {false, false, false, {}, false},
        {false, true, false, unmount, true},
        {true, false, true, unmount_and_mount, false},
        {true, true, true, unmount, false},
        {true, false, false, {}, false},
        {true, true, false, unmount, true},
    };
    CGlobalStatus* st = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.reduce ? "R model" : "other model") +
                     (c.quick ? ", quick" : ", not quick") +
                     (c.writers_end ? ", writers end" : ", writers never end"));
        g_sd_remount_ok = 0;
        st->SetThreadQuit(0);
        st->SetShutdown(0);
        if (!c.writers_end) {
            // A card writer that stays alive and never leaves the card.
            st->SetThreadB(THREAD_ID_DRIVE_WRITE, 1);
            sys->RegSDAccessThread(THREAD_ID_DRIVE_WRITE);
        }
        FakeShutdown sd(&m_ctx, c.reduce, 300);
        sd.quick = c.quick;
        CLogCapture log;
        sd.Run();
        EXPECT_EQ(sd.card_ops, c.ops);
        EXPECT_EQ(log.Contains("now un-mount sd"), c.late_unmount);
        EXPECT_EQ(log.Contains("un-mount now"), c.writers_end);
        if (!c.writers_end) {
            // The wait runs to its limit (T down to -1) and the shutdown goes on.
            EXPECT_TRUE(log.Contains(c.reduce ? "wait for sd access thread terminate(-1/5)"
                                              : "wait for sd access thread terminate(-1/195)"));
            EXPECT_FALSE(log.Contains("terminate(-2/"));
            EXPECT_TRUE(log.Contains((std::string(get_thread_name(THREAD_ID_DRIVE_WRITE)) + ", ").c_str()));
            EXPECT_GE(sd.clock_ms, c.reduce ? 11 * 200 : 201 * 200);
        }
        EXPECT_EQ(st->GetShutdown(), SHUTDOWN_RELEASE_ALL);
        st->SetThreadB(THREAD_ID_DRIVE_WRITE, 0);
        sys->UnRegSDAccessThread(THREAD_ID_DRIVE_WRITE);
    }
}

// The shutdown record on models with a shutdown log: after a junction-box power-off it is the
// flagged record (type 3, flag 2), otherwise the plain one (type 2).
TEST_F(ShutdownTest, ShutdownRecordAfterAJunctionBoxPowerOff) {
    model_ctx_set_type(MODEL_RZ5);
    ASSERT_TRUE(IsSupportShutdownLog());
    GetGlobalSystem()->SetValidSD(1);
    GetGlobalSystem()->SetSD_P1_idx(0);
    reg()->log_ready = 1;
    struct {
        int jb;
        uint32_t type;
        uint32_t flag;
    } cases[] = {{1, LOG_TYPE_SHUTDOWN_FLAG, 2}, {0, LOG_TYPE_SHUTDOWN, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.jb);
        m_root->mkdirs("/mnt/mmc0");
        bsp_unlink("/mnt/mmc0/log/system.log");
        GetGlobalStatus()->SetThreadQuit(0);
        GetGlobalStatus()->SetShutdown(0);
        GetGlobalStatus()->SetJBPowerOffStatus(c.jb);
        FakeShutdown sd(&m_ctx, true, 300);
        CLogCapture log;
        sd.Run();
        std::string file = m_root->read("/mnt/mmc0/log/system.log");
        ASSERT_GE(file.size(), 128u) << log.Text();
        SYSTEM_LOG r;
        memcpy(&r, file.data() + 64, sizeof r);
        EXPECT_EQ(r.magic, LOG_RECORD_MAGIC);
        EXPECT_EQ(r.type, c.type);
        uint32_t flag;
        memcpy(&flag, r.data, 4);
        EXPECT_EQ(flag, c.flag);
    }
    GetGlobalStatus()->SetJBPowerOffStatus(0);
}

// A network program stuck in the kernel (SIGKILL taken, never ends) is reaped within the kill's
// limit and left behind; the shutdown goes on, on both model kinds, instead of waiting for it.
TEST_F(ShutdownTest, KilledNetworkProgramThatNeverEndsDoesNotHoldUpTheShutdown) {
    for (bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "R model" : "other model");
        g_sd_remount_ok = 0;
        GetGlobalStatus()->SetThreadQuit(0);
        GetGlobalStatus()->SetShutdown(0);
        pid_t child = start_stubborn_child();
        ASSERT_GT(child, 0);
        pid_network = child;
        FakeShutdown sd(&m_ctx, reduce, 100);
        sd.stuck = child;
        CLogCapture log;
        sd.Run();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // One wait of the kill's limit, then only checks that never wait.
        ASSERT_FALSE(sd.stuck_reap_limits.empty());
        EXPECT_EQ(sd.stuck_reap_limits[0], CShutdown::kKillReapMs);
        for (size_t i = 1; i < sd.stuck_reap_limits.size(); i++) EXPECT_EQ(sd.stuck_reap_limits[i], 0);
        EXPECT_TRUE(log.Contains("has not ended 500 ms after SIGKILL; going on"));
        EXPECT_TRUE(log.Contains("did not end after SIGKILL; left behind"));
        EXPECT_EQ(pid_network, 0);
        EXPECT_EQ(GetGlobalStatus()->GetShutdown(), SHUTDOWN_RELEASE_ALL);
        // The kill came at the limit (3000 ms, R models 3500 ms); the reap added at most its own.
        EXPECT_LE(sd.clock_ms, (reduce ? 3610 : 3010) + CShutdown::kKillReapMs + 400);
    }
}

// The bounded reap never blocks on a child that cannot be reaped (here one stopped by SIGSTOP,
// which a plain waitpid would wait for), and reaps one that has ended.
TEST_F(ShutdownTest, BoundedReapReturnsForAStoppedChildAndReapsAnEndedOne) {
    pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    EXPECT_EQ(net_process_reap_within(child, 30, nullptr), 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(net_process_reap_within(child, 60000, &status), 1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The shutdown deletes the remote command queue; the supervision loop reaches it through the
// same context, so a message that still arrives is dropped instead of touching freed memory.
TEST_F(ShutdownTest, CommandQueueHasOneOwner) {
    m_ctx.cmd = new CNetCmdAPI();
    CMainLoop loop(&m_ctx);
    FakeShutdown sd(&m_ctx, false, 300);
    sd.Run();
    EXPECT_EQ(m_ctx.cmd, nullptr);
    CLogCapture log;
    ipc_update_config_header rec;
    memset(&rec, 0, sizeof rec);
    strcpy(rec.setting_path, "/mnt/mmc0/fw.bin");
    loop.Dispatch(ipc_update_config, 0, &rec, 0, 0, 0, 0);
    loop.Dispatch(ipc_fw_upgrade, 0, &rec, 0, 0, 0, 0);
    loop.PassBody();
    EXPECT_TRUE(log.Contains("remote command queue is gone: message 5 dropped"));
    EXPECT_TRUE(log.Contains("remote command queue is gone: message 8 dropped"));
}

}  // namespace

// The pid file is always removed, and whatever pid it names, no process that is not the board's
// syslogd is signalled: here a live child of the test stands behind the pid.
TEST(ShutdownSyslogd, NamedPidNeverSignalsAnotherProcess) {
    TempRoot root;
    for (const char* dir : {"/var", "/var/run"}) ASSERT_TRUE(bsp_mkdir(dir, 0755) == 0 || errno == EEXIST);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    const std::string live = std::to_string(child) + "\n";
    for (const char* text : {live.c_str(), "", "abc\n", "1\n", "12x\n", "-5\n"}) {
        FILE* f = bsp_fopen("/var/run/syslogd.pid", "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
        EXPECT_EQ(shutdown_stop_syslogd(), -1) << text;
        EXPECT_NE(bsp_access("/var/run/syslogd.pid", F_OK), 0) << text;
    }
    EXPECT_EQ(shutdown_stop_syslogd(), -1);          // no pid file
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);  // still alive
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
