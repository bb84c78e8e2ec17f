/*
 * Turns ten-sample G-sensor blocks into one driving packet a second, adds GPS, vehicle and gyro
 * data to it, and hands it on by IPC and to the driving queue. driving_process picks the block
 * step for the file type; the step puts each sample into the slot of its second in a ring, closes
 * the slot when it is full or a new second begins, and then tries to release the oldest closed
 * slot. The file type, ring and gyro source are shared state under one lock. A file type must be
 * set with initDrvFileType or drv_set_file_type first, otherwise blocks are only logged and
 * dropped.
 */
#include "drv_packet.h"

#include <fcntl.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "board.h"
#include "dr_log.h"
#include "drive_write.h"
#include "record_ctrl.h"
#include "global_data.h"
#include "ipc.h"
#include "mdt_format.h"
#include "model.h"

namespace {

// Ring size. It is one more than kMaxCompleted, so that a slot remains for the second being filled
// while nine closed ones wait for gyro data.
constexpr int kSlots = 10;
constexpr int kPerSecond = DRV_SAMPLES_PER_SECOND;
constexpr int kMaxCompleted = 9;
// Written to extra_size in each header; it has to agree with sizeof(st_DRV_EXTRA_51), which
// get_drv_extra_size reports for the same kind.
constexpr int kExtra51 = 1248;

// Seconds under construction or waiting for their gyro data, in a ring of ten slots.
struct st_DRV_QUEUE {
    int32_t slot_count;
    int32_t per_second;
    int32_t max_completed;
    int32_t write_idx;
    int32_t read_idx;
    // Slot closed last. Its second is only compared with the oldest one to log a wrong order.
    int32_t last_complete_idx;
    // Closed seconds not yet sent; the second still being filled is not counted.
    int32_t q_count;
    // Second of the last sample stored, 0 after a reset. A sample with a different second opens a
    // new slot.
    int32_t last_sec;
    // Second held by each slot; 0 marks a free slot.
    int32_t slot_sec[kSlots];
    int32_t data_count[kSlots];
    int32_t isComplete[kSlots];
    // Update count that came with the last GPS value taken. A different count from GetGPSValue
    // means a newer fix.
    int32_t last_gps_count;
    int32_t gps_filled[kSlots];
    st_DRV_FRAME_INFO_PACKET_A2 packet[kSlots];
};

st_DRV_QUEUE g_drv_queue;
// A reset comes from the Wi-Fi card control's thread while the G-sensor thread builds: the whole
// block step and the reset run under this lock, so no packet is ever built from two states.
std::mutex g_drv_lock;
int drv_file_type = DRV_FILE_TYPE_NONE;
// First second that is built: the partial second in which the stream started is skipped.
int32_t s_start_sec = 0;
// The gyro thread's per-second queue, installed at start-up; none: no gyro second is ever ready.
drv_gyro_source_t s_gyro_source = nullptr;

// One block step's inputs.
struct BlockStep {
    const st_GsnrData10Hz_5P* block;
    uint16_t flags;
    uint8_t record_flag;
    int version;
};

// The caller holds g_drv_lock, which is not recursive. Zeroing last_sec makes the next sample open
// slot 0 without closing or sending anything, so seconds still waiting are dropped. s_start_sec is
// left alone.
void clear_queue_locked() {
    memset(&g_drv_queue, 0, sizeof g_drv_queue);
    g_drv_queue.slot_count = kSlots;
    g_drv_queue.per_second = kPerSecond;
    g_drv_queue.max_completed = kMaxCompleted;
}

// Sample j of a block, j from -2 (the samples before it) to 11 (the samples after it).
st_DRV_SAMPLE block_sample(const st_GsnrData10Hz_5P* b, int j) {
    if (j < 0) return {b->prevX[j + 2], b->prevY[j + 2], b->prevZ[j + 2]};
    if (j >= 10) return {b->nextX[j - 10], b->nextY[j - 10], b->nextZ[j - 10]};
    return {b->X[j], b->Y[j], b->Z[j]};
}

void fill_vehicle(st_DRV_FRAME_INFO_EX_V2* h) {
    CGlobalCurData* cur = GetGlobalCurData();
    h->car_signal = cur->GetCarSignal();
    h->speed = (uint16_t)cur->GetCarSpeed();
    h->alarm_in = cur->GetAlarmIn();
    h->alarm_out = cur->GetAlarmOut();
    h->engine_speed = (uint16_t)cur->GetRPM();
}

// Vehicle values are read together with the GPS value, so both describe the same moment of the
// second.
void take_gps(int slot, const st_GPS& gps, int count) {
    st_DRV_FRAME_INFO_EX_V2* h = &g_drv_queue.packet[slot].head;
    h->gps = gps;
    g_drv_queue.last_gps_count = count;
    g_drv_queue.gps_filled[slot] = 1;
    fill_vehicle(h);
}

// Closes a slot and counts it as waiting. A second with too few samples is logged but still
// closed. The result is 1 only the first time, which keeps q_count right and lets the caller
// complete the header once.
int drv_queue_finalize_index(int slot) {
    if (slot < 0 || slot >= kSlots) {
        LOG_D("index(%d) range-out\n", slot);
        return 0;
    }
    if (g_drv_queue.data_count[slot] != kPerSecond)
        LOG_D("data loss or overflow. data count(%d)\n", g_drv_queue.data_count[slot]);
    if (g_drv_queue.isComplete[slot]) {
        LOG_D("g_drv_queue.isComplete[%d] already complete\n", slot);
        return 0;
    }
    g_drv_queue.last_complete_idx = slot;
    g_drv_queue.isComplete[slot] = 1;
    g_drv_queue.q_count++;
    if (g_drv_queue.q_count < 0 || g_drv_queue.q_count > kSlots)
        LOG_D("q_count(%d) out-of-range.\n", g_drv_queue.q_count);
    return 1;
}

// Frees a slot that has been sent and moves read_idx to its neighbour, so slots must be released
// in ring order, oldest first. With nothing counted as waiting it changes nothing.
void drv_queue_clear_index(int slot) {
    if (g_drv_queue.q_count < 1 || g_drv_queue.q_count > kSlots) {
        LOG_D("Error. q count(%d), why call ?\n", g_drv_queue.q_count);
        return;
    }
    g_drv_queue.q_count--;
    g_drv_queue.isComplete[slot] = 0;
    g_drv_queue.slot_sec[slot] = 0;
    g_drv_queue.data_count[slot] = 0;
    g_drv_queue.gps_filled[slot] = 0;
    memset(&g_drv_queue.packet[slot], 0, sizeof g_drv_queue.packet[slot]);
    g_drv_queue.read_idx = (slot + 1) % kSlots;
}

// The IPC message goes out for each packet, led by the start second kept in drv_packet_msg. The
// driving queue, and so the file, gets a copy only while recording, except on the MW4200T, where
// it always does.
void drv_queue_action_sendData(int slot) {
    const st_DRV_FRAME_INFO_PACKET_A2* p = &g_drv_queue.packet[slot];
    const uint32_t engine_on = (uint32_t)GetGlobalRegister()->drv_packet_msg.load();
    static CLogRepeat send_rep;
    if (ipc_send(ipc_new_drv, &engine_on, 4, p, (int)sizeof *p) < 0)
        LOG_REPEAT(send_rep, LOG_D, "drive IPC send error\n");
    else
        LOG_REPEAT_END(send_rep, LOG_D, "drive IPC send ok again\n");
    if (model_check_mw4200t() || GetGlobalSystem()->GetRecordStatus() == 1) enque_driving(p);
}

void send_and_clear(int slot) {
    drv_queue_action_sendData(slot);
    drv_queue_clear_index(slot);
}

// Closes the previous second if it ended short. A slot already sent has second 0 and is passed
// over. A jump from second 100 to 102 is logged as a gap of 2; no packet is made for 101.
void drv_queue_check_prev_status(int32_t sec) {
    const int cur = g_drv_queue.write_idx;
    if (g_drv_queue.slot_sec[cur] != 0 && !g_drv_queue.isComplete[cur]) drv_queue_finalize_index(cur);
    if (g_drv_queue.slot_sec[cur] != 0 && sec - g_drv_queue.slot_sec[cur] >= 2)
        LOG_D("frame dis-continue occure. idx(%d), time_gap(%d)\n", cur, sec - g_drv_queue.slot_sec[cur]);
}

// Opens second `sec` in the next slot; 1 when it opened one.
int drv_queue_1sec_init(int32_t sec) {
    // last_sec is set by drv_queue_data_update, not here, so the first sample stored ends the
    // opening of its second.
    if (sec == g_drv_queue.last_sec) return 0;
    // After a reset there is no previous second, and filling starts in the current slot without
    // moving on.
    if (g_drv_queue.last_sec > 0) {
        drv_queue_check_prev_status(sec);
        g_drv_queue.write_idx = (g_drv_queue.write_idx + 1) % kSlots;
        // Example: with slots 0 to 8 closed and write_idx now 9, slot 0 is sent without gyro data,
        // so it is free when the ring wraps round to it.
        if (g_drv_queue.q_count >= kMaxCompleted) {
            // Without gyro data nothing else sends: keep one slot free for the new second.
            LOG_D("drv queue(%d) reach max-store count(%d). now remove 1ea\n", g_drv_queue.q_count,
                  kMaxCompleted);
            if (g_drv_queue.q_count > kSlots)
                LOG_D("ERROR, queue count(%d) overflow.\n", g_drv_queue.q_count);
            send_and_clear(g_drv_queue.read_idx);
        }
    }
    const int w = g_drv_queue.write_idx;
    // A slot still in use here is given up unsent. If it was closed, q_count must drop too, or it
    // would count a second that no longer exists.
    if (g_drv_queue.slot_sec[w] != 0) {
        LOG_D("new write_idx(%d) is not clear!\n", w);
        if (g_drv_queue.isComplete[w]) g_drv_queue.q_count--;
        g_drv_queue.isComplete[w] = 0;
        g_drv_queue.data_count[w] = 0;
        g_drv_queue.gps_filled[w] = 0;
        memset(&g_drv_queue.packet[w], 0, sizeof g_drv_queue.packet[w]);
    }
    g_drv_queue.slot_sec[w] = sec;
    return 1;
}

// Time and milliseconds come from the first sample stored for the second, for example 40000
// microseconds give 40. The vehicle fields stay zero until take_gps fills them.
void drv_queue_action_newHeader(const BlockStep& s, int i) {
    st_DRV_FRAME_INFO_EX_V2* h = &g_drv_queue.packet[g_drv_queue.write_idx].head;
    const time_t t = (time_t)s.block->ts[i].sec;
    const mdt_zone_t z = mdt_local_zone(t);
    h->struct_id = DRV_FRAME_INFO_EX_V2_ID;
    h->version = (uint8_t)s.version;
    h->time = (uint32_t)t;
    h->utc_offset = z.utc_minutes;
    h->dst = z.dst;
    h->msec = (uint16_t)(s.block->ts[i].usec / 1000);
    h->extra_type = DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT;
    h->extra_size = kExtra51;
    h->car_signal = 0;
    h->speed = h->alarm_in = h->alarm_out = h->engine_speed = 0;
}

// Adds sample i to the slot being filled; 1 when it was added.
int drv_queue_data_update(const st_GsnrData10Hz_5P* b, int i) {
    const int w = g_drv_queue.write_idx;
    const int n = g_drv_queue.data_count[w];
    // Samples beyond a full second are refused, since they would be written past the end of the
    // sample array.
    if (n < 0 || n >= kPerSecond) {
        LOG_D("data count(%d) overflow\n", n);
        return 0;
    }
    st_DRV_EXTRA_51* x = &g_drv_queue.packet[w].extra;
    // Context is taken around the sample itself, so it is right also when a second does not
    // start on a block boundary.
    if (n == 0) {
        x->g_before[0] = block_sample(b, i - 2);
        x->g_before[1] = block_sample(b, i - 1);
    }
    x->g[n] = block_sample(b, i);
    g_drv_queue.last_sec = (int32_t)b->ts[i].sec;
    g_drv_queue.data_count[w] = n + 1;
    // Rewritten after every tenth sample, so a full second ends with the two samples that follow
    // its last one. With i = 9 these are the block's next samples 0 and 1; with i = 6 they are its
    // own samples 7 and 8.
    if ((n + 1) % 10 == 0) {
        x->g_after[0] = block_sample(b, i + 1);
        x->g_after[1] = block_sample(b, i + 2);
    }
    return 1;
}

void drv_queue_action_updateHeader(const BlockStep& s) {
    const int w = g_drv_queue.write_idx;
    const int n = g_drv_queue.data_count[w];
    st_DRV_FRAME_INFO_EX_V2* h = &g_drv_queue.packet[w].head;
    // Looks for a new fix once every ten samples until one is taken. An unchanged count means the
    // fix was already used, so the slot goes on waiting for a fresher one.
    if (n >= 10 && n <= kPerSecond && n % 10 == 0 && !g_drv_queue.gps_filled[w]) {
        st_GPS gps;
        const int count = GetGlobalCurData()->GetGPSValue(&gps);
        if (count != g_drv_queue.last_gps_count) take_gps(w, gps, count);
    }
    // Flags are combined with OR over all samples, so one flagged block marks the whole second,
    // and a block that spans two seconds marks both.
    if (s.version >= 3) h->status_flags |= s.flags;
    if (s.version == 4) h->record_flag |= s.record_flag;
}

void drv_finalize_header_A_V2(int slot) {
    st_DRV_FRAME_INFO_EX_V2* h = &g_drv_queue.packet[slot].head;
    st_GSNR_Value g;
    GetGlobalCurData()->GetGSNRValue_1sec(&g);
    h->g_x = g.x;
    h->g_y = g.y;
    h->g_z = g.z;
    h->g_count = (uint8_t)g_drv_queue.data_count[slot];
    if (h->g_count != kPerSecond) LOG_D("drv_h->byGSensorNum(%d)\n", h->g_count);
    // No new fix arrived during the second: the last known GPS value is used even if its count is
    // unchanged, so that the vehicle fields get filled as well.
    if (!g_drv_queue.gps_filled[slot]) {
        st_GPS gps;
        const int count = GetGlobalCurData()->GetGPSValue(&gps);
        take_gps(slot, gps, count);
        LOG_D("DRV GPS update cnt(%d)\n", count);
    }
}

// Sends the oldest completed second once its gyro second is there (or known to be lost).
void drv_queue_get_gyro_data() {
    if (g_drv_queue.q_count == 0) return;
    if (IsUnSupporGyroSensor()) {
        // No gyro second ever comes: waiting for nine held seconds would only delay each second
        // by nine and lose the last nine at every stop.
        while (g_drv_queue.q_count > 0 && g_drv_queue.isComplete[g_drv_queue.read_idx])
            send_and_clear(g_drv_queue.read_idx);
        return;
    }
    // The source answers with a second number. For a waiting second 100, the answer 100 brings its
    // data; 101 means that 100 was lost, and it is sent with empty gyro fields; 0 or an older
    // second leaves it waiting, with a log line from 97 down. At most one second is released per
    // block here.
    const int slot = g_drv_queue.read_idx;
    const int32_t smin = g_drv_queue.slot_sec[slot];
    const int32_t smax = g_drv_queue.slot_sec[g_drv_queue.last_complete_idx];
    if (smin == 0) LOG_D("min-ts(%d) is zero\n", smin);
    if (smin > smax) LOG_D("min-ts(%d) is slow than max-ts(%d)\n", smin, smax);
    st_DRV_GYRO_DATA_INFO gyro;
    memset(&gyro, 0, sizeof gyro);
    const int g = s_gyro_source ? s_gyro_source(smin, &gyro) : 0;
    if (g == smin && g > 0) {
        if (gyro.count != kPerSecond) LOG_D("gyro data loss. count(%d)\n", gyro.count);
        st_DRV_FRAME_INFO_PACKET_A2* p = &g_drv_queue.packet[slot];
        memcpy(p->extra.gyro, gyro.samples, sizeof p->extra.gyro);
        memcpy(p->extra.gyro_before, gyro.before, sizeof p->extra.gyro_before);
        memcpy(p->extra.gyro_after, gyro.after, sizeof p->extra.gyro_after);
        p->head.gyro_count = (uint8_t)gyro.count;
        p->head.gyro_x = gyro.value.x;
        p->head.gyro_y = gyro.value.y;
        p->head.gyro_z = gyro.value.z;
        send_and_clear(slot);
    } else if (g > smin) {
        LOG_D("drv queue cnt(%d), frame loss gyro data. gyro_min_ts(%d), ts(%d) drv now enque.\n",
              g_drv_queue.q_count, g, smin);
        send_and_clear(slot);
    } else if (g != 0 && smin - g >= 3) {
        LOG_D("gsnr vs gyro gap(%d)\n", smin - g);
    }
}

void log_engine_on(int32_t sec) {
    const time_t t = sec;
    struct tm tmv;
    localtime_r(&t, &tmv);
    LOG_D("Engine On Time(%04d.%02d.%02d-%02d:%02d:%02d), ts(%ld)\n", tmv.tm_year + 1900, tmv.tm_mon + 1,
          tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, (long)sec);
}

// The block step shared by the three versions (they differ only in the checks passed in).
int drv_process_block(const BlockStep& s) {
    GlobalRegister* reg = GetGlobalRegister();
    // Zero means that no start is recorded yet. If the first sample falls in second 100, building
    // begins with 101, and that value goes out with each IPC packet.
    if (reg->drv_packet_msg.load() == 0) {
        s_start_sec = (int32_t)s.block->ts[0].sec + 1;
        reg->drv_packet_msg = s_start_sec;
        log_engine_on(s_start_sec);
    }
    for (int i = 0; i < 10; ++i) {
        const int32_t sec = (int32_t)s.block->ts[i].sec;
        if (sec < s_start_sec) continue;
        // The slot must be opened before the sample is stored, because storing and header updates
        // both work on write_idx. The header update relies on the sample count already raised.
        if (drv_queue_1sec_init(sec) == 1) drv_queue_action_newHeader(s, i);
        if (drv_queue_data_update(s.block, i)) drv_queue_action_updateHeader(s);
        const int w = g_drv_queue.write_idx;
        if (g_drv_queue.data_count[w] >= kPerSecond && drv_queue_finalize_index(w))
            drv_finalize_header_A_V2(w);
    }
    // Runs once per block, after all its samples, so a second closed by this block can be sent in
    // the same call.
    drv_queue_get_gyro_data();
    return 0;
}

// A block the G-sensor enqueue step refused comes with -1: it carries no status flags.
uint16_t block_flags(short flags) {
    // Cast directly, -1 would become 65535 and set every status bit of the second.
    return flags == -1 ? 0 : (uint16_t)flags;
}

int driving_process_A_V2(st_GsnrData10Hz_5P* block) {
    if (GetGlobalSystem()->GetRecordStatus() == 0) return -1;
    return drv_process_block({block, 0, 0, 2});
}
int driving_process_A_V3(st_GsnrData10Hz_5P* block, short flags) {
    if (GetGlobalSystem()->GetRecordStatus() == 0) return -1;
    return drv_process_block({block, block_flags(flags), 0, 3});
}
// Unlike versions 2 and 3, this one builds packets when recording is off too, and stores the
// record status in the packet instead.
int driving_process_A_V4(st_GsnrData10Hz_5P* block, short flags) {
    const uint8_t rec = (uint8_t)IsSystemRecordStatus((long)block->ts[0].sec);
    return drv_process_block({block, block_flags(flags), rec, 4});
}

int s_dump_gsnr = -1;
int s_dump_gyro = -1;

}  // namespace

