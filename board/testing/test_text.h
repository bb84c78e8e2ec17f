// Reading what a test's logs and files say.
#pragma once

#include <string>

// How many times `needle` occurs in `text`, one occurrence after another (log lines, say).
inline int count_of(const std::string& text, const std::string& needle) {
    if (needle.empty()) return 0;
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}
