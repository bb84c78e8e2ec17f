// KML track document of an event clip: one placemark per picture frame (time, speed, altitude,
// G-sensor values), a fly-to tour over the same points, and two route lines. Built from a
// template held in the program: init, append each frame in time order, close, print, destroy.
#pragma once

#include <stdint.h>

#include "tinyxml.h"

// The recording's 117-byte frame record (shared recording formats); only its GPS, time and
// G-sensor fields are read here.
struct st_FRAME_INFO_V4;

struct kml_data {
    TiXmlDocument* document;
    TiXmlNode* placemark_tpl;  // cloned per frame, removed at close
    TiXmlNode* flyto_tpl;      // cloned per frame, removed at close
    char* speed_route;
    char* car_route;
    int speed_route_cap;
    int speed_route_len;
    int car_route_cap;
    int car_route_len;
    int miles;  // 0 km/h and metres, 1 miles per hour and feet
    int32_t first_time;
    int32_t last_time;
};

int kml_data_init(kml_data* data, int miles);
int kml_data_append(kml_data* data, const st_FRAME_INFO_V4* frame);
int kml_data_close(kml_data* data);
TiXmlDocument* kml_data_get_doc(kml_data* data);
int kml_data_destroy(kml_data* data);

// Frame record fields read by the track (byte offsets of the 117-byte record).
struct kml_frame_fields {
    uint32_t time;     // +17, seconds since the epoch
    double latitude;   // +46, ddmm.mmmm, negative for south
    double longitude;  // +54, dddmm.mmmm, negative for west
    int16_t speed;     // +62, km/h
    int16_t altitude;  // +64, metres
    int16_t course;    // +66, degrees 0-360
    int16_t g_x;       // +84, thousandths of g
    int16_t g_y;       // +86
    int16_t g_z;       // +88, gravity included
};
kml_frame_fields kml_read_frame(const st_FRAME_INFO_V4* frame);

int speed_to_unit(int km_per_hour, int miles);
int altitude_to_unit(int metres, int miles);
// ddmm.mmmm to degrees; a value that is not finite or beyond 180 degrees gives 0.
double nmea_to_degrees(double value);
