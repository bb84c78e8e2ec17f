// The serial port on a pseudo-terminal of the board layer: raw settings, reads with the short
// time-out, writes, and the earlier settings put back at close.
#include "serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "board.h"
#include "dr_log.h"
#include "temp_root.h"
#include "test_peers.h"
#include "test_text.h"

namespace {
long long g_serial_ms = 0;
long long serial_fake_now() { return g_serial_ms; }

// A port that never opened and is read 25 times a second logs its first failure and then one
// counted line a minute, per port: the GPS port's failures never hide the micro-controller's.
TEST(Serial, PortThatIsNotOpenDoesNotFloodTheLog) {
    TempRoot root;
    CLogRepeat::SetClockForTest(serial_fake_now);
    g_serial_ms = 1000;
    CSerial gps(1, 1, 3, 0, 0);
    CSerial micom(0, 4, 3, 0, 0);
    CLogCapture log;
    uint8_t b[4];
    for (int i = 0; i <= 60 * 25; ++i) {
        EXPECT_EQ(-1, gps.Read(b, sizeof b));
        if (i == 100) {
            EXPECT_EQ(-1, micom.Read(b, sizeof b));
        }
        g_serial_ms += 40;
    }
    CLogRepeat::SetClockForTest(nullptr);
    EXPECT_EQ(2, count_of(log.Text(), "/dev/ttyS1 is not opened")) << "the first, then one a minute";
    EXPECT_TRUE(log.Contains("repeated 1,500 times in 60 s"));
    EXPECT_EQ(1, count_of(log.Text(), "/dev/ttyS0 is not opened"));
}

TEST(Serial, PathAndSettingCodes) {
    TempRoot root;
    CLogCapture log;
    CSerial bad(5, 2, 3, 0, 0);  // no such port number: "/dev/ttyS" without a digit
    EXPECT_EQ(-1, bad.GetFd());
    EXPECT_TRUE(log.Contains("failed to fopen(/dev/ttyS)"));
    EXPECT_EQ(-1, bad.Close());
    EXPECT_TRUE(log.Contains("/dev/ttyS is not opened"));
    uint8_t b[4];
    EXPECT_EQ(-1, bad.Read(b, 4));
    EXPECT_EQ(-1, bad.Write(b, 4));

    CSerial s(5, 9, 3, 0, 0);  // baud index 9 leaves the speed code 0
    EXPECT_EQ(static_cast<tcflag_t>(CS8), s.ControlFlags());
    s.Init(2, 0, 1, 2);
    EXPECT_EQ(static_cast<tcflag_t>(B19200 | CS5 | CSTOPB | PARENB | PARODD), s.ControlFlags());
    s.Init(4, 1, 0, 1);
    EXPECT_EQ(static_cast<tcflag_t>(B115200 | CS6 | PARENB), s.ControlFlags());
}

// Another opener of the device (here: a probe) sets the line back to blocking reads (VMIN 1,
// VTIME 0): a read on silence still comes back after about 0.2 s instead of waiting for ever.
TEST(Serial, ReadOnSilenceReturnsWhateverTheLinesSettings) {
    TempRoot root;
    int master = bsp_pty_create("/dev/ttyS1");
    ASSERT_GE(master, 0);
    CSerial s(1, 2, 3, 0, 0);
    ASSERT_GE(s.GetFd(), 0);
    int probe = bsp_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    struct termios t;
    ASSERT_EQ(0, tcgetattr(probe, &t));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(0, tcsetattr(probe, TCSANOW, &t));
    // A byte arrives after 30 s if the read still waits (it then returns the byte, not 0), so
    // the test ends either way; a read that came back wakes the writer at once.
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    std::thread late([&] {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return returned; })) {
            ssize_t w = write(master, "z", 1);
            (void)w;
        }
    });
    uint8_t buf[4];
    EXPECT_EQ(0, s.Read(buf, 4));
    {
        std::lock_guard<std::mutex> l(m);
        returned = true;
    }
    cv.notify_all();
    late.join();
    s.Close();
    close(probe);
    close_test_pty("/dev/ttyS1", master);
}

TEST(Serial, RawReadsWritesAndSettingsRestored) {
    TempRoot root;
    int master = bsp_pty_create("/dev/ttyS1");
    ASSERT_GE(master, 0);
    // Settings the port has before it is opened: a canonical line at 9600.
    int probe = bsp_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    struct termios before;
    ASSERT_EQ(0, tcgetattr(probe, &before));
    before.c_lflag |= ICANON | ECHO;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(0, tcsetattr(probe, TCSANOW, &before));

    {
        CSerial s(1, 2, 3, 0, 0);
        ASSERT_GE(s.GetFd(), 0);
        struct termios now;
        ASSERT_EQ(0, tcgetattr(probe, &now));
        EXPECT_EQ(0u, now.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_EQ(B19200, cfgetispeed(&now));
        EXPECT_EQ(2, now.c_cc[VTIME]);
        EXPECT_EQ(0, now.c_cc[VMIN]);

        uint8_t buf[10];
        EXPECT_EQ(0, s.Read(buf, 10));  // silence: back after the 0.2 s time-out
        ASSERT_EQ(3, write(master, "\x5d\x00\xaa", 3));
        struct pollfd in = {s.GetFd(), POLLIN, 0};
        ASSERT_EQ(1, poll(&in, 1, 30000));  // the pseudo-terminal passes them on in its own time
        EXPECT_EQ(3, s.Read(buf, 10));      // three waiting, ten asked: three at once
        EXPECT_EQ(0x5D, buf[0]);
        EXPECT_EQ(4, s.Write(reinterpret_cast<const uint8_t*>("ping"), 4));
        char got[8] = {};
        EXPECT_EQ(4, read(master, got, sizeof got));
        EXPECT_STREQ("ping", got);
        // input received and not read is thrown away by Flush
        ASSERT_EQ(2, write(master, "xy", 2));
        struct pollfd pfd = {s.GetFd(), POLLIN, 0};
        ASSERT_EQ(1, poll(&pfd, 1, 30000));  // the line has them
        s.Flush();
        EXPECT_EQ(0, s.Read(buf, 10));
        EXPECT_EQ(0, s.Close());
        CLogCapture log;
        EXPECT_EQ(-1, s.Close());
        EXPECT_TRUE(log.Contains("/dev/ttyS1 is not opened"));
    }
    struct termios after;
    ASSERT_EQ(0, tcgetattr(probe, &after));
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(B9600, cfgetispeed(&after));
    close(probe);

    // A line whose far end is gone: the write fails and says why.
    CSerial s(1, 2, 3, 0, 0);
    close_test_pty("/dev/ttyS1", master);
    CLogCapture log;
    EXPECT_EQ(-1, s.Write(reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_TRUE(log.Contains("failed to write()..."));
}
}  // namespace
