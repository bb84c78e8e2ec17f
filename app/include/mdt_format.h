// Byte layout of the recording files: the data file (.mdt), its index (.mdx), the network clip
// (.mdn, the data file's layout without an index) and the file header that the driving-data
// file (.drv) shares. The recorder writes these files and the network programs read them to cut
// upload clips, so every record here is packed, little-endian and fixed in size; this header
// depends on nothing but the C library.
//
// Persisted values: struct ids, versions, record types, stream kinds, frame types, event bits and
// status bits are stored in files on the cards; they keep their numbers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "recording records are little-endian and accessed as packed native fields");

// ---- struct ids (form 0xXXEF00AA) ------------------------------------------------------------
constexpr uint32_t MDT_ID_FRAME_INFO = 0xE1EF00AAu;   // frame record
constexpr uint32_t MDT_ID_DATA_HEADER = 0xE2EF00AAu;  // data header of .mdt/.mdn
constexpr uint32_t MDT_ID_DRV_FILE = 0xE4EF00AAu;     // file header of a .drv
constexpr uint32_t MDT_ID_INDEX_FILE = 0xF1EF00AAu;   // file header of a .mdx
constexpr uint32_t MDT_ID_DATA_FILE = 0xF2EF00AAu;    // file header of a .mdt/.mdn

constexpr uint8_t MDT_FILE_HEADER_VERSION = 2;
constexpr uint8_t MDT_DATA_HEADER_VERSION = 2;
constexpr uint8_t MDT_FRAME_INFO_VERSION = 4;

// Kind texts at file-header offset 22 (three characters, no NUL).
constexpr const char MDT_KIND_INDEX[] = "mdx";
constexpr const char MDT_KIND_DATA[] = "mdt";  // also in a network clip
constexpr const char MDT_KIND_DRV[] = "drv";

// ---- record types (frame record offset 8) ----------------------------------------------------
enum en_MDT_RECORD_TYPE : uint8_t {
    MDT_REC_VIDEO = 1,  // video frame or picture
    MDT_REC_AUDIO = 2,
    MDT_REC_GSNR = 4,  // block of ten G-sensor samples
    MDT_REC_END = 5,   // end record of a normally closed file
    MDT_REC_GYRO = 6,  // block of ten gyro samples
};

// ---- stream kinds (offset 35) and frame types (offset 37) ------------------------------------
enum en_MDT_STREAM_KIND : uint8_t {
    MDT_STREAM_NONE = 0,  // sensor blocks and the end record
    MDT_STREAM_JPEG = 2,
    MDT_STREAM_H264 = 5,
    MDT_STREAM_AUDIO = 11,
};
enum en_MDT_FRAME_TYPE : uint8_t {
    MDT_FRAME_NONE = 0,
    MDT_FRAME_JPEG = 1,
    MDT_FRAME_H264_KEY = 2,
    MDT_FRAME_H264_OTHER = 3,
};

// ---- event phase (offset 42) -----------------------------------------------------------------
enum en_MDT_EVENT_PHASE : uint16_t {
    MDT_PHASE_NONE = 0,  // normal recordings
    MDT_PHASE_PRE = 1,   // pre-window, up to and including the trigger second
    MDT_PHASE_POST = 2,
};

// ---- event bits (offset 90; also the layout of the trigger bits ORed into the status bits) ---
enum : uint16_t {
    DEVENT_MOTION = 0x0001,         // event ids 0-7
    DEVENT_ALARMIN = 0x0002,        // 8-15
    DEVENT_SIGNAL = 0x0004,         // 16-19
    DEVENT_GS_TURN_LEFT = 0x0008,   // 34
    DEVENT_GS_ACCEL = 0x0010,       // 21
    DEVENT_GS_BRAKE = 0x0020,       // 22
    DEVENT_GS_SHOCK = 0x0040,       // 23
    DEVENT_GS_ETC = 0x0080,         // 24, G-sensor e-call
    DEVENT_SPEED1 = 0x0100,         // 25, 26
    DEVENT_VIDEO_LOSS = 0x0200,     // 27
    DEVENT_PANIC_BTN = 0x0400,      // 28
    DEVENT_SPEED2 = 0x1000,         // 29, 30
    DEVENT_CONT_DRV = 0x2000,       // 33
    DEVENT_GS_TURN_RIGHT = 0x4000,  // 20
};

