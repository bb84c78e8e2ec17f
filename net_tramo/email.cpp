// Header and part writers of the queued mails.
#include "email.h"

#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "base64.h"
#include "dr_log.h"
#include "mime.h"

namespace {
// Base64 bodies go out 60 input bytes a line: 80 characters, within the 998 of a mail line.
constexpr int kB64LineBytes = 60;
// Subjects are cut (at a character boundary) so that their one encoded word keeps the
// "Subject:" line within the 998 characters SMTP allows.
constexpr int kSubjectMaxBytes = 720;

// Drops every byte below 0x20 as well as 0x7F, so CR and LF cannot end a header line early; a TAB
// goes too. The pointer is unsigned for a reason: where char is signed, UTF-8 bytes of 0x80 and
// above would compare as negative and be dropped. A null text gives an empty string.
std::string clean(const char* text) {
    std::string out;
    if (!text) return out;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
        if (*p >= 0x20 && *p != 0x7F) out += (char)*p;
    return out;
}

// `text` must not be null, since its length sizes the buffer; the callers pass "" instead.
// Stripping only ever shortens the text, so strlen + 1 bytes are enough.
std::string strip_tag(const char* text) {
    std::vector<char> buf(strlen(text) + 1, 0);
    email_strip_tag(text, buf.data());
    return clean(buf.data());
}

std::string trim_blanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// 60 is a multiple of 3, so a full line encodes without padding and '=' can appear only on the
// last one. 130 bytes go out as 60, 60 and 10, giving lines of 80, 80 and 16 characters. A length
// of 0 writes nothing.
void write_base64(FILE* out, const unsigned char* data, int length) {
    char line[kB64LineBytes / 3 * 4 + 1];
    for (int i = 0; i < length; i += kB64LineBytes) {
        int n = length - i < kB64LineBytes ? length - i : kB64LineBytes;
        EncodeBase64((const char*)data + i, n, line, sizeof line);
        fprintf(out, "%s\r\n", line);
    }
}

// The 32 spare bytes cover a last partial group of 4, the 12 characters around the encoded text
// and the NUL. A 10-byte name gets 44 bytes and needs 16 + 12 + 1 = 29.
std::string encoded_name(const char* name) {
    std::string n = clean(name ? name : "");
    std::vector<char> buf(n.size() / 3 * 4 + 32);
    encoded_word(n.c_str(), buf.data(), (int)buf.size());
    return buf.data();
}
}  // namespace

char* email_strip_tag(const char* text, char* out) {
    if (!text || !out) return out;
    // Without this case a bare address would come out empty, because the loop below keeps only
    // what stands inside brackets.
    if (!strchr(text, '<')) {
        strcpy(out, text);
        return out;
    }
    char* o = out;
    bool inside = false;
    // "Kim <a@b>; Lee <c@d>" becomes "a@b;c@d": names, blanks and brackets fall away, while the
    // ';' survives outside the brackets too and keeps the addresses apart.
    for (const char* p = text; *p; ++p) {
        if (*p == '<') {
            inside = true;
        } else if (*p == '>') {
            inside = false;
        } else if (inside || *p == ';') {
            *o++ = *p;
        }
    }
    *o = 0;
    return out;
}

// The text is built in a separate string first, so `src` and `dst` may be the same buffer. A null
// `src` gives an empty text.
char* strip_control(const char* src, char* dst) {
    std::string s = clean(src);
    memcpy(dst, s.c_str(), s.size() + 1);
    return dst;
}

// Escapes in one pass over the source, so the '&' of an entity just written is not escaped again:
// "a<b&c" gives "a&lt;b&amp;c". A null text gives an empty string.
std::string html_escape(const char* text) {
    std::string out;
    for (const unsigned char* p = (const unsigned char*)(text ? text : ""); *p; ++p) {
        switch (*p) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if (*p >= 0x20 || *p == '\t') out += (char)*p;
                break;
        }
    }
    return out;
}

int email_return_rcpt_header(FILE*, const char*) { return 0; }

int email_from_header(FILE* out, const char* address) {
    fprintf(out, "From: <%s>\r\n", strip_tag(address ? address : "").c_str());
    return 0;
}

