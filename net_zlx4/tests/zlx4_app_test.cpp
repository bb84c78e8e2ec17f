// The v4 application: settings and environment from the recorder's hand-over file, the
// uploader configured in order, the event engine's rings and mask, the boot-on binding of the
// card's work folder, the work folder's bounds, the event word's state steps, and the exit.
#include "zlx4_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_root.h"

namespace {

// Records what the application asks of the uploader.
struct RecordingZlx4 : IZlx4Thread {
    std::vector<std::string> calls;
    std::string url, driver, recorder, vehicle, version, das_key;
    int system_info[8] = {};
    int status[3] = {};
    long long card_bits = 0;
    int note(const char* name) {
        calls.push_back(name);
        return 0;
    }
    int Free() override { return note("Free"); }
    int CallEventTrigger() override { return note("CallEventTrigger"); }
    int CallNewDrvTrigger() override { return note("CallNewDrvTrigger"); }
    int CallNewSnapshot() override { return note("CallNewSnapshot"); }
    int SetUrl(const char* u) override {
        url = u;
        return note("SetUrl");
    }
    int NetworkAbort() override { return note("NetworkAbort"); }
    int SetConfigId(const char* d, const char* r, const char* v, const char* fw) override {
        driver = d, recorder = r, vehicle = v, version = fw;
        return note("SetConfigId");
    }
    int Set3gConfig(const char*, const char*, const char*, int, int) override { return note("Set3gConfig"); }
    int SetWifiConfig(const char*, const char*, const char*) override { return note("SetWifiConfig"); }
    int Set3gAccount(const char*, const char*) override { return note("Set3gAccount"); }
    int Set3gATWS46(int) override { return note("Set3gATWS46"); }
    int SetNetworkTimeoutMdt(int) override { return note("SetNetworkTimeoutMdt"); }
    int SetSystemInfo(int power, int camera, const char* das, int drv, int track, int event, int notify, int rate,
                      int gvalue) override {
        das_key = das;
        int v[8] = {power, camera, drv, track, event, notify, rate, gvalue};
        std::copy(v, v + 8, system_info);
        return note("SetSystemInfo");
    }
    int SetLiveTrackType(int) override { return note("SetLiveTrackType"); }
    int UpdateCurrent(st_DRV_FRAME_INFO*) override { return note("UpdateCurrent"); }
    int UpdateStatus(int recording, long long cards, int video_loss) override {
        status[0] = recording, card_bits = cards, status[2] = video_loss;
        return note("UpdateStatus");
    }
    int UpdateVideo(st_FRAME_INFO_V4*, GstBuffer*) override { return note("UpdateVideo"); }
    int UploadNotify(event_notify_data&) override { return note("UploadNotify"); }
    int SetEngineOnTime(long) override { return note("SetEngineOnTime"); }
    int NetActivate(int on) override { return note(on ? "NetActivate(1)" : "NetActivate(0)"); }
    int SetFirstMDTTime(long) override { return note("SetFirstMDTTime"); }
    long GetFirstMDTTime() override { return 0; }
    int CallIgnitionOn() override { return note("CallIgnitionOn"); }
    int CallIgnitionOff() override { return note("CallIgnitionOff"); }
    int CallEventNotify(long, long, int, int, double, double, short, short, short, short) override {
        return note("CallEventNotify");
    }
    int GetInterval() override { return 0; }
    int IsUploadEventWithGvalue() override { return 0; }
    int SetBootOn(int) override { return note("SetBootOn"); }
    int Execute() override { return note("Execute"); }
    int Terminate() override { return note("Terminate"); }
    int QuickTerminate() override { return note("QuickTerminate"); }
    int HoldDone(int) override { return 0; }
    int PowerOffAsked() override { return NetworkAbort(); }
    int IsSupportReduceSDCardUnmountTime() override { return 1; }
};

// /tmp/net_config.ini as the recorder writes it for service type 4: CRLF lines, its groups in
// order, the ZLX4 group copied from its settings, plus the given extra ZLX4 lines.
std::string config_ini(int vendor, const std::string& zlx4_lines) {
    std::string s;
    auto line = [&](const std::string& l) { s += l + "\r\n"; };
    line("[SYSTEM_INFO]");
    line("VENDOR_ID=" + std::to_string(vendor));
    line("SERVICE_TYPE=4");
    line("SD_COUNT=2");
    line("SD_P1_INDEX=1");
    line("VEHICLE_ID=BUS 7");
    line("DRIVER_ID=Kim");
    line("DR_ID=DR-0001");
    line("VERSION=4.1.0");
    line("CAMERA_MASK=1");
    line("[DEVICE]");
    line("POWERTYPE=2");
    line("[3G/LTE]");
    line("NET_3G_ENABLE=1");
    line("NET_3G_APN=internet.example");
    line("NET_3G_PASS=se cret");
    line("[ZLX4]");
    line("NET_ENABLE=1");
    line("NET_URL=https://fleet.example/v4");
    line("NET_DASKEY=k-123");
    line("NET_UPLOAD_DRV=1");
    line("NET_NETWORK_TIMEOUT_MDT=4000");  // above 3600: the default stays
    s += zlx4_lines;
    return s;
}

struct Zlx4AppTest : ::testing::Test {
    TempRoot root;
    void SetUp() override {
        root.write("/opt/app/default_config/setting.ini",
                   "[3G/LTE]\r\nNET_WIFI_AP=Orva RD\r\nNET_WIFI_AUTH=WPA\r\nNET_WIFI_PASSWORD=qwpvmzrtkd\r\n"
                   "NET_3G_SMSC=+4917000000\r\n");
    }
};

// Settings, environment and the uploader's set-up in order; the drive rate falls back to the
// misspelt key, then to 0.
TEST_F(Zlx4AppTest, SettingsEnvironmentAndUploaderSetUp) {
    struct Case {
        int vendor;
        const char* lines;
        const char* vendor_env;
        int rate;
    } cases[] = {
        {41, "", "4100", 0},
        {0, "NET_UPLOAD_DRV_WITH_GVLAUE=20\r\n", "0", 20},
        {42, "NET_UPLOAD_DRV_WITH_GVLAUE=20\r\nNET_UPLOAD_DRV_WITH_GVALUE=5\r\n", "4200", 5},
        {40, "NET_UPLOAD_DRV_WITH_GVALUE=101\r\n", "4000", 0},  // out of range: not given
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        root.write("/tmp/net_config.ini", config_ini(c.vendor, c.lines), 0600);
        RecordingZlx4 up;
        {
            CZlx4App app;
            app.UseUploader(&up);
            EXPECT_EQ(0, app.InitInstance());
            const zlx4_setting_t& s = app.Setting();
            EXPECT_EQ(1, s.SD_P1_INDEX);
            EXPECT_EQ(0, s.NET_NETWORK_TIMEOUT_MDT);
            EXPECT_STREQ("se cret", s.NET_3G_PASS);
            EXPECT_STREQ("qwpvmzrtkd", s.NET_WIFI_PASSWORD);
            EXPECT_STREQ("+4917000000", s.NET_3G_SMSC);
            EXPECT_EQ(5, s.NET_EVENT_PRE);
            EXPECT_STREQ(c.vendor_env, getenv("VENDOR"));
            EXPECT_STREQ("Kim", getenv("DRIVER_ID"));
            EXPECT_STREQ("BUS 7", getenv("VEHICLE_ID"));
            EXPECT_STREQ("DR-0001", getenv("DR_ID"));
            EXPECT_STREQ("4.1.0", getenv("FW_VERSION"));
            EXPECT_STREQ("application/zlx4", getenv("PROT_CONTENT_TYPE"));
            EXPECT_EQ("https://fleet.example/v4", up.url);
            EXPECT_EQ("Kim", up.driver);
            EXPECT_EQ("DR-0001", up.recorder);
            EXPECT_EQ("BUS 7", up.vehicle);
            EXPECT_EQ("4.1.0", up.version);
            EXPECT_EQ("k-123", up.das_key);
            const int info[8] = {2, 1, 1, 0, 0, 0, c.rate, 0};
            EXPECT_EQ(std::vector<int>(info, info + 8), std::vector<int>(up.system_info, up.system_info + 8));
            EXPECT_EQ(0, app.ExitInstance());
            // Run once: a second exit only does the base's part.
            EXPECT_EQ(0, app.ExitInstance());
        }
        EXPECT_EQ((std::vector<std::string>{"SetUrl", "SetConfigId", "Set3gConfig", "Set3gATWS46", "SetWifiConfig",
                                            "Set3gAccount", "SetNetworkTimeoutMdt", "SetSystemInfo",
                                            "SetLiveTrackType", "Execute", "QuickTerminate", "Free"}),
                  up.calls);
    }

    // Without the file every field keeps its default.
    ::unlink(root.host("/tmp/net_config.ini").c_str());
    zlx4_setting_t s;
    EXPECT_EQ(1, zlx4_read_settings(&s));
    EXPECT_EQ(1, s.CAMERA_MASK);
    EXPECT_EQ(-1, s.NET_UPLOAD_DRV_WITH_GVALUE);
    EXPECT_EQ(3, s.NET_EVENT_CH);
    EXPECT_STREQ("Orva RD", s.NET_WIFI_AP);
}

// The event engine exists only with event upload on: picture rings for the cameras the
// recorder has, sensor rings with G values, and the mask of the configured events.
TEST_F(Zlx4AppTest, EventEngineRingsAndMask) {
    struct Case {
        const char* lines;
        int counts[4];
        long long mask;
    } cases[] = {
        {"NET_UPLOAD_EVENT=0\r\nNET_EVENT_PANIC=1\r\n", {-1, -1, -1, -1}, 0},
        {"NET_UPLOAD_EVENT=1\r\nNET_EVENT_PANIC=1\r\nNET_EVENT_OVERSPEED=2\r\n", {0, -1, -1, -1},
         0x400 | 0x1000 | ZLX4_EVT_REMOTE},
        {"NET_UPLOAD_EVENT=1\r\nNET_UPLOAD_EVENT_WITH_GVALUE=1\r\nNET_EVENT_ALARM=5\r\nNET_EVENT_SIGNAL=8\r\n"
         "NET_EVENT_GSENSOR=1\r\nNET_EVENT_OVERSPEED=1\r\n",
         {0, -1, 0, 0},
         0x10000 | 0x40000 | (0x8LL << 32) | 0xF8 | 0x100 | ZLX4_EVT_REMOTE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        root.write("/tmp/net_config.ini", config_ini(41, c.lines), 0600);
        RecordingZlx4 up;
        CZlx4App app;
        app.UseUploader(&up);
        app.InitInstance();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.counts[i], app.Ring(i).GetCount()) << i;
        EXPECT_EQ(c.mask, app.EventMask());
        if (c.counts[0] == 0) {
            EXPECT_EQ(1, app.Setting().NET_EVENT_CH);  // channel 1 has no camera
        }
        app.ExitInstance();
    }
}

// Boot-on binds the P1 card's tmp folder as /tmp/network; a plain file in the way goes, a link
// in the way is replaced and never followed; leftovers of the previous run go, finished clips
// stay. Before boot-on the network stays off; the power-off bit ends the program at once.
TEST_F(Zlx4AppTest, EventWordBootOnIgnitionAndPowerOff) {
    root.write("/tmp/net_config.ini", config_ini(41, ""), 0600);
    root.write("/mnt/mmc1/tmp", "a plain file in the way");
    root.write("/mnt/mmc1/log/system.log", "S");
    root.write("/keep/precious.drv", "P");
    ASSERT_EQ(0, ::symlink(root.host("/keep").c_str(), root.host("/tmp/network").c_str()));
    root.write("/tmp/system.log", "old");

    RecordingZlx4 up;
    CZlx4App app;
    app.UseUploader(&up);
    app.InitInstance();
    up.calls.clear();

    // Before boot-on: nothing but the permission, which stays off.
    app.OnNewEvent(100, ZLX4_EVT_IGNITION);
    EXPECT_EQ(0, app.IsBootOn());
    EXPECT_TRUE(up.calls.empty());

    app.OnNewEvent(101, ZLX4_EVT_BOOT_ON | ZLX4_EVT_IGNITION);
    EXPECT_EQ(1, app.IsBootOn());
    EXPECT_TRUE(root.exists("/keep/precious.drv"));
    struct stat st;
    ASSERT_EQ(0, ::lstat(root.host("/tmp/network").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(root.exists("/mnt/mmc1/tmp/work"));
    EXPECT_EQ("S", root.read("/tmp/system.log"));
    // The event-second state starts here (an empty first second).
    EXPECT_EQ((std::vector<std::string>{"SetBootOn", "NetActivate(1)", "UpdateStatus"}), up.calls);

    // A second boot-on word does not run the start-up again.
    root.write("/tmp/network/work/20240305_060708.drv", "D");
    up.calls.clear();
    app.OnNewEvent(101, ZLX4_EVT_BOOT_ON | 0x80000000LL);
    EXPECT_TRUE(root.exists("/mnt/mmc1/tmp/work/20240305_060708.drv"));
    EXPECT_TRUE(up.calls.empty());

    // The next second evaluates the one before: ignition rose, recording with a card error and
    // video loss.
    app.OnNewEvent(102, 0x2000000LL | 0x200 | ZLX4_EVT_IGNITION);
    app.OnNewEvent(103, 0);
    EXPECT_EQ((std::vector<std::string>{"CallIgnitionOn", "UpdateStatus", "UpdateStatus"}), up.calls);
    up.calls.clear();
    app.OnNewEvent(104, 0);
    EXPECT_EQ((std::vector<std::string>{"CallIgnitionOff", "UpdateStatus"}), up.calls);
    app.OnNewEvent(105, ZLX4_EVT_RECORDING | 0x2000000LL);
    app.OnNewEvent(106, 0);
    EXPECT_EQ(1, up.status[0]);
    EXPECT_EQ(0x2000000LL, up.card_bits);

    // Network off by temperature, then power off: the uploader's transfer ends at once, the
    // uploader itself stops at the exit.
    up.calls.clear();
    app.OnNewEvent(107, ZLX4_EVT_NET_OFF);
    EXPECT_EQ((std::vector<std::string>{"NetActivate(0)", "UpdateStatus"}), up.calls);
    up.calls.clear();
    app.OnNewEvent(107, ZLX4_EVT_POWER_OFF);
    EXPECT_EQ(1, app.IsPowerOff());
    EXPECT_EQ((std::vector<std::string>{"NetworkAbort"}), up.calls);
    app.ExitInstance();
    EXPECT_EQ((std::vector<std::string>{"NetworkAbort", "QuickTerminate", "Free"}), up.calls);

    // Leftovers of an earlier run at the next start: unfinished clip and batches go.
    root.write("/tmp/network/work/20240305_060709.tevent", "T");
    root.write("/tmp/network/work/20240305_060710.event", "E");
    RecordingZlx4 up2;
    CZlx4App next;
    next.UseUploader(&up2);
    next.InitInstance();
    next.OnNewEvent(200, ZLX4_EVT_BOOT_ON);
    EXPECT_FALSE(root.exists("/tmp/network/work/20240305_060708.drv"));
    EXPECT_FALSE(root.exists("/tmp/network/work/20240305_060709.tevent"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240305_060710.event"));
    next.ExitInstance();
}

// The clock set back (60 s, an hour) while the ignition goes off at once: the words of the new
// time are evaluated at once, not only once the clock has passed the old second again; an off
// and on inside what used to be the blind window are both seen. A word a few seconds late still
// joins the open second.
TEST_F(Zlx4AppTest, ClockStepBackDoesNotBlindTheEventSeconds) {
    root.write("/tmp/net_config.ini", config_ini(41, ""), 0600);
    for (long back : {60L, 3600L}) {
        SCOPED_TRACE(back);
        RecordingZlx4 up;
        CZlx4App app;
        app.UseUploader(&up);
        app.InitInstance();
        const long t = 10000;
        app.OnNewEvent(t, ZLX4_EVT_BOOT_ON | ZLX4_EVT_IGNITION);
        app.OnNewEvent(t + 1, ZLX4_EVT_IGNITION);
        app.OnNewEvent(t + 2, ZLX4_EVT_IGNITION);
        ASSERT_EQ(1, std::count(up.calls.begin(), up.calls.end(), "CallIgnitionOn"));
        app.OnNewEvent(t + 3 - 5, ZLX4_EVT_IGNITION);  // late by a few seconds: same second
        up.calls.clear();

        const long s = t + 3 - back;
        app.OnNewEvent(s, 0);
        app.OnNewEvent(s + 1, 0);
        EXPECT_EQ(1, std::count(up.calls.begin(), up.calls.end(), "CallIgnitionOff"));
        app.OnNewEvent(s + 2, ZLX4_EVT_IGNITION);
        app.OnNewEvent(s + 3, ZLX4_EVT_IGNITION);
        EXPECT_EQ(1, std::count(up.calls.begin(), up.calls.end(), "CallIgnitionOn"));
        app.ExitInstance();
    }
}

// The board's next boot: /tmp is empty (no /tmp/network yet) and what the previous run left lies
// in the card's work folder; boot-on drops the unfinished clip, the batches and a batch cut
// while written there, unread, and keeps the finished clip for the uploader.
TEST_F(Zlx4AppTest, BootOnAfterABoardBootDropsTheCardsLeftovers) {
    root.write("/tmp/net_config.ini", config_ini(41, ""), 0600);
    root.write("/mnt/mmc1/tmp/work/20240305_060708.drv", "DRVH");
    root.write("/mnt/mmc1/tmp/work/20240305_060709.tevent", "EVNT");
    root.write("/mnt/mmc1/tmp/work/20240305_060711.drv.part", "DR");
    root.write("/mnt/mmc1/tmp/work/20240305_060710.event", "E");
    ASSERT_FALSE(root.exists("/tmp/network"));
    RecordingZlx4 up;
    CZlx4App app;
    app.UseUploader(&up);
    app.InitInstance();
    app.OnNewEvent(200, ZLX4_EVT_BOOT_ON);
    ASSERT_EQ(1, app.IsBootOn());
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/work/20240305_060708.drv"));
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/work/20240305_060709.tevent"));
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/work/20240305_060711.drv.part"));
    EXPECT_TRUE(root.exists("/mnt/mmc1/tmp/work/20240305_060710.event"));
    app.ExitInstance();
}

void allocate(const std::string& host_path, off_t bytes) {
    int fd = ::open(host_path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::posix_fallocate(fd, 0, bytes));
    ::close(fd);
}

// At most 250 files, oldest first by name, a batch before a clip of the same second, the open
// clip and other files never counted.
TEST_F(Zlx4AppTest, PruneByCount) {
    CZlx4App app;
    char name[64];
    for (int i = 0; i < 251; ++i) {
        snprintf(name, sizeof name, "/tmp/network/work/20240305_%06d.%s", i / 2, i % 2 ? "event" : "drv");
        root.write(name, "x");
    }
    root.write("/tmp/network/work/00000000_000000.tevent", "open clip");
    root.write("/tmp/network/work/00000000_000000.txt", "not a work file");
    EXPECT_EQ(0, app.PruneWorkFiles());
    EXPECT_FALSE(root.exists("/tmp/network/work/20240305_000000.drv"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240305_000000.event"));
    EXPECT_TRUE(root.exists("/tmp/network/work/00000000_000000.tevent"));
    EXPECT_TRUE(root.exists("/tmp/network/work/00000000_000000.txt"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240305_000125.drv"));
}

// Walking from the newest, the file whose size reaches 100 MiB goes, and every older one too.
TEST_F(Zlx4AppTest, PruneBySize) {
    CZlx4App app;
    root.mkdirs("/tmp/network/work");
    const std::string w = root.host("/tmp/network/work/");
    allocate(w + "20240305_090000.drv", 10 << 20);  // oldest: goes although small
    allocate(w + "20240305_100000.event", 20 << 20);  // reaches the budget
    allocate(w + "20240305_110000.event", 30 << 20);
    allocate(w + "20240305_120000.drv", 50 << 20);  // newest
    allocate(w + "20240305_130000.tevent", 60 << 20);  // open clip: not counted
    app.PruneWorkFiles();
    EXPECT_FALSE(root.exists("/tmp/network/work/20240305_090000.drv"));
    EXPECT_FALSE(root.exists("/tmp/network/work/20240305_100000.event"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240305_110000.event"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240305_120000.drv"));
    EXPECT_TRUE(root.exists("/tmp/network/work/20240305_130000.tevent"));
}

}  // namespace
