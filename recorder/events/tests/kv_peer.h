// The network program's end of the message device, for tests that check what the recorder sent.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdint.h>

#include <vector>

#include "board.h"
#include "ipc.h"

class KvPeer {
public:
    KvPeer() {
        m_fd = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
        if (m_fd >= 0) bsp_ioctl(m_fd, 0xC0044400UL, reinterpret_cast<void*>(static_cast<intptr_t>(1)));
    }
    ~KvPeer() {
        ipc_exit();
        if (m_fd >= 0) bsp_close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    // The next frame already sent, or an empty one when none waits.
    std::vector<uint8_t> Take() {
        pollfd p{m_fd, POLLIN, 0};
        if (bsp_poll(&p, 1, 0) != 1) return {};
        std::vector<uint8_t> b(4096);
        ssize_t n = bsp_read(m_fd, b.data(), b.size());
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
    static uint32_t u32(const std::vector<uint8_t>& f, size_t at) {
        return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | (uint32_t)f[at + 3] << 24;
    }

private:
    int m_fd = -1;
};
