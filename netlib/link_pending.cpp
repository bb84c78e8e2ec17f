// TODO(build-order): the least of the modem controller and the shell helpers that the link
// code calls, until the AT-command modem control and the shell utilities land (then this file
// goes). The AT exchange here is a bare one so that the attach steps can run against a
// scripted modem on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "at_modem.h"
#include "board.h"
#include "dr_log.h"
#include "net_shell.h"

namespace {
// The copies come from strdup, so the destructor releases them with free; a null argument stays
// null.
char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }
}  // namespace

std::string net_shell_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

int exec_capture(char* out, int size, const std::vector<std::string>& argv) {
    if (!out || size <= 0) return -1;
    std::string text;
    int r = bsp_run(argv, &text);
    // Text longer than the buffer is cut to size - 1 characters and still terminated; the return
    // value is that of the run and does not tell of the cut.
    snprintf(out, (size_t)size, "%s", text.c_str());
    return r;
}

int exec_system(const std::vector<std::string>& argv) { return bsp_run(argv); }

int exec_passthrough(const std::vector<std::string>& argv) {
    std::string text;
    if (bsp_run(argv, &text) < 0) return -1;
    fputs(text.c_str(), stdout);
    return 0;
}

char* trim_line_end(char* text) {
    // Without a line end strcspn gives the full length, so the write lands on the existing
    // terminator.
    if (text) text[strcspn(text, "\r\n")] = 0;
    return text;
}

int poll_read(int fd, char* buffer, int size, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    // A poll error also gives 0, so callers cannot tell it from a time-out.
    if (bsp_poll(&p, 1, timeoutMs) <= 0) return 0;
    return (int)bsp_read(fd, buffer, (size_t)size);
}

int is_iface_exist(const char* name) {
    std::vector<std::string> names;
    if (bsp_list_ifaces(&names) < 0) return -1;
    for (const std::string& n : names)
        if (name && n == name) return 1;
    return 0;
}

// Vendor and product share one 32-bit id: 0x1bc7 and 0x0021 give 0x1bc70021. The mask keeps a
// product value wider than 16 bits out of the vendor half.
CModemCtrl::CModemCtrl(const char* statusPort, const char* dataPort, const char* apn, const char* dial,
                       const char* user, const char* password, const char* smsc, int auth, int vendorId,
                       int productId, int enabled)
    : m3GDataPort(dup_or_null(dataPort)),
      m3GStatusPort(dup_or_null(statusPort)),
      m3GApn(dup_or_null(apn)),
      m3GDial(dup_or_null(dial)),
      m3GUser(dup_or_null(user)),
      m3GPass(dup_or_null(password)),
      m3GSmsc(dup_or_null(smsc)),
      m3GAuth(auth),
      mEnabled(enabled),
      mUsbId(((uint32_t)vendorId << 16) | ((uint32_t)productId & 0xffff)) {
    mGateway[0] = mID[0] = mIMEI[0] = mMEID[0] = mTemperature[0] = mVersion[0] = mModelID[0] = 0;
    const char* v = getenv("VENDOR");
    if (v) mVendor = atoi(v);
}

CModemCtrl::~CModemCtrl() {
    // The link goes down first, while the status port and the strings still exist for
    // Network3gDown.
    if (is_iface_exist("ppp0") == 1) Network3gDown();
    if (mStatusFd >= 0) bsp_close(mStatusFd);
    for (char* s : {m3GDataPort, m3GStatusPort, m3GApn, m3GDial, m3GUser, m3GPass, m3GSmsc}) free(s);
}

int CModemCtrl::OpenStatusPort() {
    if (mStatusFd >= 0) bsp_close(mStatusFd);
    mStatusFd = -1;
    mPhoneTries = 0;
    if (!m3GStatusPort) return -1;
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_CLOEXEC keeps programs
    // started later from inheriting it.
    int fd = bsp_open(m3GStatusPort, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    // In canonical mode a read returns at most one line; ExecuteAtCmd counts on this to tell the
    // lines of a reply apart.
    t.c_lflag = ICANON;
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &t);
    mStatusFd = fd;
    return fd;
}

// Sends one command and returns the length of one answer line, or -1. `answer` must hold 257
// bytes: up to 256 read plus the terminator. A given logText replaces the command in the log.
int CModemCtrl::ExecuteAtCmd(const char* command, char* answer, int timeoutMs, const char* logText) {
    if (mStatusFd < 0) return -1;
    char line[257];
    // Lines left from an earlier exchange are drained first, or they would be taken for this
    // reply.
    while (poll_read(mStatusFd, line, 256, 10) > 0) {
    }
    std::string out = command;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (!mQuiet) dr_syslog_info("AT CMD: %s", logText ? logText : out.c_str());
    out += IsTelit() ? "\r" : "\r\n";
    // A short write counts as a lost port: it is closed here, and IsLost() reports 1 until it is
    // opened again.
    if (bsp_write(mStatusFd, out.data(), out.size()) != (ssize_t)out.size()) {
        bsp_close(mStatusFd);
        mStatusFd = -1;
        return -1;
    }
    // The first line, the echo when the modem has echo on, is dropped. The second is the answer,
    // unless it is only a line end; then the third is.
    if (poll_read(mStatusFd, line, 256, timeoutMs) <= 0) return -1;
    int n = poll_read(mStatusFd, answer, 256, timeoutMs);
    if (n <= 0) return -1;
    if (n <= 2 && (answer[0] == '\r' || answer[0] == '\n')) {
        n = poll_read(mStatusFd, answer, 256, timeoutMs);
        if (n <= 0) return -1;
    }
    answer[n] = 0;
    if (!mQuiet) dr_syslog_info("resp(%d): %s", n, answer);
    // What follows the answer, such as a final OK, is read away until the port is quiet for 100
    // ms.
    while (poll_read(mStatusFd, line, 256, 100) > 0) {
    }
    return n;
}

int CModemCtrl::Init() { return OpenStatusPort() < 0 ? -1 : 0; }
int CModemCtrl::TempCheck() { return -1; }
int CModemCtrl::CheckSignal() { return mSignal; }
int CModemCtrl::SendSMS(const char*, int) { return -1; }
int CModemCtrl::ExtCmd(const char*, char*) { return -1; }
int CModemCtrl::Reboot() { return -1; }
int CModemCtrl::Shutdown() { return -1; }
int CModemCtrl::IsSupportFastShutdown() { return mSupportFASTSHDN; }
