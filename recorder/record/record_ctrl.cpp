#include "record_ctrl.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "dr_log.h"
#include "drive_write.h"
#include "encoder_config.h"
#include "first_mdt_list.h"
#include "global_data.h"
#include "log_records.h"
#include "media_scan.h"
#include "model.h"
#include "record_file.h"
#include "record_services.h"
#include "record_thread.h"
#include "sd_card.h"
#include "system_config.h"

// Open driving file of the driving writer (descriptor, -1 when none).

namespace {

using word = std::atomic<int>;

// Record control block: whole words, one writer at a time, read once per pass.
struct st_RECORD_CTRL {
    word record_mode{0};
    word parking_enable{0};
    word parking_detect{0};
    word parking_process[2]{};
    word timestamp_modify{0};
    word deque_normal{0};
    word deque_event{0};
    word deque_network{0};
    word close_time{0};
    word deque_stop{0};
    word change_lock{0};
    word disable_rec_on{0};
};
struct st_DRIVE_CTRL {
    word deque_normal{0};
    word close_time{0};
    word deque_stop{0};
    word change_lock{0};
};

st_RECORD_CTRL s_rec;
st_DRIVE_CTRL s_drv;
// Parameters are written once at start-up, before the threads that read them run.
st_REC_PARAM s_param;

// Magic table of the recording records (kept for the diagnostics; nothing reads it).
struct st_RECORD_FILE_ID {
    uint32_t magic;
    int version;
};
st_RECORD_FILE_ID s_file_ids[8];

// Asked from other threads than the record thread: the published state, not the handles.
bool record_files_open() {
    return rec_files_open() != 0;
}

}  // namespace

void record_Cleanup() {
    for (word* w : {&s_rec.record_mode, &s_rec.parking_enable, &s_rec.parking_detect, &s_rec.parking_process[0],
                    &s_rec.parking_process[1], &s_rec.timestamp_modify, &s_rec.deque_normal, &s_rec.deque_event,
                    &s_rec.deque_network, &s_rec.close_time, &s_rec.deque_stop, &s_rec.change_lock,
                    &s_rec.disable_rec_on, &s_drv.deque_normal, &s_drv.close_time, &s_drv.deque_stop,
                    &s_drv.change_lock})
        w->store(0);
    memset(&s_param, 0, sizeof(s_param));
}

void record_load_StaticParam() {
    record_Cleanup();
    record_config_Set_max_video_ch_cnt(2);
    // The start-up scan of the recordings fills the first-recording list and completes it.
    media_scan_set_add_hook(IFirstMdtList_BuildMdtAddFile);
    SD_set_media_scan_done(IFirstMdtList_BuildMdtComplete);
}

void record_load_ConfigParam() {
    record_Set_record_mode(GetGlobalRegister()->record_type.load());
    s_param.parking_mode_enable = SYS.usr_cfg.parking_mode_enable;
    for (int ch = 0; ch < 2; ++ch) {
        const RecordChannel_Config& rc = SYS.usr_cfg.record_channel[ch];
        st_REC_CH_PARAM& p = s_param.ch[ch];
        p.record_type = SYS.usr_cfg.channel[ch].enable ? rc.record_type : 0;
        if (p.record_type >= 1 && p.record_type <= 4) {
            p.resolution = rc.resolution;
            p.width = config_getWidth(ch, rc.resolution);
            p.height = config_getHeight(ch, rc.resolution);
            // The rate the frame-rate control keeps, as the encoder is made for it.
            p.fps = config_keptFps(config_sourceFps(p.height), rc.normal_fps);
            p.bitrate = config_getBitrate(rc.quality, rc.resolution, rc.normal_fps);
            p.reserved = 0;
            LOG_D("load record param[%d] setting\n", ch);
        } else if (p.record_type != 0) {
            LOG_D("Unknown Record Mode\n");
        }
    }
    record_func_parking_init();
    record_func_timestamp_modify_init();
}

