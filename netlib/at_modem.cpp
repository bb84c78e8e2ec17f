/*
 * Talks to a cellular modem line by line over its AT status port and keeps what it learns:
 * identity, signal, temperature and fast shutdown support. The constructor clears the way for the
 * modem's default route and the destructor puts the saved gateway back. Init opens the port and
 * must come before the queries, since an exchange fails while mStatusFd is -1, the value that
 * marks a closed or lost device. ExecuteAtCmd does one exchange between two drains, and the
 * at_parse functions turn its one-line answer into numbers. The functions at the end switch a
 * module off through a port path alone, without a controller object.
 */
#include "at_modem.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "at_port.h"
#include "board.h"
#include "dr_log.h"
#include "led.h"
#include "link_clock.h"
#include "modem_trace.h"
#include "net_shell.h"

// ---- answer parsing --------------------------------------------------------------------------

namespace {
// Takes the same characters as isspace in the C locale, but accepts a negative char too, which a
// garbled line can contain.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One decimal int at *p (leading blanks and a sign allowed); false when none or out of range.
bool read_int(const char** p, int* out) {
    // The scan runs on a copy of the position; *p and *out change only on success, so a failed
    // read leaves the caller where it was.
    const char* s = *p;
    while (is_blank(*s)) s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    if (*s < '0' || *s > '9') return false;
    // The range is checked after every digit, so v cannot overflow however long the number is.
    // INT_MAX + 1 passes here because "-2147483648" needs it; the same digits without the minus
    // are refused after the sign is applied.
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s++ - '0');
        if (v > (long long)INT_MAX + 1) return false;
    }
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *out = (int)v;
    *p = s;
    return true;
}

// A null stays null, so a setting that was not given remains distinct from an empty one, and the
// destructor can free each copy without a test.
char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }
const char* text_or_empty(const char* s) { return s ? s : ""; }
}  // namespace

// Returns how many values were read, from the start of the answer and without searching for the
// prefix. "+CSQ: 17,99" with the prefix "+CSQ:" gives 2 and the values 17 and 99; "+CSQ: 17,,5"
// gives 1. Entries after the last value read keep what the caller put there.
int at_parse_ints(const char* answer, const char* prefix, int* values, int max) {
    if (!answer || !prefix || !values || max <= 0) return 0;
    // The prefix as scanf matches it: a blank in it takes any run of blanks (or none).
    const char* s = answer;
    // An answer shorter than the prefix ends here too: its terminating zero differs from the
    // prefix character, so the scan returns before it can pass the end.
    for (const char* f = prefix; *f; f++) {
        if (is_blank(*f)) {
            while (is_blank(*s)) s++;
        } else if (*s++ != *f) {
            return 0;
        }
    }
    int count = 0;
    while (count < max) {
        if (!read_int(&s, &values[count])) break;
        count++;
        while (is_blank(*s)) s++;
        // Blanks before a comma are skipped above and those after it by read_int, so "1 , 2"
        // yields both values. After a trailing comma read_int finds no digit and the count stays.
        if (*s != ',') break;
        s++;
    }
    return count;
}

// Works on the length and the first byte because ExecuteAtCmd calls it before the buffer has its
// terminating zero. "\r\n" and a lone "\n" both count as empty.
bool at_is_empty_line(const char* line, int length) {
    return line && length > 0 && length <= 2 && (line[0] == '\r' || line[0] == '\n');
}

// The level is stored as soon as the first value is there, although success needs both: "+CSQ: 17"
// sets 17 and still returns -1.
int at_parse_csq(const char* answer, int* level) {
    int v[2] = {0, 0};
    int n = at_parse_ints(answer, "+CSQ:", v, 2);
    if (n >= 1 && level) *level = v[0];
    return n < 2 ? -1 : 0;
}

// The level is the second value and at least three are required: "+CIND: 5,3,1" gives 3. With just
// two values the level is set but the result is -1.
int at_parse_cind(const char* answer, int* level) {
    int v[8] = {0};
    int n = at_parse_ints(answer, "+CIND: ", v, 8);
    if (n >= 2 && level) *level = v[1];
    return n < 3 ? -1 : 0;
}

// Takes the second of two values, so "#TEMPMEAS: 0,32" gives 32. Unlike the signal parsers, it
// leaves the output alone unless the whole answer is valid.
int at_parse_tempmeas(const char* answer, int* celsius) {
    int v[2] = {0, 0};
    if (at_parse_ints(answer, "#TEMPMEAS: ", v, 2) != 2) return -1;
    if (celsius) *celsius = v[1];
    return 0;
}

