// Switching the 3G module off: the AT ports as pseudo-terminals answered by the test, the ppp
// link's end through the stand-in killall, and the retry rule of the forced unmount.
#include "net_3g.h"

#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "model.h"
#include "temp_root.h"
#include "test_peers.h"

namespace {

// The module behind one AT port: collects what arrives and answers each command line with
// `replies` lines.
class ModemPort {
public:
    ModemPort(const char* port, int replies) : m_port(port), m_replies(replies) {
        m_fd = bsp_pty_create(port);
        if (m_fd >= 0) m_thread = std::thread([this] { Serve(); });
    }
    ~ModemPort() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        close_test_pty(m_port.c_str(), m_fd);
    }
    bool Open() const { return m_fd >= 0; }
    // Everything the port received (read after the call under test returned); waits (with a
    // bound only a hang reaches) until at least `expected`'s length came in, as the port passes
    // the bytes on in its own time.
    std::string Received(const std::string& expected = "") {
        for (int i = 0; i < 3000 && m_size.load() < expected.size(); i++) usleep(10000);
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_received;
    }

private:
    void Serve() {
        while (!m_stop) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[256];
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0) continue;
            m_received.append(buf, (size_t)n);
            m_size = m_received.size();
            if (memchr(buf, '\r', (size_t)n) && m_replies > 0) {
                // All in one write: a busy host must not open a pause between the lines that
                // the reader takes for the module's silence.
                std::string lines;
                for (int i = 0; i < m_replies; i++) lines += "OK\r\n";
                if (write(m_fd, lines.data(), lines.size()) < 0) continue;
            }
        }
    }

    std::string m_port;
    int m_fd = -1;
    int m_replies;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::string m_received;
    std::atomic<size_t> m_size{0};
};

int Occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

class Shutdown3G : public ::testing::Test {
protected:
    void SetUp() override {
        gbl = &m_global;
        model_ctx_set_type(MODEL_KL6100);  // a model with a 3G detach
        m_root.mkdirs("/dev");
        m_root.mkdirs("/sys/class/net");
        m_root.stand_in("killall", "echo \"$@\" >> \"$DR_ROOT/killall.log\"");
    }
    void TearDown() override {
        model_init();
        gbl = nullptr;
    }
    GlobalData m_global;
    TempRoot m_root;
};

