/*
 * Reads motion samples from a device node through the board's bsp_ calls, with one base class
 * doing the work and CGSensor adding what its own device needs. Open has to succeed first, since
 * the other calls fail with -1 while m_fd is negative. A block read waits for the descriptor,
 * fetches the records with one ioctl and spreads them into the caller's per-axis arrays.
 */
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

// A time-out (0) and a failed poll both give -1, and POLLERR wins over POLLIN, so data flagged
// together with an error is not read.
int motion_poll_result(int poll_rc, short revents) {
    if (poll_rc <= 0) return -1;
    if (revents & POLLERR) return -1;
    return (revents & POLLIN) ? 0 : -1;
}

// ---- shared by both devices ---------------------------------------------------------------

int CMotionSensor::OpenDevice(const char* path, int flags) {
    m_fd = bsp_open(path, flags);
    if (m_fd < 0) {
        // errno is copied before another call can overwrite it.
        int e = errno;
        LOG_E("failed to open %s. (%d) %s\n", path, e, strerror(e));
        int rc = m_fd;
        m_fd = -1;
        return rc;
    }
    return 0;
}

int CMotionSensor::Close() {
    if (m_fd >= 0) bsp_close(m_fd);
    m_fd = -1;
    return 0;
}

int CMotionSensor::Wait() {
    struct pollfd p = {m_fd, POLLIN | POLLERR, 0};
    int rc = bsp_poll(&p, 1, 1000);
    return motion_poll_result(rc, p.revents);
}

int CMotionSensor::NotOpen() const {
    LOG_E("ERROR_%s_ARGUMENT\n", m_tag);
    return -1;
}

template <class Block>
int CMotionSensor::ReadBlock(Block* block, unsigned long request, int count) {
    if (m_fd < 0 || !block) return NotOpen();
    st_MOTION_SAMPLE rec[10];  // room for a driver that fills a whole block
    // The ioctl is issued only after Wait succeeds, so a silent device costs about one second and
    // leaves the caller's block untouched.
    if (Wait() != 0 || bsp_ioctl(m_fd, request, rec) < 0) {
        LOG_E("failed to ioctl() %s::Read\n", m_name);
        return -1;
    }
    // count must not exceed the 10 entries of rec; with 9, a tenth record from the driver is
    // dropped.
    for (int i = 0; i < count; ++i) {
        block->ts[i].sec = rec[i].sec;
        block->ts[i].usec = rec[i].usec;
        block->X[i] = rec[i].x;
        block->Y[i] = rec[i].y;
        block->Z[i] = rec[i].z;
    }
    return 0;
}

int CMotionSensor::Read(short* x, short* y, short* z) {
    int16_t v[3];
    // The cast keeps the comparison signed: unsigned, a -1 from the read would count as huge and
    // pass.
    if (m_fd < 0 || bsp_read(m_fd, v, sizeof v) < (ssize_t)sizeof v) {
        printf("failed to %s()\n", "Read");
        return -1;
    }
    *x = v[0];
    *y = v[1];
    *z = v[2];
    return 0;
}

int CMotionSensor::Config(int a, int b) {
    if (m_fd < 0) return NotOpen();
    int ab[2] = {a, b};
    if (bsp_ioctl(m_fd, MOTION_IOC_CONFIG, ab) < 0) {
        LOG_E("failed to ioctl() ERROR_%s_CONFIG\n", m_tag);
        return -1;
    }
    return 0;
}

int CMotionSensor::Start() {
    if (m_fd < 0) return NotOpen();
    if (bsp_ioctl(m_fd, MOTION_IOC_TIMER_START, nullptr) < 0) {
        LOG_E("failed to ioctl() ERROR_%s_TIMER_START\n", m_tag);
        return -1;
    }
    return 0;
}

int CMotionSensor::Stop() {
    if (m_fd < 0) return NotOpen();
    if (bsp_ioctl(m_fd, MOTION_IOC_TIMER_STOP, nullptr) < 0) {
        LOG_E("failed to ioctl() ERROR_%s_TIMER_STOP\n", m_tag);
        return -1;
    }
    return 0;
}

// The template body is visible only here, so a new block type used from another file needs its own
// line.
template int CMotionSensor::ReadBlock<GsnrData10Hz>(GsnrData10Hz*, unsigned long, int);
template int CMotionSensor::ReadBlock<GsnrData9Hz>(GsnrData9Hz*, unsigned long, int);
template int CMotionSensor::ReadBlock<GyroData10Hz>(GyroData10Hz*, unsigned long, int);

// ---- the G-sensor --------------------------------------------------------------------------

CGSensor::~CGSensor() { Close(); }

int CGSensor::Open(const char* path, int cloexec) {
    int rc = OpenDevice(path, O_RDWR | O_NONBLOCK);
    if (rc == 0 && cloexec) fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    return rc;
}

int CGSensor::Read(GsnrData10Hz* block) { return ReadBlock(block, MOTION_IOC_READ_10, 10); }
int CGSensor::Read(GsnrData9Hz* block) { return ReadBlock(block, MOTION_IOC_READ_9, 9); }

int CGSensor::SetRange(int g) {
    if (m_fd < 0) return NotOpen();
    // Any g other than 4, 8 or 16 selects code 3; the code travels as the pointer argument's
    // value, not as an address.
    int code = g == 4 ? 5 : g == 8 ? 8 : g == 16 ? 12 : 3;
    if (bsp_ioctl(m_fd, GSNR_IOC_SET_RANGE, (void*)(intptr_t)code) < 0) {
        LOG_E("failed to ioctl() CMD_GSNR_SET_RANGE\n");
        return -1;
    }
    return 0;
}

int CGSensor::Reset() {
    return m_fd < 0 ? NotOpen() : 0;
}
