// The sender thread's play loop, driven pass by pass with a given time: outbox order, the trash
// rule for refused mails, SMS hand-over, the idle rule, and position tracking against a loopback
// HTTP endpoint.
#include "uploader.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../netlib/tests/modem_peer_fixture.h"
#include "at_modem.h"
#include "board.h"
#include "clip_frames_helper.h"
#include "dr_log.h"
#include "email.h"
#include "ipc_msg.h"
#include "mail_server_helper.h"
#include "mail_transfer.h"
#include "net_app.h"
#include "net_doubles.h"
#include "pdu.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "test_text.h"
#include "tramo_app.h"
#include "tramo_test_util.h"

namespace {
const char* kUploaderPass = "Qx7-secret";

class FakeModem : public NullLink {
public:
    int Destroy() override {  // the thread releases its link manager
        delete this;
        return 0;
    }
    int IsConnected() override { return connected; }
    int NetworkReconnect() override {
        reconnects++;
        return 0;
    }
    int SendSms(const char* pdu, int length) override {
        if (!refuse.empty() && strstr(pdu, refuse.c_str())) return -1;
        sms.push_back(pdu);
        lengths.push_back(length);
        return 0;
    }
    const char* GetPhoneNumber() override { return ""; }
    int ExtCmd(const char*, char*) override { return 0; }
    bool connected = true;
    int reconnects = 0;
    std::string refuse;  // a PDU holding this text is refused, as a modem answers "+CMS ERROR"
    std::vector<std::string> sms;
    std::vector<int> lengths;
};

class Spy : public CNetApp {
public:
    int OnSystemLog(int code, int) override {
        codes.push_back(code);
        if (on_code) on_code(code);
        return 0;
    }
    std::vector<int> codes;
    std::function<void(int)> on_code;  // runs on the sender's side, as the report does
};

// Loopback HTTP endpoint: records each request head and answers with the given status.
class HttpEndpoint {
public:
    // `hold`: the request is read and never answered (a server that hangs).
    explicit HttpEndpoint(int status, bool hold = false) : m_status(status), m_hold(hold) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(m_fd, (sockaddr*)&a, sizeof a);
        listen(m_fd, 4);
        getsockname(m_fd, (sockaddr*)&a, &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~HttpEndpoint() {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
        for (int c : m_held) close(c);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_requests;
    }

private:
    void Serve() {
        for (;;) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, n);
            }
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_requests.push_back(head);
            }
            if (m_hold) {
                m_held.push_back(c);
                continue;
            }
            std::string answer = "HTTP/1.1 " + std::to_string(m_status) + " X\r\nContent-Length: " +
                                 (m_status == 204 ? "0" : "2") + "\r\nConnection: close\r\n\r\n" +
                                 (m_status == 204 ? "" : "ok");
            if (write(c, answer.data(), answer.size()) < 0) {
            }
            close(c);
        }
    }
    int m_status;
    bool m_hold;
    std::vector<int> m_held;
    int m_fd;
    int m_port;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// A loopback listener whose connections take a receive buffer of a kilobyte (they inherit it), so
// what the peer does not read soon stays in the sender's send queue.
int listen_small_window(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, (sockaddr*)&a, sizeof a);
    listen(fd, 4);
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

bool smtp_say(int c, const char* line) { return write(c, line, strlen(line)) == (ssize_t)strlen(line); }

// An SMTP peer that goes silent after its go-ahead for the data: it answers the commands up to
// DATA with 354 and then reads nothing more, with a receive buffer of a few kilobytes, as a link
// that died right after the 354 looks from the sender (its data never reaches the server).
class SilentAfterDataPeer {
public:
    SilentAfterDataPeer() {
        m_fd = listen_small_window(&m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~SilentAfterDataPeer() {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
        for (int c : m_held) close(c);
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }
    int go_aheads() const { return m_go_aheads.load(); }

private:
    void Serve() {
        for (;;) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            m_held.push_back(c);  // closed at the end: the sender sees a link that just stopped
            std::string in;
            char buf[512];
            bool ok = smtp_say(c, "220 silent.test ESMTP\r\n");
            while (ok) {
                size_t end = in.find("\r\n");
                if (end == std::string::npos) {
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    in.append(buf, (size_t)n);
                    continue;
                }
                const std::string cmd = in.substr(0, 4);
                in.erase(0, end + 2);
                if (cmd == "DATA") {
                    smtp_say(c, "354 go ahead\r\n");
                    m_go_aheads++;
                    break;  // nothing more is read
                }
                ok = smtp_say(c, cmd == "QUIT" ? "221 bye\r\n" : "250 ok\r\n");
            }
        }
    }
    int m_fd;
    int m_port;
    std::thread m_thread;
    std::vector<int> m_held;
    std::atomic<int> m_go_aheads{0};
};

// An SMTP peer at the end of a slow link: after its go-ahead for the data it reads a little at a
// time (about 5 KB/s, through a receive buffer of a few kilobytes), so a large mail waits in the
// sender's send queue long after libcurl has written all of it; once the whole mail came it
// answers 250.
class SlowReadingPeer {
public:
    SlowReadingPeer() {
        m_fd = listen_small_window(&m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~SlowReadingPeer() {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }
    int mails() const { return m_mails.load(); }

private:
    void Serve() {
        for (;;) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[512];
            bool ok = smtp_say(c, "220 slow.test ESMTP\r\n");
            bool data = false;
            while (ok && !m_stop) {
                if (data) {
                    size_t end = in.find("\r\n.\r\n");
                    if (end != std::string::npos) {
                        in.erase(0, end + 5);
                        data = false;
                        m_mails++;
                        ok = smtp_say(c, "250 queued\r\n");
                        continue;
                    }
                    usleep(100 * 1000);
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    in.append(buf, (size_t)n);
                    continue;
                }
                size_t end = in.find("\r\n");
                if (end == std::string::npos) {
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    in.append(buf, (size_t)n);
                    continue;
                }
                // The mail's own lines are kept: DATA's answer comes before them.
                const std::string cmd = in.substr(0, 4);
                in.erase(0, end + 2);
                if (cmd == "DATA") {
                    data = true;
                    ok = smtp_say(c, "354 go ahead\r\n");
                    in = "\r\n" + in;  // the end mark of a mail with no line may follow at once
                    continue;
                }
                ok = smtp_say(c, cmd == "QUIT" ? "221 bye\r\n" : "250 ok\r\n");
            }
            close(c);
        }
    }
    int m_fd;
    int m_port;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_mails{0};
};

class UploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        tramo_transfer_reset();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        m_root.mkdirs(TRAMO_OUTBOX_DIR);
        m_root.mkdirs(TRAMO_INBOX_DIR);
        m_modem = new FakeModem();
        m_thread = new CTramoThread(&m_spy, m_modem);
        m_pop3 = m_no_mailbox.Address();
        m_thread->Set3gConfig("apn", "*99#", "491710760000", 0, 0);
    }
    void TearDown() override {
        m_thread->Free();
        std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr() +
                              m_log.Text();
        EXPECT_EQ(printed.find(kUploaderPass), std::string::npos) << "password printed";
        // Failure messages went to the captured output: show it.
        if (HasFailure()) fprintf(stderr, "%s\n", printed.c_str());
    }
    void account(const std::string& smtp, int use_auth = 0) {
        m_smtp = smtp;
        m_thread->SetAccount(m_smtp.c_str(), m_pop3.c_str(), "dev@tramo.test", "dev", kUploaderPass, 0, use_auth, 0);
    }
    std::string queue(const std::string& name, const std::string& content) {
        std::string path = std::string(TRAMO_OUTBOX_DIR) + "/" + name;
        m_root.write(path, content);
        return path;
    }
    // Passes until the thread is idle again (a bounded number), one second apart.
    void run_until_idle(int max_passes = 50) {
        for (int i = 0; i < max_passes; i++) {
            m_thread->PlayStep(m_now++);
            if (m_thread->State() == TRAMO_IDLE) return;
        }
    }
    TempRoot m_root;
    CLogCapture m_log;
    Spy m_spy;
    FakeModem* m_modem;
    CTramoThread* m_thread;
    RefusingPort m_no_mailbox;  // no mailbox to fetch: every check refused
    std::string m_smtp, m_pop3, m_tracking_url;
    time_t m_now = 1700000000;
};

