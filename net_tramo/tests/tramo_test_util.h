// Small helpers of the notification service tests: files of the test's root, and running the
// independent readers (Python's email package, xmllint) on what the code wrote.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "test_peers.h"
#include "test_waits.h"

// Folder of this test's sources (fixtures in data/, helper scripts beside the tests).
inline std::string tramo_test_dir() {
    std::string here = test_source_file(__FILE__);
    return here.substr(0, here.rfind('/'));
}

inline std::string read_host_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs a command line (test side only) and returns its standard output; `status` gets the exit
// status.
inline std::string run_command(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// What Python's email package reads from a mail file ("key=value" lines).
inline std::string python_mail_view(const std::string& host_path, int* status = nullptr) {
    return run_command("/usr/bin/python3 " + shell_quote(tramo_test_dir() + "/mail_reader.py") + " " +
                           shell_quote(host_path) + " 2>&1",
                       status);
}

inline std::vector<std::string> split_lines(const std::string& text, const std::string& sep = "\n") {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t e = text.find(sep, start);
        if (e == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, e - start));
        start = e + sep.size();
    }
}
