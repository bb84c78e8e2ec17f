/*
 * Loads what happens on each kind of event: which channels are recorded, whether the buzzer sounds
 * and which alarm outputs are driven. parse_setting_ini_event() selects the group EVENT and hands
 * the view to small readers that build their key names from a prefix, so that similar blocks share
 * one piece of code. Each pair of alarm values is also condensed into a bit mask beside it. Speed
 * pulse, system warning, alarm inputs and car signals follow only on junction-box models, and the
 * state of the alarm inputs is then pushed into the global system object.
 */
#include "settings_event.h"

#include <stdio.h>

#include "dr_log.h"
#include "global_data.h"
#include "model.h"

namespace {
// Changes one bit and keeps the others. Clearing matters as much as setting, since the mask may
// still hold the result of an earlier load. The cast brings the promoted unsigned result back to
// the width of the mask.
template <typename Mask>
void set_bit(Mask& mask, int bit, bool on) {
    if (on)
        mask = static_cast<Mask>(mask | (1u << bit));
    else
        mask = static_cast<Mask>(mask & ~(1u << bit));
}

// "<prefix>_ALARM0" and "<prefix>_ALARM1" (hold times checked against their value set), each
// mirrored into the block's mask right after it is read.
template <typename Mask>
void read_alarm(CSettingIni* ini, const char* prefix, int n, int32_t& alarm, Mask& mask) {
    // UpdateInt takes no bounds, unlike UpdateRange. With the prefix "RECBTN" and n = 1 the key is
    // RECBTN_ALARM1, and any non-zero value sets bit 1 of the mask.
    ini->UpdateInt(0, alarm, 0, "%s_ALARM%d", prefix, n);
    set_bit(mask, n, alarm != 0);
}

template <typename Mask>
void read_alarms(CSettingIni* ini, const char* prefix, int32_t& alarm0, int32_t& alarm1, Mask& mask) {
    read_alarm(ini, prefix, 0, alarm0, mask);
    read_alarm(ini, prefix, 1, alarm1, mask);
}

void read_speed_gps(CSettingIni* ini, int n, SpeedGps_Config& b, bool alarms) {
    char prefix[16];
    snprintf(prefix, sizeof prefix, "SPEED_GPS%d", n);
    // The limit is stored under the bare prefix, SPEED_GPS1 or SPEED_GPS2, with no suffix. The
    // defaults are 100 for the first limit and 120 for the second.
    ini->UpdateRange(0, b.speed, n == 1 ? 100 : 120, 0, 200, "%s", prefix);
    ini->UpdateBool(0, b.rec_channels, 0, "%s_RECCH", prefix);
    ini->UpdateBool(0, b.buzzer_on, 1, "%s_BUZZERON", prefix);
    ini->UpdateRange(0, b.max_time, 1, 0, 60, "%s_MAX_TIME", prefix);
    ini->UpdateBool(0, b.send_3g, 0, "%s_3G_SEND", prefix);
    if (alarms) read_alarms(ini, prefix, b.alarm0, b.alarm1, b.alarm_mask);
}

void read_speed_pulse(User_Config& u, CSettingIni* ini) {
    // Both entries of the first pulse limit hold the same settings.
    for (SpeedPulse_Config& e : u.speed_pulse1) ini->UpdateRange(0, e.speed, 60, 0, 200, "SPEED_PULSE1");
    for (SpeedPulse_Config& e : u.speed_pulse1)
        ini->UpdateRange(0, e.rec_channels, 0, 0, 3, "SPEED_PULSE1_RECCH");
    for (SpeedPulse_Config& e : u.speed_pulse1) ini->UpdateInt(0, e.alarm0, 0, "SPEED_PULSE1_ALARM0");
    for (SpeedPulse_Config& e : u.speed_pulse1) ini->UpdateInt(0, e.alarm1, 0, "SPEED_PULSE1_ALARM1");
    for (SpeedPulse_Config& e : u.speed_pulse1) {
        // Both masks are derived from entry 0, which is enough because both entries were read from
        // the same keys.
        set_bit(e.alarm_mask, 0, u.speed_pulse1[0].alarm0 != 0);
        set_bit(e.alarm_mask, 1, u.speed_pulse1[0].alarm1 != 0);
    }
    ini->UpdateRange(0, u.speed_pulse2.speed, 80, 0, 200, "SPEED_PULSE2");
    ini->UpdateRange(0, u.speed_pulse2.rec_channels, 0, 0, 3, "SPEED_PULSE2_RECCH");
    read_alarms(ini, "SPEED_PULSE2", u.speed_pulse2.alarm0, u.speed_pulse2.alarm1, u.speed_pulse2.alarm_mask);
}

void read_alarm_inputs(User_Config& u, CSettingIni* ini) {
    // The power type decides how many inputs exist and how their keys are numbered: type 2 reads
    // ALARMIN0..ALARMIN7, type 1 only ALARMIN10, types 3 and 4 ALARMIN20 and ALARMIN21. Type 0 has
    // none, so the loop is skipped and empty masks are passed on.
    int powertype = u.powertype;
    int inputs = 0;
    if (powertype == 2)
        inputs = 8;
    else if (powertype == 1)
        inputs = 1;
    else if (powertype == 3 || powertype == 4)
        inputs = 2;

    int enable_mask = 0, mode_mask = 0, wakeup_mask = 0;
    for (int i = 0; i < inputs; i++) {
        AlarmIn_Config& in = u.alarm_in[i];
        char prefix[24];  // room for any int: a cut key would be another key
        if (powertype == 2)
            snprintf(prefix, sizeof prefix, "ALARMIN%d", i);
        else if (powertype == 1)
            snprintf(prefix, sizeof prefix, "ALARMIN10");
        else
            snprintf(prefix, sizeof prefix, "ALARMIN2%d", i);
        char title[24];
        // The default title follows the loop index and not the key number: ALARMIN21 is called
        // "ALARM1".
        snprintf(title, sizeof title, "ALARM%d", i);

        ini->UpdateBool(0, in.enable, 0, "%s_ENABLE", prefix);
        ini->UpdateString(0, in.title, sizeof in.title, title, "%s_TITLE", prefix);
        ini->UpdateBool(0, in.type, 0, "%s_TYPE", prefix);
        ini->UpdateRange(0, in.rec_channels, 0, 0, 3, "%s_RECCH", prefix);
        if (in.enable > 0) enable_mask |= 1 << i;
        if (in.type != 0) mode_mask |= 1 << i;
        read_alarm(ini, prefix, 0, in.alarm0, in.alarm_mask);
        if (powertype == 3 || powertype == 4) {
            // These inputs have no second alarm output; they can sound the buzzer and wake the unit.
            ini->UpdateBool(0, in.buzzer_on, 0, "%s_BUZZERON", prefix);
            wakeup_mask &= ~(1 << i);
            // A disabled input cannot wake the unit: its WAKEUP key is not read and its mask bit
            // stays 0, whatever in.wakeup still holds.
            if (powertype == 4 && in.enable > 0) {
                ini->UpdateBool(0, in.wakeup, 0, "%s_WAKEUP", prefix);
                if (in.wakeup > 0) wakeup_mask |= 1 << i;
            }
        } else {
            read_alarm(ini, prefix, 1, in.alarm1, in.alarm_mask);
        }
    }

    CGlobalSystem* sys = GetGlobalSystem();
    // Handed over once, after the loop, so the system gets complete masks: inputs 0 and 2 enabled
    // give 00000005.
    sys->SetSensorEnable(enable_mask);
    LOG_D("SensorEnable : %08x\n", enable_mask);
    sys->SetSensorMode(mode_mask);
    LOG_D("SensorMode : %08x\n", mode_mask);
    // The wake-up mask is passed on for power type 4 alone; other types leave the system's wake-up
    // setting untouched.
    if (powertype == 4) {
        sys->SetWakeupSensorEnable(wakeup_mask);
        LOG_D("WakeupSensorEnable : %08x\n", wakeup_mask);
    }
}

int read_signals(User_Config& u, CSettingIni* ini) {
    static const char* const titles[] = {"Left", "Right", "Brake", "Reverse"};
    int rc = 0;
    for (int i = 0; i < 4; i++) {
        Signal_Config& s = u.signal[i];
        char prefix[24];
        // Builds SIGNAL0..SIGNAL3, in the order of titles[], which supplies the default names.
        snprintf(prefix, sizeof prefix, "SIGNAL%d", i);
        ini->UpdateBool(0, s.enable, 0, "%s_ENABLE", prefix);
        ini->UpdateString(0, s.title, sizeof s.title, titles[i], "%s_TITLE", prefix);
        ini->UpdateRange(0, s.rec_channels, 0, 0, 3, "%s_RECCH", prefix);
        read_alarms(ini, prefix, s.alarm0, s.alarm1, s.alarm_mask);
    }
    return rc;
}
}  // namespace

