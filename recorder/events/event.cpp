#include "event.h"

#include <string.h>

#include "dr_log.h"
#include "thread_table.h"

_EVENT_CONFIG event_config[EVENT_ID_COUNT];
CEventThread* pEventThread = nullptr;

namespace {
st_IDLE_THREAD g_thread;
}

// TODO(build-order): static event parameters.
void event_load_StaticParam() {}

// TODO(build-order): fill the record from the EVENT settings.
int load_event_config(int id, _EVENT_CONFIG* record) {
    (void)id;
    (void)record;
    return 0;
}

// TODO(build-order): the event thread's detection and windows; only the life cycle for now.
int event_thread_create() {
    return idle_thread_create(&g_thread, THREAD_ID_EVENT, "dr:event");
}

void event_thread_destroy() {
    idle_thread_destroy(&g_thread);
}

// TODO(build-order): store the request for the alarm outputs; it is only logged for now.
void update_event_config_network_alarmout(int value, int duration) {
    LOG_D("network alarm out request %08x, dur(%d) not stored yet\n", value, duration);
}

// TODO(build-order): hand the event to the event thread; without one nothing is raised (-1).
int gblSetEventStatus_ex2(int id) {
    LOG_D("event %d not raised: no event thread yet\n", id);
    return -1;
}

// TODO(build-order): temperature dump set-up.
void dbg_temp_dump_init() {}

// TODO(build-order): record the trigger in the event statuses and send the event word.
int CEventThread::OnNewEvent(int id, timeval time, short gx, short gy, short gz) {
    LOG_D("event %d at %ld (%d,%d,%d) not recorded yet\n", id, (long)time.tv_sec, gx, gy, gz);
    return 0;
}