std::string mail(const std::string& rcpt_lines, const std::string& body) {
    return rcpt_lines + "From: dev@tramo.test\r\nSubject: s\r\n\r\n" + body + "\r\n";
}

TEST_F(UploaderTest, SendsInNameOrderOnlyAfterBootOn) {
    SmtpServer srv(m_root, SmtpOptions());
    ASSERT_TRUE(srv.ready());
    account(srv.server());
    queue("0002_B.eml", mail("To: ann@x.test\r\n", "second"));
    queue("0001_A.eml", mail("Cc: bob@x.test\r\n", "first, Cc only"));
    queue("0003_C.sms", "To: +4915112345678\r\n\r\nALERT > car > PANIC");
    m_thread->PlayStart(m_now);
    EXPECT_EQ(m_thread->State(), TRAMO_SEND);
    // Before the boot-on bit nothing goes out, even with the link up.
    for (int i = 0; i < 5; i++) m_thread->PlayStep(m_now++);
    EXPECT_TRUE(srv.mails().empty());
    m_thread->SetBootOn(1);
    run_until_idle();
    auto mails = srv.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_NE(mails[0]["data"].get<std::string>().find("first"), std::string::npos);
    EXPECT_EQ(mails[0]["rcpt"], std::vector<std::string>{"bob@x.test"});
    EXPECT_NE(mails[1]["data"].get<std::string>().find("second"), std::string::npos);
    ASSERT_EQ(m_modem->sms.size(), 1u);
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());
    // Each transfer was announced and reported.
    int active = 0, success = 0;
    for (int c : m_spy.codes) {
        active += c == IPC_LOG_NETWORK_ACTIVE;
        success += c == IPC_LOG_NETWORK_SUCCESS;
    }
    EXPECT_GE(active, 3);
    EXPECT_EQ(success, 3);
}

TEST_F(UploaderTest, RefusedRecipientDoesNotBlockLaterMails) {
    SmtpOptions o;
    o.reject = {"gone@x.test"};
    SmtpServer srv(m_root, o);
    ASSERT_TRUE(srv.ready());
    account(srv.server());
    queue("0001_A.eml", mail("To: gone@x.test\r\n", "refused"));
    queue("0002_B.eml", mail("To: ann@x.test\r\n", "later"));
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    run_until_idle();
    ASSERT_EQ(srv.mails().size(), 1u);
    EXPECT_NE(srv.mails()[0]["data"].get<std::string>().find("later"), std::string::npos);
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());
    EXPECT_EQ(outbox_list(TRAMO_TRASH_DIR, false).size(), 1u);
}

// A mail that keeps failing with the link up stays queued until its failures weigh enough, then
// goes to the trash: a server's refusal for now (451) weighs twice a connection that cannot be
// made, so a link that cannot carry the mail gets twice the tries.
TEST_F(UploaderTest, FailedMailStaysUntilTheFailureLimit) {
    struct Row {
        const char* what;
        int tries;
    };
    for (const Row& row : {Row{"refused connection", TRAMO_SEND_FAIL_LIMIT / TRAMO_SEND_WEIGHT_LINK},
                           Row{"451 at MAIL", TRAMO_SEND_FAIL_LIMIT / TRAMO_SEND_WEIGHT_SERVER}}) {
        SCOPED_TRACE(row.what);
        tramo_transfer_reset();
        m_spy.codes.clear();
        m_modem->reconnects = 0;
        RefusingPort refused;
        SmtpOptions o;
        o.control = m_root.host("/smtp_control");
        write_host_file(o.control, "MAIL 451 4.3.0 busy\n", 20);
        SmtpServer busy(m_root, o);
        ASSERT_TRUE(busy.ready());
        account(row.tries == TRAMO_MAX_SEND_FAILS ? busy.server() : refused.Address());
        std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", "x"));
        m_thread->SetBootOn(1);
        m_thread->PlayStart(m_now);
        for (int attempt = 1; attempt < row.tries; attempt++) {
            m_thread->PlayStep(m_now++);
            EXPECT_EQ(m_thread->State(), TRAMO_IDLE) << attempt;
            EXPECT_TRUE(m_root.exists(path)) << attempt;
            EXPECT_EQ(m_modem->reconnects, attempt);
            // The next event trigger retries it.
            m_thread->CallEventTrigger(0);
            m_thread->PlayStep(m_now++);
            EXPECT_EQ(m_thread->State(), TRAMO_SEND);
        }
        m_thread->PlayStep(m_now++);
        EXPECT_FALSE(m_root.exists(path));
        EXPECT_EQ(outbox_list(TRAMO_TRASH_DIR, false).size(), 1u);
        EXPECT_TRUE(m_log.Contains("moved to the trash after " + std::to_string(row.tries) + " failures"));
        for (const std::string& f : outbox_list(TRAMO_TRASH_DIR, false)) bsp_unlink(f.c_str());
        // One failure report of the SMTP run, one network failure per attempt.
        int smtp_fail = 0, net_fail = 0;
        for (int c : m_spy.codes) {
            smtp_fail += c == IPC_LOG_SMTP_FAIL;
            net_fail += c == IPC_LOG_NETWORK_FAIL;
        }
        EXPECT_EQ(smtp_fail, 1);
        EXPECT_EQ(net_fail, row.tries);
        m_thread->PlayStop();
    }
}

// The weights are the card's: a vehicle powered per drive whose drives each see two failed tries
// of a mail the link cannot carry still gets it to the trash at the tenth try across starts, and
// the alert queued behind it goes.
TEST_F(UploaderTest, SendWeightsGoOnAcrossStarts) {
    RefusingPort refused;
    const std::string stuck = queue("0001_A.eml", mail("To: ann@x.test\r\n", "stuck"));
    queue("0002_B.eml", mail("To: ann@x.test\r\n", "next alert"));
    const std::string refused_at = refused.Address();
    int tries = 0;
    auto start = [&](const std::string& smtp) {
        CTramoThread* t = new CTramoThread(&m_spy, new FakeModem());
        t->Set3gConfig("apn", "*99#", "491710760000", 0, 0);
        t->SetAccount(smtp.c_str(), m_pop3.c_str(), "dev@tramo.test", "dev", kUploaderPass, 0, 0, 0);
        t->SetBootOn(1);
        t->PlayStart(m_now);
        return t;
    };
    for (int s = 0; s < 6 && m_root.exists(stuck); s++) {
        SCOPED_TRACE(s);
        CTramoThread* t = start(refused_at);
        for (int k = 0; k < 2; k++) {
            if (k > 0) {
                t->CallEventTrigger(0);
                t->PlayStep(m_now++);
            }
            ASSERT_EQ(t->State(), TRAMO_SEND);
            t->PlayStep(m_now++);
            tries++;
            EXPECT_EQ(m_root.exists(stuck), tries < TRAMO_SEND_FAIL_LIMIT) << tries;
        }
        if (s == 0) {
            EXPECT_EQ(m_root.read(TRAMO_SEND_WEIGHTS_FILE), "outbox-send-weights\nw2 2 A.eml\n");
        }
        t->PlayStop();
        t->Free();
    }
    EXPECT_EQ(tries, TRAMO_SEND_FAIL_LIMIT);
    EXPECT_TRUE(m_log.Contains("0001_A.eml moved to the trash after 10 failures"));
    EXPECT_EQ(outbox_list(TRAMO_TRASH_DIR, false).size(), 1u);
    // Its record left with it.
    EXPECT_EQ(m_root.read(TRAMO_SEND_WEIGHTS_FILE), "outbox-send-weights\n");
    SmtpServer srv(m_root, SmtpOptions());
    ASSERT_TRUE(srv.ready());
    const std::string server = srv.server();  // the thread keeps the account's texts
    CTramoThread* t = start(server);
    for (int i = 0; i < 10 && t->State() != TRAMO_IDLE && t->State() != TRAMO_POP3; i++) t->PlayStep(m_now++);
    t->PlayStop();
    t->Free();
    ASSERT_EQ(srv.mail_count(), 1u);
    EXPECT_NE(srv.mail_data(0).find("next alert"), std::string::npos);
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());
}

