// Mail composition checked against Python's email package; header and Base64 layouts; the
// queue folders' names, trimming and trash; the text codecs.
#include "email.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "board.h"
#include "gtest/gtest.h"
#include "temp_root.h"
#include "tramo_test_util.h"

namespace {
// Returns what a header or part writer prints to its FILE, so a test can compare exact bytes. The
// stream must be closed before buf and len are read, because open_memstream only brings them up to
// date on a flush or close. The buffer then belongs to the caller, hence the free. Building the
// string with len keeps zero bytes.
std::string written(const std::function<void(FILE*)>& write) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Repeatable binary filler in which neighbouring 256-byte stretches differ: the i >> 3 term adds
// 32 every 256 bytes, so the pattern only repeats after 2048. With seed 1 the first byte is 7.
std::string pattern_bytes(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + seed * 7 + (i >> 3)) & 0xFF);
    return s;
}

// googletest builds a fresh fixture for each test, so each one starts with its own root and an
// outbox holding no queued files. The expected numbers starting at 0000 rely on that.
struct Outbox : ::testing::Test {
    TempRoot root;
    void SetUp() override { root.mkdirs(TRAMO_OUTBOX_DIR); }
    std::string host(const std::string& logical) { return root.host(logical); }
    // Puts a file straight into the outbox under the given name, without outbox_open and
    // outbox_commit, so a test can set up whatever numbers and suffixes it needs.
    void touch(const std::string& name, const std::string& content = "x") {
        root.write(std::string(TRAMO_OUTBOX_DIR) + "/" + name, content);
    }
};

// A whole mail the way the application composes one: returns its logical path.
std::string compose(const std::string& attach_host_path, const std::string& kml, const std::string& html,
                    bool reply) {
    // 32 characters plus the terminating zero. The same text goes into the file name and later
    // into the Message-ID, which lets the test work out the expected Message-ID from the path.
    char unique[33], path[256], boundary[48];
    get_mail_name(TRAMO_OUTBOX_DIR, path, get_unique_text(unique));
    FILE* f = outbox_open(path);
    if (!f) return "";
    email_make_boundary(boundary);
    email_return_rcpt_header(f, "ignored");
    email_from_header(f, "Tramo Unit <unit@fleet.example>");
    email_rcpt_header(f, "Ann <ann@x.example>; bob@y.example, <cid@z.example>");
    email_subject_header(f, "ALERT > %s > %s", "Fahrzeug Müller", "2024/01/02-03:04:05");
    // 1704164645 is 2024-01-02 03:04:05 UTC, the same moment the subject spells out.
    email_date_header(f, 1704164645);
    email_message_id_header(f, unique);
    if (reply) email_reply2_header(f, "<orig@mail.example>", "<a@x> <b@y>");
    email_mime_header(f, boundary);
    email_attach_html(f, html.data(), (int)html.size(), boundary);
    // The input stream stays the caller's: it is opened here, read by email_attach_file and closed
    // here afterwards.
    FILE* in = fopen(attach_host_path.c_str(), "rb");
    email_attach_file(f, in, boundary, "video/mp4", "clip 01.mp4", nullptr);
    fclose(in);
    email_attach_mem(f, kml.data(), (int)kml.size(), boundary, "application/vnd.google-earth.kml+xml",
                     "Spur Ä.kml", "kml01", 1);
    // 12 is the length of the text with its CR LF and without the terminating zero.
    email_attach_mem(f, "plain note\r\n", 12, boundary, "text/plain", "note.txt", nullptr, 0);
    email_close_boundary(f, boundary);
    // The path is returned only after the commit, since outbox_commit may rewrite it when the name
    // is already taken. An empty string stands for failure, and the caller asserts on it.
    if (outbox_commit(f, path) != 0) return "";
    return path;
}
}  // namespace

