// The MIME parser on a set of real-world-like mails (tests/data), on the mails our composer
// writes, and the replay of its fuzz corpus.
#include "mime.h"

#include <dirent.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "email.h"
#include "fuzz_corpus.h"
#include "gtest/gtest.h"
#include "temp_root.h"
#include "tramo_test_util.h"

// Turns mail text into record trees and checks each tree against literal expectations. The usual
// path is parse_text, which wraps a string in an in-memory stream and lets mime_parsing fill the
// root held by a Parsed; tree() and body() then flatten the result into strings, so one comparison
// covers structure, encodings and content sizes. Other tests call the header-only parse and the
// Content-Type splitter directly, or parse a mail that the email_ functions have just written. The
// last test drives the fuzz entry point declared here, which has to be linked into this binary.
int tramo_mime_fuzz_one(const uint8_t* data, size_t size);

namespace {
// One line a record: media type, boundary, encoding, disposition and content size, indented by
// nesting depth.
void summarize(const mime_s* r, int level, std::string* out) {
    // Siblings are walked in this loop and only children recurse, so the recursion depth equals
    // the nesting depth of the mail, however many parts it has.
    for (; r; r = r->next_part) {
        *out += std::string((size_t)level * 2, ' ') + (r->hdr_content_type ? r->hdr_content_type : "-");
        if (r->boundary) *out += std::string(" b=") + r->boundary;
        if (r->hdr_encoding) *out += std::string(" enc=") + r->hdr_encoding;
        if (r->hdr_disposition) *out += " disp";
        // A record without a content buffer prints no size at all, which keeps "no content kept"
        // distinct from an empty body printed as body=0.
        if (r->body) *out += " body=" + std::to_string(r->body_length);
        *out += "\n";
        summarize(r->first_child, level + 1, out);
    }
}

// Owns the tree from creation to destruction, so a test may leave early through an ASSERT without
// leaking it. Don't copy one: both copies would hold the same root and destroy it twice.
struct Parsed {
    mime_s* root = mime_create();
    int result = 0;
    ~Parsed() { mime_destroy(root); }
    std::string tree() const {
        std::string s;
        summarize(root, 0, &s);
        return s;
    }
};

void parse_text(Parsed* p, const std::string& text) {
    // The stream reads straight from the string's own memory, so the text must outlive it. Mode
    // "rb" never writes, which is what makes the const_cast acceptable.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    p->result = mime_parsing(p->root, f, nullptr);
    fclose(f);
}

void parse_fixture(Parsed* p, const std::string& name) {
    std::string text = read_host_file(tramo_test_dir() + "/data/" + name);
    // An ASSERT returns from this helper only. After a missing or empty fixture the caller carries
    // on with result 0 and a freshly created root, so its later checks run on an unparsed tree.
    ASSERT_FALSE(text.empty()) << name;
    parse_text(p, text);
}

std::string body(const mime_s* r) { return r && r->body ? std::string(r->body, (size_t)r->body_length) : "<none>"; }
}  // namespace

TEST(MimeParser, FixtureTrees) {
    struct {
        const char* file;
        int result;
        const char* tree;
    } cases[] = {
        {"nested_alternative.eml", 0,
         "multipart/mixed b=b1\n"
         "  multipart/alternative b=alt-2\n"
         "    text/plain body=33\n"
         "    text/html enc=quoted-printable disp body=75\n"  // placeholder replaced below
         "  application/octet-stream enc=base64 disp body=213\n"
         "  application/pdf enc=base64 disp\n"},
        {"related_html.eml", 0,
         "multipart/related b=b2\n"
         "  text/html enc=7bit body=47\n"
         "  image/png enc=base64\n"},
        {"deep_nesting.eml", 0,
         "multipart/mixed b=m\n"
         "  multipart/alternative b=a\n"
         "    text/plain body=11\n"
         "    multipart/related b=r\n"
         "      text/html body=17\n"
         "      image/gif enc=base64\n"
         "  text/plain disp body=28\n"},
        {"missing_close.eml", 0,
         "multipart/mixed b=open\n"
         "  text/plain body=11\n"
         "  text/html body=16\n"},
        {"long_line.eml", -1, "-\n"},
        {"case_variants.eml", 0,
         "multipart/Mixed b=c1\n"
         "  TEXT/PLAIN enc=Base64 body=11\n"
         "  text/html enc=x-uuencode\n"},
        {"lf_only.eml", 0, "text/plain body=18\n"},
    };
    for (auto& c : cases) {
        Parsed p;
        parse_fixture(&p, c.file);
        EXPECT_EQ(p.result, c.result) << c.file;
        std::string expected = c.tree;
        // The placeholder "disp body=75" is 12 characters long, and the replacement drops the word
        // disp along with the number. The HTML text is 74 bytes, so the row ends up expecting
        // "text/html enc=quoted-printable body=74". Changing the placeholder in the table means
        // changing both the search text and the 12 here.
        if (std::string(c.file) == "nested_alternative.eml") {
            // The HTML part's size is that of its decoded text.
            std::string html = "<div dir=\"ltr\">Gr\xC3\xBC\xC3\x9F" "e, ein sehr langer Absatz der umgebrochen wird</div>\n";
            expected.replace(expected.find("disp body=75"), 12, "body=" + std::to_string(html.size()));
        }
        EXPECT_EQ(p.tree(), expected) << c.file;
    }
}

