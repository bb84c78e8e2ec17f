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

// Board temperature (degrees, from the ADC) and the modem temperature last reported.
struct st_Temperature_Value {
    float ap_temp;
    int32_t modem_temp;
};
static_assert(sizeof(st_Temperature_Value) == 8, "st_Temperature_Value is 8 bytes");
