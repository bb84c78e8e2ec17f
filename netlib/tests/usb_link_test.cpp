// The USB link manager's state table on a clock of its own: device search over the simulated
// USB bus (lsusb, usb_modeswitch), waits, counts, resets, recoveries and the notifications that
// go out once. Modems are scripted controllers; Ethernet and Wi-Fi use the real controllers
// with the simulated board's programs.
#include "usb_link.h"

#include <deque>
#include <filesystem>

#include "board.h"
#include "dr_log.h"
#include "eth_wifi.h"
#include "ipc_msg.h"
#include "link_fixture.h"
#include "sim_led.h"

namespace {

// Script and counters shared by a test and the controllers built for it. Queued answers are used
// first, then the *_default value. The counters live here because a reset deletes the controller,
// while a test still counts across several of them.
struct st_SCRIPT {
    std::deque<int> sim, reg, data;
    int sim_default = 0, reg_default = 0, data_default = 0;
    int init = 0, reboot = 0, data_connected = 1;
    const char* id = "01012345678";
    const char* imei = "352099001761481";
    int built = 0, deleted = 0, registers = 0, reboots = 0, signal_checks = 0, disconnects = 0;
};

// Takes one scripted answer: {-1, 0} with a default of 0 fails once and then keeps succeeding.
int next(std::deque<int>& q, int def) {
    if (q.empty()) return def;
    int v = q.front();
    q.pop_front();
    return v;
}

// A modem whose answers come from the test's script.
class CScriptedModem : public IUsbCtrl {
public:
    explicit CScriptedModem(st_SCRIPT* s) : m(s) { m->built++; }
    ~CScriptedModem() override { m->deleted++; }
    int Init() override { return m->init; }
    int SimCheck() override { return next(m->sim, m->sim_default); }
    int TempCheck() override { return 0; }
    // The comma operator counts the call, then returns the scripted answer.
    int Register() override { return ++m->registers, next(m->reg, m->reg_default); }
    int Unregister() override { return 0; }
    int DataConnect() override { return next(m->data, m->data_default); }
    int DataDisconnect() override { return ++m->disconnects, 0; }
    const char* GetID() override { return m->id; }
    const char* GetIMEI() override { return m->imei; }
    const char* GetMEID() override { return ""; }
    const char* GetTemperature() override { return "41"; }
    const char* GetVer() override { return "12.00.228"; }
    const char* GetModelID() override { return ""; }
    int CheckSignal() override { return ++m->signal_checks, 20; }
    int GetSignal() override { return 20; }
    int SendSMS(const char*, int) override { return 0; }
    // Kept per controller, unlike the script, so the device found after a loss starts out present
    // again.
    int IsLost() override { return lost; }
    int ExtCmd(const char*, char*) override { return -1; }
    int Reboot() override { return ++m->reboots, m->reboot; }
    int Shutdown() override { return 0; }
    int IsSupportFastShutdown() override { return 1; }
    int IsDataConnected() override { return m->data_connected; }
    int IsNeedEarlyShdn() override { return 0; }
    int Set3gATWS46(int) override { return 0; }
    int CmdDefinePDPcontext() override { return 0; }
    int CmdPDPauth() override { return 0; }
    int lost = 0;

private:
    st_SCRIPT* m;
};

// The real manager with just NewCtrl replaced, so table lookup, tty checks and state changes run
// the production code. Initialize is called here because CreateUsbModem, which otherwise does it,
// is bypassed.
class CTestUsbModem : public CUsbModem {
public:
    CTestUsbModem(INetAppNotify* n, st_SCRIPT* s) : CUsbModem(n), m_script(s) { Initialize(); }
    // Newest scripted controller, owned by the manager; the pointer dangles once the manager
    // deletes it.
    CScriptedModem* last = nullptr;

protected:
    IUsbCtrl* NewCtrl(const usb_dongle_t& row) override {
        if (row.kind != DONGLE_MODEM) return CUsbModem::NewCtrl(row);
        return last = new CScriptedModem(m_script);
    }

private:
    st_SCRIPT* m_script;
};

class UsbLinkTest : public LinkTest {
public:
    // A cleared trace makes PowerCycles count just the resets of the running test.
    UsbLinkTest() { sim_led_clear_trace(); }
    // A Huawei E169 in modem mode with its ttys.
    void PlugModem() {
        Usb("Bus 001 Device 002: ID 12d1:140c\n");
        root.write("/dev/ttyUSB0", "");
        root.write("/dev/ttyUSB3", "");
    }
    // OnStep calls until the manager leaves its waits and acts once more.
    void StepThroughWaits(CUsbModem& m) {
        while (m.GetWaitSeconds() > 0) m.OnStep();
        m.OnStep();
    }
    // A power cycle writes "none" and then "default-on" to the supply line; counting the second
    // write gives one per cycle.
    int PowerCycles() {
        int n = 0;
        for (const sim_led_event_t& e : sim_led_trace())
            if (e.kind == SIM_LED_SYSFS && e.name == "usb-power" && e.value == "default-on") n++;
        return n;
    }

