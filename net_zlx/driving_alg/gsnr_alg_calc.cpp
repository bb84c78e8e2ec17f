// The per-second calculation frame: the kind 0 record, the raw kinds, and for the feature kinds
// the room check, the continuity test, the sample loop over the histories, the held head and
// the one-second lag.
#include <stddef.h>

#include "gsnr_alg_internal.h"

using namespace gsnr;

namespace {

constexpr int kRecordBytes = static_cast<int>(sizeof(st_DRV_FRAME_INFO));

// The 127-byte drive record built from a head: the fields it shares with the head, the rest 0.
void build_record(const uint8_t* h, uint8_t* out) {
    memset(out, 0, kRecordBytes);
    out[0] = 0xAA, out[1] = 0x00, out[2] = 0xEF, out[3] = 0xE5;  // DRV_FRAME_INFO_ID
    out[4] = DRV_FRAME_INFO_VERSION;
    memcpy(out + 8, h + 8, 63 - 8);  // time, zone, milliseconds, GPS, the second's G value
    out[117] = 1;
    memcpy(out + 118, h + offsetof(st_DRV_FRAME_INFO_EX_V2, car_signal), 9);  // car signal to engine speed
}

void set_kind_and_length(uint8_t* head, int kind, int bytes) {
    wr16(head + offsetof(st_DRV_FRAME_INFO_EX_V2, extra_type), static_cast<uint32_t>(kind));
    wr16(head + offsetof(st_DRV_FRAME_INFO_EX_V2, extra_size), static_cast<uint32_t>(bytes));
}

const uint8_t kZeroSamples[DRV_SECOND_SAMPLE_BYTES] = {};

}  // namespace

int GsnrAlgCalc(st_GsnrCal* st, const st_DRV_FRAME_INFO_EX_V2* head, void* out_v, int room,
                const void* g_samples, const void* gyro_samples) {
    if (!st || !st->ready) return 0;
    if (!head || !out_v || !g_samples) return 0;
    const st_KIND_INFO* k = kind_info(st->kind);
    if (!k) return 0;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(head);
    const uint8_t* g = static_cast<const uint8_t*>(g_samples);
    const uint8_t* gy = gyro_samples ? static_cast<const uint8_t*>(gyro_samples) : kZeroSamples;
    uint8_t* out = static_cast<uint8_t*>(out_v);

    // Kind 0 and the raw kinds stand alone and check their room too: a short buffer gets
    // nothing rather than an overrun.
    if (k->fam == family::record) {
        if (room < kRecordBytes) return 0;
        build_record(h, out);
        return kRecordBytes;
    }
    if (k->fam == family::raw) {
        int need = GSNR_HEAD_BYTES + k->bytes;
        if (room < need) return 0;
        memcpy(out, h, GSNR_HEAD_BYTES);
        set_kind_and_length(out, k->kind, k->bytes);
        memcpy(out + GSNR_HEAD_BYTES, g, DRV_SECOND_SAMPLE_BYTES);
        if (k->gyro) memcpy(out + GSNR_HEAD_BYTES + DRV_SECOND_SAMPLE_BYTES, gy, DRV_SECOND_SAMPLE_BYTES);
        return need;
    }

    if (k->bytes <= 0 || !k->step) return 0;
    // A call turned away here changes nothing, so the next second is a restart.
    if (room < k->bytes + GSNR_HEAD_BYTES) return 0;

    const uint32_t t = rd32(h + offsetof(st_DRV_FRAME_INFO_EX_V2, time));
    CGsnrTrace trace;
    // Unsigned difference: the second after 0xFFFFFFFF is 0 and still continues.
    const bool restart = !(st->last_second != 0 && t - st->last_second == 1u);
    uint8_t* block = out + GSNR_HEAD_BYTES;
    const bool with_gyro = k->gyro;
    const bool traced = trace.is_open();

    for (int m = 0; m < DRV_SAMPLES_PER_SECOND; ++m) {
        const uint8_t* s = g + DRV_SAMPLE_BYTES * m;
        st->hist_x[m] = rd16(s);
        st->hist_y[m] = rd16(s + 2);
        st->hist_z[m] = rd16(s + 4);
        if (with_gyro) {
            const uint8_t* y = gy + DRV_SAMPLE_BYTES * m;
            st->gyro_hist_x[m] = rd16(y);
            st->gyro_hist_y[m] = rd16(y + 2);
            st->gyro_hist_z[m] = rd16(y + 4);
        }
        k->step(st, *k, m, restart, block);
        if (traced) {
            const int tt = static_cast<int>(t);
            if (with_gyro)
                trace.printf("%d[%d] %d, %d, %d, gyro: %d, %d, %d\r\n", tt, m, st->hist_x[m], st->hist_y[m],
                             st->hist_z[m], st->gyro_hist_x[m], st->gyro_hist_y[m], st->gyro_hist_z[m]);
            else
                trace.printf("%d[%d] %d, %d, %d\r\n", tt, m, st->hist_x[m], st->hist_y[m], st->hist_z[m]);
        }
    }
    st->last_second = t;

    if (k->end) k->end(st, *k, restart, g, block);
    if (restart) {
        // The second held before a restart is dropped: its block is never emitted.
        memcpy(st->held_head, h, GSNR_HEAD_BYTES);
        return 0;
    }
    if (traced) {
        trace.printf("result : %d[%d]\r\n", static_cast<int>(rd32(st->held_head + 8)),
                     DRV_SAMPLES_PER_SECOND);
        k->lines(trace, *k, block);
    }
    trace.close();
    set_kind_and_length(st->held_head, k->kind, k->bytes);
    memcpy(out, st->held_head, GSNR_HEAD_BYTES);
    memcpy(st->held_head, h, GSNR_HEAD_BYTES);
    return k->bytes + GSNR_HEAD_BYTES;
}