// The second value is the one reported: "#PORTCFG: 0,1" gives 1. An answer with a single value is
// refused.
int at_parse_portcfg(const char* answer, int* value) {
    int v[2] = {0, 0};
    if (at_parse_ints(answer, "#PORTCFG: ", v, 2) != 2) return -1;
    if (value) *value = v[1];
    return 0;
}

// Only revisions that begin with "12.00." have a build here: "12.00.228" gives 228, while
// "13.00.228" gives -1 and leaves *build unchanged.
int at_parse_he910_build(const char* revision, int* build) {
    int v = 0;
    if (at_parse_ints(revision, "12.00.", &v, 1) != 1) return -1;
    if (build) *build = v;
    return 0;
}

// ---- construction ----------------------------------------------------------------------------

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
      mUsbId((uint32_t)vendorId << 16 | (uint32_t)(productId & 0xffff)) {
    // The texts start out empty, so they can be read as strings before Init or a temperature query
    // has filled them.
    memset(mGateway, 0, sizeof mGateway);
    memset(mID, 0, sizeof mID);
    memset(mIMEI, 0, sizeof mIMEI);
    memset(mMEID, 0, sizeof mMEID);
    memset(mTemperature, 0, sizeof mTemperature);
    memset(mVersion, 0, sizeof mVersion);
    memset(mModelID, 0, sizeof mModelID);
    // An unset VENDOR and one that does not start with a number both end as 0.
    const char* vendor = getenv("VENDOR");
    mVendor = vendor ? atoi(vendor) : 0;

    // The modem's link must be able to become the default route.
    ReadGateway();
    // mGateway keeps the address after the route is deleted; a non-empty text is what tells the
    // destructor that there is something to restore.
    if (mGateway[0]) {
        LOG_T("Current gateway %s, remove it\n", mGateway);
        exec_system({"route", "del", "default"});
    }
    // A ppp0 that is already up is taken down, so the controller does not start on top of an
    // earlier link.
    if (is_iface_exist("ppp0") == 1) Network3gDown();
    dr_syslog_info("m3GDataPort(%s), m3GStatusPort(%s), m3GApn(%s), m3GDial(%s)\n", text_or_empty(m3GDataPort),
                   text_or_empty(m3GStatusPort), text_or_empty(m3GApn), text_or_empty(m3GDial));
}

// The link goes down before the gateway is restored, because RestoreGateway decides by counting
// the default routes still in the table. The texts came from strdup and so go back through free.
CModemCtrl::~CModemCtrl() {
    if (is_iface_exist("ppp0") == 1) Network3gDown();
    if (mGateway[0]) RestoreGateway();
    CloseStatusPort();
    delete m3GLog;
    m3GLog = nullptr;
    free(m3GDataPort);
    free(m3GStatusPort);
    free(m3GApn);
    free(m3GDial);
    free(m3GUser);
    free(m3GPass);
    free(m3GSmsc);
}

