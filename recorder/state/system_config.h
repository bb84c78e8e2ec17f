// The recorder's settings record: one process-wide instance `SYS`, zero-filled at start-up,
// filled once by the settings layer and read afterwards by every thread without a lock.
#pragma once

#include <stdint.h>

#include <type_traits>

// Daylight-saving rule decoded from DST_START / DST_END ("MM.WW.DD.HH").
struct DST_Rule {
    uint8_t hour;
    uint8_t reserved;  // always 0
    uint8_t week;      // week of the month
    uint8_t weekday;   // day of the week
    uint8_t month;
};

struct DST_Data {
    uint8_t enable;
    DST_Rule start;
    DST_Rule end;
};
static_assert(sizeof(DST_Data) == 11, "DST_Data is 11 bytes");

// Camera channel (group DEVICE).
struct Channel_Config {
    char title[64];
    int32_t enable;
};

// Per-channel video parameters (group RECORD).
struct RecordChannel_Config {
    int32_t resolution;
    int32_t record_type;
    int32_t normal_fps;
    int32_t quality;
    int32_t audio;
};

// Motion events: no key fills them, so motion events stay disabled.
struct Motion_Config {
    int16_t enable;
    int32_t alarm0;
    int32_t alarm1;
    int32_t rec_channels;
};

// Shared meanings of the event blocks: rec_channels bit 0 = channel 1, bit 1 = channel 2;
// alarm0/alarm1 are hold times in seconds of alarm outputs 1 and 2 (0 off, 43201 held);
// alarm_mask bit 0/1 mirror alarm0/alarm1 being non-zero.
struct AlarmIn_Config {
    char title[64];
    int32_t enable;
    int32_t type;
    uint16_t alarm_mask;
    int32_t alarm0;
    int32_t alarm1;
    int32_t rec_channels;
    int32_t buzzer_on;
    int32_t wakeup;
};

struct Signal_Config {
    char title[64];
    int32_t enable;
    uint16_t alarm_mask;
    int32_t alarm0;
    int32_t alarm1;
    int32_t rec_channels;
};

struct GsensorEvent_Config {
    uint16_t alarm_mask;
    int32_t alarm0;
    int32_t alarm1;
    int32_t rec_channels;
    int32_t buzzer_on;
    int32_t buzzer_off_time;
    int32_t trig_off_time;
};

struct SpeedGps_Config {
    int32_t rec_channels;
    uint16_t alarm_mask;
    int32_t alarm0;
    int32_t alarm1;
    int32_t speed;
    int32_t buzzer_on;
    int32_t max_time;
    int32_t send_3g;
};

struct SpeedPulse_Config {
    int32_t rec_channels;
    uint16_t alarm_mask;
    int32_t alarm0;
    int32_t alarm1;
    int32_t speed;
};

// Video-loss event: no key fills it.
struct VideoLoss_Config {
    int32_t alarm0;
    int32_t alarm1;
    int32_t rec_channels;
};

struct RecButton_Config {
    uint8_t enable;
    uint16_t alarm_mask;
    int32_t alarm0;
    int32_t alarm1;
    int32_t rec_channels;
    int32_t buzzer_on;
};

// Continuous driving: the record button's fields, then its time limits.
struct ContDrv_Config : RecButton_Config {
    int32_t ignore_speed;
    int32_t drive_max_time;
    int32_t alert_time;
    int32_t stop_max_time;
};

// Serial-port settings as codes (entry 0 is the GPS port); ConvSerialEnv turns them into
// the port's settings.
struct Serial_Config {
    int32_t baud;
    uint8_t data_bits;
    uint8_t parity;
    uint8_t stop_bits;
};

struct User_Config {
    // DEVICE: camera channels (keys address entries 0 and 1)
    Channel_Config channel[8];
    int32_t channel_loaded;  // set to 1 by the loader after parsing

    // RECORD
    RecordChannel_Config record_channel[8];
    int32_t record_aud_vol;
    int32_t record_aud_bypanic;
    int32_t record_aud_filter_time;
    int32_t overwrite;
    int32_t evtrec_pre;  // EVTREC_PRE minus one, never below 0
    int32_t evtrec_post;
    int32_t enc_userpwd;
    int32_t sd_normal_ratio;
    int32_t parking_mode_enable;

