// Command mails: the matrix of rights, passwords and subject shapes (one reply each, to the
// registered address only, never a password in it), strangers unanswered, the lockout after
// wrong passwords, the settings round trip through the system-information mail with the
// recorder told over the message device, and a whole pass against real mail servers.
#include "command_mail.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../netlib/tests/recording_fixture.h"
#include "base64.h"
#include "board.h"
#include "clip_frames_helper.h"
#include "dr_log.h"
#include "email.h"
#include "ipc_msg.h"
#include "kv_msg.h"
#include "mail_server_helper.h"
#include "mail_transfer.h"
#include "net_app.h"
#include "net_doubles.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "tramo_test_util.h"
#include "uploader.h"

namespace {
// Passwords distinctive enough to be searched for in everything the program wrote.
constexpr int kUserPin = 7391;
constexpr int kAdminPin = 582046;
const char* kAccountPass = "Mq4-acct-pass";

// ---- pure rules ----------------------------------------------------------------------------------
TEST(CommandSubject, FieldsAndMasking) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct {
        const char* subject;
        const char* masked;
    } cases[] = {
        {"P_>_2023/11/14-22:13:20_>_7391", "P_>_2023/11/14-22:13:20_>****"},
        {"R_ _2023/11/14-22:13:20_ _7391", "R_ _2023/11/14-22:13:20_ ****"},
        {"S_>_582046", "S_>****"},
        {"I_ _582046", "I_ ****"},
        // A password put where the moment belongs is not taken for one.
        {"P_>_7391>_2023/11/14-22:13:20_", "P_>****>****"},
        {"X_>_2023/11/14-22:13:20_>_7391", "X_>****>****"},
        {"7391", "****"},
        {"hello", "hello"},
    };
    for (auto& c : cases) EXPECT_EQ(command_masked_subject(c.subject), c.masked) << c.subject;

    char sep = 0;
    EXPECT_EQ(command_fields("P_ >_a>_b", &sep), (std::vector<std::string>{"P_ ", "_a", "_b"}));
    EXPECT_EQ(sep, '>');
    EXPECT_EQ(command_fields("I_  _1", &sep), (std::vector<std::string>{"I_", "_1"}));
    EXPECT_EQ(sep, ' ');
    EXPECT_TRUE(command_fields("P_", &sep).empty());
    EXPECT_EQ(sep, 0);

    EXPECT_EQ(command_moment("_2023/11/14-22:13:20_"), 1700000000);
    EXPECT_EQ(command_moment("_2023/11/14_"), -1);
    EXPECT_EQ(command_moment("_1900/01/01-00:00:00_"), -1);  // before the epoch
}

TEST(CommandLockout, FiveWrongWithinAnHourLockTheUserForAnHour) {
    CCommandLockout l;
    const time_t t = 1700000000;
    // Four wrong, the fifth only once the first has left the hour: no lockout.
    for (int i = 0; i < 4; i++) EXPECT_FALSE(l.Wrong(0, t + i));
    EXPECT_FALSE(l.Wrong(0, t + 3600));
    EXPECT_FALSE(l.IsLocked(0, t + 3600));
    // Five within the hour lock that user only, for an hour from the fifth.
    EXPECT_TRUE(l.Wrong(0, t + 3600));
    EXPECT_TRUE(l.IsLocked(0, t + 3600));
    EXPECT_FALSE(l.IsLocked(1, t + 3600));
    EXPECT_TRUE(l.TakeLogLine(0));
    EXPECT_FALSE(l.TakeLogLine(0));
    EXPECT_TRUE(l.IsLocked(0, t + 7199));
    EXPECT_FALSE(l.IsLocked(0, t + 7200));
    // A clock set back ends a lockout rather than stretching it.
    for (int i = 0; i < 5; i++) l.Wrong(2, t + 10);
    EXPECT_TRUE(l.IsLocked(2, t + 10));
    EXPECT_FALSE(l.IsLocked(2, t - 100));
}

TEST(CommandSettings, CredentialsMaskedAndRestored) {
    const std::string current =
        "[TRAMO]\r\nNET_TRAMO_PASS=czNjcmV0\r\nNET_TRAMO_ADMIN_PASSWORD=NTgyMDQ2\r\nNET_TRAMO_EMAIL=dev@tramo.test\r\n"
        "NET_TRAMO_USER0_PASSWORD=NzM5MQ==\r\nNET_TRACKING_PASSWORD=\r\n"
        "[3G/LTE]\r\n; comment PASS=x\r\nNET_WIFI_PASSWORD = qwpv=mzrtkd\r\nNET_3G_APN=internet\r\n";
    const std::string masked = settings_mask_credentials(current);
    EXPECT_EQ(masked,
              "[TRAMO]\r\nNET_TRAMO_PASS=****\r\nNET_TRAMO_ADMIN_PASSWORD=****\r\nNET_TRAMO_EMAIL=dev@tramo.test\r\n"
              "NET_TRAMO_USER0_PASSWORD=****\r\nNET_TRACKING_PASSWORD=\r\n"
              "[3G/LTE]\r\n; comment PASS=x\r\nNET_WIFI_PASSWORD =****\r\nNET_3G_APN=internet\r\n");
    // Sent back unchanged it is the current file again, byte for byte.
    EXPECT_EQ(settings_restore_credentials(masked, current), current);
    // Edited: the edits stay, a new value replaces the old one, a mask without a current value
    // is left out; the line ends of the incoming file are kept.
    std::string edited = "[TRAMO]\nNET_TRAMO_PASS=new\nNET_TRAMO_USER0_PASSWORD=****\nNET_TRAMO_USER1_PASSWORD=****\n"
                         "[3G/LTE]\nNET_WIFI_PASSWORD=****\nNET_3G_APN=other\n";
    EXPECT_EQ(settings_restore_credentials(edited, current),
              "[TRAMO]\nNET_TRAMO_PASS=new\nNET_TRAMO_USER0_PASSWORD=NzM5MQ==\n"
              "[3G/LTE]\nNET_WIFI_PASSWORD= qwpv=mzrtkd\nNET_3G_APN=other\n");
    // The same key of another section is not taken.
    EXPECT_EQ(settings_restore_credentials("[OTHER]\nNET_TRAMO_PASS=****\n", current), "[OTHER]\n");
}