    CNotifyLog notify;
    st_SCRIPT script;
};

// Takes one dongle from storage mode through switching, SIM check, registration and data link to
// the loss of that link. The switch file turns 12d1:1446 into 12d1:140c, whose ttys exist from the
// start.
TEST_F(UsbLinkTest, CdromDongleIsSwitchedThenUsedUpToConnected) {
    Usb("Bus 001 Device 002: ID 12d1:1446\nBus 001 Device 003: ID 0b95:7720\n");
    root.write("/sim/usb/switch", "12d1:1446 12d1:140c\n");
    root.write("/dev/ttyUSB0", "");
    root.write("/dev/ttyUSB3", "");
    CTestUsbModem m(&notify, &script);
    m.OnStart();
    EXPECT_EQ(notify.events, (std::vector<std::string>{"log 4", "log 9"}));
    notify.events.clear();

    // One step does the whole search: the first lsusb pass finds the storage id and switches it,
    // the second finds the modem, hence two lsusb calls below.
    m.OnStep();
    EXPECT_EQ(m.Get3gState(), USB_STATE_SIM_CHECK);
    EXPECT_EQ(script.built, 1);
    EXPECT_EQ(root.read("/tmp/3g_modem.cfg"),
              "DefaultVendor=0x12d1\nDefaultProduct=0x1446\n\nTargetVendor=0x12D1\n"
              "TargetProductList=\"1406,140B,140C,141B,14AC,1003\"\n"
              "MessageContent=\"55534243123456780000000000000011060000000000000000000000000000\"\n"
              "CheckSuccess=10\n");
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"lsusb ", "usb_modeswitch -I -W -c /tmp/3g_modem.cfg",
                                               "udevadm settle", "lsusb "}));
    EXPECT_EQ(notify.events, (std::vector<std::string>{"log 3", "info 12.00.228,E169/E173M,HUAWEI",
                                                       "imei 352099001761481", "shutdown 1"}));
    EXPECT_STREQ(m.GetModemInfo(), "12.00.228,E169/E173M,HUAWEI");
    notify.events.clear();

    script.reg = {2};  // searching: ask again after two waiting calls
    m.OnStep();        // SIM check
    EXPECT_EQ(m.Get3gState(), USB_STATE_REGISTER);
    // Register answers 2, which becomes the wait; the state stays, and with the queue now empty
    // the next answer is the default 0.
    m.OnStep();
    EXPECT_EQ(m.GetWaitSeconds(), 2);
    StepThroughWaits(m);
    EXPECT_EQ(m.Get3gState(), USB_STATE_DATA_CONNECT);
    EXPECT_EQ(notify.events, (std::vector<std::string>{"id 01012345678"}));
    StepThroughWaits(m);
    EXPECT_EQ(m.Get3gState(), USB_STATE_CONNECTED);
    EXPECT_EQ(notify.Count("log 8"), 1);
    EXPECT_EQ(m.IsConnected(), 1);
    EXPECT_STREQ(m.GetPhoneNumber(), "01012345678");

    // The signal is asked when more than 5 s went by since the last query, whatever the wall
    // clock does meanwhile.
    m.OnStep();
    EXPECT_EQ(script.signal_checks, 0);
    clock.Advance(6000);
    m.OnStep();
    EXPECT_EQ(script.signal_checks, 1);
    // Sets the wall clock back an hour; the manager compares Monotonic() values, so the six
    // seconds added next still count.
    clock.m_ms -= 3600000;
    clock.Advance(6000);
    m.OnStep();
    EXPECT_EQ(script.signal_checks, 2);

    // A dead data link: the next check moves to re-registration with one waiting call.
    script.data_connected = 0;
    // IsConnected is no plain query: on a dead link it disconnects, reports and changes the state
    // itself.
    EXPECT_EQ(m.IsConnected(), 0);
    EXPECT_EQ(m.Get3gState(), USB_STATE_REREGISTER);
    EXPECT_EQ(m.GetWaitSeconds(), 1);
    EXPECT_EQ(script.disconnects, 1);
    EXPECT_EQ(notify.events.back(), "log 9");
    EXPECT_EQ(m.IsConnected(), 0);  // not connected any more: nothing more happens
    EXPECT_EQ(script.disconnects, 1);
}

