// Whole-second rebuild of the G-sensor blocks and the parking-mode detector that sees each
// corrected second.
#pragma once

#include "sensor_records.h"

// Adds one block to the rebuild state; non-zero when a second was completed into `out`.
// TODO(build-order): the rebuild of the G-sensor subsystem (short seconds padded, samples
// regrouped by their second) is not built yet; this stand-in completes each block once the next
// one has brought the two samples after it.
int gdata_rebuild(GsnrData10Hz* in, st_GData10Hz_5P_Buf* buf, st_GsnrData10Hz_5P* out);

// TODO(build-order): the parking-mode detector of the G-sensor subsystem is not built yet.
class CParkingMode {
public:
    CParkingMode() = default;
    ~CParkingMode() = default;
    int Process(st_GsnrData10Hz_5P* second);
};