TEST(MimeParser, HeaderValuesAndDecodedContent) {
    Parsed p;
    parse_fixture(&p, "nested_alternative.eml");
    mime_s* r = p.root;
    // The literal is split after \xBC because b is a hex digit: written as one piece, the escape
    // would swallow the following letters. The same holds for the e after \x9F in the HTML text.
    EXPECT_STREQ(r->hdr_subject, "S_1234 neue Einstellungen \xC3\xBC" "ber");
    EXPECT_STREQ(r->hdr_from, "Ann M\xC3\xBCller <ann@fleet.example>");
    EXPECT_STREQ(r->hdr_to, "unit@fleet.example");
    EXPECT_STREQ(r->hdr_cc, "Bob <bob@fleet.example>");
    EXPECT_STREQ(r->hdr_references, "<r1@x.example> <r2@x.example>");
    EXPECT_STREQ(r->hdr_message_id, "<CAF1234@mail.example>");
    EXPECT_STREQ(r->hdr_return_path, "<ann@fleet.example>");
    EXPECT_STREQ(r->hdr_date, "Mon, 1 Jan 2024 10:00:00 +0000");
    EXPECT_STREQ(r->hdr_mime_version, "1.0");

    mime_s* html = mime_get_html(r, 0);
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(body(html), "<div dir=\"ltr\">Gr\xC3\xBC\xC3\x9F" "e, ein sehr langer Absatz der umgebrochen wird</div>\n");
    mime_s* ini = mime_get_attach_file(r, 0, "setting.ini");
    ASSERT_NE(ini, nullptr);
    std::string setting;
    // One block is 8 + 43 + 20 = 71 bytes, and three of them make the 213 that the tree test
    // expects for this attachment. Editing the fixture therefore affects both tests.
    for (int i = 0; i < 3; i++) setting += "[TRAMO]\nNET_TRAMO_SMTP_SERVER=smtp.example.com:587\nNET_TRAMO_USE_SSL=4\n";
    EXPECT_EQ(body(ini), setting);
    EXPECT_EQ(mime_get_attach_file(r, 0, "nothing.ini"), nullptr);

    // The settings file after a multipart that closed as the last part of its parent.
    Parsed deep;
    parse_fixture(&deep, "deep_nesting.eml");
    // Checked for null first, so that a failed lookup is reported as such before the content is
    // compared.
    ASSERT_NE(mime_get_attach_file(deep.root, 0, "setting.ini"), nullptr);
    EXPECT_EQ(body(mime_get_attach_file(deep.root, 0, "setting.ini")), "[TRAMO]\nNET_TRAMO_USE_SSL=1\n");
    EXPECT_EQ(body(mime_get_html(deep.root, 0)), "<p>html body</p>\n");
    EXPECT_STREQ(deep.root->hdr_subject, "I query");
}

