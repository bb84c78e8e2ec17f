/*
 * Loads the on/off switches of the network services and the developer settings, one parser per INI
 * group. A service parser first asks whether the model supports the service; if not, it clears the
 * switch without looking at the file, so a leftover key cannot turn the service on. The 3G/LTE and
 * DBG_DEV parsers run without such a check. Each parser selects its own group before reading, so
 * they do not depend on the group another one left behind. Two developer times are also passed to
 * hooks, which have to be installed before parse_setting_ini_dev() runs.
 */
#include "settings_network.h"

#include "model.h"

namespace {
settings_timing_hook_t g_app_start_time = nullptr;
settings_timing_hook_t g_buf_on_time = nullptr;

// Bit n stands for second n - 14. 0x2A000 has bits 13, 15 and 17 set, which gives -1, 1 and 3.
const int kImageTimingDefault = 0x2A000;  // images at -1, 1 and 3 seconds from the event
const int kImageTimingMax = 0x1FFFFE0;    // bits 5..24: -9..10 seconds
}  // namespace

// Replaces both hooks at once; passing nullptr removes one. Values parsed before this call are not
// delivered later.
void settings_set_boot_timing_hooks(settings_timing_hook_t app_start_time,
                                    settings_timing_hook_t buf_on_time) {
    g_app_start_time = app_start_time;
    g_buf_on_time = buf_on_time;
}

int parse_setting_ini_3glte(System_Config* cfg, CSettingIni* ini) {
    ini->Group("3G/LTE");
    // Without a usable key, the mw4200t starts with 3G on and other models with it off.
    return ini->UpdateBool(0, cfg->usr_cfg.net_3g_enable, model_check_mw4200t() ? 1 : 0, "NET_3G_ENABLE");
}

int parse_setting_ini_pelinor(System_Config* cfg, CSettingIni* ini) {
    if (!IsSupportNetVosk()) {
        cfg->usr_cfg.net_vosk_enable = 0;
        return 0;
    }
    ini->Group("PELINOR");
    return ini->UpdateBool(0, cfg->usr_cfg.net_vosk_enable, 0, "NET_VOSK_ENABLE");
}

int parse_setting_ini_tramo(System_Config* cfg, CSettingIni* ini) {
    if (!IsSupportNetTramo()) {
        cfg->usr_cfg.net_tramo_enable = 0;
        return 0;
    }
    ini->Group("TRAMO");
    return ini->UpdateBool(0, cfg->usr_cfg.net_tramo_enable, 0, "NET_TRAMO_ENABLE");
}

int parse_setting_ini_zlx(System_Config* cfg, CSettingIni* ini) {
    User_Config& u = cfg->usr_cfg;
    // Support for either of the two services is enough to read this group.
    if (!IsSupportNetTramo() && !IsSupportNetVelmor()) {
        u.net_zlx_enable = 0;
        return 0;
    }
    ini->Group("ZLX");
    // ZLX and ZLX4 both use the key name NET_ENABLE; only the Group() call keeps the two switches
    // apart.
    int rc = ini->UpdateBool(0, u.net_zlx_enable, model_check_mw4200t() ? 1 : 0, "NET_ENABLE");
    if (u.net_zlx_enable) {
        // UpdateRange writes through an int reference, so the value is read into a local int and
        // then assigned to the field.
        int timing = 0;
        rc = ini->UpdateRange(0, timing, kImageTimingDefault, 0, kImageTimingMax, "NET_IMAGE_TIMING");
        u.net_image_timing = timing;
    } else {
        // With the service off the timing is 0, meaning no image second is selected, even if the
        // file holds a timing.
        u.net_image_timing = 0;
    }
    return rc;
}

int parse_setting_ini_zlx4(System_Config* cfg, CSettingIni* ini) {
    User_Config& u = cfg->usr_cfg;
    if (!IsSupportNetZLX4()) {
        u.net_zlx4_enable = 0;
        return 0;
    }
    ini->Group("ZLX4");
    int rc = ini->UpdateBool(0, u.net_zlx4_enable, 0, "NET_ENABLE");
    // With the service off, image quality and e-call notification keep their former values, so
    // read them only after checking net_zlx4_enable.
    if (u.net_zlx4_enable) {
        ini->UpdateRange(0, u.net_image_quality, 3, 0, 6, "NET_IMAGE_QUALITY");
        rc = ini->UpdateBool(0, u.net_upload_notify_ecall, 0, "NET_UPLOAD_NOTIFY_ECALL");
    }
    return rc;
}

