// The simulated media queue: item transfer through shared memory, the depth, the mapping rules
// and what a missing or restarted receiver does to the sender.
#include "sim_mq.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "board.h"
#include "temp_root.h"

namespace {

int open_end(uint32_t role, uint32_t depth) {
    int fd = bsp_open("/dev/multitarget_queue", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    mtq_stream s;
    memset(&s, 0, sizeof(s));
    strcpy(s.name, "IPC_MEDIA");
    strcpy(s.client, role == MTQ_ROLE_SENDER ? "ZN3300" : "NET_XXX");
    s.role = role;
    s.depth = depth;
    if (bsp_ioctl(fd, MTQ_IOCTL_OPEN_STREAM, &s) != 0) {
        bsp_close(fd);
        return -1;
    }
    return fd;
}

void close_end(int fd) {
    bsp_ioctl(fd, MTQ_IOCTL_CLOSE_STREAM, nullptr);
    bsp_close(fd);
}

// Sends one item the way the recorder does; returns the post result or -1 at the failed step.
int send_item(int fd, uint8_t tag, const std::vector<uint8_t>& data) {
    mtq_item it;
    memset(&it, 0, sizeof(it));
    it.length = data.size();
    if (bsp_ioctl(fd, MTQ_IOCTL_RESERVE, &it) != 0) return -1;
    void* p = bsp_mmap(nullptr, data.size(), PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return -1;
    memcpy(p, data.data(), data.size());
    bsp_munmap(p, data.size());
    it.header[0] = tag;
    it.header[116] = 0x5A;
    return bsp_ioctl(fd, MTQ_IOCTL_POST, &it);
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return bsp_poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

class SimMq : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_tx >= 0) close_end(m_tx);
        if (m_rx >= 0) close_end(m_rx);
    }
    // The receiving end (asking for `depth`), then the sending end.
    void OpenBoth(uint32_t depth) {
        m_rx = open_end(MTQ_ROLE_RECEIVER, depth);
        m_tx = open_end(MTQ_ROLE_SENDER, 0);
        ASSERT_GE(m_rx, 0);
        ASSERT_GE(m_tx, 0);
    }

    TempRoot m_root;
    int m_rx = -1;
    int m_tx = -1;
};

TEST_F(SimMq, ItemArrivesWholeThroughSharedMemory) {
    ASSERT_NO_FATAL_FAILURE(OpenBoth(100));
    const int rx = m_rx, tx = m_tx;
    EXPECT_FALSE(readable(rx));

    std::vector<uint8_t> data(200000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(0, send_item(tx, 0xAA, data));
    ASSERT_TRUE(readable(rx));

    mtq_item got;
    memset(&got, 0xFF, sizeof(got));
    ASSERT_EQ(0, bsp_ioctl(rx, MTQ_IOCTL_GET, &got));
    EXPECT_EQ(data.size(), got.length);
    EXPECT_EQ(0u, got.reserved);
    EXPECT_EQ(0xAA, got.header[0]);
    EXPECT_EQ(0x5A, got.header[116]);
    EXPECT_EQ(0, got.header[117]);

    // The receiver may only read, and no further than the item.
    errno = 0;
    EXPECT_EQ(MAP_FAILED, bsp_mmap(nullptr, data.size(), PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(MAP_FAILED, bsp_mmap(nullptr, data.size() + 1, PROT_READ, MAP_SHARED, rx, 0));
    void* p = bsp_mmap(nullptr, got.length, PROT_READ, MAP_SHARED, rx, 0);
    ASSERT_NE(MAP_FAILED, p);
    EXPECT_EQ(0, memcmp(p, data.data(), data.size()));
    bsp_munmap(p, got.length);
    EXPECT_EQ(0, bsp_ioctl(rx, MTQ_IOCTL_RELEASE, nullptr));

    // Empty again: get fails at once, release has nothing to release, nothing is mapped.
    EXPECT_FALSE(readable(rx));
    errno = 0;
    EXPECT_EQ(-1, bsp_ioctl(rx, MTQ_IOCTL_GET, &got));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(-1, bsp_ioctl(rx, MTQ_IOCTL_RELEASE, nullptr));
    EXPECT_EQ(MAP_FAILED, bsp_mmap(nullptr, 16, PROT_READ, MAP_SHARED, rx, 0));
}

TEST_F(SimMq, DepthLimitsUnreleasedItemsAndReleaseMakesRoom) {
    ASSERT_NO_FATAL_FAILURE(OpenBoth(100));
    const int rx = m_rx, tx = m_tx;
    std::vector<uint8_t> data(60, 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, send_item(tx, static_cast<uint8_t>(i), data)) << i;

    mtq_item it;
    memset(&it, 0, sizeof(it));
    it.length = 60;
    errno = 0;
    EXPECT_EQ(-1, bsp_ioctl(tx, MTQ_IOCTL_RESERVE, &it)) << "the 101st item exceeds the depth";
    EXPECT_EQ(EAGAIN, errno);

    // Taking an item is not enough; releasing it makes room for exactly one more.
    mtq_item got;
    ASSERT_EQ(0, bsp_ioctl(rx, MTQ_IOCTL_GET, &got));
    EXPECT_EQ(0, got.header[0]) << "items arrive in order";
    EXPECT_EQ(-1, send_item(tx, 100, data));
    ASSERT_EQ(0, bsp_ioctl(rx, MTQ_IOCTL_RELEASE, nullptr));
    EXPECT_EQ(0, send_item(tx, 100, data));
    EXPECT_EQ(-1, send_item(tx, 101, data));

    // Draining everything gives back the whole depth; order is kept throughout.
    for (int i = 1; i <= 100; ++i) {
        ASSERT_EQ(0, bsp_ioctl(rx, MTQ_IOCTL_GET, &got)) << i;
        EXPECT_EQ(i, got.header[0]);
        ASSERT_EQ(0, bsp_ioctl(rx, MTQ_IOCTL_RELEASE, nullptr));
    }
    EXPECT_EQ(-1, bsp_ioctl(rx, MTQ_IOCTL_GET, &got));
    EXPECT_EQ(0, send_item(tx, 7, data));
}

TEST_F(SimMq, AbandonedReservationAndImplicitReleaseDoNotLeakDepth) {
    ASSERT_NO_FATAL_FAILURE(OpenBoth(2));
    const int rx = m_rx, tx = m_tx;
    std::vector<uint8_t> data(10, 3);
    mtq_item it;
    memset(&it, 0, sizeof(it));
    it.length = 10;
    // A sender that reserved and gave up (a failed mapping) does not lose a place.
    ASSERT_EQ(0, bsp_ioctl(tx, MTQ_IOCTL_RESERVE, &it));
    ASSERT_EQ(0, send_item(tx, 1, data));
    ASSERT_EQ(0, send_item(tx, 2, data));
    EXPECT_EQ(-1, send_item(tx, 3, data));
    // A receiver that takes the next item without releasing the last one releases it.
    mtq_item got;
    ASSERT_EQ(0, bsp_ioctl(rx, MTQ_IOCTL_GET, &got));
    ASSERT_EQ(0, bsp_ioctl(rx, MTQ_IOCTL_GET, &got));
    EXPECT_EQ(2, got.header[0]);
    EXPECT_EQ(0, send_item(tx, 3, data));
    EXPECT_EQ(-1, send_item(tx, 4, data));
    // Mapping needs a reserved item of at least that size.
    EXPECT_EQ(MAP_FAILED, bsp_mmap(nullptr, 10, PROT_WRITE, MAP_SHARED, tx, 0));
}

TEST_F(SimMq, SenderWithoutReceiverFailsAndRecoversWhenOneStarts) {
    m_tx = open_end(MTQ_ROLE_SENDER, 0);
    ASSERT_GE(m_tx, 0);
    std::vector<uint8_t> data(8, 9);
    EXPECT_EQ(-1, send_item(m_tx, 1, data));

    m_rx = open_end(MTQ_ROLE_RECEIVER, 100);
    ASSERT_GE(m_rx, 0);
    ASSERT_EQ(0, send_item(m_tx, 1, data));
    for (int i = 2; i <= 100; ++i) ASSERT_EQ(0, send_item(m_tx, static_cast<uint8_t>(i), data));
    EXPECT_EQ(-1, send_item(m_tx, 101, data));

    // A restarted receiver starts empty; the sender reconnects on its next reserve.
    close_end(m_rx);
    m_rx = -1;
    EXPECT_EQ(-1, send_item(m_tx, 101, data)) << "nobody receives";
    m_rx = open_end(MTQ_ROLE_RECEIVER, 100);
    ASSERT_GE(m_rx, 0);
    ASSERT_EQ(0, send_item(m_tx, 55, data));
    mtq_item got;
    ASSERT_EQ(0, bsp_ioctl(m_rx, MTQ_IOCTL_GET, &got));
    EXPECT_EQ(55, got.header[0]);
    EXPECT_EQ(0, bsp_ioctl(m_rx, MTQ_IOCTL_RELEASE, nullptr));
}

TEST_F(SimMq, RequestsOutsideTheRoleAreRefused) {
    ASSERT_NO_FATAL_FAILURE(OpenBoth(100));
    const int rx = m_rx, tx = m_tx;
    mtq_item it;
    memset(&it, 0, sizeof(it));
    it.length = 4;
    EXPECT_EQ(-1, bsp_ioctl(rx, MTQ_IOCTL_RESERVE, &it));
    EXPECT_EQ(-1, bsp_ioctl(rx, MTQ_IOCTL_POST, &it));
    EXPECT_EQ(-1, bsp_ioctl(tx, MTQ_IOCTL_GET, &it));
    EXPECT_EQ(-1, bsp_ioctl(tx, MTQ_IOCTL_RELEASE, nullptr));
    EXPECT_EQ(-1, bsp_ioctl(tx, MTQ_IOCTL_POST, &it)) << "post without a reserve";
    it.length = 0;
    EXPECT_EQ(-1, bsp_ioctl(tx, MTQ_IOCTL_RESERVE, &it)) << "an empty item";

    int fd = bsp_open("/dev/multitarget_queue", O_RDWR);
    ASSERT_GE(fd, 0);
    mtq_stream s;
    memset(&s, 0, sizeof(s));
    strcpy(s.name, "../escape");
    s.role = MTQ_ROLE_RECEIVER;
    EXPECT_EQ(-1, bsp_ioctl(fd, MTQ_IOCTL_OPEN_STREAM, &s)) << "stream names stay inside /dev";
    strcpy(s.name, "IPC_MEDIA");
    s.role = 3;
    EXPECT_EQ(-1, bsp_ioctl(fd, MTQ_IOCTL_OPEN_STREAM, &s));
    EXPECT_EQ(-1, bsp_ioctl(fd, MTQ_IOCTL_RESERVE, &it)) << "no stream open";
    bsp_close(fd);
}

}  // namespace
