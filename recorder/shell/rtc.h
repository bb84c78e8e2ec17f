// Real-time clock and time zone.
#pragma once

#include "system_config.h"

// TODO(build-order): the time-zone rules are not built yet.
// Sets the time zone from the offset in minutes east of UTC and the daylight-saving record.
void kv_setup_timezone(int offset, const DST_Data* dst);
