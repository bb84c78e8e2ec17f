// The device-specific half of the USB link manager: each step the manager decides on (search,
// check, register, connect, reset) is carried out by the controller of the device found. The
// 3G/LTE modem controller (CModemCtrl), and the USB Ethernet and Wi-Fi controllers implement it.
// Slot order is fixed.
#pragma once

class IUsbCtrl {
public:
    // Takes the link down (each controller says how).
    virtual ~IUsbCtrl() = default;
    // 0 ready, non-zero failure.
    virtual int Init() = 0;
    // 0 or more usable; -1 no SIM; -2 SIM locked; -3 test SIM; -4 test SIM reconfigured, needs a restart.
    virtual int SimCheck() = 0;
    // 0 a new temperature reading is available; -1 none.
    virtual int TempCheck() = 0;
    // 0 registered; positive: seconds to wait before asking again; -1 rejected; -3 SIM problem
    // suspected; -4 module problem; -5 not searching.
    virtual int Register() = 0;
    virtual int Unregister() = 0;
    // 0 data link up; -1 failure.
    virtual int DataConnect() = 0;
    virtual int DataDisconnect() = 0;
    // Phone number (modem) or MAC address (Ethernet, Wi-Fi).
    virtual const char* GetID() = 0;
    virtual const char* GetIMEI() = 0;
    virtual const char* GetMEID() = 0;
    // Decimal text.
    virtual const char* GetTemperature() = 0;
    // Firmware revision.
    virtual const char* GetVer() = 0;
    virtual const char* GetModelID() = 0;
    // Signal level (modem), 0 otherwise; may detect a lost device.
    virtual int CheckSignal() = 0;
    // Last signal level.
    virtual int GetSignal() = 0;
    virtual int SendSMS(const char* pdu, int length) = 0;
    // Non-zero when the device is gone.
    virtual int IsLost() = 0;
    // Answer length, or negative.
    virtual int ExtCmd(const char* command, char* answer) = 0;
    // 0 the module restarts by itself; non-zero not possible.
    virtual int Reboot() = 0;
    // 0 shut down by command; non-zero not possible.
    virtual int Shutdown() = 0;
    virtual int IsSupportFastShutdown() = 0;
    virtual int IsDataConnected() = 0;
    virtual int IsNeedEarlyShdn() = 0;
    virtual int Set3gATWS46(int mode) = 0;
    // 0 done; -1 not applicable or failed.
    virtual int CmdDefinePDPcontext() = 0;
    virtual int CmdPDPauth() = 0;
};
