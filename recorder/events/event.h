// Event ids, the per-id event configuration loaded from the settings, the events on/off switch
// with its fixed-off state, and the one entry through which the recorder raises an event.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <functional>

#include "mdt_format.h"

// Event ids. The numbers are part of the event word, the notifications and the settings; never
// renumber.
enum en_EVENT_ID {
    EVENT_ID_MOTION_CH0 = 0,  // .. 7: video channels 1-8
    EVENT_ID_AI_CH0 = 8,      // .. 15: alarm inputs 1-8
    EVENT_ID_AI_CH1 = 9,
    EVENT_ID_AI_CH2 = 10,
    EVENT_ID_AI_CH7 = 15,
    EVENT_ID_SIGNAL_CH0 = 16,  // .. 19: car signals 1-4
    EVENT_ID_SIGNAL_CH3 = 19,
    EVENT_ID_GS_TURN_RIGHT = 20,
    EVENT_ID_GS_ACCEL = 21,
    EVENT_ID_GS_BRAKE = 22,
    EVENT_ID_GS_SHOCK = 23,
    EVENT_ID_GS_ECALL = 24,
    EVENT_ID_SP_PULSE1 = 25,
    EVENT_ID_SP_GPS1 = 26,
    EVENT_ID_VIDEO_LOSS = 27,
    EVENT_ID_PANIC_BTN = 28,
    EVENT_ID_SP_PULSE2 = 29,
    EVENT_ID_SP_GPS2 = 30,
    EVENT_ID_SYSTEM_WARNING = 31,
    EVENT_ID_NET_ALARMOUT = 32,
    EVENT_ID_CONT_DRV = 33,
    EVENT_ID_GS_TURN_LEFT = 34,
};
constexpr int EVENT_ID_COUNT = 35;
constexpr int EVENT_ID_NETWORK_ALARM_OUT = EVENT_ID_NET_ALARMOUT;

// The event-type bits (DEVENT_*) are those of the recording format.

// 1 for the G-sensor group (ids 20-24 and 34).
inline int event_is_gsnr_group(int id) {
    return (id >= EVENT_ID_GS_TURN_RIGHT && id <= EVENT_ID_GS_ECALL) || id == EVENT_ID_GS_TURN_LEFT;
}

// Value of an alarm or buzzer duration that holds the output until another event releases it.
constexpr int EVENT_ALARM_LATCHED = 43201;

// Natural alignment: the main thread rewrites id 32's outputs at run time, and a packed field
// could be read half written.
struct _EVENT_CHANNEL {
    uint8_t on;  // record this event on the channel
    int32_t pre;
    int32_t post;
};
struct _EVENT_OUTPUT {
    uint8_t on;
    int32_t duration;  // seconds after the last trigger
};
// The configuration of one event id; an in-memory record (never stored or sent).
struct _EVENT_CONFIG {
    uint8_t on;
    _EVENT_CHANNEL channel[8];
    _EVENT_OUTPUT alarmout[2];
    _EVENT_OUTPUT buzzer_out;
    int32_t net_send;
};

// The process-wide table, indexed by event id: filled at start-up, afterwards only id 32 changes.
extern _EVENT_CONFIG event_config[EVENT_ID_COUNT];

// ---- configuration ---------------------------------------------------------------------------
// Fills `config` for one id from the settings record; an id outside 0-34 is left untouched.
int load_event_config(int id, _EVENT_CONFIG* config);
int load_event_config_gsnr(int id, _EVENT_CONFIG* config);
int load_event_config_cont_drv(int id, _EVENT_CONFIG* config);
// Applies a remote alarm-out command to id 32 (bit 0/1 outputs, bit 0x8000 buzzer), under the
// event lock when the event thread runs.
void update_event_config_network_alarmout(int mask, int duration);

// ---- events on and off -----------------------------------------------------------------------
// -1 off and fixed off; 1 on unless fixed off; 0 off. See the source for the result.
int event_change_status(int request);
void event_Set_disable_eventOn(int value);
int event_Get_disable_eventOn();
// Start-up: clears the fixed-off flag.
void event_load_StaticParam();
void clear_event_info();

// ---- raising ----------------------------------------------------------------------------------
// Raises `id` at the time of day with G values 0; 0.
int gblSetEventStatus_ex2(int id);
// Raises `id` at a given time (the event thread's own triggers, and tests); 0.
int gblSetEventStatus_at(int id, timeval time);
int gblSetEventStatus_AlmOut(int id, int control);

// What the event code does to the world outside: raising events, sounds, alarm outputs. The
// default goes to the event thread, the sound thread and the alarm outputs; tests put their own.
class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual void RaiseEvent(int id, timeval time) = 0;
    virtual void PlayEventSound(int id) = 0;
    virtual void PlaySound(int id) = 0;
    virtual void DriveAlarmOut(int channel, int on) = 0;
};
IEventSink* event_default_sink();

// Temperature-log set-up of start-up.
void dbg_temp_dump_init();

// The event thread (event_thread.h): the one object, null while there is none. Raisers and the
// recording engine reach it through CEventThreadRef, which keeps it from being destroyed while
// in use.
class CEventThread;
extern std::atomic<CEventThread*> pEventThread;
class CEventThreadRef {
public:
    CEventThreadRef();
    ~CEventThreadRef();
    CEventThreadRef(const CEventThreadRef&) = delete;
    CEventThreadRef& operator=(const CEventThreadRef&) = delete;
    CEventThread* get() const { return m_thread; }

private:
    CEventThread* m_thread;
};
// Creates and starts the event thread; the start result, -1 when no object could be made.
int event_thread_create();
// True when there is no event thread or its loop has ended (it can then be joined at once).
bool event_thread_ended();
// Withdraws it from the raisers and, once its loop has ended and no raiser is inside it (waiting
// at most `wait_ms`), joins and releases it: 0. -1 when it had to be left behind (its loop or a
// raiser still inside): the object is then never freed. `tick` (a watchdog kick) runs about every
// 100 ms of the wait.
int event_thread_destroy(int wait_ms = 2000, const std::function<void()>& tick = nullptr);
