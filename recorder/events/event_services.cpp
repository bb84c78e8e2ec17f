#include "event_services.h"

#include <atomic>

namespace {
// Read by the event thread; an atomic word so a later install is never a torn read.
std::atomic<int (*)(int, int)> g_alarm_out{nullptr};
}  // namespace

void event_set_services(const st_EVENT_SERVICES* services) {
    g_alarm_out = services ? services->alarm_out : nullptr;
}

int event_alarm_out(int channel, int on) {
    int (*fn)(int, int) = g_alarm_out.load();
    return fn ? fn(channel, on) : 0;
}
