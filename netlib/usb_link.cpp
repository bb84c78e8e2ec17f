/*
 * Brings a USB modem, Ethernet or Wi-Fi dongle from detection to a working data link, one action
 * per OnStep call. The search reads lsusb, switches dongles out of storage mode and creates the
 * controller mCtrl; SIM check, registration and data connection then run on it. Failures set
 * mWaitSeconds, which later OnStep calls use up one second at a time, and mRetryCount decides when
 * to report or reset. A reset deletes mCtrl, and the next active step without a controller goes
 * back to search. Initialize or OnStart must come before the first step.
 */
#include "usb_link.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "board.h"
#include "dmi.h"
#include "dr_log.h"
#include "at_modem.h"
#include "eth_wifi.h"
#include "ipc_msg.h"
#include "led.h"
#include "net_shell.h"
#include "link_clock.h"
#include "net_app.h"
#include "ppp_files.h"

// Mass-storage command blocks: signature "USBC", the block's tag, the rest. The tag is only
// echoed by the device; rows 4, 6 and 7 keep the tags their devices were switched with.
#define USBC(tag, rest) "55534243" tag rest
// Tags are eight hex digits. With the eight of the signature and 46 in the rest, a block has 62
// digits, which is 31 bytes.
#define TAG_T "12345678"
#define TAG_T1 "12345679"

// Devices usable as they are; the first row with matching ids wins. For a modem the two names are
// the ttys that must both exist; for Wi-Fi they are the driver module and the interface.
// CheckDb3gUsb loops to a literal 25, so a new row changes that bound as well as the array size.
const usb_dongle_t usb_dongle_table[25] = {
    {"HUAWEI", "E169/E173M", 0, 0x12d1, 0x140c, "/dev/ttyUSB0", "/dev/ttyUSB3", 1},
    {"HUAWEI", "E173s-6", 0, 0x12d1, 0x1c05, "/dev/ttyUSB0", "/dev/ttyUSB2", 1},
    {"HUAWEI", "E173s-2", 0, 0x12d1, 0x1c08, "/dev/ttyUSB0", "/dev/ttyUSB1", 1},
    {"HUAWEI", "E353/3131", 0, 0x12d1, 0x14db, "/dev/ttyUSB0", "/dev/ttyUSB3", 1},
    {"HUAWEI", "E3131/3531", 0, 0x12d1, 0x1001, "/dev/ttyUSB0", "/dev/ttyUSB2", 1},
    {"HUAWEI", "E1750", 0, 0x12d1, 0x1003, "/dev/ttyUSB0", "/dev/ttyUSB1", 1},
    {"HUAWEI", "K3772", 0, 0x12d1, 0x14cf, "/dev/ttyUSB0", "/dev/ttyUSB3", 1},
    {"LG INNOTEK", "LM629HUL", 0, 0x1d74, 0x00c9, "/dev/ttyUSB2", "/dev/ttyUSB2", 1},
    {"D-LINK", "DWM156", 0, 0x2001, 0x7d00, "/dev/ttyUSB0", "/dev/ttyUSB1", 1},
    {"NCXX", "RT-WJ02", 0, 0x11f6, 0x1022, "/dev/ttyUSB2", "/dev/ttyUSB1", 1},
    {"NCXX", "UX-102NC", 0, 0x11f6, 0x1030, "/dev/ttyUSB2", "/dev/ttyUSB1", 1},
    {"Telit", "HE910", 0, 0x1bc7, 0x0021, "/dev/ttyACM3", "/dev/ttyACM0", 1},
    {"Telit", "DE910-Dual", 0, 0x1bc7, 0x1010, "/dev/ttyUSB2", "/dev/ttyUSB3", 1},
    {"Telit", "LE910 SV1, NA1, JN1", 0, 0x1bc7, 0x0036, "/dev/ttyACM3", "/dev/ttyACM0", 1},
    {"Telit", "LE910 EUG", 0, 0x1bc7, 0x1201, "/dev/ttyUSB5", "/dev/ttyUSB4", 1},
    {"ZTE", "MF190", 0, 0x19d2, 0x0117, "/dev/ttyUSB2", "/dev/ttyUSB1", 1},
    {"SEIKO", "TC-D100", 0, 0x0619, 0x0217, "/dev/ttyACM0", "/dev/ttyUSB1", 1},
    {"SEIKO", "TC-D100 A", 0, 0x2a9e, 0x0101, "/dev/ttyACM0", "/dev/ttyUSB1", 1},
    {"Novatel", "Novatel Wireless", 0, 0x1410, 0x6000, "/dev/ttyUSB0", "/dev/ttyUSB1", 1},
    {"Realtek", "RTL8188CUS", 2, 0x0bda, 0x8176, "8192cu.ko", "wlan0", 1},
    {"Realtek", "RTL8192CU", 2, 0x0bda, 0x8178, "8192cu.ko", "wlan0", 1},
    {"Realtek", "RTL8192DU", 2, 0x0bda, 0x8194, "8192du.ko", "wlan0", 1},
    {"Ralink", "RT5572", 2, 0x148f, 0x5572, "rt5572sta.ko", "ra0", 1},
    {"ASIX", "AX88772", 1, 0x0b95, 0x7720, "eth0", "eth0", 1},
    {"ASIX", "AX88772A Fast Ethernet", 1, 0x0b95, 0x772a, "eth0", "eth0", 1},
};

