#include "drive_write.h"

#include "thread_table.h"

// TODO(build-order): the driving-data file writer is not built yet; the thread only follows the
// life cycle.
void* DrivingWriteThread(void* arg) {
    (void)arg;
    thread_life_idle_body(THREAD_ID_DRIVE_WRITE);
    return nullptr;
}