// ---- a mail as received, and a queued reply as a receiving client reads it -----------------------
std::string received(const std::string& from, const std::string& subject, const std::string& more = "",
                     const std::string& body = "please\r\n") {
    std::string m;
    if (!from.empty()) m += "From: " + from + "\r\n";
    m += "To: dev@tramo.test\r\n";
    if (!subject.empty()) m += "Subject: " + subject + "\r\n";
    m += "Message-ID: <req-1@client.test>\r\n" + more + "\r\n" + body;
    return m;
}

std::string settings_mail(const std::string& from, const std::string& subject, const std::string& ini) {
    std::vector<char> b64(ini.size() * 2 + 8);
    EncodeBase64(ini.data(), (int)ini.size(), b64.data(), (int)b64.size());
    return received(from, subject, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"bb\"\r\n",
                    "--bb\r\nContent-Type: text/plain\r\n\r\nnew settings\r\n"
                    "--bb\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Disposition: attachment; filename=\"setting.ini\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                        std::string(b64.data()) + "\r\n--bb--\r\n");
}

struct st_PART {
    std::map<std::string, std::string> headers;
    std::string data;  // decoded
};
struct st_MAIL {
    std::string raw;
    std::map<std::string, std::string> headers;  // name -> unfolded value (Subject decoded)
    std::vector<st_PART> parts;
    std::string html() const {
        for (const st_PART& p : parts)
            if (p.headers.count("Content-Type") && p.headers.at("Content-Type").find("text/html") == 0) return p.data;
        return "";
    }
    const st_PART* part(const std::string& filename) const {
        for (const st_PART& p : parts) {
            auto it = p.headers.find("Content-Disposition");
            if (it == p.headers.end()) continue;
            std::vector<char> name(it->second.size() + 1);  // names go out as encoded words
            decoded_word(it->second.c_str(), name.data());
            if (std::string(name.data()).find("\"" + filename + "\"") != std::string::npos) return &p;
        }
        return nullptr;
    }
};

std::map<std::string, std::string> header_block(const std::string& block) {
    std::map<std::string, std::string> h;
    std::string last;
    for (const std::string& line : split_lines(block, "\r\n")) {
        if (line.empty()) continue;
        if ((line[0] == ' ' || line[0] == '\t') && !last.empty()) {
            h[last] += " " + line.substr(line.find_first_not_of(" \t"));
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        last = line.substr(0, colon);
        h[last] = line.substr(colon + 2);
    }
    return h;
}

st_MAIL read_mail(const std::string& raw) {
    st_MAIL m;
    m.raw = raw;
    size_t end = raw.find("\r\n\r\n");
    m.headers = header_block(raw.substr(0, end));
    if (m.headers.count("Subject")) {
        std::string s = m.headers["Subject"];
        std::vector<char> out(s.size() + 1);
        decoded_word(s.c_str(), out.data());
        m.headers["Subject"] = out.data();
    }
    std::string ct = m.headers["Content-Type"];
    size_t b = ct.find("boundary=\"");
    if (b == std::string::npos) return m;
    std::string boundary = "--" + ct.substr(b + 10, ct.find('"', b + 10) - b - 10);
    std::vector<std::string> chunks = split_lines(raw.substr(end + 4), boundary);
    for (size_t i = 1; i < chunks.size(); i++) {
        const std::string& c = chunks[i];
        if (c.compare(0, 2, "--") == 0) break;
        size_t he = c.find("\r\n\r\n");
        if (he == std::string::npos) continue;
        st_PART p;
        p.headers = header_block(c.substr(2, he - 2));
        std::string body = c.substr(he + 4);
        if (p.headers["Content-Transfer-Encoding"] == "base64") {
            std::vector<char> out(body.size() + 1);
            int n = DecodeBase64(body.data(), (int)body.size(), out.data(), (int)out.size());
            p.data.assign(out.data(), (size_t)n);
        } else {
            p.data = body;
        }
        m.parts.push_back(p);
    }
    return m;
}

// ---- the thread -----------------------------------------------------------------------------------
class Modem : public OwnedNullLink {
public:
    const char* GetPhoneNumber() override { return "+49<170>"; }
    int ExtCmd(const char*, char*) override { return 0; }
};

class Notify : public CNetApp {
public:
    int OnSystemLog(int, int) override { return 0; }
    int OnUpdateConfig(const char* vehicle, const char* driver, const char* path, int reboot) override {
        updates.push_back(std::string(vehicle ? vehicle : "-") + " " + (driver ? driver : "-") + " " +
                          (path ? path : "-") + " " + std::to_string(reboot));
        return 0;
    }
    std::vector<std::string> updates;
};

class Thread : public CTramoThread {
public:
    Thread(INetAppNotify* n) : CTramoThread(n, new Modem()) {}
    int Parse(const std::string& path, time_t now) {
        mNow = now;
        mStepClock = now;
        std::string p = path;
        return ParseEmail(&p[0]);
    }
    int ConfigUpdated() const { return mConfigUpdated; }
    // One inbox pass as the sender makes it: each mail of the inbox, in name order.
    void InboxPass(time_t now) {
        mList = outbox_list(TRAMO_INBOX_DIR, false);
        mIndex = 0;
        mState = TRAMO_INBOX;
        for (size_t i = 0, n = mList.size(); i < n; i++) ParseInbox(now);
    }
};

class CommandMailTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        setenv("VEHICLE_ID", "CAR-7", 1);
        setenv("DR_ID", "DR<9>", 1);
        setenv("DRIVER_ID", "drv", 1);
        tramo_transfer_reset();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        m_root.mkdirs(TRAMO_OUTBOX_DIR);
        m_root.mkdirs(TRAMO_INBOX_DIR);
        memset(m_users, 0, sizeof m_users);
        user(0, "ann@x.test", kUserPin, 1, 1, 1);
        user(1, "bob@x.test", 0, 1, 1, 1);  // commands by mail switched off for him
        user(2, "cid@x.test", 4321, 0, 0, 0);
        user(3, "no-at-sign", 1111, 1, 1, 1);
        m_thread = new Thread(notify());
        m_thread->SetUser(m_users, kAdminPin);
        account("127.0.0.1:1");
    }
    void TearDown() override {
        m_thread->Free();
        std::string printed =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr() + m_log.Text();
        // As a subject field carries them. The queued replies' names are digests ("0000_" and 32
        // hex digits) that can begin with the same digits by chance: they are left out.
        blank_digest_names(&printed);
        for (const char* secret : {"_7391", "_7390", "_582046", "_582047", kAccountPass})
            EXPECT_EQ(printed.find(secret), std::string::npos) << "printed: " << secret;
        if (HasFailure()) fprintf(stderr, "%s\n", printed.c_str());
    }
    static void blank_digest_names(std::string* text) {
        auto all = [&](size_t from, size_t n, int (*is)(int)) {
            for (size_t i = from; i < from + n; i++)
                if (!is((unsigned char)(*text)[i])) return false;
            return true;
        };
        auto upper_hex = [](int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ? 1 : 0; };
        for (size_t at = text->find('_'); at != std::string::npos; at = text->find('_', at + 1))
            if (at >= 4 && at + 33 <= text->size() && all(at - 4, 4, isdigit) && all(at + 1, 32, upper_hex))
                text->replace(at + 1, 32, 32, 'x');
    }
    virtual INetAppNotify* notify() { return &m_notify; }
    void user(int i, const char* email, int pin, int preview, int original, int config) {
        snprintf(m_users[i].email, sizeof m_users[i].email, "%s", email);
        m_users[i].password = pin;
        m_users[i].email_allow_preview = preview;
        m_users[i].email_allow_original = original;
        m_users[i].email_allow_config = config;
    }
    void account(const std::string& smtp, const std::string& pop3 = "127.0.0.1:1") {
        m_smtp = smtp;
        m_pop3 = pop3;
        m_thread->SetAccount(m_smtp.c_str(), m_pop3.c_str(), "dev@tramo.test", "tramo", kAccountPass, 0, 0, 0);
    }
    // Handles one received mail; the replies it queued (and takes them out of the outbox).
    std::vector<st_MAIL> handle(const std::string& mail, int* rc = nullptr) {
        std::string path = std::string(TRAMO_INBOX_DIR) + "/0000_IN" + std::to_string(m_seq++) + ".eml";
        m_root.write(path, mail);
        int r = m_thread->Parse(path, m_now);
        if (rc) *rc = r;
        std::vector<st_MAIL> out;
        for (const std::string& p : outbox_list(TRAMO_OUTBOX_DIR, true)) {
            out.push_back(read_mail(m_root.read(p)));
            bsp_unlink(p.c_str());
        }
        return out;
    }
    // The one reply to a mail: its status text, or what kind of answer it was.
    std::string answer(const std::string& mail, std::string* why = nullptr) {
        std::vector<st_MAIL> replies = handle(mail);
        if (replies.empty()) return "none";
        if (replies.size() != 1) return std::to_string(replies.size()) + " replies";
        const st_MAIL& r = replies[0];
        if (why) *why = r.raw;
        if (r.headers.count("To") == 0 || r.headers.count("Cc")) return "bad recipients";
        const std::string& s = r.headers.at("Subject");
        if (s.compare(0, 17, "ID > CAR-7 > T > ") == 0) return "preview";
        if (s.compare(0, 17, "ID > CAR-7 > V > ") == 0) return "original";
        if (s == "INFO > CAR-7") return "info";
        std::string h = r.html();
        if (h.compare(0, 12, "<html><body>") == 0 && h.size() > 26) return h.substr(12, h.size() - 26);
        return "?";
    }

    TempRoot m_root;
    CLogCapture m_log;
    Notify m_notify;
    TRAMO_USER_INFO m_users[TRAMO_USERS];
    Thread* m_thread = nullptr;
    std::string m_smtp, m_pop3;
    time_t m_now = 1700000000;
    int m_seq = 0;
};

