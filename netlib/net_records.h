// What the network library needs to know of the records it shares with the recorder. The records
// themselves (frame, drive, notification and recording-file records) are the recorder's, in
// app/include; where the library only passes a record on or walks packed records it reaches the
// fields through the byte offsets of their fixed little-endian layouts.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "drv_packet_format.h"
#include "recording_format.h"

struct _net_event_notify_t;

// Record sizes and struct ids (persisted in files and on the wire: never renumber).
constexpr int DRV_FRAME_INFO_SIZE = (int)sizeof(st_DRV_FRAME_INFO);
constexpr int DRV_FRAME_INFO_EX_HEAD_SIZE = (int)sizeof(st_DRV_FRAME_INFO_EX_V2);
constexpr int DRV_FRAME_INFO_EX_MAX = (int)sizeof(st_DRV_FRAME_INFO_PACKET_A2);
constexpr int NET_EVENT_NOTIFY_SIZE = 64;

constexpr uint32_t STRUCT_ID_DRV_FRAME_INFO = DRV_FRAME_INFO_ID;
constexpr uint32_t STRUCT_ID_DRV_FRAME_INFO_EX_V2 = DRV_FRAME_INFO_EX_V2_ID;

// Drive record fields reached by offset (the queue walks packed records of both forms).
constexpr int DRV_OFF_TIME = (int)offsetof(st_DRV_FRAME_INFO, time);  // u32 seconds in both forms
static_assert(offsetof(st_DRV_FRAME_INFO_EX_V2, time) == DRV_OFF_TIME,
              "time at the same place in both forms");
constexpr int DRV_EX_OFF_EXTRA_LEN = (int)offsetof(st_DRV_FRAME_INFO_EX_V2, extra_size);  // i16

inline uint32_t rec_u32(const void* p, int off) {
    const uint8_t* b = static_cast<const uint8_t*>(p) + off;
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
inline uint16_t rec_u16(const void* p, int off) {
    const uint8_t* b = static_cast<const uint8_t*>(p) + off;
    return (uint16_t)(b[0] | b[1] << 8);
}
inline uint8_t rec_u8(const void* p, int off) {
    return static_cast<const uint8_t*>(p)[off];
}
inline void rec_put_u32(void* p, int off, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p) + off;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}
inline void rec_put_u16(void* p, int off, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p) + off;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
}
