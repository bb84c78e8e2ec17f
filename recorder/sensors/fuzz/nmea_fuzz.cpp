// Fuzz entry for the NMEA sentence parser. The first input byte picks the size of the reads the
// rest is cut into; every reported RMC sentence is turned into a GPS record, whose fields must
// stay in their ranges. Whatever came before, two good sentences after a line end must get one
// through. Built as a libFuzzer target by run_fuzz.sh; the unit tests replay corpus/nmea.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gps_filter.h"
#include "nmea.h"

namespace {
const char kGood[] = "$GNRMC,101530.00,A,3723.4567,N,12700.1234,E,10.0,87.6,141226,,,A*49\r\n";

void check_record() {
    st_GPS gps;
    GpsSatInfo sat;
    int r = GetGpsInfo(&sat, 0, 0, 0, &gps);
    if (r != 0 && r != -1) abort();
    if (r == -1) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&gps);
        for (size_t i = 0; i < sizeof gps; ++i)
            if (b[i]) abort();  // an invalid fix is all zeros
        return;
    }
    if (gps.byStatus != 1) abort();
    double lat = gps.dLatitude, lon = gps.dLongitude;
    if (!(lat >= -9000.0 && lat <= 9000.0) || !(lon >= -18000.0 && lon <= 18000.0)) abort();
    if (gps.wYear < 2005 || gps.wMonth > 12 || gps.wDay > 31 || gps.wHour > 24) abort();
    if (gps.wSpeed < 0 || gps.wSpeed > 1853) abort();
    if (sat.in_view < 0 || sat.in_view > 65535) abort();
}
}  // namespace

int nmea_fuzz_one(const uint8_t* data, size_t size) {
    NmeaInit(nullptr);
    size_t chunk = size ? (data[0] % 64) + 1 : 1;
    const char* p = reinterpret_cast<const char*>(data) + (size ? 1 : 0);
    size_t left = size ? size - 1 : 0;
    while (left) {
        size_t n = left < chunk ? left : chunk;
        if (NmeaDecode(p, (int)n) == 0) check_record();
        p += n;
        left -= n;
    }
    uint16_t before = NmeaRMC()->count;
    NmeaDecode("\r\n", 2);
    NmeaDecode(kGood, (int)strlen(kGood));
    NmeaDecode(kGood, (int)strlen(kGood));
    if (NmeaRMC()->count == before) abort();
    check_record();
    // The field splitter over the raw input as one text.
    char text[512];
    size_t m = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, m);
    text[m] = 0;
    unsigned char slots[25][25];
    int found = GetFieldAll(text, &slots[0][0], 25, 25);
    if (found < 0) abort();
    for (int i = 0; i < 25 && i < found; ++i)
        if (!memchr(slots[i], 0, 25)) abort();
    return 0;
}

#ifdef DR_FUZZ_ENTRY
// The fuzz build links the parser alone; records are built with the position filter off.
int GpsFilterCal(st_GPS*, int) { abort(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return nmea_fuzz_one(data, size); }
#endif