// Two mode-switch rows share 12d1:1f01 and differ in selector and message. Dongle 1 takes the
// earlier row at once; dongle 0 skips it with a log line and takes the next.
TEST_F(UsbLinkTest, DongleSelectorPicksTheModeSwitchRow) {
    Usb("Bus 001 Device 002: ID 12d1:1f01\n");
    for (int dongle : {1, 0}) {
        CTestUsbModem m(&notify, &script);
        m.Set3gConfig("", "", "", dongle, 0);
        CLogCapture log;
        m.OnStep();
        // The row whose selector matches is written; the other is skipped by name.
        EXPECT_NE(root.read("/tmp/3g_modem.cfg").find(dongle == 1 ? "MessageContent=\"55534243123456780000000000000011062000000100000000000000000000\""
                                                                   : "MessageContent=\"55534243123456780000000000000011060000000000000000000000000000\""),
                  std::string::npos);
        // The search stops at the row taken: only a matching row before it is skipped by name.
        EXPECT_EQ(log.Contains("skip dongle HUAWEI:3531 CDROM"), dongle == 0);
        EXPECT_FALSE(log.Contains("skip dongle HUAWEI:E352/3131 CDROM"));
        // Nothing answered the switch: three passes, then "no usb modem".
        EXPECT_EQ(m.Get3gState(), USB_STATE_SEARCH);
        EXPECT_EQ(m.GetWaitSeconds(), 30);
    }
}

// A command block is 31 bytes, so 62 hex digits, and starts with "USBC", 55534243 in hex. The
// manager copies the text into the config unchecked, so a lost digit is caught here.
TEST_F(UsbLinkTest, ModeSwitchTableRowsAreWellFormed) {
    for (const usb_modeswitch_t& r : usb_modeswitch_table) {
        EXPECT_EQ(strlen(r.message_content), 62u) << r.model;
        if (r.message_content2) {
            EXPECT_EQ(strlen(r.message_content2), 62u) << r.model;
        }
        EXPECT_EQ(std::string(r.message_content).substr(0, 8), "55534243");
    }
}

