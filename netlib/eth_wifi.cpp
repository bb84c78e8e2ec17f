#include "eth_wifi.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "net_shell.h"
#include "ppp_files.h"
#include "usb_link.h"

namespace {
const char kDhcpPid[] = "/var/run/udhcpc.pid";
const char kWpaPid[] = "/var/run/wpa.pid";
const char kWpaConf[] = "/tmp/wpa.conf";

char* dup_text(const char* s) {
    return strdup(s ? s : "");
}

bool exists(const std::string& path) {
    struct stat st;
    return bsp_stat(path.c_str(), &st) == 0;
}

std::string net_dir(const char* iface) {
    return std::string("/sys/class/net/") + iface;
}

// The interface's entry in the list of active interfaces (at most 1023 bytes).
std::string ifconfig_entry(const char* iface) {
    char list[4096];
    if (exec_capture(list, sizeof list, {"/sbin/ifconfig"}) < 0) return "";
    std::string out = list;
    size_t len = strlen(iface), pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (line.compare(0, len, iface) == 0) return line.substr(0, 1023);
    }
    return "";
}

// Stops a daemon by its pid file when the file is there.
void stop_by_pidfile(const char* pidfile) {
    if (!exists(pidfile)) return;
    exec_system({"/sbin/start-stop-daemon", "-K", "-q", "-m", "-p", pidfile});
}
}  // namespace

void link_mac_text(const char* entry, char* out, int size) {
    const char* p = entry ? strstr(entry, "HWaddr ") : nullptr;
    if (!p) {
        snprintf(out, (size_t)size, "XX-XX-XX-XX-XX-XX");
        return;
    }
    std::string mac = std::string(p + 7).substr(0, 255);
    std::string text;
    for (char c : mac) {
        if (isxdigit((unsigned char)c))
            text += c;
        else if (c == ':' || c == '-')
            text += '-';
        else
            break;
    }
    snprintf(out, (size_t)size, "%s", text.c_str());
}

// ---- Ethernet ----------------------------------------------------------------------------------
CEthCtrl::CEthCtrl(const char* iface) : mNfsBoot(link_nfs_boot()), mIface(dup_text(iface)) {
    LOG_T("%s dev create\n", mIface);
    mID[0] = 0;
}

CEthCtrl::~CEthCtrl() {
    if (mNfsBoot) {
        // The root file system comes over this interface.
        LOG_T("skip unregister by nfs\n");
    } else {
        exec_system({"start-stop-daemon", "-K", "-q", "-m", "-p", kDhcpPid});
        exec_system({"ifconfig", mIface, "down"});
    }
    free(mIface);
}

int CEthCtrl::Init() {
    if (!exists(net_dir(mIface))) {
        LOG_E("%s not exist\n", net_dir(mIface).c_str());
        return -1;
    }
    mPresent = 1;
    if (mNfsBoot) {
        LOG_T("skip register by nfs\n");
    } else {
        exec_system({"/sbin/ifconfig", mIface, "up"});
        // To the background after one discover (its default rounds hold the caller about 9 s),
        // still trying: a network without a DHCP server must not hold the uploader, and a
        // server that comes up later (a router booting slowly) is still used. The destructor
        // stops it through its pid file.
        exec_system({"udhcpc", "-b", "-t", "1", "-T", "1", "-i", mIface, "-p", kDhcpPid, "-S"});
    }
    link_mac_text(ifconfig_entry(mIface).c_str(), mID, sizeof mID);
    return 0;
}

int CEthCtrl::CheckSignal() {
    if (!exists(net_dir(mIface))) {
        LOG_E("%s not exist\n", net_dir(mIface).c_str());
        mPresent = 0;
    }
    return 0;
}

int CLanCtrl::SendSMS(const char* text, int) {
    LOG_T("no support sms : %s\n", text ? text : "");
    return 0;
}

// ---- Wi-Fi -------------------------------------------------------------------------------------
CWifiCtrl::CWifiCtrl(const char* iface, const char* module, const char* ssid, const char* auth,
                     const char* password)
    : mIface(dup_text(iface)),
      mModule(dup_text(module)),
      mWifiSsid(dup_text(ssid)),
      mWifiAuth(dup_text(auth)),
      mWifiPassword(dup_text(password)) {
    LOG_T("%s dev create\n", mIface);
    mID[0] = 0;
    if (*mModule) exec_system({"/sbin/insmod", std::string("/lib/modules/") + mModule});
    mUseWpa = strstr(mWifiAuth, "WPA") ? 1 : 0;
    StopDaemons();
}

