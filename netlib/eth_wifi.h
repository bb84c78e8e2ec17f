// Link controllers of a USB Ethernet and a USB Wi-Fi adapter. No SIM, registration or module to
// restart: those steps answer at once so that the link manager passes straight to the data
// connection. The work is the interface, its DHCP client, and for Wi-Fi the driver module and
// the WPA supplicant, all started through the board's program runner.
#pragma once

#include <string>

#include "usb_ctrl.h"

// The MAC address text of an interface from the list of active interfaces ("ifconfig" output):
// the text after "HWaddr ", hexadecimal digits kept, ':' and '-' as '-', ended by any other
// character; "XX-XX-XX-XX-XX-XX" when there is none.
void link_mac_text(const char* ifconfig_entry, char* out, int size);

// What the two adapters answer alike: no SIM, registration, module or SMS; the interface's MAC
// address as the id, and the link lost once the interface is gone.
class CLanCtrl : public IUsbCtrl {
public:
    int SimCheck() override { return 0; }
    int TempCheck() override { return -1; }
    int Register() override { return 0; }
    int Unregister() override { return 0; }
    const char* GetID() override { return mID; }
    const char* GetIMEI() override { return nullptr; }
    const char* GetMEID() override { return nullptr; }
    const char* GetTemperature() override { return nullptr; }
    const char* GetVer() override { return nullptr; }
    const char* GetModelID() override { return nullptr; }
    int GetSignal() override { return 0; }
    int SendSMS(const char* text, int length) override;
    int IsLost() override { return mPresent ? 0 : 1; }
    int ExtCmd(const char*, char*) override { return -1; }
    int Reboot() override { return 0; }
    int Shutdown() override { return 0; }
    int IsSupportFastShutdown() override { return 0; }
    int IsDataConnected() override { return 1; }
    int IsNeedEarlyShdn() override { return 0; }
    int Set3gATWS46(int) override { return 0; }
    int CmdDefinePDPcontext() override { return 0; }
    int CmdPDPauth() override { return 0; }

protected:
    int mPresent = 0;
    char mID[256];
};

class CEthCtrl : public CLanCtrl {
public:
    explicit CEthCtrl(const char* iface);
    ~CEthCtrl() override;
    CEthCtrl(const CEthCtrl&) = delete;
    CEthCtrl& operator=(const CEthCtrl&) = delete;

    int Init() override;
    int DataConnect() override { return 0; }
    int DataDisconnect() override { return 0; }
    int CheckSignal() override;

private:
    int mNfsBoot;
    char* mIface;
};

class CWifiCtrl : public CLanCtrl {
public:
    CWifiCtrl(const char* iface, const char* module, const char* ssid, const char* auth, const char* password);
    ~CWifiCtrl() override;
    CWifiCtrl(const CWifiCtrl&) = delete;
    CWifiCtrl& operator=(const CWifiCtrl&) = delete;

    int Init() override;
    int DataConnect() override;
    int DataDisconnect() override;
    int CheckSignal() override;

    // The supplicant's configuration "/tmp/wpa.conf" from the network name, security type and
    // passphrase; "" when a value cannot be written safely (a quote or a control character).
    static std::string WpaConfig(const char* ssid, const char* auth, const char* password);

private:
    void StopDaemons();

    char* mIface;
    char* mModule;
    char* mWifiSsid;
    char* mWifiAuth;
    char* mWifiPassword;
    int mUseWpa = 0;
};