// Dongles that first appear as storage, with the usb_modeswitch settings that turn them into
// modems. Two rows share 12d1:1f01 and differ in the last column, the selector: mDongleSelect 1
// takes the first, 0 the second. The lookup loops to a literal 10, which must follow the array
// size.
const usb_modeswitch_t usb_modeswitch_table[10] = {
    {"HUAWEI", "E169/E173M/E1750 CDROM", 0x12d1, 0x1446, "0x12D1", nullptr, "1406,140B,140C,141B,14AC,1003",
     USBC(TAG_T, "0000000000000011060000000000000000000000000000"), nullptr, "10", nullptr, nullptr, 0},
    {"HUAWEI", "E173s-6/E173s-2 CDROM", 0x12d1, 0x1c0b, "0x12D1", nullptr, "1C05,1C08",
     USBC(TAG_T, "0000000000000011062000000100000000000000000000"), nullptr, "10", nullptr, nullptr, 0},
    {"HUAWEI", "3531 CDROM", 0x12d1, 0x1f01, "0x12D1", nullptr, "14DB,1001",
     USBC(TAG_T, "0000000000000011062000000100000000000000000000"), nullptr, "10", "1", nullptr, 1},
    {"HUAWEI", "E352/3131 CDROM", 0x12d1, 0x1f01, "0x12D1", nullptr, "14DB,1001",
     USBC(TAG_T, "0000000000000011060000000000000000000000000000"), nullptr, "10", "1", nullptr, 0},
    {"HUAWEI", "K3772 CDROM", 0x12d1, 0x1526, "0x12D1", "0x14CF", nullptr,
     USBC("7f000000", "0002000080000a11062000000000000100000000000000"), nullptr, "10", "1", nullptr, 0},
    {"HUAWEI", "EC156 CDROM", 0x12d1, 0x1505, "0x12D1", "0x140C", nullptr,
     USBC(TAG_T, "0000000000000011062000000100000000000000000000"), nullptr, "10", "1", nullptr, 0},
    {"LG INNOTEK", "LM629HUL CDROM", 0x1d74, 0x1004, "0x1D74", "0x00C9", nullptr,
     USBC("b82e238c", "240000008000081c020000000000000000000000000000"), nullptr, "10", nullptr, nullptr, 0},
    {"D-LINK", "DWM156 CDROM", 0x2001, 0xa80b, "0x2001", "0x7D00", nullptr,
     USBC("10487485", "00000000000003f0010100000000000000000000000000"), nullptr, "10", "1", nullptr, 0},
    {"ZTE", "MF190 CDROM", 0x19d2, 0x0154, "0x19D2", nullptr, "0017,0117",
     USBC(TAG_T, "000000000000061e000000000000000000000000000000"),
     USBC(TAG_T1, "000000000000061b000000020000000000000000000000"), "10", nullptr, "1", 0},
    {"Novatel", "Novatel Wireless CDROM", 0x1410, 0x5030, "0x1410", "0x6000", nullptr,
     USBC(TAG_T, "000000000000061b000000020000000000000000000000"), nullptr, "10", nullptr, "0", 0},
};

namespace {
const char kModeSwitchCfg[] = "/tmp/3g_modem.cfg";

// Null keeps the old text, while "" replaces it with an empty one. The old text is freed before
// the copy, so value must not point into field.
void set_text(char*& field, const char* value) {
    if (!value) return;
    free(field);
    field = strdup(value);
}

bool exists(const char* path) {
    struct stat st;
    return bsp_stat(path, &st) == 0;
}

// A word for the board's power driver (module type, power, reboot).
void led_word(const char* word) {
    int fd = bsp_open("/dev/led_ctrl", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_E("/dev/led_ctrl open fail (%s)\n", word);
        return;
    }
    std::string line = std::string(word) + "\n";
    bsp_write(fd, line.data(), line.size());
    bsp_close(fd);
}
}  // namespace

// Builds the usb_modeswitch config from a row, leaving out null columns. A row with check_success
// "10" and no need_response gives "CheckSuccess=10" and no NeedResponse line; product lists and
// messages are put in quotes.
std::string usb_modeswitch_config(const usb_modeswitch_t& row) {
    char head[80];
    snprintf(head, sizeof head, "DefaultVendor=0x%04x\nDefaultProduct=0x%04x\n\n", row.vendor, row.product);
    std::string out = head;
    const struct {
        const char* name;
        const char* value;
        bool quoted;
    } cols[] = {{"TargetVendor", row.target_vendor, false},
                {"TargetProduct", row.target_product, false},
                {"TargetProductList", row.target_product_list, true},
                {"MessageContent", row.message_content, true},
                {"MessageContent2", row.message_content2, true},
                {"CheckSuccess", row.check_success, false},
                {"NoDriverLoading", row.no_driver_loading, false},
                {"NeedResponse", row.need_response, false}};
    for (const auto& c : cols) {
        if (!c.value) continue;
        out += std::string(c.name) + "=" + (c.quoted ? "\"" : "") + c.value + (c.quoted ? "\"" : "") + "\n";
    }
    return out;
}

