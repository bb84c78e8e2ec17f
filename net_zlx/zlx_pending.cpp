// Placeholders of what other parts are building at the same time (removed at merge).
#include "zlx_pending.h"
#include "zlx_uploader.h"

namespace {
// TODO(build-order): the USB link manager. This one says the link is up and does nothing else.
class CPendingUsbModem : public IUsbModem {
public:
    int Initialize() override { return 0; }
    void Destroy() override { delete this; }
    int IsConnected() override { return 1; }
    int IsTestSIM() override { return 0; }
    int IsReady() override { return 1; }
    int Set3gConfig(const char*, const char*, const char*, int, int) override { return 0; }
    int SetWifiConfig(const char*, const char*, const char*) override { return 0; }
    int SetAccount(const char*, const char*) override { return 0; }
    int Set3gATWS46(int) override { return 0; }
    int OnStart() override { return 0; }
    int OnStep() override { return 0; }
    int OnStop() override { return 0; }
    int OnCheck() override { return 0; }
    int OnCheckSignal() override { return 0; }
    int NetworkReconnect() override { return 0; }
    int SendSms(const char*, int) override { return 0; }
    const char* GetPhoneNumber() override { return ""; }
    const char* GetModemInfo() override { return nullptr; }
    int SetModemInfo(const char*) override { return 0; }
    int GetStatus() override { return 0; }
    int FastRecover(int) override { return 0; }
    int ExtCmd(const char*, char*) override { return -1; }
    int IsSupportFastShutdown() override { return 0; }
};
}  // namespace

IUsbModem* CreateUsbModem(INetAppNotify* notify) {
    (void)notify;
    IUsbModem* m = new CPendingUsbModem();
    m->Initialize();
    return m;
}

void FreeUsbModem(IUsbModem* modem) {
    if (modem) modem->Destroy();
}

// TODO(build-order): the firmware download. Here the offer is dropped.
int CPelinorThread::DownloadFirmware(pelinor_firmware* fw) {
    (void)fw;
    return -1;
}
