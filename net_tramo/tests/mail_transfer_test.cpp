// SMTP and POP3 transfer against real servers on loopback: aiosmtpd and Dovecot.
#include "mail_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "clip_frames_helper.h"
#include "dr_log.h"
#include "email.h"
#include "ipc_msg.h"
#include "mail_server_helper.h"
#include "net_app.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "test_text.h"
#include "test_waits.h"
#include "tramo_test_util.h"

namespace {
const char* kPass = "Pw-9f3Zq";  // must never be printed

// Records the reports to the recorder.
class NotifySpy : public CNetApp {
public:
    int OnSystemLog(int code, int) override {
        codes.push_back(code);
        return 0;
    }
    std::vector<int> codes;
};

std::string mail_text(const std::string& to, const std::string& body) {
    return "From: dev@tramo.test\r\nTo: " + to + "\r\nSubject: test\r\n\r\n" + body + "\r\n";
}

// Captures everything the code prints (standard output, standard error and log lines) and
// checks at the end that the password never appears.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        tramo_transfer_reset();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        m_curl = curl_easy_init();
    }
    void TearDown() override {
        if (m_curl) curl_easy_cleanup(m_curl);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        printed = out + err + m_log.Text();
        EXPECT_EQ(printed.find(kPass), std::string::npos) << "password printed";
        // Failure messages went to the captured output: show it.
        if (HasFailure()) fprintf(stderr, "%s\n", printed.c_str());
    }
    int send(const std::string& server, int use_ssl, const std::string& to, const std::string& body,
             bool auth = true, NotifySpy* spy = nullptr, const char* password = kPass) {
        char url[128];
        tramo_smtp_url(use_ssl, server.c_str(), url, sizeof url);
        std::string mail = mail_text(to, body);
        return smtp_send_mem(m_curl, &mail[0], (int)mail.size(), url,
                             tramo_smtp_tls(use_ssl) == TRAMO_TLS_REQUIRED, auth ? "dev" : nullptr,
                             auth ? password : nullptr, "dev@tramo.test", to.c_str(), spy);
    }
    TempRoot m_root;
    CLogCapture m_log;
    CURL* m_curl = nullptr;
    std::string printed;
};

TEST(TlsModeTable, SchemesAndRequiredFlags) {
    // NET_TRAMO_USE_SSL: SMTP then POP3; s = TLS from the start, r = STARTTLS demanded.
    const char* table[9] = {"--", "ss", "-s", "s-", "r-", "rs", "-r", "sr", "rr"};
    for (int m = 0; m <= 8; m++) {
        char smtp[64], pop3[64];
        tramo_smtp_url(m, "mx", smtp, sizeof smtp);
        tramo_pop3_url(m, "mx", pop3, sizeof pop3);
        const char want_s = table[m][0], want_p = table[m][1];
        EXPECT_STREQ(smtp, want_s == 's' ? "smtps://mx" : "smtp://mx") << m;
        EXPECT_STREQ(pop3, want_p == 's' ? "pop3s://mx" : "pop3://mx") << m;
        EXPECT_EQ(tramo_smtp_tls(m) == TRAMO_TLS_REQUIRED, want_s == 'r') << m;
        EXPECT_EQ(tramo_pop3_tls(m) == TRAMO_TLS_REQUIRED, want_p == 'r') << m;
    }
}

TEST_F(TransferTest, SmtpTlsModesAgainstServer) {
    std::string ca = install_test_ca(m_root);
    ASSERT_FALSE(ca.empty());
    struct Case {
        const char* server_mode;
        int use_ssl;
        int result;
        bool encrypted;
    } cases[] = {
        {"smtps", 1, 0, true},      // TLS from the start
        {"smtps", 7, 0, true},
        {"starttls", 4, 0, true},   // STARTTLS demanded
        {"starttls", 8, 0, true},
        {"starttls", 0, 0, true},   // plain mode with a login still takes STARTTLS when offered
        {"plain", 4, -1, false},    // demanded TLS that the server lacks: nothing goes out
    };
    for (const Case& c : cases) {
        SmtpOptions o;
        o.mode = c.server_mode;
        o.user = "dev";
        o.password = kPass;
        SmtpServer srv(m_root, o, ca);
        ASSERT_TRUE(srv.ready());
        tramo_transfer_reset();
        EXPECT_EQ(send(srv.server(), c.use_ssl, "ann@x.test", "mode"), c.result) << c.server_mode << c.use_ssl;
        auto mails = srv.mails();
        ASSERT_EQ(mails.size(), c.result == 0 ? 1u : 0u) << c.server_mode << c.use_ssl;
        if (c.result == 0) {
            EXPECT_EQ(mails[0]["tls"].get<bool>(), c.encrypted);
            EXPECT_EQ(mails[0]["from"], "dev@tramo.test");
        }
    }
}

TEST_F(TransferTest, PlainServerWithoutStarttlsWarnsOnce) {
    SmtpOptions o;
    o.user = "dev";
    o.password = kPass;
    SmtpServer srv(m_root, o);
    ASSERT_TRUE(srv.ready());
    EXPECT_EQ(send(srv.server(), 0, "ann@x.test", "one"), 0);
    EXPECT_EQ(send(srv.server(), 0, "ann@x.test", "two"), 0);
    ASSERT_EQ(srv.mails().size(), 2u);
    EXPECT_FALSE(srv.mails()[0]["tls"].get<bool>());
    std::string log = m_log.Text();
    size_t first = log.find("credentials sent without TLS");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("credentials sent without TLS", first + 1), std::string::npos);
}

TEST_F(TransferTest, WrongCaFailsAndReportsOnce) {
    std::string ca = install_test_ca(m_root, "ca_server");
    ASSERT_FALSE(ca.empty());
    SmtpOptions o;
    o.mode = "smtps";
    SmtpServer srv(m_root, o, ca);
    ASSERT_TRUE(srv.ready());
    // The board trusts another CA than the one that signed the server.
    ASSERT_FALSE(install_test_ca(m_root, "ca_other").empty());
    NotifySpy spy;
    EXPECT_EQ(send(srv.server(), 1, "ann@x.test", "a", false, &spy), -1);
    EXPECT_EQ(send(srv.server(), 1, "ann@x.test", "b", false, &spy), -1);
    EXPECT_TRUE(srv.mails().empty());
    EXPECT_EQ(spy.codes, std::vector<int>{IPC_LOG_SMTP_FAIL});
    EXPECT_TRUE(m_log.Contains("curl_easy_perform() failed"));
}