int link_nfs_boot() {
    std::string line;
    if (link_read_file("/proc/cmdline", &line) != 0) return 0;
    // Without a line end find() gives npos, and the minimum cuts the text at 1024 characters. An
    // unreadable command line counted as no NFS boot above.
    line = line.substr(0, std::min<size_t>(line.find('\n'), 1024));
    return line.find("nfs") != std::string::npos ? 1 : 0;
}

IUsbModem* CreateUsbModem(INetAppNotify* notify) {
    CUsbModem* m = new CUsbModem(notify);
    m->Initialize();
    return m;
}

void FreeUsbModem(IUsbModem* modem) {
    if (modem) modem->Destroy();
}

CUsbModem::CUsbModem(INetAppNotify* notify) : mNotify(notify) {
    // The Wi-Fi network name and security type keep their defaults; the passphrase comes from
    // the settings only (the vendor's default settings carry its value).
    mWifiSsid = strdup("Orva RD");
    mWifiAuth = strdup("WPA");
    mWifiPassword = strdup("");
    if (getenv("TEMP_3G_LOG_ENABLE")) {
        mTempLog = 1;
        LOG_T(">>>>>>>>>>>>>>>>>>>>>>>>> 3g temp-log detect!!\n");
    }
    // The NFS result serves twice: it is the default for mUseMiscDongle below, and it makes
    // UsbReboot skip the power cycle on boards other than PAVON. USE_MISC_DONGLE wins when both
    // variables are set.
    mNfsBoot = link_nfs_boot();
    if (getenv("USE_MISC_DONGLE"))
        mUseMiscDongle = 1;
    else if (getenv("DISABLE_MISC_DONGLE"))
        mUseMiscDongle = 0;
    else
        mUseMiscDongle = mNfsBoot;
}

CUsbModem::~CUsbModem() {
    delete mCtrl;
    for (char* s : {m3GApn, m3GDial, m3GUser, m3GPass, m3GSmsc, mWifiSsid, mWifiAuth, mWifiPassword, mModemInfo})
        free(s);
}

int CUsbModem::Initialize() {
    mNetwork3GStatus = USB_STATE_SEARCH;
    mRetryCount = 0;
    mWaitSeconds = 0;
    mTestSim = 0;
    return 0;
}

// The object must come from new, as in CreateUsbModem, and must not be used after this call.
int CUsbModem::Destroy() {
    delete this;
    return 0;
}

// Null texts keep their old values, but dongle and auth are always replaced. The selector is read
// by the next search, and NewCtrl passes the account data on when it creates a modem controller.
int CUsbModem::Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) {
    set_text(m3GApn, apn);
    set_text(m3GDial, dial);
    set_text(m3GSmsc, smsc);
    mDongleSelect = dongle;
    m3GAuth = auth;
    return 0;
}

int CUsbModem::SetWifiConfig(const char* ssid, const char* auth, const char* password) {
    set_text(mWifiSsid, ssid);
    set_text(mWifiAuth, auth);
    set_text(mWifiPassword, password);
    return 0;
}

int CUsbModem::SetAccount(const char* user, const char* password) {
    set_text(m3GUser, user);
    set_text(m3GPass, password);
    return 0;
}

// Just stored here: FindUsbModem hands the mode to a modem after its Init succeeded, so a
// controller already running is not told.
int CUsbModem::Set3gATWS46(int mode) {
    mAtWs46 = mode;
    LOG_T("usb_modem ATWS46 Config : %d\n", mode);
    return 0;
}

int CUsbModem::SetModemInfo(const char* text) {
    set_text(mModemInfo, text);
    LOG_T("usb_modem info : %s\n", text ? text : "");
    return 0;
}

// While on, registration errors reset at a count of 4 instead of 99. StepDataConnect switches it
// off by itself once a link is up.
int CUsbModem::FastRecover(int on) {
    if (on == mFastRecover) return 0;
    if (!on) LOG_T("Disable past recover mode\n");
    mFastRecover = on;
    return 0;
}

int CUsbModem::ExtCmd(const char* command, char* answer) { return mCtrl ? mCtrl->ExtCmd(command, answer) : -1; }

int CUsbModem::IsSupportFastShutdown() { return mCtrl ? mCtrl->IsSupportFastShutdown() : 0; }

int CUsbModem::OnCheckSignal() { return mCtrl ? mCtrl->CheckSignal() : 0; }