// The first pass searches at once, as no wait is set; each later one spends 30 waiting calls
// first. On pass 9 the count gives 9 % 10 == 9, which resets the bus with one second of power off;
// on pass 10 it gives 0 and nothing is reset.
TEST_F(UsbLinkTest, NoDeviceWaitsThirtyStepsResetsOnTheNinthAndReportsOnce) {
    Usb("Bus 001 Device 002: ID 0bda:8176\n");  // a Wi-Fi adapter: unused without USE_MISC_DONGLE
    CTestUsbModem m(&notify, &script);
    CLogCapture log;
    for (int pass = 1; pass <= 10; pass++) {
        long long before = clock.m_slept_ms;
        StepThroughWaits(m);
        if (pass == 1) {
            EXPECT_TRUE(log.Contains("no usb modem(1), sleep 30 sec"));
            EXPECT_EQ(m.GetWaitSeconds(), 30);
        } else {
            // Thirty waiting calls of one second each, and a second more when the bus was reset.
            EXPECT_EQ(clock.m_slept_ms - before, pass == 9 ? 31000 : 30000) << pass;
        }
        EXPECT_EQ(m.GetRetryCount(), pass);
        EXPECT_EQ(PowerCycles(), pass >= 9 ? 1 : 0) << pass;
    }
    EXPECT_EQ(notify.Count("log 2"), 1);
    EXPECT_EQ(m.GetStatus() & MODEM_ERR_NO_DONGLE, MODEM_ERR_NO_DONGLE);
    EXPECT_STREQ(m.GetPhoneNumber(), "");
    EXPECT_EQ(m.IsReady(), 0);
    EXPECT_EQ(m.ExtCmd("AT", nullptr), -1);
}

// The modem is on the bus but has no ttys. Its ids are offered to the serial driver three times,
// 20 ms apart, and then the power is cycled.
TEST_F(UsbLinkTest, MissingTtysAreRegisteredThenTheBusIsReset) {
    Usb("Bus 001 Device 002: ID 12d1:140c\n");
    root.write("/sys/bus/usb-serial/drivers/option1/new_id", "");
    CTestUsbModem m(&notify, &script);
    CLogCapture log;
    m.OnStep();
    EXPECT_TRUE(log.Contains("HUAWEI:E169/E173M devfile unexpected /dev/ttyUSB3, /dev/ttyUSB0. usb power restart"));
    EXPECT_TRUE(log.Contains("device mismatching(1), sleep 5 sec"));
    // Each try reopens the file and writes from its start, so three writes of the same ten bytes
    // leave one line.
    EXPECT_EQ(root.read("/sys/bus/usb-serial/drivers/option1/new_id"), "12d1 140c\n");
    EXPECT_EQ(m.GetWaitSeconds(), 5);
    EXPECT_EQ(PowerCycles(), 1);
    EXPECT_EQ(script.built, 0);
}

// Retry counts 0 to 10 are the eleven quick tries; at 11 the count stands still, the wait becomes
// 10 and the missing SIM is reported.
TEST_F(UsbLinkTest, SimAbsentRetriedEverySecondElevenTimesThenEveryTen) {
    PlugModem();
    script.sim_default = -1;
    CTestUsbModem m(&notify, &script);
    m.OnStep();
    ASSERT_EQ(m.Get3gState(), USB_STATE_SIM_CHECK);
    for (int i = 0; i < 11; i++) {
        StepThroughWaits(m);
        EXPECT_EQ(m.GetWaitSeconds(), 1) << i;
    }
    EXPECT_EQ(notify.Count("log 5"), 0);
    for (int i = 0; i < 3; i++) {
        StepThroughWaits(m);
        EXPECT_EQ(m.GetWaitSeconds(), 10);
    }
    EXPECT_EQ(notify.Count("log 5"), 1);
    EXPECT_EQ(m.Get3gState(), USB_STATE_SIM_CHECK);
    EXPECT_EQ(script.reboots, 0);
}

TEST_F(UsbLinkTest, TestSimParksTheLinkUntilTheDeviceIsLost) {
    PlugModem();
    script.sim = {-3};
    CTestUsbModem m(&notify, &script);
    m.OnStep();
    m.OnStep();
    EXPECT_EQ(m.IsTestSIM(), 1);
    // Ten calls use up the wait, the eleventh sets it to 10 again, and so on: after 25 calls seven
    // waiting calls remain and the SIM was not asked again.
    for (int i = 0; i < 25; i++) m.OnStep();
    EXPECT_EQ(m.Get3gState(), USB_STATE_SIM_CHECK);
    EXPECT_EQ(script.built, 1);
    // A loss is looked at after the wait has run out; that same step deletes the controller,
    // returns to search and builds the second one.
    m.last->lost = 1;
    StepThroughWaits(m);
    EXPECT_EQ(m.IsTestSIM(), 0);
    EXPECT_EQ(script.deleted, 1);
    EXPECT_EQ(script.built, 2);  // searched again at once
}

