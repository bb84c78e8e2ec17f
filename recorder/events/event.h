// Event detection services used by the recorder's start-up, supervision loop and shutdown.
#pragma once

#include <stdint.h>
#include <sys/time.h>

constexpr int EVENT_ID_COUNT = 35;
constexpr int EVENT_ID_SYSTEM_WARNING = 31;
constexpr int EVENT_ID_NETWORK_ALARM_OUT = 32;

// One event configuration record (97 bytes).
// TODO(build-order): the field layout belongs to the event subsystem, not built yet.
struct __attribute__((packed)) _EVENT_CONFIG {
    uint8_t raw[97];
};
static_assert(sizeof(_EVENT_CONFIG) == 97, "event configuration record is 97 bytes");

// The process-wide event configuration table, filled at start-up.
extern _EVENT_CONFIG event_config[EVENT_ID_COUNT];

// TODO(build-order): the event subsystem is not built yet.
void event_load_StaticParam();
int load_event_config(int id, _EVENT_CONFIG* record);
// Starts / stops the event thread ("dr:event", thread id 10). Create: 0 or an error number.
int event_thread_create();
void event_thread_destroy();
// Stores an alarm-output request from the network program.
void update_event_config_network_alarmout(int value, int duration);
// Raises event `id`; returns the event thread's answer.
int gblSetEventStatus_ex2(int id);
// Temperature-dump set-up of start-up.
void dbg_temp_dump_init();

// The event thread object: every raised event enters through OnNewEvent.
// TODO(build-order): the event thread is not built yet; only the trigger entry is declared.
class CEventThread {
public:
    // Records a trigger of `id` at `time` with its G values; 0.
    int OnNewEvent(int id, timeval time, short gx, short gy, short gz);
};
// The one event thread object; null while there is none.
extern CEventThread* pEventThread;
