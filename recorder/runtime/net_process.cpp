#include "net_process.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "lock.h"

#include <mutex>

std::atomic<pid_t> pid_network{0};
volatile sig_atomic_t net_process_complete_sd_access = 0;

const char* net_program_path(int service_type, const char** name) {
    const char* path = nullptr;
    const char* n = nullptr;
    switch (service_type) {
        case 1:
        case 3:
        case 5:
            path = "/opt/app/net_zlx";
            n = "net_zlx";
            break;
        case 2:
            path = "/opt/app/net_tramo";
            n = "net_tramo";
            break;
        case 4:
            path = "/opt/app/net_zlx4";
            n = "net_zlx4";
            break;
        default:
            break;
    }
    if (name) *name = n;
    return path;
}

pid_t net_process_launch(int service_type) {
    const char* name = nullptr;
    const char* path = net_program_path(service_type, &name);
    // Everything the child needs is prepared before the fork.
    char arg0[16] = {};
    char err[40] = {};
    int err_len = 0;
    if (name) {
        strncpy(arg0, name, sizeof arg0 - 1);
        err_len = snprintf(err, sizeof err, "%s lunch error!\n", name);
    }
    char* const argv[] = {arg0, nullptr};
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: only exec and async-signal-safe calls; never run the parent's exit handlers.
    if (path) {
        bsp_execv(path, argv);
        if (err_len > 0) (void)!write(STDOUT_FILENO, err, (size_t)err_len);
    }
    _exit(127);
}

namespace {
// `known`: `status` is the wait status the kernel gave.
void log_reaped(pid_t pid, int status, bool known) {
    if (!known)
        LOG_I("network program (pid %d) reaped: no status, not a child of this program\n", (int)pid);
    else if (WIFEXITED(status))
        LOG_I("network program (pid %d) reaped: exit status %d\n", (int)pid, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        LOG_I("network program (pid %d) reaped: signal %d (%s)%s\n", (int)pid, WTERMSIG(status),
              strsignal(WTERMSIG(status)), WCOREDUMP(status) ? ", core dumped" : "");
    else
        LOG_I("network program (pid %d) reaped: wait status 0x%x\n", (int)pid, (unsigned)status);
}
}  // namespace

int net_process_reap(pid_t pid, int* status) {
    if (pid <= 0) return 0;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
        // Every reap says how the program ended, whoever reaped it (the supervision, a restart,
        // the shutdown): a crash on its way out is otherwise seen nowhere.
        log_reaped(pid, st, r == pid);
        if (status) *status = st;
        return 1;
    }
    return 0;
}

int net_process_reap_within(pid_t pid, int limit_ms, int* status) {
    if (pid <= 0) return 0;
    const struct timespec end = deadline_after_ms(CLOCK_MONOTONIC, limit_ms < 0 ? 0 : limit_ms);
    for (;;) {
        if (net_process_reap(pid, status)) return 1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (end.tv_sec - now.tv_sec) * 1000L + (end.tv_nsec - now.tv_nsec) / 1000000L;
        if (left <= 0) return 0;
        usleep((useconds_t)(left < 10 ? left : 10) * 1000);
    }
}

namespace {
// The one lock of the network program's pid: the pid is cleared only by whoever reaps it, and a
// signal goes out only while the pid is still unreaped, so it can never reach a reused pid.
std::mutex g_network_reap_lock;
}  // namespace

int net_process_reap_network(int* status) {
    std::lock_guard<std::mutex> lock(g_network_reap_lock);
    pid_t pid = pid_network.load();
    if (pid <= 0 || !net_process_reap(pid, status)) return 0;
    pid_network = 0;
    return 1;
}

int net_process_reap_network_within(int limit_ms, int* status) {
    const struct timespec end = deadline_after_ms(CLOCK_MONOTONIC, limit_ms < 0 ? 0 : limit_ms);
    for (;;) {
        if (net_process_reap_network(status)) return 1;
        if (pid_network.load() <= 0) return 0;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (end.tv_sec - now.tv_sec) * 1000L + (end.tv_nsec - now.tv_nsec) / 1000000L;
        if (left <= 0) return 0;
        usleep((useconds_t)(left < 10 ? left : 10) * 1000);
    }
}

int net_process_signal_network(int sig) {
    std::lock_guard<std::mutex> lock(g_network_reap_lock);
    pid_t pid = pid_network.load();
    if (pid <= 0) return -1;
    return kill(pid, sig);
}