int record_Get_record_mode() {
    return s_rec.record_mode.load(std::memory_order_relaxed);
}
void record_Set_record_mode(int mode) {
    s_rec.record_mode.store(mode, std::memory_order_relaxed);
}
const st_REC_PARAM* record_GetParam() {
    return &s_param;
}
int record_config_Get_max_video_ch_cnt() {
    return s_param.video_ch_cnt;
}
void record_config_Set_max_video_ch_cnt(int n) {
    s_param.video_ch_cnt = n;
}
int record_config_Get_parking_mode_enable() {
    return s_param.parking_mode_enable;
}
void record_config_Set_parking_mode_enable(int on) {
    s_param.parking_mode_enable = on;
}
int record_timestamp_modify_Get_enable() {
    return s_rec.timestamp_modify.load(std::memory_order_relaxed);
}
void record_timestamp_modify_Set_enable(int on) {
    if (on == 0 || on == 1) s_rec.timestamp_modify.store(on, std::memory_order_relaxed);
}
void record_func_parking_init() {
    record_parking_Set_enable(record_Get_record_mode() == 1 && record_config_Get_parking_mode_enable() ? 1 : 0);
}
void record_func_timestamp_modify_init() {
    record_timestamp_modify_Set_enable(model_check_zn3300() ? 1 : 0);
}

// ---- parking ---------------------------------------------------------------------------------
int record_parking_Get_enable() {
    return s_rec.parking_enable.load();
}
void record_parking_Set_enable(int on) {
    s_rec.parking_enable.store(on);
}
int record_parking_Get_detect_status() {
    return s_rec.parking_detect.load();
}
int record_parking_Set_detect_status(int detected) {
    if (s_rec.parking_detect.load() != detected) s_rec.parking_detect.store(detected);
    return s_rec.parking_detect.load();
}
int record_parking_Get_process_status(int channel) {
    if (channel < 0 || channel > 1) {
        dr_log_printf("wrong channel number %d\n", channel);
        return 0;
    }
    return s_rec.parking_process[channel].load();
}
void record_parking_Set_process_status(int channel, int value) {
    if (channel < 0 || channel > 1) {
        dr_log_printf("wrong channel number %d\n", channel);
        return;
    }
    s_rec.parking_process[channel].store(value);
}
int record_notify_parking_detect(int detected) {
    if (!record_parking_Get_enable()) return 0;
    GetGlobalCurData()->SetParkingMode(detected);
    record_parking_Set_detect_status(detected);
    CGlobalStatus* st = GetGlobalStatus();
    const int want = detected != 0 ? 1 : 0;
    if (st->GetLedAlert(6) != want) st->SetLedAlert(6, want);
    return 0;
}

// ---- dequeue control -------------------------------------------------------------------------
#define RC_ACCESSOR(prefix, name, field)                  \
    int prefix##_Get_##name() {                           \
        return field.load(std::memory_order_relaxed);     \
    }                                                     \
    int prefix##_Set_##name(int v) {                      \
        field.store(v, std::memory_order_relaxed);        \
        return v;                                         \
    }
RC_ACCESSOR(record_ctrl, deque_normal_enable, s_rec.deque_normal)
RC_ACCESSOR(record_ctrl, deque_event_enable, s_rec.deque_event)
RC_ACCESSOR(record_ctrl, deque_network_enable, s_rec.deque_network)
RC_ACCESSOR(record_ctrl, deque_change_lock, s_rec.change_lock)
RC_ACCESSOR(record_ctrl, request_close_time, s_rec.close_time)
RC_ACCESSOR(record_ctrl, request_deque_stop, s_rec.deque_stop)
RC_ACCESSOR(drive_ctrl, deque_normal_enable, s_drv.deque_normal)
RC_ACCESSOR(drive_ctrl, deque_change_lock, s_drv.change_lock)
RC_ACCESSOR(drive_ctrl, request_close_time, s_drv.close_time)
RC_ACCESSOR(drive_ctrl, request_deque_stop, s_drv.deque_stop)
#undef RC_ACCESSOR

