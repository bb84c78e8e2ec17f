// Reference setting.ini files x every model, compared as whole-record dumps with golden files;
// bad input never crashes and yields the defaults; the vendor rules.
#include <string.h>

#include <random>
#include <string>

#include "dr_log.h"
#include "gtest/gtest.h"
#include "settings_dump.h"
#include "settings_fixture.h"
#include "vendor_rules.h"

namespace {
// The index is the model number handed to Parse and the tag is part of the golden file's name, so
// reordering the tags would pair a model with another model's golden file. The loops below run to
// 8, the size of this table.
const char* const kModelTags[] = {"zn3300",  "rz6",    "corvin_s", "pavon",
                                  "mw4200t", "kl6100", "rz5",      "mw4200d"};

// The lines of `a` and `b` that differ, for readable failures of whole-record comparisons.
std::string dump_diff(const std::string& a, const std::string& b) {
    // Lines are paired by position, not aligned: "x=1\ny=2\n" against "x=1\ny=3\n" gives "- y=2\n+
    // y=3\n", while an inserted line shifts the pairs after it. Equal dumps give an empty string,
    // which is what the tests compare with.
    std::string out;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        size_t ie = a.find('\n', i), je = b.find('\n', j);
        // The size checks keep substr from throwing once one text has ended; that side then counts
        // as an empty line. On a last line without a newline, ie is npos and substr cuts the
        // length to what is left.
        std::string la = i < a.size() ? a.substr(i, ie - i) : "",
                    lb = j < b.size() ? b.substr(j, je - j) : "";
        if (la != lb) out += "- " + la + "\n+ " + lb + "\n";
        i = ie == std::string::npos ? a.size() : ie + 1;
        j = je == std::string::npos ? b.size() : je + 1;
    }
    return out;
}

std::string dump_of(int model, const std::string& text) {
    CSettingsRun run;
    run.Parse(model, text);
    return settings_dump(run.Cfg());
}

TEST(SettingsReference, WholeRecordPerModelMatchesGolden) {
    for (const char* ref : {"empty", "full", "out_of_range"}) {
        std::string text = settings_read_file(settings_test_data(std::string("settings_") + ref + ".ini"));
        // Just the "empty" reference may read as an empty text; for the other two it would mean
        // that the parser is given nothing to work on.
        if (strcmp(ref, "empty") != 0) {
            ASSERT_FALSE(text.empty()) << ref;
        }
        for (int model = 0; model < 8; model++) {
            CLogCapture log;
            std::string dump = dump_of(model, text);
            std::string golden =
                settings_test_data(std::string("dump_") + ref + "_" + kModelTags[model] + ".txt");
            // In update mode the golden file is rewritten first, so the comparison below reads
            // back the dump just written; a real comparison needs a run without update mode.
            if (settings_update_golden()) settings_write_file(golden, dump);
            EXPECT_EQ(dump_diff(settings_read_file(golden), dump), "") << ref << " on " << kModelTags[model];
            EXPECT_FALSE(log.Contains("not-logged")) << "a credential value reached the log";
        }
    }
}