TEST_F(TransferTest, DeniedLoginRetriesWithPlainAndReportsOncePerRun) {
    std::string ca = install_test_ca(m_root);
    SmtpOptions o;
    o.mode = "starttls";
    o.user = "dev";
    o.password = kPass;
    o.deny_logins = 3;
    SmtpServer srv(m_root, o, ca);
    ASSERT_TRUE(srv.ready());
    NotifySpy spy;
    // First login denied, the retry with AUTH=PLAIN denied too: one login-failure report.
    EXPECT_EQ(send(srv.server(), 4, "ann@x.test", "1", true, &spy), -1);
    EXPECT_TRUE(m_log.Contains("retry auth PLAIN AUTH"));
    EXPECT_EQ(spy.codes, std::vector<int>{IPC_LOG_SMTP_LOGIN_FAIL});
    // Still failing: no further report.
    EXPECT_EQ(send(srv.server(), 4, "ann@x.test", "2", true, &spy), -1);
    EXPECT_EQ(spy.codes.size(), 1u);
    // A success ends the run; the next failure reports again.
    EXPECT_EQ(send(srv.server(), 4, "ann@x.test", "3", true, &spy), 0);
    EXPECT_EQ(send(srv.server(), 4, "ann@x.test", "4", true, &spy, "wrong"), -1);
    EXPECT_EQ(spy.codes, (std::vector<int>{IPC_LOG_SMTP_LOGIN_FAIL, IPC_LOG_SMTP_LOGIN_FAIL}));
    std::vector<std::string> auth = split_lines(srv.auth_log());
    ASSERT_GE(auth.size(), 4u);
    EXPECT_EQ(auth[1], "PLAIN denied");  // the retry used PLAIN
    EXPECT_EQ(auth[3], "PLAIN ok");
    ASSERT_EQ(srv.mails().size(), 1u);
    EXPECT_EQ(srv.mails()[0]["login"], "dev");
}

TEST_F(TransferTest, RecipientListLargeMailAndPermanentRejection) {
    SmtpOptions o;
    o.reject = {"bad@x.test"};
    SmtpServer srv(m_root, o);
    ASSERT_TRUE(srv.ready());
    // Tags, blanks and both separators: three envelope recipients.
    EXPECT_EQ(send(srv.server(), 0, "Ann <ann@x.test>, <bob@x.test>;cid@x.test", "hello", false), 0);
    // A mail of several MiB arrives byte for byte.
    std::string big;
    for (int i = 0; big.size() < 6u * 1024 * 1024; i++) big += "line " + std::to_string(i) + " of a long mail\r\n";
    EXPECT_EQ(send(srv.server(), 0, "ann@x.test", big, false), 0);
    // A refused recipient fails for good, unlike a broken connection.
    EXPECT_EQ(send(srv.server(), 0, "bad@x.test", "x", false), -1);
    EXPECT_TRUE(smtp_last_permanent());
    EXPECT_EQ(smtp_last_response(), 550);
    auto mails = srv.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0]["rcpt"], (std::vector<std::string>{"ann@x.test", "bob@x.test", "cid@x.test"}));
    std::string data = mails[1]["data"];
    EXPECT_EQ(data, mail_text("ann@x.test", big));
    int port = srv.port();
    (void)port;
}

TEST_F(TransferTest, StalledServerFailsAfterTheStallLimitAndTheHandleSendsOn) {
    SmtpOptions o;
    o.control = m_root.host("/smtp_control");
    const std::string hold = "MAIL hold\n";
    write_host_file(o.control, hold.data(), hold.size());
    SmtpServer srv(m_root, o);
    ASSERT_TRUE(srv.ready());
    tramo_transfer_set_stall_seconds(2);
    // The server stops answering before the mail's body: the send fails at the stall limit, not
    // for good.
    EXPECT_EQ(send(srv.server(), 0, "ann@x.test", "held", false), -1);
    EXPECT_FALSE(smtp_last_permanent());
    // Released as the sender thread does after a failure: the goodbye on the held connection
    // does not wait for the stalled server either.
    curl_easy_cleanup(m_curl);
    m_curl = curl_easy_init();
    write_host_file(o.control, "", 0);
    tramo_transfer_set_stall_seconds(TRAMO_STALL_SECONDS);  // a busy host's slow answers are no stall
    EXPECT_EQ(send(srv.server(), 0, "ann@x.test", "next", false), 0);
    auto mails = srv.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["data"], mail_text("ann@x.test", "next"));
}

// Once the mail's body went (the server holds its final reply here), an ignition off no longer
// cuts the send, nor does the stall limit: only its own bound ends it, as a failure; a stop still
// cuts it, and a cut reports nothing.
TEST_F(TransferTest, AfterTheBodyWentOnlyAStopCutsTheSend) {
    SmtpOptions o;
    o.control = m_root.host("/smtp_control");
    const std::string hold = "DATA hold\n";
    write_host_file(o.control, hold.data(), hold.size());
    SmtpServer srv(m_root, o);
    ASSERT_TRUE(srv.ready());
    tramo_transfer_set_stall_seconds(2);
    tramo_transfer_set_bounds(TRAMO_FLOOR_BYTES_PER_SECOND, 8, TRAMO_LIST_BOUND_LINES);
    int holds = 0;
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop" : "ignition off");
        std::atomic<int> cancel{0}, off{0};
        tramo_transfer_set_cancel(&cancel, &off);
        NotifySpy spy;
        ++holds;
        std::thread ask([&] {
            wait_until([&] { return count_of(srv.refused_log(), "DATA hold") == holds; });
            (stop ? cancel : off) = 1;
        });
        EXPECT_EQ(send(srv.server(), 0, "ann@x.test", "held", false, &spy), -1);
        ask.join();
        tramo_transfer_set_cancel(nullptr);
        EXPECT_EQ(spy.codes, stop ? std::vector<int>{} : std::vector<int>{IPC_LOG_SMTP_FAIL});
        curl_easy_cleanup(m_curl);
        m_curl = curl_easy_init();
    }
}

// A final reply slower than the stall limit (a relay scanning the mail): once the body has gone
// only the transfer's own bound ends the wait, so the mail is delivered once and no failure is
// counted or reported.
TEST_F(TransferTest, SlowFinalReplyAfterTheBodyIsWaitedFor) {
    SmtpOptions o;
    o.control = m_root.host("/smtp_control");
    const std::string wait = "DATA wait 4\n";
    write_host_file(o.control, wait.data(), wait.size());
    SmtpServer srv(m_root, o);
    ASSERT_TRUE(srv.ready());
    tramo_transfer_set_stall_seconds(2);
    NotifySpy spy;
    EXPECT_EQ(send(srv.server(), 0, "ann@x.test", "scanned slowly", false, &spy), 0);
    EXPECT_TRUE(spy.codes.empty());
    EXPECT_EQ(srv.mail_count(), 1u);
}

TEST_F(TransferTest, ConnectionRefusedIsNotPermanent) {
    RefusingPort refused;
    EXPECT_EQ(send(refused.Address(), 0, "ann@x.test", "x", false), -1);
    EXPECT_FALSE(smtp_last_permanent());
    EXPECT_EQ(smtp_send_mem(nullptr, nullptr, 0, "smtp://x", 0, nullptr, nullptr, "a", "b", nullptr), -1);
}

