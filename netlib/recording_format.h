// The recording records as the network library reaches them: the shared layouts of
// mdt_format.h, named by the byte offsets its readers and upload-file writers use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mdt_format.h"

// Sizes and struct ids (persisted in the recording files: never renumber).
constexpr int FRAME_INFO_V4_SIZE = (int)sizeof(st_FRAME_INFO_V4);
constexpr int FILE_HEADER_SIZE = (int)sizeof(st_FILE_HEADER);
constexpr int DATA_HEADER_SIZE = (int)sizeof(st_DATA_HEADER);
constexpr uint32_t STRUCT_ID_FRAME_INFO_V4 = MDT_ID_FRAME_INFO;
constexpr uint32_t STRUCT_ID_DATA_HEADER = MDT_ID_DATA_HEADER;
constexpr uint32_t STRUCT_ID_INDEX_FILE_HEADER = MDT_ID_INDEX_FILE;
constexpr uint32_t STRUCT_ID_DATA_FILE_HEADER = MDT_ID_DATA_FILE;

// Frame record fields.
constexpr int FRAME_OFF_TYPE = (int)offsetof(st_FRAME_INFO_V4, byRecordType);
constexpr int FRAME_OFF_OFFSET = (int)offsetof(st_FRAME_INFO_V4, dwPayloadOffset);
constexpr int FRAME_OFF_LENGTH = (int)offsetof(st_FRAME_INFO_V4, dwPayloadLength);
constexpr int FRAME_OFF_TIME = (int)offsetof(st_FRAME_INFO_V4, dwTime);
constexpr int FRAME_OFF_CHANNEL = (int)offsetof(st_FRAME_INFO_V4, byChannel);
constexpr int FRAME_OFF_FRAMETYPE = (int)offsetof(st_FRAME_INFO_V4, byFrameType);
constexpr uint8_t FRAME_TYPE_VIDEO = MDT_REC_VIDEO;
constexpr uint8_t FRAME_TYPE_AUDIO = MDT_REC_AUDIO;
constexpr uint8_t FRAME_TYPE_GSENSOR = MDT_REC_GSNR;
constexpr uint8_t FRAME_TYPE_GYRO = MDT_REC_GYRO;
// Upload files only: the information record the readers put before a window's frames.
constexpr uint8_t FRAME_TYPE_INFO = 7;
constexpr uint8_t FRAME_KEY = MDT_FRAME_H264_KEY;

// The upload files keep the board's layouts byte for byte.
static_assert(FRAME_INFO_V4_SIZE == 117 && FILE_HEADER_SIZE == 36 && DATA_HEADER_SIZE == 234,
              "recording record sizes");
static_assert(FRAME_OFF_TYPE == 8 && FRAME_OFF_OFFSET == 9 && FRAME_OFF_LENGTH == 13 &&
                  FRAME_OFF_TIME == 17 && FRAME_OFF_CHANNEL == 36 && FRAME_OFF_FRAMETYPE == 37,
              "frame record offsets");
