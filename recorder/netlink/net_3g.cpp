#include "net_3g.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "model.h"

namespace {

constexpr int kMaxReplies = 10;
constexpr int kReplyWaitMs = 100;
constexpr long kRetrySec = 3;
constexpr int kKillallTimeoutMs = 5000;
// The port's wait to take a command line, polled in steps.
constexpr int kWriteWaitMs = 1000;
constexpr int kWriteStepMs = 100;

long monotonic_sec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}

long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

C3GShutdown g_button;

// Writes all of `data` to a non-blocking port within `limit_ms`. True when the port took it.
bool write_bounded(int fd, const char* data, size_t len, int limit_ms) {
    const long end = monotonic_ms() + limit_ms;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = bsp_write(fd, data + done, len - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const long left = end - monotonic_ms();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLOUT, 0};
        bsp_poll(&p, 1, left < kWriteStepMs ? (int)left : kWriteStepMs);
    }
    return true;
}

}  // namespace

int net_3g_send_at(const char* port, const char* command) {
    // Never blocks: a tty may hold an open until carrier and a write until its peer reads.
    int fd = bsp_open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    tio.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    tio.c_lflag = ICANON;
    tio.c_cc[VEOF] = 4;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
    const size_t len = strlen(command);
    if (!write_bounded(fd, command, len, kWriteWaitMs)) {
        LOG_D("AT port %s did not take the command within %d ms\n", port, kWriteWaitMs);
        // What the port still holds is dropped, so the close does not wait for it either.
        tcflush(fd, TCIOFLUSH);
        bsp_close(fd);
        return -1;
    }
    // The replies are read and discarded; a module that keeps talking has not shut down.
    int replies = 0;
    for (; replies < kMaxReplies; replies++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (bsp_poll(&p, 1, kReplyWaitMs) <= 0) break;
        char buf[256];
        if (bsp_read(fd, buf, sizeof buf) <= 0) break;
    }
    tcflush(fd, TCIOFLUSH);
    bsp_close(fd);
    return replies < kMaxReplies ? 0 : -1;
}

int terminate_3g_shutdown() {
    if (IsUnSupport3GDetach()) return 0;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    if (bsp_iface_exists("ppp0")) {
        LOG_DBG("command : killall pppd\n");
        // Bounded: the shutdown must go on to the modem's own power-down.
        bsp_run({"killall", "pppd"}, nullptr, kKillallTimeoutMs);
    } else {
        LOG_DBG("command : skip killall pppd\n");
    }
    const bool fast = GetGlobalRegister()->fast_shutdown_support != 0;
    const char* tag = fast ? "AT#FASTSHDN" : "AT#SHDN";
    for (const char* port : NET_3G_AT_PORTS) {
        struct stat st;
        if (bsp_stat(port, &st) != 0) continue;
        LOG_D("[%02d:%02d:%02d] [%s] device %s detected\n", tm.tm_hour, tm.tm_min, tm.tm_sec, tag, port);
        LOG_D("command : %s\n", fast ? "at_fastshdn" : "at_shdn");
        if (net_3g_send_at(port, fast ? "AT#FASTSHDN\r" : "AT#SHDN\r") == 0) return 1;
    }
    LOG_D("[%02d:%02d:%02d] [%s] device closed\n", tm.tm_hour, tm.tm_min, tm.tm_sec, tag);
    return 0;
}

int C3GShutdown::Step(long now) {
    if (m_done) return 1;
    if (!m_attempted || now - m_last >= kRetrySec) {
        m_attempted = true;
        m_last = now;
        if (terminate_3g_shutdown() == 0) m_done = true;
    }
    return m_done ? 1 : 0;
}

int button_3g_shutdown() {
    return g_button.Step(monotonic_sec());
}

void button_3g_shutdown_reset() {
    g_button = C3GShutdown();
}