// Composes a mail with four parts, lets Python's parser read the file back as a text view, and
// compares that view line by line. After that the raw bytes are checked, since a parser would
// tolerate line ends and line lengths that are not as wanted.
TEST_F(Outbox, ComposedMailReadsBackWithPythonEmail) {
    std::string clip = pattern_bytes(10007, 1);  // not a multiple of 60: a short last line
    std::string clip_path = host("/tmp/clip.bin");
    root.write("/tmp/clip.bin", clip);
    // The 61 pattern bytes make this part binary despite its XML start, so it survives only if the
    // transfer encoding is exact.
    std::string kml = "<?xml version=\"1.0\"?><kml/>\r\n" + pattern_bytes(61, 2);
    std::string html = "<html><body>Stoß erkannt &amp; gemeldet</body></html>";
    std::string path = compose(clip_path, kml, html, true);
    ASSERT_FALSE(path.empty());

    char md5_clip[33], md5_kml[33], md5_html[33];
    md5sum_mem(clip.data(), (int)clip.size(), md5_clip);
    md5sum_mem(kml.data(), (int)kml.size(), md5_kml);
    md5sum_mem(html.data(), (int)html.size(), md5_html);

    // Starts at -1 so that a helper run which never sets the status cannot pass as success.
    int status = -1;
    std::string view = python_mail_view(host(path), &status);
    ASSERT_EQ(status, 0) << view;
    // Skips the slash, four digits and underscore (6 characters) after the folder, which leaves
    // the 32 characters of the unique text.
    std::string unique = path.substr(strlen(TRAMO_OUTBOX_DIR) + 6, 32);
    // The runs of four spaces in the references line are the indents of the folded header, left
    // over once the line breaks are gone. The replied-to id is appended as the last reference.
    const std::string expected_lines[] = {
        "from=unit@fleet.example",
        "to=ann@x.example",
        "cc=bob@y.example, cid@z.example",
        "subject=ALERT > Fahrzeug Müller > 2024/01/02-03:04:05",
        "message-id=<" + unique + "@tramo>",
        "in-reply-to=<orig@mail.example>",
        "references=<a@x>    <b@y>    <orig@mail.example>",
        "mime-version=1.0",
        "x-mailer=Merrow mailer",
        "type=multipart/mixed",
        "preamble=This is a multipart message in MINE format.",
        std::string("part0 type=text/html filename= disposition= cid= len=") + std::to_string(html.size()) +
            " md5=" + md5_html,
        std::string("part1 type=video/mp4 filename=clip 01.mp4 disposition=attachment cid= len=10007 md5=") +
            md5_clip,
        std::string("part2 type=application/vnd.google-earth.kml+xml filename=Spur Ä.kml disposition=attachment "
                    "cid=<kml01> len=") +
            std::to_string(kml.size()) + " md5=" + md5_kml,
        "parts=4",
        "defects=0",
    };
    // The added newline pins the end of the line, so an expected len=12 or parts=4 cannot match
    // the beginning of a longer value.
    for (const std::string& l : expected_lines) EXPECT_NE(view.find(l + "\n"), std::string::npos) << l << "\n" << view;
    EXPECT_NE(view.find("part3 type=text/plain filename=note.txt"), std::string::npos) << view;

    // Every line ends with CR LF and stays within what SMTP carries; Base64 lines hold 80.
    std::string raw = root.read(path);
    // Guards the size() - 2 below, which would wrap around on a shorter file.
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");
    std::vector<std::string> lines = split_lines(raw.substr(0, raw.size() - 2), "\r\n");
    size_t longest = 0;
    for (const std::string& l : lines) {
        // The split was made at CR LF, so a line feed still inside a line is one without its
        // carriage return.
        EXPECT_EQ(l.find('\n'), std::string::npos);
        longest = std::max(longest, l.size());
    }
    // 998 is the mail standard's limit for a line without its CR LF.
    EXPECT_LE(longest, 998u);
    size_t body_lines = 0;
    for (const std::string& l : lines) body_lines += l.size() == 80;
    // 60 bytes become 80 Base64 characters, so the 10007-byte clip gives 166 full lines and a
    // short one for the last 47 bytes. Other parts may add full lines of their own, so this is a
    // lower bound.
    EXPECT_GE(body_lines, 10007u / 60);
    // The header block, in order.
    EXPECT_EQ(lines[0], "From: <unit@fleet.example>");
    EXPECT_EQ(lines[1], "To: <ann@x.example>");
    EXPECT_EQ(lines[2], "Cc: <bob@y.example>, <cid@z.example>");
    // rfind with position 0 can only match at the start of the string, so comparing with 0 is a
    // prefix test. The same idiom is used further down.
    EXPECT_EQ(lines[3].rfind("Subject: =?utf-8?B?", 0), 0u);
    EXPECT_EQ(lines[4].rfind("Date: ", 0), 0u);
    EXPECT_EQ(lines[5], "Message-ID: <" + unique + "@tramo>");
    EXPECT_EQ(lines[6], "In-Reply-To: <orig@mail.example>");
    // References are folded with one id per line, each continuation indented by four spaces. This
    // is the raw form of the single references line in the Python view.
    EXPECT_EQ(lines[7], "References: <a@x>");
    EXPECT_EQ(lines[8], "    <b@y>");
    EXPECT_EQ(lines[9], "    <orig@mail.example>");
    EXPECT_EQ(lines[10], "MIME-Version: 1.0");
    EXPECT_EQ(lines[11], "Content-Type: multipart/mixed;");
    EXPECT_EQ(lines[12].rfind("    boundary=\"----", 0), 0u);
    EXPECT_EQ(lines[12].substr(lines[12].size() - 7), ".tramo\"") << lines[12];
}

