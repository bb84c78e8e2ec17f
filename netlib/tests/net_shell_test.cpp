// Running the link programs by argument vector with stand-ins, the port read, the interface
// test, and the modem trace logger on a pseudo-terminal.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "modem_trace.h"
#include "net_shell.h"
#include "temp_root.h"
#include "test_peers.h"

namespace {

TEST(NetShell, CaptureKeepsWhatFitsAndTheExitStatus) {
    TempRoot root;
    root.stand_in("talk", "head -c 200 /dev/zero | tr '\\0' x\nexit 3");
    char out[128];
    EXPECT_EQ(3, exec_capture(out, sizeof out, {"talk"}));
    EXPECT_EQ(std::string(127, 'x'), out);
    EXPECT_EQ(-1, exec_capture(nullptr, 10, {"talk"}));
    EXPECT_EQ(-1, exec_capture(out, 0, {"talk"}));
    // No stand-in: refused, the buffer empty.
    EXPECT_EQ(-1, exec_capture(out, sizeof out, {"ifconfig"}));
    EXPECT_STREQ("", out);
}

TEST(NetShell, CommandTextShorterThan1024Runs) {
    TempRoot root;
    root.stand_in("rec", "echo run >> \"$DR_ROOT/rec.log\"");
    // "rec" + blank + argument: 1023 characters run, 1024 are refused without running.
    EXPECT_EQ(0, exec_system({"rec", std::string(1019, 'a')}));
    EXPECT_EQ("run\n", root.read("/rec.log"));
    CLogCapture logs;
    EXPECT_EQ(-1, exec_system({"rec", std::string(1020, 'a')}));
    EXPECT_EQ(-1, exec_passthrough({"rec", std::string(1020, 'a')}));
    char out[16];
    EXPECT_EQ(-1, exec_capture(out, sizeof out, {"rec", std::string(1020, 'a')}));
    EXPECT_EQ("run\n", root.read("/rec.log"));
    EXPECT_TRUE(logs.Contains("formated string is too long(1024)"));
}

TEST(NetShell, ArgumentsNeverActAsShellSyntax) {
    TempRoot root;
    root.stand_in("rec", "printf '%s|' \"$@\" >> \"$DR_ROOT/rec.log\"");
    EXPECT_EQ(0, exec_system({"rec", "a;touch $DR_ROOT/owned", "`id`", "b c"}));
    EXPECT_EQ("a;touch $DR_ROOT/owned|`id`|b c|", root.read("/rec.log"));
    EXPECT_FALSE(root.exists("/owned"));
}

TEST(NetShell, PassthroughCopiesTheOutputMasked) {
    TempRoot root;
    root.stand_in("pppd", "echo 'Connect: ppp0 <--> /dev/ttyUSB0'\necho 'password=Zq81secret'\nexit 1");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, exec_passthrough({"pppd", "call", "hsdpa1", "/dev/ttyUSB0"}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Connect: ppp0 <--> /dev/ttyUSB0\n"));
    EXPECT_EQ(std::string::npos, out.find("Zq81secret"));
    EXPECT_EQ(-1, exec_passthrough({"wvdial"}));  // no such program: could not be started
}

// A link program that never ends (a dial with no answer, a settle that waits for ever) is
// killed at its time-out and counts as failed, for each way of running it.
TEST(NetShell, HungProgramIsKilledAtItsTimeOut) {
    TempRoot root;
    root.stand_in("pppd", "echo dialing\nexec sleep 300");
    char out[64];
    const time_t t0 = time(nullptr);
    EXPECT_EQ(-1, exec_system({"pppd"}, 300));
    EXPECT_EQ(-1, exec_capture(out, sizeof out, {"pppd"}, 300));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, exec_passthrough({"pppd", "call", "hsdpa1"}, 300));
    testing::internal::GetCapturedStdout();
    // Three time-outs of 0.3 s against a program that sleeps 300 s: the margin is one only a
    // hang, never a busy host, exceeds.
    EXPECT_LE(time(nullptr) - t0, 60);
}

TEST(NetShell, TrimAndPollRead) {
    char a[] = "OK\r\nrest";
    EXPECT_STREQ("OK", trim_line_end(a));
    char b[] = "plain";
    EXPECT_STREQ("plain", trim_line_end(b));
    int p[2];
    ASSERT_EQ(0, pipe(p));
    char buf[8];
    EXPECT_EQ(0, poll_read(p[0], buf, sizeof buf, 20));  // time-out
    ASSERT_EQ(3, ::write(p[1], "abc", 3));
    EXPECT_EQ(3, poll_read(p[0], buf, sizeof buf, 20));
    close(p[1]);
    EXPECT_EQ(0, poll_read(p[0], buf, sizeof buf, 20));  // end of input
    close(p[0]);
}

TEST(NetShell, InterfaceListComesFromTheBoard) {
    TempRoot root;
    EXPECT_EQ(0, is_iface_exist("ppp0"));
    root.mkdirs("/sys/class/net/ppp0");
    root.mkdirs("/sys/class/net/eth0");
    EXPECT_EQ(1, is_iface_exist("ppp0"));
    EXPECT_EQ(0, is_iface_exist("ppp1"));
    EXPECT_EQ(0, is_iface_exist(nullptr));
}

// Polls `cond` at a sane period until it holds; the bound is one only a hang reaches.
template <typename F>
bool wait_until(F cond, int ms = 30000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (cond()) return true;
        poll(nullptr, 0, 20);
    }
    return cond();
}

