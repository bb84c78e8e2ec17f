// Rules of the command mails that need no thread: subject fields, masking, password checks,
// the lockout and the settings file's credentials.
#include "command_mail.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <map>

#include "redact.h"

// Splits mailed command subjects into fields, hides what a reply or log must not show, counts
// wrong passwords per user, and masks or restores credentials in settings text. The splitter feeds
// the subject masking, and both settings functions walk the same line records, so a masked value
// finds its original by section and key. Nothing here reads a clock or a file: callers pass in the
// time and the text. The lockout is the only state kept between calls; callers ask whether a user
// is locked before counting a wrong password or taking the log line.
std::vector<std::string> command_fields(const std::string& subject, char* separator) {
    std::vector<std::string> fields;
    char sep = subject.find('>') != std::string::npos ? '>' : subject.find(' ') != std::string::npos ? ' ' : 0;
    if (separator) *separator = sep;
    if (!sep) return fields;
    size_t start = 0;
    while (start <= subject.size()) {
        size_t end = subject.find(sep, start);
        if (end == std::string::npos) end = subject.size();
        if (end > start) fields.push_back(subject.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

long command_moment(const std::string& field) {
    struct tm t;
    memset(&t, 0, sizeof t);
    if (sscanf(field.c_str(), "_%04d/%02d/%02d-%02d:%02d:%02d_", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
               &t.tm_min, &t.tm_sec) != 6)
        return -1;
    // struct tm counts years from 1900 and months from 0, so 2024/05 becomes 124 and 4.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    return when < 0 ? -1 : (long)when;
}

std::string command_masked_field(const std::string& field) {
    // The cast matters: isdigit is undefined for the negative values that bytes above 127 take
    // where char is signed.
    for (char c : field)
        if (isdigit((unsigned char)c)) return CMD_MASK;
    return field;
}

std::string command_masked_subject(const std::string& subject) {
    char sep = 0;
    std::vector<std::string> fields = command_fields(subject, &sep);
    if (!sep) return command_masked_field(subject);
    bool moment_kept = fields.size() >= 2 && (fields[0] == "P_" || fields[0] == "R_") && command_moment(fields[1]) >= 0;
    std::string out;
    for (size_t i = 0; i < fields.size(); i++) {
        // The separator is written only between kept fields, so "P_>>x" comes back as "P_>x".
        if (i) out += sep;
        out += i == 1 && moment_kept ? fields[i] : command_masked_field(fields[i]);
    }
    return out;
}

bool command_password_equal(int given, int expected) {
    // The XOR is zero only for equal values and has no early exit; volatile keeps the compiler
    // from reshaping the comparison.
    volatile unsigned diff = (unsigned)given ^ (unsigned)expected;
    return diff == 0;
}

// ---- lockout -------------------------------------------------------------------------------------
bool CCommandLockout::IsLocked(int user, time_t now) {
    if (user < 0 || user >= TRAMO_USERS || !mLocked[user]) return false;
    // A clock set back before the lockout ends it rather than stretching it.
    if (now >= mLockedAt[user] && now < mLockedAt[user] + kWindow) return true;
    mLocked[user] = false;
    mLogged[user] = false;
    return false;
}

bool CCommandLockout::Wrong(int user, time_t now) {
    if (user < 0 || user >= TRAMO_USERS) return false;
    std::deque<time_t>& q = mWrong[user];
    // The new entry goes in before old ones are dropped. With wrong passwords at 0, 900, 1800,
    // 2700 and 3600 seconds, the first is exactly one window old and goes, leaving four and no
    // lockout.
    q.push_back(now);
    while (!q.empty() && (q.front() > now || now - q.front() >= kWindow)) q.pop_front();
    if ((int)q.size() < kMaxWrong) return false;
    // Counting starts from zero after the lockout, so it again takes the full number of wrong
    // passwords to lock.
    q.clear();
    mLocked[user] = true;
    mLockedAt[user] = now;
    mLogged[user] = false;
    return true;
}

bool CCommandLockout::TakeLogLine(int user) {
    if (user < 0 || user >= TRAMO_USERS || mLogged[user]) return false;
    mLogged[user] = true;
    return true;
}

// ---- settings file -------------------------------------------------------------------------------
namespace {
struct st_INI_LINE {
    std::string text;  // without its line end
    std::string end;   // "\n", "\r\n" or "" (last line)
    std::string section;
    std::string key;   // empty for anything but "key=value"
    // Offset in text just past the '='; it has meaning only when key is not empty.
    size_t value_at = 0;
};

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::vector<st_INI_LINE> ini_lines(const std::string& text) {
    std::vector<st_INI_LINE> lines;
    std::string section;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        st_INI_LINE l;
        size_t stop = nl == std::string::npos ? text.size() : nl;
        l.text = text.substr(start, stop - start);
        l.end = nl == std::string::npos ? "" : "\n";
        // The '\r' moves into the line end, so replacing a value cannot lose it and text plus end
        // gives back the input exactly.
        if (!l.text.empty() && l.text.back() == '\r') {
            l.text.pop_back();
            l.end = "\r" + l.end;
        }
        std::string t = trimmed(l.text);
        if (!t.empty() && t[0] == '[') {
            section = t;
        } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
            size_t eq = l.text.find('=');
            if (eq != std::string::npos) {
                l.key = trimmed(l.text.substr(0, eq));
                l.value_at = eq + 1;
            }
        }
        l.section = section;
        lines.push_back(l);
        start = stop + 1;
    }
    return lines;
}

bool is_credential(const st_INI_LINE& l) { return !l.key.empty() && dr_is_secret_key(l.key.c_str()); }
}  // namespace

std::string settings_mask_credentials(const std::string& text) {
    std::string out;
    for (const st_INI_LINE& l : ini_lines(text)) {
        // A blank value stays blank, which shows the reader that no credential is set.
        if (is_credential(l) && !trimmed(l.text.substr(l.value_at)).empty())
            out += l.text.substr(0, l.value_at) + CMD_MASK + l.end;
        else
            out += l.text + l.end;
    }
    return out;
}

std::string settings_restore_credentials(const std::string& incoming, const std::string& current) {
    std::map<std::string, std::string> values;
    for (const st_INI_LINE& l : ini_lines(current))
        if (is_credential(l)) values.emplace(l.section + "\n" + l.key, l.text.substr(l.value_at));
    std::string out;
    for (const st_INI_LINE& l : ini_lines(incoming)) {
        // Only a value that is exactly the mask once trimmed is restored; anything else, an empty
        // value included, is taken as the new setting.
        if (is_credential(l) && trimmed(l.text.substr(l.value_at)) == CMD_MASK) {
            auto it = values.find(l.section + "\n" + l.key);
            if (it == values.end()) continue;
            // The stored value is put back untrimmed, while key spelling and line end come from
            // the incoming line.
            out += l.text.substr(0, l.value_at) + it->second + l.end;
        } else {
            out += l.text + l.end;
        }
    }
    return out;
}
