// KML track document builder.
#include "kml_data.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "dr_log.h"
#include "xml_path.h"

namespace {
constexpr int kRouteStep = 4096;
// One route entry takes about 40 characters, so this reserve holds it with plenty to spare.
constexpr int kRouteMinFree = 512;

// The document template (UTF-8 with a byte-order mark; LF here, CR LF once loaded). Its sample
// values never reach a finished document: each is replaced, or removed with its template node.
const char kTemplate[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:gx=\"http://www.google.com/kml/ext/2.2\">\n"
    "<Folder>\n"
    "\t<name>GPS-Track by TRAMO</name>\n"
    "\t<open>1</open>\n"
    "\t<description></description>\n"
    "\t<Style id=\"KV_KMLStyle1\">\n"
    "\t\t<IconStyle>\n"
    "\t\t\t<color>df00ff00</color>\n"
    "\t\t\t<scale>0.7</scale>\n"
    "\t\t\t<Icon><href>@ICON@</href></Icon>\n"
    "\t\t</IconStyle>\n"
    "\t</Style>\n"
    "\t<Style id=\"KV_KMLStyle2\">\n"
    "\t\t<IconStyle>\n"
    "\t\t\t<color>df0000ff</color>\n"
    "\t\t\t<scale>0.7</scale>\n"
    "\t\t\t<Icon><href>@ICON@</href></Icon>\n"
    "\t\t</IconStyle>\n"
    "\t</Style>\n"
    "\t<Folder>\n"
    "\t\t<name>Points</name>\n"
    "\t\t<Placemark>\n"
    "\t\t\t<name></name>\n"
    "\t\t\t<description><![CDATA[TIME : sample]]></description>\n"
    "\t\t\t<LookAt>\n"
    "\t\t\t\t<latitude>37.500000</latitude>\n"
    "\t\t\t\t<longitude>127.000000</longitude>\n"
    "\t\t\t\t<range>500</range>\n"
    "\t\t\t\t<heading>0</heading>\n"
    "\t\t\t</LookAt>\n"
    "\t\t\t<Style>\n"
    "\t\t\t\t<IconStyle>\n"
    "\t\t\t\t\t<color>df00ff00</color>\n"
    "\t\t\t\t\t<scale>0.7</scale>\n"
    "\t\t\t\t\t<Icon><href>@ICON@</href></Icon>\n"
    "\t\t\t\t\t<heading>0</heading>\n"
    "\t\t\t\t</IconStyle>\n"
    "\t\t\t</Style>\n"
    "\t\t\t<Point>\n"
    "\t\t\t\t<extrude>1</extrude>\n"
    "\t\t\t\t<altitudeMode>relativeToGround</altitudeMode>\n"
    "\t\t\t\t<coordinates>127.000000,37.500000,0.000000</coordinates>\n"
    "\t\t\t</Point>\n"
    "\t\t</Placemark>\n"
    "\t</Folder>\n"
    "\t<Placemark id=\"CarRoute\">\n"
    "\t\t<name>Car Track</name>\n"
    "\t\t<Style>\n"
    "\t\t\t<LineStyle>\n"
    "\t\t\t\t<color>7FFF0000</color>\n"
    "\t\t\t\t<width>5</width>\n"
    "\t\t\t</LineStyle>\n"
    "\t\t</Style>\n"
    "\t\t<LineString>\n"
    "\t\t\t<tessellate>1</tessellate>\n"
    "\t\t\t<coordinates></coordinates>\n"
    "\t\t</LineString>\n"
    "\t</Placemark>\n"
    "\t<Placemark id=\"SpeedRoute\">\n"
    "\t\t<name>Car Track (Speed)</name>\n"
    "\t\t<Style>\n"
    "\t\t\t<LineStyle>\n"
    "\t\t\t\t<color>7F00FFFF</color>\n"
    "\t\t\t\t<width>4</width>\n"
    "\t\t\t</LineStyle>\n"
    "\t\t</Style>\n"
    "\t\t<LineString>\n"
    "\t\t\t<tessellate>1</tessellate>\n"
    "\t\t\t<altitudeMode>relativeToGround</altitudeMode>\n"
    "\t\t\t<coordinates></coordinates>\n"
    "\t\t</LineString>\n"
    "\t</Placemark>\n"
    "\t<gx:Tour>\n"
    "\t\t<name>Play me!</name>\n"
    "\t\t<gx:Playlist>\n"
    "\t\t\t<gx:FlyTo>\n"
    "\t\t\t\t<gx:duration>1.0</gx:duration>\n"
    "\t\t\t\t<gx:flyToMode>smooth</gx:flyToMode>\n"
    "\t\t\t\t<LookAt>\n"
    "\t\t\t\t\t<longitude>127.000000</longitude>\n"
    "\t\t\t\t\t<latitude>37.500000</latitude>\n"
    "\t\t\t\t\t<heading>0</heading>\n"
    "\t\t\t\t\t<range>200</range>\n"
    "\t\t\t\t</LookAt>\n"
    "\t\t\t</gx:FlyTo>\n"
    "\t\t</gx:Playlist>\n"
    "\t</gx:Tour>\n"
    "</Folder>\n"
    "</kml>\n";

// Expands the template while copying it: each LF becomes CR LF and each @ICON@ the arrow's address
// on the map service.
std::string template_text() {
    std::string t;
    std::string icon = std::string(KML_MAP_SERVICE) + "/mapfiles/kml/shapes/arrow.png";
    for (const char* p = kTemplate; *p; ++p) {
        if (*p == '\n') {
            t += "\r\n";
        } else if (strncmp(p, "@ICON@", 6) == 0) {
            t += icon;
            // Five here and one from the loop step over the six characters of the marker.
            p += 5;
        } else {
            t += *p;
        }
    }
    return t;
}

// T sets both the width and the sign of the value. The copy is needed because fields lie at
// offsets such as 17 and 46, where reading through a cast pointer would be a misaligned access.
template <typename T>
T read_le(const unsigned char* rec, int offset) {
    T v;
    memcpy(&v, rec + offset, sizeof v);  // the record is packed little-endian, as the host
    return v;
}

// Formats in the local time zone; a time that cannot be converted gives an empty text.
std::string local_time_text(int32_t t) {
    time_t tt = (time_t)t;
    struct tm tmv;
    char text[64] = "";
    if (localtime_r(&tt, &tmv)) strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S", &tmv);
    return text;
}

// Appends one "lon,lat,value " entry, growing the buffer in steps.
void route_append(char** buf, int* cap, int* len, double lon, double lat, int value) {
    // The buffer is made on the first entry, so a track without frames keeps a null pointer and
    // kml_data_close leaves its coordinates alone.
    if (!*buf) {
        *buf = (char*)calloc(1, kRouteStep);
        if (!*buf) {
            LOG_E("alloc fail %d byte\n", kRouteStep);
            return;
        }
        *cap = kRouteStep;
        *len = 0;
    }
    // The first growth comes once 3584 of the 4096 bytes are used, and each one adds a single
    // step.
    if (*cap - *len <= kRouteMinFree) {
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // valid: the route so far is kept and only this entry is lost.
        char* grown = (char*)realloc(*buf, (size_t)*cap + kRouteStep);
        if (!grown) {
            LOG_E("alloc fail %d byte\n", *cap + kRouteStep);
            return;
        }
        memset(grown + *cap, 0, kRouteStep);
        *buf = grown;
        *cap += kRouteStep;
    }
    // KML wants longitude before latitude, and the blank at the end separates the entries:
    // "127.500000,37.250000,60.000000 ".
    int n = snprintf(*buf + *len, (size_t)(*cap - *len), "%.6f,%.6f,%.6f ", lon, lat, (double)value);
    // snprintf returns the length the full text would have had, so the clamp keeps `len` inside
    // the buffer. `len` ends on the NUL, which the next entry overwrites.
    if (n > 0) *len += n < *cap - *len ? n : *cap - *len - 1;
}
}  // namespace

// The offsets are the record's layout and must change together with it. `frame` must not be null;
// kml_data_append checks that before calling.
kml_frame_fields kml_read_frame(const st_FRAME_INFO_V4* frame) {
    const unsigned char* rec = reinterpret_cast<const unsigned char*>(frame);
    kml_frame_fields f;
    f.time = read_le<uint32_t>(rec, 17);
    f.latitude = read_le<double>(rec, 46);
    f.longitude = read_le<double>(rec, 54);
    f.speed = read_le<int16_t>(rec, 62);
    f.altitude = read_le<int16_t>(rec, 64);
    f.course = read_le<int16_t>(rec, 66);
    f.g_x = read_le<int16_t>(rec, 84);
    f.g_y = read_le<int16_t>(rec, 86);
    f.g_z = read_le<int16_t>(rec, 88);
    return f;
}

// Integer conversion at 0.621 miles to the kilometre, with 500 added to round: 100 gives 62600 /
// 1000 = 62. The 16-bit values of a frame cannot overflow the product.
int speed_to_unit(int x, int miles) { return miles ? (x * 621 + 500) / 1000 : x; }

// The same scheme at 3.281 feet to the metre: 100 gives 328600 / 1000 = 328.
int altitude_to_unit(int x, int miles) { return miles ? (x * 3281 + 500) / 1000 : x; }

// The input holds degrees times 100 plus minutes: 3730.0 is 37 degrees 30 minutes and gives 37 +
// 30 / 60 = 37.5. The sign carries through both terms, so -12730.0 gives -127 - 0.5 = -127.5.
double nmea_to_degrees(double v) {
    // A damaged record's value (NaN, infinite, far out of range) would make the cast undefined:
    // it shows as no position.
    if (!isfinite(v) || v > 18000.0 || v < -18000.0) return 0.0;
    int d = (int)v / 100;
    return d + (v - 100.0 * d) / 60.0;
}

// Must run before the other kml_data calls. It overwrites the struct without freeing anything, so
// one already in use has to be destroyed first. After a failure the document is null, and append
// and close then do nothing.
int kml_data_init(kml_data* data, int miles) {
    memset(data, 0, sizeof *data);
    data->document = new TiXmlDocument();
    std::string text = template_text();
    data->document->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (data->document->Error()) {
        printf("[Line %d:Column %d] %s\n", data->document->ErrorRow(), data->document->ErrorCol(),
               data->document->ErrorDesc());
        printf("internal error\n");
        delete data->document;
        data->document = nullptr;
        return -1;
    }
    // Both templates stay linked in the document while frames are added, as their parents are
    // where the copies go; kml_data_close takes them out.
    data->placemark_tpl = SelectSingleNode(data->document, "kml/Folder/Folder/Placemark");
    data->flyto_tpl = SelectSingleNode(data->document, "kml/Folder/gx:Tour/gx:Playlist/gx:FlyTo");
    // The starting values lie at opposite ends so that the first frame replaces both.
    data->first_time = INT_MAX;
    data->last_time = 0;
    data->miles = miles;
    return 0;
}

// Each frame adds a point mark, a stop of the tour and one entry in each of the two routes. The
// return value is 0 even when the frame is skipped for lack of a document, a template or a frame.
int kml_data_append(kml_data* data, const st_FRAME_INFO_V4* frame) {
    if (!data->document || !data->placemark_tpl || !data->flyto_tpl || !frame) return 0;
    kml_frame_fields f = kml_read_frame(frame);
    double lat = nmea_to_degrees(f.latitude);
    double lon = nmea_to_degrees(f.longitude);
    int course = f.course;
    // Brings the course into -180..180, so 270 becomes -90. The icon is then turned half a circle
    // from it: -90 gives 90, and a course of 90 gives -90.
    if (course > 180 && course <= 360) course -= 360;
    int icon_heading = course < 0 ? course + 180 : course - 180;
    int32_t t = (int32_t)f.time;
    // Minimum and maximum are tracked, so the period in the folder name does not depend on the
    // order of the frames.
    if (t < data->first_time) data->first_time = t;
    if (t > data->last_time) data->last_time = t;

    // The copy includes the whole subtree and the paths below start at it, so the template itself
    // stays unchanged for the next frame.
    TiXmlNode* mark = data->placemark_tpl->Clone();
    const char* unit_speed = data->miles ? "mile" : "km";
    const char* unit_alt = data->miles ? "feet" : "m";
    // The sensor values are in thousandths. 1 is taken off the Z value, so a reading of 1000 shows
    // as 0.00.
    ModifyNodeTextBySingleNode(
        mark, "description",
        "TIME&nbsp;:&nbsp;%s<BR>Speed&nbsp;:&nbsp;%d&nbsp;%s/h&nbsp;&nbsp;<BR>Altitude&nbsp;:&nbsp;%d&nbsp;%s<BR>"
        "GSensorX&nbsp;:&nbsp;%.2f<BR>GSensorY&nbsp;:&nbsp;%.2f<BR>GSensorZ&nbsp;:&nbsp;%.2f",
        local_time_text(t).c_str(), speed_to_unit(f.speed, data->miles), unit_speed,
        altitude_to_unit(f.altitude, data->miles), unit_alt, (double)(f.g_x / 1000.0f), (double)(f.g_y / 1000.0f),
        (double)(f.g_z / 1000.0f - 1.0f));
    ModifyNodeTextBySingleNode(mark, "LookAt/latitude", "%.6f", lat);
    ModifyNodeTextBySingleNode(mark, "LookAt/longitude", "%.6f", lon);
    ModifyNodeTextBySingleNode(mark, "LookAt/heading", "%d", course);
    ModifyNodeTextBySingleNode(mark, "Style/IconStyle/heading", "%d", icon_heading);
    ModifyNodeTextBySingleNode(mark, "Point/coordinates", "%.6f,%.6f,%.6f", lon, lat, 0.0);
    // Linking hands the copy over to the document, which frees it later; it must not be deleted
    // here. Adding at the end keeps the marks in the order of the calls.
    data->placemark_tpl->Parent()->LinkEndChild(mark);

    TiXmlNode* fly = data->flyto_tpl->Clone();
    ModifyNodeTextBySingleNode(fly, "LookAt/latitude", "%.6f", lat);
    ModifyNodeTextBySingleNode(fly, "LookAt/longitude", "%.6f", lon);
    ModifyNodeTextBySingleNode(fly, "LookAt/heading", "%d", course);
    // The tour plays its stops in document order, so frames have to be appended in the order they
    // were driven.
    data->flyto_tpl->Parent()->LinkEndChild(fly);

    // Speed takes the place of the height, and since the SpeedRoute line is relative to the ground
    // it rises where the car was faster. The value is the recorded one, not converted to miles.
    route_append(&data->speed_route, &data->speed_route_cap, &data->speed_route_len, lon, lat, f.speed);
    // The CarRoute line sets no altitude mode, so KML's default clamps it to the ground and the
    // altitude is carried only as data.
    route_append(&data->car_route, &data->car_route_cap, &data->car_route_len, lon, lat, f.altitude);
    return 0;
}

// Call it once the last frame is in: with the templates gone, later kml_data_append calls add
// nothing.
int kml_data_close(kml_data* data) {
    if (!data->document) return 0;
    // RemoveChild also deletes the node, which is why the pointers are cleared afterwards. A
    // template left in place would show up as a point and a tour stop at the sample position.
    if (data->placemark_tpl) data->placemark_tpl->Parent()->RemoveChild(data->placemark_tpl);
    if (data->flyto_tpl) data->flyto_tpl->Parent()->RemoveChild(data->flyto_tpl);
    data->placemark_tpl = nullptr;
    data->flyto_tpl = nullptr;
    if (data->car_route) {
        // Both route placemarks sit directly under the outer Folder, so the id attribute is what
        // tells them apart.
        TiXmlNode* route = SelectSingleNode(data->document, "kml/Folder/Placemark/@id=CarRoute");
        if (route) ModifyNodeFixedTextBySingleNode(route, "LineString/coordinates", data->car_route);
    }
    if (data->speed_route) {
        TiXmlNode* route = SelectSingleNode(data->document, "kml/Folder/Placemark/@id=SpeedRoute");
        if (route) ModifyNodeFixedTextBySingleNode(route, "LineString/coordinates", data->speed_route);
    }
    free(data->car_route);
    free(data->speed_route);
    // Clearing the pointers lets kml_data_destroy free them again without harm, as free ignores
    // null.
    data->car_route = data->speed_route = nullptr;
    data->car_route_cap = data->car_route_len = data->speed_route_cap = data->speed_route_len = 0;
    const char* vehicle = getenv("VEHICLE_ID");
    // Replaces the name of the inner folder, the one holding the points, by the vehicle and the
    // period. Without VEHICLE_ID the text starts at the bracket.
    ModifyNodeTextBySingleNode(data->document, "kml/Folder/Folder/name", "%s(%s - %s)", vehicle ? vehicle : "",
                               local_time_text(data->first_time).c_str(), local_time_text(data->last_time).c_str());
    return 0;
}

// The document still belongs to `data`: the caller must not delete it nor use it after
// kml_data_destroy. It is null after a failed init.
TiXmlDocument* kml_data_get_doc(kml_data* data) { return data->document; }

// Works after a failed init, after close and when called twice, but not on a struct that
// kml_data_init never filled. The templates need no freeing of their own, being part of the
// document.
int kml_data_destroy(kml_data* data) {
    delete data->document;
    data->document = nullptr;
    // A document destroyed without close still frees its route buffers.
    free(data->car_route);
    free(data->speed_route);
    data->car_route = data->speed_route = nullptr;
    return 0;
}
