// G-sensor thread ("dr:gsnr", thread id 17): owns the G-sensor device and hands every block of
// ten samples to the model's G-sensor processing strategy, which does the rest (second
// alignment, parking, events, values, records, driving packets).
#pragma once

#include <stdint.h>

#include "gsensor.h"
#include "thread.h"

class IGsnrProc;

// Results of CGsnrThread::Init.
constexpr uint32_t GSNR_INIT_OPEN_FAIL = 0xF2000000u;
constexpr uint32_t GSNR_INIT_RANGE_FAIL = 0xF2000003u;
constexpr uint32_t GSNR_INIT_START_FAIL = 0xF2000005u;
// The start-up drop loop: at most this many reads, and at most this long (the software
// watchdog is fed meanwhile).
constexpr int GSNR_INIT_MAX_READS = 1001;
constexpr int GSNR_INIT_MAX_MS = 10000;

class CGsnrThread : public CThread {
public:
    CGsnrThread();
    ~CGsnrThread() override;

    // Opens the device, sets its range, starts sampling and drops blocks until the driver's time
    // stamps agree with the system clock. 0, or one of the GSNR_INIT_* codes.
    uint32_t Init();
    int SetGSnrRange();
    int CheckDeviceInfoAngleInfoUpdate();

    // Reads of the last Init's drop loop (tests).
    int InitReads() const { return m_initReads; }
    IGsnrProc* Proc() { return m_proc; }

protected:
    int OnThread() override;

private:
    CGSensor m_dev;
    IGsnrProc* m_proc = nullptr;
    int m_initReads = 0;
};

extern CGsnrThread* KvGsnr;

// Starts the thread: the result of Execute (0 when it runs).
int gsnr_thread_create();
// Terminates (joins) and frees the thread object; 0.
int gsnr_thread_destroy();
// The strategy's answer whether the mounting-angle file must be copied to the card; 0 without a
// thread object.
int check_deviceInfo_angleInfo_update();