TEST_F(TransferTest, ProgressOfSmallMailAndMaskedTrace) {
    SmtpOptions o;
    o.user = "dev";
    o.password = kPass;
    SmtpServer srv(m_root, o);
    ASSERT_TRUE(srv.ready());
    EXPECT_EQ(send(srv.server(), 0, "ann@x.test", std::string(900, 'a')), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NE(out.find("TX:   0 %"), std::string::npos);
    EXPECT_NE(err.find("> AUTH\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(kPass), std::string::npos);
    EXPECT_NE(err.find("[data not shown]"), std::string::npos);
}

// ---- POP3 --------------------------------------------------------------------------------------
class Pop3Test : public TransferTest {
protected:
    int fetch(const std::string& server, int use_ssl, NotifySpy* spy = nullptr, const char* password = kPass) {
        char url[128];
        tramo_pop3_url(use_ssl, server.c_str(), url, sizeof url);
        return pop3_mail(url, tramo_pop3_tls(use_ssl) == TRAMO_TLS_REQUIRED, "dev@tramo.test", "tramo", password,
                         TRAMO_INBOX_DIR, spy);
    }
    std::vector<std::string> inbox() { return outbox_list(TRAMO_INBOX_DIR, false); }
};

TEST_F(Pop3Test, FetchesDeletesAndMasksPass) {
    Pop3Server srv(m_root, kPass);
    ASSERT_TRUE(srv.ready()) << srv.log();
    m_root.mkdirs(TRAMO_INBOX_DIR);
    // Empty mailbox: nothing fetched, no "new mail" line.
    EXPECT_EQ(fetch(srv.server(), 0), 0);
    EXPECT_FALSE(m_log.Contains("new mail"));
    srv.deliver("From: ann@x.test\r\nSubject: one\r\n\r\nfirst\r\n");
    srv.deliver("From: ann@x.test\r\nSubject: two\r\n\r\nsecond\r\n");
    EXPECT_EQ(fetch(srv.server(), 0), 0);
    EXPECT_TRUE(m_log.Contains("new mail 2 ea"));
    auto files = inbox();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(m_root.read(files[0]).find("first"), std::string::npos);
    EXPECT_NE(m_root.read(files[1]).find("second"), std::string::npos);
    EXPECT_EQ(srv.waiting(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // Dovecot offers SASL: the login goes by AUTH, shown without its argument.
    EXPECT_NE(err.find("> AUTH\n"), std::string::npos) << err;
}

TEST_F(Pop3Test, TlsModesAndWrongPassword) {
    std::string ca = install_test_ca(m_root);
    Pop3Server srv(m_root, kPass, ca);
    ASSERT_TRUE(srv.ready()) << srv.log();
    m_root.mkdirs(TRAMO_INBOX_DIR);
    struct Case {
        int use_ssl;
        bool tls_port;
    } cases[] = {{1, true}, {7, false}, {0, false}, {3, false}};
    int n = 0;
    for (const Case& c : cases) {
        srv.deliver("Subject: m" + std::to_string(n++) + "\r\n\r\nx\r\n");
        EXPECT_EQ(fetch(c.tls_port ? srv.tls_server() : srv.server(), c.use_ssl), 0) << c.use_ssl;
    }
    EXPECT_EQ(inbox().size(), 4u);
    // Every login went over TLS, the plain modes by STARTTLS.
    std::string log = srv.log();
    size_t logins = 0, secured = 0;
    for (const std::string& line : split_lines(log)) {
        if (line.find("Login: user=<tramo>") == std::string::npos) continue;
        logins++;
        if (line.find("TLS") != std::string::npos) secured++;
    }
    EXPECT_EQ(logins, 4u);
    EXPECT_EQ(secured, 4u) << log;
    NotifySpy spy;
    EXPECT_EQ(fetch(srv.server(), 6, &spy, "wrong"), -1);
    EXPECT_EQ(fetch(srv.server(), 6, &spy, "wrong"), -1);
    EXPECT_EQ(spy.codes, std::vector<int>{IPC_LOG_POP3_LOGIN_FAIL});
}

// Another test's server on a loopback port of its own: greets every connection as a POP3 server.
class StrangerServer {
public:
    StrangerServer() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_fd, (sockaddr*)&a, sizeof a) == 0 && listen(m_fd, 8) == 0 &&
            getsockname(m_fd, (sockaddr*)&a, &len) == 0)
            m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            for (int c; (c = accept(m_fd, nullptr, nullptr)) >= 0; close(c)) {
                const char hello[] = "+OK stranger ready\r\n";
                if (write(c, hello, sizeof hello - 1) < 0) continue;
            }
        });
    }
    ~StrangerServer() {
        shutdown(m_fd, SHUT_RDWR);  // ends the accept
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

// The test's Dovecot on a port found free that another server took first: it starts on other
// ports, and the stranger answering on the taken one never passes for it.
TEST_F(Pop3Test, ServerStartLeavesAPortTakenBeforeItBinds) {
    StrangerServer stranger;
    ASSERT_GT(stranger.port(), 0);
    const std::string ca = install_test_ca(m_root);
    ASSERT_FALSE(ca.empty());
    struct Case {
        const char* what;
        bool tls;
        std::vector<int> taken;  // picks (from 0) answered with the stranger's port
        int picks;               // ports picked in all
        bool ready;
    } cases[] = {
        {"plain port taken twice", false, {0, 1}, 3, true},
        {"pop3s port taken", true, {1}, 4, true},
        {"every try taken", false, {0, 1, 2, 3, 4}, kPop3PortTries, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        int picks = 0;
        auto pick = [&] {
            const bool take = std::find(c.taken.begin(), c.taken.end(), picks++) != c.taken.end();
            return take ? stranger.port() : tramo_free_port();
        };
        Pop3Server srv(root, kPass, c.tls ? ca : "", pick);
        EXPECT_EQ(srv.ready(), c.ready) << srv.log();
        EXPECT_EQ(picks, c.picks);
        if (!c.ready) continue;
        EXPECT_NE(srv.port(), stranger.port());
        EXPECT_NE(srv.tls_port(), stranger.port());
        EXPECT_EQ(greeting_of(srv.port()), "+OK " + srv.greeting());
    }
    EXPECT_EQ(greeting_of(stranger.port()), "+OK stranger ready");
}

// A mailbox drains a hundred mails a check, also one whose listing has more lines than the time
// bound of a listing is reckoned with (20 here): the listing is read to its end.
TEST_F(Pop3Test, FetchesAtMostHundredPerCheck) {
    Pop3Server srv(m_root, kPass);
    ASSERT_TRUE(srv.ready()) << srv.log();
    m_root.mkdirs(TRAMO_INBOX_DIR);
    for (long lines : {TRAMO_LIST_BOUND_LINES, 20L}) {
        SCOPED_TRACE(lines);
        tramo_transfer_set_bounds(TRAMO_FLOOR_BYTES_PER_SECOND, TRAMO_BOUND_BASE_SECONDS, lines);
        for (const std::string& f : inbox()) bsp_unlink(f.c_str());
        for (int i = 0; i < 150; i++) srv.deliver("Subject: n" + std::to_string(i) + "\r\n\r\nbody\r\n");
        EXPECT_EQ(fetch(srv.server(), 0), 0);
        EXPECT_EQ(inbox().size(), 100u);
        EXPECT_EQ(srv.waiting(), 50);
        EXPECT_EQ(fetch(srv.server(), 0), 0);
        EXPECT_EQ(inbox().size(), 150u);
        EXPECT_EQ(srv.waiting(), 0);
    }
}

TEST_F(Pop3Test, RefusedDeleteKeepsNothingInTheInbox) {
    Pop3Stub stub(m_root, {"Subject: a\r\n\r\nbody\r\n"});
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    EXPECT_EQ(fetch(stub.server(), 0), -1);
    EXPECT_TRUE(inbox().empty());
    EXPECT_TRUE(m_log.Contains("delete curl_easy_perform() failed"));
    // This peer knows only USER/PASS: the PASS command is shown as its name alone.
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_NE(err.find("> PASS\n"), std::string::npos) << err;
    EXPECT_NE(err.find("> USER\n"), std::string::npos) << err;
}
}  // namespace

TEST_F(Pop3Test, SessionCutAfterAStoredMailNeverAnswersItAgain) {
    // The server drops the connection at the second RETR, so the first message's DELE never
    // takes effect (no QUIT) and the next check finds it listed again.
    Pop3StubOptions opt;
    opt.accept_dele = true;
    opt.drop_retr = 2;
    Pop3Stub stub(m_root, {"Subject: a\r\n\r\nfirst\r\n", "Subject: b\r\n\r\nsecond\r\n"}, opt);
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    const std::string handled = pop3_handled_path(TRAMO_INBOX_DIR);
    m_root.write(handled + ".tmp99_0", "uid-1-0.eml\n");  // a write cut by an earlier run
    EXPECT_EQ(fetch(stub.server(), 0), -1);
    EXPECT_FALSE(m_root.exists(handled + ".tmp99_0"));
    auto files = inbox();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(m_root.read(files[0]).find("first"), std::string::npos);
    bsp_unlink(files[0].c_str());  // handled, as the inbox pass does

    EXPECT_EQ(fetch(stub.server(), 0), 0);
    files = inbox();
    ASSERT_EQ(files.size(), 1u) << stub.commands();
    EXPECT_NE(m_root.read(files[0]).find("second"), std::string::npos);
    EXPECT_TRUE(m_log.Contains("pop3 mail 1 already handled, deleted"));
    std::string cmds = stub.commands();
    EXPECT_EQ(cmds.find("RETR 1"), cmds.rfind("RETR 1")) << cmds;  // fetched once only

    // The session ended well this time: the server holds nothing. An empty listing forgets no
    // remembered id (a listing cut right after its status line looks the same).
    const std::string ids = m_root.read(handled);
    EXPECT_NE(ids, "");
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    EXPECT_EQ(inbox().size(), 1u);
    EXPECT_EQ(m_root.read(handled), ids);
}

TEST_F(Pop3Test, MailOverTheSizeCapIsDeletedUnread) {
    Pop3Server srv(m_root, kPass);
    ASSERT_TRUE(srv.ready()) << srv.log();
    m_root.mkdirs(TRAMO_INBOX_DIR);
    std::string big = "Subject: big\r\n\r\n";
    while ((long)big.size() <= POP3_MAX_MAIL_BYTES) big += std::string(998, '-') + "\r\n";
    srv.deliver(big);
    srv.deliver("Subject: small\r\n\r\nbody\r\n");
    EXPECT_EQ(fetch(srv.server(), 0), 0);
    auto files = inbox();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(m_root.read(files[0]).find("small"), std::string::npos);
    EXPECT_EQ(srv.waiting(), 0);
    EXPECT_TRUE(m_log.Contains("deleted unread"));
}

// Only a server's -ERR to UIDL means it has none (all is fetched). A UIDL cut off or held past
// its bound ends the check, with or without handled ids on the card: a mail fetched without its
// id saved would be answered again after a session that ends badly.
TEST_F(Pop3Test, UidlFailureFallsBackOnlyOnTheServersRefusal) {
    struct Row {
        const char* uidl;
        const char* handled;
        int rc;
        bool fetched;
    } rows[] = {{"drop", "uid-1-0.eml\n", -1, false},
                {"drop", "", -1, false},
                {"hold", "", -1, false},
                {"err", "uid-1-0.eml\n", 0, true},
                {"err", "", 0, true}};  // one command log: the rows without a fetch first
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.uidl) + (*r.handled ? " with handled ids" : " with none"));
        // A held UIDL ends after about 2 s; the others keep the real bounds, which no busy host reaches.
        if (std::string(r.uidl) == "hold")
            tramo_transfer_set_bounds(100000, 2, 20);
        else
            tramo_transfer_set_bounds(TRAMO_FLOOR_BYTES_PER_SECOND, TRAMO_BOUND_BASE_SECONDS,
                                      TRAMO_LIST_BOUND_LINES);
        Pop3StubOptions opt;
        opt.accept_dele = true;
        opt.uidl = r.uidl;
        Pop3Stub stub(m_root, {"Subject: a\r\n\r\nfirst\r\n"}, opt);
        ASSERT_TRUE(stub.ready());
        m_root.mkdirs(TRAMO_INBOX_DIR);
        m_root.write(pop3_handled_path(TRAMO_INBOX_DIR), r.handled);
        EXPECT_EQ(fetch(stub.server(), 0), r.rc);
        std::string cmds = stub.commands();
        EXPECT_EQ(cmds.find("RETR 1") != std::string::npos, r.fetched) << cmds;
        EXPECT_EQ(inbox().size(), r.fetched ? 1u : 0u);
        for (const std::string& f : inbox()) bsp_unlink(f.c_str());
    }
}

