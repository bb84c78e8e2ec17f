/*
 * Reads the recorder's settings into one struct, publishes the ids to the environment, and builds
 * an uploader and an event chunk writer from them. InitInstance sets the order: settings are
 * loaded first, the uploader is configured, Init makes the chunk writer, and only then does the
 * uploader run. After that the class mostly forwards: recorder events go to the chunk writer, and
 * what that writer asks of its host goes on to the uploader. Ids that arrive on the uploader
 * thread are parked under a lock until the main loop applies them. ExitInstance closes the open
 * event file before it frees the uploader. The remaining methods prepare the work folder at boot
 * and keep its size bounded.
 */
#include "zlx_app.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "firmware_fetch.h"
#include "link_clock.h"
#include "setup.h"
#include "stop_bound.h"
#include "thread.h"

// ---- the key table --------------------------------------------------------------------------------

namespace {

// Defaults that come from the vendor default settings, not from the program (a server URL, the
// Wi-Fi passphrase, the SMS centre): filled before every read.
char g_def_url[256];
// The initial values here last only until the first load_vendor_defaults, which overwrites all
// five buffers. Each buffer has the size of the matching field in vendor_defaults_t and
// net_setting_t, so a copy between them is not cut short; change the three together.
char g_def_wifi_ap[128] = "Orva RD";
char g_def_wifi_auth[64] = "WPA";
char g_def_wifi_password[128];
char g_def_smsc[20];

// The field name doubles as the key text through #key, so renaming a field of net_setting_t also
// renames the key looked up in the file. The 4 is the size of the int32_t field that the row's
// offset points to.
#define ZI(group, key, def, lo, hi) \
    {INI_TYPE_INT, 0, group, #key, (int32_t)offsetof(net_setting_t, key), 4, def, lo, hi, nullptr, nullptr}
// The same scheme for text: the row carries the field's full array size, so enlarging a field in
// net_setting_t needs no change here.
#define ZS(group, key, def, pattern)                                                                      \
    {INI_TYPE_STRING, 0, group, #key, (int32_t)offsetof(net_setting_t, key),                              \
     (int32_t)sizeof(net_setting_t::key), 0, 0, 0, def, pattern}

}  // namespace

// The rows that use g_def_* hold the buffer's address, not its text. That is why refilling the
// buffers changes these defaults without touching the table, and why the buffers must be static.
ini_define_t map_setting[] = {
    ZI("SYSTEM_INFO", SD_COUNT, 0, 0, 2),
    ZI("SYSTEM_INFO", SD_P1_INDEX, 0, 0, 1),
    ZS("SYSTEM_INFO", VERSION, nullptr, nullptr),
    ZS("SYSTEM_INFO", VEHICLE_ID, nullptr, nullptr),
    ZS("SYSTEM_INFO", DRIVER_ID, nullptr, nullptr),
    ZS("SYSTEM_INFO", DR_ID, nullptr, nullptr),
    ZI("SYSTEM_INFO", PRESENT_SPEED_UNIT, 0, 0, 1),
    ZI("SYSTEM_INFO", VENDOR_ID, 0, 0, 9999),
    ZI("SYSTEM_INFO", SERVICE_TYPE, 0, 0, 10),
    ZI("SYSTEM_INFO", CAMERA_MASK, 1, 1, 3),
    ZS("SYSTEM_INFO", SETTING_INI_VERSION, nullptr, nullptr),
    ZS("SYSTEM_INFO", LAST_DRV_TIME, nullptr, nullptr),
    ZI("DEVICE", POWERTYPE, 0, 0, 3),
    ZI("DEVICE", CARPULSETYPE, 8, 1, 25),
    ZI("RECORD", EVTREC_PRE, 10, 1, 20),
    ZI("RECORD", EVTREC_POST, 10, 1, 20),
    ZI("EVENT", ALARMIN0_ENABLE, 0, 0, 1),
    ZI("EVENT", ALARMIN1_ENABLE, 0, 0, 1),
    ZI("EVENT", ALARMIN2_ENABLE, 0, 0, 1),
    ZI("EVENT", ALARMIN3_ENABLE, 0, 0, 1),
    ZI("EVENT", SIGNAL0_ENABLE, 0, 0, 1),
    ZI("EVENT", SIGNAL1_ENABLE, 0, 0, 1),
    ZI("EVENT", SIGNAL2_ENABLE, 0, 0, 1),
    ZI("EVENT", SIGNAL3_ENABLE, 0, 0, 1),
    ZI("3G/LTE", NET_3G_ENABLE, 0, 0, 1),
    ZS("3G/LTE", NET_3G_DIAL, nullptr, "[0-9\\*\\#]*"),
    ZS("3G/LTE", NET_3G_APN, nullptr, nullptr),
    ZS("3G/LTE", NET_3G_USER, nullptr, nullptr),
    ZS("3G/LTE", NET_3G_PASS, nullptr, nullptr),
    ZS("3G/LTE", NET_3G_SMSC, g_def_smsc, nullptr),
    ZI("3G/LTE", NET_3G_AUTH, 0, 0, 2),
    ZI("3G/LTE", NET_3G_DONGLE, 0, 0, 100),
    ZI("3G/LTE", NET_3G_SERVICETYPE, 0, 0, 2),
    ZI("3G/LTE", NET_3G_ATWS46, 0, 0, 1000),
    ZS("3G/LTE", NET_WIFI_AP, g_def_wifi_ap, nullptr),
    ZS("3G/LTE", NET_WIFI_AUTH, g_def_wifi_auth, nullptr),
    ZS("3G/LTE", NET_WIFI_PASSWORD, g_def_wifi_password, nullptr),
    ZI("ZLX", NET_ENABLE, 0, 0, 1),
    ZS("ZLX", NET_URL, g_def_url, nullptr),
    ZI("ZLX", NET_PORT, 102456, 1, 10000),
    ZI("ZLX", NET_NOTICE_INTERVAL, 0, 0, 1),
    ZI("ZLX", NET_NOTICE_EVENT, 1, 0, 1),
    ZI("ZLX", NET_NOTICE_RECBUTTON, 1, 0, 1),
    ZI("ZLX", NET_NOTICE_ENGINEOFF, 0, 0, 1),
    ZI("ZLX", NET_NOTICE_SYSTEMERROR, 1, 0, 1),
    ZI("ZLX", NET_INTERVAL, 15, 1, 60),
    ZI("ZLX", NET_UNIT_TRANSFER_SIZE, 100, 0, 2000),
    ZI("ZLX", NET_IMAGE_COUNT, 1, 0, 3),
    ZI("ZLX", NET_NETWORK_TIMEOUT, 180, 0, 9999),
    ZI("ZLX", NET_RETRY_COUNT, 3, 0, 3),
    ZI("ZLX", NET_MAX_TRANSFER_SIZE, 128, 0, 2000),
    ZI("ZLX", NET_DRV_INTERVAL, 2, 1, 2),
    ZI("ZLX", NET_HEALTH_INTERVAL, 3, 1, 10),
    ZI("ZLX", NET_HEALTH_RETRY_INTERVAL, 600, 100, 1200),
    ZI("ZLX", NET_ALIVE_SEND_INTERVAL, 60, 0, 1200),
    ZI("ZLX", NET_ALIVE_SEND_COUNT, 1, 0, 10),
};
int map_count = static_cast<int>(sizeof(map_setting) / sizeof(map_setting[0]));
// One row per field of net_setting_t. Adding or dropping a row stops the build until the number is
// changed too, a reminder to keep struct and table in step. It counts rows only and does not
// notice a key listed twice.
static_assert(sizeof(map_setting) / sizeof(map_setting[0]) == 56, "56 keys");

namespace {

// Landing area for the few keys read from default settings files. VS takes the key text from the
// field names, so they must be spelled as in the file.
struct vendor_defaults_t {
    char NET_URL[256];
    char NET_WIFI_AP[128];
    char NET_WIFI_AUTH[64];
    char NET_WIFI_PASSWORD[128];
    char NET_3G_SMSC[20];
};

#define VS(group, key, def)                                                                                 \
    {INI_TYPE_STRING, 0, group, #key, (int32_t)offsetof(vendor_defaults_t, key),                            \
     (int32_t)sizeof(vendor_defaults_t::key), 0, 0, 0, def, nullptr}

// Parses into a local struct first and then copies into the g_def_* buffers, because the key table
// keeps pointing at those buffers. Must run before the hand-over file is parsed, or that parse
// would use the previous defaults.
void load_vendor_defaults() {
    ini_define_t table[] = {
        VS("ZLX", NET_URL, nullptr),         VS("3G/LTE", NET_WIFI_AP, "Orva RD"),
        VS("3G/LTE", NET_WIFI_AUTH, "WPA"),  VS("3G/LTE", NET_WIFI_PASSWORD, nullptr),
        VS("3G/LTE", NET_3G_SMSC, nullptr),
    };
    vendor_defaults_t d;
    // Zeroed so that a field the parser leaves alone is copied as an empty string and not as stray
    // stack bytes.
    memset(&d, 0, sizeof(d));
    // The 5 is the number of rows in the table above and has to follow it when a row is added.
    parse_ini(table, 5, &d, ZLX_VENDOR_DEFAULTS);
    snprintf(g_def_url, sizeof(g_def_url), "%s", d.NET_URL);
    snprintf(g_def_wifi_ap, sizeof(g_def_wifi_ap), "%s", d.NET_WIFI_AP);
    snprintf(g_def_wifi_auth, sizeof(g_def_wifi_auth), "%s", d.NET_WIFI_AUTH);
    snprintf(g_def_wifi_password, sizeof(g_def_wifi_password), "%s", d.NET_WIFI_PASSWORD);
    snprintf(g_def_smsc, sizeof(g_def_smsc), "%s", d.NET_3G_SMSC);
}

// Answers seconds since boot, or 0 when the file can't be opened or its first number can't be
// read, so 0 also stands for "unknown".
double read_uptime() {
    FILE* f = bsp_fopen("/proc/uptime", "r");
    if (!f) return 0;
    double up = 0;
    if (fscanf(f, "%lf", &up) != 1) up = 0;
    fclose(f);
    return up;
}

// Path of the card mounted for a slot: "/mnt/mmc%d".
std::string card_mount(int index) { return "/mnt/mmc" + std::to_string(index); }

// The length test comes first because s.size() - n would wrap around for a name shorter than the
// suffix. A name equal to the suffix counts as a match.
bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// Vendor defaults go first since the key table reads its text defaults through them. The struct is
// cleared next, so nothing of an earlier read survives in it.
int zlx_read_settings(net_setting_t* setting) {
    load_vendor_defaults();
    memset(setting, 0, sizeof(*setting));
    return parse_setup_ini(reinterpret_cast<char*>(setting), ZLX_CONFIG_PATH);
}

// A non-positive size answers -1 and leaves `out` untouched. Otherwise the answer is 0 even when
// no URL was found, so a caller has to test `out` for an empty string.
int zlx_vendor_url(int vendor_id, char* out, int size) {
    if (size <= 0) return -1;
    out[0] = '\0';
    char path[64];
    // The file name is the vendor id times 100, padded to four digits: vendor 23 reads 2300.ini,
    // vendor 5 reads 0500.ini.
    snprintf(path, sizeof(path), "/opt/app/default_config/%04d.ini", vendor_id * 100);
    vendor_defaults_t d;
    memset(&d, 0, sizeof(d));
    ini_define_t row[] = {VS("ZLX", NET_URL, nullptr)};
    parse_ini(row, 1, &d, path);
    snprintf(out, static_cast<size_t>(size), "%s", d.NET_URL);
    return 0;
}

// ---- the application ------------------------------------------------------------------------------

CPelinorApp::CPelinorApp() { memset(&m_setting, 0, sizeof(m_setting)); }

// After a normal ExitInstance the pointer is already null and this block is skipped. It does the
// work only when the application is destroyed without that call.
CPelinorApp::~CPelinorApp() {
    if (m_uploader) {
        m_uploader->QuickTerminate();
        FreeUploader();
    }
    LOG_I("[%13lf] ZLX exit\n", read_uptime());
}

// The member is cleared before the release starts, so the forwarding methods answer 0 from then on
// instead of reaching an object that is going away. The lambda keeps its own copy of the pointer
// for the final Free.
void CPelinorApp::FreeUploader() {
    IPelinorThread* up = m_uploader;
    m_uploader = nullptr;
    ReleaseWorker(dynamic_cast<CThread*>(up), [up] { up->Free(); });
}

// Loads the settings, exports them, and starts the uploader. The steps depend on each other: the
// flavour tests read SERVICE_TYPE, so they need the loaded settings, and the setters run before
// Execute so that the uploader starts with its full configuration.
int CPelinorApp::InitInstance() {
    CNetApp::InitInstance();
    zlx_read_settings(&m_setting);
    setenv("DRIVER_ID", m_setting.DRIVER_ID, 1);
    setenv("VEHICLE_ID", m_setting.VEHICLE_ID, 1);
    setenv("DR_ID", m_setting.DR_ID, 1);
    setenv("FW_VERSION", m_setting.VERSION, 1);
    setenv("VENDOR", std::to_string(m_setting.VENDOR_ID * 100).c_str(), 1);
    // Only vendor 23 has this fallback, and only when the hand-over file and the vendor defaults
    // both left the URL empty. A configured URL is never replaced.
    if (m_setting.NET_URL[0] == '\0' && m_setting.VENDOR_ID == 23)
        zlx_vendor_url(23, m_setting.NET_URL, sizeof(m_setting.NET_URL));
    // Compares the first eight characters, case included. The result only decides the log line;
    // start-up continues either way.
    if (strncmp(m_setting.NET_URL, "https://", 8) != 0)
        LOG_I("server url is not https: server commands that change the device are refused\n");
    setenv("PROT_CONTENT_TYPE", (IsZlx() || IsVelmor()) ? "application/zlx" : "application/pelinor", 1);

    // An uploader set earlier through UseUploader is kept and merely configured below. It then
    // also skips the stop-flag registration, which belongs to the creation here.
    if (!m_uploader) {
        if (IsVelmor()) {
            LOG_I("=================================================================\n");
            LOG_I("[3G/LTE] NET_3G_ENABLE = %d\n", m_setting.NET_3G_ENABLE);
            LOG_I("[3G/LTE] NET_3G_DIAL = %s\n", m_setting.NET_3G_DIAL);
            LOG_I("[3G/LTE] NET_3G_APN = %s\n", m_setting.NET_3G_APN);
            LOG_I("[3G/LTE] NET_3G_USER = %s\n", m_setting.NET_3G_USER);
            LOG_I("[3G/LTE] NET_3G_SMSC = %s\n", m_setting.NET_3G_SMSC);
            LOG_I("[3G/LTE] NET_3G_AUTH = %d\n", m_setting.NET_3G_AUTH);
            LOG_I("[ZLX] NET_ENABLE = %d\n", m_setting.NET_ENABLE);
            LOG_I("[ZLX] NET_URL = %s\n", m_setting.NET_URL);
            LOG_I("=================================================================\n");
            m_uploader = CreateVelmorThread(this);
        } else {
            m_uploader = CreatePelinorThread(this, IsZlx());
        }
        // A stop signal ends the uploader's transfers and the link's long waits at once.
        if (CPelinorThread* t = dynamic_cast<CPelinorThread*>(m_uploader)) {
            // Both registrations hold the thread's own cancel flag, so they must not outlive the
            // uploader; FreeUploader is the place that ends them.
            WatchAbort(t->CancelFlag());
            link_set_abort(t->CancelFlag());
        }
    }
    m_uploader->SetPelinorUrl(m_setting.NET_URL);
    m_uploader->SetConfigId(m_setting.DRIVER_ID, m_setting.DR_ID, m_setting.VEHICLE_ID, m_setting.VERSION);
    m_uploader->Set3gConfig(m_setting.NET_3G_APN, m_setting.NET_3G_DIAL, m_setting.NET_3G_SMSC,
                            m_setting.NET_3G_DONGLE, m_setting.NET_3G_AUTH);
    m_uploader->SetWifiConfig(m_setting.NET_WIFI_AP, m_setting.NET_WIFI_AUTH, m_setting.NET_WIFI_PASSWORD);
    m_uploader->Set3gAccount(m_setting.NET_3G_USER, m_setting.NET_3G_PASS);
    m_uploader->SetDefaultTiming(m_setting.NET_NOTICE_INTERVAL, m_setting.NET_NOTICE_EVENT,
                                 m_setting.NET_NOTICE_RECBUTTON, m_setting.NET_NOTICE_ENGINEOFF,
                                 m_setting.NET_NOTICE_SYSTEMERROR);
    m_uploader->SetSystemInfo(m_setting.POWERTYPE, m_setting.CARPULSETYPE, m_setting.ALARMIN0_ENABLE,
                              m_setting.ALARMIN1_ENABLE, m_setting.ALARMIN2_ENABLE, m_setting.ALARMIN3_ENABLE,
                              m_setting.SIGNAL0_ENABLE, m_setting.SIGNAL1_ENABLE, m_setting.SIGNAL2_ENABLE,
                              m_setting.SIGNAL3_ENABLE, m_setting.LAST_DRV_TIME, m_setting.SETTING_INI_VERSION);
    m_uploader->SetEcallConfig(m_setting.NET_ALIVE_SEND_INTERVAL, m_setting.NET_ALIVE_SEND_COUNT);
    // Creates m_chunk, so it has to come before the next line, which uses it without a null test.
    Init(m_setting.EVTREC_PRE, m_setting.EVTREC_POST);
    m_chunk->SetDriveActive(true);
    // Last on purpose: by now the settings are handed over, the environment is set and the chunk
    // writer exists, so the running thread does not meet a half-built application.
    m_uploader->Execute();
    return 0;
}

// Needs m_setting loaded, as flavour and card index come from it. A second call replaces the chunk
// writer with a new one, and flags set on the old one, such as drive-active, must be set again.
int CPelinorApp::Init(int pre, int post) {
    m_pre = pre;
    m_post = post;
    const int flavour = IsZlx() ? EVCHUNK_ZLX : IsVelmor() ? EVCHUNK_VELMOR : EVCHUNK_PELINOR;
    m_chunk.reset(new CEventChunk(this, flavour));
    m_chunk->Init(pre, post);
    m_chunk->SetWorkCard(m_setting.SD_P1_INDEX);  // the card whose tmp folder is /tmp/network
    m_drv_queue.Init(CDrvQueue::kFullCount);
    return 0;
}

// Until Init has made the chunk writer, this and the forwards below answer 0 and drop the data.
int CPelinorApp::OnNewEvent(long time, long long flags) { return m_chunk ? m_chunk->OnNewEvent(time, flags) : 0; }
int CPelinorApp::OnNewGSensor(st_FRAME_INFO_V4* header, char* data) {
    return m_chunk ? m_chunk->OnNewGSensor(header, data) : 0;
}
int CPelinorApp::OnNewImage(st_FRAME_INFO_V4* header, char* data) {
    return m_chunk ? m_chunk->OnNewImage(header, data) : 0;
}
int CPelinorApp::OnNetEventNotify(_net_event_notify_t* notify) {
    return m_chunk ? m_chunk->OnNetEventNotify(notify) : 0;
}
int CPelinorApp::OnNetEventFile(_net_event_file_info_t* info) { return m_chunk ? m_chunk->OnNetEventFile(info) : 0; }
int CPelinorApp::OnChangedConfig(long start_time) { return m_chunk ? m_chunk->OnChangedConfig(start_time) : 0; }

// The uploader forwards answer 0 both before InitInstance and after FreeUploader, so the chunk
// writer may call them at any stage of start or stop.
int CPelinorApp::CurrentGps(int status, double first, double second) {
    return m_uploader ? m_uploader->CurrentGps(status, first, second) : 0;
}
int CPelinorApp::NetActivate(int on) { return m_uploader ? m_uploader->NetActivate(on) : 0; }
int CPelinorApp::APmodeOn(int on) { return m_uploader ? m_uploader->APmodeOn(on) : 0; }
int CPelinorApp::CallErrorReport(int code, int park) {
    return m_uploader ? m_uploader->CallErrorReport(code, park) : 0;
}
int CPelinorApp::CallIgnitionOn() { return m_uploader ? m_uploader->CallIgnitionOn() : 0; }
int CPelinorApp::CallIgnitionOff() { return m_uploader ? m_uploader->CallIgnitionOff() : 0; }
int CPelinorApp::IsEventTrigger(int flags) { return m_uploader ? m_uploader->IsEventTrigger(flags) : 0; }
int CPelinorApp::CallEventTrigger(int flags) { return m_uploader ? m_uploader->CallEventTrigger(flags) : 0; }
int CPelinorApp::CallEventNotify(long time, long msec, int type, int gps_status, double latitude, double longitude,
                                 short speed, short gx, short gy, short gz) {
    return m_uploader ? m_uploader->CallEventNotify(time, msec, type, gps_status, latitude, longitude, speed, gx,
                                                    gy, gz)
                      : 0;
}

void CPelinorApp::ClearDrvSignals() { m_prev_car_signal = m_prev_alarm_in = m_prev_alarm_out = 0; }

// With an empty queue there is no batch to break off, so the time is not stored.
void CPelinorApp::SetDrvForcedBreak(long time) {
    if (m_drv_queue.GetCount() > 0) m_force_break_time = time;
}

// Aborts the network before ending the loop, so that a transfer under way does not hold up the
// stop. RequestExit leaves the abort out.
int CPelinorApp::Exit() {
    if (m_uploader) m_uploader->NetworkAbort();
    return CNetApp::Exit();
}

// The chunk file is closed while the uploader still exists, because the chunk writer calls back
// into this class, which passes its requests to the uploader.
int CPelinorApp::ExitInstance() {
    LOG_I(" ================== processing trun off =====================\n");
    if (m_chunk && m_chunk->IsFileOpen()) {
        // The open event file goes to the card within the stop's bound, however slow the card:
        // past it the stop goes on and the writer is left with the chunk file (nothing here
        // touches it again, and the program then ends without destroying it). A file not closed
        // keeps its ".tevent" name, which the next boot removes.
        CEventChunk* chunk = m_chunk.get();
        net_run_bounded(
            "zlx:stop",
            [chunk] {
                chunk->Exit();
                return 0;
            },
            StopDeadlineMs());
    }
    // Abort, then terminate, then free: the thread is told to let go of its transfer before
    // anything waits for it or releases it.
    if (m_uploader) {
        m_uploader->NetworkAbort();
        m_uploader->QuickTerminate();
        FreeUploader();
    }
    return CNetApp::ExitInstance();
}

// A null id means "unchanged", while an empty string is posted like any other value; the separate
// flags keep the two apart. If two updates arrive before the next OnLoop, the later id wins.
int CPelinorApp::OnUpdateConfig(const char* vehicle_id, const char* driver_id, const char* setting_path,
                                int reboot) {
    CNetApp::OnUpdateConfig(vehicle_id, driver_id, setting_path, reboot);
    // Called on the uploader thread (server commands): the environment is set by the main loop.
    CAutoLock hold(&m_env_lock);
    if (driver_id) {
        m_env_driver = driver_id;
        m_env_driver_set = true;
    }
    if (vehicle_id) {
        m_env_vehicle = vehicle_id;
        m_env_vehicle_set = true;
    }
    return 0;
}

// The flags are cleared under the same lock that covers the setenv calls. An id posted meanwhile
// waits for the lock and is applied in the next round instead of being wiped unseen.
void CPelinorApp::OnLoop() {
    CAutoLock hold(&m_env_lock);
    if (m_env_driver_set) setenv("DRIVER_ID", m_env_driver.c_str(), 1);
    if (m_env_vehicle_set) setenv("VEHICLE_ID", m_env_vehicle.c_str(), 1);
    m_env_driver_set = m_env_vehicle_set = false;
}

// The start-up script of the card's work folder, as file operations that never follow a link
// they replace: the P1 card's tmp folder becomes /tmp/network, the logs are linked into /tmp,
// and what a previous run left unfinished is dropped.
int CPelinorApp::BootOnScript() {
    LOG_I("========= Initialize sd card tmp dir ================\n");
    const std::string card = card_mount(m_setting.SD_P1_INDEX);
    const std::string tmp = card + "/tmp";
    struct stat st;
    // lstat looks at the entry itself, so a link named tmp is removed even when it points to a
    // folder. The second lstat then finds nothing and a real folder is made; an existing folder
    // passes both tests untouched.
    if (bsp_lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) file_unlink(tmp.c_str());
    if (bsp_lstat(tmp.c_str(), &st) != 0) file_mkdirs(tmp.c_str());
    // Links under /tmp point one level up, so they resolve to the card on any root.
    const std::string up = ".." + card;
    file_relink((up + "/tmp").c_str(), "/tmp/network");
    file_relink((up + "/log/system.log").c_str(), "/tmp/system.log");
    file_relink((up + "/log/error.log").c_str(), "/tmp/error.log");
    // Goes through the link made above, so the folder is created on the card; it must follow the
    // relink.
    bsp_mkdir("/tmp/network/work", 0755);
    std::vector<std::string> files;
    // Finished ".event" and ".mdt" files stay for upload. Live ".drv" files are dropped along with
    // the half-written ".tevent" and ".part" ones.
    file_list_dir(ZLX_WORK_DIR, &files);
    for (const std::string& f : files)
        if (ends_with(f, ".tevent") || ends_with(f, ".drv") || ends_with(f, ZLX_PART_SUFFIX))
            file_unlink(f.c_str());
    if (bsp_lstat(FIRMWARE_PARTIAL_PATH, &st) == 0) file_unlink(FIRMWARE_PARTIAL_PATH);
    file_unlink(FIRMWARE_PARTIAL_ID_PATH);  // the partial image's identity goes with it
    return 0;
}

// Prunes in two passes, first by file count and then by size, in both cases giving up the names
// that sort first. A ".tevent" file does not end in ".event", so the chunk being written is never
// a candidate.
int CPelinorApp::CheckOverwrite() {
    std::vector<std::string> all, list;
    file_list_dir(ZLX_WORK_DIR, &all);
    for (const char* suffix : {".event", ".drv", ".mdt"})
        for (const std::string& f : all)
            if (ends_with(f, suffix)) list.push_back(f);
    // The order by path decides what is lost: the end of the list is kept, whatever the files'
    // suffix or modification time.
    std::sort(list.begin(), list.end());
    size_t first = 0;
    if (list.size() > 250) {
        // With 253 files `first` is 3, so entries 0 to 2 are deleted and the size pass below
        // covers entries 3 to 252.
        first = list.size() - 250;
        for (size_t i = 0; i < first; ++i) {
            LOG_I("unlink %s by over count\n", list[i].c_str());
            file_unlink(list[i].c_str());
        }
    }
    long long total = 0;
    // Walks from the last name back to `first`. The decrement sits in the test, so the unsigned
    // index never drops below zero, even for an empty list.
    for (size_t i = list.size(); i-- > first;) {
        struct stat st;
        if (bsp_lstat(list[i].c_str(), &st) != 0) {
            LOG_E("lstat fail %s, %d\n", list[i].c_str(), errno);
            continue;
        }
        // st_blocks counts 512-byte units, so the limit is 100 MiB of space used on the card. A
        // file that would bring the sum exactly to the limit is already deleted.
        if (static_cast<long long>(st.st_blocks) + total >= 204800) {
            file_unlink(list[i].c_str());
            LOG_I("unlink %s by over size\n", list[i].c_str());
        }
        // Deleted files are added as well, so once the limit is hit every earlier name goes too:
        // with 150000 blocks kept, a file of 60000 makes 210000 and is deleted, and even a small
        // file before it then fails the test. What remains is an unbroken run of the last names.
        total += st.st_blocks;
    }
    return 0;
}
