/*
 * Counts keepalive requests and stores the last options word for a test to read. The device's
 * ioctl writes both values and the sim_wdt calls read or clear them; they are atomics, so the two
 * sides may run on different threads without a lock.
 */
#include "sim_wdt.h"

#include <errno.h>
#include <linux/watchdog.h>
#include <string.h>
#include <sys/eventfd.h>

#include <atomic>

#include "board.h"

namespace {
std::atomic<int> g_keepalives{0};
std::atomic<int> g_options{0};

class CSimWdt : public CBspDevice {
public:
    explicit CSimWdt(int fd) { m_fd = fd; }
    int Ioctl(unsigned long request, void* arg) override {
        if (request == WDIOC_KEEPALIVE) {
            g_keepalives++;
            return 0;
        }
        if (request == WDIOC_SETOPTIONS) {
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            int v;
            memcpy(&v, arg, sizeof v);
            g_options = v;
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }
};
}  // namespace

void sim_wdt_register() {
    bsp_register_device("/dev/watchdog", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        // The eventfd only supplies a descriptor for the device; nothing here signals or reads it.
        int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::unique_ptr<CBspDevice>(new CSimWdt(fd));
    });
}

int sim_wdt_keepalives() {
    return g_keepalives;
}
int sim_wdt_options() {
    return g_options;
}
void sim_wdt_reset() {
    g_keepalives = 0;
    g_options = 0;
}