// A server that denies every login (a wrong or changed password): the mail is tried at each
// trigger but never moved to the trash for it.
TEST_F(UploaderTest, DeniedLoginNeverSendsTheMailToTheTrash) {
    SmtpOptions o;
    o.user = "dev";
    o.password = kUploaderPass;
    o.deny_logins = 1000;
    SmtpServer smtp(m_root, o);
    ASSERT_TRUE(smtp.ready());
    account(smtp.server(), 1);
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", "x"));
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    for (int attempt = 0; attempt < TRAMO_MAX_SEND_FAILS + 1; attempt++) {
        m_thread->CallEventTrigger(0);
        run_until_idle();
        EXPECT_TRUE(m_root.exists(path)) << attempt;
    }
    EXPECT_NE(smtp.auth_log().find("denied"), std::string::npos);
    EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, false).empty());
}

// An exit while the server holds the mail's data: the thread's terminate ends the transfer at
// once (well before the stall limit) and the mail stays queued, its try not counted.
TEST_F(UploaderTest, TerminateEndsAHeldTransferAndKeepsTheMail) {
    SmtpOptions o;
    o.control = m_root.host("/smtp_control");
    write_host_file(o.control, "DATA hold\n", 10);
    SmtpServer smtp(m_root, o);
    ASSERT_TRUE(smtp.ready());
    account(smtp.server());
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", "x"));
    m_thread->SetBootOn(1);
    m_thread->Execute();
    ASSERT_TRUE(wait_until([&] { return smtp.refused_log().find("DATA hold") != std::string::npos; }));
    // The hold lasts the stall limit (60 s); the terminate's own bound is 3 s. The check tells
    // the two apart with room for a busy host.
    EXPECT_TRUE(returns_within([&] { m_thread->Terminate(); }, 20));
    EXPECT_TRUE(m_root.exists(path));
    EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, false).empty());
}

// The main thread queues a mail while the sender has just sent the one numbered 9998: the
// renumbering that 9999 calls for waits until the sent mail is removed, so it goes out once,
// and the sender's list follows the new names.
TEST_F(UploaderTest, RenumberingWhileSendingSendsEachMailOnce) {
    SmtpServer srv(m_root, SmtpOptions());
    ASSERT_TRUE(srv.ready());
    account(srv.server());
    queue("9998_Y.eml", mail("To: ann@x.test\r\n", "mail y"));
    queue("9999_X.eml", mail("To: ann@x.test\r\n", "mail x"));
    std::thread main_thread;
    std::mutex m;
    std::condition_variable cv;
    bool queued = false;
    m_spy.on_code = [&](int code) {
        if (code != IPC_LOG_NETWORK_SUCCESS || main_thread.joinable()) return;
        // y is sent and not yet removed: the main thread queues a new mail now.
        main_thread = std::thread([&] {
            char path[256], unique[33] = "NEW";
            get_mail_name(TRAMO_OUTBOX_DIR, path, unique);
            FILE* f = outbox_open(path);
            fputs(mail("To: ann@x.test\r\n", "mail new").c_str(), f);
            outbox_commit(f, path);
            std::lock_guard<std::mutex> g(m);
            queued = true;
            cv.notify_all();
        });
        // Give the queuing the time to finish, were it not held back.
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(2), [&] { return queued; });
    };
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    run_until_idle();
    ASSERT_TRUE(main_thread.joinable());
    main_thread.join();
    m_spy.on_code = nullptr;
    m_thread->CallEventTrigger(0);
    run_until_idle();
    std::map<std::string, int> sent;
    for (auto& one : srv.mails()) {
        std::string data = one["data"];
        for (const char* name : {"mail y", "mail x", "mail new"})
            if (data.find(name) != std::string::npos) sent[name]++;
    }
    EXPECT_EQ(sent, (std::map<std::string, int>{{"mail new", 1}, {"mail x", 1}, {"mail y", 1}}));
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());
}

TEST_F(UploaderTest, OversizedAndRecipientlessMailsAreDropped) {
    account("127.0.0.1:1");
    std::string big = mail("To: ann@x.test\r\n", "");
    big.resize(25165824 + 1, 'x');
    queue("0001_A.eml", big);
    queue("0002_B.eml", mail("", "nobody"));
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    run_until_idle();
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());
    EXPECT_TRUE(m_log.Contains("file size is large 24 MB"));
    EXPECT_TRUE(m_log.Contains("no rcpt"));
}

TEST_F(UploaderTest, OnePduPerNumber) {
    account("127.0.0.1:1");
    queue("0001_A.sms", "To: +4915112345678,0170123;555\r\n\r\nALERT > car > PANIC");
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    run_until_idle();
    ASSERT_EQ(m_modem->sms.size(), 3u);
    const char* numbers[3] = {"4915112345678", "0170123", "555"};
    for (int i = 0; i < 3; i++) {
        PDU expect;
        expect.setMessage("ALERT > car > PANIC");
        expect.setSMSC("491710760000");
        expect.setAlphabet(PDU::GSM7);
        expect.setNumber(numbers[i]);
        expect.generate();
        EXPECT_EQ(m_modem->sms[i], expect.getPDU()) << i;
        EXPECT_EQ(m_modem->lengths[i], expect.getMessageLen()) << i;
    }
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());
}

// A number the modem refuses stays queued, alone: the next try sends it and nothing twice.
TEST_F(UploaderTest, SmsRefusedByTheModemIsKeptForItsNumbersOnly) {
    account("127.0.0.1:1");
    std::string path = queue("0001_A.sms", "To: +4915112345678,0170-123;555\r\n\r\nALERT > car > PANIC");
    m_modem->refuse = "0791100721F3";  // the address field of 0170123
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    run_until_idle();
    EXPECT_EQ(m_modem->sms.size(), 2u);
    ASSERT_TRUE(m_root.exists(path));
    EXPECT_EQ(m_root.read(path), "To: 0170-123\r\n\r\nALERT > car > PANIC");
    m_modem->refuse.clear();
    m_thread->CallEventTrigger(0);
    run_until_idle();
    ASSERT_EQ(m_modem->sms.size(), 3u);
    PDU expect;
    expect.setMessage("ALERT > car > PANIC");
    expect.setSMSC("491710760000");
    expect.setNumber("0170123");
    expect.generate();
    EXPECT_EQ(m_modem->sms[2], expect.getPDU());
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());
    EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, true).empty());
}

// An SMS the modem refuses (no SMS service, no modem) is no network failure: no reconnect, and
// the mail queued behind it goes out in the same round.
TEST_F(UploaderTest, RefusedSmsNeitherFailsTheLinkNorHoldsBackMails) {
    SmtpServer srv(m_root, SmtpOptions());
    ASSERT_TRUE(srv.ready());
    account(srv.server());
    std::string sms = queue("0001_A.sms", "To: 0170123\r\n\r\nALERT");
    queue("0002_B.eml", mail("To: ann@x.test\r\n", "behind the sms"));
    m_modem->refuse = "0791100721F3";
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    run_until_idle();
    ASSERT_EQ(srv.mails().size(), 1u);
    EXPECT_EQ(m_modem->reconnects, 0);
    EXPECT_TRUE(m_root.exists(sms));
}

