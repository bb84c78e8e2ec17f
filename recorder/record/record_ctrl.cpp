#include "record_ctrl.h"

#include <atomic>

namespace {
// Plain words: one writer sets a whole word, readers look at it once per pass.
std::atomic<int> s_record_mode{0};
std::atomic<int> s_timestamp_modify{0};
}  // namespace

// TODO(build-order): static record parameters (queue limits, modes).
void record_load_StaticParam() {}
// TODO(build-order): record parameters taken from the settings record.
void record_load_ConfigParam() {}
// TODO(build-order): record on/off state machine.
void Check_RecordOnoff_Status() {}

// TODO(build-order): the record control block owns the mode.
int record_Get_record_mode() {
    return s_record_mode.load(std::memory_order_relaxed);
}
void record_Set_record_mode(int mode) {
    s_record_mode.store(mode, std::memory_order_relaxed);
}

// TODO(build-order): the time-stamp init of the record control block sets it by model.
int record_timestamp_modify_Get_enable() {
    return s_timestamp_modify.load(std::memory_order_relaxed);
}
void record_timestamp_modify_Set_enable(int on) {
    if (on == 0 || on == 1) s_timestamp_modify.store(on, std::memory_order_relaxed);
}