// A server that closes in the middle of an answer: libcurl takes the close for the answer's end.
// A cut listing prunes no handled id and fetches nothing; a cut mail is neither stored nor
// deleted. The next, whole check fetches the mail whole and deletes the handled one (the last
// listed) unread. A listing cut right after its status line looks empty: it forgets no id.
TEST_F(Pop3Test, AnswerCutByTheServersCloseEndsTheCheck) {
    const std::string mail = "Subject: a\r\n\r\nfirst line of the command mail\r\nsecond line\r\n";
    struct Row {
        const char* cut;
        int mails;
        int rc;
    } rows[] = {{"uidl-status", 2, -1}, {"uidl-line", 2, -1},  {"uidl-line", 102, -1},  // past the first 100
                {"uidl-mid", 2, -1},    {"list-status", 2, 0}, {"list-mid", 2, -1},    {"retr-mid", 2, -1},
                {"retr-blank", 2, -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cut) + " of " + std::to_string(r.mails));
        std::vector<std::string> box = {mail};
        while ((int)box.size() < r.mails - 1) box.push_back("Subject: n\r\n\r\nfiller\r\n");
        box.push_back("Subject: b\r\n\r\nhandled earlier\r\n");
        const std::string last = std::to_string(r.mails);
        const std::string last_id = "uid-" + last + "-" + std::to_string(r.mails - 1) + ".eml\n";
        Pop3StubOptions opt;
        opt.accept_dele = true;
        opt.cut = r.cut;
        Pop3Stub stub(m_root, box, opt);
        ASSERT_TRUE(stub.ready());
        m_root.mkdirs(TRAMO_INBOX_DIR);
        const size_t earlier = stub.commands().size();  // the rows share one command log
        const std::string handled = pop3_handled_path(TRAMO_INBOX_DIR);
        m_root.write(handled, last_id);  // its DELE never took effect
        EXPECT_EQ(fetch(stub.server(), 0), r.rc);
        std::string cmds = stub.commands().substr(earlier);
        const bool retr_cut = std::string(r.cut).compare(0, 5, "retr-") == 0;
        EXPECT_EQ(cmds.find("RETR ") != std::string::npos, retr_cut) << cmds;
        // A close right after a line end passes for the mail's end: its DELE goes in a new
        // session, which is then ended without its goodbye (the next check fetches it whole).
        if (std::string(r.cut) != "retr-blank") {
            EXPECT_EQ(cmds.find("DELE"), std::string::npos) << cmds;
        }
        EXPECT_TRUE(inbox().empty());
        EXPECT_EQ(m_root.read(handled), last_id);

        EXPECT_EQ(fetch(stub.server(), 0), 0);
        auto files = inbox();
        EXPECT_EQ(files.size(), (size_t)std::min(r.mails - 1, 100)) << stub.commands();
        if (!files.empty()) {
            EXPECT_EQ(m_root.read(files[0]).compare(0, mail.size(), mail), 0) << m_root.read(files[0]);
        }
        cmds = stub.commands().substr(earlier);
        EXPECT_EQ(cmds.find("RETR " + last + "\n"), std::string::npos) << cmds;
        EXPECT_EQ(cmds.find("DELE " + last + "\n") != std::string::npos, r.mails <= 100) << cmds;
        const std::string now = m_root.read(handled);
        EXPECT_EQ(now.compare(0, last_id.size(), last_id), 0) << now;
        EXPECT_NE(now.find("uid-1-0.eml\n"), std::string::npos) << now;
        for (const std::string& f : inbox()) bsp_unlink(f.c_str());
    }
}

