/*
 * Cuts the gyro's ten-sample blocks into seconds and queues each second for a reader. Blocks pass
 * through g_ctx, which pads a short second; each ten samples stored leave through hand_on, which
 * publishes values, fills the queue and enqueues the group. With g_useExtra set, a group first
 * waits in g_ctx.pending until the next one supplies its two following samples. g_sem_gyro guards
 * only the queue; g_ctx and the averages have no lock and belong to the thread feeding the blocks.
 * gyro_queue_clear has to run before the first group is put.
 */
#include "gyro.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "global_cur_data.h"
#include "global_register.h"
#include "global_status.h"
#include "gyrosensor.h"
#include "model.h"
#include "rec_enque.h"
#include "system_config.h"
#include "thread_table.h"
#include "watchdog.h"

#define GYRO_ERR(fmt, ...) dr_log_printf("E__,GYRO____%04d: " fmt, __LINE__, ##__VA_ARGS__)

namespace {
sem_t g_sem_gyro;
st_GYRO_QUEUE g_gyro_queue;
// Last published per-second value, copied into a queue slot when that slot is completed.
st_GYRO_Value g_gyro_drv_1sec;
int g_x_avg, g_y_avg, g_z_avg;
st_GYRO_CTX g_ctx;
int g_useExtra = 0;
CGyroSensor* g_fd_gyro = nullptr;

// ---- debug dumps (DBG_DEV_GYRO_RAW_DUMP_ENABLE) ------------------------------------------------

struct DEBUG_DUMP_HANDLE {
    FILE* file;
    int count;  // lines within the current second
    time_t sec;
    struct tm tm;
};
DEBUG_DUMP_HANDLE g_dumpRaw, g_dumpRebuild, g_dump5p;
FILE* g_trace1sec = nullptr;

FILE* gyro_dbg_create(const char* suffix, time_t t, char* path, size_t cap) {
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(path, cap, "/mnt/mmc0/gyro_dump_%04d%02d%02d_%02d%02d%02d_%s.log", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, suffix);
    return bsp_fopen(path, "w");
}

void gyro_dbg_dump_open(DEBUG_DUMP_HANDLE* h, const char* suffix, time_t t) {
    memset(h, 0, sizeof *h);
    char path[96];
    h->file = gyro_dbg_create(suffix, t, path, sizeof path);
    if (h->file)
        LOG_D("\33[41mGYRO DUMP START : %s\33[0m\n", path);
    else
        LOG_D("GYRO DUMP fail(create error) : %s\n", path);
}

// Zeroing the handle makes a second close harmless; GyroThread closes on quit and again after its
// loop.
void gyro_dbg_dump_close(DEBUG_DUMP_HANDLE* h) {
    if (h->file) fclose(h->file);
    memset(h, 0, sizeof *h);
}

// A change of second restarts the line counter and echoes that second's first sample to stderr, so
// the last counter of a second shows how many samples it had.
void gyro_dbg_dump_samples(DEBUG_DUMP_HANDLE* h, const st_GsnrTime* ts, const int16_t* X, const int16_t* Y,
                           const int16_t* Z) {
    if (!h->file) return;
    for (int i = 0; i < 10; ++i) {
        long ms = (long)(ts[i].usec / 1000);
        if ((time_t)ts[i].sec != h->sec) {
            h->count = 0;
            h->sec = (time_t)ts[i].sec;
            localtime_r(&h->sec, &h->tm);
            fprintf(stderr, "[GYRO],[%02d:%02d:%02d.%03ld], %d, %d, %d, %d\n", h->tm.tm_hour, h->tm.tm_min,
                    h->tm.tm_sec, ms, 0, X[i], Y[i], Z[i]);
        }
        fprintf(h->file, "[GYRO],[%02d:%02d:%02d.%03ld], %03d, %d, %d, %d\n", h->tm.tm_hour, h->tm.tm_min, h->tm.tm_sec,
                ms, ++h->count, X[i], Y[i], Z[i]);
    }
}

void gyro_dbg_dump_write_10hz(DEBUG_DUMP_HANDLE* h, const GyroData10Hz* b) {
    gyro_dbg_dump_samples(h, b->ts, b->X, b->Y, b->Z);
}

void gyro_dbg_dump_write_10hz_5p(DEBUG_DUMP_HANDLE* h, const st_GyroData10Hz_5P* r) {
    if (!h->file) return;
    for (int k = 0; k < 2; ++k)
        fprintf(h->file, "[PRE ],[%02d:%02d:%02d.%03d], %03d, %d, %d, %d\n", 0, 0, 0, 0, k + 1, r->prevX[k],
                r->prevY[k], r->prevZ[k]);
    gyro_dbg_dump_samples(h, r->ts, r->X, r->Y, r->Z);
    for (int k = 0; k < 2; ++k)
        fprintf(h->file, "[POST],[%02d:%02d:%02d.%03d], %03d, %d, %d, %d\n", 0, 0, 0, 0, k + 1, r->nextX[k],
                r->nextY[k], r->nextZ[k]);
}

// The per-second trace is switched on by the same setting as the dumps: a switch whose trace
// never opened would leave the per-second values untraceable.
void gyro_dbg_1sec_open(time_t t) {
    g_trace1sec = nullptr;
    if (!SYS.usr_cfg.dbg_dev_gyro_raw_dump_enable) return;
    char path[96];
    g_trace1sec = gyro_dbg_create("1sec", t, path, sizeof path);
    if (!g_trace1sec) LOG_D("GYRO DUMP fail(create error) : %s\n", path);
}

void gyro_dbg_1sec_write(const st_GsnrTime& ts, const int32_t* ref, int16_t x, int16_t y, int16_t z) {
    if (!g_trace1sec) return;
    fprintf(g_trace1sec, "[%d.%03d] %d, %d, %d, %d, %d, %d\n", (int)ts.sec, (int)(ts.usec / 1000), ref[0], ref[1],
            ref[2], x, y, z);
}

void gyro_dbg_1sec_close() {
    if (g_trace1sec) fclose(g_trace1sec);
    g_trace1sec = nullptr;
}

// ---- queue ----------------------------------------------------------------------------------

int gyro_queue_finalize_index(int idx) {
    st_GYRO_QUEUE& q = g_gyro_queue;
    if (idx < 0 || idx >= q.slots) {
        LOG_D("Error!! index(%d) range-out\n", idx);
        return -1;
    }
    // A wrong count is only logged and the slot still completes. A slot already complete is
    // refused below, which keeps q_count from counting a second twice.
    if (q.count[idx] != q.samples_per_second) LOG_D("Error!!! data loss or overflow. data count(%d)\n", q.count[idx]);
    if (q.isComplete[idx]) {
        LOG_D("Error!!! g_gyro_queue.isComplete[%d] already complete\n", idx);
        return -1;
    }
    q.completed_idx = idx;
    q.isComplete[idx] = 1;
    q.q_count++;
    q.value[idx] = g_gyro_drv_1sec;
    if (q.q_count < 0 || q.q_count > 10) LOG_D("Error!!! q_count(%d) out-of-range.\n", q.q_count);
    return 0;
}

// Frees a slot and moves read_idx to the one after it, so callers pass read_idx itself, the oldest
// slot; clearing any other would make the reader skip seconds.
void gyro_queue_clear_index(int idx) {
    st_GYRO_QUEUE& q = g_gyro_queue;
    if (q.q_count <= 0 || q.q_count > q.slots) {
        LOG_D("Error. q count(%d), why call ?\n", q.q_count);
        return;
    }
    q.q_count--;
    q.ts[idx] = 0;
    q.count[idx] = 0;
    q.isComplete[idx] = 0;
    memset(&q.value[idx], 0, sizeof q.value[idx]);
    memset(q.data[idx], 0, sizeof q.data[idx]);
    q.read_idx = (idx + 1) % q.slots;
}

void gyro_queue_check_prev_status(int s) {
    st_GYRO_QUEUE& q = g_gyro_queue;
    int w = q.write_idx;
    // ts is 0 when the reader has already taken this second, because write_idx stays on a finished
    // slot until the next second begins.
    if (q.ts[w] == 0) return;
    if (!q.isComplete[w]) gyro_queue_finalize_index(w);
    // A gap is logged but not filled: going from 20 to 22 gives 2, and second 21 gets no slot.
    if (s - q.ts[w] >= 2) LOG_D("Error!! frame dis-continue occure. idx(%d), time_gap(%d)\n", w, s - q.ts[w]);
}

// Called for each sample but acts only when the second changes. cur_sec itself moves in
// gyro_queue_data_update, once a sample is stored.
void gyro_queue_1sec_init(int s) {
    st_GYRO_QUEUE& q = g_gyro_queue;
    if (s == q.cur_sec) return;
    if (q.cur_sec != 0) {
        gyro_queue_check_prev_status(s);
        q.write_idx = (q.write_idx + 1) % q.slots;
        // Ten slots with a limit of nine leave one to write into: with 0 to 8 complete, writing
        // moves to 9 and slot 0 is freed, ready for the following second.
        if (q.q_count >= q.keep_limit) {
            if (q.q_count > q.slots) LOG_D("ERROR, queue count(%d) overflow.\n", q.q_count);
            gyro_queue_clear_index(q.read_idx);
        }
    }
    if (q.ts[q.write_idx] != 0) LOG_D("Error!! new write_idx(%d) is not clear!\n", q.write_idx);
    q.ts[q.write_idx] = s;
}

void gyro_queue_data_update(const st_GyroData10Hz_5P* r, int i) {
    st_GYRO_QUEUE& q = g_gyro_queue;
    int w = q.write_idx;
    int c = q.count[w];
    if (c < 0 || c >= q.samples_per_second) {
        LOG_D("Error!! data count(%d) overflow\n", c);
        return;
    }
    st_GYRO_Value* d = q.data[w];
    if (c == 0) {
        for (int k = 0; k < 2; ++k) d[100 + k] = {r->prevX[k], r->prevY[k], r->prevZ[k]};
    }
    d[c] = {r->X[i], r->Y[i], r->Z[i]};
    q.cur_sec = (int32_t)r->ts[i].sec;
    q.count[w] = ++c;
    // Each full group overwrites the pair after it, so the tenth group's pair remains once the
    // second is complete. The pair before is taken only from the first group.
    if (c % 10 == 0) {
        for (int k = 0; k < 2; ++k) d[102 + k] = {r->nextX[k], r->nextY[k], r->nextZ[k]};
    }
}

void gyro_queue_check_complete() {
    st_GYRO_QUEUE& q = g_gyro_queue;
    if (q.count[q.write_idx] == q.samples_per_second) gyro_queue_finalize_index(q.write_idx);
}

// Drops complete seconds older than the request, starting at the oldest, and stops at the first
// slot that does not qualify.
void gyro_queue_past_delete(int sec) {
    st_GYRO_QUEUE& q = g_gyro_queue;
    for (int n = 0; n < 10; ++n) {
        int r = q.read_idx;
        if (q.ts[r] > 0 && q.ts[r] < sec && q.isComplete[r] && q.q_count > 0) {
            LOG_D("remove past_delete idx(%d), ts(%d), req_ts(%d)\n", r, q.ts[r], sec);
            gyro_queue_clear_index(r);
        } else {
            break;
        }
    }
}

// ---- sample context -------------------------------------------------------------------------


void gyro_update_value(const st_GyroData10Hz_5P* r) {
    const int16_t* axes[3] = {r->X, r->Y, r->Z};
    int* avg[3] = {&g_x_avg, &g_y_avg, &g_z_avg};
    int16_t out[3];
    // Picks per axis the sample farthest from the previous group's mean, then makes this group's
    // mean the next reference. With a mean of 100 and samples from 97 to 108, the distances 3 and
    // 8 select 108. Ties keep the earlier sample, and a group equal to the mean publishes the
    // mean.
    for (int a = 0; a < 3; ++a) {
        int16_t base = (int16_t)*avg[a];
        int16_t best = base;
        int bestDist = 0;
        int sum = 0;
        for (int i = 0; i < 10; ++i) {
            int d = abs(axes[a][i] - base);
            if (d > bestDist) {
                bestDist = d;
                best = axes[a][i];
            }
            sum += axes[a][i];
        }
        out[a] = best;
        *avg[a] = sum / 10;
    }
    st_GYRO_Value v = {out[0], out[1], out[2]};
    GetGlobalCurData()->SetGYROValue(&v);
}

// Runs the same search across a second, against the averages in ref: dev keeps the largest
// distance so far, value the sample that reached it. The sums become the next averages.
void gyro_ctx_update_1sec_value(const st_GyroData10Hz_5P* r) {
    st_GYRO_CTX& c = g_ctx;
    const int16_t* axes[3] = {r->X, r->Y, r->Z};
    int16_t* value[3] = {&c.value.x, &c.value.y, &c.value.z};
    for (int i = 0; i < 10; ++i) {
        gyro_dbg_1sec_write(r->ts[i], c.ref, r->X[i], r->Y[i], r->Z[i]);
        for (int a = 0; a < 3; ++a) {
            int d = abs(axes[a][i] - c.ref[a]);
            if (d > c.dev[a]) {
                c.dev[a] = d;
                *value[a] = axes[a][i];
            }
        }
    }
    for (int a = 0; a < 3; ++a)
        for (int i = 0; i < 10; ++i) c.sum[a] += axes[a][i];
}

// Called at count 100, before the reset in gyro_ctx_sample clears sum and copies ref into value;
// the averages therefore have to be computed here.
void gyro_ctx_publish_1sec_value() {
    st_GYRO_CTX& c = g_ctx;
    g_gyro_drv_1sec = c.value;
    GetGlobalCurData()->SetGYROValue_1sec(&c.value);
    for (int a = 0; a < 3; ++a) c.ref[a] = c.sum[a] / c.count;
}

void hand_on(st_GyroData10Hz_5P* r) {
    gyro_update_value(r);
    gyro_ctx_update_1sec_value(r);
    // Publishing must come before the queue step: completing a slot copies g_gyro_drv_1sec, which
    // would otherwise still hold an older value.
    if (g_ctx.count == 100) gyro_ctx_publish_1sec_value();
    sem_wait(&g_sem_gyro);
    gyro_queue_put_group(r);
    sem_post(&g_sem_gyro);
    GyroData10Hz group;
    memcpy(group.ts, r->ts, sizeof group.ts);
    memcpy(group.X, r->X, sizeof group.X);
    memcpy(group.Y, r->Y, sizeof group.Y);
    memcpy(group.Z, r->Z, sizeof group.Z);
    gyro_enque(3, &group);
}

// The new group first completes the pending one and then takes its place, so a group leaves one
// group late and the newest stays pending until more data comes.
void gyro_ctx_make_5p(const GyroData10Hz* g) {
    st_GYRO_CTX& c = g_ctx;
    for (int k = 0; k < 2; ++k) {
        c.pending.nextX[k] = g->X[k];
        c.pending.nextY[k] = g->Y[k];
        c.pending.nextZ[k] = g->Z[k];
    }
    c.fill += 2;
    // A pending group stands at 12, two samples before plus its own ten, and reaches 14 with the
    // two after. On the first call fill is only 2, so the empty record is not handed on.
    if (c.fill > 13) {
        hand_on(&c.pending);
        gyro_dbg_dump_write_10hz_5p(&g_dump5p, &c.pending);
    }
    // The old group's last two samples become the pair before the new group, so the copy has to be
    // taken ahead of the memset.
    st_GyroData10Hz_5P copy = c.pending;
    memset(&c.pending, 0, sizeof c.pending);
    c.fill = 0;
    for (int k = 0; k < 2; ++k) {
        c.pending.prevX[k] = copy.X[8 + k];
        c.pending.prevY[k] = copy.Y[8 + k];
        c.pending.prevZ[k] = copy.Z[8 + k];
    }
    c.fill += 2;
    memcpy(c.pending.ts, g->ts, sizeof g->ts);
    memcpy(c.pending.X, g->X, sizeof g->X);
    memcpy(c.pending.Y, g->Y, sizeof g->Y);
    memcpy(c.pending.Z, g->Z, sizeof g->Z);
    c.fill += 10;
}

void group_step() {
    st_GYRO_CTX& c = g_ctx;
    GyroData10Hz g;
    memset(&g, 0, sizeof g);
    // Takes the ten newest samples; gyro_ctx_check_enque lets only counts of 10, 20 and so on to
    // 100 through, which keeps the index in range.
    int from = c.count - 10;
    for (int i = 0; i < 10; ++i) {
        g.ts[i] = c.ts[from + i];
        g.X[i] = c.X[from + i];
        g.Y[i] = c.Y[from + i];
        g.Z[i] = c.Z[from + i];
    }
    gyro_dbg_dump_write_10hz(&g_dumpRebuild, &g);
    if (g_useExtra) {
        gyro_ctx_make_5p(&g);
        return;
    }
    st_GyroData10Hz_5P r;
    memset(&r, 0, sizeof r);
    memcpy(r.ts, g.ts, sizeof g.ts);
    memcpy(r.X, g.X, sizeof g.X);
    memcpy(r.Y, g.Y, sizeof g.Y);
    memcpy(r.Z, g.Z, sizeof g.Z);
    hand_on(&r);
}

// count keeps rising for dropped samples, so without the upper bound a count of 110 would make
// group_step read past the arrays.
void gyro_ctx_check_enque() {
    int n = g_ctx.count;
    if (n >= 10 && n <= 100 && n % 10 == 0) group_step();
}

// Completes a short second up to the next multiple of ten with its last sample.
void gyro_ctx_make_recovery_data() {
    st_GYRO_CTX& c = g_ctx;
    LOG_D("GYRO DATA Recovery Start, Count(%d), index(%d)\n", 100 - c.count, c.count);
    // Padding stops at the next multiple of ten so that one call yields one group: 47 goes to 50,
    // while 50, whose group has already left, goes to 60. The caller passes counts of 1 to 99, so
    // the result stays within 100.
    int end = (c.count / 10 + 1) * 10;
    if (end > 100) {
        LOG_D("last index(%d) error!!!\n", end);
        end = 100;
    }
    int last = c.count - 1;
    for (int i = c.count; i < end; ++i) {
        c.ts[i] = c.ts[last];
        c.X[i] = c.X[last];
        c.Y[i] = c.Y[last];
        c.Z[i] = c.Z[last];
        c.count++;
    }
    LOG_D("GYRO DATA Recovery End, Count(%d), index(%d)\n", 100 - c.count, c.count);
}

void gyro_ctx_sample(const GyroData10Hz* b, int i) {
    st_GYRO_CTX& c = g_ctx;
    int s = (int)b->ts[i].sec;
    if (c.init_sec == 0) {
        c.init_sec = s;
        LOG_D("GYRO INIT SEC %d\n", s);
    }
    if (s == c.init_sec) return;  // the first, partial second never counts
    // The new sample waits while a short second is padded, one group per pass. From 47 the count
    // goes to 50, 60 and on to 100; the next pass then resets the context and stores the sample.
    for (;;) {
        bool recovered = false;
        if (s != c.cur_sec) {
            if (c.count >= 1 && c.count <= 99) {
                LOG_D("GYRO Recovery Detect!!(%d)\n", c.count);
                gyro_ctx_make_recovery_data();
                recovered = true;
            } else {
                // ref survives the reset, and value starts from it, so an axis that never deviates
                // reports the previous average.
                c.value = {(int16_t)c.ref[0], (int16_t)c.ref[1], (int16_t)c.ref[2]};
                memset(c.dev, 0, sizeof c.dev);
                memset(c.sum, 0, sizeof c.sum);
                c.count = 0;
                memset(c.ts, 0, sizeof c.ts);
                memset(c.X, 0, sizeof c.X);
                memset(c.Y, 0, sizeof c.Y);
                memset(c.Z, 0, sizeof c.Z);
            }
        }
        if (!recovered) {
            // Excess samples are counted but not stored; a count above 100 still takes the reset
            // branch when the second changes.
            if (c.count >= 100) {
                c.count++;
                LOG_D("GYRO DATA overflow error!! 1SEC DATA COUNT : %d\n", c.count);
            } else {
                c.ts[c.count] = b->ts[i];
                c.X[c.count] = b->X[i];
                c.Y[c.count] = b->Y[i];
                c.Z[c.count] = b->Z[i];
                c.cur_sec = s;
                c.count++;
            }
        }
        gyro_ctx_check_enque();
        if (!recovered) break;
    }
}
}  // namespace

