#include "zlx4_app.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "event_second.h"
#include "file_utils.h"
#include "link_clock.h"
#include "setup.h"
#include "stop_bound.h"
#include "stopwatch.h"
#include "thread.h"
#include "zlx4_thread.h"

// ---- the key table --------------------------------------------------------------------------------

namespace {

// Defaults taken from the vendor default settings before every read.
char g_def_smsc[20];
char g_def_wifi_ap[128] = "Orva RD";
char g_def_wifi_auth[64] = "WPA";
char g_def_wifi_password[128];

#define ZI(group, key, def, lo, hi) \
    {INI_TYPE_INT, 0, group, #key, (int32_t)offsetof(zlx4_setting_t, key), 4, def, lo, hi, nullptr, nullptr}
#define ZS(group, key, def, pattern)                                                                      \
    {INI_TYPE_STRING, 0, group, #key, (int32_t)offsetof(zlx4_setting_t, key),                             \
     (int32_t)sizeof(zlx4_setting_t::key), 0, 0, 0, def, pattern}

}  // namespace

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
    ZI("ZLX4", NET_ENABLE, 0, 0, 1),
    ZS("ZLX4", NET_URL, nullptr, nullptr),
    ZS("ZLX4", NET_DASKEY, nullptr, nullptr),
    ZI("ZLX4", NET_UPLOAD_DRV, 0, 0, 1),
    // -1 lies outside the range: "not given".
    ZI("ZLX4", NET_UPLOAD_DRV_WITH_GVLAUE, -1, 0, 100),
    ZI("ZLX4", NET_UPLOAD_DRV_WITH_GVALUE, -1, 0, 100),
    ZI("ZLX4", NET_UPLOAD_LIVE_TRACK, 0, 0, 1),
    ZI("ZLX4", NET_UPLOAD_LIVE_TRACK_TYPE, 0, 0, 1),
    ZI("ZLX4", NET_UPLOAD_EVENT, 0, 0, 1),
    ZI("ZLX4", NET_UPLOAD_EVENT_WITH_GVALUE, 0, 0, 1),
    ZI("ZLX4", NET_UPLOAD_NOTIFY_ECALL, 0, 0, 1),
    ZI("ZLX4", NET_EVENT_ALARM, 0, 0, 15),
    ZI("ZLX4", NET_EVENT_SIGNAL, 0, 0, 15),
    ZI("ZLX4", NET_EVENT_PANIC, 0, 0, 1),
    ZI("ZLX4", NET_EVENT_GSENSOR, 0, 0, 1),
    ZI("ZLX4", NET_EVENT_OVERSPEED, 0, 0, 3),
    ZI("ZLX4", NET_EVENT_OVERRPM, 0, 0, 1),
    ZI("ZLX4", NET_EVENT_IDLING, 0, 0, 1),
    ZI("ZLX4", NET_EVENT_PRE, 5, 0, 10),
    ZI("ZLX4", NET_EVENT_POST, 5, 0, 10),
    ZI("ZLX4", NET_EVENT_CH, 3, 0, 3),
    ZI("ZLX4", NET_NETWORK_TIMEOUT_MDT, 0, 0, 3600),
};
int map_count = static_cast<int>(sizeof(map_setting) / sizeof(map_setting[0]));
static_assert(sizeof(map_setting) / sizeof(map_setting[0]) == 59, "59 keys");