TEST(MimeParser, HeaderRulesAndLimits) {
    struct {
        const char* text;
        const char* subject;  // expected, null for none
        const char* type;
    } cases[] = {
        {"Subject: a\r\n\t b\r\n\r\n", "a b", nullptr},                          // folded
        {"Subject: one\r\nSubject: two\r\n\r\n", "two", nullptr},                // last one kept
        {"Subject:\r\nContent-Type: text/plain\r\n\r\n", nullptr, "text/plain"},  // empty value
        {"Subject x\r\n\r\n", nullptr, nullptr},                                  // no colon
        {"subject: lower\r\ncontent-type: text/plain\r\n\r\n", "lower", "text/plain"},
    };
    for (auto& c : cases) {
        Parsed p;
        parse_text(&p, c.text);
        EXPECT_EQ(p.result, 0);
        // A null expectation means that the field must stay unset, which an empty string would not
        // satisfy. The row with "Subject:" and no value relies on that difference.
        if (c.subject)
            EXPECT_STREQ(p.root->hdr_subject, c.subject) << c.text;
        else
            EXPECT_EQ(p.root->hdr_subject, nullptr) << c.text;
        if (c.type)
            EXPECT_STREQ(p.root->hdr_content_type, c.type) << c.text;
        else
            EXPECT_EQ(p.root->hdr_content_type, nullptr) << c.text;
    }

    // Over-long values and unfolded lines are cut, never overflow.
    std::string big = "Subject: " + std::string(900, 's') + "\r\n";
    // The folded subject adds up to 900 + 12 * 901 = 11712 characters, while each physical line
    // stays at 911 bytes or fewer. Only the value limit is hit here, not the line limit tested
    // further down, so the parse still returns 0.
    for (int i = 0; i < 12; i++) big += " " + std::string(900, 'f') + "\r\n";
    big += "Content-Type: multipart/mixed; boundary=\"" + std::string(300, 'b') + "\"\r\n\r\nbody\r\n";
    Parsed p;
    parse_text(&p, big);
    EXPECT_EQ(p.result, 0);
    ASSERT_NE(p.root->hdr_subject, nullptr);
    EXPECT_EQ(strlen(p.root->hdr_subject), (size_t)MIME_MAX_VALUE);
    EXPECT_EQ(p.root->boundary, nullptr);  // too long to be matched: left out

    // A line of exactly 1001 bytes is taken, one of 1002 refused (in a nested part too).
    std::string ok = "Content-Type: text/plain\r\n\r\n" + std::string(999, 'x') + "\r\n";
    Parsed p1;
    parse_text(&p1, ok);
    EXPECT_EQ(p1.result, 0);
    // 999 characters plus one newline: the line's CRLF is stored as a single LF.
    EXPECT_EQ(p1.root->body_length, 1000);
    // 1000 characters plus CRLF make 1002 bytes, one more than the line accepted above, this time
    // inside a child part.
    std::string nested = "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/plain\r\n\r\n" +
                         std::string(1000, 'x') + "\r\n--q--\r\n";
    Parsed p2;
    parse_text(&p2, nested);
    EXPECT_EQ(p2.result, -1);
}

TEST(MimeParser, PartLimitBoundsEveryMessage) {
    // Mails any sender can write: the parse returns in one pass, keeps at most MIME_MAX_PARTS
    // records in the whole tree, and the parts past the limit get no content buffer.
    const std::string head = "From: eve@evil.test\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    // Its content is stored as "x\n", 2 bytes, which is where the factor in the content check
    // below comes from.
    const std::string text_part = "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    const std::string nested = "--b\r\nContent-Type: multipart/alternative; boundary=n\r\n\r\n";
    struct {
        const char* name;
        std::string body;
        int records;  // in the whole tree
        int bodies;   // records holding content
    } cases[] = {
        {"limit + 1 text parts",
         [&] {
             std::string s;
             for (int i = 0; i <= MIME_MAX_PARTS; i++) s += text_part;
             return s + "--b--\r\n";
         }(),
         MIME_MAX_PARTS, MIME_MAX_PARTS},
        {"nested parts count toward the limit",
         [&] {
             // The alternative container takes one record and has no content of its own. That
             // leaves MIME_MAX_PARTS - 1 records for the "y" parts, so the last of them and the
             // three parts after the container find no room.
             std::string s = nested;
             for (int i = 0; i < MIME_MAX_PARTS; i++) s += "--n\r\nContent-Type: text/plain\r\n\r\ny\r\n";
             s += "--n--\r\n";
             for (int i = 0; i < 3; i++) s += text_part;
             return s + "--b--\r\n";
         }(),
         MIME_MAX_PARTS, MIME_MAX_PARTS - 1},
        {"--b x 200,000",
         [&] {
             std::string s;
             // Bare delimiters with neither headers nor content: records are still created up to
             // the limit, but none gets a buffer.
             for (int i = 0; i < 200000; i++) s += "--b\r\n";
             return s;
         }(),
         MIME_MAX_PARTS, 0},
        {"text parts x 50,000",
         [&] {
             std::string s;
             for (int i = 0; i < 50000; i++) s += text_part;
             return s;
         }(),
         MIME_MAX_PARTS, MIME_MAX_PARTS},
    };
    for (auto& c : cases) {
        Parsed p;
        parse_text(&p, head + c.body);
        EXPECT_EQ(p.result, 0) << c.name;
        int records = 0, bodies = 0;
        long content = 0;
        // The walk starts below the root, so the root is not part of the count. Each stack entry
        // is the head of a sibling chain; the inner loop follows the chain and pushes the children
        // it meets. A null head simply ends its loop at once.
        std::vector<const mime_s*> todo = {p.root->first_child};
        while (!todo.empty()) {
            const mime_s* r = todo.back();
            todo.pop_back();
            for (; r; r = r->next_part) {
                records++;
                if (r->body) {
                    bodies++;
                    content += r->body_length;
                }
                if (r->first_child) todo.push_back(r->first_child);
            }
        }
        // Stops at the first failing row: without the limit the later rows run for hours.
        ASSERT_EQ(records, c.records) << c.name;
        EXPECT_EQ(bodies, c.bodies) << c.name;
        EXPECT_EQ(content, 2L * c.bodies) << c.name;  // "x\n" or "y\n" each
        // Dropping parts past the limit must not disturb the headers already stored in the root.
        EXPECT_STREQ(p.root->hdr_from, "eve@evil.test") << c.name;
    }
}

