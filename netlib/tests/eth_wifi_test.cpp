// The Ethernet and Wi-Fi link controllers against the simulated board's programs: the command
// sequences, the MAC text, the "no lease" path and the supplicant configuration.
#include "eth_wifi.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "dr_log.h"
#include "link_fixture.h"
#include "sim_fault.h"

namespace {

using Lines = std::vector<std::string>;

TEST(LinkMacText, FromTheInterfaceEntry) {
    const struct {
        const char* entry;
        const char* mac;
    } rows[] = {
        {"eth0     Link encap:Ethernet  HWaddr 00:0E:C6:AA:BB:0C  ", "00-0E-C6-AA-BB-0C"},
        {"wlan0 HWaddr 00-0e-c6-aa-bb-0c\n", "00-0e-c6-aa-bb-0c"},
        {"ppp0     Link encap:Point-to-Point Protocol  ", "XX-XX-XX-XX-XX-XX"},
        {"", "XX-XX-XX-XX-XX-XX"},
        {"ra0 HWaddr 0012zz", "0012"},
    };
    for (const auto& r : rows) {
        char mac[256];
        link_mac_text(r.entry, mac, sizeof mac);
        EXPECT_STREQ(mac, r.mac) << r.entry;
    }
}

class EthWifiTest : public LinkTest {};

TEST_F(EthWifiTest, EthernetUpWithDhcpAndDownAtTheEnd) {
    NetIf("eth0", "00:0e:c6:aa:bb:cc");
    {
        CEthCtrl eth("eth0");
        ASSERT_EQ(eth.Init(), 0);
        EXPECT_STREQ(eth.GetID(), "00-0e-c6-aa-bb-cc");
        EXPECT_EQ(Calls(), (Lines{"ifconfig eth0 up", "udhcpc -b -t 1 -T 1 -i eth0 -p /var/run/udhcpc.pid -S",
                                  "ifconfig "}));
        // Nothing else to do for the manager's other steps.
        EXPECT_EQ(eth.SimCheck(), 0);
        EXPECT_EQ(eth.Register(), 0);
        EXPECT_EQ(eth.DataConnect(), 0);
        EXPECT_EQ(eth.IsDataConnected(), 1);
        EXPECT_EQ(eth.Reboot(), 0);
        EXPECT_EQ(eth.GetIMEI(), nullptr);
        EXPECT_EQ(eth.IsLost(), 0);
        // Unplugged: noticed by the periodic check.
        std::error_code ec;
        std::filesystem::remove_all(root.host("/sys/class/net/eth0"), ec);
        CLogCapture log;
        EXPECT_EQ(eth.CheckSignal(), 0);
        EXPECT_EQ(eth.IsLost(), 1);
        EXPECT_TRUE(log.Contains("/sys/class/net/eth0 not exist"));
        Calls();
    }
    EXPECT_EQ(Calls(), (Lines{"start-stop-daemon -K -q -m -p /var/run/udhcpc.pid", "ifconfig eth0 down"}));
}

// Without a DHCP server the client goes on trying in the background: Init returns after one
// discover round (not the client's default three of 3 s) and the client runs until the
// controller ends.
TEST_F(EthWifiTest, EthernetWithoutLeaseDoesNotHoldInit) {
    NetIf("eth0", "00:0e:c6:aa:bb:cc");
    root.write("/sim/dhcp.eth0", "nolease\n");
    {
        CEthCtrl eth("eth0");
        const time_t t0 = time(nullptr);
        ASSERT_EQ(eth.Init(), 0);
        // One round of 1 s in the foreground, the rest in the background; the bound on the
        // whole is one only a hang, never a busy host, exceeds.
        EXPECT_NE(std::string::npos, root.read("/sim/sbin.log").find("udhcpc -b -t 1 -T 1 -i eth0 "))
            << root.read("/sim/sbin.log");
        EXPECT_LE(time(nullptr) - t0, 30) << "held by the client's discover rounds";
        std::string pid_text;
        for (int i = 0; i < 1500 && pid_text.empty(); ++i) {
            pid_text = root.read("/var/run/udhcpc.pid");
            if (pid_text.empty()) usleep(20000);
        }
        const pid_t pid = (pid_t)atoi(pid_text.c_str());
        ASSERT_GT(pid, 1);
        EXPECT_EQ(0, kill(pid, 0)) << "the client keeps trying";
    }
    EXPECT_FALSE(root.exists("/var/run/udhcpc.pid"));
}

TEST_F(EthWifiTest, MissingInterfaceFailsInit) {
    CEthCtrl eth("eth0");
    EXPECT_EQ(eth.Init(), -1);
    CWifiCtrl wifi("wlan0", "8192cu.ko", "fleet", "WPA2", "secret-passphrase");
    EXPECT_EQ(wifi.Init(), -1);
}

TEST_F(EthWifiTest, NfsBootLeavesTheInterfaceAlone) {
    root.write("/proc/cmdline", "console=ttyS0 root=/dev/nfs nfsroot=10.0.0.1:/srv\n");
    NetIf("eth0", "00:0e:c6:aa:bb:cc");
    {
        CEthCtrl eth("eth0");
        ASSERT_EQ(eth.Init(), 0);
    }
    EXPECT_EQ(Calls(), (Lines{"ifconfig "}));
}

TEST_F(EthWifiTest, WifiCommandSequenceWithLease) {
    NetIf("wlan0", "00:e0:4c:81:92:01");
    const char* kPass = "Secret-Passphrase-42";
    CLogCapture log;
    {
        CWifiCtrl wifi("wlan0", "8192cu.ko", "fleet depot", "WPA2", kPass);
        EXPECT_EQ(Calls(), (Lines{"insmod /lib/modules/8192cu.ko"}));
        ASSERT_EQ(wifi.Init(), 0);
        EXPECT_STREQ(wifi.GetID(), "00-e0-4c-81-92-01");
        EXPECT_EQ(Calls(), (Lines{"ifconfig wlan0 up", "ifconfig "}));
        EXPECT_EQ(wifi.DataConnect(), 0);
        EXPECT_EQ(Calls(), (Lines{"wpa_supplicant -Dwext -iwlan0 -P/var/run/wpa.pid -c/tmp/wpa.conf -B",
                                  "udhcpc -q -f -n -t 20 -T 1 -i wlan0 -p /var/run/udhcpc.pid -S"}));
        EXPECT_EQ(root.read("/tmp/wpa.conf"),
                  "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tssid=\"fleet "
                  "depot\"\n\tkey_mgmt=WPA-PSK\n\tpsk=\"Secret-Passphrase-42\"\n}\n");
        struct stat st;
        ASSERT_EQ(stat(root.host("/tmp/wpa.conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(root.exists("/var/run/udhcpc.pid"));
    }
    // WPA: the supplicant is stopped rather than the interface taken down.
    EXPECT_EQ(Calls(), (Lines{"start-stop-daemon -K -q -m -p /var/run/udhcpc.pid",
                              "start-stop-daemon -K -q -m -p /var/run/wpa.pid", "rmmod 8192cu.ko"}));
    EXPECT_FALSE(log.Contains(kPass));
}

TEST_F(EthWifiTest, NoLeaseTakesTheInterfaceDownButCountsAsUp) {
    NetIf("ra0", "00:0c:43:55:72:00");
    root.write("/sim/dhcp.ra0", "nolease\n");
    CWifiCtrl wifi("ra0", "rt5572sta.ko", "fleet", "OPEN", "");
    ASSERT_EQ(wifi.Init(), 0);
    EXPECT_STREQ(wifi.GetID(), "00-0c-43-55-72-00");
    Calls();
    EXPECT_EQ(wifi.DataConnect(), 0);
    EXPECT_EQ(Calls(), (Lines{"wpa_supplicant -Dwext -ira0 -P/var/run/wpa.pid -c/tmp/wpa.conf -B",
                              "udhcpc -q -f -n -t 20 -T 1 -i ra0 -p /var/run/udhcpc.pid -S",
                              "ifconfig ra0 down", "start-stop-daemon -K -q -m -p /var/run/udhcpc.pid",
                              "start-stop-daemon -K -q -m -p /var/run/wpa.pid"}));
    EXPECT_EQ(root.read("/tmp/wpa.conf"),
              "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tssid=\"fleet\"\n\tkey_mgmt=NONE\n}\n");
}

// Settings the configuration refuses, or a configuration that cannot be written, never start
// the supplicant on the file of earlier settings (it would join the old network): the old file
// goes, nothing is started and the interface is down, as after a connect without a lease.
TEST_F(EthWifiTest, RefusedSettingsStartNothingOnAnOldConfiguration) {
    const struct {
        const char* name;
        const char* pass;
        bool fail_write;
    } rows[] = {{"passphrase too short", "short", false}, {"file cannot be written", "passphrase1", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        NetIf("wlan0", "00:e0:4c:81:92:01");
        root.write("/tmp/wpa.conf",
                   "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\n\tssid=\"old depot\"\n}\n");
        CWifiCtrl wifi("wlan0", "", "fleet depot", "WPA2", r.pass);
        ASSERT_EQ(wifi.Init(), 0);
        Calls();
        if (r.fail_write) {
            sim_fault_reset();
            sim_fault_fail_writes("/tmp/wpa.conf", ENOSPC, -1);
        }
        EXPECT_EQ(wifi.DataConnect(), 0);
        sim_fault_clear_path_faults();
        sim_fault_disable();
        EXPECT_EQ(Calls(), (Lines{"ifconfig wlan0 down"}));
        EXPECT_FALSE(root.exists("/tmp/wpa.conf"));
    }
}

TEST_F(EthWifiTest, LeftoverDaemonsStoppedWhenBuilt) {
    root.write("/var/run/udhcpc.pid", "123\n");
    root.write("/var/run/wpa.pid", "124\n");
    CWifiCtrl wifi("wlan0", "", "fleet", "WPA", "passphrase1");
    EXPECT_EQ(Calls(), (Lines{"start-stop-daemon -K -q -m -p /var/run/udhcpc.pid",
                              "start-stop-daemon -K -q -m -p /var/run/wpa.pid"}));
}

TEST(WpaConfig, ValuesThatWouldAddLinesAreRefused) {
    EXPECT_EQ(CWifiCtrl::WpaConfig("depot\"\n}\nnetwork={", "WPA", "passphrase1"), "");
    EXPECT_EQ(CWifiCtrl::WpaConfig("depot", "WPA", "pass\nword1"), "");
    EXPECT_EQ(CWifiCtrl::WpaConfig("depot", "WPA", "pass\"word1"), "");
    EXPECT_EQ(CWifiCtrl::WpaConfig("", "WPA", "passphrase1"), "");
    EXPECT_EQ(CWifiCtrl::WpaConfig("depot", "WPA", "short"), "");
    // Blanks, slashes and semicolons are ordinary characters inside the quotes.
    EXPECT_NE(CWifiCtrl::WpaConfig("my depot; 2/3", "WPA2", "a b;c/d'e$f"), "");
}

}  // namespace
