/*
 * Turns a System_Config into text with one line per field, so that a golden comparison shows
 * exactly which setting differs. settings_dump makes a CDump, whose fields method walks the record
 * in a fixed order and appends to m_out through num and text; if the global state exists, a few
 * words kept there follow. Order and spelling of the lines are part of the golden files, so moving
 * or renaming one changes them as much as a new value does.
 */
#include <stdio.h>
#include <string.h>

#include <string>

#include "global_data.h"
#include "settings_dump.h"

// The field list below follows System_Config member by member: when the record changes, add
// the new fields here and regenerate the golden dumps (DR_UPDATE_GOLDEN=1).
static_assert(sizeof(System_Config) == 2968, "System_Config changed: update settings_dump");

namespace {
// Collects the dump text. Its methods append to one string, so the order of calls is the order of
// lines. One object serves one dump, since nothing clears m_out in between.
class CDump {
public:
    std::string m_out;

    // Widening to long long prints char-sized fields as numbers and keeps the sign of negative
    // ones.
    void num(const std::string& name, long long value) { m_out += name + "=" + std::to_string(value) + "\n"; }
    // Texts up to their terminator; bytes outside printable ASCII as \xNN.
    template <size_t N>
    void text(const std::string& name, const char (&field)[N]) {
        // The field comes in as an array reference, so N is its declared size and passing a plain
        // pointer does not compile.
        m_out += name + "=\"";
        // Stops at the terminator or at the end of the array, so a field filled to its last byte
        // is not read past. Bytes after the terminator do not reach the dump, and leftovers there
        // make no difference to a comparison.
        for (size_t i = 0; i < N && field[i]; i++) {
            // Unsigned, because a plain char may be negative: byte 0xe9 would then go to the
            // format as a negative int and print as ffffffe9.
            unsigned char c = (unsigned char)field[i];
            // Quote and backslash are escaped too, so that the closing quote and the escapes
            // themselves stay unambiguous; a quote in a title comes out as \x22.
            if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
                m_out += (char)c;
            } else {
                // An escape takes 4 characters and the terminator, 5 of these 8 bytes.
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", c);
                m_out += esc;
            }
        }
        m_out += "\"\n";
    }
    // Defined further down, after at() and the NUM and TXT macros that it uses.
    void fields(const System_Config& cfg);

    // Blocks that occur more than once, member by member.
    void gps(const std::string& b, const SpeedGps_Config& g) {
        // b is the name up to the member, which lets both GPS speed blocks share this list:
        // "usr_cfg.speed_gps1" gives "usr_cfg.speed_gps1.alarm0".
        num(b + ".rec_channels", g.rec_channels);
        num(b + ".alarm_mask", g.alarm_mask);
        num(b + ".alarm0", g.alarm0);
        num(b + ".alarm1", g.alarm1);
        num(b + ".speed", g.speed);
        num(b + ".buzzer_on", g.buzzer_on);
        num(b + ".max_time", g.max_time);
        num(b + ".send_3g", g.send_3g);
    }
    void pulse(const std::string& b, const SpeedPulse_Config& p) {
        // These five names also occur in the GPS block, but the types are separate: a member added
        // to one type belongs in that type's list only.
        num(b + ".rec_channels", p.rec_channels);
        num(b + ".alarm_mask", p.alarm_mask);
        num(b + ".alarm0", p.alarm0);
        num(b + ".alarm1", p.alarm1);
        num(b + ".speed", p.speed);
    }
    void rule(const std::string& b, const DST_Rule& r) {
        num(b + ".hour", r.hour);
        // The reserved member is dumped as well, so a parser that starts writing to it shows up in
        // the comparison.
        num(b + ".reserved", r.reserved);
        num(b + ".week", r.week);
        num(b + ".weekday", r.weekday);
        num(b + ".month", r.month);
    }
};

// "usr_cfg.<array>[i]" or "usr_cfg.<array>[i].<member>"
std::string at(const char* array, int i, const char* member = nullptr) {
    // at("channel", 2, "title") gives "usr_cfg.channel[2].title"; without a member,
    // at("load_order", 3) gives "usr_cfg.load_order[3]".
    std::string name = "usr_cfg." + std::string(array) + "[" + std::to_string(i) + "]";
    return member ? name + "." + member : name;
}
// Makes the name from the field's own spelling, so name and value cannot drift apart:
// NUM(rec_button.enable) writes "usr_cfg.rec_button.enable". It needs a local named u and a CDump
// method around it.
#define NUM(field) num("usr_cfg." #field, u.field)
// For char arrays only, because text deduces the size from the array.
#define TXT(field) text("usr_cfg." #field, u.field)