TEST(MimeParser, HeadersOnlyStopsAtTheBodies) {
    // The sender check reads the header block alone: nothing of the body, not even a line the
    // whole parse refuses.
    std::string mail =
        "From: Ann <ann@x.test>\r\nSubject: P_ x\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        std::string(1500, 'x') + "\r\n--b--\r\n";
    FILE* f = fmemopen(&mail[0], mail.size(), "rb");
    mime_s* head = mime_create();
    EXPECT_EQ(mime_parse_headers(head, f), 0);
    EXPECT_STREQ(head->hdr_from, "Ann <ann@x.test>");
    EXPECT_STREQ(head->hdr_subject, "P_ x");
    EXPECT_EQ(head->first_child, nullptr);
    mime_destroy(head);
    // The header parse has moved the stream forward, so the full parse needs it back at the start.
    // Both calls then see the same bytes, and the different results come from how far each one
    // reads.
    rewind(f);
    Parsed whole;
    whole.result = mime_parsing(whole.root, f, nullptr);
    EXPECT_EQ(whole.result, -1);
    fclose(f);
}

TEST(MimeParser, ContentTypeParameters) {
    // The rows fix these rules: a semicolon inside quotes does not split, a boundary is reported
    // only for multipart types, and a bare word is skipped when another parameter follows but
    // gives -1 at the end. A failing row still leaves what was read before the error, as with "x"
    // ahead of "; junk".
    struct {
        const char* value;
        int result;
        const char* type;
        const char* boundary;
    } cases[] = {
        {"multipart/mixed; boundary=\"b1\"", 0, "multipart/mixed", "b1"},
        {"multipart/related; type=\"text/html\"; boundary=b2", 0, "multipart/related", "b2"},
        {"multipart/alternative;\tboundary = \"a;b\" ; x=y", 0, "multipart/alternative", "a;b"},
        {"text/plain; boundary=zz", 0, "text/plain", ""},
        {"text/html", 0, "text/html", ""},
        {"multipart/mixed; boundary=\"open", -1, "multipart/mixed", ""},
        {"multipart/mixed; boundary=x; junk", -1, "multipart/mixed", "x"},
        {"multipart/mixed; flag; boundary=y", 0, "multipart/mixed", "y"},
    };
    for (auto& c : cases) {
        // The parser takes a writable buffer, so the literal is copied into an array first. The
        // output arrays have one byte more than the limits, for the terminator.
        char value[256], type[MIME_MAX_TYPE + 1], boundary[MIME_MAX_BOUNDARY + 1];
        snprintf(value, sizeof value, "%s", c.value);
        EXPECT_EQ(parse_content_type(value, type, boundary), c.result) << c.value;
        EXPECT_STREQ(type, c.type) << c.value;
        EXPECT_STREQ(boundary, c.boundary) << c.value;
    }
    char t[] = " \t a b \r\n";
    EXPECT_STREQ(trim(t), "a b");
    char r[] = "x  \t";
    // The return value is the length that remains: "x  \t" shrinks to "x", hence 1.
    EXPECT_EQ(trim_right(r), 1);
}