TEST_F(Shutdown3G, PortsCommandsAndReplies) {
    struct Case {
        const char* what;
        bool fast;
        int acm0, acm3;  // replies per command; -1: the port is not there
        int result;
        const char* to_acm0;
        const char* to_acm3;
        const char* log;
    };
    const Case cases[] = {
        {"first port answers", false, 1, 1, 1, "AT#SHDN\r", "", "[AT#SHDN] device /dev/ttyACM0 detected"},
        {"fast shutdown on the second port alone", true, -1, 0, 1, "", "AT#FASTSHDN\r", "command : at_fastshdn"},
        {"first port keeps talking", false, 12, 2, 1, "AT#SHDN\r", "AT#SHDN\r", "device /dev/ttyACM3 detected"},
        {"both keep talking", true, 10, 10, 0, "AT#FASTSHDN\r", "AT#FASTSHDN\r", "[AT#FASTSHDN] device closed"},
        {"no port", false, -1, -1, 0, "", "", "[AT#SHDN] device closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GetGlobalRegister()->fast_shutdown_support = c.fast ? 1 : 0;
        bsp_unlink("/dev/ttyACM0");
        bsp_unlink("/dev/ttyACM3");
        std::unique_ptr<ModemPort> acm0, acm3;
        if (c.acm0 >= 0) acm0.reset(new ModemPort("/dev/ttyACM0", c.acm0));
        if (c.acm3 >= 0) acm3.reset(new ModemPort("/dev/ttyACM3", c.acm3));
        CLogCapture log;
        EXPECT_EQ(terminate_3g_shutdown(), c.result);
        EXPECT_EQ(acm0 ? acm0->Received(c.to_acm0) : "", c.to_acm0);
        EXPECT_EQ(acm3 ? acm3->Received(c.to_acm3) : "", c.to_acm3);
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
        EXPECT_TRUE(log.Contains("command : skip killall pppd")) << log.Text();
    }
    EXPECT_FALSE(m_root.exists("/killall.log"));
}

TEST_F(Shutdown3G, PppLinkIsEndedFirst) {
    m_root.mkdirs("/sys/class/net/ppp0");
    CLogCapture log;
    EXPECT_EQ(terminate_3g_shutdown(), 0);
    EXPECT_EQ(m_root.read("/killall.log"), "pppd\n");
    EXPECT_TRUE(log.Contains("command : killall pppd")) << log.Text();
}

// A killall that never returns does not hold the shutdown: it is killed on its time-out.
TEST_F(Shutdown3G, KillallThatHangsIsBounded) {
    m_root.mkdirs("/sys/class/net/ppp0");
    // Hangs far longer than the time-out plus a margin only a hang, never a busy host, exceeds.
    m_root.stand_in("killall", "exec sleep 300");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(terminate_3g_shutdown(), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 60.0);
}

TEST_F(Shutdown3G, ModelsWithoutDetachTouchNothing) {
    model_ctx_set_type(MODEL_ZN3300);
    m_root.mkdirs("/sys/class/net/ppp0");
    ModemPort acm0("/dev/ttyACM0", 1);
    ASSERT_TRUE(acm0.Open());
    EXPECT_EQ(terminate_3g_shutdown(), 0);
    EXPECT_EQ(acm0.Received(), "");
    EXPECT_FALSE(m_root.exists("/killall.log"));
}

TEST_F(Shutdown3G, ForcedUnmountRetriesEveryThreeSecondsUntilNoPortIsLeft) {
    C3GShutdown button;
    int attempts = 0;
    {
        ModemPort acm0("/dev/ttyACM0", 1);
        // Called every 200 ms for 6 s: attempts at 0, 3 and 6 s.
        for (int tick = 0; tick <= 30; tick++) EXPECT_EQ(button.Step(1000 + tick / 5), 0) << tick;
        const std::string got = acm0.Received("AT#SHDN\rAT#SHDN\rAT#SHDN\r");
        for (size_t at = got.find("AT#SHDN\r"); at != std::string::npos; at = got.find("AT#SHDN\r", at + 1))
            attempts++;
    }
    EXPECT_EQ(attempts, 3);
    bsp_unlink("/dev/ttyACM0");  // the module is gone
    EXPECT_EQ(button.Step(1007), 0);  // not yet 3 s since the last attempt
    EXPECT_EQ(button.Step(1009), 1);
    EXPECT_EQ(button.Step(1009), 1);
}

// A module that takes every command and neither answers it nor goes away: the wait ends after its
// few tries, or once about 10 s passed since the first when the steps come sparsely, with one log
// line either way.
TEST_F(Shutdown3G, ForcedUnmountWaitForAModuleThatNeverGoesIsBounded) {
    struct Case {
        const char* what;
        int step_sec;  // seconds between steps
        long done_by;  // seconds after the first step by which the wait is over
        int tries;
    };
    const Case cases[] = {
        {"steps every second", 1, 9, C3GShutdown::kMaxTries},
        {"steps every 6 s", 6, 12, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModemPort acm0("/dev/ttyACM0", 0);
        ASSERT_TRUE(acm0.Open());
        C3GShutdown button;
        CLogCapture log;
        long t = 1000;
        for (; t < 1000 + c.done_by; t += c.step_sec) EXPECT_EQ(button.Step(t), 0) << t;
        EXPECT_EQ(button.Step(t), 1);
        EXPECT_EQ(button.Step(t + 30), 1);
        EXPECT_EQ(Occurrences(log.Text(), "going on without it"), 1) << log.Text();
        std::string expected;
        for (int i = 0; i < c.tries; i++) expected += "AT#SHDN\r";
        EXPECT_EQ(acm0.Received(expected), expected);
    }
}

}  // namespace
