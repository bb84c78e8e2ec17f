// The GPS record: kept whole in the recorder's state, copied into frame records, driving
// packets and upload files, so one definition serves the recorder and the network programs.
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
