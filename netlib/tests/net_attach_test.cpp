// Network attach and the PPP data link: golden PPP files from a template fixture, values that
// would act as syntax refused or quoted, the registration result table and the operator
// defaults against a scripted modem on a pseudo-terminal, and the dial through the simulated
// board's pppd.
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "board.h"
#include "dr_log.h"
#include "link_fixture.h"
#include "at_modem.h"
#include "ppp_files.h"

namespace {

using Lines = std::vector<std::string>;

// The two script paths point into /etc/ppp/peers and the empty quotes stand for unset values, so a
// test can tell a rewritten line from one passed through. The noauth line is there to show that
// lines without a value to fill in survive.
const char kPeerTemplate[] =
    "user \"\"\n"
    "password \"\"\n"
    "connect \"/usr/sbin/chat -v -f /etc/ppp/peers/hsdpa_connect\"\n"
    "disconnect \"/usr/sbin/chat -v -f /etc/ppp/peers/hsdpa_disconnect\"\n"
    "noauth\n";
// Chat script with expect and send pairs. The two $ names are the places ppp_edit_connect fills
// in, and the context number 1 is replaced when the dial string or an option asks for another.
const char kConnectTemplate[] =
    "'' AT\n"
    "OK AT+CGDCONT=1,\"IP\",\"$NET_3G_APN\"\n"
    "OK ATD$NET_3G_DIAL\n"
    "CONNECT ''\n";

// The credentials land inside the quotes and both script paths move to /tmp. "disconnect" contains
// "connect", so the expected text also proves that each line gets its own path and not the
// other's.
TEST(PppFiles, GoldenPeerFile) {
    EXPECT_EQ(ppp_edit_peer(kPeerTemplate, "fleet", "s3cret"),
              "user \"fleet\"\n"
              "password \"s3cret\"\n"
              "connect \"/usr/sbin/chat -v -f /tmp/hsdpa1-connect\"\n"
              "disconnect \"/usr/sbin/chat -v -f /tmp/hsdpa1-disconnect\"\n"
              "noauth\n");
    // Empty values drop their lines.
    EXPECT_EQ(ppp_edit_peer(kPeerTemplate, "", nullptr),
              "connect \"/usr/sbin/chat -v -f /tmp/hsdpa1-connect\"\n"
              "disconnect \"/usr/sbin/chat -v -f /tmp/hsdpa1-disconnect\"\n"
              "noauth\n");
    // A quote, a slash or a semicolon reach pppd unchanged and change nothing else.
    EXPECT_EQ(ppp_edit_peer("user x\n", "a\"b/c;d\\e", ""), "user \"a\\\"b/c;d\\\\e\"\n");
}

// Each row edits the same template with one set of options and compares the whole script, so an
// unexpected extra line fails as surely as a wrong one.
TEST(PppFiles, GoldenConnectScripts) {
    // The context number follows the dial string: "*99***3#" gives 3, "*99***12#" gives 2 from the
    // digit before the #, and "*99***#" and "*99#" fall back to 1. The first flag turns plain
    // "*99#" into 3, the second drops the context line, and the third adds an activation. An empty
    // APN also drops the line.
    const struct {
        ppp_connect_opts_t o;
        const char* context_line;  // the CGDCONT line, "" when dropped
        bool cgact;
    } rows[] = {
        {{"internet.fleet", "*99#", false, false, false}, "OK AT+CGDCONT=1,\"IP\",\"internet.fleet\"\n", false},
        {{"internet.fleet", "*99***3#", false, false, false}, "OK AT+CGDCONT=3,\"IP\",\"internet.fleet\"\n", false},
        {{"internet.fleet", "*99***12#", false, false, false}, "OK AT+CGDCONT=2,\"IP\",\"internet.fleet\"\n", false},
        {{"internet.fleet", "*99***#", false, false, false}, "OK AT+CGDCONT=1,\"IP\",\"internet.fleet\"\n", false},
        {{"internet.fleet", "*99#", true, false, false}, "OK AT+CGDCONT=3,\"IP\",\"internet.fleet\"\n", false},
        {{"", "*99#", false, false, false}, "", false},
        {{"internet.fleet", "#777", false, true, false}, "", false},
        {{"internet.fleet", "*99#", false, false, true}, "OK AT+CGDCONT=1,\"IP\",\"internet.fleet\"\n", true},
    };
    for (const auto& r : rows) {
        // The optional activation goes between the context line and the dial, because a context
        // has to be defined before it is activated.
        std::string want = std::string("'' AT\n") + r.context_line + (r.cgact ? "OK AT+CGACT=1,1\n" : "") + "OK ATD" +
                           r.o.dial + "\nCONNECT ''\n";
        EXPECT_EQ(ppp_edit_connect(kConnectTemplate, r.o), want) << r.o.dial;
    }
}

TEST(PppFiles, ValueChecks) {
    // Peer files are read line by line, so a newline in a value would start a new option. The
    // carriage return, tab and DEL cases show that other control characters are refused as well.
    for (const char* bad : {"a\nplugin x.so", "a\r", "tab\there", "del\x7f"}) EXPECT_FALSE(link_text_ok(bad)) << bad;
    // Quotes and shell characters pass here because ppp_edit_peer escapes what matters inside a
    // quoted value, as GoldenPeerFile shows.
    EXPECT_TRUE(link_text_ok("a\"b/c;d e$f`g"));
    EXPECT_TRUE(link_apn_ok("lte.fleet-apn.example"));
    // An APN is placed between quotes in the chat script without escaping, so the check is
    // stricter than link_text_ok and refuses the quote, the space and the semicolon.
    for (const char* bad : {"a\"", "a b", "a;b", "a\n"}) EXPECT_FALSE(link_apn_ok(bad)) << bad;
    EXPECT_TRUE(link_dial_ok("*99***3#"));
    for (const char* bad : {"*99#;", "*99# x", "ATH"}) EXPECT_FALSE(link_dial_ok(bad)) << bad;
    // Text sent inside a quoted AT argument may hold a slash or a semicolon but no quote, which
    // would end the argument early.
    EXPECT_FALSE(link_at_text_ok("a\"b"));
    EXPECT_TRUE(link_at_text_ok("a/b;c"));
}

// ---- a scripted modem on a pseudo-terminal ----------------------------------------------------
class CScriptModem {
public:
    // The thread starts in the constructor body and not in the initializer list: m_mutex,
    // m_replies and m_received are declared after m_thread and must exist before Loop uses them.
    explicit CScriptModem(const char* link) : m_fd(bsp_pty_create(link)) {
        m_thread = std::thread([this] { Loop(); });
    }
    ~CScriptModem() {
        // Stop, join, then close: the descriptor must stay open until Loop has left its last poll
        // or read. The join takes about one poll timeout, 20 ms, when the line is idle.
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }
    // The reply lines to a command (without its line end); "" answers nothing at all.
    void Set(const std::string& cmd, const Lines& reply) {
        // The test thread changes replies while Loop may be answering. A reply stays in force
        // until it is set again, so later steps of a test build on earlier ones.
        std::lock_guard<std::mutex> l(m_mutex);
        m_replies[cmd] = reply;
    }
    // Hands over the commands since the previous call and empties the list, so a test can call it
    // once just to discard what came before.
    Lines Received() {
        std::lock_guard<std::mutex> l(m_mutex);
        Lines r = m_received;
        m_received.clear();
        return r;
    }
    bool ok() const { return m_fd >= 0; }

private:
    void Loop() {
        std::string buf;
        while (!m_stop) {
            // The short timeout lets the loop look at m_stop regularly. If the pseudo-terminal
            // could not be created, poll ignores the negative descriptor and the loop merely idles
            // until the destructor.
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char c[256];
            ssize_t n = read(m_fd, c, sizeof c);
            if (n <= 0) continue;
            buf.append(c, (size_t)n);
            size_t cr;
            // One read may bring part of a command or several at once, so bytes collect in buf and
            // each carriage return completes one command. An unfinished tail waits for the next
            // read.
            while ((cr = buf.find('\r')) != std::string::npos) {
                std::string cmd = buf.substr(0, cr);
                buf.erase(0, cr + 1);
                if (!buf.empty() && buf[0] == '\n') buf.erase(0, 1);
                Answer(cmd);
            }
        }
    }
    void Answer(const std::string& cmd) {
        // A command without a scripted reply gets a plain OK, so tests need to script just the
        // answers that matter to them.
        Lines reply{"OK"};
        {
            // The lock covers the bookkeeping and the copy of the reply, and is released before
            // the write so that a slow terminal cannot hold up Set or Received.
            std::lock_guard<std::mutex> l(m_mutex);
            m_received.push_back(cmd);
            auto it = m_replies.find(cmd);
            if (it != m_replies.end()) reply = it->second;
        }
        if (reply.size() == 1 && reply[0].empty()) return;  // silent
        // Imitates a modem with echo on: for AT+CGREG? the text is "AT+CGREG?\r\n+CGREG:
        // 0,1\r\n\r\nOK\r\n", with an empty line ahead of the final result.
        std::string out = cmd + "\r\n";
        for (const std::string& l : reply) out += (l == "OK" || l == "ERROR" ? "\r\n" : "") + l + "\r\n";
        (void)!write(m_fd, out.data(), out.size());
    }