// Pins the exact bytes of single headers and of one attachment part, without a queue folder.
// Optional headers with nothing to say must write nothing at all, not an empty header.
TEST(EmailHeaders, LayoutOfHeaderLines) {
    EXPECT_EQ(written([](FILE* f) { email_subject_header(f, "ALERT > X1 > %s", "2024/01/02-03:04:05"); }),
              "Subject: =?utf-8?B?QUxFUlQgPiBYMSA+IDIwMjQvMDEvMDItMDM6MDQ6MDU=?=\r\n");
    // The first recipient goes to To and the rest to Cc. Both semicolon and comma separate
    // addresses, and brackets are added where the input has none.
    EXPECT_EQ(written([](FILE* f) { email_rcpt_header(f, "ann.x;bob.y, <cid.z>"); }),
              "To: <ann.x>\r\nCc: <bob.y>, <cid.z>\r\n");
    EXPECT_EQ(written([](FILE* f) { email_rcpt_header(f, "only@one"); }), "To: <only@one>\r\n");
    EXPECT_EQ(written([](FILE* f) { email_from_header(f, "Unit <u@x>"); }), "From: <u@x>\r\n");
    // Without a message id there is no reply header at all, even when references are given. In the
    // opposite case below, the id alone becomes the References value.
    EXPECT_EQ(written([](FILE* f) { email_reply2_header(f, nullptr, "<a>"); }), "");
    EXPECT_EQ(written([](FILE* f) { email_reply2_header(f, "<id@x>", nullptr); }),
              "In-Reply-To: <id@x>\r\nReferences: <id@x>\r\n");
    EXPECT_EQ(written([](FILE* f) { email_return_rcpt_header(f, "a@b"); }), "");
    // A 61-byte attachment: one line of 80 characters and one of 4.
    std::string data = pattern_bytes(61, 3);
    std::string part = written([&](FILE* f) {
        email_attach_mem(f, data.data(), 61, "B", "application/octet-stream", "a.bin", nullptr, 1);
    });
    std::vector<std::string> lines = split_lines(part, "\r\n");
    // An assert, because the indexing below needs these ten lines to exist.
    ASSERT_EQ(lines.size(), 10u) << part;
    EXPECT_EQ(lines[0], "--B");
    EXPECT_EQ(lines[1], "Content-Type: application/octet-stream;");
    EXPECT_EQ(lines[2], "    name=\"=?utf-8?B?YS5iaW4=?=\"");
    EXPECT_EQ(lines[3], "Content-Disposition: attachment; filename=\"=?utf-8?B?YS5iaW4=?=\"");
    EXPECT_EQ(lines[4], "Content-Transfer-Encoding: base64");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6].size(), 80u);
    EXPECT_EQ(lines[7].size(), 4u);
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "");
}