// Leaves mGateway empty when the command fails, when there is no default route or when its gateway
// is not an IPv4 address.
void CModemCtrl::ReadGateway() {
    mGateway[0] = 0;
    char out[4096];
    if (exec_capture(out, sizeof out, {"route", "-n"}) < 0) return;
    // The gateway column of the first route to 0.0.0.0; only a dotted IPv4 is kept, since it
    // goes back into a route command when the controller ends.
    char* save = nullptr;
    for (char* line = strtok_r(out, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        char dest[64], gw[64];
        if (sscanf(line, "%63s %63s", dest, gw) != 2 || strcmp(dest, "0.0.0.0") != 0) continue;
        struct in_addr a;
        if (inet_pton(AF_INET, gw, &a) == 1) snprintf(mGateway, sizeof mGateway, "%s", gw);
        break;
    }
}

// Called with a non-empty mGateway. If the table cannot be read the count stays 0 and nothing is
// deleted.
void CModemCtrl::RestoreGateway() {
    LOG_T("Restore gateway %s\n", mGateway);
    char out[4096];
    int defaults = 0;
    if (exec_capture(out, sizeof out, {"route", "-n"}) >= 0) {
        char* save = nullptr;
        for (char* line = strtok_r(out, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
            char dest[64];
            if (sscanf(line, "%63s", dest) == 1 && (strcmp(dest, "0.0.0.0") == 0 || strcmp(dest, "default") == 0))
                defaults++;
        }
    }
    // A single default route makes room for the saved one. With none there is nothing to delete,
    // and with several it is not clear which to remove, so they all stay.
    if (defaults == 1) {
        exec_system({"route", "del", "default"});
        printf("del default route\n");
    }
    struct stat st;
    // The saved route is bound to eth0, so it is added only while that interface exists.
    if (bsp_stat("/sys/class/net/eth0", &st) == 0 && S_ISDIR(st.st_mode)) {
        exec_system({"route", "add", "default", "gw", mGateway, "eth0"});
        printf("add default route gw %s eth0\n", mGateway);
    }
}

// ---- the status port and the exchange ----------------------------------------------------------

void CModemCtrl::PauseMs(int ms) const {
    // In pieces: a stop must not wait out a module restart's pauses.
    for (int left = (int)((long long)ms * mPauseScale / 100); left > 0 && !link_aborted(); left -= 100)
        usleep((useconds_t)(left < 100 ? left : 100) * 1000);
}

// Closes any earlier port first, so after a failure mStatusFd is -1 and the exchanges refuse to
// run.
int CModemCtrl::OpenStatusPort() {
    CloseStatusPort();
    mPhoneTries = 0;
    if (!m3GStatusPort) return -1;
    // Canonical input: every read returns one line of the module's reply. Non-blocking: every
    // read waits in poll first, every write through the port's bounded wait.
    int fd = at_port_open(m3GStatusPort);
    if (fd < 0) {
        LOG_E("failed to open(%s)\n", m3GStatusPort);
        return -1;
    }
    mStatusFd = fd;
    return fd;
}

// Resetting to -1 matters as much as the close: the system may give the old number to another
// file, which a second close would then hit.
void CModemCtrl::CloseStatusPort() {
    at_port_close(mStatusFd);
    mStatusFd = -1;
}

int ReadWithTimeout(int fd, char* buf, int size, int ms) { return poll_read(fd, buf, size, ms); }

// The time limit counts from construction, not from the first read, so a drain object is made
// right before its loop. The monotonic clock keeps a change of the wall time from stretching or
// cutting it.
CPortDrain::CPortDrain(int fd, int waitMs, int maxReads, int maxMs)
    : m_fd(fd), m_wait_ms(waitMs), m_max_reads(maxReads), m_max_ms(maxMs) {
    clock_gettime(CLOCK_MONOTONIC, &m_start);
}

// Returns the line's length, 0 when the port went quiet or the read failed, and -1 when a limit or
// a stop ended the drain. The buffer needs kLine + 1 bytes, for the terminating zero. The first
// read takes place whatever the limits say.
int CPortDrain::Next(char* line) {
    if (m_reads > 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s it is 2000
        // - 800 = 1200 ms.
        const long long ms = (now.tv_sec - m_start.tv_sec) * 1000LL + (now.tv_nsec - m_start.tv_nsec) / 1000000;
        if (m_reads >= m_max_reads || ms >= m_max_ms || link_aborted()) return -1;
    }
    const int n = ReadWithTimeout(m_fd, line, kLine, m_wait_ms);
    if (n <= 0) return 0;
    line[n] = 0;
    m_reads++;
    return n;
}

// *sawError is set but not cleared here, so the caller must start it at false. quiet silences the
// lines themselves, not the message about a drain that was cut off.
void CModemCtrl::DrainLines(int waitMs, const char* what, bool quiet, bool* sawError) {
    CPortDrain drain(mStatusFd, waitMs, kDrainMaxReads, Ms(kDrainMaxMs));
    char line[CPortDrain::kLine + 1];
    int n;
    while ((n = drain.Next(line)) > 0) {
        if (!quiet) LOG_T("%s: %s\n", what, trim_line_end(line));
        if (sawError && strstr(line, "ERROR")) *sawError = true;
    }
    if (n < 0) LOG_E("%s: the port keeps talking, drain stopped\n", what);
}

// Returns the length of the first non-empty answer line, or -1. answer must hold 257 bytes: up to
// 256 are read and a zero follows. Later lines, such as a closing "OK", are drained and not
// returned. Up to three reads may each take timeoutMs, so the call can last well beyond one
// timeout.
int CModemCtrl::ExecuteAtCmd(const char* command, char* answer, int timeoutMs, const char* logText) {
    if (mStatusFd < 0) {
        LOG_E("not opened status port\n");
        return -1;
    }
    if (!command || !answer) return -1;
    answer[0] = 0;
    if (link_aborted()) return -1;  // stopping: no new exchange of several seconds
    // Lines left from before would otherwise be taken for the echo and the answer of this command.
    DrainLines(kStaleWaitMs, "at before dummy", mQuiet);

    // Callers may pass the command with or without a line end; it is removed here so that the
    // right one can be added once. "AT+CSQ\r\n" reaches a Telit module as "AT+CSQ\r".
    std::string cmd(command);
    while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == '\n')) cmd.pop_back();
    if (!mQuiet) dr_syslog_info("AT CMD: %s\n", logText ? logText : cmd.c_str());
    // Telit modules take the command with a bare CR.
    cmd += IsTelit() ? "\r" : "\r\n";
    if (at_port_write(mStatusFd, cmd.data(), cmd.size()) != 0) {
        LOG_T("DL_SerialWrite : write error (%d) -- the port did not take %d bytes\n", errno,
              (int)cmd.size());
        CloseStatusPort();  // the device now counts as lost
        return -1;
    }

    // The module is expected to echo commands. The first line is dropped without comparing it, so
    // with the echo switched off the answer itself would be lost here.
    char echo[257];
    int n = poll_read(mStatusFd, echo, 256, timeoutMs);
    if (n <= 0) {
        LOG_T("DL_SerialRead Echo :  ret value %d\n", n);
        return -1;
    }
    n = poll_read(mStatusFd, answer, 256, timeoutMs);
    if (n <= 0) {
        LOG_T("DL_SerialRead Response :  ret value %d\n", n);
        answer[0] = 0;
        return -1;
    }
    // One blank line may stand between echo and answer, and one is skipped; a second would be
    // returned as the answer.
    if (at_is_empty_line(answer, n)) {
        n = poll_read(mStatusFd, answer, 256, timeoutMs);
        if (n <= 0) {
            LOG_T("DL_SerialRead Response retry:  ret value %d\n", n);
            answer[0] = 0;
            return -1;
        }
    }
    answer[n] = 0;
    if (!mQuiet) dr_syslog_info("resp(%d): %s\n", n, answer);
    DrainLines(kDrainWaitMs, "at after", mQuiet);
    return n;
}

