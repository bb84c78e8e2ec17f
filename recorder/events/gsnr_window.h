// Windowed G-sensor detector: every sample smoothed by a five-point average, 100 smoothed samples
// (ten seconds) reduced to one representative value per axis, and shock, acceleration, braking
// and turn decided from thresholds with run counters over consecutive windows, a minimum time
// between events and a buzzer-off period. The e-call variant also watches the raw extremes.
#pragma once

#include <stdio.h>

#include "gsnr_trigger.h"
#include "sensor_records.h"
#include "system_config.h"

// Detection log, written only when its file already exists (a developer places it on the card).
class CDebugText {
public:
    explicit CDebugText(const char* path);
    ~CDebugText();
    CDebugText(const CDebugText&) = delete;
    CDebugText& operator=(const CDebugText&) = delete;
    // Echo non-zero also prints the text on standard output. 0.
    int Write(int echo, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    bool IsOpen() const { return m_file != nullptr; }

private:
    FILE* m_file = nullptr;
};

// Detector result word bits.
enum {
    GSNR_RESULT_NONE = 0x01,        // a window was decided without event
    GSNR_RESULT_UNDECIDED = 0x02,   // no decision this second
};

constexpr int GSNR_WINDOW_SAMPLES = 100;

class CGsnrEventDetectTESK : public IGsnrEventDetect {
public:
    explicit CGsnrEventDetectTESK(const User_Config* cfg);
    ~CGsnrEventDetectTESK() override;
    CGsnrEventDetectTESK(const CGsnrEventDetectTESK&) = delete;
    CGsnrEventDetectTESK& operator=(const CGsnrEventDetectTESK&) = delete;

    using IGsnrEventDetect::Calc;
    // One second (a st_GsnrData10Hz_5P): the detector result word.
    int Calc(void* second) override;
    virtual void UpdateEcall(short x, short y, short z);
    virtual int DecideEcall(long t);
    virtual void ClearEcall();

    int GsnrDetectCalc(int i, const st_GsnrData10Hz_5P* second);
    void GsnrDetectCalcVaule(int index, int x, int y, int z);
    int GsnrDecideCalc(long t);
    void ClearDetectCalc();
    void Clear();

    int SampleIndex() const { return m_index; }
    int ShockAxes() const { return m_shockAxes; }
    int ShockThreshold() const { return m_shockThreshold; }
    long LastEventTime() const { return m_lastEventTime; }
    short Extreme(int axis) const { return m_extreme[axis]; }
    int WindowMean(int axis) const { return m_mean[axis]; }
    short Smoothed(int axis, int index) const { return m_smooth[axis][index]; }

protected:
    CDebugText* Log() { return m_log; }
    void ClearCounters();

    int m_enabled = 0;
    int m_dataType = 0;
    int m_shockLogic = 0;
    int m_shockAxes = 7;
    long m_lastEventTime = 0;
    int m_accelFloor = 50;
    int m_accelThreshold = 0;
    int m_accelRunMin = 2;
    int m_accelRun = 0, m_accelHits = 0;
    int m_brakeThreshold = 0;
    int m_rightCeiling = -100;
    int m_rightThreshold = 0;
    int m_rightRunMin = 2;
    int m_rightRun = 0, m_rightHits = 0;
    int m_leftFloor = 100;
    int m_leftThreshold = 0;
    int m_leftRunMin = 2;
    int m_leftRun = 0, m_leftHits = 0;
    int m_shockThreshold = 0;
    int m_trigOffTime = 0;
    int m_buzzerOffTime = 0;
    long m_buzzerOffStart = 0;
    long m_curSecond = 0;
    int m_index = 0;
    short m_raw[3][GSNR_WINDOW_SAMPLES + 1] = {};
    short m_smooth[3][GSNR_WINDOW_SAMPLES + 1] = {};
    short m_extreme[3] = {};
    short m_min[3] = {};
    short m_max[3] = {};
    int m_sum[3] = {};
    int m_mean[3] = {};
    int m_count = 0;
    CDebugText* m_log = nullptr;
};

// The e-call variant: fires when a raw sample of the window lies beyond the e-call thresholds.
class CGsnrEventDetectVelmor : public CGsnrEventDetectTESK {
public:
    explicit CGsnrEventDetectVelmor(const User_Config* cfg);
    void UpdateEcall(short x, short y, short z) override;
    int DecideEcall(long t) override;
    void ClearEcall() override;

private:
    int m_ecall[3] = {};
    short m_rawMin[3] = {8000, 8000, 8000};
    short m_rawMax[3] = {-8000, -8000, -8000};
};
