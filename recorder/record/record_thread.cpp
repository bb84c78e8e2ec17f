/*
 * Drains the record queues into the file writers. RecordThread sets the engine up and then runs
 * passes in a loop; a pass may end early in the throttle, otherwise it visits one slot (stream) of
 * the normal, event and network sides as the mode and the enable flags allow. A side moves on to
 * its next slot unless the extra check keeps it there to catch up with the G-sensor stream. Event
 * and network items first get a window status that decides whether they are written, kept waiting
 * or dropped. Slots and throttle state live in s_eng, G-sensor times in g_pacing, and s_pass_lock
 * covers each pass.
 */
#include "record_thread.h"

#include <semaphore.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "boot_mgr.h"
#include "dbg.h"
#include "dm_file_writer.h"
#include "dr_log.h"
#include "global_data.h"
#include "log_records.h"
#include "process_sem.h"
#include "rec_throttle.h"
#include "record_ctrl.h"
#include "record_file.h"
#include "record_services.h"
#include "record_writer.h"
#include "sdio_monitor.h"
#include "state_services.h"
#include "stopwatch.h"
#include "system_config.h"
#include "thread_table.h"
#include "watchdog.h"

volatile pid_t pid_record = 0;
// Indexed by side: normal, event, network. The times are in ms, and 0 means that no G-sensor item
// is known.
st_REC_PACING g_pacing[3];
// Event ids by slot and by second of the minute, as last reported for a frame of that second.
// Accesses here are made under sem_gbl_event.
unsigned long long g_evt_second_table[REC_SLOT_COUNT][60];
unsigned long long g_net_second_table[REC_SLOT_COUNT][60];