namespace {
// The stops by a close target, the stop request and the restart, one at a time: a restart that
// lands between a writer's reading of the target and its stop would leave that side off for the
// run. Held only for the flags, never across I/O or a log line.
std::mutex s_deque_lock;
unsigned s_close_gen = 0;  // under s_deque_lock: a new target or its withdrawal changes it

word& side_enable(int side) {
    return side == DEQUE_SIDE_DRIVE   ? s_drv.deque_normal
           : side == DEQUE_SIDE_EVENT ? s_rec.deque_event
                                      : s_rec.deque_normal;
}

// Stops a side for the request `req` (the caller holds s_deque_lock).
bool stop_side_locked(int side, st_CLOSE_REQ req) {
    const word& target = side == DEQUE_SIDE_DRIVE ? s_drv.close_time : s_rec.close_time;
    if (req.target <= 0 || req.gen != s_close_gen || target.load() != req.target) return false;
    side_enable(side).store(0);
    return true;
}

// Lines decided under the lock, logged after it.
struct st_DEQUE_LINES {
    const char* line[4];
    int n = 0;
    void add(const char* l) {
        if (n < 4) line[n++] = l;
    }
    void print() const {
        for (int i = 0; i < n; ++i) dr_log_printf("%s", line[i]);
    }
};
}  // namespace

st_CLOSE_REQ record_ctrl_close_request() {
    std::lock_guard<std::mutex> lock(s_deque_lock);
    return {s_rec.close_time.load(), s_close_gen};
}

st_CLOSE_REQ drive_ctrl_close_request() {
    std::lock_guard<std::mutex> lock(s_deque_lock);
    return {s_drv.close_time.load(), s_close_gen};
}

int record_ctrl_stop_side_for(int side, st_CLOSE_REQ req) {
    std::lock_guard<std::mutex> lock(s_deque_lock);
    return stop_side_locked(side, req) ? 1 : 0;
}

