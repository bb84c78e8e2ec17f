/*
 * Sleeps for the given milliseconds, or calls the installed hook in place of the real pause.
 */
#include "sensor_sleep.h"

#include <atomic>

#include <unistd.h>

namespace {
std::atomic<void (*)(int)> g_hook{nullptr};
}

void sensors_msleep(int ms) {
    if (auto hook = g_hook.load()) {
        hook(ms);
        return;
    }
    usleep((useconds_t)ms * 1000);
}

void sensors_set_sleep_hook(void (*hook)(int)) { g_hook = hook; }
