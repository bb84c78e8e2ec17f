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

// What the two devices share: the descriptor, the wait for a block, the block reads and the
// timer and configuration requests. `tag` and `name` only shape the log lines ("GSNR"/"CGSensor").
class CMotionSensor {
public:
    CMotionSensor(const CMotionSensor&) = delete;
    CMotionSensor& operator=(const CMotionSensor&) = delete;

    int Close();
    // Waits up to 1000 ms for a block: 0 ready, -1 otherwise.
    int Wait();
    int Read(short* x, short* y, short* z);
    int Config(int a, int b);
    int Start();
    int Stop();
    int GetFd() const { return m_fd; }

protected:
    CMotionSensor(const char* tag, const char* name) : m_tag(tag), m_name(name) {}
    ~CMotionSensor() = default;
    // 0, or the negative descriptor on failure.
    int OpenDevice(const char* path, int flags);
    // Reads one block of `count` samples (9 or 10) with the request `request`.
    template <class Block>
    int ReadBlock(Block* block, unsigned long request, int count);
    // -1 with the argument error line when no device is open.
    int NotOpen() const;

    int m_fd = -1;
    const char* m_tag;
    const char* m_name;
};

class CGSensor : public CMotionSensor {
public:
    CGSensor() : CMotionSensor("GSNR", "CGSensor") {}
    ~CGSensor();

    // Read-write, non-blocking; close-on-exec set afterwards when `cloexec`. 0, or the negative
    // descriptor on failure.
    int Open(const char* path, int cloexec);
    int Read(GsnrData10Hz* block);
    int Read(GsnrData9Hz* block);
    using CMotionSensor::Read;
    // Range in g: 2 -> code 3, 4 -> 5, 8 -> 8, 16 -> 12, any other -> 3.
    int SetRange(int g);
    int Reset();
};
