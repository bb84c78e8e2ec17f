#include "gsnr.h"

#include "thread_table.h"

namespace {
st_IDLE_THREAD g_thread;
}

// TODO(build-order): sample reading and the G-sensor processing; only the life cycle for now.
int gsnr_thread_create() {
    return idle_thread_create(&g_thread, THREAD_ID_GSNR, "dr:gsnr");
}

void gsnr_thread_destroy() {
    idle_thread_destroy(&g_thread);
}
