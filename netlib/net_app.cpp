#include "net_app.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "link_clock.h"
#include "stop_bound.h"
#include "thread.h"

namespace {

const char kMtqDevice[] = "/dev/multitarget_queue";
const char kModelFile[] = "/proc/orva_model";
constexpr int kPollMs = 100;

// Data length limits of the messages a network program takes from the recorder.
struct rx_rule {
    int min;
    int max;
    bool text;  // NUL-terminated (or cut by the frame's end) text of at most 127 characters
};
bool rx_rule_of(uint32_t id, rx_rule* r) {
    switch (id) {
        case ipc_new_drv:
            *r = {4 + 4, IPC_DATA_MAX, false};  // engine-on time + record, checked by its struct id
            return true;
        case ipc_new_event:
            *r = {12, 12, false};
            return true;
        case ipc_new_drv_file:
        case ipc_new_event_file:
            *r = {1, IPC_TEXT_MAX + 1, true};
            return true;
        case ipc_changed_config:
        case ipc_new_first_mdt_time:
            *r = {4, 4, false};
            return true;
        case ipc_net_event_notify:
            *r = {NET_EVENT_NOTIFY_SIZE, NET_EVENT_NOTIFY_SIZE, false};
            return true;
        case ipc_net_event_file:
            *r = {(int)sizeof(_net_event_file_info_t), (int)sizeof(_net_event_file_info_t), false};
            return true;
        case ipc_command_snapshot:
            *r = {0, 0, false};
            return true;
        default:
            return false;
    }
}

void local_tm(long t, struct tm* out) {
    time_t tt = (time_t)t;
    if (!localtime_r(&tt, out)) memset(out, 0, sizeof(*out));
}

double rec_double(const void* p, int off) {
    double d;
    memcpy(&d, static_cast<const uint8_t*>(p) + off, sizeof d);
    return d;
}

}  // namespace

CNetApp::CNetApp() : m_mtq_fd(-1), m_running(0) {}

CNetApp::~CNetApp() {
    m_kvmsg.Clean();
    if (m_mtq_fd >= 0) bsp_close(m_mtq_fd);
}

// ---- channels ---------------------------------------------------------------------------------

int CNetApp::InitInstance() {
    if (m_kvmsg.Init(IPC_ENDPOINT_NETWORK) != 0) {
        dr_log_printf("mKvMsg.Init: %s\n", strerror(errno));
        return -1;
    }
    if (m_mtq_fd < 0) {
        int fd = bsp_open(kMtqDevice, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            LOG_E("mtq open. %s\n", strerror(errno));
            m_kvmsg.Clean();
            return -1;
        }
        mtq_stream stream;
        memset(&stream, 0, sizeof(stream));
        snprintf(stream.name, sizeof(stream.name), "%s", MTQ_STREAM_NAME);
        snprintf(stream.client, sizeof(stream.client), "%s", "NET_XXX");
        stream.role = MTQ_ROLE_RECEIVER;
        stream.depth = MTQ_RECEIVER_DEPTH;
        if (bsp_ioctl(fd, MTQ_IOCTL_OPEN_STREAM, &stream) < 0) {
            LOG_E("mtq reciever stream open. %s\n", strerror(errno));
            m_kvmsg.Clean();
            bsp_close(fd);
            return -1;
        }
        m_mtq_fd = fd;
    }

    // The model name is exported without its line end, so that "PAVON" compares equal.
    unsetenv("MODEL");
    FILE* f = bsp_fopen(kModelFile, "r");
    if (f) {
        char model[256];
        if (fgets(model, sizeof(model), f)) {
            LOG_I("model is %s(%d)\n", model, (int)strlen(model));
            model[strcspn(model, "\r\n")] = 0;
            setenv("MODEL", model, 1);
        }
        fclose(f);
    }
    return 0;
}

