// The controller of 3G/LTE USB modems: AT commands over the module's status port (a serial
// tty), the module's identity, temperature and signal, SMS, restart and shutdown; attaching to
// the network and the PPP data link have a file of their own. Per-module behaviour is chosen by
// the USB id (maker and product) and the edition by the VENDOR environment variable.
#pragma once

#include <stdint.h>
#include <time.h>

#include "usb_ctrl.h"

class C3GLog;

// Answer parsing of the AT replies. Each reads the fields after `prefix` as a comma-separated
// list of decimal integers (blanks around them allowed, as scanf's "%d" takes them) and returns
// how many it read before the first field that is not a number in int range; 0 when the
// prefix does not match. Never reads past the terminating NUL.
int at_parse_ints(const char* answer, const char* prefix, int* values, int max);
// True for the empty line a module may send between the echo and the answer: at most 2 bytes,
// starting with CR or LF.
bool at_is_empty_line(const char* line, int length);
// Signal level of "+CSQ:%d, %d" (level, bit error rate); 0 or -1 (fewer than two values).
int at_parse_csq(const char* answer, int* level);
// Signal level of "+CIND: ..." (its second value); 0 or -1 (fewer than three values).
int at_parse_cind(const char* answer, int* level);
// Temperature of "#TEMPMEAS: %d,%d" (its second value); 0 or -1.
int at_parse_tempmeas(const char* answer, int* celsius);
// Second value of "#PORTCFG: %d,%d"; 0 or -1.
int at_parse_portcfg(const char* answer, int* value);
// Build number of an HE910 revision "12.00.%d"; 0 or -1 (another revision).
int at_parse_he910_build(const char* revision, int* build);

// The forced module shutdown on an AT port, outside the controller: "AT#SHDN\r"
// (ModemShutdownAt) or "AT#FASTSHDN\r" (ModemFastShutdownAt) at 115200 baud, then the answers
// drained until none comes within 100 ms (bounded as every drain). 0 when the whole command was
// written; -1 when the port could not be opened or did not take the command within its bound
// (kAtPortWriteMs); -2 when the port does not exist (the caller tries the next one). Never waits
// for carrier or for a port that is not read.
int ModemShutdownAt(const char* tty);
int ModemFastShutdownAt(const char* tty);
// The module's power line through the LED controller: switched off (CLed::SetHE910(0)), and its
// state asked once (CLed::HE910PowerMonitor). Results as those calls give them.
int LedModuleOff();
int LedModulePowerMonitor();
// Waits up to `ms` for input on fd: 0 when nothing came, else the result of one read.
int ReadWithTimeout(int fd, char* buf, int size, int ms);
// Bounds of every drain of a port: one that never pauses (a trace port taken for the status
// port, a module that keeps reporting) must not hold the worker.
constexpr int kDrainMaxReads = 64;
constexpr int kDrainMaxMs = 1000;
// One drain of what a port sends, read by read, until it stays silent for waitMs; it ends early
// after maxReads reads, maxMs in all or on the link's stop flag.
class CPortDrain {
public:
    static constexpr int kLine = 256;  // bytes of one read; `line` holds one more for the NUL
    CPortDrain(int fd, int waitMs, int maxReads, int maxMs);
    // The length of the next read (NUL-terminated in `line`); 0 when the port fell silent (or
    // failed); -1 when a bound or the stop ended the drain.
    int Next(char* line);

private:
    int m_fd;
    int m_wait_ms;
    int m_max_reads;
    int m_max_ms;
    int m_reads = 0;
    struct timespec m_start;
};

class CModemCtrl : public IUsbCtrl {
public:
    CModemCtrl(const char* statusPort, const char* dataPort, const char* apn, const char* dial, const char* user,
               const char* password, const char* smsc, int auth, int vendorId, int productId, int enabled);
    ~CModemCtrl() override;
    CModemCtrl(const CModemCtrl&) = delete;
    CModemCtrl& operator=(const CModemCtrl&) = delete;

    // Time-outs of the exchanges, in milliseconds.
    static constexpr int kAtTimeout = 1000;
    static constexpr int kAtLongTimeout = 10000;
    static constexpr int kFastShdnTimeout = 200;
    // Lines that arrive within these waits belong to the exchange before or after.
    static constexpr int kStaleWaitMs = 10;
    static constexpr int kDrainWaitMs = 100;
    static constexpr int kSmsVerdictMs = 60000;  // the network's answer to AT+CMGS

    // ---- operations of IUsbCtrl -------------------------------------------------------------
    int Init() override;
    int SimCheck() override;
    int TempCheck() override;
    int Register() override;
    int Unregister() override { return 0; }
    int DataConnect() override;
    int DataDisconnect() override;
    const char* GetID() override { return mID; }
    const char* GetIMEI() override { return mIMEI; }
    const char* GetMEID() override { return mMEID; }
    const char* GetTemperature() override { return mTemperature; }
    const char* GetVer() override { return mVersion; }
    const char* GetModelID() override { return mModelID; }
    int CheckSignal() override;
    int GetSignal() override { return mSignal; }
    int SendSMS(const char* pdu, int length) override;
    int IsLost() override { return mStatusFd < 0 ? 1 : 0; }
    int ExtCmd(const char* command, char* answer) override;
    int Reboot() override;
    int Shutdown() override;
    int IsSupportFastShutdown() override;
    int IsDataConnected() override;
    int IsNeedEarlyShdn() override { return IsTelitCDMA(); }
    int Set3gATWS46(int mode) override;
    int CmdDefinePDPcontext() override;
    int CmdPDPauth() override;

