// The application under test: a recording stand-in of the sender thread and a given clock.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "tramo_app.h"

namespace tramo_test {
struct Calls : public ITramoThread {
    int Free() override {
        // The object deletes itself, so it has to come from new, and a pointer kept elsewhere,
        // such as TestApp::calls, dangles afterwards.
        delete this;
        return 0;
    }
    int CallEventTrigger(long long) override { return ++triggers; }
    int NetworkAbort() override { return 0; }
    int Set3gConfig(const char*, const char*, const char* smsc, int, int) override {
        log.push_back(std::string("3g ") + smsc);
        return 0;
    }
    int SetWifiConfig(const char* ap, const char*, const char*) override {
        log.push_back(std::string("wifi ") + ap);
        return 0;
    }
    int Set3gAccount(const char*, const char*) override { return 0; }
    int SetAccount(const char* smtp, const char* pop3, const char* address, const char* login, const char* password,
                   int use_ssl, int use_auth, int interval) override {
        char b[512];
        // Field order is what the tests compare as one string; text past 511 characters is cut.
        snprintf(b, sizeof b, "account %s %s %s %s %s %d %d %d", smtp, pop3, address, login, password, use_ssl,
                 use_auth, interval);
        log.push_back(b);
        return 0;
    }
    int SetUser(TRAMO_USER_INFO*, int admin) override {
        log.push_back("users " + std::to_string(admin));
        return 0;
    }
    int SetTracking(const char* url, const char*, const char*, int interval) override {
        // A null url means tracking is off: with interval 60 the line reads "tracking off 60".
        log.push_back(std::string("tracking ") + (url ? url : "off") + " " + std::to_string(interval));
        return 0;
    }
    int SetSpeedUnit(int) override { return 0; }
    int CallIgnitionOn() override {
        log.push_back("ignition on");
        return 0;
    }
    int CallIgnitionOff() override {
        log.push_back("ignition off");
        return 0;
    }
    int SetBootOn(int) override {
        log.push_back("boot on");
        return 0;
    }
    int UpdateStatus(int recording, long long cards, int video) override {
        // Overwritten on each call and kept out of log, so log.back() still shows the last logged
        // call such as "ignition off".
        last_status = {recording, (int)cards, video};
        return 0;
    }
    int UpdateCurrent(st_DRV_FRAME_INFO*) override { return ++records; }
    int SetEngineOnTime(long) override { return 0; }
    int Execute() override {
        log.push_back("execute");
        return 0;
    }
    int Terminate() override { return 0; }
    std::vector<std::string> log;
    int triggers = 0;
    int records = 0;
    std::vector<int> last_status;
};

class TestApp : public CTramoApp {
public:
    time_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
    time_t elapsed_shift = 0;  // the monotonic clock is now + this: a test sets the wall clock apart
    // Null until NewSenderThread runs; the tests read it after InitInstance.
    Calls* calls = nullptr;
    TRAMO_USER_INFO* users() { return mUsers; }
    TRAMO_CONFIG& config() { return mConfig; }
    void set_speed_unit(int unit) { mSpeedUnit = unit; }
    int clip_frames() const { return mClipFrames; }

protected:
    time_t Now() override { return now; }
    // Setting now back 3600 and elapsed_shift to 3600 leaves this value unchanged, so only the
    // wall clock jumps.
    time_t Elapsed() override { return now + elapsed_shift; }
    // Returns the new object and keeps the same pointer in calls, so a test can read what was
    // recorded.
    ITramoThread* NewSenderThread() override { return calls = new Calls(); }
};

}  // namespace tramo_test
