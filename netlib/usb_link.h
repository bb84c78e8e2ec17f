// The USB link manager: finds the USB network device plugged into the recorder (3G/LTE modem,
// USB Ethernet or USB Wi-Fi adapter), brings a data link up over it, watches it and recovers
// from failures by waiting, retrying and power-cycling the USB bus. A state machine advanced by
// OnStep from the uploader thread; every wait is a count of further one-second OnStep calls.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>

#include "usb_ctrl.h"

class INetAppNotify;

// Slot order is fixed.
class IUsbModem {
public:
    virtual ~IUsbModem() = default;
    virtual int Initialize() = 0;
    virtual int Destroy() = 0;
    virtual int IsConnected() = 0;
    virtual int IsTestSIM() = 0;
    virtual int IsReady() = 0;
    virtual int Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) = 0;
    virtual int SetWifiConfig(const char* ssid, const char* auth, const char* password) = 0;
    virtual int SetAccount(const char* user, const char* password) = 0;
    virtual int Set3gATWS46(int mode) = 0;
    virtual int OnStart() = 0;
    virtual int OnStep() = 0;
    virtual int OnStop() = 0;
    virtual int OnCheck() = 0;
    virtual int OnCheckSignal() = 0;
    virtual int NetworkReconnect() = 0;
    // 0 once the modem took the SMS; -1 when it refused it or no modem is there.
    virtual int SendSms(const char* pdu, int length) = 0;
    virtual const char* GetPhoneNumber() = 0;
    virtual const char* GetModemInfo() = 0;
    virtual int SetModemInfo(const char* text) = 0;
    virtual int GetStatus() = 0;
    virtual int FastRecover(int on) = 0;
    virtual int ExtCmd(const char* command, char* answer) = 0;
    virtual int IsSupportFastShutdown() = 0;
};

IUsbModem* CreateUsbModem(INetAppNotify* notify);
void FreeUsbModem(IUsbModem* modem);

// Error bits of GetStatus (read by the uploader).
enum {
    MODEM_ERR_NO_DONGLE = 0x04,
    MODEM_ERR_SIM = 0x20,
    MODEM_ERR_NO_PHONE_NUMBER = 0x40,
    MODEM_ERR_REJECT = 0x80,
};

// Link states.
enum {
    USB_STATE_SEARCH = 1,
    USB_STATE_SIM_CHECK = 2,
    USB_STATE_REGISTER = 3,
    USB_STATE_REREGISTER = 4,
    USB_STATE_DATA_CONNECT = 5,
    USB_STATE_CONNECTED = 6,
};

// Dongle kinds of the device table.
enum { DONGLE_MODEM = 0, DONGLE_ETHERNET = 1, DONGLE_WIFI = 2 };

struct usb_dongle_t {
    const char* maker;
    const char* model;
    int kind;
    uint16_t vendor;
    uint16_t product;
    const char* a;  // modem: data port; Wi-Fi: driver module; Ethernet: interface
    const char* b;  // modem: status port; Wi-Fi and Ethernet: interface
    int enabled;
};

struct usb_modeswitch_t {
    const char* maker;
    const char* model;
    uint16_t vendor;
    uint16_t product;
    const char* target_vendor;
    const char* target_product;
    const char* target_product_list;
    const char* message_content;   // 62 hex digits
    const char* message_content2;
    const char* check_success;
    const char* no_driver_loading;
    const char* need_response;
    int selector;
};

extern const usb_dongle_t usb_dongle_table[25];
extern const usb_modeswitch_t usb_modeswitch_table[10];

// The mode-switch tool's configuration for a row of the mode-switch table.
std::string usb_modeswitch_config(const usb_modeswitch_t& row);

class CUsbModem : public IUsbModem {
public:
    explicit CUsbModem(INetAppNotify* notify);
    ~CUsbModem() override;
    CUsbModem(const CUsbModem&) = delete;
    CUsbModem& operator=(const CUsbModem&) = delete;

    int Initialize() override;
    int Destroy() override;
    int IsConnected() override;
    int IsTestSIM() override { return mTestSim; }
    int IsReady() override { return mCtrl ? 1 : 0; }
    int Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) override;
    int SetWifiConfig(const char* ssid, const char* auth, const char* password) override;
    int SetAccount(const char* user, const char* password) override;
    int Set3gATWS46(int mode) override;
    int OnStart() override;
    int OnStep() override;
    int OnStop() override;
    int OnCheck() override;
    int OnCheckSignal() override;
    int NetworkReconnect() override;
    int SendSms(const char* pdu, int length) override;
    const char* GetPhoneNumber() override;
    const char* GetModemInfo() override { return mModemInfo; }
    int SetModemInfo(const char* text) override;
    int GetStatus() override { return mStatus; }
    int FastRecover(int on) override;
    int ExtCmd(const char* command, char* answer) override;
    int IsSupportFastShutdown() override;

    int Get3gState() const { return mNetwork3GStatus; }
    int GetRetryCount() const { return mRetryCount; }
    int GetWaitSeconds() const { return mWaitSeconds; }

protected:
    // Builds the controller of a table row (overridden by tests to script a device).
    virtual IUsbCtrl* NewCtrl(const usb_dongle_t& row);

    // A table row index, or -1 nothing usable, -2 device mismatch, -3 modem init failed.
    int FindUsbModem();
    int CheckDb3gUsb(int vendor, int product, int* switchNeeded);
    int SwitchTo3gModem();
    int CheckModem(int vendor, int product);
    int UsbReboot();
    bool IsPavon() const;

    char* m3GApn = nullptr;
    char* m3GDial = nullptr;
    char* m3GUser = nullptr;
    char* m3GPass = nullptr;
    char* m3GSmsc = nullptr;
    char* mWifiSsid = nullptr;
    char* mWifiAuth = nullptr;
    char* mWifiPassword = nullptr;
    int m3GAuth = 0;

private:
    void Report(int code);
    // Sets a status bit; reports `code` only when the bit was clear.
    void ReportOnce(int bit, int code);
    void DeviceFound();
    void DeleteCtrl();
    void StepSearch();
    void StepSimCheck();
    void StepRegister();
    void StepDataConnect();

    int mNetwork3GStatus = USB_STATE_SEARCH;
    int mRetryCount = 0;
    int mWaitSeconds = 0;
    time_t mLastSignalCheck = 0;
    INetAppNotify* mNotify;
    int mUseMiscDongle = 0;
    std::atomic<int> mFastRecover{0};  // set from the main thread (e-call notices)
    int mTempLog = 0;
    int mIsTelitCDMA = 0;
    IUsbCtrl* mCtrl = nullptr;
    int mStatus = 0;
    int mDongleSelect = 0;
    int mNfsBoot = 0;
    int mAtWs46 = 0;
    int mTestSim = 0;
    char* mModemInfo = nullptr;
};

// 1 when the first line of the kernel command line names an NFS root (development boot).
int link_nfs_boot();
