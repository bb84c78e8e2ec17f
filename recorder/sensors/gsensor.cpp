#include "gsensor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "bsp_abi.h"
#include "dr_log.h"

int motion_poll_result(int poll_rc, short revents) {
    if (poll_rc <= 0) return -1;
    if (revents & POLLERR) return -1;
    return (revents & POLLIN) ? 0 : -1;
}

CGSensor::~CGSensor() { Close(); }

int CGSensor::Open(const char* path, int cloexec) {
    m_fd = bsp_open(path, O_RDWR | O_NONBLOCK);
    if (m_fd < 0) {
        int e = errno;
        LOG_E("failed to open %s. (%d) %s\n", path, e, strerror(e));
        int rc = m_fd;
        m_fd = -1;
        return rc;
    }
    if (cloexec) fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int CGSensor::Close() {
    if (m_fd >= 0) bsp_close(m_fd);
    m_fd = -1;
    return 0;
}

int CGSensor::Wait() {
    struct pollfd p = {m_fd, POLLIN | POLLERR, 0};
    int rc = bsp_poll(&p, 1, 1000);
    return motion_poll_result(rc, p.revents);
}

int CGSensor::Read(GsnrData10Hz* block) {
    if (m_fd < 0 || !block) {
        LOG_E("ERROR_GSNR_ARGUMENT\n");
        return -1;
    }
    st_MOTION_SAMPLE rec[10];
    if (Wait() != 0 || bsp_ioctl(m_fd, MOTION_IOC_READ_10, rec) < 0) {
        LOG_E("failed to ioctl() CGSensor::Read\n");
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

int CGSensor::Read(GsnrData9Hz* block) {
    if (m_fd < 0 || !block) {
        LOG_E("ERROR_GSNR_ARGUMENT\n");
        return -1;
    }
    st_MOTION_SAMPLE rec[10];  // room for a driver that fills a whole block
    if (Wait() != 0 || bsp_ioctl(m_fd, MOTION_IOC_READ_9, rec) < 0) {
        LOG_E("failed to ioctl() CGSensor::Read\n");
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

int CGSensor::Read(short* x, short* y, short* z) {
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

int CGSensor::Config(int a, int b) {
    if (m_fd < 0) {
        LOG_E("ERROR_GSNR_ARGUMENT\n");
        return -1;
    }
    int ab[2] = {a, b};
    if (bsp_ioctl(m_fd, MOTION_IOC_CONFIG, ab) < 0) {
        LOG_E("failed to ioctl() ERROR_GSNR_CONFIG\n");
        return -1;
    }
    return 0;
}

int CGSensor::SetRange(int g) {
    if (m_fd < 0) {
        LOG_E("ERROR_GSNR_ARGUMENT\n");
        return -1;
    }
    int code = g == 4 ? 5 : g == 8 ? 8 : g == 16 ? 12 : 3;
    if (bsp_ioctl(m_fd, GSNR_IOC_SET_RANGE, (void*)(intptr_t)code) < 0) {
        LOG_E("failed to ioctl() CMD_GSNR_SET_RANGE\n");
        return -1;
    }
    return 0;
}

int CGSensor::Reset() {
    if (m_fd < 0) {
        LOG_E("ERROR_GSNR_ARGUMENT\n");
        return -1;
    }
    return 0;
}

int CGSensor::Start() {
    if (m_fd < 0) {
        LOG_E("ERROR_GSNR_ARGUMENT\n");
        return -1;
    }
    if (bsp_ioctl(m_fd, MOTION_IOC_TIMER_START, nullptr) < 0) {
        LOG_E("failed to ioctl() ERROR_GSNR_TIMER_START\n");
        return -1;
    }
    return 0;
}

int CGSensor::Stop() {
    if (m_fd < 0) {
        LOG_E("ERROR_GSNR_ARGUMENT\n");
        return -1;
    }
    if (bsp_ioctl(m_fd, MOTION_IOC_TIMER_STOP, nullptr) < 0) {
        LOG_E("failed to ioctl() ERROR_GSNR_TIMER_STOP\n");
        return -1;
    }
    return 0;
}
