// Position filter: rejects fixes that cannot be true (a reported speed above the limit, a jump
// that would need more than the limit speed, a first fix too far from where the vehicle was last
// seen) and keeps the last accepted fix on the card as the reference for the next start (written
// by a thread of its own, never the GPS thread; read and written only while slot 0's card holds
// its role). Great-circle distances by the haversine formula.
// GPS thread only.
#pragma once

#include "gps_record.h"

constexpr const char* GPS_REF_FILE = "/mnt/mmc0/log/gps_ref.log";
constexpr int GPS_FILTER_REJECTED = -2;

// The filter record.
struct st_GPS_FILTER {
    int speed_limit;        // km/h
    int retry_limit;        // rejected fixes in a row before the next becomes the reference
    double start_distance;  // metres
    double speed_limit_ms;  // m/s
    int established;        // 1 once a reference was accepted in this run
    int mismatch;           // fixes rejected since the last accepted one
    st_GPS ref;
};

extern const double radius_meter;
extern const double radius_km;
extern const double radius_mi;

// Creates the record from the settings (GPS_FILTER_ENABLE on) and loads the reference file.
void GpsFilterInit();
// Tests one fix: its status when it passes (unchanged), GPS_FILTER_REJECTED when replaced by
// zeros with status 254. `save_ref` 1 allows writing the reference file.
int GpsFilterCal(st_GPS* gps, int save_ref);
void GpsFilterFree();
// The record, null when none exists (tests).
const st_GPS_FILTER* GpsFilterGet();
// Waits at most `limit_ms` until the reference handed to the writer is on the card (or its write
// failed). 0 done, -1 on time-out.
int GpsFilterRefFlush(int limit_ms);
// 1 while a reference waits for the writer or is being written.
int GpsFilterRefPending();

// Degree-minute value / 100 (dd.mmmmmm) to decimal degrees.
double convert2DecimalDeg(double x);
// Distance between two positions in NMEA degree-minute form (negative south and west).
double haversine_meter(double lat1, double lon1, double lat2, double lon2);
double haversine_km(double lat1, double lon1, double lat2, double lon2);
double haversine_mi(double lat1, double lon1, double lat2, double lon2);
// UTC seconds of a record's date and time.
long gps_record_utc(const st_GPS* gps);
