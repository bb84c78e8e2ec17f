// The choice of the network service: model support, the requests, the master switch, and the
// log line that names the choice.
#include "net_service.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "dr_log.h"
#include "global_data.h"
#include "model.h"
#include "setup.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

// Runs update_vendor_info once for each row, with the model and switches set directly in SYS, then
// checks the stored service type, the three Check functions and the log. It has no fixture, so it
// sets gbl itself and puts the shared settings back at the end.
TEST(NetService, ChoiceFollowsModelRequestsAndMasterSwitch) {
    GlobalData global;
    gbl = &global;
    struct Case {
        const char* what;
        int model;
        int master, zlx, zlx4, tramo, vosk;  // the switches as the settings record holds them
        // The expected net_service_type, where 0 means that no service runs.
        int type;
        const char* log;
    };
    // The same fleet request gives type 1 on an RZ6 and type 5 on an MW4200T. Two requests at once
    // choose neither and give 0. The row with master at 2 shows that the switch is compared with 1
    // and not just tested for nonzero.
    const Case cases[] = {
        {"fleet server on an RZ6", MODEL_RZ6, 1, 1, 0, 0, 0, 1, "NET_SERVICE_ZLX enabled"},
        {"fleet request on an MW4200T is the insurer edition", MODEL_MW4200T, 1, 1, 0, 0, 0, 5,
         "NET_SERVICE_VELMOR enabled"},
        {"protocol 4 on a KL6100", MODEL_KL6100, 1, 0, 1, 0, 0, 4, "NET_SERVICE_ZLX4 enabled"},
        {"notification on an RZ6", MODEL_RZ6, 1, 0, 0, 1, 0, 2, "NET_SERVICE_TRAMO enabled"},
        {"Pelinor on a ZN3300", MODEL_ZN3300, 1, 0, 0, 0, 1, 3, "NET_SERVICE_VOSK enabled"},
        {"two requests on an RZ6", MODEL_RZ6, 1, 1, 0, 1, 0, 0,
         "Network Service Request is not Unique. Network service [off]"},
        {"master switch off", MODEL_RZ6, 0, 1, 0, 0, 0, 0, "Net Service disable!!!"},
        {"request the model does not offer", MODEL_KL6100, 1, 0, 0, 1, 0, 0, "Net Service disable!!!"},
        {"a switch is on only at 1", MODEL_RZ6, 2, 1, 0, 0, 0, 0, "Net Service disable!!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The model must be in place before update_vendor_info, since the same switches lead to
        // different services on different models.
        model_ctx_set_type(c.model);
        User_Config& u = SYS.usr_cfg;
        u.vendor_code = 21;
        u.vendor_option = 3;
        u.net_3g_enable = c.master;
        u.net_zlx_enable = c.zlx;
        u.net_zlx4_enable = c.zlx4;
        u.net_tramo_enable = c.tramo;
        u.net_vosk_enable = c.vosk;
        // No row expects 9, so a run that leaves the type untouched fails, including the rows that
        // expect 0.
        global.m_register.net_service_type = 9;  // stale value from before
        // A new capture for each row, so that a line logged for an earlier row cannot satisfy this
        // one.
        CLogCapture log;
        update_vendor_info();
        EXPECT_EQ(c.type, global.m_register.net_service_type.load());
        // Type 5 starts from the fleet switch too, yet Check_NetZLX_enable must answer 0 for it;
        // the checks follow the chosen type and not the switch.
        EXPECT_EQ(c.type == 1 ? 1 : 0, Check_NetZLX_enable());
        EXPECT_EQ(c.type == 5 ? 1 : 0, Check_NetVelmor_enable());
        EXPECT_EQ(c.type == 4 ? 1 : 0, Check_NetZLX4_enable());
        EXPECT_TRUE(log.Contains("Vendor ID[21], Option[3]")) << log.Text();
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    // The model and SYS are shared by the whole process, so the switches go back to 0 for the
    // tests that follow.
    model_init();
    User_Config& u = SYS.usr_cfg;
    u.vendor_code = u.vendor_option = 0;
    u.net_3g_enable = u.net_zlx_enable = u.net_zlx4_enable = u.net_tramo_enable = u.net_vosk_enable = 0;
    gbl = nullptr;
}


// A recorder with known facts and a loaded settings file, for the file handed to the network
// program.
class NetConfig : public ::testing::Test {
protected:
    void SetUp() override {
        gbl = &m_global;
        model_ctx_set_type(MODEL_RZ6);
        // Starts from zeros, so that the switches not set below come out as 0 in the file, such as
        // ALARMIN0_ENABLE and SIGNAL3_ENABLE.
        memset(&SYS, 0, sizeof SYS);
        User_Config& u = SYS.usr_cfg;
        u.vendor_code = 21;
        u.vendor_option = 2100;
        u.present_speed_unit = 1;
        u.powertype = 2;
        u.carpulsetype = 5;
        u.evtrec_pre = 9;  // EVTREC_PRE=10 as the settings loader keeps it
        u.evtrec_post = 15;
        // Alarm inputs 1 and 3 and signal 0 are on and their neighbours off, so an index shifted
        // by one shows in the golden file.
        u.alarm_in[1].enable = 1;
        u.alarm_in[3].enable = 1;
        u.signal[0].enable = 1;
        strcpy(u.setting_ini_version, "2.1 beta");
        CGlobalSystem* sys = GetGlobalSystem();
        sys->SetSD_count(2);
        sys->SetSD_P1_idx(1);
        // "Bus 7 é" and 30 Hangul syllables (three UTF-8 bytes each).
        unsigned char vehicle[60] = {'B', 0, 'u', 0, 's', 0, ' ', 0, '7', 0, ' ', 0, 0xE9, 0};
        // The IDs are held as UTF-16 with the low byte first. The pair E9 00 is U+00E9 and must
        // come out as the UTF-8 bytes C3 A9. The zeros after it end the text early, at 7 of 30
        // units.
        sys->SetVehicleID(vehicle);
        unsigned char driver[60];
        // The bytes 00 AC are the unit U+AC00. Thirty of them fill all 60 bytes and leave no zero
        // at the end, so the conversion must stop at the length of the field; the text grows to 90
        // bytes of UTF-8.
        for (int i = 0; i < 30; i++) driver[2 * i] = 0x00, driver[2 * i + 1] = 0xAC;
        sys->SetDriverID(driver);
        sys->SetDRID(reinterpret_cast<const unsigned char*>("DR0042"));
        sys->SetVersion(reinterpret_cast<const unsigned char*>("RZ6_V1.02.03"));
        GlobalRegister* reg = GetGlobalRegister();
        reg->camera_mask = 3;
        reg->record_type = 1;
        // As a signed 32-bit value this is -294967296; the golden file expects 4000000000.
        reg->last_drv_time = (int32_t)4000000000u;  // past 2038: an unsigned value
        m_root.mkdirs("/tmp/system/loading_info");
    }
    // Clears SYS and the model, which outlive the fixture, and lets go of m_global before it is
    // destroyed.
    void TearDown() override {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        gbl = nullptr;
    }
    // Sets the service type directly, without update_vendor_info, so a test can ask for types that
    // the switches would not give, such as 7. It returns the whole file as the network program
    // would find it.
    std::string Make(int type) {
        GetGlobalRegister()->net_service_type = type;
        make_net_config();
        return m_root.read("/tmp/net_config.ini");
    }
    // The copied groups: what follows the recorder's own facts.
    std::string Copied(int type) {
        std::string all = Make(type);
        // SIGNAL3_ENABLE is the last of the recorder's own facts, and its line is 18 bytes long
        // with the CRLF. The search needs signal 3 to be off, as SetUp leaves it.
        size_t at = all.find("SIGNAL3_ENABLE=0\r\n");
        // Without the marker the whole file is returned, so the comparison fails with the full
        // text on show instead of an empty string that could pass.
        return at == std::string::npos ? all : all.substr(at + 18);
    }

    GlobalData m_global;
    TempRoot m_root;
};

// Lines of a settings file as the recorder loaded it, with the cases of the copy rules.
const char* const kSettings =
    "[DEVICE]\r\n"
    "POWERTYPE=2\r\n"
    "[3G/LTE]\r\n"
    "NET_3G_ENABLE=1\r\n"
    ";NET_3G_DIAL=*99#\r\n"                 // a comment is not copied
    "NET_3G_APN=internet.example  \r\n"     // trailing blanks go
    "NET_3G_PASS=se cret [x]\r\n"           // blanks and brackets stay: the value is whole
    "NET_WIFI_AP=Orva RD\r\n"
    "no value on this line\r\n"
    "  [INDENTED]\r\n"                      // an indented header still ends the group
    "NET_AFTER_INDENT=1\r\n"
    "[ZLX]\r\n"
    "NET_ENABLE=1\r\n"
    "NET_URL=http://fleet.example:1080\r\n"
    "[TRAMO]\r\n"
    "NET_TRAMO_ENABLE=0\r\n"
    "NET_TRAMO_USER_PASS=mailpw\r\n"
    "[PELINOR]\r\n"
    "NET_VOSK_ENABLE=1\r\n"
    "NET_VOSK_URL=https://pelinor.example/api\r\n"
    "OTHER=2\r\n"
    "[ZLX4]\r\n"
    "NET_ENABLE=1\r\n"
    "NET_PORT=8080\r\n";

TEST_F(NetConfig, GoldenFileForTheFleetServer) {
    m_root.write("/tmp/system/loading_info/setting.ini", kSettings);
    CLogCapture log;
    // The exact file for type 1: first the facts from memory, then the copied groups [3G/LTE] and
    // [ZLX]. [DEVICE] comes from the fields in SYS and not from the settings text, which is why it
    // has a CARPULSETYPE that kSettings lacks. [TRAMO], [PELINOR] and [ZLX4] belong to other
    // services and stay out.
    const std::string golden =
        "[SYSTEM_INFO]\r\n"
        "VENDOR_ID=21\r\n"
        "VENDOR_OPTION=2100\r\n"
        "SERVICE_TYPE=1\r\n"
        "SD_COUNT=2\r\n"
        "SD_P1_INDEX=1\r\n"
        "VEHICLE_ID=Bus 7 \xC3\xA9\r\n"
        "DRIVER_ID=" + [] {
            std::string s;
            // U+AC00 in UTF-8, once for each of the 30 units that SetUp put into the driver ID.
            for (int i = 0; i < 30; i++) s += "\xEA\xB0\x80";
            return s;
        }() + "\r\n"
        "DR_ID=DR0042\r\n"
        "VERSION=RZ6_V1.02.03\r\n"
        "PRESENT_SPEED_UNIT=1\r\n"
        "CAMERA_MASK=3\r\n"
        "SETTING_INI_VERSION=2.1 beta\r\n"
        "LAST_DRV_TIME=4000000000\r\n"
        "[DEVICE]\r\n"
        "POWERTYPE=2\r\n"
        "CARPULSETYPE=5\r\n"
        "[RECORD]\r\n"
        "RECORDTYPE=1\r\n"
        "EVTREC_PRE=10\r\n"
        "EVTREC_POST=15\r\n"
        "[EVENT]\r\n"
        "ALARMIN0_ENABLE=0\r\n"
        "ALARMIN1_ENABLE=1\r\n"
        "ALARMIN2_ENABLE=0\r\n"
        "ALARMIN3_ENABLE=1\r\n"
        "SIGNAL0_ENABLE=1\r\n"
        "SIGNAL1_ENABLE=0\r\n"
        "SIGNAL2_ENABLE=0\r\n"
        "SIGNAL3_ENABLE=0\r\n"
        "[3G/LTE]\r\n"
        "NET_3G_ENABLE=1\r\n"
        "NET_3G_APN=internet.example\r\n"
        "NET_3G_PASS=se cret [x]\r\n"
        "NET_WIFI_AP=Orva RD\r\n"
        "[ZLX]\r\n"
        "NET_ENABLE=1\r\n"
        "NET_URL=http://fleet.example:1080\r\n";
    EXPECT_EQ(Make(1), golden);
    struct stat st;
    ASSERT_EQ(::stat(m_root.host("/tmp/net_config.ini").c_str(), &st), 0);
    // The mode is compared exactly, so neither the group nor others may have any access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the link's password
    // The temporary name must be gone once the file is in place, or a second copy of the password
    // would be left behind.
    EXPECT_FALSE(m_root.exists("/tmp/net_config.ini.tmp"));
    EXPECT_TRUE(log.Contains("Loaded CONFIG PATH : /tmp/system/loading_info/setting.ini")) << log.Text();
    // Copied values are logged in the clear, except that a password's value is shown as four
    // stars. The search for "se cret" then covers the whole captured log and not just that line.
    EXPECT_TRUE(log.Contains("group(3G/LTE), name(NET_WIFI_AP), value(Orva RD)")) << log.Text();
    EXPECT_TRUE(log.Contains("group(3G/LTE), name(NET_3G_PASS), value(****)")) << log.Text();
    EXPECT_EQ(log.Text().find("se cret"), std::string::npos) << "a password reached the log";
}

TEST_F(NetConfig, EachServiceGetsItsOwnGroups) {
    m_root.write("/tmp/system/loading_info/setting.ini", kSettings);
    // The part that all the types below share. It ends at NET_WIFI_AP, because the indented header
    // closes the group and keeps NET_AFTER_INDENT out.
    const std::string lte =
        "[3G/LTE]\r\nNET_3G_ENABLE=1\r\nNET_3G_APN=internet.example\r\nNET_3G_PASS=se cret [x]\r\n"
        "NET_WIFI_AP=Orva RD\r\n";
    struct Case {
        int type;
        std::string copied;
    };
    // Types 0 and 7 get the link settings alone. [TRAMO] is copied for type 2 although its own
    // switch is 0, so the type decides and not the switch in the group. For type 3, NET_VOSK_URL
    // becomes NET_URL, while OTHER, which lacks the prefix, keeps its name.
    const Case cases[] = {
        {0, lte},
        {2, lte + "[TRAMO]\r\nNET_TRAMO_ENABLE=0\r\nNET_TRAMO_USER_PASS=mailpw\r\n"},
        // Pelinor: its group under [ZLX] with the NET_VOSK_ prefix cut; the file's [ZLX] stays out.
        {3, lte + "[ZLX]\r\nNET_ENABLE=1\r\nNET_URL=https://pelinor.example/api\r\nOTHER=2\r\n"},
        {4, lte + "[ZLX4]\r\nNET_ENABLE=1\r\nNET_PORT=8080\r\n"},
        {7, lte},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The rows make the file again and again under the same name, so this also shows that a
        // new file replaces the old one and is not added to it.
        EXPECT_EQ(Copied(c.type), c.copied);
    }
}

TEST_F(NetConfig, InsurerDefaultsComeFromTheEditionAndTheSettingsWin) {
    // The edition's defaults, used here for type 5. They hold keys that the settings below leave
    // out, and one with an empty value, NET_3G_SMSC, which must still be written.
    m_root.write("/tmp/system/default/setting.ini",
                 "[3G/LTE]\r\nNET_3G_ENABLE=1\r\nNET_3G_DIAL=*99#\r\nNET_3G_APN=internet.velmor.example\r\n"
                 "NET_3G_USER=recorder@velmor.example\r\nNET_3G_PASS=redwood\r\nNET_3G_SMSC=\r\nNET_3G_AUTH=1\r\n"
                 "[ZLX]\r\nNET_ENABLE=1\r\nNET_URL=https://telematics.velmor.example/\r\n");
    // These lines end in a bare LF, but the result has CRLF throughout. The file sets one key that
    // the defaults also have with another value, NET_3G_APN, and one that they lack, NET_WIFI_AP.
    m_root.write("/tmp/system/loading_info/setting.ini",
                 "[3G/LTE]\nNET_3G_APN=apn.fleet.example\nNET_WIFI_AP=car\n[ZLX]\nNET_ENABLE=1\n");
    CLogCapture log;
    // The merge keeps the order of the defaults: the APN is replaced in its place, NET_WIFI_AP is
    // added at the end of its group, and NET_URL survives because the settings do not name it.
    EXPECT_EQ(Copied(5),
              "[3G/LTE]\r\nNET_3G_ENABLE=1\r\nNET_3G_DIAL=*99#\r\nNET_3G_APN=apn.fleet.example\r\n"
              "NET_3G_USER=recorder@velmor.example\r\nNET_3G_PASS=redwood\r\nNET_3G_SMSC=\r\nNET_3G_AUTH=1\r\n"
              "NET_WIFI_AP=car\r\n"
              "[ZLX]\r\nNET_ENABLE=1\r\nNET_URL=https://telematics.velmor.example/\r\n");
    // The password from the defaults must stay out of the log, just like one from the settings.
    EXPECT_EQ(log.Text().find("redwood"), std::string::npos) << log.Text();
}

TEST_F(NetConfig, WithoutSettingsFileOnlyTheFactsAndOverlongValuesStayOut) {
    // No setting.ini has been written yet, so no group is copied, not even an empty [3G/LTE]
    // header; the file with the facts is made all the same.
    EXPECT_EQ(Copied(1), "");  // the facts alone
    EXPECT_NE(m_root.read("/tmp/net_config.ini").find("[SYSTEM_INFO]\r\nVENDOR_ID=21\r\n"), std::string::npos);

    // A value the network program could not take whole is left to its default, never cut.
    m_root.write("/tmp/system/loading_info/setting.ini",
                 "[3G/LTE]\nNET_3G_APN=" + std::string(128, 'a') + "\nNET_3G_USER=" + std::string(127, 'u') +
                     "\n" + std::string(3000, 'x') + "=1\n");
    // The limit lies between the two values: 127 characters are copied whole and 128 leave the key
    // out. The line with a name of 3000 characters is dropped too, without harm to the line before
    // it.
    EXPECT_EQ(Copied(1), "[3G/LTE]\r\nNET_3G_USER=" + std::string(127, 'u') + "\r\n");

    // EVTREC_PRE: the setting's own value again (0 and 1 both load as 0 and are written as 1).
    SYS.usr_cfg.evtrec_pre = 0;
    // The stored value is written plus one, so 0 gives 1. SetUp's 9 gives the 10 of the golden
    // file in the same way.
    EXPECT_NE(Make(1).find("EVTREC_PRE=1\r\n"), std::string::npos);
    SYS.usr_cfg.evtrec_pre = 19;
    // The upper end, 19 stored and 20 written, is still within the range of 1 to 20 that the
    // reader's table below gives for this key.
    EXPECT_NE(Make(1).find("EVTREC_PRE=20\r\n"), std::string::npos);
}


// What the network program reads back with its key-table reader.
TEST_F(NetConfig, NetworkProgramReadsTheFileBack) {
    m_root.write("/tmp/system/loading_info/setting.ini", kSettings);
    Make(1);
    // The target of the reader: the table rows address its fields by offset and size, so a field
    // that changes its type or length needs its row changed too.
    struct Record {
        int32_t service_type, evtrec_pre, net_enable;
        char vehicle[128], pass[64], url[256], apn[64];
    } rec;
    // Fills the record with a pattern that is neither zero nor a terminator, so a field that the
    // reader leaves alone cannot pass for an expected value.
    memset(&rec, 0x55, sizeof rec);
    ini_define_t table[] = {
        {INI_TYPE_INT, 0, "SYSTEM_INFO", "SERVICE_TYPE", offsetof(Record, service_type), 4, 0, 0, 5, nullptr, nullptr},
        {INI_TYPE_INT, 0, "RECORD", "EVTREC_PRE", offsetof(Record, evtrec_pre), 4, 10, 1, 20, nullptr, nullptr},
        {INI_TYPE_INT, 0, "ZLX", "NET_ENABLE", offsetof(Record, net_enable), 4, 0, 0, 1, nullptr, nullptr},
        {INI_TYPE_STRING, 0, "SYSTEM_INFO", "VEHICLE_ID", offsetof(Record, vehicle), 128, 0, 0, 0, "", nullptr},
        {INI_TYPE_STRING, 0, "3G/LTE", "NET_3G_PASS", offsetof(Record, pass), 64, 0, 0, 0, "", nullptr},
        {INI_TYPE_STRING, 0, "ZLX", "NET_URL", offsetof(Record, url), 256, 0, 0, 0, "", nullptr},
        {INI_TYPE_STRING, 0, "3G/LTE", "NET_3G_APN", offsetof(Record, apn), 64, 0, 0, 0, "", nullptr},
    };
    ASSERT_EQ(parse_ini(table, sizeof table / sizeof table[0], &rec, "/tmp/net_config.ini"), 0);
    // The values alone would not prove that the file was read: the EVTREC_PRE row itself carries a
    // 10, the same number as expected from the file. `found` tells the two apart.
    for (const ini_define_t& row : table) EXPECT_EQ(row.found, 1) << row.key;
    EXPECT_EQ(rec.service_type, 1);
    EXPECT_EQ(rec.evtrec_pre, 10);
    EXPECT_EQ(rec.net_enable, 1);
    EXPECT_STREQ(rec.vehicle, "Bus 7 \xC3\xA9");
    // Inner blanks and brackets must survive the reader as well as the writer; a reader that took
    // the bracket for a group header would lose part of the password.
    EXPECT_STREQ(rec.pass, "se cret [x]");
    EXPECT_STREQ(rec.url, "http://fleet.example:1080");
    EXPECT_STREQ(rec.apn, "internet.example");
}

}  // namespace
