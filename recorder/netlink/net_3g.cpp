#include "net_3g.h"

#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "at_port.h"
#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "model.h"

namespace {

constexpr int kMaxReplies = 10;
constexpr int kReplyWaitMs = 100;
constexpr long kRetrySec = 3;
constexpr int kKillallTimeoutMs = 5000;

long monotonic_sec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}

C3GShutdown g_button;
long (*g_clock)() = monotonic_sec;

}  // namespace

int net_3g_send_at(const char* port, const char* command) {
    int fd = at_port_open(port);
    if (fd < 0) return -1;
    if (at_port_write(fd, command, strlen(command)) != 0) {
        LOG_D("AT port %s did not take the command within %d ms\n", port, kAtPortWriteMs);
        at_port_close(fd);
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
    at_port_close(fd);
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
        if (!m_attempted) m_first = now;
        m_attempted = true;
        m_last = now;
        if (terminate_3g_shutdown() == 0) {
            m_done = true;
        } else if (++m_tries >= kMaxTries || now - m_first >= kGiveUpSec) {
            // A module that takes the command and neither answers it fully nor goes away (an
            // "ERROR", a hung module) must not hold the unmount, and with it a card put back.
            LOG_E("3G module not off after %d tries in %ld s; going on without it\n", m_tries, now - m_first);
            m_done = true;
        }
    }
    return m_done ? 1 : 0;
}

int button_3g_shutdown() {
    return g_button.Step(g_clock());
}

void button_3g_shutdown_reset(long (*clock)()) {
    g_button = C3GShutdown();
    g_clock = clock ? clock : monotonic_sec;
}
