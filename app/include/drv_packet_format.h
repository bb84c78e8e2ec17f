// The one-second driving records: the 127-byte drive record, the 96-byte head of a drive frame
// that carries an extra block (G-sensor and gyro samples, or the driving features computed from
// them), the recorder's 1344-byte driving packet, the GPS record inside them, and the extra-block
// kinds. The recorder writes them into its .drv files and sends them to the network program,
// which converts them for upload; both sides and the card files share these exact packed
// little-endian layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gps_record.h"

// Struct ids at byte 0 of each record; persisted in drive files, the numbers never change.
constexpr uint32_t DRV_FRAME_INFO_ID = 0xE5EF00AA;        // st_DRV_FRAME_INFO
constexpr uint32_t DRV_FRAME_INFO_EX_V2_ID = 0xE5EF02AA;  // st_DRV_FRAME_INFO_EX_V2 as the recorder writes it
constexpr uint32_t DRV_FRAME_INFO_EX_V2_CALC_ID =
    0xE5EF03AA;  // the same head as handed to the feature calculation
constexpr uint8_t DRV_FRAME_INFO_VERSION = 2;

// Extra-block kinds, carried in bytes 80-81 of st_DRV_FRAME_INFO_EX_V2. On a recorded frame they
// say what samples follow (1, 2) or which neighbour samples the frame holds (3 to 6); on an
// uploaded frame they name the driving-feature kind. Persisted and sent to the fleet server: the
// numbers never change. (The recorder's own table of file kinds also uses 7 to 12 for thinned
// samples, which clash with the upload kinds 10 and 11: the two tables are read in different
// places and are kept apart.)
enum drv_extra_type_e : int32_t {
    DRV_EXTRA_NONE = 0,                  // 127-byte st_DRV_FRAME_INFO, no head or block
    DRV_EXTRA_GSNR_RAW_100 = 1,          // 100 G-sensor samples (600 bytes)
    DRV_EXTRA_GSNR_GYRO_RAW_100 = 2,     // 100 G-sensor then 100 gyro samples (1200 bytes)
    DRV_EXTRA_GSNR_RAW_2_PRE = 3,        // 2 G-sensor samples before the stream (12 bytes)
    DRV_EXTRA_GSNR_RAW_2_POST = 4,       // 2 G-sensor samples after the stream (12 bytes)
    DRV_EXTRA_GSNR_GYRO_RAW_2_PRE = 5,   // 2 G-sensor then 2 gyro samples before (24 bytes)
    DRV_EXTRA_GSNR_GYRO_RAW_2_POST = 6,  // 2 G-sensor then 2 gyro samples after (24 bytes)
    DRV_EXTRA_GSNR_1HZ = 10,             // feature kinds of the upload ...
    DRV_EXTRA_GSNR_1HZ_ALG0 = 11,
    DRV_EXTRA_GSNR_10HZ = 20,
    DRV_EXTRA_GSNR_10HZ_ALG0 = 21,
    DRV_EXTRA_G_TYPE_SP_1 = 257,
    DRV_EXTRA_G_TYPE_SP_10 = 258,
    DRV_EXTRA_G_TYPE_SP_100 = 259,  // raw, as kind 2
    DRV_EXTRA_G_TYPE_NS_1 = 260,
    DRV_EXTRA_G_TYPE_NS_10 = 261,
    DRV_EXTRA_G_TYPE_NS_100 = 262,  // raw, as kind 1
};

constexpr int DRV_SAMPLES_PER_SECOND = 100;
constexpr int DRV_SAMPLE_BYTES = 6;                                                 // x, y, z int16
constexpr int DRV_SECOND_SAMPLE_BYTES = DRV_SAMPLES_PER_SECOND * DRV_SAMPLE_BYTES;  // 600
constexpr int DRV_NEIGHBOUR_BYTES = 2 * DRV_SAMPLE_BYTES;                           // 12
constexpr int DRV_EXTRA_MAX = 4096;  // largest extra block a frame may carry

