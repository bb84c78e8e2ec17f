/*
 * Loads how video, audio and driving data are recorded and adjusts combinations that a range check
 * on a single key cannot catch, such as a frame rate too high for the resolution.
 * parse_setting_ini_record() reads the group RECORD key by key and corrects each channel as it
 * goes. It must run after the DEVICE parser, because the camera switches read there decide the
 * record type of each channel. The record type and the password are also passed to the global
 * objects.
 */
#include "settings_record.h"

#include "dr_log.h"
#include "global_data.h"
#include "model.h"

namespace {
const int kResolutionFullHD = 6;
const int kFullHDMaxFps = 15;

// Models with the large driving-data store.
bool big_driving_store() {
    return model_check_corvinS() || model_check_pavon() || model_check_mw4200t() || model_check_kl6100() ||
           model_check_mw4200d() || model_check_rz5();
}

// Non-zero for exactly the six models that big_driving_store() accepts: 10 for the mw4200t, 2 for
// the other five.
int driving_extra_type_default() {
    if (model_check_mw4200t()) return 10;
    if (model_check_corvinS() || model_check_pavon() || model_check_kl6100() || model_check_mw4200d() ||
        model_check_rz5())
        return 2;
    return 0;
}

// The e-call edition records channel 0 at no more than 15 fps in resolution 1 or 2.
void apply_ecall_mode(RecordChannel_Config& ch) {
    int fps = ch.normal_fps;
    int resolution = ch.resolution;
    int new_fps = fps;
    int new_resolution = resolution;
    if (resolution == 1) {
        // Resolution 1 is only capped: 30 fps becomes 15, 10 fps stays.
        if (fps > 15) new_fps = 15;
    } else if (resolution != 2) {
        // The rate is set, not capped, so it can also rise: resolution 0 at 10 fps turns into
        // resolution 1 at 15 fps.
        new_resolution = 1;
        new_fps = 15;
    }
    if (new_fps != fps) {
        LOG_D("Changed fps[eCall mode] %d -> %d\n", fps, new_fps);
        ch.normal_fps = new_fps;
    }
    if (new_resolution != resolution) {
        LOG_D("Changed resolution[eCall] %d -> %d\n", resolution, new_resolution);
        ch.resolution = new_resolution;
    }
    LOG_D("Record fps_hdd %d, resolution %d\n", ch.normal_fps, ch.resolution);
}
}  // namespace

