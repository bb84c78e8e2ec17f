// The two motion-sensor devices of the board: the G-sensor "/dev/gsensor" (mg) and the gyro
// "/dev/gyro" (raw units). Both drivers sample 100 times a second and hand out blocks of ten
// samples with their own time stamps. The classes are twins; neither retries, locks or keeps
// any state beyond the open descriptor.
#pragma once

#include "sensor_records.h"

constexpr const char* GSENSOR_DEVICE = "/dev/gsensor";
constexpr const char* GYRO_DEVICE = "/dev/gyro";

// Nine-sample blocks (offered by the drivers, not used by the recorder).
struct GsnrData9Hz {
    st_GsnrTime ts[9];
    int16_t X[9];
    int16_t Y[9];
    int16_t Z[9];
};
typedef GsnrData9Hz GyroData9Hz;

// 0 only for a poll answer with POLLIN and without POLLERR.
int motion_poll_result(int poll_rc, short revents);

class CGSensor {
public:
    CGSensor() = default;
    ~CGSensor();
    CGSensor(const CGSensor&) = delete;
    CGSensor& operator=(const CGSensor&) = delete;

    // Read-write, non-blocking; close-on-exec set afterwards when `cloexec`. 0, or the negative
    // descriptor on failure.
    int Open(const char* path, int cloexec);
    int Close();
    // Waits up to 1000 ms for a block: 0 ready, -1 otherwise.
    int Wait();
    int Read(GsnrData10Hz* block);
    int Read(GsnrData9Hz* block);
    int Read(short* x, short* y, short* z);
    int Config(int a, int b);
    // Range in g: 2 -> code 3, 4 -> 5, 8 -> 8, 16 -> 12, any other -> 3.
    int SetRange(int g);
    int Reset();
    int Start();
    int Stop();
    int GetFd() const { return m_fd; }

private:
    int m_fd = -1;
};
