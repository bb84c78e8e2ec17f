/*
 * Fills the camera, G-sensor, power, audio and speed-source fields of User_Config from the group
 * DEVICE, and mirrors the camera switches into the global register. parse_setting_ini_device()
 * selects the group first, because the getters work on the view's current group, and passes the
 * same view to the two readers in the namespace. Some defaults depend on a value read just before,
 * so the order of the reads matters. Model checks decide which keys are looked at; a field whose
 * key is skipped gets a fixed value or keeps what it held.
 */
#include "settings_device.h"

#include <stdio.h>

#include "dr_log.h"
#include "global_data.h"
#include "model.h"

const char* settings_powertype_name(int powertype) {
    static const char* const names[] = {"CIGAR", "POWER_ADAPTER", "JUNCTION_BOX", "INT1_S", "HPWR420S"};
    // The bound 4 has to match the last index of names[] and the upper limit of POWERTYPE in
    // read_junction_box().
    return (powertype >= 0 && powertype <= 4) ? names[powertype] : "UNKNOWN";
}

namespace {
// Sensitivity: an odd ACCSEN is one level for every axis; an even one takes per-axis levels.
void read_sensitivity(User_Config& u, CSettingIni* ini) {
    ini->UpdateRange(0, u.accsen, 11, 2, 19, "ACCSEN");
    if (u.accsen % 2 != 0) {
        // Maps the odd levels 3..19 to the indexes 0..8: 3 gives 3 / 2 - 1 = 0, the default 11
        // gives 4 and 19 gives 8.
        int index = u.accsen / 2 - 1;
        u.accsen_index_x = u.accsen_index_y = u.accsen_index_z = index;
        for (int& i : u.accsen_index2) i = index;
        return;
    }
    int x = 5, y = 5, z = 5;
    ini->UpdateRange(0, x, 5, 1, 9, "ACCSENX");
    ini->UpdateRange(0, y, 5, 1, 9, "ACCSENY");
    ini->UpdateRange(0, z, 5, 1, 9, "ACCSENZ");
    // Levels 1..9 become indexes 0..8, the same scale as in the odd case. The x level fills two
    // entries of accsen_index2, y and z one each: ACCSENX 7 puts 6 into entries 0 and 1.
    u.accsen_index_x = u.accsen_index2[0] = u.accsen_index2[1] = x - 1;
    u.accsen_index_y = u.accsen_index2[2] = y - 1;
    u.accsen_index_z = u.accsen_index2[3] = z - 1;
}

// Standards 1 and 6 end at 637.
int carpulsestdval_default(int carpulsestd) {
    if (carpulsestd == 2) return 1400;
    if (carpulsestd >= 3 && carpulsestd <= 5) return 621;
    return 637;
}

void read_junction_box(User_Config& u, CSettingIni* ini) {
    ini->UpdateRange(0, u.carpulsetype, 8, 1, 25, "CARPULSETYPE");
    ini->UpdateRange(0, u.carpulsestd, 1, 1, 6, "CARPULSESTD");
    // CARPULSESTD must be read before this line, as it chooses the default: without a
    // CARPULSESTDVAL key, standard 2 loads 1400 and standard 4 loads 621.
    ini->UpdateRange(0, u.carpulsestdval, carpulsestdval_default(u.carpulsestd), 1, 9999, "CARPULSESTDVAL");
    u.car_signal_pulse_interval = 5;  // SIGNAL_PULSE_INTERVAL is not configurable
    ini->UpdateRange(0, u.rpmpulsetype, 4, 1, 10, "RPMPULSETYPE");
    ini->UpdateRange(0, u.powertype, 0, 0, 4, "POWERTYPE");
    LOG_D("Power Type %s(%d)\n", settings_powertype_name(u.powertype), u.powertype);
    ini->UpdateRange(0, u.poweroffdelay, 60, 0, 89999, "POWEROFFDELAY");
    if (u.powertype == 4) {
        ini->UpdateRange(0, u.wakeup_interval, 0, 0, 89999, "WAKEUP_INTERVAL");
        // The micro-controller takes at most a day, and no interval shorter than 30 minutes.
        if (u.wakeup_interval > 86400 || (u.wakeup_interval >= 1 && u.wakeup_interval <= 1799)) {
            // The range above admits 0..89999, so this second test catches 1..1799 and
            // 86401..89999. An unusable interval turns the wake-up off instead of moving to the
            // nearest limit: 1200 becomes 0, while 1800 stays.
            LOG_D("WAKEUP_INTERVAL : %d -> 0(OFF) \n", u.wakeup_interval);
            u.wakeup_interval = 0;
        }
        LOG_D("WAKEUP_INTERVAL : %dsec\n", u.wakeup_interval);
    } else {
        // Cleared so that an interval from an earlier load cannot outlive a change of power type.
        u.wakeup_interval = 0;
    }
}
}  // namespace

