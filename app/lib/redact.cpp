/*
 * Replaces secret values in a text with "****" and leaves the rest as it was. dr_redact works on a
 * copy and passes it through three masks in turn: passwords in URLs, authorization headers, and
 * values whose key name contains one of the secret parts. The masks edit the string in place, so
 * their positions are set anew after a replacement changes its length. dr_is_secret_key makes the
 * choice for the last mask and can also be called alone.
 */
#include "redact.h"

#include <ctype.h>
#include <string.h>

namespace {
// Kept in upper case because contains_nocase folds only the searched text; a lower-case letter
// here would never match.
const char* const kSecretParts[] = {"PASS", "PWD", "PSK", "DASKEY", "NETWORKKEY", "SECRET"};

bool is_key_char(char c) { return isalnum((unsigned char)c) || c == '_' || c == '-'; }

bool contains_nocase(const std::string& hay, const char* needle) {
    size_t n = strlen(needle);
    if (hay.size() < n) return false;
    for (size_t i = 0; i + n <= hay.size(); i++) {
        size_t k = 0;
        while (k < n && toupper((unsigned char)hay[i + k]) == needle[k]) k++;
        if (k == n) return true;
    }
    return false;
}

// End of a masked value: the line end, or '&' in a query string; a quoted value ends at its quote.
// Outside a query an '&' is part of the value (a password may hold one).
size_t value_end(const std::string& s, size_t pos, char quote, bool query) {
    size_t i = pos;
    while (i < s.size() && s[i] != '\n' && s[i] != '\r' && !(query && s[i] == '&') &&
           !(quote && s[i] == quote))
        i++;
    return i;
}

void mask_key_values(std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        // A key starts only at the first character of a run, so the whole name is tested:
        // "wifi_password" is one key, and it matches through PASS.
        if (!is_key_char(s[i]) || (i > 0 && is_key_char(s[i - 1]))) {
            i++;
            continue;
        }
        size_t k = i;
        while (k < s.size() && is_key_char(s[k])) k++;
        std::string key = s.substr(i, k - i);
        size_t j = k;
        if (!dr_is_secret_key(key.c_str())) {
            i = k;
            continue;
        }
        // A quoted key ("password": "...", as in JSON) is followed by its closing quote.
        char key_quote = i > 0 && (s[i - 1] == '"' || s[i - 1] == '\'') ? s[i - 1] : 0;
        if (key_quote && j < s.size() && s[j] == key_quote) j++;
        bool query = i > 0 && (s[i - 1] == '?' || s[i - 1] == '&');
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) j++;
        bool sep = j < s.size() && (s[j] == '=' || s[j] == ':');
        if (sep) j++;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) j++;
        char quote = 0;
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) quote = s[j++];
        if (!sep && !quote) {  // a key name alone in a sentence is no value
            i = k;
            continue;
        }
        // Without a quote or a query the value runs to the line end, so "pwd: ab cd" becomes "pwd:
        // ****", while "?pwd=ab&x=1" keeps its "&x=1".
        size_t e = value_end(s, j, quote, query);
        if (e > j) {
            s.replace(j, e - j, "****");
            e = j + 4;
        }
        i = e;
    }
}

void mask_userinfo(std::string& s) {
    size_t pos = 0;
    while ((pos = s.find("://", pos)) != std::string::npos) {
        size_t start = pos + 3;
        size_t end = start;
        while (end < s.size() && s[end] != '/' && s[end] != '@' && !isspace((unsigned char)s[end])) end++;
        if (end < s.size() && s[end] == '@') {
            size_t colon = s.find(':', start);
            if (colon != std::string::npos && colon < end) s.replace(colon + 1, end - colon - 1, "****");
        }
        // Going on from behind "://" makes the next search start later even when nothing was
        // replaced.
        pos = start;
    }
}

void mask_authorization(std::string& s) {
    size_t pos = 0;
    while (pos < s.size()) {
        std::string rest = s.substr(pos);
        size_t found = std::string::npos;
        for (size_t i = 0; i + 14 <= rest.size(); i++)
            if (strncasecmp(rest.c_str() + i, "authorization:", 14) == 0) {
                found = pos + i;
                break;
            }
        if (found == std::string::npos) return;
        size_t j = found + 14;
        while (j < s.size() && s[j] == ' ') j++;
        size_t e = value_end(s, j, 0, false);
        if (e > j) s.replace(j, e - j, "****");
        pos = j + 4;
    }
}
}  // namespace

bool dr_is_secret_key(const char* key) {
    if (!key) return false;
    std::string k(key);
    for (const char* part : kSecretParts)
        if (contains_nocase(k, part)) return true;
    return false;
}

std::string dr_redact(const std::string& text) {
    std::string s = text;
    mask_userinfo(s);
    mask_authorization(s);
    mask_key_values(s);
    return s;
}
