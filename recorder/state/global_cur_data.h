// Live vehicle and sensor values of the global state: car signals, speed and engine speed from
// pulses, alarm inputs and outputs, the latest G-sensor and gyro values, the current GPS
// record, event trigger bits, over-speed flags and parking mode. One recursive lock; every
// accessor takes it for its whole work (SetCarPulse and SetRPMfromMicom re-enter it).
#pragma once

#include <stdint.h>

#include "lock.h"
#include "sensor_records.h"

constexpr int CAR_PULSE_RING = 10;
constexpr int RPM_PULSE_RING = 2;

class CGlobalCurData {
public:
    CGlobalCurData();
    ~CGlobalCurData() = default;
    CGlobalCurData(const CGlobalCurData&) = delete;
    CGlobalCurData& operator=(const CGlobalCurData&) = delete;

    // The micro-controller protocol version (negative while unknown) comes from the
    // micro-controller link, which registers its query here at start-up; without one the
    // version reads as unknown.
    using ProtocolVersionFn = int (*)();
    static void SetProtocolVersionSource(ProtocolVersionFn fn);

    void SetCarSignal(char s1, char s2, char s3, char s4, char accOff);
    unsigned char GetCarSignal();
    void SetCarSpeed(short v);
    short GetCarSpeed();
    void SetAlarmIn(short v);
    unsigned char GetAlarmIn();
    void SetAlarmOut(short v);
    unsigned char GetAlarmOut();
    short GetGPSSpeed();
    void SetGSNRValue(const st_GSNR_Value* v);
    void GetGSNRValue(st_GSNR_Value* out);
    void SetGSNRValue_1sec(const st_GSNR_Value* v);
    void GetGSNRValue_1sec(st_GSNR_Value* out);
    void SetGYROValue(const st_GYRO_Value* v);
    void GetGYROValue(st_GYRO_Value* out);
    void SetGYROValue_1sec(const st_GYRO_Value* v);
    void GetGYROValue_1sec(st_GYRO_Value* out);
    void SetVideoLoss(short v);
    short GetVideoLoss();
    void SetMotionChannel(short v);
    short GetMotionChannel();
    void SetRPM(short v);
    short GetRPM();
    void SetRPMCount(short v);
    short GetRPMCount();
    short GetRPMCountRaw();
    void SetSpeedOver1(short v);
    unsigned char GetSpeedOver1();
    void SetSpeedOver2(short v);
    unsigned char GetSpeedOver2();
    void SetParkingMode(unsigned v);
    unsigned GetParkingMode();
    void SetRecordAudioFilterTime(long t);
    long GetRecordAudioFilterTime();

    // Trigger bits: non-zero is ORed in, 0 clears.
    void SetGSNRTrig(int bits);
    unsigned GetGSNRTrig();
    void SetPanicBTNTrig(int bits);
    short GetPanicBTNTrig();
    void SetContDrvTrig(int bits);
    short GetContDrvTrig();

    // Speed from one speed-pulse report; nothing is stored while the protocol is unknown.
    void SetCarPulse(short pulse);
    int GetCarSpeedFromPulse(int pulse, int pulsesPerTurn, int pulseStandard, double standardValue);
    void SetRPMfromMicom(short pulses);

    // Returns the new update counter (bytes 27-28 and 37-38 are stored as zero).
    int SetGPSValue(const st_GPS* gps);
    // Copies the record out; returns the update counter.
    int GetGPSValue(st_GPS* out);

    // Per-second event summary; see the source for the bit layout.
    unsigned long long GetEventSum(long& second);
    // Same with the current second given (the clock read is the only difference).
    unsigned long long GetEventSumAt(long now, long& second);

private:
    friend struct GlobalPartLockProbe;  // tests: hold one part's lock

    int PulseTotal(int version, int pulse);
    int SpeedFromPulse(int version, int pulse, int pulsesPerTurn, int pulseStandard, double standardValue);

    CLock m_lock;
    unsigned char m_carSignal = 0;
    short m_videoLoss = 0;
    short m_motionChannel = 0;
    unsigned m_gsnrTrig = 0;
    short m_panicTrig = 0;
    short m_contDrvTrig = 0;
    short m_carSpeed = 0;
    unsigned short m_alarmIn = 0;
    unsigned short m_alarmOut = 0;
    short m_rpm = 0;
    short m_rpmCount = 0;
    short m_rpmRaw = 0;
    unsigned short m_speedOver1 = 0;
    unsigned short m_speedOver2 = 0;
    st_GPS m_gps = {};
    int m_gpsCount = 0;
    st_GSNR_Value m_gsnr = {};
    st_GSNR_Value m_gsnr1s = {};
    st_GYRO_Value m_gyro = {};
    st_GYRO_Value m_gyro1s = {};
    short m_pulseRing[CAR_PULSE_RING] = {};
    int m_pulseIdx = 0;
    short m_rpmRing[CAR_PULSE_RING] = {};
    int m_rpmIdx = 0;
    unsigned m_parkingMode = 0;
    unsigned long long m_eventSum = 0;
    long m_sumSecond = 0;
    long m_audioFilterTime = 0;
};
