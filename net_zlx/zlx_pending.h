// Stand-ins for what another part of the network library is building at the same time: the USB
// link manager's interface and factory. Replaced by the library's own header at merge.
#pragma once

#include "net_app.h"

// TODO(build-order): the USB link manager's interface, in its slot order.
class IUsbModem {
public:
    virtual ~IUsbModem() = default;
    virtual int Initialize() = 0;
    virtual void Destroy() = 0;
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
    virtual int SendSms(const char* pdu, int length) = 0;
    virtual const char* GetPhoneNumber() = 0;
    virtual const char* GetModemInfo() = 0;
    virtual int SetModemInfo(const char* text) = 0;
    virtual int GetStatus() = 0;
    virtual int FastRecover(int on) = 0;
    virtual int ExtCmd(const char* command, char* answer) = 0;
    virtual int IsSupportFastShutdown() = 0;
};

// TODO(build-order): the link manager's factory and release.
IUsbModem* CreateUsbModem(INetAppNotify* notify);
void FreeUsbModem(IUsbModem* modem);
