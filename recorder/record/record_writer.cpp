/*
 * Takes one queued video, audio, G-sensor or gyro record at a time and either appends it to the
 * open recording of its side, leaves it for a later try, or passes over it. The per-stream writers
 * at the end all go through write_item, which asks the side's close rule first, then the write
 * order and the key-frame gate, and only then writes. The close rules open and close files on
 * G-sensor records and use shared close bits to learn when the streams have finished with a file.
 * The frame offset, close bits, key-frame bits and file state live in global objects and must stay
 * in step with the bytes on the card, so the offset moves only after a complete write, and a
 * failed one cuts the files back and closes them.
 */
#include "record_writer.h"

#include <errno.h>
#include <semaphore.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "boot_mgr.h"
#include "dbg.h"
#include "dm_file_writer.h"
#include "dr_log.h"
#include "global_data.h"
#include "gst_buffer.h"
#include "process_sem.h"
#include "record_ctrl.h"
#include "card_switch.h"
#include "card_write_fail.h"
#include "record_file.h"
#include "record_queue.h"
#include "record_services.h"
#include "record_thread.h"
#include "system_config.h"


namespace {

// Monotonic stamp of the normal side's roll-over request (set with g_rollover_frame_time_n,
// which a reset clears: the stamp is read only while that is set).
long long s_rollover_mono_ms_n = 0;

// ---- per-side access -------------------------------------------------------------------------
void** side_mdt(int side) {
    return side == REC_SIDE_NORMAL ? &g_rec_n_mdt : side == REC_SIDE_EVENT ? &g_rec_e_mdt : &g_rec_net_mdt;
}
void** side_mdx(int side) {
    // The network side has no index file, so this returns a null pointer rather than a pointer to
    // a null handle. Callers must test the result before they dereference it.
    return side == REC_SIDE_NORMAL ? &g_rec_n_mdx : side == REC_SIDE_EVENT ? &g_rec_e_mdx : nullptr;
}
bool side_open(int side) {
    void** mdx = side_mdx(side);
    // A side with an index counts as open only when both handles are set; for the network side the
    // data file alone decides.
    return *side_mdt(side) && (!mdx || *mdx);
}
// A set bit means the stream still takes part in the current file; a cleared one means it has
// reached the end of it. Passing -1 asks for the whole mask, and zero then means that no stream
// holds the file open.
int get_close_bit(int side, int bit) {
    CGlobalSystem* s = GetGlobalSystem();
    return side == REC_SIDE_NORMAL ? s->GetCloseBit_n(bit) : side == REC_SIDE_EVENT ? s->GetCloseBit_e(bit)
                                                                                     : s->GetCloseBit_net(bit);
}
void set_close_bit(int side, int bit, int on) {
    CGlobalSystem* s = GetGlobalSystem();
    if (side == REC_SIDE_NORMAL)
        s->SetCloseBit_n(bit, on);
    else if (side == REC_SIDE_EVENT)
        s->SetCloseBit_e(bit, on);
    else
        s->SetCloseBit_net(bit, on);
}
int get_offset(int side) {
    CGlobalSystem* s = GetGlobalSystem();
    return side == REC_SIDE_NORMAL ? s->GetFrameOffset_N() : side == REC_SIDE_EVENT ? s->GetFrameOffset_E()
                                                                                     : s->GetFrameOffset_NET();
}
void set_offset(int side, int v) {
    CGlobalSystem* s = GetGlobalSystem();
    if (side == REC_SIDE_NORMAL)
        s->SetFrameOffset_N(v);
    else if (side == REC_SIDE_EVENT)
        s->SetFrameOffset_E(v);
    else
        s->SetFrameOffset_NET(v);
}
// One bit per video channel, set once a key frame has been let through. Until then write_item
// passes over that channel's frames.
int get_key_bit(int side, int ch) {
    CGlobalSystem* s = GetGlobalSystem();
    return side == REC_SIDE_NORMAL ? s->GetKeyFrameBit_n(ch) : side == REC_SIDE_EVENT ? s->GetKeyFrameBit_e(ch)
                                                                                       : s->GetKeyFrameBit_net(ch);
}
void set_key_bit(int side, int ch) {
    CGlobalSystem* s = GetGlobalSystem();
    if (side == REC_SIDE_NORMAL)
        s->SetKeyFrameBit_n(ch, 1);
    else if (side == REC_SIDE_EVENT)
        s->SetKeyFrameBit_e(ch, 1);
    else
        s->SetKeyFrameBit_net(ch, 1);
}
// The card the side's open recording is written on (not the card holding the role now).
int side_card(int side) {
    // Reads the card from the file state, so a failed write is charged to the card the file was
    // opened on even if the roles have changed since.
    const st_REC_FILE_STATE* fs = rec_file_state(side);
    return fs ? fs->card : -1;
}
// The ordinary close, with the time of the last accepted G-sensor record. The failure path does
// not use it, because it closes with different arguments.
void close_side(int side, long long close_time) {
    if (side == REC_SIDE_NORMAL)
        Close_File_n_2SD(1, close_time);
    else if (side == REC_SIDE_EVENT)
        Close_File_e_2SD(1, close_time);
    else
        Close_File_net_2SD(1, close_time);
}

// Lays the streams out in one close mask: video channels from bit 0, audio from bit 8, G-sensor on
// 16 and gyro on 17. Audio channel 1 gives bit 9. Video channels must stay below 8, or they would
// share a bit with audio.
int stream_bit(int stream, int channel) {
    switch (stream) {
        case REC_STREAM_VIDEO:
            return channel;
        case REC_STREAM_AUDIO:
            return 8 + channel;
        case REC_STREAM_GSNR:
            return 16;
        default:
            return 17;
    }
}

void local_tm(time_t t, struct tm* out) {
    // A time that cannot be converted yields all zeros, so callers read minute 0 and second 0
    // rather than uninitialised fields.
    if (!localtime_r(&t, out)) memset(out, 0, sizeof(*out));
}

// True only while the requested minute is the minute of the record, so the normal side changes
// card at a chosen point of the stream. The event side uses card_change_pending instead, which
// ignores the minute.
bool card_change_requested(int minute) {
    GlobalRegister* r = GetGlobalRegister();
    return r->delete_thread_flag.load() == 1 && r->delete_thread_timer.load() == minute;
}
bool card_change_pending() {
    return GetGlobalRegister()->delete_thread_flag.load() == 1;
}
void card_change_reset() {
    GlobalRegister* r = GetGlobalRegister();
    r->delete_thread_flag.store(0);
    // No minute equals -1, so a cleared timer cannot match a record.
    r->delete_thread_timer.store(-1);
}

}  // namespace

