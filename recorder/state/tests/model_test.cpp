/*
 * Checks how the recorder model is chosen and what the feature predicates answer for it. One
 * current model is shared state: model_update_type picks it from hardware class and vendor,
 * model_ctx_set_type sets it directly and model_init puts ZN3300 back. The predicates answer for
 * whatever model is set at the time, so the tests select a model before asking. Their answers are
 * compared as one text table, so a single failure shows the whole difference.
 */
#include "model.h"

#include <string>
#include <vector>

#include "dr_log.h"
#include "global_state_fixture.h"
#include "gtest/gtest.h"

namespace {

TEST(Model, NameBeforeDetection) {
    GlobalStateFixture fx;
    EXPECT_EQ(get_model_type(), MODEL_ZN3300);
    EXPECT_STREQ(get_model_name(), "ZN3300");
    EXPECT_STREQ(model_str_name[MODEL_UNKNOWN], "Unknown model");
}

// The same vendor code leads to different models by class: 23 gives MODEL_CORVIN_S on class 1,
// MODEL_PAVON on class 2 and MODEL_ZN3300 on class 0. For vendors without a model of their own,
// classes 0 and 1 fall back to ZN3300 and log it, whereas class 2 leaves the model alone and logs
// no detection.
TEST(Model, DetectionByHardwareClassAndVendor) {
    struct {
        int hw_class, vendor, model;
        const char* log;  // "" when nothing is detected
    } cases[] = {
        {1, 23, MODEL_CORVIN_S, "CURRENT DETECT ZN3300T!\n"},
        {1, 21, MODEL_RZ6, "CURRENT DETECT RZ6!\n"},
        {1, 24, MODEL_ZN3300, "CURRENT DETECT ZN3300!\n"},
        {1, 0, MODEL_ZN3300, "CURRENT DETECT ZN3300!\n"},
        {2, 23, MODEL_PAVON, "CURRENT DETECT PAVON\n"},
        {2, 24, MODEL_MW4200T, "CURRENT DETECT MW4200T\n"},
        {2, 40, MODEL_KL6100, "CURRENT DETECT KL6100\n"},
        {2, 41, MODEL_RZ5, "CURRENT DETECT RZ5\n"},
        {2, 42, MODEL_MW4200D, "CURRENT DETECT MW4200D\n"},
        {2, 21, MODEL_ZN3300, ""},
        {2, 0, MODEL_ZN3300, ""},
        {2, 43, MODEL_ZN3300, ""},
        {0, 21, MODEL_RZ6, "CURRENT DETECT RZ6!\n"},
        {0, 23, MODEL_ZN3300, "CURRENT DETECT ZN3300!\n"},
        {0, 24, MODEL_ZN3300, "CURRENT DETECT ZN3300!\n"},
        {0, 42, MODEL_ZN3300, "CURRENT DETECT ZN3300!\n"},
        {0, 0, MODEL_ZN3300, "CURRENT DETECT ZN3300!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hw_class) + "/" + std::to_string(c.vendor));
        // Returns to ZN3300 before each row; without it the {2, 21} row would still see
        // MODEL_MW4200D from the row before. The capture starts afterwards, so it holds only what
        // the update logs.
        model_init();
        CLogCapture log;
        model_update_type(c.hw_class, c.vendor);
        EXPECT_EQ(get_model_type(), c.model);
        if (*c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.Text();
            EXPECT_TRUE(log.Contains(std::string("MODEL setted ") + model_str_name[c.model] + "\n"))
                << log.Text();
        } else {
            // The model alone cannot tell these rows from a detected ZN3300, so the absence of the
            // message is checked.
            EXPECT_EQ(log.Text().find("CURRENT DETECT"), std::string::npos) << log.Text();
        }
    }
    // An unknown vendor on class 2 keeps whatever was set before.
    model_ctx_set_type(MODEL_RZ5);
    // RZ5 differs from the ZN3300 default, so a silent reset would show here.
    model_update_type(2, 99);
    EXPECT_EQ(get_model_type(), MODEL_RZ5);
}

TEST(Model, ChecksMatchOnlyTheirModel) {
    // Ordered by model id, because the loop expects checks[k] to answer 1 exactly when k equals
    // the id. Id 8, the unknown model, matches none of the eight.
    int (*checks[])() = {model_check_zn3300,  model_check_rz6,    model_check_corvinS, model_check_pavon,
                         model_check_mw4200t, model_check_kl6100, model_check_rz5,     model_check_mw4200d};
    for (int m = 0; m < MODEL_COUNT; m++) {
        model_ctx_set_type(m);
        EXPECT_STREQ(get_model_name(), model_str_name[m]);
        for (int k = 0; k < 8; k++) EXPECT_EQ(checks[k](), k == m ? 1 : 0) << m << "/" << k;
    }
}

// Pairs a predicate with its name, so that a differing line in the table says which one changed.
struct Predicate {
    const char* name;
    int (*fn)();
};

// Rows: predicates; columns: ZN3300 RZ6 Corvin-S PAVON MW4200T KL6100 RZ5 MW4200D Unknown(8).
const struct {
    Predicate p;
    // One digit per model id, the string index being the id: "000000110" is on for 6 and 7, RZ5
    // and MW4200D. A new model needs one more digit in each row.
    const char* models;
} kMatrix[] = {
    {{"IsSupportGpsFilter", IsSupportGpsFilter}, "001111110"},
    {{"IsSupportMiniPlayer", IsSupportMiniPlayer}, "001110000"},
    {{"IsSupportMultiChannelVideo", IsSupportMultiChannelVideo}, "110000000"},
    {{"IsSupportAudioRecord", IsSupportAudioRecord}, "110001110"},
    {{"IsSupportTvOut", IsSupportTvOut}, "110000000"},
    {{"IsSupportJunctionBox", IsSupportJunctionBox}, "110001110"},
    {{"IsSupportSpeedSource", IsSupportSpeedSource}, "110000000"},
    {{"IsSuppurtCarefulDrivingAlert", IsSuppurtCarefulDrivingAlert}, "110000000"},
    {{"IsSupportVoiceAlarm", IsSupportVoiceAlarm}, "001110000"},
    {{"IsSupportTavimo", IsSupportTavimo}, "001100000"},
    {{"IsSupportUserPasswd", IsSupportUserPasswd}, "110000000"},
    {{"IsSupportAlarmOut", IsSupportAlarmOut}, "110001110"},
    {{"IsSupportAutoFormat", IsSupportAutoFormat}, "010001110"},
    {{"IsNeedToUpdateMasterIni", IsNeedToUpdateMasterIni}, "110000000"},
    {{"IsSupportDriverInf", IsSupportDriverInf}, "100000000"},
    {{"IsSupportNetSendTrigger", IsSupportNetSendTrigger}, "110001110"},
    {{"IsSupportNetZLX", IsSupportNetZLX}, "011100000"},
    {{"IsSupportNetVelmor", IsSupportNetVelmor}, "000010000"},
    {{"IsSupportNetZLX4", IsSupportNetZLX4}, "010001110"},
    {{"IsSupportNetTramo", IsSupportNetTramo}, "010000000"},
    {{"IsSupportNetVosk", IsSupportNetVosk}, "100000000"},
    {{"IsSupportRecordByAccChange", IsSupportRecordByAccChange}, "000000000"},
    {{"IsSupportNetworkByAccChange", IsSupportNetworkByAccChange}, "000000000"},
    {{"IsSupportShutdownLog", IsSupportShutdownLog}, "010001110"},
    {{"IsSupportSDCardPowerOff", IsSupportSDCardPowerOff}, "001110000"},
    {{"IsSupportReduceSDCardUnmountTime", IsSupportReduceSDCardUnmountTime}, "000001110"},
    {{"IsSupportSimpleLED", IsSupportSimpleLED}, "000001110"},
    {{"IsSupportNoRebootByAccChange", IsSupportNoRebootByAccChange}, "000001110"},
    {{"IsSupportFirstMdt", IsSupportFirstMdt}, "000001110"},
    {{"IsSupportZAxisUse", IsSupportZAxisUse}, "000001110"},
    {{"IsSupportGsensorRange4G", IsSupportGsensorRange4G}, "000001110"},
    {{"IsSupportECallEvent", IsSupportECallEvent}, "000001110"},
    {{"IsSupportGsnrCustom", IsSupportGsnrCustom}, "000001110"},
    {{"IsSupportGsnrCalibrationShortKey", IsSupportGsnrCalibrationShortKey}, "000000110"},
    {{"IsSupportDrvFormatV4", IsSupportDrvFormatV4}, "000001110"},
    {{"IsSupporGNSS", IsSupporGNSS}, "000111110"},
    {{"IsSupporParkingShutdown", IsSupporParkingShutdown}, "000110000"},
    {{"IsSupport_use_extra_avg_point", IsSupport_use_extra_avg_point}, "000111110"},
    {{"IsUnSupporGyroSensor", IsUnSupporGyroSensor}, "111000001"},
    {{"IsUnSupport3GDetach", IsUnSupport3GDetach}, "111000001"},
    {{"IsSupportAudioChimeType", IsSupportAudioChimeType}, "000001110"},
};

// The whole matrix, built from the predicates and compared as one table.
std::string matrix_text() {
    std::string text;
    for (const auto& row : kMatrix) {
        text += row.p.name;
        text += ' ';
        for (int m = 0; m < MODEL_COUNT; m++) {
            // Changes the shared current model and does not put the old one back, so the last id
            // stays selected after the call.
            model_ctx_set_type(m);
            text += row.p.fn() ? '1' : '0';
        }
        text += '\n';
    }
    text += "GetGSnrAlgorithm ";
    for (int m = 0; m < MODEL_COUNT; m++) {
        model_ctx_set_type(m);
        // The values are joined without separators, so each must be a single digit for the columns
        // to line up with the model ids.
        text += std::to_string(GetGSnrAlgorithm());
    }
    text += "\nGetGSensorRangeSpec ";
    for (int m = 0; m < MODEL_COUNT; m++) {
        model_ctx_set_type(m);
        text += std::to_string(GetGSensorRangeSpec());
    }
    text += '\n';
    return text;
}

TEST(Model, PredicateMatrix) {
    GlobalStateFixture fx;
    // IsSupportGpsFilter also depends on this setting; with 0 its row would be all zeros.
    SYS.usr_cfg.gps_filter_enable = 1;
    std::string expected;
    for (const auto& row : kMatrix) expected += std::string(row.p.name) + " " + row.models + "\n";
    // ZN3300 RZ6 Corvin-S PAVON MW4200T KL6100 RZ5 MW4200D Unknown
    expected += "GetGSnrAlgorithm 001123330\n";
    // Ids 4 to 7 give 4 and the rest 2. MW4200T thus has 4 here although its
    // IsSupportGsensorRange4G digit is 0.
    expected += "GetGSensorRangeSpec 222244442\n";
    EXPECT_EQ(matrix_text(), expected);
}

TEST(Model, GpsFilterNeedsTheSetting) {
    GlobalStateFixture fx;
    // The six models with a 1 in the matrix must lose the filter as well when the setting is off.
    SYS.usr_cfg.gps_filter_enable = 0;
    for (int m = 0; m < MODEL_COUNT; m++) {
        model_ctx_set_type(m);
        EXPECT_EQ(IsSupportGpsFilter(), 0) << m;
    }
}

TEST(Model, GpsResetFlag) {
    GlobalStateFixture fx;
    EXPECT_EQ(model_get_gps_reset(), 0);
    // model_set_gps_reset derives the flag from the current model. In the first two rows the flag
    // is already 0, so only the log text shows that the call ran; the later rows move it to 1.
    struct {
        int model, flag;
        const char* log;
    } cases[] = {{MODEL_PAVON, 0, "PowerLoss reset disable"},
                 {MODEL_MW4200T, 0, "PowerLoss reset disable"},
                 {MODEL_ZN3300, 1, "PowerLoss reset enable"},
                 {MODEL_RZ5, 1, "PowerLoss reset enable"}};
    for (const auto& c : cases) {
        model_ctx_set_type(c.model);
        CLogCapture log;
        model_set_gps_reset();
        EXPECT_EQ(model_get_gps_reset(), c.flag) << c.model;
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    // The last row left the flag at 1, so reading 0 shows that model_init clears it.
    model_init();
    EXPECT_EQ(model_get_gps_reset(), 0);
}

}  // namespace