// ---- status bits (offset 107) ----------------------------------------------------------------
enum : uint16_t {
    MDT_STATUS_MOTION = 0x0001,      // motion-channel word not 0
    MDT_STATUS_ALARMIN = 0x0002,     // alarm-input word not 0
    MDT_STATUS_SIGNAL = 0x0004,      // car-signal byte not 0
    MDT_STATUS_SPEED1 = 0x0100,      // first over-speed flag
    MDT_STATUS_VIDEO_LOSS = 0x0200,  // video-loss word changed since the previous record
    MDT_STATUS_PARKING = 0x0800,
    MDT_STATUS_SPEED2 = 0x1000,  // second over-speed flag
};

#pragma pack(push, 1)

// First 36 bytes of every recording file.
struct st_FILE_HEADER {
    uint32_t dwIdentifier;  // MDT_ID_INDEX_FILE, MDT_ID_DATA_FILE or MDT_ID_DRV_FILE
    uint8_t byVersion;      // 2
    uint8_t reserved0[3];
    uint32_t dwStartTime;  // seconds since 1970 (UTC)
    int16_t sUtcOffset;    // minutes east of UTC at the start time
    uint8_t byDst;         // 1 while daylight-saving time is in force
    uint8_t reserved1[5];
    uint16_t wReserved;  // 0, written explicitly
    char szKind[3];      // "mdx", "mdt" or "drv", no NUL
    uint8_t reserved2[11];
};

// One video channel in the data header; all zero for a channel that does not record.
struct st_DATA_CHANNEL {
    uint16_t wWidth;
    uint16_t wHeight;
    uint32_t dwBitrate;    // bits per second
    uint8_t byRecordType;  // 1 (video)
    uint8_t byStreamKind;  // 5 (H.264)
    uint8_t byFps;         // 1 in a normal file of a key-frames-only channel
    uint8_t reserved;
};

constexpr int MDT_ID_TEXT_SIZE = 60;  // vehicle and driver ids: 30 UTF-16 characters
constexpr int MDT_DATA_CHANNELS = 2;

// Directly after the file header in .mdt and .mdn files.
struct st_DATA_HEADER {
    uint32_t dwIdentifier;  // MDT_ID_DATA_HEADER
    uint8_t byVersion;      // 2
    uint8_t reserved0[3];
    uint32_t dwUserPassword;  // video user password (players rely on it; never logged)
    uint8_t vehicleId[MDT_ID_TEXT_SIZE];
    uint8_t driverId[MDT_ID_TEXT_SIZE];
    uint8_t byCameraCount;  // 2 when the second camera is enabled, else 1
    uint8_t reserved1;
    st_DATA_CHANNEL channel[MDT_DATA_CHANNELS];
    uint8_t reserved2[76];  // room for six more channel entries and 4 bytes
};

constexpr int MDT_GPS_SIZE = 39;  // the GPS record, copied whole

