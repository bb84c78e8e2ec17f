// The AT exchange and the modem operations against the modem peer (sim/modem_peer.py) on a
// pseudo-terminal, the answer parsers, and the controller's route handling with stand-ins.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "at_modem.h"
#include "board.h"
#include "dr_log.h"
#include "full_port.h"
#include "fuzz_corpus.h"
#include "led.h"
#include "modem_peer_fixture.h"
#include "modem_trace.h"
#include "sim_led.h"
#include "temp_root.h"
#include "test_waits.h"

int at_reply_fuzz_one(const uint8_t* data, size_t size);

namespace {

// Reaches the controller's state the way the link manager sees it through its results.
struct Modem : CModemCtrl {
    Modem(const char* port, int vid, int pid)
        : CModemCtrl(port, "/dev/ttyUSB0", "internet", "*99#", "", "", "", 0, vid, pid, 1) {
        // Replies that come are waited for as long as only a hang would take; the pauses of a
        // module restart become a tenth. A test that waits a time-out out on purpose (nothing
        // will come) shortens it itself.
        SetTimeScale(1000);
        SetPauseScale(10);
    }
    using CModemCtrl::mHe910Build;
    using CModemCtrl::mLe910Cid;
    using CModemCtrl::mQuiet;
    using CModemCtrl::DrainLines;
    using CModemCtrl::mSupportFASTSHDN;
};

class AtModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("LOG_3G");
        unsetenv("VENDOR");
    }
    TempRoot root;
};

TEST_F(AtModemTest, ExchangeTakesTheFirstNonEmptyLineAfterTheEcho) {
    ModemPeer peer(root, "huawei");
    ASSERT_TRUE(peer.Ready());
    Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
    ASSERT_GE(m.OpenStatusPort(), 0);
    char answer[257];
    // "OK" with its CR LF.
    EXPECT_EQ(4, m.ExecuteAtCmd("AT", answer, 30000));
    EXPECT_STREQ("OK\r\n", answer);
    // Echo, an empty line, the IMEI line; the empty line and the final OK after it are not the answer.
    EXPECT_EQ(17, m.ExecuteAtCmd("AT+CGSN", answer, 30000));
    EXPECT_STREQ("861234567890123\r\n", answer);
    // The lines after the answer were drained: the next exchange sees only its own reply.
    ASSERT_TRUE(peer.Do("reply AT+CSQ +CSQ: 17,99|+EXTRA: 1|+EXTRA: 2"));
    EXPECT_GT(m.ExecuteAtCmd("AT+CSQ", answer, 30000), 0);
    EXPECT_STREQ("+CSQ: 17,99\r\n", answer);
    EXPECT_EQ(4, m.ExecuteAtCmd("AT", answer, 30000));
    EXPECT_STREQ("OK\r\n", answer);
    // A command given with its line end is sent once, not with two.
    EXPECT_EQ(4, m.ExecuteAtCmd("AT\r\n", answer, 30000));
    EXPECT_TRUE(peer.LogHas("RX AT+CGSN\n"));
}

