#include "alarm.h"

#include "thread_table.h"

// TODO(build-order): alarm inputs and outputs are not built yet; only the life cycle.
void* AlarmThread(void* arg) {
    (void)arg;
    thread_life_idle_body(THREAD_ID_ALARM, false);
    return nullptr;
}
