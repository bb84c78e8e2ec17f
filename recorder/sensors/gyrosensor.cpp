/*
 * Binds the shared motion sensor base to the gyro's read requests and wraps the object in flat
 * functions that turn a null object into -1, or into a harmless 0 for destroy.
 */
#include "gyrosensor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "bsp_abi.h"
#include "dr_log.h"

// Stop comes first because it needs the descriptor that Close gives up.
CGyroSensor::~CGyroSensor() {
    Stop();
    Close();
}

int CGyroSensor::Open(const char* path) {
    return OpenDevice(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// The block's type selects the overload, and with it the request and the sample count.
int CGyroSensor::Read(GyroData10Hz* block) { return ReadBlock(block, MOTION_IOC_READ_10, 10); }
int CGyroSensor::Read(GyroData9Hz* block) { return ReadBlock(block, MOTION_IOC_READ_9, 9); }

int CGyroSensor::Stop() {
    if (m_fd < 0) {
        LOG_I("GyroSensor::Stopped. (mFd:%d)\n", m_fd);
        return -1;
    }
    return CMotionSensor::Stop();
}

CGyroSensor* GyroSensor_Create(const char* path) {
    CGyroSensor* obj = new CGyroSensor();
    if (obj->Open(path) != 0) {
        // The caller never sees a half-opened object; on success it owns the result and must pass
        // it to GyroSensor_Destroy.
        delete obj;
        return nullptr;
    }
    return obj;
}

int GyroSensor_Destroy(CGyroSensor* obj) {
    if (obj) {
        obj->Close();
        delete obj;
    }
    return 0;
}

int GyroSensor_Start(CGyroSensor* obj) { return obj ? obj->Start() : -1; }
int GyroSensor_Stop(CGyroSensor* obj) { return obj ? obj->Stop() : -1; }
int GyroSensor_Read10Hz(CGyroSensor* obj, GyroData10Hz* block) { return obj ? obj->Read(block) : -1; }
int GyroSensor_Read9Hz(CGyroSensor* obj, GyroData9Hz* block) { return obj ? obj->Read(block) : -1; }
int GyroSensor_Read(CGyroSensor* obj, short* x, short* y, short* z) { return obj ? obj->Read(x, y, z) : -1; }