int parse_setting_ini_event(System_Config* cfg, CSettingIni* ini) {
    User_Config& u = cfg->usr_cfg;
    ini->Group("EVENT");
    // Voice-alarm models have no alarm outputs: their alarm keys are not read.
    bool alarms = !IsSupportVoiceAlarm();

    // No key exists for this switch: the record button is on after every load, and so is cont_drv
    // below.
    u.rec_button.enable = 1;
    ini->UpdateRange(0, u.rec_button.rec_channels, 1, 0, 3, "RECBTN_RECCH");
    ini->UpdateBool(0, u.rec_button.buzzer_on, 1, "RECBTN_BUZZERON");
    if (alarms) read_alarms(ini, "RECBTN", u.rec_button.alarm0, u.rec_button.alarm1, u.rec_button.alarm_mask);

    u.cont_drv.enable = 1;
    ini->UpdateBool(0, u.cont_drv.rec_channels, 1, "CONT_DRV_RECCH");
    ini->UpdateBool(0, u.cont_drv.buzzer_on, 1, "CONT_DRV_BUZZERON");
    ini->UpdateRange(0, u.cont_drv.ignore_speed, 3, 0, 50, "CONT_DRV_IGNORE_SPEED");
    ini->UpdateRange(0, u.cont_drv.drive_max_time, 285, 120, 480, "CONT_DRV_DRIVE_MAX_TIME");
    ini->UpdateRange(0, u.cont_drv.alert_time, 30, 15, 60, "CONT_DRV_ALERT_TIME");
    ini->UpdateRange(0, u.cont_drv.stop_max_time, 10, 0, 60, "CONT_DRV_STOP_MAX_TIME");
    if (alarms) read_alarms(ini, "CONT_DRV", u.cont_drv.alarm0, u.cont_drv.alarm1, u.cont_drv.alarm_mask);

    GsensorEvent_Config& g = u.gsensor_event;
    // Default for both off times below; a value in the file between 0 and 3600 takes precedence.
    int off_time = IsSupportTavimo() ? 10 : 0;
    ini->UpdateRange(0, g.rec_channels, 1, 0, 3, "GSENSOR_RECCH");
    ini->UpdateBool(0, g.buzzer_on, 1, "GSENSOR_BUZZERON");
    ini->UpdateRange(0, g.buzzer_off_time, off_time, 0, 3600, "GSENSOR_BUZZER_OFF_TIME");
    ini->UpdateRange(0, g.trig_off_time, off_time, 0, 3600, "GSENSOR_TRIG_OFF_TIME");
    if (alarms) read_alarms(ini, "GSENSOR", g.alarm0, g.alarm1, g.alarm_mask);

    read_speed_gps(ini, 1, u.speed_gps1, alarms);
    read_speed_gps(ini, 2, u.speed_gps2, alarms);

    // Leaves the fields of the junction-box blocks as they were. The same check guards the read of
    // POWERTYPE in the DEVICE parser, so read_alarm_inputs() runs only where that key is read.
    if (!IsSupportJunctionBox()) return 0;
    read_speed_pulse(u, ini);
    read_alarms(ini, "SYSTEMWARNING", u.systemwarning_alarm0, u.systemwarning_alarm1,
                u.systemwarning_alarm_mask);
    read_alarm_inputs(u, ini);
    return read_signals(u, ini);
}