// A check cut by an ignition off (or a stop) is no failure: it reports nothing and leaves the
// report latch alone, so the failure run after it (a refused login here) is reported, once.
TEST_F(Pop3Test, CutCheckNeitherReportsNorHoldsBackTheNextReport) {
    StallPeer held(m_root, "list-hold");
    ASSERT_TRUE(held.ready());
    Pop3Server srv(m_root, kPass);
    ASSERT_TRUE(srv.ready()) << srv.log();
    m_root.mkdirs(TRAMO_INBOX_DIR);
    std::atomic<int> off{0};
    tramo_transfer_set_cancel(nullptr, &off);
    NotifySpy spy;
    std::thread ignition([&] {
        wait_until([&] { return held.commands().find("LIST") != std::string::npos; });
        off = 1;
    });
    EXPECT_EQ(fetch(held.server(), 0, &spy), -1);
    ignition.join();
    tramo_transfer_set_cancel(nullptr);
    EXPECT_TRUE(spy.codes.empty());
    EXPECT_EQ(fetch(srv.server(), 0, &spy, "wrong"), -1);
    EXPECT_EQ(fetch(srv.server(), 0, &spy, "wrong"), -1);
    EXPECT_EQ(spy.codes, std::vector<int>{IPC_LOG_POP3_LOGIN_FAIL});
}

// A mail larger than its listing said is stopped at the cap and deleted, not left to stop every
// later check at the same place.
TEST_F(Pop3Test, MailLargerThanItsListingIsDeletedUnread) {
    Pop3StubOptions opt;
    opt.accept_dele = true;
    opt.list_size = 100;
    std::string big = "Subject: big\r\n\r\n";
    while ((long)big.size() <= POP3_MAX_MAIL_BYTES) big += std::string(998, '-') + "\r\n";
    Pop3Stub stub(m_root, {big, "Subject: small\r\n\r\nbody\r\n"}, opt);
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    auto files = inbox();
    ASSERT_EQ(files.size(), 1u) << stub.commands();
    EXPECT_NE(m_root.read(files[0]).find("small"), std::string::npos);
    EXPECT_NE(stub.commands().find("DELE 1"), std::string::npos);
    EXPECT_TRUE(m_log.Contains("pop3 mail 1 over"));
}

// A handled id that cannot be saved: the mail is not committed and stays on the server for the
// next check (the session ends without its goodbye).
TEST_F(Pop3Test, UnsavedHandledIdLeavesTheMailOnTheServer) {
    Pop3StubOptions opt;
    opt.accept_dele = true;
    Pop3Stub stub(m_root, {"Subject: a\r\n\r\nfirst\r\n"}, opt);
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    const std::string handled = pop3_handled_path(TRAMO_INBOX_DIR);
    sim_fault_reset();
    sim_fault_fail_writes(handled.c_str(), ENOSPC, -1);  // the list cannot be written
    EXPECT_EQ(fetch(stub.server(), 0), -1);
    sim_fault_clear_path_faults();
    sim_fault_disable();
    EXPECT_TRUE(inbox().empty());
    EXPECT_TRUE(m_log.Contains("write " + handled));
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    auto files = inbox();
    ASSERT_EQ(files.size(), 1u) << stub.commands();
    EXPECT_NE(m_root.read(files[0]).find("first"), std::string::npos);
}