int CUsbModem::OnCheck() {
    // The order of the conditions matters: without the temperature log the modem is not asked at
    // all, and a negative answer means there is no new reading to pass on.
    if (mTempLog && mCtrl && mCtrl->TempCheck() >= 0 && mNotify) mNotify->OnCurrentTemperature(mCtrl->GetTemperature());
    return 0;
}

int CUsbModem::SendSms(const char* pdu, int length) {
    // The caller keeps an SMS the modem did not take (or that had no modem) for a later try.
    if (!mCtrl) return -1;
    // The modem's answer must be positive to count as taken; 0 is a failure here, although this
    // method itself returns 0 for success.
    return mCtrl->SendSMS(pdu, length) > 0 ? 0 : -1;
}

const char* CUsbModem::GetPhoneNumber() {
    const char* id = mCtrl ? mCtrl->GetID() : nullptr;
    return id ? id : "";
}

bool CUsbModem::IsPavon() const {
    const char* model = getenv("MODEL");
    if (!model) return false;
    // The model file's line end may still be on the value.
    return strncmp(model, "PAVON", 5) == 0 && (model[5] == 0 || model[5] == '\n' || model[5] == '\r');
}

void CUsbModem::Report(int code) {
    if (mNotify) mNotify->OnSystemLog(code, 0);
}

// The bit in mStatus stays set after the report and silences repeats. StepSearch clears the
// no-dongle bit when a device is found, StepRegister the SIM and reject bits on success.
void CUsbModem::ReportOnce(int bit, int code) {
    if (mStatus & bit) return;
    mStatus |= bit;
    Report(code);
}

// The pointer must become null: that is how OnStep knows it has to search again.
void CUsbModem::DeleteCtrl() {
    delete mCtrl;
    mCtrl = nullptr;
}

// Called by FindUsbModem once the device is known to be usable. Both ttys or names are passed
// second column first, for the first modem row ttyUSB3 and then ttyUSB0. An unknown kind gives
// null, which ends the search as "nothing found".
IUsbCtrl* CUsbModem::NewCtrl(const usb_dongle_t& row) {
    switch (row.kind) {
    case DONGLE_MODEM:
        return new CModemCtrl(row.b, row.a, m3GApn, m3GDial, m3GUser, m3GPass, m3GSmsc, m3GAuth, row.vendor,
                              row.product, row.enabled);
    case DONGLE_ETHERNET: return new CEthCtrl(row.b);
    case DONGLE_WIFI: return new CWifiCtrl(row.b, row.a, mWifiSsid, mWifiAuth, mWifiPassword);
    }
    return nullptr;
}

// Looks the ids up in the mode-switch table first, then among the usable devices. The result is a
// row number in either table, and *switchNeeded tells which: 1 for the mode-switch table, 0 for
// the device table. Without a match it returns -1 and leaves *switchNeeded as it was.
int CUsbModem::CheckDb3gUsb(int vendor, int product, int* switchNeeded) {
    if (vendor == 0 || product == 0) return -1;
    for (int i = 0; i < 10; i++) {
        const usb_modeswitch_t& r = usb_modeswitch_table[i];
        if (r.vendor != vendor || r.product != product) continue;
        // A negative selector would fit any setting; otherwise it must equal mDongleSelect. The
        // loop goes on because a later row may carry the same ids.
        if (r.selector >= 0 && r.selector != mDongleSelect) {
            LOG_T("skip dongle %s:%s\n", r.maker, r.model);
            continue;
        }
        if (link_write_file(kModeSwitchCfg, usb_modeswitch_config(r), 0644) != 0) printf("%s open fail\n", kModeSwitchCfg);
        *switchNeeded = 1;
        return i;
    }
    for (int i = 0; i < 25; i++) {
        const usb_dongle_t& r = usb_dongle_table[i];
        // Ethernet and Wi-Fi adapters are passed over unless enabled, so the search goes on to the
        // next device on the bus.
        if (r.kind != DONGLE_MODEM && !mUseMiscDongle) continue;
        if (r.vendor != vendor || r.product != product) continue;
        *switchNeeded = 0;
        LOG_T("Find Device :: %d\n", i);
        return i;
    }
    return -1;
}

int CUsbModem::SwitchTo3gModem() {
    LOG_T("cmd : %s\n", "/usr/sbin/usb_modeswitch -I -W -c /tmp/3g_modem.cfg");
    // The settle call waits for udev to finish with the re-enumerated device, so the next lsusb
    // pass and the tty checks see its final state.
    if (exec_system({"/usr/sbin/usb_modeswitch", "-I", "-W", "-c", kModeSwitchCfg}) < 0 ||
        exec_system({"/sbin/udevadm", "settle"}) < 0) {
        LOG_T("error : %s\n", "SwitchTo3gModem");
        return -1;
    }
    return 1;
}

