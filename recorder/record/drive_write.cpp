#include "drive_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "board.h"
#include "card_write_fail.h"
#include "dbg.h"
#include "dr_log.h"
#include "drv_open_file.h"
#include "drv_packet.h"
#include "file_utils.h"
#include "global_data.h"
#include "gst_buffer.h"
#include "ipc.h"
#include "mdt_format.h"
#include "model.h"
#include "rec_throttle.h"
#include "record_ctrl.h"
#include "record_queue.h"
#include "stopwatch.h"
#include "system_config.h"
#include "thread_table.h"

std::atomic<int> g_rec_fdr_sd{-1};

namespace {

constexpr int kWriteTimeoutMs = 2000;
constexpr unsigned long long kDrvSeqMax = 9999999999ULL;
constexpr int kHoldMs = 2000;
constexpr int kShutdownRelease = THREAD_ID_DRIVE_WRITE;

// Writer-thread state.
int drvfile_create_hour_sd = -1;
st_DRV_FRAME_INFO_PACKET_A2 last_drv_packet;
long long s_file_size = 0;   // bytes of whole records in the open file
char s_file_path[128] = {};  // logical path of the open file
int s_file_card = -1;        // card slot the open file is written on (its failures go there)
time_t s_last_diff_log = 0;  // once-per-second limit of the time-difference line
// While no driving file can be made every packet tries again and is dropped: its two lines are
// logged as a repeating failure's, once a minute with the count.
bool s_no_file = false;
CLogRepeat s_no_file_rep;
std::atomic<time_t> s_last_enque_drop{0};
// Held for the whole of a pass: the "all closed" checks wait for a roll-over's close and open.
std::mutex s_drive_pass_lock;
thread_local bool t_in_drive_pass = false;

bool pavon_group() {
    return model_check_pavon() || model_check_corvinS();
}

int p1_index() {
    return GetGlobalSystem()->GetSD_P1_idx();
}

// A failed call on `card` with errno `err`: counted only where it is a card error.
void count_card_failure(int card, int err) {
    sd_write_failed(card, err);
}

// The last block write was refused by the writer itself (the card turned invalid between the
// caller's check and the write): nothing reached the card, so its ENODEV is no card error.
thread_local bool t_write_refused = false;

// A failed block write on `card`: counted unless the writer refused it itself.
void count_write_failure(int card, int err) {
    if (t_write_refused) {
        LOG_D("driving write refused: no valid card\n");
        return;
    }
    count_card_failure(card, err);
}

bool card_valid() {
    return GetGlobalSystem()->GetValidSD() != 0;
}

bool format_running() {
    return (GetGlobalRegister()->sys_status.load() & SYS_STATUS_FORMAT) != 0;
}

bool driving_space_full() {
    return GetGlobalRegister()->drv_data_full.load() != 0 && !SYS.usr_cfg.driving_write_overwrite;
}

void local_tm(uint32_t t, struct tm* out) {
    const time_t tt = (time_t)t;
    if (!localtime_r(&tt, out)) memset(out, 0, sizeof *out);
}

// Writes a whole block at the end of the open file. A short write is cut back to the last whole
// record, so readers never meet a torn record in the middle of a file.
int write_whole(int fd, const void* data, int length) {
    const int n = write_frame_sd(fd, data, length);
    if (n == length) {
        s_file_size += length;
        return n;
    }
    const int err = errno;
    if (n > 0 && bsp_ftruncate(fd, (off_t)s_file_size) != 0) LOG_D("cannot cut back the torn record\n");
    errno = err;
    return n;
}

// A file whose headers could not be written would be misread: remove it.
void drop_new_file(int fd) {
    bsp_close(fd);
    g_rec_fdr_sd = -1;
    s_file_card = -1;
    // The file was counted when it was opened and its whole records as they were written: the
    // totals the housekeeping trims by take both back.
    GetGlobalSystem()->SubDRVFileInfo_SD((unsigned long long)s_file_size, 1);
    if (bsp_unlink(s_file_path) != 0) LOG_D("cannot remove %s\n", s_file_path);
    s_file_path[0] = 0;
    s_file_size = 0;
}

void copy_samples(uint8_t* out, const st_DRV_SAMPLE* from, int count, int step) {
    for (int i = 0; i < count; ++i) memcpy(out + 6 * i, &from[i * step], 6);
}

void log_time_difference(uint32_t packet_time) {
    const time_t now = time(nullptr);
    const long diff = (long)now - (long)packet_time;
    if (diff >= -1 && diff <= 1) return;
    if (now == s_last_diff_log) return;
    s_last_diff_log = now;
    struct tm p, n;
    local_tm(packet_time, &p);
    local_tm((uint32_t)now, &n);
    LOG_T(
        "Write Diff Time[Drv] : %ldsec (%02d:%02d <-> %02d:%02d)[%d] GST:%3.1f %%, dirty %d, writeback %d\n",
        diff, p.tm_min, p.tm_sec, n.tm_min, n.tm_sec, core_queue_count(rec_sensor_queue(REC_Q_DRIVING)),
        gst_buffer_usage(), get_meminfo(MEMINFO_DIRTY), get_meminfo(MEMINFO_WRITEBACK));
    check_record_queue_rate();
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int drive_file_is_open() {
    return g_rec_fdr_sd.load() >= 0 ? 1 : 0;
}

int write_frame_sd(int fd, const void* block, int length) {
    t_write_refused = !card_valid() || fd < 0;
    if (t_write_refused) {
        errno = ENODEV;
        return -1;
    }
    const int n = write_timeout(fd, block, length, kWriteTimeoutMs);
    if (n < length) {
        const int err = errno;
        LOG_D("cannot write frame[SD]: ret[%d], size[%d]\n", n, length);
        errno = err;
    }
    return n;
}

void drv_build_start_frame(const st_DRV_FRAME_INFO_PACKET_A2* packet, st_DRV_FRAME_INFO_PACKET_USER* out) {
    out->head = packet->head;
    out->head.extra_type = DRV_FRAME_KIND_START;
    out->head.extra_size = (uint16_t)get_drv_extra_size(DRV_FRAME_KIND_START);
    memcpy(out->samples.g, packet->extra.g_before, sizeof out->samples.g);
    memcpy(out->samples.gyro, packet->extra.gyro_before, sizeof out->samples.gyro);
}

void drv_build_end_frame(const st_DRV_FRAME_INFO_PACKET_A2* packet, st_DRV_FRAME_INFO_PACKET_USER* out) {
    out->head = packet->head;
    out->head.extra_type = DRV_FRAME_KIND_END;
    out->head.extra_size = (uint16_t)get_drv_extra_size(DRV_FRAME_KIND_END);
    memcpy(out->samples.g, packet->extra.g_after, sizeof out->samples.g);
    memcpy(out->samples.gyro, packet->extra.gyro_after, sizeof out->samples.gyro);
}

int drv_build_record(const st_DRV_FRAME_INFO_PACKET_A2* packet, uint8_t* out) {
    int kind;
    if (model_check_zn3300() || model_check_rz6()) {
        kind = DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT;  // no reduced record defined: keep the whole packet
    } else if (model_check_mw4200t()) {
        kind = SYS.usr_cfg.sd_driving_extra_data_type;
        if (kind != 1 && (kind < 7 || kind > 12)) kind = 2;
    } else {
        kind = 2;
    }
    const st_DRV_EXTRA_51& x = packet->extra;
    uint8_t* body = out + sizeof(st_DRV_FRAME_INFO_EX_V2);
    int step = 0;
    bool gyro = false;
    switch (kind) {
        case 1:
            memcpy(body, x.g, sizeof x.g);
            break;
        case 2:
            memcpy(body, x.g, sizeof x.g);
            memcpy(body + sizeof x.g, x.gyro, sizeof x.gyro);
            break;
        case 7:
            step = 5;
            break;
        case 8:
            step = 10;
            break;
        case 9:
            step = 20;
            break;
        case 10:
            step = 5, gyro = true;
            break;
        case 11:
            step = 10, gyro = true;
            break;
        case 12:
            step = 20, gyro = true;
            break;
        default:
            memcpy(body, &x, sizeof x);
            break;
    }
    if (step) {
        const int n = DRV_SAMPLES_PER_SECOND / step;
        copy_samples(body, x.g, n, step);
        if (gyro) copy_samples(body + 6 * n, x.gyro, n, step);
    }
    st_DRV_FRAME_INFO_EX_V2 head = packet->head;
    head.extra_type = (uint16_t)kind;
    head.extra_size = (uint16_t)get_drv_extra_size(kind);
    memcpy(out, &head, sizeof head);
    return (int)sizeof head + head.extra_size;
}

int enque_driving(const st_DRV_FRAME_INFO_PACKET_A2* packet) {
    if (!packet) return 1;
    if (!drv_queue_add_tail(rec_sensor_queue(REC_Q_DRIVING), packet)) {
        const time_t now = time(nullptr);
        if (s_last_enque_drop.exchange(now) != now) LOG_D("driving queue full: packet dropped\n");
    }
    return 1;
}

int deque_driving() {
    _CORE_QUEUE* q = rec_sensor_queue(REC_Q_DRIVING);
    _REC_ITEM* item = drv_queue_first(q);
    if (!item) return 1;
    st_DRV_FRAME_INFO_PACKET_A2 packet;
    memcpy(&packet, rec_item_payload(item), sizeof packet);
    if (driving_write(&packet) >= 0) drv_queue_remove_head(q);
    return 1;
}

int create_driving_file(const st_DRV_FRAME_INFO_PACKET_A2* first) {
    CGlobalSystem* sys = GetGlobalSystem();
    if (!card_valid() || driving_space_full()) {
        close_driving_file();
        return -1;
    }
    struct tm tmv;
    local_tm(first->head.time, &tmv);
    if (g_rec_fdr_sd >= 0) {
        LOG_D("close drive file to create new drv file[SD](%04d.%02d.%02d.%02d.%02d.%02d)\n",
              tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        close_driving_file();
    }
    unsigned long long seq = sys->GetDrvFileSeqNum();
    if (seq >= kDrvSeqMax) {
        // Refusing would stop driving files for good: start the numbers again at 1.
        LOG_D("Over MAX Driver File Sequence[SD] !!!!: %llu[%llu]\n", seq, kDrvSeqMax);
        sys->SetDrvFileSeqNum(1);
        seq = sys->GetDrvFileSeqNum();
    }
    const int idx = p1_index();
    if (idx != 0 && idx != 1) {
        LOG_D("ERROR!!!. Unknown Disk Index %d\n", idx);
        return -1;
    }
    char folder[64];
    snprintf(folder, sizeof folder, "/mnt/mmc%d/%s", idx, "driving");
    int mkdir_err = EIO;
    if (!dir_exists(folder)) {
        if (file_mkdir(folder, 0777) != 0) mkdir_err = errno;
        file_chmod_tree(folder, 0777, 0777);
    }
    if (!dir_exists(folder)) {
        count_card_failure(idx, mkdir_err);
        static CLogRepeat rep;  // tried again with every packet while the card fails
        LOG_REPEAT(rep, LOG_D, "cannot make directory : %s\n", folder);
        return -4;
    }
    char path[128];
    snprintf(path, sizeof path, "%s/%010llu_%04d%02d%02d_%02d%02d%02d.drv", folder, seq, tmv.tm_year + 1900,
             tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    const int fd = bsp_open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (fd < 0) {
        count_card_failure(idx, errno);
        static CLogRepeat rep;
        LOG_REPEAT(rep, LOG_D, "cannot open the file[SD] : %s\n", path);
        return -5;
    }
    sys->AddDRVFileCount_SD();
    LOG_D("Create File[SD]: %s\n", path);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    g_rec_fdr_sd = fd;
    s_file_card = idx;
    snprintf(s_file_path, sizeof s_file_path, "%s", path);
    drv_set_open_file(path);
    s_file_size = 0;
    drvfile_create_hour_sd = tmv.tm_hour;

    st_FILE_HEADER fh;
    mdt_fill_file_header(&fh, MDT_ID_DRV_FILE, MDT_KIND_DRV, (time_t)first->head.time);
    fh.sUtcOffset = first->head.utc_offset;
    fh.byDst = first->head.dst;
    int n = write_whole(fd, &fh, (int)sizeof fh);
    if (n <= 35) {
        const int err = errno;
        LOG_D("write drv header error! ret(%d)\n", n);
        count_write_failure(idx, err);
        drop_new_file(fd);
        return 6;
    }
    sys->AddDRVFileSize_SD(sizeof fh);

    st_DRV_HEADER dh;
    memset(&dh, 0, sizeof dh);
    dh.struct_id = DRV_HEADER_ID;
    dh.version = DRV_HEADER_VERSION;
    sys->GetMacAddressEx(dh.mac);
    sys->GetVehicleID(dh.vehicle_id);
    sys->GetDriverID(dh.driver_id);
    dh.one = 1;
    dh.engine_on_time = (uint32_t)GetGlobalRegister()->drv_packet_msg.load();
    n = write_whole(fd, &dh, (int)sizeof dh);
    if (n <= 142) {
        const int err = errno;
        LOG_D("write drv DRV_HEADER error! ret(%d)\n", n);
        count_write_failure(idx, err);
        drop_new_file(fd);
        return 7;
    }
    sys->AddDRVFileSize_SD(sizeof dh);

    if (pavon_group() && first->head.extra_type == DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT) {
        st_DRV_FRAME_INFO_PACKET_USER start;
        drv_build_start_frame(first, &start);
        last_drv_packet = *first;
        n = write_whole(fd, &start, (int)sizeof start);
        if (n <= 119) {
            const int err = errno;
            LOG_D("write drv DRV_FRAME_INFO_PACKET_USER(START FRAME) error! ret(%d)\n", n);
            count_write_failure(idx, err);
            drop_new_file(fd);
            return 7;
        }
        sys->AddDRVFileSize_SD(sizeof start);
    }
    // The headers reach the card now, so a power cut leaves a file that readers accept; a file
    // whose headers cannot be synced is no file to append to.
    if (bsp_fsync(fd) != 0) {
        const int err = errno;
        LOG_D("cannot sync %s\n", path);
        count_card_failure(idx, err);
        drop_new_file(fd);
        return 7;
    }
    sys->AddDrvFileSeqNum(1);
    return 0;
}

int close_driving_file() {
    const int fd = g_rec_fdr_sd;
    if (fd < 0) return 0;
    LOG_D("Close Driving File\n");
    bool whole = true;
    const int card = s_file_card;
    int err = 0;  // of the first failure the card caused
    if (pavon_group() && last_drv_packet.head.extra_type == DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT) {
        st_DRV_FRAME_INFO_PACKET_USER end;
        drv_build_end_frame(&last_drv_packet, &end);
        const int n = write_whole(fd, &end, (int)sizeof end);
        if (n == (int)sizeof end) {
            GetGlobalSystem()->AddDRVFileSize_SD(sizeof end);
            LOG_D("write drv DRV_FRAME_INFO_PACKET_USER(END FRAME)\n");
        } else {
            if (!t_write_refused) err = errno ? errno : EIO;
            LOG_D("write drv DRV_FRAME_INFO_PACKET_USER(END FRAME) error! ret(%d)\n", n);
            whole = false;
        }
    }
    memset(&last_drv_packet, 0, sizeof last_drv_packet);
    // The path is the one the file was made with (the board's logical path), not read back
    // from the descriptor.
    char path[128];
    snprintf(path, sizeof path, "%s", s_file_path);
    const int len = (int)strlen(path);
    if (len > 0)
        LOG_D("GET FILE NAME : %s, %d\n", path, len);
    else
        LOG_D("GET FILE NAME ERROR !!\n");
    // Sync at close: the cards run without synchronous writes after start-up.
    if (bsp_fsync(fd) != 0) {
        if (!err) err = errno ? errno : EIO;
        LOG_D("cannot sync %s\n", path);
        whole = false;
    }
    if (bsp_close(fd) != 0) {
        if (!err) err = errno ? errno : EIO;
        whole = false;
    }
    g_rec_fdr_sd = -1;
    s_file_card = -1;
    s_file_path[0] = 0;
    drv_set_open_file(nullptr);
    s_file_size = 0;
    if (!whole) {
        // Its last records may never reach the card: a card failure (unless the card is gone, or
        // only the writer's own refusal failed), and the file is not announced as a finished one.
        if (card_valid() && err) count_card_failure(card, err);
        LOG_D("driving file incomplete, not announced : %s\n", path);
        return -1;
    }
    if (GetGlobalRegister()->net_service_type.load() == 4 && len > 0)
        ipc_send(ipc_new_drv_file, nullptr, 0, path, len);
    return 0;
}

int driving_write(const st_DRV_FRAME_INFO_PACKET_A2* packet) {
    if (!card_valid() || GetGlobalSystem()->GetRecordStatus() == 0) return 3;
    if (format_running() || driving_space_full()) return 0;

    struct tm tmv;
    local_tm(packet->head.time, &tmv);
    const st_CLOSE_REQ req = drive_ctrl_close_request();
    const bool close_request = req.target > 0 && (long long)packet->head.time >= req.target;

    if (g_rec_fdr_sd < 0) {
        if (!s_no_file) LOG_D("because (g_rec_fdr_sd < 0) \n");
        create_driving_file(packet);
    } else {
        const bool new_hour = drvfile_create_hour_sd != tmv.tm_hour;
        if (new_hour) LOG_D("because (drvfile_create_hour_sd != time_tm.tm_hour) \n");
        if (close_request) LOG_D("because (close_request == 1) \n");
        if (new_hour || close_request) {
            close_driving_file();
            // The stop holds only while the target read before the close still stands: a
            // restart during a slow close leaves the side on and the next file opens now.
            if (close_request && record_ctrl_stop_side_for(DEQUE_SIDE_DRIVE, req)) {
                dr_log_printf("drive file close by target-time\n");
                return -1;
            }
            create_driving_file(packet);
        }
    }
    const int fd = g_rec_fdr_sd;
    if (fd < 0) {
        // No file could be made: not a card error by itself (its causes were counted where
        // they were), so the packet is only logged and dropped.
        s_no_file = true;
        LOG_REPEAT(s_no_file_rep, LOG_D, "no driving file: packet of %u dropped\n", packet->head.time);
        return 1;
    }
    if (s_no_file) {
        s_no_file = false;
        LOG_REPEAT_END(s_no_file_rep, LOG_D, "driving file made again\n");
    }

    uint8_t record[DRV_RECORD_MAX];
    if (pavon_group()) last_drv_packet = *packet;
    const int len = drv_build_record(packet, record);
    const int n = write_whole(fd, record, len);
    if (n == len) {
        GetGlobalSystem()->AddDRVFileSize_SD((unsigned)len);
    } else {
        const int err = errno;
        LOG_D("Drive File(SD) Write Error ![%d]\n", n);
        count_write_failure(s_file_card, err);
        // The file ends at its last whole record; the next packet opens a new file.
        if (pavon_group()) memset(&last_drv_packet, 0, sizeof last_drv_packet);
        close_driving_file();
    }
    log_time_difference(packet->head.time);
    return 1;
}

int drv_governor_step(st_DRV_GOVERNOR* g, const st_DRV_GOVERNOR_LIMITS* limits, int dirty, int writeback,
                      long long now) {
    const double gst = gst_buffer_usage();
    const st_THROTTLE_LIMITS applied = throttle_limits_applied(*limits);
    const st_THROTTLE_LIMITS* l = &applied;
    const int dirty_min = l->dirty_min;
    const int writeback_min = l->writeback_min;
    if (dirty > l->dirty_limit || writeback > l->writeback_limit) {
        // The hold restarts every pass, so the line keeps its own once-a-second clock.
        const bool log = g->state != 1 || now - g->always_log_ms >= 1000;
        g->state = 1;
        if (log) {
            g->always_log_ms = now;
            LOG_T("drv record wait[always] : GST:%3.1f %%, dirty %d, writeback %d\n", gst, dirty, writeback);
            print_system_status(4);
            check_record_queue_rate();
        }
        g->hold_start_ms = now;
        return 0;
    }
    switch (g->state) {
        case 0:
            if (dirty > l->dirty_max || writeback > l->writeback_max) {
                g->state = 1;
                g->hold_start_ms = now;
                LOG_T("drv record_wait Start : GST:%3.1f %%, dirty %d, writeback %d\n", gst, dirty,
                      writeback);
                return 0;
            }
            return 1;
        case 1:
            if (now - g->hold_start_ms >= kHoldMs && dirty < dirty_min && writeback < writeback_min) {
                LOG_T("drv record_wait End(%ld sec) : GST:%3.1f %%, dirty %d, writeback %d\n",
                      (long)((now - g->hold_start_ms) / 1000), gst, dirty, writeback);
                g->hold_start_ms = now;
                g->state = 2;
                return 1;
            }
            return 0;
        default:
            if (now - g->hold_start_ms >= kHoldMs) {
                LOG_T("drv record_keep time(%ld sec) : GST:%3.1f %%, dirty %d, writeback %d\n",
                      (long)((now - g->hold_start_ms) / 1000), gst, dirty, writeback);
                g->state = 0;
            }
            return 1;
    }
}

void drive_write_reset_state() {
    g_rec_fdr_sd = -1;
    s_file_card = -1;
    drvfile_create_hour_sd = -1;
    memset(&last_drv_packet, 0, sizeof last_drv_packet);
    s_file_size = 0;
    s_file_path[0] = 0;
    s_last_diff_log = 0;
    s_no_file = false;
    s_no_file_rep = CLogRepeat();
}

int drv_governor_pass(st_DRV_GOVERNOR* g, const st_DRV_GOVERNOR_LIMITS* limits, long long now) {
    // While waiting the snapshot is read afresh, once a second: each refresh may log a line.
    if (g->state == 1) meminfo_refresh_step(&g->meminfo, now);
    return drv_governor_step(g, limits, get_meminfo(MEMINFO_DIRTY), get_meminfo(MEMINFO_WRITEBACK), now);
}

CDrivePassHold::CDrivePassHold(int timeout_ms) {
    if (t_in_drive_pass) {
        m_held = true;
        return;
    }
    // Polled rather than a timed lock: the sanitizers follow try_lock, not a timed wait.
    for (int waited = 0;; ++waited) {
        if (s_drive_pass_lock.try_lock()) {
            m_locked = m_held = true;
            return;
        }
        if (waited >= timeout_ms) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

CDrivePassHold::~CDrivePassHold() {
    if (m_locked) s_drive_pass_lock.unlock();
}

void drive_write_pass(st_DRV_GOVERNOR* gov, const st_DRV_GOVERNOR_LIMITS* limits, long long now) {
    std::lock_guard<std::mutex> pass(s_drive_pass_lock);
    t_in_drive_pass = true;
    const User_Config& u = SYS.usr_cfg;
    CGlobalStatus* st = GetGlobalStatus();
    if (GetGlobalSystem()->GetRecordStatus() == 0) close_driving_file();
    if (format_running() || !card_valid() || !u.sd_driving_enable) close_driving_file();
    drive_ctrl_update_deque_status();
    const bool write = !st->GetDC_PowerLoss() && drive_ctrl_Get_deque_normal_enable() &&
                       (GetGlobalSystem()->GetRecordStatus() == 0 || !u.record_control ||
                        drv_governor_pass(gov, limits, now));
    if (write) {
        CMeasureTime pass_time;
        deque_driving();
        pass_time.Check("drive write pass", 200);
    }
    t_in_drive_pass = false;
}

void* DrivingWriteThread(void* arg) {
    (void)arg;
    const int id = THREAD_ID_DRIVE_WRITE;
    const st_DRV_GOVERNOR_LIMITS limits = throttle_limits_from_settings();
    if (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE) return nullptr;
    memset(&last_drv_packet, 0, sizeof last_drv_packet);
    GetGlobalSystem()->RegSDAccessThread(id);
    thread_life_enter(id);
    drive_ctrl_Set_deque_normal_enable(0);
    st_DRV_GOVERNOR gov = {};
    CGlobalStatus* st = GetGlobalStatus();
    for (;;) {
        usleep(gst_buffer_usage() > 0 ? 1000 : 100 * 1000);
        ++g_cnt_drive_write;
        thread_life_round(id);
        if (thread_life_quit_requested()) {
            if (st->GetThreadB(id)) {
                std::lock_guard<std::mutex> pass(s_drive_pass_lock);
                close_driving_file();
            }
            thread_life_quit_ready(id);
            if (st->GetShutdown() >= (unsigned)kShutdownRelease) break;
            usleep(100 * 1000);
            continue;
        }
        if (!st->GetSystemInit()) {
            usleep(100 * 1000);
            continue;
        }
        drive_write_pass(&gov, &limits, now_ms());
    }
    GetGlobalSystem()->UnRegSDAccessThread(id);
    thread_life_wait_end(id);
    return nullptr;
}
