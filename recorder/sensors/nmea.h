// NMEA 0183 sentence parser of the GPS receiver's output and the GPS record built from it. The
// parser is table driven (GNGGA, GPGSA/GNGSA, GPGSV, GPRMC/GNRMC), keeps its whole state in
// static storage and belongs to the GPS thread alone (not re-entrant).
#pragma once

#include <stdint.h>

#include "gps_record.h"

class CSerial;

// Bounds of the parser: longest sentence name, field buffer, decoder field slots.
constexpr int NMEA_NAME_MAX = 13;
constexpr int NMEA_FIELD_BUFFER = 256;
constexpr int NMEA_FIELD_SLOTS = 25;
constexpr int NMEA_FIELD_SLOT_SIZE = 25;
constexpr int NMEA_SAT_ENTRIES = 36;

struct st_NMEA_GGA {
    uint8_t hour, minute, second;
    double latitude;  // ddmm.mmmm as received
    char ns;
    double longitude;
    char ew;
    uint8_t quality;
    uint8_t satellites;
    double hdop;
    double altitude;
    char alt_unit;
    double geoid;
    char geoid_unit;
    uint16_t count;
};

struct st_NMEA_GSA {
    char mode;
    uint8_t fix;  // 1 none, 2 2D, 3 3D
    uint16_t sats[NMEA_SAT_ENTRIES];
    double pdop, hdop, vdop;
    uint16_t count;
};

struct st_NMEA_GSV_SAT {
    uint16_t prn, elevation, azimuth, snr;
};

struct st_NMEA_GSV {
    uint8_t messages;
    uint16_t in_view;
    st_NMEA_GSV_SAT sat[NMEA_SAT_ENTRIES];
    uint16_t count;
};

struct st_NMEA_RMC {
    uint8_t hour, minute, second;
    char status;  // 'A' valid
    double latitude;
    char ns;
    double longitude;
    char ew;
    double speed;   // knots
    double course;  // degrees
    uint8_t day, month;
    uint16_t year;
    uint8_t magvar;
    uint8_t magvar_dir;
    char mode;
    uint16_t count;
};

// Satellite detail for the sensitivity dump.
struct GpsSatInfo {
    int32_t in_view;
    int32_t snr[NMEA_SAT_ENTRIES];
    double hdop;
};

// Resets the parser and every decoded record; 0.
int NmeaInit(void* unused);
// Feeds `len` bytes: 0 when a new RMC sentence was decoded since the previous call, else -1.
int NmeaDecode(const char* data, int len, void* unused = nullptr, int unused2 = 0);
// One byte of the sentence parser.
void NmeaDecodeChar(char c);
// 0 km/h, any other value mph; 0.
int NmeaSetSpeedUnit(int unit);
int NmeaGetSpeedUnit();
// Builds `gps` from the decoded records (see nmea_gps_info.cpp); 0 filled, -1 invalid RMC.
int GetGpsInfo(void* info, int dbg, int save_ref, int filter, st_GPS* gps);

// Field helpers: one field of `src` up to ',' '*' or NUL into `dst` (at most max-1 characters);
// -1 when empty. All fields of a field buffer into `count` slots of `size` bytes: the number
// of fields found, or -1 on bad arguments.
int GetAField(const char* src, unsigned char* dst, int max);
int GetFieldAll(const char* src, unsigned char* dst, int count, int size);

// Sentences from the decoded records (receiver stand-ins, replays). Each writes at most `size`
// bytes with its checksum and CR LF and returns the length, or -1 when `buf` is too small.
// EncodeGPGSV writes the whole satellite set (one sentence per four satellites, at most nine).
int EncodeGPGGA(char* buf, int size, void* gga);
int EncodeGPGSV(char* buf, int size, void* gsv);
int EncodeGPRMC(char* buf, int size, void* rmc);
// The sentences of the table's encode operations one after another (each record once): the
// total length, or -1 when `buf` (of `size` bytes) is too small.
int NmeaEncode(char* buf, int size, void* unused);
// The XOR of the characters between '$' (when present) and '*' (or the end).
uint8_t MakeNMEACheckSum(const char* sentence);

// Receiver probe: reads the port 256 bytes at a time, 50 ms apart, until a read gives nothing;
// 1 as soon as a new RMC sentence was decoded, else 0.
int NmeaProbe(CSerial* port);
// An NMEA receiver keeps its own settings: nothing is sent; 1.
int NmeaConfig(CSerial* port);

// A coordinate in degrees, minutes, seconds and milliseconds.
struct Dms {
    uint8_t sign;  // 1 negative
    uint8_t degrees;
    uint8_t minutes;
    uint8_t seconds;
    uint16_t milliseconds;
};
// ddmm.mmmm into degrees, minutes, seconds, milliseconds (rounded to the millisecond); 0, or -1
// for a null `out` or a value beyond 25599.9999.
int ddmm2dms(double ddmm, Dms* out);
// Back to ddmm.mmmm (negative with the sign flag).
double dms2ddmm(const Dms* in);
// The same conversion from the value printed with `decimals` (0 to 9) minute decimals, in whole
// numbers (no rounding error of the binary fraction); 0, or -1 on bad arguments.
int ddmm2dmsbystring(int decimals, double ddmm, Dms* out);
// Whole part (toward zero) into *whole, the fraction returned, like modf.
double d_modf(double value, double* whole);

// The decoded records and the count of sentences handed to a decoder since NmeaInit.
const st_NMEA_GGA* NmeaGGA();
const st_NMEA_GSA* NmeaGSA();
const st_NMEA_GSV* NmeaGSV();
const st_NMEA_RMC* NmeaRMC();
uint32_t NmeaCommandCount();
