#include "gyrosensor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "bsp_abi.h"
#include "dr_log.h"

CGyroSensor::~CGyroSensor() {
    Stop();
    Close();
}

int CGyroSensor::Open(const char* path) {
    m_fd = bsp_open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        int e = errno;
        LOG_E("failed to open %s. (%d) %s\n", path, e, strerror(e));
        int rc = m_fd;
        m_fd = -1;
        return rc;
    }
    return 0;
}

int CGyroSensor::Close() {
    if (m_fd >= 0) bsp_close(m_fd);
    m_fd = -1;
    return 0;
}

int CGyroSensor::Wait() {
    struct pollfd p = {m_fd, POLLIN | POLLERR, 0};
    int rc = bsp_poll(&p, 1, 1000);
    return motion_poll_result(rc, p.revents);
}

int CGyroSensor::Read(GyroData10Hz* block) {
    if (m_fd < 0 || !block) {
        LOG_E("ERROR_GYRO_ARGUMENT\n");
        return -1;
    }
    st_MOTION_SAMPLE rec[10];
    if (Wait() != 0 || bsp_ioctl(m_fd, MOTION_IOC_READ_10, rec) < 0) {
        LOG_E("failed to ioctl() CGyroSensor::Read\n");
        return -1;
    }
    for (int i = 0; i < 10; ++i) {
        block->ts[i].sec = rec[i].sec;
        block->ts[i].usec = rec[i].usec;
        block->X[i] = rec[i].x;
        block->Y[i] = rec[i].y;
        block->Z[i] = rec[i].z;
    }
    return 0;
}

int CGyroSensor::Read(GyroData9Hz* block) {
    if (m_fd < 0 || !block) {
        LOG_E("ERROR_GYRO_ARGUMENT\n");
        return -1;
    }
    st_MOTION_SAMPLE rec[10];
    if (Wait() != 0 || bsp_ioctl(m_fd, MOTION_IOC_READ_9, rec) < 0) {
        LOG_E("failed to ioctl() CGyroSensor::Read\n");
        return -1;
    }
    for (int i = 0; i < 9; ++i) {
        block->ts[i].sec = rec[i].sec;
        block->ts[i].usec = rec[i].usec;
        block->X[i] = rec[i].x;
        block->Y[i] = rec[i].y;
        block->Z[i] = rec[i].z;
    }
    return 0;
}

int CGyroSensor::Read(short* x, short* y, short* z) {
    int16_t v[3];
    if (m_fd < 0 || bsp_read(m_fd, v, sizeof v) < (ssize_t)sizeof v) {
        printf("failed to %s()\n", "Read");
        return -1;
    }
    *x = v[0];
    *y = v[1];
    *z = v[2];
    return 0;
}

int CGyroSensor::Config(int a, int b) {
    if (m_fd < 0) {
        LOG_E("ERROR_GYRO_ARGUMENT\n");
        return -1;
    }
    int ab[2] = {a, b};
    if (bsp_ioctl(m_fd, MOTION_IOC_CONFIG, ab) < 0) {
        LOG_E("failed to ioctl() ERROR_GYRO_CONFIG\n");
        return -1;
    }
    return 0;
}

int CGyroSensor::Start() {
    if (m_fd < 0) {
        LOG_E("ERROR_GYRO_ARGUMENT\n");
        return -1;
    }
    if (bsp_ioctl(m_fd, MOTION_IOC_TIMER_START, nullptr) < 0) {
        LOG_E("failed to ioctl() ERROR_GYRO_TIMER_START\n");
        return -1;
    }
    return 0;
}

int CGyroSensor::Stop() {
    if (m_fd < 0) {
        LOG_I("GyroSensor::Stopped. (mFd:%d)\n", m_fd);
        return -1;
    }
    if (bsp_ioctl(m_fd, MOTION_IOC_TIMER_STOP, nullptr) < 0) {
        LOG_E("failed to ioctl() ERROR_GYRO_TIMER_STOP\n");
        return -1;
    }
    return 0;
}

CGyroSensor* GyroSensor_Create(const char* path) {
    CGyroSensor* obj = new CGyroSensor();
    if (obj->Open(path) != 0) {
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