// Counts rejects up to a module reset in both modes. The raised count resets at 9 modulo 10, or at
// 2 modulo 3 in fast mode. A device found again starts from 0, so fast resets come at rejects 2, 4
// and 6, not 2, 5 and 8.
TEST_F(UsbLinkTest, RejectTable) {
    const struct {
        bool fast;
        int wait;
        std::vector<int> resets_at;  // reject numbers (1-based) that reset the module
    } rows[] = {
        // A reset builds a new controller and a found device starts the count again.
        {false, 10, {9, 18}},
        {true, 1, {2, 4, 6}},
    };
    for (const auto& r : rows) {
        if (r.fast)
            setenv("FAST_REJECT_RECOVER", "1", 1);
        else
            unsetenv("FAST_REJECT_RECOVER");
        PlugModem();
        st_SCRIPT s;
        s.reg_default = -1;
        CNotifyLog n;
        CTestUsbModem m(&n, &s);
        CLogCapture log;
        m.OnStep();
        m.OnStep();
        ASSERT_EQ(m.Get3gState(), USB_STATE_REGISTER);
        std::vector<int> resets;
        while (s.registers < 20) {
            const int reboots = s.reboots, registers = s.registers;
            StepThroughWaits(m);
            // After a reset, search and SIM check take steps that register nothing; they are
            // passed over.
            if (s.registers == registers) continue;
            if (s.reboots != reboots) resets.push_back(s.registers);
            // UsbReboot raises a shorter wait to 5 and leaves a longer one alone: fast mode shows
            // 5 after a reset, slow mode still 10.
            EXPECT_EQ(m.GetWaitSeconds(), s.reboots != reboots ? std::max(r.wait, 5) : r.wait);
        }
        EXPECT_TRUE(log.Contains("Reject 0 "));
        EXPECT_EQ(std::vector<int>(resets.begin(), resets.begin() + std::min(resets.size(), r.resets_at.size())),
                  r.resets_at)
            << r.fast;
        EXPECT_EQ(n.Count("log 7"), 1);  // second reject in a row, once
        EXPECT_EQ(m.GetStatus() & MODEM_ERR_REJECT, MODEM_ERR_REJECT);
    }
}

// Both error kinds share one retry count: four suspected SIM errors bring it to 4, four module
// errors to 8. Without fast recovery the reset comes at 99, so none happens here.
TEST_F(UsbLinkTest, SuspectedSimAndDongleErrorsWaitThreeAndReport) {
    PlugModem();
    script.reg = {-3, -3, -3, -3, -4, -4, -4, -4, 0};
    CTestUsbModem m(&notify, &script);
    CLogCapture log;
    m.OnStep();
    m.OnStep();
    for (int i = 0; i < 8; i++) {
        StepThroughWaits(m);
        EXPECT_EQ(m.GetWaitSeconds(), 3);
    }
    EXPECT_TRUE(log.Contains("may be sim error(4), sleep 3 sec"));
    EXPECT_EQ(notify.Count("log 5"), 1);  // fourth in a row
    EXPECT_TRUE(log.Contains("may be dongle error(8), sleep 3 sec"));
    EXPECT_EQ(script.reboots, 0);
    StepThroughWaits(m);
    EXPECT_EQ(m.Get3gState(), USB_STATE_DATA_CONNECT);
    // Success clears both bits, which lets a later failure be reported again.
    EXPECT_EQ(m.GetStatus() & (MODEM_ERR_SIM | MODEM_ERR_REJECT), 0);
}

// The fourth error brings the count to 4, and 4 % 5 == 4 resets in fast recovery.
TEST_F(UsbLinkTest, FastRecoveryResetsOnTheFourthModuleError) {
    PlugModem();
    script.reg_default = -4;
    CTestUsbModem m(&notify, &script);
    m.FastRecover(1);
    m.OnStep();
    m.OnStep();
    for (int i = 0; i < 4; i++) StepThroughWaits(m);
    EXPECT_EQ(script.reboots, 1);
    EXPECT_EQ(script.deleted, 1);
}

