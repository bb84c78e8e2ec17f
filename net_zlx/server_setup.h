// The initialize exchange with the fleet server: the settings record the server's answer is
// applied through, the server's date records turned into seconds, and the backlog estimate.
#pragma once

#include <stdint.h>
#include <time.h>

#include "pelinor_records.h"

// One settings record of the uploader, filled from its current values, overwritten from the
// server's answer and applied through CPelinorThread::CheckConfig. Fourteen words, in this order.
struct zlx_config_t {
    int32_t interval;      // notice switches
    int32_t event;
    int32_t manual_rec;
    int32_t system_off;
    int32_t system_error;
    int32_t interval_min;  // minutes between interval uploads
    int32_t drv_interval;  // seconds between uploaded drive seconds
    int32_t image_count;   // pictures per event
    int32_t network_timeout;      // seconds per call
    int32_t retry_count;
    int32_t retry_interval;       // seconds
    int32_t health_interval;      // seconds
    int32_t unit_transfer_size;   // KB, only printed
    int32_t max_transfer_size;    // KB
};
static_assert(sizeof(zlx_config_t) == 56, "fourteen 32-bit words");

// Where the settings files and the uploads of the server's commands live.
constexpr const char* ZLX_LOADED_SETTING = "/tmp/system/loading_info/setting.ini";
constexpr const char* ZLX_NEW_SETTING = "/tmp/new_setting.ini";
constexpr const char* ZLX_SYSTEM_LOG = "/tmp/system.log";
constexpr const char* ZLX_ERROR_LOG = "/tmp/error.log";
constexpr const char* ZLX_ANGLE_INFO = "/mnt/user0/angleInfo.ini";
// Longest media extract a server may ask for, in seconds.
constexpr int ZLX_MDT_MAX_DURATION = 20;
// A card drive file of this size or less holds its two heads and no second.
constexpr int ZLX_DRV_MIN_SIZE = 179;

// Seconds of a broken-down time given with its own UTC offset (seconds east of UTC); -1 when it
// is not a time. `tm` is normalised by mktime.
time_t MakeUtcTime(struct tm* tm, long utc_offset);
// Seconds of a protocol date record (its own UTC offset); -1 when it is not a time.
time_t pelinor_datetime_to_time(const pelinor_datetime& dt);
// Bytes a second of uploaded drive data by drive-data kind (the backlog estimate).
int zlx_drv_bytes_per_second(int kind);
// The local start time of a card drive file from its base name
// "SSSSSSSSSS_YYYYMMDD_hhmmss.drv"; -1 when the name does not read so.
time_t zlx_drv_name_time(const char* base);
// The local time an event work file's base name begins with ("YYYYMMDD_hhmmss." or
// "YYYYMMDD_hhmmss_"); -1 otherwise.
time_t zlx_event_name_time(const char* base);
// Drive seconds a card drive file holds, counted from its records; -1 when it cannot be read.
int zlx_drv_count_seconds(const char* path);
