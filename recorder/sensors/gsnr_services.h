// The G-sensor processing strategy as the G-sensor thread sees it, and where the thread gets
// one. The strategies belong to the event detection, which is built on top of the sensors: the
// start-up sequence installs their factory here before the thread starts.
#pragma once

#include "sensor_records.h"

class IGsnrProc {
public:
    // The G-sensor thread releases the object through this interface.
    virtual ~IGsnrProc() = default;
    virtual int Initialize() = 0;
    virtual int OnNewGsnr(GsnrData10Hz* block) = 0;
    virtual int CheckDeviceInfoAngleInfoUpdate() = 0;
};

struct st_GSNR_SERVICES {
    // gsnr_proc_create of the event detection: the processing object for an algorithm choice
    // (GetGSnrAlgorithm), null when the recorder is ending. Empty: null (the thread then logs
    // that it has no strategy and ends).
    IGsnrProc* (*proc_create)(int algorithm);
};

// Installs the services (a copy is kept); nullptr clears them.
void gsnr_set_services(const st_GSNR_SERVICES* services);
// The installed factory's object, or null when none is installed.
IGsnrProc* gsnr_service_proc_create(int algorithm);