// ---- close rules -----------------------------------------------------------------------------
int check_file_close_n(int stream, st_FRAME_INFO_V4* frame, int record_mode, int) {
    CGlobalSystem* sys = GetGlobalSystem();
    const long long t = frame->dwTime;
    struct tm tmv;
    local_tm((time_t)t, &tmv);
    const int fmin = tmv.tm_min;
    st_REC_FILE_STATE* fs = rec_file_state(REC_SIDE_NORMAL);

    // Items more than one slot past the file's minute (the card stalled, the throttle held the
    // queues): the file is stale. It is closed and the G-sensor item opens a new one at its own
    // time and hour folder; the other streams wait for it instead of being dropped.
    if (g_rec_n_mdt && fs->open_time > 0 && t / 60 - fs->open_time / 60 > 10) {
        struct tm o;
        local_tm((time_t)fs->open_time, &o);
        dr_log_printf("stale normal file closed : opened %02d:%02d, item %02d:%02d\n", o.tm_hour, o.tm_min,
                      tmv.tm_hour, tmv.tm_min);
        Close_File_n_2SD(1, fs->last_gsnr_time);
        g_rollover_frame_time_n = g_rollover_wall_time_n = 0;
        if (stream != REC_STREAM_GSNR) return -1;
    }
    // Read once, so that the target test and the later stop calls speak of the same request. If
    // the request has changed in between, the stop call refuses and recording continues.
    const st_CLOSE_REQ req = record_ctrl_close_request();
    bool by_target = req.target > 0 && t >= req.target;
    if (stream == REC_STREAM_GSNR && !g_rec_n_mdt) {
        if (!GetGlobalStatus()->GetSystemInit()) return -2;
        if (by_target) {
            // Nothing open at the close target: a file made now would be closed empty at once.
            if (record_ctrl_stop_side_for(DEQUE_SIDE_NORMAL, req)) {
                dr_log_printf("normal file close by target-time\n");
                return -1;
            }
            by_target = false;  // withdrawn meanwhile: recording goes on
        }
        // On failure the G-sensor record stays unconsumed, so the next try can open the file at
        // the same record.
        if (Create_File_n_2SD(nullptr, frame, record_mode, 1) != 0) return -1;
    }
    const int c = g_file_create_min_n;
    // Minutes below the creation minute are taken as belonging to the next hour. For a file made
    // at minute 57, a record at minute 0 counts as 60.
    const int m = fmin < c ? fmin + 60 : fmin;
    const bool by_card = card_change_requested(fmin);
    // Files end on ten-minute marks, not ten minutes after creation. Created at minute 3, the
    // limit is 3 - 3 + 10 = 10; created at 57, it is 57 - 7 + 10 = 60, which is minute 0 of the
    // next hour. A card change or a close target ends the file earlier.
    const bool boundary = m >= c - (c % 10) + 10 || by_card || by_target;

    if (stream == REC_STREAM_VIDEO || stream == REC_STREAM_AUDIO || stream == REC_STREAM_GYRO) {
        const int bit = stream_bit(stream, frame->byChannel);
        if (boundary) {
            // Too far from the file to wait for the next one. With creation minute 3, minute 13
            // still waits and minute 14 is dropped. A record slightly older than the file is
            // dropped here too: minute 2 becomes 62, and 62 - 3 = 59.
            if (m - c > 10) return 3;
            // The bit is still set only on the first visit past the target, so the line is logged
            // once although the waiting record comes back again and again.
            if (sys->GetCloseBit_n(bit) && by_target) {
                if (stream == REC_STREAM_VIDEO)
                    dr_log_printf("normal video[%d] set close-bit by target time\n", frame->byChannel);
                else if (stream == REC_STREAM_AUDIO)
                    dr_log_printf("normal audio set close-bit by target time\n");
                else
                    dr_log_printf("normal gyro set close-bit by target time\n");
            }
            // This stream is done with the old file. Its record is held back with -1 so that it
            // lands in the next file, and the G-sensor branch rolls over once the other bits are
            // clear too.
            sys->SetCloseBit_n(bit, 0);
            return -1;
        }
        // Joining the file: from here on the roll-over waits for this stream to reach the boundary
        // as well.
        if (!sys->GetCloseBit_n(bit)) sys->SetCloseBit_n(bit, 1);
        return 1;
    }
    if (stream != REC_STREAM_GSNR) {
        LOG_D("unknown type!!\n");
        return 1;
    }
    // Gives a close that happens before any G-sensor record was accepted a usable time instead of
    // zero.
    if (fs->last_gsnr_time == 0) fs->last_gsnr_time = t;
    if (boundary) {
        const long long now = record_time();
        // The wait for a late stream is a length of time (monotonic); the lines keep wall stamps.
        const long long mono = record_mono_ms();
        // Runs only on the first visit at the boundary, because the bit is cleared here. Later
        // visits with the same waiting record therefore do not restart the timeout.
        if (sys->GetCloseBit_n(16)) {
            sys->SetCloseBit_n(16, 0);
            g_rollover_frame_time_n = t;
            g_rollover_wall_time_n = now;
            s_rollover_mono_ms_n = mono;
        }
        // Some stream has not reached the boundary yet, so the file stays open for its remaining
        // records.
        if (sys->GetCloseBit_n(-1)) {
            // The stamp counts only if it was taken for a record of this same second. A request
            // stamped at 5,000 ms is given up once the clock passes 165,000 ms, so a stream that
            // stopped delivering cannot hold the file open for ever.
            if (g_rollover_frame_time_n != 0 && g_rollover_frame_time_n == t &&
                mono - s_rollover_mono_ms_n > 160 * 1000) {
                struct tm a, b;
                local_tm((time_t)g_rollover_wall_time_n, &a);
                local_tm((time_t)now, &b);
                dr_log_printf(
                    "delay time out close : request time %02d:%02d:%02d, current time %02d:%02d:%02d (gap = "
                    "%d)\n",
                    a.tm_hour, a.tm_min, a.tm_sec, b.tm_hour, b.tm_min, b.tm_sec,
                    (int)((mono - s_rollover_mono_ms_n) / 1000));
                Close_File_n_2SD(1, fs->last_gsnr_time);
                g_rollover_frame_time_n = g_rollover_wall_time_n = 0;
            }
            return m - c <= 10 ? -1 : 3;
        }
        dr_log_printf("g_file_create_min_n= %d, current min = %d, sec = %d\n", c, m, tmv.tm_sec);
        Close_File_n_2SD(1, fs->last_gsnr_time);
        // The card is changed between the close and the create, when the normal side has no file
        // open; the new file is then made after the switch.
        if (by_card) {
            SD_Change_Disk();
            card_change_reset();
        }
        // The close may have taken long (a slow card): the stop holds only while the target read
        // before it still stands; a restart meanwhile means the next file opens at once.
        if (by_target && record_ctrl_stop_side_for(DEQUE_SIDE_NORMAL, req)) {
            dr_log_printf("normal file close by target-time\n");
            return -1;
        }
        // The record that crossed the boundary becomes the first one of the new file, as the code
        // falls through to return 1. If no file results, write_item finds the side closed and
        // answers -1.
        Create_File_n_2SD(nullptr, frame, record_mode, 1);
    } else if (!sys->GetCloseBit_n(16)) {
        sys->SetCloseBit_n(16, 1);
    }
    // Updated only for accepted records, so a later close gets the time of the last record in the
    // file and not of the one that triggered the close.
    fs->last_gsnr_time = t;
    return 1;
}

