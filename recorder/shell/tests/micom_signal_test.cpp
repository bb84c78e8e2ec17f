// The micro-controller's reports as vehicle state: ACC filter, power failure, car-signal hold,
// pulses, alarm-input bits; infrared custom codes and the key timing.
#include "micom_signal.h"

#include <gtest/gtest.h>

#include <vector>

#include "dr_log.h"
#include "micom.h"
#include "micom_protocol.h"
#include "recorder_fixture.h"

namespace {
std::vector<int> g_events;
int raise_event(int id) {
    g_events.push_back(id);
    return 0;
}
int protocol_one() {
    return 1;
}

class MicomSignalTest : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        clear_micom_ctx();
        micom_signal_reset();
        get_micom_ctx()->version_ack = 1;
        GetGlobalStatus()->SetACCStatus(0);  // ignition off unless a test says otherwise
        g_events.clear();
        micom_set_event_raiser(raise_event);
    }
    void TearDown() override {
        micom_set_event_raiser(nullptr);
        CGlobalCurData::SetProtocolVersionSource(nullptr);
        RecorderTest::TearDown();
    }
    void Acc(std::initializer_list<int> reports) {
        for (int r : reports) OnNewMicom(MC_ACC_STATUS, (uint32_t)r);
    }
};

TEST_F(MicomSignalTest, ReportsBeforeTheVersionAckChangeNothing) {
    get_micom_ctx()->version_ack = 0;
    GetGlobalStatus()->SetSystemInit(1);
    SYS.usr_cfg.signal[0].enable = 1;
    Acc({1, 1, 1});
    OnNewMicom(MC_SHUTDOWN, 0);
    OnNewMicom(MC_CAR_SIGNAL, 0x010005);
    OnNewMicom(MC_SENSOR_IN, 1);
    EXPECT_EQ(0, GetGlobalStatus()->GetACCStatus());
    EXPECT_EQ(0, GetGlobalStatus()->GetJBPowerOffStatus());
    EXPECT_EQ(0, GetGlobalCurData()->GetCarSignal());
    EXPECT_EQ(0, AlarmIn_Status.load());
    EXPECT_TRUE(g_events.empty());
}

