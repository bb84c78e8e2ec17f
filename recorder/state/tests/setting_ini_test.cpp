/*
 * Checks typed access to a parsed INI text: what a read gives for missing, malformed or
 * out-of-range values, and what a write leaves in the text. Group selects the section that later
 * calls work on. The Update calls take a direction first, 0 to read into the variable and 1 to
 * store it, and form the key from a format and its arguments. Written results are compared through
 * settings_print, which ends lines with CRLF.
 */
#include "setting_ini.h"

#include <string.h>

#include <string>

#include "dr_log.h"
#include "gtest/gtest.h"
#include "settings_test_util.h"

namespace {
// OnCheckInt returns an allowed value as it is; a refused one becomes the default and is logged.
// The default itself is not checked, and a key without a value set passes, as CH0_RESOLUTION=3
// does under DEVICE.
TEST(SettingIni, ValueSetChecksByGroupAndKey) {
    const struct {
        const char* group;
        const char* key;
        int def;
        int value;
        int result;
        bool logged;
    } cases[] = {
        {"SYSTEM", "TIME_OFFSET", 540, 545, 540, true},
        {"SYSTEM", "TIME_OFFSET", 540, 765, 765, false},
        {"SYSTEM", "TIME_OFFSET", 540, -570, -570, false},
        {"SYSTEM", "TIME_OFFSET", 540, 500, 540, true},
        {"system", "time_offset", 540, 545, 540, true},  // group and key ignore case
        {"SYSTEM", "VENDOR_OPTION", 0, 545, 545, false},
        {"EVENT", "RECBTN_ALARM0", 0, 43201, 43201, false},
        {"EVENT", "RECBTN_ALARM0", 0, 30, 30, false},
        {"EVENT", "RECBTN_ALARM0", 0, 15, 0, true},
        {"EVENT", "ALARMIN5_ALARM1", 0, -1, 0, true},
        {"EVENT", "recbtn_alarm0", 0, 15, 15, false},  // the "_ALARM" search is case-sensitive
        {"RECORD", "CH0_RESOLUTION", 0, 6, 6, false},
        {"RECORD", "CH0_RESOLUTION", 0, 3, 0, true},
        {"RECORD", "CH1_RESOLUTION", 3, 0, 3, true},
        {"RECORD", "CH1_RESOLUTION", 3, 5, 5, false},
        {"RECORD", "SD_DRIVING_EXTRA_DATA_TYPE", 0, 0, 0, true},  // a default outside the set
        {"RECORD", "SD_DRIVING_EXTRA_DATA_TYPE", 2, 12, 12, false},
        {"RECORD", "SD_DRIVING_EXTRA_DATA_TYPE", 2, 3, 2, true},
        {"DEVICE", "CH0_RESOLUTION", 0, 3, 3, false},
    };
    for (const auto& c : cases) {
        CLogCapture log;
        CPavonSettingIni ini;
        ini.Group(c.group);
        EXPECT_EQ(ini.OnCheckInt(c.key, c.def, c.value), c.result)
            << c.group << "/" << c.key << "=" << c.value;
        // Where logged is false this text must be absent, so accepted values are checked for
        // silence too.
        std::string line =
            std::string("[") + c.group + "] " + c.key + "=" + std::to_string(c.value) + " is invalid";
        EXPECT_EQ(log.Contains(line), c.logged) << line;
    }
}

// The zones that are easy to get wrong: the ends of the list, offsets that are not whole hours
// on both sides of UTC, and their mirror images that no zone uses.
TEST(SettingIni, TimezoneOffsets) {
    // 0 accepts and -1 refuses. The sign counts: 345 is accepted, -345 is not.
    struct {
        int minutes;
        int result;
    } cases[] = {
        {-720, 0}, {840, 0},  {0, 0},    {-570, 0},  {-270, 0},  {-210, 0},  {330, 0},   {345, 0},
        {390, 0},  {765, 0},  {690, 0},  {-780, -1}, {900, -1},  {-345, -1}, {-330, -1}, {-765, -1},
        {30, -1},  {-30, -1}, {545, -1}, {750, -1},  {-840, -1}, {1, -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(CPavonSettingIni::OnCheckTimezoneOffset(c.minutes), c.result) << c.minutes;
}

TEST(SettingIni, ReadsResolveToDefinedValues) {
    CPavonSettingIni ini;
    settings_load_text(
        ini,
        "[DEVICE]\nTHRESHOLD_X=5000\nlow=-4000\nunit=30sec\nletters=abc\nb2=2\nbm1=-1\nbx=yes\n"
        "title=a long camera title\n");
    ini.Group("DEVICE");
    EXPECT_EQ(ini.GetRange(600, -4000, 4000, "THRESHOLD_X"), 600);  // the default, not the bound
    EXPECT_EQ(ini.GetRange(600, -4000, 4000, "LOW"), -4000);
    // The leading digits count, so "30sec" gives 30. Text without digits gives 0, which then meets
    // the range: it is kept for 0 to 60 but becomes the default 5 for 1 to 60.
    EXPECT_EQ(ini.GetRange(5, 0, 60, "unit"), 30);
    EXPECT_EQ(ini.GetRange(5, 0, 60, "letters"), 0);
    EXPECT_EQ(ini.GetRange(5, 1, 60, "letters"), 5);
    // A nonzero number is true, -1 included; "yes" reads as 0 even though the default is 1.
    EXPECT_EQ(ini.GetBool(0, "b2"), 1);
    EXPECT_EQ(ini.GetBool(0, "bm1"), 1);
    EXPECT_EQ(ini.GetBool(1, "bx"), 0);
    EXPECT_EQ(ini.GetBool(1, "missing_bool"), 1);
    EXPECT_DOUBLE_EQ(ini.GetDouble(0.1234567, "missing_double"), 0.123457);  // travels as "%f"

    char field[8];
    // Filled with Z so that a missing terminator would show.
    memset(field, 'Z', sizeof field);
    ini.UpdateString(0, field, sizeof field, "dflt", "TITLE");
    EXPECT_STREQ(field, "a long ");  // size - 1 characters and the terminator
    ini.UpdateString(0, field, sizeof field, "CAM%d", "CH%d_TITLE", 0);
    EXPECT_STREQ(field, "CAM%d");  // the default is text, not a format
}

TEST(SettingIni, MissingGroupGivesDefaultsAndAddsNothing) {
    CPavonSettingIni ini;
    settings_load_text(ini, "[OTHER]\nk=1\n");
    ini.Group("EVENT");
    int v = -1;
    ini.UpdateRange(0, v, 10, 0, 20, "EVTREC_PRE");
    EXPECT_EQ(v, 10);
    ini.UpdateInt(0, v, 0, "GSENSOR_ALARM0");
    EXPECT_EQ(v, 0);
    EXPECT_EQ(settings_print(ini.Ini()), "[OTHER]\r\nk=1\r\n");
}

TEST(SettingIni, WithoutGroupEveryAccessLogsAndGivesZero) {
    CLogCapture log;
    CPavonSettingIni ini;
    settings_load_text(ini, "[G]\nk=5\n");
    // No Group call was made, so even the callers' defaults are ignored: reads give empty text or
    // 0 although k holds 5, and SetInt stores nothing.
    EXPECT_STREQ(ini.GetString("def", "k"), "");
    EXPECT_EQ(ini.GetRange(7, 0, 9, "k"), 0);
    EXPECT_EQ(ini.GetInt(7, "k"), 0);
    EXPECT_EQ(ini.GetBool(1, "k"), 0);
    EXPECT_EQ(ini.SetInt(3, "k"), 0);
    EXPECT_TRUE(log.Contains("group is not defined"));
    EXPECT_EQ(settings_print(ini.Ini()), "[G]\r\nk=5\r\n");
}

TEST(SettingIni, WriteDirectionStoresFieldsInTheModel) {
    CPavonSettingIni ini;
    settings_load_text(ini, "[DEVICE]\nCH0_ENABLE=0\n");
    ini.Group("DEVICE");
    // Writes store the variable raw: the flag 5 and the -7 outside 0 to 1 go in unchanged. An
    // existing key changes in place; new ones are added after it in call order.
    int flag = 5;
    ini.UpdateBool(1, flag, 0, "CH%d_ENABLE", 0);
    int value = -7;
    ini.UpdateRange(1, value, 0, 0, 1, "NEW_KEY");
    char title[64] = "Front";
    ini.UpdateString(1, title, sizeof title, "", "CH%d_TITLE", 0);
    double d = 2.5;
    ini.UpdateDouble(1, d, 0.0, "D");
    EXPECT_EQ(settings_print(ini.Ini()),
              "[DEVICE]\r\nCH0_ENABLE=5\r\nNEW_KEY=-7\r\nCH0_TITLE=Front\r\nD=2.500000\r\n");
    int back = 0;
    ini.UpdateBool(0, back, 0, "CH0_ENABLE");  // later reads see the written value
    EXPECT_EQ(back, 1);
}

TEST(SettingIni, FormedKeysStopAt127Characters) {
    CPavonSettingIni ini;
    std::string key(127, 'K');
    settings_load_text(ini, "[G]\n" + key + "=42\n");
    ini.Group("G");
    int v = 0;
    // The format yields 127 K plus EXTRA, 132 characters; cut to 127 it equals the stored key, so
    // 42 is found instead of the default 1.
    ini.UpdateInt(0, v, 1, "%sEXTRA", key.c_str());
    EXPECT_EQ(v, 42);
}
}  // namespace
