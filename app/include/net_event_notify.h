// The merged event notification that the recorder sends to its network program (data of
// ipc_net_event_notify): 64 bytes, packed, little-endian. Shared with the network programs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gps_record.h"

#pragma pack(push, 1)
struct _net_event_notify_t {
    uint32_t info;  // OR of the event-type bits of the merged events
    uint32_t type;  // the same OR
    uint32_t time;  // trigger second of the first merged item
    uint32_t msec;  // 0 when merged; an item holds its millisecond part here
    st_GPS gps;     // GPS record captured with the newest merged item
    uint8_t pad0;
    int16_t gx;  // G values of the last merged emergency item, else 0
    int16_t gy;
    int16_t gz;
    uint8_t pad1[2];
};
#pragma pack(pop)
static_assert(sizeof(_net_event_notify_t) == 64, "_net_event_notify_t is 64 bytes");
static_assert(offsetof(_net_event_notify_t, gps) == 16, "gps at 16");
static_assert(offsetof(_net_event_notify_t, gx) == 56, "gx at 56");
