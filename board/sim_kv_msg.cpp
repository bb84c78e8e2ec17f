/*
 * Passes framed messages between endpoints, one datagram per frame and destination. A device
 * starts unbound; the set-id request binds its socket to the endpoint's path, and until then Write
 * fails with ENOTCONN. The checks rely on three little-endian header words: the sender's bit at
 * byte 0, the destination mask at byte 4 and the payload length at byte 12. Write checks them
 * before fanning a frame out, and Read checks them again because a datagram can reach the socket
 * without passing through Write.
 */
#include "sim_kv_msg.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "board.h"
#include "bsp_abi.h"
#include "sim_socket.h"

namespace {
std::atomic<int> g_dropped{0};

// Built byte by byte, so neither the buffer's alignment nor the host's byte order matters: 01 02
// 00 00 gives 0x201.
uint32_t word_at(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0 and passes, 6 & 5 is 4 and fails. Zero needs
// its own test.
bool single_bit(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

class CSimKvMsg : public CBspDevice {
public:
    explicit CSimKvMsg(int fd) { m_fd = fd; }

    int Ioctl(unsigned long request, void* arg) override {
        if (request != IOCTL_KV_MSG_SET_ID) {
            errno = ENOTTY;
            return -1;
        }
        intptr_t id = (intptr_t)arg;
        // An endpoint is bound once; a second request fails with EINVAL until Close resets m_id.
        if (id < 0 || id >= KV_MSG_MAX_ENDPOINTS || m_id >= 0) {
            errno = EINVAL;
            return -1;
        }
        char path[64];
        if (sim_socket_bind(m_fd, sim_kv_msg_endpoint_path((int)id, path, sizeof path)) < 0) return -1;
        // Set after the bind succeeded, so a failed request can be retried and Close does not
        // unbind a path this device never got.
        m_id = (int)id;
        return 0;
    }

    ssize_t Write(const void* buf, size_t len) override {
        if (m_id < 0) {
            errno = ENOTCONN;
            return -1;
        }
        if (len > (size_t)KV_MSG_MAX_FRAME) {
            errno = EMSGSIZE;
            return -1;
        }
        const unsigned char* p = static_cast<const unsigned char*>(buf);
        // The length test comes first so that word_at stays inside the buffer. The source word
        // must be this endpoint's own bit, e.g. 8 for endpoint 3.
        if (!p || len < (size_t)KV_MSG_HEADER_SIZE || word_at(p + 12) != len - KV_MSG_HEADER_SIZE ||
            word_at(p) != (1u << m_id) || word_at(p + 4) == 0) {
            errno = EINVAL;
            return -1;
        }
        // A receiver whose queue is full gets a short grace (the send time-out set at open), then
        // the frame is refused with EAGAIN: a stalled peer must never hold up the senders for long.
        uint32_t dst = word_at(p + 4);
        // Endpoints are served in ascending order and the first failure ends the loop, so lower
        // ids may already have the frame when -1 is returned.
        for (int id = 0; id < KV_MSG_MAX_ENDPOINTS; id++) {
            if (!(dst & (1u << id))) continue;
            char path[64];
            if (sim_socket_send_to(m_fd, sim_kv_msg_endpoint_path(id, path, sizeof path), buf, len) < 0)
                return -1;
        }
        return (ssize_t)len;
    }

    ssize_t Read(void* buf, size_t len) override {
        unsigned char frame[KV_MSG_MAX_FRAME];
        // After a dropped frame only what is already queued is taken: a reader woken by poll for
        // a frame that turned out to be junk must not then block until the next good one.
        int flags = 0;
        for (;;) {
            uid_t uid;
            ssize_t r = sim_socket_recv(m_fd, frame, sizeof frame, &uid, nullptr, flags);
            flags = MSG_DONTWAIT;
            if (r < 0) {
                if (errno != EMSGSIZE) return -1;
                drop("oversized frame", r);
                continue;
            }
            if (m_id < 0 || uid != getuid()) {
                drop("frame of a foreign sender", r);
                continue;
            }
            // Testing r first keeps the length subtraction from wrapping and word_at off bytes
            // that were not received.
            if (r < KV_MSG_HEADER_SIZE || word_at(frame + 12) != (uint32_t)r - KV_MSG_HEADER_SIZE ||
                !single_bit(word_at(frame)) || !(word_at(frame + 4) & (1u << m_id))) {
                drop("malformed frame", r);
                continue;
            }
            if ((size_t)r > len) {
                errno = EMSGSIZE;  // the reader's buffer is too small: the frame is lost
                return -1;
            }
            memcpy(buf, frame, (size_t)r);
            return r;
        }
    }

    void Close() override {
        if (m_id >= 0) {
            char path[64];
            sim_socket_unbind(sim_kv_msg_endpoint_path(m_id, path, sizeof path));
        }
        m_id = -1;
    }

private:
    void drop(const char* what, ssize_t len) {
        g_dropped++;
        fprintf(stderr, "kv_msg: endpoint %d dropped a %s (%zd bytes)\n", m_id, what, len);
    }

    int m_id = -1;
};
}  // namespace

const char* sim_kv_msg_endpoint_path(int id, char* buf, int size) {
    snprintf(buf, (size_t)size, "/dev/kv_msg.%d", id);
    return buf;
}

int sim_kv_msg_dropped() {
    return g_dropped.load();
}

void sim_kv_msg_register() {
    bsp_register_device("/dev/kv_msg", [](const char*, int flags) -> std::unique_ptr<CBspDevice> {
        int fd = sim_socket_open(SOCK_DGRAM);
        if (fd < 0) return nullptr;
        // On a non-blocking socket the send time-out below has no effect; a full receiver is
        // refused at once.
        if (flags & O_NONBLOCK) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        struct timeval grace = {0, 300 * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &grace, sizeof grace);
        return std::unique_ptr<CBspDevice>(new CSimKvMsg(fd));
    });
}
