// Small routines the link controllers share: running the link programs (route, pppd, udhcpc,
// ifconfig, ...), cutting a reply at its line end, a time-limited read from a port, and the
// test whether the kernel lists a network interface.
//
// Programs run with an argument vector through the board's command runner, never a shell: a
// value in an argument (an APN, a gateway) can never act as shell syntax.
#pragma once

#include <string>
#include <vector>

// Longest command text: the arguments joined by blanks must stay shorter than this.
constexpr int NET_SHELL_CMD_MAX = 1024;
// Longest run of a link program (a dial, a settle, a DHCP exchange): one that hangs is killed,
// so that it never holds the uploader and a stop for good.
constexpr int NET_SHELL_TIMEOUT_MS = 60000;

// Runs the program and keeps at most size - 1 bytes of its output in `out` (always
// terminated). Returns the program's exit status; -1 on a bad buffer, an over-long command
// or a program that could not run.
// A program still running after `timeout_ms` is killed and counts as failed (-1).
int exec_capture(char* out, int size, const std::vector<std::string>& argv,
                 int timeout_ms = NET_SHELL_TIMEOUT_MS);
// Runs the program (traced as "system: ..."); its exit status, or -1 (also past the time-out).
int exec_system(const std::vector<std::string>& argv, int timeout_ms = NET_SHELL_TIMEOUT_MS);
// Runs the program and copies its output, line by line, to standard output (pppd's report);
// 0 when it could be started, -1 otherwise. Its own exit status is not reported; past the
// time-out it is killed and -1 returned.
int exec_passthrough(const std::vector<std::string>& argv, int timeout_ms = NET_SHELL_TIMEOUT_MS);
// Cuts `text` at its first CR or LF; returns `text`.
char* trim_line_end(char* text);
// Waits up to timeoutMs for `fd` to be readable, then reads at most `size` bytes. Bytes read;
// 0 on a time-out or a failed wait (or at end of input); -1 on a read error. On a terminal in
// canonical mode one call returns at most one line.
int poll_read(int fd, char* buffer, int size, int timeoutMs);
// 1 when the kernel lists the interface (it has an IPv4 address), 0 when not, -1 on error.
int is_iface_exist(const char* name);

// The command text of an argument vector, as traced: the arguments joined by blanks.
std::string net_shell_text(const std::vector<std::string>& argv);
