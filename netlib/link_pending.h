// TODO(build-order): declarations of the link controller interface, the modem controller and the
// shell helpers that the AT-command modem control and the shell utilities build; this header
// and link_pending.cpp stand in for them until those land, then go (the files that include this
// header include theirs instead).
#pragma once

#include <stdint.h>
#include <time.h>

class C3GLog;

// ---- shell and I/O helpers -------------------------------------------------------------------
// Cuts `text` at its first CR or LF; returns it.
char* trim_line_end(char* text);
// Waits up to timeout_ms for `fd`, then reads at most `size` bytes: the read's result, 0 on
// time-out.
int poll_read(int fd, char* buffer, int size, int timeout_ms);
// 1 when the kernel lists the interface (it has an address), 0 when not, -1 when the list
// cannot be read.
int is_iface_exist(const char* name);

// ---- link controller ---------------------------------------------------------------------------
// The device-specific half of the link: one per plugged device, driven by the link manager.
// Slot order is fixed.
class IUsbCtrl {
public:
    virtual ~IUsbCtrl() = default;
    virtual int Init() = 0;
    virtual int SimCheck() = 0;
    virtual int TempCheck() = 0;
    virtual int Register() = 0;
    virtual int Unregister() = 0;
    virtual int DataConnect() = 0;
    virtual int DataDisconnect() = 0;
    virtual const char* GetID() = 0;
    virtual const char* GetIMEI() = 0;
    virtual const char* GetMEID() = 0;
    virtual const char* GetTemperature() = 0;
    virtual const char* GetVer() = 0;
    virtual const char* GetModelID() = 0;
    virtual int CheckSignal() = 0;
    virtual int GetSignal() = 0;
    virtual int SendSMS(const char* pdu, int length) = 0;
    virtual int IsLost() = 0;
    virtual int ExtCmd(const char* command, char* answer) = 0;
    virtual int Reboot() = 0;
    virtual int Shutdown() = 0;
    virtual int IsSupportFastShutdown() = 0;
    virtual int IsDataConnected() = 0;
    virtual int IsNeedEarlyShdn() = 0;
    virtual int Set3gATWS46(int mode) = 0;
    virtual int CmdDefinePDPcontext() = 0;
    virtual int CmdPDPauth() = 0;
};

// ---- modem controller ---------------------------------------------------------------------------
class CModemCtrl : public IUsbCtrl {
public:
    CModemCtrl(const char* statusPort, const char* dataPort, const char* apn, const char* dial,
               const char* user, const char* password, const char* smsc, int auth, int vendorId,
               int productId, int enabled);
    ~CModemCtrl() override;
    CModemCtrl(const CModemCtrl&) = delete;
    CModemCtrl& operator=(const CModemCtrl&) = delete;

    int Init() override;
    int SimCheck() override;
    int TempCheck() override;
    int Register() override;
    int Unregister() override;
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
    int IsSupportFastShutdown() override { return mSupportFASTSHDN; }
    int IsDataConnected() override;
    int IsNeedEarlyShdn() override { return IsTelitCDMA(); }
    int Set3gATWS46(int mode) override;
    int CmdDefinePDPcontext() override;
    int CmdPDPauth() override;

    int OpenStatusPort();
    int ExecuteAtCmd(const char* command, char* answer, int timeoutMs);

    // Attach and data link.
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

protected:
    char* m3GDataPort;
    char* m3GStatusPort;
    char* m3GApn;
    char* m3GDial;
    char* m3GUser;
    char* m3GPass;
    char* m3GSmsc;
    int m3GAuth;
    int mSignal;
    char mGateway[128];
    char mID[128];
    char mIMEI[128];
    char mMEID[128];
    char mTemperature[128];
    char mVersion[128];
    char mModelID[128];
    time_t mLastTempCheck;
    int mRoaming;
    int mStatusFd;
    int mEnabled;
    int mQuiet;
    int mVendor;
    uint32_t mUsbId;
    int mPhoneTries;
    int mAtWs46;
    int mLe910Cid;
    C3GLog* m3GLog;
    int mSupportFASTSHDN;
    int mHe910Build;
};
