// The firmware's default settings files (sim/rootfs/opt/app/default_config, installed on the
// board as /opt/app/default_config) hold exactly the values the parsers use when a key is
// missing, so a default file and the code can never disagree; plus the network defaults that
// live only in these files (built-in passwords, keys and server addresses are not in the code).
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "settings_fixture.h"
#include "test_peers.h"

namespace {
struct DefaultFile {
    const char* name;
    int vendor;  // 0: the base file
    int model;   // the model this vendor's hardware runs as
};

const DefaultFile kFiles[] = {
    {"setting.ini", 0, MODEL_ZN3300}, {"2000.ini", 20, MODEL_ZN3300}, {"2100.ini", 21, MODEL_RZ6},
    {"2200.ini", 22, MODEL_ZN3300},   {"2300.ini", 23, MODEL_PAVON},  {"2400.ini", 24, MODEL_MW4200T},
    {"4000.ini", 40, MODEL_KL6100},   {"4100.ini", 41, MODEL_RZ5},    {"4200.ini", 42, MODEL_MW4200D},
};

// Values the network programs use and that must not be built into any program.
void add_network_defaults(CIniFile& ini, int vendor, int model) {
    ini.Set("3G/LTE", "NET_WIFI_AP", "Orva RD");
    ini.Set("3G/LTE", "NET_WIFI_AUTH", "WPA");
    ini.Set("3G/LTE", "NET_WIFI_PASSWORD", "qwpvmzrtkd");
    if (vendor == 24) {  // the insurer edition's link and service
        ini.Set("3G/LTE", "NET_3G_DIAL", "*99#");
        ini.Set("3G/LTE", "NET_3G_APN", "internet.velmor.example");
        ini.Set("3G/LTE", "NET_3G_USER", "recorder@velmor.example");
        ini.Set("3G/LTE", "NET_3G_PASS", "redwood");
        ini.Set("3G/LTE", "NET_3G_SMSC", "");
        ini.Set("3G/LTE", "NET_3G_AUTH", "1");
        ini.Set("ZLX", "NET_URL", "https://telematics.velmor.example/");
    } else if (vendor == 23) {  // the NVK edition's own server on its private network
        ini.Set("ZLX", "NET_URL", "http://10.0.0.1/t/t.php");
    } else if (model != MODEL_KL6100 && model != MODEL_RZ5 && model != MODEL_MW4200D) {
        // The maker's fleet server, for the editions whose service reads the ZLX group.
        ini.Set("ZLX", "NET_URL", "http://fleet.orva.example:1080");
    }
}

std::string expected_file(const DefaultFile& d) {
    CSettingsRun run;
    model_ctx_set_type(d.model);
    CPavonSettingIni ini;
    // Empty groups: every key a parser reads is added with its default, in reading order.
    for (const char* g : {"DEVICE", "RECORD", "EVENT", "SYSTEM", "INFO", "3G/LTE", "PELINOR", "TRAMO", "ZLX",
                          "ZLX4", "DBG_DEV"})
        ini.Ini().CreateGroup(g);
    settings_parse_all(&run.Cfg(), &ini);
    if (d.vendor) ini.Ini().Set("SYSTEM", "VENDOR_OPTION", d.vendor * 100);
    add_network_defaults(ini.Ini(), d.vendor, d.model);

    CIniFile out;  // groups the model does not read are left out
    for (int i = 0; i < ini.Ini().Count(); i++) {
        CIniGroup* g = ini.Ini().Group(i);
        for (int k = 0; k < g->Count(); k++) out.Set(g->Name(), g->Item(k)->Name(), g->Item(k)->Value());
    }
    std::string head = std::string("; Factory default settings") +
                       (d.vendor ? " of vendor " + std::to_string(d.vendor) : std::string(" (base)")) +
                       ": the recorder's defaults, and the network defaults of this edition.\r\n";
    return head + settings_print(out);
}

TEST(DefaultConfig, FilesHoldTheCodeDefaults) {
    std::string here = test_source_file(__FILE__);
    std::string dir =
        here.substr(0, here.rfind("/recorder/state/tests/")) + "/sim/rootfs/opt/app/default_config/";
    for (const DefaultFile& d : kFiles) {
        std::string expected = expected_file(d);
        if (settings_update_golden()) settings_write_file(dir + d.name, expected);
        EXPECT_EQ(settings_read_file(dir + d.name), expected) << d.name;

        // Parsing the file gives the same record as parsing nothing.
        CSettingsRun from_file, from_nothing;
        from_file.Parse(d.model, expected);
        from_nothing.Parse(d.model, "");
        from_file.Cfg().usr_cfg.vendor_code = from_nothing.Cfg().usr_cfg.vendor_code;
        EXPECT_EQ(memcmp(&from_file.Cfg(), &from_nothing.Cfg(), sizeof(System_Config)), 0) << d.name;
    }
}
}  // namespace