// Splits first, then strips and trims each piece, so both address forms can be mixed: "Kim <a@b>,
// c@d; e@f" gives "To: <a@b>" and "Cc: <c@d>, <e@f>". Pieces left empty, as by a doubled
// separator, are ignored.
int email_rcpt_header(FILE* out, const char* list) {
    std::vector<std::string> rcpts;
    std::string piece;
    std::string all = list ? list : "";
    // The added separator makes the loop flush the last address like the others.
    all += ';';
    for (char c : all) {
        if (c != ';' && c != ',') {
            piece += c;
            continue;
        }
        // An overlong piece is left out whole, as a shortened address would name a different
        // mailbox; the rest of the list is still used.
        if (piece.size() > 1023) {
            LOG_E("recipient of %zu bytes skipped\n", piece.size());
        } else {
            std::string a = trim_blanks(strip_tag(piece.c_str()));
            if (!a.empty()) rcpts.push_back(a);
        }
        piece.clear();
    }
    // Neither a To nor a Cc line is written here, and the return value is 0 as well, so only the
    // log tells.
    if (rcpts.empty()) {
        LOG_E("no recipient in the list\n");
        return 0;
    }
    fprintf(out, "To: <%s>\r\n", rcpts[0].c_str());
    if (rcpts.size() > 1) {
        fprintf(out, "Cc: <%s>", rcpts[1].c_str());
        for (size_t i = 2; i < rcpts.size(); i++) fprintf(out, ", <%s>", rcpts[i].c_str());
        fprintf(out, "\r\n");
    }
    return 0;
}

int email_subject_header(FILE* out, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::string s = clean(text);
    // 720 bytes encode to 960 characters; with 12 for the encoded word's frame and 9 for "Subject:
    // " the line has 981.
    if ((int)s.size() > kSubjectMaxBytes) {
        // s[cut] is the first byte to go. If a three-byte character starts at 719, byte 720 is a
        // continuation byte, so the cut moves back to 719 and the whole character is dropped.
        size_t cut = kSubjectMaxBytes;
        while (cut > 0 && ((unsigned char)s[cut] & 0xC0) == 0x80) cut--;  // not inside a character
        s.resize(cut);
    }
    char word[1100];
    encoded_word(s.c_str(), word, sizeof word);
    fprintf(out, "Subject: %s\r\n", word);
    return 0;
}

int email_date_header(FILE* out, long t) {
    time_t tt = (time_t)t;
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char text[64];
    // %z adds the offset of the local zone, which the local time needs to be unambiguous. %a and
    // %b follow the program's locale and are English in the default "C" locale.
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &tmv);
    fprintf(out, "Date: %s\r\n", text);
    return 0;
}

int email_message_id_header(FILE* out, const char* unique) {
    fprintf(out, "Message-ID: <%s@tramo>\r\n", clean(unique).c_str());
    return 0;
}

// The new References value is the old chain followed by the answered mail's id, one id a line.
// With references "<a> <b>" and id "<c>" the lines hold <a>, <b> and <c>; the leading blanks mark
// the later ones as continuations of the header. The id is written as given, so it must bring its
// own angle brackets. Without an id nothing is written.
int email_reply2_header(FILE* out, const char* message_id, const char* references) {
    if (!message_id) return 0;
    std::string id = clean(message_id);
    fprintf(out, "In-Reply-To: %s\r\n", id.c_str());
    if (!references) {
        fprintf(out, "References: %s\r\n", id.c_str());
        return 0;
    }
    std::string refs = clean(references);
    if (refs.size() > 4095) refs.resize(4095);
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= refs.size()) {
        size_t sp = refs.find(' ', start);
        if (sp == std::string::npos) sp = refs.size();
        // Runs of blanks produce empty pieces, which are skipped here.
        if (sp > start) pieces.push_back(refs.substr(start, sp - start));
        start = sp + 1;
    }
    if (pieces.empty()) {
        fprintf(out, "References: %s\r\n", id.c_str());
        return 0;
    }
    fprintf(out, "References: %s\r\n", pieces[0].c_str());
    for (size_t i = 1; i < pieces.size(); i++) fprintf(out, "    %s\r\n", pieces[i].c_str());
    fprintf(out, "    %s\r\n", id.c_str());
    return 0;
}

int email_reply_header(FILE* out, const mime_s* mail) {
    if (!mail) return 0;
    return email_reply2_header(out, mail->hdr_message_id, mail->hdr_references);
}

