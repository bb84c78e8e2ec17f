// G-sensor triggers: a deviation from the moving average of the last 100 samples, held for a
// counted run of samples on an axis, reports the trigger's code. A table detector feeds every
// sample to up to 15 triggers and hands out what they caught.
#pragma once

#include <stdint.h>
#include <sys/time.h>

// Interface of every G-sensor event detector; the defaults do nothing.
class IGsnrEventDetect {
public:
    virtual ~IGsnrEventDetect() = default;
    // One whole second (a st_GsnrData10Hz_5P).
    virtual int Calc(void* second);
    // One sample.
    virtual int Calc(timeval time, short x, short y, short z);
    virtual int AddEvent(class CGSnrTrig* trig);
    virtual int GetTrigInfo(timeval& time, short& x, short& y, short& z);
    virtual int ClearTrigInfo();
};

constexpr int GSNR_TRIG_WINDOW = 100;

class CGSnrTrig {
public:
    CGSnrTrig(const char* name, int posCode, int negCode);
    virtual ~CGSnrTrig();
    CGSnrTrig(const CGSnrTrig&) = delete;
    CGSnrTrig& operator=(const CGSnrTrig&) = delete;

    // Returns 1 << code when the trigger fired on this sample, else 0.
    virtual int Calc(timeval time, short x, short y, short z);

    int SetParent(const char* parent);
    // Axis 0 X, 1 Y, 2 Z; the axis takes part while all three values are non-zero.
    int AddEvent(int axis, int threshold, int minCount, int maxCount);
    void Put(short x, short y, short z);
    int Diff(int a, int b) { return a - b; }
    // The pending code (0 none); when set, fills the firing and clears it.
    int GetTrigInfo(timeval& time, short& x, short& y, short& z);
    int PrintInfo();

    const char* Name() const { return m_name ? m_name : ""; }
    int Threshold(int axis) const { return m_threshold[axis]; }
    int MinCount(int axis) const { return m_minCount[axis]; }
    int MaxCount(int axis) const { return m_maxCount[axis]; }
    int PositiveCode() const { return m_posCode; }
    int NegativeCode() const { return m_negCode; }

protected:
    bool AxisUsed(int axis) const { return m_threshold[axis] && m_minCount[axis] && m_maxCount[axis]; }
    void SetPending(int code, timeval time, short x, short y, short z);
    void LogFiring(int axis, int deviation, timeval time) const;

    char* m_name = nullptr;
    char* m_parent = nullptr;
    int m_posCode;
    int m_negCode;
    int m_samples[3][GSNR_TRIG_WINDOW] = {};
    int m_writeIndex = 0;
    int m_windowSize = GSNR_TRIG_WINDOW;
    int m_windowFull = 0;
    int m_sum[3] = {};
    int m_mean[3] = {};
    int m_threshold[3] = {};
    int m_minCount[3] = {};
    int m_maxCount[3] = {};
    int m_count[3] = {};
    int m_runSign[3] = {};  // sign of the run's last deviation beyond the threshold
    int m_pendingCode = 0;
    timeval m_pendingTime = {};
    short m_pendingSample[3] = {};
};

// Direct threshold on every sample: no window, no count, no blind time.
class CGSnrTrigECall : public CGSnrTrig {
public:
    CGSnrTrigECall(const char* name, int posCode, int negCode) : CGSnrTrig(name, posCode, negCode) {}
    int Calc(timeval time, short x, short y, short z) override;
};

constexpr int GSNR_DETECT_MAX_TRIG = 15;

class CGsnrEventDetectOrva : public IGsnrEventDetect {
public:
    explicit CGsnrEventDetectOrva(const char* name);
    ~CGsnrEventDetectOrva() override;
    CGsnrEventDetectOrva(const CGsnrEventDetectOrva&) = delete;
    CGsnrEventDetectOrva& operator=(const CGsnrEventDetectOrva&) = delete;

    using IGsnrEventDetect::Calc;
    int Calc(timeval time, short x, short y, short z) override;
    // 0 and the trigger is owned; -1 when the table is full (the caller keeps the trigger).
    int AddEvent(CGSnrTrig* trig) override;
    int GetTrigInfo(timeval& time, short& x, short& y, short& z) override;
    int ClearTrigInfo() override;

    const char* Name() const { return m_name ? m_name : ""; }
    int Count() const { return m_count; }
    CGSnrTrig* Trig(int i) const { return i >= 0 && i < m_count ? m_trig[i] : nullptr; }

private:
    char* m_name = nullptr;
    int m_count = 0;
    CGSnrTrig* m_trig[GSNR_DETECT_MAX_TRIG] = {};
};