int CNetApp::ExitInstance() {
    m_kvmsg.Clean();
    if (m_mtq_fd >= 0) {
        if (bsp_ioctl(m_mtq_fd, MTQ_IOCTL_CLOSE_STREAM, nullptr) < 0)
            LOG_E("mtq reciever stream close. %s\n", strerror(errno));
        bsp_close(m_mtq_fd);
        m_mtq_fd = -1;
    }
    LOG_I("CNetApp::ExitInstance\n");
    return 0;
}

int CNetApp::Exit() {
    // The clock read is async-signal-safe: the stop handler calls this.
    long long none = 0;
    const long long now = thread_monotonic_ms();
    m_stop_at_ms.compare_exchange_strong(none, now > 0 ? now : 1);
    m_running.store(0);
    if (std::atomic<int>* abort = m_abort_flag.load()) abort->store(1);
    return 0;
}

long long CNetApp::StopDeadlineMs() const {
    const long long at = m_stop_at_ms.load();
    return (at > 0 ? at : thread_monotonic_ms()) + NET_STOP_BOUND_MS;
}

void CNetApp::ReleaseWorker(CThread* thread, const std::function<void()>& free) {
    if (thread) {
        // Decided on a stopped worker: one still running is stopped here first, within its stop
        // bound, so that a free that would stop it cannot leave it running under withdrawn flags.
        if (thread->IsRunThread()) thread->Terminate();
        if (thread->IsRunThread() || thread->ReclaimLeft() != 0) return;
    }
    WatchAbort(nullptr);
    link_set_abort(nullptr);
    free();
}

