#include "zlx_uploader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "at_modem.h"
#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "rpc_call.h"
#include "upload_data.h"

namespace {

constexpr const char* kWorkDir = "/tmp/network/work";
// A stop waits this long for the worker; a step stuck longer is logged and left, and the
// program still ends before the recorder's kill.
constexpr int kStopTimeoutMs = 3000;

char* dup_text(const char* text) {
    return strdup(text ? text : "");
}

std::string env_text(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// One step through an upload list: the next path not yet sent goes to `upload` (0 when it was
// sent; the path is then cleared; above 0 when the file stays for a later pass: the walk moves
// on past it). True once the list is gone through: it is emptied and the caller moves on.
template <class Upload>
bool walk_list(std::vector<std::string>& list, int& index, Upload upload) {
    while (index < static_cast<int>(list.size()) && list[index].empty()) ++index;
    if (index < static_cast<int>(list.size())) {
        std::string& path = list[index];
        const int r = upload(path);
        if (r == 0) {
            path.clear();
            ++index;
        } else if (r > 0) {
            ++index;
        } else {
            LOG_E("Upload fail %s\n", path.c_str());
        }
        return false;
    }
    list.clear();
    index = 0;
    return true;
}

}  // namespace

IPelinorThread* CreatePelinorThread(INetAppNotify* notify, int flavour) {
    return new CPelinorThread(notify, flavour);
}

CPelinorThread::CPelinorThread(INetAppNotify* notify, int flavour, IUsbModem* modem)
    : CAdvThread(0x100000),
      m_modem(modem ? modem : CreateUsbModem(notify)),
      m_driver_id(dup_text("unknown")),
      m_vehicle_id(dup_text("")),
      m_notify(notify),
      m_flavour(flavour),
      m_pavon(ReadPavon()) {
    m_queue = CreateEventNotifyQueue();
    m_queue->SetLostReport([this](const event_notify_data& d) { ReportLostNotice(d); });
    SetStopTimeout(kStopTimeoutMs);
}

CPelinorThread::~CPelinorThread() {
    // The worker calls virtual steps of this object: it must end before the members go.
    if (IsRunThread()) Terminate();
    DropCurl();
    if (m_modem) FreeUsbModem(m_modem);
    free(m_driver_id);
    free(m_vehicle_id);
    free(m_setting_version);
    if (m_pending_fw) {
        pelinor_firmware_destroy(m_pending_fw);
        delete m_pending_fw;
    }
    if (m_queue) {
        // The program's end: what the stop left queued (notices kept after an engine-off pass
        // for the next drive, or queued while the thread never ran) is given up, each e-call
        // reported. A derived edition gives up its own queue first, while its report still
        // stands.
        m_queue->GiveUpAll();
        delete m_queue;
    }
}

void CPelinorThread::Free() {
    // A worker left running by a bounded stop still uses this object: it stays to the end of
    // the process, unless that worker has ended meanwhile.
    if (ReclaimLeft() != 0) return;
    delete this;
}

CEventNotifyQueue* CPelinorThread::CreateEventNotifyQueue() {
    return new CEventNotifyQueue(128);
}

// ---- configuration ------------------------------------------------------------------------------

int CPelinorThread::CallEventTrigger(int flags) {
    if (IsEventTrigger(flags)) m_event_trigger = 1;
    return 0;
}

int CPelinorThread::IsEventTrigger(int flags) {
    LOG_T("flags %x, %x, event %d\n", flags, 0x75F8, m_notice_event.load());
    if ((flags & ZLX_TRIGGER_MANUAL) && m_notice_manual) return 1;
    if ((flags & ZLX_TRIGGER_EVENTS) && m_notice_event) return 1;
    return 0;
}

int CPelinorThread::CallIntervalTrigger() {
    if (m_notice_interval)
        m_interval_trigger = 1;
    else
        LOG_E("invalid state\n");
    return 0;
}

int CPelinorThread::SetPelinorUrl(const char* url) {
    m_url = url ? url : "";
    return 0;
}

int CPelinorThread::SetDefaultTiming(int interval, int event, int manual_rec, int system_off,
                                     int system_error) {
    if (IsRunThread()) {
        LOG_E("Thread is running\n");
        return -1;
    }
    m_notice_interval = interval;
    m_notice_event = event;
    m_notice_manual = manual_rec;
    m_notice_system_off = system_off;
    m_notice_system_error = system_error;
    return 0;
}

int CPelinorThread::SetSystemInfo(int power_type, int car_pulse_type, int alarmin0, int alarmin1,
                                  int alarmin2, int alarmin3, int signal0, int signal1, int signal2,
                                  int signal3, const char* last_drv_time, const char* setting_version) {
    if (IsRunThread()) {
        LOG_E("Thread is running\n");
        return -1;
    }
    m_power_type = power_type;
    m_car_pulse_type = car_pulse_type;
    const int a[4] = {alarmin0, alarmin1, alarmin2, alarmin3};
    const int s[4] = {signal0, signal1, signal2, signal3};
    for (int i = 0; i < 4; ++i) {
        m_alarmin[i] = a[i];
        m_signal[i] = s[i];
    }
    m_last_drv_time = atoi(last_drv_time ? last_drv_time : "");
    free(m_setting_version);
    m_setting_version = dup_text(setting_version);
    return 0;
}

int CPelinorThread::NetworkAbort() {
    m_cancel = 1;
    LOG_I("set cancel flag\n");
    return 0;
}

int CPelinorThread::SetConfigId(const char* driver_id, const char* recorder_id, const char* vehicle_id,
                                const char* fw_version) {
    free(m_driver_id);
    m_driver_id = dup_text(driver_id);
    free(m_vehicle_id);
    m_vehicle_id = dup_text(vehicle_id);
    m_recorder_id = recorder_id ? recorder_id : "";
    m_fw_version = fw_version ? fw_version : "";
    return 0;
}

int CPelinorThread::Set3gConfig(const char* apn, const char* dial, const char* smsc, int dongle, int auth) {
    return m_modem->Set3gConfig(apn, dial, smsc, dongle, auth);
}

int CPelinorThread::SetWifiConfig(const char* ssid, const char* auth, const char* password) {
    return m_modem->SetWifiConfig(ssid, auth, password);
}

int CPelinorThread::Set3gAccount(const char* user, const char* password) {
    return m_modem->SetAccount(user, password);
}

int CPelinorThread::CurrentGps(int status, double first, double second) {
    m_gps_lock.Lock();
    m_gps_status = status;
    m_longitude = first;
    m_latitude = second;
    m_gps_lock.Unlock();
    return 0;
}

int CPelinorThread::SetEngineOnTime(long time) {
    m_engine_on_time = time;
    return 0;
}

int CPelinorThread::GetInterval() {
    if (!m_notice_interval || m_health_check || !m_net_activated) return 0;
    if (m_state != ZLX_STATE_IDLE && !m_connected) return 0;
    return m_interval;
}

int CPelinorThread::CallErrorReport(int code, int park) {
    // Before the code: the step that takes the code sees whether it parks.
    if (park) m_error_parks = 1;
    m_error_code = static_cast<unsigned>(code);
    LOG_I("Recevie Error Code %08x\n", static_cast<unsigned>(code));
    return 0;
}

int CPelinorThread::CallIgnitionOn() {
    // The worker takes it (the caller, the message loop, is never held): an engine-off pass
    // under way is given up after the file in hand, its files stay, and the run starts over.
    if (IsRunThread()) {
        m_off_requested = 0;
        return 0;
    }
    // A worker a bounded stop left behind still uses this object: a new one starts only once it
    // has ended.
    if (ReclaimLeft() != 0) {
        LOG_E("the previous uploader worker has not ended yet: not started\n");
        return 0;
    }
    Execute();
    return 0;
}

int CPelinorThread::CallIgnitionOff() {
    // The worker runs the engine-off pass on its own; the caller (the message loop) goes on
    // serving the recorder and its stop requests meanwhile.
    if (IsRunThread()) {
        m_off_requested = 1;
        m_engine_on_time = 0;
    }
    return 0;
}

int CPelinorThread::CallEventNotify(long time, long msec, int type, int gps_status, double latitude,
                                    double longitude, short speed, short gx, short gy, short gz) {
    (void)msec;
    const time_t t = time;
    struct tm tm_local;
    localtime_r(&t, &tm_local);
    LOG_I("CPelinorThread::Event Occus %04d/%02d/%02d %02d:%02d:%02d %lx, %d, %d,%d,%d\n",
          tm_local.tm_year + 1900, tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min,
          tm_local.tm_sec, static_cast<unsigned long>(static_cast<unsigned>(type)), speed, gx, gy, gz);
    m_modem->FastRecover(1);
    event_notify_data d = make_event_notice(time, 0, static_cast<uint32_t>(type), gps_status, latitude,
                                            longitude, speed, gx, gy, gz);
    m_queue->AddTail(d);
    return 0;
}

int CPelinorThread::NetActivate(int on) {
    m_net_activated = on;
    if (on)
        m_status |= 0x1ULL;
    else
        m_status &= ~0x1ULL;
    if (m_notify) m_notify->OnCurrentStatus(m_status);
    return 0;
}

int CPelinorThread::APmodeOn(int on) {
    m_ap_mode = on;
    return 0;
}

int CPelinorThread::QuickTerminate() {
    m_quick_terminate = 1;
    return Terminate();
}

int CPelinorThread::PassGoesOn(time_t deadline) const {
    if (m_cancel || m_quick_terminate) return -1;
    if (m_in_off_pass && !m_off_requested) {
        LOG_I("ignition on: the engine off pass ends, the rest stays for this run\n");
        return -1;
    }
    if (link_clock()->Monotonic() >= deadline) {
        LOG_E("engine off pass over its time, the rest stays for the next run\n");
        return -1;
    }
    return 0;
}

int CPelinorThread::Execute() {
    // Cleared before the start rather than in the play start: the play command is answered
    // before the play start runs, and an abort or quick terminate asked right after Execute
    // must not be lost.
    m_cancel = 0;
    m_quick_terminate = 0;
    m_off_requested = 0;
    m_content_type = env_text("PROT_CONTENT_TYPE");
    if (CThread::Execute("zlx:uploader") != 0) return 0;
    CallCommand(THREAD_CMD_PLAY);
    return 0;
}

int CPelinorThread::SetEcallConfig(int interval, int count) {
    (void)interval;
    (void)count;
    return 0;
}

int CPelinorThread::Terminate() {
    if (!IsRunThread()) return 0;
    // A stop ends the transfer under way at once (also one waiting for the server), and waits
    // for the worker only so long.
    m_cancel = 1;
    BeginStop();
    CallCommand(THREAD_CMD_STOP);
    const int r = CAdvThread::Terminate();
    // A worker left running keeps this object to the end of the process, without its
    // destructor: the notices still queued are given up here, each e-call reported (by the
    // edition's own report, the object still whole).
    if (IsLeft()) m_queue->GiveUpAll();
    return r;
}

// ---- thread loops -------------------------------------------------------------------------------

int CPelinorThread::OnStep() {
    if (IsLeft()) EndLeftWorker(THREAD_CMD_TERMINATE);
    usleep(10 * 1000);
    return 0;
}

void CPelinorThread::EndLeftWorker(int command) {
    // The stop that left this worker withdrew its commands: once the stuck step is back the
    // worker ends on its own, so that the uploader can be started again.
    CAutoLock hold(&m_lock);
    if (m_command == THREAD_CMD_NONE) m_command = command;
}

int CPelinorThread::OnCommand(int command) {
    LOG_I("on command %d\n", command);
    return 0;
}

int CPelinorThread::OnThread() {
    // The worker's calls take the content type read at the start, never the environment the
    // main loop may change meanwhile.
    rpc_set_thread_content_type(m_content_type.c_str());
    return CAdvThread::OnThread();
}

int CPelinorThread::OnPlayStart() {
    PlayStart();
    return 0;
}

void CPelinorThread::PlayStart() {
    LOG_I("DRIVER_ID: %s\n", m_driver_id);
    LOG_I("Pelinor url: %s\n", m_url);
    LOG_I("Timimg -- interval(%d), event(%d), manual_rec(%d), system_off(%d), system_error(%d)\n",
          m_notice_interval.load(), m_notice_event.load(), m_notice_manual.load(), m_notice_system_off.load(),
          m_notice_system_error.load());
    LOG_I("Interval %d sec, drv interval %d sec, event image %d ea\n", m_interval.load(), m_drv_interval,
          m_image_count);
    LOG_I("Network timeout %d sec, retry count %d ea, retry interval %d sec, health interval %d sec\n",
          m_network_timeout, m_retry_count, m_retry_interval, m_health_interval);
    LOG_I("Unit transfer size %d kb, max transfer size %d mb\n", m_unit_transfer_size,
          mMaxTransferSize / 1000);
    m_offline_list.clear();
    m_offline_hold.Clear();
    m_event_list.clear();
    m_drive_list.clear();
    m_state = ZLX_STATE_INIT;
    m_wait = 0;
    mInitTimer = 0;
    m_health_check = 0;
    m_net_stop = 0;
    m_link_started = 0;
    m_off_done = 0;
    m_connected = 0;
    m_notice_yield = 0;
    // An answer of the last drive says nothing of this one's link.
    firmware_offer_forget_answer(&m_fw_offer);
    if (!IsPavon()) {
        m_link_started = 1;
        m_modem->OnStart();
    }
}

int CPelinorThread::OnPlayStep() {
    if (IsLeft()) {
        EndLeftWorker(THREAD_CMD_STOP);
        return 0;
    }
    if (m_off_requested) {
        if (!m_off_done) {
            m_off_done = 1;
            m_in_off_pass = 1;
            EngineOff();
            m_in_off_pass = 0;
        }
        usleep(100 * 1000);  // idle until the stop or the ignition on
        return 0;
    }
    if (m_off_done) {
        // Ignition on again after the engine-off pass stopped the link: the run starts over.
        LOG_I("ignition on: the uploader starts over\n");
        PlayStart();
        return 0;
    }
    // The step's time measures its waits: the monotonic clock, never stepped by a time fix.
    const int ms = Step(link_clock()->Monotonic());
    // Long waits are cut into pieces so that a stop or an ignition off is taken soon; the first
    // piece is always slept, or a step that waits for the stop would run again at once.
    for (int left = ms; left > 0; left -= 100) {
        usleep(static_cast<useconds_t>(left < 100 ? left : 100) * 1000);
        if (m_cancel || m_off_requested) break;
    }
    return 0;
}

int CPelinorThread::OnPlayStop() {
    if (!m_off_done) {
        m_off_done = 1;
        EngineOff();
    }
    return 0;
}

int CPelinorThread::ReadPavon() {
    // The model text may keep the line end of the file it came from.
    std::string m = env_text("MODEL");
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    return m == "PAVON";
}

int CPelinorThread::GlobWork(const char* suffix, std::vector<std::string>* out) {
    out->clear();
    std::vector<std::string> all;
    if (file_list_dir(kWorkDir, &all) != 0) return 0;
    for (const std::string& p : all)
        if (ends_with(p, suffix)) out->push_back(p);
    std::sort(out->begin(), out->end());
    return static_cast<int>(out->size());
}

void CPelinorThread::Report(int code, int arg) {
    if (m_notify) m_notify->OnSystemLog(code, arg);
}

int CPelinorThread::CheckCurl() {
    if (!mCurl) {
        mCurl = curl_easy_init();
        if (!mCurl) {
            LOG_E("unable to get the handle of curl\n");
            return -1;
        }
    }
    return 0;
}

void CPelinorThread::DropCurl() {
    if (mCurl) {
        curl_easy_cleanup(mCurl);
        mCurl = nullptr;
    }
}

void CPelinorThread::FlushQueue() {
    while (CEventNotifyItem* item = m_queue->Get()) {
        ReportLostNotice(item->data);
        delete item;
    }
}

void CPelinorThread::ReportLostNotice(const event_notify_data& d) {
    notify_report_lost(m_notify, d);
}

void CPelinorThread::NoticeFailed(event_notify_data& notice) {
    const CNoticeRefusals::Verdict v = m_notice_refusals.Failed(notice, m_notice_status, "notice");
    m_notice_yield = v.yield;
    if (v.drop)
        ReportLostNotice(notice);
    else
        m_queue->AddHead(notice);
}

// ---- the step machine ---------------------------------------------------------------------------

int CPelinorThread::Step(time_t now) {
    m_modem->OnCheck();
    if (m_net_stop) {
        DropCurl();
        return 100;
    }
    // A stop is asked (its cancel ended the transfer under way): nothing new starts before the
    // stop comes, or the cancelled file is tried again, and fails at once, at every step.
    if (m_cancel) return 100;
    const int start = StepStart(now);
    if (start >= 0) return start;
    // A pending firmware offer is work for the link as an upload is.
    if (!(m_state == ZLX_STATE_IDLE && !m_health_check && !m_pending_fw)) {
        m_modem->OnStep();
        m_connected = m_modem->IsConnected();
        static CLogRepeat s_link_down;  // a link down for an hour is a handful of lines
        if (!m_connected) {
            firmware_offer_forget_answer(&m_fw_offer);
            LOG_REPEAT(s_link_down, LOG_I, "Wait for network connection\n");
            m_last_step = now;
            return 1000;
        }
        LOG_REPEAT_END(s_link_down, LOG_I, "Network connection up\n");
    }
    if (m_health_check) {
        CheckCurl();
        HealthCheck();
        return 0;
    }
    if (StepPending() >= 0) return 0;
    if (m_state != ZLX_STATE_INIT) {
        if (m_event_notify) {
            if (m_notice_yield) {
                m_notice_yield = 0;  // this step does other work; the notice goes at the next
            } else if (CEventNotifyItem* item = m_queue->Get()) {
                CheckCurl();
                if (NotifyEvent(item->data) == 0)
                    m_notice_refusals.Clear();
                else
                    NoticeFailed(item->data);
                delete item;
                return 0;
            }
        } else {
            FlushQueue();
        }
    }
    switch (m_state) {
        case ZLX_STATE_INIT:
            if (m_engine_on_time < 1) {
                m_wait = 1;
            } else {
                CheckCurl();
                Initialize();
            }
            break;
        case ZLX_STATE_OFFLINE:
            CheckCurl();
            WalkOffline();
            break;
        case ZLX_STATE_EVENT:
            CheckCurl();
            WalkEvent();
            break;
        case ZLX_STATE_DRIVE:
            CheckCurl();
            WalkDrive();
            break;
        case ZLX_STATE_IDLE:
            if ((m_notice_event || m_notice_manual) && m_event_trigger) {
                LOG_I("receive event trigger\n");
                m_event_trigger = 0;
                StartPass();
            } else if (m_notice_interval && m_interval_trigger) {
                m_interval_trigger = 0;
                const time_t wall = link_clock()->Now();
                struct tm tm_local;
                localtime_r(&wall, &tm_local);
                LOG_I("interval trigger %02d:%02d:%02d\n", tm_local.tm_hour, tm_local.tm_min,
                      tm_local.tm_sec);
                CheckCurl();
                StartPass();
            } else {
                DropCurl();
                m_wait = 1;
                return 10;
            }
            break;
        default:
            LOG_E("unknown state %d\n", m_state.load());
            m_state = ZLX_STATE_IDLE;
            break;
    }
    return 0;
}

// The wait after the last step, the Pavon model's link shut-down while the network is off, and
// the link start. -1 when the step goes on, else the milliseconds the loop sleeps.
int CPelinorThread::StepStart(time_t now) {
    if (m_wait > 0 && now - m_last_step < m_wait) return 100;
    m_wait = 0;
    m_last_step = now;

    // A module that ignores the shutdown is told again every 5 s for as long as the network is
    // off: the line is logged a handful of times an hour, with its count.
    static CLogRepeat s_force_down;
    if (!m_net_activated && IsPavon()) {
        if (m_link_started) {
            m_modem->OnStop();
            m_link_started = 0;
            m_wait = 5;
        } else if (ModemShutdownAt("/dev/ttyACM0") != -2) {
            LOG_REPEAT(s_force_down, dr_syslog_info, "Force 3G Down\n");
            m_wait = 5;
        } else if (ModemShutdownAt("/dev/ttyACM3") != -2) {
            LOG_REPEAT(s_force_down, dr_syslog_info, "Force 3G Down\n");
            m_wait = 5;
        } else {
            m_wait = 1;
        }
        return 0;
    }
    LOG_REPEAT_END(s_force_down, dr_syslog_info, "Force 3G Down\n");
    if (!m_link_started) {
        LOG_I("Usb Start, Wait 20 sec\n");
        m_modem->OnStart();
        m_link_started = 1;
        m_wait = 20;
        return 0;
    }
    return -1;
}

// A pending error report, the parked state after one, and a pending firmware download: each
// takes the whole step. -1 when none of them did.
int CPelinorThread::StepPending() {
    if (m_error_code && !m_notice_system_error) {
        dr_syslog_info("Skip Error Report %x\n", m_error_code.load());
        m_error_code = 0;
        m_error_parks = 0;
        return 0;
    }
    if (m_error_code && m_error_yield && !m_error_parks) {
        // A report that parks nothing never holds the uploads: one unit of other work goes
        // between two of its tries.
        m_error_yield = 0;
    } else if (m_error_code) {
        ErrorReport();
        return 0;
    }
    if (m_parked) {
        m_wait = 1;
        return 0;
    }
    if (m_pending_fw && m_fw_yield) {
        // An offer that did not finish never holds the other uploads: one unit of other work
        // goes between two of its tries.
        m_fw_yield = 0;
    } else if (m_pending_fw && firmware_offer_needs_probe(&m_fw_offer)) {
        // The last try stored nothing and the other work did not reach the fleet server: ask it,
        // so that the next try counts toward the drop only while it answers (and an outage takes
        // the retry and health-check rules, as for any upload).
        CheckCurl();
        HealthCheck();
        return 0;
    } else if (m_pending_fw) {
        const int r = DownloadFirmware(m_pending_fw);
        if (r == 1) {
            LOG_I("firmware download not complete\n");
            m_fw_yield = 1;
            if (m_wait == 0) m_wait = m_retry_interval;
        } else {
            LOG_I("%s\n", r == 0 ? "firmware download complete" : "firmware download error skipped");
            OfferFirmware(nullptr);
        }
        return 0;
    }
    return -1;
}

void CPelinorThread::OfferFirmware(pelinor_firmware* fw) {
    if (m_pending_fw) {
        pelinor_firmware_destroy(m_pending_fw);
        delete m_pending_fw;
    }
    m_pending_fw = fw;
    firmware_offer_reset(&m_fw_offer);
    m_fw_yield = 0;
}

void CPelinorThread::StartPass() {
    GlobWork(m_flavour ? ".mdt" : ".event", &m_event_list);
    GlobWork(".drv", &m_drive_list);
    m_list_index = 0;
    if (!m_drive_list.empty())
        m_state = ZLX_STATE_DRIVE;
    else if (!m_event_list.empty())
        m_state = ZLX_STATE_EVENT;
    else
        m_state = ZLX_STATE_IDLE;
}

int CPelinorThread::TryOfflineFile(const std::string& path) {
    const int r = UploadOfflineDriveData(path.c_str(), m_last_drive_upload);
    if (r != ZLX_UPLOAD_KEPT) {
        m_offline_hold.Clear();
        return r;
    }
    return m_offline_hold.Failed(path) ? ZLX_UPLOAD_KEPT : 0;
}

int CPelinorThread::WalkOffline() {
    auto upload = [this](const std::string& path) {
        const int r = TryOfflineFile(path);
        if (r != ZLX_UPLOAD_KEPT) return r;
        // The card files go in time order: one that cannot be read now holds the walk and is
        // tried again after the pause.
        m_wait = m_retry_interval;
        return -1;
    };
    if (walk_list(m_offline_list, m_list_index, upload))
        m_state = m_event_list.empty() ? ZLX_STATE_IDLE : ZLX_STATE_EVENT;
    return 0;
}

int CPelinorThread::WalkEvent() {
    auto upload = [this](const std::string& path) {
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        const int r = UploadEventData(name.data());
        if (r == 0) file_unlink(path.c_str());
        return r;
    };
    if (walk_list(m_event_list, m_list_index, upload)) m_state = ZLX_STATE_IDLE;
    return 0;
}

int CPelinorThread::WalkDrive() {
    auto upload = [this](const std::string& path) {
        const int r = UploadDriveData(path.c_str(), 0);
        if (r == 0) file_unlink(path.c_str());
        return r;
    };
    if (walk_list(m_drive_list, m_list_index, upload))
        m_state = m_event_list.empty() ? ZLX_STATE_IDLE : ZLX_STATE_EVENT;
    return 0;
}

// ---- call outcome ---------------------------------------------------------------------------------

void CPelinorThread::BeforeCall() {
    Report(IPC_LOG_NETWORK_ACTIVE);
}

int CPelinorThread::JudgeStatus(int status) {
    if (status == RPC_CUT) {
        // Our own stop cut the call: no verdict on the link or the server, nothing counted or
        // reported, and its work stays queued.
        LOG_I("call cut by the stop: not counted\n");
        m_wait = 1;  // no call a pass while the flag stays
        return -1;
    }
    firmware_offer_server_status(&m_fw_offer, status);
    if (status == 200 || status == 202) {
        NetworkSuccess();
        return 0;
    }
    if (status == 406)
        NetworkStop();
    else
        NetworkError();
    return -1;
}

int CPelinorThread::CallResult(int status) {
    const int judged = JudgeStatus(status);
    return status == RPC_CUT ? RPC_CUT : judged;
}

void CPelinorThread::NetworkSuccess() {
    m_failure_count = 0;
    m_modem->FastRecover(0);
    Report(IPC_LOG_NETWORK_SUCCESS);
}

void CPelinorThread::NetworkError() {
    ++m_failure_count;
    if (m_failure_count < m_retry_count) {
        Report(IPC_LOG_NETWORK_FAIL);
        dr_syslog_info("network fail %d, interval %d sec \n", m_failure_count, m_retry_interval);
        m_wait = m_retry_interval;
        return;
    }
    Report(IPC_LOG_NETWORK_ERROR);
    dr_syslog_info("Enter Health Check\n");
    m_health_check = 1;
    m_wait = m_health_interval;
    m_failure_count = 0;
    dr_syslog_info("health interval %d sec \n", m_health_interval);
    m_modem->NetworkReconnect();
    DropCurl();
}

void CPelinorThread::NetworkStop() {
    dr_syslog_info("Network will be stop.\n");
    m_net_stop = 1;
    DropCurl();
    m_modem->NetworkReconnect();
    Report(IPC_LOG_NETWORK_ERROR);
    dr_syslog_info(" ============= Don't retry network communication. =============\n");
}

void CPelinorThread::FillCommon(pelinor_common* c) {
    c->driver_id = dup_text(m_driver_id);
    c->fw_version = dup_text(m_fw_version);
    c->vehicle_id = dup_text(m_vehicle_id);
    c->recorder_id = dup_text(m_recorder_id);
    c->phone_number = dup_text(m_modem->GetPhoneNumber());
    fill_datetime(time(nullptr), &c->local_time);
    m_gps_lock.Lock();
    c->position.status = static_cast<unsigned char>(m_gps_status);
    c->position.latitude = m_latitude;
    c->position.longitude = m_longitude;
    m_gps_lock.Unlock();
    c->car_pulse_type = m_car_pulse_type;
    c->power_type = m_power_type;
    c->signal0_enable = m_signal[0];
    c->signal1_enable = m_signal[1];
    c->signal2_enable = m_signal[2];
    c->signal3_enable = m_signal[3];
    c->alarmin0_enable = m_alarmin[0];
    c->alarmin1_enable = m_alarmin[1];
    c->alarmin2_enable = m_alarmin[2];
    c->alarmin3_enable = m_alarmin[3];
}

int CPelinorThread::HealthCheck() {
    HealthCheckRequest req;
    HealthCheckResponse resp;
    BeforeCall();
    const int status = RemoteHealthCheck(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, 0);
    if (status == 200 || status == 202) {
        LOG_I("Health Check Success\n");
        m_health_check = 0;
    }
    return JudgeStatus(status);
}

int CPelinorThread::ErrorReport() {
    const unsigned code = m_error_code;
    int kind;
    if (code & 0x300000)
        kind = 1;
    else if (code & 0x6000000)
        kind = 2;
    else if (code & 0xC00000)
        kind = 3;
    else if (code & 0x1000000)
        kind = 4;
    else {
        LOG_E("no error report code\n");
        // Nothing can be reported for it: forget it rather than try it at every step.
        m_error_code = 0;
        return -1;
    }
    // Parked only for a fault of the card holding the work: a card refused or left unused in
    // the other slot stays so for the whole run, and every run, while the work card is sound.
    if (m_error_parks) m_parked = 1;
    if (code != m_error_told) {
        // The recorder hears of a fault once, not at every try of its report.
        m_error_told = code;
        m_error_refusals = 0;
        Report(IPC_LOG_SD_ERROR);
    }
    CheckCurl();
    ErrorReportRequest req;
    ErrorReportRequest_initialize(&req);
    FillCommon(&req.common);
    req.error_kind = kind;
    ErrorReportResponse resp;
    BeforeCall();
    const int status =
        RemoteErrorReport(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    ErrorReportRequest_destroy(&req);
    const int r = JudgeStatus(status);
    bool done = r == 0;
    if (!done && status != RPC_CUT && !m_error_parks) {
        m_error_yield = 1;
        // A server that answers and keeps refusing it would be asked for ever: the report of a
        // card that holds no work is given up after a few refusals (a link failure or our own
        // cut is no refusal).
        if (status > 0 && ++m_error_refusals >= kErrorReportRefusals) {
            LOG_E("error report %08x refused %d times: given up\n", code, m_error_refusals);
            done = true;
        }
    }
    // A newer code given meanwhile stays for the next step.
    unsigned expected = code;
    if (done && m_error_code.compare_exchange_strong(expected, 0u)) {
        m_error_told = 0;
        m_error_refusals = 0;
        m_error_yield = 0;
    }
    return r;
}

int CPelinorThread::NotifyEvent(const event_notify_data& item) {
    EventNotifyRequest req;
    EventNotifyRequest_initialize(&req);
    FillCommon(&req.common);
    fill_datetime(item.time, &req.event_time);
    req.event_type = static_cast<int>(item.type);
    req.event_position.status = item.gps_status;
    req.event_position.latitude = item.latitude;
    req.event_position.longitude = item.longitude;
    EventNotifyResponse resp;
    BeforeCall();
    const int status =
        RemoteEventNotify(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    EventNotifyRequest_destroy(&req);
    m_notice_status = status;
    return JudgeStatus(status);
}

// ---- engine off -----------------------------------------------------------------------------------

void CPelinorThread::EngineOff() {
    LOG_I("engine off\n");
    // What the drive left unsent is released now; notices the message loop queues while the
    // pass runs are kept for the next drive.
    FlushQueue();
    m_event_list.clear();
    m_drive_list.clear();
    if (!m_quick_terminate && m_power_type == 2 && m_notice_system_off && m_modem->IsConnected()) {
        GlobWork(m_flavour ? ".mdt" : ".event", &m_event_list);
        GlobWork(".drv", &m_drive_list);
        CheckCurl();
        // The pass ends on the stop and on its deadline; what it did not send stays.
        const time_t deadline = link_clock()->Monotonic() + (m_network_timeout > 0 ? m_network_timeout : 1);
        bool ok = true;
        for (size_t i = 0; ok && i < m_offline_list.size();) {
            std::string& path = m_offline_list[i];
            if (path.empty()) {
                ++i;
                continue;
            }
            if (PassGoesOn(deadline) != 0) {
                ok = false;
                break;
            }
            const int r = TryOfflineFile(path);
            if (r == 0) {
                path.clear();
                ++i;
                continue;
            }
            LOG_E("Upload fail %s\n", path.c_str());
            // As in the walk, a card file that cannot be opened is tried again after the pause;
            // any other failure ends the pass.
            if (r != ZLX_UPLOAD_KEPT ||
                !backlog_hold_pause(m_retry_interval, [&] { return PassGoesOn(deadline) == 0; }))
                ok = false;
        }
        for (size_t i = 0; ok && i < m_drive_list.size(); ++i) {
            if (PassGoesOn(deadline) != 0) break;
            const int r = UploadDriveData(m_drive_list[i].c_str(), 1);
            if (r < 0) {
                LOG_E("Upload fail %s\n", m_drive_list[i].c_str());
                ok = false;
            } else if (r == 0) {
                file_unlink(m_drive_list[i].c_str());
            }
        }
        for (size_t i = 0; ok && i < m_event_list.size(); ++i) {
            if (PassGoesOn(deadline) != 0) break;
            std::vector<char> name(m_event_list[i].begin(), m_event_list[i].end());
            name.push_back('\0');
            const int r = UploadEventData(name.data());
            if (r < 0) {
                LOG_E("Upload fail %s\n", m_event_list[i].c_str());
                ok = false;
            } else if (r == 0) {
                file_unlink(m_event_list[i].c_str());
            }
        }
    } else if (m_quick_terminate) {
        LOG_I("Quick Terminate\n");
    } else {
        LOG_I("network disconnected or disable engine off timing \n");
    }
    m_event_list.clear();
    m_drive_list.clear();
    if (m_shutdown_notify && m_modem->IsConnected() && IsPavon()) {
        ShutdownNotifyRequest req;
        ShutdownNotifyRequest_initialize(&req);
        FillCommon(&req.common);
        req.reason = m_quick_terminate ? PELINOR_SHUTDOWN_AT_ONCE : PELINOR_SHUTDOWN_NORMAL;
        ShutdownNotifyResponse resp;
        CheckCurl();
        BeforeCall();
        // At a stop the cancel flag is already set and would end the notice before it is sent:
        // it gets a short time-out of its own instead, well inside the stop's time budget.
        const bool stopping = m_quick_terminate || m_cancel;
        const int limit = stopping ? 1 : 3;
        const int timeout = m_network_timeout < limit ? m_network_timeout : limit;
        const int status = RemoteShutdownNotify(mCurl, m_url, &req, &resp, timeout,
                                                stopping ? nullptr : &m_cancel, m_compression);
        if (status != 200 && status != 202)
            LOG_E("shutdown notice (reason %d, time-out %d s) not delivered\n", req.reason, timeout);
        ShutdownNotifyRequest_destroy(&req);
    }
    m_modem->OnStop();
    // The link is down now: the interval rule must not go on seeing it up.
    m_connected = 0;
    m_state = ZLX_STATE_INIT;
    DropCurl();
}
