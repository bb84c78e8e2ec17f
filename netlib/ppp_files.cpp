/*
 * Checks link settings, builds the pppd peer options and chat script from template text, and reads
 * and writes whole files. The ppp_edit functions work purely on strings: they take template text
 * and return the edited copy, leaving file access to link_read_file and link_write_file.
 * ppp_edit_peer quotes its values itself, but ppp_edit_connect pastes the APN and dial string as
 * they come, so link_apn_ok and link_dial_ok have to be applied before it.
 */
#include "ppp_files.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "board.h"
#include "file_utils.h"

bool link_text_ok(const char* text) {
    if (!text) return true;
    // Read as unsigned so that bytes from 0x80 up, such as UTF-8 text, pass; as signed chars they
    // would be negative and fail the 0x20 test.
    for (const unsigned char* p = (const unsigned char*)text; *p; p++)
        if (*p < 0x20 || *p == 0x7f) return false;
    return true;
}

bool link_apn_ok(const char* apn) {
    if (!apn) return true;
    for (const char* p = apn; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' ||
              *p == '-'))
            return false;
    return true;
}

bool link_dial_ok(const char* dial) {
    if (!dial) return true;
    for (const char* p = dial; *p; p++)
        if (!((*p >= '0' && *p <= '9') || *p == '*' || *p == '#')) return false;
    return true;
}

bool link_at_text_ok(const char* text) { return link_text_ok(text) && (!text || !strchr(text, '"')); }

// For example, a"b\c becomes "a\"b\\c"; null gives an empty pair of quotes.
std::string ppp_quote(const char* value) {
    std::string out = "\"";
    for (const char* p = value ? value : ""; *p; p++) {
        if (*p == '\\' || *p == '"') out += '\\';
        out += *p;
    }
    return out + "\"";
}

namespace {
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // Stepping past the inserted text keeps the loop finite even when `to` contains `from`. `from`
    // must not be empty.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

// Text from the first "/etc" to the last `tail` becomes `to`.
void replace_span(std::string& line, const char* tail, const char* to) {
    // With tail "_connect", the line "x /etc/a_connect y" keeps "x " and " y" and has the 14
    // characters between them replaced. A line lacking either mark stays as it is.
    size_t a = line.find("/etc");
    size_t b = line.rfind(tail);
    if (a == std::string::npos || b == std::string::npos || b < a) return;
    line.replace(a, b + strlen(tail) - a, to);
}

// Hands `f` each line without its newline; `f` alone decides what is appended, so appending
// nothing drops the line. A last line without a newline is still handled, and a final newline
// yields no extra empty line.
template <class F>
std::string each_line(const std::string& text, F f) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        f(line, out);
    }
    return out;
}
}  // namespace

std::string ppp_edit_peer(const std::string& tmpl, const char* user, const char* password) {
    return each_line(tmpl, [&](std::string line, std::string& out) {
        if (line.compare(0, 5, "user ") == 0) {
            if (!user || !*user) return;
            line = "user " + ppp_quote(user);
        } else if (line.compare(0, 8, "password") == 0) {
            if (!password || !*password) return;
            line = "password " + ppp_quote(password);
        } else {
            // The two tails cannot be confused: "_disconnect" does not contain "_connect".
            replace_span(line, "_connect", kPppConnectFile);
            replace_span(line, "_disconnect", kPppDisconnectFile);
        }
        out += line + "\n";
    });
}

std::string ppp_edit_connect(const std::string& tmpl, const ppp_connect_opts_t& o) {
    std::string apn = o.apn ? o.apn : "", dial = o.dial ? o.dial : "";
    std::string text = replace_all(replace_all(tmpl, "$NET_3G_APN", apn), "$NET_3G_DIAL", dial);
    // Tested first, so with this flag the context lines stay even when the APN is empty, and the
    // dial string does not change their number.
    if (o.seiko) {
        text = replace_all(text, "CGDCONT=1", "CGDCONT=3");
    } else if (o.no_apn || apn.empty()) {
        text = each_line(text, [](const std::string& line, std::string& out) {
            if (line.find("CGDCONT=1") == std::string::npos) out += line + "\n";
        });
    } else {
        size_t at = dial.find("*99***");
        if (at != std::string::npos) {
            // "*99***<cid>#": the data context the dial string names.
            std::string tmp = dial.substr(at + 6);
            // "*99***2#" leaves "2#", so the character before '#' turns CGDCONT=1 into CGDCONT=2.
            // "*99***#" has nothing before the '#' and keeps 1.
            size_t hash = tmp.rfind('#');
            if (hash != std::string::npos && hash >= 1)
                text = replace_all(text, "CGDCONT=1", std::string("CGDCONT=") + tmp[hash - 1]);
        }
    }
    // Comes after the branches above, so context lines dropped there get no activation line.
    if (o.activate_context)
        text = each_line(text, [](const std::string& line, std::string& out) {
            out += line + "\n";
            if (line.find("CGDCONT") != std::string::npos) out += "OK AT+CGACT=1,1\n";
        });
    return text;
}

int link_read_file(const char* path, std::string* out) {
    // Cleared before the open, so a failed open leaves no old content; after a read error the part
    // already read stays in `out` and -1 is returned.
    out->clear();
    int fd = bsp_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[4096];
    ssize_t n;
    while ((n = bsp_read(fd, buf, sizeof buf)) > 0) out->append(buf, (size_t)n);
    bsp_close(fd);
    return n < 0 ? -1 : 0;
}

int link_write_file(const char* path, const std::string& text, int mode) {
    // As any other whole-file write: never half a file, and a failed write leaves the old one. A
    // file renamed into place whose folder's flush failed is the new file for its readers (pppd,
    // the supplicant, the next start's check), so it counts as written; the flush failure is
    // logged by the rename.
    const int rc = file_write_atomic(path, text.data(), text.size(), (mode_t)mode);
    return rc == FILE_RENAMED_UNSYNCED ? 0 : rc;
}