// Ahead of every payload in a data file, and every entry of an index file.
struct st_FRAME_INFO_V4 {
    uint32_t dwStructId;  // MDT_ID_FRAME_INFO
    uint8_t byVersion;    // 4
    uint8_t reserved0[3];
    uint8_t byRecordType;      // en_MDT_RECORD_TYPE
    uint32_t dwPayloadOffset;  // file position of the first payload byte (0 while queued)
    uint32_t dwPayloadLength;  // payload bytes after the record (0 in the end record)
    uint32_t dwTime;           // seconds of the unit (a sensor block: its first sample)
    int16_t sUtcOffset;        // minutes east of UTC at dwTime
    uint8_t byDst;
    uint8_t reserved1;
    uint16_t wMillisec;  // within the second
    uint8_t reserved2[8];
    uint8_t byStreamKind;  // en_MDT_STREAM_KIND
    uint8_t byChannel;
    uint8_t byFrameType;  // en_MDT_FRAME_TYPE
    uint16_t wWidth;
    uint16_t wHeight;
    uint16_t wEventPhase;  // en_MDT_EVENT_PHASE
    uint8_t reserved3;
    uint8_t gps[MDT_GPS_SIZE];
    int16_t sGx;
    int16_t sGy;
    int16_t sGz;
    uint16_t wEventBits;  // DEVENT_* of the events active in the unit's second
    uint16_t wMotionChannel;
    uint8_t byCarSignal;
    uint16_t wCarSpeed;
    uint16_t wAlarmIn;
    uint16_t wAlarmOut;
    uint8_t reserved4;
    uint8_t byUnits;  // 1 video/audio, 10 sensor blocks, 0 end record
    uint16_t wVideoLoss;
    uint16_t wRPM;
    uint16_t wStatusBits;  // MDT_STATUS_* and trigger bits
    uint8_t reserved5;
    int16_t sGyroX;
    int16_t sGyroY;
    int16_t sGyroZ;
    uint8_t reserved6;
};

#pragma pack(pop)

static_assert(sizeof(st_FILE_HEADER) == 36, "st_FILE_HEADER is 36 bytes");
static_assert(offsetof(st_FILE_HEADER, dwStartTime) == 8, "start time at 8");
static_assert(offsetof(st_FILE_HEADER, sUtcOffset) == 12, "UTC offset at 12");
static_assert(offsetof(st_FILE_HEADER, byDst) == 14, "DST at 14");
static_assert(offsetof(st_FILE_HEADER, wReserved) == 20, "reserved word at 20");
static_assert(offsetof(st_FILE_HEADER, szKind) == 22, "kind at 22");

static_assert(sizeof(st_DATA_CHANNEL) == 12, "st_DATA_CHANNEL is 12 bytes");
static_assert(sizeof(st_DATA_HEADER) == 234, "st_DATA_HEADER is 234 bytes");
static_assert(offsetof(st_DATA_HEADER, dwUserPassword) == 8, "password at 8");
static_assert(offsetof(st_DATA_HEADER, vehicleId) == 12, "vehicle id at 12");
static_assert(offsetof(st_DATA_HEADER, driverId) == 72, "driver id at 72");
static_assert(offsetof(st_DATA_HEADER, byCameraCount) == 132, "camera count at 132");
static_assert(offsetof(st_DATA_HEADER, channel) == 134, "channel entries at 134");
static_assert(offsetof(st_DATA_HEADER, reserved2) == 158, "reserved tail at 158");