const char* kMoment = "_2023/11/14-22:13:20_";

TEST_F(CommandMailTest, RightsPasswordsAndSeparatorsGetExactlyOneReplyEach) {
    const std::string P = std::string("P_>") + kMoment + ">_7391";
    struct {
        const char* from;
        std::string subject;
        const char* want;
        const char* to = "ann@x.test";  // where a reply goes
    } cases[] = {
        {"ann@x.test", P, "preview"},
        {"Ann Example <ann@x.test>", std::string("P_ ") + kMoment + " _7391", "preview"},
        {"\"Doe, Ann\" <ann@x.test>", std::string("R_>") + kMoment + ">_7391", "original"},
        {"ann@x.test", std::string("P_ >") + kMoment + ">_7391", "INVALID REQUEST"},  // blank before '>'
        {"ann@x.test", std::string("P_>") + kMoment + ">_7391>x", "INVALID REQUEST"},
        {"ann@x.test", "P_>_7391", "INVALID REQUEST"},
        {"ann@x.test", "Hello", "INVALID REQUEST"},
        {"ann@x.test", "X_ _582046", "INVALID REQUEST"},
        {"ann@x.test", std::string("P_>") + kMoment + ">_7390", "INVALID PASSWORD"},
        {"ann@x.test", std::string("P_>") + kMoment + ">_pin", "INVALID ARGUMENT"},
        {"ann@x.test", "P_>_2023/11/14_>_7391", "INVALID ARGUMENT"},
        {"ann@x.test", "I_>_582046", "info"},
        {"ann@x.test", "I_>_582047", "INVALID PASSWORD"},
        {"ann@x.test", "S_>_admin", "INVALID ARGUMENT"},
        {"ann@x.test", "S_>_582046", "INVALID ARGUMENT"},  // no settings attached
        {"bob@x.test", P, "INVALID PASSWORD", "bob@x.test"},  // his password is 0
        {"bob@x.test", "I_>_582046", "INVALID PASSWORD", "bob@x.test"},
        {"cid@x.test", std::string("P_>") + kMoment + ">_4321", "NOT ALLOW", "cid@x.test"},
        {"cid@x.test", std::string("R_>") + kMoment + ">_4321", "NOT ALLOW", "cid@x.test"},
        {"cid@x.test", "S_>_582046", "NOT ALLOW", "cid@x.test"},
        {"cid@x.test", "I_>_582046", "NOT ALLOW", "cid@x.test"},
        // Strangers, look-alikes and mails without a sender or a subject: nothing.
        {"ANN@x.test", P, "none"},
        {"eve@evil.test", P, "none"},
        {"no-at-sign", P, "none"},
        {"=?utf-8?B?YW5uQHgudGVzdA0KQ2M6IGV2ZUBldmlsLnRlc3Q=?=", P, "none"},  // CR LF hidden in the name
        {"", P, "none"},
        {"ann@x.test", "", "none"},
    };
    for (auto& c : cases) {
        std::string raw;
        EXPECT_EQ(answer(received(c.from, c.subject), &raw), c.want) << c.from << " | " << c.subject;
        if (raw.empty()) continue;
        // Only ever to the registered address, and no password echoed.
        st_MAIL r = read_mail(raw);
        EXPECT_EQ(r.headers["To"], std::string("<") + c.to + ">") << c.subject;
        EXPECT_EQ(r.headers["From"], "<dev@tramo.test>");
        for (const char* secret : {"7391", "7390", "582046", "582047", "4321"}) {
            EXPECT_EQ(r.headers["Subject"].find(secret), std::string::npos) << c.subject << " echoes " << secret;
            EXPECT_EQ(r.html().find(secret), std::string::npos) << c.subject << " echoes " << secret;
        }
        EXPECT_EQ(r.headers["In-Reply-To"], "<req-1@client.test>");
    }
}

