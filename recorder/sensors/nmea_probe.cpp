// Probe and set-up of an NMEA receiver over its serial port (the parser itself stays free of
// the port, so the fuzz build compiles it alone).
#include "nmea.h"
#include "sensor_sleep.h"
#include "serial.h"

int NmeaProbe(CSerial* port) {
    if (!port) return 0;
    // A port that keeps talking without a sentence this parser takes (another protocol, noise)
    // must not hold the start-up: the probe gives up after so many reads.
    constexpr int kMaxReads = 64;
    char buf[256];
    for (int reads = 0; reads < kMaxReads; reads++) {
        int n = port->Read(reinterpret_cast<uint8_t*>(buf), (int)sizeof buf);
        if (n <= 0) return 0;
        if (NmeaDecode(buf, n) == 0) return 1;
        sensors_msleep(50);
    }
    return 0;
}

int NmeaConfig(CSerial*) {
    return 1;
}
