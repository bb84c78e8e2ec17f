/*
 * Brings the recorder to an orderly end in two calls, Run and then Leave. Run asks the network
 * program to stop, writes the shutdown records, has the cards remounted by a helper thread, waits
 * for the card writers, unmounts, and then releases and joins the threads. Leave frees what no
 * thread can still use and picks the way out from the terminate reason. The waits count polls or
 * compare the time since DC-off with a limit, and they feed the hardware watchdog as they go.
 * pid_network, m_unmounted and m_threads_ended carry the outcome of one step to the next.
 */
#include "shutdown.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "adc.h"
#include "board.h"
#include "boot_mgr.h"
#include "card_unmount.h"
#include "button_thread.h"
#include "dr_log.h"
#include "event.h"
#include "first_mdt_list.h"
#include "global_data.h"
#include "gsnr.h"
#include "gst_buffer.h"
#include "ipc.h"
#include "led_pattern.h"
#include "log_records.h"
#include "main_loop.h"
#include "model.h"
#include "net_3g.h"
#include "net_cmd_api.h"
#include "net_process.h"
#include "power_off.h"
#include "record_queue.h"
#include "sd_card.h"
#include "sound.h"
#include "startup.h"
#include "sys_log.h"
#include "thread_table.h"
#include "timer.h"
#include "vantile_control.h"
#include "watchdog.h"

// Raised by the remount thread when it has been through the slots, polled by RemountWait and read
// once more at the end of Run. Nothing here puts it back to 0.
std::atomic<int> g_sd_remount_ok{0};

namespace {
// The trace shape of the main module, for the numbered steps and the wait lines.
void trace_line(const char* text) {
    dr_log_printf("\33[36mTrs (%s/%s/%s:%d) %s\n\33[39m", GetThreadName2(), "main", "main", __LINE__, text);
}
void trace_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace_fmt(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    trace_line(text);
}

void* sd_shutdown_main(void*) {
    trace_line("SDShutdownThread() ");
    int count = GetGlobalSystem()->GetSD_count();
    for (int i = 0; i < count; i++) SD_remount(i, 1);
    // Says that the thread is done, not that the remounts worked: the result of SD_remount is not
    // looked at.
    g_sd_remount_ok = 1;
    return nullptr;
}
}  // namespace

void sd_shutdown_thread(int unused) {
    (void)unused;
    // Nobody waits for it but through g_sd_remount_ok, so it ends on its own.
    int rc = recorder_thread_create(nullptr, sd_shutdown_main, nullptr, "qm:sd_shdn", true);
    // Without the thread the flag stays 0, so RemountWait runs to its timeout and the shutdown
    // goes on from there.
    if (rc != 0) dr_log_printf("Failed to pthread_create()... sd_shutdown_thread, %d\n", rc);
}

CShutdown::CShutdown(st_MAIN_CTX* ctx) : m_ctx(ctx) {}

int shutdown_stop_syslogd() {
    static const char kPidFile[] = "/var/run/syslogd.pid";
    FILE* f = bsp_fopen(kPidFile, "r");
    if (!f) return -1;
    char text[32] = {0};
    bool got = fgets(text, sizeof(text), f) != nullptr;
    fclose(f);
    // The file is removed before its content is judged, so it is gone whether or not a daemon gets
    // the signal.
    bsp_unlink(kPidFile);
    // A pid file holds one decimal number; anything else names no process to signal.
    char* end = nullptr;
    long pid = got ? strtol(text, &end, 10) : 0;
    // "812" with or without a newline passes; "812 x" or an empty file does not. Values of 0 and
    // below would address process groups, 1 is init, and 4194304 is the highest pid limit Linux
    // allows.
    if (!got || end == text || (*end && *end != '\n') || pid <= 1 || pid > 4194304) {
        LOG_E("syslogd pid file holds no pid\n");
        return -1;
    }
    if (bsp_kill_daemon(static_cast<pid_t>(pid), "syslogd", SIGTERM) != 0) {
        LOG_E("syslogd (%ld) not stopped: %s\n", pid, strerror(errno));
        return -1;
    }
    return 0;
}

