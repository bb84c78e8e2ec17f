// The one-second driving records: the 127-byte drive record, the 96-byte head of a drive frame
// that carries an extra block (G-sensor and gyro samples, or the driving features computed from
// them), the GPS record inside both, and the extra-block kinds. The recorder writes them into
// its .drv files and sends them to the network program, which converts them for upload; both
// sides and the card files share these exact packed little-endian layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Struct ids at byte 0 of each record; persisted in drive files, the numbers never change.
constexpr uint32_t DRV_FRAME_INFO_ID = 0xE5EF00AA;        // st_DRV_FRAME_INFO
constexpr uint32_t DRV_FRAME_INFO_EX_V2_ID = 0xE5EF02AA;  // st_DRV_FRAME_INFO_EX_V2 as the recorder writes it
constexpr uint32_t DRV_FRAME_INFO_EX_V2_CALC_ID = 0xE5EF03AA;  // the same head as handed to the feature calculation
constexpr uint8_t DRV_FRAME_INFO_VERSION = 2;

// Extra-block kinds, carried in bytes 80-81 of st_DRV_FRAME_INFO_EX_V2. On a recorded frame they
// say what samples follow (1, 2) or which neighbour samples the frame holds (3 to 6); on an
// uploaded frame they name the driving-feature kind. Persisted and sent to the fleet server: the
// numbers never change.
enum drv_extra_type_e : int32_t {
    DRV_EXTRA_NONE = 0,                    // 127-byte st_DRV_FRAME_INFO, no head or block
    DRV_EXTRA_GSNR_RAW_100 = 1,            // 100 G-sensor samples (600 bytes)
    DRV_EXTRA_GSNR_GYRO_RAW_100 = 2,       // 100 G-sensor then 100 gyro samples (1200 bytes)
    DRV_EXTRA_GSNR_RAW_2_PRE = 3,          // 2 G-sensor samples before the stream (12 bytes)
    DRV_EXTRA_GSNR_RAW_2_POST = 4,         // 2 G-sensor samples after the stream (12 bytes)
    DRV_EXTRA_GSNR_GYRO_RAW_2_PRE = 5,     // 2 G-sensor then 2 gyro samples before (24 bytes)
    DRV_EXTRA_GSNR_GYRO_RAW_2_POST = 6,    // 2 G-sensor then 2 gyro samples after (24 bytes)
    DRV_EXTRA_GSNR_1HZ = 10,               // feature kinds of the upload ...
    DRV_EXTRA_GSNR_1HZ_ALG0 = 11,
    DRV_EXTRA_GSNR_10HZ = 20,
    DRV_EXTRA_GSNR_10HZ_ALG0 = 21,
    DRV_EXTRA_G_TYPE_SP_1 = 257,
    DRV_EXTRA_G_TYPE_SP_10 = 258,
    DRV_EXTRA_G_TYPE_SP_100 = 259,         // raw, as kind 2
    DRV_EXTRA_G_TYPE_NS_1 = 260,
    DRV_EXTRA_G_TYPE_NS_10 = 261,
    DRV_EXTRA_G_TYPE_NS_100 = 262,         // raw, as kind 1
};

constexpr int DRV_SAMPLES_PER_SECOND = 100;
constexpr int DRV_SAMPLE_BYTES = 6;                                               // x, y, z int16
constexpr int DRV_SECOND_SAMPLE_BYTES = DRV_SAMPLES_PER_SECOND * DRV_SAMPLE_BYTES;  // 600
constexpr int DRV_NEIGHBOUR_BYTES = 2 * DRV_SAMPLE_BYTES;                           // 12
constexpr int DRV_EXTRA_MAX = 4096;  // largest extra block a frame may carry

#pragma pack(push, 1)

// One G-sensor or gyro sample.
struct st_DRV_SAMPLE {
    int16_t x;
    int16_t y;
    int16_t z;
};
static_assert(sizeof(st_DRV_SAMPLE) == 6, "st_DRV_SAMPLE is 6 bytes");

