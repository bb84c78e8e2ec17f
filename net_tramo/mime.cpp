// Line-based MIME parser of the command mails.
#include "mime.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "base64.h"
#include "email.h"

namespace {
// More than MIME_MAX_LINE, so a line that passes the length check was kept whole; a longer one
// loses its tail here but is refused by its counted length. The buffer needs one more byte for the
// NUL.
constexpr int kReadMax = 2047;        // bytes of a line kept for parsing
constexpr int kBodyStep = 16384;      // content buffer size and growth step
// An accepted line has at most 1001 bytes, so with a new line end and the NUL a plain one fits in
// this much and needs at most one growth step.
constexpr int kBodyMinFree = 2048;    // grow when less is free before a line

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool starts_nocase(const char* text, const char* prefix) {
    return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Reads one line (through its '\n'); keeps at most kReadMax bytes of it and reports its whole
// length. -1 at the end of the input.
int read_line(FILE* in, char* buf, int* whole) {
    int n = 0, len = 0, c;
    while ((c = getc_unlocked(in)) != EOF) {  // one reader per stream
        if (n < kReadMax) buf[n++] = (char)c;
        len++;
        if (c == '\n') break;
    }
    buf[n] = 0;
    *whole = len;
    // An empty line still counts its '\n', so a length of 0 means that nothing was left to read. A
    // last line without a line end is returned like the others.
    return len == 0 ? -1 : n;
}

// A repeated header replaces the earlier value. The old text is freed first, so `value` must not
// point into it; when strdup finds no memory the field is null, as if the header were absent.
void set_text(char** field, const char* value) {
    free(*field);
    *field = strdup(value);
}

// Has to list every text field of mime_s: one added there and forgotten here leaks with each
// record.
void free_texts(mime_s* r) {
    char** texts[] = {&r->hdr_mime_version, &r->hdr_in_reply_to, &r->hdr_references, &r->hdr_return_path,
                      &r->hdr_date,         &r->hdr_message_id,  &r->hdr_subject,    &r->hdr_from,
                      &r->hdr_to,           &r->hdr_cc,          &r->hdr_content_type, &r->boundary,
                      &r->hdr_content_id,   &r->hdr_encoding,    &r->hdr_disposition, &r->body};
    for (char** t : texts) {
        free(*t);
        *t = nullptr;
    }
}

// What one message's parse shares across its nested multiparts.
struct parse_ctx {
    int parts = 0;              // part records made so far
    bool headers_only = false;  // stop at the end of the message's header block
};

// Appends a part after `*tail` (the last part of the chain, null while it is empty), so a long
// chain is never walked again.
mime_s* append_part(mime_s* parent, mime_s** tail) {
    mime_s* part = mime_create();
    if (!part) return nullptr;
    if (*tail)
        (*tail)->next_part = part;
    else
        parent->first_child = part;
    *tail = part;
    return part;
}

void end_part(mime_s* part) {
    if (part && part->body) part->body[part->body_length] = 0;
}

// A null body also switches collecting off: add_body_line ignores the part's remaining lines, so a
// part that failed half-way shows no content instead of a piece of it.
void drop_body(mime_s* part) {
    free(part->body);
    part->body = nullptr;
    part->body_length = 0;
    part->body_capacity = 0;
}

// Completes one unfolded header line into the record.
void apply_header(mime_s* cur, const std::string& line) {
    size_t i = 0;
    while (i < line.size() && line[i] != ':' && line[i] != ' ' && line[i] != '\t') i++;
    // The name has to run straight up to its colon: "Subject: x" passes, while "Subject : x", ":
    // x", a line without a colon and a name of over 255 bytes are dropped.
    if (i == 0 || i >= line.size() || line[i] != ':' || i > (size_t)MIME_MAX_NAME) return;
    std::string name = line.substr(0, i);
    size_t v = i + 1;
    while (v < line.size() && is_ws(line[v])) v++;
    std::string value = line.substr(v);
    // Cut before the trailing blanks go, so a cut that lands behind a blank leaves none either. A
    // header whose value is empty is dropped and leaves an earlier value of its field in place.
    if (value.size() > (size_t)MIME_MAX_VALUE) value.resize(MIME_MAX_VALUE);
    while (!value.empty() && is_ws(value.back())) value.pop_back();
    if (value.empty()) return;

    // Header names are matched without regard to case: mail clients differ in it.
    const char* n = name.c_str();
    if (strcasecmp(n, "Content-Type") == 0) {
        char type[MIME_MAX_TYPE + 1], boundary[MIME_MAX_BOUNDARY + 1];
        // The result is not checked: both outputs start empty and keep what was read before a
        // malformed parameter, so "text/plain; foo" still gives the type text/plain.
        parse_content_type(&value[0], type, boundary);
        set_text(&cur->hdr_content_type, type);
        if (boundary[0]) set_text(&cur->boundary, boundary);
        return;
    }
    struct {
        const char* name;
        char** field;
    } plain[] = {{"Return-Path", &cur->hdr_return_path},
                 {"Message-ID", &cur->hdr_message_id},
                 {"References", &cur->hdr_references},
                 {"In-Reply-To", &cur->hdr_in_reply_to},
                 {"MIME-Version", &cur->hdr_mime_version},
                 {"Date", &cur->hdr_date},
                 {"Content-Transfer-Encoding", &cur->hdr_encoding},
                 {"Content-Disposition", &cur->hdr_disposition},
                 {"Content-ID", &cur->hdr_content_id}};
    for (auto& p : plain) {
        if (strcasecmp(n, p.name) == 0) {
            set_text(p.field, value.c_str());
            return;
        }
    }
    struct {
        const char* name;
        char** field;
    } decoded[] = {{"From", &cur->hdr_from}, {"To", &cur->hdr_to}, {"Cc", &cur->hdr_cc}, {"Subject", &cur->hdr_subject}};
    for (auto& d : decoded) {
        if (strcasecmp(n, d.name) == 0) {
            std::vector<char> out(value.size() + 1);
            decoded_word(value.c_str(), out.data());
            set_text(d.field, out.data());
            return;
        }
    }
    // Names that are not kept, listed only to stay out of the printout below, which shows the
    // headers no table knows.
    static const char* const ignored[] = {"Thread-Index", "Content-Language", "Authentication-Results",
                                          "Received-SPF", "X-Received",       "Delivered-To",
                                          "Received",     "X-Mailer",         "DKIM-Signature"};
    for (const char* ig : ignored)
        if (strcasecmp(n, ig) == 0) return;
    printf("%s: %s\n", name.c_str(), value.c_str());
}

void add_body_line(mime_s* cur, char* line) {
    if (!cur->body) return;
    // With 16384 bytes of capacity and 14337 used, 2047 are free, so the buffer grows to 32768
    // before the line is added.
    if (cur->body_capacity - cur->body_length < kBodyMinFree) {
        char* grown = (char*)realloc(cur->body, (size_t)cur->body_capacity + kBodyStep);
        if (!grown) {
            drop_body(cur);
            return;
        }
        cur->body = grown;
        cur->body_capacity += kBodyStep;
    }
    char* dst = cur->body + cur->body_length;
    int room = cur->body_capacity - cur->body_length - 1;  // the NUL after the content
    int len = (int)strlen(line);
    const char* enc = cur->hdr_encoding;
    int added;
    if (enc && strcasecmp(enc, "base64") == 0) {
        added = DecodeBase64(line, len, dst, room + 1);
    } else if (enc && strcasecmp(enc, "quoted-printable") == 0) {
        added = DecodeQuotedPrintable(line, dst, room);
    } else if (!enc || strcasecmp(enc, "7bit") == 0 || strcasecmp(enc, "8bit") == 0 ||
               strcasecmp(enc, "binary") == 0) {
        // trim_right already took the line end and the blanks before it; a single '\n' goes back,
        // so CR LF mails come out with LF ends.
        memcpy(dst, line, (size_t)len);
        dst[len] = '\n';
        added = len + 1;
    } else {
        printf("unsupport encoding %s\n", enc);
        drop_body(cur);
        return;
    }
    cur->body_length += added;
    cur->body[cur->body_length] = 0;
}

// Reads one level of the message. Without a boundary the record's own headers come first (state
// 1); with one, lines before the first delimiter are skipped (state 0). An opening line adds a
// part and starts its headers, an empty line turns to its content (state 2). A nested multipart is
// read by a recursive call on the same stream, which returns after its own closing line, so the
// caller goes on with the line behind it. -1 only for an over-long line, at any depth.
int parse_impl(mime_s* record, FILE* in, const char* boundary, int depth, parse_ctx* ctx) {
    // State 3: past the part limit, lines are read over up to this multipart's closing line.
    int state = boundary ? 0 : 1;
    mime_s* cur = record;
    mime_s* tail = record->first_child;
    while (tail && tail->next_part) tail = tail->next_part;
    std::string open_line, close_line;
    if (boundary) {
        // For the boundary "abc" the delimiters are "--abc" and "--abc--". Whole lines are
        // compared below, so "--abcd", perhaps the delimiter of an inner multipart, does not end a
        // part of this one.
        open_line = std::string("--") + boundary;
        close_line = open_line + "--";
    }
    std::string acc;
    bool have_acc = false;
    char line[kReadMax + 1];
    int whole;
    while (read_line(in, line, &whole) >= 0) {
        if (whole > MIME_MAX_LINE) {
            printf("invalid email data length(%d). Must be less 1000.\n", whole);
            end_part(cur);
            return -1;
        }
        // Also turns a line of blanks into an empty one, so such a line ends a header block.
        // Blanks behind a delimiter go here too and cannot hide it.
        trim_right(line);
        if (boundary) {
            bool is_open = open_line == line, is_close = close_line == line;
            if (state == 0) {
                // A closing line here ends this multipart too; otherwise a multipart that is the
                // last part of its parent would swallow the parent's remaining parts.
                if (is_close) return 0;
                if (!is_open) continue;
            }
            if (is_open || is_close) {
                if (state == 1 || state == 2) end_part(cur);
                if (is_close) return 0;
                // The count is shared with the nested levels through ctx. With 64 records made,
                // the next opening line sets state 3, in which only delimiters matter, and the
                // notice is printed once for this level.
                if (ctx->parts >= MIME_MAX_PARTS) {
                    if (state != 3) printf("more than %d parts, the rest ignored\n", MIME_MAX_PARTS);
                    state = 3;
                    continue;
                }
                mime_s* part = append_part(record, &tail);
                if (!part) return 0;
                ctx->parts++;
                cur = part;
                state = 1;
                acc.clear();
                have_acc = false;
                continue;
            }
        }
        if (state == 1) {
            // A folded header goes on in this line: its leading blanks shrink to one space, so
            // "Subject: a" followed by "   b" gives "Subject: a b". A folded line with no header
            // before it is ignored.
            if (line[0] == ' ' || line[0] == '\t') {
                if (have_acc && acc.size() < (size_t)MIME_MAX_HEADER) {
                    acc += ' ';
                    acc += trim_left(line);
                    if (acc.size() > (size_t)MIME_MAX_HEADER) acc.resize(MIME_MAX_HEADER);
                }
                continue;
            }
            // A header is known to be complete only when a line arrives that does not continue it,
            // so each is applied one line late; the empty line that ends the block applies the
            // last one.
            if (have_acc) apply_header(cur, acc);
            acc = line;
            have_acc = line[0] != 0;
            if (line[0] != 0) continue;
            // End of the header block.
            if (ctx->headers_only && !boundary) return 0;
            // The outermost call has depth 0, so up to 16 multiparts nest. A deeper one, or one
            // without a boundary, falls through and is treated as an ordinary part.
            if (starts_nocase(cur->hdr_content_type, "multipart/") && cur->boundary && depth < MIME_MAX_DEPTH) {
                // A fault inside a nested part refuses the whole message: its rest was not read.
                if (parse_impl(cur, in, cur->boundary, depth + 1, ctx) < 0) return -1;
                // For a whole message nothing after the closing line is read; inside a parent,
                // state 0 skips the text up to the parent's next delimiter.
                if (!boundary) return 0;
                state = 0;
                continue;
            }
            const char* type = cur->hdr_content_type;
            // Only these parts get a content buffer, so pictures and other attachments cost no
            // memory however long they are. When calloc fails the part is read over in the same
            // way.
            if ((type && (strcasecmp(type, "text/html") == 0 || strcasecmp(type, "text/plain") == 0)) ||
                (cur->hdr_disposition && strstr(cur->hdr_disposition, "setting.ini"))) {
                free(cur->body);
                cur->body = (char*)calloc(1, kBodyStep);
                cur->body_length = 0;
                cur->body_capacity = cur->body ? kBodyStep : 0;
            }
            state = 2;
            continue;
        }
        if (state == 2) add_body_line(cur, line);
    }
    // The input ended inside a header block, so no later line has applied the last header.
    if (state == 1 && have_acc) apply_header(cur, acc);
    end_part(cur);
    return 0;
}

}  // namespace

char* trim_left(char* text) {
    while (*text && is_ws(*text)) text++;
    return text;
}

int trim_right(char* text) {
    int n = (int)strlen(text);
    while (n > 0 && is_ws(text[n - 1])) text[--n] = 0;
    return n;
}

char* trim(char* text) {
    trim_right(text);
    return trim_left(text);
}

// Walks the parameters from ';' to ';'. -1 when no '=' is left in the rest or a quote is not
// closed; the type and a boundary found before that stay set.
int parse_content_type(char* value, char* type, char* boundary) {
    type[0] = 0;
    boundary[0] = 0;
    auto copy_trimmed = [](const char* b, const char* e, char* out, int max) {
        while (b < e && is_ws(*b)) b++;
        while (e > b && is_ws(e[-1])) e--;
        int n = (int)(e - b);
        if (n > max) n = max;
        memcpy(out, b, (size_t)n);
        out[n] = 0;
        return n;
    };
    const char* semi = strchr(value, ';');
    if (!semi) {
        copy_trimmed(value, value + strlen(value), type, MIME_MAX_TYPE);
        return 0;
    }
    copy_trimmed(value, semi, type, MIME_MAX_TYPE);
    bool multipart = strncasecmp(type, "multipart/", 10) == 0;
    const char* p = semi + 1;
    for (;;) {
        while (*p && is_ws(*p)) p++;
        if (!*p) break;
        const char* eq = strchr(p, '=');
        const char* next = strchr(p, ';');
        if (!eq) {
            printf("optional data invalid %s\n", value);
            return -1;
        }
        // In "multipart/mixed; foo; boundary=x" the '=' found from foo belongs to boundary; the
        // ';' before it shows that, and foo is skipped.
        if (next && next < eq) {  // a parameter without a value
            p = next + 1;
            continue;
        }
        std::string name(p, eq);
        while (!name.empty() && is_ws(name.back())) name.pop_back();
        const char* v = eq + 1;
        while (*v && is_ws(*v)) v++;
        const char* vb;
        const char* ve;
        if (*v == '"') {
            vb = v + 1;
            // Inside quotes a ';' belongs to the value, so the closing quote is found first and
            // the next parameter is looked for only behind it.
            ve = strchr(vb, '"');
            if (!ve) {
                printf("double quater termination error %s\n", value);
                return -1;
            }
            const char* after = strchr(ve + 1, ';');
            p = after ? after + 1 : ve + 1 + strlen(ve + 1);
        } else {
            vb = v;
            ve = strchr(v, ';');
            if (!ve) ve = v + strlen(v);
            p = *ve ? ve + 1 : ve;
        }
        if (multipart && strcasecmp(name.c_str(), "boundary") == 0) {
            std::string b(vb, ve);
            // Room for one byte past the limit and the NUL: a boundary of 252 or more bytes comes
            // back as 252 and is refused, where a copy cut at 251 would look valid.
            char tmp[MIME_MAX_BOUNDARY + 2];
            // A boundary longer than the limit could never match: it is left out.
            if (copy_trimmed(b.c_str(), b.c_str() + b.size(), tmp, MIME_MAX_BOUNDARY + 1) <= MIME_MAX_BOUNDARY)
                strcpy(boundary, tmp);
        }
    }
    return 0;
}

mime_s* mime_create() { return (mime_s*)calloc(1, sizeof(mime_s)); }

void mime_destroy(mime_s* record) {
    // Siblings iteratively; nesting is bounded by the parser's depth limit.
    while (record) {
        mime_s* next = record->next_part;
        mime_destroy(record->first_child);
        free_texts(record);
        free(record);
        record = next;
    }
}

int mime_parsing(mime_s* record, FILE* in, const char* boundary) {
    if (!record || !in) return -1;
    parse_ctx ctx;
    const int rc = parse_impl(record, in, boundary, 0, &ctx);
    // The line reader ends alike at the end and at a read error: what a read error cut is no mail.
    return ferror(in) ? MIME_READ_ERROR : rc;
}

int mime_parse_headers(mime_s* record, FILE* in) {
    if (!record || !in) return -1;
    parse_ctx ctx;
    ctx.headers_only = true;
    const int rc = parse_impl(record, in, nullptr, 0, &ctx);
    return ferror(in) ? MIME_READ_ERROR : rc;
}

namespace {
template <typename Match>
mime_s* search(mime_s* record, const Match& match) {
    // The record and its following siblings first, then their parts from the last sibling back.
    std::vector<mime_s*> chain;
    for (mime_s* r = record; r; r = r->next_part) {
        if (match(r)) return r;
        chain.push_back(r);
    }
    // For siblings A and B with the parts a1 and b1 the whole order is A, B, b1, a1.
    for (size_t i = chain.size(); i-- > 0;) {
        if (!chain[i]->first_child) continue;
        if (mime_s* hit = search(chain[i]->first_child, match)) return hit;
    }
    return nullptr;
}
}  // namespace

mime_s* mime_get_html(mime_s* record, int) {
    return search(record, [](const mime_s* r) { return r->hdr_content_type && strcmp(r->hdr_content_type, "text/html") == 0; });
}

// A null `text` matches nothing. The result points into the tree and lives until mime_destroy; the
// second argument is not used.
mime_s* mime_get_attach_file(mime_s* record, int, const char* text) {
    return search(record, [text](const mime_s* r) { return r->hdr_disposition && text && strstr(r->hdr_disposition, text); });
}

int mime_dump(mime_s* record, int level) {
    std::string pre((size_t)level * 2, ' ');
    const char* p = pre.c_str();
    for (mime_s* r = record; r; r = r->next_part) {
        struct {
            const char* fmt;
            const char* v;
        } lines[] = {{"%sMIME Version: %s\n", r->hdr_mime_version},
                     {"%sIn-Reply-To: %s\n", r->hdr_in_reply_to},
                     {"%sReferences: %s\n", r->hdr_references},
                     {"%sReturn-Path: %s\n", r->hdr_return_path},
                     {"%sDate: %s\n", r->hdr_date},
                     {"%sMessage-ID: %s\n", r->hdr_message_id},
                     {"%sSubject: %s\n", r->hdr_subject},
                     {"%sFrom: %s\n", r->hdr_from},
                     {"%sTo: %s\n", r->hdr_to},
                     {"%sCc: %s\n", r->hdr_cc},
                     {"%sContent-Type: %s\n", r->hdr_content_type},
                     {"%sBoundary: %s\n", r->boundary},
                     {"%sContent-ID: %s\n", r->hdr_content_id},
                     {"%sContent-Transfer-Encoding: %s\n", r->hdr_encoding},
                     {"%sContent-Disposition: %s\n", r->hdr_disposition}};
        for (auto& l : lines)
            if (l.v) printf(l.fmt, p, l.v);
        if (r->body) printf("%sContent: %d Byte\n", p, r->body_length);
        if (r->first_child) mime_dump(r->first_child, level + 1);
        if (r->next_part) printf("\n");
    }
    return 0;
}