    // EVENT
    Motion_Config motion[8];
    AlarmIn_Config alarm_in[8];
    Signal_Config signal[4];
    GsensorEvent_Config gsensor_event;
    SpeedGps_Config speed_gps1;
    SpeedGps_Config speed_gps2;
    SpeedPulse_Config speed_pulse1[2];
    SpeedPulse_Config speed_pulse2;
    VideoLoss_Config video_loss_event;
    RecButton_Config rec_button;
    ContDrv_Config cont_drv;

    // SYSTEM: time
    int32_t gpstimesync;
    int32_t gpstimesyncval;
    int32_t dst_enable;
    char dst_start[12];
    char dst_end[12];
    DST_Data dst_data;
    int32_t time_offset;  // minutes east of UTC
    int32_t present_speed_unit;

    // DEVICE / SYSTEM
    int32_t carpulsetype;
    int32_t carpulsestd;
    int32_t car_signal_pulse_interval;
    int32_t accsen;
    int32_t accsen_index_x;
    int32_t accsen_index_y;
    int32_t accsen_index_z;
    int32_t accsen_index2[4];
    int32_t format_disable;
    int32_t autoformat;

    uint8_t serial_loaded;  // set to 1 by the loader after parsing
    Serial_Config serial[2];

    int32_t rpmpulsetype;

    // RECORD: driving data
    int32_t sd_driving_enable;
    int32_t driving_write_overwrite;
    int32_t sd_driving_maxsize;  // MiB
    int32_t sd_driving_max_count;
    int32_t sd_driving_cycle;
    int32_t sd_driving_extra_data_type;
    int32_t driving_reserved;      // set to 0 by the loader after parsing
    int32_t car_pulse_multiplier;  // set by the micro-controller set-up
    int32_t carpulsestdval;

    // vendor (fixed-vendor check and SYSTEM)
    int32_t fixed_vendor;
    int32_t vendor_code;
    int32_t vendor_option;

    // EVENT: system warning
    uint8_t systemwarning_alarm_mask;
    int32_t systemwarning_alarm0;
    int32_t systemwarning_alarm1;

    // DEVICE
    int32_t powertype;
    int32_t audio_out_enable;
    int32_t audio_chime_type;
    int32_t tv_out_enable;
    int32_t tvout_channel;
    int32_t videostd;      // 0 NTSC, 1 PAL
    int32_t speed_source;  // 0 GPS, 1 car pulses
    uint8_t careful_drive_margin;

    // CONFIG
    int32_t config_store_enable;
    int32_t config_sd_delete;
    int32_t config_nand_reset;

    // network service groups
    int32_t net_3g_enable;
    int32_t net_vosk_enable;
    int32_t net_tramo_enable;
    int32_t net_zlx_enable;
    int32_t net_zlx4_enable;
    int32_t net_upload_notify_ecall;
    int32_t net_image_quality;
    int32_t net_image_timing;

    // DEVICE: G-sensor
    int32_t gsspeed;
    int32_t gscustom;
    int32_t threshold_x;
    int32_t threshold_y;
    int32_t threshold_z;
    int32_t threshold_x_high;
    int32_t threshold_y_high;
    int32_t threshold_z_high;
    int32_t hz_x;
    int32_t hz_y;
    int32_t hz_z;
    int32_t harshaccbrk_threshold_x;
    int32_t harshaccbrk_threshold_x_high;
    int32_t harshaccbrk_hz_x;
    int32_t harshturn_threshold_y;
    int32_t harshturn_threshold_y_high;
    int32_t harshturn_hz_y;
    int32_t gsensor_t_accel;
    int32_t gsensor_t_brake;
    int32_t gsensor_t_steering_right;
    int32_t gsensor_t_steering_left;
    int32_t gsensor_t_shock;
    int32_t gsensor_t_data_type;
    int32_t gsensor_t_shock_logic;
    int32_t gsensor_t_shock_param;
    int32_t z_axis_use;
    int32_t gs_highimpact_only;
    int32_t gsensor_t_ecall_x;
    int32_t gsensor_t_ecall_y;
    int32_t gsensor_t_ecall_z;
    int32_t vantile_param3;
    int32_t vantile_param4;
    int32_t vantile_param1;
    int32_t vantile_param2;
    int32_t vantile_enable_time;
    int32_t vantile_spaccess_mode;