// An outbox mail or SMS that cannot be opened (no descriptor left, a read error) is kept for a
// later pass with no try counted, and what is queued behind it goes out; only one that is gone
// counts as sent.
TEST_F(UploaderTest, OnlyAnOutboxFileThatIsGoneCountsAsSent) {
    SmtpServer srv(m_root, SmtpOptions());
    ASSERT_TRUE(srv.ready());
    account(srv.server());
    m_thread->SetBootOn(1);
    struct Row {
        int err;
        bool kept;
        bool on_read;  // the open succeeds, its reads fail
    } rows[] = {{EMFILE, true, false}, {EIO, true, false}, {ENOENT, false, false}, {EIO, true, true}};
    const std::string box = std::string(TRAMO_OUTBOX_DIR) + "/";
    bool started = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(strerror(row.err)) + (row.on_read ? " on read" : " on open"));
        const size_t mails = srv.mails().size(), sms = m_modem->sms.size();
        const std::string a = queue("0001_A.eml", mail("To: ann@x.test\r\n", "alert A"));
        const std::string b = queue("0002_B.sms", "To: 0170123\r\n\r\nALERT B");
        queue("0003_C.eml", mail("To: ann@x.test\r\n", "alert C"));
        sim_fault_reset();
        if (row.on_read) {
            sim_fault_fail_reads(a.c_str(), row.err, 0, -1);
            sim_fault_fail_reads(b.c_str(), row.err, 0, -1);
        } else {
            sim_fault_fail_opens(a.c_str(), row.err, -1);
            sim_fault_fail_opens(b.c_str(), row.err, -1);
        }
        if (started) {
            m_thread->CallEventTrigger(0);
        } else {
            m_thread->PlayStart(m_now);
            started = true;
        }
        run_until_idle();
        sim_fault_clear_path_faults();
        sim_fault_disable();
        ASSERT_EQ(mails + 1, srv.mails().size());
        EXPECT_NE(srv.mails().back()["data"].get<std::string>().find("alert C"), std::string::npos);
        EXPECT_EQ(sms, m_modem->sms.size());
        EXPECT_EQ(row.kept, m_root.exists(a));
        EXPECT_EQ(row.kept, m_root.exists(b));
        EXPECT_EQ(0, m_modem->reconnects);
        if (row.kept) {
            // The next pass sends them.
            m_thread->CallEventTrigger(0);
            run_until_idle();
            ASSERT_EQ(mails + 2, srv.mails().size());
            EXPECT_NE(srv.mails().back()["data"].get<std::string>().find("alert A"), std::string::npos);
            EXPECT_EQ(sms + 1, m_modem->sms.size());
        }
        EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());
        EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, true).empty());
    }
}

// A mail that cannot be held in memory at this time (the memory is short) is no failed send:
// no failure counted toward the trash, none reported, the link kept; the mails behind it go out.
TEST_F(UploaderTest, MailWithoutMemoryForItStaysQueuedWithoutAFailure) {
    SmtpServer srv(m_root, SmtpOptions());
    ASSERT_TRUE(srv.ready());
    Pop3Stub pop3(m_root, {});  // an empty mailbox: the checks between the passes go well
    ASSERT_TRUE(pop3.ready());
    m_pop3 = pop3.server();
    account(srv.server());
    std::string big = mail("To: ann@x.test\r\n", "");
    big += std::string((20u << 20) - big.size(), 'b');
    const std::string path = queue("0001_A.eml", big);
    queue("0002_B.eml", mail("To: ann@x.test\r\n", "alert B"));
    tramo_set_mail_alloc([](size_t n) -> void* { return n > (16u << 20) ? nullptr : malloc(n); });
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    for (int pass = 0; pass < TRAMO_MAX_SEND_FAILS; pass++) {
        if (pass > 0) m_thread->CallEventTrigger(0);
        run_until_idle();
        EXPECT_TRUE(m_root.exists(path)) << pass;
    }
    tramo_set_mail_alloc(nullptr);
    EXPECT_EQ(srv.mail_count(), 1u);
    EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, false).empty());
    EXPECT_EQ(std::count(m_spy.codes.begin(), m_spy.codes.end(), (int)IPC_LOG_NETWORK_FAIL), 0);
    EXPECT_EQ(m_modem->reconnects, 0);
}

// The SMS path down to a modem: the thread's PDUs go through the AT controller over the modem
// peer's pseudo-terminal, one AT+CMGS per number with the length of the PDU after its SMSC part.
class PeerModem : public FakeModem {
public:
    explicit PeerModem(CModemCtrl* ctrl) : m_ctrl(ctrl) {}
    int SendSms(const char* pdu, int length) override { return m_ctrl->SendSMS(pdu, length) > 0 ? 0 : -1; }

private:
    CModemCtrl* m_ctrl;
};

TEST_F(UploaderTest, SmsReachesTheModemPeerOnePduPerNumber) {
    ModemPeer peer(m_root, "huawei");
    ASSERT_TRUE(peer.Ready());
    CModemCtrl ctrl("/dev/ttyUSB2", "/dev/ttyUSB0", "internet", "*99#", "", "", "", 0, 0x12d1, 0x1001, 1);
    // The peer answers each step, so nothing is waited out: the prompt and the verdict are waited
    // for as long as only a hang takes. A short wait let a busy host's late prompt fail the SMS,
    // and a late verdict count as taken before the peer had logged the PDU.
    ctrl.SetTimeScale(1000);
    ASSERT_EQ(0, ctrl.Init());
    peer.ClearLog();
    CTramoThread* t = new CTramoThread(&m_spy, new PeerModem(&ctrl));
    t->Set3gConfig("apn", "*99#", "491710760000", 0, 0);
    t->SetAccount("127.0.0.1:1", m_pop3.c_str(), "dev@tramo.test", "dev", kUploaderPass, 0, 0, 0);
    const char* text = "ALERT > CAR-7 > PANIC > 2023/11/14-22:13:20 {x}";
    queue("0001_A.sms", std::string("To: +4915112345678; 0170123\r\n\r\n") + text);
    t->SetBootOn(1);
    t->PlayStart(m_now);
    for (int i = 0; i < 20 && t->State() != TRAMO_IDLE; i++) t->PlayStep(m_now++);
    t->Free();
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());

    std::vector<std::string> sms;
    for (const std::string& line : split_lines(peer.Log()))
        if (line.compare(0, 4, "SMS ") == 0) sms.push_back(line);
    ASSERT_EQ(sms.size(), 2u) << peer.Log();
    const char* numbers[2] = {"4915112345678", "0170123"};
    for (int i = 0; i < 2; i++) {
        PDU expect;
        expect.setMessage(text);
        expect.setSMSC("491710760000");
        expect.setAlphabet(PDU::GSM7);
        expect.setNumber(numbers[i]);
        expect.generate();
        std::string pdu = expect.getPDU();
        EXPECT_EQ(sms[i], "SMS " + std::to_string(expect.getMessageLen()) + " " + pdu);
        // AT+CMGS counts the octets after the SMSC part (its length octet and the octets it names).
        int smsc_octets = std::stoi(pdu.substr(0, 2), nullptr, 16);
        EXPECT_EQ(expect.getMessageLen(), (int)pdu.size() / 2 - 1 - smsc_octets);
        EXPECT_TRUE(peer.LogHas("RX AT+CMGS=" + std::to_string(expect.getMessageLen()) + "\n"));
    }
}

// The largest mail the sender takes (it holds a whole mail in memory) reaches a real server
// byte for byte.
TEST_F(UploaderTest, MailOfTheLargestAllowedSizeArrivesWhole) {
    SmtpServer srv(m_root, SmtpOptions());
    ASSERT_TRUE(srv.ready());
    account(srv.server());
    const size_t limit = 24u << 20;
    std::string m = "To: ann@x.test\r\nFrom: dev@tramo.test\r\nSubject: big\r\n\r\n";
    const std::string line = std::string(78, 'L') + "\r\n";
    while (m.size() + line.size() <= limit) m += line;
    size_t rest = limit - m.size();
    if (rest == 1) {  // no line of one byte: lengthen the last one
        m.insert(m.size() - 2, "L");
        rest = 0;
    }
    if (rest >= 2) m += std::string(rest - 2, 'E') + "\r\n";
    ASSERT_EQ(m.size(), limit);
    queue("0001_A.eml", m);
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    run_until_idle();
    ASSERT_EQ(srv.mail_count(), 1u);
    const std::string got = srv.mail_data(0);
    EXPECT_EQ(got.size(), m.size());
    EXPECT_TRUE(got == m);
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());
}

TEST_F(UploaderTest, IdleLinkIsDroppedOnceAfterFiveMinutes) {
    account("127.0.0.1:1");
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    run_until_idle();  // the opening mailbox check fails and the thread goes idle
    ASSERT_EQ(m_thread->State(), TRAMO_IDLE);
    int before = m_modem->reconnects;
    for (int i = 0; i < TRAMO_IDLE_ROUNDS; i++) m_thread->PlayStep(m_now++);
    EXPECT_EQ(m_modem->reconnects, before);
    m_thread->PlayStep(m_now++);
    EXPECT_EQ(m_modem->reconnects, before + 1);
    // An interval of 0 never checks the mailbox on a timer.
    EXPECT_EQ(m_thread->State(), TRAMO_IDLE);
}