// Extra kinds of the recorder's driving packet (persisted: numbers never change).
constexpr int DRV_PACKET_EXTRA_GSNR_CONTEXT = 50;       // 100 G samples, 2 before, 2 after: 624 bytes
constexpr int DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT = 51;  // st_DRV_EXTRA_51: 1248 bytes

#pragma pack(push, 1)

// One G-sensor or gyro sample.
struct st_DRV_SAMPLE {
    int16_t x;
    int16_t y;
    int16_t z;
};
static_assert(sizeof(st_DRV_SAMPLE) == 6, "st_DRV_SAMPLE is 6 bytes");

// The one-second drive record (struct id 0xE5EF00AA).
struct st_DRV_FRAME_INFO {
    uint32_t struct_id;  // DRV_FRAME_INFO_ID
    uint8_t version;     // DRV_FRAME_INFO_VERSION
    uint8_t reserved1[3];
    uint32_t time;        // seconds, UTC
    uint16_t utc_offset;  // minutes
    uint8_t dst;
    uint8_t reserved2;  // carried with the time fields
    uint16_t msec;
    st_GPS gps;
    int16_t g_x;  // the second's G-sensor value
    int16_t g_y;
    int16_t g_z;
    uint8_t reserved3[54];
    uint8_t one;         // 1
    uint8_t car_signal;  // low 5 bits used
    int16_t speed;
    int16_t alarm_in;   // low 4 bits used
    int16_t alarm_out;  // low 2 bits used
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
    uint32_t time;       // seconds, UTC
    int16_t utc_offset;  // minutes east of UTC (negative west of it)
    uint8_t dst;
    uint8_t reserved2;
    uint16_t msec;
    st_GPS gps;
    int16_t g_x;
    int16_t g_y;
    int16_t g_z;
    int16_t gyro_x;  // the second's gyro value (recorder's packet)
    int16_t gyro_y;
    int16_t gyro_z;
    uint8_t g_count;     // number of G-sensor samples
    uint8_t gyro_count;  // number of gyro samples
    uint8_t car_signal;
    uint16_t speed;
    uint16_t alarm_in;
    uint16_t alarm_out;
    uint16_t engine_speed;  // RPM
    uint16_t extra_type;    // drv_extra_type_e
    uint16_t extra_size;    // bytes of the extra block (0 to DRV_EXTRA_MAX)
    // The recorder's packet: the OR of the second's status flag words (versions 3 and 4) and of
    // its record-status values (version 4). The uploader overwrites byte 84 with the recorder's
    // format version before the feature calculation.
    uint16_t status_flags;
    uint8_t record_flag;
    uint8_t reserved4[9];
};
static_assert(sizeof(st_DRV_FRAME_INFO_EX_V2) == 96, "st_DRV_FRAME_INFO_EX_V2 is 96 bytes");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, time) == 8, "time at 8");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, g_x) == 57, "G value at 57");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, g_count) == 69, "G count at 69");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, car_signal) == 71, "car signal at 71");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, extra_type) == 80, "extra type at 80");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, extra_size) == 82, "extra size at 82");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, gyro_x) == 63, "gyro value at 63");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, status_flags) == 84, "status flags at 84");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, record_flag) == 86, "record flag at 86");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, utc_offset) == 12, "UTC offset at 12");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, msec) == 16, "milliseconds at 16");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, gps) == 18, "GPS at 18");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, speed) == 72, "speed at 72");
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, engine_speed) == 78, "RPM at 78");

// Neighbour samples: two G-sensor samples, then (types 5 and 6) two gyro samples.
struct st_DRV_NEIGHBOURS {
    st_DRV_SAMPLE g[2];
    st_DRV_SAMPLE gyro[2];
};
static_assert(sizeof(st_DRV_NEIGHBOURS) == 24, "st_DRV_NEIGHBOURS is 24 bytes");

