#include "modem_trace.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"

namespace {
char* dup_text(const char* s) { return strdup(s ? s : ""); }
}  // namespace

C3GLog::C3GLog(const char* tty, const char* folder, const char* extension, const char* prefix, const char* header)
    : mTtyPath(dup_text(tty)),
      mFolder(dup_text(folder)),
      mExtension(dup_text(extension)),
      mPrefix(dup_text(prefix)),
      mHeader(dup_text(header)) {
    Execute("3G_LOG");
    CallCommand(THREAD_CMD_PLAY);
}

C3GLog::~C3GLog() {
    CallCommand(THREAD_CMD_STOP);
    Terminate();
    free(mTtyPath);
    free(mFolder);
    free(mExtension);
    free(mPrefix);
    free(mHeader);
}

int C3GLog::OpenFile() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(mFileName, sizeof mFileName, "%s/%s_%04d_%02d_%02d_%02d_%02d_%02d.%s", mFolder,
             mPrefix[0] ? mPrefix : "MODEM", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec, mExtension);
    mFile = bsp_open(mFileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    mBytes = 0;
    if (mFile < 0) {
        LOG_E("%s file open error\n", mFileName);
        return -1;
    }
    size_t n = strlen(mHeader);
    if (n && bsp_write(mFile, mHeader, n) != (ssize_t)n) LOG_E("%s header write error\n", mFileName);
    return 0;
}

void C3GLog::CloseFile() {
    if (mFile >= 0) bsp_close(mFile);
    mFile = -1;
}

int C3GLog::OpenTty() {
    mTtyFd = bsp_open(mTtyPath, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (mTtyFd < 0) {
        LOG_E("%s file open error\n", mTtyPath);
        return -1;
    }
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    // Canonical input, no processing, every control character off: the trace is taken as it comes.
    tio.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    tio.c_lflag = ICANON;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcflush(mTtyFd, TCIFLUSH);
    tcsetattr(mTtyFd, TCSANOW, &tio);
    return 0;
}

int C3GLog::OnPlayStart() {
    if (OpenFile() < 0) return 0;
    dr_syslog_info("MODEM LOG Start %s -> %s\n", mTtyPath, mFileName);
    OpenTty();
    return 0;
}

int C3GLog::OnPlayStep() {
    if (mFile < 0 || mTtyFd < 0) {
        usleep(1000);
        return 0;
    }
    char buf[kBlock];
    for (int i = 0; i < kBlocksPerStep; i++) {
        struct pollfd p = {mTtyFd, POLLIN, 0};
        int r = bsp_poll(&p, 1, 100);
        if (r <= 0) break;
        const bool hungUp = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (!(p.revents & POLLIN) && !hungUp) continue;
        const ssize_t n = (p.revents & POLLIN) ? bsp_read(mTtyFd, buf, sizeof buf) : 0;
        if (n <= 0) {
            // A hung-up tty is readable with nothing to read and wakes every wait at once:
            // pace it like a time-out.
            usleep(100 * 1000);
            break;
        }
        if (bsp_write(mFile, buf, (size_t)n) != n) LOG_E("%s write error\n", mFileName);
        mBytes += n;
        if (n < kBlock) break;
    }
    if (mBytes > mSplitBytes) {
        CloseFile();
        if (OpenFile() == 0) dr_syslog_info("MODEM LOG Splite %s -> %s\n", mTtyPath, mFileName);
    }
    return 0;
}

int C3GLog::OnPlayStop() {
    if (mTtyFd >= 0) bsp_close(mTtyFd);
    mTtyFd = -1;
    if (mFile >= 0) {
        CloseFile();
        LOG_T("MODEM Log Terminitate\n");
    }
    return 0;
}