TEST_F(CommandMailTest, SenderIsCheckedBeforeAnyBodyIsParsed) {
    // A body the parser refuses (a line over the limit) shows whether the bodies were read.
    const std::string multipart = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"bb\"\r\n";
    const std::string body =
        "--bb\r\nContent-Type: text/plain\r\n\r\n" + std::string(1500, 'x') + "\r\n--bb--\r\n";
    auto printed = [] {
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return out;
    };
    printed();
    for (const char* stranger : {"eve@evil.test", "ANN@x.test"}) {
        EXPECT_EQ(answer(received(stranger, std::string("P_>") + kMoment + ">_7391", multipart, body)),
                  "none");
        EXPECT_EQ(printed().find("invalid email data length"), std::string::npos) << stranger;
    }
    // The user's own mail is read whole, and its refused line answered.
    EXPECT_EQ(answer(received("ann@x.test", std::string("P_>") + kMoment + ">_7391", multipart, body)),
              "INVALID REQUEST");
    EXPECT_NE(printed().find("invalid email data length"), std::string::npos);
}

TEST_F(CommandMailTest, ReplyShapesAndCcIgnored) {
    // A request copied to others is answered to the registered sender alone.
    std::string subject = std::string("P_>") + kMoment + ">_7391";
    std::vector<st_MAIL> r = handle(received("Ann <ann@x.test>", subject, "Cc: eve@evil.test, Doe, J <j@x.test>\r\n"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].headers["To"], "<ann@x.test>");
    EXPECT_EQ(r[0].headers.count("Cc"), 0u);
    EXPECT_EQ(r[0].headers["Subject"], "ID > CAR-7 > T > 2023/11/14-22:13:20");
    // The link asks for the stored recording of the same moment.
    EXPECT_EQ(r[0].html(), "<html><body><a href='mailto:dev@tramo.test?subject=R_&gt;_2023/11/14-22:13:20_&gt;_0000'>"
                           "Ok</a></body></html>");
    EXPECT_EQ(r[0].parts.size(), 1u);  // nothing recorded at that moment: no clip

    r = handle(received("ann@x.test", "P_>" + std::string(kMoment) + ">_7390"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].headers["Subject"], std::string("RE: P_>") + kMoment + ">****");

    // System information: identity escaped, logs attached, no settings file when there is none.
    m_root.write("/tmp/system.log", "boot\n");
    r = handle(received("ann@x.test", "I_ _582046", "Cc: eve@evil.test\r\n"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].headers["To"], "<ann@x.test>");
    EXPECT_EQ(r[0].html(), "<html><body><p>DRID: DR&lt;9&gt;</p><p>VEHICLE: CAR-7</p><p>DRIVER: drv</p></p>"
                           "PHONE NUMBER: +49&lt;170&gt;</p></body></html>");
    ASSERT_NE(r[0].part("system.log"), nullptr);
    EXPECT_EQ(r[0].part("system.log")->data, "boot\n");
    EXPECT_EQ(r[0].part("error.log"), nullptr);
    EXPECT_EQ(r[0].part("setting.ini"), nullptr);

    // An over-long line: answered once and done with, never retried.
    int rc = -1;
    r = handle(received("ann@x.test", "I_ _582046", "", std::string(1200, 'x') + "\r\n"), &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].html(), "<html><body>INVALID REQUEST</body></html>");

    // An administrator password of 0 switches the settings commands off, whatever is given.
    m_thread->SetUser(m_users, 0);
    EXPECT_EQ(answer(received("ann@x.test", "I_>_000000")), "INVALID PASSWORD");
    EXPECT_EQ(answer(received("ann@x.test", "S_>_582046")), "INVALID PASSWORD");
}