// ---- tracking ------------------------------------------------------------------------------------
st_DRV_FRAME_INFO fix_record() {
    st_DRV_FRAME_INFO r;
    memset(&r, 0, sizeof r);
    r.gps.byStatus = 1;
    r.gps.dLatitude = -3730.5;
    r.gps.dLongitude = 12700.25;
    r.gps.wSpeed = 50;
    r.gps.wHeading = 90;
    r.gps.wYear = 2015;
    r.gps.wMonth = 3;
    r.gps.wDay = 5;
    r.gps.wHour = 12;
    r.gps.wMinute = 34;
    r.gps.wSecond = 56;
    r.gps.wMilliseconds = 789;
    r.g_x = 10;
    r.g_y = -20;
    r.g_z = 1000;
    return r;
}

TEST(TrackingSentence, RmcBodyAndChecksum) {
    std::string s = CTramoThread::TrackingSentence(fix_record());
    const std::string body = "GPRMC,123456.789,A,3730.5000,S,12700.2500,E,27.0,90.00,050315,,";
    unsigned char sum = 0;
    for (char c : body) sum ^= (unsigned char)c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X", sum);
    EXPECT_EQ(s, "$" + body + tail);
    st_DRV_FRAME_INFO none = fix_record();
    none.gps.byStatus = 0;
    EXPECT_NE(CTramoThread::TrackingSentence(none).find(",V,"), std::string::npos);
}

TEST(TrackingStatus, CardAndVideoBits) {
    CTramoThread t(nullptr, new FakeModem());
    struct {
        long long cards;
        int video;
        unsigned want;
    } cases[] = {{0, 0, 0}, {0x00400000, 0, 2}, {0x01000000, 2, 5}, {0x04000000, 0, 8}, {0x00100000, 0, 2}};
    for (auto& c : cases) {
        t.UpdateStatus(0, c.cards, c.video);
        EXPECT_EQ(t.TrackingStatus(), c.want) << std::hex << c.cards;
    }
}

TEST_F(UploaderTest, TrackingRequestsCredentialsAndStatus) {
    setenv("DR_ID", "DR 01", 1);
    setenv("VEHICLE_ID", "car&1", 1);
    setenv("DRIVER_ID", "drv", 1);
    account("127.0.0.1:1");
    st_DRV_FRAME_INFO rec = fix_record();
    m_thread->UpdateCurrent(&rec);
    m_thread->SetBootOn(1);
    {
        HttpEndpoint ok(200);
        m_tracking_url = ok.url();  // the thread keeps the pointer, as it does the settings'
        m_thread->SetTracking(m_tracking_url.c_str(), "acct", "", 10);
        m_thread->PlayStart(m_now);
        run_until_idle();
        m_spy.codes.clear();
        for (int i = 0; i < 10; i++) m_thread->PlayStep(m_now++);
        auto reqs = ok.requests();
        ASSERT_EQ(reqs.size(), 1u);
        std::string line = reqs[0].substr(0, reqs[0].find("\r\n"));
        std::string sentence = CTramoThread::TrackingSentence(rec);
        char enc[512];
        URLencode(sentence.c_str(), enc, sizeof enc);
        EXPECT_EQ(line, std::string("GET /gprmc/Data?account=acct&id=DR+01&device=car%261&driver=drv&gprmc=") + enc +
                            "&gsensor=10,-20,1000&sysstat=0x00000000 HTTP/1.1");
        // No password: no credentials at all.
        EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
        EXPECT_EQ(m_spy.codes, (std::vector<int>{IPC_LOG_NETWORK_ACTIVE, IPC_LOG_NETWORK_SUCCESS}));
    }
    {
        HttpEndpoint no_content(204);
        m_tracking_url = no_content.url();
        m_thread->SetTracking(m_tracking_url.c_str(), "acct", kUploaderPass, 10);
        m_spy.codes.clear();
        for (int i = 0; i < 10; i++) m_thread->PlayStep(m_now++);
        auto reqs = no_content.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_NE(reqs[0].find("Authorization: Basic"), std::string::npos);
        EXPECT_EQ(m_spy.codes, (std::vector<int>{IPC_LOG_NETWORK_ACTIVE, IPC_LOG_NETWORK_FAIL}));
        EXPECT_TRUE(m_log.Contains("invalid response code"));
    }
    // The tracking credentials never reach a later mail transfer on the shared handle.
    SmtpServer srv(m_root, SmtpOptions());
    ASSERT_TRUE(srv.ready());
    account(srv.server(), 0);
    queue("0001_A.eml", mail("To: ann@x.test\r\n", "after tracking"));
    m_thread->CallEventTrigger(0);
    run_until_idle();
    ASSERT_EQ(srv.mails().size(), 1u);
    EXPECT_TRUE(srv.mails()[0]["login"].is_null());
}

// A tracking server that takes the request and never answers: an exit ends the request at
// once instead of after its time-out (30 s; the terminate's own bound is 3 s).
TEST_F(UploaderTest, TerminateEndsAHeldTrackingRequest) {
    account("127.0.0.1:1");
    HttpEndpoint held(200, true);
    m_tracking_url = held.url();
    m_thread->SetTracking(m_tracking_url.c_str(), "acct", "", 1);
    m_thread->SetBootOn(1);
    m_thread->Execute();
    ASSERT_TRUE(wait_until([&] { return !held.requests().empty(); }));
    ASSERT_EQ(held.requests().size(), 1u);
    EXPECT_TRUE(returns_within([&] { m_thread->Terminate(); }, 20));
}

std::vector<std::string> sms_lines(const ModemPeer& peer) {
    std::vector<std::string> sms;
    for (const std::string& line : split_lines(peer.Log()))
        if (line.compare(0, 4, "SMS ") == 0) sms.push_back(line);
    return sms;
}

// The ignition off, as the message loop calls it: it must return at once whatever step is under
// way. Each bound is well short of its test's hold, so it tells a held caller from a busy host.
bool ignition_off_returns_at_once(ITramoThread* t, int seconds = 20) {
    return returns_within([t] { t->CallIgnitionOff(); }, seconds);
}

// Ignition off while the SMTP server holds its answer to the recipient, before the mail's body
// went: the caller is not held, the transfer is cut, the mail stays queued (its try not counted)
// and goes out once after the ignition on.
TEST_F(UploaderTest, IgnitionOffDuringAHeldSendNeverHoldsTheCaller) {
    tramo_transfer_set_stall_seconds(120);  // far past the check's bound
    SmtpOptions o;
    o.control = m_root.host("/smtp_control");
    write_host_file(o.control, "RCPT hold\n", 10);
    SmtpServer smtp(m_root, o);
    ASSERT_TRUE(smtp.ready());
    account(smtp.server());
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", "x"));
    m_thread->SetBootOn(1);
    m_thread->Execute();
    ASSERT_TRUE(wait_until([&] { return smtp.refused_log().find("RCPT hold") != std::string::npos; }));
    EXPECT_TRUE(ignition_off_returns_at_once(m_thread));
    ASSERT_TRUE(wait_until([&] { return m_log.Contains("engine off"); }));
    EXPECT_TRUE(m_root.exists(path));
    EXPECT_TRUE(smtp.mails().empty());
    write_host_file(o.control, "", 0);
    m_thread->CallIgnitionOn();
    EXPECT_TRUE(wait_until([&] { return !m_root.exists(path); }));
    m_thread->Terminate();
    EXPECT_EQ(smtp.mails().size(), 1u);
    EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, false).empty());
}

