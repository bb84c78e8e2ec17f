// Sensor and position records kept whole in the global state and copied into recordings.
#pragma once

#include <stdint.h>

#include "gps_record.h"


struct st_GSNR_Value {
    int16_t x;
    int16_t y;
    int16_t z;
};
static_assert(sizeof(st_GSNR_Value) == 6, "st_GSNR_Value is 6 bytes");

struct st_GYRO_Value {
    int16_t x;
    int16_t y;
    int16_t z;
};
static_assert(sizeof(st_GYRO_Value) == 6, "st_GYRO_Value is 6 bytes");

// One second of gyro data as the per-second gyro queue hands it to the driving-packet builder.
struct st_DRV_GYRO_DATA_INFO {
    st_GYRO_Value value;  // the second's gyro value
    int32_t count;        // samples in the second (100 when complete)
    int16_t samples[300];  // 100 x, y, z triples
    int16_t before[6];     // the two samples before the second, x, y, z each
    int16_t after[6];      // the two samples after it
};
static_assert(sizeof(st_DRV_GYRO_DATA_INFO) == 636, "st_DRV_GYRO_DATA_INFO is 636 bytes");

// Board temperature (degrees, from the ADC) and the modem temperature last reported.
struct st_Temperature_Value {
    float ap_temp;
    int32_t modem_temp;
};
static_assert(sizeof(st_Temperature_Value) == 8, "st_Temperature_Value is 8 bytes");

// One time stamp of a G-sensor sample.
struct st_GsnrTime {
    uint32_t sec;
    uint32_t usec;
};
static_assert(sizeof(st_GsnrTime) == 8, "st_GsnrTime is 8 bytes");

// One block of ten samples from the G-sensor device (mg).
struct GsnrData10Hz {
    st_GsnrTime ts[10];
    int16_t X[10];
    int16_t Y[10];
    int16_t Z[10];
};
static_assert(sizeof(GsnrData10Hz) == 140, "GsnrData10Hz is 140 bytes");

// One block of ten samples from the gyro device, laid out as the G-sensor's.
struct GyroData10Hz {
    st_GsnrTime ts[10];
    int16_t X[10];
    int16_t Y[10];
    int16_t Z[10];
};
static_assert(sizeof(GyroData10Hz) == 140, "GyroData10Hz is 140 bytes");

// One group of ten samples inside a second, with the last two samples of the group before and
// the first two of the group after.
struct st_GsnrData10Hz_5P {
    st_GsnrTime ts[10];
    int16_t X[10];
    int16_t Y[10];
    int16_t Z[10];
    int16_t prevX[2];
    int16_t prevY[2];
    int16_t prevZ[2];
    int16_t nextX[2];
    int16_t nextY[2];
    int16_t nextZ[2];
};
static_assert(sizeof(st_GsnrData10Hz_5P) == 164, "st_GsnrData10Hz_5P is 164 bytes");

// State of the rebuild of the sample stream into groups of ten inside whole seconds; the owner
// clears it to zero before first use.
struct st_GData10Hz_5P_Buf {
    int32_t buff_cnt;  // samples of the current group held, 0 to 9
    st_GsnrTime ts[10];
    int16_t X[10];
    int16_t Y[10];
    int16_t Z[10];
    int16_t preX[2];  // samples 8 and 9 of the group given out last
    int16_t preY[2];
    int16_t preZ[2];
    st_GsnrTime headTs[2];  // samples 0 and 1 of the current group, kept before they are overwritten
    int16_t headX[2];
    int16_t headY[2];
    int16_t headZ[2];
};
static_assert(sizeof(st_GData10Hz_5P_Buf) == 184, "st_GData10Hz_5P_Buf is 184 bytes");
