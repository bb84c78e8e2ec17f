// Peak features (kinds 11 and 21): per axis the five-sample moving average of largest
// magnitude, with its sign, for the whole second (kind 11) or for each tenth of it (kind 21).
#include <stdlib.h>

#include "gsnr_alg_internal.h"

namespace gsnr {

namespace {

inline int32_t magnitude(int32_t v) {
    return v < 0 ? -v : v;
}  // averages of int16 samples: no overflow

// Strictly greater magnitude only: of equal magnitudes the first one stays, whatever its sign.
inline void take_peak(int16_t& peak, int32_t v) {
    if (magnitude(v) > magnitude(peak)) peak = static_cast<int16_t>(v);
}

void take_peaks(st_GsnrCal* st, int m) {
    take_peak(st->peak_x, st->smooth_x[m]);
    take_peak(st->peak_y, st->smooth_y[m]);
    take_peak(st->peak_z, st->smooth_z[m]);
}

void write_peaks(uint8_t* dst, const st_GsnrCal* st) {
    put_value(dst, 0, st->peak_x);
    put_value(dst, 1, st->peak_y);
    put_value(dst, 2, st->peak_z);
}

void clear_peaks(st_GsnrCal* st) {
    st->peak_x = st->peak_y = st->peak_z = 0;
}

// Window end at pass (or flush position) p with p mod 10 = 1: kind 11 closes at p = 1 only.
void close_window(st_GsnrCal* st, const st_KIND_INFO& k, int p, bool emit, uint8_t* block) {
    if (k.kind == DRV_EXTRA_GSNR_1HZ_ALG0) {
        if (emit) write_peaks(block, st);
    } else {
        write_peaks(st->alg0_rows + 6 * ((p / 10 + 9) % 10), st);
        if (emit) memcpy(block, st->alg0_rows, sizeof(st->alg0_rows));
    }
    clear_peaks(st);
}

const st_TRACE_LINE kLines11[] = {{"%d, %d, %d\r\n", 0, 3}};

}  // namespace

void peak_step(st_GsnrCal* st, const st_KIND_INFO& k, int m, bool restart, uint8_t* block) {
    if (restart && m < 2) {
        st->smooth_x[m] = st->smooth_y[m] = st->smooth_z[m] = 0;
    } else {
        if (restart) {
            st->smooth_x[m] = restart_average(st->hist_x, m, edge_rule::shorten, 0, 0);
            st->smooth_y[m] = restart_average(st->hist_y, m, edge_rule::shorten, 0, 0);
            st->smooth_z[m] = restart_average(st->hist_z, m, edge_rule::shorten, 0, 0);
        } else {
            st->smooth_x[m] = average5(st->hist_x, m);
            st->smooth_y[m] = average5(st->hist_y, m);
            st->smooth_z[m] = average5(st->hist_z, m);
        }
        take_peaks(st, m);
    }
    if (k.kind == DRV_EXTRA_GSNR_1HZ_ALG0 ? m == 1 : m % 10 == 1)
        close_window(st, k, m, !restart && m == 1, block);
}

void peak_lines(CGsnrTrace& t, const st_KIND_INFO& k, const uint8_t* block) {
    if (k.kind == DRV_EXTRA_GSNR_1HZ_ALG0) {
        trace_lines(t, block, kLines11, 1);
        return;
    }
    for (int r = 0; r < 10; ++r)
        t.printf("[%02d] %d, %d, %d\r\n", r, get_value(block, 3 * r), get_value(block, 3 * r + 1),
                 get_value(block, 3 * r + 2));
}

void peak_flush(st_GsnrCal* st, const st_KIND_INFO& k, uint8_t* block, CGsnrTrace& t) {
    for (int p = 0; p < 2; ++p) {
        st->smooth_x[p] = end_average(st->hist_x, p, edge_rule::shorten, 0, 0);
        st->smooth_y[p] = end_average(st->hist_y, p, edge_rule::shorten, 0, 0);
        st->smooth_z[p] = end_average(st->hist_z, p, edge_rule::shorten, 0, 0);
        take_peaks(st, p);
    }
    close_window(st, k, 1, true, block);
    if (!t.is_open()) return;
    t.printf("result : %d[%d]\r\n", static_cast<int>(rd32(st->held_head + 8)), 1);
    peak_lines(t, k, block);
}

}  // namespace gsnr
