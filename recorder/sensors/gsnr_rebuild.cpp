#include "gsnr_rebuild.h"

#include <string.h>

namespace {
// What the stand-in keeps in the 184-byte state.
struct RebuildState {
    uint32_t held;  // 1 while `last` holds a block not yet completed
    GsnrData10Hz last;
    int16_t prevX[2], prevY[2], prevZ[2];  // the two samples before `last`
};
static_assert(sizeof(RebuildState) <= sizeof(st_GData10Hz_5P_Buf), "fits the rebuild state");
}  // namespace

// TODO(build-order): see the header.
int gdata_rebuild(GsnrData10Hz* in, st_GData10Hz_5P_Buf* buf, st_GsnrData10Hz_5P* out) {
    if (!in || !buf || !out) return 0;
    RebuildState st;
    memcpy(&st, buf->raw, sizeof st);
    int done = 0;
    if (st.held) {
        memcpy(out->ts, st.last.ts, sizeof out->ts);
        memcpy(out->X, st.last.X, sizeof out->X);
        memcpy(out->Y, st.last.Y, sizeof out->Y);
        memcpy(out->Z, st.last.Z, sizeof out->Z);
        memcpy(out->prevX, st.prevX, sizeof st.prevX);
        memcpy(out->prevY, st.prevY, sizeof st.prevY);
        memcpy(out->prevZ, st.prevZ, sizeof st.prevZ);
        for (int i = 0; i < 2; ++i) {
            out->nextX[i] = in->X[i];
            out->nextY[i] = in->Y[i];
            out->nextZ[i] = in->Z[i];
            st.prevX[i] = st.last.X[8 + i];
            st.prevY[i] = st.last.Y[8 + i];
            st.prevZ[i] = st.last.Z[8 + i];
        }
        done = 1;
    } else {
        for (int i = 0; i < 2; ++i) {
            st.prevX[i] = in->X[0];
            st.prevY[i] = in->Y[0];
            st.prevZ[i] = in->Z[0];
        }
    }
    st.held = 1;
    st.last = *in;
    memcpy(buf->raw, &st, sizeof st);
    return done;
}

// TODO(build-order): the parking-mode detection is not built yet.
int CParkingMode::Process(st_GsnrData10Hz_5P* second) {
    (void)second;
    return 0;
}
