// The end-of-stream pass: emits the head the calculation still holds with the block of that
// last second, completed without a following second.
#include "gsnr_alg_internal.h"

using namespace gsnr;

int GsnrAlgFlush(st_GsnrCal* st, void* out_v, int room) {
    if (!st || !out_v) return 0;
    if (!st->ready || st->last_second == 0) return 0;
    const st_KIND_INFO* k = kind_info(st->kind);
    // Only the feature kinds hold a second; kind 0 and the raw kinds were answered at once.
    if (!k || !k->flush) return 0;
    if (room < k->bytes + GSNR_HEAD_BYTES) return 0;

    uint8_t* out = static_cast<uint8_t*>(out_v);
    wr16(st->held_head + 80, static_cast<uint32_t>(k->kind));
    wr16(st->held_head + 82, static_cast<uint32_t>(k->bytes));
    memcpy(out, st->held_head, GSNR_HEAD_BYTES);
    CGsnrTrace trace;
    k->flush(st, *k, out + GSNR_HEAD_BYTES, trace);
    return k->bytes + GSNR_HEAD_BYTES;
}
