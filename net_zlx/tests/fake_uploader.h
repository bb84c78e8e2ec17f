// Test doubles around the uploader: a scripted link, a notification sink that keeps the log
// codes, and an uploader that records what the application asks of it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net_doubles.h"
#include "zlx_uploader.h"

// Both doubles work by appending a short name to `calls` in each noted override and returning 0,
// so a test drives the code and then compares the list with the expected order. Plain fields such
// as `connected` and `interval` go the other way: the test sets them and the getters hand them
// back. Overrides that return without a note leave no trace in the list.
struct ScriptedLink : NullLink {
    int connected = 1;
    std::vector<std::string> calls;
    int Destroy() override { return 0; }  // the test owns it
    int IsConnected() override { return connected; }
    int OnStart() override { return note("OnStart"); }
    int OnStop() override { return note("OnStop"); }
    int NetworkReconnect() override { return note("NetworkReconnect"); }
    const char* GetPhoneNumber() override { return "0101234"; }
    const char* GetModemInfo() override { return nullptr; }
    int FastRecover(int on) override { return note(on ? "FastRecover1" : "FastRecover0"); }
    // The uploader's thread and the test's both call the link.
    int note(const char* what) {
        // One mutex serves every ScriptedLink, since it is static in the function. It guards only
        // the append, so a test should read `calls` once no other thread can still be adding to
        // it.
        static std::mutex lock;
        std::lock_guard<std::mutex> held(lock);
        calls.push_back(what);
        return 0;
    }
};

using LogSink = CodeSink;

// Records the operations the application calls, in order; `Free` only notes the call.
struct RecordingUploader : IPelinorThread {
    std::vector<std::string> calls;
    std::string url, driver, vehicle, recorder, version;
    int timing[5] = {0, 0, 0, 0, 0};
    int interval = 0;
    long engine_on = 0;
    // Takes no lock, unlike the link's `note`, so calls on one recorder must not overlap.
    int note(const char* what) {
        calls.push_back(what);
        return 0;
    }
    void Free() override { note("Free"); }
    int CallEventTrigger(int) override { return note("CallEventTrigger"); }
    int CallIntervalTrigger() override { return note("CallIntervalTrigger"); }
    // The text is copied into a std::string, so the caller's buffer may go afterwards, but the
    // pointer must not be null.
    int SetPelinorUrl(const char* u) override {
        url = u;
        return note("SetPelinorUrl");
    }
    int SetDefaultTiming(int a, int b, int c, int d, int e) override {
        const int t[5] = {a, b, c, d, e};
        for (int i = 0; i < 5; ++i) timing[i] = t[i];
        return note("SetDefaultTiming");
    }
    int SetSystemInfo(int, int, int, int, int, int, int, int, int, int, const char*, const char*) override {
        return note("SetSystemInfo");
    }
    int NetworkAbort() override { return note("NetworkAbort"); }
    // The recorder comes second and the vehicle third, which differs from the order of the fields
    // above. All four pointers must be non-null.
    int SetConfigId(const char* d, const char* r, const char* v, const char* f) override {
        driver = d;
        recorder = r;
        vehicle = v;
        version = f;
        return note("SetConfigId");
    }
    int Set3gConfig(const char*, const char*, const char*, int, int) override { return note("Set3gConfig"); }
    int SetWifiConfig(const char*, const char*, const char*) override { return note("SetWifiConfig"); }
    int Set3gAccount(const char*, const char*) override { return note("Set3gAccount"); }
    // Not noted, so position updates don't disturb a comparison of the whole `calls` list.
    int CurrentGps(int, double, double) override { return 0; }
    int SetEngineOnTime(long t) override {
        engine_on = t;
        return note("SetEngineOnTime");
    }
    int GetInterval() override { return interval; }
    int IsEventTrigger(int) override { return 0; }
    int CallErrorReport(int, int park) override {
        // `park` is folded into the recorded name: 1 gives "CallErrorReport", 0 gives
        // "CallErrorReport report only". The first argument is dropped.
        return note(park ? "CallErrorReport" : "CallErrorReport report only");
    }
    int CallIgnitionOn() override { return note("CallIgnitionOn"); }
    int CallIgnitionOff() override { return note("CallIgnitionOff"); }
    int CallEventNotify(long, long, int, int, double, double, short, short, short, short) override {
        return note("CallEventNotify");
    }
    int NetActivate(int) override { return 0; }
    int APmodeOn(int) override { return 0; }
    int QuickTerminate() override { return note("QuickTerminate"); }
    int Execute() override { return note("Execute"); }
    int SetEcallConfig(int, int) override { return note("SetEcallConfig"); }
};