static_assert(sizeof(st_FRAME_INFO_V4) == 117, "st_FRAME_INFO_V4 is 117 bytes");
static_assert(offsetof(st_FRAME_INFO_V4, byRecordType) == 8, "record type at 8");
static_assert(offsetof(st_FRAME_INFO_V4, dwPayloadOffset) == 9, "payload offset at 9");
static_assert(offsetof(st_FRAME_INFO_V4, dwPayloadLength) == 13, "payload length at 13");
static_assert(offsetof(st_FRAME_INFO_V4, dwTime) == 17, "time at 17");
static_assert(offsetof(st_FRAME_INFO_V4, sUtcOffset) == 21, "UTC offset at 21");
static_assert(offsetof(st_FRAME_INFO_V4, byDst) == 23, "DST at 23");
static_assert(offsetof(st_FRAME_INFO_V4, wMillisec) == 25, "milliseconds at 25");
static_assert(offsetof(st_FRAME_INFO_V4, byStreamKind) == 35, "stream kind at 35");
static_assert(offsetof(st_FRAME_INFO_V4, byChannel) == 36, "channel at 36");
static_assert(offsetof(st_FRAME_INFO_V4, byFrameType) == 37, "frame type at 37");
static_assert(offsetof(st_FRAME_INFO_V4, wWidth) == 38, "width at 38");
static_assert(offsetof(st_FRAME_INFO_V4, wHeight) == 40, "height at 40");
static_assert(offsetof(st_FRAME_INFO_V4, wEventPhase) == 42, "event phase at 42");
static_assert(offsetof(st_FRAME_INFO_V4, gps) == 45, "GPS at 45");
static_assert(offsetof(st_FRAME_INFO_V4, sGx) == 84, "G x at 84");
static_assert(offsetof(st_FRAME_INFO_V4, wEventBits) == 90, "event bits at 90");
static_assert(offsetof(st_FRAME_INFO_V4, wMotionChannel) == 92, "motion at 92");
static_assert(offsetof(st_FRAME_INFO_V4, byCarSignal) == 94, "car signal at 94");
static_assert(offsetof(st_FRAME_INFO_V4, wCarSpeed) == 95, "car speed at 95");
static_assert(offsetof(st_FRAME_INFO_V4, wAlarmIn) == 97, "alarm in at 97");
static_assert(offsetof(st_FRAME_INFO_V4, wAlarmOut) == 99, "alarm out at 99");
static_assert(offsetof(st_FRAME_INFO_V4, byUnits) == 102, "units at 102");
static_assert(offsetof(st_FRAME_INFO_V4, wVideoLoss) == 103, "video loss at 103");
static_assert(offsetof(st_FRAME_INFO_V4, wRPM) == 105, "RPM at 105");
static_assert(offsetof(st_FRAME_INFO_V4, wStatusBits) == 107, "status bits at 107");
static_assert(offsetof(st_FRAME_INFO_V4, sGyroX) == 110, "gyro x at 110");
static_assert(offsetof(st_FRAME_INFO_V4, reserved6) == 116, "last byte at 116");

// ---- file layout -----------------------------------------------------------------------------
constexpr int MDT_FRAME_INFO_SIZE = (int)sizeof(st_FRAME_INFO_V4);
// First frame record of a data file or clip: after the file header and the data header.
constexpr int MDT_FIRST_RECORD_POS = (int)(sizeof(st_FILE_HEADER) + sizeof(st_DATA_HEADER));
static_assert(MDT_FIRST_RECORD_POS == 270, "records of a data file start at 270");
// First entry of an index file.
constexpr int MDX_FIRST_ENTRY_POS = (int)sizeof(st_FILE_HEADER);
constexpr int MDT_SENSOR_PAYLOAD = 60;  // ten samples of x, y, z as i16
constexpr int MDT_SENSOR_UNITS = 10;

// Local UTC offset in minutes (truncated toward zero) and DST flag at a time.
struct mdt_zone_t {
    int16_t utc_minutes;
    uint8_t dst;
};
inline mdt_zone_t mdt_local_zone(time_t t) {
    struct tm tmv;
    if (!localtime_r(&t, &tmv)) return {0, 0};
    return {(int16_t)(tmv.tm_gmtoff / 60), (uint8_t)(tmv.tm_isdst > 0 ? 1 : 0)};
}

// Fills a file header for the given kind (MDT_KIND_*) and start time.
inline void mdt_fill_file_header(st_FILE_HEADER* h, uint32_t identifier, const char* kind, time_t start) {
    memset(h, 0, sizeof(*h));
    h->dwIdentifier = identifier;
    h->byVersion = MDT_FILE_HEADER_VERSION;
    h->dwStartTime = (uint32_t)start;
    const mdt_zone_t z = mdt_local_zone(start);
    h->sUtcOffset = z.utc_minutes;
    h->byDst = z.dst;
    h->wReserved = 0;
    memcpy(h->szKind, kind, 3);
}
