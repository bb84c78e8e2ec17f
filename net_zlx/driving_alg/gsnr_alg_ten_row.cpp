// Ten-row feature sets (kinds 20, 261 and 258): for each tenth of the second the window
// statistics of the 100 Hz moving averages and of the unsmoothed x jerk, and the raw sample
// that opens the tenth (alg4); kind 258 adds ten rows of gyro statistics. The three kinds run
// the same steps; the row layout, the deviations, the edge averages and the gyro are data.
#include "gsnr_alg_internal.h"

namespace gsnr {

namespace {

struct st_TEN_ROW_LAYOUT {
    int stride;  // values in a G row
    st_SLOTS g[3];
    st_SLOTS jerk;
    int alg4;
    st_SLOTS gyro[3];  // gyro rows: 12 values, after the ten G rows
    const st_TRACE_LINE* lines;
    int n_lines;
};

constexpr int kGyroStride = 12;
constexpr int kGyroRowsAt = 10 * 19 * 2;  // byte of gyro row 0 in the kind 258 block

const st_TRACE_LINE kLines20[] = {
    {"alg4 cr_x %d, %d, %d\r\n", 0, 3}, {"jerk %d, %d, %d\r\n", 3, 3}, {"jerk sd %d\r\n", 6, 1},
    {"cr_y %d, %d, %d\r\n", 7, 3},      {"cr_z %d\r\n", 10, 1},        {"alg4 %d, %d, %d\r\n", 11, 3},
};
const st_TRACE_LINE kLines261[] = {
    {"alg4 cr_x %d, %d, %d, %d\r\n", 0, 4},
    {"jerk %d, %d, %d\r\n", 4, 3},
    {"jerk sd %d\r\n", 7, 1},
    {"cr_y %d, %d, %d, %d\r\n", 8, 4},
    {"cr_z %d, %d, %d, %d\r\n", 12, 4},
    {"alg4 %d, %d, %d\r\n", 16, 3},
};
const st_TRACE_LINE kGyroLines[] = {
    {"gyro_alg2 cr_x %d, %d, %d, %d\r\n", 0, 4},
    {"cr_y %d, %d, %d, %d\r\n", 4, 4},
    {"cr_z %d, %d, %d, %d\r\n", 8, 4},
};

constexpr st_SLOTS kNone = {-1, -1, -1, -1};
const st_TEN_ROW_LAYOUT kLayout20 = {
    14, {{0, 1, 2, -1}, {7, 8, 9, -1}, {10, -1, -1, -1}}, {3, 4, 5, 6}, 11, {kNone, kNone, kNone}, kLines20,
    6};
const st_TEN_ROW_LAYOUT kLayout261 = {19, {{0, 1, 2, 3}, {8, 9, 10, 11}, {12, 13, 14, 15}}, {4, 5, 6, 7},
                                      16, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}},     kLines261,
                                      6};

const st_TEN_ROW_LAYOUT& layout(const st_KIND_INFO& k) {
    return k.kind == DRV_EXTRA_GSNR_10HZ ? kLayout20 : kLayout261;
}

// The rows being built, in block layout.
uint8_t* rows_of(st_GsnrCal* st, const st_KIND_INFO& k) {
    switch (k.kind) {
        case DRV_EXTRA_GSNR_10HZ:
            return st->gsnr10_rows;
        case DRV_EXTRA_G_TYPE_SP_10:
            return st->sp10_rows;
        default:
            return st->ns10_rows;
    }
}

// Row end: the window of the tenth that just closed goes into row r; a row with an empty
// window keeps what it held. With `emit` the whole staged block is copied out.
void close_row(st_GsnrCal* st, const st_KIND_INFO& k, int r, bool emit, uint8_t* block) {
    const st_TEN_ROW_LAYOUT& l = layout(k);
    uint8_t* rows = rows_of(st, k);
    const st_AXES g = g_axes(st);
    const st_AXES gy = gyro_axes(st);
    if (st->cr_count != 0 && (!k.gyro || st->gyro_cr_count != 0)) {
        close_axes(g, rows, r * l.stride, l.g);
        if (k.gyro) close_axes(gy, rows + kGyroRowsAt, r * kGyroStride, l.gyro);
        if (st->jerk.count != 0) {  // never 0 while cr_count is not
            finish(st->jerk);
            put_stat(rows, r * l.stride, l.jerk, st->jerk);
        }
        if (emit) memcpy(block, rows, static_cast<size_t>(k.bytes));
    }
    reset_axes(g);
    if (k.gyro) reset_axes(gy);
    reset(st->jerk);
}

