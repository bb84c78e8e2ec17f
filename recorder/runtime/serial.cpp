/*
 * Drives a serial port through a stdio stream and the descriptor beneath it. Init merely collects
 * control flags, and Open applies them after saving the port's earlier settings, which Close
 * restores. Read, Write and Flush use the descriptor, while Gets and Puts use the stream and its
 * buffer, so mixing the two kinds can reorder or hide bytes.
 */
#include "serial.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"

namespace {
const tcflag_t kSpeed[] = {B4800, B9600, B19200, B38400, B115200};
const tcflag_t kSize[] = {CS5, CS6, CS7, CS8};

// The returned copy is allocated by strdup; the object owns it and frees it in the destructor.
char* port_path(int port) {
    char path[16];
    if (port >= 0 && port <= 3)
        snprintf(path, sizeof path, "/dev/ttyS%d", port);
    else
        snprintf(path, sizeof path, "/dev/ttyS");
    return strdup(path);
}
}  // namespace

CSerial::CSerial(int port, int baud, int data, int stop, int parity) : m_path(port_path(port)) {
    Init(baud, data, stop, parity);
    if (Open() < 0) LOG_E("failed to open()\n");
}

CSerial::CSerial(const char* path, int baud, int data, int stop, int parity)
    : m_path(path ? strdup(path) : nullptr) {
    Init(baud, data, stop, parity);
    if (Open() < 0) LOG_E("failed to open()\n");
}

CSerial::~CSerial() {
    if (m_file) Close();
    free(m_path);
    m_path = nullptr;
}

// Changes stored flags alone: a port that is already open keeps its line settings until it is
// closed and opened again.
int CSerial::Init(int baud, int data, int stop, int parity) {
    if (baud >= 0 && baud < 5) m_speed = kSpeed[baud];
    if (data >= 0 && data < 4) m_size = kSize[data];
    m_stop = stop == 1 ? CSTOPB : 0;
    if (parity == 1)
        m_parity = PARENB;
    else if (parity == 2)
        m_parity = PARENB | PARODD;
    else
        m_parity = 0;
    return 0;
}

bool CSerial::NotOpen() {
    if (m_file) return false;
    LOG_REPEAT(m_notOpenRep, LOG_E, "%s is not opened\n", m_path ? m_path : "");
    return true;
}

int CSerial::Open() {
    if (!m_path) {
        LOG_E("unknown device\n");
        return -1;
    }
    // Opening twice is harmless but does not apply flags changed since.
    if (m_file) return 0;
    m_file = bsp_fopen(m_path, "r+");
    if (!m_file) {
        LOG_E("failed to fopen(%s)\n", m_path);
        return -1;
    }
    m_fd = bsp_stream_fd(m_file);
    LOG_REPEAT_END(m_notOpenRep, LOG_I, "%s is opened\n", m_path);
    if (m_fd < 0) LOG_E("failed to fileno(), mFd(%d)\n", m_fd);
    // Must come before tcsetattr below, or Close would restore the raw settings instead of the
    // earlier ones.
    tcgetattr(m_fd, &m_saved);
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    // Raw: no echo, no canonical lines, no translation, no signals.
    tio.c_cflag = CLOCAL | CREAD | m_speed | m_size | m_stop | m_parity;
    cfsetispeed(&tio, m_speed);
    cfsetospeed(&tio, m_speed);
    tio.c_cc[VTIME] = 2;  // a read gives up after 0.2 s of silence
    tio.c_cc[VMIN] = 0;
    tcflush(m_fd, TCIFLUSH);
    tcsetattr(m_fd, TCSANOW, &tio);
    return 0;
}

int CSerial::Close() {
    if (NotOpen()) return -1;
    // Done before fclose, which closes the descriptor.
    tcsetattr(m_fd, TCSANOW, &m_saved);
    fclose(m_file);
    m_file = nullptr;
    m_fd = -1;
    return 0;
}

int CSerial::Read(uint8_t* buffer, int size) {
    if (NotOpen()) return -1;
    if (size <= 0) return 0;
    // The line's own 0.2 s read time-out lives in its termios, which another opener of the
    // device can change: the wait is bounded here as well, so a reader never blocks for ever.
    struct pollfd p = {m_fd, POLLIN, 0};
    const int ready = bsp_poll(&p, 1, kReadWaitMs);
    if (ready == 0) return 0;
    // An interrupted wait counts as silence, so a signal does not look like a port error to the
    // caller.
    if (ready < 0) return errno == EINTR ? 0 : -1;
    return (int)bsp_read(m_fd, buffer, (size_t)size);
}

int CSerial::Gets(char* buffer, int size) {
    if (NotOpen()) return -1;
    // Waits through the stream without the poll of Read, so the line's own time-out is what ends a
    // silent wait.
    if (!fgets(buffer, size, m_file)) return -1;
    return (int)strlen(buffer);
}

int CSerial::Write(const uint8_t* data, int length) {
    if (NotOpen()) return -1;
    int n = (int)bsp_write(m_fd, data, (size_t)length);
    if (n < length) {
        int e = errno;
        LOG_E("failed to write()... %d, %s\n", e, strerror(e));
    }
    return n;
}

int CSerial::Puts(const char* text) {
    if (NotOpen()) return -1;
    // The text may stay in the stream's buffer until stdio flushes it.
    return fputs(text, m_file) < 0 ? -1 : 0;
}

void CSerial::Flush() {
    if (m_fd >= 0) tcflush(m_fd, TCIFLUSH);
}
