#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifndef DR_BOARD_SIM
#include <syslog.h>
#endif

#include <string>

#include "board.h"

namespace {
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
char g_ident[64] = "";
bool g_echo = false;
#ifdef DR_BOARD_SIM
constexpr off_t kRotateBytes = 1 << 20;
#endif
}  // namespace

void bsp_openlog(const char* ident, bool echo) {
    pthread_mutex_lock(&g_lock);
    snprintf(g_ident, sizeof g_ident, "%s", ident ? ident : "");
    g_echo = echo;
    pthread_mutex_unlock(&g_lock);
#ifndef DR_BOARD_SIM
    // The echo to standard error is ours (see bsp_syslog): LOG_PERROR would double the lines the
    // logging module writes there itself.
    openlog(g_ident, LOG_PID, LOG_USER);
#endif
}

void bsp_syslog(const char* line, bool echo_allowed) {
    if (!line) return;
    size_t len = strlen(line);
    while (len > 0 && line[len - 1] == '\n') len--;
    pthread_mutex_lock(&g_lock);
    std::string ident = g_ident[0] ? g_ident : program_invocation_short_name;
    bool echo = g_echo && echo_allowed;
    pthread_mutex_unlock(&g_lock);
    if (echo) {
        std::string e(line, len);
        e += '\n';
        ssize_t w = write(STDERR_FILENO, e.data(), e.size());
        (void)w;
    }
#ifndef DR_BOARD_SIM
    syslog(LOG_INFO, "%.*s", (int)len, line);
#else
    if (board_root().empty()) return;
    // The shape syslogd gives a line: "Dec 15 14:04:46 net_zlx[123]: text".
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    char head[128];
    snprintf(head, sizeof head, "%s %s[%d]: ", stamp, ident.c_str(), (int)getpid());
    std::string text = head;
    text.append(line, len);
    text += '\n';
    const std::string dir = board_path("/var/log");
    if (dir.empty()) return;
    mkdir(board_path("/var").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    // Kept to about 1 MiB and one older copy, as the board's syslogd rotates its file.
    const std::string file = dir + "/messages";
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && st.st_size >= kRotateBytes)
        rename(file.c_str(), (file + ".0").c_str());
    // One append per line: lines of several programs never interleave.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
#endif
}