TEST(EmailHeaders, ValuesFromReceivedMailCannotAddHeaderLines) {
    // A decoded Message-ID or address carrying CR LF must not become a header of its own.
    std::string out = written([](FILE* f) {
        // Each value carries a line break followed by text shaped like a header. That text may
        // survive inside a line, since the checks below only forbid it at the start of one.
        email_reply2_header(f, "<id@x>\r\nBcc: victim@evil", "<r1@x>\r\nBcc: other@evil");
        email_rcpt_header(f, "Ann <a@x>\r\nBcc: third@evil");
        email_from_header(f, "x@y\nSubject: forged");
    });
    for (const std::string& l : split_lines(out, "\r\n")) {
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        EXPECT_NE(l.rfind("Bcc:", 0), 0u) << l;
        EXPECT_NE(l.rfind("Subject:", 0), 0u) << l;
    }
}

TEST(EmailHeaders, LongSubjectStaysWithinOneMailLine) {
    std::string subject(3000, 'x');
    // Every third byte pair becomes the two UTF-8 bytes of the letter, so the string turns into
    // 1000 groups of letter plus x and stays 3000 bytes long.
    for (size_t i = 0; i < subject.size(); i += 3) subject.replace(i, 2, "\xC3\xA4");  // 'ä'
    std::string out = written([&](FILE* f) { email_subject_header(f, "%s", subject.c_str()); });
    // 998 characters plus CR LF. In Base64 the whole subject would take 4000 characters, so it has
    // to be shortened, and the encoded word must still be closed properly, as the next check
    // shows.
    EXPECT_LE(out.size(), 1000u);
    EXPECT_EQ(out.substr(out.size() - 4), "?=\r\n");
}

TEST_F(Outbox, NamesAreNumberedAcrossMailsAndSms) {
    char unique[33], path[256];
    get_unique_text(unique);
    ASSERT_EQ(strlen(unique), 32u);
    // Digits and upper-case A to F only.
    for (const char* c = unique; *c; ++c) EXPECT_TRUE(isxdigit(*c) && !islower(*c)) << unique;
    char second[33];
    EXPECT_STRNE(get_unique_text(second), unique);

    EXPECT_EQ(std::string(get_mail_name(TRAMO_OUTBOX_DIR, path, unique)),
              std::string("/tmp/network/outbox/0000_") + unique + ".eml");
    touch("0003_AAAA.sms");
    touch("0007_BBBB.eml");
    touch("0009_notes.txt");  // not a queued file
    // The next number is the highest one among .eml and .sms files plus one: 7 gives 0008, and the
    // gap from 4 to 6 is not filled. The mail name below gets 0008 as well, because asking for a
    // name does not create a file.
    EXPECT_EQ(std::string(get_sms_name(TRAMO_OUTBOX_DIR, path, "CCCC")), "/tmp/network/outbox/0008_CCCC.sms");
    EXPECT_EQ(std::string(get_mail_name(TRAMO_OUTBOX_DIR, path, "DDDD")), "/tmp/network/outbox/0008_DDDD.eml");
}

// With 9999 in use there is no higher four-digit number, so naming first renumbers the queue from
// 0000. The files keep their order, unique text and suffix, and the new name follows as 0002. The
// contents show that the files were moved and not mixed up.
TEST_F(Outbox, NumbersStayFourDigits) {
    touch("9997_A.eml", "a");
    touch("9999_B.sms", "b");
    char path[256];
    EXPECT_EQ(std::string(get_mail_name(TRAMO_OUTBOX_DIR, path, "C")), "/tmp/network/outbox/0002_C.eml");
    EXPECT_EQ(root.read("/tmp/network/outbox/0000_A.eml"), "a");
    EXPECT_EQ(root.read("/tmp/network/outbox/0001_B.sms"), "b");
}