// On PAVON, compares the module's ids with the stored ones. A difference names the module type to
// the power driver, stores the new ids and returns 1, which makes FindUsbModem restart the power;
// the next search then compares with the ids stored here. Other boards always get 0.
int CUsbModem::CheckModem(int vendor, int product) {
    if (!IsPavon()) return 0;
    CDMI dmi;
    uint32_t stored = dmi.ReadModemUsbId();
    // Set before the comparison, so it is also right when the ids are already stored; DeviceFound
    // uses it to choose MEID or IMEI.
    if (vendor == 0x1bc7 && (product == 0x1010 || product == 0x0021)) mIsTelitCDMA = product == 0x1010 ? 1 : 0;
    dr_syslog_info("CheckModem mIsTelitCDMA %d", mIsTelitCDMA);
    // Vendor in the high half, product in the low: 1bc7 and 0021 give 0x1bc70021.
    if (stored == (((uint32_t)vendor << 16) | (uint32_t)product)) return 0;
    if (vendor == 0x1bc7 && product == 0x1010) led_word("de910");
    if (vendor == 0x1bc7 && product == 0x0021) led_word("he910");
    dmi.SetModemUsbId((unsigned short)vendor, (unsigned short)product, 1);
    return 1;
}

// Finds a device and puts its controller into mCtrl. Returns the row number, or -1 for nothing
// found, -2 when the ttys or the stored ids did not fit and the power was already restarted, -3
// when the modem's Init failed.
int CUsbModem::FindUsbModem() {
    int switchNeeded = 0, row = -1, vendor = 0, product = 0;
    for (int pass = 0; pass < 3; pass++) {
        char list[8192];
        if (exec_capture(list, sizeof list, {"lsusb"}) < 0) {
            LOG_T("popen error : %s\n", "FindUsbModem");
            return -1;
        }
        std::string out = list;
        row = -1;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? out.size() : nl + 1;
            int bus, dev;
            unsigned v, p;
            // "Bus 001 Device 002: ID 12d1:140c" gives v = 0x12d1 and p = 0x140c. The first line
            // of another form, empty output included, ends the scan.
            if (sscanf(line.c_str(), "Bus %d Device %d: ID %x:%x", &bus, &dev, &v, &p) != 4) break;
            vendor = (int)v;
            product = (int)p;
            row = CheckDb3gUsb(vendor, product, &switchNeeded);
            if (row >= 0) break;
        }
        // The flag stays 1 when a later pass matches nothing, so a dongle still re-enumerating
        // gets the switch and another look, up to three passes in all.
        if (!switchNeeded) break;
        LOG_T("USB ModeSwitch /tmp/3g_modem.cfg\n");
        SwitchTo3gModem();
        row = -1;  // a mode-switch row is no device: only a later pass finds one
    }
    if (row >= 0 && usb_dongle_table[row].kind == DONGLE_MODEM) {
        const usb_dongle_t& r = usb_dongle_table[row];
        bool ready = false;
        for (int t = 0; t < 3; t++) {
            // A changed module leaves the loop with ready still false, which leads to the power
            // restart below.
            if (IsPavon() && CheckModem(vendor, product)) break;
            if (exists(r.b) && exists(r.a)) {
                dr_syslog_info("%s:%s(%s,%s) USB Modem Ready", r.maker, r.model, r.b, r.a);
                ready = true;
                break;
            }
            dr_syslog_info("Register serial device %04X:%04X", vendor, product);
            const char* file = nullptr;
            // The tty names choose the driver. "USB" is tested first, so a row with ttyACM0 and
            // ttyUSB1 goes to option1.
            if (strstr(r.a, "USB") || strstr(r.b, "USB"))
                file = "/sys/bus/usb-serial/drivers/option1/new_id";
            else if (strstr(r.a, "ACM") || strstr(r.b, "ACM"))
                file = "/sys/bus/usb/drivers/cdc_acm/new_id";
            if (!file) continue;
            int fd = bsp_open(file, O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                LOG_T("can't open device %s\n", file);
                break;
            }
            char ids[16];
            // new_id takes two hex numbers without 0x; "12d1 140c\n" is ten characters and fits.
            int n = snprintf(ids, sizeof ids, "%04x %04x\n", vendor, product);
            bsp_write(fd, ids, (size_t)n);
            bsp_close(fd);
            // Gives the driver a moment to create the ttys before the next try looks for them.
            link_clock()->SleepMs(20);
        }
        if (!ready) {
            dr_syslog_info("%s:%s devfile unexpected %s, %s. usb power restart", r.maker, r.model, r.b, r.a);
            UsbReboot();
            row = -2;
        }
    }
    if (row < 0) {
        DeleteCtrl();
        return row;
    }
    // The old controller goes first: destroying one takes its link down, which must not happen
    // after the new one is up.
    DeleteCtrl();
    const usb_dongle_t& r = usb_dongle_table[row];
    IUsbCtrl* ctrl = NewCtrl(r);
    if (!ctrl) return -1;
    if (r.kind == DONGLE_MODEM) {
        if (ctrl->Init() != 0) {
            LOG_T("Init fail\n");
            // mCtrl does not hold this controller yet, so nothing else would free it.
            delete ctrl;
            return -3;
        }
        mCtrl = ctrl;
        ctrl->Set3gATWS46(mAtWs46);
        dr_syslog_info("**********USBMODEM : Vendor %s, Product %s, Version %s **********", r.maker, r.model,
                       ctrl->GetVer());
        const char* model = r.model;
        // One LE910 row covers several models, so the module's own model name is preferred when it
        // gives one.
        if (strstr(r.model, "LE910") && ctrl->GetModelID() && *ctrl->GetModelID()) model = ctrl->GetModelID();
        std::string info = std::string(ctrl->GetVer() ? ctrl->GetVer() : "") + "," + model + "," + r.maker;
        SetModemInfo(info.c_str());
    } else {
        // A failed Init leaves mCtrl null but the row number is still returned; StepSearch
        // therefore judges success by mCtrl and treats this as no device.
        if (ctrl->Init() != 0) {
            LOG_T("Init fail\n");
            delete ctrl;
        } else {
            mCtrl = ctrl;
        }
        dr_syslog_info(r.kind == DONGLE_ETHERNET ? "**********USB ETHERNET : Vendor %s, Product %s **********"
                                                 : "**********USB WIFI : Vendor %s, Product %s **********",
                       r.maker, r.model);
    }
    return row;
}