    // ---- the port and the exchange ----------------------------------------------------------
    // (Re)opens the status port with the module's line settings; the descriptor or -1.
    int OpenStatusPort();
    void CloseStatusPort();
    // One AT exchange: the answer line (the first non-empty line after the echo) into `answer`
    // (257 bytes); its length, or -1. `command` may carry its CR LF or not. `logText`, when
    // given, is what the logs show in place of the command (a command holding a password).
    int ExecuteAtCmd(const char* command, char* answer, int timeoutMs, const char* logText = nullptr);
    // Signal query of the module family; 0 or negative.
    int CmdNetworkSignal(int* level);
    // Temperature query when the last one was in another second than `now`.
    int TempCheckAt(time_t now);

    // ---- modules and editions ---------------------------------------------------------------
    int UsbVendor() const { return (int)(mUsbId >> 16); }
    int UsbProduct() const { return (int)(mUsbId & 0xffff); }
    int IsHuawei() const { return UsbVendor() == 0x12d1; }
    int IsTelit() const { return UsbVendor() == 0x1bc7; }
    int IsHE910() const { return IsTelit() && UsbProduct() == 0x0021; }
    int IsLE910_SVNA() const { return IsTelit() && UsbProduct() == 0x0036; }
    int IsTelitGSM() const { return IsTelit() && UsbProduct() == 0x0021; }
    int IsTelitCDMA() const { return IsTelit() && UsbProduct() == 0x1010; }
    int IsNCXX() const { return UsbVendor() == 0x11f6; }
    int IsSeiko() const { return UsbVendor() == 0x0619 || UsbVendor() == 0x2a9e; }
    int IsSupportCOPS() const { return IsTelitGSM() || IsHuawei() || IsNCXX(); }
    int IsSupportCPIN() const { return IsTelitGSM() || IsLE910_SVNA() || IsHuawei() || IsNCXX(); }
    int IsSupportSMS() const { return IsTelit() || IsHuawei() || IsSeiko() || IsNCXX(); }
    int IsNotSupportAPN() const { return IsTelitCDMA(); }
    int IsSupportCGSN() const { return IsTelit() || IsLE910_SVNA() || IsHuawei() || IsSeiko() || IsNCXX(); }
    int IsSupportTEMPMON() const { return IsTelit(); }
    int IsSupportPDPAUTH() const { return IsLE910_SVNA(); }
    int IsSupportDefinePDPcontext() const { return IsLE910_SVNA(); }
    int IsForTesk() const { return mVendor == 2300; }
    int IsForVelmor() const { return mVendor == 2400; }
    int IsForNorvalk() const { return IsForTesk() || IsForVelmor(); }
    int IsForRZ5() const { return mVendor == 4100; }

    // ---- network attach and data link --------------------------------------------------------
    int CheckNetworkProvider();
    int CmdNetworkRegister(int* stat);
    int CmdNetworkRegister2(int* stat);
    int CmdActivate();
    int CmdActivateDe910Verizon();
    int CheckPhoneNumber();
    int CmdCallerNumber(char* number);
    int CheckSMS();
    int PppConnect();
    int Network3gDown();

    // Test side: every time-out and pause of the controller is scaled to this many percent
    // (the waits that delimit an exchange's lines are not).
    void SetTimeScale(int percent) { mTimeScale = mPauseScale = mVerdictScale = percent > 0 ? percent : 100; }
    // Test side: the wait for an SMS's verdict alone (a minute at full scale), so that a test can
    // wait it out while the prompt's reply time-out stays long enough for a busy host.
    void SetVerdictScale(int percent) { mVerdictScale = percent > 0 ? percent : 100; }
    // Test side: the pauses alone (a module restart's), so that a test can keep the reply
    // time-outs long enough for a busy host and still not wait out the pauses.
    void SetPauseScale(int percent) { mPauseScale = percent > 0 ? percent : 100; }

protected:
    // A time-out or pause of the module's dialogue, scaled for tests.
    int Ms(int ms) const { return (int)((long long)ms * mTimeScale / 100); }
    void PauseMs(int ms) const;
    // ExecuteAtCmd of a command written without its line end.
    int AtCmd(const char* command, char* answer, int timeoutMs) { return ExecuteAtCmd(command, answer, timeoutMs); }
    // Reads lines as long as each arrives within `waitMs`, logging them under `what` unless
    // quiet.
    void DrainLines(int waitMs, const char* what, bool quiet, bool* sawError = nullptr);
    // The current default gateway (IPv4 of the route to 0.0.0.0), or "".
    void ReadGateway();
    void RestoreGateway();

    char* m3GDataPort = nullptr;
    char* m3GStatusPort = nullptr;
    char* m3GApn = nullptr;
    char* m3GDial = nullptr;
    char* m3GUser = nullptr;
    char* m3GPass = nullptr;
    char* m3GSmsc = nullptr;
    int m3GAuth = 0;
    int mSignal = -1;
    char mGateway[128];
    char mID[128];
    char mIMEI[128];
    char mMEID[128];
    char mTemperature[128];
    char mVersion[128];
    char mModelID[128];
    time_t mLastTempCheck = 0;
    int mRoaming = 0;
    int mStatusFd = -1;
    int mEnabled = 0;
    int mQuiet = 0;
    int mVendor = 0;
    uint32_t mUsbId = 0;
    int mPhoneTries = 0;
    int mAtWs46 = 0;
    int mLe910Cid = 0;
    C3GLog* m3GLog = nullptr;
    int mSupportFASTSHDN = 0;
    int mHe910Build = 0;
    int mTimeScale = 100;
    int mVerdictScale = 100;
    int mPauseScale = 100;
};
