#include "link_clock.h"

#include <errno.h>

namespace {
class CRealClock : public ILinkClock {
public:
    time_t Now() override { return time(nullptr); }
    void SleepMs(int ms) override {
        if (ms <= 0) return;
        struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
};
CRealClock g_real;
ILinkClock* g_clock = &g_real;
}  // namespace

ILinkClock* link_clock() { return g_clock; }

void link_set_clock(ILinkClock* clock) { g_clock = clock ? clock : &g_real; }