// Resets the device, gently if possible: the module's own restart first, then the power supply.
// The controller is deleted whichever way the restart went, so callers must not touch mCtrl
// afterwards. Without a controller it goes straight to the power supply.
int CUsbModem::UsbReboot() {
    int r = 0;
    if (mCtrl) {
        r = mCtrl->Reboot();
        DeleteCtrl();
        if (r == 0) {
            // The module restarts by itself.
            if (mWaitSeconds < 5) mWaitSeconds = 5;
            return 0;
        }
    }
    if (!IsPavon() && mNfsBoot) {
        dr_syslog_info("USB Power Reset Skip by nfs");
        return r;
    }
    dr_syslog_info("USB Power Reset");
    if (IsPavon()) {
        led_word("he910 reboot");
        // Waits are raised, not replaced, so a longer one chosen by the caller before this call
        // stays.
        if (mWaitSeconds < 20) mWaitSeconds = 20;
    } else {
        // The USB supply is a LED-class line: off, one second, on.
        CLed led;
        led.InitTrig("usb-power", "none");
        link_clock()->SleepMs(1000);
        led.InitTrig("usb-power", "default-on");
    }
    return r;
}

void CUsbModem::DeviceFound() {
    Report(IPC_LOG_ACTIVE_DONGLE);
    if (!mNotify) return;
    if (mModemInfo && *mModemInfo) mNotify->OnModemInfo(mModemInfo);
    // The chosen identifier may be null or empty, in which case nothing is passed on.
    const char* id = mIsTelitCDMA ? mCtrl->GetMEID() : mCtrl->GetIMEI();
    if (id && *id) {
        if (mIsTelitCDMA)
            mNotify->OnCurrentMEID(id);
        else
            mNotify->OnCurrentIMEI(id);
    }
    if (mCtrl->IsSupportFastShutdown()) mNotify->OnShutdownMode(1);
}

// Runs one search and turns its result into the next state or a wait. Each failure raises the
// retry count and a found device sets it back to 0, so the later steps start counting anew.
void CUsbModem::StepSearch() {
    int r = FindUsbModem();
    if (mCtrl) {
        DeviceFound();
        mNetwork3GStatus = USB_STATE_SIM_CHECK;
        mRetryCount = 0;
        mStatus &= ~MODEM_ERR_NO_DONGLE;
    } else if (r == -2) {
        mRetryCount++;
        // FindUsbModem has already restarted the power here, so this branch only waits for the
        // module to come back.
        mWaitSeconds = IsPavon() ? 20 : 5;
        dr_syslog_info("device mismatching(%d), sleep 5 sec", mRetryCount);
    } else if (r == -3) {
        mRetryCount++;
        mWaitSeconds = 5;
        dr_syslog_info("modem init fail(%d), sleep %d sec", mRetryCount, mWaitSeconds);
        // The failed controller is already deleted, so this goes to the power supply; called after
        // the wait is set, it can still raise the 5 seconds.
        UsbReboot();
    } else if (IsPavon() && mRetryCount == 0) {
        // One grace pass after power-on: the module may still be starting.
        mWaitSeconds = 5;
        mRetryCount = 1;
    } else {
        ReportOnce(MODEM_ERR_NO_DONGLE, IPC_LOG_NO_DONGLE);
        mRetryCount++;
        mWaitSeconds = 30;
        dr_syslog_info("no usb modem(%d), sleep %d sec", mRetryCount, mWaitSeconds);
        // PAVON resets on each failure that gets here, other boards at counts 9, 19, 29 and so on:
        // at 30 seconds a pass, roughly every five minutes.
        if (IsPavon() || mRetryCount % 10 == 9) UsbReboot();
    }
}