// The first data connection fails, so the manager reboots the module, drops the controller and
// passes search, SIM check and registration again before the second answer, 0.
TEST_F(UsbLinkTest, FailedDataLinkResetsAndSearchesAgain) {
    PlugModem();
    script.data = {-1, 0};
    script.reboot = 0;  // the module restarts by itself: no power cycle, five waiting calls
    script.id = "";
    CTestUsbModem m(&notify, &script);
    m.FastRecover(1);
    m.OnStep();
    m.OnStep();
    m.OnStep();
    EXPECT_EQ(notify.Count("log 6"), 1);  // registered without a phone number
    StepThroughWaits(m);
    EXPECT_EQ(notify.Count("log 10"), 1);
    EXPECT_EQ(script.reboots, 1);
    EXPECT_EQ(m.GetWaitSeconds(), 5);
    EXPECT_EQ(PowerCycles(), 0);
    // The first round uses up the five waiting calls and searches; the fourth connects and the
    // last two stay connected.
    for (int i = 0; i < 6; i++) StepThroughWaits(m);
    EXPECT_EQ(m.Get3gState(), USB_STATE_CONNECTED);
    EXPECT_EQ(script.built, 2);
    EXPECT_EQ(notify.Count("log 6"), 1);  // still once
    // Fast recovery ends with a working link.
    CLogCapture log;
    // Connecting has already cleared the flag, so this call sees no change and logs nothing.
    m.FastRecover(0);
    EXPECT_FALSE(log.Contains("Disable past recover mode"));
}

// Four rounds reach the connected state and two more stay in it. Stopping reports the data link
// down first, then the dongle inactive.
TEST_F(UsbLinkTest, StopTakesTheLinkDownAndReports) {
    PlugModem();
    CTestUsbModem m(&notify, &script);
    for (int i = 0; i < 6; i++) StepThroughWaits(m);
    ASSERT_EQ(m.Get3gState(), USB_STATE_CONNECTED);
    notify.events.clear();
    m.OnStop();
    EXPECT_EQ(notify.events, (std::vector<std::string>{"log 9", "log 4"}));
    EXPECT_EQ(m.Get3gState(), USB_STATE_SEARCH);
    EXPECT_EQ(script.deleted, 1);
    EXPECT_EQ(m.IsReady(), 0);
}

// Runs the real Ethernet controller. USE_MISC_DONGLE is read in the manager's constructor, so it
// must be set before CreateUsbModem.
TEST_F(UsbLinkTest, EthernetAdapterWithMiscDongles) {
    setenv("USE_MISC_DONGLE", "1", 1);
    Usb("Bus 001 Device 002: ID 0b95:7720\n");
    NetIf("eth0", "00:0e:c6:aa:bb:cc");
    IUsbModem* m = CreateUsbModem(&notify);
    m->OnStart();
    // Search, SIM check, registration, its one waiting second and the data connection need at
    // least five calls.
    for (int i = 0; i < 6; i++) m->OnStep();
    EXPECT_EQ(m->IsConnected(), 1);
    EXPECT_STREQ(m->GetPhoneNumber(), "00-0e-c6-aa-bb-cc");
    EXPECT_EQ(notify.Count("id 00-0e-c6-aa-bb-cc"), 1);
    // Unplugged: the periodic check notices it, the manager searches again.
    std::filesystem::remove_all(root.host("/sys/class/net/eth0"));
    Usb("");
    clock.Advance(6000);
    // More than 5 s have passed, so this step calls CheckSignal, which finds the adapter gone; the
    // next step acts on it.
    m->OnStep();
    CLogCapture log;
    m->OnStep();
    EXPECT_TRUE(log.Contains("Device lost"));
    EXPECT_EQ(m->IsReady(), 0);
    FreeUsbModem(m);
    unsetenv("USE_MISC_DONGLE");
}

}  // namespace
