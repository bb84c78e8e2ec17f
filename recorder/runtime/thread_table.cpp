/*
 * Takes a recorder thread from entry to exit through status bits shared with the shutdown code.
 * Entry sets the alive bit, rounds feed the software watchdog, and the quit step trades the alive
 * bit for the shutdown-ready one. The thread then waits until the shutdown counter reaches its id,
 * so a rising counter releases lower ids first. Name lookups and thread creation sit alongside.
 */
#include "thread_table.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "dr_log.h"
#include "global_data.h"
#include "signals.h"
#include "watchdog.h"

namespace {
// Indexed directly by thread id, so the order must match en_THREAD_ID; a missing entry would shift
// later names and leave a null pointer at the end.
const char* const kThreadNames[THREAD_ID_MAX] = {
    "WDT",
    "MAIN",
    "WND",
    "KEY",
    "ALARM",
    "EMERGENCY_RECORD",
    "EMG_RECORD2SD",
    "DELETE",
    "DELETE_SD",
    "DRIVE",
    "EVENT",
    "ENCODE",
    "RECORD",
    "MICOM",
    "WRITE_MICOM",
    "DISPLAY",
    "UI",
    "GSNR",
    "GPS",
    "LED",
    "LEDF",
    "IR",
    "TACHO",
    "EMS_ALERTER",
    "TIMER",
    "DRIVE_WRITE",
    "NET_WIFI",
    "SOUND",
    "STATE_MONITOR",
    "GYRO",
    "VANTILE_CONTROL",
};
const char* const kDataNames[DATA_WDT_MAX] = {"video0", "video1", "video2", "video3", "audio0"};

}  // namespace

const char* get_thread_name(int id) {
    if (id < 0 || id >= THREAD_ID_MAX) {
        LOG_D("error! wrong id : %d\n", id);
        return "unknown";
    }
    return kThreadNames[id];
}

const char* get_data_wdt_name(int id) {
    if (id < 0 || id >= DATA_WDT_MAX) {
        LOG_D("error! wrong id : %d\n", id);
        return "unknown";
    }
    return kDataNames[id];
}

bool thread_life_enter(int id, bool watchdog) {
    // Tested before anything is registered, so a refused thread has nothing to undo.
    if (GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE) return false;
    signal_note_thread_stack();
    GetGlobalStatus()->SetThreadB(id, 1);
    if (watchdog) thread_wdt_register(id, 1);
    return true;
}

void thread_life_round(int id) {
    thread_wdt_update(id);
}

bool thread_life_quit_requested() {
    return GetGlobalStatus()->GetThreadQuit() == 1;
}

bool thread_life_quit_ready(int id) {
    CGlobalStatus* st = GetGlobalStatus();
    // The alive bit is cleared below, so a repeated call returns false and the caller's teardown
    // is not run twice.
    if (!st->GetThreadB(id)) return false;
    LOG_D("%s Thread Quit : Ready\n", get_thread_name(id));
    // Must come before thread_life_wait_end(), whose polling loop does not feed the watchdog.
    thread_wdt_register(id, 0);
    GetGlobalSystem()->UnRegSDAccessThread(id);
    st->SetThreadB(id, 0);
    st->SetShutdownThreadB(id, 1);
    return true;
}

void thread_life_wait_end(int id) {
    CGlobalStatus* st = GetGlobalStatus();
    // Id 24 keeps polling at 23 and goes on at 24 or above; id 0 never waits.
    unsigned counter;
    while ((counter = st->GetShutdown()) < (unsigned)id) usleep(100 * 1000);
    LOG_D("%s GetGlobalStatus()->GetShutdown() -%u/%d\n", get_thread_name(id), counter, id);
    st->SetShutdownThreadB(id, 0);
    LOG_D("%s Thread End\n", get_thread_name(id));
}

int recorder_thread_create(pthread_t* out, void* (*body)(void*), void* arg, const char* name, bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, RECORDER_THREAD_STACK);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(&th, &attr, body, arg);
    pthread_attr_destroy(&attr);
    // On failure neither `th` nor `out` holds a usable handle.
    if (rc != 0) return rc;
    if (name) pthread_setname_np(th, name);
    if (out) *out = th;
    return 0;
}

