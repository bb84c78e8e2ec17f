/*
 * Turns process signals into pending flags that are read later, and prints stack dumps for SIGUSR1
 * and SIGSEGV. signal_install() registers the handlers; SIGINT, SIGTERM and SIGUSR2 set atomic
 * words, and a stop signal also requests termination at once when the global state exists.
 * signal_log_pending() then takes the flags, writes their log lines and repeats the stop request.
 * The stack bounds in a SIGUSR1 dump are kept per thread, so they read 0 in a thread that has not
 * called signal_note_thread_stack().
 */
#include "signals.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "dbg.h"
#include "dr_log.h"
#include "global_data.h"
#include "net_process.h"
#include "safe_line.h"

namespace {
std::atomic<int> g_pending_term{0};
std::atomic<int> g_pending_int{0};
std::atomic<int> g_pending_usr2{0};
std::atomic<int> g_pending_usr2_rejected{0};
std::atomic<int> g_usr2_rejected_pid{0};
std::atomic<int> g_usr2_accept{0};

// Stack of the calling thread, noted outside the handler (the lookup may allocate).
thread_local uintptr_t t_stack_base = 0;
thread_local size_t t_stack_size = 0;

void handler_term(int sig) {
    signal_term(sig);
}

void handler_usr2(int, siginfo_t* info, void*) {
    // Without info the pid is -1, which cannot equal the positive pid required of the sender, so
    // the signal is rejected.
    signal_sigusr2_from(info ? (int)info->si_pid : -1);
}

void handler_usr1(int) {
    // The interrupted code may be about to read errno, which the calls below can change.
    int saved = errno;
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    int local = 0;
    SafeLine l;
    l.str("STACK DUMP: pid is ");
    l.num((long)syscall(SYS_gettid));
    l.str(" : name is ");
    l.str(name);
    l.str(", SP ");
    l.hex(t_stack_base);
    l.str("[");
    l.hex(t_stack_size, false);
    l.str("], Cur SP(");
    l.hex((uintptr_t)&local);
    l.str(")\n");
    l.flush();
    dbg_write_backtrace_safe();
    errno = saved;
}

void handler_segv(int) {
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    SafeLine l;
    l.str("SEGV: pid is ");
    l.num((long)getpid());
    l.str(" : name is ");
    l.str(name);
    l.str("\n");
    l.flush();
    dbg_write_backtrace_safe();
    _exit(255);  // a crash never ends with status 0
}
}  // namespace

void signal_term(int sig) {
    if (sig == SIGTERM)
        g_pending_term = 1;
    else
        g_pending_int = 1;
    // Before the global state exists the request waits for signal_log_pending().
    if (!gbl) return;
    reg_request_stop(3, STOP_REQ_USER_BREAK);
}

void signal_note_thread_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
        t_stack_base = (uintptr_t)base;
        t_stack_size = size;
    }
    pthread_attr_destroy(&attr);
}

void signal_sigusr2_from(int sender_pid) {
    pid_t net = pid_network.load();
    // Only the network program may tell that the cards are free.
    if (net <= 0 || sender_pid != net) {
        // The pid is stored before the flag, so a reader that sees the flag finds a pid; of
        // several rejections between two log passes only the latest pid is logged.
        g_usr2_rejected_pid = sender_pid;
        g_pending_usr2_rejected = 1;
        return;
    }
    if (g_usr2_accept) net_process_complete_sd_access = 1;
    g_pending_usr2 = 1;
}

void signal_set_usr2_accept(int on) {
    g_usr2_accept = on ? 1 : 0;
}

void signal_install() {
    signal_note_thread_stack();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handler_segv;
    // One shot: a fault inside the handler ends the process instead of entering the handler again.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &sa, nullptr);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = handler_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = handler_term;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = nullptr;
    sa.sa_sigaction = handler_usr2;
    // SA_SIGINFO selects the three-argument handler, whose info carries the sender's pid.
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGUSR2, &sa, nullptr);
}

void signal_log_pending() {
    bool stop = false;
    // The exchange reads and clears in one step, so a signal arriving meanwhile is kept for this
    // pass or the next; three SIGTERMs before a pass give one line.
    if (g_pending_term.exchange(0)) {
        LOG_T("receive sig term\n");
        stop = true;
    }
    if (g_pending_int.exchange(0)) {
        LOG_D("receive sig int\n");
        stop = true;
    }
    if (stop) {
        LOG_D("break by  SIG_TERM or SIG_INT.\n");
        // A request that came before the global state existed, or was overwritten by its
        // start values, is applied now.
        if (gbl) {
            reg_request_stop(3, STOP_REQ_USER_BREAK);
            if (GetGlobalRegister()->terminate_reason != 3) reg_log_stop_refused("user break");
        }
    }
    if (g_pending_usr2.exchange(0))
        LOG_D("signal receive SIGUSR2.(%d)\n", (int)net_process_complete_sd_access);
    if (g_pending_usr2_rejected.exchange(0))
        LOG_D("SIGUSR2 from pid %d ignored: not the network program\n", g_usr2_rejected_pid.load());
}