// The sender holds the outbox lock across a whole send: naming a new mail never waits on it.
// A full folder then queues as 9999 and the renumbering comes with a later name.
TEST_F(Outbox, NamingNeverWaitsOnTheSender) {
    touch("9998_A.eml", "a");
    touch("9999_B.sms", "b");
    // Handshake with the sender thread: held reports that it owns the outbox lock, release lets it
    // go. The lock is recursive, so it must be held by another thread; the naming thread could
    // otherwise simply take it again.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread sender([&] {
        std::lock_guard<std::recursive_mutex> hold(outbox_lock());
        std::unique_lock<std::mutex> g(m);
        held = true;
        cv.notify_all();
        // Waiting gives up m but keeps the outbox lock, so the test can set release while the
        // queue stays locked. The 10 seconds keep a failing run from hanging.
        cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return held; });
    }
    auto named = std::async(std::launch::async, [] {
        char path[256];
        return std::string(get_mail_name(TRAMO_OUTBOX_DIR, path, "C"));
    });
    // 3 seconds is well below the sender's 10, so a naming call that blocks is seen as late while
    // the lock is still held. The result is only checked after the release and the join, when
    // get() can no longer be stuck behind the sender.
    const bool in_time = named.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    sender.join();
    EXPECT_TRUE(in_time);
    const std::string c = named.get();
    // The 26 characters are the folder, the slash and 9999_T. The T and the text after it go in
    // front of the caller's unique text, which makes the name sort after 9999_B.
    EXPECT_EQ(c.compare(0, 26, "/tmp/network/outbox/9999_T"), 0) << c;
    EXPECT_EQ(c.compare(c.size() - 5, 5, "C.eml"), 0) << c;
    EXPECT_GT(c, "/tmp/network/outbox/9999_B.sms");  // after the 9999 already there
    EXPECT_TRUE(root.exists("/tmp/network/outbox/9998_A.eml"));  // no renumbering under the sender
    touch(c.substr(strlen(TRAMO_OUTBOX_DIR) + 1), "c");
    char path[256];
    // The lock is free again, so this call renumbers: A becomes 0000, B 0001 and the mail named
    // under the lock 0002, leaving 0003 for D. Only the number is replaced; the T text stays in
    // the name, as the next line checks.
    EXPECT_EQ(std::string(get_mail_name(TRAMO_OUTBOX_DIR, path, "D")), "/tmp/network/outbox/0003_D.eml");
    EXPECT_EQ(root.read("/tmp/network/outbox/0002_" + c.substr(strlen(TRAMO_OUTBOX_DIR) + 6)), "c");
}

// Mails queued while the sender holds the lock and the folder is at 9999 keep the order they
// were queued in, whatever their unique texts: they go out (and are trimmed) in that order, also
// once renumbered.
TEST_F(Outbox, FullFolderUnderTheSenderKeepsTheQueuingOrder) {
    touch("9999_A.eml", "m0");
    // Queued as 9999 before a restart, by a clock since stepped back: later names sort after it.
    touch("9999_T7000000000000000Z.eml", "m0b");
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread sender([&] {
        std::lock_guard<std::recursive_mutex> hold(outbox_lock());
        std::unique_lock<std::mutex> g(m);
        held = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return held; });
    }
    // Sorting by these alone would give 0000, 8888, FFFF and so turn the queue around.
    const char* uniques[3] = {"FFFF", "8888", "0000"};  // unique texts in the reverse order
    for (int i = 0; i < 3; i++) {
        char path[256];
        get_mail_name(TRAMO_OUTBOX_DIR, path, uniques[i]);
        // The file is written before the next name is asked for, so each naming call finds the
        // mails queued before it.
        root.write(path, "m" + std::to_string(i + 1));
    }
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    sender.join();
    // Strings together the file contents in listing order, which stays comparable after the names
    // have changed.
    auto order = [&] {
        std::string o;
        for (const std::string& p : outbox_list(TRAMO_OUTBOX_DIR, true)) o += root.read(p) + " ";
        return o;
    };
    EXPECT_EQ(order(), "m0 m0b m1 m2 m3 ");
    char path[256];
    get_mail_name(TRAMO_OUTBOX_DIR, path, "NEXT");  // renumbers
    // Five files are renumbered to 0000 up to 0004, so the new mail is 0005.
    EXPECT_EQ(std::string(path), "/tmp/network/outbox/0005_NEXT.eml");
    EXPECT_EQ(order(), "m0 m0b m1 m2 m3 ");
}