void CShutdown::SleepMs(int ms) {
    usleep((useconds_t)ms * 1000);
}
// POWER_OFF_QUERY writes no log line, so this can be polled. It gives 0 until an origin has been
// stamped.
int CShutdown::DcOffMs() {
    return check_power_off_time(POWER_OFF_QUERY);
}
int CShutdown::OnTimeSec() {
    return boot_mgr_get_on_time();
}
bool CShutdown::Reduce() {
    return IsSupportReduceSDCardUnmountTime() != 0;
}
// The presence of the variable decides, not its value: QUICK_UMOUNT=0 switches it on too.
bool CShutdown::QuickUmount() {
    return getenv("QUICK_UMOUNT") != nullptr;
}
void CShutdown::StartRemount() {
    sd_shutdown_thread(0);
}
int CShutdown::PowerDown() {
    return check_SystemPowerDown();
}
void CShutdown::SendSignal(pid_t pid, int sig) {
    kill(pid, sig);
}
int CShutdown::ReapWithin(pid_t pid, int limit_ms) {
    return net_process_reap_within(pid, limit_ms, nullptr);
}
void CShutdown::CardMount(int slot, int sync) {
    card_mount(slot, sync);
}
void CShutdown::CardsUnmount() {
    card_unmount_both([] { hw_wdt_kick(); });
}

// Gives the time, in milliseconds after DC-off, that the network program may take, from the uptime
// u in seconds. An uptime of 100 s gives 2000 when reduced and 3000 otherwise; 180 still gives
// 3000 and 181 gives 4000. A limit of 0 makes NetworkCardStep stop waiting on its first pass
// unless the program is already finished.
int CShutdown::NetLimitMs(bool reduce, int u) {
    if (reduce) return u > 80 ? 2000 : 0;
    if (u > 180) return 4000;
    if (u > 80) return 3000;
    if (u >= kNetLimitLowStepSec) return 2000;
    LOG_D("systemOnDur(%d) < 58\n", u);
    return 0;
}

// Shares the counter m_step with StepErr, so normal and failed steps form one numbered sequence in
// the log.
void CShutdown::StepLog(const char* fmt, ...) {
    char text[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    trace_fmt("SD UNMOUNT STEP [%d] : %s", m_step++, text);
}

void CShutdown::StepErr(const char* text) {
    LOG_E("SD UNMOUNT STEP [%d] : %s\n", m_step++, text);
}

void CShutdown::Kick(bool print) {
    if (hw_wdt_kick() == 0 && print) dr_log_printf("watchdog update\n");
}

void CShutdown::LogAdc() {
    if (!m_ctx || !m_ctx->adc) return;
    int value = 0;
    if (m_ctx->adc->Read(value) < 0)
        LOG_E("failed to CAdc::Read()\n");
    else
        LOG_D("SuperCap\t: %d\n", value);
}

// Builds one line from the bits of mask, bit n standing for thread id n. snprintf returns the
// length it wanted, so used can pass the end of the buffer; it is compared with the size before
// each further write, or the remaining size would wrap round to a huge number.
void CShutdown::PrintThreadNames(unsigned mask, bool net_alive, int place, bool with_place) {
    char line[1024];
    int used = 0;
    for (int id = 0; id < THREAD_ID_MAX && used < (int)sizeof line; id++)
        if (mask & (1u << id))
            used += snprintf(line + used, sizeof line - (size_t)used, "%s, ", get_thread_name(id));
    if (net_alive && used < (int)sizeof line)
        used += snprintf(line + used, sizeof line - (size_t)used, "Net Proc ");
    if (used < (int)sizeof line) {
        if (with_place)
            snprintf(line + used, sizeof line - (size_t)used, "alive[%d]\n", place);
        else
            snprintf(line + used, sizeof line - (size_t)used, "alive\n");
    }
    dr_log_printf("%s", line);
}

// True means that no network program is left to wait for: none was running, or it has just been
// reaped. The pid is read a second time because it may have been cleared in between.
bool CShutdown::ReapNet() {
    if (pid_network.load() <= 0) return true;
    return net_process_reap_network(nullptr) == 1 || pid_network.load() <= 0;
}

void CShutdown::FlushLogs() {
    // The shutdown's records were handed to the log's writer: they go before the unmount, but a
    // stalled card holds the shutdown no longer than this, with the watchdog fed.
    if (card_flush_log_records(kLogFlushMs, [] { hw_wdt_kick(); }) == 0) return;
    LOG_E("shutdown: log records not written within %d ms; going on\n", kLogFlushMs);
}

void CShutdown::RunFed(std::function<void()> step, int limit_ms) {
    // Shared rather than a local flag: a worker left running sets it after this function has
    // returned. The step is copied into the worker for the same reason.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker;
    try {
        worker = std::thread([step, done] {
            step();
            done->store(true);
        });
    } catch (...) {
        step();  // no thread to spare: the step runs here, unfed
        return;
    }
    for (int waited = 0; !done->load() && waited < limit_ms; waited += kThreadEndStepMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kThreadEndStepMs));
        Kick(false);
    }
    // Read once more, since the step may have ended during the last sleep; the join then has next
    // to nothing to wait for.
    if (done->load()) {
        worker.join();
        return;
    }
    // A port that never answers must not hold the shutdown with the watchdog fed for good: the
    // step is left running, and the program then ends without freeing what it may use.
    LOG_E("shutdown: a step still runs after %d ms; left running\n", limit_ms);
    // Destroying a std::thread that is still joinable would end the whole program through
    // std::terminate.
    worker.detach();
    m_step_left = true;
}

