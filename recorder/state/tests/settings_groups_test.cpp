// Per-group tables: (setting.ini text, model) -> the fields the parsers set.
#include <string.h>

#include <string>

#include "dr_log.h"
#include "gtest/gtest.h"
#include "settings_fixture.h"

namespace {
// Checks what the setting.ini parsers leave in the configuration and in the global register and
// system state, with one table of rows per settings group. Every row takes the same path through
// run(): a zeroed configuration and a new GlobalData, an optional preset, a parse of the row's
// text for its model, then a getter whose single number is compared with the expected one. Since
// the whole parser chain runs for each row, record and event rows can also set [DEVICE] keys they
// depend on. The buffer-time test stands apart: it watches two hooks that outlive a run and must
// be removed again.
struct GroupCase {
    const char* name;
    int model;
    const char* ini;
    // Returns one number even where a row checks several fields, which are then packed with
    // decimal weights: enable * 10 + enable gives 10 when the first is on and the second off. For
    // the digits to stay apart, a weight must exceed the largest value to its right. Being a plain
    // function pointer, it accepts only lambdas that capture nothing.
    long long (*get)(const System_Config&);
    // A 0 here also matches a field that no parser touched, because the configuration starts
    // zeroed. A non-zero preset is what tells "written as 0" from "left alone".
    long long expected;
    const char* log;                 // expected in the log, or null
    void (*before)(System_Config&);  // state in place before the parse, or null
};

// Wraps an expression in a captureless lambda where c is the whole configuration and u its user
// part. The cast to void avoids an unused-variable warning in rows that read just REG() or GSYS().
// The expression is computed in its own type and widened on return, so a product that could pass
// the int range needs a long long factor, like the 1000000LL in the developer defaults row. A
// comma in the expression must sit inside parentheses, or the preprocessor splits the argument
// there.
#define F(expr)                               \
    [](const System_Config& c) -> long long { \
        const User_Config& u = c.usr_cfg;     \
        (void)u;                              \
        return (expr);                        \
    }
// strcmp returns 0 for equal strings, so a match yields 1 and such rows expect 1. The field is
// expanded inside the lambda made by F, which is what makes u visible to it.
#define TEXT_IS(field, text) F(strcmp(field, text) == 0)
// Looked up again at each use, in presets and getters alike, so no pointer to one run's global
// state is kept for the next run.
#define REG() GetGlobalRegister()
#define GSYS() GetGlobalSystem()

// The model decides whether a key is read at all: SPEED_SOURCE=1 gives 1 on Z, while P keeps its
// fixed 0 and logs that. A row moved to another model therefore usually needs another expected
// value.
const int Z = MODEL_ZN3300, R6 = MODEL_RZ6, CS = MODEL_CORVIN_S, P = MODEL_PAVON, T = MODEL_MW4200T,
          K = MODEL_KL6100, R5 = MODEL_RZ5, D = MODEL_MW4200D;

// Gives each row its own log capture and CSettingsRun, so neither fields nor messages carry over
// from the row before. The checks use EXPECT rather than ASSERT: a failing row is reported with
// its name and model, and the rows after it still run.
void run(const GroupCase* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const GroupCase& c = cases[i];
        CLogCapture log;
        // Declared after the log capture and so destroyed before it. Inside the loop this variable
        // hides the function of the same name.
        CSettingsRun run;
        // The preset has to sit between these two steps. The constructor installs a new GlobalData
        // and zeroes the configuration, which would discard anything set earlier, and the parsers
        // must find the preset values already in place. Parse() does not clear the configuration
        // itself.
        if (c.before) c.before(run.Cfg());
        run.Parse(c.model, c.ini);
        // The getter must be called while the CSettingsRun is alive: the destructor puts the
        // previous global state back, and a getter using REG() or GSYS() would then no longer look
        // at what this parse wrote.
        EXPECT_EQ(c.get(run.Cfg()), c.expected) << c.name << " on " << model_str_name[c.model];
        // Null means that the row says nothing about the log, not that the log must be empty.
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << c.name << ": missing log \"" << c.log << "\"";
        }
    }
}

// Leaves just bit 1, that of channel 1, set before the parse, to show which bits the device parser
// writes. With CH0_ENABLE=0 on Z the mask goes from 2 to 0, so the bit of channel 1, off by
// default, is cleared too. On P bit 0 is added and bit 1 stays, giving 3.
void preset_camera_mask_2(System_Config&) {
    REG()->camera_mask = 2;
}
// Non-zero masks make a write of 0 visible. With power type 0 on Z the enable and mode masks go
// from 7 to 0, whereas P leaves the enable mask alone: 7 * 10 + 0 = 70. The wake-up mask 0x55
// survives power type 3, but type 4 replaces it, with 2 or with 0 depending on whether the input
// is enabled.
void preset_sensor_masks(System_Config&) {
    GSYS()->SetSensorEnable(7);
    GSYS()->SetSensorMode(7);
    GSYS()->SetWakeupSensorEnable(0x55);
}
// Puts a fixed vendor in place before the file is read. The file's 2105 would split into vendor 21
// and option 5; with the preset the row expects vendor 23 and option 0, hence 23 * 100 + 0 = 2300.
void preset_fixed_vendor(System_Config& c) {
    c.usr_cfg.fixed_vendor = 23;
    c.usr_cfg.vendor_code = 23;
}
// 5 is a marker that the parsers would not produce in the rows using it. On R6 with NET_ENABLE=0
// it becomes 0, although the file gives 4096; on P it stays 5, because [ZLX] is not read there.
void preset_image_timing(System_Config& c) {
    c.usr_cfg.net_image_timing = 5;
}

