// Value records of the version 4 fleet protocol, and the request and response record of each
// call. A message is the records' fields one after another in the order declared below, packed
// little-endian, with no tags or padding (netlib/rpc_wire.h gives each kind's encoding): the
// declarations below are the wire format.
//
// Every record R has four operations: R_initialize (all zero, pointers null), R_destroy
// (releases what it owns and leaves it initialized), R_to_buffer (bytes written, or with a null
// destination the bytes needed; negative when the room is short) and R_from_buffer (into an
// initialized record; bytes consumed, which may be fewer than given, or negative when the bytes
// run out or a field is refused; what was read stays for destroy to release). Records own their
// texts, blobs and arrays: fillers store heap copies (malloc/strdup). The records live in
// namespace zlx4 because the Pelinor protocol uses some of the same call names.
#pragma once

namespace zlx4 {

// Memory kinds of the fields and their wire forms: byte uint8 (1); short int16 (2); int int32
// (4); long long int64 (8); double (8); enum int (2, low 16 bits, read sign-extended); Bool int
// (1, low 8 bits, read 0..255); a text an owned NUL-terminated pointer, null allowed (i16 length
// counting the NUL, then the text); a blob an int length and owned bytes (i32 length, then the
// bytes; at most 20,971,519 read); an array an int count and an owned block (i16 count, then
// the elements).

struct ZLX_IDINFO {  // four texts: 8 bytes when all are null
    char* recorder_id;   // DR_ID
    char* vehicle_id;    // VEHICLE_ID
    char* driver_id;     // DRIVER_ID, or the one the last settings download brought
    char* phone_number;  // the modem's phone number
};

// Model code this client reports.
constexpr int ZLX_MODEL = 3;
// Power supply codes of ZLX_RECORDERINFO; the numbers travel on the wire.
enum ZLX_POWER_TYPE { ZLX_POWER_CIGAR = 1, ZLX_POWER_ADAPTER = 2, ZLX_POWER_JUNCTION_BOX = 3, ZLX_POWER_INT1_S = 4 };

struct ZLX_RECORDERINFO {
    int model;  // enum, ZLX_MODEL
    char* fw_version;
    int power_type;  // enum ZLX_POWER_TYPE
    short camera_mask;
    int reserved1;  // 0
    int reserved2;  // 0
};

// A local wall-clock time, as localtime_r gives it; 10 bytes.
struct ZLX_DATETIME {
    short year;  // full year
    unsigned char month, day, hour, minute, second;
    int dst;          // Bool; receivers ignore it and use gmt_offset
    short gmt_offset; // minutes east of UTC
};

// Position of the latest drive record; 23 bytes. The wire order of speed, heading and altitude
// differs from the recorder's st_GPS.
struct ZLX_GPS {
    unsigned char status;
    double latitude;   // ddmm.mmmm, negative south
    double longitude;  // dddmm.mmmm, negative west
    short speed;
    short heading;
    short altitude;
};

// 9 bytes.
struct ZLX_VEHICLE_STATUS {
    short speed;
    short rpm;
    unsigned char signals;  // low 5 bits
    short alarm_in;         // low 4 bits
    short alarm_out;        // low 2 bits
};

// 5 bytes.
struct ZLX_RECORDER_STATUS {
    int recording;            // Bool
    unsigned char sd_error;   // bit 0 first card, bit 1 second card
    unsigned char reserved;   // 0
    short camera_status;      // camera mask less the cameras with video loss
};

// One picture: the 117-byte frame record followed by the frame's data.
struct ZLX_IMAGE {
    int image_len;
    char* image;
};

// Head of nearly every request: ZLX_IDINFO plus 47 bytes.
struct ZLX_COMMON {
    ZLX_IDINFO id;
    ZLX_DATETIME datetime;  // when the request was built
    ZLX_GPS gps;
    ZLX_VEHICLE_STATUS vehicle;
    ZLX_RECORDER_STATUS status;
};

// Timing set by the server; 14 bytes. The names are those of the client's log line; note that
// health_interval is used as the retry interval and health_retry_interval as the health-check
// interval.
struct ZLX_NETCONFIG {
    short live_track_interval;    // seconds
    short network_timeout;        // seconds
    short retry_count;
    short health_interval;        // seconds; the retry interval
    short health_retry_interval;  // seconds; the health-check interval
    short drv_interval;           // seconds of one drive-data batch
    short reserved;
};

// Server command codes (the cmd of ZLX_SERVERCOMMAND); the numbers travel on the wire. 15 and
// 16 are not defined.
enum SERVER_COMMAND {
    UPLOADSNAPSHOT = 1,
    UPLOADSYSTEMLOG = 2,
    ALARMOUTCTRL = 3,
    DOWNLOADSETTING = 4,
    DOWNLOADFW = 5,
    MANUALBACKUP = 6,
    UPLOADSETTING = 7,
    SERVERNOTITXT = 8,
    SERVERNOTIWAV = 9,
    MAKEEVENT = 10,
    DEVICEREBOOT = 11,
    GSENSORCALIBRATION = 12,
    UPDATENETCONFIG = 13,
    MEDIAFORMAT = 14,
    GOTOVIDEO = 17,
    MANUALBACKUP2 = 18,
};
// The command's name for logs, "UNKNOWN" for other values.
const char* SERVER_COMMAND_name(int cmd);

// `t` as local time: date, time, the DST flag and the offset from UTC in minutes.
void LocalDateTime(long t, ZLX_DATETIME* out);

// Result of a command, sent in CommandComplete; the numbers travel on the wire.
enum CMD_RESULT {
    CMD_RESULT_OK = 0,
    CMD_RESULT_NOT_SUPPORTED = 1,
    CMD_RESULT_UNKNOWN_COMMAND = 2,
    CMD_RESULT_INVALID_ARGUMENT = 3,
    CMD_RESULT_CARD_ERROR = 255,
};

// Head of every response but the health check's; 12 bytes without an argument.
struct ZLX_SERVERCOMMAND {
    int cmd;   // enum SERVER_COMMAND, 0 none
    short seq; // returned in the answer
    int data;
    int arg_len;
    char* arg;  // the command's argument record, encoded by the same rules
};

struct ZLX_GSENSOR {  // 6 bytes
    short x, y, z;
};

// ---- command arguments ------------------------------------------------------------------------
struct CMDDATA_ALARMOUTCTRL {  // 4 bytes
    short mask;
    short duration;  // seconds
};
struct CMDDATA_MANUALBACKUP {  // 21 bytes
    unsigned char folder;  // bit 0 normal, bit 1 event recordings; 0 both
    ZLX_DATETIME from;
    ZLX_DATETIME to;
};
struct CMDDATA_MANUALBACKUP2 {  // 25 bytes
    unsigned char folder;
    ZLX_DATETIME from;
    ZLX_DATETIME to;
    short video_mask;
    short audio_mask;
};
struct CMDDATA_DOWNLOADSETTING {
    char* vehicle_id;
    char* driver_id;
    int setting_len;
    char* setting;  // a complete setting.ini
};
struct CMDDATA_DOWNLOADFW {
    char* url;
    char* name;
    int size;   // bytes
    char* md5;  // hexadecimal
};
struct CMDDATA_GOTOVIDEO {  // 14 bytes
    ZLX_DATETIME DateTime;
    unsigned char window;  // non-zero: 60 s, 0: one second
    short video_mask;
    unsigned char reserved;
};
// Argument of SERVERNOTITXT; this client answers that command as not supported.
struct CMDDATA_SEVERNOTITXT {
    char* text;
};

// ---- requests ---------------------------------------------------------------------------------
struct InitializeRequest {
    ZLX_COMMON common;
    ZLX_RECORDERINFO info;
    char* das_key;  // NET_DASKEY
};
struct UploadDriveDataRequest {
    ZLX_COMMON common;
    char* file_name;  // without its folder
    int data_len;
    char* data;  // gzip of the drive records
};
struct LiveTrackRequest {
    ZLX_COMMON common;
};
struct LiveTrack2Request {
    ZLX_COMMON common;
    ZLX_GSENSOR gsensor;
};
struct LiveTrack3Request {
    char* recorder_id;
};
// Command sequence of pictures taken at the recorder's own request.
constexpr int ZLX_SNAPSHOT_OWN_SEQ = 0x10000;
struct UploadSnapshotRequest {
    ZLX_COMMON common;
    int cmdSeq;
    int image_count;
    ZLX_IMAGE* images;
};
struct UploadSystemLogRequest {
    ZLX_COMMON common;
    int cmdSeq;
    int system_log_len;
    char* system_log;
    int error_log_len;
    char* error_log;
};
struct UploadSettingFileRequest {
    ZLX_COMMON common;
    int cmdSeq;
    int setting_len;
    char* setting;
};
struct UploadMdtRequest {
    ZLX_COMMON common;
    int cmdSeq;
    int mdt_len;
    char* mdt;
};
struct UploadEventRequest {
    ZLX_COMMON common;
    ZLX_DATETIME event_time;
    long long event_flags;
    short reserved1;  // 0
    short alarm_in;   // bit n: alarm input n+1
    unsigned char signals;  // bit n: car signal n+1
    short reserved2;  // 0
    int image_count;
    ZLX_IMAGE* images;
};
struct CommandCompleteRequest {
    ZLX_COMMON common;
    int cmd;  // enum SERVER_COMMAND answered
    short seq;
    int result;  // enum CMD_RESULT
    char* message;
};
struct ServerCheckRequest {};  // empty body
struct SendGotoVideoRequest {
    ZLX_COMMON common;
    int cmdSeq;
    ZLX_DATETIME DateTime;
    int image_count;  // at most 16
    ZLX_IMAGE* images;
};
struct UploadNotifyRequest {
    ZLX_COMMON common;
    ZLX_DATETIME notify_time;
    long long event_flags;
    short has_gsensor;
    int gsensor_len;
    char* gsensor;  // x, y, z as 16-bit numbers, or empty
};
struct UploadMdt2Request {
    ZLX_COMMON common;
    int cmdSeq;
    short dataSeq;   // unit index from 0
    short lastMark;  // 1 on the final unit
    long long offset;
    int data_len;
    char* data;  // one unit of at most 2 MiB
};

// ---- responses --------------------------------------------------------------------------------
struct InitializeResponse {
    ZLX_SERVERCOMMAND command;
    ZLX_NETCONFIG netconfig;
    ZLX_DATETIME LastDrvUploadTime;
};
struct ServerCheckResponse {};  // the body must be empty
#define ZLX4_COMMAND_RESPONSE(NAME) \
    struct NAME {                   \
        ZLX_SERVERCOMMAND command;  \
    };
ZLX4_COMMAND_RESPONSE(UploadDriveDataResponse)
ZLX4_COMMAND_RESPONSE(LiveTrackResponse)
ZLX4_COMMAND_RESPONSE(LiveTrack2Response)
ZLX4_COMMAND_RESPONSE(LiveTrack3Response)
ZLX4_COMMAND_RESPONSE(UploadSnapshotResponse)
ZLX4_COMMAND_RESPONSE(UploadSystemLogResponse)
ZLX4_COMMAND_RESPONSE(UploadSettingFileResponse)
ZLX4_COMMAND_RESPONSE(UploadMdtResponse)
ZLX4_COMMAND_RESPONSE(UploadEventResponse)
ZLX4_COMMAND_RESPONSE(CommandCompleteResponse)
ZLX4_COMMAND_RESPONSE(SendGotoVideoResponse)
ZLX4_COMMAND_RESPONSE(UploadNotifyResponse)
ZLX4_COMMAND_RESPONSE(UploadMdt2Response)
#undef ZLX4_COMMAND_RESPONSE

#define ZLX4_RECORD_OPS(T)                                    \
    void T##_initialize(T* record);                           \
    void T##_destroy(T* record);                              \
    int T##_to_buffer(char* dst, int room, const T* record);  \
    int T##_from_buffer(const char* src, int avail, T* record);

#define ZLX4_FOR_EACH_VALUE_RECORD(X)                                                          \
    X(ZLX_IDINFO) X(ZLX_RECORDERINFO) X(ZLX_DATETIME) X(ZLX_GPS) X(ZLX_VEHICLE_STATUS)       \
    X(ZLX_RECORDER_STATUS) X(ZLX_IMAGE) X(ZLX_COMMON) X(ZLX_NETCONFIG) X(ZLX_SERVERCOMMAND)  \
    X(ZLX_GSENSOR) X(CMDDATA_ALARMOUTCTRL) X(CMDDATA_MANUALBACKUP) X(CMDDATA_MANUALBACKUP2) \
    X(CMDDATA_DOWNLOADSETTING) X(CMDDATA_DOWNLOADFW) X(CMDDATA_GOTOVIDEO) X(CMDDATA_SEVERNOTITXT)

// The calls: name, request and response (without the suffixes).
#define ZLX4_FOR_EACH_CALL(X)                                                            \
    X(Initialize) X(UploadDriveData) X(LiveTrack) X(LiveTrack2) X(LiveTrack3) X(UploadSnapshot) \
    X(UploadSystemLog) X(UploadSettingFile) X(UploadMdt) X(UploadEvent) X(CommandComplete)      \
    X(ServerCheck) X(SendGotoVideo) X(UploadNotify) X(UploadMdt2)

#define ZLX4_CALL_RECORD_OPS(OP) ZLX4_RECORD_OPS(OP##Request) ZLX4_RECORD_OPS(OP##Response)

ZLX4_FOR_EACH_VALUE_RECORD(ZLX4_RECORD_OPS)
ZLX4_FOR_EACH_CALL(ZLX4_CALL_RECORD_OPS)

}  // namespace zlx4