// One write or flush that fails anywhere in a check (the mail's file, the list of handled ids,
// their folder's flush after the rename) never loses the mail: the next check stores it.
TEST_F(Pop3Test, OneFailedWriteNeverLosesTheMail) {
    bool beyond = false;
    for (int k = 0; k < 60 && !beyond; ++k) {
        SCOPED_TRACE(k);
        Pop3StubOptions opt;
        opt.accept_dele = true;
        Pop3Stub stub(m_root, {"Subject: a\r\n\r\nfirst\r\n"}, opt);
        ASSERT_TRUE(stub.ready());
        m_root.mkdirs(TRAMO_INBOX_DIR);
        for (const std::string& f : inbox()) bsp_unlink(f.c_str());
        bsp_unlink(pop3_handled_path(TRAMO_INBOX_DIR).c_str());
        bsp_unlink(pop3_fails_path(TRAMO_INBOX_DIR).c_str());
        sim_fault_reset();
        sim_fault_fail_writes_after("/tmp/network", EIO, k, 1);
        const int rc = fetch(stub.server(), 0);
        sim_fault_clear_path_faults();
        sim_fault_disable();
        beyond = rc == 0;  // the fault came after every write of the check
        if (!beyond) {
            EXPECT_EQ(fetch(stub.server(), 0), 0);
        }
        auto files = inbox();
        ASSERT_EQ(files.size(), 1u) << stub.commands();
        EXPECT_NE(m_root.read(files[0]).find("first"), std::string::npos);
    }
    EXPECT_TRUE(beyond);
}

// The fetched mail's file cannot be committed (a full card) after its id was saved as handled:
// the id is taken back, so the next check fetches the mail again and it lands in the inbox.
TEST_F(Pop3Test, FailedInboxCommitTakesTheHandledIdBack) {
    Pop3StubOptions opt;
    opt.accept_dele = true;
    Pop3Stub stub(m_root, {"Subject: a\r\n\r\ncommand\r\n"}, opt);
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    sim_fault_reset();
    sim_fault_fail_writes((std::string(TRAMO_INBOX_DIR) + "/").c_str(), ENOSPC, 1);
    EXPECT_EQ(fetch(stub.server(), 0), -1);
    sim_fault_disable();
    EXPECT_TRUE(inbox().empty());
    EXPECT_EQ(m_root.read(pop3_handled_path(TRAMO_INBOX_DIR)).find("uid-1"), std::string::npos);
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    auto files = inbox();
    ASSERT_EQ(files.size(), 1u) << stub.commands();
    EXPECT_NE(m_root.read(files[0]).find("command"), std::string::npos);
    const std::string cmds = stub.commands();
    EXPECT_NE(cmds.find("RETR 1"), cmds.rfind("RETR 1")) << cmds;  // fetched twice
}

// A long list of handled ids the server still lists loses none of them: a check cut after a
// new mail never answers an old one again.
TEST_F(Pop3Test, HandledIdsStillListedAreNeverDropped) {
    Pop3StubOptions opt;
    opt.accept_dele = true;
    opt.drop_retr = 2;
    std::vector<std::string> box = {"Subject: a\r\n\r\nnew a\r\n", "Subject: b\r\n\r\nnew b\r\n"};
    std::string ids;
    for (int i = 2; i < 1002; i++) {
        box.push_back("Subject: old\r\n\r\nold " + std::to_string(i) + "\r\n");
        ids += "uid-" + std::to_string(i + 1) + "-" + std::to_string(i) + ".eml\n";
    }
    Pop3Stub stub(m_root, box, opt);
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    m_root.write(pop3_handled_path(TRAMO_INBOX_DIR), ids);
    EXPECT_EQ(fetch(stub.server(), 0), -1);
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    std::string cmds = stub.commands();
    EXPECT_NE(cmds.find("RETR 2"), std::string::npos) << cmds;
    EXPECT_EQ(cmds.find("RETR 3"), std::string::npos) << cmds;
    EXPECT_EQ(inbox().size(), 2u);
}

// A message the server can never deliver whole (a damaged file on its side) ends every check at
// the same place: after five such checks it is deleted unread and the mail after it comes. The
// mail before it, stored at the first check, is answered once although no session is committed
// until then.
TEST_F(Pop3Test, MailTheServerNeverDeliversIsDeletedUnreadAfterFiveChecks) {
    const std::string two = "Subject: b\r\n\r\n" + std::string(300, 'x') + " damaged two\r\n";
    for (const char* mode : {"cut", "err"}) {
        SCOPED_TRACE(mode);
        Pop3StubOptions opt;
        opt.accept_dele = true;
        opt.bad_retr = 2;
        opt.bad_retr_mode = mode;
        Pop3Stub stub(m_root, {"Subject: a\r\n\r\nmail one\r\n", two, "Subject: c\r\n\r\nmail three\r\n"},
                      opt);
        ASSERT_TRUE(stub.ready());
        m_root.mkdirs(TRAMO_INBOX_DIR);
        bsp_unlink(pop3_handled_path(TRAMO_INBOX_DIR).c_str());  // the rows' mails share their ids
        bsp_unlink(pop3_fails_path(TRAMO_INBOX_DIR).c_str());
        const size_t earlier = stub.commands().size();
        std::map<std::string, int> answered;
        int rc = -1, checks = 0;
        while (rc != 0 && checks < 6) {
            rc = fetch(stub.server(), 0);
            checks++;
            for (const std::string& f : inbox()) {  // handled, as the inbox pass does
                const std::string text = m_root.read(f);
                for (const char* m : {"mail one", "damaged two", "mail three"})
                    if (text.find(m) != std::string::npos) answered[m]++;
                bsp_unlink(f.c_str());
            }
        }
        const std::string cmds = stub.commands().substr(earlier);
        EXPECT_EQ(rc, 0) << cmds;
        EXPECT_EQ(answered["mail one"], 1) << cmds;
        EXPECT_EQ(answered["damaged two"], 0) << cmds;
        EXPECT_EQ(answered["mail three"], 1) << cmds;
        EXPECT_NE(cmds.find("DELE 2\n"), std::string::npos) << cmds;
        EXPECT_TRUE(m_log.Contains("pop3 mail 2 failed fetches weigh 10, deleted unread"));
        // Committed: the server holds nothing more.
        const size_t before = stub.commands().size();
        EXPECT_EQ(fetch(stub.server(), 0), 0);
        EXPECT_TRUE(inbox().empty());
        EXPECT_EQ(stub.commands().substr(before).find("RETR"), std::string::npos);
    }
}

