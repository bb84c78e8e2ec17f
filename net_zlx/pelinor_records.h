// Wire records of the Pelinor fleet protocol: the shared records, and the request and response
// record of each call. Every record is written and read field after field, in declaration
// order, through the wire primitives (rpc_wire.h): the declarations below are the wire format.
//
// Each record has four operations: NAME_initialize, NAME_destroy, NAME_to_buffer (null
// destination measures) and NAME_from_buffer (into an initialized record; bytes consumed or the
// first negative result of a field). Records own their texts, blobs and lists.
#pragma once

// Memory kinds of the fields: byte uint8, short int16, Bool and enum int, int int32, double, a
// text an owned NUL-terminated pointer (null allowed), a blob (length, bytes), a list (count,
// array), its count travelling as a short.

struct pelinor_datetime {  // 10 bytes
    short year;
    unsigned char month, day, hour, minute, second;
    int dst;          // Bool
    short gmt_offset; // minutes east of UTC
};
struct pelinor_datetime2 {  // 12 bytes
    short year;
    unsigned char month, day, hour, minute, second;
    short millisecond;
    int dst;  // Bool
    short gmt_offset;
};
struct pelinor_location {  // 17 bytes
    unsigned char status;
    double latitude;
    double longitude;
};
struct pelinor_gsensor_data {  // 6 bytes
    short x, y, z;
};
// Head of every request but the health check: 49 bytes plus its five texts.
struct pelinor_common {
    char* driver_id;
    char* fw_version;
    pelinor_datetime local_time;
    pelinor_location position;
    char* vehicle_id;
    char* recorder_id;
    char* phone_number;
    int car_pulse_type;  // enum
    int power_type;      // enum
    int signal0_enable, signal1_enable, signal2_enable, signal3_enable;      // Bool
    int alarmin0_enable, alarmin1_enable, alarmin2_enable, alarmin3_enable;  // Bool
};
struct pelinor_transfer_timing {  // 5 Bool
    int interval, event, manual_rec, system_off, system_error;
};
struct pelinor_config {  // 20 bytes
    pelinor_transfer_timing timing;
    unsigned char interval;      // minutes
    unsigned char drv_interval;  // seconds
    unsigned char image_count;
    short network_timeout;        // seconds
    short retry_count;
    short health_interval;        // seconds
    short health_retry_interval;  // seconds
    short unit_transfer_size;     // KB
    short max_transfer_size;      // MB
};
// Which recordings a media upload takes; the numbers travel on the wire.
enum pelinor_folder_e { PELINOR_FOLDER_NORMAL = 1, PELINOR_FOLDER_EVENT = 2, PELINOR_FOLDER_BOTH = 3 };
struct pelinor_backup {  // 21 bytes
    int folder;          // enum pelinor_folder_e, 0 counts as both
    int key_frame_only;  // Bool
    pelinor_datetime start_time;
    int duration;   // seconds
    int reference;  // sent back in the media upload
};
struct pelinor_setting {
    char* vehicle_id;
    char* driver_id;
    int setting_ini_length;
    char* setting_ini;
};
struct pelinor_firmware {
    char* name;
    int size;
    int md5_length;
    char* md5;
    char* url;
};
// Server command codes; the numbers travel on the wire.
enum pelinor_cmd_e {
    PELINOR_CMD_FIRMWARE = 1,
    PELINOR_CMD_SYSTEM_LOG = 2,
    PELINOR_CMD_ERROR_LOG = 3,
    PELINOR_CMD_DRIVER_ID = 4,
    PELINOR_CMD_BACKUP = 5,
    PELINOR_CMD_GSENSOR_RATE = 6,
    PELINOR_CMD_COMPRESSION = 7,
    PELINOR_CMD_SETTING_UPLOAD = 8,
    PELINOR_CMD_SETTING = 9,
    PELINOR_CMD_EVENT_NOTIFY = 10,
    PELINOR_CMD_ENHANCED_UPLOAD = 11,
    PELINOR_CMD_SHUTDOWN_NOTIFY = 12,
    PELINOR_CMD_GSENSOR_ANGLE = 14,
};
// In memory every payload; on the wire the code and the payload of that code only.
struct pelinor_command {
    int code;  // enum pelinor_cmd_e
    char* new_driver_id;
    pelinor_backup backup;
    int gsensor_rate;
    int compression;  // enum: 1 gzip, 2 deflate, other none
    pelinor_setting setting;
    pelinor_firmware firmware;
};
struct pelinor_driving_data {
    pelinor_datetime start_time;
    int drv_interval;  // enum, seconds
    int data_length;
    char* data;
};
struct pelinor_image {
    int data_length;
    char* data;
};
struct pelinor_event_data {
    pelinor_datetime event_time;
    int data_length;
    char* data;
    int image_count;
    pelinor_image* images;
};
// Nothing builds, sends or reads it; kept for the protocol's completeness.
struct pelinor_avinfo {  // 10 bytes
    unsigned char b0, b1, b2;
    short s0, s1, s2;
    unsigned char b3;
};
// Why the uploader stopped; the numbers travel on the wire.
enum pelinor_shutdown_e { PELINOR_SHUTDOWN_AT_ONCE = 1, PELINOR_SHUTDOWN_NORMAL = 2 };