TEST(ModemTrace, CopiesTheTracePortIntoAFileNamedByTime) {
    TempRoot root;
    root.mkdirs("/mnt/mmc0/log");
    int master = bsp_pty_create("/dev/ttyACM1");
    ASSERT_GE(master, 0);
    time_t before = time(nullptr);
    std::string name;
    {
        C3GLog log("/dev/ttyACM1", "/mnt/mmc0/log", "istp", "", "HE910 12.00.228");
        // The logger makes its file, then opens its port, flushes what waits there and sets the
        // port canonical (the pseudo-terminal was raw): once the master side sees that mode, a
        // block written is the logger's to copy.
        ASSERT_TRUE(wait_until([&] {
            struct termios tio;
            return tcgetattr(master, &tio) == 0 && (tio.c_lflag & ICANON);
        }));
        DIR* d = opendir(root.host("/mnt/mmc0/log").c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') name = e->d_name;
        if (d) closedir(d);
        ASSERT_FALSE(name.empty());
        const std::string trace = "\x02trace block 1\n\x7f\x80 raw bytes\n";
        const std::string path = "/mnt/mmc0/log/" + name;
        ASSERT_EQ((ssize_t)trace.size(), ::write(master, trace.data(), trace.size()));
        std::string text;
        EXPECT_TRUE(wait_until([&] { return (text = root.read(path)).size() >= 15 + trace.size(); })) << text;
        EXPECT_EQ("HE910 12.00.228" + trace, text);
    }
    // An empty prefix: "MODEM_" and the local date and time, extension "istp".
    struct tm tm;
    localtime_r(&before, &tm);
    char year[16];
    snprintf(year, sizeof year, "%04d_", tm.tm_year + 1900);
    EXPECT_EQ(0u, name.find(std::string("MODEM_") + year));
    EXPECT_EQ(std::string("MODEM_2026_12_14_10_00_00.istp").size(), name.size());
    EXPECT_EQ(".istp", name.substr(name.size() - 5));
    close_test_pty("/dev/ttyACM1", master);
}

TEST(ModemTrace, StaysIdleWithoutCardOrPort) {
    TempRoot root;
    CLogCapture logs;
    {
        C3GLog log("/dev/ttyACM1", "/mnt/mmc0/log", "istp", "LE910", "");  // no folder
    }
    EXPECT_TRUE(logs.Contains("file open error"));
    root.mkdirs("/mnt/mmc0/log");
    logs.Clear();
    {
        C3GLog log("/dev/ttyACM1", "/mnt/mmc0/log", "istp", "LE910", "hdr");  // no tty
    }
    EXPECT_TRUE(logs.Contains("/dev/ttyACM1 file open error"));
}

}  // namespace