// Extra block of kind 51, as the recorder's driving packet carries it.
struct st_DRV_EXTRA_51 {
    st_DRV_SAMPLE g[100];     // in arrival order
    st_DRV_SAMPLE gyro[100];  // zeros when the gyro second is missing
    st_DRV_SAMPLE g_before[2];
    st_DRV_SAMPLE g_after[2];
    st_DRV_SAMPLE gyro_before[2];
    st_DRV_SAMPLE gyro_after[2];
};
static_assert(sizeof(st_DRV_EXTRA_51) == 1248, "st_DRV_EXTRA_51 is 1248 bytes");

// Extra block of kind 50.
struct st_DRV_EXTRA_50 {
    st_DRV_SAMPLE g[100];
    st_DRV_SAMPLE g_before[2];
    st_DRV_SAMPLE g_after[2];
};
static_assert(sizeof(st_DRV_EXTRA_50) == 624, "st_DRV_EXTRA_50 is 624 bytes");

// The recorder's one-second driving packet (struct id 0xE5EF02AA, extra kind 51), read on the
// network side as a st_DRV_FRAME_INFO_EX_V2 head and its extra block.
struct st_DRV_FRAME_INFO_PACKET_A2 {
    st_DRV_FRAME_INFO_EX_V2 head;
    st_DRV_EXTRA_51 extra;
};
static_assert(sizeof(st_DRV_FRAME_INFO_PACKET_A2) == 1344, "st_DRV_FRAME_INFO_PACKET_A2 is 1344 bytes");
static_assert(offsetof(st_DRV_FRAME_INFO_PACKET_A2, extra) == 96, "extra block at 96");

// ---- the driving-data file (.drv) ----------------------------------------------------------
// A .drv file: the 36-byte st_FILE_HEADER (kind "drv", mdt_format.h), a st_DRV_HEADER, on
// Pavon and Corvin-S a START FRAME, one record per second (a packet head whose extra kind and
// size name the body that follows it), and on those models an END FRAME. Card maintenance and
// the network programs read these files: the layouts and numbers never change.
constexpr uint32_t DRV_HEADER_ID = 0xE6EF00AA;
constexpr uint8_t DRV_HEADER_VERSION = 2;
// Kinds of the START and END FRAMEs (persisted).
constexpr uint16_t DRV_FRAME_KIND_START = 5;
constexpr uint16_t DRV_FRAME_KIND_END = 6;

struct st_DRV_HEADER {
    uint32_t struct_id;  // DRV_HEADER_ID
    uint8_t version;     // DRV_HEADER_VERSION
    uint8_t reserved1[3];
    uint8_t mac[6];
    uint8_t vehicle_id[60];  // 30 UTF-16LE characters, copied whole
    uint8_t driver_id[60];
    uint8_t one;              // 1
    uint32_t engine_on_time;  // first second of the current drive (unaligned)
    uint8_t reserved2[4];
};
static_assert(sizeof(st_DRV_HEADER) == 143, "st_DRV_HEADER is 143 bytes");
static_assert(offsetof(st_DRV_HEADER, mac) == 8, "MAC at 8");
static_assert(offsetof(st_DRV_HEADER, vehicle_id) == 14, "vehicle id at 14");
static_assert(offsetof(st_DRV_HEADER, driver_id) == 74, "driver id at 74");
static_assert(offsetof(st_DRV_HEADER, one) == 134, "marker at 134");
static_assert(offsetof(st_DRV_HEADER, engine_on_time) == 135, "engine-on time at 135");

// START FRAME (kind 5) and END FRAME (kind 6): a packet head and the 2 G-sensor and 2 gyro
// samples just before the file's first second, or just after its last one.
struct st_DRV_FRAME_INFO_PACKET_USER {
    st_DRV_FRAME_INFO_EX_V2 head;
    st_DRV_NEIGHBOURS samples;
};
static_assert(sizeof(st_DRV_FRAME_INFO_PACKET_USER) == 120, "st_DRV_FRAME_INFO_PACKET_USER is 120 bytes");

#pragma pack(pop)
