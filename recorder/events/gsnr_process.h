// G-sensor processing: the object the G-sensor thread hands each block of ten samples. The
// pipeline rebuilds whole seconds, corrects them for the mounting angle, keeps the live G values,
// feeds the parking-mode detector, reports the recorder's status word to the network program,
// runs its event detector and queues the second for the recordings.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include "gsnr_rebuild.h"
#include "gsnr_services.h"
#include "gsnr_trigger.h"
#include "mount_angle.h"
#include "sensor_records.h"

// One G-sensor event: its trigger code (result bit 1 << code), event id, trigger-word bit and name.
struct st_GSNR_EVENT {
    int code;
    int event_id;
    unsigned trig_bit;
    const char* name;
};
// The G-sensor events for codes 2 to 7; null for any other code.
const st_GSNR_EVENT* gsnr_event_of_code(int code);
// The event whose sound plays for a set of result bits (e-call, shock, acceleration, braking,
// right turn, left turn, first set wins); -1 when none is set.
int gsnr_sound_event_id(int result_bits);

class CRepresentativeValue {
public:
    explicit CRepresentativeValue(int period);
    ~CRepresentativeValue();
    CRepresentativeValue(const CRepresentativeValue&) = delete;
    CRepresentativeValue& operator=(const CRepresentativeValue&) = delete;

    int GetValue(st_GsnrData10Hz_5P& second, st_GSNR_Value& out);
    int Make100ms(st_GsnrData10Hz_5P& second, st_GSNR_Value& out);
    int Make1000ms(st_GsnrData10Hz_5P& second, st_GSNR_Value& out);

    int16_t Mean(int axis) const { return m_mean[axis]; }

private:
    void AddSample(int16_t x, int16_t y, int16_t z);
    void WriteLog(const st_GsnrData10Hz_5P& second);

    FILE* m_log = nullptr;
    int16_t m_sum[3] = {};
    int16_t m_mean[3] = {};
    int16_t m_rep[3] = {};
    int16_t m_dev[3] = {};
    int m_period;
    uint32_t m_windowSecond = 0;
    int m_count = 0;
};

class CGsnrProc5P : public IGsnrProc {
public:
    CGsnrProc5P();
    ~CGsnrProc5P() override;
    CGsnrProc5P(const CGsnrProc5P&) = delete;
    CGsnrProc5P& operator=(const CGsnrProc5P&) = delete;

    int Initialize() override;
    int OnNewGsnr(GsnrData10Hz* block) override;
    int CheckDeviceInfoAngleInfoUpdate() override;
    virtual int OnGsnrEvent();

    // Builds the status word and sends it; 0.
    int NetworkReport();
    // The same step with the wall-clock second and the seconds since the write phase began.
    int NetworkReportAt(long now, int writeOngoingSec);

    uint64_t StatusWord() const { return m_status; }
    st_GsnrData10Hz_5P& CurrentSecond() { return m_cur; }
    CAngleInfo& AngleInfo() { return m_angle; }
    IGsnrEventDetect* Detector() { return m_detect; }

protected:
    CParkingMode m_parking;
    CRepresentativeValue* m_rep100 = nullptr;
    CRepresentativeValue* m_rep1000 = nullptr;
    uint64_t m_status = 0;
    int m_netCheck = 0;
    CAngleInfo m_angle;
    IGsnrEventDetect* m_detect = nullptr;
    uint32_t m_firstSecond = 0;
    int m_drivingEnable = 0;
    st_GData10Hz_5P_Buf m_rebuild = {};
    st_GsnrGroupQueue m_groups = {};
    st_GsnrData10Hz_5P m_cur = {};
    uint32_t m_lastPostSecond = 0;

private:
    // One finished group in m_cur: angle, values, parking, report, events, records.
    void OnGroup();

    // Kept across reports.
    int m_bootOn = 0;
    uint64_t m_lastSentWord = 0;
    long m_lastSentSecond = 0;
};

// The processing object for a G-sensor algorithm choice (GetGSnrAlgorithm): 3 custom, 1 the
// windowed pipeline, 2 the insurer edition, any other the hysteresis processor. Null when the
// run-control word asks the recorder to end now.
IGsnrProc* gsnr_proc_create(int algorithm);
void gsnr_proc_release(IGsnrProc* proc);
