#include "at_port.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "board.h"
#include "temp_root.h"
#include "test_peers.h"

namespace {

long long at_port_test_ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
}

// A write larger than the port holds goes out whole and in order while the module reads slowly:
// the writer waits for room instead of giving up when the port is full for a moment.
TEST(AtPort, WholeWriteThroughAPortThatMakesRoomSlowly) {
    TempRoot root;
    const int master = bsp_pty_create("/dev/ttyUSB2");
    ASSERT_GE(master, 0);
    const int fd = at_port_open("/dev/ttyUSB2");
    ASSERT_GE(fd, 0);
    std::string sent;
    for (int i = 0; sent.size() < 64 * 1024; i++) sent += "AT+LINE" + std::to_string(i) + "\r";
    std::atomic<bool> stop{false};
    std::atomic<size_t> have{0};  // what the module has read (the test reads `got` after the join)
    std::string got;
    std::thread module([&] {
        char buf[512];
        while (!stop && got.size() < sent.size()) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
            have = got.size();
            usleep(1000);
        }
    });
    // Bound far past what the reader needs: only a writer that gives up on a full port fails.
    EXPECT_EQ(0, at_port_write(fd, sent.data(), sent.size(), 30000));
    // The module reads what is still in the port at its own pace (a busy host may hold it for
    // seconds): waited for, up to a bound only a hang reaches.
    const auto t0 = std::chrono::steady_clock::now();
    while (have < sent.size() && at_port_test_ms_since(t0) < 60000) usleep(20 * 1000);
    stop = true;
    module.join();
    // No output processing on the line: the module gets the bytes as written.
    EXPECT_EQ(sent.size(), got.size());
    EXPECT_TRUE(got == sent);
    at_port_close(fd);
    close_test_pty("/dev/ttyUSB2", master);
}

// A port whose other side went away fails the write at once instead of waiting out the bound;
// a port that is not there fails the open.
TEST(AtPort, GonePortFailsAtOnce) {
    TempRoot root;
    EXPECT_EQ(-1, at_port_open("/dev/ttyUSB2"));
    const int master = bsp_pty_create("/dev/ttyUSB2");
    ASSERT_GE(master, 0);
    const int fd = at_port_open("/dev/ttyUSB2");
    ASSERT_GE(fd, 0);
    close_test_pty("/dev/ttyUSB2", master);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, at_port_write(fd, "AT\r", 3, 20000));
    EXPECT_LT(at_port_test_ms_since(t0), 10000);
    at_port_close(fd);
}

}  // namespace