namespace {

// A window whose file cannot be made asks again at each G-sensor record, twenty a second for as
// long as the card refuses: the failure is said once, until a file is made or the window ends.
std::atomic<bool> s_create_fail_said[3];

// The event and network close rules: one file per event window, at most 3 minutes, not past the
// close target time.
int check_file_close_window(int side, int stream, st_FRAME_INFO_V4* frame, int record_mode, int status) {
    const bool net = side == REC_SIDE_NET;
    const long long t = frame->dwTime;
    st_REC_FILE_STATE* fs = rec_file_state(side);
    const int target = record_ctrl_Get_request_close_time();
    const bool by_target = target > 0 && t >= target;
    // A first_time of 0 means no start is known, so the length limit does not apply. With a start
    // at 1000, the record at 1179 still fits and the one at 1180 ends the file.
    const bool by_3min = fs->first_time != 0 && t - fs->first_time >= 180;
    const bool cause = by_target || by_3min;
    void** mdt = side_mdt(side);

    // The last stream to leave may not be the one that closes the file, so a record of whichever
    // stream comes next does it here. If the target or the length limit still applies, that record
    // waits; otherwise it goes on to the rules below.
    if (*mdt && get_close_bit(side, -1) == 0) {
        if (net)
            LOG_D("Network File Close !![All Close Bits are Zero]\n");
        else
            LOG_D("Event File Close !![All Close Bits are Zero]\n");
        if (fs->last_gsnr_time == 0) fs->last_gsnr_time = t;
        close_side(side, fs->last_gsnr_time);
        if (cause) return -1;
    }

    if (stream == REC_STREAM_VIDEO || stream == REC_STREAM_AUDIO || stream == REC_STREAM_GYRO) {
        if (net && stream == REC_STREAM_AUDIO) {
            LOG_D("wrong frame type %d, data drop\n", frame->byRecordType);
            return 1;
        }
        const int ch = frame->byChannel;
        const int bit = stream_bit(stream, ch);
        const char* what = stream == REC_STREAM_VIDEO ? "VIDEO" : stream == REC_STREAM_AUDIO ? "AUDIO" : "GYRO";
        switch (status) {
            case 0:
            case 1:
                if (cause) {
                    if (get_close_bit(side, bit)) {
                        if (stream == REC_STREAM_VIDEO) {
                            if (by_target)
                                dr_log_printf("%s video%d close-bit by target time\n", net ? "net" : "event", ch);
                            else if (net)
                                LOG_D("net Video(%d) 3MIN READY!!\n", ch);
                            else
                                LOG_D("Video(%d) 3MIN READY!!\n", ch);
                        } else if (stream == REC_STREAM_AUDIO) {
                            if (by_target)
                                dr_log_printf("event audio close-bit by target time\n");
                            else
                                LOG_D("Audio 3MIN READY!!\n");
                        } else {
                            if (by_target)
                                dr_log_printf("event gyro close-bit by target time\n");
                            else
                                LOG_D("Gyro 3MIN READY!!\n");
                        }
                    }
                    // Cleared on each visit, while the messages above appear only when the bit was
                    // still set. The waiting record therefore does not repeat them.
                    set_close_bit(side, bit, 0);
                    return -1;
                }
                if (!get_close_bit(side, bit)) {
                    if (stream == REC_STREAM_VIDEO) {
                        if (net)
                            LOG_D("net video: set close bit %d[%d] \n", ch, status);
                        else
                            LOG_D("video: set close bit %d[%d] \n", ch, status);
                    }
                    set_close_bit(side, bit, 1);
                }
                return 1;
            case 2:
            case 7:
            case 3:
                set_close_bit(side, bit, 0);
                // Outside the window, the stream that clears the last bit closes the file at once
                // instead of leaving it to the next record.
                if (*mdt && get_close_bit(side, -1) == 0) {
                    const char* why = status == 3 ? "PAST DELETE" : "PRE WAIT";
                    if (net && stream == REC_STREAM_VIDEO)
                        LOG_D("net ALL CloseBit Zero !![%s %s]\n", what, why);
                    else
                        LOG_D("ALL CloseBit Zero !![%s %s]\n", what, why);
                    close_side(side, fs->last_gsnr_time);
                }
                return -1;
            default:
                set_close_bit(side, bit, 0);
                return 1;
        }
    }
    if (stream != REC_STREAM_GSNR) {
        LOG_D("Unknown channel(%d) process!!\n", stream);
        return 1;
    }
    // The event side changes card only while neither of its files is open, so a clip is not split
    // between two cards. The network side leaves the request alone.
    if (!net && card_change_pending() && !g_rec_e_mdt && !g_rec_e_mdx) {
        SD_Change_Disk();
        card_change_reset();
    }
    if (fs->last_gsnr_time == 0) fs->last_gsnr_time = t;
    if (status == 0 || status == 1) {
        if (!*mdt) {
            // A window that starts at or after the close target waits for the run again: a file
            // opened now would be closed empty at once.
            if (by_target) return -1;
            int rc;
            if (net)
                rc = Create_File_net_2SD(nullptr, frame, record_mode, 2);
            else if (record_mode == 4)
                rc = Create_File_ecall_2SD(nullptr, frame, 4, 2);
            else
                rc = Create_File_e_2SD(nullptr, frame, record_mode, 2);
            if (rc != 0) {
                // The exchange sets the flag and returns its old value in one step, so only the
                // first failure is logged.
                if (!s_create_fail_said[side].exchange(true)) LOG_D("Create File Fail!!\n");
                return -1;
            }
            s_create_fail_said[side] = false;
        }
        // The length test is made again because the close or create above may have changed
        // first_time since it was first read.
        const bool cause_now = by_target || (fs->first_time != 0 && t - fs->first_time >= 180);
        if (cause_now) {
            if (get_close_bit(side, 16)) {
                if (by_target) {
                    dr_log_printf("%s gsnr close-bit by target time\n", net ? "net" : "event");
                    if (net) LOG_D("event notify close_request_flag Set by target time\n");
                } else {
                    LOG_D("GSNR 3MIN READY!!\n");
                    if (net) LOG_D("event notify close_request_flag Set by 3MIN\n");
                }
                set_close_bit(side, 16, 0);
            }
            // The G-sensor stream may be the last to leave. If others still hold bits, the file
            // stays open and this record waits with -1.
            if (*mdt && get_close_bit(side, -1) == 0) close_side(side, fs->last_gsnr_time);
            return -1;
        }
        if (!get_close_bit(side, 16)) set_close_bit(side, 16, 1);
    }
    switch (status) {
        case 2:
        case 7:
        case 3:
            // The window has ended, so a failure to create the next window's file is logged
            // afresh.
            s_create_fail_said[side] = false;
            set_close_bit(side, 16, 0);
            if (*mdt && get_close_bit(side, -1) == 0) close_side(side, fs->last_gsnr_time);
            return -1;
        // Records inside the window arrive here too, after the file has been opened and bit 16
        // set.
        default:
            fs->last_gsnr_time = t;
            return 1;
    }
}

}  // namespace

