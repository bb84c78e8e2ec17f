// What the two card writers' memory throttles share (the record thread's and the driving
// writer's): the limits as they are applied, and the refresh of the memory snapshot while a
// throttle waits.
#pragma once

#include "dbg.h"

// Dirty and write-back thresholds in kB: above a limit writing stops at once, above a maximum
// a wait starts, and a wait ends once both figures are below their minimums.
struct st_THROTTLE_LIMITS {
    int dirty_limit, dirty_max, dirty_min;
    int writeback_limit, writeback_max, writeback_min;
};

constexpr int THROTTLE_LIMIT_DEFAULT = 3000;

// The limits as the throttles apply them. A limit of 0 would stop writing whenever any page is
// dirty (a server that means "no limit" easily sends it): it is the default. A minimum below 1
// could never be undercut: it is 1. A limit below its minimum would hold writes where a wait
// already ends: it is raised to the minimum.
st_THROTTLE_LIMITS throttle_limits_applied(const st_THROTTLE_LIMITS& configured);
// The applied limits of the DBG_DEV settings.
st_THROTTLE_LIMITS throttle_limits_from_settings();

// The memory snapshot of a waiting throttle is refreshed at most once a second of the caller's
// clock (st_MEMINFO_REFRESH, meminfo_refresh_step in dbg.h).
