// Gyro thread ("qm:gyro", thread id 29) and the per-second gyro queue. The thread turns the
// stream of 100 samples a second into whole seconds of exactly 100 samples (a short second is
// completed with its last sample, samples beyond the hundredth are dropped), hands on every
// group of ten, keeps the gyro values in the global state and fills the queue from which the
// driving-data writer takes each second with the two samples before and after it.
#pragma once

#include <semaphore.h>
#include <stdint.h>
#include <time.h>

#include "sensor_records.h"

typedef st_GsnrData10Hz_5P st_GyroData10Hz_5P;

constexpr int GYRO_QUEUE_SLOTS = 10;
constexpr int GYRO_QUEUE_TRIPLES = 104;  // 100 samples, 2 before (100, 101), 2 after (102, 103)

struct st_GYRO_QUEUE {
    int32_t samples_per_group;   // 10
    int32_t slots;               // 10
    int32_t samples_per_second;  // 100: a slot is complete at this count
    int32_t keep_limit;          // 9 complete seconds held before the oldest is dropped
    int32_t write_idx;
    int32_t read_idx;
    int32_t completed_idx;
    int32_t q_count;  // complete seconds held
    int32_t cur_sec;  // second of the sample stored last, 0 before the first
    int32_t ts[GYRO_QUEUE_SLOTS];  // 0: slot free
    int32_t count[GYRO_QUEUE_SLOTS];
    int32_t isComplete[GYRO_QUEUE_SLOTS];
    st_GYRO_Value value[GYRO_QUEUE_SLOTS];
    st_GYRO_Value data[GYRO_QUEUE_SLOTS][GYRO_QUEUE_TRIPLES];
};

// The thread's sample context for the current second.
struct st_GYRO_CTX {
    int32_t init_sec;  // samples of the first second ever read are dropped
    int32_t cur_sec;
    int32_t count;  // samples of the current second, counting also those dropped beyond 100
    st_GsnrTime ts[100];
    int16_t X[100], Y[100], Z[100];
    st_GYRO_Value value;  // the per-second value being built
    int32_t dev[3];       // largest deviation per axis
    int32_t ref[3];       // averages of the previous second
    int32_t sum[3];
    int32_t fill;  // five-point fill counter
    st_GyroData10Hz_5P pending;
};

void* GyroThread(void* arg);
// The gyro semaphore (initialised by the start-up sequence with count 1).
sem_t* get_sem_gbl_gyro();
// Zeroes the queue, sets its constants and zeroes the per-second value.
void gyro_queue_clear();
// Under the semaphore: 0 when no complete second is queued; `sec` when that second was copied
// into `out` and removed; otherwise the oldest queued second (nothing copied).
int gyro_queue_drv_get_data(int sec, st_DRV_GYRO_DATA_INFO* out);

// ---- steps (the thread's; tests drive them directly) -------------------------------------------
// Resets the sample context and the averages (thread start).
void gyro_ctx_reset(int use_extra_avg_point);
// One block of ten samples through the context: recovery, overflow, groups handed on.
void gyro_process_block(const GyroData10Hz* block);
// One block read from the device: to the "raw" dump, then through the context.
void gyro_take_block(const GyroData10Hz* block);
// With DBG_DEV_GYRO_RAW_DUMP_ENABLE on: opens the "raw", "rebuild" and "5P" dumps and the
// per-second trace on the first card, named after `now`; nothing otherwise. Closing is safe
// either way.
void gyro_dbg_open(time_t now);
void gyro_dbg_close();
// Queue steps, semaphore not taken (callers hold it).
void gyro_queue_put_group(const st_GyroData10Hz_5P* record);
int gyro_queue_get_1sec(int sec, st_DRV_GYRO_DATA_INFO* out);
const st_GYRO_QUEUE* gyro_queue_peek();
const st_GYRO_CTX* gyro_ctx_peek();
