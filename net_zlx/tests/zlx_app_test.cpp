// The application: its settings read from the recorder's hand-over file, the flavour chosen by
// the service type, the uploader configured in order, the work folder's start-up and pruning.
#include "zlx_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "event_chunk.h"
#include "fake_uploader.h"
#include "sim_fault.h"
#include "stop_bound.h"
#include "temp_root.h"
#include "thread.h"

namespace {

// /tmp/net_config.ini as the recorder writes it: CRLF lines, groups in its order, the fleet
// group copied for the fleet services. EVTREC_PRE is the setting plus one (here 21, outside the
// reader's range), POWERTYPE 4 and CAMERA_MASK 0 are outside theirs, NET_PORT is absent.
std::string config_ini(int service, int vendor, const std::string& url_line) {
    std::string s;
    auto line = [&](const std::string& l) { s += l + "\r\n"; };
    line("[SYSTEM_INFO]");
    line("VENDOR_ID=" + std::to_string(vendor));
    line("VENDOR_OPTION=0");
    line("SERVICE_TYPE=" + std::to_string(service));
    line("SD_COUNT=2");
    line("SD_P1_INDEX=1");
    line("VEHICLE_ID=BUS 7");
    line("DRIVER_ID=Kim");
    line("DR_ID=DR-0001");
    line("VERSION=2.1.0");
    line("PRESENT_SPEED_UNIT=1");
    line("CAMERA_MASK=0");
    line("SETTING_INI_VERSION=17");
    line("LAST_DRV_TIME=1700000000");
    line("[DEVICE]");
    line("POWERTYPE=4");
    line("CARPULSETYPE=12");
    line("[RECORD]");
    line("RECORDTYPE=1");
    line("EVTREC_PRE=21");
    line("EVTREC_POST=5");
    line("[EVENT]");
    line("ALARMIN0_ENABLE=1");
    line("SIGNAL3_ENABLE=1");
    line("[3G/LTE]");
    line("NET_3G_ENABLE=1");
    line("NET_3G_APN=internet.example");
    line("NET_3G_PASS=se cret");
    line("[ZLX]");
    if (!url_line.empty()) line(url_line);
    line("NET_NOTICE_INTERVAL=1");
    line("NET_RETRY_COUNT=9");
    return s;
}

struct AppTest : ::testing::Test {
    TempRoot root;
    void SetUp() override {
        root.write("/opt/app/default_config/setting.ini",
                   "[3G/LTE]\r\nNET_WIFI_AP=Orva RD\r\nNET_WIFI_AUTH=WPA\r\nNET_WIFI_PASSWORD=qwpvmzrtkd\r\n"
                   "[ZLX]\r\nNET_URL=http://fleet.orva.example:1080\r\n");
        root.write("/opt/app/default_config/2300.ini", "[ZLX]\r\nNET_URL=http://10.0.0.1/t/t.php\r\n");
    }
};

// Every value the recorder writes arrives; values outside a row's range and keys the file lacks
// take the row's default; the built-in texts come from the vendor default settings.
TEST_F(AppTest, SettingsFromTheHandOverFile) {
    root.write("/tmp/net_config.ini", config_ini(3, 21, "NET_URL=https://fleet.example/api"), 0600);
    net_setting_t s;
    ASSERT_EQ(0, zlx_read_settings(&s));
    EXPECT_EQ(21, s.VENDOR_ID);
    EXPECT_EQ(3, s.SERVICE_TYPE);
    EXPECT_EQ(2, s.SD_COUNT);
    EXPECT_EQ(1, s.SD_P1_INDEX);
    EXPECT_STREQ("BUS 7", s.VEHICLE_ID);
    EXPECT_STREQ("Kim", s.DRIVER_ID);
    EXPECT_STREQ("DR-0001", s.DR_ID);
    EXPECT_STREQ("2.1.0", s.VERSION);
    EXPECT_STREQ("17", s.SETTING_INI_VERSION);
    EXPECT_STREQ("1700000000", s.LAST_DRV_TIME);
    EXPECT_EQ(12, s.CARPULSETYPE);
    EXPECT_EQ(5, s.EVTREC_POST);
    EXPECT_EQ(1, s.ALARMIN0_ENABLE);
    EXPECT_EQ(1, s.SIGNAL3_ENABLE);
    EXPECT_EQ(1, s.NET_3G_ENABLE);
    EXPECT_STREQ("internet.example", s.NET_3G_APN);
    EXPECT_STREQ("se cret", s.NET_3G_PASS);
    EXPECT_STREQ("https://fleet.example/api", s.NET_URL);
    EXPECT_EQ(1, s.NET_NOTICE_INTERVAL);
    // Fallbacks where writer and reader disagree.
    EXPECT_EQ(10, s.EVTREC_PRE);     // 21 is above 20
    EXPECT_EQ(0, s.POWERTYPE);       // 4 is above 3
    EXPECT_EQ(1, s.CAMERA_MASK);     // 0 is below 1
    EXPECT_EQ(3, s.NET_RETRY_COUNT); // 9 is above 3
    EXPECT_EQ(102456, s.NET_PORT);   // absent: the row's default as it stands
    // Absent keys: table defaults, the texts among them from the vendor defaults.
    EXPECT_EQ(1, s.NET_NOTICE_EVENT);
    EXPECT_EQ(180, s.NET_NETWORK_TIMEOUT);
    EXPECT_EQ(600, s.NET_HEALTH_RETRY_INTERVAL);
    EXPECT_STREQ("Orva RD", s.NET_WIFI_AP);
    EXPECT_STREQ("qwpvmzrtkd", s.NET_WIFI_PASSWORD);

    // Without the file every field keeps its default, the maker's server among them.
    root.write("/tmp/net_config.ini", "");
    ::unlink(root.host("/tmp/net_config.ini").c_str());
    ASSERT_EQ(1, zlx_read_settings(&s));
    EXPECT_STREQ("http://fleet.orva.example:1080", s.NET_URL);
    EXPECT_EQ(10, s.EVTREC_PRE);
}

// The service type picks the flavour; the environment is exported and the uploader configured
// in the order of the start-up; vendor 23 with an empty URL gets its edition's built-in URL.
TEST_F(AppTest, FlavourEnvironmentAndUploaderSetUp) {
    struct Case {
        int service, vendor;
        const char* url_line;
        bool zlx, velmor;
        const char* content_type;
        const char* vendor_env;
        const char* url;
    } cases[] = {
        {1, 23, "NET_URL=", true, false, "application/zlx", "2300", "http://10.0.0.1/t/t.php"},
        {3, 23, "NET_URL=https://own.example", false, false, "application/pelinor", "2300", "https://own.example"},
        {5, 0, "NET_URL=", false, true, "application/zlx", "0", ""},
        {2, 21, "NET_URL=", false, false, "application/pelinor", "2100", ""},
        {4, 21, "", false, false, "application/pelinor", "2100", "http://fleet.orva.example:1080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        root.write("/tmp/net_config.ini", config_ini(c.service, c.vendor, c.url_line), 0600);
        RecordingUploader up;
        {
            CPelinorApp app;
            app.UseUploader(&up);
            EXPECT_EQ(0, app.InitInstance());
            EXPECT_EQ(c.zlx, app.IsZlx() != 0);
            EXPECT_EQ(c.velmor, app.IsVelmor() != 0);
            EXPECT_STREQ(c.content_type, getenv("PROT_CONTENT_TYPE"));
            EXPECT_STREQ(c.vendor_env, getenv("VENDOR"));
            EXPECT_STREQ("Kim", getenv("DRIVER_ID"));
            EXPECT_STREQ("BUS 7", getenv("VEHICLE_ID"));
            EXPECT_STREQ("DR-0001", getenv("DR_ID"));
            EXPECT_STREQ("2.1.0", getenv("FW_VERSION"));
            EXPECT_EQ(c.url, up.url);
            EXPECT_EQ("Kim", up.driver);
            EXPECT_EQ("DR-0001", up.recorder);
            EXPECT_EQ(1, up.timing[0]);
            EXPECT_EQ(1, up.timing[1]);
            EXPECT_EQ(0, app.ExitInstance());
        }
        EXPECT_EQ((std::vector<std::string>{"SetPelinorUrl", "SetConfigId", "Set3gConfig", "SetWifiConfig",
                                            "Set3gAccount", "SetDefaultTiming", "SetSystemInfo",
                                            "SetEcallConfig", "Execute", "NetworkAbort", "QuickTerminate",
                                            "Free"}),
                  up.calls);
    }
}

// The card the program was started on (P1, slot 1 here) is the one whose faults park the uploads:
// slot 0's file-system fault is only reported, slot 1's parks.
TEST_F(AppTest, CardFaultsParkOnlyForTheCardOfTheWork) {
    root.write("/tmp/net_config.ini", config_ini(1, 21, "NET_URL="), 0600);
    RecordingUploader up;
    CPelinorApp app;
    app.UseUploader(&up);
    ASSERT_EQ(0, app.InitInstance());
    const long long base = (long long)(EVW_BOOTON_1MIN | EVW_ACC_ON);
    app.OnNewEvent(1699956000, base | 0x02000000);
    app.OnNewEvent(1699956001, base | 0x02000000);
    app.OnNewEvent(1699956002, base | 0x02000000 | 0x04000000);
    app.OnNewEvent(1699956003, base | 0x02000000 | 0x04000000);
    std::vector<std::string> reports;
    for (const std::string& c : up.calls)
        if (c.rfind("CallErrorReport", 0) == 0) reports.push_back(c);
    EXPECT_EQ((std::vector<std::string>{"CallErrorReport report only", "CallErrorReport"}), reports);
    EXPECT_TRUE(app.Chunk()->IsCardNotAvailable());
    app.ExitInstance();
}

// The start-up work on the P1 card: its tmp folder becomes /tmp/network, the logs are linked,
// leftovers of the previous run go; a link in the way is replaced, never followed.
// The ids of the server's commands 4 and 9 arrive on the uploader thread; the environment (read
// by the main thread's getenv and localtime) changes only on the main loop.
TEST_F(AppTest, ServerIdsReachTheEnvironmentOnTheMainLoopOnly) {
    setenv("DRIVER_ID", "OLD-D", 1);
    setenv("VEHICLE_ID", "OLD-V", 1);
    CPelinorApp app;
    std::thread uploader([&] { app.OnUpdateConfig("NEW-V", "NEW-D", nullptr, 0); });
    uploader.join();
    EXPECT_STREQ("OLD-D", getenv("DRIVER_ID"));
    EXPECT_STREQ("OLD-V", getenv("VEHICLE_ID"));
    app.OnLoop();
    EXPECT_STREQ("NEW-D", getenv("DRIVER_ID"));
    EXPECT_STREQ("NEW-V", getenv("VEHICLE_ID"));
    std::thread driver_only([&] { app.OnUpdateConfig(nullptr, "D3", nullptr, 0); });
    driver_only.join();
    app.OnLoop();
    EXPECT_STREQ("D3", getenv("DRIVER_ID"));
    EXPECT_STREQ("NEW-V", getenv("VEHICLE_ID"));
}

TEST_F(AppTest, BootOnScriptLinksTheCardsWorkFolder) {
    root.write("/tmp/net_config.ini", config_ini(3, 21, ""), 0600);
    root.write("/mnt/mmc1/tmp", "a plain file in the way");
    root.write("/mnt/mmc1/log/system.log", "S");
    // The old /tmp/network is a link to a folder that must survive.
    root.write("/keep/precious.event", "P");
    ASSERT_EQ(0, ::symlink(root.host("/keep").c_str(), root.host("/tmp/network").c_str()));
    root.write("/tmp/system.log", "old");

    RecordingUploader up;
    CPelinorApp app;
    app.UseUploader(&up);
    app.InitInstance();
    ASSERT_EQ(0, app.BootOnScript());
    EXPECT_TRUE(root.exists("/keep/precious.event"));
    struct stat st;
    ASSERT_EQ(0, ::lstat(root.host("/tmp/network").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, ::stat(root.host("/tmp/network/work").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(root.exists("/mnt/mmc1/tmp/work"));
    EXPECT_EQ("S", root.read("/tmp/system.log"));

    root.write("/tmp/network/work/20231114_220000.drv", "D");
    root.write("/tmp/network/work/20231114_220000.tevent", "T");
    root.write("/tmp/network/work/20231114_220100.drv.part", "P");
    root.write("/tmp/network/work/20231114_220000.event", "E");
    root.write("/tmp/network/fw.bin", "F");
    root.write("/tmp/network/fw.bin.id", "I");
    ASSERT_EQ(0, app.BootOnScript());
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/work/20231114_220000.drv"));
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/work/20231114_220000.tevent"));
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/work/20231114_220100.drv.part"));
    EXPECT_TRUE(root.exists("/mnt/mmc1/tmp/work/20231114_220000.event"));
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/fw.bin"));
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/fw.bin.id"));
    app.ExitInstance();
}

// The stop on a card whose every write and sync takes 2 s: the open event file is closed by a
// writer the stop leaves once its bound is over, so the stop ends in time with nothing under a
// final name; the writer gives the file its final name, whole, once the card answers.
TEST_F(AppTest, TheStopEndsWithinItsBoundOnASlowCard) {
    setenv("TZ", "UTC0", 1);
    tzset();
    root.mkdirs("/tmp/network/work");
    RecordingUploader up;
    CPelinorApp app;
    app.UseUploader(&up);
    app.Setting().SERVICE_TYPE = 3;
    app.Init(10, 10);
    app.Chunk()->SetBooted(true);
    ASSERT_EQ(0, app.Chunk()->OnEvent(1699956030, 0, (long long)EVW_PANIC_BTN));
    ASSERT_TRUE(app.Chunk()->IsFileOpen());
    sim_fault_reset();
    sim_fault_stall_writes("/tmp/network/work/", 2000);
    const long long begun = thread_monotonic_ms();
    EXPECT_EQ(0, app.ExitInstance());
    EXPECT_LT(thread_monotonic_ms() - begun, NET_STOP_BOUND_MS + 500);
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_100030_P_.event"));
    EXPECT_EQ(1, net_bounded_reclaim());
    sim_fault_clear_path_faults();
    for (int i = 0; i < 1000 && net_bounded_reclaim() > 0; ++i) usleep(10000);
    ASSERT_EQ(0, net_bounded_reclaim());
    sim_fault_disable();
    const std::string file = root.read("/tmp/network/work/20231114_100030_P_.event");
    ASSERT_GE(file.size(), 8u + 148u);
    EXPECT_EQ("EVN2", file.substr(0, 4));
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_100030.tevent"));
}

void allocate(const std::string& host_path, off_t bytes) {
    int fd = ::open(host_path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::posix_fallocate(fd, 0, bytes));
    ::close(fd);
}

// The work folder keeps at most 250 files and less than 100 MiB; the oldest go first.
TEST_F(AppTest, CheckOverwritePrunesOldestFirst) {
    CPelinorApp app;
    char name[64];
    for (int i = 0; i < 251; ++i) {
        snprintf(name, sizeof name, "/tmp/network/work/20231114_%06d.%s", i, i % 3 ? "event" : "drv");
        root.write(name, "x");
    }
    root.write("/tmp/network/work/zz_other.txt", "not a work file");
    app.CheckOverwrite();
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_000000.drv"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20231114_000001.event"));
    EXPECT_TRUE(root.exists("/tmp/network/work/zz_other.txt"));
}

TEST_F(AppTest, CheckOverwriteBySize) {
    CPelinorApp app;
    root.mkdirs("/tmp/network/work");
    const std::string w = root.host("/tmp/network/work/");
    allocate(w + "20231114_100000.mdt", 20 << 20);  // oldest
    allocate(w + "20231114_110000.event", 30 << 20);
    allocate(w + "20231114_120000.drv", 60 << 20);  // newest
    app.CheckOverwrite();
    EXPECT_FALSE(root.exists("/tmp/network/work/20231114_100000.mdt"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20231114_110000.event"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20231114_120000.drv"));
}

}  // namespace
