// Enqueue side of the recording engine: every encoded picture, audio block and block of ten
// G-sensor or gyro samples enters here on its producer's thread, gets its frame record, is
// forwarded to the network program when it wants it, passes the memory governor and is copied
// into the record queues that the record mode uses.
#pragma once

#include <stdint.h>
#include <time.h>

#include "dbg.h"
#include "gst_buffer.h"
#include "mdt_format.h"
#include "sensor_records.h"

// An encoded picture from a video encoder callback.
struct _st_VideoBuffer {
    int32_t stream_kind;  // 5 H.264 frame, 2 JPEG picture
    int32_t channel;      // 0 front, 1 rear, 2 and 3 picture streams for the network program
    int32_t size;         // bytes of the picture
    int32_t width;
    int32_t height;
    int32_t reserved;   // 0
    int32_t key_frame;  // 1 for an H.264 key frame
    int32_t seconds;
    int32_t microseconds;
    GstBuffer* buffer;  // the picture; the caller keeps and releases its own reference
};

// An encoded audio block from the audio pipeline; the bytes are copied during the call.
struct _st_AudioBuffer {
    int32_t unused0;
    int32_t unused1;
    int32_t channel;
    int32_t size;
    int32_t unused2;
    int32_t seconds;
    int32_t microseconds;
    unsigned char* data;
};

// Stream types of enque.
enum en_ENQUE_TYPE { ENQUE_VIDEO = 0, ENQUE_AUDIO = 1, ENQUE_GSNR = 2, ENQUE_GYRO = 3 };

// 1 when the frame went to enque, -1 otherwise.
int video_enque(int unused, _st_VideoBuffer* frame);
// 1 when the block went to enque, -1 otherwise.
int audio_enque(int unused, _st_AudioBuffer* block);
// The 16-bit status flags of the built record, or -1 when the buffer rule refused the block.
int gsnr_enque(int unused, st_GsnrData10Hz_5P* block);
// 1 when the block went to enque, -1 otherwise.
int gyro_enque(int unused, GyroData10Hz* block);

// Copies the item into the queues of the record mode; 1. Video data is the GstBuffer (one new
// reference per queue), len sizeof(GstBuffer*).
int enque(int stream_type, st_FRAME_INFO_V4* frame, char* data, int len);
// Counts frames later than limit_ms and logs them once a second per type; the gap or 0.
long long enque_dbg_timegap(int stream_type, const st_FRAME_INFO_V4* frame, int limit_ms);

// Fills the status block (GPS, G and gyro values, vehicle state, status bits) from the current
// data; returns the status bits.
uint16_t enque_fill_status(st_FRAME_INFO_V4* frame);

// ---- memory governor -------------------------------------------------------------------------
// One governor step for a video frame at `frame_sec`, given the buffer-pool use `gst` and the
// memory use `mem` (percent) and the memory snapshot for the logs: 0 lets the frame through,
// -1 drops it. Keeps key frames only above 85 %, everything is dropped above 90 %.
int enque_video_governor(long frame_sec, int key_frame, double gst, double mem, const memStat& ms);
// 1 when audio and sensor blocks at `frame_sec` are dropped for the buffer budget: the pool is
// at 90 % or more, or video set the rate-control step within the last 2 s of frame time (a step
// that video no longer refreshes, because video stopped, expires).
int enque_sensor_refused(long frame_sec, double gst);
// rate_control_enque_step: 1 while video finds the pool or memory full.
int enque_rate_control_step();
// 1 while non-key video frames are skipped.
int enque_governor_skipping();
// Memory use in percent from a snapshot: (total - free - inactive) x 100 / total; 0 without a total.
double enque_mem_usage(const memStat& ms);
// Back to the start state (governor, panic audio filter, lateness counters, video-loss byte).
void enque_reset_state();