// GPS fix of the second (NMEA-form latitude ddmm.mmmm and longitude dddmm.mmmm, negative for
// south and west).
struct st_GPS {
    uint8_t status;  // 0: no valid fix
    double latitude;
    double longitude;
    int16_t speed;     // km/h
    int16_t altitude;  // metres
    int16_t heading;   // degrees
    int16_t year;
    int16_t month;
    int16_t day_of_week;
    int16_t day;
    int16_t hour;
    int16_t minute;
    int16_t second;
    int16_t millisecond;
};
static_assert(sizeof(st_GPS) == 39, "st_GPS is 39 bytes");

// The one-second drive record (struct id 0xE5EF00AA).
struct st_DRV_FRAME_INFO {
    uint32_t struct_id;   // DRV_FRAME_INFO_ID
    uint8_t version;      // DRV_FRAME_INFO_VERSION
    uint8_t reserved1[3];
    uint32_t time;        // seconds, UTC
    uint16_t utc_offset;  // minutes
    uint8_t dst;
    uint8_t reserved2;    // carried with the time fields
    uint16_t msec;
    st_GPS gps;
    int16_t g_x;  // the second's G-sensor value
    int16_t g_y;
    int16_t g_z;
    uint8_t reserved3[54];
    uint8_t one;         // 1
    uint8_t car_signal;  // low 5 bits used
    int16_t speed;
    int16_t alarm_in;    // low 4 bits used
    int16_t alarm_out;   // low 2 bits used
    int16_t engine_speed;
};
static_assert(sizeof(st_DRV_FRAME_INFO) == 127, "st_DRV_FRAME_INFO is 127 bytes");
static_assert(offsetof(st_DRV_FRAME_INFO, gps) == 18, "GPS at 18");
static_assert(offsetof(st_DRV_FRAME_INFO, g_x) == 57, "G value at 57");
static_assert(offsetof(st_DRV_FRAME_INFO, one) == 117, "marker byte at 117");
static_assert(offsetof(st_DRV_FRAME_INFO, engine_speed) == 125, "engine speed at 125");

// The head of a drive frame with an extra block (struct id 0xE5EF02AA, or 0xE5EF03AA on the
// heads handed to the feature calculation); the extra block follows it.
struct st_DRV_FRAME_INFO_EX_V2 {
    uint32_t struct_id;
    uint8_t version;  // format version
    uint8_t reserved1[3];
    uint32_t time;  // seconds, UTC
    uint16_t utc_offset;
    uint8_t dst;
    uint8_t reserved2;
    uint16_t msec;
    st_GPS gps;
    int16_t g_x;
    int16_t g_y;
    int16_t g_z;
    uint8_t reserved3[6];
    uint8_t g_count;     // number of G-sensor samples
    uint8_t gyro_count;  // number of gyro samples
    uint8_t car_signal;
    int16_t speed;
    int16_t alarm_in;
    int16_t alarm_out;
    int16_t engine_speed;
    uint16_t extra_type;  // drv_extra_type_e
    uint16_t extra_size;  // bytes of the extra block (0 to DRV_EXTRA_MAX)
    uint8_t recorder_version;  // the recorder's format version, kept here by the uploader
    uint8_t reserved4[11];
};
static_assert(sizeof(st_DRV_FRAME_INFO_EX_V2) == 96, "st_DRV_FRAME_INFO_EX_V2 is 96 bytes");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, time) == 8, "time at 8");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, g_x) == 57, "G value at 57");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, g_count) == 69, "G count at 69");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, car_signal) == 71, "car signal at 71");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, extra_type) == 80, "extra type at 80");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, extra_size) == 82, "extra size at 82");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, recorder_version) == 84, "recorder version at 84");

// Neighbour samples: two G-sensor samples, then (types 5 and 6) two gyro samples.
struct st_DRV_NEIGHBOURS {
    st_DRV_SAMPLE g[2];
    st_DRV_SAMPLE gyro[2];
};
static_assert(sizeof(st_DRV_NEIGHBOURS) == 24, "st_DRV_NEIGHBOURS is 24 bytes");

#pragma pack(pop)