void CDump::fields(const System_Config& cfg) {
    const User_Config& u = cfg.usr_cfg;
    // A member of the record itself and not of usr_cfg, hence the name without that prefix.
    num("video_standard", cfg.video_standard);
    // Loop bounds in this function are plain numbers, so an array that grows needs its loop
    // changed too. The channel lines all come before the first record_channel line, as each array
    // has a loop of its own.
    for (int i = 0; i < 8; i++) {
        text(at("channel", i, "title"), u.channel[i].title);
        num(at("channel", i, "enable"), u.channel[i].enable);
    }
    NUM(channel_loaded);
    for (int i = 0; i < 8; i++) {
        num(at("record_channel", i, "resolution"), u.record_channel[i].resolution);
        num(at("record_channel", i, "record_type"), u.record_channel[i].record_type);
        num(at("record_channel", i, "normal_fps"), u.record_channel[i].normal_fps);
        num(at("record_channel", i, "quality"), u.record_channel[i].quality);
        num(at("record_channel", i, "audio"), u.record_channel[i].audio);
    }
    NUM(record_aud_vol);
    NUM(record_aud_bypanic);
    NUM(record_aud_filter_time);
    NUM(overwrite);
    NUM(evtrec_pre);
    NUM(evtrec_post);
    NUM(enc_userpwd);
    NUM(sd_normal_ratio);
    NUM(parking_mode_enable);
    for (int i = 0; i < 8; i++) {
        num(at("motion", i, "enable"), u.motion[i].enable);
        num(at("motion", i, "alarm0"), u.motion[i].alarm0);
        num(at("motion", i, "alarm1"), u.motion[i].alarm1);
        num(at("motion", i, "rec_channels"), u.motion[i].rec_channels);
    }
    for (int i = 0; i < 8; i++) {
        text(at("alarm_in", i, "title"), u.alarm_in[i].title);
        num(at("alarm_in", i, "enable"), u.alarm_in[i].enable);
        num(at("alarm_in", i, "type"), u.alarm_in[i].type);
        num(at("alarm_in", i, "alarm_mask"), u.alarm_in[i].alarm_mask);
        num(at("alarm_in", i, "alarm0"), u.alarm_in[i].alarm0);
        num(at("alarm_in", i, "alarm1"), u.alarm_in[i].alarm1);
        num(at("alarm_in", i, "rec_channels"), u.alarm_in[i].rec_channels);
        num(at("alarm_in", i, "buzzer_on"), u.alarm_in[i].buzzer_on);
        num(at("alarm_in", i, "wakeup"), u.alarm_in[i].wakeup);
    }
    // Four entries instead of eight, and no type, buzzer_on or wakeup lines as in alarm_in.
    for (int i = 0; i < 4; i++) {
        text(at("signal", i, "title"), u.signal[i].title);
        num(at("signal", i, "enable"), u.signal[i].enable);
        num(at("signal", i, "alarm_mask"), u.signal[i].alarm_mask);
        num(at("signal", i, "alarm0"), u.signal[i].alarm0);
        num(at("signal", i, "alarm1"), u.signal[i].alarm1);
        num(at("signal", i, "rec_channels"), u.signal[i].rec_channels);
    }
    // Blocks that occur once are listed directly here instead of through a helper such as gps or
    // pulse.
    NUM(gsensor_event.alarm_mask);
    NUM(gsensor_event.alarm0);
    NUM(gsensor_event.alarm1);
    NUM(gsensor_event.rec_channels);
    NUM(gsensor_event.buzzer_on);
    NUM(gsensor_event.buzzer_off_time);
    NUM(gsensor_event.trig_off_time);
    gps("usr_cfg.speed_gps1", u.speed_gps1);
    gps("usr_cfg.speed_gps2", u.speed_gps2);
    // speed_pulse1 is an array of two and speed_pulse2 a single block, so only the first carries
    // an index in its name.
    for (int i = 0; i < 2; i++) pulse(at("speed_pulse1", i), u.speed_pulse1[i]);
    pulse("usr_cfg.speed_pulse2", u.speed_pulse2);
    NUM(video_loss_event.alarm0);
    NUM(video_loss_event.alarm1);
    NUM(video_loss_event.rec_channels);
    NUM(rec_button.enable);
    NUM(rec_button.alarm_mask);
    NUM(rec_button.alarm0);
    NUM(rec_button.alarm1);
    NUM(rec_button.rec_channels);
    NUM(rec_button.buzzer_on);
    NUM(cont_drv.enable);
    NUM(cont_drv.alarm_mask);
    NUM(cont_drv.alarm0);
    NUM(cont_drv.alarm1);
    NUM(cont_drv.rec_channels);
    NUM(cont_drv.buzzer_on);
    NUM(cont_drv.ignore_speed);
    NUM(cont_drv.drive_max_time);
    NUM(cont_drv.alert_time);
    NUM(cont_drv.stop_max_time);
    NUM(gpstimesync);
    NUM(gpstimesyncval);
    NUM(dst_enable);
    // The DST limits appear twice, as texts here and as numeric rules below, so a difference tells
    // whether the text changed or only the rule.
    TXT(dst_start);
    TXT(dst_end);
    NUM(dst_data.enable);
    rule("usr_cfg.dst_data.start", u.dst_data.start);
    rule("usr_cfg.dst_data.end", u.dst_data.end);
    NUM(time_offset);
    NUM(present_speed_unit);
    NUM(carpulsetype);
    NUM(carpulsestd);
    NUM(car_signal_pulse_interval);
    NUM(accsen);
    NUM(accsen_index_x);
    NUM(accsen_index_y);
    NUM(accsen_index_z);
    for (int i = 0; i < 4; i++) num(at("accsen_index2", i), u.accsen_index2[i]);
    NUM(format_disable);
    NUM(autoformat);
    NUM(serial_loaded);
    for (int i = 0; i < 2; i++) {
        num(at("serial", i, "baud"), u.serial[i].baud);
        num(at("serial", i, "data_bits"), u.serial[i].data_bits);
        num(at("serial", i, "parity"), u.serial[i].parity);
        num(at("serial", i, "stop_bits"), u.serial[i].stop_bits);
    }
    NUM(rpmpulsetype);
    NUM(sd_driving_enable);
    NUM(driving_write_overwrite);
    NUM(sd_driving_maxsize);
    NUM(sd_driving_max_count);
    NUM(sd_driving_cycle);
    NUM(sd_driving_extra_data_type);
    NUM(driving_reserved);
    NUM(car_pulse_multiplier);
    NUM(carpulsestdval);
    NUM(fixed_vendor);
    NUM(vendor_code);
    NUM(vendor_option);
    NUM(systemwarning_alarm_mask);
    NUM(systemwarning_alarm0);
    NUM(systemwarning_alarm1);
    NUM(powertype);
    NUM(audio_out_enable);
    NUM(audio_chime_type);
    NUM(tv_out_enable);
    NUM(tvout_channel);
    NUM(videostd);
    NUM(speed_source);
    NUM(careful_drive_margin);
    NUM(config_store_enable);
    NUM(config_sd_delete);
    NUM(config_nand_reset);
    NUM(net_3g_enable);
    NUM(net_vosk_enable);
    NUM(net_tramo_enable);
    NUM(net_zlx_enable);
    NUM(net_zlx4_enable);
    NUM(net_upload_notify_ecall);
    NUM(net_image_quality);
    NUM(net_image_timing);
    NUM(gsspeed);
    NUM(gscustom);
    NUM(threshold_x);
    NUM(threshold_y);
    NUM(threshold_z);
    NUM(threshold_x_high);
    NUM(threshold_y_high);
    NUM(threshold_z_high);
    NUM(hz_x);
    NUM(hz_y);
    NUM(hz_z);
    NUM(harshaccbrk_threshold_x);
    NUM(harshaccbrk_threshold_x_high);
    NUM(harshaccbrk_hz_x);
    NUM(harshturn_threshold_y);
    NUM(harshturn_threshold_y_high);
    NUM(harshturn_hz_y);
    NUM(gsensor_t_accel);
    NUM(gsensor_t_brake);
    NUM(gsensor_t_steering_right);
    NUM(gsensor_t_steering_left);
    NUM(gsensor_t_shock);
    NUM(gsensor_t_data_type);
    NUM(gsensor_t_shock_logic);
    NUM(gsensor_t_shock_param);
    NUM(z_axis_use);
    NUM(gs_highimpact_only);
    NUM(gsensor_t_ecall_x);
    NUM(gsensor_t_ecall_y);
    NUM(gsensor_t_ecall_z);
    NUM(vantile_param3);
    NUM(vantile_param4);
    NUM(vantile_param1);
    NUM(vantile_param2);
    NUM(vantile_enable_time);
    NUM(vantile_spaccess_mode);
    // Each slot has its own line, so two swapped entries show up as two changed lines.
    for (int i = 0; i < 8; i++) num(at("load_order", i), u.load_order[i]);
    NUM(gsnr_parking_detect_duration);
    NUM(temp_pw_ctrl_enable);
    NUM(temp_ctrl_1);
    NUM(temp_ctrl_2);
    NUM(temp_ctrl_3);
    NUM(temp_ctrl_4);
    NUM(temp_ctrl_5);
    NUM(temp_pw_ctrl_interval);
    NUM(temp_pw_ctrl_duration);
    NUM(power_off_decision_duration);
    NUM(gsnr_parking_detect_gvalue);
    NUM(gsnr_wakeup_slope_enable);
    NUM(gsnr_wakeup_slope_dur);
    NUM(gsnr_wakeup_slope_th);
    NUM(gsnr_wakeup_tap_enable);
    NUM(gsnr_wakeup_tap_quiet);
    NUM(gsnr_wakeup_tap_shock);
    NUM(gsnr_wakeup_tap_th);
    NUM(poweroffdelay);
    NUM(wakeup_interval);
    NUM(record_control);
    NUM(gps_filter_enable);
    NUM(gps_filter_speed);
    NUM(gps_filter_retry_time);
    NUM(gps_filter_start_distance);
    NUM(dbg_dev_gps_time_sync_disable);
    NUM(dbg_dev_gps_dump);
    NUM(dbg_dev_gps_sensitivity);
    NUM(dbg_dev_gps_agps_disable);
    NUM(dbg_dev_tvout_channel);
    NUM(dbg_dev_cont_trigger);
    NUM(dbg_dev_cont_trigger_source);
    NUM(dbg_dev_disable_junction);
    NUM(dbg_dev_buffer_time);
    NUM(dbg_dev_buffer_on_time);
    NUM(dbg_dev_net_delay_time);
    NUM(dbg_dev_sd_remount_time);
    NUM(dbg_dev_gyro_raw_dump_enable);
    NUM(dbg_dev_temp_dump_enable);
    NUM(dbg_dev_temp_key_enable);
    NUM(dbg_dev_gsnr_speed_mode);
    NUM(dbg_dev_gps_init_mode);
    NUM(dbg_dev_overspeed_det_dur_msec);
    NUM(dbg_dev_print_performance);
    NUM(dbg_dev_parking_shutdown_enable);
    NUM(dbg_dev_use_dropcaches);
    NUM(dbg_dev_use_dosfsck);
    NUM(dbg_dev_dirty_limit);
    NUM(dbg_dev_dirty_record_max);
    NUM(dbg_dev_dirty_record_min);
    NUM(dbg_dev_writeback_limit);
    NUM(dbg_dev_writeback_record_max);
    NUM(dbg_dev_writeback_record_min);
    NUM(dbg_dev_max_rec_queue_video);
    NUM(dbg_dev_max_rec_queue_meta);
    TXT(setting_ini_version);
}
}  // namespace

std::string settings_dump(const System_Config& cfg) {
    CDump d;
    d.fields(cfg);
    // Without global state the six register and system lines are left out, and the record is still
    // dumped. A golden file therefore has to be made and compared under the same condition.
    if (gbl) {
        GlobalRegister* reg = GetGlobalRegister();
        d.num("register.camera_mask", reg->camera_mask);
        d.num("register.record_type", reg->record_type);
        CGlobalSystem* sys = GetGlobalSystem();
        // Taken from the global system object and not from cfg: these lines show what was last
        // stored there, whichever record is passed in. Dump right after the parse that filled cfg,
        // or the two halves may belong to different runs.
        d.num("system.enc_password", sys->GetEncPassword());
        d.num("system.sensor_enable", sys->GetSensorEnable());
        d.num("system.sensor_mode", sys->GetSensorMode());
        d.num("system.wakeup_sensor_enable", sys->GetWakeupSensorEnable());
    }
    return d.m_out;
}