    // the loader's order table: 4 bytes preset before parsing, then 4 zero bytes
    uint8_t load_order[8];

    // SYSTEM: parking, temperature, power, wake-up, record control, GPS filter
    int32_t gsnr_parking_detect_duration;  // minutes
    int32_t temp_pw_ctrl_enable;
    int32_t temp_ctrl_1;
    int32_t temp_ctrl_2;
    int32_t temp_ctrl_3;
    int32_t temp_ctrl_4;
    int32_t temp_ctrl_5;
    int32_t temp_pw_ctrl_interval;
    int32_t temp_pw_ctrl_duration;
    int32_t power_off_decision_duration;
    int32_t gsnr_parking_detect_gvalue;
    int32_t gsnr_wakeup_slope_enable;
    int32_t gsnr_wakeup_slope_dur;
    int32_t gsnr_wakeup_slope_th;
    int32_t gsnr_wakeup_tap_enable;
    int32_t gsnr_wakeup_tap_quiet;
    int32_t gsnr_wakeup_tap_shock;
    int32_t gsnr_wakeup_tap_th;
    int32_t poweroffdelay;
    int32_t wakeup_interval;  // seconds
    int32_t record_control;
    int32_t gps_filter_enable;
    int32_t gps_filter_speed;
    int32_t gps_filter_retry_time;
    int32_t gps_filter_start_distance;

    // DBG_DEV: developer switches
    int32_t dbg_dev_gps_time_sync_disable;
    int32_t dbg_dev_gps_dump;
    int32_t dbg_dev_gps_sensitivity;
    int32_t dbg_dev_gps_agps_disable;
    int32_t dbg_dev_tvout_channel;
    int32_t dbg_dev_cont_trigger;
    int32_t dbg_dev_cont_trigger_source;
    int32_t dbg_dev_disable_junction;  // no key: DISABLE_JUNCTION_BOX at start-up
    int32_t dbg_dev_buffer_time;
    int32_t dbg_dev_buffer_on_time;
    int32_t dbg_dev_net_delay_time;
    int32_t dbg_dev_sd_remount_time;
    int32_t dbg_dev_gyro_raw_dump_enable;
    int32_t dbg_dev_temp_dump_enable;
    int32_t dbg_dev_temp_key_enable;
    int32_t dbg_dev_gsnr_speed_mode;
    int32_t dbg_dev_gps_init_mode;
    int32_t dbg_dev_overspeed_det_dur_msec;
    int32_t dbg_dev_print_performance;
    int32_t dbg_dev_parking_shutdown_enable;
    int32_t dbg_dev_use_dropcaches;
    int32_t dbg_dev_use_dosfsck;
    int32_t dbg_dev_dirty_limit;
    int32_t dbg_dev_dirty_record_max;
    int32_t dbg_dev_dirty_record_min;
    int32_t dbg_dev_writeback_limit;
    int32_t dbg_dev_writeback_record_max;
    int32_t dbg_dev_writeback_record_min;
    int32_t dbg_dev_max_rec_queue_video;
    int32_t dbg_dev_max_rec_queue_meta;

    // INFO
    char setting_ini_version[128];
};

struct System_Config {
    int32_t video_standard;  // copied from usr_cfg.videostd at start-up
    User_Config usr_cfg;
};

// Plain data: zero-filling with memset is the documented start state.
static_assert(std::is_trivially_copyable<System_Config>::value, "System_Config stays plain data");

extern System_Config SYS;

// Fields that another thread rewrites after the load (the micro-controller set-up rewrites
// car_pulse_multiplier and car_signal_pulse_interval while the protocol thread reads them) are
// read and written as whole atomic words; the record itself stays plain (memset at start-up).
inline int32_t sys_cfg_load(const int32_t& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
inline void sys_cfg_store(int32_t& field, int32_t value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
