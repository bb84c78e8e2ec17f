// The GPS record from the decoded NMEA records, once per new RMC sentence.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "gps_filter.h"
#include "nmea.h"

namespace {
// Rounded half up and truncated toward zero, kept within the 16-bit field.
int16_t round_field(double v) {
    v += 0.5;
    // The range is checked before the cast because converting a double that does not fit the
    // integer type is undefined.
    if (!(v > -32768.0)) return -32768;  // also NaN
    if (v >= 32768.0) return 32767;
    return (int16_t)v;
}

const char* fix_text(int fix) {
    switch (fix) {
        case 1: return "No Fix";
        case 2: return "2D Fix";
        case 3: return "3D Fix";
        default: return "Unknown";
    }
}

// The sign comes from the hemisphere letter alone; a sign in the number is dropped. The limits are
// in ddmm.mmmm, so 9000 is 90 degrees and 18000 is 180.
double coordinate(double v, double limit, bool negative) {
    v = fabs(v);
    if (!(v <= limit)) v = limit;  // also NaN
    return negative ? -v : v;
}
}  // namespace

// Position, time, speed and course come from the RMC record, altitude from GGA. A nonzero `dbg`
// skips the validity check, so the record is then filled even without a fix.
int GetGpsInfo(void* info, int dbg, int save_ref, int filter, st_GPS* gps) {
    const st_NMEA_GGA& gga = *NmeaGGA();
    const st_NMEA_GSV& gsv = *NmeaGSV();
    const st_NMEA_RMC& rmc = *NmeaRMC();
    const st_NMEA_GSA& gsa = *NmeaGSA();
    // Filled before the validity check, so the caller gets the satellite detail even when the
    // result is -1.
    if (info) {
        GpsSatInfo* sat = static_cast<GpsSatInfo*>(info);
        sat->in_view = gsv.in_view;
        for (int i = 0; i < NMEA_SAT_ENTRIES; ++i) sat->snr[i] = gsv.sat[i].snr;
        sat->hdop = gga.hdop;
    }
    // Cleared before the check: a refused RMC leaves an all-zero record, not the previous
    // position.
    memset(gps, 0, sizeof *gps);
    if (!dbg) {
        // Month and day 0 are refused too: timegm reads them as the month or day before.
        bool valid = rmc.status == 'A' && rmc.year >= 2005 && rmc.month >= 1 && rmc.month <= 12 && rmc.day >= 1 &&
                     rmc.day <= 31 && rmc.hour <= 24 &&
                     rmc.minute <= 60 && rmc.second <= 60 && rmc.speed >= 0.0 && rmc.speed <= 1000.0;
        if (!valid) return -1;
    }
    gps->dLatitude = coordinate(rmc.latitude, 9000.0, rmc.ns == 'S');
    gps->dLongitude = coordinate(rmc.longitude, 18000.0, rmc.ew == 'W');
    gps->byStatus = rmc.status == 'A' ? 1 : 0;
    // Knots to mph or km/h: 10 knots is 11.52 mph, stored as 12, or 18.52 km/h, stored as 19.
    gps->wSpeed = round_field(rmc.speed * (NmeaGetSpeedUnit() ? 1.152 : 1.852));
    gps->wAltitude = round_field(gga.altitude);
    gps->wHeading = round_field(rmc.course);
    gps->wYear = rmc.year;
    gps->wMonth = rmc.month;
    gps->wDay = rmc.day;
    gps->wHour = rmc.hour;
    gps->wMinute = rmc.minute;
    gps->wSecond = rmc.second;
    if (dbg == 1) {
        fprintf(stderr,
                "\n\n[%04d.%02d.%02d/%02d:%02d:%02d] valid(%02x), Lat(%05.05f), Lon(%05.05f), Spd(%d), Alt(%d), "
                "Head(%d)\n",
                gps->wYear, gps->wMonth, gps->wDay, gps->wHour, gps->wMinute, gps->wSecond, gps->byStatus,
                gps->dLatitude, gps->dLongitude, gps->wSpeed, gps->wAltitude, gps->wHeading);
        fprintf(stderr, "GPGSA(%d) mode(%c), FixMode(%d:%s), PDOP(%03.02f)\n", gsa.count, gsa.mode, gsa.fix,
                fix_text(gsa.fix), gsa.pdop);
    }
    // Runs last because the filter is handed the finished record.
    if (filter) GpsFilterCal(gps, save_ref);
    return 0;
}
