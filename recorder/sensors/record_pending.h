// Calls into the recording engine that the sensor threads make.
#pragma once

// Parking mode from the G-sensor's parking detector (1 parking, 0 driving).
// TODO(build-order): the recording engine's parking switch; see record_pending.cpp.
void record_notify_parking_detect(int mode);
