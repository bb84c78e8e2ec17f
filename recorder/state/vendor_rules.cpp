/*
 * Tells known vendor codes from unknown ones and forces settings for an edition by overwriting
 * values in the loaded configuration. The restriction pass runs a fixed list of fields through a
 * small rule object, which zeroes or trims a value only when it breaks a rule, logs that change
 * and remembers that something changed. The remembered flag decides at the end whether one warning
 * asks the user to check setting.ini. Besides the passed configuration, the pass also writes the
 * global register's camera mask and the global system's sensor settings, so the global data must
 * exist before it is called.
 */
#include "vendor_rules.h"

#include <stdarg.h>
#include <stdio.h>

#include "dr_log.h"
#include "global_data.h"

// The codes have gaps (0, 20 to 24, 40 to 42), so each is listed instead of testing a range: 23
// gives 1, 30 gives 0. A code added to the enum stays unknown until it is added here too.
int vendor_code_is_known(int code) {
    switch (code) {
        case VENDOR_NONE:
        case VENDOR_QRV:
        case VENDOR_J7P:
        case VENDOR_WBT:
        case VENDOR_NVK:
        case VENDOR_VELMOR:
        case VENDOR_KL6100:
        case VENDOR_RZ5:
        case VENDOR_MW4200D:
            return 1;
        default:
            return 0;
    }
}

void config_updatebyVendor(System_Config*) {}

namespace {
// The NVK rules: a field that breaks one is changed, the change logged and the run marked.
class CNvkRules {
public:
    bool Changed() const { return m_changed; }

    // A non-zero field is cleared; the name is formed printf-style.
    template <typename T>
    __attribute__((format(printf, 3, 4))) void Clear(T& field, const char* name_format, ...) {
        // A field that is already 0 returns before any formatting, so it is neither logged nor
        // counted as a change.
        if (field == 0) return;
        field = 0;
        va_list ap;
        va_start(ap, name_format);
        char name[80];
        vsnprintf(name, sizeof name, name_format, ap);
        va_end(ap);
        Done(name, 0);
    }
    // A non-zero field is cleared and `text` logged as it stands.
    template <typename T>
    void Off(T& field, const char* text) {
        if (field == 0) return;
        field = 0;
        LOG_D("[NVK fixed-vendor] %s\n", text);
        m_changed = true;
    }
    // Only channel 1 may be recorded: 3 becomes 1, 2 becomes 0.
    void KeepChannel1(int32_t& rec_channels, const char* name) {
        if (rec_channels <= 1) return;
        rec_channels &= 1;
        Done(name, rec_channels);
    }
    // Clears one alarm value together with its bit in the block's mask, so the two stay in step:
    // with mask 3 and bit 0, the mask becomes 2. The cast brings the unsigned result back to the
    // mask's own type.
    template <typename Mask>
    void ClearAlarm(int32_t& alarm, Mask& mask, int bit, const char* name) {
        if (alarm == 0) return;
        alarm = 0;
        mask = static_cast<Mask>(mask & ~(1u << bit));
        Done(name, 0);
    }
    // "<prefix>_ALARM0" and "<prefix>_ALARM1" with their mask bits; the prefix is formed
    // printf-style.
    template <typename Block>
    void ClearAlarms(Block& b, const char* prefix_format, int index = 0) {
        // With "ALARMIN%d" and index 3 the logged names are ALARMIN3_ALARM0 and ALARMIN3_ALARM1. A
        // prefix without a conversion, such as "GSENSOR", simply ignores the index argument.
        char prefix[64], name[80];
        snprintf(prefix, sizeof prefix, prefix_format, index);
        snprintf(name, sizeof name, "%s_ALARM0", prefix);
        ClearAlarm(b.alarm0, b.alarm_mask, 0, name);
        snprintf(name, sizeof name, "%s_ALARM1", prefix);
        ClearAlarm(b.alarm1, b.alarm_mask, 1, name);
    }
    void Done(const char* name, int value) {
        LOG_D("[NVK fixed-vendor] Set %s(%d)\n", name, value);
        m_changed = true;
    }

private:
    bool m_changed = false;
};
}  // namespace

