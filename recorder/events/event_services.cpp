#include "event_services.h"

#include <atomic>

namespace {
// Installed once at start-up, read by the event and temperature threads; atomic words so a later
// install is never a torn read.
std::atomic<int (*)(int, int)> s_alarm_out{nullptr};
std::atomic<void (*)()> s_ap_on_event{nullptr};
std::atomic<int (*)()> s_modem_temperature{nullptr};
}  // namespace

void event_set_services(const st_EVENT_SERVICES* services) {
    s_alarm_out.store(services ? services->alarm_out : nullptr);
    s_ap_on_event.store(services ? services->ap_on_event : nullptr);
    s_modem_temperature.store(services ? services->modem_temperature : nullptr);
}

int event_alarm_out(int channel, int on) {
    int (*fn)(int, int) = s_alarm_out.load();
    return fn ? fn(channel, on) : 0;
}

void event_ap_on_event() {
    void (*fn)() = s_ap_on_event.load();
    if (fn) fn();
}

int event_modem_temperature() {
    int (*fn)() = s_modem_temperature.load();
    return fn ? fn() : 0;
}