int parse_setting_ini_device(System_Config* cfg, CSettingIni* ini) {
    User_Config& u = cfg->usr_cfg;
    GlobalRegister* reg = GetGlobalRegister();
    int rc = 0;
    ini->Group("DEVICE");

    int channels = IsSupportMultiChannelVideo() ? 2 : 1;
    for (int i = 0; i < channels; i++) {
        // Camera 0 is on by default, camera 1 off. The mask bit is cleared as well as set, so a
        // repeated load follows the file; both cameras on gives the low bits 3.
        ini->UpdateBool(0, u.channel[i].enable, i == 0 ? 1 : 0, "CH%d_ENABLE", i);
        if (u.channel[i].enable)
            reg->camera_mask |= (1 << i);
        else
            reg->camera_mask &= ~(1 << i);
        char title[16];
        // Keys count from 0 but default titles from 1: CH0_TITLE falls back to "CAM1".
        snprintf(title, sizeof title, "CAM%d", i + 1);
        ini->UpdateString(0, u.channel[i].title, sizeof u.channel[i].title, title, "CH%d_TITLE", i);
    }
    if (IsSupportTvOut()) {
        ini->UpdateBool(0, u.tv_out_enable, 0, "TV_OUT_ENABLE");
        ini->UpdateBool(0, u.tvout_channel, 0, "TVOUT_CHANNEL");
        ini->UpdateBool(0, u.videostd, 0, "VIDEOSTD");
    }
    ini->UpdateBool(0, u.gsspeed, 1, "GSSPEED");
    ini->UpdateBool(0, u.gscustom, 0, "GSCUSTOM");
    ini->UpdateRange(0, u.threshold_x, 600, -4000, 4000, "THRESHOLD_X");
    ini->UpdateRange(0, u.threshold_x_high, 900, -4000, 4000, "THRESHOLD_X_HIGH");
    ini->UpdateRange(0, u.threshold_y, 600, -4000, 4000, "THRESHOLD_Y");
    ini->UpdateRange(0, u.threshold_y_high, 900, -4000, 4000, "THRESHOLD_Y_HIGH");
    ini->UpdateRange(0, u.threshold_z, 700, -4000, 4000, "THRESHOLD_Z");
    ini->UpdateRange(0, u.threshold_z_high, 1000, -4000, 4000, "THRESHOLD_Z_HIGH");
    ini->UpdateRange(0, u.hz_x, 4, 0, 50, "HZ_X");
    ini->UpdateRange(0, u.hz_y, 7, 0, 50, "HZ_Y");
    ini->UpdateRange(0, u.hz_z, 2, 0, 50, "HZ_Z");
    ini->UpdateRange(0, u.harshaccbrk_threshold_x, 190, -4000, 4000, "HARSHACCBRK_THRESHOLD_X");
    ini->UpdateRange(0, u.harshaccbrk_threshold_x_high, 400, -4000, 4000, "HARSHACCBRK_THRESHOLD_X_HIGH");
    ini->UpdateRange(0, u.harshaccbrk_hz_x, 10, 0, 50, "HARSHACCBRK_HZ_X");
    ini->UpdateRange(0, u.harshturn_threshold_y, 190, -4000, 4000, "HARSHTURN_THRESHOLD_Y");
    ini->UpdateRange(0, u.harshturn_threshold_y_high, 400, -4000, 4000, "HARSHTURN_THRESHOLD_Y_HIGH");
    ini->UpdateRange(0, u.harshturn_hz_y, 15, 0, 50, "HARSHTURN_HZ_Y");
    read_sensitivity(u, ini);

    // Models without the key get the z axis switched on.
    u.z_axis_use = 1;
    if (IsSupportZAxisUse()) ini->UpdateBool(0, u.z_axis_use, 1, "Z_AXIS_USE");
    ini->UpdateBool(0, u.gs_highimpact_only, 0, "GS_HIGHIMPACT_ONLY");
    ini->UpdateBool(0, u.gsensor_t_data_type, 0, "GSENSOR_T_DATA_TYPE");
    ini->UpdateBool(0, u.gsensor_t_shock_logic, 0, "GSENSOR_T_SHOCK_LOGIC");
    ini->UpdateRange(0, u.gsensor_t_accel, 600, -8000, 8000, "GSENSOR_T_ACCEL");
    ini->UpdateRange(0, u.gsensor_t_brake, -510, -8000, 8000, "GSENSOR_T_BRAKE");
    ini->UpdateRange(0, u.gsensor_t_steering_right, -570, -8000, 8000, "GSENSOR_T_STEERING_RIGHT");
    ini->UpdateRange(0, u.gsensor_t_steering_left, 600, -8000, 8000, "GSENSOR_T_STEERING_LEFT");
    // Needs GSENSOR_T_SHOCK_LOGIC from above: logic 1 defaults to 900, logic 0 to 2000.
    ini->UpdateRange(0, u.gsensor_t_shock, u.gsensor_t_shock_logic == 1 ? 900 : 2000, -8000, 8000,
                     "GSENSOR_T_SHOCK");
    ini->UpdateRange(0, u.gsensor_t_shock_param, 0, 0, 6, "GSENSOR_T_SHOCK_PARAM");

    if (IsSupportECallEvent()) {
        ini->UpdateRange(0, u.gsensor_t_ecall_x, 0, 0, 8000, "GSENSOR_T_ECALL_X");
        ini->UpdateRange(0, u.gsensor_t_ecall_y, 0, 0, 8000, "GSENSOR_T_ECALL_Y");
        ini->UpdateRange(0, u.gsensor_t_ecall_z, 0, 0, 8000, "GSENSOR_T_ECALL_Z");
    } else if (model_check_mw4200t()) {
        ini->UpdateRange(0, u.gsensor_t_ecall_x, 2500, 0, 8000, "GSENSOR_T_ECALL_X");
        ini->UpdateRange(0, u.gsensor_t_ecall_y, 2500, 0, 8000, "GSENSOR_T_ECALL_Y");
        ini->UpdateRange(0, u.gsensor_t_ecall_z, 2500, 0, 8000, "GSENSOR_T_ECALL_Z");
        ini->UpdateRange(0, u.vantile_param1, 4, 0, 30, "VANTILE_PARAM1");
        ini->UpdateRange(0, u.vantile_param2, 5, 0, 30, "VANTILE_PARAM2");
        ini->UpdateRange(0, u.vantile_param3, 10, 0, 30, "VANTILE_PARAM3");
        ini->UpdateRange(0, u.vantile_param4, 3, 0, 30, "VANTILE_PARAM4");
        ini->UpdateRange(0, u.vantile_spaccess_mode, 2, 0, 2, "VANTILE_SPACCESS_MODE");
        ini->UpdateRange(0, u.vantile_enable_time, 120, 0, 600, "VANTILE_ENABLE_TIME");
    }

    if (IsSupportJunctionBox()) read_junction_box(u, ini);

    if (IsSupportAudioChimeType()) {
        // One key serves two purposes: here AUDIO_OUT_ENABLE holds the chime type 0..2 and the
        // output itself is forced on, so 0 does not mute it. In the other branch the same key is
        // the on/off switch.
        u.audio_out_enable = 1;
        rc = ini->UpdateRange(0, u.audio_chime_type, 0, 0, 2, "AUDIO_OUT_ENABLE");
    } else {
        rc = ini->UpdateBool(0, u.audio_out_enable, 0, "AUDIO_OUT_ENABLE");
    }

    if (IsSupportSpeedSource()) {
        rc = ini->UpdateBool(0, u.speed_source, 0, "SPEED_SOURCE");
    } else {
        u.speed_source = 0;
        LOG_D("%s FIXED speed source : GPS(%d)\n", get_model_name(), 0);
    }

    u.careful_drive_margin = 10;
    return rc;
}