TEST_F(CommandMailTest, WrongPasswordsLockTheUserOutForAnHour) {
    const std::string wrong = std::string("P_>") + kMoment + ">_7390";
    const std::string right = std::string("P_>") + kMoment + ">_7391";
    for (int i = 0; i < 3; i++) EXPECT_EQ(answer(received("ann@x.test", wrong)), "INVALID PASSWORD") << i;
    // A wrong administrator password counts as well; a malformed field does not.
    EXPECT_EQ(answer(received("ann@x.test", "I_>_582047")), "INVALID PASSWORD");
    EXPECT_EQ(answer(received("ann@x.test", "I_>_x")), "INVALID ARGUMENT");
    m_now += 600;
    EXPECT_EQ(answer(received("ann@x.test", wrong)), "INVALID PASSWORD");  // the fifth
    // Now even the right password is ignored, silently, with one log line.
    m_log.Clear();
    EXPECT_EQ(answer(received("ann@x.test", right)), "none");
    EXPECT_EQ(answer(received("ann@x.test", "I_>_582046")), "none");
    EXPECT_EQ(split_lines(m_log.Text(), "ignored for an hour").size(), 2u);
    // Another user is not affected.
    EXPECT_EQ(answer(received("cid@x.test", right)), "NOT ALLOW");
    m_now += 3599;
    EXPECT_EQ(answer(received("ann@x.test", right)), "none");
    m_now += 1;
    EXPECT_EQ(answer(received("ann@x.test", right)), "preview");
}

// ---- settings ------------------------------------------------------------------------------------
const std::string kCurrent =
    "[SYSTEM_INFO]\nVEHICLE_ID=CAR-7\n"
    "[TRAMO]\nNET_TRAMO_PASS=TXE0LWFjY3QtcGFzcw==\nNET_TRAMO_ADMIN_PASSWORD=NTgyMDQ2\n"
    "NET_TRAMO_USER0_EMAIL=ann@x.test\nNET_TRAMO_USER0_PASSWORD=NzM5MQ==\n"
    "[3G/LTE]\nNET_WIFI_PASSWORD=qwpvmzrtkd\n";

