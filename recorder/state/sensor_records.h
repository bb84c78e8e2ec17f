// Sensor and position records kept whole in the global state and copied into recordings.
#pragma once

#include <stdint.h>

#pragma pack(push, 1)
// Current GPS record, copied whole between threads, into frame records and driving packets.
struct st_GPS {
    uint8_t byStatus;   // 1 valid fix, 0 none, 254 rejected by the filter, 255 no receiver data
    double dLatitude;   // ddmm.mmmm, negative for south
    double dLongitude;  // dddmm.mmmm, negative for west
    int16_t wSpeed;     // km/h (or mph)
    int16_t wAltitude;  // metres
    int16_t wHeading;   // degrees
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;  // always 0
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;  // always 0
};
#pragma pack(pop)
static_assert(sizeof(st_GPS) == 39, "st_GPS is 39 bytes");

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
