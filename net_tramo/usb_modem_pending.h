// The USB link manager as net_tramo uses it. TODO(build-order): the network library's link
// manager provides this interface; this declaration and usb_modem_pending.cpp go once it exists.
#pragma once

class INetAppNotify;

class IUsbModem {
public:
    virtual ~IUsbModem() = default;
    virtual int Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) = 0;
    virtual int SetWifiConfig(const char* ap, const char* auth, const char* password) = 0;
    virtual int SetAccount(const char* user, const char* password) = 0;
    virtual int Set3gATWS46(int mode) = 0;
    virtual int OnStart() = 0;
    virtual int OnStep() = 0;
    virtual int OnStop() = 0;
    virtual int OnCheck() = 0;
    virtual int OnCheckSignal() = 0;
    virtual bool IsConnected() = 0;
    virtual int NetworkReconnect() = 0;
    virtual int GetStatus() = 0;
    virtual int FastRecover(int on) = 0;
    virtual bool IsTestSIM() = 0;
    virtual bool IsSupportFastShutdown() = 0;
    virtual int SendSms(const char* pdu, int length) = 0;
    virtual const char* GetPhoneNumber() = 0;
};

IUsbModem* CreateUsbModem(INetAppNotify* sink);
void FreeUsbModem(IUsbModem* modem);
