// The initialize exchange with the fleet server: its settings applied within their ranges, its
// commands carried out in order, the smaller uploads those commands ask for, and the choice of
// how much of the backlog on the cards and in the work folder this drive sends.
#include "server_setup.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "board.h"
#include "drv_packet_format.h"
#include "dr_log.h"
#include "file_utils.h"
#include "mdt_format.h"
#include "mdt_reader.h"
#include "rpc_wire.h"
#include "upload_content.h"
#include "zlx_uploader.h"

namespace {

// Record ids of a card drive file and their sizes (the recording engine's format).
constexpr uint32_t kDrvFileHead = MDT_ID_DRV_FILE;  // 36 bytes
constexpr uint32_t kDrvDriveHead = 0xE6EF00AAu;     // 143 bytes
constexpr uint32_t kDrvFrame = DRV_FRAME_INFO_ID;   // 127 bytes
constexpr uint32_t kDrvFrame1 = 0xE5EF01AAu;        // 127 bytes
constexpr uint32_t kDrvFrameEx = DRV_FRAME_INFO_EX_V2_ID;
constexpr uint32_t kDrvFrameEx1 = DRV_FRAME_INFO_EX_V2_CALC_ID;
constexpr int kDrvFileHeadSize = 36;
constexpr int kDrvDriveHeadSize = 143;
constexpr int kDrvFrameSize = 127;
// The extended frame has a fixed part of this size, followed by extra data whose length is stored
// in the fixed part as two bytes, low byte first, at kDrvExtraAt. kDrvExtraMax is the largest
// length the walk over a file accepts.
constexpr int kDrvFrameExHead = 96;
constexpr int kDrvExtraAt = 82;
constexpr int kDrvExtraMax = 4096;

// Ranges the device takes from the server; anything else keeps the value it has.
constexpr int kNetworkTimeoutMin = 1;  // 0 would be no time limit at all for a call
constexpr int kNetworkTimeoutMax = 9999;
// The server sends its limit in MB, kept here in KB: 0 to 9999 MB.
constexpr int kMaxTransferMaxKb = 9999 * 1000;

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads exactly `n` decimal digits.
bool read_digits(const char*& p, int n, long long* out) {
    // p moves on with each digit accepted and stops on the first character that is not one. The
    // NUL at the end of a name is no digit, so a short name fails without being read past its end.
    // *out is written only on success.
    long long v = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

// "YYYYMMDD_hhmmss" at p as a local time; -1 when it is not one.
time_t read_local_stamp(const char*& p) {
    long long y, mo, d, h, mi, s;
    // The tests run from left to right, so their order is the layout of the stamp. A name that
    // ends where the '_' should be, such as "20240131", leaves p one past its NUL. Callers must
    // therefore check for -1 before they look at p again.
    if (!read_digits(p, 4, &y) || !read_digits(p, 2, &mo) || !read_digits(p, 2, &d) || *p++ != '_' ||
        !read_digits(p, 2, &h) || !read_digits(p, 2, &mi) || !read_digits(p, 2, &s))
        return -1;
    // Second 60 is let through here and left to mktime: 12:00:60 becomes 12:01:00. In 23:59:60 the
    // carry changes the day, so the comparison after mktime turns that one down.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return -1;
    struct tm tm_local;
    memset(&tm_local, 0, sizeof tm_local);
    tm_local.tm_year = static_cast<int>(y - 1900);
    tm_local.tm_mon = static_cast<int>(mo - 1);
    tm_local.tm_mday = static_cast<int>(d);
    tm_local.tm_hour = static_cast<int>(h);
    tm_local.tm_min = static_cast<int>(mi);
    tm_local.tm_sec = static_cast<int>(s);
    // -1 lets mktime find out whether daylight saving time applied on that date. The names carry
    // no flag for it.
    tm_local.tm_isdst = -1;
    const time_t t = mktime(&tm_local);
    // A day the month does not have (31 April) moves on to the next month: not a valid time.
    if (t == static_cast<time_t>(-1) || tm_local.tm_mday != d || tm_local.tm_mon != mo - 1) return -1;
    return t;
}

}  // namespace

// ---- time and names -----------------------------------------------------------------------------

time_t MakeUtcTime(struct tm* tm, long utc_offset) {
    // mktime reads the fields as the device's own local time and also overwrites the structure,
    // its tm_gmtoff included. That is why the offset the fields were really written in comes as a
    // separate argument.
    tm->tm_isdst = -1;
    time_t t = mktime(tm);
    if (t == static_cast<time_t>(-1)) return -1;
    struct tm back;
    localtime_r(&t, &back);
    // Moves the result from the device's zone to the sender's. On a device at UTC+9, 12:00 with
    // utc_offset 0 first comes out as 03:00 UTC; adding 32400 - 0 gives 12:00 UTC. The device's
    // offset is taken at that very moment, so daylight saving time is included.
    if (back.tm_gmtoff != utc_offset) t += back.tm_gmtoff - utc_offset;
    return t < 0 ? -1 : t;
}

// The wire offset is in minutes and becomes seconds here, so 540 turns into 32400. A date before
// 1970, an all-zero record included, comes out as -1. FilterDrv and FilterEvent then find no file
// too old.
time_t pelinor_datetime_to_time(const pelinor_datetime& dt) {
    struct tm tm_in;
    memset(&tm_in, 0, sizeof tm_in);
    tm_in.tm_year = dt.year - 1900;
    tm_in.tm_mon = dt.month - 1;
    tm_in.tm_mday = dt.day;
    tm_in.tm_hour = dt.hour;
    tm_in.tm_min = dt.minute;
    tm_in.tm_sec = dt.second;
    tm_in.tm_gmtoff = dt.gmt_offset * 60L;
    return MakeUtcTime(&tm_in, dt.gmt_offset * 60L);
}

// Converts seconds of driving into upload bytes for the size limit. FilterDrv multiplies by it:
// one hour counts as 2505600 bytes for kind 1 and as 457200 bytes for a kind not listed. The kind
// is the rate set by the server's PELINOR_CMD_GSENSOR_RATE command, 0 until one arrives.
int zlx_drv_bytes_per_second(int kind) {
    switch (kind) {
        case 1: return 696;
        case 10:
        case 20: return 146;
        case 11: return 102;
        case 21: return 156;
        default: return 127;
    }
}

// Accepts exactly ten digits, '_', the local time stamp and ".drv", for example
// "0000000012_20240131_081500.drv". The ten digits are checked but not used. The time must be
// tested before the suffix, because p is only good for reading after a valid stamp.
time_t zlx_drv_name_time(const char* base) {
    const char* p = base;
    long long seq;
    if (!read_digits(p, 10, &seq) || *p++ != '_') return -1;
    const time_t t = read_local_stamp(p);
    if (t < 0 || strcmp(p, ".drv") != 0) return -1;
    return t;
}

// Only the character after the stamp is checked, not the rest of the name or its extension. The
// list handed to FilterEvent was already gathered by extension.
time_t zlx_event_name_time(const char* base) {
    const char* p = base;
    const time_t t = read_local_stamp(p);
    // The application's event files carry the two letters of the event after the time
    // ("..._XY.event"): they are event files as much as "YYYYMMDD_hhmmss.mdt" is.
    if (t < 0 || (*p != '.' && *p != '_')) return -1;
    return t;
}

// Walks the file from record to record and counts the frames, one second for each. A file of 36 +
// 143 + 60 * 127 = 7799 bytes with one head of each kind gives 60. -1 means only that the file
// could not be opened, and FilterDrv then looks at errno. Damage further in ends the walk and
// returns the seconds counted so far.
int zlx_drv_count_seconds(const char* path) {
    const int fd = bsp_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    FILE* f = bsp_fdopen(fd, "rb");
    if (!f) {
        // Without a stream nothing else owns the descriptor, so it is closed here. Once bsp_fdopen
        // has succeeded, the fclose at the end closes both.
        bsp_close(fd);
        return -1;
    }
    int seconds = 0;
    long pos = 0;
    unsigned char head[kDrvFrameExHead];
    for (;;) {
        // Each pass seeks to an absolute position, so the reads and seeks made inside a record do
        // not disturb the walk. Seeking past the end can succeed; it is the failed read of the
        // four id bytes that ends the loop at the end of the file.
        if (fseek(f, pos, SEEK_SET) != 0 || fread(head, 1, 4, f) != 4) break;
        const uint32_t id = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                            static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
        if (id == kDrvFileHead) {
            pos += kDrvFileHeadSize;
        } else if (id == kDrvDriveHead) {
            pos += kDrvDriveHeadSize;
        } else if (id == kDrvFrame || id == kDrvFrame1) {
            // A record cut short by a power cut is not a second.
            if (fseek(f, pos + kDrvFrameSize - 1, SEEK_SET) != 0 || fgetc(f) == EOF) break;
            ++seconds;
            pos += kDrvFrameSize;
        } else if (id == kDrvFrameEx || id == kDrvFrameEx1) {
            if (fread(head + 4, 1, kDrvFrameExHead - 4, f) != kDrvFrameExHead - 4) break;
            // Bytes 0x10 and 0x01 give 0x0110 = 272, so the next record starts 96 + 272 = 368
            // bytes further on. The limit below stops the walk at a damaged length instead of
            // letting it jump into the middle of other data.
            const int extra = head[kDrvExtraAt] | head[kDrvExtraAt + 1] << 8;
            if (extra > kDrvExtraMax) {
                dr_syslog_info("file %s, pos=%ld Invalid ExtraDataSize %d\n", path, pos, extra);
                break;
            }
            ++seconds;
            pos += kDrvFrameExHead + extra;
        } else {
            dr_syslog_info("Unknown struct id = %08x, pos = %ld, %x</error>\n", id, pos, id);
            break;
        }
    }
    fclose(f);
    return seconds;
}

// ---- the exchange -------------------------------------------------------------------------------

int CPelinorThread::IsServerSecure() const { return strncasecmp(m_url, "https://", 8) == 0; }

// Gives the settings in force in the units of zlx_config_t, the same ones CheckConfig takes: the
// interval in minutes though the member holds seconds, the transfer limit in KB. ApplySetup starts
// from this copy, so a value it does not replace goes back unchanged.
zlx_config_t CPelinorThread::CurrentConfig() const {
    zlx_config_t c;
    c.interval = m_notice_interval;
    c.event = m_notice_event;
    c.manual_rec = m_notice_manual;
    c.system_off = m_notice_system_off;
    c.system_error = m_notice_system_error;
    c.interval_min = m_interval / 60;
    c.drv_interval = m_drv_interval;
    c.image_count = m_image_count;
    c.network_timeout = m_network_timeout;
    c.retry_count = m_retry_count;
    c.retry_interval = m_retry_interval;
    c.health_interval = m_health_interval;
    c.unit_transfer_size = m_unit_transfer_size;
    c.max_transfer_size = mMaxTransferSize;
    return c;
}

// Asks the server for settings and commands and sets up the backlog from the answer. 200 applies
// what was sent, 202 means the server has nothing special to ask, and both lead to the offline
// state with the list index back at 0. The return value is the verdict on the call alone: a
// command that fails inside ApplySetup does not change it.
int CPelinorThread::Initialize() {
    GetSetupAndCommandRequest req;
    GetSetupAndCommandRequest_initialize(&req);
    FillCommon(&req.common);
    // What commands of an earlier exchange switched on is cleared before the call, so it stays off
    // unless this answer asks for it again, and also if the call fails.
    m_compression = 0;
    m_drive_data_kind = 0;
    m_enhanced_upload = 0;
    m_event_notify = 0;
    m_shutdown_notify = 0;
    GetSetupAndCommandResponse resp;
    GetSetupAndCommandResponse_initialize(&resp);
    BeforeCall();
    const int status = RemoteGetSetupAndCommand(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, 0);
    GetSetupAndCommandRequest_destroy(&req);
    const int r = JudgeStatus(status);
    if (status == 200) {
        ApplySetup(&resp);
    } else if (status == 202) {
        dr_syslog_info("Default Operation for initialize\n");
        GlobWork(m_flavour ? ".mdt" : ".event", &m_event_list);
        // With both times at the start of this drive, FilterEvent finds every earlier event file
        // too old. It deletes them from the work folder, keeps files of the current drive on disk,
        // and leaves the event list without either.
        m_last_drive_upload = m_engine_on_time;
        m_last_event_upload = m_engine_on_time;
        FilterEvent();
    }
    GetSetupAndCommandResponse_destroy(&resp);
    if (status == 200 || status == 202) {
        m_state = ZLX_STATE_OFFLINE;
        m_list_index = 0;
        LOG_I("offline mode\n");
    }
    return r;
}

// Works in a fixed order: settings first, because the command uploads already use the new timeout,
// then the last upload times, then the commands, and the backlog last. Values known to be out of
// range are left out of the copy here and reported; CheckConfig turns down the others without a
// report.
void CPelinorThread::ApplySetup(GetSetupAndCommandResponse* resp) {
    const pelinor_config& s = resp->config;
    zlx_config_t c = CurrentConfig();
    LOG_I("timimg -- interval(%d), event(%d), manual_rec(%d), system_off(%d), system_error(%d)\n",
          s.timing.interval, s.timing.event, s.timing.manual_rec, s.timing.system_off, s.timing.system_error);
    c.interval = s.timing.interval;
    c.event = s.timing.event;
    c.manual_rec = s.timing.manual_rec;
    c.system_error = s.timing.system_error;
    // Switching system_off through the server is only possible with power type 2. With another
    // type, a server that asks for it gets a report and the present value stays.
    if (m_power_type == 2)
        c.system_off = s.timing.system_off;
    else if (s.timing.system_off)
        Report(IPC_LOG_PELINOR_INVALID_TIMING);

    LOG_I("interval(%d min), drv_interval(%d sec), image_count(%d ea)\n", s.interval, s.drv_interval,
          s.image_count);
    if (s.interval >= 1 && s.interval <= 60)
        c.interval_min = s.interval;
    else
        Report(IPC_LOG_PELINOR_INVALID_INTERVAL);
    c.drv_interval = s.drv_interval;
    if (s.image_count <= 3)
        c.image_count = s.image_count;
    else
        Report(IPC_LOG_PELINOR_INVALID_IMAGE_COUNT);

    LOG_I("network_timeout(%d sec), retry_count(%d ea) health_interval(%d sec), health_retry_interval(%d sec)\n",
          s.network_timeout, s.retry_count, s.health_interval, s.health_retry_interval);
    LOG_I("unit_transfer_size(%d kb), max_transfer_size(%d mb)\n", s.unit_transfer_size, s.max_transfer_size);
    c.network_timeout = s.network_timeout;
    c.retry_count = s.retry_count;
    // The server's names are the other way round: its health interval is the time between
    // retries, its health retry interval the time between health checks.
    c.retry_interval = s.health_interval;
    c.health_interval = s.health_retry_interval;
    c.unit_transfer_size = s.unit_transfer_size;
    // MB become KB of 1000 bytes: 5 becomes 5000. A short times 1000 fits an int, and a negative
    // or too large result is turned down by CheckConfig, which keeps the old limit.
    c.max_transfer_size = s.max_transfer_size * 1000;

    const long engine_on = m_engine_on_time;
    if (IsSupportDrvUpload()) {
        const pelinor_datetime& d = resp->last_drive_upload_time;
        LOG_I("last_drive_upload_time : %04d/%02d/%02d %02d:%02d:%02d GMT(%d min)\n", d.year, d.month, d.day,
              d.hour, d.minute, d.second, d.gmt_offset);
        m_last_drive_upload = pelinor_datetime_to_time(d);
        // The backlog ends where this drive begins, so a later time from the server is pulled back
        // to the engine start and reported. The same is done for the event time below.
        if (m_last_drive_upload > engine_on) {
            m_last_drive_upload = engine_on;
            Report(IPC_LOG_PELINOR_INVALID_TRANFER_TIME);
        }
    }
    if (IsSupportEventUpload()) {
        const pelinor_datetime& d = resp->last_event_upload_time;
        LOG_I("last_event_upload_time : %04d/%02d/%02d %02d:%02d:%02d GMT(%d min)\n", d.year, d.month, d.day,
              d.hour, d.minute, d.second, d.gmt_offset);
        m_last_event_upload = pelinor_datetime_to_time(d);
        if (m_last_event_upload > engine_on) {
            m_last_event_upload = engine_on;
            Report(IPC_LOG_PELINOR_INVALID_TRANFER_TIME);
        }
    }
    CheckConfig(&c);

    LOG_I("command %d ea\n", resp->command_count);
    // The commands run in the order the server sent them, and a later one sees what an earlier one
    // changed. PostInitialize has to follow them all, because FilterDrv sizes the backlog with the
    // rate that a command may have set.
    for (int i = 0; i < resp->command_count; ++i)
        if (RunCommand(&resp->commands[i]) != 0) return;  // the backlog waits for the next drive
    PostInitialize();
}

// Takes over each number only if it lies in its range; otherwise the member keeps its value and
// nothing is reported. An interval of 5 minutes is stored as 300 seconds, one of 61 is ignored. It
// returns 0 even when values were turned down.
int CPelinorThread::CheckConfig(zlx_config_t* c) {
    m_notice_interval = c->interval;
    m_notice_event = c->event;
    m_notice_manual = c->manual_rec;
    if (m_power_type == 2) m_notice_system_off = c->system_off;
    m_notice_system_error = c->system_error;
    if (c->interval_min >= 1 && c->interval_min <= 60) m_interval = c->interval_min * 60;
    if (c->drv_interval >= 1 && c->drv_interval <= 2) m_drv_interval = c->drv_interval;
    if (c->image_count >= 0 && c->image_count <= 3) m_image_count = c->image_count;
    if (c->network_timeout >= kNetworkTimeoutMin && c->network_timeout <= kNetworkTimeoutMax)
        m_network_timeout = c->network_timeout;
    if (c->retry_count >= 0 && c->retry_count <= 3) m_retry_count = c->retry_count;
    // These two arrive here already swapped by ApplySetup: a server health_interval of 5 and
    // health_retry_interval of 300 give a retry interval of 5 and a health interval of 300
    // seconds.
    if (c->retry_interval >= 1 && c->retry_interval <= 10) m_retry_interval = c->retry_interval;
    if (c->health_interval >= 100 && c->health_interval <= 1200) m_health_interval = c->health_interval;
    if (c->max_transfer_size >= 0 && c->max_transfer_size <= kMaxTransferMaxKb)
        mMaxTransferSize = c->max_transfer_size;
    LOG_I("Timimg -- interval(%d), event(%d), manual_rec(%d), system_off(%d), system_error(%d)\n",
          m_notice_interval.load(), m_notice_event.load(), m_notice_manual.load(), m_notice_system_off.load(),
          m_notice_system_error.load());
    LOG_I("Interval %d sec, drv interval %d sec, event image %d ea\n", m_interval.load(), m_drv_interval, m_image_count);
    LOG_I("Network timeout %d sec, retry count %d ea, retry interval %d sec, health interval %d sec\n",
          m_network_timeout, m_retry_count, m_retry_interval, m_health_interval);
    LOG_I("Unit transfer size %d kb, max transfer size %d mb\n", c->unit_transfer_size, mMaxTransferSize / 1000);
    return 0;
}

// ---- the server's commands ------------------------------------------------------------------------

int CPelinorThread::RunCommand(pelinor_command* cmd) {
    // What changes the device itself comes only from a server whose identity was checked.
    const bool device_changing = cmd->code == PELINOR_CMD_FIRMWARE || cmd->code == PELINOR_CMD_SETTING;
    // The two refusals differ in effect. A refused firmware offer returns 0 and the next command
    // runs; a refused setting returns -1, which ends the command list and leaves this drive
    // without PostInitialize.
    if (device_changing && !IsServerSecure()) {
        LOG_E("command %d refused: the server is not reached over https\n", cmd->code);
        if (cmd->code == PELINOR_CMD_FIRMWARE) return 0;  // an offer not taken, nothing to report
        Report(IPC_LOG_NETWORK_ERROR);
        return -1;
    }
    // A case that makes a call stores its result in r and breaks on failure, so that the shared
    // end of the method reports it. A case that returns by itself has dealt with its own
    // reporting.
    int r = 0;  // the command's call that failed
    switch (cmd->code) {
        case PELINOR_CMD_FIRMWARE: {
            OfferFirmware(nullptr);
            // Longer names are compared by their first 1023 characters.
            char name[1024];
            snprintf(name, sizeof name, "%s", cmd->firmware.name ? cmd->firmware.name : "");
            // The file name without its extension is compared with the running version, so
            // "fw_1.2.bin" matches "fw_1.2". The cut is made at the first ".bin" or ".img" in the
            // name.
            if (char* cut = strstr(name, ".bin")) *cut = '\0';
            if (char* cut = strstr(name, ".img")) *cut = '\0';
            if (strcmp(name, m_fw_version) == 0) {
                LOG_I("FW version is same... SKIP\n");
                return 0;
            }
            dr_syslog_info("%s firmware update.....\n", cmd->firmware.name ? cmd->firmware.name : "");
            // The new record is a plain copy and so holds the same text pointers as the command.
            // The command's record must therefore be initialized again and not destroyed;
            // otherwise the destroy of the whole response would free texts the offer still uses.
            OfferFirmware(new pelinor_firmware(cmd->firmware));
            // The record now belongs to the pending offer.
            pelinor_firmware_initialize(&cmd->firmware);
            return 0;
        }
        case PELINOR_CMD_SYSTEM_LOG:
        case PELINOR_CMD_ERROR_LOG:
            LOG_I("%s\n", cmd->code == PELINOR_CMD_SYSTEM_LOG ? "request system log" : "request error log");
            if ((r = UploadLog(static_cast<pelinor_cmd_e>(cmd->code))) != 0) break;
            return 0;
        case PELINOR_CMD_DRIVER_ID:
            LOG_I("driver update : %s\n", cmd->new_driver_id ? cmd->new_driver_id : "(null)");
            if (!cmd->new_driver_id) {
                LOG_E("Todo implement invalid driver id\n");
                return 0;
            }
            free(m_driver_id);
            m_driver_id = strdup(cmd->new_driver_id);
            if (m_notify) m_notify->OnUpdateConfig(nullptr, m_driver_id, nullptr, 0);
            if ((r = CommandComplete(PELINOR_CMD_DRIVER_ID)) != 0) break;
            return 0;
        case PELINOR_CMD_BACKUP: {
            const pelinor_backup& b = cmd->backup;
            if ((r = UploadMdt(static_cast<pelinor_folder_e>(b.folder), b.key_frame_only,
                               pelinor_datetime_to_time(b.start_time), b.duration, b.reference)) != 0)
                break;
            return 0;
        }
        case PELINOR_CMD_GSENSOR_RATE:
            m_drive_data_kind = cmd->gsensor_rate;
            LOG_I("Drive Data with GSensor %d hz\n", m_drive_data_kind);
            return 0;
        case PELINOR_CMD_COMPRESSION:
            // Takes effect at once for the calls after it. A log asked for later in the same list
            // is sent with this method, one asked for earlier was sent without it. The media
            // upload passes 0 and is not affected.
            m_compression = cmd->compression == 1 || cmd->compression == 2 ? cmd->compression : 0;
            LOG_I("Deflate method: %s\n", m_compression == 1 ? "gzip" : m_compression == 2 ? "deflate" : "none");
            return 0;
        case PELINOR_CMD_SETTING_UPLOAD:
            LOG_I("request setting\n");
            if ((r = UploadSetting()) != 0) break;
            return 0;
        case PELINOR_CMD_SETTING: {
            LOG_I("driver update_setting\n");
            const pelinor_setting& s = cmd->setting;
            if (s.driver_id) {
                free(m_driver_id);
                m_driver_id = strdup(s.driver_id);
            }
            if (s.vehicle_id) {
                free(m_vehicle_id);
                m_vehicle_id = strdup(s.vehicle_id);
            }
            // path and written stay empty when the server sent no setting text, when it equals the
            // loaded file, or when writing failed. The recorder still hears of new ids in those
            // cases, but of no new file.
            const char* path = nullptr;
            int written = 0;
            if (s.setting_ini_length > 0 && s.setting_ini) {
                LOG_I("New setting %d byte\n", s.setting_ini_length);
                if (FileCompare(ZLX_LOADED_SETTING, s.setting_ini, s.setting_ini_length) != 0) {
                    // Private and whole: the recorder installs it, and it may hold credentials.
                    // Only a file really written asks the recorder to restart for it.
                    // One renamed into place whose folder's flush failed is the new file all the same.
                    if (file_write_atomic(ZLX_NEW_SETTING, s.setting_ini, static_cast<size_t>(s.setting_ini_length),
                                          0600) >= 0) {
                        path = ZLX_NEW_SETTING;
                        written = 1;
                    } else {
                        LOG_E("%s not written\n", ZLX_NEW_SETTING);
                    }
                } else {
                    dr_syslog_info("setting.ini file same\n");
                }
            }
            // The server's confirmation comes before the notice to the recorder. If that call
            // fails, the new ids and the written file stay, but OnUpdateConfig is not called and
            // the remaining commands do not run.
            if ((r = CommandComplete(PELINOR_CMD_SETTING)) != 0) break;
            if (m_notify) m_notify->OnUpdateConfig(s.vehicle_id, s.driver_id, path, written);
            return 0;
        }
        case PELINOR_CMD_EVENT_NOTIFY:
            dr_syslog_info("Enable Event Notify\n");
            m_event_notify = 1;
            return 0;
        case PELINOR_CMD_ENHANCED_UPLOAD:
            dr_syslog_info("Enable Enhnace upload\n");
            m_enhanced_upload = 1;
            return 0;
        case PELINOR_CMD_SHUTDOWN_NOTIFY:
            dr_syslog_info("Enable Shutdown Notify(Unsupported)\n");
            Report(IPC_LOG_PELINOR_INVALID_COMMAND);
            return -1;
        case PELINOR_CMD_GSENSOR_ANGLE:
            LOG_I("request gsensor adjuest info\n");
            if ((r = UploadGSensorAdjInfo()) != 0) break;
            return 0;
        default:
            Report(IPC_LOG_PELINOR_INVALID_COMMAND);
            LOG_I("unknown command %d\n", cmd->code);
            return -1;
    }
    // A call our own stop cut is no network error: nothing is reported for it.
    if (r != RPC_CUT) Report(IPC_LOG_NETWORK_ERROR);
    return -1;
}

// ---- the backlog ------------------------------------------------------------------------------------

int CPelinorThread::PostInitialize() {
    // Builds the drive backlog from both cards and the event backlog from the work folder, filters
    // both, and then decides between sending all of it and none of it.
    m_offline_list.clear();
    m_offline_hold.Clear();  // a new list: no earlier pass's count carries over
    for (const char* dir : {"/mnt/mmc0/driving", "/mnt/mmc1/driving"}) {
        std::vector<std::string> all, drv;
        file_list_dir(dir, &all);
        for (const std::string& p : all)
            if (p.size() > 4 && p.compare(p.size() - 4, 4, ".drv") == 0) drv.push_back(p);
        // The names begin with a ten-digit number, so sorting as text puts the files of one card
        // in the order of that number. The cards are sorted separately: everything from mmc0 comes
        // before anything from mmc1.
        std::sort(drv.begin(), drv.end());
        m_offline_list.insert(m_offline_list.end(), drv.begin(), drv.end());
    }
    GlobWork(m_flavour ? ".mdt" : ".event", &m_event_list);
    const long long drv = FilterDrv();
    const long long event = FilterEvent();
    const long long total = (drv + event) / 1000;
    // All or nothing: a total that reaches the limit gives up the whole backlog, not just the part
    // above it. With a limit of 0 even an empty backlog takes this path, since 0 is not below 0.
    if (total < mMaxTransferSize) return 0;
    LOG_I("transfer size over %lld KB, server limited %d MB\n", total, mMaxTransferSize);
    m_offline_list.clear();
    m_last_drive_upload = m_engine_on_time;
    m_last_event_upload = m_engine_on_time;
    // Called a second time on purpose: with the last event time now at the engine start, the
    // events the first call kept are too old, so they leave the list and are deleted from the
    // disk.
    FilterEvent();
    // An empty drive upload tells the server where this drive starts.
    UploadDriveData(nullptr, 0);
    return 0;
}

// Reduces the drive list to files with seconds the server does not have yet and returns their
// estimated upload size in bytes. Files it drops stay on the card, unlike those of FilterEvent.
// The cheap tests on name and time come first, so that most of the reading is spent on files that
// may count.
long long CPelinorThread::FilterDrv() {
    const int bps = zlx_drv_bytes_per_second(m_drive_data_kind);
    const long engine_on = m_engine_on_time;
    long long seconds = 0;
    size_t i = 0;
    while (i < m_offline_list.size()) {
        const std::string& path = m_offline_list[i];
        const std::string base = base_name(path);
        const char* name = base.c_str();
        const time_t t = zlx_drv_name_time(name);
        struct stat st;
        int counted = 0;
        if (t < 0) {
            LOG_I("invalid name %s\n", name);
        } else if (t >= engine_on) {
            LOG_I("skip new file %s\n", name);
        } else if (t + 3600 < m_last_drive_upload) {
            LOG_I("skip old file %s\n", name);
        } else if (bsp_stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                // It cannot be looked at now (a card read error, a damaged entry): it stays in
                // the backlog, so that no later file moves the server's last time past it, and
                // its upload tries it again.
                counted = 1;
                LOG_I("transfer file %s, not readable now (%d)\n", name, errno);
            } else {
                LOG_I("invalid stat %s\n", name);
            }
        } else if (st.st_size <= ZLX_DRV_MIN_SIZE) {
            LOG_I("invalid0 size %s, %d byte, min byte %d byte\n", name, static_cast<int>(st.st_size),
                  ZLX_DRV_MIN_SIZE);
        } else {
            // errno from this call decides below between a file that is gone and one that cannot
            // be read now, so nothing that may change errno belongs between the call and that
            // test.
            const int read = zlx_drv_count_seconds(path.c_str());
            const int secs = std::max(0, read);
            if (read < 0 && errno != ENOENT) {
                // It cannot be read now (no descriptor left, a read error): it stays in the
                // backlog, counted whole, and its upload tries it again.
                counted = std::max(1, static_cast<int>(st.st_size / kDrvFrameSize));
                LOG_I("transfer file %s, not readable now (%d)\n", name, errno);
            } else if (secs == 0) {
                LOG_I("invalid size %s, %d byte, min byte %d byte\n", name, static_cast<int>(st.st_size),
                      ZLX_DRV_MIN_SIZE);
            } else if (t < m_last_drive_upload - secs) {
                // Every second of it was sent already.
            } else if (t >= m_last_drive_upload) {
                counted = secs;
                LOG_I("transfer file %s, %d sec %08x/%08x\n", name, secs, static_cast<unsigned>(t),
                      static_cast<unsigned>(m_last_drive_upload));
            } else {
                // The file was sent in part. Starting at 1000 with 60 seconds, it covers 1000 to
                // 1059; if the server has everything up to 1030, then 1000 + 60 - 1030 - 1 = 29
                // seconds remain, 1031 to 1059.
                const long rest = static_cast<long>(t) + secs - static_cast<long>(m_last_drive_upload) - 1;
                if (rest > 0) {
                    counted = static_cast<int>(rest);
                    LOG_I("transfer file %s, %d(%d) sec,  %08x/%08x\n", name, counted, secs,
                          static_cast<unsigned>(t), static_cast<unsigned>(m_last_drive_upload));
                }
            }
        }
        if (counted <= 0) {
            // i stays where it is because the next entry moves into this place. path refers to the
            // erased element and must not be used from here on.
            m_offline_list.erase(m_offline_list.begin() + static_cast<long>(i));
            continue;
        }
        seconds += counted;
        ++i;
        usleep(1000);  // the card is shared with the recording
        // Stopping early leaves the later entries unchecked in the list. That does no harm,
        // because the returned size already reaches the limit and PostInitialize then clears the
        // whole list. At 127 bytes a second, a limit of 5000 KB is reached after 39371 seconds.
        if (seconds * bps / 1000 >= mMaxTransferSize) {
            LOG_I("mMaxTransferSize size over %lld KB, server limited %d KB\n", seconds * bps / 1000,
                  mMaxTransferSize);
            break;
        }
    }
    LOG_I("total tranfser drv %lld sec,  %lld byte\n", seconds, seconds * bps);
    return seconds * bps;
}