CWifiCtrl::~CWifiCtrl() {
    exec_system({"/sbin/start-stop-daemon", "-K", "-q", "-m", "-p", kDhcpPid});
    if (mUseWpa)
        exec_system({"/sbin/start-stop-daemon", "-K", "-q", "-m", "-p", kWpaPid});
    else
        exec_system({"/sbin/ifconfig", mIface, "down"});
    if (*mModule) exec_system({"/sbin/rmmod", mModule});
    for (char* s : {mIface, mModule, mWifiSsid, mWifiAuth, mWifiPassword}) free(s);
}

void CWifiCtrl::StopDaemons() {
    stop_by_pidfile(kDhcpPid);
    stop_by_pidfile(kWpaPid);
}

int CWifiCtrl::Init() {
    if (!exists(net_dir(mIface))) {
        LOG_E("%s not exist\n", net_dir(mIface).c_str());
        return -1;
    }
    mPresent = 1;
    exec_system({"/sbin/ifconfig", mIface, "up"});
    std::string entry = ifconfig_entry(mIface);
    LOG_T("mac is %s\n", entry.c_str());
    link_mac_text(entry.c_str(), mID, sizeof mID);
    return 0;
}

std::string CWifiCtrl::WpaConfig(const char* ssid, const char* auth, const char* password) {
    // Values go between the configuration's double quotes: a quote or a line end would add
    // lines of its own.
    if (!ssid || !*ssid || !link_at_text_ok(ssid) || !link_at_text_ok(password)) return "";
    std::string conf =
        "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tssid=\"" + std::string(ssid) + "\"\n";
    const bool wpa = auth && strstr(auth, "WPA");
    if (wpa) {
        const size_t n = password ? strlen(password) : 0;
        if (n < 8 || n > 63) return "";  // a WPA passphrase is 8 to 63 characters
        conf += "\tkey_mgmt=WPA-PSK\n\tpsk=\"" + std::string(password) + "\"\n";
    } else {
        conf += "\tkey_mgmt=NONE\n";
        if (password && *password) conf += "\twep_key0=\"" + std::string(password) + "\"\n";
    }
    return conf + "}\n";
}

int CWifiCtrl::DataConnect() {
    std::string conf = WpaConfig(mWifiSsid, mWifiAuth, mWifiPassword);
    bool written = false;
    if (conf.empty())
        LOG_E(
            "Wi-Fi settings refused: network name empty, a quote or a control character, or a WPA passphrase "
            "not 8 to 63 characters\n");
    else if (link_write_file(kWpaConf, conf, 0600) != 0)
        LOG_E("%s cannot be written\n", kWpaConf);
    else
        written = true;
    if (!written) {
        // The configuration of earlier settings must not join the old network: it goes, nothing
        // is started, and the link is taken as a connect without a lease.
        bsp_unlink(kWpaConf);
        DataDisconnect();
        return 0;
    }
    exec_system({"/sbin/wpa_supplicant", "-Dwext", std::string("-i") + mIface, std::string("-P") + kWpaPid,
                 std::string("-c") + kWpaConf, "-B"});
    char report[4096];
    exec_capture(
        report, sizeof report,
        {"/sbin/udhcpc", "-q", "-f", "-n", "-t", "20", "-T", "1", "-i", mIface, "-p", kDhcpPid, "-S"});
    std::string out = report;
    bool failed = false;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        LOG_T("%s\n", line.c_str());
        if (line.compare(0, 5, "No le") == 0) failed = true;
    }
    // No lease: the interface goes down, but the link counts as up; the uploader's reconnect
    // brings it up again.
    if (failed) DataDisconnect();
    return 0;
}

int CWifiCtrl::DataDisconnect() {
    exec_system({"/sbin/ifconfig", mIface, "down"});
    StopDaemons();
    return 0;
}

int CWifiCtrl::CheckSignal() {
    if (!exists(net_dir(mIface))) mPresent = 0;
    return 0;
}