// Asks for the SIM until it is usable. The PDP context and its authentication are set before
// registration starts. Success leaves mRetryCount alone, so StepRegister counts on from the failed
// checks.
void CUsbModem::StepSimCheck() {
    int r = mCtrl->SimCheck();
    if (r >= 0) {
        mCtrl->CmdDefinePDPcontext();
        mCtrl->CmdPDPauth();
        mNetwork3GStatus = USB_STATE_REGISTER;
        return;
    }
    // Counts 0 to 10 give eleven tries one second apart before the missing SIM is reported, so a
    // SIM that is slow to appear raises no report.
    if (r == -1 && mRetryCount <= 10) {
        dr_syslog_info("no sim %d", mRetryCount);
        mRetryCount++;
        mWaitSeconds = 1;
        return;
    }
    switch (r) {
    case -1: break;
    case -2: dr_syslog_info("sim lock"); break;
    case -3:
        dr_syslog_info("test sim");
        // From the next active step OnStep idles on this flag and does not ask the SIM again.
        mTestSim = 1;
        break;
    case -4:
        dr_syslog_info("test sim : UsbReboot changed CGAUTO");
        // mCtrl is gone after this, so the step after the wait searches again and builds a new
        // controller.
        UsbReboot();
        break;
    default: dr_syslog_info("unknown sim error %d", r); break;
    }
    ReportOnce(MODEM_ERR_SIM, IPC_LOG_NO_SIM);
    mWaitSeconds = 10;
}

// Serves first registration and re-registration alike. Rejects, SIM errors and module errors share
// mRetryCount, so a mixed series adds up: four SIM errors and then four module errors make 8.
void CUsbModem::StepRegister() {
    int r = mCtrl->Register();
    if (r > 0) {
        // Still searching is no failure: state and retry count stay, and the same question comes
        // again after r seconds.
        mWaitSeconds = r;
        return;
    }
    if (r == 0) {
        mRetryCount = 0;
        mWaitSeconds = 1;
        const char* id = mCtrl->GetID();
        if (id && *id) {
            if (mNotify) mNotify->OnCurrentID(id);
        } else {
            ReportOnce(MODEM_ERR_NO_PHONE_NUMBER, IPC_LOG_NO_PHONE_NUMBER);
        }
        mNetwork3GStatus = USB_STATE_DATA_CONNECT;
        mStatus &= ~(MODEM_ERR_SIM | MODEM_ERR_REJECT);
        return;
    }
    if (r == -1) {
        // The count is tested before it is raised, so 1 means the second reject in a row; a single
        // one goes unreported.
        if (mRetryCount == 1) ReportOnce(MODEM_ERR_REJECT, IPC_LOG_3G_NON_ACTIVATE);
        dr_syslog_info("Reject %d ", mRetryCount);
        mRetryCount++;
        if (getenv("FAST_REJECT_RECOVER")) {
            mWaitSeconds = 1;
            // Reset at a raised count of 2. The wait is set before the call, so UsbReboot can lift
            // this 1 second to 5.
            if (mRetryCount % 3 == 2) UsbReboot();
        } else {
            mWaitSeconds = 10;
            if (mRetryCount % 10 == 9) UsbReboot();
        }
        return;
    }
    if (r == -3) {
        if (mRetryCount == 3) ReportOnce(MODEM_ERR_SIM, IPC_LOG_NO_SIM);
        mRetryCount++;
        mWaitSeconds = 3;
        dr_syslog_info("may be sim error(%d), sleep 3 sec", mRetryCount);
        // At 3 seconds a try the 99th error comes after about five minutes.
        if (mRetryCount % 100 == 99) UsbReboot();
        return;
    }
    mRetryCount++;
    mWaitSeconds = 3;
    if (r == -5) {
        if (!mFastRecover) {
            dr_syslog_info("status not register not searching(%d), sleep 3 sec", mRetryCount);
            if (mRetryCount % 100 == 99) UsbReboot();
        } else {
            dr_syslog_info("status not register not searching(%d), sleep 3 sec, fast recover mode", mRetryCount);
            if (mRetryCount % 5 == 4) UsbReboot();
        }
        return;
    }
    // PAVON uses the short reset interval here even without fast recovery; for -5 above, the mode
    // alone decides.
    if (!mFastRecover && !IsPavon()) {
        dr_syslog_info("may be dongle error(%d), sleep 3 sec", mRetryCount);
        if (mRetryCount % 100 == 99) UsbReboot();
    } else {
        dr_syslog_info("may be dongle error(%d), sleep 3 sec, fast recover mode", mRetryCount);
        if (mRetryCount % 5 == 4) UsbReboot();
    }
}

