#include "record_file.h"

#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include "board.h"
#include "card_write_fail.h"
#include "dm_file_writer.h"
#include "dr_log.h"
#include "file_utils.h"
#include "first_mdt_list.h"
#include "global_data.h"
#include "hour_marker.h"
#include "ipc.h"
#include "media_scan.h"
#include "process_sem.h"
#include "record_ctrl.h"
#include "record_services.h"
#include "record_thread.h"
#include "record_writer.h"
#include "sd_card.h"
#include "system_config.h"


void* g_rec_n_mdt = nullptr;
void* g_rec_n_mdx = nullptr;
void* g_rec_e_mdt = nullptr;
void* g_rec_e_mdx = nullptr;
void* g_rec_net_mdt = nullptr;
int g_file_create_min_n = 0;
long long g_rollover_frame_time_n = 0;
long long g_rollover_wall_time_n = 0;
st_PENDING_NET_CLIP pending_net_clip;

namespace {

std::atomic<int> s_files_open{0};
// errno of the last failed step of a creation (0: none), and until when a side waits before it
// tries again on a full card.
int s_create_err = 0;
time_t s_full_until[3] = {0, 0, 0};
// The event whose network clip's start was said while no clip could be made (-1: none).
long s_net_start_said = -1;
void (*s_create_probe)(int side) = nullptr;

// Publishes whether a writer is open, after the record thread opened or released one.
void publish_open() {
    s_files_open.store(g_rec_n_mdt || g_rec_n_mdx || g_rec_e_mdt || g_rec_e_mdx || g_rec_net_mdt ? 1 : 0);
}

st_REC_FILE_STATE s_state[3];

// The writer callback that raises the record LED alerts.
ICallBackFileWriter s_led_callback = {SetRecordLedAlert, nullptr};

const char* side_tag(int side) {
    return side == REC_SIDE_NORMAL ? "normal" : side == REC_SIDE_EVENT ? "event" : "net";
}

void local_tm(time_t t, struct tm* out) {
    if (!localtime_r(&t, out)) memset(out, 0, sizeof(*out));
}

// Makes a folder when it is missing; `open_up` also opens it to everyone as the root of a
// recording tree. 0 when it exists afterwards; otherwise counts a write failure for the card.
int make_folder(const char* path, int card, bool open_up) {
    if (dir_exists(path)) return 0;
    int err = EIO;
    if (bsp_mkdir(path, 0777) == 0) {
        if (open_up) file_chmod_tree(path, 0777, 0777);
    } else {
        err = errno;
    }
    if (dir_exists(path)) return 0;
    s_create_err = err;
    sd_write_failed(card, err);
    static CLogRepeat rep;
    LOG_REPEAT(rep, LOG_D, "cannot make directory : %s\n", path);
    return -1;
}

void* open_writer(const char* path, int card) {
    void* w = CreateDmFileWriter(path);
    if (!w) {
        s_create_err = errno;
        sd_write_failed(card, s_create_err);
        static CLogRepeat rep;
        LOG_REPEAT(rep, LOG_D, "cannot open the file : %s\n", path);
        return nullptr;
    }
    IDmFileWriter_SetCallBack(w, &s_led_callback);
    LOG_D("Create File: %s\n", path);
    return w;
}

// Undoes a creation that failed half-way: closes the writers made and removes their files, so
// that no headerless file is left for a reader and the next G-sensor item tries again.
void discard_created(void** mdt, void** mdx, st_REC_FILE_STATE* s) {
    if (mdx && *mdx) {
        IDmFileWriter_Destroy(*mdx);
        *mdx = nullptr;
        if (s->mdx_path[0]) file_unlink(s->mdx_path);
    }
    if (mdt && *mdt) {
        IDmFileWriter_Destroy(*mdt);
        *mdt = nullptr;
        if (s->mdt_path[0]) file_unlink(s->mdt_path);
    }
    s->mdt_path[0] = s->mdx_path[0] = 0;
    s->first_time = 0;
    publish_open();
}

void fill_data_header(st_DATA_HEADER* dh, bool normal_file) {
    memset(dh, 0, sizeof(*dh));
    dh->dwIdentifier = MDT_ID_DATA_HEADER;
    dh->byVersion = MDT_DATA_HEADER_VERSION;
    CGlobalSystem* sys = GetGlobalSystem();
    dh->dwUserPassword = (uint32_t)sys->GetEncPassword();
    sys->GetVehicleID(dh->vehicleId);
    sys->GetDriverID(dh->driverId);
    dh->byCameraCount = SYS.usr_cfg.channel[1].enable ? 2 : 1;
    const st_REC_PARAM* p = record_GetParam();
    for (int ch = 0; ch < MDT_DATA_CHANNELS; ++ch) {
        const st_REC_CH_PARAM& c = p->ch[ch];
        if (c.record_type < 1 || c.record_type > 4) continue;
        st_DATA_CHANNEL& e = dh->channel[ch];
        e.wWidth = (uint16_t)c.width;
        e.wHeight = (uint16_t)c.height;
        e.dwBitrate = (uint32_t)c.bitrate;
        e.byRecordType = 1;
        e.byStreamKind = MDT_STREAM_H264;
        e.byFps = (uint8_t)(normal_file && c.record_type == 3 ? 1 : c.fps);
    }
}

// A card that keeps failing new recordings fails them once a second per side: their lines repeat.
CLogRepeat s_header_rep;

// Headers of a new recording: index file header (pairs only), data file header, data header.
// 0, or -1 after logging and counting the failure.
int write_headers(void* mdt, void* mdx, time_t start, bool normal_file, int card) {
    st_FILE_HEADER fh;
    if (mdx) {
        mdt_fill_file_header(&fh, MDT_ID_INDEX_FILE, MDT_KIND_INDEX, start);
        if (IDmFileWriter_Write(mdx, &fh, sizeof(fh)) != (int)sizeof(fh)) {
            const int err = errno;
            LOG_REPEAT(s_header_rep, LOG_D, "@@@@@@@@@@@ failed WriteSD (index FILE_HEADER)\n");
            s_create_err = err;
            sd_write_failed(card, err);
            return -1;
        }
    }
    mdt_fill_file_header(&fh, MDT_ID_DATA_FILE, MDT_KIND_DATA, start);
    if (IDmFileWriter_Write(mdt, &fh, sizeof(fh)) != (int)sizeof(fh)) {
        const int err = errno;
        LOG_REPEAT(s_header_rep, LOG_D, "@@@@@@@@@@@ failed WriteSD (data FILE_HEADER)\n");
        s_create_err = err;
        sd_write_failed(card, err);
        return -1;
    }
    st_DATA_HEADER dh;
    fill_data_header(&dh, normal_file);
    if (IDmFileWriter_Write(mdt, &dh, sizeof(dh)) != (int)sizeof(dh)) {
        const int err = errno;
        LOG_REPEAT(s_header_rep, LOG_D, "@@@@@@@@@@@ failed WriteSD (data DATA_HEADER)\n");
        s_create_err = err;
        sd_write_failed(card, err);
        return -1;
    }
    // The headers go to the card at once: a power cut before the close then leaves a readable
    // recording (up to its last whole frame), never a file without its headers.
    if ((mdx && IDmFileWriter_Sync(mdx) != 0) || IDmFileWriter_Sync(mdt) != 0) {
        const int err = errno;
        LOG_REPEAT(s_header_rep, LOG_D, "@@@@@@@@@@@ failed WriteSD (sync FILE_HEADER)\n");
        s_create_err = err;
        sd_write_failed(card, err);
        return -1;
    }
    return 0;
}

// Stream slot of a record in the event-flag tables: video channel, 2 audio, 3 G-sensor, 4 gyro.
int record_slot(const st_FRAME_INFO_V4* f) {
    switch (f->byRecordType) {
        case MDT_REC_VIDEO:
            return f->byChannel < 2 ? f->byChannel : -1;
        case MDT_REC_AUDIO:
            return 2;
        case MDT_REC_GSNR:
            return 3;
        case MDT_REC_GYRO:
            return 4;
        default:
            return -1;
    }
}

// A new event file or clip starts with a clean event-flag table, keeping the opening record's
// own mask.
void reset_second_table(unsigned long long (*table)[60], const st_FRAME_INFO_V4* f) {
    const int slot = record_slot(f);
    time_t t = f->dwTime;
    struct tm tmv;
    local_tm(t, &tmv);
    const int sec = tmv.tm_sec % 60;
    sem_wait(&sem_gbl_event);
    const unsigned long long kept = slot >= 0 ? table[slot][sec] : 0;
    memset(table, 0, sizeof(unsigned long long) * REC_SLOT_COUNT * 60);
    if (slot >= 0) table[slot][sec] = kept;
    sem_post(&sem_gbl_event);
}

bool refused() {
    CGlobalSystem* sys = GetGlobalSystem();
    if (!sys->GetRecordStatus() || GetGlobalStatus()->GetThreadQuit() ||
        (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE)) {
        LOG_D(".");
        return true;
    }
    return false;
}

enum en_PAIR { PAIR_NORMAL, PAIR_EVENT, PAIR_ECALL };

int create_pair_once(en_PAIR kind, const st_FRAME_INFO_V4* frame);

// A full card takes no new recording until the overwrite made room: after a creation failed for
// lack of room the side tries again a second later, not at every item (each try costs a file
// made and removed, and its log lines).
template <class Once>
int create_held_when_full(int side, Once once) {
    struct timeval now;
    record_clock_now(&now);
    if (now.tv_sec < s_full_until[side] && now.tv_sec + 1 >= s_full_until[side]) return -1;
    s_create_err = 0;
    const int r = once();
    if (r != 0 && sd_err_is_full(s_create_err)) s_full_until[side] = now.tv_sec + 1;
    return r;
}

int create_pair(en_PAIR kind, const st_FRAME_INFO_V4* frame) {
    const int side = kind == PAIR_NORMAL ? REC_SIDE_NORMAL : REC_SIDE_EVENT;
    return create_held_when_full(side, [&] { return create_pair_once(kind, frame); });
}

int create_pair_once(en_PAIR kind, const st_FRAME_INFO_V4* frame) {
    const int side = kind == PAIR_NORMAL ? REC_SIDE_NORMAL : REC_SIDE_EVENT;
    st_REC_FILE_STATE* s = &s_state[side];
    void** mdt = side == REC_SIDE_NORMAL ? &g_rec_n_mdt : &g_rec_e_mdt;
    void** mdx = side == REC_SIDE_NORMAL ? &g_rec_n_mdx : &g_rec_e_mdx;
    CGlobalSystem* sys = GetGlobalSystem();

    struct timeval created;
    record_clock_now(&created);
    if (!sys->GetValidSD()) return -1;
    if (*mdt || *mdx) {
        if (side == REC_SIDE_NORMAL)
            Close_File_n_2SD(0, 0);
        else
            Close_File_e_2SD(0, 0);
    }
    if (refused()) return 0;
    if (s_create_probe) s_create_probe(side);

    const int card = kind == PAIR_NORMAL ? sys->GetSD_normal_idx() : kind == PAIR_EVENT ? sys->GetSD_event_idx() : 0;
    struct tm tmv;
    local_tm((time_t)frame->dwTime, &tmv);
    char root[48], day[64], hour[80];
    unsigned long long seq;
    int dup = GetDupSeqNumber(0);
    if (kind == PAIR_ECALL) {
        snprintf(hour, sizeof(hour), "%s", "/mnt/mmc0/ecall");
        if (make_folder(hour, card, true) != 0) return -1;
        seq = sys->GetEcallFileSeqNum();
        char probe[128];
        for (dup = 1; dup <= 999; ++dup) {
            rec_media_name(probe, sizeof(probe), hour, seq, &tmv, dup, "mdt");
            if (!file_exists(probe)) break;
        }
        if (dup > 999) {
            // Every name of this second is taken: never reuse one.
            LOG_D("no free e-call name : %s\n", probe);
            return -1;
        }
    } else {
        snprintf(root, sizeof(root), "/mnt/mmc%d/media/%s/", card, kind == PAIR_NORMAL ? "normal" : "event");
        if (make_folder(root, card, true) != 0) return -1;
        if (snprintf(day, sizeof(day), "%s%04d%02d%02d", root, tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday) >=
            (int)sizeof(day))
            return -1;
        if (make_folder(day, card, false) != 0) return -1;
        if (snprintf(hour, sizeof(hour), "%s/%02d", day, tmv.tm_hour) >= (int)sizeof(hour)) return -1;
        if (make_folder(hour, card, false) != 0) return -1;
        seq = kind == PAIR_NORMAL ? sys->GetNormalFileSeqNum() : sys->GetEventFileSeqNum();
    }
    rec_media_name(s->mdt_path, sizeof(s->mdt_path), hour, seq, &tmv, dup, "mdt");
    rec_media_name(s->mdx_path, sizeof(s->mdx_path), hour, seq, &tmv, dup, "mdx");
    s->card = card;

    *mdt = open_writer(s->mdt_path, card);
    publish_open();
    if (!*mdt) {
        s->mdt_path[0] = s->mdx_path[0] = 0;
        return -1;
    }
    *mdx = open_writer(s->mdx_path, card);
    publish_open();
    if (!*mdx) {
        discard_created(mdt, mdx, s);
        return -1;
    }
    if (kind == PAIR_NORMAL)
        g_file_create_min_n = tmv.tm_min;
    else
        reset_second_table(g_evt_second_table, frame);

    if (side == REC_SIDE_NORMAL)
        sys->SetFrameOffset_N(0);
    else
        sys->SetFrameOffset_E(0);
    if (write_headers(*mdt, *mdx, (time_t)frame->dwTime, kind == PAIR_NORMAL, card) != 0) {
        discard_created(mdt, mdx, s);
        return -1;
    }
    // Listed only once the recording exists with its headers: a failed creation leaves no entry.
    if (kind != PAIR_ECALL) IFirstMdtList_OnNewMdt(s->mdt_path);
    if (side == REC_SIDE_NORMAL) {
        sys->SetCloseBit_n(-1, 0);
        sys->SetKeyFrameBit_n(0, 0);
        sys->SetKeyFrameBit_n(1, 0);
        sys->SetFrameSeq(0);
        sys->SetFrameOffset_N(MDT_FIRST_RECORD_POS);
    } else {
        sys->SetCloseBit_e(-1, 0);
        sys->SetKeyFrameBit_e(0, 0);
        sys->SetKeyFrameBit_e(1, 0);
        sys->SetFrameSeq(0);
        sys->SetFrameOffset_E(MDT_FIRST_RECORD_POS);
    }

    const int split = SD_get_DualCard() && GetGlobalRegister()->record_type.load() == 3 && sys->GetSD_count() == 2;
    if (kind == PAIR_NORMAL) {
        sys->SetNormalFileSeqNum(seq + 1);
        if (split)
            sys->AddNormalFileCount_P1(1);
        else
            sys->AddNormalFileCount(1);
        // The hour's marker lives in the day folder (the hour lists and the overwrite manager
        // read it there), not in the hour folder beside the recordings.
        update_rtx_normal_2SD(day, &tmv, seq, 1);
        g_rollover_frame_time_n = g_rollover_wall_time_n = 0;
    } else if (kind == PAIR_EVENT) {
        sys->SetEventFileSeqNum(seq + 1);
        if (split)
            sys->AddEventFileCount_P2(1);
        else
            sys->AddEventFileCount(1);
        update_rtx_event_2SD(day, &tmv, seq, 2);
    } else {
        sys->SetEcallFileSeqNum(seq + 1);
    }
    s->create_tv = created;
    s->first_time = side == REC_SIDE_EVENT ? (long long)frame->dwTime : 0;
    s->open_time = frame->dwTime;
    s->last_gsnr_time = 0;
    memset(s->stat, 0, sizeof(s->stat));
    return 0;
}

// Statistics lines of a closing recording.
void log_stats(int side) {
    st_REC_FILE_STATE* s = &s_state[side];
    CGlobalSystem* sys = GetGlobalSystem();
    const int bytes = side == REC_SIDE_NORMAL ? sys->GetFrameOffset_N()
                      : side == REC_SIDE_EVENT ? sys->GetFrameOffset_E()
                                               : sys->GetFrameOffset_NET();
    struct timeval now;
    record_clock_now(&now);
    const long long ms = ((long long)now.tv_sec - s->create_tv.tv_sec) * 1000 +
                         ((long long)now.tv_usec - s->create_tv.tv_usec) / 1000;
    const long long rate = ms > 0 ? (long long)bytes * 1000 / ms : bytes;
    const char* tag = side_tag(side);
    if (side == REC_SIDE_NORMAL) {
        struct tm tmv;
        local_tm(now.tv_sec, &tmv);
        LOG_D("close record file(%04d.%02d.%02d-%02d:%02d:%02d)\n", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
              tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    }
    LOG_D("[info:%s] video0 (%d), video1 (%d), audio (%d), gsnr (%d), gyro (%d)\n", tag, s->stat[REC_STAT_VIDEO0],
          s->stat[REC_STAT_VIDEO1], s->stat[REC_STAT_AUDIO], s->stat[REC_STAT_GSNR], s->stat[REC_STAT_GYRO]);
    if (side == REC_SIDE_EVENT) {
        struct tm a, b;
        local_tm(s->create_tv.tv_sec, &a);
        local_tm(now.tv_sec, &b);
        LOG_D("[info:event] start: %02d:%02d:%02d.%03ld ~ end : %02d:%02d:%02d.%03ld , %d.%03dSec\n", a.tm_hour,
              a.tm_min, a.tm_sec, (long)(s->create_tv.tv_usec / 1000), b.tm_hour, b.tm_min, b.tm_sec,
              (long)(now.tv_usec / 1000), (int)(ms / 1000), (int)(ms % 1000 < 0 ? 0 : ms % 1000));
    }
    LOG_D("[info:%s] %d byte, %d byte/Sec\n", tag, bytes, (int)rate);
}

int write_end_frame(void* mdt, void* mdx, int side, long long close_time) {
    if (!mdt || (side != REC_SIDE_NET && !mdx)) return 11;
    CGlobalSystem* sys = GetGlobalSystem();
    const int offset = side == REC_SIDE_NORMAL ? sys->GetFrameOffset_N()
                       : side == REC_SIDE_EVENT ? sys->GetFrameOffset_E()
                                                : sys->GetFrameOffset_NET();
    st_FRAME_INFO_V4 rec;
    rec_build_end_record(&rec, offset, close_time);
    // The card the recording was made on, whichever card holds the side's role by now.
    const int card = s_state[side].card;
    // A failed end record is taken back from both files: they end at their last whole record.
    const long long mdx_pos = IDmFileWriter_Position(mdx);
    const long long mdt_pos = IDmFileWriter_Position(mdt);
    if (mdx && IDmFileWriter_Write(mdx, &rec, sizeof(rec)) != (int)sizeof(rec)) {
        const int err = errno;
        LOG_D("@@@@@@@@@@@ failed WriteSD (index FRAME_INFO)\n");
        IDmFileWriter_CutBack(mdx, mdx_pos);
        sd_write_failed(card, err);
        return 0;
    }
    if (IDmFileWriter_Write(mdt, &rec, sizeof(rec)) != (int)sizeof(rec)) {
        const int err = errno;
        LOG_D("@@@@@@@@@@@ failed WriteSD (data FRAME_INFO)\n");
        if (mdx) IDmFileWriter_CutBack(mdx, mdx_pos);
        IDmFileWriter_CutBack(mdt, mdt_pos);
        sd_write_failed(card, err);
        return 0;
    }
    const int grown = offset + MDT_FRAME_INFO_SIZE;
    if (side == REC_SIDE_NORMAL)
        sys->SetFrameOffset_N(grown);
    else if (side == REC_SIDE_EVENT)
        sys->SetFrameOffset_E(grown);
    else
        sys->SetFrameOffset_NET(grown);
    time_t t = rec.dwTime;
    struct tm tmv;
    local_tm(t, &tmv);
    dr_log_printf("file close timestamp (%lu:", (unsigned long)tmv.tm_min);
    dr_log_printf("%lu)\n", (unsigned long)tmv.tm_sec);
    return 6;
}

}  // namespace

st_REC_FILE_STATE* rec_file_state(int side) {
    return side >= 0 && side < 3 ? &s_state[side] : nullptr;
}

void rec_media_name(char* out, int size, const char* folder, unsigned long long seq, const struct tm* t, int dup,
                    const char* ext) {
    if (snprintf(out, (size_t)size, "%s/%010llu_%04d%02d%02d_%02d%02d%02d_%03d.%s", folder, seq, t->tm_year + 1900,
                 t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, dup, ext) >= size)
        LOG_E("recording name cut: %s\n", out);
}

void rec_build_end_record(st_FRAME_INFO_V4* rec, long long position, long long close_time) {
    memset(rec, 0, sizeof(*rec));
    struct timeval now;
    record_clock_now(&now);
    const time_t t = close_time > 0 ? (time_t)close_time : now.tv_sec;
    rec->dwStructId = MDT_ID_FRAME_INFO;
    rec->byVersion = MDT_FRAME_INFO_VERSION;
    rec->byRecordType = MDT_REC_END;
    rec->dwPayloadOffset = (uint32_t)(position + MDT_FRAME_INFO_SIZE);
    rec->dwPayloadLength = 0;
    rec->dwTime = (uint32_t)t;
    const mdt_zone_t z = mdt_local_zone(t);
    rec->sUtcOffset = z.utc_minutes;
    rec->byDst = z.dst;
    rec->wMillisec = close_time > 0 ? 0 : (uint16_t)(now.tv_usec / 1000);
}

int Create_File_n_2SD(void*, const st_FRAME_INFO_V4* frame, int, int) {
    return create_pair(PAIR_NORMAL, frame);
}
int Create_File_e_2SD(void*, const st_FRAME_INFO_V4* frame, int, int) {
    return create_pair(PAIR_EVENT, frame);
}
int Create_File_ecall_2SD(void*, const st_FRAME_INFO_V4* frame, int, int) {
    return create_pair(PAIR_ECALL, frame);
}

static int create_net_once(const st_FRAME_INFO_V4* frame);

int Create_File_net_2SD(void*, const st_FRAME_INFO_V4* frame, int, int) {
    return create_held_when_full(REC_SIDE_NET, [&] { return create_net_once(frame); });
}

static int create_net_once(const st_FRAME_INFO_V4* frame) {
    st_REC_FILE_STATE* s = &s_state[REC_SIDE_NET];
    CGlobalSystem* sys = GetGlobalSystem();
    struct timeval created;
    record_clock_now(&created);
    if (!sys->GetValidSD()) return -1;
    if (g_rec_net_mdt) Close_File_net_2SD(0, 0);
    if (!sys->GetRecordStatus() || GetGlobalStatus()->GetThreadQuit() ||
        (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE)) {
        dr_log_printf(".");
        return 0;
    }
    if (s_create_probe) s_create_probe(REC_SIDE_NET);
    const long event_time = record_event_api()->get_net_event_time();
    const bool post = event_time < (long)frame->dwTime;
    long trigger = post ? (long)frame->dwTime - 1 : event_time;
    if (trigger < 0) trigger = 0;
    struct tm tmv;
    local_tm((time_t)trigger, &tmv);
    // A clip that cannot be made is tried again at each G-sensor item: its start is said once
    // per event until a clip is made, not at every try.
    if (event_time != s_net_start_said) {
        s_net_start_said = event_time;
        if (post)
            LOG_D("FILE CREATE CASE : POST_RECORD Start\n");
        else
            LOG_D("FILE CREATE CASE : PRE_RECORD Start\n");
        LOG_D("net trigger time %04d/%02d/%02d %02d:%02d:%02d\n", tmv.tm_year + 1900, tmv.tm_mon + 1,
              tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    }
    const int card = sys->GetSD_P1_idx();
    // Made here as the recordings' folders are: after a give-up the primary card is new, and the
    // network program that makes its work folder may not have been started on it yet.
    char folder[48];
    snprintf(folder, sizeof(folder), "/mnt/mmc%d/tmp", card);
    if (make_folder(folder, card, false) != 0) return -1;
    snprintf(folder, sizeof(folder), "/mnt/mmc%d/tmp/work", card);
    if (make_folder(folder, card, false) != 0) return -1;
    int dup = GetDupSeqNumber(0);
    for (;; ++dup) {
        snprintf(s->mdt_path, sizeof(s->mdt_path), "%s/%04d%02d%02d_%02d%02d%02d_%03d.mdn", folder,
                 tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, dup);
        // The clip is renamed to .mdt at its close: a name is free only when neither exists, so
        // an unsent clip of the same second is never replaced.
        char sent[sizeof(s->mdt_path)];
        memcpy(sent, s->mdt_path, sizeof(sent));
        const size_t len = strnlen(sent, sizeof(sent));
        if (len > 0) sent[len - 1] = 't';
        if (!file_exists(s->mdt_path) && !file_exists(sent)) break;
        if (dup >= 998) {
            LOG_D("no free clip name : %s\n", s->mdt_path);
            s->mdt_path[0] = 0;
            return -1;
        }
    }
    s->mdx_path[0] = 0;
    s->card = card;
    g_rec_net_mdt = open_writer(s->mdt_path, card);
    publish_open();
    if (!g_rec_net_mdt) {
        s->mdt_path[0] = 0;
        return -1;
    }
    pending_net_clip.pending = 1;
    pending_net_clip.info.event_time = (uint32_t)trigger;
    if (snprintf(pending_net_clip.info.name, sizeof(pending_net_clip.info.name), "%s", s->mdt_path) >=
        (int)sizeof(pending_net_clip.info.name))
        LOG_E("clip name cut: %s\n", pending_net_clip.info.name);
    sys->SetFrameOffset_NET(0);
    if (write_headers(g_rec_net_mdt, nullptr, (time_t)trigger, false, card) != 0) {
        discard_created(&g_rec_net_mdt, nullptr, s);
        memset(&pending_net_clip, 0, sizeof(pending_net_clip));
        return -1;
    }
    reset_second_table(g_net_second_table, frame);
    sys->SetCloseBit_net(-1, 0);
    sys->SetKeyFrameBit_net(0, 0);
    sys->SetKeyFrameBit_net(1, 0);
    sys->SetFrameOffset_NET(MDT_FIRST_RECORD_POS);
    s->create_tv = created;
    s->first_time = frame->dwTime;
    s->last_gsnr_time = 0;
    memset(s->stat, 0, sizeof(s->stat));
    s_net_start_said = -1;
    return 0;
}

int WriteEndFrame_n(long long close_time) {
    return write_end_frame(g_rec_n_mdt, g_rec_n_mdx, REC_SIDE_NORMAL, close_time);
}
int WriteEndFrame_e(long long close_time) {
    return write_end_frame(g_rec_e_mdt, g_rec_e_mdx, REC_SIDE_EVENT, close_time);
}
int WriteEndFrame_net(long long close_time) {
    return write_end_frame(g_rec_net_mdt, nullptr, REC_SIDE_NET, close_time);
}

int Close_File(int side) {
    struct Pair {
        void** h;
        const char* name;
    };
    CGlobalSystem* sys = GetGlobalSystem();
    const int card = side >= 0 && side < 3 ? s_state[side].card : -1;
    int result = 0;
    Pair pairs[2] = {};
    int n = 0;
    if (side == REC_SIDE_NORMAL) {
        pairs[n++] = {&g_rec_n_mdx, "g_rec_n_mdx"};
        pairs[n++] = {&g_rec_n_mdt, "g_rec_n_mdt"};
    } else if (side == REC_SIDE_EVENT) {
        pairs[n++] = {&g_rec_e_mdx, "g_rec_e_mdx"};
        pairs[n++] = {&g_rec_e_mdt, "g_rec_e_mdt"};
    } else if (side == REC_SIDE_NET) {
        pairs[n++] = {&g_rec_net_mdt, "g_rec_net_mdt"};
    }
    for (int i = 0; i < n; ++i) {
        if (!*pairs[i].h) continue;
        if (IDmFileWriter_Destroy(*pairs[i].h) != 0) {
            const int err = errno;
            LOG_D("failed to IDmFileWriter_Destroy(%s)\n", pairs[i].name);
            // A card that is gone is not a write failure of the card.
            if (sys->GetValidSD()) sd_write_failed(card, err);
            result = -1;
        }
        *pairs[i].h = nullptr;
    }
    publish_open();
    return result;
}

int rec_files_open() {
    return s_files_open.load();
}

void rec_file_set_create_probe(void (*probe)(int side)) {
    s_create_probe = probe;
}

void Close_File_n_2SD(int, long long close_time) {
    if (!g_rec_n_mdt && !g_rec_n_mdx) return;
    WriteEndFrame_n(close_time);
    Close_File(REC_SIDE_NORMAL);
    log_stats(REC_SIDE_NORMAL);
    CGlobalStatus* st = GetGlobalStatus();
    if (st->GetLedAlert(4)) st->SetLedAlert(4, 0);
    g_rollover_frame_time_n = g_rollover_wall_time_n = 0;
    s_state[REC_SIDE_NORMAL].mdt_path[0] = s_state[REC_SIDE_NORMAL].mdx_path[0] = 0;
    LOG_D("normal file closed\n");
}

void Close_File_e_2SD(int, long long close_time) {
    if (!g_rec_e_mdt && !g_rec_e_mdx) return;
    WriteEndFrame_e(close_time);
    s_state[REC_SIDE_EVENT].first_time = 0;
    Close_File(REC_SIDE_EVENT);
    log_stats(REC_SIDE_EVENT);
    CGlobalStatus* st = GetGlobalStatus();
    if (st->GetLedAlert(5)) {
        st->SetLedAlert(5, 0);
        if (GetGlobalRegister()->record_type.load() == 2) st->SetLedAlert(20, 1);
    }
    // Read after the close's I/O: a target withdrawn meanwhile leaves the side on.
    const st_CLOSE_REQ req = record_ctrl_close_request();
    if (req.target > 0 && record_ctrl_stop_side_for(DEQUE_SIDE_EVENT, req))
        dr_log_printf("event file close by target-time. event deque stop\n");
    s_state[REC_SIDE_EVENT].mdt_path[0] = s_state[REC_SIDE_EVENT].mdx_path[0] = 0;
    LOG_D("event file closed\n");
    if (st->GetEcallProcessStatus() && close_time > 0 && close_time >= st->GetEcallProcessStatusTrg())
        st->SetEcallProcessStatusTrg(0);
}

void Close_File_net_2SD(int, long long close_time) {
    if (!g_rec_net_mdt) return;
    const bool ended = WriteEndFrame_net(close_time) == 6;
    s_state[REC_SIDE_NET].first_time = 0;
    const bool closed = Close_File(REC_SIDE_NET) == 0;
    log_stats(REC_SIDE_NET);
    s_state[REC_SIDE_NET].mdt_path[0] = 0;
    LOG_D("network file closed\n");
    if (!pending_net_clip.pending) {
        LOG_D("rename : uploadEvent file already processed, skip\n");
        return;
    }
    _net_event_file_info_t& info = pending_net_clip.info;
    if (!ended || !closed) {
        // Its end or its last records never reached the card: the clip is not sent.
        LOG_D("network file incomplete, not sent : %s\n", info.name);
        if (file_exists(info.name)) file_unlink(info.name);
    } else if (file_exists(info.name)) {
        char from[sizeof(info.name)];
        memcpy(from, info.name, sizeof(from));
        const size_t len = strnlen(info.name, sizeof(info.name));
        if (len > 0) info.name[len - 1] = 't';
        // An existing clip of that name is never replaced (the name was free at creation). The
        // name is on the card before the clip is announced: a cut must not leave an announced
        // clip under its work name. A folder that could not be flushed is logged; the clip is
        // whole under its new name, so it still goes.
        if (file_rename_durable(from, info.name, FILE_RENAME_NOREPLACE) < 0) {
            LOG_D("rename fail : %s => %s\n", from, info.name);
        } else {
            LOG_D("rename success : %s => %s\n", from, info.name);
            LOG_D("Network Event File Info API\n");
            LOG_D("file name : %s\n", info.name);
            LOG_D("event time : %d\n", (int)info.event_time);
            LOG_D("event type : %08x\n", info.event_type);
            if (!GetGlobalStatus()->GetThreadQuit()) {
                _net_event_file_info_t copy = info;
                if (ipc_send(ipc_net_event_file, &copy, (int)sizeof(copy), nullptr, 0) < 0)
                    LOG_D("IPC SEND ERROR : ipc_net_event_file\n");
            }
        }
    }
    memset(&pending_net_clip, 0, sizeof(pending_net_clip));
}

void rec_close_all_files() {
    if (g_rec_n_mdt || g_rec_n_mdx) Close_File_n_2SD(0, 0);
    if (g_rec_e_mdt || g_rec_e_mdx) Close_File_e_2SD(0, 0);
    if (g_rec_net_mdt) Close_File_net_2SD(0, 0);
}

void rec_file_reset() {
    g_rec_n_mdt = g_rec_n_mdx = g_rec_e_mdt = g_rec_e_mdx = g_rec_net_mdt = nullptr;
    g_file_create_min_n = 0;
    g_rollover_frame_time_n = g_rollover_wall_time_n = 0;
    memset(&pending_net_clip, 0, sizeof(pending_net_clip));
    memset(s_state, 0, sizeof(s_state));
    s_full_until[0] = s_full_until[1] = s_full_until[2] = 0;
    s_net_start_said = -1;
    publish_open();
}
