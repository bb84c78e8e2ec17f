// Fixed ids of the recorder's long-running threads and the life cycle every one of them
// follows. The id is the thread's software-watchdog slot, its bit in the alive, shutdown-ready
// and card-access masks, and the value of the shutdown counter at which it may end.
#pragma once

#include <pthread.h>

enum en_THREAD_ID {
    THREAD_ID_WDT = 0,
    THREAD_ID_MAIN = 1,
    THREAD_ID_WND = 2,
    THREAD_ID_KEY = 3,
    THREAD_ID_ALARM = 4,
    THREAD_ID_EMERGENCY_RECORD = 5,
    THREAD_ID_EMG_RECORD2SD = 6,
    THREAD_ID_DELETE = 7,
    THREAD_ID_DELETE_SD = 8,
    THREAD_ID_DRIVE = 9,
    THREAD_ID_EVENT = 10,
    THREAD_ID_ENCODE = 11,
    THREAD_ID_RECORD = 12,
    THREAD_ID_MICOM = 13,
    THREAD_ID_WRITE_MICOM = 14,
    THREAD_ID_DISPLAY = 15,
    THREAD_ID_UI = 16,
    THREAD_ID_GSNR = 17,
    THREAD_ID_GPS = 18,
    THREAD_ID_LED = 19,
    THREAD_ID_LEDF = 20,
    THREAD_ID_IR = 21,
    THREAD_ID_TACHO = 22,
    THREAD_ID_EMS_ALERTER = 23,
    THREAD_ID_TIMER = 24,
    THREAD_ID_DRIVE_WRITE = 25,
    THREAD_ID_NET_WIFI = 26,
    THREAD_ID_SOUND = 27,
    THREAD_ID_STATE_MONITOR = 28,
    THREAD_ID_GYRO = 29,
    THREAD_ID_VANTILE_CONTROL = 30,
    THREAD_ID_MAX = 31,
};

// Data streams watched by the data watchdog.
enum en_DATA_WDT_ID {
    DATA_WDT_VIDEO0 = 0,
    DATA_WDT_VIDEO1 = 1,
    DATA_WDT_VIDEO2 = 2,
    DATA_WDT_VIDEO3 = 3,
    DATA_WDT_AUDIO0 = 4,
    DATA_WDT_MAX = 5,
};

// Name of thread id 0-30; any other id logs an error line and gives "unknown".
const char* get_thread_name(int id);
// Name of data id 0-4; any other id logs an error line and gives "unknown".
const char* get_data_wdt_name(int id);

// Stack size of every thread that the recorder creates itself.
constexpr int RECORDER_THREAD_STACK = 128 * 1024;

// ---- thread life cycle ----------------------------------------------------------------------
// At entry: false when a stop is already requested (the thread returns at once); otherwise
// sets the alive bit and, with `watchdog`, enrols the thread in the software watchdog.
bool thread_life_enter(int id, bool watchdog = true);
// Once per round of the thread's loop: feeds the software watchdog.
void thread_life_round(int id);
// True once the thread quit flag is 1.
bool thread_life_quit_requested();
// Quit flag seen: when still alive, logs "Quit : Ready", withdraws from the watchdog and the
// card-access mask, clears the alive bit and sets the shutdown-ready bit. Returns true when it
// did so (the caller then does its own teardown).
bool thread_life_quit_ready(int id);
// Waits (100 ms polls) until the shutdown counter reaches the id, then clears the
// shutdown-ready bit and logs "Thread End".
void thread_life_wait_end(int id);

// Creates a plain recorder thread with the 128 KiB stack and names it right after creation.
// Returns 0 or the pthread_create error number; `out` gets the handle on success.
int recorder_thread_create(pthread_t* out, void* (*body)(void*), void* arg, const char* name,
                           bool detached = false);