sem_t* get_sem_gbl_gyro() { return &g_sem_gyro; }

// Takes no semaphore, and GyroThread does not call it. The constants are essential: with
// samples_per_second at 0, gyro_queue_data_update would reject each sample as overflow.
void gyro_queue_clear() {
    memset(&g_gyro_queue, 0, sizeof g_gyro_queue);
    g_gyro_queue.samples_per_group = 10;
    g_gyro_queue.slots = GYRO_QUEUE_SLOTS;
    g_gyro_queue.samples_per_second = 100;
    g_gyro_queue.keep_limit = 9;
    memset(&g_gyro_drv_1sec, 0, sizeof g_gyro_drv_1sec);
}

// The order matters for each sample: open the slot of its second, store it, then complete the slot
// if that made 100.
void gyro_queue_put_group(const st_GyroData10Hz_5P* r) {
    for (int i = 0; i < 10; ++i) {
        gyro_queue_1sec_init((int)r->ts[i].sec);
        gyro_queue_data_update(r, i);
        gyro_queue_check_complete();
    }
}

// Ask for seconds in rising order, since a request discards older ones. With 20, 21 and 22 queued,
// asking for 21 drops 20, copies and frees 21 and returns 21; asking for 19 returns 20 and copies
// nothing.
int gyro_queue_get_1sec(int sec, st_DRV_GYRO_DATA_INFO* out) {
    st_GYRO_QUEUE& q = g_gyro_queue;
    if (sec <= 0) LOG_D("Error!! request sec(%d), ts is invalid\n", sec);
    if (!out) {
        LOG_D("Error!! request sec(%d), buffer is NULL\n", sec);
        return 0;
    }
    gyro_queue_past_delete(sec);
    if (q.q_count <= 0) return 0;
    int r = q.read_idx;
    if (q.ts[r] <= 0) LOG_D("Error!! ts error, q_count(%d), min ts(%d)\n", q.q_count, q.ts[r]);
    if (!q.isComplete[r]) LOG_D("Error!! complete flag error, q_count(%d), isComplete(%d)\n", q.q_count, q.isComplete[r]);
    int found = q.ts[r];
    if (found == sec) {
        out->value = q.value[r];
        out->count = q.count[r];
        // Copies all 100 triples whatever the count; unfilled ones read as zero because a freed
        // slot is wiped.
        for (int i = 0; i < 100; ++i) {
            out->samples[i * 3] = q.data[r][i].x;
            out->samples[i * 3 + 1] = q.data[r][i].y;
            out->samples[i * 3 + 2] = q.data[r][i].z;
        }
        for (int k = 0; k < 2; ++k) {
            const st_GYRO_Value& b = q.data[r][100 + k];
            const st_GYRO_Value& a = q.data[r][102 + k];
            out->before[k * 3] = b.x, out->before[k * 3 + 1] = b.y, out->before[k * 3 + 2] = b.z;
            out->after[k * 3] = a.x, out->after[k * 3 + 1] = a.y, out->after[k * 3 + 2] = a.z;
        }
        gyro_queue_clear_index(r);
    }
    return found;
}

