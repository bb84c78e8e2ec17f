// A modem's AT port (a serial tty) used so that a hung module or port never holds the caller:
// the open does not wait for carrier, a write waits a bounded time for the port to take it, and
// the close lets queued output go out for a bounded time, then drops the rest.
#pragma once

#include <stddef.h>

// The port's wait to take one command line.
constexpr int kAtPortWriteMs = 1000;

// Opens `path` without blocking and sets the modem's line: 115200 baud, 8 bits, no modem
// control lines, canonical input (each read returns one line), pending input dropped. The
// descriptor stays non-blocking; -1 when the port cannot be opened.
int at_port_open(const char* path);
// Writes all `len` bytes to a non-blocking descriptor within `limitMs` (monotonic clock),
// waiting in between for the port to take more. 0 when it took them all; -1 when it failed or
// the time ran out (part of the bytes may have gone).
int at_port_write(int fd, const void* data, size_t len, int limitMs = kAtPortWriteMs);
// Waits up to half a second for queued output to go out, drops what is still pending (input and
// output), then closes. Negative descriptors are ignored.
void at_port_close(int fd);
