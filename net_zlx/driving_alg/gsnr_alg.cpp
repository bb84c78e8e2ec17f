// State and interface of the driving-feature algorithm: the kinds, create, init, neighbour
// samples, clear, free, and the debug trace file.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <new>

#include "board.h"
#include "gsnr_alg_internal.h"

namespace gsnr {

namespace {

// The output kinds. Numbers and names are the server's and the trace's: never change them.
const st_KIND_INFO kKinds[] = {
    {DRV_EXTRA_NONE, "DRV_EXTRA_NONE", 127, family::record, edge_rule::shorten, false, nullptr, nullptr,
     nullptr, nullptr},
    {DRV_EXTRA_GSNR_RAW_100, "DRV_EXTRA_GSNR_RAW_100", 600, family::raw, edge_rule::shorten, false, nullptr,
     nullptr, nullptr, nullptr},
    {DRV_EXTRA_GSNR_GYRO_RAW_100, "DRV_EXTRA_GSNR_GYRO_RAW_100", 1200, family::raw, edge_rule::shorten, true,
     nullptr, nullptr, nullptr, nullptr},
    {DRV_EXTRA_GSNR_1HZ, "DRV_EXTRA_GSNR_1HZ", 50, family::one_second, edge_rule::shorten, false,
     one_second_step, one_second_end, one_second_lines, one_second_flush},
    {DRV_EXTRA_GSNR_1HZ_ALG0, "DRV_EXTRA_GSNR_1HZ_ALG0", 6, family::peak, edge_rule::shorten, false,
     peak_step, nullptr, peak_lines, peak_flush},
    {DRV_EXTRA_GSNR_10HZ, "DRV_EXTRA_GSNR_10HZ", 280, family::ten_row, edge_rule::shorten, false,
     ten_row_step, ten_row_end, ten_row_lines, ten_row_flush},
    {DRV_EXTRA_GSNR_10HZ_ALG0, "DRV_EXTRA_GSNR_10HZ_ALG0", 60, family::peak, edge_rule::shorten, false,
     peak_step, nullptr, peak_lines, peak_flush},
    {DRV_EXTRA_G_TYPE_SP_1, "DRV_EXTRA_G_TYPE_SP_1", 94, family::one_second, edge_rule::neighbour, true,
     one_second_step, one_second_end, one_second_lines, one_second_flush},
    {DRV_EXTRA_G_TYPE_SP_10, "DRV_EXTRA_G_TYPE_SP_10", 620, family::ten_row, edge_rule::neighbour, true,
     ten_row_step, ten_row_end, ten_row_lines, ten_row_flush},
    {DRV_EXTRA_G_TYPE_SP_100, "DRV_EXTRA_G_TYPE_SP_100", 1200, family::raw, edge_rule::shorten, true, nullptr,
     nullptr, nullptr, nullptr},
    {DRV_EXTRA_G_TYPE_NS_1, "DRV_EXTRA_G_TYPE_NS_1", 70, family::one_second, edge_rule::neighbour, false,
     one_second_step, one_second_end, one_second_lines, one_second_flush},
    {DRV_EXTRA_G_TYPE_NS_10, "DRV_EXTRA_G_TYPE_NS_10", 380, family::ten_row, edge_rule::neighbour, false,
     ten_row_step, ten_row_end, ten_row_lines, ten_row_flush},
    {DRV_EXTRA_G_TYPE_NS_100, "DRV_EXTRA_G_TYPE_NS_100", 600, family::raw, edge_rule::shorten, false, nullptr,
     nullptr, nullptr, nullptr},
};

}  // namespace

// A linear scan of the small static table. The pointer stays valid for the life of the program, so
// callers need not copy the entry. The neighbour-sample types 3 to 6 have no entry and give null
// like an unknown number.
const st_KIND_INFO* kind_info(int kind) {
    for (const st_KIND_INFO& k : kKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

CGsnrTrace::CGsnrTrace() {
    // No O_CREAT: the trace is switched on by creating the file on the card, never by us.
    m_fd = bsp_open(GSNR_ALG_TRACE_PATH, O_WRONLY | O_APPEND | O_CLOEXEC);
}

// Runs even after an explicit close(), as in GsnrAlgCalc; close() sets m_fd to -1, so the second
// call does nothing.
CGsnrTrace::~CGsnrTrace() {
    close();
}

void CGsnrTrace::drain() {
    const char* p = m_buf;
    int left = m_used;
    // A write may take only part of the buffer, so the loop goes on from where the last one
    // stopped.
    while (left > 0) {
        ssize_t n = bsp_write(m_fd, p, static_cast<size_t>(left));
        if (n <= 0) break;  // a trace that cannot be written is dropped; results stay the same
        p += n;
        left -= static_cast<int>(n);
    }
    // Reset after a failed write too; otherwise the buffer would stay full and later lines would
    // have no room.
    m_used = 0;
}

void CGsnrTrace::printf(const char* fmt, ...) {
    if (m_fd < 0) return;
    // Leaves at least 256 bytes free for the next line; a longer line is cut at the end of the
    // buffer.
    if (m_used > static_cast<int>(sizeof(m_buf)) - 256) drain();
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(m_buf + m_used, sizeof(m_buf) - static_cast<size_t>(m_used), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored. With m_used at 3840 and a
    // 300-character line, n is 300 but only 255 characters and the terminator fit, so m_used grows
    // by 255 to 4095 and the next call drains first. A negative n, a format error, adds nothing.
    if (n > 0)
        m_used +=
            n < static_cast<int>(sizeof(m_buf)) - m_used ? n : static_cast<int>(sizeof(m_buf)) - m_used - 1;
}

void CGsnrTrace::values(const char* fmt, const uint8_t* block, int first, int count) {
    if (m_fd < 0) return;
    int v[4] = {0, 0, 0, 0};
    for (int i = 0; i < count && i < 4; ++i) v[i] = get_value(block, first + i);
        // The formats come from our own tables of trace lines, one per value count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    switch (count) {
        // Each case passes as many arguments as its format consumes; a table line whose count
        // disagrees with its format would break that.
        case 1:
            printf(fmt, v[0]);
            break;
        case 2:
            printf(fmt, v[0], v[1]);
            break;
        case 3:
            printf(fmt, v[0], v[1], v[2]);
            break;
        default:
            printf(fmt, v[0], v[1], v[2], v[3]);
            break;
    }
#pragma GCC diagnostic pop
}

void CGsnrTrace::close() {
    if (m_fd < 0) return;
    // Must come before bsp_close: the buffered lines still need the descriptor.
    drain();
    bsp_close(m_fd);
    m_fd = -1;
}

}  // namespace gsnr

using namespace gsnr;

// For the raw and feature kinds this leaves out the 96-byte head, so an output buffer needs that
// much more.
int gsnr_alg_kind_bytes(int kind) {
    const st_KIND_INFO* k = kind_info(kind);
    return k ? k->bytes : 0;
}

st_GsnrCal* GsnrAlgCreate() {
    // The parentheses zero the state, so ready is 0 and GsnrAlgCalc returns 0 until GsnrAlgInit
    // has succeeded.
    return new (std::nothrow) st_GsnrCal();
}

void GsnrAlgFree(st_GsnrCal* alg_state) {
    delete alg_state;
}

void GsnrAlgClear(st_GsnrCal* alg_state) {
    if (alg_state) memset(alg_state, 0, sizeof(*alg_state));
}

int fill_dumy(void* buf, int len) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    for (int i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(i);
    return len;
}

int GsnrAlgInit(st_GsnrCal* alg_state, int seconds, int kind) {
    if (!alg_state) return 0;
    // Wipes stored neighbour samples too, so GsnrAlgUserData has to come after this call.
    memset(alg_state, 0, sizeof(*alg_state));
    alg_state->kind = kind;  // stands there even when unsupported
    const st_KIND_INFO* k = kind_info(kind);
    {
        // The inner block ends the trace's life here, so its line is written and the file closed
        // before the kind is judged.
        CGsnrTrace trace;
        trace.printf("%s[%x]\r\n", k ? k->name : "Not Supported drv extra type", static_cast<unsigned>(kind));
    }
    if (!k) {
        ::printf("fail : GsnrAlgInit(%d)\n", kind);
        fflush(stdout);
        return 0;
    }
    // 0 means no second is held, which makes the first GsnrAlgCalc a restart.
    alg_state->last_second = 0;
    // The trackers of the first family's x, y and jerk series and of alg2; the z and gyro
    // trackers are set at their first window reset, which always comes before their first use.
    alg_state->cr_x.max = alg_state->cr_y.max = alg_state->jerk.max = WINDOW_MAX_START;
    alg_state->alg2_cr_x.max = alg_state->alg2_cr_y.max = alg_state->alg2_jerk.max = WINDOW_MAX_START;
    // The start values also bound the results: if every average in a window is -2400, min becomes
    // -2400 but max stays at -2000, since no value exceeds it.
    alg_state->cr_x.min = alg_state->cr_y.min = alg_state->jerk.min = WINDOW_MIN_START;
    alg_state->alg2_cr_x.min = alg_state->alg2_cr_y.min = alg_state->alg2_jerk.min = WINDOW_MIN_START;
    alg_state->ready = 1;
    // Counts blocks without their heads: 60 seconds of kind 20 give 60 * 280 = 16800. The product
    // wraps on overflow.
    return wmul(seconds, k->bytes);
}

// Does not look at ready or kind. The G samples of types 3 and 5 share g_before, and those of 4
// and 6 share g_after, so a later call replaces an earlier one. Only the neighbour edge rule uses
// them: restart_average takes the before pair, end_average the after pair. Pairs not supplied
// since GsnrAlgInit count as zeros.
void GsnrAlgUserData(st_GsnrCal* alg_state, const void* data, int type) {
    if (!alg_state || !data) return;
    const char* name;
    bool gyro = false;
    st_DRV_SAMPLE* g;
    st_DRV_SAMPLE* gy = nullptr;
    switch (type) {
        case DRV_EXTRA_GSNR_RAW_2_PRE:
            name = "\nDRV_EXTRA_GSNR_RAW_2_PRE ";
            g = alg_state->g_before;
            break;
        case DRV_EXTRA_GSNR_RAW_2_POST:
            name = "\nDRV_EXTRA_GSNR_RAW_2_POST ";
            g = alg_state->g_after;
            break;
        case DRV_EXTRA_GSNR_GYRO_RAW_2_PRE:
            name = "\nDRV_EXTRA_GSNR_GYRO_RAW_2_PRE ";
            g = alg_state->g_before;
            gy = alg_state->gyro_before;
            gyro = true;
            break;
        case DRV_EXTRA_GSNR_GYRO_RAW_2_POST:
            name = "\nDRV_EXTRA_GSNR_GYRO_RAW_2_POST ";
            g = alg_state->g_after;
            gy = alg_state->gyro_after;
            gyro = true;
            break;
        default:
            // Leaves before any copy, as g is not set for other types.
            return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    memcpy(g, p, DRV_NEIGHBOUR_BYTES);
    // The gyro pair follows the G pair directly in the caller's buffer.
    if (gyro) memcpy(gy, p + DRV_NEIGHBOUR_BYTES, DRV_NEIGHBOUR_BYTES);

    CGsnrTrace trace;
    // The samples are already stored; the rest is only debug output, and the console lines too
    // appear only when the trace file exists.
    if (!trace.is_open()) return;
    char gline[96];
    char yline[96] = "";
    snprintf(gline, sizeof(gline), "[0] %d,%d,%d [1] %d,%d,%d ", g[0].x, g[0].y, g[0].z, g[1].x, g[1].y,
             g[1].z);
    if (gyro)
        snprintf(yline, sizeof(yline), "[0] %d,%d,%d [1] %d,%d,%d ", gy[0].x, gy[0].y, gy[0].z, gy[1].x,
                 gy[1].y, gy[1].z);
    ::printf("%s\ngsnr : %s\n", name, gline);
    if (gyro) ::printf("\ngyro : %s\n", yline);
    fflush(stdout);
    if (gyro)
        trace.printf("%s\ngsnr : %s\n\ngyro : %s\n", name, gline, yline);
    else
        trace.printf("%s%s", name, gline);
}