// Runs a command from outside the controller. With the two line-end characters it must fit in 255,
// so at most 253 characters are accepted. answer may be null; otherwise it needs 257 bytes, as for
// ExecuteAtCmd.
int CModemCtrl::ExtCmd(const char* command, char* answer) {
    char own[257];
    if (!answer) answer = own;
    answer[0] = 0;
    if (!command || strlen(command) + 2 > 255) return -1;
    // Asked for by hand: logged even while the data link is up.
    int quiet = mQuiet;
    // Every path from here on must reach the line that restores mQuiet, or routine traffic would
    // be logged from then on.
    mQuiet = 0;
    int n = ExecuteAtCmd(command, answer, Ms(kAtTimeout));
    mQuiet = quiet;
    trim_line_end(answer);
    return n;
}

// ---- initialisation --------------------------------------------------------------------------

int CModemCtrl::Init() {
    // Fails only when the port cannot be opened. Commands without an answer leave their field
    // empty or unchanged and the setup goes on, even if none of the ten probes is answered. A
    // return of 0 can also mean that the module was restarted, with the port closed and the
    // identity not read.
    char resp[257];
    if (OpenStatusPort() < 0) return -1;
    for (int i = 0; i < 10; i++)
        if (AtCmd("AT", resp, Ms(kAtTimeout)) > 0) break;

    const bool log3g = getenv("LOG_3G") != nullptr;
    if (IsHuawei()) {
        // Stops the module's periodic unsolicited reports.
        resp[0] = 0;
        // resp was emptied just before because it is logged whatever the outcome, and an exchange
        // on a closed port returns without touching the buffer.
        AtCmd("AT^CURC=0", resp, Ms(kAtTimeout));
        LOG_T("cmgl resp = %s\n", resp);
    }
    if (IsHE910()) {
        bool restart = false;
        AtCmd("AT+CMEE=2", resp, Ms(kAtLongTimeout));
        int portcfg = 0;
        if (AtCmd("AT#PORTCFG?", resp, Ms(kAtTimeout)) > 0 && at_parse_portcfg(resp, &portcfg) == 0) {
            // The setting is written only when it differs, because each change costs a restart.
            // Without LOG_3G a module reporting 0 is set to 1 and restarted; once it reports 1,
            // the next Init passes straight through.
            if (log3g && portcfg != 0) {
                LOG_T("Change PORTCFG=0 using USB 3G LOG\n");
                AtCmd("AT#PORTCFG=0", resp, Ms(kAtTimeout));
                restart = true;
            } else if (!log3g && portcfg != 1) {
                LOG_T("Change PORTCFG=1 using TELIT UART 3G LOG\n");
                AtCmd("AT#PORTCFG=1", resp, Ms(kAtTimeout));
                restart = true;
            }
        }
        AtCmd("AT#GPIO=1,0,2", resp, Ms(kAtTimeout));
        AtCmd("AT#SLED=2,10,10", resp, Ms(kAtTimeout));
        if (restart) {
            // The module comes back with its new port layout; the closed port makes the link
            // manager search for it again.
            LOG_T("Need Reboot wait 5sec\n");
            // With mPauseScale at 100 the three pauses add up to 15 seconds. A stop shortens them,
            // since PauseMs checks for it between pieces of at most 100 ms.
            PauseMs(5000);
            AtCmd("AT#REBOOT", resp, Ms(kAtTimeout));
            LOG_T("Wait 5 sec\n");
            PauseMs(5000);
            CloseStatusPort();
            LOG_T("Wait 5 sec\n");
            PauseMs(5000);
            return 0;
        }
        if (log3g) {
            LOG_T("LOG_3G Activate\n");
            AtCmd("AT+GMR", resp, Ms(kAtTimeout));
            // The log object outlives a single Init, so a repeated Init neither creates a second
            // one nor sends the trace commands again.
            if (!m3GLog) {
                char model[257] = {0};
                AtCmd("AT+CGMM", model, Ms(kAtTimeout));
                LOG_T("cgmm resp = %s\n", model);
                size_t len = strlen(model);
                // Drops the last two characters as the line end: "LE910-SV1\r\n" has 11 and keeps
                // 9. A reply shorter than two characters gives an empty model.
                snprintf(mModelID, sizeof mModelID, "%.*s", (int)(len >= 2 ? len - 2 : 0), model);
                trim_line_end(model);
                LOG_T("3g log thread create\n");
                // Needs both the trace port and the card. If either is absent m3GLog stays null,
                // and a later Init tries again.
                if (bsp_access("/dev/ttyACM1", F_OK) == 0 && bsp_access("/dev/mmcblk0p1", F_OK) == 0) {
                    m3GLog = new C3GLog("/dev/ttyACM1", "/mnt/mmc0/log", "istp", mModelID, model);
                    AtCmd("AT+TRACE=0,3000000", resp, Ms(kAtTimeout));
                    AtCmd("AT#RTDE=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", resp,
                          Ms(kAtTimeout));
                    AtCmd("AT+TRACE=1,3000000", resp, Ms(kAtTimeout));
                } else {
                    LOG_E("no log dev or sd\n");
                }
            }
        }
    }
    if (IsLE910_SVNA()) {
        char model[257] = {0};
        AtCmd("AT+CGMM", model, Ms(kAtTimeout));
        LOG_T("cgmm resp = %s\n", model);
        size_t len = strlen(model);
        snprintf(mModelID, sizeof mModelID, "%.*s", (int)(len >= 2 ? len - 2 : 0), model);
        // mLe910Cid follows from the model name found anywhere in the reply. No reply leaves the
        // text empty and ends in the last branch with 0, like an unknown model.
        if (strstr(model, "LE910-NA1")) {
            mLe910Cid = 1;
            LOG_T("LE910 NA1(AT&T) Module\n");
        } else if (strstr(model, "LE910-SV1")) {
            mLe910Cid = 3;
            LOG_T("LE910 SV1(Verizon) Module\n");
        } else {
            mLe910Cid = 0;
            if (strstr(model, "LE910-JN1"))
                LOG_T("LE910 JN1 Module\n");
            else
                LOG_T("LE910 Unknown Module\n");
        }
        if (log3g) {
            LOG_T("LOG_3G Activate\n");
            char rev[257] = {0};
            AtCmd("AT+GMR", rev, Ms(kAtTimeout));
            if (!m3GLog) {
                trim_line_end(rev);
                LOG_T("modem(3g/lte) log thread create\n");
                if (bsp_access("/dev/ttyACM1", F_OK) == 0 && bsp_access("/dev/mmcblk0p1", F_OK) == 0) {
                    m3GLog = new C3GLog("/dev/ttyACM1", "/mnt/mmc0/log", "istp", mModelID, rev);
                    AtCmd("at+xsystrace=0,\"bb_sw=1;3g_sw=1;lte_l1_sw=1;digrfx=1;3g_dsp=1\","
                          "\"bb_sw=sdl:th,tr,st,pr,mo,lt,db,li,sy|fts:xllt(gprs,umts),mon(gprs,umts),"
                          "sdl(gprs,umts),llt(gprs,umts)|egdci:0x00000001|lte_stk:0x02,0x83FFFFFF|ims:1|"
                          "lte_stk:0x01,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF|"
                          "xllt:xllt_set_template(1,{basic});digrfx=0x0003;lte_l1_sw=(ALL,NORMAL,ALL,ALL)\","
                          "\"oct=4;oct_fcs=16\"",
                          resp, Ms(kAtTimeout));
                } else {
                    LOG_E("no log dev or sd\n");
                }
            }
        }
    }

    // The identity texts are emptied before each query, so after a repeated Init a silent module
    // does not show the values of an earlier one.
    mIMEI[0] = 0;
    if (IsSupportCGSN() && AtCmd("AT+CGSN", resp, Ms(kAtTimeout)) > 0)
        snprintf(mIMEI, sizeof mIMEI, "%.127s", trim_line_end(resp));
    mMEID[0] = 0;
    // The length test below also keeps out a plain "ERROR", which has five characters and so
    // cannot pass for a prefix plus a number.
    if (IsTelitCDMA() && AtCmd("AT#MEID?", resp, Ms(kAtTimeout)) > 0) {
        trim_line_end(resp);
        // The first seven characters are the answer's prefix ("#MEID: ").
        if (strlen(resp) > 7) snprintf(mMEID, sizeof mMEID, "%.127s", resp + 7);
    }
    mVersion[0] = 0;
    // The version and the fast shutdown support are worked out for Telit modules alone; for others
    // mSupportFASTSHDN keeps its value.
    if (!IsTelit()) return 0;
    if (AtCmd("AT+CGMR", resp, Ms(kAtTimeout)) > 0) snprintf(mVersion, sizeof mVersion, "%.127s", trim_line_end(resp));
    if (IsHE910()) {
        int build = 0;
        // Fast shutdown starts at build 228: "12.00.227" gives 0 and "12.00.228" gives 1. A
        // version that cannot be parsed changes neither the build nor the support flag.
        if (at_parse_he910_build(mVersion, &build) == 0) {
            mHe910Build = build;
            LOG_T("version : %d\n", build);
            mSupportFASTSHDN = build >= 228 ? 1 : 0;
            if (mSupportFASTSHDN)
                LOG_T("Support FastShutdown\n");
            else
                LOG_T("Cannot Support FastShutdown\n");
        }
    } else if (IsLE910_SVNA()) {
        mSupportFASTSHDN = 1;
    }
    return 0;
}