int parse_setting_ini_record(System_Config* cfg, CSettingIni* ini) {
    User_Config& u = cfg->usr_cfg;
    int rc = 0;
    ini->Group("RECORD");

    int channels = IsSupportMultiChannelVideo() ? 2 : 1;
    for (int i = 0; i < channels; i++) {
        RecordChannel_Config& ch = u.record_channel[i];
        ini->UpdateRange(0, ch.normal_fps, 10, 0, 30, "CH%d_NORMALFPS", i);
        if (ch.normal_fps == 0) {
            // 0 (also an empty or unreadable value) would keep no frame at all.
            LOG_D("CH%d_NORMALFPS 0 records nothing, using %d\n", i, 10);
            ch.normal_fps = 10;
        }
        ini->UpdateInt(0, ch.resolution, i == 0 ? 0 : 3, "CH%d_RESOLUTION", i);
        // Needs the final frame rate, so it follows the replacement of 0: resolution 6 at 30 fps
        // is recorded at 15.
        if (ch.resolution == kResolutionFullHD && ch.normal_fps > kFullHDMaxFps) {
            LOG_D("Changed fps[FHD] %d -> %d\n", ch.normal_fps, kFullHDMaxFps);
            ch.normal_fps = kFullHDMaxFps;
        }
        ini->UpdateRange(0, ch.quality, 0, 0, 2, "CH%d_QUALITY", i);
    }

    bool mw4200t = model_check_mw4200t();
    int record_type = 0;
    // Type 4 exists only on the mw4200t, where it is the default. On other models a 4 in the file
    // is out of range and loads as 1.
    ini->UpdateRange(0, record_type, mw4200t ? 4 : 1, 0, mw4200t ? 4 : 3, "RECORDTYPE");
    for (int i = 0; i < channels; i++)
        u.record_channel[i].record_type = u.channel[i].enable ? record_type : 0;
    // The register gets the type from the file even when a camera is off and its own record_type
    // is 0.
    GetGlobalRegister()->record_type = record_type;
    LOG_D("Record Type %d\n", record_type);
    if (mw4200t && record_type == 4) apply_ecall_mode(u.record_channel[0]);

    int pre = 0;
    ini->UpdateRange(0, pre, 10, 0, 20, "EVTREC_PRE");
    // Stored as one less than the key, but never below 0: 10 gives 9, while 1 and 0 both give 0.
    u.evtrec_pre = pre > 0 ? pre - 1 : 0;
    ini->UpdateRange(0, u.evtrec_post, 10, 0, 20, "EVTREC_POST");
    ini->UpdateRange(0, u.sd_normal_ratio, 5, 3, 7, "SD_NORMAL_RATIO");
    ini->UpdateBool(0, u.parking_mode_enable, 0, "PARKING_MODE_ENABLE");

    if (IsSupportAudioRecord()) {
        ini->UpdateBool(0, u.record_channel[0].audio, 0, "CH%d_AUDIO", 0);
    } else {
        LOG_D("%s doesn't support audio record.\n", get_model_name());
        u.record_channel[0].audio = 0;
    }

    if (IsSupportUserPasswd()) {
        ini->UpdateRange(0, u.enc_userpwd, 0, 0, 65535, "ENC_USERPWD");
    } else {
        LOG_D("%s doesn't support user passwd.\n", get_model_name());
        u.enc_userpwd = 0;
    }
    // Called on every model, so an unsupported password reaches the system as 0.
    GetGlobalSystem()->SetEncPassword(u.enc_userpwd);

    ini->UpdateBool(0, u.overwrite, 1, "OVERWRITE");
    ini->UpdateBool(0, u.sd_driving_enable, 1, "SD_DRIVING_ENABLE");
    ini->UpdateBool(0, u.driving_write_overwrite, 1, "SD_DRIVING_OVERWRITE");
    // The model selects default and range together: 500 is kept with the large store but falls
    // back to 120 with the small one.
    if (big_driving_store())
        ini->UpdateRange(0, u.sd_driving_maxsize, 280, 20, 1200, "SD_DRIVING_MAXSIZE");
    else
        ini->UpdateRange(0, u.sd_driving_maxsize, 120, 4, 400, "SD_DRIVING_MAXSIZE");
    u.sd_driving_max_count = 500;
    u.sd_driving_cycle = 1;
    rc = ini->UpdateInt(0, u.sd_driving_extra_data_type, driving_extra_type_default(),
                        "SD_DRIVING_EXTRA_DATA_TYPE");

    // The volume is fixed at 2 on the kl6100 and configurable on the mw4200d and rz5; elsewhere
    // the field keeps its value.
    if (model_check_kl6100()) {
        u.record_aud_vol = 2;
    } else if (model_check_mw4200d() || model_check_rz5()) {
        rc = ini->UpdateRange(0, u.record_aud_vol, 2, 1, 3, "RECORD_AUD_VOL");
    } else {
        LOG_E("not supported audio recording : model(%d)\n", get_model_type());
    }

    if (model_check_rz5()) {
        ini->UpdateBool(0, u.record_aud_bypanic, 0, "RECORD_AUD_BYPANIC");
        rc = ini->UpdateRange(0, u.record_aud_filter_time, 120, 0, 9999, "RECORD_AUD_FILTER_TIME");
    } else {
        u.record_aud_bypanic = 0;
        u.record_aud_filter_time = 0;
    }
    return rc;
}
