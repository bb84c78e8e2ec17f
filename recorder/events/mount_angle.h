// Camera mounting-angle correction: the recorder sits on the windscreen at a tilt, so its
// G-sensor axes are turned about Y against the vehicle's. A calibration measures the angle and a
// reference sample while the vehicle stands still; the correction then makes the vehicle at
// rest read (0, 0, 1000) mg. Stored as "angleInfo.ini" in NAND and on the card.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <string>

#include "sensor_records.h"

struct vector_t {
    int16_t h;  // horizontal
    int16_t v;  // vertical
};

struct GValue_t {
    int16_t X;
    int16_t Y;
    int16_t Z;
};
static_assert(sizeof(GValue_t) == 6, "GValue_t is 6 bytes");

class CAngleInfo {
public:
    CAngleInfo() = default;

    // Start-up check: clear request on a card, else the stored angle. 0.
    int Init();
    // 0 when a valid NAND file was read and the correction is on, -1 otherwise.
    int ReadAngleInfo();
    // 0, or -1 when the NAND file cannot be written.
    int WriteAngleInfo();
    // With the current, uncorrected second: 0 when a calibration completed in this call, else -1.
    int CheckGsnrCalibration(st_GsnrData10Hz_5P* second);
    // The same step at the given time of day.
    int CheckGsnrCalibrationAt(st_GsnrData10Hz_5P* second, const timeval& now);
    // Writes `out` only while the correction is on; 0.
    int AdjCamAngle(const GValue_t* in, GValue_t* out);
    // 1 when no clear action was pending, 0 when the stored calibration was just cleared.
    int CheckDeviceInfoAngleInfoUpdate();

    float CalcAngle(short x, short z);
    float CalcScalar(const vector_t* v);
    float CalcInnerProduct(const vector_t* a, const vector_t* b);

    int ClearInfoFlag() const { return m_clearInfo; }
    int Angle() const { return m_angle; }
    int RefX() const { return m_refX; }
    int RefY() const { return m_refY; }
    int RefZ() const { return m_refZ; }
    int Selfadj() const { return m_selfadj; }
    int AdjCalcAngle() const { return m_adjCalcAngle; }
    float SinTheta() const { return m_sinTheta; }
    float CosTheta() const { return m_cosTheta; }

private:
    void SetAngle(int angle, int x, int y, int z);

    int m_clearInfo = 0;
    int m_angle = 0;
    int m_refX = 0;
    int m_refY = 0;
    int m_refZ = 0;
    int m_selfadj = 0;
    int m_adjCalcAngle = 0;
    float m_sinTheta = 0;
    float m_cosTheta = 0;
    // The calibration that runs (both 0 when none).
    timeval m_start = {};
    // Where the clear request was found, so the same card's request is removed with it.
    std::string m_clearInfoPath;
};
