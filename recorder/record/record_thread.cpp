#include "record_thread.h"

#include <unistd.h>

#include "thread_table.h"

volatile pid_t pid_record = 0;

// TODO(build-order): the dequeue passes and the stream writers are not built yet; the thread
// only follows the life cycle so that the watchdog and the shutdown see it.
void* RecordThread(void* arg) {
    (void)arg;
    pid_record = gettid();
    thread_life_idle_body(THREAD_ID_RECORD);
    return nullptr;
}