// Out-of-range values here mostly give the key's default, not the nearest bound: THRESHOLD_X=5000
// becomes 600, while the bound -4000 is kept. The wake-up interval differs: 900 and 86401 switch
// it off, 1800 and 86400 are kept, and under power type 2 it stays 0. Some defaults hang on
// another key: CARPULSESTD=2 makes 1400 the fallback for CARPULSESTDVAL, and GSENSOR_T_SHOCK_LOGIC
// selects 900 or 2000 for the shock threshold.
TEST(SettingsDevice, Table) {
    // The ACCSEN rows rest on an index being the level minus one. ACCSEN 11 means level 5, so
    // seven indexes of 4 add up to 28; 19 means level 9, index 8. With 12 the axes are read: X=9,
    // Y=1, Z=3 become 8, 0, 2, and accsen_index2 repeats them as 8, 8, 0, 2, so the interleaved
    // digits read 8880022. A value of 20 falls back to 11 and leaves ACCSENX unread: 11 * 10 + 4 =
    // 114.
    const GroupCase cases[] = {
        {"channel 0 on by default", Z, "", F(u.channel[0].enable * 10 + u.channel[1].enable), 10, nullptr,
         nullptr},
        {"camera mask follows the channels", Z, "[DEVICE]\nCH1_ENABLE=1\n", F(REG()->camera_mask), 3, nullptr,
         nullptr},
        {"channel 0 off clears its bit", Z, "[DEVICE]\nCH0_ENABLE=0\n", F(REG()->camera_mask), 0, nullptr,
         preset_camera_mask_2},
        {"single-channel model: channel 1 not read, its bit left", P, "[DEVICE]\nCH1_ENABLE=1\n",
         F(REG()->camera_mask * 10 + u.channel[1].enable), 30, nullptr, preset_camera_mask_2},
        {"title default", Z, "", TEXT_IS(u.channel[1].title, "CAM2"), 1, nullptr, nullptr},
        {"title from the file", Z, "[device]\nch0_title=Front door\n",
         TEXT_IS(u.channel[0].title, "Front door"), 1, nullptr, nullptr},
        {"THRESHOLD_X out of range gives the default", Z, "[DEVICE]\nTHRESHOLD_X=5000\n", F(u.threshold_x),
         600, nullptr, nullptr},
        {"THRESHOLD_X lower bound kept", Z, "[DEVICE]\nTHRESHOLD_X=-4000\n", F(u.threshold_x), -4000, nullptr,
         nullptr},
        {"HZ_Y with a unit", Z, "[DEVICE]\nHZ_Y=12Hz\n", F(u.hz_y), 12, nullptr, nullptr},
        {"ACCSEN 11: every index 4", Z, "[DEVICE]\nACCSEN=11\nACCSENX=9\n",
         F(u.accsen_index_x + u.accsen_index_y + u.accsen_index_z + u.accsen_index2[0] + u.accsen_index2[1] +
           u.accsen_index2[2] + u.accsen_index2[3]),
         28, nullptr, nullptr},
        {"ACCSEN 12 without axes: every index 4", Z, "[DEVICE]\nACCSEN=12\n",
         F(u.accsen_index_x * 100 + u.accsen_index_y * 10 + u.accsen_index_z), 444, nullptr, nullptr},
        {"ACCSEN 12 per axis", Z, "[DEVICE]\nACCSEN=12\nACCSENX=9\nACCSENY=1\nACCSENZ=3\n",
         F(u.accsen_index_x * 1000000 + u.accsen_index2[0] * 100000 + u.accsen_index2[1] * 10000 +
           u.accsen_index_y * 1000 + u.accsen_index2[2] * 100 + u.accsen_index_z * 10 + u.accsen_index2[3]),
         8880022, nullptr, nullptr},
        {"ACCSEN 20 out of range is 11, axes unread", Z, "[DEVICE]\nACCSEN=20\nACCSENX=9\n",
         F(u.accsen * 10 + u.accsen_index_x), 114, nullptr, nullptr},
        {"ACCSEN 19 is level 9", Z, "[DEVICE]\nACCSEN=19\n", F(u.accsen_index2[3]), 8, nullptr, nullptr},
        {"ACCSENX 10 out of range is 5", Z, "[DEVICE]\nACCSEN=4\nACCSENX=10\n", F(u.accsen_index_x), 4,
         nullptr, nullptr},
        {"Z axis fixed on where not configurable", Z, "[DEVICE]\nZ_AXIS_USE=0\n", F(u.z_axis_use), 1, nullptr,
         nullptr},
        {"Z axis read on KL6100", K, "[DEVICE]\nZ_AXIS_USE=0\n", F(u.z_axis_use), 0, nullptr, nullptr},
        {"shock default with logic 1", Z, "[DEVICE]\nGSENSOR_T_SHOCK_LOGIC=1\n", F(u.gsensor_t_shock), 900,
         nullptr, nullptr},
        {"shock default with logic 0", Z, "", F(u.gsensor_t_shock), 2000, nullptr, nullptr},
        {"shock from the file", Z, "[DEVICE]\nGSENSOR_T_SHOCK_LOGIC=1\nGSENSOR_T_SHOCK=-8000\n",
         F(u.gsensor_t_shock), -8000, nullptr, nullptr},
        {"e-call default 0 on e-call models", K, "", F(u.gsensor_t_ecall_x), 0, nullptr, nullptr},
        {"VANTILE never read on e-call models", K, "[DEVICE]\nVANTILE_PARAM1=7\n", F(u.vantile_param1), 0,
         nullptr, nullptr},
        {"e-call default 2500 on MW4200T", T, "", F(u.gsensor_t_ecall_z), 2500, nullptr, nullptr},
        {"VANTILE defaults on MW4200T", T, "",
         F(u.vantile_param1 * 1000 + u.vantile_param2 * 100 + u.vantile_param4 * 10 +
           u.vantile_spaccess_mode),
         4532, nullptr, nullptr},
        {"VANTILE_ENABLE_TIME read on MW4200T", T, "[DEVICE]\nVANTILE_ENABLE_TIME=600\n",
         F(u.vantile_enable_time), 600, nullptr, nullptr},
        {"e-call not read elsewhere", P, "[DEVICE]\nGSENSOR_T_ECALL_X=100\n", F(u.gsensor_t_ecall_x), 0,
         nullptr, nullptr},
        {"CARPULSESTD 2 gives 1400", Z, "[DEVICE]\nCARPULSESTD=2\n", F(u.carpulsestdval), 1400, nullptr,
         nullptr},
        {"CARPULSESTDVAL 0 is out of range", Z, "[DEVICE]\nCARPULSESTD=2\nCARPULSESTDVAL=0\n",
         F(u.carpulsestdval), 1400, nullptr, nullptr},
        {"CARPULSESTD 4 gives 621", R5, "[DEVICE]\nCARPULSESTD=4\n", F(u.carpulsestdval), 621, nullptr,
         nullptr},
        {"CARPULSESTD 6 gives 637", Z, "[DEVICE]\nCARPULSESTD=6\n", F(u.carpulsestdval), 637, nullptr,
         nullptr},
        {"no junction box: pulse keys unread", P, "[DEVICE]\nCARPULSESTD=2\nCARPULSETYPE=3\n",
         F(u.carpulsestdval + u.carpulsetype), 0, nullptr, nullptr},
        {"pulse interval fixed at 5", Z, "[DEVICE]\nSIGNAL_PULSE_INTERVAL=8\n",
         F(u.car_signal_pulse_interval), 5, nullptr, nullptr},
        {"pulse interval 0 without junction box", P, "[DEVICE]\nSIGNAL_PULSE_INTERVAL=8\n",
         F(u.car_signal_pulse_interval), 0, nullptr, nullptr},
        {"power type logged", Z, "[DEVICE]\nPOWERTYPE=4\n", F(u.powertype), 4, "Power Type HPWR420S(4)",
         nullptr},
        {"power type out of range", K, "[DEVICE]\nPOWERTYPE=5\n", F(u.powertype), 0, "Power Type CIGAR(0)",
         nullptr},
        {"wake-up 900 is off", Z, "[DEVICE]\nPOWERTYPE=4\nWAKEUP_INTERVAL=900\n", F(u.wakeup_interval), 0,
         "WAKEUP_INTERVAL : 900 -> 0(OFF)", nullptr},
        {"wake-up 1800 kept", Z, "[DEVICE]\nPOWERTYPE=4\nWAKEUP_INTERVAL=1800\n", F(u.wakeup_interval), 1800,
         "WAKEUP_INTERVAL : 1800sec", nullptr},
        {"wake-up 86400 kept", Z, "[DEVICE]\nPOWERTYPE=4\nWAKEUP_INTERVAL=86400\n", F(u.wakeup_interval),
         86400, nullptr, nullptr},
        {"wake-up above a day is off", Z, "[DEVICE]\nPOWERTYPE=4\nWAKEUP_INTERVAL=86401\n",
         F(u.wakeup_interval), 0, nullptr, nullptr},
        {"wake-up only with power type 4", Z, "[DEVICE]\nPOWERTYPE=2\nWAKEUP_INTERVAL=1800\n",
         F(u.wakeup_interval), 0, nullptr, nullptr},
        {"POWEROFFDELAY default", R6, "", F(u.poweroffdelay), 60, nullptr, nullptr},
        {"chime type on KL6100", K, "[DEVICE]\nAUDIO_OUT_ENABLE=2\n",
         F(u.audio_chime_type * 10 + u.audio_out_enable), 21, nullptr, nullptr},
        {"chime type out of range", D, "[DEVICE]\nAUDIO_OUT_ENABLE=3\n",
         F(u.audio_chime_type * 10 + u.audio_out_enable), 1, nullptr, nullptr},
        {"audio out as a flag elsewhere", Z, "[DEVICE]\nAUDIO_OUT_ENABLE=2\n",
         F(u.audio_chime_type * 10 + u.audio_out_enable), 1, nullptr, nullptr},
        {"speed source read on ZN3300", Z, "[DEVICE]\nSPEED_SOURCE=1\n", F(u.speed_source), 1, nullptr,
         nullptr},
        {"speed source fixed to GPS", P, "[DEVICE]\nSPEED_SOURCE=1\n", F(u.speed_source), 0,
         "PAVON FIXED speed source : GPS(0)", nullptr},
        {"TV out read on ZN3300", Z, "[DEVICE]\nTV_OUT_ENABLE=1\nVIDEOSTD=1\n",
         F(u.tv_out_enable + u.videostd), 2, nullptr, nullptr},
        {"TV out not read on KL6100", K, "[DEVICE]\nTV_OUT_ENABLE=1\nVIDEOSTD=1\n",
         F(u.tv_out_enable + u.videostd), 0, nullptr, nullptr},
        {"careful-driving margin", P, "", F(u.careful_drive_margin), 10, nullptr, nullptr},
    };
    // cases is a true array at this point, so the quotient is its number of rows and a new row is
    // counted without further change. Inside run() the parameter is a pointer, and the same
    // division would give a wrong count.
    run(cases, sizeof cases / sizeof cases[0]);
}