int check_file_close_e(int stream, st_FRAME_INFO_V4* frame, int record_mode, int status) {
    return check_file_close_window(REC_SIDE_EVENT, stream, frame, record_mode, status);
}
int check_file_close_net(int stream, st_FRAME_INFO_V4* frame, int record_mode, int status) {
    return check_file_close_window(REC_SIDE_NET, stream, frame, record_mode, status);
}

// ---- writers ---------------------------------------------------------------------------------
uint16_t rec_event_bits_from_ids(unsigned long long ids) {
    const uint32_t lo = (uint32_t)ids;
    const uint32_t hi = (uint32_t)(ids >> 32);
    uint16_t b = 0;
    if (lo & 0x000000FFu) b |= DEVENT_MOTION;
    if (lo & 0x0000FF00u) b |= DEVENT_ALARMIN;
    if (lo & 0x000F0000u) b |= DEVENT_SIGNAL;
    if (lo & (1u << 20)) b |= DEVENT_GS_TURN_RIGHT;
    if (lo & (1u << 21)) b |= DEVENT_GS_ACCEL;
    if (lo & (1u << 22)) b |= DEVENT_GS_BRAKE;
    if (lo & (1u << 23)) b |= DEVENT_GS_SHOCK;
    if (lo & (1u << 24)) b |= DEVENT_GS_ETC;
    if (lo & (3u << 25)) b |= DEVENT_SPEED1;
    if (lo & (1u << 27)) b |= DEVENT_VIDEO_LOSS;
    if (lo & (1u << 28)) b |= DEVENT_PANIC_BTN;
    if (lo & (3u << 29)) b |= DEVENT_SPEED2;
    if (hi & (1u << 1)) b |= DEVENT_CONT_DRV;
    if (hi & (1u << 2)) b |= DEVENT_GS_TURN_LEFT;
    return b;
}

