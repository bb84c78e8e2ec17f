// Do-nothing doubles of the link and of the application's notification sink: a test derives
// from them and overrides only what it watches.
#pragma once

#include <vector>

#include "ipc_msg.h"
#include "net_app.h"
#include "usb_link.h"

// A link that is up and ready and does nothing; Destroy leaves it to its owner.
struct NullLink : IUsbModem {
    int Initialize() override { return 0; }
    int Destroy() override { return 0; }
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
    const char* GetPhoneNumber() override { return "01055501234"; }
    const char* GetModemInfo() override { return ""; }
    int SetModemInfo(const char*) override { return 0; }
    int GetStatus() override { return 0; }
    int FastRecover(int) override { return 0; }
    int ExtCmd(const char*, char*) override { return -1; }
    int IsSupportFastShutdown() override { return 0; }
};

// A link the uploader owns and releases (FreeUsbModem).
struct OwnedNullLink : NullLink {
    int Destroy() override {
        delete this;
        return 0;
    }
};

struct NullNotify : INetAppNotify {
    int OnSystemLog(int, int) override { return 0; }
    int OnUpdateConfig(const char*, const char*, const char*, int) override { return 0; }
    int OnAlarmOutControl(int, int) override { return 0; }
    int OnFWUpgrade(const char*) override { return 0; }
    int OnRemoteEvent(long long) override { return 0; }
    int OnRemoteReboot() override { return 0; }
    int OnRemoteCalibration(int) override { return 0; }
    int OnRemoteMediaFormat(int) override { return 0; }
    int OnServerNotiWav(int) override { return 0; }
    int OnCurrentID(const char*) override { return 0; }
    int OnShutdownMode(int) override { return 0; }
    int OnCurrentStatus(unsigned long long) override { return 0; }
    int OnCurrentIMEI(const char*) override { return 0; }
    int OnCurrentMEID(const char*) override { return 0; }
    int OnCurrentTemperature(const char*) override { return 0; }
    int OnModemInfo(const char*) override { return 0; }
};

// Keeps the log codes and the last status word sent to the recorder.
struct CodeSink : NullNotify {
    std::vector<int> codes;
    unsigned long long status = 0;
    int OnSystemLog(int code, int) override {
        codes.push_back(code);
        return 0;
    }
    int OnCurrentStatus(unsigned long long s) override {
        status = s;
        return 0;
    }
    // The codes without the "network active" that precedes every call.
    std::vector<int> outcomes() const {
        std::vector<int> out;
        for (int c : codes)
            if (c != IPC_LOG_NETWORK_ACTIVE) out.push_back(c);
        return out;
    }
};
