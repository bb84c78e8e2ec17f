#include "gyro.h"

#include "thread_table.h"

namespace {
sem_t g_sem_gyro;
}

// TODO(build-order): gyro sampling; only the thread life cycle for now.
void* GyroThread(void* arg) {
    (void)arg;
    thread_life_idle_body(THREAD_ID_GYRO);
    return nullptr;
}

sem_t* get_sem_gbl_gyro() {
    return &g_sem_gyro;
}
// TODO(build-order): free the queued gyro seconds.
void gyro_queue_clear() {}
