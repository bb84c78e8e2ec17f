// Debug hooks for manual tests: a simulated GPS speed, a firmware-update test timer, a
// temperature offset for the temperature control and a cycle through test events. (The version
// print of start-up is in version.h.)
#pragma once

#include <time.h>

#include "sensor_records.h"

// '1': simulated GPS speed 110, '2': 130, '3': off.
void dbg_test_function(int key);
// With a simulated speed on: fix status 1 and that speed in the record; returns gps.
st_GPS* dbg_gps_test_function(st_GPS* gps);
// 1 once per run, 60 s after write-on while recording; 0 otherwise (once a second it logs the
// time left).
int fota_dbg_test_function();
// The rule above as a step: `now` in seconds, `write_ongoing` seconds since write-on.
int fota_dbg_test_step(time_t now, int write_ongoing, int recording);
void dbg_set_temp_pw_control_temp_change(int d);
int dbg_get_temp_pw_control_temp_change();
// Raises the next test event of the cycle 20, 34, 21, 22, 23, 28, 26, 30, 33; returns its id.
int dbg_btn_event_occure();

// The event raiser (gblSetEventStatus_ex2 of the event subsystem, which builds on this library);
// installed by the start-up sequence. Without one the test event is only logged.
void dbg_set_event_raiser(int (*raise)(int id));
// Test side: back to the start state (speed off, offset 0, first event, FOTA not started).
void dbg_hooks_reset();