void initDrvFileType() {
    std::lock_guard<std::mutex> lock(g_drv_lock);
    // The version 4 test comes first, so it wins on an MW4200T that supports that format.
    if (IsSupportDrvFormatV4()) {
        drv_file_type = DRV_FILE_TYPE_V4;
        LOG_D("DRV FILE FORMAT ver4\n");
    } else if (model_check_mw4200t()) {
        drv_file_type = DRV_FILE_TYPE_V3;
        LOG_D("DRV FILE FORMAT ver3\n");
    } else {
        drv_file_type = DRV_FILE_TYPE_V2;
        LOG_D("DRV FILE FORMAT ver2\n");
    }
}

int drv_get_file_type() {
    std::lock_guard<std::mutex> lock(g_drv_lock);
    return drv_file_type;
}

void drv_set_file_type(int type) {
    std::lock_guard<std::mutex> lock(g_drv_lock);
    drv_file_type = type;
}

void reset_drv_data_queue() {
    std::lock_guard<std::mutex> lock(g_drv_lock);
    clear_queue_locked();
}

// The lock is held through the IPC send, the queueing and the gyro source call, so none of these
// may call back into a function here that takes it. Returns -1 when versions 2 or 3 skip a block
// because recording is off, otherwise 0.
int driving_process(st_GsnrData10Hz_5P* block, short flags) {
    if (!block) return 0;
    std::lock_guard<std::mutex> lock(g_drv_lock);
    switch (drv_file_type) {
        case DRV_FILE_TYPE_V2:
            return driving_process_A_V2(block);
        case DRV_FILE_TYPE_V3:
            return driving_process_A_V3(block, flags);
        case DRV_FILE_TYPE_V4:
            return driving_process_A_V4(block, flags);
        default:
            LOG_D("Not support type(%d)\n", drv_file_type);
            LOG_D("process type(%d) not support yet!!\n", drv_file_type);
            return 0;
    }
}