// ---- temperature, signal, SMS ----------------------------------------------------------------

// At most one query a second of elapsed time.
int CModemCtrl::TempCheck() { return TempCheckAt(link_clock()->Monotonic()); }

// Returns -1 both for a failed query and for one skipped within the same second; mTemperature then
// keeps the last good reading.
int CModemCtrl::TempCheckAt(time_t now) {
    if (!IsSupportTEMPMON()) return -1;
    if (mLastTempCheck == now) return -1;  // at most one query a second
    // Stored before the exchange, so a failed query uses up its second as well and is not repeated
    // at once.
    mLastTempCheck = now;
    char resp[257];
    if (AtCmd("AT#TEMPMON=1", resp, Ms(kAtTimeout)) <= 0) {
        LOG_E("error response\n");
        return -1;
    }
    int celsius = 0;
    if (at_parse_tempmeas(resp, &celsius) != 0) {
        LOG_E("error response data\n");
        return -1;
    }
    snprintf(mTemperature, sizeof mTemperature, "%d", celsius);
    return 0;
}

// Returns 0 or a negative value. *level may be set even on failure, when the answer held the level
// but was too short.
int CModemCtrl::CmdNetworkSignal(int* level) {
    if (!m3GStatusPort) {
        LOG_T("Network Device dosn't exist %d\n", -1);
        return -1;
    }
    char resp[257];
    if (IsSeiko()) {
        if (AtCmd("AT+CIND?", resp, Ms(kAtTimeout)) <= 0) return -1;
        if (at_parse_cind(resp, level) != 0) {
            int v[8];
            // Parses the answer a second time just to put the number of values found into the log.
            LOG_E("sscanf error:ret value %d :%s\n", at_parse_ints(resp, "+CIND: ", v, 8), resp);
            return -1;
        }
        return 0;
    }
    int n = AtCmd("AT+CSQ", resp, Ms(kAtTimeout));
    if (n <= 0) {
        LOG_E("ExecuteATCmd :ret value %d\n", n);
        // A read that timed out gives 0, which would look like success to the caller, so it
        // becomes -1.
        return n < 0 ? n : -1;
    }
    if (at_parse_csq(resp, level) != 0) {
        int v[2];
        LOG_E("sscanf error:ret value %d :%s\n", at_parse_ints(resp, "+CSQ:", v, 2), resp);
        return -1;
    }
    return 0;
}