void SetRecordLedAlert(void* writer) {
    CGlobalStatus* st = GetGlobalStatus();
    // Has to come before the comparisons: the handle of a closed file is null, so a null writer
    // would match it and raise the wrong alert.
    if (!writer) return;
    if (writer == g_rec_n_mdt || writer == g_rec_n_mdx) {
        if (!st->GetLedAlert(4)) st->SetLedAlert(4, 1);
    } else if (writer == g_rec_e_mdt || writer == g_rec_e_mdx) {
        if (!st->GetLedAlert(5)) {
            st->SetLedAlert(5, 1);
            st->SetLedAlert(20, 0);
        }
    } else if (writer != g_rec_net_mdt) {
        // The network writer is recognised but raises no alert; only a handle that matches none of
        // the files is logged.
        LOG_D("Unknown File Handle(%p)\n", writer);
    }
}

namespace {

int write_order(int side, _REC_ITEM* item) {
    return side == REC_SIDE_NORMAL ? check_write_order_n(item)
           : side == REC_SIDE_EVENT ? check_write_order_e(item)
                                    : check_write_order_net(item);
}

// The item's record type is handed on as the record mode, which is how type 4 reaches the separate
// create function on the event side.
int close_rule(int side, int stream, st_FRAME_INFO_V4* rec, int rec_type, int status) {
    return side == REC_SIDE_NORMAL  ? check_file_close_n(stream, rec, rec_type, status)
           : side == REC_SIDE_EVENT ? check_file_close_e(stream, rec, rec_type, status)
                                    : check_file_close_net(stream, rec, rec_type, status);
}

const char* stream_name(int stream) {
    return stream == REC_STREAM_VIDEO ? "video" : stream == REC_STREAM_AUDIO ? "audio"
                                              : stream == REC_STREAM_GSNR  ? "gsnr"
                                                                           : "gyro";
}

// Where the index and data files ended before a record was written.
struct st_TORN_MARK {
    // Null for the network side, whose index position is then -1 and is not used.
    void* mdx;
    long long mdx_pos;
    void* mdt;
    long long mdt_pos;
};

// A failed write leaves the data file and its index out of step with the frame offset: the
// recording is closed (with its end record where the card still takes it) and the next item
// opens a new file. The writer keeps what it took of the failed record, so both files are cut
// back to their last whole record first: the end record then follows a whole record.
int write_failed(int side, const char* stage, const char* writer, const st_TORN_MARK* mark) {
    const int err = errno;  // of the failed write, before the log and the cut back
    LOG_D("@@@@@@@@@@@ failed WriteSD (%s)\n", stage);
    LOG_D("%s\n", writer);
    if (mark->mdx && IDmFileWriter_CutBack(mark->mdx, mark->mdx_pos) != 0)
        LOG_D("cannot cut back the index of %s\n", writer);
    if (IDmFileWriter_CutBack(mark->mdt, mark->mdt_pos) != 0)
        LOG_D("cannot cut back the data of %s\n", writer);
    // The card is looked up before the close, while the file state still describes the recording
    // that failed.
    sd_write_failed(side_card(side), err);
    if (side == REC_SIDE_NORMAL)
        Close_File_n_2SD(0, 0);
    else if (side == REC_SIDE_EVENT)
        Close_File_e_2SD(0, 0);
    else
        Close_File_net_2SD(0, 0);
    return 3;
}

// Returns 1 when the item is finished with, whether written or passed over, and negative when it
// must be offered again. It returns 3 when the card or recording state forbids writing, a video
// item has no buffer, or a write failed. The numbered steps depend on their order: each test can
// stop the item before anything reaches the card.
int write_item(int side, int stream, _REC_ITEM* item, int rec_type, int status, const char* writer_name) {
    CGlobalSystem* sys = GetGlobalSystem();
    CGlobalStatus* st = GetGlobalStatus();
    st_FRAME_INFO_V4 rec;
    // Works on a copy, because phase, event bits, length and offset are filled in below. An item
    // that has to wait keeps its queued header unchanged.
    memcpy(&rec, rec_item_frame(item), sizeof(rec));

    // 1. card and recording state
    const bool wifi_off = st->GetVantileSDOffRequest() != 0;
    // While the card-off request stands, event G-sensor records wait, so no new event file is
    // opened. The other event streams skip the card and recording checks and depend only on
    // whether a file is open.
    if (side == REC_SIDE_EVENT && stream == REC_STREAM_GSNR && wifi_off) return -1;
    if (!(side == REC_SIDE_EVENT && stream != REC_STREAM_GSNR && wifi_off)) {
        if (!sys->GetValidSD()) {
            if (stream != REC_STREAM_GSNR && side != REC_SIDE_NET) sys->SetRecordStatus(0);
            return 3;
        }
        if (!sys->GetRecordStatus()) return 3;
    }
    // 2./3. open file and close rule (the G-sensor stream opens files, so it asks first)
    if (stream != REC_STREAM_GSNR && !*side_mdt(side)) return -1;
    const int r = close_rule(side, stream, &rec, rec_type, status);
    if (r == 3) return 1;
    // The -2 for a system that is not initialised is passed on only for the normal G-sensor
    // stream; other negative answers become -1.
    if (r < 0) return side == REC_SIDE_NORMAL && stream == REC_STREAM_GSNR ? r : -1;
    // Checked again after the close rule, which may have closed the file and still answered 1, as
    // the event rule does when it finds all bits clear.
    if (!side_open(side)) return -1;
    // 4. write order
    if (stream != REC_STREAM_GSNR && !write_order(side, item)) return -1;
    // 5. key-frame gate
    if (stream == REC_STREAM_VIDEO) {
        const int ch = rec.byChannel;
        if (!get_key_bit(side, ch)) {
            // Frames before the first key frame cannot be decoded without it, so they are passed
            // over and each channel starts on a key frame. The close rule has already set the
            // channel's close bit by then, although nothing has been written for it.
            if (rec.byFrameType != MDT_FRAME_H264_KEY) return 1;
            if (side == REC_SIDE_NORMAL)
                LOG_D("normal video set I-frame ch[%d]\n", ch);
            else if (side == REC_SIDE_EVENT)
                LOG_D("event video set I-frame ch[%d]\n", ch);
            else
                LOG_D("net video set I-frame ch[%d]\n", ch);
            set_key_bit(side, ch);
        }
        if (side == REC_SIDE_NET && pending_net_clip.info.event_time != 0) {
            // Signed seconds from the event to the frame, negative before it: a frame at 995 for
            // an event at 1000 gives -5. Frames that the timing check refuses are not written to
            // the clip.
            const long d = (long)rec.dwTime - (long)pending_net_clip.info.event_time;
            if (!check_image_timimg((int)d)) return 1;
        }
    }
    // 6./7. event phase and bits
    if (side == REC_SIDE_NORMAL) {
        rec.wEventPhase = MDT_PHASE_NONE;
    } else {
        const bool type_ok = side == REC_SIDE_EVENT ? rec_type >= 2 && rec_type <= 4 : rec_type >= 1 && rec_type <= 3;
        if (type_ok) {
            rec.wEventPhase = status == 1 ? MDT_PHASE_PRE : MDT_PHASE_POST;
            // The order follows en_REC_SLOT: video 0 and 1, audio 2, G-sensor 3, gyro 4. Video
            // channels from 2 up share slot 0, which keeps the index inside the table.
            const int slot = stream == REC_STREAM_VIDEO ? (rec.byChannel < 2 ? rec.byChannel : 0)
                             : stream == REC_STREAM_AUDIO ? 2
                             : stream == REC_STREAM_GSNR  ? 3
                                                          : 4;
            struct tm tmv;
            local_tm((time_t)rec.dwTime, &tmv);
            unsigned long long (*table)[60] = side == REC_SIDE_EVENT ? g_evt_second_table : g_net_second_table;
            sem_wait(&sem_gbl_event);
            // The table holds one entry per second of the minute, and the modulo maps a leap
            // second 60 to entry 0 instead of past the end. The semaphore is held just for the
            // copy, so no card write happens under it.
            const unsigned long long ids = table[slot][tmv.tm_sec % 60];
            sem_post(&sem_gbl_event);
            rec.wEventBits = rec_event_bits_from_ids(ids);
        } else {
            if (stream == REC_STREAM_VIDEO && side == REC_SIDE_EVENT)
                LOG_E("video rec_type error = 0x%08X\n", rec_type);
            else if (stream == REC_STREAM_VIDEO)
                dr_log_printf("video rec_type error = 0x%08X\n", rec_type);
            else if (stream == REC_STREAM_AUDIO)
                LOG_E("audio rec_type error = 0x%08X\n", rec_type);
            else
                LOG_D("%s rec_type error = 0x%08X\n", stream_name(stream), rec_type);
            // Clears whatever the queued header carried, so a record of an unexpected type goes to
            // the file without event marks.
            rec.wEventPhase = 0;
            rec.wEventBits = 0;
        }
    }
    // 8. payload
    const uint8_t* payload;
    int len;
    if (stream == REC_STREAM_VIDEO) {
        GstBuffer* b = get_video_rawBuffer(item);
        if (!b) return 3;
        payload = b->data;
        len = b->size;
    } else {
        payload = rec_item_raw(item);
        len = rec_item_get_rawSize(item);
    }
    rec.dwPayloadLength = (uint32_t)len;
    const int offset = get_offset(side);
    // The payload directly follows its own header in the data file. At offset 1000 with a header
    // of H bytes, it starts at 1000 + H. The same record is written to index and data, so an index
    // entry leads straight to the payload.
    rec.dwPayloadOffset = (uint32_t)(offset + MDT_FRAME_INFO_SIZE);
    // 9. index entry, data record, payload
    void** mdx = side_mdx(side);
    void* mdt = *side_mdt(side);
    // Taken before the first write, so that whichever of the three writes fails, both files can be
    // cut back to the end of the previous record.
    const st_TORN_MARK mark = {mdx ? *mdx : nullptr, mdx ? IDmFileWriter_Position(*mdx) : -1, mdt,
                               IDmFileWriter_Position(mdt)};
    if (mdx && IDmFileWriter_Write(*mdx, &rec, sizeof(rec)) != (int)sizeof(rec))
        return write_failed(side, "index FRAME_INFO", writer_name, &mark);
    if (IDmFileWriter_Write(mdt, &rec, sizeof(rec)) != (int)sizeof(rec))
        return write_failed(side, "data FRAME_INFO", writer_name, &mark);
    // An empty payload is valid: only the header is written, and the offset moves on by the header
    // alone.
    if (len > 0 && IDmFileWriter_Write(mdt, payload, len) != len) {
        const char* stage = stream == REC_STREAM_VIDEO   ? "data VIDEO_FRAME"
                            : stream == REC_STREAM_AUDIO ? "data AUDIO FRAME"
                            : stream == REC_STREAM_GSNR  ? "data G-Sensor FRAME"
                                                         : "data GYRO FRAME";
        return write_failed(side, stage, writer_name, &mark);
    }
    // 10. offset and counters
    set_offset(side, offset + MDT_FRAME_INFO_SIZE + len);
    st_REC_FILE_STATE* fs = rec_file_state(side);
    const int counter = stream == REC_STREAM_VIDEO   ? (rec.byChannel == 0 ? REC_STAT_VIDEO0 : REC_STAT_VIDEO1)
                        : stream == REC_STREAM_AUDIO ? REC_STAT_AUDIO
                        : stream == REC_STREAM_GSNR  ? REC_STAT_GSNR
                                                     : REC_STAT_GYRO;
    fs->stat[counter]++;
    // Collects the event flags of the clip's G-sensor records, so the pending clip ends up with
    // the union of them all.
    if (side == REC_SIDE_NET && stream == REC_STREAM_GSNR) pending_net_clip.info.event_type |= rec.wEventBits;
    return 1;
}

}  // namespace