int record_ctrl_notify_deque_stop_at(long now) {
    const int target = (int)(now + 2);
    {
        std::lock_guard<std::mutex> lock(s_deque_lock);
        // Two callers at once must not both set a target.
        if (s_rec.deque_stop.load() != 0) return 0;
        s_rec.deque_stop.store(1);
        s_rec.close_time.store(target);
        s_drv.close_time.store(target);
        ++s_close_gen;
        s_rec.change_lock.store(1);
        s_drv.change_lock.store(1);
        s_drv.deque_stop.store(1);
    }
    time_t t = target;
    struct tm tmv;
    localtime_r(&t, &tmv);
    dr_log_printf("Request close target time %02d:%02d:%02d\n", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return target;
}

int record_ctrl_notify_deque_stop() {
    return record_ctrl_notify_deque_stop_at((long)record_time());
}

void record_ctrl_update_deque_status() {
    // Read before the lock: the record status has a lock of its own.
    const bool recording = GetGlobalSystem()->GetRecordStatus() != 0;
    const bool normal_open = g_rec_n_mdt || g_rec_n_mdx;
    const bool event_open = g_rec_e_mdt || g_rec_e_mdx;
    const int mode = record_Get_record_mode();
    bool normal_busy = false, event_busy = false;
    st_DEQUE_LINES lines;
    {
        std::lock_guard<std::mutex> lock(s_deque_lock);
        // The stop request as it arrives: sides the record mode does not use, and an event side
        // with nothing open, stop at once. A request the restart withdrew is not taken.
        if (s_rec.deque_stop.load() == 1) {
            if (!(mode == 1 || mode == 3 || mode == 4)) {
                if (normal_open) {
                    normal_busy = true;
                } else {
                    lines.add("normal recording not used. deque stop\n");
                    s_rec.deque_normal.store(0);
                }
            }
            if (!(mode == 2 || mode == 3 || mode == 4)) {
                if (event_open) {
                    event_busy = true;
                } else {
                    lines.add("event recording not used. deque stop\n");
                    s_rec.deque_event.store(0);
                }
            } else if (!event_open) {
                lines.add("event file already closed. deque stop\n");
                s_rec.deque_event.store(0);
            }
            s_rec.deque_stop.store(0);
        }
        // With recording off no item reaches a close rule, so a side that has no file open would
        // never stop by the close target: it counts as stopped on every pass while one is set.
        if (s_rec.close_time.load() > 0 && !recording) {
            if (s_rec.deque_normal.load() && !normal_open) {
                lines.add("normal recording off. deque stop\n");
                s_rec.deque_normal.store(0);
            }
            if (s_rec.deque_event.load() && !event_open) {
                lines.add("event recording off. deque stop\n");
                s_rec.deque_event.store(0);
            }
        }
    }
    if (normal_busy) LOG_E("normal recording not used. but file opened!!!! error case!!!!");
    if (event_busy) LOG_E("event recording not used. but file opened!!!! error case!!!!");
    lines.print();
}

void drive_ctrl_update_deque_status() {
    const bool recording = GetGlobalSystem()->GetRecordStatus() != 0;
    const bool open = g_rec_fdr_sd >= 0;
    st_DEQUE_LINES lines;
    {
        std::lock_guard<std::mutex> lock(s_deque_lock);
        if (s_drv.deque_stop.load() == 1) {
            if (!open) {
                lines.add("drv file already closed. deque stop\n");
                s_drv.deque_normal.store(0);
            }
            s_drv.deque_stop.store(0);
        }
        if (s_drv.close_time.load() > 0 && !recording && s_drv.deque_normal.load() && !open) {
            lines.add("drv recording off. deque stop\n");
            s_drv.deque_normal.store(0);
        }
    }
    lines.print();
}

int Check_DequeAllStop() {
    return record_ctrl_Get_deque_normal_enable() == 0 && record_ctrl_Get_deque_event_enable() == 0 &&
                   drive_ctrl_Get_deque_normal_enable() == 0
               ? 1
               : 0;
}

void record_ctrl_notify_deque_run(int) {
    LOG_D("deque On\n");
    std::lock_guard<std::mutex> lock(s_deque_lock);
    // Withdrawn with the targets: a stop request not yet taken (a pass held in a card write
    // would take it later and stop a side for the run) and every target a writer has read.
    s_rec.close_time.store(0);
    s_drv.close_time.store(0);
    ++s_close_gen;
    s_rec.deque_stop.store(0);
    s_drv.deque_stop.store(0);
    s_rec.deque_normal.store(1);
    s_rec.deque_event.store(1);
    s_drv.deque_normal.store(1);
    s_rec.change_lock.store(0);
    s_drv.change_lock.store(0);
}

void record_ctrl_notify_deque_init() {
    std::lock_guard<std::mutex> lock(s_deque_lock);
    if (!s_rec.change_lock.load()) {
        s_rec.deque_normal.store(1);
        s_rec.deque_event.store(1);
        s_rec.deque_network.store(1);
    }
    if (!s_drv.change_lock.load()) s_drv.deque_normal.store(1);
}

void record_ctrl_notify_format(int run, int) {
    const int on = run == 1 ? 1 : 0;
    {
        std::lock_guard<std::mutex> lock(s_deque_lock);
        s_rec.deque_normal.store(on);
        s_rec.deque_event.store(on);
        // The network side takes picture buffers from the same queues the format empties.
        s_rec.deque_network.store(on);
        s_drv.deque_normal.store(on);
        s_rec.change_lock.store(!on);
        s_drv.change_lock.store(!on);
    }
    // A pass that began before the stop may still hold an item: the flush comes after it.
    if (!on) record_engine_wait_pass();
    if (on)
        LOG_D("DEQUE CONTROL :\t\t        [RUN]\n");
    else
        LOG_D("DEQUE CONTROL :\t\t        [STOP]\n");
}

// ---- recording on and off --------------------------------------------------------------------
namespace {

void print_record_time() {
    time_t t = record_time();
    struct tm tmv;
    localtime_r(&t, &tmv);
    dr_log_printf("%04d/%02d/%02d %02d:%02d:%02d\n", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                  tmv.tm_min, tmv.tm_sec);
}

}  // namespace

void RecordOn() {
    CGlobalStatus* st = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    GlobalRegister* reg = GetGlobalRegister();
    const int force_unmount = st->GetForceUnmount();
    if (reg->power_loss_decided.load() == 1 || (reg->sys_status.load() & SYS_STATUS_TERMINATE) ||
        st->GetThreadQuit()) {
        LOG_D("terminate process detect.\n");
        return;
    }
    const int boot = reg->boot_status.load();
    const int sd_full = regGet_recordOndisable_SDfull() == 1;
    const int formatting = (reg->sys_status.load() & SYS_STATUS_FORMAT) != 0;
    const int recording = sys->GetRecordStatus();
    const st_RECORD_EVENT_API* ev = record_event_api();
    if (boot != 0 && sys->GetValidSD() && !recording && st->GetSystemInit() && !sd_full && !formatting &&
        !force_unmount) {
        LOG_D("Record Status Change : [ON]\n");
        make_log_recordOn();
        // The record thread owns the pacing: it resets it at its next pass.
        if (!st->GetVantileSDOffRequest()) record_pacing_request_reset();
        sys->SetRecordStatus(1);
        usleep(100 * 1000);
        if (!st->GetEventOnOff()) {
            LOG_D("EVENT DETECT :     [ON]\n");
            ev->event_change_status(1);
            ev->clear_event_info();
        }
        print_record_time();
        LOG_D("RECORD CHANGE ON\n");
        if (st->GetOverwritePauseRequest() == 1) {
            st->SetOverwritePauseRequest(0);
            LOG_I("Overwrite Request : Pause -> Run\n");
        }
        return;
    }
    if (sd_full || force_unmount) return;
    if ((sys->GetRecordStatus() || boot > 0) && !formatting && !st->GetEventOnOff()) {
        if (ev->event_change_status(1) == 1) {
            LOG_D("EVENT DETECT :     [ON]\n");
            ev->clear_event_info();
        }
    }
}

namespace {

void overwrite_pause() {
    CGlobalStatus* st = GetGlobalStatus();
    if (st->GetOverwritePauseRequest() != 1) {
        st->SetOverwritePauseRequest(1);
        LOG_I("Overwrite Request : Run -> Pause\n");
    }
}

// The soft stop: recording off and its lamps out; events stay armed.
void record_off_soft(bool recording) {
    CGlobalStatus* st = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    GlobalRegister* reg = GetGlobalRegister();
    if (recording) {
        LOG_D("Record Status Change : [Off]\n");
        if (reg->boot_status.load() == 2 && sys->GetValidSD()) make_log_recordOff();
        sys->SetRecordStatus(0);
        print_record_time();
        for (int a : {4, 5, 20}) st->SetLedAlert(a, 0);
    }
}

}  // namespace

void RecordOffCardGone(int was_recording) {
    if (!was_recording && !GetGlobalSystem()->GetRecordStatus()) return;
    record_off_soft(true);
    overwrite_pause();
}

void RecordOff(int soft) {
    CGlobalStatus* st = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    GlobalRegister* reg = GetGlobalRegister();
    const st_RECORD_EVENT_API* ev = record_event_api();
    if (soft == 0) {
        if (sys->GetRecordStatus()) {
            LOG_D("Record Status Change : [Off]\n");
            if (reg->boot_status.load() == 2 && sys->GetValidSD()) make_log_recordOff();
            sys->SetRecordStatus(0);
            print_record_time();
        }
        for (int a : {4, 5, 20, 14, 15, 19}) st->SetLedAlert(a, 0);
        if (st->GetEventOnOff()) {
            ev->event_change_status(0);
            ev->make_alarm_out(0);
        }
    } else if (soft == 1) {
        record_off_soft(sys->GetRecordStatus());
    }
    overwrite_pause();
}

void Check_RecordOnoff_Status() {
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* st = GetGlobalStatus();
    if ((reg->sys_status.load() & SYS_STATUS_TERMINATE) || st->GetRecordOffRequest()) return;
    if (st->GetJBPowerOffStatus() == 1)
        RecordOff(0);
    else if (st->GetACCStatus() == 1 && !GetGlobalSystem()->GetRecordStatus())
        RecordOn();
}

// The answers are read between the writers' passes: within one, a roll-over publishes "no file
// open" before it opens the next file (after its record-status check), and a clip's close
// before its rename. A pass that does not end within the bound (stuck in a card write) means
// "not complete"; the callers ask again.
namespace {
constexpr int kCheckWaitMs = 250;
}

int Check_RecordOff_Complete() {
    CRecordPassHold record(kCheckWaitMs);
    if (!record.held()) return 0;
    CDrivePassHold drive(kCheckWaitMs);
    if (!drive.held()) return 0;
    if (GetGlobalSystem()->GetRecordStatus() || record_files_open() || g_rec_fdr_sd >= 0) return 0;
    LOG_D("Record Off exit cause by all-file closed!\n");
    return 1;
}

int Check_RecordClose_Complete() {
    CRecordPassHold record(kCheckWaitMs);
    if (!record.held()) return 0;
    CDrivePassHold drive(kCheckWaitMs);
    if (!drive.held()) return 0;
    if (record_files_open() || g_rec_fdr_sd >= 0) return 0;
    LOG_D("Record file all close\n");
    return 1;
}

// ---- queries ---------------------------------------------------------------------------------
int IsSystemRecordStatus(long t) {
    const int mode = record_Get_record_mode();
    switch (mode) {
        case 1:
        case 3:
            return GetGlobalSystem()->GetRecordStatus();
        case 2:
            if (!GetGlobalSystem()->GetRecordStatus()) return 0;
            return record_event_api()->is_rec_trigger_time(0, t, (long)record_time());
        case 0:
            return 0;
        default:
            LOG_E("unknown record mode(%d)\n", mode);
            return 0;
    }
}

int check_image_timimg(int offset) {
    if (offset < -9 || offset > 10) return 0;
    if (!((unsigned)SYS.usr_cfg.net_image_timing & (1u << (offset + 14)))) return 0;
    LOG_D("net video %d timing selected\n", offset);
    return 1;
}

void record_Set_disable_recOn(int v) {
    s_rec.disable_rec_on.store(v);
    if (v == 1)
        LOG_D("Recording fixed-Off Set.\n");
    else
        LOG_D("Recording fixed-Off release\n");
}
int record_Get_disable_recOn() {
    return s_rec.disable_rec_on.load();
}
int record_change_status(int s) {
    CGlobalSystem* sys = GetGlobalSystem();
    if (s == -1) {
        if (sys->GetRecordStatus() == 1) sys->SetRecordStatus(0);
        record_Set_disable_recOn(1);
        return 0;
    }
    if (s == 1 && record_Get_disable_recOn()) return record_Get_disable_recOn();
    sys->SetRecordStatus(s);
    return s;
}
int UmountOnRecord() {
    return 0;
}
void InitRecordFileID() {
    const st_RECORD_FILE_ID ids[] = {{MDT_ID_FRAME_INFO, MDT_FRAME_INFO_VERSION},
                                     {MDT_ID_DATA_HEADER, MDT_DATA_HEADER_VERSION},
                                     {MDT_ID_DRV_FILE, MDT_FILE_HEADER_VERSION},
                                     {MDT_ID_INDEX_FILE, MDT_FILE_HEADER_VERSION},
                                     {MDT_ID_DATA_FILE, MDT_FILE_HEADER_VERSION}};
    memset(s_file_ids, 0, sizeof(s_file_ids));
    memcpy(s_file_ids, ids, sizeof(ids));
}