TEST(SettingsReference, OutOfRangeGivesTheDefaultsOfTheEmptyFile) {
    // Every key of the out-of-range file is rejected, so the record equals the empty file's,
    // except the few fields whose keys are not range-checked (texts, booleans, vendor option).
    for (int model = 0; model < 8; model++) {
        CSettingsRun bad, empty;
        bad.Parse(model, settings_read_file(settings_test_data("settings_out_of_range.ini")));
        const User_Config& b = bad.Cfg().usr_cfg;
        // This copy can be patched: b keeps showing what the parser stored, while f gets the
        // exempt fields overwritten before the whole-record comparison.
        System_Config fixed = bad.Cfg();
        User_Config& f = fixed.usr_cfg;
        empty.Parse(model, "");
        const User_Config& e = empty.Cfg().usr_cfg;
        EXPECT_EQ(b.threshold_y, 600) << "saturated atoi is out of range";
        EXPECT_EQ(b.harshturn_threshold_y, 190) << "no wrap-around to 0";
        EXPECT_EQ(strlen(b.channel[0].title), 63u);
        EXPECT_EQ(strlen(b.setting_ini_version), 127u);
        // Put back the fields whose keys take any value, then compare the rest whole.
        memcpy(f.channel, e.channel, sizeof f.channel);
        memcpy(f.record_channel, e.record_channel, sizeof f.record_channel);
        f.alarm_in[0].enable = e.alarm_in[0].enable;
        memcpy(f.dst_start, e.dst_start, sizeof f.dst_start);
        memcpy(f.dst_end, e.dst_end, sizeof f.dst_end);
        f.dst_data = e.dst_data;
        memcpy(f.setting_ini_version, e.setting_ini_version, sizeof f.setting_ini_version);
        f.net_zlx_enable = e.net_zlx_enable;
        f.net_image_timing = e.net_image_timing;
        f.net_zlx4_enable = e.net_zlx4_enable;
        f.net_image_quality = e.net_image_quality;
        f.wakeup_interval = e.wakeup_interval;
        f.audio_out_enable = e.audio_out_enable;  // a flag on most models: 3 reads as on
        // A field that kept an out-of-range value and is not put back above shows up here, with
        // the empty file's default on the "-" line and the parsed value on the "+" line.
        EXPECT_EQ(dump_diff(settings_dump(empty.Cfg()), settings_dump(fixed)), "") << kModelTags[model];
    }
}

TEST(SettingsReference, BadInputNeverCrashesAndGivesDefaults) {
    // The fixed seed gives the same 64 KiB of bytes on each run, so a failure can be reproduced.
    std::mt19937 rng(20261214);
    std::string random_bytes(64 * 1024, 0);
    for (char& c : random_bytes) c = (char)(rng() & 0xff);
    std::string junk;  // binary with NULs, CRs and stray brackets, but no usable line
    // The explicit length 7 is needed because the literal starts with a NUL; built from the
    // pointer alone, the string would be empty. The 4096 repeats make 28672 bytes without a single
    // newline.
    for (int i = 0; i < 4096; i++) junk += std::string("\0\r[\xff]=\x80", 7);
    std::string huge_line(1 << 20, 'A');
    // The key is a usable one but its 100000 digits fit no integer type, so the value must end in
    // the default instead of a wrapped number.
    std::string huge_number = "[DEVICE]\nTHRESHOLD_X=" + std::string(100000, '9') + "\n";
    for (int model = 0; model < 8; model++) {
        std::string defaults = dump_of(model, "");
        EXPECT_EQ(dump_diff(defaults, dump_of(model, random_bytes)), "")
            << "random bytes on " << kModelTags[model];
        EXPECT_EQ(dump_diff(defaults, dump_of(model, junk)), "") << "junk on " << kModelTags[model];
        EXPECT_EQ(dump_diff(defaults, dump_of(model, huge_line)), "") << "huge line on " << kModelTags[model];
        EXPECT_EQ(dump_diff(defaults, dump_of(model, huge_number)), "")
            << "huge number on " << kModelTags[model];
    }
}

