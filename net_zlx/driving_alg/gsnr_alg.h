// The driving-feature algorithm of the drive-data upload: it turns each second of 100 Hz
// G-sensor (and gyro) samples into the feature block of the output kind the fleet server asked
// for. Pure computation on a caller-owned state; one state per drive file, one thread.
//
// Calling order for one drive file: GsnrAlgCreate, GsnrAlgInit, GsnrAlgUserData for neighbour
// samples and GsnrAlgCalc for every second in file order, then GsnrAlgFlush (emits the second
// still held), GsnrAlgClear and GsnrAlgFree.
//
// The feature kinds answer one second late: a call returns the previous second's head with its
// block; the first second of a stream and every second after a gap only prime the history.
#pragma once

#include <stdint.h>

#include "drv_packet_format.h"

// Debug trace: appended to only when it already exists; never created.
constexpr const char* GSNR_ALG_TRACE_PATH = "/mnt/mmc0/save_g_alg.txt";

constexpr int GSNR_HEAD_BYTES = 96;
constexpr int GSNR_RING = 110;   // sample rings: entries 0-99 used
constexpr int GSNR_RING10 = 11;  // tenth-of-a-second rings: entries 0-9 used

// Window statistics of one axis (cr_x.max reads as cr_x_max, and so on for min, sum, mean,
// sum_sq and sd). Order is the state's.
struct feature_stat {
    int32_t max;  // -2000 after a reset; replaced only by a strictly greater value
    int32_t min;  // 2000 after a reset; replaced only by a strictly smaller value
    int32_t sum;
    int32_t mean;
    int32_t sum_sq;
    int32_t sd;
};

// Window statistics of a jerk series, with its own count (jerk.max is jerk_max, and so on).
struct jerk_stat {
    int32_t max;
    int32_t min;
    int32_t sum;
    int32_t mean;
    int32_t count;
    int32_t sum_sq;
    int32_t sd;
};

// The algorithm state. In memory only, never written out; its arithmetic fields are naturally
// aligned (the only gap is the one the compiler leaves before smooth_x), so that every access is
// an aligned one. Rows being built are kept in block layout (little-endian int16).
struct st_GsnrCal {
    // -- common fields
    uint32_t ready;                      // 1 once initialised for a supported kind
    uint8_t held_head[GSNR_HEAD_BYTES];  // head of the held second, emitted with its block later
    int32_t kind;                        // drv_extra_type_e
    uint32_t last_second;                // time of the held second; 0: none
    st_DRV_SAMPLE g_before[2];           // neighbour samples, older first
    st_DRV_SAMPLE gyro_before[2];
    st_DRV_SAMPLE g_after[2];
    st_DRV_SAMPLE gyro_after[2];
    int16_t hist_x[GSNR_RING];  // raw G history: entry m = sample m of the latest second
    int16_t hist_y[GSNR_RING];
    int16_t hist_z[GSNR_RING];
    int16_t held_first_sample[3];  // x, y, z of sample 0 of the held second

    // -- fields of some kinds
    int16_t row_sample_x[10];  // kind 20: samples 0, 10, ..., 90 of the held second
    int16_t row_sample_y[10];
    int16_t row_sample_z[10];
    int32_t smooth_x[GSNR_RING];  // five-sample moving averages, entry m computed in pass m
    int32_t smooth_y[GSNR_RING];
    int32_t smooth_z[GSNR_RING];
    int16_t peak_x;  // kinds 11, 21: moving average of largest magnitude, signed
    int16_t peak_y;
    int16_t peak_z;
    uint8_t alg0_rows[10 * 3 * 2];                 // kind 21 rows being built
    uint8_t gsnr10_rows[10 * 14 * 2];              // kind 20 rows being built
    uint8_t sp10_rows[10 * 19 * 2 + 10 * 12 * 2];  // kind 258: G rows, then gyro rows
    uint8_t ns10_rows[10 * 19 * 2];                // kind 261 rows being built
    feature_stat cr_x;  // alg1 (one-second kinds) or row (ten-row kinds) window of the averages
    feature_stat cr_y;
    feature_stat cr_z;
    int32_t cr_count;
    int32_t jerk_x[GSNR_RING];         // step of smooth_x into pass m
    int32_t jerk_x_smooth[GSNR_RING];  // its five-point average (kinds 10, 257, 260)
    jerk_stat jerk;
    int16_t alg2_hist_x[GSNR_RING10];  // raw sample 10k at entry k
    int16_t alg2_hist_y[GSNR_RING10];
    int16_t alg2_hist_z[GSNR_RING10];
    int32_t alg2_smooth_x[GSNR_RING];  // three-point averages of the tenth samples (0-9 used)
    int32_t alg2_smooth_y[GSNR_RING];
    int32_t alg2_smooth_z[GSNR_RING];
    feature_stat alg2_cr_x;
    feature_stat alg2_cr_y;
    feature_stat alg2_cr_z;
    int32_t alg2_count;
    int32_t alg2_jerk_x[GSNR_RING];  // 10 Hz jerk (0-9 used)
    jerk_stat alg2_jerk;
    int16_t gyro_hist_x[GSNR_RING];  // kinds 257, 258
    int16_t gyro_hist_y[GSNR_RING];
    int16_t gyro_hist_z[GSNR_RING];
    int32_t gyro_smooth_x[GSNR_RING];
    int32_t gyro_smooth_y[GSNR_RING];
    int32_t gyro_smooth_z[GSNR_RING];
    feature_stat gyro_cr_x;
    feature_stat gyro_cr_y;
    feature_stat gyro_cr_z;
    int32_t gyro_cr_count;
};

// A new state (cleared), or null when memory is short.
st_GsnrCal* GsnrAlgCreate();
// Releases a state from GsnrAlgCreate; null is ignored.
void GsnrAlgFree(st_GsnrCal* alg_state);
// Starts the state over for `kind`. Returns `seconds` times the kind's bytes a second (127 for
// kind 0, the block length otherwise), or 0 for an unsupported kind (the state stays not ready).
int GsnrAlgInit(st_GsnrCal* alg_state, int seconds, int kind);
// Stores neighbour samples: type 3 (G before) and 4 (G after) take 12 bytes, type 5 (G and
// gyro before) and 6 (G and gyro after) 24 bytes. Other types change nothing.
void GsnrAlgUserData(st_GsnrCal* alg_state, const void* data, int type);
// Takes one second: the 96-byte head, 100 G-sensor samples and, for kinds 2, 257, 258 and 259,
// 100 gyro samples (null reads as zeros). Returns the bytes written at `out`: 127 for kind 0,
// head and samples for the raw kinds, the held head and its block for a feature kind on a
// continuing second; 0 when not ready, when `room` is too small (nothing changes), on a restart
// second, or on bad arguments.
int GsnrAlgCalc(st_GsnrCal* alg_state, const st_DRV_FRAME_INFO_EX_V2* head, void* out, int room,
                const void* g_samples, const void* gyro_samples);
// Emits the held second at the end of the stream: its head and its block completed without a
// following second. Returns 96 plus the block length, or 0 (not ready, nothing held, too little
// room, a raw or unsupported kind). The state is spent afterwards: clear it.
int GsnrAlgFlush(st_GsnrCal* alg_state, void* out, int room);
// Zeroes the whole state, ready and kind included.
void GsnrAlgClear(st_GsnrCal* alg_state);
// Writes byte i mod 256 into byte i of `buf` for i < len; returns len. Test-pattern helper.
int fill_dumy(void* buf, int len);

// Block bytes a second of `kind` (127 for kind 0), or 0 when the algorithm does not support it.
int gsnr_alg_kind_bytes(int kind);