TEST_F(MicomSignalTest, AccChangesOnTheThirdDifferingReport) {
    struct Case {
        int model;
        std::vector<int> reports;
        int acc;           // ACC status after the reports
        bool stop;         // a reboot was requested
        const char* line;  // a line that must be written
    } cases[] = {
        {MODEL_ZN3300, {1, 1}, 0, false, "MC_ACC_STATUS (0x5c, 0x1)"},
        {MODEL_ZN3300, {1, 1, 1}, 1, true, "Change Acc Status Off => On (1), REBOOT!!!"},
        {MODEL_KL6100, {1, 1, 1}, 1, false, "Change Acc Status Off => On (1)"},
        {MODEL_ZN3300, {1, 0, 1, 1}, 0, false, "system acc : 0, junc acc 0 same, count reset 0"},
        // any non-zero report is "on", and the status holds 1
        {MODEL_KL6100, {2, 0x045D0000, 7}, 1, false, "Change Acc Status Off => On (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        model_ctx_set_type(c.model);
        CLogCapture log;
        for (int r : c.reports) OnNewMicom(MC_ACC_STATUS, (uint32_t)r);
        EXPECT_EQ(c.acc, GetGlobalStatus()->GetACCStatus());
        EXPECT_EQ(c.stop, (reg()->sys_status & SYS_STATUS_TERMINATE) != 0);
        if (c.stop) {
            EXPECT_EQ(0, reg()->terminate_reason);
        }
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
    // ACC on: other non-zero words are the same state, never a change
    SetUp();
    model_ctx_set_type(MODEL_ZN3300);
    GetGlobalStatus()->SetACCStatus(1);
    Acc({2, 2, 2, 0x100});
    EXPECT_EQ(1, GetGlobalStatus()->GetACCStatus());
    EXPECT_EQ(0u, reg()->sys_status & SYS_STATUS_TERMINATE);
    // ACC on, then three off reports turn it off
    SetUp();
    GetGlobalStatus()->SetACCStatus(1);
    Acc({0, 0, 0});
    EXPECT_EQ(0, GetGlobalStatus()->GetACCStatus());
}

TEST_F(MicomSignalTest, PowerFailureStopsOnceAndBlocksAccOn) {
    CLogCapture log;
    OnNewMicom(MC_SHUTDOWN, 0);
    EXPECT_TRUE(log.Contains("MC_SHUTDOWN Detected!!! [PFD]"));
    EXPECT_EQ(1, GetGlobalStatus()->GetJBPowerOffStatus());
    EXPECT_EQ(5, reg()->terminate_reason);
    EXPECT_TRUE(reg()->sys_status & SYS_STATUS_TERMINATE);
    log.Clear();
    OnNewMicom(MC_SHUTDOWN, 0);
    EXPECT_FALSE(log.Contains("Detected"));
    Acc({1, 1, 1});
    EXPECT_TRUE(log.Contains("Change Acc Status Off => On [SKIP], SHUTDOWN received."));
    EXPECT_EQ(0, GetGlobalStatus()->GetACCStatus());
    EXPECT_EQ(5, reg()->terminate_reason);

    // A stop already requested keeps its own reason.
    SetUp();
    reg()->terminate_reason = 3;
    reg()->sys_status = SYS_STATUS_TERMINATE;
    OnNewMicom(MC_SHUTDOWN, 0);
    EXPECT_EQ(3, reg()->terminate_reason);
    EXPECT_EQ(1, GetGlobalStatus()->GetJBPowerOffStatus());
}

TEST_F(MicomSignalTest, CarSignalHeldForEightReportsWithItsEvents) {
    GetGlobalStatus()->SetSystemInit(1);
    for (int i = 0; i < 4; i++) SYS.usr_cfg.signal[i].enable = i != 3;  // signal 4 disabled
    GetGlobalStatus()->SetACCStatus(1);
    std::vector<int> held;
    OnNewMicom(MC_CAR_SIGNAL, 0x0B0000);  // signals 1, 2 and 4
    held.push_back(GetGlobalCurData()->GetCarSignal());
    for (int i = 0; i < 8; i++) {
        OnNewMicom(MC_CAR_SIGNAL, 0);
        held.push_back(GetGlobalCurData()->GetCarSignal());
    }
    // on with the first report, on for the seven following, off at the eighth without it
    EXPECT_EQ((std::vector<int>{3, 3, 3, 3, 3, 3, 3, 3, 0}), held);
    // events 16 and 17 on each of the eight reports in which the signals are on
    EXPECT_EQ(16u, g_events.size());
    EXPECT_EQ(16, g_events[0]);
    EXPECT_EQ(17, g_events[1]);
    // ACC off shows in bit 4
    GetGlobalStatus()->SetACCStatus(0);
    OnNewMicom(MC_CAR_SIGNAL, 0);
    EXPECT_EQ(0x10, GetGlobalCurData()->GetCarSignal());
}

TEST_F(MicomSignalTest, PulsesReachTheCurrentData) {
    SYS.usr_cfg.carpulsetype = 4;
    SYS.usr_cfg.car_pulse_multiplier = 2;
    OnNewMicom(MC_CAR_SIGNAL, 100);
    EXPECT_EQ(0, GetGlobalCurData()->GetCarSpeed());  // protocol still unknown: nothing stored
    CGlobalCurData::SetProtocolVersionSource(protocol_one);
    OnNewMicom(MC_CAR_SIGNAL, 100);
    // 100 pulses x 2, 4 pulses a turn, divisor 637: 200 * 60 / 4 * 60 / 637
    EXPECT_EQ(282, GetGlobalCurData()->GetCarSpeed());
    OnNewMicom(MC_RPM, 0xFFFF);  // signed 16 bits
    EXPECT_EQ(-1, GetGlobalCurData()->GetRPMCountRaw());
}

TEST_F(MicomSignalTest, AlarmInputBitsAndPowerTypeRewrite) {
    CLogCapture log;
    OnNewMicom(MC_SENSOR_IN, 0x45);
    EXPECT_EQ(0x45, AlarmIn_Status.load());
    EXPECT_TRUE(log.Contains("<< MC_SENSOR_IN (0x55, 0x45(1,0,1,0,0,0,1))"));
    SYS.usr_cfg.powertype = 3;
    GetGlobalCurData()->SetCarSignal(1, 1, 0, 0, 0);
    OnNewMicom(MC_ACC_STATUS, 0);  // ACC stays off: the byte shows only ACC off
    EXPECT_EQ(0x10, GetGlobalCurData()->GetCarSignal());
    OnNewMicom(90, 0);
    EXPECT_TRUE(log.Contains("<< unknown key(0x5a)"));
}

TEST(MicomSignal, CustomCodeSearch) {
    char d[] = {0x12, 0x34, 0x56, 0x78, 0x12};
    EXPECT_EQ(nullptr, CheckCustomCode(d, 3, 0x1234));
    EXPECT_EQ(d, CheckCustomCode(d, 4, 0x1234));
    EXPECT_EQ(d + 2, CheckCustomCode(d, 4, 0x5678));
    EXPECT_EQ(nullptr, CheckCustomCode(d, 4, 0x7812));  // would reach past count
    EXPECT_EQ(d + 3, CheckCustomCode(d, 5, 0x7812));
}
}  // namespace