int parse_setting_ini_dev(System_Config* cfg, CSettingIni* ini) {
    User_Config& u = cfg->usr_cfg;
    ini->Group("DBG_DEV");
    ini->UpdateBool(0, u.dbg_dev_gps_time_sync_disable, 0, "DBG_DEV_GPS_TIME_SYNC_DISABLE");
    ini->UpdateBool(0, u.dbg_dev_gps_dump, 0, "DBG_DEV_GPS_DUMP");
    ini->UpdateBool(0, u.dbg_dev_gps_sensitivity, 0, "DBG_DEV_GPS_SENSITIVITY");
    ini->UpdateBool(0, u.dbg_dev_gps_agps_disable, 0, "DBG_DEV_GPS_AGPS_DISABLE");
    ini->UpdateRange(0, u.dbg_dev_gps_init_mode, 0, 0, 3, "DBG_DEV_GPS_INIT_MODE");
    ini->UpdateBool(0, u.dbg_dev_tvout_channel, 0, "DBG_DEV_TVOUT_CHANNEL");
    ini->UpdateRange(0, u.dbg_dev_cont_trigger, 0, 0, 3600, "DBG_DEV_CONT_TRIGGER");
    ini->UpdateRange(0, u.dbg_dev_cont_trigger_source, 26, 0, 35, "DBG_DEV_CONT_TRIGGER_SOURCE");
    ini->UpdateRange(0, u.dbg_dev_buffer_time, 0, 0, 120, "DBG_DEV_BUFFER_TIME");
    // Called while parsing, as soon as the value is known. A 0 is not reported, so going back from
    // 20 to 0 in a later load leaves the hook's receiver with 20.
    if (u.dbg_dev_buffer_time != 0 && g_app_start_time) g_app_start_time(u.dbg_dev_buffer_time);
    ini->UpdateRange(0, u.dbg_dev_buffer_on_time, 0, 0, 120, "DBG_DEV_BUFFER_ON_TIME");
    if (u.dbg_dev_buffer_on_time != 0 && g_buf_on_time) g_buf_on_time(u.dbg_dev_buffer_on_time);
    ini->UpdateRange(0, u.dbg_dev_net_delay_time, 0, 0, 120, "DBG_DEV_NET_DELAY_TIME");
    // The only key in this group whose range extends below zero.
    ini->UpdateRange(0, u.dbg_dev_sd_remount_time, 0, -120, 120, "DBG_DEV_SD_REMOUNT_TIME");
    ini->UpdateBool(0, u.dbg_dev_gyro_raw_dump_enable, 0, "DBG_DEV_GYRO_RAW_DUMP_ENABLE");
    ini->UpdateBool(0, u.dbg_dev_temp_dump_enable, 0, "DBG_DEV_TEMP_DUMP_ENABLE");
    ini->UpdateBool(0, u.dbg_dev_temp_key_enable, 0, "DBG_DEV_TEMP_KEY_ENABLE");
    ini->UpdateRange(0, u.dbg_dev_gsnr_speed_mode, 0, 0, 2, "DBG_DEV_GSNR_SPEED_MODE");
    // The default 0 lies outside the range on purpose: its users read 0 as "not set".
    ini->UpdateRange(0, u.dbg_dev_overspeed_det_dur_msec, 0, 1, 10000000, "DBG_DEV_OVERSPEED_DET_DUR_MSEC");
    ini->UpdateRange(0, u.dbg_dev_print_performance, 0, 0, 2, "DBG_DEV_PRINT_PERFORMANCE");
    ini->UpdateRange(0, u.dbg_dev_use_dropcaches, 0, 0, 4, "DBG_DEV_USE_DROPCACHES");
    ini->UpdateRange(0, u.dbg_dev_use_dosfsck, 0, 0, 1, "DBG_DEV_USE_DOSFSCK");
    ini->UpdateRange(0, u.dbg_dev_dirty_limit, 3000, 0, 10000, "DBG_DEV_DIRTY_LIMIT");
    ini->UpdateRange(0, u.dbg_dev_dirty_record_max, 1500, 0, 10000, "DBG_DEV_DIRTY_RECORD_MAX");
    ini->UpdateRange(0, u.dbg_dev_dirty_record_min, 800, 0, 10000, "DBG_DEV_DIRTY_RECORD_MIN");
    ini->UpdateRange(0, u.dbg_dev_writeback_limit, 3000, 0, 10000, "DBG_DEV_WRITEBACK_LIMIT");
    ini->UpdateRange(0, u.dbg_dev_writeback_record_max, 1500, 0, 10000, "DBG_DEV_WRITEBACK_RECORD_MAX");
    ini->UpdateRange(0, u.dbg_dev_writeback_record_min, 800, 0, 10000, "DBG_DEV_WRITEBACK_RECORD_MIN");
    // The throttles wait until the figures fall below these minimums: 0 would hold them for ever.
    if (u.dbg_dev_dirty_record_min < 1) u.dbg_dev_dirty_record_min = 1;
    // The range admits 0, so this has to come after the read: 0 becomes 1, while a missing key has
    // already become 800.
    if (u.dbg_dev_writeback_record_min < 1) u.dbg_dev_writeback_record_min = 1;
    // A limit of 0 would stop writing whenever any page is dirty ("no limit" is easily meant by
    // it): it loads as the default.
    if (u.dbg_dev_dirty_limit < 1) u.dbg_dev_dirty_limit = 3000;
    // Same rule for the writeback limit: a 0 in the file loads as 3000, and 1 is the smallest
    // limit that is kept.
    if (u.dbg_dev_writeback_limit < 1) u.dbg_dev_writeback_limit = 3000;
    ini->UpdateRange(0, u.dbg_dev_max_rec_queue_video, 110, 30, 240, "DBG_DEV_MAX_REC_QUEUE_VIDEO");
    ini->UpdateRange(0, u.dbg_dev_max_rec_queue_meta, 130, 30, 240, "DBG_DEV_MAX_REC_QUEUE_META");
    return ini->UpdateRange(0, u.dbg_dev_parking_shutdown_enable, 0, 0, 1, "DBG_DEV_PARKING_SHUTDOWN_ENABLE");
}