// Starts the data link. On failure the state is left as it is: UsbReboot removes the controller,
// and OnStep goes to search because of that.
void CUsbModem::StepDataConnect() {
    if (mCtrl->DataConnect() == 0) {
        Report(IPC_LOG_PPPD_ACTIVE);
        mNetwork3GStatus = USB_STATE_CONNECTED;
        mRetryCount = 0;
        // Starts the five-second count, so the first signal query does not follow at once.
        mLastSignalCheck = link_clock()->Monotonic();
        if (mFastRecover) {
            dr_syslog_info("Disable dongle fast recover mode");
            mFastRecover = 0;
        }
        return;
    }
    Report(IPC_LOG_PPPD_ERROR);
    dr_syslog_info("dongle reboot");
    UsbReboot();
}

// Called over and over by the owner; does one second of waiting or one action. The order of the
// checks matters: a lost device must clear the test SIM flag before that flag is read, and the
// state must return to search before the switch, whose other cases use mCtrl unchecked.
int CUsbModem::OnStep() {
    if (mWaitSeconds >= 1) {
        mWaitSeconds--;
        // One second per call gives control back to the caller between seconds, so a 30 second
        // wait can be broken off. A lost device is not noticed until the wait is over.
        link_clock()->SleepMs(1000);
        return 0;
    }
    if (mCtrl && mCtrl->IsLost()) {
        dr_syslog_info(" ************* Device lost *****************");
        DeleteCtrl();
        mTestSim = 0;
    }
    if (mTestSim) {
        // A test SIM keeps the link idle until the device goes.
        mWaitSeconds = 10;
        return 0;
    }
    if (mNetwork3GStatus != USB_STATE_SEARCH && !mCtrl) {
        mNetwork3GStatus = USB_STATE_SEARCH;
        dr_syslog_info("changed mNetwork3GStatus(%d) to search modem", mNetwork3GStatus);
    }
    switch (mNetwork3GStatus) {
    case USB_STATE_SEARCH: StepSearch(); break;
    case USB_STATE_SIM_CHECK: StepSimCheck(); break;
    case USB_STATE_REGISTER:
    case USB_STATE_REREGISTER: StepRegister(); break;
    case USB_STATE_DATA_CONNECT: StepDataConnect(); break;
    case USB_STATE_CONNECTED: {
        const time_t now = link_clock()->Monotonic();
        // More than five whole seconds: a query at 100 is followed by the next at 106, not 105.
        if (now > mLastSignalCheck + 5) {
            mLastSignalCheck = now;
            // The level is not used here; the call matters because it may find the device lost,
            // which IsLost reports to the next step.
            mCtrl->CheckSignal();
        }
        break;
    }
    default: LOG_T("unknown state %d\n", mNetwork3GStatus); break;
    }
    return 0;
}

// Reports dongle and data link as inactive first, so the receiver starts from a known state, and
// begins with a search on the next active step.
int CUsbModem::OnStart() {
    dr_syslog_info("MODEM(3g/lte) APN: %s , DIAL: %s", m3GApn ? m3GApn : "", m3GDial ? m3GDial : "");
    Report(IPC_LOG_INACTIVE_DONGLE);
    Report(IPC_LOG_PPPD_INACTIVE);
    mNetwork3GStatus = USB_STATE_SEARCH;
    mRetryCount = 0;
    mLastSignalCheck = link_clock()->Monotonic();
    if (IsPavon() && !exists("/dev/ttyACM0")) led_word("he910 on");
    return 0;
}

// Takes the link down in order: data link, registration, module, controller. The data link report
// goes out just when there was a controller, the dongle report in each case.
int CUsbModem::OnStop() {
    if (mCtrl) {
        CLinkStopExchanges stopping;  // the module is shut down even on an abort
        mCtrl->DataDisconnect();
        mCtrl->Unregister();
        int r = mCtrl->Shutdown();
        // A module that did not shut down by command has its power cut by the board's driver.
        if (IsPavon() && r != 0) {
            LOG_T("Force he910 power off (%d)\n", r);
            led_word("he910 off");
        }
        DeleteCtrl();
        Report(IPC_LOG_PPPD_INACTIVE);
    }
    Report(IPC_LOG_INACTIVE_DONGLE);
    mNetwork3GStatus = USB_STATE_SEARCH;
    return 0;
}

// Drops the data link but keeps the controller, so the next active step registers again without a
// search or SIM check. In any state but connected it does nothing, which makes repeated calls
// harmless.
int CUsbModem::NetworkReconnect() {
    if (mNetwork3GStatus != USB_STATE_CONNECTED) return 0;
    dr_syslog_info("force down pppoe");
    if (mCtrl) mCtrl->DataDisconnect();
    mNetwork3GStatus = USB_STATE_REREGISTER;
    mWaitSeconds = 1;
    Report(IPC_LOG_PPPD_INACTIVE);
    return 0;
}

// Asking may change the state: a connected state with a dead data link starts the reconnection and
// answers 0. Callers must share the thread or lock of OnStep, since both change the same fields.
int CUsbModem::IsConnected() {
    if (mNetwork3GStatus != USB_STATE_CONNECTED) return 0;
    if (mCtrl && mCtrl->IsDataConnected()) return 1;
    dr_syslog_info("network is not available. Network will be reconnected.");
    NetworkReconnect();
    return 0;
}
