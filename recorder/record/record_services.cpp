/*
 * Holds the table of event operations the recording engine calls and the clock it reads. The table
 * starts out with defaults that report no event, and installing a new one overlays its non-null
 * members, so engine code can call through each pointer without testing it. The clock functions
 * share one replaceable source kept in an atomic pointer, with the system clocks used while none
 * is installed.
 */
#include "record_services.h"

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "dr_log.h"
#include "global_data.h"

namespace {

// The event thread installs its CheckStatus, CheckStatusNet, IsRecTriggerTime, GetNetEventTime,
// MakeAlarmOut, event_change_status and clear_event_info here when it is created; before that,
// and after it is gone, every frame is outside any event window.
int default_check_status(int, unsigned long long* ids, long, long) {
    // Status 4 sends an item to the branch of the window dequeue that clears its close bit and
    // drops it, so the event queues keep draining while no event thread exists.
    if (ids) *ids = 0;
    return 4;
}
int default_is_rec_trigger_time(int, long, long) {
    return 0;
}
long default_get_net_event_time() {
    return 0;
}
void default_make_alarm_out(int) {}
int default_event_change_status(int on) {
    CGlobalStatus* st = GetGlobalStatus();
    if (st) st->SetEventOnOff(on ? 1 : 0);
    return on ? 1 : 0;
}
void default_clear_event_info() {
    dr_log_printf("GetGlobalSystem()-> event info clear\n");
}

const st_RECORD_EVENT_API kDefault = {default_check_status,  default_check_status,
                                      default_is_rec_trigger_time, default_get_net_event_time,
                                      default_make_alarm_out, default_event_change_status,
                                      default_clear_event_info};

st_RECORD_EVENT_API s_api = kDefault;

std::atomic<void (*)(struct timeval*)> s_clock{nullptr};

}  // namespace

void record_set_event_api(const st_RECORD_EVENT_API* api) {
    // Each install begins from the defaults, so a null member does not keep the function of an
    // earlier install.
    s_api = kDefault;
    if (!api) return;
    if (api->check_status) s_api.check_status = api->check_status;
    if (api->check_status_net) s_api.check_status_net = api->check_status_net;
    if (api->is_rec_trigger_time) s_api.is_rec_trigger_time = api->is_rec_trigger_time;
    if (api->get_net_event_time) s_api.get_net_event_time = api->get_net_event_time;
    if (api->make_alarm_out) s_api.make_alarm_out = api->make_alarm_out;
    if (api->event_change_status) s_api.event_change_status = api->event_change_status;
    if (api->clear_event_info) s_api.clear_event_info = api->clear_event_info;
}

const st_RECORD_EVENT_API* record_event_api() {
    return &s_api;
}

void record_clock_set(void (*now)(struct timeval* tv)) {
    s_clock.store(now);
}

void record_clock_now(struct timeval* tv) {
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // it in between.
    void (*fn)(struct timeval*) = s_clock.load();
    if (fn)
        fn(tv);
    else
        gettimeofday(tv, nullptr);
}

time_t record_time() {
    struct timeval tv;
    record_clock_now(&tv);
    return tv.tv_sec;
}

long long record_mono_ms() {
    if (void (*wall)(struct timeval*) = s_clock.load()) {
        struct timeval tv;
        wall(&tv);
        // 12 s and 345678 us give 12 * 1000 + 345 = 12345 ms; the rest is cut off.
        return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