namespace {

time_t s_last_video_diff = 0;

// How far the normal video lags the clock: once a wall-clock second, the difference (with a
// memory line when it is over a second, or only with the performance setting on), then the
// queues' fill rates.
void log_video_diff(_REC_ITEM* item) {
    const time_t now = (time_t)record_time();
    // Frames arrive many times a second, so all but the first in each clock second return here.
    // This also limits the queue rate check at the end to once a second.
    if (now == s_last_video_diff) return;
    s_last_video_diff = now;
    st_FRAME_INFO_V4 f;
    memcpy(&f, rec_item_frame(item), sizeof(f));
    const long diff = (long)now - (long)f.dwTime;
    // Both directions count, so a frame stamped ahead of the clock is reported as well. At clock
    // 100, a frame at 98 gives 2 and is late, while one at 99 gives 1 and is not.
    const bool late = diff > 1 || diff < -1;
    if (late || SYS.usr_cfg.dbg_dev_print_performance != 0) {
        struct tm c, i;
        local_tm(now, &c);
        local_tm((time_t)f.dwTime, &i);
        LOG_T("Write Diff Time[Video] : %ldsec (%02d:%02d <-> %02d:%02d)[%d]\n", diff, c.tm_min, c.tm_sec,
              i.tm_min, i.tm_sec, boot_mgr_get_on_time());
    }
    if (late) {
        memStat m;
        get_meminfo2(&m);
        // Inactive memory is counted as available. With 1000 kB in total, 300 free and 200
        // inactive, 500 kB are in use, which is 50 percent; a total of 0 gives 0 instead of a
        // division by zero.
        const double used_kb = (double)m.mem_total - m.mem_free - m.inactive;
        const double use = m.mem_total > 0 ? used_kb * 100.0 / m.mem_total : 0.0;
        LOG_T(
            "GST:%3.1f %%, MEM:%.2f %% (T:%.1fMB,F:%.1fMB,I:%.1fMB,U:%.3fMB), Dirty:%d kB,WriteBack:%d kB\n",
            gst_buffer_usage(), use, m.mem_total / 1024.0, m.mem_free / 1024.0, m.inactive / 1024.0,
            used_kb / 1024.0, m.dirty, m.writeback);
    }
    check_record_queue_rate();
}

}  // namespace