// Reduces the event list to files from the last upload time up to the start of this drive and
// returns their size in bytes. It also tidies the disk: a file with an invalid name or one that is
// too old is deleted.
long long CPelinorThread::FilterEvent() {
    const long engine_on = m_engine_on_time;
    long long total = 0;
    size_t i = 0;
    while (i < m_event_list.size()) {
        const std::string path = m_event_list[i];
        const std::string base = base_name(path);
        const char* name = base.c_str();
        const time_t t = zlx_event_name_time(name);
        struct stat st;
        // drop takes the entry off the list, remove deletes the file as well. Both start as true,
        // so a branch has to clear remove to spare a file; a new branch that forgets this deletes
        // it.
        bool drop = true, remove = true;
        if (t < 0) {
            LOG_I("invalid name %s\n", name);
        } else if (bsp_stat(path.c_str(), &st) != 0) {
            // Only a file that is gone is done with; one that cannot be looked at now stays on
            // the card for a later pass.
            if (errno != ENOENT) remove = false;
            LOG_I("invalid stat %s\n", name);
        } else if (t < m_last_event_upload) {
            LOG_I("skip old file %s\n", name);
        } else if (t >= engine_on) {
            LOG_I("keep new file %s\n", name);
            remove = false;  // it belongs to the next drive
        } else {
            LOG_I("transfer file %s\n", name);
            total += st.st_size;
            drop = remove = false;
        }
        if (remove) file_unlink(path.c_str());
        if (drop)
            m_event_list.erase(m_event_list.begin() + static_cast<long>(i));
        else
            ++i;
    }
    LOG_I("total tranfser event %lld byte\n", total);
    return total;
}