// Without UIDL a message's failures are kept by its number and size. Once the damaged message is
// deleted unread and the session committed, the next message of that size takes its number: it
// is fetched, not deleted unread for failures it never had.
TEST_F(Pop3Test, FailuresOfAMailDeletedUnreadDoNotPassToTheNextWithoutUidl) {
    Pop3StubOptions opt;
    opt.accept_dele = true;
    opt.uidl = "err";
    opt.list_size = 100;  // every message listed alike, as templated command mails are
    opt.bad_retr = 1;
    opt.bad_retr_mode = "err";
    std::vector<std::string> box = {"Subject: a\r\n\r\ndamaged\r\n"};
    // One more than a check takes: the last is listed first only after the check that deletes
    // the damaged one.
    for (int i = 0; i < POP3_MAX_LIST; i++) box.push_back("Subject: n\r\n\r\nmail " + std::to_string(i) + "\r\n");
    Pop3Stub stub(m_root, box, opt);
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    int rc = -1, checks = 0;
    while (rc != 0 && checks < 6) {
        rc = fetch(stub.server(), 0);
        checks++;
    }
    ASSERT_EQ(rc, 0) << stub.commands();
    EXPECT_TRUE(m_log.Contains("pop3 mail 1 failed fetches weigh 10, deleted unread"));
    EXPECT_EQ(inbox().size(), (size_t)POP3_MAX_LIST - 1);
    for (const std::string& f : inbox()) bsp_unlink(f.c_str());
    const size_t before = stub.commands().size();
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    const std::string cmds = stub.commands().substr(before);
    EXPECT_NE(cmds.find("RETR 1"), std::string::npos) << cmds;
    auto files = inbox();
    ASSERT_EQ(files.size(), 1u) << cmds;
    EXPECT_NE(m_root.read(files[0]).find("mail " + std::to_string(POP3_MAX_LIST - 1)), std::string::npos);
}

// The UIDL answer's time follows the LIST answer's line count: a large mailbox on a slow link is
// read whole instead of timing out at every check.
TEST_F(Pop3Test, UidlBoundFollowsTheListedCount) {
    tramo_transfer_set_bounds(500, 2, 20);  // time for 20 lines: 5.2 s
    Pop3StubOptions opt;
    opt.accept_dele = true;
    opt.pace_uidl_ms = 50;  // 150 lines: 7.5 s at the least
    std::vector<std::string> box;
    for (int i = 0; i < 150; i++) box.push_back("Subject: n\r\n\r\nmail " + std::to_string(i) + "\r\n");
    Pop3Stub stub(m_root, box, opt);
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    EXPECT_EQ(inbox().size(), 100u) << stub.commands();
}

// A handled-id file that cannot be read ends the check before anything is fetched, so a handled
// mail the server still lists is not answered again. A shortage of descriptors passes and never
// costs the list; a read error of the card that lasts three checks has the file set aside, and
// the third check goes on with an empty list (the handled mail is answered again, the worst case).
// The count is the card's: three program starts of one check each (a vehicle powered per drive)
// reach it as three checks of one run do.
TEST_F(Pop3Test, UnreadableHandledIdsEndTheCheckUntilTheFileIsSetAside) {
    struct Row {
        int err;
        int checks;      // checks made with the fault on
        bool set_aside;  // the last of them set the file aside and fetched
        bool restarts;   // a program start before each check
    };
    for (const Row& row : {Row{EIO, 3, true, false}, Row{EIO, 3, true, true}, Row{EMFILE, 1, false, false},
                           Row{EMFILE, 4, false, true}}) {
        SCOPED_TRACE(std::string(strerror(row.err)) + " x" + std::to_string(row.checks) +
                     (row.restarts ? " restarts" : ""));
        tramo_transfer_reset();
        bsp_unlink(pop3_handled_fails_path(TRAMO_INBOX_DIR).c_str());
        Pop3StubOptions opt;
        opt.accept_dele = true;
        Pop3Stub stub(m_root, {"Subject: a\r\n\r\nhandled\r\n", "Subject: b\r\n\r\nnew\r\n"}, opt);
        ASSERT_TRUE(stub.ready());
        m_root.mkdirs(TRAMO_INBOX_DIR);
        const size_t earlier = stub.commands().size();
        const std::string handled = pop3_handled_path(TRAMO_INBOX_DIR);
        bsp_unlink((handled + ".bad").c_str());
        m_root.write(handled, "uid-1-0.eml\n");
        sim_fault_reset();
        if (row.err == EMFILE)
            sim_fault_fail_opens(handled.c_str(), row.err, row.checks);
        else
            sim_fault_fail_reads(handled.c_str(), row.err, 0, -1);  // every read, until cleared
        for (int c = 1; c <= row.checks; c++) {
            SCOPED_TRACE(c);
            const bool last = c == row.checks;
            if (row.restarts) tramo_transfer_reset();  // what one run counted is gone
            if (last && row.set_aside) {
                EXPECT_EQ(fetch(stub.server(), 0), 0);
            } else {
                EXPECT_EQ(fetch(stub.server(), 0), -1);
                EXPECT_TRUE(pop3_last_local());
                EXPECT_EQ(stub.commands().substr(earlier).find("RETR"), std::string::npos) << stub.commands();
            }
        }
        sim_fault_clear_path_faults();
        sim_fault_disable();
        if (row.set_aside) {
            // The old file kept aside, the new list holds what this check handled.
            EXPECT_EQ(m_root.read(handled + ".bad"), "uid-1-0.eml\n");
            EXPECT_TRUE(m_log.Contains("set aside"));
            EXPECT_EQ(inbox().size(), 2u) << stub.commands();
            EXPECT_FALSE(m_root.exists(pop3_handled_fails_path(TRAMO_INBOX_DIR)));
        } else {
            EXPECT_FALSE(m_root.exists(handled + ".bad"));
            EXPECT_EQ(m_root.read(handled), "uid-1-0.eml\n");
            EXPECT_EQ(fetch(stub.server(), 0), 0);
            const std::string cmds = stub.commands().substr(earlier);
            EXPECT_EQ(cmds.find("RETR 1"), std::string::npos) << cmds;
            auto files = inbox();
            ASSERT_EQ(files.size(), 1u) << cmds;
            EXPECT_NE(m_root.read(files[0]).find("new"), std::string::npos);
        }
        for (const std::string& f : inbox()) bsp_unlink(f.c_str());
        bsp_unlink(handled.c_str());
    }
}

// The card refuses the writes of a mail larger than the stream's buffer (full, or failing): a
// fault of this device, never of the mail. Six such checks neither delete it unread nor count as
// the server's or the link's failure; once the card takes writes again the next check stores it.
TEST_F(Pop3Test, CardRefusingTheMailsWritesNeverCountsAgainstTheMail) {
    std::string body;
    while (body.size() < 40 * 1024) body += "setting line " + std::to_string(body.size()) + "\r\n";
    for (int err : {ENOSPC, EIO}) {
        SCOPED_TRACE(strerror(err));
        tramo_transfer_reset();
        Pop3StubOptions opt;
        opt.accept_dele = true;
        Pop3Stub stub(m_root, {"Subject: cmd\r\n\r\n" + body}, opt);
        ASSERT_TRUE(stub.ready());
        m_root.mkdirs(TRAMO_INBOX_DIR);
        bsp_unlink(pop3_handled_path(TRAMO_INBOX_DIR).c_str());
        bsp_unlink(pop3_fails_path(TRAMO_INBOX_DIR).c_str());
        const size_t earlier = stub.commands().size();
        NotifySpy spy;
        sim_fault_reset();
        sim_fault_fail_writes((std::string(TRAMO_INBOX_DIR) + "/").c_str(), err, -1);
        for (int c = 0; c < 6; c++) {
            SCOPED_TRACE(c);
            EXPECT_EQ(fetch(stub.server(), 0, &spy), -1);
            EXPECT_TRUE(pop3_last_local());  // the sender reports no network failure (17)
        }
        sim_fault_clear_path_faults();
        sim_fault_disable();
        std::string cmds = stub.commands().substr(earlier);
        EXPECT_NE(cmds.find("RETR 1"), std::string::npos) << cmds;
        EXPECT_EQ(cmds.find("DELE"), std::string::npos) << cmds;
        EXPECT_TRUE(spy.codes.empty());
        EXPECT_TRUE(inbox().empty());
        EXPECT_EQ(m_root.read(pop3_fails_path(TRAMO_INBOX_DIR)), "");
        EXPECT_EQ(fetch(stub.server(), 0, &spy), 0);
        auto files = inbox();
        ASSERT_EQ(files.size(), 1u) << stub.commands();
        EXPECT_NE(m_root.read(files[0]).find(body), std::string::npos);
        bsp_unlink(files[0].c_str());
    }
}

