// Shared pieces of the driving-feature algorithm: 32-bit wrap-around arithmetic, the window
// statistics, the moving averages with their start and end rules, the trace file and the table
// of kinds with what sets each family member apart.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "gsnr_alg.h"

namespace gsnr {

// The feature arithmetic is signed 32-bit two's complement that wraps: done in unsigned so that
// an overflow is defined behaviour.
inline int32_t wadd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wsub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wmul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

inline int16_t rd16(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
inline uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void wr16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Value `pos` of a block: the low 16 bits of the 32-bit figure, little-endian.
inline void put_value(uint8_t* block, int pos, int32_t v) {
    wr16(block + 2 * pos, static_cast<uint32_t>(v));
}
inline int get_value(const uint8_t* block, int pos) {
    return rd16(block + 2 * pos);
}

// ---- window statistics -----------------------------------------------------------------------
constexpr int32_t WINDOW_MAX_START = -2000;
constexpr int32_t WINDOW_MIN_START = 2000;

inline void reset(feature_stat& w) {
    w.max = WINDOW_MAX_START;
    w.min = WINDOW_MIN_START;
    w.sum = w.mean = w.sum_sq = w.sd = 0;
}
inline void reset(jerk_stat& w) {
    w.max = WINDOW_MAX_START;
    w.min = WINDOW_MIN_START;
    w.sum = w.mean = w.count = w.sum_sq = w.sd = 0;
}
// Kinds that report no deviation never read sum_sq; keeping it anyway costs one multiply.
inline void take(feature_stat& w, int32_t v) {
    if (v > w.max) w.max = v;
    if (v < w.min) w.min = v;
    w.sum = wadd(w.sum, v);
    w.sum_sq = wadd(w.sum_sq, wmul(v, v));
}
inline void take(jerk_stat& w, int32_t v) {
    if (v > w.max) w.max = v;
    if (v < w.min) w.min = v;
    w.sum = wadd(w.sum, v);
    w.count += 1;
    w.sum_sq = wadd(w.sum_sq, wmul(v, v));
}
// sqrt(sum_sq / count - mean * mean), in 32-bit integers, root in double truncated; a negative
// operand (only wrapped sums give one) yields 0.
inline int32_t deviation(int32_t sum_sq, int32_t count, int32_t mean) {
    int32_t op = wsub(sum_sq / count, wmul(mean, mean));
    if (op < 0) return 0;
    return static_cast<int32_t>(sqrt(static_cast<double>(op)));
}
// Mean (and deviation when asked) at a window's end; count must not be 0.
inline void finish(feature_stat& w, int32_t count, bool with_sd) {
    w.mean = w.sum / count;
    if (with_sd) w.sd = deviation(w.sum_sq, count, w.mean);
}
inline void finish(jerk_stat& w) {
    w.mean = w.sum / w.count;
    w.sd = deviation(w.sum_sq, w.count, w.mean);
}

// Where one axis's four figures go in a block or row; -1: not reported.
struct st_SLOTS {
    int8_t mean, min, max, sd;
};
inline void put_stat(uint8_t* block, int base, const st_SLOTS& s, int32_t mean, int32_t min, int32_t max,
                     int32_t sd) {
    if (s.mean >= 0) put_value(block, base + s.mean, mean);
    if (s.min >= 0) put_value(block, base + s.min, min);
    if (s.max >= 0) put_value(block, base + s.max, max);
    if (s.sd >= 0) put_value(block, base + s.sd, sd);
}
inline void put_stat(uint8_t* block, int base, const st_SLOTS& s, const feature_stat& w) {
    put_stat(block, base, s, w.mean, w.min, w.max, w.sd);
}
inline void put_stat(uint8_t* block, int base, const st_SLOTS& s, const jerk_stat& w) {
    put_stat(block, base, s, w.mean, w.min, w.max, w.sd);
}

// ---- moving averages ---------------------------------------------------------------------------
// Five ring entries ending at entry m, for the first passes that reach back into the second
// before: kept out of line so that the straight path stays short.
template <typename T>
__attribute__((noinline, cold)) int32_t ring_sum5(const T* r, int m) {
    int32_t s = r[m];
    for (int k = 1; k <= 4; ++k) s += r[m - k < 0 ? m - k + 100 : m - k];
    return s;
}
// The five-sample average of pass m: history entries m-4 .. m of the ring of 100.
inline int32_t average5(const int16_t* h, int m) {
    if (m >= 4) return (h[m - 4] + h[m - 3] + h[m - 2] + h[m - 1] + h[m]) / 5;
    return ring_sum5(h, m) / 5;
}

// How a kind forms the averages a restart second cannot take from the second before, and those
// the flush cannot take from the second after.
enum class edge_rule : uint8_t {
    shorten,    // kinds 10, 11, 20, 21: fewer samples, smaller divisor
    neighbour,  // kinds 257, 258, 260, 261: the stored neighbour samples, divisor 5
};

// Average of pass m of a restart second; m >= 2 (passes 0 and 1 hold 0 and take nothing in).
// b1, b2: the older and the newer sample before the stream.
inline int32_t restart_average(const int16_t* h, int m, edge_rule rule, int32_t b1, int32_t b2) {
    if (m == 2)
        return rule == edge_rule::shorten ? (h[0] + h[1] + h[2]) / 3 : (b1 + b2 + h[0] + h[1] + h[2]) / 5;
    if (m == 3)
        return rule == edge_rule::shorten ? (h[0] + h[1] + h[2] + h[3]) / 4
                                          : (b2 + h[0] + h[1] + h[2] + h[3]) / 5;
    return average5(h, m);
}
// Average of flush position p (0 or 1): the held second's last samples, completed by the
// neighbours u, w after the stream or left short.
inline int32_t end_average(const int16_t* h, int p, edge_rule rule, int32_t u, int32_t w) {
    if (p == 0)
        return rule == edge_rule::shorten ? (h[96] + h[97] + h[98] + h[99]) / 4
                                          : (u + h[96] + h[97] + h[98] + h[99]) / 5;
    return rule == edge_rule::shorten ? (h[97] + h[98] + h[99]) / 3 : (u + w + h[97] + h[98] + h[99]) / 5;
}
inline int32_t axis_of(const st_DRV_SAMPLE& s, int a) {
    return a == 0 ? s.x : a == 1 ? s.y : s.z;
}

// ---- one sensor's three axes -----------------------------------------------------------------
// The G-sensor and the gyro run the same steps on their own fields.
struct st_AXES {
    int16_t* hist[3];
    int32_t* smooth[3];
    feature_stat* cr[3];
    int32_t* count;
    const st_DRV_SAMPLE* before;
    const st_DRV_SAMPLE* after;
};
inline st_AXES g_axes(st_GsnrCal* st) {
    return {{st->hist_x, st->hist_y, st->hist_z},
            {st->smooth_x, st->smooth_y, st->smooth_z},
            {&st->cr_x, &st->cr_y, &st->cr_z},
            &st->cr_count,
            st->g_before,
            st->g_after};
}
inline st_AXES gyro_axes(st_GsnrCal* st) {
    return {{st->gyro_hist_x, st->gyro_hist_y, st->gyro_hist_z},
            {st->gyro_smooth_x, st->gyro_smooth_y, st->gyro_smooth_z},
            {&st->gyro_cr_x, &st->gyro_cr_y, &st->gyro_cr_z},
            &st->gyro_cr_count,
            st->gyro_before,
            st->gyro_after};
}
// Pass m: the three averages, taken into the window except in passes 0 and 1 of a restart
// second, which hold 0 (their samples would come from before the stream).
// Runs in every pass of every second: kept inline, with the common case first.
inline __attribute__((always_inline)) void average_pass(const st_AXES& a, int m, bool restart,
                                                        edge_rule rule) {
    if (!restart) {
        for (int i = 0; i < 3; ++i) {
            int32_t v = average5(a.hist[i], m);
            a.smooth[i][m] = v;
            take(*a.cr[i], v);
        }
        *a.count += 1;
        return;
    }
    if (m < 2) {
        a.smooth[0][m] = a.smooth[1][m] = a.smooth[2][m] = 0;
        return;
    }
    for (int i = 0; i < 3; ++i) {
        int32_t v = restart_average(a.hist[i], m, rule, axis_of(a.before[0], i), axis_of(a.before[1], i));
        a.smooth[i][m] = v;
        take(*a.cr[i], v);
    }
    *a.count += 1;
}
// Flush position p (0 or 1): the averages completed without the following second.
inline void end_pass(const st_AXES& a, int p, edge_rule rule) {
    for (int i = 0; i < 3; ++i) {
        int32_t v = end_average(a.hist[i], p, rule, axis_of(a.after[0], i), axis_of(a.after[1], i));
        a.smooth[i][p] = v;
        take(*a.cr[i], v);
    }
    *a.count += 1;
}
// Window end: mean and deviation of the three axes into `dst` at `base` by `slots`.
inline void close_axes(const st_AXES& a, uint8_t* dst, int base, const st_SLOTS* slots) {
    for (int i = 0; i < 3; ++i) {
        finish(*a.cr[i], *a.count, slots[i].sd >= 0);
        put_stat(dst, base, slots[i], *a.cr[i]);
    }
}
inline void reset_axes(const st_AXES& a) {
    for (int i = 0; i < 3; ++i) reset(*a.cr[i]);
    *a.count = 0;
}

// ---- trace file ------------------------------------------------------------------------------
// The debug trace: opened for appending only when it exists, written through a buffer, closed
// before the operation returns.
class CGsnrTrace {
public:
    CGsnrTrace();  // opens when the file exists
    ~CGsnrTrace();
    CGsnrTrace(const CGsnrTrace&) = delete;
    CGsnrTrace& operator=(const CGsnrTrace&) = delete;
    bool is_open() const { return m_fd >= 0; }
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // One line of block values read back as signed 16-bit numbers: `count` values (1 to 4) from
    // value `first` of `block`, printed with `fmt`.
    void values(const char* fmt, const uint8_t* block, int first, int count);
    void close();

private:
    void drain();
    int m_fd = -1;
    int m_used = 0;
    char m_buf[4096];
};

struct st_TRACE_LINE {
    const char* fmt;
    int8_t first;
    int8_t count;
};
inline void trace_lines(CGsnrTrace& t, const uint8_t* block, const st_TRACE_LINE* lines, int n,
                        int offset = 0) {
    for (int i = 0; i < n; ++i) t.values(lines[i].fmt, block, offset + lines[i].first, lines[i].count);
}

// ---- families ----------------------------------------------------------------------------------
enum class family : uint8_t { none, record, raw, peak, one_second, ten_row };

struct st_KIND_INFO;
// Per-sample step of pass m; `block` is the block place of the output (out + 96).
using step_fn = void (*)(st_GsnrCal* st, const st_KIND_INFO& k, int m, bool restart, uint8_t* block);
// End-of-call case after the loop: restart case or emission case; `g` the call's G samples.
using end_fn = void (*)(st_GsnrCal* st, const st_KIND_INFO& k, bool restart, const uint8_t* g,
                        uint8_t* block);
// Result lines of an emitted block.
using lines_fn = void (*)(CGsnrTrace& t, const st_KIND_INFO& k, const uint8_t* block);
// Completes and writes the held second's block at the end of the stream.
using flush_fn = void (*)(st_GsnrCal* st, const st_KIND_INFO& k, uint8_t* block, CGsnrTrace& t);

struct st_KIND_INFO {
    int kind;
    const char* name;  // as the trace names it
    int bytes;         // a second (block length; 127 for kind 0)
    family fam;
    edge_rule edges;
    bool gyro;  // takes gyro samples into the features (257, 258)
    step_fn step;
    end_fn end;
    lines_fn lines;
    flush_fn flush;
};

// The kind's entry, or null when unsupported.
const st_KIND_INFO* kind_info(int kind);

// Family entry points (one unit each).
void peak_step(st_GsnrCal*, const st_KIND_INFO&, int, bool, uint8_t*);
void peak_lines(CGsnrTrace&, const st_KIND_INFO&, const uint8_t*);
void peak_flush(st_GsnrCal*, const st_KIND_INFO&, uint8_t*, CGsnrTrace&);
void one_second_step(st_GsnrCal*, const st_KIND_INFO&, int, bool, uint8_t*);
void one_second_end(st_GsnrCal*, const st_KIND_INFO&, bool, const uint8_t*, uint8_t*);
void one_second_lines(CGsnrTrace&, const st_KIND_INFO&, const uint8_t*);
void one_second_flush(st_GsnrCal*, const st_KIND_INFO&, uint8_t*, CGsnrTrace&);
void ten_row_step(st_GsnrCal*, const st_KIND_INFO&, int, bool, uint8_t*);
void ten_row_end(st_GsnrCal*, const st_KIND_INFO&, bool, const uint8_t*, uint8_t*);
void ten_row_lines(CGsnrTrace&, const st_KIND_INFO&, const uint8_t*);
void ten_row_flush(st_GsnrCal*, const st_KIND_INFO&, uint8_t*, CGsnrTrace&);

}  // namespace gsnr