namespace {

constexpr int THREAD_ID_RECORD_ = 12;

struct st_ENGINE {
    int mode = 0;
    // Every side starts at the G-sensor slot, so its first visit sets the times by which the other
    // slots are paced.
    int slot[3] = {REC_SLOT_GSNR, REC_SLOT_GSNR, REC_SLOT_GSNR};
    int visits[REC_SLOT_COUNT] = {};
    time_t last_visit_log = 0;
    // throttle
    int throttle = 0;  // 0 run, 1 wait, 2 keep
    long long wait_start_ms = 0;  // monotonic: the hold is a length of time
    time_t last_always_log = 0;
    st_MEMINFO_REFRESH meminfo;  // the snapshot is refreshed (and logged) once a second while waiting
    // Initial values, replaced by the settings in record_engine_init. Waiting starts above max and
    // ends below min; above limit it starts in any state.
    int dirty_limit = 3000, dirty_max = 1500, dirty_min = 800;
    int wb_limit = 3000, wb_max = 1500, wb_min = 800;
    // Points to a local of RecordThread, which clears it before that local goes away.
    CMeasureTime* stopwatch = nullptr;
    CSDIOMonitor* monitor = nullptr;
    // the frame time that last cleared each slot's minute in the event and network tables
    long cleared_evt[REC_SLOT_COUNT] = {};
    long cleared_net[REC_SLOT_COUNT] = {};
};
st_ENGINE s_eng;

// Held for the whole of a pass: the format's queue flush and the "all closed" checks wait for
// the pass to end.
std::mutex s_pass_lock;
// s_pass_lock is not recursive. This flag lets code called from within a pass skip taking it
// again, which would deadlock.
thread_local bool t_in_pass = false;
// Other threads ask for a pacing reset through this flag; the next pass carries it out at its
// start, so g_pacing does not change in the middle of a pass.
std::atomic<bool> s_pacing_reset_asked{false};

struct st_FRAME_TIME {
    long sec;
    int ms;
    int channel;
    int type;
    // 100 s and 250 ms give 100250. The widening comes before the multiplication, so a 32-bit long
    // does not overflow.
    long long total_ms() const { return (long long)sec * 1000 + ms; }
};

st_FRAME_TIME frame_time(_REC_ITEM* item) {
    st_FRAME_INFO_V4 f;
    memcpy(&f, rec_item_frame(item), sizeof(f));
    return {(long)f.dwTime, f.wMillisec, f.byChannel, f.byFrameType};
}

void local_tm(time_t t, struct tm* out) {
    // A failed conversion leaves zeros, so callers can still print the fields and use tm_sec as an
    // index.
    if (!localtime_r(&t, out)) memset(out, 0, sizeof(*out));
}

int perf_on() {
    return SYS.usr_cfg.dbg_dev_print_performance != 0;
}

// A video item's picture: null when the reference is missing or its size disagrees with the
// record (then the item cannot be written).
GstBuffer* checked_buffer(_REC_ITEM* item) {
    GstBuffer* b = get_video_rawBuffer(item);
    if (!b) return nullptr;
    uint32_t len;
    memcpy(&len, rec_item_frame(item) + offsetof(st_FRAME_INFO_V4, dwPayloadLength), sizeof(len));
    // Both lengths are widened to 64 bits, so their own types do not affect the comparison.
    return (long long)len == (long long)b->size ? b : nullptr;
}

// Discards a video item without a usable picture.
void skip_bad_video(_CORE_QUEUE* q, _REC_ITEM* item, const char* func) {
    const st_FRAME_TIME ft = frame_time(item);
    struct tm tmv;
    local_tm((time_t)ft.sec, &tmv);
    dr_log_printf("D__%s[%04d]: video rawBuffer exception[%04d.%02d.%02d-%02d:%02d:%02d.%03d] : buffer is null, skip frame\n",
                  func, __LINE__, tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  ft.ms);
    // A buffer can be present here, because checked_buffer also rejects one whose size disagrees
    // with the record. The item still holds its reference, which has to be released before the
    // item goes.
    GstBuffer* b = get_video_rawBuffer(item);
    if (b) gst_buffer_unref(b);
    rec_queue_remove_head(q);
    make_log_rawbuffer_err(1, 0);
}

void drop_video(_CORE_QUEUE* q, _REC_ITEM* item) {
    // The pointer is read and released while the item is still queued: once the head is removed,
    // its bytes may be overwritten by the next add.
    GstBuffer* b = get_video_rawBuffer(item);
    if (b) gst_buffer_unref(b);
    rec_queue_remove_head(q);
}

_CORE_QUEUE* slot_queue(int side, int slot) {
    switch (slot) {
        case REC_SLOT_VIDEO0:
        case REC_SLOT_VIDEO1:
            // The video slot number doubles as the channel number, so the two video slots must
            // stay 0 and 1.
            return rec_video_queue(slot, side);
        case REC_SLOT_AUDIO:
            return side == REC_DIR_NORMAL ? rec_sensor_queue(REC_Q_AUDIO_NORMAL)
                   : side == REC_DIR_EVENT ? rec_sensor_queue(REC_Q_AUDIO_EVENT)
                                           : nullptr;
        case REC_SLOT_GSNR:
            return rec_sensor_queue(side == REC_DIR_NORMAL  ? REC_Q_GSNR_NORMAL
                                    : side == REC_DIR_EVENT ? REC_Q_GSNR_EVENT
                                                            : REC_Q_GSNR_NET);
        case REC_SLOT_GYRO:
            return rec_sensor_queue(side == REC_DIR_NORMAL  ? REC_Q_GYRO_NORMAL
                                    : side == REC_DIR_EVENT ? REC_Q_GYRO_EVENT
                                                            : REC_Q_GYRO_NET);
        default:
            return nullptr;
    }
}

// Bit numbers used in this code: the channel for video, 8 + channel for audio, 16 for the G-sensor
// and 17 for the gyro.
int close_bit(int side, int bit) {
    CGlobalSystem* s = GetGlobalSystem();
    return side == REC_DIR_NORMAL ? s->GetCloseBit_n(bit) : side == REC_DIR_EVENT ? s->GetCloseBit_e(bit)
                                                                                   : s->GetCloseBit_net(bit);
}
void clear_close_bit(int side, int bit) {
    CGlobalSystem* s = GetGlobalSystem();
    if (side == REC_DIR_NORMAL)
        s->SetCloseBit_n(bit, 0);
    else if (side == REC_DIR_EVENT)
        s->SetCloseBit_e(bit, 0);
    else
        s->SetCloseBit_net(bit, 0);
}

// With the rear camera in video loss and nothing queued, its close bit would keep the file open.
void rear_loss_clear(int side, int ch, const char* tag) {
    if (ch == 1 && GetGlobalRegister()->ext_cam_video_loss.load() && close_bit(side, 1)) {
        LOG_D(">>>%s video%d forced set closebit\n", tag, ch);
        clear_close_bit(side, 1);
    }
}

void set_next_gsnr(_CORE_QUEUE* q, st_REC_PACING* p) {
    _REC_ITEM* next = rec_queue_first(q);
    // Called after the head was removed, so the first item is the one still to come. With nothing
    // queued the 0 turns off the catch-up in extra_check and makes write_order fall back to the
    // last consumed time.
    p->next_gsnr_ms = next ? frame_time(next).total_ms() : 0;
}

// A frame is written up to the time of the G-sensor item still to come on its side: the one at
// the head of the G-sensor queue (also while it waits at a file boundary), or, with none queued
// yet, the last one consumed; so no frame lands ahead of a G-sensor record that follows it.
int write_order(int side, _REC_ITEM* item, const st_REC_PACING* p) {
    const long long t = frame_time(item).total_ms();
    long long bound = p->next_gsnr_ms;
    // The queue head overrides the stored time, which is refreshed only on visits to the G-sensor
    // slot and may be stale by now.
    if (_REC_ITEM* head = rec_queue_first(slot_queue(side, REC_SLOT_GSNR))) bound = frame_time(head).total_ms();
    if (bound <= 0) bound = p->last_gsnr_ms;
    // With the bound at 10.000 s, a frame at 9.980 s or exactly 10.000 s returns 1, and one at
    // 10.033 s returns 0 and has to wait. Without any G-sensor time the bound is 0 and every frame
    // passes.
    return bound > 0 && t > bound ? 0 : 1;
}

int frame_status(bool net, int stream_type, int channel, long t) {
    int slot;
    switch (stream_type) {
        case REC_STREAM_VIDEO:
            slot = channel;
            break;
        case REC_STREAM_AUDIO:
            slot = REC_SLOT_AUDIO;
            break;
        case REC_STREAM_GSNR:
            slot = REC_SLOT_GSNR;
            break;
        case REC_STREAM_GYRO:
            slot = REC_SLOT_GYRO;
            break;
        default:
            slot = -1;
    }
    if (slot < 0 || slot >= REC_SLOT_COUNT) {
        if (net)
            LOG_D("check_trig_av error !!!!!!!(type:%d, ch:%d)\n", stream_type, channel);
        else
            dr_log_printf("check_trig_av error !!!!!!!(type:%d, ch:%d)\n", stream_type, channel);
        // Status 4 counts as "no event", so the callers drop such an item and it cannot block the
        // queue.
        return 4;
    }
    unsigned long long (*table)[60] = net ? g_net_second_table : g_evt_second_table;
    long* cleared = net ? s_eng.cleared_net : s_eng.cleared_evt;
    struct tm tmv;
    local_tm((time_t)t, &tmv);
    // tm_sec may be 60 in a leap second, which would index past the 60 entries.
    const int sec = tmv.tm_sec % 60;
    // The first frame of a new minute wipes the slot's row, so ids of the minute before do not
    // linger. Many frames share that second; remembering t keeps the later ones from wiping the
    // ids just stored.
    if (sec == 0 && cleared[slot] != t) {
        sem_wait(&sem_gbl_event);
        memset(table[slot], 0, sizeof(table[slot]));
        sem_post(&sem_gbl_event);
        cleared[slot] = t;
    }
    unsigned long long ids = 0;
    const st_RECORD_EVENT_API* ev = record_event_api();
    // The event operation runs with sem_gbl_event released; the semaphore is taken again only to
    // store the ids.
    const long now = (long)record_time();
    const int status = net ? ev->check_status_net(channel, &ids, t, now) : ev->check_status(channel, &ids, t, now);
    sem_wait(&sem_gbl_event);
    table[slot][sec] = ids;
    sem_post(&sem_gbl_event);
    return status;
}

typedef int (*writer_fn)(_REC_ITEM*, int, int);
typedef int (*close_fn)(int, st_FRAME_INFO_V4*, int, int);

// One window-side slot (event or network) for a video, audio or gyro item.
int deque_window_stream(int side, int slot, int mode, writer_fn writer, close_fn close_rule, const char* func) {
    // Returns 1 when the head item was taken off the queue and 0 when the queue is empty or the
    // item stays for a later visit.
    const bool net = side == REC_DIR_NETWORK;
    _CORE_QUEUE* q = slot_queue(side, slot);
    _REC_ITEM* item = rec_queue_first(q);
    const bool video = slot == REC_SLOT_VIDEO0 || slot == REC_SLOT_VIDEO1;
    if (!item) {
        if (video) rear_loss_clear(side, slot, net ? "net" : "event");
        return 0;
    }
    if (video && !checked_buffer(item)) {
        skip_bad_video(q, item, func);
        return 1;
    }
    st_FRAME_INFO_V4 f;
    memcpy(&f, rec_item_frame(item), sizeof(f));
    const int stream = video ? REC_STREAM_VIDEO : slot == REC_SLOT_AUDIO ? REC_STREAM_AUDIO : REC_STREAM_GYRO;
    const int status = net ? check_trig_av_network(stream, f.byChannel, (long)f.dwTime)
                           : event_frame_status(stream, f.byChannel, (long)f.dwTime);
    // 0 and 1 lie inside an event window and are written. 2 and 7 are undecided, so the item stays
    // at the head. 3 is too old and is dropped after the close rule has seen it. Other values mean
    // no event.
    switch (status) {
        case 0:
        case 1: {
            const int r = writer(item, mode, status);
            // The writer did not take the item; it stays at the head and is offered again on a
            // later visit.
            if (r < 1) return 0;
            break;
        }
        case 2:
        case 7:
            close_rule(stream, &f, mode, status);
            return 0;
        case 3:
            close_rule(stream, &f, mode, status);
            break;
        default: {
            const int bit = video ? f.byChannel : slot == REC_SLOT_AUDIO ? 8 + f.byChannel : 17;
            // A stream with no event has nothing left to add to the file, and its close bit would
            // otherwise keep that file open.
            clear_close_bit(side, bit);
            break;
        }
    }
    if (video)
        drop_video(q, item);
    else
        rec_queue_remove_head(q);
    return 1;
}

int deque_window_gsnr(int side, int mode, st_REC_PACING* p, writer_fn writer, close_fn close_rule) {
    const bool net = side == REC_DIR_NETWORK;
    _CORE_QUEUE* q = slot_queue(side, REC_SLOT_GSNR);
    _REC_ITEM* item = rec_queue_first(q);
    if (!item) {
        // last_gsnr_ms is kept on purpose: with the queue empty, write_order uses it as the bound.
        p->cur_gsnr_ms = p->next_gsnr_ms = 0;
        p->cur_gsnr_sec = 0;
        return 0;
    }
    st_FRAME_INFO_V4 f;
    memcpy(&f, rec_item_frame(item), sizeof(f));
    const st_FRAME_TIME ft = frame_time(item);
    p->cur_gsnr_ms = ft.total_ms();
    p->cur_gsnr_sec = (int32_t)ft.sec;
    CGlobalStatus* st = GetGlobalStatus();
    // The trigger is cleared once G-sensor time is more than one second past it: for a trigger at
    // 100 s, an item at 101 s leaves it and one at 102 s clears it.
    if (!net && st->GetEcallProcessStatus() && ft.sec > (long)st->GetEcallProcessStatusTrg() + 1)
        st->SetEcallProcessStatusTrg(0);
    const int status = net ? check_trig_av_network(REC_STREAM_GSNR, 0, ft.sec)
                           : event_frame_status(REC_STREAM_GSNR, 0, ft.sec);
    bool removed = false;
    switch (status) {
        case 0:
        case 1:
            // Nothing is written before the boot write phase: the item waits at the head.
            if (GetGlobalRegister()->boot_status.load() == 2 && writer(item, mode, status) > 0) removed = true;
            break;
        case 2:
        case 7:
            close_rule(REC_STREAM_GSNR, &f, mode, status);
            break;
        case 3:
            close_rule(REC_STREAM_GSNR, &f, mode, status);
            removed = true;
            break;
        default:
            clear_close_bit(side, 16);
            removed = true;
            break;
    }
    // An item that stays has still set the current time above, but the last and next times move
    // only when an item is consumed.
    if (!removed) return 0;
    rec_queue_remove_head(q);
    // ft is a copy, so it outlives the removed item. The last time comes from that item, the next
    // one from the new head.
    p->last_gsnr_ms = ft.total_ms();
    set_next_gsnr(q, p);
    return 1;
}

int extra_check(int side, int slot, int consumed, st_REC_PACING* p) {
    if (slot < 0 || slot >= REC_SLOT_COUNT) {
        LOG_D("Unknown type Current idx(%d)\n", slot);
        return 0;
    }
    // Slots that may be visited again at once to catch up. Rear video (slot 1) is not among them
    // on any side, and audio (slot 2) is left out for the network side, which has no such queue.
    bool allowed = side == REC_DIR_NETWORK ? (slot == 0 || slot == 4) : (slot == 0 || slot == 2 || slot == 4);
    if (side == REC_DIR_NETWORK && slot == 1) LOG_D("video1 network queue is not exit!!!\n");
    if (side == REC_DIR_NETWORK && slot == 2) LOG_D("audio network queue is not exit!!!\n");
    bool stay = false;
    // A stay needs an item consumed just now and a known next G-sensor time. The count passes at 0
    // to 10, so a slot gets at most 11 extra visits in a row before the side moves on and the
    // count restarts.
    if (allowed && consumed == 1 && p->next_gsnr_ms != 0 && p->extra[slot] <= 10) {
        _REC_ITEM* head = rec_queue_first(slot_queue(side, slot));
        if (head) {
            const st_FRAME_TIME ft = frame_time(head);
            const long long t = ft.total_ms();
            // The next item must precede the coming G-sensor item and not lie in a later second
            // than the current one. With the current second 10 and the next G-sensor item at
            // 11.050 s, a head at 10.980 s stays, but one at 11.010 s does not, although it is
            // earlier than 11.050 s.
            stay = t < p->next_gsnr_ms && t > 0 && ft.sec <= p->cur_gsnr_sec;
        }
    }
    if (stay) {
        p->extra[slot]++;
        return 1;
    }
    p->extra[slot] = 0;
    return 0;
}

void log_throttle(const char* what, time_t now, long waited) {
    const int dirty = get_meminfo(MEMINFO_DIRTY), wb = get_meminfo(MEMINFO_WRITEBACK);
    const double gst = gst_buffer_usage();
    (void)now;
    // A negative value selects the line without a duration.
    if (waited >= 0)
        LOG_T("record_%s(%ld sec) : GST:%3.1f %%, dirty %d, writeback %d\n", what, waited, gst, dirty, wb);
    else
        LOG_T("record_%s : GST:%3.1f %%, dirty %d, writeback %d\n", what, gst, dirty, wb);
    print_system_status(4);
    check_record_queue_rate();
}

// The dirty and write-back throttle: true when the pass ends here. Its holds are lengths of
// time, taken on `mono_ms` (a clock set back must not stretch them); `now` only paces the lines.
bool throttle_step(time_t now, long long mono_ms) {
    int dirty = get_meminfo(MEMINFO_DIRTY), wb = get_meminfo(MEMINFO_WRITEBACK);
    // Whole seconds since the current hold began, used only in the log lines: 2500 ms gives 2.
    const long waited = (long)((mono_ms - s_eng.wait_start_ms) / 1000);
    // The hard limit is tested before the state, so it also interrupts a keep phase. Each pass
    // above it restarts the hold, and the two seconds count from the last overrun.
    if (dirty > s_eng.dirty_limit || wb > s_eng.wb_limit) {
        s_eng.throttle = 1;
        if (s_eng.stopwatch) s_eng.stopwatch->Check();
        s_eng.wait_start_ms = mono_ms;
        // Passes come far more often than once a second, so this line is limited to one per
        // wall-clock second.
        if (now != s_eng.last_always_log) {
            s_eng.last_always_log = now;
            log_throttle("wait[always]", now, -1);
        }
        return true;
    }
    switch (s_eng.throttle) {
        case 0:
            if (dirty > s_eng.dirty_max || wb > s_eng.wb_max) {
                s_eng.throttle = 1;
                if (s_eng.stopwatch) s_eng.stopwatch->Check();
                s_eng.wait_start_ms = mono_ms;
                log_throttle("wait Start", now, -1);
                return true;
            }
            return false;
        case 1:
            // Refreshed here because the end of the wait depends on current figures; both values
            // are then read again.
            meminfo_refresh_step(&s_eng.meminfo, mono_ms);
            dirty = get_meminfo(MEMINFO_DIRTY);
            wb = get_meminfo(MEMINFO_WRITEBACK);
            // The wait lasts at least 2000 ms and goes on until both values are below their
            // minimum. With the initial limits it starts at 1501 and ends at 799; the gap keeps it
            // from switching on and off around a single value.
            if (mono_ms < s_eng.wait_start_ms + 2000 || dirty >= s_eng.dirty_min || wb >= s_eng.wb_min)
                return true;
            if (s_eng.stopwatch) s_eng.stopwatch->Check("record_wait Time ", 0);
            log_throttle("wait End", now, waited);
            s_eng.wait_start_ms = mono_ms;
            // The keep phase gives writing at least two seconds before max counts again. With the
            // initial limits, dirty at 2000 passes now but would start a wait in state 0; 3001
            // still stops the pass.
            s_eng.throttle = 2;
            return false;
        default:
            if (mono_ms >= s_eng.wait_start_ms + 2000) {
                if (s_eng.stopwatch) s_eng.stopwatch->Check("record_keep Time ", 0);
                log_throttle("keep time", now, waited);
                s_eng.throttle = 0;
            }
            return false;
    }
}

void card_statistics() {
    if (!GetGlobalStatus()->GetSystemInit() || !(g_rec_n_mdt || g_rec_e_mdt)) return;
    const double gst = gst_buffer_usage();
    // Reported as busy for the first 180 s after power-on, and later while pictures are held in
    // buffers or performance printing is on.
    const int busy = boot_mgr_get_on_time() <= 180 ? 1 : (gst > 0 || perf_on()) ? 1 : 0;
    const int n = IDmFileWriter_GetWriteSize(g_rec_n_mdt) + IDmFileWriter_GetWriteSize(g_rec_n_mdx);
    const int e = IDmFileWriter_GetWriteSize(g_rec_e_mdt) + IDmFileWriter_GetWriteSize(g_rec_e_mdx);
    // Passes that wrote nothing are not reported.
    if (n + e > 0) SDIOMonitor_UpdateSdThroughput(s_eng.monitor, n, e, gst, busy);
}

}  // namespace