// Size in bytes of the extra data for a kind. Kinds with context follow their structs; an unknown
// kind is logged and treated as 600 bytes.
int get_drv_extra_size(int kind) {
    switch (kind) {
        case 0:
            return 0;
        case 1:
            return 600;
        case 2:
            return 1200;
        case 3:
        case 4:
            return 12;
        case 5:
        case 6:
            return 24;
        case 7:
            return 120;
        case 8:
            return 60;
        case 9:
            return 30;
        case 10:
            return 240;
        case 11:
            return 120;
        case 12:
            return 60;
        case DRV_PACKET_EXTRA_GSNR_CONTEXT:
            return (int)sizeof(st_DRV_EXTRA_50);
        case DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT:
            return (int)sizeof(st_DRV_EXTRA_51);
        default:
            LOG_D("TYPE UNKNOWN(%d)\n", kind);
            return 600;
    }
}

void dbg_drv_extra_data_open() {
    // A dump that is already open is kept, so a repeated call neither leaks the descriptor nor
    // truncates the file.
    if (s_dump_gsnr < 0)
        s_dump_gsnr =
            bsp_open("/mnt/mmc0/drv_gsnr_extra_dump.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s_dump_gyro < 0)
        s_dump_gyro =
            bsp_open("/mnt/mmc0/drv_gyro_extra_dump.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    LOG_D("DRV GSNR extra data dump       [%s]\n", s_dump_gsnr >= 0 ? "OK" : "fail");
    LOG_D("DRV GYRO extra data dump       [%s]\n", s_dump_gyro >= 0 ? "OK" : "fail");
}

void dbg_drv_extra_data_close() {
    if (s_dump_gsnr >= 0) bsp_close(s_dump_gsnr);
    if (s_dump_gyro >= 0) bsp_close(s_dump_gyro);
    // Back to -1, so that a second close does nothing and the dumps can be opened again.
    s_dump_gsnr = s_dump_gyro = -1;
}

// The source is called with g_drv_lock held. With null, seconds on a model with a gyro sensor wait
// until nine are held, and then the oldest leaves each time a new one opens.
void drv_set_gyro_source(drv_gyro_source_t source) {
    std::lock_guard<std::mutex> lock(g_drv_lock);
    s_gyro_source = source;
}