void CShutdown::KillNet() {
    pid_t pid = pid_network.load();
    if (pid <= 0) return;
    SendSignal(pid, SIGKILL);
    // Cleared before the program is known to have ended, so the loops that test pid_network stop
    // waiting for it. If it does not end in time, m_left_behind keeps the pid for ReapLeftBehind.
    pid_network = 0;
    // Never a blocking wait: a program stuck in uninterruptible sleep would stop the shutdown
    // here with the hardware watchdog unfed.
    if (!ReapWithin(pid, kKillReapMs)) {
        m_left_behind = pid;
        LOG_E("network program (pid %d) has not ended %d ms after SIGKILL; going on\n", (int)pid, kKillReapMs);
    }
}

void CShutdown::ReapLeftBehind() {
    // A limit of 0 asks for a look without a wait, so this can run on each turn of ThreadEndWait.
    if (m_left_behind > 0 && ReapWithin(m_left_behind, 0)) {
        LOG_D("network program (pid %d) ended after SIGKILL\n", (int)m_left_behind);
        m_left_behind = 0;
    }
}

void CShutdown::RemountWait() {
    // Counts sleeps of 10 ms: 200 is about 2 s, 3000 about 30 s. That is why t / 100 gives seconds
    // in the messages.
    int t = m_reduce ? 200 : 3000;
    int total = t;
    StepLog("check SD remount thread (timeout : %dsec)", t / 100);
    while (t >= 0) {
        SleepMs(10);
        t--;
        if (g_sd_remount_ok == 1) {
            StepLog("SD remount ok (%0.2fsec)", (total - t) / 100.0);
            break;
        }
        // Once in 100 sleeps, about a second.
        if (t % 100 == 0) {
            Kick(true);
            trace_fmt("wait for SD remount ok (%0.2fsec)", (total - t) / 100.0);
        }
    }
    if (g_sd_remount_ok != 1) StepErr("SD remount fail");
    // Stamped after a timeout as well, because the later durations are measured from this
    // milestone.
    check_power_off_time(POWER_OFF_REMOUNT_END);
    print_time();
}