// Mails and SMS share one limit. Naming a mail trims the 251 files to 250 by removing the lowest
// number, and the new name still continues from the highest one, 0250. The new file does not exist
// yet and so does not count.
TEST_F(Outbox, TrimKeepsTheNewest250Files) {
    for (int i = 0; i < 251; i++) {
        char name[32];
        snprintf(name, sizeof name, "%04d_U%d.%s", i, i, i % 2 ? "sms" : "eml");
        touch(name);
    }
    char path[256];
    get_mail_name(TRAMO_OUTBOX_DIR, path, "NEW");
    EXPECT_FALSE(root.exists("/tmp/network/outbox/0000_U0.eml"));
    EXPECT_TRUE(root.exists("/tmp/network/outbox/0001_U1.sms"));
    EXPECT_TRUE(root.exists("/tmp/network/outbox/0250_U250.eml"));
    EXPECT_EQ(std::string(path), "/tmp/network/outbox/0251_NEW.eml");
}

TEST_F(Outbox, TrimDropsOlderFilesBeyond100MiB) {
    // Allocated blocks count, not the size: give the files real blocks.
    auto allocate = [&](const std::string& name, off_t bytes) {
        touch(name, "");
        int fd = ::open(host(std::string(TRAMO_OUTBOX_DIR) + "/" + name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // posix_fallocate reserves real blocks, where merely setting the length could leave a
        // sparse file that takes up almost none. It returns the error number itself, so 0 means
        // success.
        ASSERT_EQ(posix_fallocate(fd, 0, bytes), 0);
        ::close(fd);
    };
    allocate("0001_OLD.eml", 60 << 20);
    allocate("0002_NEW.eml", 50 << 20);
    // 60 + 50 MiB exceeds the 100 MiB budget. Counting from the newest file, 0002 fits with 50 and
    // 0001 does not. The return value is the number of files removed.
    EXPECT_EQ(outbox_trim(TRAMO_OUTBOX_DIR), 1);
    EXPECT_FALSE(root.exists("/tmp/network/outbox/0001_OLD.eml"));
    EXPECT_TRUE(root.exists("/tmp/network/outbox/0002_NEW.eml"));
    // A newest file that alone reaches the budget goes too.
    allocate("0003_HUGE.eml", 100 << 20);
    // 0003 uses up the 100 MiB by itself, so it goes, and the older 0002 goes with it, which makes
    // two.
    EXPECT_EQ(outbox_trim(TRAMO_OUTBOX_DIR), 2);
    EXPECT_FALSE(root.exists("/tmp/network/outbox/0003_HUGE.eml"));
}

TEST_F(Outbox, TrashRenumbersNumberedFilesAndRemovesOthers) {
    root.write("/tmp/network/inbox/0004_ABC.eml", "mail");
    // The number from the old folder is dropped: the trash counts on its own from 0000, and only
    // the unique part of the name is kept.
    EXPECT_EQ(trash("/tmp/network/inbox/0004_ABC.eml"), 0);
    EXPECT_FALSE(root.exists("/tmp/network/inbox/0004_ABC.eml"));
    EXPECT_EQ(root.read("/tmp/network/trash/0000_ABC.eml"), "mail");
    // An SMS lands in the trash as a mail name too, numbered after what is there.
    touch("0002_XYZ.sms", "sms");
    trash("/tmp/network/outbox/0002_XYZ.sms");
    EXPECT_EQ(root.read("/tmp/network/trash/0001_XYZ.eml"), "sms");
    root.write("/tmp/x/readme.txt", "r");
    // A name without a number in front has no place in the numbering, so the file disappears from
    // its folder.
    trash("/tmp/x/readme.txt");
    EXPECT_FALSE(root.exists("/tmp/x/readme.txt"));
}

TEST_F(Outbox, UnlinkEmailMatchesTheUniquePartOnly) {
    touch("0001_AB12.eml");
    touch("0002_XAB12.eml");  // carries the text, but not right after the number
    touch("0003_AB12.sms");   // not a mail
    // Returns how many mails matched. A match is moved to the trash under a new number, not
    // deleted outright.
    EXPECT_EQ(unlink_email(TRAMO_OUTBOX_DIR, "AB12"), 1);
    EXPECT_FALSE(root.exists("/tmp/network/outbox/0001_AB12.eml"));
    EXPECT_TRUE(root.exists("/tmp/network/outbox/0002_XAB12.eml"));
    EXPECT_TRUE(root.exists("/tmp/network/outbox/0003_AB12.sms"));
    EXPECT_TRUE(root.exists("/tmp/network/trash/0000_AB12.eml"));
    EXPECT_EQ(unlink_email(TRAMO_OUTBOX_DIR, "NONE"), 0);
}

TEST_F(Outbox, QueuedFilesAppearOnlyWhenComplete) {
    char path[256];
    get_mail_name(TRAMO_OUTBOX_DIR, path, "AAAA");
    FILE* f = outbox_open(path);
    ASSERT_NE(f, nullptr);
    fputs("From: <a@b>\r\n", f);
    fflush(f);
    // While written, the file has a name the queue listings never match.
    EXPECT_FALSE(root.exists(path));
    EXPECT_TRUE(root.exists(std::string(path) + ".tmp"));
    char next[256];
    // The half-written mail is not counted, so the second name gets 0000 too. Numbers alone are
    // therefore not unique, and the unique text keeps such names apart.
    EXPECT_EQ(std::string(get_mail_name(TRAMO_OUTBOX_DIR, next, "BBBB")), "/tmp/network/outbox/0000_BBBB.eml");
    ASSERT_EQ(outbox_commit(f, path), 0);
    EXPECT_EQ(root.read(path), "From: <a@b>\r\n");
    EXPECT_FALSE(root.exists(std::string(path) + ".tmp"));

    // A name that is taken gets a suffix instead of replacing the unsent file.
    char same[256];
    // Commit changes the path buffer in place when it picks a suffix, so a copy is passed and path
    // still names the first mail for the checks below.
    snprintf(same, sizeof same, "%s", path);
    f = outbox_open(same);
    fputs("second", f);
    ASSERT_EQ(outbox_commit(f, same), 0);
    EXPECT_EQ(std::string(same), "/tmp/network/outbox/0000_AAAA_1.eml");
    EXPECT_EQ(root.read(path), "From: <a@b>\r\n");
    EXPECT_EQ(root.read(same), "second");

    char discard[256] = "/tmp/network/outbox/0005_GONE.eml";
    f = outbox_open(discard);
    // Giving up on a mail removes its .tmp file, so nothing is left behind in the folder.
    outbox_discard(f, discard);
    EXPECT_FALSE(root.exists("/tmp/network/outbox/0005_GONE.eml.tmp"));
}

// The recipients go into one To line exactly as passed, semicolon included. A blank line and the
// text follow, with no line end added after the text. The function picks the queue name itself and
// hands it back in path.
TEST_F(Outbox, SmsFileLayout) {
    char path[256];
    ASSERT_EQ(outbox_write_sms(TRAMO_OUTBOX_DIR, "01012345678;+4917098765432", "ALERT X1", path), 0);
    EXPECT_EQ(std::string(path).rfind("/tmp/network/outbox/0000_", 0), 0u);
    EXPECT_EQ(std::string(path).substr(strlen(path) - 4), ".sms");
    EXPECT_EQ(root.read(path), "To: 01012345678;+4917098765432\r\n\r\nALERT X1");
}

TEST(MailCodec, UrlEncode) {
    char out[64];
    EXPECT_STREQ(URLencode("a b&c", out, sizeof out), "a+b%26c");
    EXPECT_STREQ(URLencode("37.5 -122.1", out, sizeof out), "37.5+-122.1");
    // Everything up to the letter z passes unchanged, including slash, colon, at sign and
    // backslash. The tilde and the non-ASCII byte become a percent sign with upper-case hex
    // digits.
    EXPECT_STREQ(URLencode("-./09:@AZ\\_az~\xC3", out, sizeof out), "-./09:@AZ\\_az%7E%C3");
    // The size includes the terminating zero: abc just fits in 4 bytes and abcd does not. In the
    // last case a%26 would need 5. Output that does not fit gives a null result, not a shortened
    // string.
    EXPECT_EQ(URLencode("abcd", out, 4), nullptr);
    EXPECT_STREQ(URLencode("abc", out, 4), "abc");
    EXPECT_EQ(URLencode("a&", out, 4), nullptr);
}

// Decodes one line at a time and returns the bytes written. A line feed is appended unless the
// line ends in a soft break or is cut off by a zero byte, so the first case counts 5 bytes of text
// plus 1. Hex digits may be in either case.
TEST(MailCodec, QuotedPrintableLines) {
    struct {
        const char* in;
        const char* out;
        int count;
    } cases[] = {
        {"caf=C3=A9", "caf\xC3\xA9\n", 6},
        {"abc=", "abc", 3},       // soft line break
        {"ab=3d=3D", "ab==\n", 5},
        {"x=00y", "x", 1},        // a zero byte stops the line
        {"", "\n", 1},
    };
    for (auto& c : cases) {
        char src[64], dst[64];
        snprintf(src, sizeof src, "%s", c.in);
        int n = DecodeQuotedPrintable(src, dst, sizeof dst);
        EXPECT_EQ(n, c.count) << c.in;
        // The length comes from the returned count, so surplus bytes show up as well. The max
        // keeps a negative result from turning into a huge size.
        EXPECT_EQ(std::string(dst, (size_t)std::max(n, 0)), c.out) << c.in;
    }
}

// Text around an encoded word is kept, while a word with an unknown encoding letter or no end
// yields nothing. In the case that opens with an escape, the question mark before the text and the
// equals sign after it look like the end mark, so the search for the end has to begin behind them.
TEST(MailCodec, EncodedWords) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"=?utf-8?B?SGk=?= there", "Hi there"},
        {"plain text", "plain text"},
        {"=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus?= X", "Grüße aus X"},
        {"=?utf-8?Q?=3D=3D?=", "=="},       // Q text that opens with an escape
        {"=?utf-8?X?abc?=", ""},
        {"a =?utf-8?B?SGk=", "a "},          // no end of the word
        {"=?iso-8859-1?q?x?=", ""},          // lower-case encoding letter
        {"P=?utf-8?B?Xw==?=0001", "P_0001"},
        {"x=?abc?= y?B?SGk=?=", "x"},     // the word ends inside its character set
        {"=?utf-8?B", ""},
    };
    for (auto& c : cases) {
        char dst[128];
        EXPECT_STREQ(decoded_word(c.in, dst), c.out) << c.in;
    }
    char word[64];
    EXPECT_STREQ(encoded_word("Hi", word, sizeof word), "=?utf-8?B?SGk=?=");
    char back[64];
    EXPECT_STREQ(decoded_word(encoded_word("Grüße", word, sizeof word), back), "Grüße");
    // The frame takes 12 characters and the terminating zero 1, so 16 bytes leave 3, less than one
    // Base64 group of 4. The expected literal is split because two question marks and an equals
    // sign in a row form a trigraph.
    EXPECT_STREQ(encoded_word("Hello", word, 16), "=?utf-8?B?" "?=");  // bounded: no group fits
}

