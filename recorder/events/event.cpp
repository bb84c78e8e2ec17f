#include "event.h"

#include <pthread.h>
#include <string.h>

#include "dr_log.h"
#include "thread_table.h"

_EVENT_CONFIG event_config[EVENT_ID_COUNT];

namespace {
pthread_t g_thread;
bool g_started = false;
}  // namespace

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
    int rc = thread_life_start_idle(THREAD_ID_EVENT, "dr:event", &g_thread);
    g_started = rc == 0;
    return rc;
}

void event_thread_destroy() {
    if (!g_started) return;
    pthread_join(g_thread, nullptr);
    g_started = false;
}

// TODO(build-order): store the request for the alarm outputs.
void update_event_config_network_alarmout(int value, int duration) {
    LOG_D("network alarm out request %08x, dur(%d)\n", value, duration);
}

// TODO(build-order): hand the event to the event thread.
int gblSetEventStatus_ex2(int id) {
    LOG_D("event %d raised\n", id);
    return 0;
}

// TODO(build-order): temperature dump set-up.
void dbg_temp_dump_init() {}