// The recorder's end of the message device, read in process.
class SettingsTest : public CommandMailTest {
protected:
    INetAppNotify* notify() override { return &m_app; }
    void SetUp() override {
        CommandMailTest::SetUp();
        ASSERT_EQ(m_recorder.Init(IPC_ENDPOINT_RECORDER), 0);
        ASSERT_EQ(m_app.InitInstance(), 0);
        m_root.write(TRAMO_SETTING_PATH, kCurrent);
    }
    void TearDown() override {
        CommandMailTest::TearDown();
        m_app.ExitInstance();
        m_recorder.Clean();
    }
    // Frames waiting at the recorder's endpoint.
    std::vector<std::vector<unsigned char>> recorder_frames() {
        std::vector<std::vector<unsigned char>> out;
        for (;;) {
            pollfd p{m_recorder.GetFd(), POLLIN, 0};
            if (bsp_poll(&p, 1, 0) != 1) return out;
            kv_msgbuf f;
            int n = m_recorder.Receive(&f, sizeof f);
            if (n <= 16) return out;
            out.emplace_back(f.data, f.data + f.length);
        }
    }
    CNetApp m_app;
    CKvMsg m_recorder;
};

TEST_F(SettingsTest, SystemInformationRoundTripInstallsOnceAndTellsTheRecorder) {
    std::vector<st_MAIL> r = handle(received("ann@x.test", "I_>_582046"));
    ASSERT_EQ(r.size(), 1u);
    const st_PART* ini = r[0].part("setting.ini");
    ASSERT_NE(ini, nullptr);
    // No credential leaves in the clear, in any encoding.
    for (const char* secret : {"TXE0LWFjY3QtcGFzcw==", "NTgyMDQ2", "NzM5MQ==", "qwpvmzrtkd"})
        EXPECT_EQ(ini->data.find(secret), std::string::npos) << secret;
    EXPECT_NE(ini->data.find("NET_WIFI_PASSWORD=****\n"), std::string::npos);
    const std::string masked = ini->data;

    // Sent back as it came: the same settings, nothing installed.
    EXPECT_EQ(answer(settings_mail("ann@x.test", "S_>_582046", masked)), "SAME SETTING");
    EXPECT_FALSE(m_root.exists(TRAMO_NEW_SETTING_PATH));
    EXPECT_EQ(m_thread->ConfigUpdated(), 0);
    EXPECT_TRUE(recorder_frames().empty());

    // Edited: installed with the credentials in force, and the recorder told.
    std::string edited = masked;
    edited.replace(edited.find("CAR-7"), 5, "CAR-8");
    EXPECT_EQ(answer(settings_mail("ann@x.test", "S_>_582046", edited)), "UPDATE SETTING");
    std::string want = kCurrent;
    want.replace(want.find("CAR-7"), 5, "CAR-8");
    EXPECT_EQ(m_root.read(TRAMO_NEW_SETTING_PATH), want);
    // It holds the restored credentials: the owner's alone.
    struct stat st;
    ASSERT_EQ(stat(m_root.host(TRAMO_NEW_SETTING_PATH).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto frames = recorder_frames();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), sizeof(ipc_header) + sizeof(ipc_update_config_header));
    ipc_header head;
    ipc_update_config_header u;
    memcpy(&head, frames[0].data(), sizeof head);
    memcpy(&u, frames[0].data() + sizeof head, sizeof u);
    EXPECT_EQ(head.id, (uint32_t)ipc_update_config);
    EXPECT_EQ(u.setting_flag, 1);
    EXPECT_EQ(u.vehicle_flag, 0);
    EXPECT_EQ(u.driver_flag, 0);
    EXPECT_EQ(u.reboot_flag, 1);
    EXPECT_STREQ(u.setting_path, TRAMO_NEW_SETTING_PATH);

    // Until the restart every further settings mail is answered once and done with.
    int rc = -1;
    r = handle(settings_mail("ann@x.test", "S_>_582046", masked), &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].html(), "<html><body>ALREADY UPDATE SETTING</body></html>");
    EXPECT_TRUE(recorder_frames().empty());
    EXPECT_EQ(m_root.read(TRAMO_NEW_SETTING_PATH), want);
}

// The recorder did not apply an update (it could not pause its recording): no restart comes,
// and once the update's bound has passed a settings mail is taken again.
TEST_F(SettingsTest, UpdateWithoutARestartReleasesTheLatchAfterItsBound) {
    std::string edited = kCurrent;
    edited.replace(edited.find("CAR-7"), 5, "CAR-8");
    EXPECT_EQ(answer(settings_mail("ann@x.test", "S_>_582046", edited)), "UPDATE SETTING");
    EXPECT_EQ(recorder_frames().size(), 1u);
    m_now += TRAMO_CONFIG_UPDATE_WAIT_SECONDS - 1;
    EXPECT_EQ(answer(settings_mail("ann@x.test", "S_>_582046", edited)), "ALREADY UPDATE SETTING");
    EXPECT_TRUE(recorder_frames().empty());
    m_now += 1;
    EXPECT_EQ(answer(settings_mail("ann@x.test", "S_>_582046", edited)), "UPDATE SETTING");
    EXPECT_EQ(recorder_frames().size(), 1u);
    EXPECT_EQ(m_thread->ConfigUpdated(), 1);
}

