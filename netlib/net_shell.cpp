/*
 * Runs external programs from an argument vector through bsp_run, and adds small helpers for port
 * replies and interface lookup. The exec functions first go through too_long, which builds the
 * joined text for the length check and the log lines; the program itself gets the vector. They
 * differ in what happens to the output: copied to a caller's buffer, not collected, or printed
 * after masking. No state is kept between calls.
 */
#include "net_shell.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "redact.h"

std::string net_shell_text(const std::vector<std::string>& argv) {
    std::string text;
    for (size_t i = 0; i < argv.size(); i++) {
        if (i) text += ' ';
        text += argv[i];
    }
    return text;
}

namespace {
// A command that would not have fitted the system's 1024-byte command buffer is refused whole,
// never run cut short.
bool too_long(const std::vector<std::string>& argv, std::string* text) {
    *text = net_shell_text(argv);
    // The joining blanks count too: a text of 1023 characters passes, one of 1024 is refused.
    if ((int)text->size() >= NET_SHELL_CMD_MAX) {
        LOG_E("formated string is too long(%d)\n", (int)text->size());
        return true;
    }
    return false;
}
}  // namespace

int exec_capture(char* out, int size, const std::vector<std::string>& argv, int timeout_ms) {
    if (!out || size <= 0) {
        LOG_E("invalid buffer\n");
        return -1;
    }
    out[0] = 0;
    std::string text;
    if (too_long(argv, &text)) return -1;
    std::string output;
    int status = bsp_run(argv, &output, timeout_ms);
    // A negative status alone does not tell a missing program from a failed run, hence the path
    // lookup. Any other negative status goes on below, so output gathered before the failure still
    // reaches the caller.
    if (status < 0 && output.empty() && bsp_program_path(argv.empty() ? "" : argv[0]).empty()) {
        LOG_E("can't popen cmd(%s)\n", text.c_str());
        return -1;
    }
    size_t n = output.size() < (size_t)(size - 1) ? output.size() : (size_t)(size - 1);
    memcpy(out, output.data(), n);
    out[n] = 0;
    return status;
}

int exec_system(const std::vector<std::string>& argv, int timeout_ms) {
    std::string text;
    if (too_long(argv, &text)) return -1;
    LOG_T("system: %s\n", text.c_str());
    return bsp_run(argv, nullptr, timeout_ms);
}

int exec_passthrough(const std::vector<std::string>& argv, int timeout_ms) {
    std::string text;
    if (too_long(argv, &text)) return -1;
    // Checked before the run because a negative status afterwards, unless the time-out explains
    // it, still returns 0.
    if (argv.empty() || bsp_program_path(argv[0]).empty()) {
        LOG_E("popen fail %s\n", text.c_str());
        return -1;
    }
    std::string output;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const int status = bsp_run(argv, &output, timeout_ms);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
    const long long took_ms = (t1.tv_sec - t0.tv_sec) * 1000LL + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    // pppd may print what it was given: its report is masked like every log line.
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        size_t len = (end == std::string::npos ? output.size() : end + 1) - pos;
        // A longer line goes out in pieces: 2500 bytes become 1023, 1023 and 454.
        if (len > 1023) len = 1023;
        std::string line = dr_redact(output.substr(pos, len));
        fwrite(line.data(), 1, line.size(), stdout);
        pos += len;
    }
    fflush(stdout);
    // A run cut by its time-out failed; otherwise its own status is not ours to judge.
    if (status < 0 && timeout_ms >= 0 && took_ms >= timeout_ms) {
        LOG_E("%s killed after %d ms\n", argv[0].c_str(), timeout_ms);
        return -1;
    }
    return 0;
}

char* trim_line_end(char* text) {
    if (!text) return text;
    // Without a CR or LF strcspn gives the length, so the write only renews the terminator.
    text[strcspn(text, "\r\n")] = 0;
    return text;
}

int poll_read(int fd, char* buffer, int size, int timeoutMs) {
    if (fd < 0 || !buffer || size <= 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = bsp_poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
    // The bytes read get no terminator here; the caller must go by the returned count.
    ssize_t n;
    do {
        n = bsp_read(fd, buffer, (size_t)size);
    } while (n < 0 && errno == EINTR);
    return (int)n;
}

int is_iface_exist(const char* name) {
    std::vector<std::string> names;
    if (bsp_list_ifaces(&names) < 0) {
        LOG_E("Failed to SIOCGIFCONF\n");
        return -1;
    }
    for (const std::string& n : names)
        if (name && n == name) return 1;
    return 0;
}
