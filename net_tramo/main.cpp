// net_tramo: the e-mail and SMS notification program that the recorder starts.
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include "dbg.h"
#include "dr_log.h"
#include "mp4_clip_writer.h"
#include "tramo_app.h"

namespace {
CTramoApp* gApp = nullptr;
struct sigaction g_old_int, g_old_term;
volatile sig_atomic_t g_stop_signal = 0;

// A crash ends the process with a failure status after its backtrace (best effort); SIGUSR1
// only prints the backtrace.
void crash_handler(int sig) {
    char line[48];
    int n = snprintf(line, sizeof line, "----- SIG %d --------\n", sig);
    if (write(STDOUT_FILENO, line, n) < 0) {
    }
    dbg_print_trace();
    if (sig == SIGSEGV) {
        signal(sig, SIG_DFL);
        raise(sig);
        _exit(128 + sig);
    }
}

// Only flags and the loop's atomic stop here; the loop's caller logs and tells the thread.
void stop_handler(int sig) {
    if (sig == SIGTERM) sigaction(SIGTERM, &g_old_term, nullptr);  // a second SIGTERM takes its default
    g_stop_signal = sig;
    if (gApp) gApp->CNetApp::Exit();
}
}  // namespace

int main() {
    signal(SIGSEGV, crash_handler);
    signal(SIGUSR1, crash_handler);
    signal(SIGPIPE, SIG_IGN);
    dr_log_use_syslog("net_tramo");
    openlog("net_tramo", LOG_PERROR, LOG_LOCAL0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = stop_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_old_int);
    sigaction(SIGTERM, &sa, &g_old_term);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    register_tmp_file_protocol();
    CTramoApp* app = new CTramoApp();
    gApp = app;
    app->Run();
    if (g_stop_signal == SIGINT) LOG_I("sig int\n");
    gApp = nullptr;
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
    closelog();
    delete app;
    return 0;
}
