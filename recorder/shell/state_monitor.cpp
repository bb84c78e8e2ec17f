#include "state_monitor.h"

#include "thread_table.h"

// TODO(build-order): the micro-controller link, card watch, LED alerts and fault checks are not
// built yet; the thread only follows the life cycle.
void* StateMonitorThread(void* arg) {
    (void)arg;
    thread_life_idle_body(THREAD_ID_STATE_MONITOR);
    return nullptr;
}