void take_jerk(st_GsnrCal* st, int m) {
    int32_t j = st->smooth_x[m] - st->smooth_x[m == 0 ? 99 : m - 1];
    st->jerk_x[m] = j;
    take(st->jerk, j);
}

void row_lines(CGsnrTrace& t, const st_KIND_INFO& k, const uint8_t* block, int r) {
    const st_TEN_ROW_LAYOUT& l = layout(k);
    trace_lines(t, block, l.lines, l.n_lines, r * l.stride);
    if (k.gyro) trace_lines(t, block, kGyroLines, 3, kGyroRowsAt / 2 + r * kGyroStride);
}

}  // namespace

void ten_row_step(st_GsnrCal* st, const st_KIND_INFO& k, int m, bool restart, uint8_t* block) {
    average_pass(g_axes(st), m, restart, k.edges);
    if (k.gyro) average_pass(gyro_axes(st), m, restart, k.edges);
    if (restart && m <= 2)
        st->jerk_x[m] = 0;
    else
        take_jerk(st, m);
    // Pass 1 closes row 9 of the held second, passes 11 to 91 rows 0 to 8 of this one.
    if (m % 10 == 1) close_row(st, k, ((m + 89) % 100) / 10, !restart && m == 1, block);
}

// Restart and emission case alike: this second's samples 0, 10, ..., 90 become the alg4
// values of its rows, which leave with the next continuing call (or the flush).
void ten_row_end(st_GsnrCal* st, const st_KIND_INFO& k, bool, const uint8_t* g, uint8_t*) {
    const st_TEN_ROW_LAYOUT& l = layout(k);
    uint8_t* rows = rows_of(st, k);
    for (int i = 0; i < 10; ++i) {
        const uint8_t* s = g + DRV_SAMPLE_BYTES * 10 * i;
        if (k.kind == DRV_EXTRA_GSNR_10HZ) {
            st->row_sample_x[i] = rd16(s);
            st->row_sample_y[i] = rd16(s + 2);
            st->row_sample_z[i] = rd16(s + 4);
        }
        for (int a = 0; a < 3; ++a) put_value(rows, i * l.stride + l.alg4 + a, rd16(s + 2 * a));
    }
}

void ten_row_lines(CGsnrTrace& t, const st_KIND_INFO& k, const uint8_t* block) {
    for (int r = 0; r < 10; ++r) row_lines(t, k, block, r);
}

void ten_row_flush(st_GsnrCal* st, const st_KIND_INFO& k, uint8_t* block, CGsnrTrace& t) {
    const st_TEN_ROW_LAYOUT& l = layout(k);
    if (k.kind == DRV_EXTRA_GSNR_10HZ) {
        for (int r = 0; r < 10; ++r) {
            put_value(st->gsnr10_rows, r * l.stride + l.alg4, st->row_sample_x[r]);
            put_value(st->gsnr10_rows, r * l.stride + l.alg4 + 1, st->row_sample_y[r]);
            put_value(st->gsnr10_rows, r * l.stride + l.alg4 + 2, st->row_sample_z[r]);
        }
    }
    const st_AXES g = g_axes(st);
    const st_AXES gy = gyro_axes(st);
    for (int p = 0; p < 2; ++p) {
        end_pass(g, p, k.edges);
        if (k.gyro) end_pass(gy, p, k.edges);
        take_jerk(st, p);
    }
    close_row(st, k, 9, true, block);

    if (!t.is_open()) return;
    t.printf("flush\r\n");
    t.printf("result : %d[%d]\r\n", static_cast<int>(rd32(st->held_head + 8)), 1);
    if (k.kind == DRV_EXTRA_GSNR_10HZ)
        row_lines(t, k, block, 9);  // the flush of kind 20 prints the completed row only
    else
        ten_row_lines(t, k, block);
}

}  // namespace gsnr
