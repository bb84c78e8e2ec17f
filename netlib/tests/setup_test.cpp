// The key-table reader: defaults, ranges, duplicates, malformed lines, long lines and values,
// Base64 bounds, a missing file, and the values the recorder's net_config.ini carries that the
// reader's ranges refuse.
#include "setup.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dr_log.h"
#include "temp_root.h"
#include "test_peers.h"

namespace {

struct test_rec {
    int SD_COUNT;
    int CAMERA_MASK;
    int POWERTYPE;
    int EVTREC_PRE;
    int EVTREC_POST;
    char NET_3G_APN[64];
    char NET_3G_PASS[64];
    char NET_WIFI_AUTH[64];
    char VEHICLE_ID[128];
    char NET_URL[256];
    int NET_PORT;
    int NET_RETRY_COUNT;
    int B64_INT;
    char B64_TEXT[8];
    char B64_PASS[16];
};

#define ROW_I(g, k, def, lo, hi) \
    { INI_TYPE_INT, 0, g, #k, (int)offsetof(test_rec, k), 4, def, lo, hi, nullptr, nullptr }
#define ROW_S(g, k, def) \
    { INI_TYPE_STRING, 0, g, #k, (int)offsetof(test_rec, k), (int)sizeof(test_rec::k), 0, 0, 0, def, nullptr }

// Rows as the fleet client's table has them (the reader's behaviour only depends on the rows).
const ini_define_t kRows[] = {
    ROW_I("SYSTEM_INFO", SD_COUNT, 0, 0, 2),
    ROW_I("SYSTEM_INFO", CAMERA_MASK, 1, 1, 3),
    ROW_I("DEVICE", POWERTYPE, 0, 0, 3),
    ROW_I("RECORD", EVTREC_PRE, 10, 1, 20),
    ROW_I("RECORD", EVTREC_POST, 10, 1, 20),
    ROW_S("3G/LTE", NET_3G_APN, nullptr),
    ROW_S("3G/LTE", NET_3G_PASS, nullptr),
    ROW_S("3G/LTE", NET_WIFI_AUTH, "WPA"),
    ROW_S("SYSTEM_INFO", VEHICLE_ID, nullptr),
    ROW_S("PELINOR", NET_URL, "http://fleet.invalid:1080/"),
    ROW_I("PELINOR", NET_PORT, 102456, 1, 10000),
    ROW_I("PELINOR", NET_RETRY_COUNT, 3, 0, 3),
    {INI_TYPE_BASE64_INT, 0, "X", "B64_INT", (int)offsetof(test_rec, B64_INT), 4, 7, 0, 100, nullptr,
     nullptr},
    {INI_TYPE_BASE64_STRING, 0, "X", "B64_TEXT", (int)offsetof(test_rec, B64_TEXT), 8, 0, 0, 0, "dflt",
     nullptr},
    {INI_TYPE_BASE64_STRING, 0, "X", "B64_PASS", (int)offsetof(test_rec, B64_PASS), 16, 0, 0, 0, nullptr,
     nullptr},
};
constexpr int kCount = sizeof(kRows) / sizeof(kRows[0]);

}  // namespace

// The table parse_setup_ini applies: each program links its own.
ini_define_t map_setting[kCount] = {};
int map_count = kCount;

namespace {

class SetupIni : public ::testing::Test {
protected:
    void SetUp() override {
        memcpy(map_setting, kRows, sizeof(kRows));
        memset(&rec, 0x5A, sizeof rec);  // defaults must overwrite whatever was there
    }
    int Parse(const std::string& content) {
        root.write("/tmp/net_config.ini", content);
        return parse_setup_ini(reinterpret_cast<char*>(&rec), "/tmp/net_config.ini");
    }
    TempRoot root;
    test_rec rec;
};

TEST_F(SetupIni, MissingFileLeavesEveryDefault) {
    CLogCapture log;
    EXPECT_EQ(1, parse_setup_ini(reinterpret_cast<char*>(&rec), "/tmp/net_config.ini"));
    EXPECT_TRUE(log.Contains("/tmp/net_config.ini not found"));
    EXPECT_EQ(102456, rec.NET_PORT);  // default above its own maximum: kept, only read values are checked
    EXPECT_STREQ("WPA", rec.NET_WIFI_AUTH);
    EXPECT_STREQ("", rec.NET_3G_APN);
    EXPECT_EQ(10, rec.EVTREC_PRE);
    EXPECT_EQ(7, rec.B64_INT);
    EXPECT_STREQ("dflt", rec.B64_TEXT);
}

TEST_F(SetupIni, RecorderFileFallsBackWhereTheRangesDisagree) {
    // The recorder's launch file: its writer is not built yet, so a fixture of what it writes.
    std::string here = test_source_file(__FILE__);
    std::ifstream in(here.substr(0, here.rfind('/')) + "/data/net_config.ini", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream ss;
    ss << in.rdbuf();
    CLogCapture log;
    EXPECT_EQ(0, Parse(ss.str()));
    EXPECT_EQ(10, rec.EVTREC_PRE);  // 21 (setting 20 plus 1) is over 20
    EXPECT_TRUE(log.Contains("RECORD/EVTREC_PRE range over min(1) max(20) cur(21)"));
    EXPECT_EQ(10, rec.EVTREC_POST);  // 0 is allowed by the settings, not by the reader
    EXPECT_EQ(0, rec.POWERTYPE);     // 4
    EXPECT_EQ(1, rec.CAMERA_MASK);   // 0
    EXPECT_EQ(2, rec.SD_COUNT);
    EXPECT_EQ(std::string(63, 'a'), rec.NET_3G_APN);
    EXPECT_STREQ("pass word 1", rec.NET_3G_PASS);  // whole value, blanks kept
    EXPECT_STREQ("WPA2", rec.NET_WIFI_AUTH);
    EXPECT_STREQ("Truck 12 (north)", rec.VEHICLE_ID);
    EXPECT_STREQ("https://fleet.example.test:8443/api", rec.NET_URL);
    EXPECT_EQ(2, rec.NET_RETRY_COUNT);
    EXPECT_TRUE(log.Contains("PELINOR / NET_PORT item not exist. using default"));
    EXPECT_FALSE(log.Contains("pass word 1"));
}

TEST_F(SetupIni, LinesTheReaderRefusesOrIgnores) {
    CLogCapture log;
    const std::string file =
        "EVTREC_PRE=5\n"  // before any group
        "[RECORD]\n"
        "EVTREC_POST = 5\n"  // blanks around "=": another key
        "EVTREC_PRE=3\n"
        "EVTREC_PRE=4\n"  // duplicate: logged, the second wins
        "; a comment in other readers\n"
        ";EVTREC_POST=7\n"
        "# a comment\n"
        "x\n"
        "[]xx\n"
        "[DEVICE\n"  // a group without its bracket still names it
        "POWERTYPE=2\n"
        "[3G/LTE]\n"
        "NET_3G_APN=" +
        std::string(64, 'b') +
        "\n"
        "NET_3G_PASS=" +
        std::string(64, 'S') +
        "\n"
        "[PELINOR]\n"
        "NET_URL=" +
        std::string(400, 'u') +
        "\n"  // longer than a line: cut, the rest a line of its own
        "NET_PORT=-5\n"
        "NET_RETRY_COUNT=3abc\n"
        "NET_PORT=99999999999999\n";
    EXPECT_EQ(0, Parse(file));
    EXPECT_TRUE(log.Contains("not start group"));
    EXPECT_EQ(10, rec.EVTREC_POST);
    EXPECT_EQ(4, rec.EVTREC_PRE);
    EXPECT_TRUE(log.Contains("RECORD/EVTREC_PRE duplicate"));
    EXPECT_TRUE(log.Contains("invalid value ; a comment in other readers"));
    EXPECT_TRUE(log.Contains("invalid group []xx"));
    EXPECT_EQ(2, rec.POWERTYPE);
    EXPECT_STREQ("", rec.NET_3G_APN);  // 64 characters do not fit with the NUL
    EXPECT_TRUE(
        log.Contains("3G/LTE/NET_3G_APN (" + std::string(64, 'b') + ") string length over limited 64 byte"));
    EXPECT_TRUE(log.Contains("3G/LTE/NET_3G_PASS string length over limited 64 byte"));
    EXPECT_FALSE(log.Contains(std::string(64, 'S')));
    EXPECT_STREQ("http://fleet.invalid:1080/", rec.NET_URL);
    EXPECT_TRUE(log.Contains("invalid value " + std::string(400 - 291, 'u')));
    EXPECT_EQ(102456, rec.NET_PORT);  // -5 and a huge number are both out of range
    EXPECT_EQ(3, rec.NET_RETRY_COUNT);
}

TEST_F(SetupIni, Base64ValuesAreBoundedByTheirField) {
    struct row {
        std::string line;
        int want_int;
        const char* want_text;
        const char* want_pass;
    };
    const row rows[] = {
        {"B64_INT=MTU=", 15, "dflt", ""},  // "15"
        {"B64_INT=OTk5", 7, "dflt", ""},   // "999": out of range
        {"B64_INT=" + std::string(80, 'M'), 0, "dflt",
         ""},  // junk without digits reads as 0, never past 31 bytes
        {"B64_TEXT=QUJDREVGR0hJSktM", 7, "ABCDEFG", ""},  // 12 bytes into 8: 7 and the NUL
        {"B64_TEXT=", 7, "", ""},                         // empty result: empty field
        {"B64_PASS=c2VjcmV0IHBhc3M=", 7, "dflt", "secret pass"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        memcpy(map_setting, kRows, sizeof(kRows));
        memset(&rec, 0x5A, sizeof rec);
        EXPECT_EQ(0, Parse("[X]\n" + r.line + "\n"));
        EXPECT_EQ(r.want_int, rec.B64_INT);
        EXPECT_STREQ(r.want_text, rec.B64_TEXT);
        EXPECT_STREQ(r.want_pass, rec.B64_PASS);
    }
}

TEST_F(SetupIni, UnknownRowTypeIsLoggedAndSkipped) {
    ini_define_t rows[1] = {{9, 0, "G", "K", 0, 4, 0, 0, 0, nullptr, nullptr}};
    int v = 42;
    CLogCapture log;
    EXPECT_EQ(1, parse_ini(rows, 1, &v, "/tmp/none.ini"));
    EXPECT_EQ(42, v);
    EXPECT_TRUE(log.Contains(" G/K unknown type 9"));
}

TEST(ReadTextLine, PlainAndUtf16) {
    TempRoot root;
    char text[200];
    root.write("/tmp/a.txt", "first line\r\nsecond\n");
    EXPECT_STREQ("first line", read_text_line("/tmp/a.txt", text));
    // UTF-16LE with its byte-order mark: "Zé" then CR LF.
    root.write("/tmp/w.txt", std::string("\xFF\xFE"
                                         "Z\0\xE9\0\r\0\n\0x\0",
                                         12));
    EXPECT_STREQ("Z\xC3\xA9", read_text_line("/tmp/w.txt", text));
    EXPECT_STREQ("", read_text_line("/tmp/missing.txt", text));
}

}  // namespace