namespace {

struct vendor_defaults_t {
    char NET_WIFI_AP[128];
    char NET_WIFI_AUTH[64];
    char NET_WIFI_PASSWORD[128];
    char NET_3G_SMSC[20];
};

#define VS(group, key, def)                                                                                 \
    {INI_TYPE_STRING, 0, group, #key, (int32_t)offsetof(vendor_defaults_t, key),                            \
     (int32_t)sizeof(vendor_defaults_t::key), 0, 0, 0, def, nullptr}

void load_vendor_defaults() {
    ini_define_t table[] = {
        VS("3G/LTE", NET_WIFI_AP, "Orva RD"),
        VS("3G/LTE", NET_WIFI_AUTH, "WPA"),
        VS("3G/LTE", NET_WIFI_PASSWORD, nullptr),
        VS("3G/LTE", NET_3G_SMSC, nullptr),
    };
    vendor_defaults_t d;
    memset(&d, 0, sizeof(d));
    parse_ini(table, 4, &d, ZLX4_VENDOR_DEFAULTS);
    snprintf(g_def_wifi_ap, sizeof(g_def_wifi_ap), "%s", d.NET_WIFI_AP);
    snprintf(g_def_wifi_auth, sizeof(g_def_wifi_auth), "%s", d.NET_WIFI_AUTH);
    snprintf(g_def_wifi_password, sizeof(g_def_wifi_password), "%s", d.NET_WIFI_PASSWORD);
    snprintf(g_def_smsc, sizeof(g_def_smsc), "%s", d.NET_3G_SMSC);
}

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

int zlx4_read_settings(zlx4_setting_t* setting) {
    load_vendor_defaults();
    memset(setting, 0, sizeof(*setting));
    return parse_setup_ini(reinterpret_cast<char*>(setting), ZLX4_CONFIG_PATH);
}

// ---- the application ------------------------------------------------------------------------------

CZlx4App::CZlx4App() { memset(&m_setting, 0, sizeof(m_setting)); }

CZlx4App::~CZlx4App() {
    if (m_uploader) {
        m_uploader->HoldDone(0);
        m_uploader->QuickTerminate();
        FreeUploader();
    }
}

void CZlx4App::FreeUploader() {
    IZlx4Thread* up = m_uploader;
    m_uploader = nullptr;
    ReleaseWorker(dynamic_cast<CThread*>(up), [up] { up->Free(); });
}

int CZlx4App::InitInstance() {
    CNetApp::InitInstance();
    LOG_T("-------------- ZLX4 start ------------------\n");
    zlx4_read_settings(&m_setting);

    setenv("DRIVER_ID", m_setting.DRIVER_ID, 1);
    setenv("VEHICLE_ID", m_setting.VEHICLE_ID, 1);
    setenv("DR_ID", m_setting.DR_ID, 1);
    setenv("FW_VERSION", m_setting.VERSION, 1);
    setenv("VENDOR", std::to_string(m_setting.VENDOR_ID * 100).c_str(), 1);

    if (m_setting.NET_UPLOAD_EVENT) SetupEventEngine();
    m_drv_queue.Init(CDrvQueue::kFullCount);
    setenv("PROT_CONTENT_TYPE", "application/zlx4", 1);
    if (strncmp(m_setting.NET_URL, "https://", 8) != 0)
        LOG_I("server url is not https: server commands that change the device are refused\n");

    if (!m_uploader) m_uploader = CreateZlx4Thread(this, m_setting.VENDOR_ID);
    // A stop (power off, a stop signal) ends the uploader's call and the link's long waits at
    // once, an ignition off the link's waits and a call whose request has not all gone, so the
    // message loop never waits for the step under way.
    if (CZlx4Thread* t = dynamic_cast<CZlx4Thread*>(m_uploader)) {
        WatchAbort(t->CancelFlag());
        link_set_abort(t->CancelFlag());
    }
    m_uploader->SetUrl(m_setting.NET_URL);
    m_uploader->SetConfigId(m_setting.DRIVER_ID, m_setting.DR_ID, m_setting.VEHICLE_ID, m_setting.VERSION);
    m_uploader->Set3gConfig(m_setting.NET_3G_APN, m_setting.NET_3G_DIAL, m_setting.NET_3G_SMSC,
                            m_setting.NET_3G_DONGLE, m_setting.NET_3G_AUTH);
    m_uploader->Set3gATWS46(m_setting.NET_3G_ATWS46);
    m_uploader->SetWifiConfig(m_setting.NET_WIFI_AP, m_setting.NET_WIFI_AUTH, m_setting.NET_WIFI_PASSWORD);
    m_uploader->Set3gAccount(m_setting.NET_3G_USER, m_setting.NET_3G_PASS);
    m_uploader->SetNetworkTimeoutMdt(m_setting.NET_NETWORK_TIMEOUT_MDT);
    if (m_setting.NET_UPLOAD_DRV_WITH_GVALUE == -1)
        m_setting.NET_UPLOAD_DRV_WITH_GVALUE =
            m_setting.NET_UPLOAD_DRV_WITH_GVLAUE == -1 ? 0 : m_setting.NET_UPLOAD_DRV_WITH_GVLAUE;
    m_uploader->SetSystemInfo(m_setting.POWERTYPE, m_setting.CAMERA_MASK, m_setting.NET_DASKEY,
                              m_setting.NET_UPLOAD_DRV, m_setting.NET_UPLOAD_LIVE_TRACK, m_setting.NET_UPLOAD_EVENT,
                              m_setting.NET_UPLOAD_NOTIFY_ECALL, m_setting.NET_UPLOAD_DRV_WITH_GVALUE,
                              m_setting.NET_UPLOAD_EVENT_WITH_GVALUE);
    m_uploader->SetLiveTrackType(m_setting.NET_UPLOAD_LIVE_TRACK_TYPE);

    m_ignition = 1;
    m_uploader->Execute();
    return 0;
}

void CZlx4App::SetupEventEngine() {
    // The clip's picture channels are those of cameras the recorder has.
    m_setting.NET_EVENT_CH &= m_setting.CAMERA_MASK;
    for (int ch = 0; ch < 2; ++ch)
        if (m_setting.NET_EVENT_CH & (1 << ch)) m_rings[ch].Init(m_setting.NET_EVENT_PRE + 4);
    if (m_setting.NET_UPLOAD_EVENT_WITH_GVALUE) {
        m_rings[2].Init(m_setting.NET_EVENT_PRE * 10 + 40);
        m_rings[3].Init(m_setting.NET_EVENT_PRE * 10 + 40);
    }
    m_clip.Init(m_setting.NET_EVENT_PRE, m_setting.NET_EVENT_POST);
    m_clip.SetBeforeOpen([this] { PruneWorkFiles(); });
    long long mask = 0;
    for (int i = 0; i < 4; ++i) {
        if (m_setting.NET_EVENT_ALARM & (1 << i)) mask |= 0x10000LL << i;
        if (m_setting.NET_EVENT_SIGNAL & (1 << i)) mask |= 0x1LL << (32 + i);
    }
    if (m_setting.NET_EVENT_PANIC) mask |= 0x400;
    if (m_setting.NET_EVENT_GSENSOR) mask |= 0x8 | 0x10 | 0x20 | 0x40 | 0x80;
    if (m_setting.NET_EVENT_OVERSPEED & 1) mask |= 0x100;
    if (m_setting.NET_EVENT_OVERSPEED & 2) mask |= 0x1000;
    mask |= ZLX4_EVT_REMOTE;
    m_event_mask = mask;
}

int CZlx4App::Exit() { return CNetApp::Exit(); }

int CZlx4App::PowerOff() {
    m_power_off = 1;
    // The uploader stops, and tells the recorder it is done with the cards, only once the stop
    // has put the open clip on the card; its transfer ends now.
    SetDoneHold(true);
    if (m_uploader) m_uploader->PowerOffAsked();
    return Exit();
}

int CZlx4App::ExitInstance() {
    if (!m_exit_done) {
        LOG_T("-------------- ZLX4 Exit ------------------\n");
        m_exit_done = 1;
        // The open clip (and one the power-off decision's second opens) goes to the card first,
        // within the stop's bound, however slow the card: past it the stop goes on and the writer
        // is left with the clip, the rings and the event state (nothing here touches them again,
        // and the program then ends without destroying them). After a power off too: a clip
        // takes its final name only once flushed and synced, so one the power cuts keeps its
        // ".tevent" name, which the next boot-on removes. No drive batch is written: the next
        // start removes every unsent batch, and the records are in the card's drive files, which
        // its offline upload sends.
        bool left = false;
        const long long rising = m_power_off_rising;
        m_power_off_rising = 0;
        if (m_clip.IsEventMode() || rising) {
            int closed = 0;
            const int done = net_run_bounded(
                "zlx4:stop",
                [this, rising] {
                    if (rising) TriggerEvents(m_last_second, rising);
                    return m_clip.Close();
                },
                StopDeadlineMs(), &closed);
            left = done != 0;
            if (done == 0 && closed == 1 && m_uploader && !m_power_off) m_uploader->CallEventTrigger();
        }
        if (m_uploader) {
            // An exit is a stop signal (a reboot, a power loss): the recorder unmounts the cards
            // and kills the program within seconds, so no engine-off pass and the done signal
            // at once, now that the clip is on the card (also for a run that ended before).
            m_uploader->HoldDone(0);
            m_uploader->QuickTerminate();
            FreeUploader();
        }
        if (!left)
            for (CStreamQueue& ring : m_rings) ring.RemoveAll();
    }
    return CNetApp::ExitInstance();
}

// ---- event word: boot-on, power off, network permission, ignition and status ---------------------

int CZlx4App::OnNewEvent(long time, long long bits) {
    if (!m_boot_on && (bits & ZLX4_EVT_BOOT_ON)) {
        LOG_I("================= Boot On 1min =======================\n");
        // The card's work folder is bound first: at a board's boot /tmp is empty, and the
        // leftovers of the previous run (an unfinished clip, unsent drive batches) lie in the
        // card's folder, reached only through the new link.
        BootOnScript();
        struct stat st;
        if (bsp_stat(ZLX4_WORK_DIR, &st) == 0) {
            CMeasureTime watch;
            std::vector<std::string> files;
            file_list_dir(ZLX4_WORK_DIR, &files);
            for (const std::string& f : files)
                // A batch cut while written still has its temporary name (".drv.part").
                if (ends_with(f, ".tevent") || ends_with(f, ".drv") || ends_with(f, ".drv.part"))
                    file_unlink(f.c_str());
            watch.Check("remove network old file : ", 100);
        }
        // Finished clips of earlier runs stay for the uploader: bound them before new work comes.
        PruneWorkFiles();
        m_boot_on = 1;
        if (m_uploader) m_uploader->SetBootOn(1);
    }
    int permission = (bits & ZLX4_EVT_NET_OFF) ? 0 : 1;
    if (bits & ZLX4_EVT_POWER_OFF) {
        LOG_I(" === Power Off Decision(Network Termination) ====\n");
        // The transfer under way ends now; the uploader stops, and tells the recorder it is done
        // with the cards, once the stop has put the open clip on the card.
        SetDoneHold(true);
        if (m_uploader) m_uploader->PowerOffAsked();
        if (m_boot_on && !m_power_off) PowerOffSecond(time, bits);
        m_power_off = 1;
        Exit();
        return 0;
    }
    if (!m_boot_on) permission = 0;
    if (permission != m_net_active) {
        m_net_active = permission;
        if (m_uploader) m_uploader->NetActivate(permission);
        LOG_I("Net Activate Change %d\n", permission);
    }
    if (!m_boot_on) return 0;

    if (event_second_closes(time, m_last_second)) {
        const long long cur = m_cur_word.exchange(0);
        const long long rising = cur & ~m_prev_word;
        const long long falling = m_prev_word & ~cur;
        if (rising) LOG_I("new event %ld ,%016llx\n", time, rising);
        if (falling) LOG_I("del event %ld ,%016llx\n", time, falling);
        const int recording = (cur & ZLX4_EVT_RECORDING) ? 1 : 0;
        const int video_loss = (cur & ZLX4_EVT_VIDEO_LOSS) ? 2 : 0;
        if (rising & ZLX4_EVT_IGNITION) {
            LOG_I(" === Ignition On  ====\n");
            m_ignition = 1;
            if (m_uploader) m_uploader->CallIgnitionOn();
        } else if (falling & ZLX4_EVT_IGNITION) {
            LOG_I(" === Ignition Off ====\n");
            // The pending batch goes to the work folder now: the engine-off pass sends it, and
            // the program's stop writes no batch.
            OnDrv(nullptr, 0);
            // A clip open, or one this second opens below, is still written after the run ends.
            SetDoneHold(m_clip.IsEventMode() || (recording && (rising & m_event_mask)));
            if (m_uploader) m_uploader->CallIgnitionOff();
            m_ignition = 0;
        }
        if (m_uploader) m_uploader->UpdateStatus(recording, cur & ZLX4_EVT_CARD_BITS, video_loss);
        m_prev_word = cur;
        if (recording) TriggerEvents(m_last_second, rising);
        SetDoneHold(m_clip.IsEventMode() || m_power_off);
        m_last_second = time;
    }
    m_cur_word.fetch_or(bits);
    return 0;
}

// No word follows the power-off decision's: the open second is evaluated now (the word's own
// bits join it when the word is of that second), so that a shock within it gets its clip. Only
// its events, which the stop writes: no drive batch and no ignition step for an uploader that is
// ending.
void CZlx4App::PowerOffSecond(long time_in, long long bits) {
    const long time = event_word_second(time_in, m_last_second, static_cast<long>(::time(nullptr)));
    long long cur = m_cur_word.exchange(0);
    if (!event_second_closes(time, m_last_second)) cur |= bits & ~ZLX4_EVT_POWER_OFF;
    if (m_last_second <= 0) return;
    const long long rising = cur & ~m_prev_word;
    if (rising) LOG_I("new event %ld ,%016llx\n", m_last_second, rising);
    m_prev_word = cur;
    if (cur & ZLX4_EVT_RECORDING) m_power_off_rising = rising & m_event_mask;
}

int CZlx4App::OnRemoteEvent(long long bits) {
    m_cur_word.fetch_or(bits & ZLX4_EVT_REMOTE);
    return 0;
}

// ---- the card's work folder -----------------------------------------------------------------------

// The start-up script of the work folder as file operations that never follow a link they
// replace: a plain file named tmp on the P1 card goes, the card's tmp folder becomes
// /tmp/network, the logs are linked into /tmp, and the work folder is made.
int CZlx4App::BootOnScript() {
    char card[16], tmp[32], target[48];
    snprintf(card, sizeof card, "/mnt/mmc%d", m_setting.SD_P1_INDEX);
    snprintf(tmp, sizeof tmp, "%s/tmp", card);
    struct stat st;
    if (bsp_lstat(tmp, &st) == 0 && !S_ISDIR(st.st_mode)) file_unlink(tmp);
    if (bsp_lstat(tmp, &st) != 0) file_mkdirs(tmp);
    // Links are relative, so they resolve to the card wherever the tree is mounted.
    file_remove_any("/tmp/network");
    snprintf(target, sizeof target, "..%s/tmp", card);
    file_relink(target, "/tmp/network");
    snprintf(target, sizeof target, "..%s/log/system.log", card);
    file_relink(target, "/tmp/system.log");
    snprintf(target, sizeof target, "..%s/log/error.log", card);
    file_relink(target, "/tmp/error.log");
    file_mkdirs(ZLX4_WORK_DIR);
    return 0;
}

int CZlx4App::PruneWorkFiles() {
    std::vector<std::string> all, list;
    file_list_dir(ZLX4_WORK_DIR, &all);
    // The open clip (".tevent") is never counted; as names are local times, name order is age
    // order, with a batch before a clip of the same second.
    for (const char* suffix : {".event", ".drv"})
        for (const std::string& f : all)
            if (ends_with(f, suffix)) list.push_back(f);
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        return strcmp(a.c_str(), b.c_str()) < 0;
    });
    size_t first = 0;
    if (list.size() > static_cast<size_t>(ZLX4_WORK_MAX_FILES)) {
        first = list.size() - ZLX4_WORK_MAX_FILES;
        for (size_t i = 0; i < first; ++i) {
            LOG_I("unlink %s by over count\n", list[i].c_str());
            file_unlink(list[i].c_str());
        }
    }
    long long total = 0;
    for (size_t i = list.size(); i-- > first;) {
        struct stat st;
        if (bsp_lstat(list[i].c_str(), &st) != 0) {
            // The uploader may have sent and removed it meanwhile.
            LOG_E("lstat fail %s, %d\n", list[i].c_str(), errno);
            continue;
        }
        if (static_cast<long long>(st.st_blocks) + total >= ZLX4_WORK_MAX_BLOCKS) {
            LOG_I("unlink %s by over size\n", list[i].c_str());
            file_unlink(list[i].c_str());
        }
        total += st.st_blocks;
    }
    return 0;
}
