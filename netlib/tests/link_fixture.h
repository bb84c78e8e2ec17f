// A board root with the simulated board's link programs (pppd, udhcpc, route, ifconfig, lsusb,
// usb_modeswitch, ...), a clock that only moves when the link sleeps, and a recorder of the
// notifications the link sends to the recorder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link_clock.h"
#include "net_app.h"
#include "net_doubles.h"
#include "temp_root.h"
#include "test_peers.h"

inline std::string link_source_text(const std::string& rel) {
    std::ifstream in(test_source_path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CFakeClock : public ILinkClock {
public:
    time_t Now() override { return m_ms / 1000; }
    time_t Monotonic() override { return m_mono_ms / 1000; }
    void SleepMs(int ms) override {
        Advance(ms);
        m_slept_ms += ms;
    }
    // Time goes by: both clocks move. A test sets the wall clock alone by changing m_ms.
    void Advance(long long ms) {
        m_ms += ms;
        m_mono_ms += ms;
    }
    long long m_ms = 1700000000000LL;  // the wall clock
    long long m_mono_ms = 86400000LL;
    long long m_slept_ms = 0;
};

// Notifications as text: "log 3", "imei 3520...", "id 010...", ...
class CNotifyLog : public NullNotify {
public:
    int OnSystemLog(int code, int) override { return add("log " + std::to_string(code)); }
    int OnUpdateConfig(const char*, const char*, const char*, int) override { return add("config"); }
    int OnCurrentID(const char* s) override { return add(std::string("id ") + s); }
    int OnShutdownMode(int m) override { return add("shutdown " + std::to_string(m)); }
    int OnCurrentIMEI(const char* s) override { return add(std::string("imei ") + s); }
    int OnCurrentMEID(const char* s) override { return add(std::string("meid ") + s); }
    int OnCurrentTemperature(const char* s) override { return add(std::string("temp ") + s); }
    int OnModemInfo(const char* s) override { return add(std::string("info ") + s); }

    int Count(const std::string& what) const {
        int n = 0;
        for (const std::string& e : events)
            if (e == what) n++;
        return n;
    }
    std::vector<std::string> events;

private:
    int add(const std::string& e) {
        events.push_back(e);
        return 0;
    }
};

class LinkTest : public ::testing::Test {
public:
    LinkTest() {
        for (const char* name : {"pppd", "killall", "udhcpc", "wpa_supplicant", "route", "ifconfig", "lsusb",
                                 "usb_modeswitch", "udevadm", "insmod", "rmmod", "start-stop-daemon"})
            root.write(std::string("/sbin/") + name, link_source_text(std::string("sim/rootfs/sbin/") + name), 0755);
        for (const char* name : {"hsdpa", "hsdpa-connect", "hsdpa-disconnect"})
            root.write(std::string("/etc/ppp/peers/") + name,
                       link_source_text(std::string("sim/rootfs/etc/ppp/peers/") + name));
        root.write("/proc/cmdline", "console=ttyS0,115200 root=/dev/mtdblock3\n");
        root.mkdirs("/var/run");
        root.mkdirs("/sys/class/net");
        link_set_clock(&clock);
        for (const char* v : {"USE_MISC_DONGLE", "DISABLE_MISC_DONGLE", "FAST_REJECT_RECOVER", "MODEL", "VENDOR",
                              "TEMP_3G_LOG_ENABLE", "SKIP_CHECK_TEST_SIM"})
            unsetenv(v);
    }
    ~LinkTest() override { link_set_clock(nullptr); }

    // The programs the link ran, one "name args" line each, and forgets them.
    std::vector<std::string> Calls() {
        std::vector<std::string> out;
        std::istringstream in(root.read("/sim/sbin.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        root.write("/sim/sbin.log", "");
        return out;
    }
    void Usb(const std::string& devices) { root.write("/sim/usb/devices", devices); }
    void NetIf(const std::string& iface, const std::string& mac) {
        root.write("/sys/class/net/" + iface + "/address", mac + "\n");
    }

    TempRoot root;
    CFakeClock clock;
};
