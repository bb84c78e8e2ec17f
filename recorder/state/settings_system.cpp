/*
 * Fills the user configuration from the SYSTEM group, then the version text from INFO. The vendor
 * depends on state set earlier: a fixed vendor already in the record wins over the file. The
 * daylight-saving texts are stored as read and also decoded into the numeric rule, so both forms
 * come from the same key.
 */
#include "settings_system.h"

#include "dr_log.h"
#include "model.h"

namespace {
// Example: '1' and '2' give 1 * 10 + 2 = 12. Two zero bytes give -48 * 10 - 48 = -528, which the
// cast wraps to 240.
uint8_t pair_value(const char* p) {
    return static_cast<uint8_t>(((unsigned char)p[0] - '0') * 10 + ((unsigned char)p[1] - '0'));
}
}  // namespace

void settings_decode_dst_rule(const char (&text)[12], DST_Rule& rule) {
    rule.month = pair_value(text + 0);
    rule.week = pair_value(text + 3);
    rule.weekday = pair_value(text + 6);
    rule.hour = pair_value(text + 9);
    rule.reserved = 0;
}

int parse_setting_ini_system(System_Config* cfg, CSettingIni* ini) {
    User_Config& u = cfg->usr_cfg;
    ini->Group("SYSTEM");

    if (u.fixed_vendor != 0) {
        LOG_D("use vendor id from fixed vendor ID(%d), (%d)\n", u.fixed_vendor, u.vendor_code);
    } else {
        // Example: VENDOR_OPTION 2405 splits into vendor 24 and option 5. With a fixed vendor the
        // key is not read at all, so vendor_option keeps its earlier value.
        int option = 0;
        ini->UpdateInt(0, option, 0, "VENDOR_OPTION");
        u.vendor_code = option / 100;
        u.vendor_option = option % 100;
    }

    ini->UpdateBool(0, u.gpstimesync, 1, "GPSTIMESYNC");
    ini->UpdateRange(0, u.gpstimesyncval, 0, 0, 24, "GPSTIMESYNCVAL");
    ini->UpdateInt(0, u.time_offset, 540, "TIME_OFFSET");
    ini->UpdateBool(0, u.present_speed_unit, 0, "PRESENT_SPEED_UNIT");

    ini->UpdateBool(0, u.dst_enable, 0, "DST_ENABLE");
    // Copied after the key is read, so the rule set carries the same switch as dst_enable.
    u.dst_data.enable = static_cast<uint8_t>(u.dst_enable);
    ini->UpdateString(0, u.dst_start, sizeof u.dst_start, "01.01.00.00", "DST_START");
    settings_decode_dst_rule(u.dst_start, u.dst_data.start);
    ini->UpdateString(0, u.dst_end, sizeof u.dst_end, "01.01.00.00", "DST_END");
    settings_decode_dst_rule(u.dst_end, u.dst_data.end);

    ini->UpdateBool(0, u.format_disable, 1, "FORMAT_DISABLE");
    // A model without automatic formatting gets 0 even if the file sets AUTOFORMAT to 1.
    if (IsSupportAutoFormat())
        ini->UpdateBool(0, u.autoformat, 1, "AUTOFORMAT");
    else
        u.autoformat = 0;

    ini->UpdateRange(0, u.gsnr_parking_detect_duration, 5, 0, 12000, "GSNR_PARKING_DETECT_DURATION");
    ini->UpdateBool(0, u.temp_pw_ctrl_enable, 1, "TEMP_PW_CTRL_ENABLE");
    ini->UpdateRange(0, u.temp_ctrl_1, 74, 0, 300, "TEMP_CTRL_1");
    ini->UpdateRange(0, u.temp_ctrl_2, 69, 0, 300, "TEMP_CTRL_2");
    ini->UpdateRange(0, u.temp_ctrl_3, 88, 0, 300, "TEMP_CTRL_3");
    ini->UpdateRange(0, u.temp_ctrl_4, 74, 0, 300, "TEMP_CTRL_4");
    ini->UpdateRange(0, u.temp_ctrl_5, 69, 0, 300, "TEMP_CTRL_5");
    ini->UpdateRange(0, u.temp_pw_ctrl_interval, 1, 0, 86400, "TEMP_PW_CTRL_INTERVAL");
    ini->UpdateRange(0, u.temp_pw_ctrl_duration, 5, 0, 86400, "TEMP_PW_CTRL_DURATION");
    ini->UpdateRange(0, u.power_off_decision_duration, 700, 0, 2000, "POWER_OFF_DECISION_DURATION");
    ini->UpdateRange(0, u.gsnr_parking_detect_gvalue, 50, 0, 8000, "GSNR_PARKING_DETECT_GVALUE");
    ini->UpdateBool(0, u.gsnr_wakeup_slope_enable, 1, "GSNR_WAKEUP_SLOPE_ENABLE");
    ini->UpdateRange(0, u.gsnr_wakeup_slope_dur, 1, 1, 4, "GSNR_WAKEUP_SLOPE_DUR");
    ini->UpdateRange(0, u.gsnr_wakeup_slope_th, 20, 0, 255, "GSNR_WAKEUP_SLOPE_TH");
    ini->UpdateBool(0, u.gsnr_wakeup_tap_enable, 1, "GSNR_WAKEUP_TAP_ENABLE");
    ini->UpdateBool(0, u.gsnr_wakeup_tap_quiet, 0, "GSNR_WAKEUP_TAP_QUIET");
    ini->UpdateBool(0, u.gsnr_wakeup_tap_shock, 0, "GSNR_WAKEUP_TAP_SHOCK");
    ini->UpdateRange(0, u.gsnr_wakeup_tap_th, 10, 0, 31, "GSNR_WAKEUP_TAP_TH");
    ini->UpdateBool(0, u.record_control, 1, "RECORD_CONTROL");
    ini->UpdateBool(0, u.gps_filter_enable, 1, "GPS_FILTER_ENABLE");
    ini->UpdateRange(0, u.gps_filter_speed, 180, 100, 1000, "GPS_FILTER_SPEED");
    ini->UpdateRange(0, u.gps_filter_retry_time, 180, 10, 600, "GPS_FILTER_RETRY_TIME");
    ini->UpdateRange(0, u.gps_filter_start_distance, 4, 1, 1000, "GPS_FILTER_START_DISTANCE");

    // Changes the group for the lookup below, so further SYSTEM keys belong above this line. The
    // returned value reflects the VERSION key alone.
    ini->Group("INFO");
    return ini->UpdateString(0, u.setting_ini_version, sizeof u.setting_ini_version, "", "VERSION");
}