TEST(MailCodec, StripTagSafePathAndDigests) {
    char out[64] = "untouched";
    // A null input leaves the output buffer as it was and returns it, which is why it starts with
    // a known text.
    EXPECT_STREQ(email_strip_tag(nullptr, out), "untouched");
    EXPECT_STREQ(email_strip_tag("Ann <ann.x>; Bob <bob.y>", out), "ann.x;bob.y");
    EXPECT_STREQ(email_strip_tag("plain@addr", out), "plain@addr");
    // CR and LF are dropped while the tab is kept.
    EXPECT_EQ(html_escape("V<1> & \"B's\"\r\n\tx"), "V&lt;1&gt; &amp; &quot;B&#39;s&quot;\tx");
    EXPECT_EQ(html_escape(nullptr), "");
    // A writable array, because the path is changed in place. Replacement goes byte by byte, so
    // the two-byte letter turns into two underscores.
    char p[] = "a b\xC3\xA9.txt";
    EXPECT_EQ(fixup_safe_path(p), 0);
    EXPECT_STREQ(p, "a_b__.txt");
    char md5[33];
    EXPECT_STREQ(md5sum_mem("abc", 3, md5), "900150983CD24FB0D6963F7D28E17F72");
    TempRoot root;
    root.write("/tmp/abc.txt", "abc");
    EXPECT_STREQ(md5sum("/tmp/abc.txt", md5), "900150983CD24FB0D6963F7D28E17F72");
    // A file that cannot be read still yields a digest, that of zero bytes of input, so the result
    // does not tell a missing file from an empty one.
    EXPECT_STREQ(md5sum("/tmp/missing", md5), "D41D8CD98F00B204E9800998ECF8427E");
}
