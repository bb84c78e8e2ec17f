// The recording engine's intake of the rebuilt G-sensor seconds.
#pragma once

#include "sensor_records.h"

// TODO(build-order): the G-sensor queue of the recording engine is not built yet.
// Queues one second for the recordings (type 0); a value for driving_process, -1 when throttled.
short gsnr_enque(int type, st_GsnrData10Hz_5P* second);
// TODO(build-order): the driving-packet builder is not built yet.
void driving_process(st_GsnrData10Hz_5P* second, short value);