TEST(VendorRules, VendorStepChangesNothing) {
    CSettingsRun run;
    run.Parse(MODEL_ZN3300, settings_read_file(settings_test_data("settings_full.ini")));
    System_Config before = run.Cfg();
    // With 0xA5 in each byte, a field that the vendor step cleared or set to a small number would
    // show in the memcmp.
    memset(reinterpret_cast<unsigned char*>(&before), 0xA5, sizeof before);  // padding included
    System_Config after = before;
    config_updatebyVendor(&after);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

TEST(VendorRules, Nvk) {
    {
        CLogCapture log;
        CSettingsRun run;  // a zero record: no condition holds
        config_updatebyZN3300T(&run.Cfg());
        EXPECT_TRUE(log.Contains("[NVK fixed-vendor] config-update start..."));
        EXPECT_TRUE(log.Contains("[NVK fixed-vendor] config-update end..."));
        EXPECT_FALSE(log.Contains("Please Check configuration(setting.ini)."));
    }
    // Bit 1, the second camera, is masked out: 3 becomes 1, 2 becomes 0 and 1 stays 1.
    for (int channels : {3, 2, 1}) {
        CSettingsRun run;
        run.Cfg().usr_cfg.rec_button.rec_channels = channels;
        config_updatebyZN3300T(&run.Cfg());
        EXPECT_EQ(run.Cfg().usr_cfg.rec_button.rec_channels, channels & 1) << channels;
    }

    CLogCapture log;
    CSettingsRun run;
    run.Parse(MODEL_ZN3300, settings_read_file(settings_test_data("settings_full.ini")));
    User_Config& u = run.Cfg().usr_cfg;
    // Both cameras must be on beforehand, otherwise the mask of 1 expected after the call would
    // prove nothing.
    ASSERT_EQ(GetGlobalRegister()->camera_mask, 3);
    ASSERT_EQ(u.speed_pulse1[0].alarm_mask, 3);
    int net_3g = u.net_3g_enable;
    config_updatebyZN3300T(&run.Cfg());
    EXPECT_EQ(u.channel[1].enable, 0);
    EXPECT_EQ(GetGlobalRegister()->camera_mask, 1);
    // One sum covers several fields: it is 0 when they are all cleared, provided none is negative.
    EXPECT_EQ(u.videostd + u.tv_out_enable + u.speed_source + u.powertype, 0);
    EXPECT_EQ(u.rec_button.rec_channels, 1);
    EXPECT_EQ(u.rec_button.alarm0 + u.rec_button.alarm1 + u.rec_button.alarm_mask, 0);
    EXPECT_EQ(u.gsensor_event.rec_channels, 0);  // 2: channel 1 not in it
    EXPECT_EQ(u.speed_gps2.alarm_mask + u.speed_gps2.alarm0, 0);
    EXPECT_EQ(u.speed_pulse1[0].speed, 70);  // entry 0 left as it is
    EXPECT_EQ(u.speed_pulse1[0].alarm_mask, 3);
    EXPECT_EQ(u.speed_pulse1[1].speed + u.speed_pulse1[1].rec_channels + u.speed_pulse1[1].alarm_mask, 0);
    EXPECT_EQ(u.speed_pulse2.speed + u.speed_pulse2.alarm_mask, 0);
    EXPECT_EQ(u.systemwarning_alarm_mask, 0);
    for (const AlarmIn_Config& in : u.alarm_in)
        EXPECT_EQ(in.enable + in.type + in.rec_channels + in.alarm0 + in.alarm1 + in.alarm_mask, 0);
    for (const Signal_Config& s : u.signal) EXPECT_EQ(s.enable + s.rec_channels + s.alarm_mask, 0);
    EXPECT_EQ(GetGlobalSystem()->GetSensorEnable() + GetGlobalSystem()->GetSensorMode(), 0);
    EXPECT_EQ(u.net_3g_enable, net_3g);
    EXPECT_TRUE(log.Contains("[NVK fixed-vendor] video 2'nd camera Set off"));
    EXPECT_TRUE(log.Contains("[NVK fixed-vendor] Set RECBTN_RECCH(1)"));
    // Octal 33 is the escape character, and "[41m" after it selects a red background on a
    // terminal.
    EXPECT_TRUE(log.Contains("\33[41mD__config_updatebyZN3300T["));
}

TEST(VendorRules, KnownCodes) {
    int known = 0;
    // The function returns 1 for a known code, so the sum over -5 to 199 counts the known ones.
    for (int c = -5; c < 200; c++) known += vendor_code_is_known(c);
    EXPECT_EQ(known, 9);
    EXPECT_EQ(vendor_code_is_known(VENDOR_VELMOR), 1);
    EXPECT_EQ(vendor_code_is_known(30), 0);
}
}  // namespace
