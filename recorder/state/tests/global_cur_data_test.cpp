#include <string.h>

#include "global_data.h"
#include "global_state_fixture.h"
#include "gtest/gtest.h"

namespace {

int g_version = -1;
int version_source() {
    return g_version;
}

// Settings of a junction-box model.
void junction_box_settings() {
    SYS.usr_cfg.car_signal_pulse_interval = 5;
    SYS.usr_cfg.carpulsetype = 8;
    SYS.usr_cfg.carpulsestd = 1;
    SYS.usr_cfg.carpulsestdval = 637;
    SYS.usr_cfg.rpmpulsetype = 4;
}

TEST(CarSpeed, FromPulseRingOnProtocolZero) {
    GlobalStateFixture fx;
    junction_box_settings();
    g_version = 0;
    CGlobalCurData::SetProtocolVersionSource(version_source);
    CGlobalCurData* c = GetGlobalCurData();
    // n = 10, 20, 30, 40, 50 pulses in the ring: speed = n * 60 / 8 * 60 / 637, truncated.
    const short expected[] = {7, 14, 21, 28, 35};
    for (short e : expected) {
        c->SetCarPulse(10);
        EXPECT_EQ(c->GetCarSpeed(), e);
    }
    c->SetCarPulse(10);  // the ring holds five: the sum stays 50
    EXPECT_EQ(c->GetCarSpeed(), 35);
    c->SetCarPulse(-4);  // a negative report enters the ring but gives speed 0
    EXPECT_EQ(c->GetCarSpeed(), 0);
    c->SetCarPulse(10);  // ring now 10, -4, 10, 10, 10 = 36 -> 36*60/8*60/637 = 25
    EXPECT_EQ(c->GetCarSpeed(), 25);
}

TEST(CarSpeed, NothingStoredWhileProtocolUnknown) {
    GlobalStateFixture fx;
    junction_box_settings();
    CGlobalCurData* c = GetGlobalCurData();
    c->SetCarSpeed(42);
    c->SetCarPulse(10);  // no link registered: version unknown
    EXPECT_EQ(c->GetCarSpeed(), 42);
    g_version = -1;
    CGlobalCurData::SetProtocolVersionSource(version_source);
    c->SetCarPulse(10);
    EXPECT_EQ(c->GetCarSpeed(), 42);
    // Nothing entered the ring either: the first known report starts from an empty ring.
    g_version = 0;
    c->SetCarPulse(10);
    EXPECT_EQ(c->GetCarSpeed(), 7);
}

TEST(CarSpeed, Examples) {
    GlobalStateFixture fx;
    SYS.usr_cfg.car_pulse_multiplier = 2;
    CGlobalCurData::SetProtocolVersionSource(version_source);
    CGlobalCurData* c = GetGlobalCurData();
    struct {
        int version, pulse, perTurn, standard;
        double standardValue;
        int speed;
    } cases[] = {
        {1, 20, 8, 2, 0.0, 12},  // n 40, e 300, 300*60/1400
        {1, 20, 8, 3, 0.0, 28},  // divisor 621
        {1, 20, 8, 5, 0.0, 28},
        {1, 20, 8, 1, 0.0, 28},            // divisor 637: 300*60/637 = 28.2
        {1, 20, 8, 2, 500.0, 36},          // the standard value wins over the table
        {1, -1, 8, 2, 0.0, 0},             // negative pulse
        {1, 20, 0, 2, 0.0, 0},             // speed settings not loaded
        {2, 20, 8, 2, 0.0, 0},             // unknown protocol: total 0
        {1, 20000, 1, 1, 637.0, -144316},  // the 16-bit total wraps: 40000 -> -25536
    };
    for (const auto& k : cases) {
        g_version = k.version;
        EXPECT_EQ(c->GetCarSpeedFromPulse(k.pulse, k.perTurn, k.standard, k.standardValue), k.speed)
            << "pulse " << k.pulse << " standard " << k.standard;
    }
}

TEST(CarSpeed, RingNeverOverrunsWithLargeInterval) {
    GlobalStateFixture fx;
    junction_box_settings();
    SYS.usr_cfg.car_signal_pulse_interval = 50;  // more than the ring holds
    g_version = 0;
    CGlobalCurData::SetProtocolVersionSource(version_source);
    for (int i = 0; i < 30; i++) GetGlobalCurData()->SetCarPulse(1);
    // ten entries of 1: n 10, e 75, 75*60/637 = 7
    EXPECT_EQ(GetGlobalCurData()->GetCarSpeed(), 7);
}

TEST(EngineSpeed, FromTwoReports) {
    GlobalStateFixture fx;
    junction_box_settings();
    CGlobalCurData* c = GetGlobalCurData();
    struct {
        short report;
        short rpm, count;
    } steps[] = {
        {30, 450, 30},  // ring 30, 0
        {34, 960, 64},  // ring 30, 34
        {30, 960, 64},  // replaces the first entry: 30, 34
        {10, 600, 40},  // replaces the second: 30, 10
    };
    for (const auto& s : steps) {
        c->SetRPMfromMicom(s.report);
        EXPECT_EQ(c->GetRPM(), s.rpm) << s.report;
        EXPECT_EQ(c->GetRPMCount(), s.count) << s.report;
        EXPECT_EQ(c->GetRPMCountRaw(), s.report);
    }
    SYS.usr_cfg.rpmpulsetype = 0;  // models without the junction box
    c->SetRPMfromMicom(10);
    EXPECT_EQ(c->GetRPM(), 0);
}

TEST(CurData, TriggerBitsAccumulateUntilCleared) {
    GlobalStateFixture fx;
    CGlobalCurData* c = GetGlobalCurData();
    c->SetGSNRTrig(0x10);
    c->SetGSNRTrig(0x20);
    EXPECT_EQ(c->GetGSNRTrig(), 0x30u);
    c->SetGSNRTrig(0);
    EXPECT_EQ(c->GetGSNRTrig(), 0u);
    c->SetPanicBTNTrig(1);
    c->SetPanicBTNTrig(4);
    EXPECT_EQ(c->GetPanicBTNTrig(), 5);
    c->SetContDrvTrig(0x2000);
    c->SetContDrvTrig(0);
    EXPECT_EQ(c->GetContDrvTrig(), 0);
}

TEST(CurData, CarSignalAndLowByteGetters) {
    GlobalStateFixture fx;
    CGlobalCurData* c = GetGlobalCurData();
    c->SetCarSignal(1, 0, 5, 0, 1);
    EXPECT_EQ(c->GetCarSignal(), 0x15);
    c->SetAlarmIn(0x1A5);
    EXPECT_EQ(c->GetAlarmIn(), 0xA5);
    c->SetAlarmOut(0x302);
    EXPECT_EQ(c->GetAlarmOut(), 0x02);
    c->SetSpeedOver1(0x100);
    EXPECT_EQ(c->GetSpeedOver1(), 0);
}

TEST(CurData, EventSummaryOncePerSecond) {
    GlobalStateFixture fx;
    CGlobalCurData* c = GetGlobalCurData();
    c->SetMotionChannel(0x1C3);  // low byte 0xC3
    c->SetAlarmIn(0x5A);
    c->SetCarSignal(1, 0, 1, 1, 1);  // bits 0, 2, 3 (ACC off bit 4 is not in the summary)
    c->SetGSNRTrig((1 << 14) | (1 << 4) | (1 << 5) | (1 << 6) | (1 << 7));
    c->SetSpeedOver1(1);
    c->SetPanicBTNTrig(2);
    c->SetSpeedOver2(1);
    const unsigned long long expected = 0xC3ULL | (0x5AULL << 8) | (0xDULL << 16) | (1ULL << 20) |
                                        (1ULL << 21) | (1ULL << 22) | (1ULL << 24) | (1ULL << 26) |
                                        (1ULL << 28) | (1ULL << 30) | (1ULL << 34);
    long second = -1;
    EXPECT_EQ(c->GetEventSumAt(1000, second), 0u);  // returns the summary as it was
    EXPECT_EQ(second, 1000);
    EXPECT_EQ(c->GetEventSumAt(1000, second), expected);  // same second: the built one
    EXPECT_EQ(second, 0);

    // Each G-sensor bit on its own, and bit 3 alone for bit 34.
    struct {
        unsigned trig;
        unsigned long long bit;
    } gs[] = {{1u << 14, 1ULL << 20}, {1u << 4, 1ULL << 21}, {1u << 5, 1ULL << 22}, {1u << 6, 1ULL << 24},
              {1u << 3, 1ULL << 34},  {1u << 7, 1ULL << 34}, {1u << 0, 0},          {1u << 13, 0}};
    long now = 2000;
    for (const auto& g : gs) {
        GlobalStateFixture clean;
        CGlobalCurData* d = GetGlobalCurData();
        d->SetGSNRTrig(static_cast<int>(g.trig));
        d->GetEventSumAt(now, second);
        EXPECT_EQ(d->GetEventSumAt(now, second), g.bit) << g.trig;
    }
}

TEST(CurData, GpsRecordDropsDayOfWeekAndMilliseconds) {
    GlobalStateFixture fx;
    CGlobalCurData* c = GetGlobalCurData();
    unsigned char in[39];
    for (int i = 0; i < 39; i++) in[i] = static_cast<unsigned char>(0x80 + i);
    st_GPS gps;
    memcpy(&gps, in, sizeof gps);
    int n1 = c->SetGPSValue(&gps);
    st_GPS out;
    EXPECT_EQ(c->GetGPSValue(&out), n1);
    unsigned char stored[39];
    memcpy(stored, &out, sizeof stored);
    for (int i = 0; i < 39; i++) {
        bool zeroed = i == 27 || i == 28 || i == 37 || i == 38;
        EXPECT_EQ(stored[i], zeroed ? 0 : in[i]) << "byte " << i;
    }
    EXPECT_EQ(c->GetGPSSpeed(), static_cast<short>(in[17] | (in[18] << 8)));
    EXPECT_EQ(c->SetGPSValue(&gps), n1 + 1);
}

}  // namespace
