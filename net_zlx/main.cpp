// net_zlx: the fleet client the recorder starts as its child for the fleet services. No
// arguments of its own.
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "board.h"
#include "dbg.h"
#include "dr_log.h"
#include "zlx_app.h"

namespace {

std::atomic<CPelinorApp*> g_app{nullptr};
struct sigaction g_old_int;
struct sigaction g_old_term;

void say(const char* text) {
    ssize_t n = write(STDERR_FILENO, text, strlen(text));
    (void)n;
}

// Signal handlers only end the loop (an atomic word); the loop's end aborts the transfer
// under way and stops the uploader on the main thread.
void signal_handler(int sig) {
    if (sig == SIGTERM) {
        // A second SIGTERM takes the disposition that was there before.
        sigaction(SIGTERM, &g_old_term, nullptr);
        say("Info(net_zlx) receive sig term\n");
    } else {
        say("Info(net_zlx) sig int\n");
    }
    if (CPelinorApp* app = g_app.load()) app->RequestExit();
}

void signal_sigsegv(int sig) {
    dbg_print_trace();
    if (sig == SIGSEGV) _exit(0x80 | SIGSEGV);
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    if (board_check_root("net_zlx") != 0) return 1;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGSEGV, signal_sigsegv);
    signal(SIGUSR1, signal_sigsegv);
    openlog(argv[0], LOG_PERROR, LOG_LOCAL0);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_old_int);
    sigaction(SIGTERM, &sa, &g_old_term);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    CPelinorApp* app = new CPelinorApp();
    g_app = app;
    app->Run();
    g_app = nullptr;
    delete app;

    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
    LOG_I("IPC udp close\n");
    closelog();
    return 0;
}