// Ignition off once the whole mail went and the server, which has stored it, takes 3 s for its
// final reply: the transfer is not cut (a cut would keep the mail queued and send it again at the
// next ignition on), the caller is not held, and the server holds one copy.
TEST_F(UploaderTest, IgnitionOffAfterTheMailWentWaitsForTheFinalReply) {
    SmtpOptions o;
    o.control = m_root.host("/smtp_control");
    write_host_file(o.control, "DATA wait 3\n", 12);
    SmtpServer smtp(m_root, o);
    ASSERT_TRUE(smtp.ready());
    account(smtp.server());
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", "x"));
    m_thread->SetBootOn(1);
    m_thread->Execute();
    ASSERT_TRUE(wait_until([&] { return smtp.refused_log().find("DATA wait") != std::string::npos; }));
    EXPECT_TRUE(ignition_off_returns_at_once(m_thread, 2));
    ASSERT_TRUE(wait_until([&] { return m_log.Contains("engine off"); }));
    write_host_file(o.control, "", 0);
    m_thread->CallIgnitionOn();
    EXPECT_TRUE(wait_until([&] { return !m_root.exists(path); }));
    m_thread->Terminate();
    EXPECT_EQ(smtp.mails().size(), 1u);
    EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, false).empty());
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// A relay that stores each mail and never answers the final dot. Each drive ends the wait for
// the reply (an ignition off, then the stop at power-off, each a new start of the program): the
// try is not counted as the mail's failure, but the sends without a final reply are counted
// across starts, and the mail is sent at most TRAMO_MAX_UNANSWERED times, then goes to the trash.
TEST_F(UploaderTest, MailWhoseFinalReplyNeverComesIsSentABoundedNumberOfTimes) {
    SmtpOptions o;
    o.control = m_root.host("/smtp_control");
    write_host_file(o.control, "DATA wait 3600\n", 15);
    SmtpServer smtp(m_root, o);
    ASSERT_TRUE(smtp.ready());
    m_smtp = smtp.server();
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", "x"));
    int cycles = 0;
    for (; cycles < 6 && m_root.exists(path); cycles++) {
        SCOPED_TRACE(cycles);
        CTramoThread* t = new CTramoThread(&m_spy, new FakeModem());
        t->Set3gConfig("apn", "*99#", "491710760000", 0, 0);
        t->SetAccount(m_smtp.c_str(), m_pop3.c_str(), "dev@tramo.test", "dev", kUploaderPass, 0, 0, 0);
        t->SetBootOn(1);
        t->Execute();
        const bool held =
            wait_until([&] { return count_of(smtp.refused_log(), "DATA wait") == (size_t)cycles + 1; });
        t->CallIgnitionOff();
        t->Terminate();
        // The try's end is recorded before the next start.
        const bool ended = wait_until([&] {
            return count_of(m_log.Text(), "kept for the next start") == (size_t)cycles + 1 ||
                   m_log.Contains("no final reply to its data");
        });
        t->Free();
        ASSERT_TRUE(held) << smtp.refused_log();
        ASSERT_TRUE(ended);
        if (cycles == 0) {
            EXPECT_EQ(m_root.read(TRAMO_UNANSWERED_FILE), "1 A.eml\n");
        }
    }
    EXPECT_FALSE(m_root.exists(path));
    EXPECT_EQ(cycles, TRAMO_MAX_UNANSWERED);
    EXPECT_EQ(smtp.mail_count(), (size_t)TRAMO_MAX_UNANSWERED);
    EXPECT_EQ(outbox_list(TRAMO_TRASH_DIR, false).size(), 1u);
    EXPECT_EQ(m_root.read(TRAMO_UNANSWERED_FILE), "");
}

// A link that dies right after the 354: libcurl takes the whole alert into its buffers and the
// socket, but the server never gets it. Three starts, each ended by a stop while the sender
// waits: the mail was never delivered, so it is neither counted as unanswered (such a send breaks
// a row of unanswered ones) nor sent to the trash, and stays queued.
TEST_F(UploaderTest, MailWhoseDataNeverReachedTheServerIsNotCountedUnanswered) {
    SilentAfterDataPeer peer;
    m_smtp = peer.server();
    // Larger than the peer's receive buffer, smaller than what libcurl and the socket take at once.
    std::string body;
    while (body.size() < 12 * 1024) body += "alert line " + std::to_string(body.size()) + "\r\n";
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", body));
    // Two unanswered sends before: a send whose data never reached the server breaks that row.
    m_root.write(TRAMO_UNANSWERED_FILE, "2 A.eml\n");
    for (int cycle = 0; cycle < TRAMO_MAX_UNANSWERED; cycle++) {
        SCOPED_TRACE(cycle);
        CTramoThread* t = new CTramoThread(&m_spy, new FakeModem());
        t->Set3gConfig("apn", "*99#", "491710760000", 0, 0);
        t->SetAccount(m_smtp.c_str(), m_pop3.c_str(), "dev@tramo.test", "dev", kUploaderPass, 0, 0, 0);
        t->SetBootOn(1);
        t->Execute();
        const bool held = wait_until([&] { return peer.go_aheads() == cycle + 1; });
        usleep(1500 * 1000);  // the sender has written what the socket takes and waits
        t->Terminate();
        const bool ended = wait_until(
            [&] { return count_of(m_log.Text(), "kept for the next start") == (size_t)cycle + 1; });
        t->Free();
        ASSERT_TRUE(held);
        ASSERT_TRUE(ended);
        EXPECT_EQ(m_root.read(TRAMO_UNANSWERED_FILE), "");
    }
    EXPECT_TRUE(m_root.exists(path));
    EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, false).empty());
    EXPECT_FALSE(m_log.Contains("no final reply"));
}

// A large alert over a slow link: libcurl writes the whole mail into the socket long before the
// link has carried it, and sees nothing move while the kernel drains the queue. The mail still
// goes, at its first try, since the queue keeps moving.
TEST_F(UploaderTest, LargeMailOverASlowLinkGoes) {
    tramo_transfer_set_stall_seconds(3);
    SlowReadingPeer peer;
    account(peer.server());
    // Far more than the peer reads within the stall limit, and than libcurl's speed window.
    std::string body;
    while (body.size() < 64 * 1024) body += "alert line " + std::to_string(body.size()) + "\r\n";
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", body));
    m_thread->SetBootOn(1);
    m_thread->Execute();
    const bool sent = wait_until([&] { return !m_root.exists(path); }, 120);
    m_thread->Terminate();
    EXPECT_TRUE(sent);
    EXPECT_EQ(peer.mails(), 1);
    EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, false).empty());
    EXPECT_FALSE(m_log.Contains("Timeout was reached"));
}

// A link that stops taking the data once libcurl has written all of it (the send queue stands
// still): the try ends at the stall limit as a failure of the link, not as a stop, and the mail,
// which never reached the server, is not counted as unanswered.
TEST_F(UploaderTest, MailWhoseSendQueueStandsStillEndsAsAStall) {
    tramo_transfer_set_stall_seconds(2);
    SilentAfterDataPeer peer;
    account(peer.server());
    std::string body;
    while (body.size() < 12 * 1024) body += "alert line " + std::to_string(body.size()) + "\r\n";
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", body));
    m_thread->SetBootOn(1);
    m_thread->Execute();
    const bool failed = wait_until([&] { return m_log.Contains("curl_easy_perform() failed Timeout"); }, 60);
    const std::string seen = m_log.Text();  // a stop's own abort comes below
    m_thread->Terminate();
    EXPECT_TRUE(failed);
    EXPECT_EQ(seen.find("Callback aborted"), std::string::npos);
    EXPECT_TRUE(m_root.exists(path));
    EXPECT_EQ(m_root.read(TRAMO_UNANSWERED_FILE), "");
}

// More mail than the inbox's budget, and an inbox mail that cannot be read (its open fails): each
// check stops at the budget, and as soon as the inbox pass has made room the mailbox is checked
// again, so the whole mailbox comes in this play period although that mail never leaves.
TEST_F(UploaderTest, FullInboxIsCheckedAgainOnceThePassMadeRoom) {
    pop3_set_inbox_budget(OUTBOX_MAX_FILES, 200);  // 100 KiB: two of the mails below
    const std::string unreadable = std::string(TRAMO_INBOX_DIR) + "/0000_U.eml";
    m_root.write(unreadable, "From: ann@x.test\r\nSubject: s\r\n\r\nx\r\n");
    std::vector<std::string> box;
    for (int i = 0; i < 6; i++)
        box.push_back("From: stranger@x.test\r\nSubject: big\r\n\r\n" + std::string(36 * 1024, 'a' + i) + "\r\n");
    Pop3StubOptions opt;
    opt.accept_dele = true;
    Pop3Stub pop3(m_root, box, opt);
    ASSERT_TRUE(pop3.ready());
    m_pop3 = pop3.server();
    account("127.0.0.1:1");
    sim_fault_reset();
    sim_fault_fail_opens(unreadable.c_str(), EIO, -1);
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    for (int pass = 0; pass < 200; pass++) m_thread->PlayStep(m_now++);
    sim_fault_clear_path_faults();
    sim_fault_disable();
    const std::string cmds = pop3.commands();
    EXPECT_EQ(count_of(cmds, "RETR"), 6u) << cmds;
    EXPECT_EQ(m_thread->State(), TRAMO_IDLE);
    EXPECT_EQ(outbox_list(TRAMO_INBOX_DIR, false), std::vector<std::string>{unreadable});
}