// The frame rate depends on the resolution and, on T, also on the record type. Resolution 6 is
// capped at 15 fps. In the e-call rows resolution 0 is raised to 1 and then capped, 1 * 100 + 15 =
// 115; resolution 1 lowers 20 to 15 but leaves 10, and resolution 2 keeps 30, as does record type
// 3. Channel record types need the device parser to have run first: with CH1_ENABLE=0 the result
// is 0 * 100 + 2 * 10 + 2 = 22.
TEST(SettingsRecord, Table) {
    // EVTREC_PRE is stored one lower, but not below 0: 10 gives 9, while 0 and 1 both give 0. 21
    // is out of range, becomes the default 10 and is stored as 9. SD_DRIVING_MAXSIZE depends on
    // the model: 1000 is kept on R5 and replaced by 120 on Z, and 10 becomes 280 on P. The
    // password must reach both the configuration and the global system, 1234 * 10000 + 1234 =
    // 12341234, and on K it reaches neither.
    const GroupCase cases[] = {
        {"full HD capped at 15 fps", Z, "[RECORD]\nCH0_RESOLUTION=6\nCH0_NORMALFPS=30\n",
         F(u.record_channel[0].normal_fps), 15, "Changed fps[FHD] 30 -> 15", nullptr},
        {"full HD at 15 fps unchanged", Z, "[RECORD]\nCH0_RESOLUTION=6\nCH0_NORMALFPS=15\n",
         F(u.record_channel[0].normal_fps * 10 + u.record_channel[0].resolution), 156, nullptr, nullptr},
        {"channel 0 resolution 3 invalid", Z, "[RECORD]\nCH0_RESOLUTION=3\n",
         F(u.record_channel[0].resolution), 0, "[RECORD] CH0_RESOLUTION=3 is invalid", nullptr},
        {"channel 1 resolution 0 invalid", Z, "[RECORD]\nCH1_RESOLUTION=0\n",
         F(u.record_channel[1].resolution), 3, "[RECORD] CH1_RESOLUTION=0 is invalid", nullptr},
        {"channel 1 resolution not read on one-channel models", K, "[RECORD]\nCH1_RESOLUTION=4\n",
         F(u.record_channel[1].resolution), 0, nullptr, nullptr},
        {"disabled channel records nothing", Z, "[DEVICE]\nCH1_ENABLE=0\n[RECORD]\nRECORDTYPE=2\n",
         F(u.record_channel[1].record_type * 100 + u.record_channel[0].record_type * 10 + REG()->record_type),
         22, "Record Type 2", nullptr},
        {"enabled channel 1 takes the type", R6, "[DEVICE]\nCH1_ENABLE=1\n[RECORD]\nRECORDTYPE=3\n",
         F(u.record_channel[1].record_type), 3, nullptr, nullptr},
        {"record type 4 out of range", Z, "[RECORD]\nRECORDTYPE=4\n", F(REG()->record_type), 1, nullptr,
         nullptr},
        {"record type 4 on MW4200T", T, "[RECORD]\nRECORDTYPE=4\n", F(REG()->record_type), 4, nullptr,
         nullptr},
        {"e-call mode: resolution 0 at 30 fps", T, "[RECORD]\nCH0_NORMALFPS=30\n",
         F(u.record_channel[0].resolution * 100 + u.record_channel[0].normal_fps), 115,
         "Changed resolution[eCall] 0 -> 1", nullptr},
        {"e-call mode: fps log", T, "[RECORD]\nCH0_NORMALFPS=30\n", F(u.record_channel[0].normal_fps), 15,
         "Changed fps[eCall mode] 30 -> 15", nullptr},
        {"e-call mode: resolution 2 left alone", T, "[RECORD]\nCH0_RESOLUTION=2\nCH0_NORMALFPS=30\n",
         F(u.record_channel[0].resolution * 100 + u.record_channel[0].normal_fps), 230,
         "Record fps_hdd 30, resolution 2", nullptr},
        {"e-call mode: resolution 1 capped", T, "[RECORD]\nCH0_RESOLUTION=1\nCH0_NORMALFPS=20\n",
         F(u.record_channel[0].normal_fps), 15, nullptr, nullptr},
        {"e-call mode: resolution 1 slow kept", T, "[RECORD]\nCH0_RESOLUTION=1\nCH0_NORMALFPS=10\n",
         F(u.record_channel[0].normal_fps), 10, nullptr, nullptr},
        {"no e-call mode with type 3", T, "[RECORD]\nRECORDTYPE=3\nCH0_NORMALFPS=30\n",
         F(u.record_channel[0].normal_fps), 30, nullptr, nullptr},
        {"EVTREC_PRE 10 stores 9", Z, "[RECORD]\nEVTREC_PRE=10\n", F(u.evtrec_pre), 9, nullptr, nullptr},
        {"EVTREC_PRE 0 stores 0", Z, "[RECORD]\nEVTREC_PRE=0\n", F(u.evtrec_pre), 0, nullptr, nullptr},
        {"EVTREC_PRE 1 stores 0", Z, "[RECORD]\nEVTREC_PRE=1\n", F(u.evtrec_pre), 0, nullptr, nullptr},
        {"EVTREC_PRE 21 is the default 10, stored 9", Z, "[RECORD]\nEVTREC_PRE=21\n", F(u.evtrec_pre), 9,
         nullptr, nullptr},
        {"user password on RZ6", R6, "[RECORD]\nENC_USERPWD=1234\n",
         F(u.enc_userpwd * 10000 + GSYS()->GetEncPassword()), 12341234, nullptr, nullptr},
        {"user password refused on KL6100", K, "[RECORD]\nENC_USERPWD=1234\n",
         F(u.enc_userpwd + GSYS()->GetEncPassword()), 0, "KL6100 doesn't support user passwd.", nullptr},
        {"user password out of range", Z, "[RECORD]\nENC_USERPWD=65536\n", F(u.enc_userpwd), 0, nullptr,
         nullptr},
        {"audio on ZN3300", Z, "[RECORD]\nCH0_AUDIO=1\n", F(u.record_channel[0].audio), 1, nullptr, nullptr},
        {"audio refused on Pavon", P, "[RECORD]\nCH0_AUDIO=1\n", F(u.record_channel[0].audio), 0,
         "PAVON doesn't support audio record.", nullptr},
        {"driving size kept on RZ5", R5, "[RECORD]\nSD_DRIVING_MAXSIZE=1000\n", F(u.sd_driving_maxsize), 1000,
         nullptr, nullptr},
        {"driving size replaced on ZN3300", Z, "[RECORD]\nSD_DRIVING_MAXSIZE=1000\n", F(u.sd_driving_maxsize),
         120, nullptr, nullptr},
        {"driving size default on Pavon", P, "", F(u.sd_driving_maxsize), 280, nullptr, nullptr},
        {"driving size 10 below Pavon's range", P, "[RECORD]\nSD_DRIVING_MAXSIZE=10\n",
         F(u.sd_driving_maxsize), 280, nullptr, nullptr},
        {"driving count and cycle", Z, "", F(u.sd_driving_max_count * 10 + u.sd_driving_cycle), 5001, nullptr,
         nullptr},
        {"extra data type missing on ZN3300 is logged", Z, "", F(u.sd_driving_extra_data_type), 0,
         "[RECORD] SD_DRIVING_EXTRA_DATA_TYPE=0 is invalid", nullptr},
        {"extra data type default MW4200T", T, "", F(u.sd_driving_extra_data_type), 10, nullptr, nullptr},
        {"extra data type default Corvin-S", CS, "", F(u.sd_driving_extra_data_type), 2, nullptr, nullptr},
        {"extra data type 5 invalid", P, "[RECORD]\nSD_DRIVING_EXTRA_DATA_TYPE=5\n",
         F(u.sd_driving_extra_data_type), 2, "[RECORD] SD_DRIVING_EXTRA_DATA_TYPE=5 is invalid", nullptr},
        {"extra data type 12 valid", R6, "[RECORD]\nSD_DRIVING_EXTRA_DATA_TYPE=12\n",
         F(u.sd_driving_extra_data_type), 12, nullptr, nullptr},
        {"audio volume fixed on KL6100", K, "[RECORD]\nRECORD_AUD_VOL=3\n", F(u.record_aud_vol), 2, nullptr,
         nullptr},
        {"audio volume read on RZ5", R5, "[RECORD]\nRECORD_AUD_VOL=3\n", F(u.record_aud_vol), 3, nullptr,
         nullptr},
        {"audio volume unsupported", Z, "[RECORD]\nRECORD_AUD_VOL=3\n", F(u.record_aud_vol), 0,
         "not supported audio recording : model(0)", nullptr},
        {"panic audio on RZ5", R5, "[RECORD]\nRECORD_AUD_BYPANIC=1\n",
         F(u.record_aud_bypanic * 10000 + u.record_aud_filter_time), 10120, nullptr, nullptr},
        {"panic audio only on RZ5", D, "[RECORD]\nRECORD_AUD_BYPANIC=1\nRECORD_AUD_FILTER_TIME=5\n",
         F(u.record_aud_bypanic + u.record_aud_filter_time), 0, nullptr, nullptr},
        {"ratio out of range", Z, "[RECORD]\nSD_NORMAL_RATIO=8\n", F(u.sd_normal_ratio), 5, nullptr, nullptr},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

// POWERTYPE from [DEVICE] selects the ALARMIN keys, so the device parser has to run before this
// group. Type 2 reads ALARMIN5 into alarm_in[5], type 1 reads ALARMIN10 into alarm_in[0], and type
// 4 reads ALARMIN21 into alarm_in[1]. The sensor masks use the same index as the array: input 5 is
// bit 5, 0x20 or 32. Its mode bit is set even when the input is not enabled, so that row expects
// 32 * 100 + 0 = 3200.
TEST(SettingsEvent, Table) {
    // In an alarm mask bit 0 stands for alarm 0 and bit 1 for alarm 1. 43201 in alarm 1 gives 2,
    // both alarms together give 3, and the invalid 15 leaves the mask at 0. Input 5 with both
    // alarms thus packs to 5 * 1000 + 60 * 10 + 3 = 5603. Under power type 4 the second alarm is
    // not taken, giving 1000 + 0 + 1 = 1001. SPEED_PULSE1 fills two entries alike: 7000000 + 7000
    // + 10 + 1 = 7007011.
    const GroupCase cases[] = {
        {"button and driving blocks enabled", Z, "", F(u.rec_button.enable * 10 + u.cont_drv.enable), 11,
         nullptr, nullptr},
        {"voice-alarm model: alarm keys unread", P, "[EVENT]\nRECBTN_ALARM0=10\n",
         F(u.rec_button.alarm0 + u.rec_button.alarm_mask), 0, nullptr, nullptr},
        {"alarm key read elsewhere", Z, "[EVENT]\nRECBTN_ALARM0=10\n",
         F(u.rec_button.alarm0 * 10 + u.rec_button.alarm_mask), 101, nullptr, nullptr},
        {"held alarm sets bit 1", Z, "[EVENT]\nGSENSOR_ALARM1=43201\n", F(u.gsensor_event.alarm_mask), 2,
         nullptr, nullptr},
        {"alarm 15 invalid", Z, "[EVENT]\nGSENSOR_ALARM1=15\n",
         F(u.gsensor_event.alarm1 + u.gsensor_event.alarm_mask), 0, "[EVENT] GSENSOR_ALARM1=15 is invalid",
         nullptr},
        {"continuous-driving time out of range", R6, "[EVENT]\nCONT_DRV_DRIVE_MAX_TIME=100\n",
         F(u.cont_drv.drive_max_time), 285, nullptr, nullptr},
        {"continuous-driving alarm", K, "[EVENT]\nCONT_DRV_ALARM0=60\nCONT_DRV_ALARM1=1\n",
         F(u.cont_drv.alarm_mask), 3, nullptr, nullptr},
        {"Tavimo off-time default", P, "",
         F(u.gsensor_event.buzzer_off_time * 100 + u.gsensor_event.trig_off_time), 1010, nullptr, nullptr},
        {"off-time default elsewhere", Z, "",
         F(u.gsensor_event.buzzer_off_time + u.gsensor_event.trig_off_time), 0, nullptr, nullptr},
        {"GPS speed defaults", T, "", F(u.speed_gps1.speed * 1000 + u.speed_gps2.speed), 100120, nullptr,
         nullptr},
        {"GPS speed 2 fields", Z,
         "[EVENT]\nSPEED_GPS2=150\nSPEED_GPS2_RECCH=2\nSPEED_GPS2_MAX_TIME=61\nSPEED_GPS2_3G_SEND=1\n",
         F(u.speed_gps2.speed * 1000 + u.speed_gps2.rec_channels * 100 + u.speed_gps2.max_time * 10 +
           u.speed_gps2.send_3g),
         150111, nullptr, nullptr},
        {"pulse speed 1 in both entries", Z, "[EVENT]\nSPEED_PULSE1=70\nSPEED_PULSE1_ALARM0=5\n",
         F(u.speed_pulse1[0].speed * 100000 + u.speed_pulse1[1].speed * 100 +
           u.speed_pulse1[0].alarm_mask * 10 + u.speed_pulse1[1].alarm_mask),
         7007011, nullptr, nullptr},
        {"pulse speed 2 default", R5, "", F(u.speed_pulse2.speed), 80, nullptr, nullptr},
        {"no pulse speed without junction box", T, "[EVENT]\nSPEED_PULSE1=70\n", F(u.speed_pulse1[0].speed),
         0, nullptr, nullptr},
        {"system warning mask", Z, "[EVENT]\nSYSTEMWARNING_ALARM1=1\n", F(u.systemwarning_alarm_mask), 2,
         nullptr, nullptr},
        {"junction box input 5", Z,
         "[DEVICE]\nPOWERTYPE=2\n[EVENT]\nALARMIN5_ENABLE=1\nALARMIN5_TYPE=1\nALARMIN5_ALARM0=5\nALARMIN5_"
         "ALARM1=60\n",
         F(u.alarm_in[5].alarm0 * 1000 + u.alarm_in[5].alarm1 * 10 + u.alarm_in[5].alarm_mask), 5603,
         "SensorEnable : 00000020", nullptr},
        {"junction box input 5 mode mask", Z, "[DEVICE]\nPOWERTYPE=2\n[EVENT]\nALARMIN5_TYPE=1\n",
         F(GSYS()->GetSensorMode() * 100 + GSYS()->GetSensorEnable()), 3200, "SensorMode : 00000020",
         nullptr},
        {"power adapter reads only ALARMIN10", K, "[DEVICE]\nPOWERTYPE=1\n[EVENT]\nALARMIN0_ENABLE=1\n",
         F(u.alarm_in[0].enable * 10 + GSYS()->GetSensorEnable()), 0, nullptr, nullptr},
        {"power adapter input", K,
         "[DEVICE]\nPOWERTYPE=1\n[EVENT]\nALARMIN10_ENABLE=1\nALARMIN10_TITLE=Door\n",
         F(u.alarm_in[0].enable * 10 + GSYS()->GetSensorEnable() +
           (strcmp(u.alarm_in[0].title, "Door") == 0) * 100),
         111, nullptr, nullptr},
        {"power type 3: no wake-up read or handed over", Z,
         "[DEVICE]\nPOWERTYPE=3\n[EVENT]\nALARMIN21_ENABLE=1\nALARMIN21_WAKEUP=1\n",
         F(u.alarm_in[1].wakeup * 1000 + GSYS()->GetWakeupSensorEnable()), 0x55, nullptr,
         preset_sensor_masks},
        {"power type 4: wake-up bit 1", Z,
         "[DEVICE]\nPOWERTYPE=4\n[EVENT]\nALARMIN21_ENABLE=1\nALARMIN21_WAKEUP=1\n",
         F(u.alarm_in[1].wakeup * 1000 + GSYS()->GetWakeupSensorEnable()), 1002,
         "WakeupSensorEnable : 00000002", preset_sensor_masks},
        {"power type 4: disabled input never wakes", Z,
         "[DEVICE]\nPOWERTYPE=4\n[EVENT]\nALARMIN21_ENABLE=0\nALARMIN21_WAKEUP=1\n",
         F(u.alarm_in[1].wakeup * 1000 + GSYS()->GetWakeupSensorEnable()), 0, nullptr, preset_sensor_masks},
        {"power type 4: buzzer, no second alarm", R5,
         "[DEVICE]\nPOWERTYPE=4\n[EVENT]\nALARMIN20_BUZZERON=1\nALARMIN20_ALARM0=1\nALARMIN20_ALARM1=5\n",
         F(u.alarm_in[0].buzzer_on * 1000 + u.alarm_in[0].alarm1 * 10 + u.alarm_in[0].alarm_mask), 1001,
         nullptr, nullptr},
        {"power type 0 hands over empty masks", Z, "[EVENT]\nALARMIN0_ENABLE=1\n",
         F(GSYS()->GetSensorEnable() * 100 + GSYS()->GetSensorMode() * 10 + u.alarm_in[0].enable), 0, nullptr,
         preset_sensor_masks},
        {"no junction box: masks untouched", P, "[DEVICE]\nPOWERTYPE=2\n[EVENT]\nSIGNAL0_ENABLE=1\n",
         F(GSYS()->GetSensorEnable() * 10 + u.signal[0].enable), 70, nullptr, preset_sensor_masks},
        {"signal title default", Z, "", TEXT_IS(u.signal[2].title, "Brake"), 1, nullptr, nullptr},
        {"alarm title default", Z, "[DEVICE]\nPOWERTYPE=2\n", TEXT_IS(u.alarm_in[7].title, "ALARM7"), 1,
         nullptr, nullptr},
        {"signal fields", R6, "[EVENT]\nSIGNAL3_ENABLE=1\nSIGNAL3_RECCH=3\nSIGNAL3_ALARM1=20\n",
         F(u.signal[3].enable * 100 + u.signal[3].rec_channels * 10 + u.signal[3].alarm_mask), 132, nullptr,
         nullptr},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

// VENDOR_OPTION holds the vendor in the hundreds and the option in the last two digits: 2305 gives
// 23 and 5. Integer division truncates toward zero, so -150 gives -1 and -50, packed as -1000 - 50
// = -1050. TIME_OFFSET is not a plain range check: 500 is refused and becomes 540, although the
// smaller 330 and the larger 765 are both accepted.
TEST(SettingsSystem, Table) {
    const GroupCase cases[] = {
        {"fixed vendor wins", Z, "[SYSTEM]\nVENDOR_OPTION=2105\n", F(u.vendor_code * 100 + u.vendor_option),
         2300, "use vendor id from fixed vendor ID(23), (23)", preset_fixed_vendor},
        {"vendor option split", Z, "[SYSTEM]\nVENDOR_OPTION=2305\n", F(u.vendor_code * 100 + u.vendor_option),
         2305, nullptr, nullptr},
        {"negative vendor option truncates toward zero", Z, "[SYSTEM]\nVENDOR_OPTION=-150\n",
         F(u.vendor_code * 1000 + u.vendor_option), -1050, nullptr, nullptr},
        {"missing vendor option", Z, "", F(u.vendor_code * 100 + u.vendor_option), 0, nullptr, nullptr},
        {"offset 330", Z, "[SYSTEM]\nTIME_OFFSET=330\n", F(u.time_offset), 330, nullptr, nullptr},
        {"offset 765", Z, "[SYSTEM]\nTIME_OFFSET=765\n", F(u.time_offset), 765, nullptr, nullptr},
        {"offset 600", Z, "[SYSTEM]\nTIME_OFFSET=600\n", F(u.time_offset), 600, nullptr, nullptr},
        {"offset +60", Z, "[SYSTEM]\nTIME_OFFSET=+60\n", F(u.time_offset), 60, nullptr, nullptr},
        {"offset 500 invalid", Z, "[SYSTEM]\nTIME_OFFSET=500\n", F(u.time_offset), 540,
         "[SYSTEM] TIME_OFFSET=500 is invalid", nullptr},
        {"offset default", P, "", F(u.time_offset), 540, nullptr, nullptr},
        {"DST start decoded", Z, "[SYSTEM]\nDST_START=03.02.00.02\n",
         F(u.dst_data.start.month * 1000 + u.dst_data.start.week * 100 + u.dst_data.start.weekday * 10 +
           u.dst_data.start.hour),
         3202, nullptr, nullptr},
        {"DST default", Z, "",
         F(u.dst_data.end.month * 1000 + u.dst_data.end.week * 100 + u.dst_data.end.weekday * 10 +
           u.dst_data.end.hour),
         1100, nullptr, nullptr},
        {"DST short text is meaningless, not an error", Z, "[SYSTEM]\nDST_START=3.2\n",
         F(u.dst_data.start.month * 1000 + u.dst_data.start.week), 28240, nullptr, nullptr},
        {"DST enable copied", Z, "[SYSTEM]\nDST_ENABLE=1\n", F(u.dst_enable * 10 + u.dst_data.enable), 11,
         nullptr, nullptr},
        {"GPS filter speed below range", Z, "[SYSTEM]\nGPS_FILTER_SPEED=50\n", F(u.gps_filter_speed), 180,
         nullptr, nullptr},
        {"no automatic format on ZN3300", Z, "[SYSTEM]\nAUTOFORMAT=1\n", F(u.autoformat), 0, nullptr,
         nullptr},
        {"automatic format default on RZ6", R6, "", F(u.autoformat), 1, nullptr, nullptr},
        {"automatic format off on RZ6", R6, "[SYSTEM]\nAUTOFORMAT=0\n", F(u.autoformat), 0, nullptr, nullptr},
        {"tap threshold out of range", Z, "[SYSTEM]\nGSNR_WAKEUP_TAP_TH=32\n", F(u.gsnr_wakeup_tap_th), 10,
         nullptr, nullptr},
        {"power-off decision", Z, "[SYSTEM]\nPOWER_OFF_DECISION_DURATION=2000\n",
         F(u.power_off_decision_duration), 2000, nullptr, nullptr},
        {"version text", Z, "[INFO]\nVERSION=2026-12 rev 3\n",
         TEXT_IS(u.setting_ini_version, "2026-12 rev 3"), 1, nullptr, nullptr},
        {"version under SYSTEM is not read", Z, "[SYSTEM]\nVERSION=x\n", TEXT_IS(u.setting_ini_version, ""),
         1, nullptr, nullptr},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

// Each section takes effect on certain models; elsewhere its fields keep what they held. [TRAMO]
// works on R6 but not on Z, [PELINOR] on Z but not on R6, [ZLX] on R6 and T but not on P, and
// [ZLX4] on R5 and K but not on Z. Defaults differ too: with an empty text T has both 3G and ZLX
// on, while R6 has 3G off.
TEST(SettingsNetwork, Table) {
    // The image quality is read once the [ZLX4] switch is on: 1 * 100 + 6 * 10 + 1 = 161, with 3
    // as the default. With the switch off the field keeps its zeroed start value. Image timing
    // accepts 33554400 and turns -1 into 172032. Among the developer keys, an overspeed duration
    // of 10000001 falls back to 0 and a video queue of 29 to 110, while the remount time may be
    // negative.
    const GroupCase cases[] = {
        {"MW4200T defaults", T, "", F(u.net_3g_enable * 10 + u.net_zlx_enable), 11, nullptr, nullptr},
        {"MW4200T image timing default", T, "", F(u.net_image_timing), 172032, nullptr, nullptr},
        {"image timing out of range", T, "[ZLX]\nNET_IMAGE_TIMING=-1\n", F(u.net_image_timing), 172032,
         nullptr, nullptr},
        {"image timing upper bound", T, "[ZLX]\nNET_IMAGE_TIMING=33554400\n", F(u.net_image_timing), 33554400,
         nullptr, nullptr},
        {"image timing 0 with the switch off", R6, "[ZLX]\nNET_ENABLE=0\nNET_IMAGE_TIMING=4096\n",
         F(u.net_image_timing), 0, nullptr, preset_image_timing},
        {"3G default off elsewhere", R6, "", F(u.net_3g_enable), 0, nullptr, nullptr},
        {"tramo ignored on ZN3300", Z, "[TRAMO]\nNET_TRAMO_ENABLE=1\n", F(u.net_tramo_enable), 0, nullptr,
         nullptr},
        {"tramo on RZ6", R6, "[TRAMO]\nNET_TRAMO_ENABLE=1\n", F(u.net_tramo_enable), 1, nullptr, nullptr},
        {"Pelinor on ZN3300", Z, "[PELINOR]\nNET_VOSK_ENABLE=1\n", F(u.net_vosk_enable), 1, nullptr, nullptr},
        {"Pelinor ignored on RZ6", R6, "[PELINOR]\nNET_VOSK_ENABLE=1\n", F(u.net_vosk_enable), 0, nullptr,
         nullptr},
        {"ZLX not read on Pavon", P, "[ZLX]\nNET_ENABLE=1\n", F(u.net_zlx_enable * 10 + u.net_image_timing),
         5, nullptr, preset_image_timing},
        {"ZLX read on RZ6", R6, "[ZLX]\nNET_ENABLE=1\n", F(u.net_zlx_enable), 1, nullptr, nullptr},
        {"ZLX4 on RZ5", R5, "[ZLX4]\nNET_ENABLE=1\nNET_IMAGE_QUALITY=6\nNET_UPLOAD_NOTIFY_ECALL=1\n",
         F(u.net_zlx4_enable * 100 + u.net_image_quality * 10 + u.net_upload_notify_ecall), 161, nullptr,
         nullptr},
        {"ZLX4 off leaves quality to the loader", R5, "[ZLX4]\nNET_ENABLE=0\nNET_IMAGE_QUALITY=6\n",
         F(u.net_image_quality), 0, nullptr, nullptr},
        {"ZLX4 quality default", K, "[ZLX4]\nNET_ENABLE=1\n", F(u.net_image_quality), 3, nullptr, nullptr},
        {"ZLX4 ignored on ZN3300", Z, "[ZLX4]\nNET_ENABLE=1\n", F(u.net_zlx4_enable), 0, nullptr, nullptr},
        {"overspeed duration", Z, "[DBG_DEV]\nDBG_DEV_OVERSPEED_DET_DUR_MSEC=3000\n",
         F(u.dbg_dev_overspeed_det_dur_msec), 3000, nullptr, nullptr},
        {"overspeed duration 0", Z, "[DBG_DEV]\nDBG_DEV_OVERSPEED_DET_DUR_MSEC=0\n",
         F(u.dbg_dev_overspeed_det_dur_msec), 0, nullptr, nullptr},
        {"overspeed duration too long", Z, "[DBG_DEV]\nDBG_DEV_OVERSPEED_DET_DUR_MSEC=10000001\n",
         F(u.dbg_dev_overspeed_det_dur_msec), 0, nullptr, nullptr},
        {"developer defaults", K, "",
         F(u.dbg_dev_cont_trigger_source * 1000000LL + u.dbg_dev_dirty_limit * 100 +
           u.dbg_dev_max_rec_queue_meta - 100),
         26300030, nullptr, nullptr},
        {"remount time negative", Z, "[DBG_DEV]\nDBG_DEV_SD_REMOUNT_TIME=-120\n",
         F(u.dbg_dev_sd_remount_time), -120, nullptr, nullptr},
        {"queue size below range", Z, "[DBG_DEV]\nDBG_DEV_MAX_REC_QUEUE_VIDEO=29\n",
         F(u.dbg_dev_max_rec_queue_video), 110, nullptr, nullptr},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

// -1 means that the hook was not called. 0 could not serve for this, since it is the very value
// the test expects not to be handed over.
int g_app_start = -1, g_buf_on = -1;
void on_app_start(int s) {
    g_app_start = s;
}
void on_buf_on(int s) {
    g_buf_on = s;
}

// Three parses in a row: zero times, which must not reach the hooks; one valid and one
// out-of-range time; and a valid time with no hooks installed. The middle one also shows that the
// two times are passed on independently of each other.
TEST(SettingsNetwork, BufferTimesReachTheBootTiming) {
    g_app_start = g_buf_on = -1;  // what an earlier run of this test handed over
    // Installed once for both blocks: the hooks are not part of what CSettingsRun replaces, so
    // they stay in place when the first run is destroyed.
    settings_set_boot_timing_hooks(on_app_start, on_buf_on);
    {
        // The block ends this run before the next one starts, so the second parse begins with a
        // zeroed configuration and its own global state.
        CSettingsRun run;
        run.Parse(Z, "[DBG_DEV]\nDBG_DEV_BUFFER_TIME=0\nDBG_DEV_BUFFER_ON_TIME=0\n");
        EXPECT_EQ(g_app_start, -1);
        EXPECT_EQ(g_buf_on, -1);
    }
    {
        CSettingsRun run;
        run.Parse(Z, "[DBG_DEV]\nDBG_DEV_BUFFER_TIME=30\nDBG_DEV_BUFFER_ON_TIME=121\n");
        // The value arrives unchanged, so a hook receives the same number as the key holds.
        EXPECT_EQ(g_app_start, 30);
        EXPECT_EQ(g_buf_on, -1);  // out of range: the default 0 is not handed over
    }
    // The CSettingsRun destructor does not remove the hooks, so left installed they would still be
    // called by parses in later tests. EXPECT does not leave the function, so this line is reached
    // even when a check above has failed.
    settings_set_boot_timing_hooks(nullptr, nullptr);
    CSettingsRun run;
    run.Parse(Z, "[DBG_DEV]\nDBG_DEV_BUFFER_ON_TIME=5\n");  // no hook installed: skipped
    // Storing the time does not depend on a hook: 5 lands in the configuration although nothing is
    // there to receive it.
    EXPECT_EQ(run.Cfg().usr_cfg.dbg_dev_buffer_on_time, 5);
}
}  // namespace

// This file is compiled in one unit with others: its shorthands end here.
#undef F
#undef TEXT_IS
#undef REG
#undef GSYS
