// The driving-packet builder's intake of the rebuilt G-sensor seconds.
#pragma once

#include "sensor_records.h"

// TODO(build-order): the driving-packet builder is not built yet.
void driving_process(st_GsnrData10Hz_5P* second, short value);