int gyro_queue_drv_get_data(int sec, st_DRV_GYRO_DATA_INFO* out) {
    sem_wait(&g_sem_gyro);
    int r = gyro_queue_get_1sec(sec, out);
    sem_post(&g_sem_gyro);
    return r;
}

const st_GYRO_QUEUE* gyro_queue_peek() { return &g_gyro_queue; }
const st_GYRO_CTX* gyro_ctx_peek() { return &g_ctx; }

void gyro_ctx_reset(int use_extra_avg_point) {
    memset(&g_ctx, 0, sizeof g_ctx);
    g_x_avg = g_y_avg = g_z_avg = 0;
    g_useExtra = use_extra_avg_point;
}

void gyro_process_block(const GyroData10Hz* block) {
    for (int i = 0; i < 10; ++i) gyro_ctx_sample(block, i);
}

void gyro_dbg_open(time_t now) {
    gyro_dbg_1sec_open(now);
    if (!SYS.usr_cfg.dbg_dev_gyro_raw_dump_enable) return;
    gyro_dbg_dump_open(&g_dumpRaw, "raw", now);
    gyro_dbg_dump_open(&g_dumpRebuild, "rebuild", now);
    gyro_dbg_dump_open(&g_dump5p, "5P", now);
}

void gyro_dbg_close() {
    gyro_dbg_1sec_close();
    gyro_dbg_dump_close(&g_dumpRaw);
    gyro_dbg_dump_close(&g_dumpRebuild);
    gyro_dbg_dump_close(&g_dump5p);
}