char* email_make_boundary(char* out) {
    char unique[33];
    // 4 + 32 + 6 characters and the NUL take 43 of the 48 bytes. '-' and '.' are not base64
    // characters, so no line of a base64 body can equal the boundary.
    snprintf(out, 48, "----%s.tramo", get_unique_text(unique));
    return out;
}

// The empty line before the preamble ends the mail's header, so the From, To, Subject and other
// header writers must have run before this call.
int email_mime_header(FILE* out, const char* boundary) {
    fprintf(out, "MIME-Version: 1.0\r\n");
    fprintf(out, "Content-Type: multipart/mixed;\r\n    boundary=\"%s\"\r\n", boundary);
    fprintf(out, "X-Mailer: Merrow mailer\r\n");
    // The preamble's wording is what receivers of this system have always seen: kept as it is.
    fprintf(out, "\r\nThis is a multipart message in MINE format.\r\n\r\n");
    return 0;
}

int email_close_boundary(FILE* out, const char* boundary) {
    fprintf(out, "--%s--\r\n\r\n", boundary);
    return 0;
}

int email_attach_html(FILE* out, const char* data, int length, const char* boundary) {
    fprintf(out, "--%s\r\n", boundary);
    fprintf(out, "Content-Type: text/html; charset=utf-8\r\n");
    fprintf(out, "Content-Transfer-Encoding: base64\r\n\r\n");
    write_base64(out, (const unsigned char*)data, data ? length : 0);
    fprintf(out, "\r\n");
    return 0;
}

int email_attach_file(FILE* out, FILE* in, const char* boundary, const char* content_type, const char* name,
                      const char* content_id) {
    std::string n = encoded_name(name);
    fprintf(out, "--%s\r\n", boundary);
    fprintf(out, "Content-Type: %s; name=\"%s\"\r\n", clean(content_type).c_str(), n.c_str());
    fprintf(out, "Content-Disposition: attachment; filename=\"%s\"\r\n", n.c_str());
    fprintf(out, "Content-Transfer-Encoding: base64\r\n");
    if (content_id) fprintf(out, "Content-ID: <%s>\r\n", clean(content_id).c_str());
    fprintf(out, "\r\n");
    // Whole lines of 60 bytes; only the last one may be shorter.
    unsigned char buf[kB64LineBytes * 64];
    for (;;) {
        size_t got = 0;
        // fread may return less than asked before the end. Filling the buffer first keeps each
        // block a multiple of 60 bytes, so no padding lands in the middle of the body. A null `in`
        // gives an empty part.
        while (got < sizeof buf) {
            size_t r = in ? fread(buf + got, 1, sizeof buf - got, in) : 0;
            if (r == 0) break;
            got += r;
        }
        write_base64(out, buf, (int)got);
        // A file of exactly 3840 bytes takes a second round, which reads nothing, writes nothing
        // and ends the loop.
        if (got < sizeof buf) break;
    }
    fprintf(out, "\r\n");
    return 0;
}

int email_attach_mem(FILE* out, const char* data, int length, const char* boundary, const char* content_type,
                     const char* name, const char* content_id, int base64) {
    std::string n = encoded_name(name);
    fprintf(out, "--%s\r\n", boundary);
    fprintf(out, "Content-Type: %s;\r\n    name=\"%s\"\r\n", clean(content_type).c_str(), n.c_str());
    fprintf(out, "Content-Disposition: attachment; filename=\"%s\"\r\n", n.c_str());
    if (content_id) fprintf(out, "Content-ID: <%s>\r\n", clean(content_id).c_str());
    if (!data) length = 0;
    // The encoding line also carries the empty line that ends the part's header, so Content-ID has
    // to be written before it. With `base64` 0 the bytes go out unchanged and no encoding is
    // declared; the caller then answers for line lengths and for the boundary not occurring in the
    // data.
    if (base64) {
        fprintf(out, "Content-Transfer-Encoding: base64\r\n\r\n");
        write_base64(out, (const unsigned char*)data, length);
    } else {
        fprintf(out, "\r\n");
        if (length > 0) fwrite(data, 1, (size_t)length, out);
    }
    fprintf(out, "\r\n");
    return 0;
}
