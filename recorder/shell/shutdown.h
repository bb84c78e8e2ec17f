// Shutdown of the recorder: stop recording, tell every thread to quit, bring the cards into a
// safe state in numbered unmount steps while waiting for the card writers and the network
// program, release the threads, wait for them, and leave by the register's terminate_reason.
// Every wait has its own limit; the clock, the sleeps and the model rules are virtual so that
// tests drive the timelines without waiting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>

class CAdc;
class CNetCmdAPI;
class CButtonThread;

// Objects that main owns for its whole run. This context is their one owner: the supervision
// loop and the shutdown reach them through it at each use and keep no copy, so the shutdown's
// delete of the command queue (nulling `cmd`) leaves nobody holding a dangling pointer.
struct st_MAIN_CTX {
    CAdc* adc = nullptr;
    CNetCmdAPI* cmd = nullptr;
    CButtonThread* button = nullptr;
    int msg_fd = -1;
};

// Set by the card remount thread of the shutdown once every card is remounted synchronously.
extern std::atomic<int> g_sd_remount_ok;

// Starts the card remount thread ("qm:sd_shdn", 128 KiB stack).
void sd_shutdown_thread(int unused);

// Stops the board's system log daemon named by "/var/run/syslogd.pid" (only a process that
// really is syslogd is signalled) and removes the pid file. 0 when signalled, -1 otherwise.
int shutdown_stop_syslogd();

// How main leaves after the shutdown.
struct st_LEAVE {
    int status = 0;         // exit status of the process
    bool exit_now = false;  // true: exit(status) at once; false: return status from main
};

class CShutdown {
public:
    explicit CShutdown(st_MAIN_CTX* ctx);
    virtual ~CShutdown() = default;

    // Steps up to the thread-end wait; sets the thread quit flag and the shutdown counter.
    void Run();
    // Closing steps and the exit path chosen by terminate_reason.
    st_LEAVE Leave();

    // Limit (ms since DC-off or terminate start) for the network program to end in the
    // card step, by the model rule (`reduce`: reduced card unmount time) and the on time.
    static int NetLimitMs(bool reduce, int on_time_sec);
    // The lowest on time with a non-zero limit on models without the reduced unmount time.
    static constexpr int kNetLimitLowStepSec = 54;
    // How long a kill waits to reap the network program. One stuck in the kernel (a blocked card
    // write) is left behind and reaped without waiting by the later checks, so the shutdown and
    // the hardware watchdog's feeding go on.
    static constexpr int kKillReapMs = 500;

    int step() const { return m_step; }
    bool unmounted() const { return m_unmounted; }
    bool net_ready() const { return m_net_ready; }
    // True when every thread has ended and been joined: only then may main destroy the state.
    bool threads_ended() const { return m_threads_ended && !m_step_left; }

protected:
    virtual void SleepMs(int ms);
    // Milliseconds since DC-off or the terminate start.
    virtual int DcOffMs();
    virtual int OnTimeSec();
    virtual bool Reduce();
    virtual bool QuickUmount();
    virtual void StartRemount();
    // Blocking re-check of the DC-in signal in the junction-box exit path (1: power down).
    virtual int PowerDown();
    virtual void SendSignal(pid_t pid, int sig);
    // Reaps `pid` within `limit_ms` without ever blocking longer; 1 when reaped.
    virtual int ReapWithin(pid_t pid, int limit_ms);
    virtual void CardMount(int slot, int sync);
    virtual void CardsUnmount();

private:
    void StepLog(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void StepErr(const char* text);
    void Kick(bool print);
    void LogAdc();
    void PrintThreadNames(unsigned mask, bool net_alive, int place, bool with_place);
    bool ReapNet();
    void KillNet();
    // Waits (bounded, watchdog fed) for the log records handed to the log's writer.
    void FlushLogs();
    // Runs a bounded step of its own on a helper thread while this one feeds the watchdog.
    // A step still running after `limit_ms` is left (threads_ended() is then false).
    void RunFed(std::function<void()> step, int limit_ms);
    void ReapLeftBehind();
    void RemountWait();
    void CardWriterWait();
    void NetworkCardStep();
    // True when the shutdown-ready mask emptied (false: given up on).
    bool ThreadEndWait();
    // A thread the shutdown joins itself: `ended` says its body has returned, `release` joins
    // and frees it (called only then), `leave` (optional) acts on one left running.
    struct st_THREAD_END {
        const char* name;
        std::function<bool()> ended;
        std::function<void()> release;
        std::function<void()> leave;
    };
    // Waits, at most `limit_ms` on the shutdown's clock, for the threads to end, releasing each
    // as it does; one still running at the limit is logged and left. True when all ended.
    bool JoinWhenEnded(st_THREAD_END* threads, int count, int limit_ms);
    void NetCheck(int limit);

    st_MAIN_CTX* m_ctx;
    int m_step = 1;
    bool m_unmounted = false;
    bool m_net_ready = false;
    bool m_reduce = false;
    bool m_threads_ended = false;
    bool m_step_left = false;  // a fed step did not end within its bound
    static constexpr int kThreadEndWaitMs = 2000;
    static constexpr int kThreadEndStepMs = 100;
    // The wait for the shutdown's log records before the unmount.
    static constexpr int kLogFlushMs = 2000;
    // The modem's power-down command: its exchange is bounded by its own time-outs well below.
    static constexpr int kModemShutdownMs = 20000;
    pid_t m_left_behind = 0;  // a killed network program not reaped yet
};