int video_write_n(_REC_ITEM* item, int t, int s) {
    // Runs before any test in write_item, so the lag is also reported for frames that then wait or
    // are passed over.
    log_video_diff(item);
    return write_item(REC_SIDE_NORMAL, REC_STREAM_VIDEO, item, t, s, "video_write_n");
}
int audio_write_n(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_NORMAL, REC_STREAM_AUDIO, item, t, s, "audio_write_n");
}
int gsnr_write_n(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_NORMAL, REC_STREAM_GSNR, item, t, s, "gsnr_write_n");
}
int gyro_write_n(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_NORMAL, REC_STREAM_GYRO, item, t, s, "gyro_write_n");
}
int video_write_e(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_EVENT, REC_STREAM_VIDEO, item, t, s, "video_write_e");
}
int audio_write_e(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_EVENT, REC_STREAM_AUDIO, item, t, s, "audio_write_e");
}
int gsnr_write_e(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_EVENT, REC_STREAM_GSNR, item, t, s, "gsnr_write_e");
}
int gyro_write_e(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_EVENT, REC_STREAM_GYRO, item, t, s, "gyro_write_e");
}
// The network side has writers for video, G-sensor and gyro only; there is none for audio.
int video_write_net(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_NET, REC_STREAM_VIDEO, item, t, s, "video_write_net");
}
int gsnr_write_net(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_NET, REC_STREAM_GSNR, item, t, s, "gsnr_write_net");
}
int gyro_write_net(_REC_ITEM* item, int t, int s) {
    return write_item(REC_SIDE_NET, REC_STREAM_GYRO, item, t, s, "gyro_write_net");
}