void gyro_take_block(const GyroData10Hz* block) {
    gyro_dbg_dump_write_10hz(&g_dumpRaw, block);
    gyro_process_block(block);
}

// Returns before registering when termination is set or the gyro is unsupported. Otherwise each
// round retries whatever is still lacking, in order: system init, an open device, a started
// device, then a block.
void* GyroThread(void*) {
    const int id = THREAD_ID_GYRO;
    g_fd_gyro = nullptr;
    gyro_ctx_reset(0);
    bool started = false;
    GlobalRegister* reg = GetGlobalRegister();
    if ((reg->sys_status & SYS_STATUS_TERMINATE) || IsUnSupporGyroSensor()) return nullptr;
    LOG_D("Entering Gyro-Sensor main loop.\n");
    {
        timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        time_t t = tv.tv_sec;
        localtime_r(&t, &tm);
        LOG_D("gyro msg start: %04d.%02d.%02d-%02d:%02d:%02d.%03ld\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec, (long)(tv.tv_usec / 1000));
    }
    gyro_dbg_open(time(nullptr));
    // Has to follow gyro_ctx_reset, which stored 0 in this flag.
    g_useExtra = IsSupport_use_extra_avg_point();
    CGlobalStatus* st = GetGlobalStatus();
    st->SetThreadB(id, 1);
    thread_wdt_register(id, 1);
    bool firstRead = true;
    for (;;) {
        usleep(10 * 1000);
        thread_wdt_update(id);
        // Shutdown has two phases. The first round stops the device, closes the dumps, leaves the
        // watchdog and reports ready; later rounds wait until the shutdown level reaches this
        // thread's id, and only then is the device destroyed.
        if (st->GetThreadQuit()) {
            if (st->GetThreadB(id)) {
                gyro_dbg_close();
                if (g_fd_gyro && GyroSensor_Stop(g_fd_gyro) < 0) GYRO_ERR("failed to ioctl() CMD_GYRO_TIMER_STOP\n");
                LOG_D("%s Thread Quit : Ready\n", get_thread_name(id));
                thread_wdt_register(id, 0);
                st->SetThreadB(id, 0);
                st->SetShutdownThreadB(id, 1);
                continue;
            }
            if (st->GetShutdown() >= (unsigned)id) break;
            usleep(100 * 1000);
            continue;
        }
        if (!st->GetSystemInit()) {
            usleep(100 * 1000);
            continue;
        }
        if (!g_fd_gyro) {
            g_fd_gyro = GyroSensor_Create(GYRO_DEVICE);
            if (!g_fd_gyro) {
                GYRO_ERR("failed to open %s. (%d) %s\n", GYRO_DEVICE, errno, strerror(errno));
                usleep(100 * 1000);
                continue;
            }
        }
        if (!started) {
            if (GyroSensor_Start(g_fd_gyro) < 0) {
                GYRO_ERR("failed to ioctl() CMD_GYRO_TIMER_START\n");
                usleep(100 * 1000);
                continue;
            }
            started = true;
        }
        GyroData10Hz block;
        memset(&block, 0, sizeof block);
        // A failed read is retried after the next sleep; samples missing from a second are made up
        // later by the padding in gyro_ctx_sample.
        if (GyroSensor_Read10Hz(g_fd_gyro, &block) < 0) continue;
        if (firstRead) {
            firstRead = false;
            time_t t = time(nullptr);
            struct tm tm;
            localtime_r(&t, &tm);
            LOG_D("first read system time [%02d:%02d:%02d]\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
        }
        gyro_take_block(&block);
    }
    LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", get_thread_name(id), (int)st->GetShutdown(), id);
    // Can be reached with no device open; GyroSensor_Destroy accepts null.
    GyroSensor_Destroy(g_fd_gyro);
    g_fd_gyro = nullptr;
    gyro_dbg_close();
    st->SetShutdownThreadB(id, 0);
    LOG_D("%s Thread End\n", get_thread_name(id));
    return nullptr;
}