// Waits for the threads that write to the cards and unmounts as soon as they and the network
// program are finished with them. The reduced wait ends when no thread is left in the card-access
// mask, the full one when no thread is alive at all. It may return with the cards still mounted,
// for instance when reduced and the network program is not ready; NetworkCardStep deals with that
// case.
void CShutdown::CardWriterWait() {
    CGlobalStatus* st = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    // Counts sleeps of 200 ms: 10 is 2 s, 200 is 40 s. With limit five below the start, the names
    // of the threads still alive are logged from the fifth poll on, after about a second.
    int t = m_reduce ? 10 : 200;
    int limit = t - 5;
    StepLog("check SD access thread (timeout : %dsec)", t / 5);
    while (t >= 0) {
        SleepMs(200);
        t--;
        if (pid_network > 0 && ReapNet()) StepLog("NET process check          [fast die]");
        if (t % 5 == 0) {
            check_power_off_time(POWER_OFF_CURRENT);
            LogAdc();
            Kick(false);  // this wait may take 40 s
        }
        unsigned alive = st->GetThreadB(THREAD_MASK_ALL);
        unsigned access = sys->GetSDAccessThread();
        // Stays true once set. The program counts as ready when it is gone or when it has declared
        // its card work complete, even if it still runs.
        if (!m_net_ready && (pid_network <= 0 || net_process_complete_sd_access == 1)) {
            m_net_ready = true;
            StepLog("NET process ready to sd unmount");
        }
        if (access == 0 && m_net_ready && !m_unmounted) {
            StepLog("sd write threads terminate ready. un-mount now");
            // The order matters: records still held by the log's writer could not reach the card
            // after the unmount.
            FlushLogs();
            check_power_off_time(POWER_OFF_UNMOUNT_START);
            CardsUnmount();
            m_unmounted = true;
            check_power_off_time(POWER_OFF_UNMOUNT_END);
            // Unless QUICK_UMOUNT is set, both slots are mounted again, with sync 1. m_unmounted
            // stays true all the same, so the unmount is not repeated on the next poll.
            if (!QuickUmount()) {
                CardMount(0, 1);
                CardMount(1, 1);
            }
        }
        if (m_reduce) {
            if (access == 0) {
                trace_line(pid_network <= 0
                               ? "sd access thread terminate ready complete with net-process"
                               : "sd access thread terminate ready complete without net-process(alive)");
                return;
            }
        } else if (alive == 0) {
            ReapNet();
            trace_line(pid_network <= 0
                           ? "sd access thread terminate ready complete with net-process"
                           : "sd access thread terminate ready complete without net-process(alive)");
            return;
        }
        if (t <= limit) {
            trace_fmt("wait for sd access thread terminate(%d/%d)", t, limit);
            PrintThreadNames(alive, pid_network > 0, 1, !m_reduce);
        }
    }
}

void CShutdown::NetworkCardStep() {
    // Nothing is left to do when CardWriterWait has unmounted the cards and the network program is
    // gone.
    if (m_unmounted && pid_network <= 0) return;
    if (m_reduce)
        StepLog("sd access thread terminate all ready. check net_process_complete_sd_access");
    else
        StepLog("thread terminate all ready. check net_process_complete_sd_access");
    if (pid_network > 0) {
        int u = OnTimeSec();
        int limit = NetLimitMs(m_reduce, u);
        LOG_D("uptime %d, limitTime %d\n", u, limit);
        int polls = 0;
        for (;;) {
            if (net_process_complete_sd_access == 1) {
                StepLog("net_process_complete_sd_access = OK");
                break;
            }
            if (ReapNet()) {
                check_power_off_time(POWER_OFF_CURRENT);
                StepLog("NET process check          [die]");
                break;
            }
            // The limit runs from DC-off, not from the start of this loop: if the earlier waits
            // took 3.2 s and the limit is 3000, the first pass already reaches it.
            int d = DcOffMs();
            if (d >= limit) {
                // When reduced, the program is left running here; NetCheck kills it during
                // ThreadEndWait if it lasts beyond 3500 ms.
                if (m_reduce) {
                    StepLog("net-proc reach timeOut! dcoff_dur %d msec, limitTime %d", d, limit);
                } else {
                    StepLog("force kill network program! dcoff_dur %d msec, limitTime %d", d, limit);
                    KillNet();
                }
                break;
            }
            LOG_D("dcoff_dur %04d msec, limitTime %d\n", d, limit);
            SleepMs(100);
            if (++polls % 10 == 0) Kick(false);
        }
    }
    if (!m_unmounted) {
        FlushLogs();
        check_power_off_time(POWER_OFF_UNMOUNT_START);
        if (QuickUmount()) {
            StepLog("now un-mount sd");
            CardsUnmount();
        }
        m_unmounted = true;
        check_power_off_time(POWER_OFF_UNMOUNT_END);
    }
}