// Returns the last level. A failed query closes the port but still returns a level, so the caller
// learns of the loss from the closed port and not from the result.
int CModemCtrl::CheckSignal() {
    // Unsolicited lines the module sent meanwhile.
    char buf[257];
    int n = poll_read(mStatusFd, buf, 256, Ms(100));
    if (n < 0) {
        LOG_E("3g status read error %d\n", n);
        return -1;
    }
    if (n > 0) {
        buf[n] = 0;
        LOG_T("3g status: %s\n", buf);
    }
    // Starting at 0 means that a query without any readable level sets mSignal to 0 instead of
    // keeping a stale one.
    int level = 0;
    if (CmdNetworkSignal(&level) != 0) {
        dr_syslog_info("DONGLE ERROR\n");
        CloseStatusPort();  // the device now counts as lost
    }
    if (level != mSignal) {
        mSignal = level;
        LOG_T("Network Signal Level: %d\n", mSignal);
    }
    return mSignal;
}

// Sends in two steps: the command with the length, then the PDU once the module has reacted.
// Returns 1 when taken and -1 otherwise. length goes out as given and is not checked against pdu,
// so the two must match.
int CModemCtrl::SendSMS(const char* pdu, int length) {
    if (mStatusFd < 0) {
        LOG_E("not opened status port\n");
        return -1;
    }
    if (!pdu) return -1;
    LOG_T("%d, %s\n", length, pdu);
    DrainLines(kStaleWaitMs, "sms before dummy", false);

    char cmd[64];
    int len = snprintf(cmd, sizeof cmd, "AT+CMGS=%d\r\n", length);
    const int w = at_port_write(mStatusFd, cmd, (size_t)len);
    LOG_T("at cmd %d, %s\n", w == 0 ? len : -1, cmd);
    if (w != 0) {
        LOG_E("write error (%d) -- the port did not take the command\n", errno);
        return -1;
    }
    char line[257];
    // The PDU is written only after the module has sent something back; on silence the attempt
    // ends with no PDU sent.
    int n = poll_read(mStatusFd, line, 256, Ms(1000));
    if (n <= 0) {
        LOG_E("sms read error,  ret value %d\n", n);
        return -1;
    }
    line[n] = 0;
    LOG_T("echo: %s\n", line);

    // The PDU ends with Ctrl-Z.
    std::string data(pdu);
    data += '\x1a';
    const int wd = at_port_write(mStatusFd, data.data(), data.size());
    LOG_T("data %d, %s\n", wd == 0 ? (int)data.size() : -1, pdu);
    if (wd != 0) {
        LOG_E("write error (%d) -- the port did not take the PDU\n", errno);
        return -1;
    }
    // The verdict comes as its own line, after the prompt's rest or an echo of the PDU, and a
    // network can take a while: lines are read until "+CMGS", "OK" or "ERROR". Only an explicit
    // ERROR is a refusal; silence counts as taken, so that an accepted SMS is not sent twice.
    int verdict = 0;  // 1 taken, -1 refused, 0 none seen
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long spent =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        // The time left is recomputed on every pass, so a stream of unrelated lines cannot extend
        // the wait for the verdict.
        const long long left = (long long)kSmsVerdictMs * mVerdictScale / 100 - spent;
        if (left <= 0 || link_aborted()) break;
        const int slice = left < 200 ? (int)left : 200;  // a stop must not wait out the verdict
        n = poll_read(mStatusFd, line, 256, slice);
        if (n < 0) {
            LOG_E("sms read error,  ret value %d\n", n);
            break;
        }
        if (n == 0) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long long took =
                (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000 - spent;
            // A real timeout lasts about the whole slice. With a slice of 200 ms, an empty read
            // after 3 ms means a hang-up, while one after 200 ms is mere silence. Without this
            // test a dead port would keep the loop spinning until the deadline.
            if (took < slice / 2) break;  // the port hung up: no verdict will come
            continue;
        }
        line[n] = 0;
        LOG_T("resp: %s\n", trim_line_end(line));
        if (strstr(line, "ERROR")) {
            verdict = -1;  // "+CMS ERROR: ...": the modem refused the PDU
            break;
        }
        // Compared at the start of the line, so a late echo such as "AT+CMGS=23" does not pass for
        // the "+CMGS" verdict.
        if (strncmp(line, "+CMGS", 5) == 0 || strncmp(line, "OK", 2) == 0) {
            verdict = 1;
            break;
        }
    }
    // An ERROR that turns up only among the drained lines still counts as a refusal, even after a
    // line that looked like acceptance.
    bool drained_error = false;
    DrainLines(kDrainWaitMs, "sms after", false, &drained_error);
    if (verdict < 0 || drained_error) return -1;
    if (verdict == 0) LOG_E("sms: no answer from the modem, taken as sent\n");
    return 1;
}

