// TODO(build-order): stands in for the recorder's recording-format header in app/include until
// it is merged; replace this file by an include of that header (and static_asserts that the
// offsets below match its records). It declares the records only by name: the library reaches
// their fields through the byte offsets of their fixed little-endian layouts.
#pragma once

#include <stdint.h>

struct st_FILE_HEADER;
struct st_DATA_HEADER;
struct st_FRAME_INFO_V4;

// Sizes and struct ids (persisted in the recording files: never renumber).
constexpr int FRAME_INFO_V4_SIZE = 117;
constexpr int FILE_HEADER_SIZE = 36;
constexpr int DATA_HEADER_SIZE = 234;
constexpr uint32_t STRUCT_ID_FRAME_INFO_V4 = 0xE1EF00AAu;
constexpr uint32_t STRUCT_ID_DATA_HEADER = 0xE2EF00AAu;
constexpr uint32_t STRUCT_ID_INDEX_FILE_HEADER = 0xF1EF00AAu;
constexpr uint32_t STRUCT_ID_DATA_FILE_HEADER = 0xF2EF00AAu;

// Frame record fields.
constexpr int FRAME_OFF_TYPE = 8;        // u8: 1 video or picture, 2 audio, 7 information record
constexpr int FRAME_OFF_OFFSET = 9;      // u32 payload offset
constexpr int FRAME_OFF_LENGTH = 13;     // u32 payload length
constexpr int FRAME_OFF_TIME = 17;       // u32 seconds
constexpr int FRAME_OFF_CHANNEL = 36;    // u8
constexpr int FRAME_OFF_FRAMETYPE = 37;  // u8, 2 = key frame
constexpr uint8_t FRAME_TYPE_VIDEO = 1;
constexpr uint8_t FRAME_TYPE_AUDIO = 2;
constexpr uint8_t FRAME_TYPE_GSENSOR = 4;
constexpr uint8_t FRAME_TYPE_GYRO = 6;
constexpr uint8_t FRAME_TYPE_INFO = 7;
constexpr uint8_t FRAME_KEY = 2;