void CShutdown::NetCheck(int limit) {
    if (pid_network <= 0) return;
    int d = DcOffMs();
    // Reaping is tried first, so a program that has already ended is not sent a signal.
    if (ReapNet()) {
        LOG_D("NET process check          [die] dcoff_dur %d msec, limitTime %d\n", d, limit);
    } else if (d > limit) {
        LOG_D("NET process check          [kill] dcoff_dur %d msec, limitTime %d\n", d, limit);
        KillNet();
    }
}

// Up to 200 turns of 200 ms, about 40 s. True means that the shutdown mask is empty and, when
// reduced, that the network program is no longer waited for; false tells Run that some thread may
// still be running.
bool CShutdown::ThreadEndWait() {
    CGlobalStatus* st = GetGlobalStatus();
    // Both limits count from DC-off and apply when reduced. The program is killed past 3500 ms,
    // and past 4000 ms the wait for the threads is given up, so the kill normally comes first.
    const int net_limit = 3500, skip_limit = 4000;
    int t = 200;
    while (t > 0) {
        SleepMs(200);
        t--;
        if (t % 5 == 0) check_power_off_time(POWER_OFF_CURRENT);
        if (t % 15 == 0) Kick(false);
        LogAdc();
        ReapLeftBehind();
        unsigned m = st->GetShutdownThreadB(THREAD_MASK_ALL);
        if (m == 0) {
            if (!m_reduce) {
                LOG_D("thread shutdown complete.\n");
                return true;
            }
            // KillNet clears pid_network, so past the limit the test below succeeds on the same
            // turn even if the program has not been reaped.
            NetCheck(net_limit);
            if (pid_network <= 0) {
                LOG_D("thread shutdown complete.(NET)\n");
                return true;
            }
            continue;
        }
        if (m_reduce) {
            NetCheck(net_limit);
            int d = DcOffMs();
            if (d > skip_limit) {
                PrintThreadNames(m, pid_network > 0, 2, true);
                LOG_D("Skip thread alive checking : dcoff_dur %d msec, limitTime %d\n", d, skip_limit);
                return false;
            }
        }
        // Quiet for the first nine turns, about 2 s, as threads are expected to be still ending
        // then.
        if (t <= 190) PrintThreadNames(m, pid_network > 0, 3, true);
    }
    LOG_I("shutdown: thread-end wait timed out, mask 0x%x\n", st->GetShutdownThreadB(THREAD_MASK_ALL));
    return false;
}

bool CShutdown::JoinWhenEnded(st_THREAD_END* threads, int count, int limit_ms) {
    std::vector<char> done((size_t)count, 0);
    // A thread stuck in a command or on a lock must not keep the shutdown from its reboot, its
    // LEDs and the junction-box power-down: the wait is bounded on the shutdown's clock and keeps
    // the hardware watchdog fed; a join is made only once the thread has ended.
    for (int waited = 0;; waited += kThreadEndStepMs) {
        bool all = true;
        for (int i = 0; i < count; i++) {
            // ended must not be asked again after release, which may have freed the object it
            // looks at; the done mark also keeps release from running twice.
            if (!done[i] && threads[i].ended()) {
                threads[i].release();
                done[i] = true;
            }
            all = all && done[i];
        }
        if (all) return true;
        // Checked after the scan, so each thread is looked at at least once even with a limit of
        // 0.
        if (waited >= limit_ms) break;
        SleepMs(kThreadEndStepMs);
        Kick(false);
    }
    for (int i = 0; i < count; i++) {
        if (done[i]) continue;
        LOG_E("shutdown: %s has not ended %d ms after its release; left running\n", threads[i].name,
              limit_ms);
        // Optional: an entry with a null leave is simply left as it is.
        if (threads[i].leave) threads[i].leave();
    }
    return false;
}

