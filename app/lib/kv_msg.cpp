/*
 * Keeps one descriptor on a message device: Init opens it and registers the caller's id, Send and
 * Receive move one frame per call, and Clean, which the destructor also runs, closes it.
 * kv_msg_check_frame stands apart as a test for frames already read; Receive does not call it.
 */
#include "kv_msg.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"

namespace {
const char kDevice[] = "/dev/kv_msg";
}

CKvMsg::CKvMsg() : m_fd(-1), m_id(-1) {}

CKvMsg::~CKvMsg() {
    Clean();
}

int CKvMsg::Init(int id) {
    // While the device is open, a second call succeeds without looking at id, so a new id needs
    // Clean first.
    if (m_fd >= 0) return 0;
    m_id = id;
    m_fd = bsp_open(kDevice, O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        LOG_E("failed to open(%s)\n", kDevice);
        m_fd = -1;
        m_id = -1;
        return -1;
    }
    if (bsp_ioctl(m_fd, IOCTL_KV_MSG_SET_ID, (void*)(intptr_t)id) < 0) {
        LOG_E("failed to IOCTL_KV_MSG_SET_ID(%d)\n", id);
        Clean();
        return -1;
    }
    return 0;
}

int CKvMsg::Clean() {
    if (m_fd >= 0) bsp_close(m_fd);
    m_fd = -1;
    m_id = -1;
    return 0;
}

int CKvMsg::Send(kv_msgbuf* frame, int length) {
    int r;
    if (!frame || length <= 0) {
        errno = EINVAL;
        r = -1;
    } else {
        r = (int)bsp_write(m_fd, frame, (size_t)length);
    }
    if (r <= 0) LOG_E("failed to write : %d(%d)\n", length, r);
    return r;
}

int CKvMsg::Receive(kv_msgbuf* frame, int length) {
    int r;
    if (!frame || length <= 0) {
        errno = EINVAL;
        r = -1;
    } else {
        // Zeroed first so that a short read is followed by zeros, not by old bytes.
        memset(frame, 0, (size_t)length);
        r = (int)bsp_read(m_fd, frame, (size_t)length);
    }
    if (r <= 0) {
        // Copied before logging, which could change errno.
        int e = errno;
        LOG_E("failed to read()... szread(%d)... %s(%d)\n", r, strerror(e), e);
    }
    return r;
}

int kv_msg_check_frame(const kv_msgbuf* frame, int bytes, uint32_t allowed_src, uint32_t own_mask) {
    if (!frame || bytes < KV_MSG_HEADER_SIZE || bytes > KV_MSG_MAX_FRAME) {
        LOG_E("kv_msg frame of %d bytes dropped\n", bytes);
        return -1;
    }
    uint32_t src = frame->src;
    // True for exactly one set bit: 4 & 3 is 0, while 6 & 5 leaves 4.
    bool single = src != 0 && (src & (src - 1)) == 0;
    if (frame->length != (uint32_t)(bytes - KV_MSG_HEADER_SIZE) || !single || !(src & allowed_src) ||
        !(frame->dst & own_mask)) {
        LOG_E("kv_msg frame dropped: src 0x%x dst 0x%x length %u, %d bytes read\n", src, frame->dst,
              frame->length, bytes);
        return -1;
    }
    return 0;
}