int CNetApp::Run() {
    // Running is set before the channels open, so an Exit (a signal) during the set-up is kept.
    m_running.store(1);
    InitInstance();  // without channels the loop only waits: the program stays up
    LOG_I("ipc udp start. pid=%d, %d\n", (int)getpid(), m_kvmsg.GetFd());
    // The frame plus one byte for the NUL written after the body.
    unsigned char frame[IPC_FRAME_MAX + 1];
    int result = 0;
    while (m_running.load() == 1) {
        struct pollfd pfd[2];
        pfd[0].fd = m_kvmsg.GetFd();
        pfd[0].events = POLLIN;
        pfd[0].revents = 0;
        pfd[1].fd = m_mtq_fd;
        pfd[1].events = POLLIN;
        pfd[1].revents = 0;
        int n = bsp_poll(pfd, 2, kPollMs);
        OnLoop();
        if (n <= 0) continue;
        if (pfd[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            int r = m_kvmsg.Receive(reinterpret_cast<kv_msgbuf*>(frame), IPC_FRAME_MAX);
            if (r < 1) {
                // A frame the device dropped as junk leaves nothing to read: not a broken link.
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                LOG_E("failed to mKvMsg.Receive()\n");
                result = -1;
                break;
            }
            DispatchFrame(frame, r);
        }
        if (pfd[1].revents & POLLIN) PollMedia();
    }
    // Close the channels on every way out: the program tears its threads down after Run.
    ExitInstance();
    return result;
}

void CNetApp::DispatchFrame(unsigned char* frame, int bytes) {
    const kv_msgbuf* f = reinterpret_cast<const kv_msgbuf*>(frame);
    if (kv_msg_check_frame(f, bytes, IPC_MASK_RECORDER, IPC_MASK_NETWORK) != 0) return;
    if (bytes < IPC_FRAME_HEAD + (int)sizeof(ipc_header) || bytes > IPC_FRAME_MAX) {
        LOG_E("ipc frame of %d bytes dropped\n", bytes);
        return;
    }
    frame[bytes] = 0;
    const uint32_t id = rec_u32(frame, IPC_FRAME_HEAD);
    unsigned char* d = frame + IPC_FRAME_HEAD + sizeof(ipc_header);
    const int len = bytes - IPC_FRAME_HEAD - (int)sizeof(ipc_header);
    rx_rule rule;
    if (!rx_rule_of(id, &rule)) {
        LOG_I("Unknown ipc id %08x, data len %d\n", id, len);
        return;
    }
    if (len < rule.min || len > rule.max) {
        LOG_E("ipc id %u dropped: data length %d outside %d..%d\n", id, len, rule.min, rule.max);
        return;
    }
    if (rule.text && strnlen(reinterpret_cast<const char*>(d), (size_t)len) > (size_t)IPC_TEXT_MAX) {
        LOG_E("ipc id %u dropped: text longer than %d characters\n", id, IPC_TEXT_MAX);
        return;
    }
    switch (id) {
        case ipc_new_drv: {
            const long engine_on = (long)rec_u32(d, 0);
            unsigned char* rec = d + 4;
            const int rec_len = len - 4;
            const uint32_t sid = rec_u32(rec, 0);
            if (sid == STRUCT_ID_DRV_FRAME_INFO) {
                if (rec_len < DRV_FRAME_INFO_SIZE) {
                    LOG_E("drive record of %d bytes dropped\n", rec_len);
                    return;
                }
                OnNewDrv(engine_on, reinterpret_cast<st_DRV_FRAME_INFO*>(rec));
            } else if (sid == STRUCT_ID_DRV_FRAME_INFO_EX_V2) {
                const int extra =
                    rec_len >= DRV_FRAME_INFO_EX_HEAD_SIZE ? (int16_t)rec_u16(rec, DRV_EX_OFF_EXTRA_LEN) : -1;
                if (extra < 0 || DRV_FRAME_INFO_EX_HEAD_SIZE + extra > rec_len) {
                    LOG_E("drive record of %d bytes (extra %d) dropped\n", rec_len, extra);
                    return;
                }
                OnNewDrvEx(engine_on, reinterpret_cast<st_DRV_FRAME_INFO_EX_V2*>(rec));
            } else {
                LOG_T("unsupport struct id %08x\n", sid);
            }
            break;
        }
        case ipc_new_event: {
            const unsigned long long flags =
                (unsigned long long)rec_u32(d, 4) | (unsigned long long)rec_u32(d, 8) << 32;
            OnNewEvent((long)rec_u32(d, 0), (long long)flags);
            break;
        }
        case ipc_new_drv_file:
            OnNewDrvFile(reinterpret_cast<const char*>(d));
            break;
        case ipc_new_event_file:
            OnNewEventFile(reinterpret_cast<const char*>(d));
            break;
        case ipc_changed_config:
            LOG_I("new file start time %lu\n", (unsigned long)rec_u32(d, 0));
            OnChangedConfig((long)rec_u32(d, 0));
            break;
        case ipc_net_event_notify:
            OnNetEventNotify(reinterpret_cast<_net_event_notify_t*>(d));
            break;
        case ipc_net_event_file: {
            _net_event_file_info_t* info = reinterpret_cast<_net_event_file_info_t*>(d);
            info->name[sizeof(info->name) - 1] = 0;
            OnNetEventFile(info);
            break;
        }
        case ipc_command_snapshot:
            LOG_I("received ipc_command_snapshot!!\n");
            OnCmdSnapShot();
            break;
        case ipc_new_first_mdt_time:
            OnNewFirstMDTTime((long)rec_u32(d, 0));
            break;
        default:
            break;
    }
}

void CNetApp::PollMedia() {
    mtq_item item;
    memset(&item, 0, sizeof(item));
    if (bsp_ioctl(m_mtq_fd, MTQ_IOCTL_GET, &item) < 0) {
        LOG_E("mtq empty. %s\n", strerror(errno));
        return;
    }
    const size_t len = item.length;
    void* map = nullptr;
    if (len > 0) {
        map = bsp_mmap(nullptr, len, PROT_READ, MAP_SHARED, m_mtq_fd, 0);
        if (map == MAP_FAILED) {
            LOG_E("mtq mmap error. %s\n", strerror(errno));
            // Released all the same: an item left held would wedge the queue.
            if (bsp_ioctl(m_mtq_fd, MTQ_IOCTL_RELEASE, nullptr) < 0)
                LOG_E("mtq error. %s\n", strerror(errno));
            return;
        }
    }
    static char s_empty[8];
    char* data = map ? static_cast<char*>(map) : s_empty;
    const uint32_t sid = rec_u32(item.header, 0);
    if (sid == STRUCT_ID_FRAME_INFO_V4) {
        st_FRAME_INFO_V4* hdr = reinterpret_cast<st_FRAME_INFO_V4*>(item.header);
        const int media = item.header[FRAME_OFF_TYPE];
        // Handlers copy as many payload bytes as the record names: never more than arrived.
        const uint32_t payload = rec_u32(item.header, offsetof(st_FRAME_INFO_V4, dwPayloadLength));
        if (payload > len) {
            LOG_E("media item of %zu byte names %u payload byte, dropped\n", len, payload);
        } else {
            switch (media) {
                case FRAME_TYPE_VIDEO:
                    OnNewImage(hdr, data);
                    break;
                case FRAME_TYPE_GSENSOR:
                    OnNewGSensor(hdr, data);
                    break;
                case FRAME_TYPE_GYRO:
                    OnNewGyroSensor(hdr, data);
                    break;
                default:
                    LOG_E("unknown media type(%d)\n", media);
                    break;
            }
        }
    } else if (sid == STRUCT_ID_DRV_FRAME_INFO) {
        if (len >= 4)
            OnNewDrv((long)rec_u32(data, 0), reinterpret_cast<st_DRV_FRAME_INFO*>(item.header));
        else
            LOG_E("drive item without its engine-on time dropped\n");
    }
    if (map) bsp_munmap(map, len);
    if (bsp_ioctl(m_mtq_fd, MTQ_IOCTL_RELEASE, nullptr) < 0) LOG_E("mtq error. %s\n", strerror(errno));
}

// ---- handlers ---------------------------------------------------------------------------------

void CNetApp::ConvertDrvEx(const void* ex_head, void* out127) {
    st_DRV_FRAME_INFO_EX_V2 ex;
    memcpy(&ex, ex_head, sizeof ex);
    st_DRV_FRAME_INFO o;
    memset(&o, 0, sizeof o);
    o.struct_id = DRV_FRAME_INFO_ID;
    o.version = DRV_FRAME_INFO_VERSION;
    o.time = ex.time;
    o.utc_offset = ex.utc_offset;
    o.dst = ex.dst;
    o.reserved2 = ex.reserved2;  // travels with the time fields
    o.msec = ex.msec;
    o.gps = ex.gps;
    o.g_x = ex.g_x;
    o.g_y = ex.g_y;
    o.g_z = ex.g_z;
    o.one = 1;
    o.car_signal = ex.car_signal;
    o.speed = ex.speed;
    o.alarm_in = ex.alarm_in;
    o.alarm_out = ex.alarm_out;
    o.engine_speed = ex.engine_speed;
    memcpy(out127, &o, sizeof o);
}

int CNetApp::OnNewDrv(long, st_DRV_FRAME_INFO*) {
    return 0;
}

int CNetApp::OnNewDrvEx(long engine_on_time, st_DRV_FRAME_INFO_EX_V2* record) {
    st_DRV_FRAME_INFO rec;
    ConvertDrvEx(record, &rec);
    return OnNewDrv(engine_on_time, &rec);
}

int CNetApp::OnNewGSensor(st_FRAME_INFO_V4*, char*) {
    return 0;
}
int CNetApp::OnNewGyroSensor(st_FRAME_INFO_V4*, char*) {
    return 0;
}
int CNetApp::OnNewImage(st_FRAME_INFO_V4*, char*) {
    return 0;
}
int CNetApp::OnNewEvent(long, long long) {
    return 0;
}
int CNetApp::OnNewDrvFile(const char*) {
    return 0;
}
int CNetApp::OnNewEventFile(const char*) {
    return 0;
}
int CNetApp::OnNewFirstMDTTime(long) {
    return 0;
}

int CNetApp::OnChangedConfig(long start_time) {
    struct tm t;
    local_tm(start_time, &t);
    LOG_I("Changed config %04d/%02d/%02d %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
          t.tm_hour, t.tm_min, t.tm_sec);
    return 0;
}

int CNetApp::OnCmdSnapShot() {
    LOG_I("CNetApp::OnCmdSnapShot()\n");
    return 0;
}

int CNetApp::OnNetEventNotify(_net_event_notify_t* notify) {
    const uint8_t* n = reinterpret_cast<const uint8_t*>(notify);
    struct tm t;
    local_tm((long)rec_u32(n, 8), &t);
    const int gps = 16;  // st_GPS: status, latitude, longitude, ..., hour at 31, minute 33, second 35
    LOG_I(
        "NetEventNotify info(%04X) type(%04x), time(%04d/%02d/%02d %02d:%02d:%02d "
        "GPS(%d,gps_ts(%02d:%02d:%02d), "
        "LAT(%f) Lon(%f)), GSNR(%d,%d,%d)\n",
        rec_u32(n, 0), rec_u32(n, 4), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
        t.tm_sec, n[gps], rec_u16(n, gps + 31), rec_u16(n, gps + 33), rec_u16(n, gps + 35),
        rec_double(n, gps + 1), rec_double(n, gps + 9), (int16_t)rec_u16(n, 56), (int16_t)rec_u16(n, 58),
        (int16_t)rec_u16(n, 60));
    return 0;
}

int CNetApp::OnNetEventFile(_net_event_file_info_t* info) {
    LOG_I("New Event File %s, %08x\n", info->name, info->event_time);
    return 0;
}

// ---- notifications ----------------------------------------------------------------------------

int CNetApp::IpcSend(ipc_header* message, int data_len) {
    if (!message || data_len < 0 || data_len > IPC_DATA_MAX) {
        LOG_E("ipc message of %d bytes not sent\n", data_len);
        return -1;
    }
    kv_msgbuf frame;
    frame.src = IPC_MASK_NETWORK;
    frame.dst = IPC_MASK_RECORDER;
    frame.reserved = 0;
    frame.length = (uint32_t)(data_len + sizeof(ipc_header));
    memcpy(frame.data, message, (size_t)data_len + sizeof(ipc_header));
    return m_kvmsg.Send(&frame, IPC_FRAME_HEAD + (int)frame.length);
}

namespace {
struct __attribute__((packed)) msg_buf {
    ipc_header head;
    char data[sizeof(ipc_update_config_header)];
};
}  // namespace

int CNetApp::SendWords(ipc_message id, const int32_t* words, int count) {
    msg_buf m;
    m.head.id = id;
    m.head.seq = 0;
    if (count > 0) memcpy(m.data, words, sizeof(int32_t) * (size_t)count);
    return IpcSend(&m.head, (int)sizeof(int32_t) * count);
}

// Texts travel with their NUL; the recorder's fields hold at most 127 characters, so a longer
// text is cut there rather than refused.
int CNetApp::SendText(ipc_message id, const char* text) {
    msg_buf m;
    m.head.id = id;
    m.head.seq = 0;
    if (!text) text = "";
    size_t n = strlen(text);
    if (n > (size_t)IPC_TEXT_MAX) {
        LOG_E("ipc id %u: text of %zu characters cut to %d\n", (unsigned)id, n, IPC_TEXT_MAX);
        n = IPC_TEXT_MAX;
    }
    memcpy(m.data, text, n);
    m.data[n] = 0;
    return IpcSend(&m.head, (int)n + 1);
}

int CNetApp::OnSystemLog(int code, int arg) {
    const int32_t w[2] = {code, arg};
    SendWords(ipc_system_log, w, 2);
    LOG_I("Ipc System Log %d ---\n", code);
    return 0;
}

int CNetApp::OnUpdateConfig(const char* vehicle_id, const char* driver_id, const char* setting_path,
                            int reboot) {
    ipc_update_config_header h;
    memset(&h, 0, sizeof(h));
    if (vehicle_id) {
        h.vehicle_flag = 1;
        snprintf(h.vehicle_id, sizeof(h.vehicle_id), "%s", vehicle_id);
    }
    if (driver_id) {
        h.driver_flag = 1;
        snprintf(h.driver_id, sizeof(h.driver_id), "%s", driver_id);
    }
    if (setting_path) {
        h.setting_flag = 1;
        snprintf(h.setting_path, sizeof(h.setting_path), "%s", setting_path);
    }
    h.reboot_flag = reboot;
    if (h.vehicle_flag || h.driver_flag || h.setting_flag) {
        msg_buf m;
        m.head.id = ipc_update_config;
        m.head.seq = 0;
        memcpy(m.data, &h, sizeof(h));
        IpcSend(&m.head, (int)sizeof(h));
    }
    return 0;
}

int CNetApp::OnAlarmOutControl(int mask, int duration) {
    const int32_t w[2] = {mask, duration};
    SendWords(ipc_alarm_out_control, w, 2);
    LOG_I("alarm out control %08x, %d\n", mask, duration);
    return 0;
}

int CNetApp::OnFWUpgrade(const char* path) {
    SendText(ipc_fw_upgrade, path);
    LOG_I("new fw path is %s\n", path ? path : "");
    return 0;
}

int CNetApp::OnRemoteEvent(long long flags) {
    LOG_I("Remote event %016llx\n", flags);
    return 0;
}

int CNetApp::OnRemoteReboot() {
    LOG_I("Remote reboot\n");
    SendWords(ipc_remote_reboot, nullptr, 0);
    LOG_I("Ipc remote reboot ---\n");
    return 0;
}

int CNetApp::OnRemoteCalibration(int value) {
    LOG_I("Remote calibration %x\n", value);
    const int32_t w[1] = {value};
    SendWords(ipc_remote_calibration, w, 1);
    LOG_I("Ipc remote calibration %x ---\n", value);
    return 0;
}

int CNetApp::OnRemoteMediaFormat(int value) {
    LOG_I("Remote media format %x\n", value);
    const int32_t w[1] = {value};
    SendWords(ipc_remote_media_format, w, 1);
    LOG_I("Ipc remote format ---\n");
    return 0;
}

int CNetApp::OnServerNotiWav(int index) {
    LOG_I("ZLXCMD_SERVERNOTIWAV %d\n", index);
    const int32_t w[1] = {index};
    SendWords(ipc_server_noti_wav, w, 1);
    LOG_I("Ipc remote noti wav ---\n");
    return 0;
}

int CNetApp::OnCurrentID(const char* phone_number) {
    SendText(ipc_current_id, phone_number);
    LOG_I("current id(phone number) is %s\n", phone_number ? phone_number : "");
    return 0;
}

int CNetApp::OnShutdownMode(int mode) {
    LOG_I("3GModem shutdown mode is %d\n", mode);
    const int32_t w[1] = {mode};
    SendWords(ipc_shutdown_mode, w, 1);
    return 0;
}

int CNetApp::OnCurrentStatus(unsigned long long status) {
    const int32_t w[2] = {(int32_t)(uint32_t)status, (int32_t)(uint32_t)(status >> 32)};
    SendWords(ipc_current_status, w, 2);
    return 0;
}

int CNetApp::OnCurrentIMEI(const char* imei) {
    SendText(ipc_current_imei, imei);
    LOG_T("%s\n", imei ? imei : "");
    dr_syslog_info("current imei is %s\n", imei ? imei : "");
    return 0;
}

int CNetApp::OnCurrentMEID(const char* meid) {
    SendText(ipc_current_meid, meid);
    LOG_T("%s\n", meid ? meid : "");
    dr_syslog_info("current meid is %s\n", meid ? meid : "");
    return 0;
}

int CNetApp::OnCurrentTemperature(const char* temperature) {
    SendText(ipc_current_temperature, temperature);
    return 0;
}

int CNetApp::OnModemInfo(const char* version) {
    SendText(ipc_modem_info, version);
    LOG_T("%s\n", version ? version : "");
    return 0;
}

void log_engine_on(long engine_on) {
    struct tm t;
    local_tm(engine_on, &t);
    dr_syslog_info("engine_on time  %04d/%02d/%02d %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1,
                   t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}