void config_updatebyZN3300T(System_Config* cfg) {
    User_Config& u = cfg->usr_cfg;
    CNvkRules r;
    LOG_D("[NVK fixed-vendor] config-update start...\n");

    // Must come before the next line: the test reads the enable flag which that line clears, and
    // the camera's bit would otherwise stay set in the mask.
    if (u.channel[1].enable) GetGlobalRegister()->camera_mask &= ~(1 << 1);
    r.Off(u.channel[1].enable, "video 2'nd camera Set off");
    r.Off(u.videostd, "video-std Set NTSC");
    r.Off(u.tv_out_enable, "TV-out enable Set off");
    r.Clear(u.speed_source, "SPEED_SOURCE");
    r.Clear(u.powertype, "POWERTYPE");
    r.KeepChannel1(u.rec_button.rec_channels, "RECBTN_RECCH");
    r.ClearAlarms(u.rec_button, "RECBTN");
    r.KeepChannel1(u.gsensor_event.rec_channels, "GSENSOR_RECCH");
    r.ClearAlarms(u.gsensor_event, "GSENSOR");
    r.KeepChannel1(u.speed_gps1.rec_channels, "SPEED_GPS1_RECCH");
    r.ClearAlarms(u.speed_gps1, "SPEED_GPS1");
    r.KeepChannel1(u.speed_gps2.rec_channels, "SPEED_GPS2_RECCH");
    r.ClearAlarms(u.speed_gps2, "SPEED_GPS2");

    // Pulse speed limits: entry 0 of the first limit is left as it is.
    r.Clear(u.speed_pulse1[1].speed, "SPEED_PULSE1");
    r.Clear(u.speed_pulse1[1].rec_channels, "SPEED_PULSE1_RECCH");
    r.ClearAlarms(u.speed_pulse1[1], "SPEED_PULSE1");
    r.Clear(u.speed_pulse2.speed, "SPEED_PULSE2");
    r.Clear(u.speed_pulse2.rec_channels, "SPEED_PULSE2_RECCH");
    r.ClearAlarms(u.speed_pulse2, "SPEED_PULSE2");

    r.ClearAlarm(u.systemwarning_alarm0, u.systemwarning_alarm_mask, 0, "SYSTEMWARNING_ALARM0");
    r.ClearAlarm(u.systemwarning_alarm1, u.systemwarning_alarm_mask, 1, "SYSTEMWARNING_ALARM1");

    for (int i = 0; i < 8; i++) {
        AlarmIn_Config& in = u.alarm_in[i];
        r.Clear(in.enable, "ALARMIN%d_ENABLE", i);
        r.Clear(in.type, "ALARMIN%d_TYPE", i);
        r.Clear(in.rec_channels, "ALARMIN%d_RECCH", i);
        r.ClearAlarms(in, "ALARMIN%d", i);
    }

    // The sensor settings are reached through getters and setters, not as fields a rule could take
    // by reference, so the change is made here and reported through Done.
    CGlobalSystem* sys = GetGlobalSystem();
    if (sys->GetSensorEnable() != 0) {
        sys->SetSensorEnable(0);
        r.Done("SensorEnable", 0);
    }
    if (sys->GetSensorMode() != 0) {
        sys->SetSensorMode(0);
        r.Done("SensorMode", 0);
    }

    for (int i = 0; i < 4; i++) {
        Signal_Config& s = u.signal[i];
        r.Clear(s.enable, "SIGNAL%d_ENABLE", i);
        r.Clear(s.rec_channels, "SIGNAL%d_RECCH", i);
        r.ClearAlarms(s, "SIGNAL%d", i);
    }

    r.Clear(u.autoformat, "AUTOFORMAT");
    r.Clear(u.net_vosk_enable, "NET_VOSK_ENABLE");
    r.Clear(u.net_tramo_enable, "NET_TRAMO_ENABLE");
    r.Clear(u.net_zlx4_enable, "NET_ZLX4_ENABLE");

    if (r.Changed()) LOG_D_RED("Please Check configuration(setting.ini).");
    LOG_D("[NVK fixed-vendor] config-update end...\n");
}