// ---- the smaller uploads ------------------------------------------------------------------------------

int CPelinorThread::CommandComplete(pelinor_cmd_e code) {
    // The other uploads follow the same pattern: fill the request, BeforeCall, the remote call
    // with the shared handle, destroy the request, then turn the status into a result where 0
    // means success to RunCommand.
    CommandCompleteRequest req;
    CommandCompleteRequest_initialize(&req);
    FillCommon(&req.common);
    req.code = code;
    CommandCompleteResponse resp;
    CommandCompleteResponse_initialize(&resp);
    BeforeCall();
    const int status =
        RemoteCommandComplete(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    CommandCompleteRequest_destroy(&req);
    CommandCompleteResponse_destroy(&resp);
    return CallResult(status);
}

int CPelinorThread::UploadLog(pelinor_cmd_e kind) {
    UploadLogDataRequest req;
    UploadLogDataRequest_initialize(&req);
    FillCommon(&req.common);
    // The command codes 2 and 3 are also the numbers the request uses for the system and the error
    // log, so the code goes out unchanged.
    req.log_kind = kind;
    const std::string content = upload_read_file(kind == PELINOR_CMD_SYSTEM_LOG ? ZLX_SYSTEM_LOG : ZLX_ERROR_LOG);
    LOG_I("file size %d\n", static_cast<int>(content.size()));
    wire_fill_blob(content, &req.log_length, &req.log);
    UploadLogDataResponse resp;
    BeforeCall();
    const int status = RemoteUploadLogData(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    UploadLogDataRequest_destroy(&req);
    return CallResult(status);
}

int CPelinorThread::UploadSetting() {
    UploadSettingRequest req;
    UploadSettingRequest_initialize(&req);
    FillCommon(&req.common);
    const std::string content = upload_read_file(ZLX_LOADED_SETTING);
    LOG_I("file size %d\n", static_cast<int>(content.size()));
    wire_fill_blob(content, &req.setting_ini_length, &req.setting_ini);
    UploadSettingResponse resp;
    BeforeCall();
    const int status = RemoteUploadSetting(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    UploadSettingRequest_destroy(&req);
    return CallResult(status);
}

// The request is sent even when the angle file is missing or malformed, with valid at 0, so the
// server gets an answer in either case. The file must hold four numbers separated by commas, but
// only the first is sent: "12, 0, 1, 0" gives 12.
int CPelinorThread::UploadGSensorAdjInfo() {
    UploadGSensorAdjustInfoRequest req;
    UploadGSensorAdjustInfoRequest_initialize(&req);
    FillCommon(&req.common);
    req.valid = 0;
    req.angle_value = 0;
    std::string text;
    if (file_read_all(ZLX_ANGLE_INFO, &text, 4096) != 0) {
        LOG_I("angle file open error\n");
    } else {
        int angle, r1, r2, r3;
        if (sscanf(text.c_str(), "%d, %d, %d, %d", &angle, &r1, &r2, &r3) == 4) {
            req.valid = 1;
            req.angle_value = angle;
        } else {
            LOG_I("angleInfo file invalid format\n");
        }
    }
    UploadGSensorAdjustInfoResponse resp;
    BeforeCall();
    const int status =
        RemoteUploadGSensorAdjustInfo(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    UploadGSensorAdjustInfoRequest_destroy(&req);
    return CallResult(status);
}

int CPelinorThread::UploadMdt(pelinor_folder_e folder, int key_frame_only, time_t start, int duration,
                              int reference) {
    if (duration > ZLX_MDT_MAX_DURATION) {
        LOG_E("duration limit 20 sec\n");
        duration = ZLX_MDT_MAX_DURATION;
    }
    // Returning 0 counts as done for RunCommand, so a useless duration sends nothing, reports
    // nothing and does not hold up the commands after it.
    if (duration < 1) {
        LOG_E("invalid duration %d\n", duration);
        return 0;
    }
    // 0 asks for both folders, as 3 does.
    const int folders = folder >= 1 && folder <= 3 ? static_cast<int>(folder) : MDT_FOLDER_NORMAL | MDT_FOLDER_EVENT;
    char name[256];
    const std::string content =
        upload_mdt_window(nullptr, static_cast<long>(start), duration - 1, folders, key_frame_only, name);
    UploadMdtDataRequest req;
    UploadMdtDataRequest_initialize(&req);
    FillCommon(&req.common);
    req.reference = reference;
    wire_fill_blob(content, &req.mdt_length, &req.mdt);
    UploadMdtDataResponse resp;
    BeforeCall();
    const int status = RemoteUploadMdtData(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, 0);
    UploadMdtDataRequest_destroy(&req);
    return CallResult(status);
}

int CPelinorThread::DownloadFirmware(pelinor_firmware* fw) {
    // The leading :: picks the free function. Without it the name would mean this method itself,
    // which takes a single argument.
    return ::DownloadFirmware(fw, this, m_notify, m_network_timeout, &m_cancel, &m_fw_offer);
}
