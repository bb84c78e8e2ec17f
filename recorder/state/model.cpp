/*
 * Keeps the number of the running recorder model and derives from it the feature answers, the
 * G-sensor choices and the GPS reset flag. model_init puts the state at its start value,
 * model_update_type turns a hardware class and a vendor number into a model, and
 * model_set_gps_reset has to come after that, because it works from the model stored at that
 * moment. Most predicates test the stored number against a set of model bits at each call. A new
 * model needs a name row, a bit constant and a decision for each predicate.
 */
#include "model.h"

#include "dr_log.h"
#include "system_config.h"

// Rows stand in the order of en_ModelType, since the model number is the index: 6 (MODEL_RZ5)
// gives "RZ5". With a row too few this would still compile and leave a null pointer at the end.
const char* const model_str_name[MODEL_COUNT] = {
    "ZN3300", "RZ6", "Corvin-S", "PAVON", "MW4200T", "KL6100", "RZ5", "MW4200D", "Unknown model",
};

namespace {

// Written once during single-threaded start-up, read-only afterwards.
struct {
    int type;
    int gps_reset;
} g_model;

int is(int m) {
    return g_model.type == m ? 1 : 0;
}

// Bit set of models for the table-like predicates.
constexpr unsigned M(int m) {
    return 1u << m;
}
// The range test comes first, because a shift by a negative count or by the full width of unsigned
// is undefined; a type outside the table is in no set. Example: CORVIN | PAVON is 4 | 8 = 12, type
// 3 has the bit 8, and 12 & 8 is not zero, so the result is 1.
int in(unsigned set) {
    int t = g_model.type;
    return (t >= 0 && t < MODEL_COUNT && (set & M(t))) ? 1 : 0;
}

// Masks for in(), not model numbers for is(). Both are integers, so the compiler accepts a mix-up:
// in(MODEL_PAVON) would test the set 3, which is ZN3300 and RZ6.
constexpr unsigned ZN3300 = M(MODEL_ZN3300), RZ6 = M(MODEL_RZ6), CORVIN = M(MODEL_CORVIN_S),
                   PAVON = M(MODEL_PAVON), MW4200T = M(MODEL_MW4200T), KL6100 = M(MODEL_KL6100),
                   RZ5 = M(MODEL_RZ5), MW4200D = M(MODEL_MW4200D), UNKNOWN = M(MODEL_UNKNOWN);

}  // namespace

void model_init() {
    g_model.type = MODEL_ZN3300;
    g_model.gps_reset = 0;
}

// The number is stored unchecked; get_model_name and in() cope with one out of range. The store
// precedes the log line, which reads the name back from g_model.
void model_ctx_set_type(int type) {
    g_model.type = type;
    LOG_D("MODEL setted %s\n", get_model_name());
}

// The class is tested before the vendor, since vendor 23 means Corvin-S in one class and PAVON in
// another. Outside these two cases the vendor alone decides, so HW_CLASS_ZN3300T with vendor 21
// ends as RZ6.
void model_update_type(int hw_class, int vendor) {
    if (hw_class == HW_CLASS_ZN3300T && vendor == 23) {
        LOG_D("CURRENT DETECT ZN3300T!\n");
        model_ctx_set_type(MODEL_CORVIN_S);
        return;
    }
    if (hw_class == HW_CLASS_PAVON) {
        switch (vendor) {
            case 23:
                LOG_D("CURRENT DETECT PAVON\n");
                model_ctx_set_type(MODEL_PAVON);
                break;
            case 24:
                LOG_D("CURRENT DETECT MW4200T\n");
                model_ctx_set_type(MODEL_MW4200T);
                break;
            case 40:
                LOG_D("CURRENT DETECT KL6100\n");
                model_ctx_set_type(MODEL_KL6100);
                break;
            case 41:
                LOG_D("CURRENT DETECT RZ5\n");
                model_ctx_set_type(MODEL_RZ5);
                break;
            case 42:
                LOG_D("CURRENT DETECT MW4200D\n");
                model_ctx_set_type(MODEL_MW4200D);
                break;
            default:
                break;  // the model stays what it was
        }
        return;
    }
    if (vendor == 21) {
        LOG_D("CURRENT DETECT RZ6!\n");
        model_ctx_set_type(MODEL_RZ6);
    } else {
        LOG_D("CURRENT DETECT ZN3300!\n");
        model_ctx_set_type(MODEL_ZN3300);
    }
}

int get_model_type() {
    return g_model.type;
}

const char* get_model_name() {
    int t = g_model.type;
    // Only the local copy changes; get_model_type still reports the number as stored.
    if (t < 0 || t >= MODEL_COUNT) t = MODEL_UNKNOWN;
    return model_str_name[t];
}

int model_check_zn3300() {
    return is(MODEL_ZN3300);
}
int model_check_rz6() {
    return is(MODEL_RZ6);
}
int model_check_corvinS() {
    return is(MODEL_CORVIN_S);
}
int model_check_pavon() {
    return is(MODEL_PAVON);
}
int model_check_mw4200t() {
    return is(MODEL_MW4200T);
}
int model_check_kl6100() {
    return is(MODEL_KL6100);
}
int model_check_rz5() {
    return is(MODEL_RZ5);
}
int model_check_mw4200d() {
    return is(MODEL_MW4200D);
}

