#include "at_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include "board.h"

namespace {

// Steps of the wait for room, so that a port that makes room without waking poll is tried again.
constexpr int kWriteStepMs = 100;
// How long the close lets queued output go out before it drops the rest: a command taken by the
// port must still reach the module (the power-down's reply is not always read back).
constexpr int kCloseDrainMs = 500;
constexpr int kCloseStepMs = 10;

long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int at_port_open(const char* path) {
    // Non-blocking: a tty may hold an open until carrier and a write until its peer reads.
    const int fd = bsp_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    tio.c_lflag = ICANON;
    tio.c_cc[VEOF] = 4;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

int at_port_write(int fd, const void* data, size_t len, int limitMs) {
    if (fd < 0 || (!data && len > 0)) return -1;
    const char* bytes = static_cast<const char*>(data);
    const long long end = monotonic_ms() + (limitMs > 0 ? limitMs : 0);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = bsp_write(fd, bytes + done, len - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        const long long left = end - monotonic_ms();
        if (left <= 0) return -1;
        struct pollfd p = {fd, POLLOUT, 0};
        if (bsp_poll(&p, 1, left < kWriteStepMs ? (int)left : kWriteStepMs) > 0 &&
            (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT))
            return -1;  // the port went away: no room will come
    }
    return 0;
}

void at_port_close(int fd) {
    if (fd < 0) return;
    // A bounded wait for the output queue (tcdrain would wait as long as the port holds it), then
    // what is still queued is dropped, so that the close does not wait for it to go out.
    for (int waited = 0; waited < kCloseDrainMs; waited += kCloseStepMs) {
        int queued = 0;
        if (bsp_ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
        struct timespec step = {0, kCloseStepMs * 1000000L};
        nanosleep(&step, nullptr);
    }
    tcflush(fd, TCIOFLUSH);
    bsp_close(fd);
}
