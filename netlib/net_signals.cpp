#include "net_signals.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "dbg.h"
#include "dr_log.h"
#include "net_app.h"
#include "safe_line.h"
#include "stop_bound.h"
#include "thread.h"

namespace {

std::atomic<CNetApp*> g_app{nullptr};
std::atomic<int> g_last{0};
const char* g_program = "net";
struct sigaction g_old_int;
struct sigaction g_old_term;
bool g_installed = false;

// Only write(2) here: the handlers may interrupt malloc or a log line.
void say(const char* a, const char* b, const char* c) {
    for (const char* s : {a, b, c}) {
        ssize_t n = write(STDERR_FILENO, s, strlen(s));
        (void)n;
    }
}

}  // namespace

void signal_sigsegv(int sig) {
    // Only async-signal-safe calls: a SIGUSR1 may land while a thread is in malloc or a log line.
    const int saved = errno;
    SafeLine l;
    l.str("----- SIG ");
    l.num(sig);
    l.str(" --------\n");
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    int local = 0;
    l.str("STACK DUMP: pid is ");
    l.num((long)syscall(SYS_gettid));
    l.str(" : name is ");
    l.str(name);
    l.str(", Cur SP(");
    l.hex((uintptr_t)&local);
    l.str(")\n");
    l.flush();
    dbg_write_backtrace_safe();
    if (sig == SIGSEGV) _exit(0x80 | SIGSEGV);
    errno = saved;
}

void signal_handler(int sig) {
    // The line's write may fail (stderr closed or gone): the interrupted code keeps its errno.
    const int saved = errno;
    if (sig == SIGTERM) {
        // A second SIGTERM takes the disposition that was there before.
        sigaction(SIGTERM, &g_old_term, nullptr);
        say("Info(", g_program, ") receive sig term\n");
    } else {
        say("Info(", g_program, ") sig int\n");
    }
    g_last.store(sig);
    // The base's Exit only clears an atomic flag; the program's own Exit (which may log or
    // take locks) runs from the loop's end.
    if (CNetApp* app = g_app.load()) app->CNetApp::Exit();
    errno = saved;
}

void net_signals_install(const char* program) {
    if (program) g_program = program;
    g_last.store(0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGSEGV, signal_sigsegv);
    signal(SIGUSR1, signal_sigsegv);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_old_int);
    sigaction(SIGTERM, &sa, &g_old_term);
    g_installed = true;
}

void net_signals_publish(CNetApp* app) { g_app.store(app); }

void net_signals_restore() {
    if (!g_installed) return;
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
    g_installed = false;
}

int net_signals_last() { return g_last.load(); }

void net_end_if_worker_left(const char* last_line) {
    // A stop's card work that ended after its bound no longer holds anything.
    net_bounded_reclaim();
    if (CThread::LeftCount() == 0) return;
    if (last_line) LOG_I("%s", last_line);
    // Only the console's streams: a card file's stream may be inside a slow write of the left
    // worker (its lock held), and what it holds unwritten stays unwritten.
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}