// The sender run pass by pass on the caller's thread as its worker runs it, with the ignition
// flags set as the message loop's calls set them for a running worker.
class PassThread : public CTramoThread {
public:
    using CTramoThread::CTramoThread;
    void Pass() { OnPlayStep(); }
    void IgnitionOff() {
        mOffCount++;
        mOffRequested = 1;
    }
    void IgnitionOn() { mOffRequested = 0; }
};

// An ignition off and on while the SMTP server holds a mail's recipient (its body not sent yet),
// both before the worker looks again: the off cuts the transfer and the mail stays queued; the
// worker then starts its play period over, so the mail goes out in this ignition period, not at
// the next event or ignition.
TEST_F(UploaderTest, IgnitionOffAndOnWithinAHeldSendSendsTheMailInTheSamePeriod) {
    tramo_transfer_set_stall_seconds(120);  // far past the check's bound
    SmtpOptions o;
    o.control = m_root.host("/smtp_control");
    write_host_file(o.control, "RCPT hold\n", 10);
    SmtpServer smtp(m_root, o);
    ASSERT_TRUE(smtp.ready());
    PassThread* t = new PassThread(&m_spy, new FakeModem());
    t->Set3gConfig("apn", "*99#", "491710760000", 0, 0);
    m_smtp = smtp.server();  // the sender keeps the pointers
    t->SetAccount(m_smtp.c_str(), m_pop3.c_str(), "dev@tramo.test", "dev", kUploaderPass, 0, 0, 0);
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", "x"));
    t->SetBootOn(1);
    t->PlayStart(link_clock()->Monotonic());
    ASSERT_EQ(t->State(), TRAMO_SEND);
    std::thread pass([t] { t->Pass(); });
    const bool held = wait_until([&] { return smtp.refused_log().find("RCPT hold") != std::string::npos; });
    t->IgnitionOff();
    if (!held) t->NetworkAbort();
    pass.join();
    t->IgnitionOn();
    EXPECT_TRUE(m_root.exists(path));
    write_host_file(o.control, "", 0);
    for (int i = 0; i < 10 && m_root.exists(path); i++) t->Pass();
    t->Free();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m_root.exists(path));
    EXPECT_EQ(smtp.mails().size(), 1u);
}

// A pass while a stop is asked (the cancel flag set, the stop itself not yet come) sleeps its
// first wait slice before it comes back: one cut at once would run the step again at once,
// spinning until the stop comes. Here the link is down, so the step asks for a second's wait.
// A sleep never ends early, so only the lower bound is checked.
TEST_F(UploaderTest, AStopAskedPassSleepsItsFirstSlice) {
    FakeModem* modem = new FakeModem();
    modem->connected = false;
    PassThread* t = new PassThread(&m_spy, modem);
    t->SetBootOn(1);
    t->PlayStart(link_clock()->Monotonic());
    t->CancelFlag()->store(1);  // as the stop signal's handler sets it
    const auto t0 = std::chrono::steady_clock::now();
    t->Pass();
    const auto took = std::chrono::steady_clock::now() - t0;
    t->Free();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 90);
}

// A tracking server that takes the request and never answers: an ignition off ends the request
// within about a second (not at its 30 s time-out), and with it the play period.
TEST_F(UploaderTest, IgnitionOffEndsAHeldTrackingRequest) {
    account("127.0.0.1:1");
    HttpEndpoint held(200, true);
    m_tracking_url = held.url();
    m_thread->SetTracking(m_tracking_url.c_str(), "acct", "", 1);
    m_thread->SetBootOn(1);
    m_thread->Execute();
    ASSERT_TRUE(wait_until([&] { return !held.requests().empty(); }));
    EXPECT_TRUE(ignition_off_returns_at_once(m_thread));
    // The bound is well short of the request's time-out, so it tells a cut from a wait.
    EXPECT_TRUE(wait_until([&] { return m_log.Contains("engine off"); }, 15));
    EXPECT_TRUE(m_log.Contains("tracking stopped"));
    m_thread->Terminate();
}

// Ignition off while the POP3 server holds its LIST answer: the caller is not held, the check is
// cut, and the mail queued meanwhile goes out once after the ignition on.
TEST_F(UploaderTest, IgnitionOffDuringAHeldMailboxCheckNeverHoldsTheCaller) {
    tramo_transfer_set_stall_seconds(120);  // far past the check's bound
    StallPeer pop3(m_root, "list-hold");
    ASSERT_TRUE(pop3.ready());
    SmtpServer smtp(m_root, SmtpOptions());
    ASSERT_TRUE(smtp.ready());
    m_pop3 = pop3.server();
    account(smtp.server());
    m_thread->SetBootOn(1);
    m_thread->Execute();  // nothing queued: the play period begins with a mailbox check
    ASSERT_TRUE(wait_until([&] { return pop3.commands().find("LIST") != std::string::npos; }));
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", "x"));
    m_thread->CallEventTrigger(0);
    EXPECT_TRUE(ignition_off_returns_at_once(m_thread));
    ASSERT_TRUE(wait_until([&] { return m_log.Contains("engine off"); }));
    EXPECT_TRUE(m_root.exists(path));
    m_thread->CallIgnitionOn();
    EXPECT_TRUE(wait_until([&] { return !m_root.exists(path); }));
    m_thread->Terminate();
    EXPECT_EQ(smtp.mails().size(), 1u);
}

// Ignition off while a silent modem holds an SMS to two numbers: the caller is not held; the
// number the modem took is not sent again, the other one goes out once after the ignition on.
TEST_F(UploaderTest, IgnitionOffDuringASilentModemNeverHoldsTheCaller) {
    ModemPeer peer(m_root, "huawei", "/dev/ttyUSB3");
    ASSERT_TRUE(peer.Ready());
    CModemCtrl ctrl("/dev/ttyUSB3", "/dev/ttyUSB1", "internet", "*99#", "", "", "", 0, 0x12d1, 0x1001, 1);
    // The peer's prompt is waited for as long as only a hang takes (a short wait let a busy host's
    // late prompt fail the SMS). The verdict wait (10 min per number) holds the worker after the
    // ignition off until the peer gives the verdict below; the caller's bound (10 s) stays far
    // short of it.
    ctrl.SetTimeScale(1000);
    ctrl.SetPauseScale(10);
    ASSERT_EQ(0, ctrl.Init());
    ASSERT_TRUE(peer.Do("sms_answer none"));
    peer.ClearLog();
    CTramoThread* t = new CTramoThread(&m_spy, new PeerModem(&ctrl));
    t->Set3gConfig("apn", "*99#", "491710760000", 0, 0);
    t->SetAccount("127.0.0.1:1", m_pop3.c_str(), "dev@tramo.test", "dev", kUploaderPass, 0, 0, 0);
    std::string path = queue("0001_A.sms", "To: 4915112345678,0170123\r\n\r\nALERT > CAR-7 > PANIC");
    t->SetBootOn(1);
    t->Execute();
    ASSERT_TRUE(wait_until([&] { return sms_lines(peer).size() == 1; }));
    EXPECT_TRUE(ignition_off_returns_at_once(t, 10));
    ASSERT_TRUE(peer.Do("unsolicited +CMGS: 7"));  // the network's late verdict on the first number
    ASSERT_TRUE(wait_until([&] { return m_log.Contains("engine off"); }));
    EXPECT_NE(read_host_file(m_root.host(path)).find("To: 0170123\r\n"), std::string::npos);
    ASSERT_TRUE(peer.Do("sms_answer ok"));
    t->CallIgnitionOn();
    EXPECT_TRUE(wait_until([&] { return !m_root.exists(path); }));
    t->Terminate();
    t->Free();
    std::vector<std::string> sms = sms_lines(peer);
    ASSERT_EQ(sms.size(), 2u) << peer.Log();
    EXPECT_NE(sms[1].find("100721F3"), std::string::npos) << sms[1];  // 0170123 in swapped semi-octets
}

