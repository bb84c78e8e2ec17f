#include <pthread.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "gtest/gtest.h"
#include "redact.h"
#include "temp_root.h"

TEST(Log, FiveShapes) {
    pthread_setname_np(pthread_self(), "qm:test");
    CLogCapture cap;
    LOG_D("value %d\n", 7);
    LOG_I("started\n");
    LOG_E("failed\n");
    LOG_T("trace\n");
    LOG_DBG("dbg\n");
    LOG_D_RED("alert %d\n", 1);
    std::string t = cap.Text();
    EXPECT_NE(t.find("D__TestBody["), std::string::npos);
    EXPECT_NE(t.find("]: value 7\n"), std::string::npos);
    EXPECT_NE(t.find("Info(qm:test) started\n"), std::string::npos);
    EXPECT_NE(t.find("\33[32mErr (qm:test/log_test.cpp:"), std::string::npos);
    EXPECT_NE(t.find(") failed\n\33[39m"), std::string::npos);
    EXPECT_NE(t.find("\33[36mTrs (qm:test/log_test.cpp/TestBody:"), std::string::npos);
    EXPECT_NE(t.find("\33[36mDbg (TestBody:"), std::string::npos);
    // A red line is wrapped whole, its own newline moved behind the reset.
    EXPECT_NE(t.find("\33[41mD__TestBody["), std::string::npos);
    EXPECT_NE(t.find("]: alert 1\33[0m\n"), std::string::npos);
}

TEST(Log, LongLinesAreCutNotOverrun) {
    CLogCapture cap;
    std::string big(10000, 'x');
    LOG_I("%s\n", big.c_str());
    LOG_D_RED("%s\n", big.c_str());
    std::string t = cap.Text();
    EXPECT_LT(t.size(), 4200u);
    EXPECT_NE(t.find("\33[0m\n"), std::string::npos);
}

TEST(Redact, MasksCredentialValues) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"NET_WIFI_PASSWORD=my secret pass\r\nNEXT=1", "NET_WIFI_PASSWORD=****\r\nNEXT=1"},
        {"net_tramo_admin_password = abc", "net_tramo_admin_password = ****"},
        {"NET_DASKEY=0123456789", "NET_DASKEY=****"},
        {"APPNETWORKKEY: k3y", "APPNETWORKKEY: ****"},
        {"ENC_USERPWD=1234", "ENC_USERPWD=****"},
        {"password \"pppsecret\"\nuser x", "password \"****\"\nuser x"},
        {"url=https://bob:hunter2@fleet.example/api?a=1", "url=https://bob:****@fleet.example/api?a=1"},
        {"https://fleet.example/login?user=a&pass=b&x=1", "https://fleet.example/login?user=a&pass=****&x=1"},
        {"Authorization: Basic dXNlcjpwYXNz\r\n", "Authorization: ****\r\n"},
        // quoted keys, as in a JSON body
        {"{\"password\":\"hunter2\",\"x\":1}", "{\"password\":\"****\",\"x\":1}"},
        {"{'psk': 'abc'}", "{'psk': '****'}"},
        // outside a query string an '&' belongs to the value
        {"NET_WIFI_PASSWORD=ab&cdsecret\nX=1", "NET_WIFI_PASSWORD=****\nX=1"},
        {"PASS check failed", "PASS check failed"},  // a key name alone carries no value
        {"speed=30 user=bob", "speed=30 user=bob"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(dr_redact(c.in), c.out) << c.in;
}

TEST(Redact, LogLinesNeverCarryTheSecret) {
    CLogCapture cap;
    LOG_I("NET_WIFI_PASSWORD=%s\n", "topsecret");
    EXPECT_EQ(cap.Text().find("topsecret"), std::string::npos);
    EXPECT_TRUE(dr_is_secret_key("NET_TRACKING_PASSWORD"));
    EXPECT_FALSE(dr_is_secret_key("NET_SERVER_URL"));
    EXPECT_FALSE(dr_is_secret_key(nullptr));
}

namespace {
long long g_fake_ms = 0;
long long fake_now() {
    return g_fake_ms;
}
}  // namespace

// A failure hit 25 times a second for 150 s logs its first line, one counted line a minute and
// its end, with the line's own text kept.
TEST(Log, RepeatingFailureIsCountedNotRepeated) {
    CLogRepeat::SetClockForTest(fake_now);
    g_fake_ms = 1000;
    CLogRepeat rep;
    CLogCapture cap;
    for (int i = 0; i < 150 * 25; i++) {
        LOG_REPEAT(rep, LOG_E, "/dev/ttyS1 is not opened\n");
        g_fake_ms += 40;
    }
    LOG_REPEAT_END(rep, LOG_I, "/dev/ttyS1 opened\n");
    LOG_REPEAT_END(rep, LOG_I, "/dev/ttyS1 opened\n");  // nothing to end twice
    CLogRepeat::SetClockForTest(nullptr);
    std::string t = cap.Text();
    size_t lines = 0;
    for (char c : t) lines += c == '\n';
    EXPECT_EQ(lines, 4u) << t;
    EXPECT_NE(t.find(") /dev/ttyS1 is not opened\n\33[39m"), std::string::npos) << t;
    EXPECT_NE(t.find("/dev/ttyS1 is not opened (repeated 1,500 times in 60 s)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("/dev/ttyS1 opened (ended after 3,750 times)\n"), std::string::npos) << t;
    // After the end a new failure is logged at once again.
    cap.Clear();
    LOG_REPEAT(rep, LOG_E, "again\n");
    EXPECT_NE(cap.Text().find(") again\n"), std::string::npos);
}

// System log lines land in the board root's /var/log/messages (never the host's system log),
// with the program's name and pid, masked like every line.
TEST(Log, SyslogLinesStayInTheBoardRoot) {
    TempRoot root;
    bsp_openlog("net_test");
    dr_syslog_info("status %d NET_TRAMO_PASS=secret\n", 5);
    bsp_openlog("");
    std::string text = root.read("/var/log/messages");
    EXPECT_NE(text.find("net_test[" + std::to_string(getpid()) + "]: status 5 NET_TRAMO_PASS="), std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

// The file is rotated at about 1 MiB with one older copy, as syslogd does on the board.
TEST(Log, SyslogFileIsRotatedWithOneOlderCopy) {
    TempRoot root;
    root.write("/var/log/messages", std::string((1 << 20) + 10, 'a'));
    root.write("/var/log/messages.0", "oldest\n");
    bsp_syslog("after the turn\n", false);
    EXPECT_EQ(root.read("/var/log/messages").find("after the turn"),
              root.read("/var/log/messages").size() - 15);
    EXPECT_LT(root.read("/var/log/messages").size(), 200u);
    EXPECT_EQ(root.read("/var/log/messages.0").size(), (size_t)(1 << 20) + 10);
}
