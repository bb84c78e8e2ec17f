// Sweeps a power cut over every write point of an operation (sim_fault.h).
#pragma once

#include <stdint.h>

#include <functional>

#include "sim_fault.h"

// Counts the writes `run` makes (after `prepare`), then for each write point k = 1..N, and for
// `seeds` seeds each: prepare(), cut the power at the k-th write, run(), apply the cut as a real
// one would, and check(k) what a fresh start would find. Returns N. The layer is idle afterwards.
inline uint64_t sweep_power_cuts(const std::function<void()>& prepare, const std::function<void()>& run,
                                 const std::function<void(uint64_t k)>& check, uint32_t seeds = 3) {
    prepare();
    sim_fault_reset();
    run();
    const uint64_t points = sim_fault_write_count();
    sim_fault_disable();
    for (uint64_t k = 1; k <= points; ++k) {
        for (uint32_t seed = 0; seed < seeds; ++seed) {
            prepare();
            sim_fault_reset();
            sim_fault_arm_power_cut(k, (uint32_t)(k * 7919u + seed));
            run();
            sim_fault_apply_power_cut();
            sim_fault_disable();
            check(k);
        }
    }
    return points;
}
