/*
 * Corrects the dirty and write-back thresholds on a copy, whether passed in or read from the
 * settings; both maximums go through unchanged.
 */
#include "rec_throttle.h"

#include "dbg.h"
#include "system_config.h"

namespace {
void apply(int* limit, int* min) {
    if (*min < 1) *min = 1;
    // The default is set before the raise below: limit 0 with minimum 5000 becomes 3000, then
    // 5000.
    if (*limit <= 0) *limit = THROTTLE_LIMIT_DEFAULT;
    if (*limit < *min) *limit = *min;
}
}  // namespace

st_THROTTLE_LIMITS throttle_limits_applied(const st_THROTTLE_LIMITS& configured) {
    st_THROTTLE_LIMITS l = configured;
    apply(&l.dirty_limit, &l.dirty_min);
    apply(&l.writeback_limit, &l.writeback_min);
    return l;
}

st_THROTTLE_LIMITS throttle_limits_from_settings() {
    const User_Config& u = SYS.usr_cfg;
    // Filled by position, so the order must stay that of the struct's fields.
    const st_THROTTLE_LIMITS configured = {u.dbg_dev_dirty_limit,          u.dbg_dev_dirty_record_max,
                                           u.dbg_dev_dirty_record_min,     u.dbg_dev_writeback_limit,
                                           u.dbg_dev_writeback_record_max, u.dbg_dev_writeback_record_min};
    return throttle_limits_applied(configured);
}