    int m_fd;
    // Written by the destructor in the test thread and read by Loop in its own, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_replies and m_received, which both threads use.
    std::mutex m_mutex;
    std::map<std::string, Lines> m_replies;
    Lines m_received;
};

// Puts the scripted modem on the status port. A constructor cannot use ASSERT macros, so each test
// checks modem.ok() itself before it relies on an answer.
class AttachTest : public LinkTest {
public:
    AttachTest() : modem("/dev/ttyUSB2") {}
    // A Huawei E3131 (status port ttyUSB2).
    std::unique_ptr<CModemCtrl> Huawei(const char* apn, const char* dial, const char* user, const char* pass) {
        // Returns the controller with its status port already open, ready for commands. ASSERT
        // macros need a void function, so a failed open is recorded by EXPECT and the controller
        // is still returned.
        std::unique_ptr<CModemCtrl> c(
            new CModemCtrl("/dev/ttyUSB2", "/dev/ttyUSB0", apn, dial, user, pass, "", 0, 0x12d1, 0x1001, 1));
        EXPECT_GE(c->OpenStatusPort(), 0);
        return c;
    }
    CScriptModem modem;
};

TEST_F(AttachTest, RegistrationResultTable) {
    ASSERT_TRUE(modem.ok());
    modem.Set("AT+CNUM", {"+CNUM: \"\",\"+821012345678\",145", "OK"});
    modem.Set("AT+COPS?", {"+COPS: 0,0,\"Fleet Mobile\",2", "OK"});
    // Registered at home (1) or roaming (5) gives 0, searching (2) gives 1, denied (3) gives -1,
    // and 4 and 7 give 10. Status 0 gives -5, an answer without numbers -3, and silence -4.
    const struct {
        Lines cgreg;
        int result;
    } rows[] = {
        {{"+CGREG: 0,0", "OK"}, -5}, {{"+CGREG: 0,1", "OK"}, 0},  {{"+CGREG: 0,2", "OK"}, 1},
        {{"+CGREG: 0,3", "OK"}, -1}, {{"+CGREG: 0,4", "OK"}, 10}, {{"+CGREG: 0,5", "OK"}, 0},
        {{"+CGREG: 0,7", "OK"}, 10}, {{"+CGREG: x", "OK"}, -3},   {{""}, -4},
    };
    auto c = Huawei("internet.fleet", "*99#", "", "");
    for (const auto& r : rows) {
        modem.Set("AT+CGREG?", r.cgreg);
        EXPECT_EQ(c->Register(), r.result) << (r.cgreg.empty() ? "" : r.cgreg[0]);
    }
    // The number comes from the second quoted field of the +CNUM line; the first, the empty name,
    // must not be taken for it.
    EXPECT_STREQ(c->GetID(), "+821012345678");
    // Registered: the operator, the number and the SMS store were asked, in this order.
    modem.Set("AT+CGREG?", {"+CGREG: 0,1", "OK"});
    // Discards the commands of the table rows above, so that the list compared below belongs to a
    // single Register call.
    modem.Received();
    EXPECT_EQ(c->Register(), 0);
    EXPECT_EQ(modem.Received(),
              (Lines{"AT+CGREG?", "AT+COPS=0,0", "AT+COPS?", "AT+CNUM", "AT+CMGF=0", "AT+CMGL", "AT+CMGD=1,1"}));
}

TEST_F(AttachTest, MissingNumberDelaysRegistrationFourTimes) {
    ASSERT_TRUE(modem.ok());
    modem.Set("AT+CGREG?", {"+CGREG: 0,5", "OK"});
    modem.Set("AT+CNUM", {"ERROR"});
    auto c = Huawei("internet.fleet", "*99#", "", "");
    // While the number query fails, Register reports 2 four times; the fifth call gives up waiting
    // and reports 0 with an empty number.
    for (int i = 0; i < 4; i++) EXPECT_EQ(c->Register(), 2) << i;
    EXPECT_EQ(c->Register(), 0);
    EXPECT_STREQ(c->GetID(), "");
    // A SIM without a stored number answers only "OK": registered without one.
    modem.Set("AT+CNUM", {"OK"});
    // A fresh controller has used up none of its waiting calls, so an immediate 0 comes from the
    // OK answer and not from the count.
    auto d = Huawei("internet.fleet", "*99#", "", "");
    EXPECT_EQ(d->Register(), 0);
    EXPECT_STREQ(d->GetID(), "");
}

TEST_F(AttachTest, HomeOperatorDefaultsOnlyWithoutApnAndNotRoaming) {
    ASSERT_TRUE(modem.ok());
    modem.Set("AT+COPS?", {"+COPS: 0,0,\"SKTelecom\",2", "OK"});
    // At home without an APN the operator's default is used and the account lines disappear.
    // Roaming without an APN leaves the context line out and keeps the account, and a configured
    // APN is kept as it is, together with its account.
    const struct {
        const char* stat;
        const char* apn;
        const char* context_apn;  // in the connect script; "" when the line is dropped
        bool account;             // user and password lines in the peer file
    } rows[] = {
        {"+CGREG: 0,1", "", "web.sktelecom.com", false},
        {"+CGREG: 0,5", "", "", true},
        {"+CGREG: 0,1", "internet.fleet", "internet.fleet", true},
    };
    for (const auto& r : rows) {
        modem.Set("AT+CGREG?", {r.stat, "OK"});
        auto c = Huawei(r.apn, "*99#", "fleet", "s3cret");
        // Register goes first because it is the call that asks the modem for the row's status and
        // the operator name, on which the default depends.
        ASSERT_EQ(c->Register(), 0);
        ASSERT_EQ(c->PppConnect(), 0);
        std::string connect = root.read("/tmp/hsdpa1-connect"), peer = root.read("/tmp/hsdpa1");
        if (*r.context_apn)
            EXPECT_NE(connect.find(std::string("AT+CGDCONT=1,\"IP\",\"") + r.context_apn + "\""), std::string::npos)
                << connect;
        else
            EXPECT_EQ(connect.find("CGDCONT"), std::string::npos) << connect;
        // Compares presence with the expected flag, so a row fails both when the account is
        // missing and when it appears unasked.
        EXPECT_EQ(peer.find("user \"fleet\"") != std::string::npos, r.account) << peer;
        EXPECT_EQ(peer.find("password \"s3cret\"") != std::string::npos, r.account);
        // Ends the pppd that PppConnect started, so the next row dials from a clean state.
        bsp_run({"killall", "pppd"});
    }
}

// The checks run in stages, and each reply set here lets the next stage be reached: last SYSINFO
// field 255 gives -1, a locked PIN -2, and an IMSI beginning 00101, the test network, -3.
TEST_F(AttachTest, SimCheckFamiliesAndTestSim) {
    ASSERT_TRUE(modem.ok());
    auto c = Huawei("", "", "", "");
    modem.Set("AT^SYSINFO", {"^SYSINFO:2,3,0,5,255", "OK"});
    EXPECT_EQ(c->SimCheck(), -1);
    modem.Set("AT^SYSINFO", {"^SYSINFO:2,3,0,5,1", "OK"});
    modem.Set("AT+CPIN?", {"+CPIN: SIM PIN", "OK"});
    EXPECT_EQ(c->SimCheck(), -2);
    modem.Set("AT+CPIN?", {"+CPIN: READY", "OK"});
    modem.Set("AT+CIMI", {"001012345678901", "OK"});
    EXPECT_EQ(c->SimCheck(), -3);
    // With the same test IMSI still scripted, the variable alone turns -3 into 0. It is removed
    // again so that the following checks run with the test applied.
    setenv("SKIP_CHECK_TEST_SIM", "1", 1);
    EXPECT_EQ(c->SimCheck(), 0);
    unsetenv("SKIP_CHECK_TEST_SIM");
    modem.Set("AT+CIMI", {"450051234567890", "OK"});
    EXPECT_EQ(c->SimCheck(), 0);
    // No answer or an unreadable one counts as a usable SIM.
    modem.Set("AT^SYSINFO", {"garbage", "OK"});
    EXPECT_EQ(c->SimCheck(), 0);
}

TEST_F(AttachTest, PdpAuthPasswordNeverLoggedAndQuotesRefused) {
    ASSERT_TRUE(modem.ok());
    setenv("VENDOR", "2300", 1);
    // Distinctive text, so finding it in the captured log can only mean that the password itself
    // was written there.
    const char* kPass = "Pa55-w0rd-Z";
    {
        CModemCtrl c("/dev/ttyUSB2", "/dev/ttyACM3", "internet.fleet", "", "fleet", kPass, "", 1, 0x1bc7, 0x0036, 1);
        ASSERT_GE(c.OpenStatusPort(), 0);
        CLogCapture log;
        EXPECT_EQ(c.CmdPDPauth(), 0);
        // The modem must receive the real password while the log line carries four asterisks in
        // its place; checking both sides shows that the masking touches the log alone.
        EXPECT_EQ(modem.Received(), (Lines{std::string("AT#PDPAUTH=1,1,\"fleet\",\"") + kPass + "\""}));
        EXPECT_FALSE(log.Contains(kPass));
        EXPECT_TRUE(log.Contains("AT#PDPAUTH=1,1,\"fleet\",\"****\""));
    }
    {
        // A quote would close the command's string and let the rest run as further commands.
        CModemCtrl c("/dev/ttyUSB2", "/dev/ttyACM3", "internet.fleet", "", "fleet\",\"x", kPass, "", 1, 0x1bc7,
                     0x0036, 1);
        ASSERT_GE(c.OpenStatusPort(), 0);
        EXPECT_EQ(c.CmdPDPauth(), -1);
        // An empty list proves the refusal happens before anything is written to the port, not
        // after a partial command.
        EXPECT_EQ(modem.Received(), Lines{});
    }
    unsetenv("VENDOR");
}

// ---- the dial through the simulated pppd ------------------------------------------------------
class DialTest : public LinkTest {};

TEST_F(DialTest, DialBringsPppUpAndKillallTakesItDown) {
    CModemCtrl c("/dev/ttyUSB2", "/dev/ttyUSB0", "internet.fleet", "*99***1#", "fleet", "s3cret", "", 0, 0x12d1,
                 0x1001, 1);
    Calls();  // what the controller's construction ran
    CLogCapture log;
    EXPECT_EQ(c.IsDataConnected(), 0);
    EXPECT_EQ(c.DataConnect(), 0);
    EXPECT_EQ(c.IsDataConnected(), 1);
    // Bare "route" looks at the current table, and the default route is added only when none is
    // found, which is why the second dial below ends after the look.
    EXPECT_EQ(Calls(), (Lines{"pppd call hsdpa1 /dev/ttyUSB0", "route ", "route add default ppp0"}));
    struct stat st;
    for (const char* f : {"/tmp/hsdpa1", "/tmp/hsdpa1-connect", "/tmp/hsdpa1-disconnect"}) {
        ASSERT_EQ(stat(root.host(f).c_str(), &st), 0) << f;
        // The peer file holds the password in plain text, so the generated files must be readable
        // and writable by their owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_EQ(root.read("/tmp/hsdpa1-disconnect"), root.read("/etc/ppp/peers/hsdpa-disconnect"));
    EXPECT_NE(root.read("/tmp/hsdpa1-connect").find("OK AT+CGDCONT=1,\"IP\",\"internet.fleet\"\nOK ATD*99***1#\n"),
              std::string::npos);
    // A second dial finds the default route there already.
    EXPECT_EQ(c.DataConnect(), 0);
    EXPECT_EQ(Calls(), (Lines{"pppd call hsdpa1 /dev/ttyUSB0", "route "}));
    EXPECT_EQ(c.DataDisconnect(), 0);
    EXPECT_EQ(c.IsDataConnected(), 0);
    EXPECT_EQ(Calls(), (Lines{"killall pppd"}));
    // The capture has been open since before the first dial, so this covers both dials and the
    // disconnect.
    EXPECT_FALSE(log.Contains("s3cret"));
}

TEST_F(DialTest, FailedDialReportsWithoutPpp) {
    // The mere presence of this file makes the simulated pppd fail; its content is empty.
    root.write("/sim/pppd.fail", "");
    CModemCtrl c("/dev/ttyUSB2", "/dev/ttyUSB0", "internet.fleet", "*99#", "", "", "", 0, 0x12d1, 0x1001, 1);
    CLogCapture log;
    EXPECT_EQ(c.DataConnect(), -1);
    EXPECT_TRUE(log.Contains("PPP_CONNECTION: NG"));
    EXPECT_EQ(c.IsDataConnected(), 0);
}

TEST_F(DialTest, ValuesThatWouldActAsSyntaxNeverReachAFileOrPppd) {
    // Each row spoils one value: a newline in the user or password would add a pppd option, a
    // quote and newline in the APN another modem command, and the last two carry a semicolon in
    // the dial string and a space in the APN.
    const struct {
        const char* apn;
        const char* dial;
        const char* user;
        const char* pass;
    } rows[] = {
        {"internet.fleet", "*99#", "fleet\nplugin /tmp/evil.so", "s3cret"},
        {"internet.fleet", "*99#", "fleet", "s3cret\nconnect /bin/sh"},
        {"internet\"\nOK AT+CFUN=0", "*99#", "", ""},
        {"internet.fleet", "*99#;reboot", "", ""},
        {"internet fleet", "*99#", "", ""},
    };
    for (const auto& r : rows) {
        CModemCtrl c("/dev/ttyUSB2", "/dev/ttyUSB0", r.apn, r.dial, r.user, r.pass, "", 0, 0x12d1, 0x1001, 1);
        // Drops the calls made while the controller was built, so the empty list below speaks for
        // PppConnect alone.
        Calls();
        EXPECT_EQ(c.PppConnect(), -1) << r.apn << r.dial << r.user;
        // Neither file may exist even when just one value is bad, so all values have to be checked
        // before the first file is written.
        EXPECT_FALSE(root.exists("/tmp/hsdpa1"));
        EXPECT_FALSE(root.exists("/tmp/hsdpa1-connect"));
        EXPECT_EQ(Calls(), Lines{});
    }
}

}  // namespace