// A port that streams without pause (a trace port taken for the status port) does not hold the
// drain after an exchange for good.
TEST_F(AtModemTest, DrainOfAPortThatNeverPausesEnds) {
    const int master = bsp_pty_create("/dev/ttyUSB2");
    ASSERT_GE(master, 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::thread talker([&] {
        const char line[] = "TRACE 0123456789\r\n";
        const time_t until = time(nullptr) + 120;
        while (!stop && time(nullptr) < until)
            if (write(master, line, sizeof line - 1) < 0) usleep(1000);
    });
    Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
    ASSERT_GE(m.OpenStatusPort(), 0);
    const time_t t0 = time(nullptr);
    m.DrainLines(100, "at after", true);
    // The drain's own bound (64 lines or 100 ms here) ends it; the margin is one only a hang,
    // never a busy host, exceeds, and the port talks on well past it.
    EXPECT_LE(time(nullptr) - t0, 30);
    stop = true;
    talker.join();
    m.CloseStatusPort();
    close_test_pty("/dev/ttyUSB2", master);
}

TEST_F(AtModemTest, FaultsOfThePortFailTheExchange) {
    ModemPeer peer(root, "huawei");
    ASSERT_TRUE(peer.Ready());
    Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
    char answer[257];
    EXPECT_EQ(-1, m.ExecuteAtCmd("AT", answer, 100));  // port not opened yet
    ASSERT_GE(m.OpenStatusPort(), 0);

    struct Case {
        const char* fault;
        int want;  // 1: an answer of some length, -1: failure
    } cases[] = {
        {"fault AT none", -1},       // nothing at all: no echo
        {"fault AT noanswer", -1},   // echo only
        {"fault AT late 3000", -1},  // everything long after the time-out
        {"fault AT garbage", 1},     // a line of junk is still a line
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(peer.Do(c.fault)) << c.fault;
        // A failure waits out a short time-out (what is late comes long after it); an answer
        // that comes is waited for as long as only a hang would take.
        int n = m.ExecuteAtCmd("AT", answer, c.want < 0 ? 150 : 30000);
        if (c.want < 0)
            EXPECT_EQ(-1, n) << c.fault;
        else
            EXPECT_GT(n, 0) << c.fault;
    }
    // A late reply that arrives before the next exchange is drained as stale input.
    ASSERT_TRUE(peer.Do("fault AT+CGSN late 3000"));
    EXPECT_EQ(-1, m.ExecuteAtCmd("AT+CGSN", answer, 50));
    int n = -1;
    for (int i = 0; i < 10 && n != 4; i++) n = m.ExecuteAtCmd("AT", answer, 5000);
    EXPECT_EQ(4, n);
    EXPECT_STREQ("OK\r\n", answer);
    EXPECT_FALSE(m.IsLost());

    // The port vanishes: the write fails short, the port is closed and the device is lost.
    ASSERT_TRUE(peer.Do("vanish"));
    EXPECT_EQ(-1, m.ExecuteAtCmd("AT", answer, 100));
    EXPECT_EQ(-1, m.ExecuteAtCmd("AT", answer, 100));
    EXPECT_TRUE(m.IsLost());
}

TEST_F(AtModemTest, TelitCommandsEndWithABareCarriageReturn) {
    ModemPeer peer(root, "he910", "/dev/ttyACM0");
    ASSERT_TRUE(peer.Ready());
    Modem m("/dev/ttyACM0", 0x1bc7, 0x0021);
    ASSERT_GE(m.OpenStatusPort(), 0);
    char answer[257];
    EXPECT_EQ(4, m.ExecuteAtCmd("AT", answer, 30000));
    // A bare CR reached the module: a second command right after is taken as its own.
    EXPECT_GT(m.ExecuteAtCmd("AT+CGMR", answer, 30000), 0);
    EXPECT_STREQ("12.00.228\r\n", answer);
}

TEST_F(AtModemTest, InitPerFamily) {
    struct Case {
        const char* family;
        const char* port;
        int vid, pid;
        const char* setup;
        const char* imei;
        const char* meid;
        const char* version;
        int fast;
        int build;
        int cid;
        const char* sent;      // a command the family's start-up must send
        const char* not_sent;  // and one it must not
    } cases[] = {
        {"he910", "/dev/ttyACM0", 0x1bc7, 0x0021, "set revision 12.00.228", "356938035643809", "", "12.00.228", 1, 228, 0,
         "RX AT#SLED=2,10,10\n", "RX AT#PORTCFG=1\n"},
        {"he910", "/dev/ttyACM0", 0x1bc7, 0x0021, "set revision 12.00.227", "356938035643809", "", "12.00.227", 0, 227, 0,
         "RX AT#GPIO=1,0,2\n", "RX AT#REBOOT\n"},
        {"he910", "/dev/ttyACM0", 0x1bc7, 0x0021, "set revision 13.01.004", "356938035643809", "", "13.01.004", 0, 0, 0,
         "RX AT+CMEE=2\n", "RX AT#PORTCFG=0\n"},
        {"le910", "/dev/ttyACM0", 0x1bc7, 0x0036, "set model LE910-SV1", "359208076543210", "", "17.00.520", 1, 0, 3,
         "RX AT+CGMM\n", "RX AT#SLED"},
        {"le910", "/dev/ttyACM0", 0x1bc7, 0x0036, "set model LE910-NA1", "359208076543210", "", "17.00.520", 1, 0, 1,
         "RX AT+CGMR\n", "RX AT#PORTCFG"},
        {"de910", "/dev/ttyUSB3", 0x1bc7, 0x1010, "set meid A1000049ABCDEF", "990000862471854", "A1000049ABCDEF",
         "15.00.024", 0, 0, 0, "RX AT#MEID?\n", "RX AT#PORTCFG"},
        {"huawei", "/dev/ttyUSB2", 0x12d1, 0x1001, "set imei 861234567890123", "861234567890123", "", "", 0, 0, 0,
         "RX AT^CURC=0\n", "RX AT+CGMR\n"},
        {"seiko", "/dev/ttyUSB1", 0x0619, 0x0217, "set imei 353456789012345", "353456789012345", "", "", 0, 0, 0,
         "RX AT+CGSN\n", "RX AT^CURC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.setup);
        ModemPeer peer(root, c.family, c.port);
        ASSERT_TRUE(peer.Ready());
        peer.ClearLog();
        ASSERT_TRUE(peer.Do(c.setup));
        Modem m(c.port, c.vid, c.pid);
        EXPECT_EQ(0, m.Init());
        EXPECT_FALSE(m.IsLost());
        EXPECT_STREQ(c.imei, m.GetIMEI());
        EXPECT_STREQ(c.meid, m.GetMEID());
        EXPECT_STREQ(c.version, m.GetVer());
        EXPECT_EQ(c.fast, m.mSupportFASTSHDN);
        EXPECT_EQ(c.build, m.mHe910Build);
        EXPECT_EQ(c.cid, m.mLe910Cid);
        EXPECT_TRUE(peer.LogHas("RX AT\n"));
        // Init goes on whether or not a command was answered in time: the peer may still be
        // taking the last one.
        EXPECT_TRUE(peer.WaitLog(c.sent));
        EXPECT_FALSE(peer.LogHas(c.not_sent));
    }
}

TEST_F(AtModemTest, He910PortLayoutChangeRestartsTheModule) {
    ModemPeer peer(root, "he910", "/dev/ttyACM0");
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(peer.Do("set portcfg 0"));
    Modem m("/dev/ttyACM0", 0x1bc7, 0x0021);
    // The three 5 s pauses become 50 ms (the peer answers every command, so no reply time-out
    // is waited out).
    m.SetPauseScale(1);
    EXPECT_EQ(0, m.Init());
    EXPECT_TRUE(m.IsLost());  // the manager searches again
    ASSERT_TRUE(peer.WaitLog("RX AT#REBOOT\n"));  // its answer is not waited for
    const std::string log = peer.Log();
    EXPECT_NE(std::string::npos, log.find("RX AT#PORTCFG=1\nRX AT#GPIO=1,0,2\nRX AT#SLED=2,10,10\nRX AT#REBOOT\n"));
    EXPECT_EQ(std::string::npos, log.find("RX AT+CGSN"));
}

// The kernel gives a closed pseudo-terminal's number to the next one opened, here or in another
// test process: once the peer ended, a reopen of its port fails instead of landing on that one.
TEST_F(AtModemTest, PortReopenedAfterItsPeerEndedFailsInsteadOfLandingElsewhere) {
    std::string slave;
    {
        ModemPeer peer(root, "huawei");
        ASSERT_TRUE(peer.Ready());
        char name[256] = {};
        ASSERT_GT(readlink(root.host("/dev/ttyUSB2").c_str(), name, sizeof name - 1), 0);
        slave = name;
        Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
        ASSERT_EQ(0, m.Init());
    }
    // Another's pseudo-terminals, the first of them most likely under the freed number.
    int others[4];
    bool reused = false;
    for (int& fd : others) {
        fd = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, grantpt(fd));
        ASSERT_EQ(0, unlockpt(fd));
        char name[128];
        ASSERT_EQ(0, ptsname_r(fd, name, sizeof name));
        reused = reused || slave == name;
    }
    struct stat st;
    EXPECT_NE(0, lstat(root.host("/dev/ttyUSB2").c_str(), &st)) << "the port's link outlived its peer";
    errno = 0;
    const int fd = bsp_open("/dev/ttyUSB2", O_RDWR | O_NOCTTY);
    EXPECT_LT(fd, 0) << (reused ? "landed on another pseudo-terminal" : "opened a stale port");
    EXPECT_EQ(ENOENT, errno);
    if (fd >= 0) bsp_close(fd);
    Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
    EXPECT_EQ(-1, m.OpenStatusPort());
    for (int o : others) close(o);
}

TEST_F(AtModemTest, ShutdownAndRebootCommands) {
    struct Case {
        const char* revision;
        const char* sent;
    } cases[] = {{"12.00.228", "SHUTDOWN FAST"}, {"12.00.227", "SHUTDOWN NORMAL"}, {"18.11.000", "SHUTDOWN NORMAL"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        ModemPeer peer(root, "he910", "/dev/ttyACM0");
        ASSERT_TRUE(peer.Ready());
        ASSERT_TRUE(peer.Do(std::string("set revision ") + c.revision));
        Modem m("/dev/ttyACM0", 0x1bc7, 0x0021);
        ASSERT_EQ(0, m.Init());
        EXPECT_EQ(0, m.Shutdown());
        // Shutdown does not wait for the answer past its short bound: the peer may still be
        // taking the command.
        EXPECT_TRUE(peer.WaitLog(c.sent));
    }
    {
        ModemPeer peer(root, "he910", "/dev/ttyACM0");
        ASSERT_TRUE(peer.Ready());
        Modem m("/dev/ttyACM0", 0x1bc7, 0x0021);
        ASSERT_EQ(0, m.Init());
        peer.ClearLog();
        EXPECT_EQ(0, m.Reboot());
        EXPECT_TRUE(peer.WaitLog("#REBOOT\nREBOOT\n"));  // the answer is not waited for
        EXPECT_EQ("RX AT\nRX AT#REBOOT\nREBOOT\n", peer.Log());
    }
    {
        // Not a Telit: the manager resets it by USB power instead; nothing is sent.
        ModemPeer peer(root, "huawei");
        ASSERT_TRUE(peer.Ready());
        Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
        ASSERT_EQ(0, m.Init());
        peer.ClearLog();
        EXPECT_EQ(-1, m.Reboot());
        EXPECT_EQ(-1, m.Shutdown());
        EXPECT_EQ("", peer.Log());
    }
}

TEST_F(AtModemTest, SignalLevels) {
    ModemPeer peer(root, "huawei");
    ASSERT_TRUE(peer.Ready());
    Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
    ASSERT_EQ(0, m.Init());
    EXPECT_EQ(-1, m.GetSignal());
    EXPECT_EQ(20, m.CheckSignal());
    ASSERT_TRUE(peer.Do("set csq 99"));  // not known: kept as the module says
    EXPECT_EQ(99, m.CheckSignal());
    EXPECT_EQ(99, m.GetSignal());
    // An unsolicited line before the query is read and does not disturb it.
    ASSERT_TRUE(peer.Do("set csq 12"));
    ASSERT_TRUE(peer.Do("unsolicited ^RSSI:12"));
    EXPECT_EQ(12, m.CheckSignal());
    // A query that fails is a lost dongle: the port is closed.
    CLogCapture logs;
    ASSERT_TRUE(peer.Do("fault AT+CSQ none"));
    m.SetTimeScale(10);  // nothing will come: the time-out is waited out, a short one
    EXPECT_EQ(0, m.CheckSignal());
    EXPECT_TRUE(m.IsLost());
    EXPECT_TRUE(logs.Contains("DONGLE ERROR"));
}

TEST_F(AtModemTest, SeikoSignalComesFromTheIndicators) {
    ModemPeer peer(root, "seiko", "/dev/ttyUSB1");
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(peer.Do("set csq 4"));
    Modem m("/dev/ttyUSB1", 0x0619, 0x0217);
    ASSERT_EQ(0, m.Init());
    EXPECT_EQ(4, m.CheckSignal());
    EXPECT_TRUE(peer.LogHas("RX AT+CIND?\n"));
    EXPECT_FALSE(peer.LogHas("RX AT+CSQ"));
}

TEST_F(AtModemTest, TemperatureAtMostOnceASecond) {
    ModemPeer peer(root, "he910", "/dev/ttyACM0");
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(peer.Do("set temp 41"));
    Modem m("/dev/ttyACM0", 0x1bc7, 0x0021);
    ASSERT_EQ(0, m.Init());
    peer.ClearLog();
    EXPECT_EQ(0, m.TempCheckAt(1000));
    EXPECT_STREQ("41", m.GetTemperature());
    EXPECT_EQ(-1, m.TempCheckAt(1000));  // same second: no traffic
    EXPECT_EQ("RX AT#TEMPMON=1\n", peer.Log());
    ASSERT_TRUE(peer.Do("reply AT#TEMPMON=1 #TEMPMEAS: bad"));
    EXPECT_EQ(-1, m.TempCheckAt(1001));
    EXPECT_STREQ("41", m.GetTemperature());
    // Only Telit modules report their temperature.
    ModemPeer other(root, "huawei");
    Modem h("/dev/ttyUSB2", 0x12d1, 0x1001);
    EXPECT_EQ(-1, h.TempCheckAt(2000));
}

TEST_F(AtModemTest, SmsGoesOutAsLengthThenPduAndCtrlZ) {
    ModemPeer peer(root, "huawei");
    ASSERT_TRUE(peer.Ready());
    Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
    EXPECT_EQ(-1, m.SendSMS("00", 1));  // port not open
    ASSERT_EQ(0, m.Init());
    const char* pdu = "0011000B918121436587F90000AA05E8329BFD06";
    EXPECT_GT(m.SendSMS(pdu, 19), 0);
    EXPECT_TRUE(peer.LogHas(std::string("RX AT+CMGS=19\nSMS 19 ") + pdu + "\n"));
    // The modem still answers afterwards: the SMS reply was drained.
    char answer[257];
    EXPECT_EQ(4, m.ExecuteAtCmd("AT", answer, 30000));
}

// The verdict on an SMS is the modem's own line, however late it comes: "+CMS ERROR" after the
// prompt's rest is a refusal, a slow "+CMGS" and silence are taken (never sent twice).
TEST_F(AtModemTest, SmsVerdictIsTheModemsAnswerLine) {
    struct Row {
        const char* answer;
        int verdict_scale;  // 1: the verdict's wait of a minute is 600 ms (waited out: nothing comes)
        bool taken;
    } rows[] = {{"ok", 1000, true}, {"error", 1000, false}, {"late 1500", 1000, true}, {"none", 1, true}};
    ModemPeer peer(root, "huawei");
    ASSERT_TRUE(peer.Ready());
    Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
    ASSERT_EQ(0, m.Init());
    const char* pdu = "0011000B918121436587F90000AA05E8329BFD06";
    for (const Row& r : rows) {
        ASSERT_TRUE(peer.Do(std::string("sms_answer ") + r.answer));
        m.SetTimeScale(1000);  // the prompt's reply comes from another process: a busy host's time
        m.SetVerdictScale(r.verdict_scale);
        EXPECT_EQ(r.taken, m.SendSMS(pdu, 19) > 0) << r.answer;
        m.SetTimeScale(1000);
        m.SetPauseScale(10);
        char answer[257];
        EXPECT_EQ(4, m.ExecuteAtCmd("AT", answer, 30000)) << r.answer;  // nothing left behind
    }
}

TEST_F(AtModemTest, ExtCmdIsLoggedWhileQuietAndLeavesQuietOn) {
    ModemPeer peer(root, "huawei");
    ASSERT_TRUE(peer.Ready());
    Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
    ASSERT_EQ(0, m.Init());
    m.mQuiet = 1;
    CLogCapture logs;
    char answer[257];
    EXPECT_GT(m.ExtCmd("AT+CGMM", answer), 0);
    EXPECT_STREQ("E3131", answer);  // cut at its line end
    EXPECT_TRUE(logs.Contains("AT CMD: AT+CGMM"));
    EXPECT_EQ(1, m.mQuiet);
    logs.Clear();
    EXPECT_GT(m.ExtCmd("AT", nullptr), 0);
    EXPECT_GT(m.CheckSignal(), 0);  // quiet: the periodic query is not logged
    EXPECT_FALSE(logs.Contains("AT CMD: AT+CSQ"));
}

TEST_F(AtModemTest, CommandWithPasswordIsLoggedMasked) {
    ModemPeer peer(root, "le910", "/dev/ttyACM0");
    ASSERT_TRUE(peer.Ready());
    Modem m("/dev/ttyACM0", 0x1bc7, 0x0036);
    ASSERT_GE(m.OpenStatusPort(), 0);
    CLogCapture logs;
    char answer[257];
    EXPECT_EQ(4, m.ExecuteAtCmd("AT#PDPAUTH=1,2,\"user\",\"Zq81secret\"", answer, 30000,
                                "AT#PDPAUTH=1,2,\"user\",\"****\""));
    EXPECT_TRUE(peer.LogHas("RX AT#PDPAUTH=1,2,\"user\",\"Zq81secret\"\n"));
    EXPECT_TRUE(logs.Contains("AT CMD: AT#PDPAUTH=1,2,\"user\",\"****\""));
    EXPECT_FALSE(logs.Contains("Zq81secret"));
}

// The default route is handed to the modem's link and given back, with `route` by argument
// vector; a gateway column that is no IPv4 address never reaches a command.
TEST_F(AtModemTest, GatewayIsRemovedAndRestored) {
    struct Case {
        const char* gateway;
        bool kept;
    } cases[] = {{"192.168.1.1", true}, {"10.0.0.1;reboot", false}, {"$(reboot)", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gateway);
        TempRoot r;
        r.mkdirs("/sys/class/net/eth0");
        r.stand_in("route",
                   "printf '%s\\n' \"$*\" >> \"$DR_ROOT/route.log\"\n"
                   "[ \"$1\" = -n ] && printf 'Kernel IP routing table\\nDestination Gateway Genmask Flags Metric "
                   "Ref Use Iface\\n0.0.0.0 %s 0.0.0.0 UG 0 0 0 eth0\\n' '" +
                       std::string(c.gateway) + "'\nexit 0");
        {
            Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
        }
        const std::string log = r.read("/route.log");
        if (c.kept)
            EXPECT_EQ("-n\ndel default\n-n\ndel default\nadd default gw 192.168.1.1 eth0\n", log);
        else
            EXPECT_EQ("-n\n", log);
    }
}

TEST(AtParse, AnswersOfTheModules) {
    int v = -7;
    EXPECT_EQ(0, at_parse_csq("+CSQ: 17,99\r\n", &v));
    EXPECT_EQ(17, v);
    EXPECT_EQ(0, at_parse_csq("+CSQ:5, 3", &v));
    EXPECT_EQ(5, v);
    EXPECT_EQ(-1, at_parse_csq("+CSQ: 9\r\n", &v));  // one value: level kept, still a failure
    EXPECT_EQ(9, v);
    EXPECT_EQ(-1, at_parse_csq("OK\r\n", &v));
    EXPECT_EQ(-1, at_parse_csq("+CSQ: 99999999999,1", &v));  // out of range is no number
    EXPECT_EQ(0, at_parse_cind("+CIND: 5,3,1,0,0,0,1,0\r\n", &v));
    EXPECT_EQ(3, v);
    EXPECT_EQ(-1, at_parse_cind("+CIND: 5,3", &v));
    EXPECT_EQ(0, at_parse_tempmeas("#TEMPMEAS: 0,-12\r\n", &v));
    EXPECT_EQ(-12, v);
    EXPECT_EQ(-1, at_parse_tempmeas("#TEMPMEAS: 0,", &v));
    EXPECT_EQ(0, at_parse_portcfg("#PORTCFG: 0,1", &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(0, at_parse_he910_build("12.00.228", &v));
    EXPECT_EQ(228, v);
    EXPECT_EQ(-1, at_parse_he910_build("12.01.228", &v));
    EXPECT_EQ(-1, at_parse_he910_build("", &v));
    EXPECT_TRUE(at_is_empty_line("\r\n", 2));
    EXPECT_TRUE(at_is_empty_line("\n", 1));
    EXPECT_FALSE(at_is_empty_line("\r\nX", 3));
    EXPECT_FALSE(at_is_empty_line("OK", 2));
}

TEST(AtParse, FuzzCorpusReplays) {
    std::string dir = fuzz_corpus_dir(__FILE__);
    dir = dir.substr(0, dir.rfind('/')) + "/at_reply_corpus";
    const auto corpus = read_fuzz_corpus(dir);
    ASSERT_FALSE(corpus.empty());
    for (const auto& f : corpus)
        at_reply_fuzz_one(reinterpret_cast<const uint8_t*>(f.second.data()), f.second.size());
    // Seeded random inputs, as the long runs would start from.
    srand(28);
    for (int i = 0; i < 2000; i++) {
        std::string s((size_t)(rand() % 300), '\0');
        for (char& ch : s) ch = (char)(rand() % 4 ? "+CSQ:#TEMPMEAS,0123456789 -\r\n"[rand() % 29] : rand());
        at_reply_fuzz_one(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
}

}  // namespace

namespace {

// The peer's scenario files: a modem as the simulated board would start it.
TEST_F(AtModemTest, ScenarioFilesSetUpThePeer) {
    {
        ModemPeer peer(root, "generic", "/dev/ttyACM0", "he910_old_firmware.scn");
        ASSERT_TRUE(peer.Ready());
        Modem m("/dev/ttyACM0", 0x1bc7, 0x0021);
        ASSERT_EQ(0, m.Init());
        EXPECT_STREQ("12.00.227", m.GetVer());
        EXPECT_EQ(0, m.IsSupportFastShutdown());
        EXPECT_EQ(9, m.CheckSignal());
        EXPECT_EQ(0, m.TempCheckAt(5));
        EXPECT_STREQ("57", m.GetTemperature());
    }
    {
        // The two lost probes are retried; the noisy signal answer is a failed query.
        ModemPeer peer(root, "generic", "/dev/ttyUSB2", "huawei_flaky.scn");
        ASSERT_TRUE(peer.Ready());
        Modem m("/dev/ttyUSB2", 0x12d1, 0x1001);
        // Two probes are waited out, the other replies come: 3 s each, far more than a reply on
        // a busy host takes.
        m.SetTimeScale(300);
        ASSERT_EQ(0, m.Init());
        // Init goes on whether or not the module answered that command.
        EXPECT_TRUE(peer.WaitLog("FAULT none AT\nRX AT\nFAULT none AT\nRX AT\nRX AT^CURC=0\n"));
        EXPECT_EQ(0, m.CheckSignal());
        EXPECT_TRUE(m.IsLost());
    }
}

}  // namespace

namespace {

// LOG_3G: the module keeps its USB trace port, the trace logger copies it to the card, and the
// module is told to send its trace there.
TEST_F(AtModemTest, He910TraceLoggingWithLog3g) {
    ModemPeer peer(root, "he910", "/dev/ttyACM0");
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(peer.Do("set portcfg 0"));
    root.mkdirs("/mnt/mmc0/log");
    root.write("/dev/mmcblk0p1", "");
    int trace = bsp_pty_create("/dev/ttyACM1");
    ASSERT_GE(trace, 0);
    setenv("LOG_3G", "1", 1);
    {
        Modem m("/dev/ttyACM0", 0x1bc7, 0x0021);
        EXPECT_EQ(0, m.Init());
        EXPECT_FALSE(m.IsLost());  // the layout already fits: no restart
        EXPECT_STREQ("HE910", m.GetModelID());
        const std::string log = peer.Log();
        EXPECT_EQ(std::string::npos, log.find("RX AT#PORTCFG="));
        EXPECT_NE(std::string::npos,
                  log.find("RX AT+CGMM\nRX AT+TRACE=0,3000000\nRX AT#RTDE=" + std::string(64, 'F') +
                           "\nRX AT+TRACE=1,3000000\n"));
    }
    unsetenv("LOG_3G");
    close_test_pty("/dev/ttyACM1", trace);
    // One trace file, named after the model, headed by the model answer.
    DIR* d = opendir(root.host("/mnt/mmc0/log").c_str());
    ASSERT_NE(nullptr, d);
    std::string name;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') name = e->d_name;
    closedir(d);
    EXPECT_EQ(0u, name.find("HE910_"));
    EXPECT_EQ("HE910", root.read("/mnt/mmc0/log/" + name));
}

}  // namespace

// The module shutdown on a bare port that keeps reporting: the drain after the command ends on
// its bounds instead of holding the worker for as long as the module talks.
TEST(AtModemShutdown, DrainOfATalkingPortEnds) {
    TempRoot root;
    const int master = bsp_pty_create("/dev/ttyACM0");
    ASSERT_GE(master, 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::string received;
    std::thread talker([&] {
        const char line[] = "#MONI: cell 1234\r\n";
        char buf[64];
        // Much longer than the drain's bounds: only an unbounded drain is still here at its end.
        const time_t until = time(nullptr) + 60;
        while (!stop && time(nullptr) < until) {
            if (write(master, line, sizeof line - 1) < 0) break;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) received.append(buf, (size_t)n);
            usleep(20 * 1000);
        }
    });
    const time_t t0 = time(nullptr);
    EXPECT_EQ(0, ModemShutdownAt("/dev/ttyACM0"));
    const time_t took = time(nullptr) - t0;
    stop = true;
    talker.join();
    EXPECT_LT(took, 30) << "the drain followed the port";
    EXPECT_NE(std::string::npos, received.find("AT#SHDN")) << received;
    close_test_pty("/dev/ttyACM0", master);
}

// An AT port that takes no more output (its module stopped reading, a hung USB port): each
// write to it gives up within the port's bound and fails, instead of holding the worker until
// the port is read again.
TEST(AtPortNeverRead, WritesGiveUpInTime) {
    TempRoot root;
    struct Row {
        const char* what;
        std::function<int()> call;
        int want;
    } rows[] = {
        {"shutdown", [] { return ModemShutdownAt("/dev/ttyACM0"); }, -1},
        {"fast shutdown", [] { return ModemFastShutdownAt("/dev/ttyACM0"); }, -1},
        {"exchange",
         [] {
             Modem m("/dev/ttyACM0", 0x1bc7, 0x0021);
             if (m.OpenStatusPort() < 0) return 0;
             char answer[257];
             const int n = m.ExecuteAtCmd("AT", answer, 100);
             return n < 0 && m.IsLost() ? -1 : 0;  // failed, and the device counts as lost
         },
         -1},
    };
    for (const Row& row : rows) {
        int master = -1;
        const int filler = open_full_port("/dev/ttyACM0", &master);
        ASSERT_GE(filler, 0) << row.what;

        int result = 0;
        std::packaged_task<void()> task([&] { result = row.call(); });
        std::future<void> ended = task.get_future();
        std::thread caller(std::move(task));
        // The port's own bound is a second; anything near this is a hang.
        const bool in_time = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!in_time) close_test_pty("/dev/ttyACM0", master);  // ends the held write
        caller.join();
        EXPECT_TRUE(in_time) << row.what << ": held by a port that is never read";
        EXPECT_EQ(row.want, result) << row.what;
        bsp_close(filler);
        if (in_time) close_test_pty("/dev/ttyACM0", master);
    }
}

long long g_shutdown_fake_ms = 0;
long long shutdown_fake_ms() { return g_shutdown_fake_ms; }

// The shutdown is tried every few seconds while the network is off: a port that never takes the
// command gets its line at the first refusal and then once a minute with the count, across calls.
TEST(AtPortNeverRead, RepeatedShutdownsLogABoundedNumberOfLines) {
    TempRoot root;
    auto refused = [](int (*shutdown)(const char*)) {
        int master = -1;
        const int filler = open_full_port("/dev/ttyACM0", &master);
        ASSERT_GE(filler, 0);
        EXPECT_EQ(-1, shutdown("/dev/ttyACM0"));
        bsp_close(filler);
        close_test_pty("/dev/ttyACM0", master);
    };
    CLogRepeat::SetClockForTest(shutdown_fake_ms);
    g_shutdown_fake_ms = 4000000000000LL;  // far past any line an earlier test wrote
    CLogCapture log;
    for (int i = 0; i < 4; ++i) refused(ModemShutdownAt);
    g_shutdown_fake_ms += 61 * 1000;
    refused(ModemFastShutdownAt);
    CLogRepeat::SetClockForTest(nullptr);
    const std::string text = log.Text();
    int lines = 0;
    for (size_t at = 0; (at = text.find("did not take the command", at)) != std::string::npos; ++at) lines++;
    EXPECT_EQ(2, lines) << text;
    EXPECT_NE(std::string::npos, text.find("repeated ")) << "the count of the refusals is kept";
}

// A trace tty whose other side hung up is readable with nothing to read: the logger paces its
// steps as on a time-out instead of spinning on it.
TEST(ModemTrace, HungUpTraceTtyDoesNotSpin) {
    TempRoot root;
    root.mkdirs("/mnt/mmc0/log");
    const int master = bsp_pty_create("/dev/ttyACM1");
    ASSERT_GE(master, 0);
    C3GLog trace("/dev/ttyACM1", "/mnt/mmc0/log", "log", "", "");
    // The trace reaches the file: the logger has the tty open before its other side goes.
    auto traced = [&] {
        DIR* d = opendir(root.host("/mnt/mmc0/log").c_str());
        std::string all;
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') all += root.read(std::string("/mnt/mmc0/log/") + e->d_name);
        if (d) closedir(d);
        return all.find("TRACE") != std::string::npos;
    };
    for (int i = 0; i < 300 && !traced(); i++) {
        (void)!write(master, "TRACE\n", 6);
        usleep(100 * 1000);
    }
    ASSERT_TRUE(traced());
    close_test_pty("/dev/ttyACM1", master);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    sleep(2);
    getrusage(RUSAGE_SELF, &after);
    auto cpu_ms = [](const struct rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    };
    // Paced: a few milliseconds; spinning: most of the two seconds even on a busy machine.
    EXPECT_LT(cpu_ms(after) - cpu_ms(before), 400);
}

// The module's power line through the LED controller: off, and its state asked once.
TEST(LedModule, PowerLineOffAndItsState) {
    TempRoot root;
    { CLed warm; }  // registers the simulated controller
    sim_led_clear_trace();
    CLed on;
    ASSERT_EQ(0, on.SetHE910(1));
    EXPECT_EQ(1, LedModulePowerMonitor());
    EXPECT_EQ(0, LedModuleOff());
    EXPECT_EQ(0, LedModulePowerMonitor());
    const auto t = sim_led_trace();
    ASSERT_EQ(4u, t.size());
    EXPECT_EQ(SIM_LED_HE910, t[2].kind);
    EXPECT_EQ(0, t[2].on);
}
