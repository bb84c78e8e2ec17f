/*
 * Drives the simulated /dev/kv_msg device through the bsp_* calls a board program would use, and
 * checks how frames travel between endpoints. An endpoint must be opened and then given an id
 * before it can send, and binding creates a socket file under the temporary root that peers are
 * reached through. Frames are checked on write, and again on read for datagrams put straight on
 * that socket. The tests build frames with one helper and bind with another, then compare return
 * values, errno and queue state. Both ends live in one process, so the order of writes and reads
 * decides what is queued.
 */
#include "sim_kv_msg.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"
#include "bsp_abi.h"
#include "sim_socket.h"
#include "temp_root.h"

namespace {
// Builds a 16-byte header of four host-order words (source mask, destination mask, zero, payload
// length) followed by the payload. The masks hold one bit per endpoint id, so id 0 is 1 and id 2
// is 4. UINT32_MAX as length_field means the true length; any other value is written as given, so
// frame(1, 2, 8, 9) carries 8 bytes but claims 9.
std::vector<unsigned char> frame(uint32_t src, uint32_t dst, size_t payload,
                                 uint32_t length_field = UINT32_MAX) {
    std::vector<unsigned char> f(16 + payload);
    uint32_t words[4] = {src, dst, 0, length_field == UINT32_MAX ? (uint32_t)payload : length_field};
    memcpy(f.data(), words, sizeof words);
    // The pattern depends on the position and on the length, so shifted or mixed-up frames fail a
    // memcmp. With a payload of 1000 the first byte is 1000 mod 256 = 232.
    for (size_t i = 0; i < payload; i++) f[16 + i] = (unsigned char)(i * 7 + payload);
    return f;
}

// A timeout of 0 asks only about what is queued now. A poll error also gives false, just like an
// empty queue.
bool readable(int fd, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    return bsp_poll(&p, 1, timeout_ms) == 1;
}

// Opens a blocking endpoint and binds it to id. On failure nothing stays open and -1 comes back;
// on success the caller closes the descriptor.
int endpoint(int id) {
    int fd = bsp_open("/dev/kv_msg", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    if (bsp_ioctl(fd, IOCTL_KV_MSG_SET_ID, (void*)(intptr_t)id) < 0) {
        bsp_close(fd);
        return -1;
    }
    return fd;
}

// gtest builds a new fixture object for each test, so every test has its own root for the socket
// files.
class SimKvMsgTest : public ::testing::Test {
protected:
    TempRoot root;
};

TEST_F(SimKvMsgTest, FramesGoToEveryEndpointOfTheDestinationMask) {
    int a = endpoint(0), b = endpoint(1), c = endpoint(2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(root.exists("/dev/kv_msg.0"));
    for (size_t payload : {size_t(0), size_t(1000), size_t(KV_MSG_MAX_PAYLOAD)}) {
        SCOPED_TRACE(payload);
        // Destination 2 | 4 = 6 addresses ids 1 and 2, the descriptors b and c.
        auto f = frame(1, 2 | 4, payload);
        ASSERT_EQ(bsp_write(a, f.data(), f.size()), (ssize_t)f.size());
        for (int fd : {b, c}) {
            std::vector<unsigned char> in(KV_MSG_MAX_FRAME, 0xEE);
            ASSERT_TRUE(readable(fd, 5000));
            ASSERT_EQ(bsp_read(fd, in.data(), in.size()), (ssize_t)f.size());
            EXPECT_EQ(memcmp(in.data(), f.data(), f.size()), 0);
        }
        // The sender's own bit is not in the mask, so it gets no copy.
        EXPECT_FALSE(readable(a, 0));
    }
    bsp_close(a);
    bsp_close(b);
    bsp_close(c);
    EXPECT_FALSE(root.exists("/dev/kv_msg.0"));
}

TEST_F(SimKvMsgTest, BadFramesAreRefusedOnWriteAndNothingArrives) {
    int a = endpoint(0), b = endpoint(1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int unbound = bsp_open("/dev/kv_msg", O_RDWR);
    ASSERT_GE(unbound, 0);
    // Each row gives a descriptor, the bytes to write and the errno expected. Where a row uses
    // endpoint a, its id is 0, so the only valid source is 1; destination 8 means id 3, which
    // nobody has bound.
    const struct {
        const char* what;
        int fd;
        std::vector<unsigned char> bytes;
        int error;
    } cases[] = {
        {"unbound sender", unbound, frame(1, 2, 8), ENOTCONN},
        {"shorter than the header", a, std::vector<unsigned char>(15, 0), EINVAL},
        {"over 4096 bytes", a, frame(1, 2, KV_MSG_MAX_PAYLOAD + 1), EMSGSIZE},
        {"length field too long", a, frame(1, 2, 8, 9), EINVAL},
        {"length field too short", a, frame(1, 2, 8, 7), EINVAL},
        {"source of another endpoint", a, frame(2, 2, 8), EINVAL},
        {"no destination", a, frame(1, 0, 8), EINVAL},
        {"destination not bound", a, frame(1, 8, 8), ECONNREFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that a value left by the row before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(bsp_write(c.fd, c.bytes.data(), c.bytes.size()), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_FALSE(readable(b, 0));
    }
    bsp_close(unbound);
    bsp_close(a);
    bsp_close(b);
}

TEST_F(SimKvMsgTest, BindRules) {
    int fd = bsp_open("/dev/kv_msg", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bsp_ioctl(fd, IOCTL_KV_MSG_SET_ID, (void*)(intptr_t)-1), -1);
    EXPECT_EQ(bsp_ioctl(fd, IOCTL_KV_MSG_SET_ID, (void*)(intptr_t)KV_MSG_MAX_ENDPOINTS), -1);
    EXPECT_EQ(bsp_ioctl(fd, 0x1234, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    ASSERT_EQ(bsp_ioctl(fd, IOCTL_KV_MSG_SET_ID, (void*)(intptr_t)0), 0);
    EXPECT_EQ(bsp_ioctl(fd, IOCTL_KV_MSG_SET_ID, (void*)(intptr_t)1), -1);  // bound once

    // A live endpoint keeps its id.
    int other = bsp_open("/dev/kv_msg", O_RDWR);
    EXPECT_EQ(bsp_ioctl(other, IOCTL_KV_MSG_SET_ID, (void*)(intptr_t)0), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    bsp_close(fd);
    // The refused bind left this descriptor unbound, so it can try again once the id is free.
    EXPECT_EQ(bsp_ioctl(other, IOCTL_KV_MSG_SET_ID, (void*)(intptr_t)0), 0);
    bsp_close(other);

    // A socket file left by an ended process is taken over.
    int stale = sim_socket_open(SOCK_DGRAM);
    ASSERT_EQ(sim_socket_bind(stale, "/dev/kv_msg.3"), 0);
    // A plain close on the raw socket leaves its file in place, unlike bsp_close on an endpoint,
    // which removes it.
    close(stale);
    ASSERT_TRUE(root.exists("/dev/kv_msg.3"));
    int fresh = endpoint(3);
    EXPECT_GE(fresh, 0);
    bsp_close(fresh);
}

// A raw socket skips the checks made on write, so the read side has to filter. One bsp_read
// discards the five junk datagrams queued ahead and returns the sixth, which is good.
TEST_F(SimKvMsgTest, ReceiverDropsFramesThatDidNotComeThroughTheDevice) {
    int b = endpoint(1);
    ASSERT_GE(b, 0);
    // The counter is not tied to one endpoint and may already hold earlier drops, so only the
    // difference is compared.
    int before = sim_kv_msg_dropped();
    int raw = sim_socket_open(SOCK_DGRAM);
    ASSERT_GE(raw, 0);
    std::vector<std::vector<unsigned char>> junk = {
        frame(2, 1, 10, 11),               // length field disagrees
        std::vector<unsigned char>(7, 0),  // no header
        frame(2, 4, 10),                   // not addressed to endpoint 1
        frame(3, 2, 10),                   // two source bits
        frame(1, 2, 5000),                 // beyond the frame limit
    };
    for (auto& j : junk)
        ASSERT_EQ(sim_socket_send_to(raw, "/dev/kv_msg.1", j.data(), j.size()), (ssize_t)j.size());
    auto good = frame(1, 2, 20);
    ASSERT_EQ(sim_socket_send_to(raw, "/dev/kv_msg.1", good.data(), good.size()), (ssize_t)good.size());
    close(raw);

    std::vector<unsigned char> in(KV_MSG_MAX_FRAME, 0xEE);
    ASSERT_EQ(bsp_read(b, in.data(), in.size()), (ssize_t)good.size());
    EXPECT_EQ(memcmp(in.data(), good.data(), good.size()), 0);
    // The good frame is 16 + 20 = 36 bytes, so index 36 is the first byte past it; the longer junk
    // before it must not have changed the fill value.
    EXPECT_EQ(in[good.size()], 0xEE) << "nothing of a dropped frame is left in the reader's buffer";
    EXPECT_EQ(sim_kv_msg_dropped() - before, (int)junk.size());
    bsp_close(b);
}

// The supervision loop polls the endpoint and then reads: a junk datagram that woke it must
// cost one failed read, never a read that blocks until some later good frame.
TEST_F(SimKvMsgTest, AReaderWokenByJunkAloneDoesNotBlock) {
    int a = endpoint(0), b = endpoint(1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int raw = sim_socket_open(SOCK_DGRAM);
    ASSERT_GE(raw, 0);
    auto junk = frame(2, 1, 10, 11);
    ASSERT_EQ(sim_socket_send_to(raw, "/dev/kv_msg.1", junk.data(), junk.size()), (ssize_t)junk.size());
    close(raw);
    ASSERT_TRUE(readable(b, 5000));

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ssize_t got = 0;
    int err = 0;
    // The read runs in its own thread so that one that blocks shows up as a failed check instead
    // of hanging the test. errno is per thread, so it is copied here before the lock is taken.
    std::thread reader([&] {
        unsigned char in[KV_MSG_MAX_FRAME];
        ssize_t r = bsp_read(b, in, sizeof in);
        int e = errno;
        std::lock_guard<std::mutex> hold(m);
        got = r;
        err = e;
        done = true;
        cv.notify_one();
    });
    bool returned;
    {
        std::unique_lock<std::mutex> hold(m);
        // The predicate covers a reader that finished before this wait began, as well as spurious
        // wakeups.
        returned = cv.wait_for(hold, std::chrono::seconds(20), [&] { return done; });
    }
    auto good = frame(1, 2, 4);
    if (!returned) {
        ASSERT_EQ(bsp_write(a, good.data(), good.size()), (ssize_t)good.size());  // set it free
    }
    // After the join the results can be read without the mutex.
    reader.join();
    EXPECT_TRUE(returned) << "the read blocked after dropping the junk";
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EAGAIN);

    // The endpoint goes on as before: a good frame is read whole, blocking as usual.
    ASSERT_EQ(bsp_write(a, good.data(), good.size()), (ssize_t)good.size());
    unsigned char in[KV_MSG_MAX_FRAME];
    EXPECT_EQ(bsp_read(b, in, sizeof in), (ssize_t)good.size());
    bsp_close(a);
    bsp_close(b);
}

// The 116-byte frame does not fit in 64 bytes: the read fails and uses the frame up, so the next
// read returns the 20-byte one.
TEST_F(SimKvMsgTest, ReaderBufferTooSmallLosesTheFrameNotTheEndpoint) {
    int a = endpoint(0), b = endpoint(1);
    auto big = frame(1, 2, 100), next = frame(1, 2, 4);
    ASSERT_EQ(bsp_write(a, big.data(), big.size()), (ssize_t)big.size());
    ASSERT_EQ(bsp_write(a, next.data(), next.size()), (ssize_t)next.size());
    unsigned char small[64];
    EXPECT_EQ(bsp_read(b, small, sizeof small), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(bsp_read(b, small, sizeof small), (ssize_t)next.size());
    bsp_close(a);
    bsp_close(b);
}

// A receiver that does not read must not stall its senders: once its queue is full, a write
// fails after a short grace instead of blocking for ever; the frames already queued arrive
// whole and in order, and the refused one never.
TEST_F(SimKvMsgTest, AFullReceiverRefusesAfterAShortGrace) {
    int a = endpoint(0), b = endpoint(1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    uint32_t queued = 0;
    // The counter is both the number of accepted writes and the sequence number in the payload. It
    // is not raised for the refused write, so the accepted frames are numbered 0 to queued - 1.
    for (;; queued++) {
        ASSERT_LT(queued, 10000u) << "the receiver's queue never filled";
        auto f = frame(1, 2, 4, 4);
        memcpy(f.data() + 16, &queued, 4);
        errno = 0;
        if (bsp_write(a, f.data(), f.size()) < 0) break;
    }
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_GT(queued, 0u);
    for (uint32_t i = 0; i < queued; i++) {
        unsigned char in[KV_MSG_MAX_FRAME];
        ASSERT_EQ(bsp_read(b, in, sizeof in), 20);
        uint32_t seq;
        memcpy(&seq, in + 16, 4);
        ASSERT_EQ(seq, i);
    }
    // Nothing is left after the accepted frames, which shows that the refused one was not
    // delivered late.
    EXPECT_FALSE(readable(b, 0));
    auto f = frame(1, 2, 4);
    EXPECT_EQ(bsp_write(a, f.data(), f.size()), (ssize_t)f.size());  // room again
    bsp_close(a);
    bsp_close(b);
}

// The flag given at open still holds after the bind, so a read with nothing queued returns at
// once.
TEST_F(SimKvMsgTest, NonBlockingOpenReportsAnEmptyQueue) {
    int fd = bsp_open("/dev/kv_msg", O_RDWR | O_NONBLOCK);
    ASSERT_EQ(bsp_ioctl(fd, IOCTL_KV_MSG_SET_ID, (void*)(intptr_t)0), 0);
    unsigned char buf[KV_MSG_MAX_FRAME];
    EXPECT_EQ(bsp_read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    bsp_close(fd);
}
}  // namespace
