#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "board.h"
#include "sim_fault_hooks.h"

extern char** environ;

// Every program the system runs goes through here: an argument vector and execv, never a
// shell. On the host only the simulated board's stand-ins under DR_ROOT/sbin may run, so a
// test can never touch the machine's routes, interfaces, disks or processes.
std::string bsp_program_path(const std::string& name) {
    if (name.empty()) return std::string();
#ifdef DR_BOARD_SIM
    std::string base = name.substr(name.rfind('/') + 1);
    if (base.empty() || base == "." || base == "..") return std::string();
    // Under the host's own root the "stand-ins" would be the host's real programs.
    if (board_root_is_host_root()) return std::string();
    std::string path = board_root() + "/sbin/" + base;
    if (access(path.c_str(), X_OK) != 0) return std::string();
    return path;
#else
    return name;
#endif
}

namespace {
// `cut`: the power goes while the program runs (the power-cut model of the sim build); the
// program is told so through its environment and does what a cut midway would leave.
pid_t start(const std::vector<std::string>& argv, int out_fd, bool cut = false) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string path = bsp_program_path(argv[0]);
    if (path.empty()) {
        fprintf(stderr, "bsp_run: program \"%s\" refused (no stand-in)\n", argv[0].c_str());
        errno = ENOENT;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is built before the fork: the child of a threaded parent only execs.
    static char cut_var[] = "DR_SIM_CUT_DURING=1";
    std::vector<char*> env;
    if (cut) {
        for (char** e = environ; e && *e; e++) env.push_back(*e);
        env.push_back(cut_var);
        env.push_back(nullptr);
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (out_fd == STDOUT_FILENO) {
            // A parent without standard streams got the pipe as descriptor 1: dup2 would do
            // nothing and close would take the output away; keep it open across the exec.
            fcntl(out_fd, F_SETFD, 0);
        } else if (out_fd >= 0) {
            dup2(out_fd, STDOUT_FILENO);
            close(out_fd);
        }
#ifdef DR_BOARD_SIM
        if (cut)
            execve(path.c_str(), args.data(), env.data());
        else
            execv(path.c_str(), args.data());
#else
        execvp(path.c_str(), args.data());
#endif
        _exit(127);
    }
    return pid;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
// A program killed on its time-out gets this long to be reaped; one stuck in the kernel (a
// format on a stalled card) is left to a later call instead of holding the caller.
constexpr int kKillReapMs = 1000;

std::mutex g_left_lock;
std::vector<pid_t> g_left_behind;

// Reaps `pid` without blocking past `deadline` (-1: none). 1 reaped, 0 not yet, -1 error.
int reap_until(pid_t pid, int* status, long long deadline) {
    for (;;) {
        pid_t r = waitpid(pid, status, deadline < 0 ? 0 : WNOHANG);
        if (r == pid) return 1;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (now_ms() >= deadline) return 0;
        usleep(10 * 1000);
    }
}

// Programs left behind earlier are reaped once they have ended.
void reap_left_behind() {
    std::lock_guard<std::mutex> lock(g_left_lock);
    for (size_t i = 0; i < g_left_behind.size();) {
        int st = 0;
        pid_t r = waitpid(g_left_behind[i], &st, WNOHANG);
        if (r == g_left_behind[i] || (r < 0 && errno == ECHILD))
            g_left_behind.erase(g_left_behind.begin() + (long)i);
        else
            i++;
    }
}
}  // namespace

pid_t bsp_spawn(const std::vector<std::string>& argv) {
    // No program starts on a board whose power is gone.
    if (sim_fault_active() && sim_fault_other_change() != 0) return -1;
    return start(argv, -1);
}

int bsp_run(const std::vector<std::string>& argv, std::string* output, int timeout_ms) {
    reap_left_behind();
    // A program may change a card (a format): the power-cut model counts it as one write, and a
    // card program as the bytes it writes too.
    const int power = sim_fault_active() ? sim_fault_program_run(argv.empty() ? nullptr : argv[0].c_str()) : 0;
    if (power < 0) return -1;
    const bool cut = power > 0;
    int pipefd[2] = {-1, -1};
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        if (cut) sim_fault_program_cut_done();
        return -1;
    }
    pid_t pid = start(argv, pipefd[1], cut);
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        if (cut) sim_fault_program_cut_done();
        return -1;
    }
    // The run ends when the program ends, not when its output does: a program may close its
    // output and go on, or leave a background child that keeps the pipe open.
    int exited = (int)syscall(SYS_pidfd_open, pid, 0);
    long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    char buf[4096];
    bool timed_out = false;
    int out = pipefd[0];
    while (out >= 0 || exited >= 0) {
        int wait_ms = -1;
        if (deadline >= 0) {
            long long left = deadline - now_ms();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = (int)left;
        }
        struct pollfd p[2] = {{out, POLLIN, 0}, {exited, POLLIN, 0}};
        int r = poll(p, 2, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        if (exited >= 0 && p[1].revents) {
            // Ended: take what it wrote, without waiting for a child it left behind.
            if (out >= 0) {
                fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
                ssize_t n;
                while ((n = read(out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                    if (n > 0 && output) output->append(buf, (size_t)n);
            }
            break;
        }
        if (out >= 0 && p[0].revents) {
            ssize_t n = read(out, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                out = -1;  // output closed: wait for the program itself
                if (exited < 0) break;
                continue;
            }
            if (output) output->append(buf, (size_t)n);
            continue;
        }
    }
    if (exited >= 0) close(exited);
    close(pipefd[0]);
    int status = 0;
    if (!timed_out) {
        const int r = reap_until(pid, &status, deadline);
        if (r < 0) {
            if (cut) sim_fault_program_cut_done();
            return -1;
        }
        timed_out = r == 0;
    }
    if (timed_out) {
        kill(pid, SIGKILL);
        if (reap_until(pid, &status, now_ms() + kKillReapMs) != 1) {
            std::lock_guard<std::mutex> lock(g_left_lock);
            g_left_behind.push_back(pid);
            if (cut) sim_fault_program_cut_done();
            errno = ETIMEDOUT;
            return -1;
        }
    }
    if (cut) {
        // The board stopped while the program ran: nothing it reported counts.
        sim_fault_program_cut_done();
        errno = EIO;
        return -1;
    }
    if (timed_out || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int bsp_kill_daemon(pid_t pid, const char* name, int sig) {
    if (pid <= 1 || !name || !*name) {
        errno = EINVAL;
        return -1;
    }
#ifdef DR_BOARD_SIM
    (void)sig;
    errno = EPERM;
    return -1;
#else
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/comm", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char comm[64] = {0};
    bool same = fgets(comm, sizeof(comm), f) != nullptr;
    fclose(f);
    comm[strcspn(comm, "\n")] = '\0';
    if (!same || strcmp(comm, name) != 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid, sig);
#endif
}
