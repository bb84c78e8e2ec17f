#include "gsnr.h"

#include <pthread.h>

#include "thread_table.h"

namespace {
pthread_t g_thread;
bool g_started = false;
}  // namespace

// TODO(build-order): sample reading and the G-sensor processing; only the life cycle for now.
int gsnr_thread_create() {
    int rc = thread_life_start_idle(THREAD_ID_GSNR, "dr:gsnr", &g_thread);
    g_started = rc == 0;
    return rc;
}

void gsnr_thread_destroy() {
    if (!g_started) return;
    pthread_join(g_thread, nullptr);
    g_started = false;
}
