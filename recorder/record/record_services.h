// What the recording engine needs of the event detection, and the engine's clock.
//
// The event detection is built on top of the recording engine (it links against it), so the
// engine cannot call the event thread directly: the event subsystem installs its operations here
// when its thread object exists. Until then the engine sees "no event" everywhere.
#pragma once

#include <sys/time.h>
#include <time.h>

struct st_RECORD_EVENT_API {
    // Event status of a frame (0 post-window, 1 pre-window, 2/7 may still become pre-event,
    // 3 too old, 4-6 no event); `ids` gets the event ids whose window holds the frame.
    int (*check_status)(int channel, unsigned long long* ids, long frame_time, long now);
    int (*check_status_net)(int channel, unsigned long long* ids, long frame_time, long now);
    // 1 when t lies in the post-trigger part of some event's window.
    int (*is_rec_trigger_time)(int channel, long t, long now);
    // Earliest first-trigger time of the pending network events, 0 when none.
    long (*get_net_event_time)();
    void (*make_alarm_out)(int alarm_status);
    // 1 switches detection on (returns 1 when it is on afterwards), 0 off (returns 0).
    int (*event_change_status)(int on);
    void (*clear_event_info)();
};

// Installs the event operations (null: back to "no event"). Missing members keep the defaults.
void record_set_event_api(const st_RECORD_EVENT_API* api);
const st_RECORD_EVENT_API* record_event_api();

// The engine's wall clock (gettimeofday unless a test installs its own).
void record_clock_set(void (*now)(struct timeval* tv));
void record_clock_now(struct timeval* tv);
time_t record_time();
// The engine's monotonic clock in ms, for lengths of time (stamps stay on the wall clock): while
// a test drives the wall clock, that clock (one clock for both); else CLOCK_MONOTONIC.
long long record_mono_ms();