void CShutdown::Run() {
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* st = GetGlobalStatus();
    // Read once, so that the waits below agree on which set of limits applies.
    m_reduce = Reduce();
    LOG_I("shutdown: start (terminate_reason %d)\n", (int)reg->terminate_reason);
    LOG_D("LedProcess(LED_P_TERMINATE)\n");
    LedProcess(LED_P_TERMINATE);
    pid_t pid = pid_network.load();
    // Sent before anything else is waited for, so the network program can finish its card work
    // while the steps below run.
    if (pid > 0) SendSignal(pid, SIGTERM);
    en_ShutdownType mode = GetGlobalSystem()->ShutDown_GetMode();
    (void)mode;
    Kick(false);
    // On a decided power loss no stamp is made here, so one made earlier is not overwritten.
    if (reg->power_loss_decided != 1) check_power_off_time(POWER_OFF_TERMINATE_START);
    m_unmounted = false;
    GetGlobalSystem()->SetRecordStatus(0);
    st->SetThreadQuit(1);
    LOG_D("current system OnTime %d sec\n", OnTimeSec());
    // Records handed to the log's writer (a power failure, a watchdog trip) go before the
    // shutdown record; a stalled card does not hold the shutdown past this bound. The shutdown's
    // own records go the same way and are waited for (bounded) before the cards are unmounted.
    sys_log_defer_this_thread(true);
    sys_log_deferred_flush(1000);
    if (IsSupportShutdownLog()) {
        if (st->GetJBPowerOffStatus())
            make_log_shutdown_flag(2);
        else
            make_log_shutdown();
    }
    if (m_ctx && m_ctx->cmd) {
        delete m_ctx->cmd;
        m_ctx->cmd = nullptr;
    }
    shutdown_stop_syslogd();
    print_time();
    StepLog("SD_remount");
    // RemountWait polls the flag that this thread raises, so the start has to come first.
    StartRemount();
    RemountWait();
    CardWriterWait();
    Kick(true);
    NetworkCardStep();
    Kick(false);
    // The modem's power-down command waits for its answer: the watchdog is fed meanwhile.
    RunFed([] { terminate_3g_shutdown(); }, kModemShutdownMs);
    LOG_I("shutdown: threads released\n");
    // Given only after the card steps. The ended tests below depend on it: a thread that has not
    // been released would use up the whole wait.
    st->SetShutdown(SHUTDOWN_RELEASE_ALL);
    // Released above, these end on their own; each is joined and freed once it has.
    CButtonThread* button = m_ctx ? m_ctx->button : nullptr;
    // An entry holds the name for the log, the test for the end, the release and what to do when
    // time runs out. A thread that does not exist here counts as ended, so its release runs on the
    // first pass and must cope with that, as the null check for the button does. The button's
    // pointer in m_ctx is cleared after the delete so that nothing reaches the freed object.
    st_THREAD_END released[] = {
        {"dr:button", [button] { return !button || button->Ended(); },
         [this, button] {
             if (!button) return;
             button->Terminate();
             delete button;
             m_ctx->button = nullptr;
         },
         nullptr},
        {"dr:gsnr", [] { return !KvGsnr || KvGsnr->Ended(); }, [] { gsnr_thread_destroy(); }, nullptr},
        {"dr:vantilecontrol", [] { return !model_check_mw4200t() || vantile_control()->Ended(); },
         [] { vantilecontrol_thread_destroy(); }, nullptr},
        {"dr:sound", [] {
             CSoundThread* t = gSoundThread.load();
             return !t || t->Ended();
         }, [] { sound_thread_destroy(); },
         nullptr},
    };
    bool released_ended = JoinWhenEnded(released, sizeof released / sizeof released[0], kThreadEndWaitMs);
    // The plain threads are joined only once they have ended; the global state outlives any
    // that has not (the card remount thread among them).
    bool ended = ThreadEndWait();
    ReapLeftBehind();
    if (m_left_behind > 0)
        LOG_E("network program (pid %d) did not end after SIGKILL; left behind\n", (int)m_left_behind);
    // The join stands first in the chain, so it is made whatever the other results are; after a
    // failed wait it gets 0 in place of 1000. The remount thread ends on its own and is not
    // joined, so its flag stands in for a join.
    m_threads_ended =
        startup_threads_join(ended ? 1000 : 0) && ended && released_ended && g_sd_remount_ok == 1;
    // The event thread goes last: the record thread, the state monitor (with the link) and the
    // other raisers reach it until they have ended. One that does not end is withdrawn from the
    // raisers and left behind, never freed under a raiser.
    st_THREAD_END event[] = {
        {"dr:event", event_thread_ended,
         [this] {
             // A negative result means that the event thread was not brought to its end, so Leave
             // must keep the shared queues.
             if (event_thread_destroy(1000, [this] { Kick(false); }) < 0) m_threads_ended = false;
         },
         [] { event_thread_destroy(0); }},
    };
    if (!JoinWhenEnded(event, 1, kThreadEndWaitMs)) m_threads_ended = false;
    LOG_I("shutdown: threads ended%s\n", m_threads_ended ? "" : " (some left running)");
}