void record_pacing_reset() {
    // Writes g_pacing directly, so it belongs inside a pass or ahead of the loop; other threads go
    // through record_pacing_request_reset.
    memset(g_pacing, 0, sizeof(g_pacing));
}

void record_pacing_request_reset() {
    s_pacing_reset_asked.store(true);
}

void record_engine_wait_pass() {
    if (t_in_pass) return;
    // Taking and releasing the lock waits out the pass now running. A new pass may start right
    // after the return; a caller that must keep passes out needs CRecordPassHold.
    std::lock_guard<std::mutex> wait(s_pass_lock);
}

CRecordPassHold::CRecordPassHold(int timeout_ms) {
    if (t_in_pass) {
        m_held = true;  // asked from within the pass itself: nothing runs beside it
        return;
    }
    // Polled rather than a timed lock: the sanitizers follow try_lock, not a timed wait.
    for (int waited = 0;; ++waited) {
        if (s_pass_lock.try_lock()) {
            m_locked = m_held = true;
            return;
        }
        // The first try comes before any sleep, so a timeout of 0 means a single attempt, and 50
        // means 51 tries with 50 sleeps. Each sleep lasts at least 1 ms, so the real wait can be
        // longer than asked. On a timeout both flags stay unset by this constructor.
        if (waited >= timeout_ms) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

CRecordPassHold::~CRecordPassHold() {
    // A hold asked from within a pass has m_held but not m_locked: the lock belongs to the pass,
    // and releasing it here would let another thread in before the pass ends.
    if (m_locked) s_pass_lock.unlock();
}

int check_write_order_n(_REC_ITEM* item) {
    return write_order(REC_DIR_NORMAL, item, &g_pacing[REC_DIR_NORMAL]);
}
int check_write_order_e(_REC_ITEM* item) {
    return write_order(REC_DIR_EVENT, item, &g_pacing[REC_DIR_EVENT]);
}
int check_write_order_net(_REC_ITEM* item) {
    return write_order(REC_DIR_NETWORK, item, &g_pacing[REC_DIR_NETWORK]);
}

int event_frame_status(int stream_type, int channel, long t) {
    return frame_status(false, stream_type, channel, t);
}
int check_trig_av_network(int stream_type, int channel, long t) {
    return frame_status(true, stream_type, channel, t);
}

int normal_frame_filter(_REC_ITEM* item, int mode) {
    const st_FRAME_TIME ft = frame_time(item);
    const bool key = ft.type == MDT_FRAME_H264_KEY;
    // 1 means write the frame, 0 means deque_normal drops it unwritten. Mode 3 keeps key frames
    // only.
    if (mode == 3) return key ? 1 : 0;
    if (mode != 1 || !record_parking_Get_enable()) return 1;
    const int ch = ft.channel;
    const int d = record_parking_Get_detect_status();
    const int p = record_parking_Get_process_status(ch);
    if (d == 0 && p == 0) return 1;
    // Detection is on but this channel still records normally. Frames go on being written until a
    // key frame marks the change, so the change falls on a picture that decodes by itself.
    if (d == 1 && p == 0) {
        if (key) {
            // If the writer then refuses this key frame, the next visit finds the state already
            // changed and still answers 1, so the frame is not lost by being filtered twice.
            record_parking_Set_process_status(ch, 1);
            dr_log_printf("[video%d] process change from normal to parking\n", ch);
        }
        return 1;
    }
    if (d == 1 && p == 1) return key ? 1 : 0;
    if (d == 0 && p == 1) {
        // While parking, only key frames were written, so a delta frame now would refer to
        // pictures absent from the file. Delta frames are dropped until the next key frame, which
        // switches the channel back.
        if (!key) return 0;
        record_parking_Set_process_status(ch, 0);
        dr_log_printf("[video%d] process change from parking to normal\n", ch);
        return 1;
    }
    dr_log_printf("Unknown case in video frame filter\n");
    return 1;
}

int deque_normal(int slot, int mode, st_REC_PACING* p) {
    // Returns 1 when an item left the queue, written or dropped, and 0 when it stays or there is
    // none. extra_check relies on this to decide on another visit.
    if (mode == 0 || record_ctrl_Get_deque_normal_enable() != 1) return 0;
    CMeasureTime sw;  // unnamed: only a slow call is logged (the Check below), not every call
    int consumed = 0;
    _CORE_QUEUE* q = slot_queue(REC_DIR_NORMAL, slot);
    switch (slot) {
        case REC_SLOT_VIDEO0:
        case REC_SLOT_VIDEO1: {
            _REC_ITEM* item = rec_queue_first(q);
            if (!item) {
                rear_loss_clear(REC_DIR_NORMAL, slot, "normal");
                break;
            }
            if (!checked_buffer(item)) {
                skip_bad_video(q, item, "deque_normal");
                consumed = 1;
                break;
            }
            if (normal_frame_filter(item, mode)) {
                // A result below 1 leaves the item and its buffer reference in the queue for a
                // later visit.
                if (video_write_n(item, mode, 0) > 0) {
                    drop_video(q, item);
                    consumed = 1;
                }
            } else {
                // A filtered frame counts as consumed, and its buffer reference is released just
                // as after a write.
                drop_video(q, item);
                consumed = 1;
            }
            break;
        }
        case REC_SLOT_AUDIO:
        case REC_SLOT_GYRO: {
            _REC_ITEM* item = rec_queue_first(q);
            if (item && (slot == REC_SLOT_AUDIO ? audio_write_n(item, mode, 0) : gyro_write_n(item, mode, 0)) > 0) {
                rec_queue_remove_head(q);
                consumed = 1;
            }
            break;
        }
        case REC_SLOT_GSNR: {
            _REC_ITEM* item = rec_queue_first(q);
            if (!item) {
                p->cur_gsnr_ms = p->next_gsnr_ms = 0;
                p->cur_gsnr_sec = 0;
                break;
            }
            const st_FRAME_TIME ft = frame_time(item);
            p->cur_gsnr_ms = ft.total_ms();
            p->cur_gsnr_sec = (int32_t)ft.sec;
            const int r = gsnr_write_n(item, mode, 0);
            // -2 takes the item off the queue as a success does; any other result below 1 leaves
            // it at the head. Pacing moves on only with a removal.
            if (r > 0 || r == -2) {
                rec_queue_remove_head(q);
                p->last_gsnr_ms = ft.total_ms();
                set_next_gsnr(q, p);
                consumed = 1;
            }
            break;
        }
        default:
            LOG_D("channel type error !!!: 0x%X\n", slot);
    }
    sw.Check("deque_normal", 200);
    return consumed;
}

int deque_event(int slot, int mode, st_REC_PACING* p) {
    // The event side shares its dequeue code with the network side; what differs is the writer and
    // the close rule passed in.
    if (record_ctrl_Get_deque_event_enable() != 1) return 0;
    CMeasureTime sw;
    int consumed = 0;
    switch (slot) {
        case REC_SLOT_VIDEO0:
        case REC_SLOT_VIDEO1:
            consumed = deque_window_stream(REC_DIR_EVENT, slot, mode, video_write_e, check_file_close_e, "deque_event");
            break;
        case REC_SLOT_AUDIO:
            consumed = deque_window_stream(REC_DIR_EVENT, slot, mode, audio_write_e, check_file_close_e, "deque_event");
            break;
        case REC_SLOT_GSNR:
            consumed = deque_window_gsnr(REC_DIR_EVENT, mode, p, gsnr_write_e, check_file_close_e);
            break;
        case REC_SLOT_GYRO:
            consumed = deque_window_stream(REC_DIR_EVENT, slot, mode, gyro_write_e, check_file_close_e, "deque_event");
            break;
        default:
            LOG_D("channel type error !!!: 0x%X\n", slot);
    }
    sw.Check("deque_event", 200);
    return consumed;
}

int deque_network(int slot, int mode, st_REC_PACING* p) {
    // Rear video and audio have no network stream, so these slots return at once and the pass
    // moves on.
    if (slot == REC_SLOT_VIDEO1 || slot == REC_SLOT_AUDIO || record_ctrl_Get_deque_network_enable() != 1) return 0;
    CMeasureTime sw;
    int consumed = 0;
    switch (slot) {
        case REC_SLOT_VIDEO0:
            consumed = deque_window_stream(REC_DIR_NETWORK, slot, mode, video_write_net, check_file_close_net,
                                           "deque_network");
            break;
        case REC_SLOT_GSNR:
            consumed = deque_window_gsnr(REC_DIR_NETWORK, mode, p, gsnr_write_net, check_file_close_net);
            break;
        case REC_SLOT_GYRO:
            consumed = deque_window_stream(REC_DIR_NETWORK, slot, mode, gyro_write_net, check_file_close_net,
                                           "deque_network");
            break;
        default:
            LOG_D("channel type error !!!: 0x%X\n", slot);
    }
    sw.Check("deque_network", 200);
    return consumed;
}

int extra_deque_check_nor(int slot, int consumed, st_REC_PACING* p) {
    return extra_check(REC_DIR_NORMAL, slot, consumed, p);
}
int extra_deque_check_evt(int slot, int consumed, st_REC_PACING* p) {
    return extra_check(REC_DIR_EVENT, slot, consumed, p);
}
int extra_deque_check_net(int slot, int consumed, st_REC_PACING* p) {
    return extra_check(REC_DIR_NETWORK, slot, consumed, p);
}

// ---- the loop --------------------------------------------------------------------------------
void record_engine_init() {
    record_pacing_reset();
    // Normal dequeuing starts disabled. Each pass calls record_ctrl_update_deque_status before it
    // reads the flag.
    record_ctrl_Set_deque_normal_enable(0);
    record_ctrl_Set_deque_event_enable(1);
    record_ctrl_Set_deque_network_enable(1);
    // The assignment below resets the whole structure, and these two pointers must survive it:
    // RecordThread sets the stopwatch before calling this function.
    CMeasureTime* sw = s_eng.stopwatch;
    CSDIOMonitor* monitor = s_eng.monitor;
    s_eng = st_ENGINE();
    s_eng.stopwatch = sw;
    s_eng.monitor = monitor;
    // The mode is read here and then kept, so a change of the record mode reaches the passes only
    // through another init.
    s_eng.mode = record_Get_record_mode();
    memset(g_evt_second_table, 0, sizeof(g_evt_second_table));
    memset(g_net_second_table, 0, sizeof(g_net_second_table));
    s_eng.last_visit_log = record_time();
    const st_THROTTLE_LIMITS l = throttle_limits_from_settings();
    s_eng.dirty_limit = l.dirty_limit;
    s_eng.dirty_max = l.dirty_max;
    s_eng.dirty_min = l.dirty_min;
    s_eng.wb_limit = l.writeback_limit;
    s_eng.wb_max = l.writeback_max;
    s_eng.wb_min = l.writeback_min;
}

void record_engine_close_all() {
    std::lock_guard<std::mutex> pass(s_pass_lock);
    // Marks this thread as inside a pass, so that waits or holds asked for while the files close
    // return at once. The function must not be called from a pass, where the lock is already held;
    // engine_pass closes the files directly.
    t_in_pass = true;
    rec_close_all_files();
    t_in_pass = false;
}

void record_engine_set_monitor(CSDIOMonitor* monitor) {
    s_eng.monitor = monitor;
}

int record_engine_throttle_state() {
    return s_eng.throttle;
}

int record_engine_slot(int side) {
    // -1 for a side out of range.
    return side >= 0 && side < 3 ? s_eng.slot[side] : -1;
}

namespace {
int engine_pass(time_t now, long long mono_ms);
}

int record_engine_pass(time_t now, long long mono_ms) {
    std::lock_guard<std::mutex> pass(s_pass_lock);
    t_in_pass = true;
    // The exchange reads and clears the flag in one step, so a request that arrives during the
    // pass is kept for the next one.
    if (s_pacing_reset_asked.exchange(false)) record_pacing_reset();
    const int consumed = engine_pass(now, mono_ms);
    t_in_pass = false;
    return consumed;
}

int record_engine_pass(time_t now) {
    // Derives the monotonic time from the wall second: 100 becomes 100000 ms, so the two-second
    // holds follow the `now` passed in.
    return record_engine_pass(now, (long long)now * 1000);
}

namespace {
int engine_pass(time_t now, long long mono_ms) {
    g_cnt_record++;
    CGlobalSystem* sys = GetGlobalSystem();
    CGlobalStatus* st = GetGlobalStatus();
    const int recording = sys->GetRecordStatus();
    // Repeated in every pass while recording is off. The pass still goes on, and the sides are
    // visited as their flags allow.
    if (!recording) rec_close_all_files();
    record_ctrl_update_deque_status();
    // After a power loss nothing more is dequeued, but the closing of files and the flag update
    // above still run.
    if (st->GetDC_PowerLoss() == 1) return 0;
    const int mode = s_eng.mode;
    if (perf_on() && now - s_eng.last_visit_log >= 10) {
        LOG_T("deque_check[%ld] : %d, %d, %d, %d, %d\n", (long)(now - s_eng.last_visit_log), s_eng.visits[0],
              s_eng.visits[1], s_eng.visits[2], s_eng.visits[3], s_eng.visits[4]);
        memset(s_eng.visits, 0, sizeof(s_eng.visits));
        s_eng.last_visit_log = now;
    }
    // Applies only while recording in mode 1 with the setting on. It ends the pass for all three
    // sides, so items pile up meanwhile, and a full queue refuses new ones.
    if (recording && mode == 1 && SYS.usr_cfg.record_control && throttle_step(now, mono_ms)) return 0;
    card_statistics();
    int consumed = 0;
    // Modes 1, 3 and 4 serve the normal side and 2, 3 and 4 the event side, so modes 3 and 4 do
    // both in one pass. The network side does not depend on the mode.
    if ((mode == 1 || mode == 3 || mode == 4) && record_ctrl_Get_deque_normal_enable() == 1) {
        int& slot = s_eng.slot[REC_DIR_NORMAL];
        if (perf_on()) s_eng.visits[slot]++;
        const int r = deque_normal(slot, mode, &g_pacing[REC_DIR_NORMAL]);
        consumed += r;
        // slot refers to the engine's own field, so this step is what the next pass starts from.
        if (!extra_deque_check_nor(slot, r, &g_pacing[REC_DIR_NORMAL])) slot = (slot + 1) % REC_SLOT_COUNT;
    }
    if ((mode == 2 || mode == 3 || mode == 4) && record_ctrl_Get_deque_event_enable()) {
        int& slot = s_eng.slot[REC_DIR_EVENT];
        const int r = deque_event(slot, mode, &g_pacing[REC_DIR_EVENT]);
        consumed += r;
        if (!extra_deque_check_evt(slot, r, &g_pacing[REC_DIR_EVENT])) slot = (slot + 1) % REC_SLOT_COUNT;
    }
    if (state_net_zlx_enable() && record_ctrl_Get_deque_network_enable()) {
        int& slot = s_eng.slot[REC_DIR_NETWORK];
        // The two tests work in sequence: rear video becomes audio, and audio becomes G-sensor, so
        // both slots without a network queue are passed over within one visit.
        if (slot == REC_SLOT_VIDEO1) slot = REC_SLOT_AUDIO;
        if (slot == REC_SLOT_AUDIO) slot = REC_SLOT_GSNR;
        const int r = deque_network(slot, mode, &g_pacing[REC_DIR_NETWORK]);
        consumed += r;
        if (!extra_deque_check_net(slot, r, &g_pacing[REC_DIR_NETWORK])) slot = (slot + 1) % REC_SLOT_COUNT;
    }
    return consumed;
}
}  // namespace

void* RecordThread(void* arg) {
    (void)arg;
    pid_record = gettid();
    GlobalRegister* reg = GetGlobalRegister();
    // Checked before any registration, so this early return has nothing to undo.
    if (reg->sys_status.load() & SYS_STATUS_TERMINATE) return nullptr;
    LOG_D("Entering record main loop.\n");
    CGlobalStatus* st = GetGlobalStatus();
    st->SetThreadB(THREAD_ID_RECORD_, 1);
    thread_wdt_register(THREAD_ID_RECORD_, 1);
    GetGlobalSystem()->RegSDAccessThread(THREAD_ID_RECORD_);
    rec_file_reset();
    CMeasureTime stopwatch("record_wait");
    // Set ahead of record_engine_init, which carries the pointer over its reset.
    s_eng.stopwatch = &stopwatch;
    record_engine_init();
    CSDIOMonitor* monitor = SDIOMonitor_Create();
    if (monitor) SDIOMonitor_Run(monitor);
    record_engine_set_monitor(monitor);
    bool alive = true;
    for (;;) {
        thread_wdt_update(THREAD_ID_RECORD_);
        // Polls every 100 us while pictures are held in buffers and every 1 ms otherwise.
        usleep(gst_buffer_usage() > 0 ? 100 : 1000);
        if (st->GetThreadQuit() == 1) {
            // Runs on each turn of the quit phase and takes the pass lock itself, since no pass is
            // active here.
            record_engine_close_all();
            // Readiness to quit is reported once, after the files were closed for the first time.
            if (alive) {
                alive = false;
                thread_life_quit_ready(THREAD_ID_RECORD_);
            }
            // The thread leaves when the shutdown level has reached its id, 12. Until then it
            // keeps looping every 100 ms, so the watchdog update at the top goes on.
            if (st->GetShutdown() >= (unsigned)THREAD_ID_RECORD_) break;
            usleep(100 * 1000);
            continue;
        }
        record_engine_pass(record_time(), record_mono_ms());
        const int mode = s_eng.mode;
        // Modes 3 and 4 wait a further millisecond after each pass.
        if (mode == 3 || mode == 4) usleep(1000);
    }
    LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", GetThreadName2(), (int)st->GetShutdown(),
          THREAD_ID_RECORD_);
    // Detached before it is stopped and destroyed, so s_eng keeps no pointer to a dead monitor.
    record_engine_set_monitor(nullptr);
    SDIOMonitor_Stop(monitor);
    SDIOMonitor_Destroy(monitor);
    // The stopwatch is a local of this function and ends with it.
    s_eng.stopwatch = nullptr;
    GetGlobalSystem()->UnRegSDAccessThread(THREAD_ID_RECORD_);
    st->SetShutdownThreadB(THREAD_ID_RECORD_, 0);
    LOG_D("%s Thread End\n", GetThreadName2());
    return nullptr;
}