// ---- restart and shutdown --------------------------------------------------------------------

int CModemCtrl::Reboot() {
    // The plain AT first shows that the module is listening, so 0 means a responsive module was
    // told to restart. The answer to the restart command is not checked, as the module may be gone
    // before it replies.
    if (!IsTelit()) return -1;
    char resp[257];
    int n = AtCmd("AT", resp, Ms(kAtTimeout));
    if (n <= 0) return n < 0 ? n : -1;
    AtCmd("AT#REBOOT", resp, Ms(kAtTimeout));
    return 0;
}

int CModemCtrl::IsSupportFastShutdown() {
    LOG_T("mSupportFASTSHDN(%d)\n", mSupportFASTSHDN);
    return mSupportFASTSHDN;
}

// 0 means that the command was tried, not that the module is off. Which command is used depends on
// what Init found out about the module.
int CModemCtrl::Shutdown() {
    if (!IsTelit()) return -1;
    char resp[257];
    if (IsSupportFastShutdown())
        AtCmd("AT#FASTSHDN", resp, Ms(kFastShdnTimeout));
    else
        AtCmd("AT#SHDN", resp, Ms(kAtTimeout));
    return 0;
}

// ---- shutdown on a bare AT port ----------------------------------------------------------------

namespace {
// Returns -2 when the port's device does not exist, -1 when it cannot be opened or does not take
// the command, and 0 once the whole command is written.
int modem_shutdown(const char* tty, const char* command) {
    struct stat st;
    if (bsp_stat(tty, &st) != 0) return -2;
    // A hung module or port must not hold the worker: the open, the write and the close are bounded.
    const int fd = at_port_open(tty);
    if (fd < 0) return -1;
    // The shutdown is tried every few seconds while the network is off: a port that keeps
    // refusing gets a line now and then with its count, not one per try.
    static CLogRepeat s_not_taken, s_drain_stopped;
    // The two repeat counters are static, so they last between calls and are shared by both
    // shutdown commands and whatever ports are passed in.
    const bool whole = at_port_write(fd, command, strlen(command)) == 0;
    if (!whole) LOG_REPEAT(s_not_taken, LOG_E, "%s did not take the command within %d ms\n", tty, kAtPortWriteMs);
    if (whole) {
        LOG_REPEAT_END(s_not_taken, LOG_I, "%s takes the command again\n", tty);
        // The replies are read and dropped until 100 ms of silence or a drain limit. How the drain
        // ends affects the log but not the result, which rests on the write.
        CPortDrain drain(fd, 100, kDrainMaxReads, kDrainMaxMs);
        char buf[CPortDrain::kLine + 1];
        int n;
        while ((n = drain.Next(buf)) > 0) {
        }
        if (n < 0)
            LOG_REPEAT(s_drain_stopped, LOG_E, "%s: the port keeps talking, drain stopped\n", tty);
        else
            LOG_REPEAT_END(s_drain_stopped, LOG_I, "%s: the port is quiet again\n", tty);
    }
    at_port_close(fd);
    return whole ? 0 : -1;
}
}  // namespace

int ModemShutdownAt(const char* tty) {
    // The carriage return is part of the text because modem_shutdown writes it as it stands,
    // whereas ExecuteAtCmd adds the line end itself.
    return modem_shutdown(tty, "AT#SHDN\r");
}
// Unlike CModemCtrl::Shutdown, this does not ask whether the module supports the fast command; the
// caller has to choose.
int ModemFastShutdownAt(const char* tty) {
    return modem_shutdown(tty, "AT#FASTSHDN\r");
}

// Like the port shutdowns above, this and the monitor below need no CModemCtrl; each makes its own
// CLed for the length of the call.
int LedModuleOff() {
    CLed led;
    return led.SetHE910(0);
}

int LedModulePowerMonitor() {
    CLed led;
    return led.HE910PowerMonitor();
}