// What the server showed weighs more than a link that broke: a mail the server answers with
// -ERR at every check is deleted unread after five of them, one whose answer stalls mid-way at
// every check (a link that cannot carry it) is still on the server after as many, and after five
// more it goes too (one message must not stop the box for good).
TEST_F(Pop3Test, ServerRefusalWeighsMoreThanABrokenLink) {
    const std::string big = "Subject: b\r\n\r\n" + std::string(6000, 'x') + " bad two\r\n";
    for (const char* mode : {"err", "stall"}) {
        SCOPED_TRACE(mode);
        tramo_transfer_reset();
        // A stall ends the fetch after 2 s; the stub's other answers come in milliseconds.
        tramo_transfer_set_stall_seconds(2);
        Pop3StubOptions opt;
        opt.accept_dele = true;
        opt.bad_retr = 1;
        opt.bad_retr_mode = mode;
        Pop3Stub stub(m_root, {big}, opt);
        ASSERT_TRUE(stub.ready());
        m_root.mkdirs(TRAMO_INBOX_DIR);
        bsp_unlink(pop3_handled_path(TRAMO_INBOX_DIR).c_str());
        bsp_unlink(pop3_fails_path(TRAMO_INBOX_DIR).c_str());
        const size_t earlier = stub.commands().size();
        for (int c = 0; c < 5; c++) EXPECT_EQ(fetch(stub.server(), 0), -1);
        // The sixth check: the refused mail is deleted unread, the stalled one tried again.
        const int rc = fetch(stub.server(), 0);
        std::string cmds = stub.commands().substr(earlier);
        if (std::string(mode) == "err") {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(cmds.find("DELE 1"), std::string::npos) << cmds;
            EXPECT_TRUE(m_log.Contains("pop3 mail 1 failed fetches weigh 10, deleted unread"));
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cmds.find("DELE"), std::string::npos) << cmds;
        for (int c = 0; c < 4; c++) EXPECT_EQ(fetch(stub.server(), 0), -1);
        EXPECT_EQ(fetch(stub.server(), 0), 0);
        cmds = stub.commands().substr(earlier);
        EXPECT_NE(cmds.find("DELE 1"), std::string::npos) << cmds;
        EXPECT_TRUE(inbox().empty());
    }
}

// The failed-fetch file names its kind in its first line and starts each entry with a letter, so
// an older build (which read "<count> <id>" lines as failed checks, deleting at five) reads none of
// its weights; a file of that older build is read as that many points, never fewer.
TEST_F(Pop3Test, FailWeightsFileNamesItsKindAndTakesAnOlderFile) {
    Pop3StubOptions opt;
    opt.accept_dele = true;
    opt.bad_retr = 1;
    opt.bad_retr_mode = "err";
    Pop3Stub stub(m_root, {"Subject: a\r\n\r\nrefused\r\n"}, opt);
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    bsp_unlink(pop3_handled_path(TRAMO_INBOX_DIR).c_str());
    const std::string fails = pop3_fails_path(TRAMO_INBOX_DIR);
    m_root.write(fails, "4 uid-1-0.eml\n");  // an older build's count of failed checks
    EXPECT_EQ(fetch(stub.server(), 0), -1);
    EXPECT_EQ(m_root.read(fails), "pop3-fetch-weights\nw6 uid-1-0.eml\n");
    EXPECT_EQ(fetch(stub.server(), 0), -1);
    EXPECT_EQ(fetch(stub.server(), 0), -1);
    EXPECT_EQ(m_root.read(fails), "pop3-fetch-weights\nw10 uid-1-0.eml\n");
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    EXPECT_NE(stub.commands().find("DELE 1"), std::string::npos) << stub.commands();
}

// The inbox is never trimmed under a mail not yet read: with the budget lowered, a command mail
// and then six larger ones fill it after the command and two of them. The check ends cleanly
// there (what was stored committed), the command's file stays, and the rest waits on the server
// for the next check.
TEST_F(Pop3Test, FullInboxEndsTheCheckAndLeavesTheRestOnTheServer) {
    tramo_transfer_reset();
    pop3_set_inbox_budget(OUTBOX_MAX_FILES, 200);  // 100 KiB
    std::vector<std::string> box = {"Subject: cmd\r\n\r\nthe command\r\n"};
    for (int i = 0; i < 6; i++)
        box.push_back("Subject: big\r\n\r\n" + std::string(36 * 1024, 'a' + i) + "\r\n");
    Pop3StubOptions opt;
    opt.accept_dele = true;
    Pop3Stub stub(m_root, box, opt);
    ASSERT_TRUE(stub.ready());
    m_root.mkdirs(TRAMO_INBOX_DIR);
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    EXPECT_TRUE(pop3_last_inbox_full());
    auto files = inbox();
    ASSERT_EQ(files.size(), 3u) << stub.commands();
    EXPECT_NE(m_root.read(files[0]).find("the command"), std::string::npos);
    std::string cmds = stub.commands();
    EXPECT_EQ(cmds.find("RETR 4"), std::string::npos) << cmds;
    EXPECT_EQ(cmds.find("DELE 4"), std::string::npos) << cmds;
    EXPECT_NE(cmds.find("QUIT"), std::string::npos) << cmds;  // the deletions committed
    // Read, as the inbox pass does; the next check takes the next ones.
    for (const std::string& f : files) bsp_unlink(f.c_str());
    const size_t before = stub.commands().size();
    EXPECT_EQ(fetch(stub.server(), 0), 0);
    cmds = stub.commands().substr(before);
    files = inbox();
    ASSERT_EQ(files.size(), 2u) << cmds;
    // The first three were committed: the next is the third large one.
    EXPECT_NE(m_root.read(files[0]).find(std::string(100, 'c')), std::string::npos) << cmds;
}
