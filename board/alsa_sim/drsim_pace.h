/* Pacing of the simulated sound codec: how many frames its converter has made or taken after
 * a stretch of its clock. The board's converter is clocked a little below the nominal rate:
 * asked for 8000 frames a second it runs at 7997, and the recorder stamps its audio so. The
 * other rates are off by the same ratio. Kept apart from the plugin so that tests reach it. */
#ifndef DRSIM_PACE_H
#define DRSIM_PACE_H

#include <stdint.h>

#define DRSIM_CLOCK_NUM 7997
#define DRSIM_CLOCK_DEN 8000

/* Frames of a stream at `rate` (nominal) after `elapsed_ns` of real time, the codec's clock
 * running `speed` times faster than real time. */
static inline uint64_t drsim_frames_after(int64_t elapsed_ns, unsigned rate, long speed) {
    if (elapsed_ns <= 0 || speed <= 0) return 0;
    unsigned __int128 n = (unsigned __int128)elapsed_ns * (uint64_t)speed * rate * DRSIM_CLOCK_NUM;
    return (uint64_t)(n / ((unsigned __int128)DRSIM_CLOCK_DEN * 1000000000u));
}

/* Real time in which the converter makes `frames` frames (rounded down). */
static inline int64_t drsim_ns_for(uint64_t frames, unsigned rate, long speed) {
    if (rate == 0 || speed <= 0) return 0;
    unsigned __int128 n = (unsigned __int128)frames * DRSIM_CLOCK_DEN * 1000000000u;
    return (int64_t)(n / ((unsigned __int128)rate * DRSIM_CLOCK_NUM * (uint64_t)speed));
}

#endif