TEST_F(CommandMailTest, SettingsUpdateWithoutCurrentFileAndUnwritableTarget) {
    // No current file: whatever comes is new (a masked value cannot be restored and is left out).
    EXPECT_EQ(answer(settings_mail("ann@x.test", "S_>_582046", "[A]\nK=1\nNET_3G_PASS=****\n")), "UPDATE SETTING");
    EXPECT_EQ(m_root.read(TRAMO_NEW_SETTING_PATH), "[A]\nK=1\n");
    EXPECT_EQ(m_notify.updates, (std::vector<std::string>{"- - /tmp/new_setting.ini 1"}));

    Thread* other = new Thread(&m_notify);
    other->SetUser(m_users, kAdminPin);
    std::swap(other, m_thread);
    bsp_unlink(TRAMO_NEW_SETTING_PATH);
    m_root.mkdirs(TRAMO_NEW_SETTING_PATH);  // a folder in the way
    EXPECT_EQ(answer(settings_mail("ann@x.test", "S_>_582046", "[A]\nK=2\n")), "UNEXPECT");
    EXPECT_EQ(m_thread->ConfigUpdated(), 0);
    EXPECT_EQ(m_notify.updates.size(), 1u);
    other->Free();
}

// A card read error in an inbox mail (in its header block, or inside an attached settings file)
// is never taken for the mail's content: the mail stays unanswered and nothing is installed; the
// next pass that reads it whole answers it with the whole file. One the card can never read is
// moved aside after a bounded number of passes, so it cannot hold the inbox's budget for good.
TEST_F(CommandMailTest, InboxMailTheCardCannotReadIsKeptUnansweredThenMovedAside) {
    std::string ini = "[NET]\n";
    for (int i = 0; ini.size() < 40 * 1024; i++)
        ini += "KEY_" + std::to_string(i) + "=value " + std::to_string(i * 7) + "\n";
    // The settings file as mail clients attach it: base64 in lines of 76.
    std::vector<char> b64(ini.size() * 2 + 8);
    EncodeBase64(ini.data(), (int)ini.size(), b64.data(), (int)b64.size());
    std::string lines;
    for (size_t at = 0, n = strlen(b64.data()); at < n; at += 76)
        lines += std::string(b64.data() + at, std::min<size_t>(76, n - at)) + "\r\n";
    const std::string mail = received(
        "ann@x.test", "S_>_582046", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"bb\"\r\n",
        "--bb\r\nContent-Type: text/plain\r\n\r\nnew settings\r\n"
        "--bb\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"setting.ini\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
            lines + "--bb--\r\n");
    struct Row {
        const char* where;
        int skip;   // layer reads that go through first: 0 the header block, 4 inside the attachment
        int count;  // reads that fail: 1 once, -1 always
    };
    for (const Row& row : {Row{"header once", 0, 1}, Row{"attachment once", 4, 1},
                           Row{"header always", 0, -1}, Row{"attachment always", 4, -1}}) {
        SCOPED_TRACE(row.where);
        Thread* fresh = new Thread(&m_notify);  // no settings update pending from an earlier row
        fresh->SetUser(m_users, kAdminPin);
        std::swap(fresh, m_thread);
        fresh->Free();
        account("127.0.0.1:1");
        bsp_unlink(TRAMO_NEW_SETTING_PATH);
        for (const std::string& f : outbox_list(TRAMO_TRASH_DIR, false)) bsp_unlink(f.c_str());
        const std::string path = std::string(TRAMO_INBOX_DIR) + "/0001_SET.eml";
        m_root.write(path, mail);
        sim_fault_reset();
        sim_fault_fail_reads(path.c_str(), EIO, row.skip, row.count);
        const int passes = row.count < 0 ? TRAMO_INBOX_UNREADABLE_PASSES : 2;
        for (int pass = 1; pass <= passes; pass++) {
            SCOPED_TRACE(pass);
            m_thread->InboxPass(m_now++);
            const bool read_whole = row.count > 0 && pass > 1;
            const bool aside = row.count < 0 && pass == TRAMO_INBOX_UNREADABLE_PASSES;
            std::vector<std::string> replies = outbox_list(TRAMO_OUTBOX_DIR, true);
            if (!read_whole) {
                EXPECT_TRUE(replies.empty());
                EXPECT_FALSE(m_root.exists(TRAMO_NEW_SETTING_PATH));
                EXPECT_EQ(m_root.exists(path), !aside);
                continue;
            }
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(read_mail(m_root.read(replies[0])).html(), "<html><body>UPDATE SETTING</body></html>");
            bsp_unlink(replies[0].c_str());
            EXPECT_TRUE(m_root.read(TRAMO_NEW_SETTING_PATH) == ini)
                << m_root.read(TRAMO_NEW_SETTING_PATH).size();
            EXPECT_FALSE(m_root.exists(path));
        }
        sim_fault_clear_path_faults();
        sim_fault_disable();
        if (row.count < 0) {
            EXPECT_EQ(outbox_list(TRAMO_TRASH_DIR, false).size(), 1u);
            EXPECT_TRUE(m_log.Contains("0001_SET.eml could not be read 5 times: moved aside unanswered"));
        }
        // Nothing of the mail stays counted.
        const std::string counts = m_root.read(TRAMO_INBOX_UNREADABLE_FILE);
        EXPECT_EQ(counts.find("SET.eml"), std::string::npos) << counts;
    }
}