// The application with a real sender over a modem peer, its recorder channel absent; it takes
// the boot-on bit at its start and queues one SMS to two numbers.
class SmsApp : public CTramoApp {
public:
    SmsApp(CModemCtrl* ctrl, const TempRoot& root) : m_ctrl(ctrl), m_root(root) {}
    int InitInstance() override {
        CTramoApp::InitInstance();
        OnNewEvent(1700000000, EVT_BOOT_ON);
        m_root.write(std::string(TRAMO_OUTBOX_DIR) + "/0001_A.sms",
                     "To: 4915112345678,0170123\r\n\r\nALERT > CAR-7 > PANIC");
        mThread->CallEventTrigger(0);
        return 0;
    }

protected:
    ITramoThread* NewSenderThread() override { return new CTramoThread(this, new PeerModem(m_ctrl)); }
    CModemCtrl* m_ctrl;
    const TempRoot& m_root;
};

// A stop signal while a silent modem holds an SMS to two numbers: the run ends at once (not after
// the modem's verdict wait), nothing is left running, and the next start sends the number the
// modem had not taken, only.
TEST_F(UploaderTest, StopSignalEndsTheRunDuringASilentModem) {
    ModemPeer peer(m_root, "huawei", "/dev/ttyUSB4");
    ASSERT_TRUE(peer.Ready());
    CModemCtrl ctrl("/dev/ttyUSB4", "/dev/ttyUSB5", "internet", "*99#", "", "", "", 0, 0x12d1, 0x1001, 1);
    // The prompt is waited for as long as only a hang takes; the verdict wait (10 min per number)
    // is far past the check's bound.
    ctrl.SetTimeScale(1000);
    ctrl.SetPauseScale(4);
    ASSERT_EQ(0, ctrl.Init());
    ASSERT_TRUE(peer.Do("sms_answer none"));
    peer.ClearLog();
    const int left_before = CThread::LeftCount();
    SmsApp app(&ctrl, m_root);
    std::atomic<bool> ended{false};
    std::thread run([&] {
        app.Run();
        ended = true;
    });
    bool taken = wait_until([&] { return sms_lines(peer).size() == 1; });
    app.Exit();  // what the stop signal's handler does
    // The run's own stop bound is 3 s; waiting out the verdicts would take two minutes.
    const bool ended_soon = wait_until([&] { return ended.load(); }, 20);
    run.join();
    ASSERT_TRUE(taken) << peer.Log();
    EXPECT_TRUE(ended_soon);
    EXPECT_EQ(CThread::LeftCount(), left_before);
    const std::string path = std::string(TRAMO_OUTBOX_DIR) + "/0001_A.sms";
    ASSERT_TRUE(m_root.exists(path));
    EXPECT_NE(read_host_file(m_root.host(path)).find("To: 0170123\r\n"), std::string::npos);

    // The next start.
    ASSERT_TRUE(peer.Do("sms_answer ok"));
    CTramoThread* t = new CTramoThread(&m_spy, new PeerModem(&ctrl));
    t->Set3gConfig("apn", "*99#", "491710760000", 0, 0);
    t->SetAccount("127.0.0.1:1", m_pop3.c_str(), "dev@tramo.test", "dev", kUploaderPass, 0, 0, 0);
    t->SetBootOn(1);
    t->PlayStart(m_now);
    for (int i = 0; i < 20 && t->State() != TRAMO_IDLE; i++) t->PlayStep(m_now++);
    t->Free();
    EXPECT_FALSE(m_root.exists(path));
    std::vector<std::string> sms = sms_lines(peer);
    ASSERT_EQ(sms.size(), 2u) << peer.Log();
    EXPECT_NE(sms[1].find("100721F3"), std::string::npos) << sms[1];
}

// Runs one pass of the play loop on a thread of its own; a pass still running after `seconds`
// (the bounds below are a few seconds) is ended by the abort so the test fails rather than hangs.
// True when the pass ended by itself.
bool pass_ends_by_itself(CTramoThread* t, time_t now, int seconds) {
    std::atomic<bool> done{false};
    std::thread pass([&] {
        t->PlayStep(now);
        done = true;
    });
    bool ended = wait_until([&] { return done.load(); }, seconds);
    if (!ended) t->NetworkAbort();
    pass.join();
    return ended;
}

// A POP3 server that streams its LIST answer without end: the check gives up past its time
// bound (about 2 s here), and a mail queued meanwhile then goes out.
TEST_F(UploaderTest, EndlessListAnswerEndsTheCheckWithinItsBound) {
    tramo_transfer_set_bounds(100000, 2, 20);
    StallPeer pop3(m_root, "list-endless");
    ASSERT_TRUE(pop3.ready());
    SmtpServer smtp(m_root, SmtpOptions());
    ASSERT_TRUE(smtp.ready());
    m_pop3 = pop3.server();
    account(smtp.server());
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    ASSERT_EQ(m_thread->State(), TRAMO_POP3);
    EXPECT_TRUE(pass_ends_by_itself(m_thread, m_now++, 40));
    EXPECT_EQ(m_thread->State(), TRAMO_IDLE);
    EXPECT_TRUE(outbox_list(TRAMO_INBOX_DIR, false).empty());
    // The send that follows meets the real bounds: no busy host reaches them.
    tramo_transfer_set_bounds(TRAMO_FLOOR_BYTES_PER_SECOND, TRAMO_BOUND_BASE_SECONDS, TRAMO_LIST_BOUND_LINES);
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", "x"));
    m_thread->CallEventTrigger(0);
    m_thread->PlayStep(m_now++);  // the trigger lists the outbox
    ASSERT_EQ(m_thread->State(), TRAMO_SEND);
    m_thread->PlayStep(m_now++);
    EXPECT_EQ(smtp.mails().size(), 1u);
    EXPECT_FALSE(m_root.exists(path));
}

// An SMTP server that reads the mail 2 bytes a second (more than the stall limit's 1): the send
// ends within the bound its size gives, and the mail stays queued for the next pass.
TEST_F(UploaderTest, TricklingServerEndsTheSendWithinItsBound) {
    tramo_transfer_set_bounds(100000, 2, 20);  // 200 kB: 4 s
    StallPeer smtp(m_root, "smtp-trickle");
    ASSERT_TRUE(smtp.ready());
    account(smtp.server());
    std::string path = queue("0001_A.eml", mail("To: ann@x.test\r\n", std::string(200000, 'x')));
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    ASSERT_EQ(m_thread->State(), TRAMO_SEND);
    EXPECT_TRUE(pass_ends_by_itself(m_thread, m_now++, 40));
    // The server logs its reading after its go-ahead: the send may end before that line is there.
    EXPECT_TRUE(wait_until([&] { return smtp.commands().find("DATA READING") != std::string::npos; }, 60));
    EXPECT_TRUE(m_root.exists(path));
    EXPECT_TRUE(outbox_list(TRAMO_TRASH_DIR, false).empty());
}

long long g_fake_ms = 0;
long long fake_ms() { return g_fake_ms; }

// Ten minutes without a link: the wait is logged at its start and then once a minute, not at
// every one-second pass.
TEST_F(UploaderTest, LinkWaitIsLoggedAFewTimesNotEverySecond) {
    CLogRepeat::SetClockForTest(fake_ms);
    account("127.0.0.1:1");
    m_modem->connected = false;
    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    for (int i = 0; i < 600; i++) {
        m_thread->PlayStep(m_now++);
        g_fake_ms += 1000;
    }
    m_modem->connected = true;
    m_thread->PlayStep(m_now++);
    CLogRepeat::SetClockForTest(nullptr);
    const size_t lines = count_of(m_log.Text(), "Wait for network connection");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 15u);
}

TEST(TramoThreadLive, StartsAndStopsOnItsOwnThread) {
    TempRoot root;
    Spy spy;
    CTramoThread* t = new CTramoThread(&spy, new FakeModem());
    EXPECT_EQ(t->Execute(), 0);
    EXPECT_EQ(t->CallIgnitionOff(), 0);
    EXPECT_EQ(t->CallIgnitionOn(), 0);
    EXPECT_EQ(t->Terminate(), 0);
    t->Free();
}
}  // namespace