// ---- requests -------------------------------------------------------------------------------
struct GetSetupAndCommandRequest {
    pelinor_common common;
};
struct UploadLastDrvTimeRequest {
    pelinor_common common;
    pelinor_datetime last_drv_time;
    char* setting_ini_version;
};
struct UploadDrivingDataRequest {
    pelinor_common common;
    pelinor_driving_data driving_data;
    int no_data;    // Bool
    int last_file;  // Bool
};
struct UploadLogDataRequest {
    pelinor_common common;
    int log_kind;  // enum: 2 system log, 3 error log
    int log_length;
    char* log;
};
struct UploadSettingRequest {
    pelinor_common common;
    int setting_ini_length;
    char* setting_ini;
};
struct UploadGSensorAdjustInfoRequest {
    pelinor_common common;
    int valid;  // Bool
    int angle_value;
};
struct UploadMdtDataRequest {
    pelinor_common common;
    int reference;
    int mdt_length;
    char* mdt;
};
struct CommandCompleteRequest {
    pelinor_common common;
    int code;  // enum pelinor_cmd_e
};
struct UploadEventDataRequest {
    pelinor_common common;
    pelinor_event_data event_data;
};
struct EventNotifyRequest {
    pelinor_common common;
    pelinor_datetime event_time;
    int event_type;
    pelinor_location event_position;
};
struct EventNotify2Request {
    pelinor_common common;
    pelinor_datetime2 event_time;
    int event_type;
    pelinor_location event_position;
    short gps_speed;
    pelinor_gsensor_data gsensor;
};
struct ShutdownNotifyRequest {
    pelinor_common common;
    int reason;  // enum pelinor_shutdown_e
};
struct HealthCheckRequest {};  // empty body
struct ErrorReportRequest {
    pelinor_common common;
    int error_kind;  // enum 1..4
};

// ---- responses ------------------------------------------------------------------------------
struct GetSetupAndCommandResponse {
    pelinor_config config;
    pelinor_datetime last_drive_upload_time;
    pelinor_datetime last_event_upload_time;
    int command_count;
    pelinor_command* commands;
};
struct UploadLastDrvTimeResponse {};
struct UploadDrivingDataResponse {};
struct UploadLogDataResponse {};
struct UploadSettingResponse {};
struct UploadGSensorAdjustInfoResponse {};
struct UploadMdtDataResponse {};
struct CommandCompleteResponse {};
struct UploadEventDataResponse {};
struct EventNotifyResponse {};
struct EventNotify2Response {};
struct ShutdownNotifyResponse {};
struct HealthCheckResponse {};
struct ErrorReportResponse {};

#define PELINOR_RECORD_OPS(T)                                  \
    void T##_initialize(T* record);                            \
    void T##_destroy(T* record);                               \
    int T##_to_buffer(char* dst, int room, const T* record);   \
    int T##_from_buffer(const char* src, int avail, T* record);

#define PELINOR_FOR_EACH_RECORD(X)                                                               \
    X(pelinor_datetime) X(pelinor_datetime2) X(pelinor_location) X(pelinor_gsensor_data)        \
    X(pelinor_common) X(pelinor_transfer_timing) X(pelinor_config) X(pelinor_backup)            \
    X(pelinor_setting) X(pelinor_firmware) X(pelinor_command) X(pelinor_driving_data)           \
    X(pelinor_image) X(pelinor_event_data) X(pelinor_avinfo)                                     \
    X(GetSetupAndCommandRequest) X(UploadLastDrvTimeRequest) X(UploadDrivingDataRequest)        \
    X(UploadLogDataRequest) X(UploadSettingRequest) X(UploadGSensorAdjustInfoRequest)           \
    X(UploadMdtDataRequest) X(CommandCompleteRequest) X(UploadEventDataRequest)                 \
    X(EventNotifyRequest) X(EventNotify2Request) X(ShutdownNotifyRequest) X(HealthCheckRequest) \
    X(ErrorReportRequest) X(GetSetupAndCommandResponse) X(UploadLastDrvTimeResponse)            \
    X(UploadDrivingDataResponse) X(UploadLogDataResponse) X(UploadSettingResponse)              \
    X(UploadGSensorAdjustInfoResponse) X(UploadMdtDataResponse) X(CommandCompleteResponse)      \
    X(UploadEventDataResponse) X(EventNotifyResponse) X(EventNotify2Response)                   \
    X(ShutdownNotifyResponse) X(HealthCheckResponse) X(ErrorReportResponse)

PELINOR_FOR_EACH_RECORD(PELINOR_RECORD_OPS)