// ---- a whole pass against the real servers -------------------------------------------------------
// Channel-0 recording of `seconds` seconds from `start` on the first card (one frame a second,
// every one a key frame), with real H.264 pictures.
void write_recording(const TempRoot& root, const char* kind, long start, int seconds) {
    std::vector<st_TEST_FRAME> pics = encode_h264_frames(64, 48, seconds, 1, 1);
    std::string data = fx_file_header(STRUCT_ID_DATA_FILE_HEADER, start) + fx_data_header();
    std::string index = fx_file_header(STRUCT_ID_INDEX_FILE_HEADER, start) + fx_data_header();
    for (int i = 0; i < seconds; i++) {
        st_FRAME_INFO_V4 r;
        memset(&r, 0, sizeof r);
        r.dwStructId = STRUCT_ID_FRAME_INFO_V4;
        r.byVersion = 4;
        r.byRecordType = FRAME_TYPE_VIDEO;
        r.dwPayloadOffset = (uint32_t)(data.size());
        r.dwPayloadLength = (uint32_t)pics[i].data.size();
        r.dwTime = (uint32_t)(start + i);
        r.byStreamKind = MDT_STREAM_H264;
        r.byFrameType = FRAME_KEY;
        r.wWidth = 64;
        r.wHeight = 48;
        r.byUnits = 1;
        std::string rec((const char*)&r, sizeof r);
        index += rec;
        data += std::string(pics[i].data.begin(), pics[i].data.end());
    }
    std::string path = fx_index_path("/mnt/mmc0", kind, start, 1);
    root.write(path, index);
    path.back() = 't';
    root.write(path, data);
}

TEST_F(CommandMailTest, MailboxPassAnswersCommandsThroughTheRealServers) {
    SmtpServer smtp(m_root, SmtpOptions());
    Pop3Server pop3(m_root, kAccountPass);
    ASSERT_TRUE(smtp.ready());
    ASSERT_TRUE(pop3.ready()) << pop3.log();
    account(smtp.server(), pop3.server());
    const long moment = 1700000000;
    write_recording(m_root, "event", moment - 2, 16);
    pop3.deliver(received("Ann <ann@x.test>", std::string("P_>") + kMoment + ">_7391", "Cc: eve@evil.test\r\n"));
    pop3.deliver(received("eve@evil.test", std::string("P_>") + kMoment + ">_7391"));
    pop3.deliver(received("ann@x.test", std::string("R_ ") + kMoment + " _7391"));

    m_thread->SetBootOn(1);
    m_thread->PlayStart(m_now);
    ASSERT_EQ(m_thread->State(), TRAMO_POP3);
    for (int i = 0; i < 20; i++) {
        m_thread->PlayStep(m_now++);
        if (m_thread->State() == TRAMO_IDLE) break;
    }
    EXPECT_EQ(m_thread->State(), TRAMO_IDLE);
    EXPECT_EQ(pop3.waiting(), 0);
    EXPECT_TRUE(outbox_list(TRAMO_INBOX_DIR, false).empty());
    EXPECT_TRUE(outbox_list(TRAMO_OUTBOX_DIR, true).empty());

    // Two answers, both to Ann alone; the stranger got nothing.
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 2u);
    std::vector<st_MAIL> all;
    for (auto& j : mails) {
        EXPECT_EQ(j["rcpt"], std::vector<std::string>{"ann@x.test"});
        std::string data = j["data"];
        all.push_back(read_mail(data));
        // Python's email package reads it without defects.
        std::string host = m_root.host("/sim/reply.eml");
        std::ofstream(host, std::ios::binary) << data;
        std::string view = python_mail_view(host);
        EXPECT_NE(view.find("defects=0"), std::string::npos) << view;
    }
    const st_MAIL* preview = nullptr;
    const st_MAIL* original = nullptr;
    for (const st_MAIL& m : all) {
        if (m.headers.at("Subject") == "ID > CAR-7 > T > 2023/11/14-22:13:20") preview = &m;
        if (m.headers.at("Subject") == "ID > CAR-7 > V > 2023/11/14-22:13:20") original = &m;
    }
    ASSERT_NE(preview, nullptr);
    ASSERT_NE(original, nullptr);

    // The preview: the key frames of the ten seconds from the moment, and their track.
    const st_PART* mp4 = preview->part("CAR-7_20231114_221320.mp4");
    ASSERT_NE(mp4, nullptr);
    EXPECT_EQ(mp4->headers.at("Content-Type").find("video/mp4"), 0u);
    std::string clip = m_root.host("/sim/preview.mp4");
    write_host_file(clip, mp4->data.data(), mp4->data.size());
    st_PROBE probe;
    ASSERT_TRUE(ffprobe_file(clip, &probe)) << probe.other;
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.frames, 11);  // one key frame a second, both ends of the window included
    const st_PART* kml = preview->part("CAR-7_20231114_221320.kml");
    ASSERT_NE(kml, nullptr);
    std::string kml_path = m_root.host("/sim/preview.kml");
    std::ofstream(kml_path, std::ios::binary) << kml->data;
    int status = -1;
    run_command("xmllint --noout " + shell_quote(kml_path) + " 2>&1", &status);
    EXPECT_EQ(status, 0);

    // The original: the recording's frames of the same ten seconds as an upload file.
    ASSERT_EQ(original->parts.size(), 2u);
    std::string fault;
    std::vector<mdd_section> sections = fx_parse_mdd(original->parts[1].data, &fault);
    EXPECT_EQ(fault, "");
    ASSERT_EQ(sections.size(), 1u);
    ASSERT_EQ(sections[0].frames.size(), 11u);
    EXPECT_EQ(sections[0].frames.front().time, moment);
    EXPECT_EQ(sections[0].frames.back().time, moment + 10);
}
}  // namespace
