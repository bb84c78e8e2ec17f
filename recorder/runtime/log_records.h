// Log records by kind: the type numbers, their printed names and the builders through which
// the recorder logs. Each builder fills a zeroed 64-byte record, writes it with WriteLog under
// sem_gbl_log and prints its confirmation line; magic, index, time and CRC come from the writer.
// The watchdog, power-failure and ACC records come from threads that must never wait for the
// card: they go through the log's writer thread (WriteLogDeferred) instead.
#pragma once

#include <stdint.h>

enum en_LOG_TYPE {
    LOG_TYPE_BOOT = 1,
    LOG_TYPE_SHUTDOWN = 2,
    LOG_TYPE_SHUTDOWN_FLAG = 3,
    LOG_TYPE_RECORD_ON = 4,
    LOG_TYPE_RECORD_OFF = 5,
    LOG_TYPE_FW_UPGRADE = 6,
    LOG_TYPE_CONFIG_UPDATE = 7,
    LOG_TYPE_GPS_TIME_SYNC = 10,
    LOG_TYPE_MICOM_PFD = 13,
    LOG_TYPE_CAM_LOSS = 14,
    LOG_TYPE_SD_FORMAT = 15,
    LOG_TYPE_TIME_SET = 16,
    LOG_TYPE_WATCHDOG = 17,
    LOG_TYPE_CONFIG_LOAD_INFO = 29,
    LOG_TYPE_IMEI_UPDATE = 33,
    LOG_TYPE_TEMP_PW_CTRL = 34,
    LOG_TYPE_MICOM_INFO = 35,
    LOG_TYPE_MICOM_ACC_CHANGE = 36,
    LOG_TYPE_SYSTEM_DRID = 37,
    LOG_TYPE_FW_VERSION = 38,
    LOG_TYPE_EVENT_DETECT = 39,
    LOG_TYPE_NOTIFY_EVENT_FAIL = 40,
    LOG_TYPE_TEMP_AP_CTRL = 45,
    LOG_TYPE_LAST = 45,
};

// Error codes at +20 of an error record (type LOG_TYPE_ERROR).
enum en_LOG_ERROR_CODE {
    LOG_ERR_SD = 5,
    LOG_ERR_3G_DEVICE = 6,
    LOG_ERR_NETWORK = 7,
    LOG_ERR_VIDEO_RAW = 8,
    LOG_ERR_SYSTEM = 9,
};

// Watchdog causes of type 17.
enum { LOG_WDT_VIDEO_LOSS = 0x2000, LOG_WDT_AUDIO_LOSS = 0x3000, LOG_WDT_THREAD_HANG = 0x6000 };

// Where the firmware upgrader leaves its record.
#define UPGRADE_LOG_PATH "/mnt/user0/upgrade_log"

// "log : boot" ... ; "log : unknown" outside 1..45.
const char* log_type_name(uint32_t type);
// "code : SD error" ... ; "code : unknown" outside 5..9.
const char* log_error_code_name(uint32_t code);

void make_log_bootup();
void make_log_shutdown();
void make_log_shutdown_flag(unsigned flag);
void make_log_recordOn();
void make_log_fwupgrade();
void make_log_fwupgrade_3G(const unsigned char* old_version, const unsigned char* new_version,
                           unsigned char result);
void make_log_cfg_update(unsigned char item, unsigned char origin, unsigned char target, char result);
void make_log_wdt_shutdown(unsigned cause, unsigned value);
void make_log_imei_update(const char* text, unsigned char ok);
void make_log_meid_update(const char* text, unsigned char ok);
void make_log_temp_pw_ctrl(int old_state, int new_state, int sensor, int modem, int err);
void make_log_temp_ap_ctrl(int old_state, int new_state, int sensor, int modem, int err);
void make_log_rawbuffer_err(int data1, int data2);
void make_log_config_load_info();
void make_log_event_detect(unsigned char id);
void make_log_notify_event_fail(unsigned char id);
void make_log_micom_pfd();
void make_log_micom_info(int result, const char* text);
void make_log_micom_acc_change(char state);
void make_log_system_drid();
void make_log_fw_version();

// Records whose writers decide and report them elsewhere (record control, GPS time sync, the
// LED thread, card format, time configuration, the network error writer): the same layouts in
// one place. They write into system.log and print no line of their own.
void make_log_recordOff();
void make_log_gps_time_sync(int64_t before, int64_t gps_time, unsigned char result);
void make_log_cam_loss(unsigned new_flags, unsigned old_flags);
void make_log_sd_format(unsigned kind);
void make_log_time_set(int64_t clock_after, int64_t time_set);
void make_log_net_error(unsigned code, unsigned data1, unsigned data2, unsigned data3);