// The flag is worked out once from the current model; a later model_ctx_set_type does not renew
// it.
void model_set_gps_reset() {
    if (model_check_pavon() || model_check_mw4200t()) {
        g_model.gps_reset = 0;
        LOG_D("[GPS function] PowerLoss reset disable\n");
    } else {
        g_model.gps_reset = 1;
        LOG_D("[GPS function] PowerLoss reset enable\n");
    }
}
int model_get_gps_reset() {
    return g_model.gps_reset;
}

// ZN3300 and RZ6 match none of the tests and get 0.
int GetGSnrAlgorithm() {
    if (IsSupportGsnrCustom()) return 3;
    if (model_check_corvinS() || model_check_pavon()) return 1;
    if (model_check_mw4200t()) return 2;
    return 0;
}

int GetGSensorRangeSpec() {
    return (model_check_mw4200t() || IsSupportGsensorRange4G()) ? 4 : 2;
}

// The user setting is read at each call and can only take the feature away: with it on, ZN3300 and
// RZ6 still get 0.
int IsSupportGpsFilter() {
    if (!SYS.usr_cfg.gps_filter_enable) return 0;
    return in(CORVIN | PAVON | MW4200T | KL6100 | MW4200D | RZ5);
}
int IsSupportMiniPlayer() {
    return in(CORVIN | PAVON | MW4200T);
}
int IsSupportMultiChannelVideo() {
    return in(ZN3300 | RZ6);
}
int IsSupportAudioRecord() {
    return in(ZN3300 | RZ6 | KL6100 | MW4200D | RZ5);
}
int IsSupportTvOut() {
    return in(ZN3300 | RZ6);
}
int IsSupportJunctionBox() {
    return in(ZN3300 | RZ6 | KL6100 | MW4200D | RZ5);
}
int IsSupportSpeedSource() {
    return in(ZN3300 | RZ6);
}
int IsSuppurtCarefulDrivingAlert() {
    return in(ZN3300 | RZ6);
}
int IsSupportVoiceAlarm() {
    return in(CORVIN | PAVON | MW4200T);
}
int IsSupportTavimo() {
    return in(CORVIN | PAVON);
}
int IsSupportUserPasswd() {
    return in(ZN3300 | RZ6);
}
int IsSupportAlarmOut() {
    return in(ZN3300 | RZ6 | KL6100 | MW4200D | RZ5);
}
int IsSupportAutoFormat() {
    return in(RZ6 | KL6100 | MW4200D | RZ5);
}
int IsNeedToUpdateMasterIni() {
    return in(ZN3300 | RZ6);
}
int IsSupportDriverInf() {
    return in(ZN3300);
}
int IsSupportNetSendTrigger() {
    return in(ZN3300 | RZ6 | KL6100 | MW4200D | RZ5);
}
// The network sets overlap: RZ6 is also in IsSupportNetZLX4 and IsSupportNetTramo, so a 1 here
// does not rule those out.
int IsSupportNetZLX() {
    return in(RZ6 | CORVIN | PAVON);
}
int IsSupportNetVelmor() {
    return in(MW4200T);
}
int IsSupportNetZLX4() {
    return in(RZ6 | KL6100 | MW4200D | RZ5);
}
int IsSupportNetTramo() {
    return in(RZ6);
}
int IsSupportNetVosk() {
    return in(ZN3300);
}
int IsSupportRecordByAccChange() {
    return 0;
}
int IsSupportNetworkByAccChange() {
    return 0;
}
int IsSupportShutdownLog() {
    return in(RZ6 | KL6100 | MW4200D | RZ5);
}
int IsSupportSDCardPowerOff() {
    return in(MW4200T | PAVON | CORVIN);
}
int IsSupportReduceSDCardUnmountTime() {
    return in(KL6100 | RZ5 | MW4200D);
}
int IsSupportSimpleLED() {
    return in(KL6100 | RZ5 | MW4200D);
}
int IsSupportNoRebootByAccChange() {
    return in(KL6100 | RZ5 | MW4200D);
}
int IsSupportFirstMdt() {
    return in(KL6100 | RZ5 | MW4200D);
}
int IsSupportZAxisUse() {
    return in(KL6100 | MW4200D | RZ5);
}
int IsSupportGsensorRange4G() {
    return in(KL6100 | MW4200D | RZ5);
}
int IsSupportECallEvent() {
    return in(KL6100 | MW4200D | RZ5);
}
int IsSupportGsnrCustom() {
    return in(KL6100 | MW4200D | RZ5);
}
// Narrower than IsSupportGsnrCustom: KL6100 is left out.
int IsSupportGsnrCalibrationShortKey() {
    return in(RZ5 | MW4200D);
}
int IsSupportDrvFormatV4() {
    return in(KL6100 | MW4200D | RZ5);
}
int IsSupporGNSS() {
    return in(PAVON | MW4200T | KL6100 | MW4200D | RZ5);
}
int IsSupporParkingShutdown() {
    return in(PAVON | MW4200T);
}
int IsSupport_use_extra_avg_point() {
    return in(PAVON | MW4200T | KL6100 | MW4200D | RZ5);
}
// This predicate and the next also name UNKNOWN, so model number 8 yields 1 here, where the other
// sets give 0.
int IsUnSupporGyroSensor() {
    return in(ZN3300 | RZ6 | CORVIN | UNKNOWN);
}
int IsUnSupport3GDetach() {
    return in(ZN3300 | RZ6 | CORVIN | UNKNOWN);
}
int IsSupportAudioChimeType() {
    return in(KL6100 | RZ5 | MW4200D);
}
