// TODO(build-order): stand-in link manager until the network library's one exists: it keeps the
// settings, counts the link as up (a host's network is there), and sends no SMS.
#include "usb_modem_pending.h"

#include "dr_log.h"

namespace {
class CPendingUsbModem : public IUsbModem {
public:
    int Set3gConfig(const char*, const char*, const char*, int, int) override { return 0; }
    int SetWifiConfig(const char*, const char*, const char*) override { return 0; }
    int SetAccount(const char*, const char*) override { return 0; }
    int Set3gATWS46(int) override { return 0; }
    int OnStart() override { return 0; }
    int OnStep() override { return 0; }
    int OnStop() override { return 0; }
    int OnCheck() override { return 0; }
    int OnCheckSignal() override { return 0; }
    bool IsConnected() override { return true; }
    int NetworkReconnect() override { return 0; }
    int GetStatus() override { return 0; }
    int FastRecover(int) override { return 0; }
    bool IsTestSIM() override { return false; }
    bool IsSupportFastShutdown() override { return false; }
    int SendSms(const char*, int length) override {
        LOG_I("no modem control, SMS of %d bytes not sent\n", length);
        return 0;
    }
    const char* GetPhoneNumber() override { return ""; }
};
}  // namespace

IUsbModem* CreateUsbModem(INetAppNotify*) { return new CPendingUsbModem(); }
void FreeUsbModem(IUsbModem* modem) { delete modem; }