TEST(MimeParser, ReadsTheMailsOurComposerWrites) {
    TempRoot root;
    root.mkdirs(TRAMO_OUTBOX_DIR);
    char unique[33], path[256], boundary[48];
    // The inner call runs first and fills unique, which then goes into both the file name and the
    // Message-ID checked below.
    get_mail_name(TRAMO_OUTBOX_DIR, path, get_unique_text(unique));
    FILE* f = outbox_open(path);
    ASSERT_NE(f, nullptr);
    email_make_boundary(boundary);
    email_from_header(f, "unit@fleet.example");
    // Two recipients in one list: the second one is expected back in the Cc header.
    email_rcpt_header(f, "ann@x.example,bob@y.example");
    email_subject_header(f, "RE: %s", "P_0001_****");
    email_date_header(f, 1704164645);
    email_message_id_header(f, unique);
    email_reply2_header(f, "<orig@x>", nullptr);
    email_mime_header(f, boundary);
    // 307 bytes, which take 412 base64 characters. The comparison below needs them back exactly,
    // with no newline added at the end.
    std::string html = "<p>" + std::string(300, 'h') + "</p>";
    email_attach_html(f, html.data(), (int)html.size(), boundary);
    std::string ini = "[TRAMO]\nNET_TRAMO_PASS=****\n";
    email_attach_mem(f, ini.data(), (int)ini.size(), boundary, "application/octet-stream", "setting.ini", nullptr, 1);
    // The closing delimiter has to be written after the last part and before the commit, since the
    // file is read back from path only once the commit has succeeded.
    email_close_boundary(f, boundary);
    ASSERT_EQ(outbox_commit(f, path), 0);

    Parsed p;
    FILE* in = bsp_fopen(path, "rb");
    ASSERT_NE(in, nullptr);
    p.result = mime_parsing(p.root, in, nullptr);
    fclose(in);
    EXPECT_EQ(p.result, 0);
    EXPECT_STREQ(p.root->hdr_subject, "RE: P_0001_****");
    EXPECT_STREQ(p.root->hdr_from, "<unit@fleet.example>");
    EXPECT_STREQ(p.root->hdr_cc, "<bob@y.example>");
    EXPECT_EQ(std::string(p.root->hdr_message_id), std::string("<") + unique + "@tramo>");
    EXPECT_STREQ(p.root->hdr_in_reply_to, "<orig@x>");
    EXPECT_STREQ(p.root->boundary, boundary);
    EXPECT_EQ(body(mime_get_html(p.root, 0)), html);
    EXPECT_EQ(body(mime_get_attach_file(p.root, 0, "setting.ini")), "<none>");  // name is an encoded word
    // The attachment lookup above came back without content, and this tree shows why that is no
    // lost part: the record is there with its encoding and disposition, just without a buffer.
    EXPECT_EQ(p.tree(),
              std::string("multipart/mixed b=") + boundary + "\n  text/html enc=base64 body=" +
                  std::to_string(html.size()) + "\n  application/octet-stream enc=base64 disp\n");
}

TEST(MimeParser, FuzzCorpusReplay) {
    const auto corpus = read_fuzz_corpus(fuzz_corpus_dir(__FILE__));
    // Keeps a missing or emptied corpus folder from passing unnoticed, and guarantees that
    // files.size() is not zero when it is used as a divisor below.
    ASSERT_GE(corpus.size(), 5u);
    std::vector<std::string> files;
    for (const auto& [f, bytes] : corpus) {
        files.push_back(f);
        EXPECT_EQ(tramo_mime_fuzz_one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0) << f;
    }
    // Seeded random mutations of the corpus, so every build runs a little fuzzing.
    unsigned seed = 12345;
    // A linear congruential generator: the comma expression first advances the seed, then returns
    // it without its low 8 bits, which repeat with short periods in such generators. Unsigned
    // arithmetic wraps, so the overflow is well defined. The fixed seed lets the same build repeat
    // its run on an unchanged corpus.
    auto rnd = [&seed]() { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    for (int i = 0; i < 400; i++) {
        std::string bytes = read_host_file(files[rnd() % files.size()]);
        int edits = 1 + (int)(rnd() % 8);
        // Erasing can empty the string, and the modulo on the next line would then divide by zero,
        // so the edits stop there.
        for (int k = 0; k < edits && !bytes.empty(); k++) {
            size_t at = rnd() % bytes.size();
            switch (rnd() % 4) {
                case 0: bytes[at] = (char)rnd(); break;
                case 1: bytes.erase(at, rnd() % 64); break;
                // Duplicates up to 199 bytes of the mail at another place, which can repeat
                // delimiters and headers. substr returns a copy, so inserting into the same string
                // is fine.
                case 2: bytes.insert(at, bytes.substr(rnd() % bytes.size(), rnd() % 200)); break;
                // The inserted part declares the very boundary that introduces it, so inner and
                // outer delimiters can no longer be told apart, and several such edits can stack
                // up nesting.
                default: bytes.insert(at, "\r\n--b1\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"); break;
            }
        }
        EXPECT_EQ(tramo_mime_fuzz_one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
    // Empty input with a null pointer must be accepted as well and give 0.
    EXPECT_EQ(tramo_mime_fuzz_one(nullptr, 0), 0);
}