st_LEAVE CShutdown::Leave() {
    GlobalRegister* reg = GetGlobalRegister();
    // The record queues and the first-recording list are freed only once every thread that uses
    // them has ended: one left running (held in a card write, say) still holds its queue and
    // item, and the junction-box exit waits on after the clean-up.
    CGlobalStatus* status = GetGlobalStatus();
    // The threads that may hold a record queue or an item from it. A new thread that uses the
    // queues has to be added here, or Leave could free them under it.
    const unsigned queue_users = (1u << THREAD_ID_ENCODE) | (1u << THREAD_ID_RECORD) |
                                 (1u << THREAD_ID_GSNR) | (1u << THREAD_ID_TIMER) |
                                 (1u << THREAD_ID_DRIVE_WRITE) | (1u << THREAD_ID_SOUND) |
                                 (1u << THREAD_ID_STATE_MONITOR) | (1u << THREAD_ID_GYRO);
    // The joined result alone is not relied on: a bit still set for one of these threads in either
    // mask also keeps the queues.
    const bool users_ended = m_threads_ended && !(status->GetThreadB(THREAD_MASK_ALL) & queue_users) &&
                             !(status->GetShutdownThreadB(THREAD_MASK_ALL) & queue_users);
    auto cleanup_queues = [users_ended] {
        if (users_ended)
            cleanup_record_queue();
        else
            LOG_I("record queues kept: a thread that uses them has not ended\n");
    };
    if (users_ended) IFirstMdtList_Destroy();
    ClearNetworkLED();
    ipc_exit();
    // The descriptor must not be used after ipc_exit.
    if (m_ctx) m_ctx->msg_fd = -1;
    int reason = reg->terminate_reason;
    st_LEAVE leave;
    leave.status = 0;
    // Reasons 6, 5 and 0 ask the caller to exit at once through exit_now; the others return with
    // it false.
    switch (reason) {
        case 6:
            cleanup_queues();
            check_power_off_time(POWER_OFF_EXIT);
            hw_wdt_close();
            LOG_D("LedProcess(LED_P_OFF)\n");
            LedProcess(LED_P_OFF);
            leave.exit_now = true;
            break;
        case 5: {
            cleanup_queues();
            check_power_off_time(POWER_OFF_EXIT);
            Kick(false);
            // Closed before the wait, because the loop below does not feed the watchdog.
            hw_wdt_close();
            int i = 0;
            // Waits up to 100 times 200 ms, about 20 s, for the supply to drop. An input device
            // that cannot be opened gives -1, which counts as not yet down, so the whole time
            // passes.
            for (; i < 100; i++) {
                if (PowerDown() == 1) {
                    dr_log_printf("\n\ndetect power-down!!\n");
                    break;
                }
                SleepMs(200);
                dr_log_printf("[POWER OFF check] DC.off ~ current duration %d msec\r", DcOffMs());
            }
            // i reaches 100 only when no turn saw the power go down.
            if (i == 100) LOG_D("\njunction-box shutdown : error, timeout exit!!\n");
            LOG_D("LedProcess(LED_P_OFF)\n");
            LedProcess(LED_P_OFF);
            leave.exit_now = true;
            break;
        }
        case 0:
            cleanup_queues();
            check_power_off_time(POWER_OFF_EXIT);
            hw_wdt_close();
            LOG_D("LedProcess(LED_P_OFF)\n");
            LedProcess(LED_P_OFF);
            gst_uninit();
            leave.exit_now = true;
            break;
        default:
            cleanup_queues();
            if (users_ended) IFirstMdtList_Destroy();
            LOG_D("LedProcess(LED_P_OFF)\n");
            LedProcess(LED_P_OFF);
            Kick(false);
            check_power_off_time(POWER_OFF_EXIT);
            hw_wdt_close();
            gst_uninit();
            leave.exit_now = false;
            break;
    }
    LOG_I("recorder exit: terminate_reason %d, status %d\n", reason, leave.status);
    return leave;
}
