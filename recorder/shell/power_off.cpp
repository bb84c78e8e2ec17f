#include "power_off.h"

#include <sys/time.h>

#include <mutex>

#include "dr_log.h"

namespace {
std::mutex g_mutex;
struct timeval g_t0 = {0, 0};
bool g_t0_set = false;
bool g_t1_set = false;  // a terminate start was stamped: the shutdown is under way

long ms_since(const struct timeval& a) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (now.tv_sec - a.tv_sec) * 1000 + (now.tv_usec - a.tv_usec) / 1000;
}
}  // namespace

// TODO(build-order): the remaining stamps and the duration report lines are not built yet; the
// DC-off / terminate-start origin and the elapsed time that the shutdown limits use are.
int check_power_off_time(int step) {
    std::lock_guard<std::mutex> lock(g_mutex);
    switch (step) {
        case POWER_OFF_DC_OFF:
            gettimeofday(&g_t0, nullptr);
            g_t0_set = true;
            dr_log_printf("[POWER OFF duration] DC.off detect\n");
            return 0;
        case POWER_OFF_TERMINATE_START:
            g_t1_set = true;
            if (g_t0_set) {
                long ms = ms_since(g_t0);
                dr_log_printf("[POWER OFF duration] DC.off ~ terminate start %ld.%03ld sec\n", ms / 1000,
                              ms % 1000);
            } else {
                gettimeofday(&g_t0, nullptr);
                g_t0_set = true;
            }
            return 0;
        case POWER_OFF_CURRENT: {
            long ms = g_t0_set ? ms_since(g_t0) : 0;
            dr_log_printf("[POWER OFF duration] DC.off ~ current duration %ld.%03ld sec\n", ms / 1000,
                          ms % 1000);
            return (int)ms;
        }
        case POWER_OFF_QUERY:
            return g_t0_set ? (int)ms_since(g_t0) : 0;
        case POWER_OFF_DC_ON:
            // A short DC dip long before a shutdown must not count as its DC-off: the network
            // program would be killed and the thread-end wait skipped at once. Once the shutdown
            // has begun its origin stays, or its limits would never be reached.
            if (!g_t1_set) g_t0_set = false;
            return 0;
        default:
            return 0;
    }
}

void power_off_time_clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_t0_set = false;
    g_t1_set = false;
}

// TODO(build-order): read the key-state bitmap of "/dev/input/event0" (key 4).
int check_SystemPowerDown() {
    return -1;
}
