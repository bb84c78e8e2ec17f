// One-second feature sets (kinds 10, 260 and 257): window statistics of the 100 Hz moving
// averages (alg1) with the smoothed x jerk, the same over every tenth sample (alg2) with its
// unsmoothed jerk, and the second's first sample (alg3); kind 257 adds the gyro averages.
// The three kinds run the same steps; what differs is data: where each figure goes, whether the
// axes report a deviation, how a restart second and the flush form the edge averages, and
// whether the gyro is taken in.
#include "gsnr_alg_internal.h"

namespace gsnr {

namespace {

struct st_ONE_SECOND_LAYOUT {
    st_SLOTS alg1[3];
    st_SLOTS jerk;
    st_SLOTS alg2[3];
    st_SLOTS jerk10;
    int alg3;
    st_SLOTS gyro[3];
    const st_TRACE_LINE* lines;
    int n_lines;
    const st_TRACE_LINE* flush_lines;
    int n_flush_lines;
};

const st_TRACE_LINE kLines10[] = {
    {"alg1 cr_x %d, %d, %d\r\n", 0, 3},
    {"cr_jerk %d, %d, %d\r\n", 3, 3},
    {"cr_jerk sd %d\r\n", 6, 1},
    {"cr_y %d, %d, %d\r\n", 7, 3},
    {"cr_z %d\r\n", 10, 1},
    {"alg2 cr_x %d, %d, %d\r\n", 11, 3},
    {"cr_jerk %d, %d, %d\r\n", 14, 3},
    {"cr_jerk sd %d\r\n", 17, 1},
    {"cr_y %d, %d, %d\r\n", 18, 3},
    {"cr_z %d\r\n", 21, 1},
    {"alg3 %d, %d, %d\r\n", 22, 3},
};
// The flush prints alg3 with blanks only.
const st_TRACE_LINE kFlushLines10[] = {
    {"alg1 cr_x %d, %d, %d\r\n", 0, 3},
    {"cr_jerk %d, %d, %d\r\n", 3, 3},
    {"cr_jerk sd %d\r\n", 6, 1},
    {"cr_y %d, %d, %d\r\n", 7, 3},
    {"cr_z %d\r\n", 10, 1},
    {"alg2 cr_x %d, %d, %d\r\n", 11, 3},
    {"cr_jerk %d, %d, %d\r\n", 14, 3},
    {"cr_jerk sd %d\r\n", 17, 1},
    {"cr_y %d, %d, %d\r\n", 18, 3},
    {"cr_z %d\r\n", 21, 1},
    {"alg3 %d %d %d\r\n", 22, 3},
};
// Kind 257 prints the lines of kind 260 and three gyro lines; some texts lack their last comma.
const st_TRACE_LINE kLines257[] = {
    {"alg1 cr_x %d, %d, %d, %d\r\n", 0, 4},
    {"cr_jerk %d, %d, %d\r\n", 4, 3},
    {"cr_jerk sd %d\r\n", 7, 1},
    {"cr_y %d, %d, %d %d\r\n", 8, 4},
    {"cr_z %d, %d, %d %d\r\n", 12, 4},
    {"alg2 cr_x %d, %d, %d, %d\r\n", 16, 4},
    {"cr_jerk %d, %d, %d\r\n", 20, 3},
    {"cr_jerk sd %d\r\n", 23, 1},
    {"cr_y %d, %d, %d, %d\r\n", 24, 4},
    {"cr_z %d, %d, %d %d\r\n", 28, 4},
    {"alg3 %d, %d, %d\r\n", 32, 3},
    {"gyro_alg1 cr_x %d, %d, %d, %d\r\n", 35, 4},
    {"cr_y %d, %d, %d %d\r\n", 39, 4},
    {"cr_z %d, %d, %d %d\r\n", 43, 4},
};

constexpr st_SLOTS kNone = {-1, -1, -1, -1};

const st_ONE_SECOND_LAYOUT kLayout10 = {{{0, 1, 2, -1}, {7, 8, 9, -1}, {10, -1, -1, -1}},
                                        {3, 4, 5, 6},
                                        {{11, 12, 13, -1}, {18, 19, 20, -1}, {21, -1, -1, -1}},
                                        {14, 15, 16, 17},
                                        22,
                                        {kNone, kNone, kNone},
                                        kLines10,
                                        11,
                                        kFlushLines10,
                                        11};
const st_ONE_SECOND_LAYOUT kLayout260 = {{{0, 1, 2, 3}, {8, 9, 10, 11}, {12, 13, 14, 15}},
                                         {4, 5, 6, 7},
                                         {{16, 17, 18, 19}, {24, 25, 26, 27}, {28, 29, 30, 31}},
                                         {20, 21, 22, 23},
                                         32,
                                         {kNone, kNone, kNone},
                                         kLines257,
                                         11,
                                         kLines257,
                                         11};
const st_ONE_SECOND_LAYOUT kLayout257 = {{{0, 1, 2, 3}, {8, 9, 10, 11}, {12, 13, 14, 15}},
                                         {4, 5, 6, 7},
                                         {{16, 17, 18, 19}, {24, 25, 26, 27}, {28, 29, 30, 31}},
                                         {20, 21, 22, 23},
                                         32,
                                         {{35, 36, 37, 38}, {39, 40, 41, 42}, {43, 44, 45, 46}},
                                         kLines257,
                                         14,
                                         kLines257,
                                         14};

const st_ONE_SECOND_LAYOUT& layout(const st_KIND_INFO& k) {
    if (k.kind == DRV_EXTRA_GSNR_1HZ) return kLayout10;
    return k.gyro ? kLayout257 : kLayout260;
}

inline st_AXES alg2_axes(st_GsnrCal* st) {
    return {{st->alg2_hist_x, st->alg2_hist_y, st->alg2_hist_z},
            {st->alg2_smooth_x, st->alg2_smooth_y, st->alg2_smooth_z},
            {&st->alg2_cr_x, &st->alg2_cr_y, &st->alg2_cr_z},
            &st->alg2_count,
            nullptr,
            nullptr};
}

// alg1 window end (pass 1, or flush position 1): G and, for kind 257, gyro under one gate.
void close_alg1(st_GsnrCal* st, const st_KIND_INFO& k, const st_ONE_SECOND_LAYOUT& l, bool emit,
                uint8_t* block) {
    const st_AXES g = g_axes(st);
    const st_AXES gy = gyro_axes(st);
    if (emit && st->cr_count != 0 && (!k.gyro || st->gyro_cr_count != 0)) {
        close_axes(g, block, 0, l.alg1);
        if (k.gyro) close_axes(gy, block, 0, l.gyro);
    }
    reset_axes(g);
    if (k.gyro) reset_axes(gy);
}

void close_jerk(jerk_stat& w, const st_SLOTS& slots, bool emit, uint8_t* block) {
    if (emit && w.count != 0) {
        finish(w);
        put_stat(block, 0, slots, w);
    }
    reset(w);
}

// alg2 and 10 Hz jerk window end (pass 0, or flush position 0).
void close_alg2(st_GsnrCal* st, const st_ONE_SECOND_LAYOUT& l, bool emit, uint8_t* block) {
    const st_AXES a = alg2_axes(st);
    if (emit && st->alg2_count != 0) close_axes(a, block, 0, l.alg2);
    reset_axes(a);
    close_jerk(st->alg2_jerk, l.jerk10, emit, block);
}

// Every tenth pass (m = 10k): the tenth sample, its three-point average, the 10 Hz jerk.
void tenth_pass(st_GsnrCal* st, const st_ONE_SECOND_LAYOUT& l, int m, bool restart, uint8_t* block) {
    const int k = m / 10;
    const st_AXES a = alg2_axes(st);
    st->alg2_hist_x[k] = st->hist_x[m];
    st->alg2_hist_y[k] = st->hist_y[m];
    st->alg2_hist_z[k] = st->hist_z[m];
    if (restart && k == 0) {
        a.smooth[0][0] = a.smooth[1][0] = a.smooth[2][0] = 0;
    } else {
        for (int i = 0; i < 3; ++i) {
            const int16_t* d = a.hist[i];
            int32_t v =
                restart && k == 1 ? (d[0] + d[1]) / 2 : (d[(k + 8) % 10] + d[(k + 9) % 10] + d[k]) / 3;
            a.smooth[i][k] = v;
            take(*a.cr[i], v);
        }
        st->alg2_count += 1;
    }
    if (restart && k <= 1) {
        st->alg2_jerk_x[k] = 0;
    } else {
        int32_t j = st->alg2_smooth_x[k] - st->alg2_smooth_x[(k + 9) % 10];
        st->alg2_jerk_x[k] = j;
        take(st->alg2_jerk, j);
    }
    if (k == 0) close_alg2(st, l, !restart, block);
}

// The five-point average of the x jerk computed in pass m.
int32_t smooth_jerk(const int32_t* j, int m, bool restart) {
    if (restart && m == 5) return (j[3] + j[4] + j[5]) / 3;
    if (restart && m == 6) return (j[3] + j[4] + j[5] + j[6]) / 4;
    if (m >= 4) return (j[m - 4] + j[m - 3] + j[m - 2] + j[m - 1] + j[m]) / 5;
    return ring_sum5(j, m) / 5;
}

}  // namespace

void one_second_step(st_GsnrCal* st, const st_KIND_INFO& k, int m, bool restart, uint8_t* block) {
    average_pass(g_axes(st), m, restart, k.edges);
    if (k.gyro) average_pass(gyro_axes(st), m, restart, k.edges);

    // Jerk: the step of the x average into this pass; a restart second has none before pass 3.
    st->jerk_x[m] = restart && m <= 2 ? 0 : st->smooth_x[m] - st->smooth_x[m == 0 ? 99 : m - 1];
    if (restart && m <= 4) {
        st->jerk_x_smooth[m] = 0;
    } else {
        int32_t js = smooth_jerk(st->jerk_x, m, restart);
        st->jerk_x_smooth[m] = js;
        take(st->jerk, js);
    }

    if (m == 1) close_alg1(st, k, layout(k), !restart, block);
    if (m == 3) close_jerk(st->jerk, layout(k).jerk, !restart, block);
    if (m % 10 == 0) tenth_pass(st, layout(k), m, restart, block);
}

void one_second_end(st_GsnrCal* st, const st_KIND_INFO& k, bool restart, const uint8_t* g, uint8_t* block) {
    const st_ONE_SECOND_LAYOUT& l = layout(k);
    if (!restart)
        for (int i = 0; i < 3; ++i) put_value(block, l.alg3 + i, st->held_first_sample[i]);
    for (int i = 0; i < 3; ++i) st->held_first_sample[i] = rd16(g + 2 * i);
}

void one_second_lines(CGsnrTrace& t, const st_KIND_INFO& k, const uint8_t* block) {
    const st_ONE_SECOND_LAYOUT& l = layout(k);
    trace_lines(t, block, l.lines, l.n_lines);
}

void one_second_flush(st_GsnrCal* st, const st_KIND_INFO& k, uint8_t* block, CGsnrTrace& t) {
    const st_ONE_SECOND_LAYOUT& l = layout(k);
    const st_AXES g = g_axes(st);
    const st_AXES gy = gyro_axes(st);
    int32_t* j = st->jerk_x;
    int32_t* js = st->jerk_x_smooth;
    for (int i = 0; i < 3; ++i) put_value(block, l.alg3 + i, st->held_first_sample[i]);

    // Position 0: the averages centred on sample 98, their jerk, and the 10 Hz end window.
    end_pass(g, 0, k.edges);
    if (k.gyro) end_pass(gy, 0, k.edges);
    j[0] = st->smooth_x[0] - st->smooth_x[99];
    js[0] = (j[96] + j[97] + j[98] + j[99] + j[0]) / 5;
    take(st->jerk, js[0]);
    {
        const st_AXES a = alg2_axes(st);
        for (int i = 0; i < 3; ++i) {
            // The 10 Hz average leaves the following second out, even where neighbours exist.
            int32_t v = (a.hist[i][8] + a.hist[i][9]) / 2;
            a.smooth[i][0] = v;
            take(*a.cr[i], v);
        }
        st->alg2_count += 1;
        st->alg2_jerk_x[0] = st->alg2_smooth_x[0] - st->alg2_smooth_x[9];
        take(st->alg2_jerk, st->alg2_jerk_x[0]);
        close_alg2(st, l, true, block);
    }
    // Position 1: the averages centred on sample 99 close alg1.
    end_pass(g, 1, k.edges);
    if (k.gyro) end_pass(gy, 1, k.edges);
    j[1] = st->smooth_x[1] - st->smooth_x[0];
    js[1] = (j[97] + j[98] + j[99] + j[0] + j[1]) / 5;
    take(st->jerk, js[1]);
    close_alg1(st, k, l, true, block);
    // Positions 2 and 3: the smoothed jerk over the jerk values that exist.
    js[2] = (j[98] + j[99] + j[0] + j[1]) / 4;
    take(st->jerk, js[2]);
    js[3] = (j[99] + j[0] + j[1]) / 3;
    take(st->jerk, js[3]);
    close_jerk(st->jerk, l.jerk, true, block);

    if (!t.is_open()) return;
    t.printf("flush\r\n");
    t.printf("result : %d[%d]\r\n", static_cast<int>(rd32(st->held_head + 8)), 3);
    trace_lines(t, block, l.flush_lines, l.n_flush_lines);
}

}  // namespace gsnr
