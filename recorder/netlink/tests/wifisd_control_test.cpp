// The Wi-Fi SD card control: the movement detector, the event hold, the card's CONFIG and
// network identity, and the control thread's per-second cycle driven on a fake clock with the
// simulated card and phone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dr_log.h"
#include "board.h"
#include "global_register.h"
#include "wifisd_fixture.h"

namespace {

struct Control : ::testing::Test, WifiSdFixture {
    FakeVantileHost host;
    CVantileConrtol ctl{&host};
    SimPhone phone;
    const time_t t0 = FakeVantileHost::kStart;

    Control() {
        GetGlobalStatus()->SetSystemInit(1);
        GetGlobalRegister()->boot_status = 2;
        GetGlobalRegister()->net_service_type = 1;
    }
    // Starts the thread's work and passes the start-up delay: at return the control decides.
    void StartEnabled() {
        ctl.ThreadStart();
        host.power_on = 121;
        ctl.Cycle(host.NextSecond());
        ASSERT_EQ(1, ctl.ControlEnable());
    }
    // Runs cycles (one a second) until the access point was commanded on; the second it happened.
    time_t StandUntilOn(int limit = 40) {
        SetGps(1, 0);
        for (int i = 0; i < limit; ++i) {
            time_t now = host.NextSecond();
            ctl.Cycle(now);
            if (ctl.APMODE() == 1) return now;
        }
        return 0;
    }
    static size_t Commands(uint16_t id) {
        size_t n = 0;
        for (auto& c : sim_isdio_commands())
            if (c.size() >= 24 && (c[14] | c[15] << 8) == id) n++;
        return n;
    }
};

TEST_F(Control, MovementDetector) {
    struct Case {
        const char* what;
        int from_driving;
        std::vector<int> speeds;  // one per second, valid fix
        int result;               // after the last second
    } cases[] = {
        {"six seconds at 4 km/h make a stop", 1, {4, 4, 4, 4, 4, 4}, 0},
        {"five are not enough", 1, {4, 4, 4, 4, 4}, 1},
        {"5 km/h resets the stop count", 1, {4, 4, 4, 5, 4, 4, 4}, 1},
        {"four seconds at 10 km/h make driving", 0, {10, 10, 10, 10}, 1},
        {"three are not enough", 0, {10, 10, 10}, 0},
        {"9 km/h resets the drive count", 0, {10, 10, 9, 10, 10, 10}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVantileConrtol d(&host);
        time_t now = t0 + 100;  // the guard passed long ago
        if (!c.from_driving) {
            for (int i = 0; i < 6; ++i) d.Check_APON_Enable(0, 1, now++);
            ASSERT_EQ(0, d.Is_APON_Enable());
        }
        int r = -1;
        for (int s : c.speeds) r = d.Check_APON_Enable(s, 1, now++);
        EXPECT_EQ(c.result, r);
    }
    // Within the guard the stop is not taken, but the count goes on.
    CVantileConrtol g(&host);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(1, g.Check_APON_Enable(0, 1, i)) << i;
    EXPECT_EQ(0, g.Check_APON_Enable(0, 1, 20));
    // A lost fix counts as a stop after seven seconds.
    CVantileConrtol f(&host);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(1, f.Check_APON_Enable(0, 0, t0 + 100 + i));
    EXPECT_EQ(0, f.Check_APON_Enable(0, 0, t0 + 106));
    // Both speeds 0: never on, permanently off.
    CVantileConrtol z(&host);
    z.Initialize(0, 3, 0, 5, 0, 3, 2);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(1, z.Check_APON_Enable(0, 1, t0 + 100 + i));
    EXPECT_EQ(-1, z.APMODE());
}

TEST_F(Control, DriveAwayWhileThePhoneHoldsTheCard) {
    ctl.SetInit(1);
    ASSERT_EQ('2', ctl.Change_STATUS('2'));
    ctl.Initialize(10, 3, 4, 5, 10, 3, 1);
    EXPECT_EQ(0, ctl.Check_APON_Enable(80, 1, t0));  // mode 1: standing at any speed
    ctl.Initialize(10, 3, 4, 5, 10, 3, 2);
    for (int s : {10, 10, 10, 9, 10, 10, 10}) ctl.Check_APON_Enable(s, 1, t0);
    EXPECT_EQ(0, GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE);
    ctl.Check_APON_Enable(10, 1, t0);  // the fourth second in a row
    EXPECT_NE(0, GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE);
}

TEST_F(Control, EventHoldCountsCallsFromBothThreads) {
    GetGlobalCurData()->SetPanicBTNTrig(0x400);
    ctl.OnEvent();
    GetGlobalCurData()->SetPanicBTNTrig(0);
    std::vector<int> seen;
    for (int i = 0; i < 6; ++i) {
        seen.push_back(ctl.EventDetect());
        ctl.OnEvent();
    }
    EXPECT_EQ((std::vector<int>{0x400, 0x400, 0x400, 0x400, 0x400, 0}), seen);
    // A second trigger restarts the hold and adds its bits.
    GetGlobalCurData()->SetPanicBTNTrig(0x400);
    ctl.OnEvent();
    GetGlobalCurData()->SetPanicBTNTrig(0);
    ctl.OnEvent();
    GetGlobalCurData()->SetGSNRTrig(0x80 | 0x1);
    ctl.OnEvent();
    GetGlobalCurData()->SetGSNRTrig(0);
    EXPECT_EQ(0x480, ctl.EventDetect());
}

TEST_F(Control, CardConfigAndNetworkIdentity) {
    const uint8_t mac[6] = {0x00, 0x19, 0x3c, 0xa1, 0xb2, 0xc3};
    sim_isdio_set_mac(mac);
    CLogCapture log;
    EXPECT_EQ(-1, ctl.ReadVantileCONFIG());
    EXPECT_TRUE(log.Contains("No Vantile_CONFIG file"));
    m_root.write("/mnt/mmc0/SD_WLAN/CONFIG",
                 "[Vendor]\r\nAPPMODE=0\r\nAPPSSID=\r\nAPPNETWORKKEY=cardkey123\r\nSHAREDMEMORY=1\r\nUPLOAD=1\r\nLOCK=1\r\n");
    EXPECT_EQ(-1, ctl.ReadVantileCONFIG());  // empty SSID
    ctl.SetNetworkConfig();
    EXPECT_STREQ("Tarvique_A1B2C3", ctl.SSID());
    std::string key = ctl.NetworkKey();
    ASSERT_EQ(8u, key.size());
    EXPECT_EQ(std::string::npos, key.find_first_not_of("0123456789abcdef"));
    EXPECT_NE("cardkey123", key);
    EXPECT_EQ(6, ctl.SecurityMode());
    // The same card always gets the same key; another card another one.
    CVantileConrtol again(&host);
    again.SetNetworkConfig();
    EXPECT_EQ(key, again.NetworkKey());
    const uint8_t other[6] = {0x00, 0x19, 0x3c, 0xa1, 0xb2, 0xc4};
    sim_isdio_set_mac(other);
    CVantileConrtol third(&host);
    third.SetNetworkConfig();
    EXPECT_NE(key, third.NetworkKey());
    EXPECT_FALSE(log.Contains(key));
    EXPECT_FALSE(log.Contains("cardkey123"));

    m_root.write("/mnt/mmc0/SD_WLAN/CONFIG",
                 "[Vendor]\r\nAPPMODE=0\r\nAPPSSID=FleetCam\r\nAPPNETWORKKEY=k\r\nSHAREDMEMORY=1\r\nUPLOAD=1\r\nLOCK=1\r\n");
    CVantileConrtol valid(&host);
    EXPECT_EQ(0, valid.ReadVantileCONFIG());
    valid.SetNetworkConfig();
    EXPECT_STREQ("FleetCam", valid.SSID());
}

TEST_F(Control, WithoutTheProvisionedKeyTheAccessPointStaysOff) {
    bsp_unlink("/opt/app/default_config/vantile.ini");
    StartEnabled();
    StandUntilOn();
    EXPECT_EQ(0u, Commands(3));  // Establish refused: no open access point
    EXPECT_EQ(0, sim_isdio_ap_on());
}

TEST_F(Control, StartPublishesAndForcesTheAccessPointOffUntilEnabled) {
    sim_isdio_set_ap(1);  // left on from before
    SYS.usr_cfg.gsensor_event.buzzer_on = 1;
    ctl.ThreadStart();
    GlobalRegister* reg = GetGlobalRegister();
    EXPECT_EQ(0, sim_isdio_ap_on());
    EXPECT_EQ(1u, Commands(7));
    EXPECT_EQ('0', sim_isdio_shared(1));
    EXPECT_EQ('1', sim_isdio_shared(7));
    EXPECT_EQ(1, reg->vantile_enable);
    EXPECT_EQ(0, reg->vantile_apmode);
    EXPECT_EQ(VANTILE_NO_ACCESS, reg->vantile_access_mode);
    EXPECT_EQ(2, reg->vantile_sp_access_type);
    EXPECT_EQ(1, reg->vantile_state);

    // Before the enable time an access point found on is switched off every second.
    host.power_on = 100;
    sim_isdio_set_ap(1);
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(0, sim_isdio_ap_on());
    EXPECT_EQ(0, ctl.ControlEnable());
    reg->boot_status = 1;
    host.power_on = 200;
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(0, ctl.ControlEnable());  // not before the write phase
    reg->boot_status = 2;
    CLogCapture log;
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(1, ctl.ControlEnable());
    EXPECT_TRUE(log.Contains("Vantile Control Enable(200/120)"));
}

TEST_F(Control, PerSecondCycleOnAFakeClock) {
    GlobalRegister* reg = GetGlobalRegister();
    StartEnabled();
    const time_t started = t0;
    sim_isdio_set_processing_reads(2);

    // Standing all along: the access point is asked for in the first second the guard allows.
    time_t on = StandUntilOn();
    EXPECT_EQ(started + 20, on);
    EXPECT_EQ(0, reg->vantile_apmode);  // not before the card reports its access point on
    EXPECT_EQ(60, ctl.WaitSetModeOn());
    EXPECT_EQ(1u, Commands(3));
    std::string ssid = sim_isdio_last_ssid();
    EXPECT_EQ(0u, ssid.find("Tarvique_"));
    EXPECT_EQ(6, sim_isdio_last_security());

    // The card takes two seconds; the FINISHED line names the seconds it needed.
    CLogCapture log;
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(59, ctl.WaitSetModeOn());
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(58, ctl.WaitSetModeOn());
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(0, ctl.WaitSetModeOn());
    EXPECT_TRUE(log.Contains("VANTILE_MODE_CHANGE[FINISHED] : OFF-> ON [3sec]"));
    EXPECT_EQ(1, reg->vantile_apmode);
    EXPECT_NE(0ull, ctl.NetStatus() & (0x800ull << 32));  // the report says the access point is on
    EXPECT_EQ('1', phone.Read(SimPhone::STATUS));  // first enabled pass gave the recorder the card

    // The phone asks for the card and gets it in the next second.
    ASSERT_TRUE(phone.Write(SimPhone::SP_CMD, '2'));
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ('2', phone.Read(SimPhone::STATUS));
    EXPECT_EQ(0, host.recording);
    EXPECT_EQ(2, regGetVantileSPAccessType());

    // A panic button: access point off, the card recalled, recording on again.
    GetGlobalCurData()->SetPanicBTNTrig(0x400);
    ctl.Cycle(host.NextSecond());
    GetGlobalCurData()->SetPanicBTNTrig(0);
    EXPECT_EQ(0, sim_isdio_ap_on());
    EXPECT_EQ('1', sim_isdio_shared(1));
    EXPECT_EQ('0', sim_isdio_shared(4));
    EXPECT_EQ('1', sim_isdio_shared(6));
    EXPECT_EQ(2, host.mounts);
    EXPECT_EQ(1, host.record_ons);
    EXPECT_EQ(0, reg->vantile_enable);
    EXPECT_EQ(0, ctl.APMODE());
}

TEST_F(Control, NetworkTransferKeepsTheAccessPointOff) {
    GlobalRegister* reg = GetGlobalRegister();
    StartEnabled();
    ASSERT_NE(0, StandUntilOn());
    ctl.Cycle(host.NextSecond());
    ASSERT_EQ(1, sim_isdio_ap_on());

    CLogCapture log;
    GetGlobalStatus()->SetNetAPICmdProcess(1);
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(0, sim_isdio_ap_on());
    EXPECT_TRUE(log.Contains("Request APMODE OFF Change APMODE"));
    for (int i = 0; i < 5; ++i) ctl.Cycle(host.NextSecond());
    const time_t lastBusy = host.Now();
    EXPECT_EQ(0, sim_isdio_ap_on());
    EXPECT_EQ(0, reg->vantile_enable);

    GetGlobalStatus()->SetNetAPICmdProcess(0);
    ctl.Cycle(host.NextSecond());
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(1, ctl.VantileEnable());
    EXPECT_EQ(1, reg->vantile_enable);
    // The next stop is taken at the earliest 20 s after the last busy second.
    time_t on = StandUntilOn();
    EXPECT_EQ(lastBusy + 20, on);

    // The status word of the network program counts as busy too (bit 0x2 or 0x4).
    ctl.Cycle(host.NextSecond());
    ctl.Cycle(host.NextSecond());
    ctl.Cycle(host.NextSecond());
    ASSERT_EQ(1, sim_isdio_ap_on());
    GetGlobalStatus()->SetNetworkStatus(0x4);
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(0, sim_isdio_ap_on());
}

TEST_F(Control, DrivingSwitchesOffAndHighTemperatureDisables) {
    GlobalRegister* reg = GetGlobalRegister();
    StartEnabled();
    ASSERT_NE(0, StandUntilOn());
    ctl.Cycle(host.NextSecond());
    ASSERT_EQ(1, sim_isdio_ap_on());
    SetGps(1, 10);
    for (int i = 0; i < 3; ++i) {
        ctl.Cycle(host.NextSecond());
        EXPECT_EQ(1, sim_isdio_ap_on()) << i;
    }
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(0, sim_isdio_ap_on());
    ctl.Cycle(host.NextSecond());  // the card's off state is read
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(0, reg->vantile_apmode);  // published once the card confirmed it off

    SetGps(1, 0);
    GetGlobalSystem()->SetTemperatue_ap_off(1);
    for (int i = 0; i < 30; ++i) ctl.Cycle(host.NextSecond());
    EXPECT_EQ(0, sim_isdio_ap_on());
    EXPECT_EQ(0, reg->vantile_enable);
    GetGlobalSystem()->SetTemperatue_ap_off(0);
}

// Control that stops while the phone holds the card gives the card back first: the cards are
// mounted and recording is on (nothing else would mount them again).
TEST_F(Control, SupportLostWhileThePhoneHoldsTheCardGivesItBack) {
    StartEnabled();
    ASSERT_NE(0, StandUntilOn());
    ctl.Cycle(host.NextSecond());
    ASSERT_EQ(1, sim_isdio_ap_on());
    ASSERT_TRUE(phone.Write(SimPhone::SP_CMD, '3'));
    ctl.Cycle(host.NextSecond());
    ASSERT_EQ('3', phone.Read(SimPhone::STATUS));
    ASSERT_EQ(0, host.recording);
    // The card stops answering as an iSDIO card.
    sim_isdio_set_support(0);
    sim_isdio_fail_reads(1000);
    for (int i = 0; i < 5; ++i) ctl.Cycle(host.NextSecond());
    EXPECT_EQ(2, host.mounts);
    EXPECT_EQ(1, host.recording);
    EXPECT_EQ(0, GetGlobalStatus()->GetRecordOffRequest());
    EXPECT_EQ(VANTILE_NO_ACCESS, ctl.STATUS());
    sim_isdio_fail_reads(0);
}

TEST_F(Control, CardErrorSwitchesOffForGood) {
    GlobalRegister* reg = GetGlobalRegister();
    StartEnabled();
    ASSERT_NE(0, StandUntilOn());
    ctl.Cycle(host.NextSecond());
    ASSERT_EQ(1, sim_isdio_ap_on());
    GetGlobalSystem()->SetSDError(0x20);  // the settings-source warning alone is no card error
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(1, sim_isdio_ap_on());
    GetGlobalSystem()->SetSDError(0x1);
    ctl.Cycle(host.NextSecond());
    EXPECT_EQ(0, sim_isdio_ap_on());
    EXPECT_EQ(-1, reg->vantile_apmode);
    EXPECT_EQ(0, reg->vantile_enable);
    EXPECT_EQ(0, ctl.SDCardOK());
    size_t before = sim_isdio_commands().size();
    GetGlobalSystem()->ClearSDError();
    for (int i = 0; i < 30; ++i) ctl.Cycle(host.NextSecond());
    EXPECT_EQ(before, sim_isdio_commands().size());
}

TEST_F(Control, ParametersZeroOrNoIsdioKeepTheAccessPointOff) {
    SYS.usr_cfg.vantile_param1 = 0;
    SYS.usr_cfg.vantile_param3 = 0;
    ctl.ThreadStart();
    host.power_on = 121;
    EXPECT_EQ(-1, ctl.APMODE());
    EXPECT_EQ('0', sim_isdio_shared(1));
    EXPECT_EQ(0, StandUntilOn(60));
    EXPECT_EQ(0u, Commands(3));

    sim_isdio_reset();
    sim_isdio_set_support(0);
    CVantileConrtol none(&host);
    none.ThreadStart();
    EXPECT_EQ(0, GetGlobalRegister()->vantile_enable);
    EXPECT_EQ(0, GetGlobalRegister()->vantile_state);
    for (int i = 0; i < 5; ++i) none.Cycle(host.NextSecond());
    EXPECT_TRUE(sim_isdio_commands().empty());
}

TEST_F(Control, QuitSwitchesOffAndWaitsForTheShutdownCounter) {
    CGlobalStatus* st = GetGlobalStatus();
    StartEnabled();
    ASSERT_NE(0, StandUntilOn());
    ctl.Cycle(host.NextSecond());
    ASSERT_EQ(1, sim_isdio_ap_on());
    EXPECT_EQ(1u, st->GetThreadB(30));
    st->SetThreadQuit(1);
    EXPECT_EQ(0, ctl.QuitTick());
    EXPECT_EQ(0, sim_isdio_ap_on());
    EXPECT_EQ(0u, st->GetThreadB(30));
    EXPECT_EQ(1u, st->GetShutdownThreadB(30));
    EXPECT_EQ(0, ctl.QuitTick());
    st->SetShutdown(30);
    EXPECT_EQ(1, ctl.QuitTick());
    EXPECT_EQ(0u, st->GetShutdownThreadB(30));
}

TEST_F(Control, ThreadOnlyOnTheModelThatHasTheCard) {
    model_ctx_set_type(MODEL_RZ6);
    EXPECT_EQ(0, vantilecontrol_thread_create());
    EXPECT_EQ(0, vantile_control()->IsRunThread());
    vantilecontrol_thread_destroy();

    // On the MW4200T the thread runs until the quit flag and the shutdown counter release it.
    model_ctx_set_type(MODEL_MW4200T);
    GetGlobalRegister()->sys_status = 16;
    EXPECT_EQ(0, vantilecontrol_thread_create());
    EXPECT_EQ(0, vantile_control()->IsRunThread());
    GetGlobalRegister()->sys_status = 0;
    GetGlobalStatus()->SetThreadQuit(1);
    GetGlobalStatus()->SetShutdown(30);
    EXPECT_EQ(0, vantilecontrol_thread_create());
    EXPECT_EQ(1, vantile_control()->IsRunThread());
    vantilecontrol_thread_destroy();
    EXPECT_EQ(0, vantile_control()->IsRunThread());
}

}  // namespace

namespace {

// The event thread enters the event hold on every pass while the control runs its cycles.
TEST_F(Control, EventHoldFromTheEventThreadDuringCycles) {
    StartEnabled();
    std::atomic<bool> stop{false};
    std::thread eventThread([&] {
        while (!stop.load()) ctl.OnEvent();
    });
    GetGlobalCurData()->SetPanicBTNTrig(0x400);
    for (int i = 0; i < 30; ++i) ctl.Cycle(host.NextSecond());
    GetGlobalCurData()->SetPanicBTNTrig(0);
    stop = true;
    eventThread.join();
    // A held trigger takes down an access point in the cycle after it came up.
    EXPECT_LE(Commands(3), Commands(7));
}

}  // namespace
