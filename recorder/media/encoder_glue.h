// The plain-function layer between the encoder thread and the media pipelines: one audio
// handle and a video context with four channel handles. It builds, starts and stops the
// pipelines, switches the front bit rate for the start-up governor, and hands every encoded
// frame to the recording engine from its buffer callbacks.
#pragma once

#include <stdint.h>

#include "pipeline.h"

// Audio encoder parameters, filled from the settings by the encoder thread.
struct st_AudioEncParam {
    int32_t ch;
    int32_t bEnable;
    int32_t codec_type;  // 1 G.711 mu-law
    int32_t width;       // bits per sample
    int32_t sample_rate;
    int32_t channels;
    int32_t latancy;  // capture latency in microseconds
};
static_assert(sizeof(st_AudioEncParam) == 28, "seven words");

// One video stream's parameters; all zero when the stream does not exist.
struct st_VideoEncParam {
    int32_t bEnable;
    int32_t ch;          // 0 front H.264, 1 rear H.264, 2 front pictures, 3 rear pictures
    int32_t codec_type;  // 5 H.264, 2 JPEG
    int32_t width;
    int32_t height;
    int32_t fps;
    int32_t bps;
    int32_t qLevel;  // JPEG only
    int32_t intra_time_msec;
};
static_assert(sizeof(st_VideoEncParam) == 36, "nine words");

// Codec types of the streams (kept in the frame records of the recordings).
enum { ENC_CODEC_G711U = 1, ENC_CODEC_JPEG = 2, ENC_CODEC_H264 = 5 };

struct _st_AUDIO_HANDLE {
    int64_t time_base;  // ns of wall-clock time of the stream's first sample; 0 = not anchored
    int32_t ch;
    int32_t bEnable;
    int32_t width;
    int32_t sample_rate;
    int32_t channels;
    int32_t latancy;
    int32_t stat_started;
    int32_t stat_count;
    int64_t stat_bytes;
    int64_t stat_start_ns;  // stream time
    IPipeLine* pipeline;
};

struct st_VIDEO_HANDLE {
    int32_t num;  // 0 to 3
    int32_t loss;  // rear camera: 1 while its frames are dropped
    int32_t ch;
    int32_t bEnable;
    int32_t codec_type;
    int32_t width;
    int32_t height;
    int32_t fps;
    int32_t bps;  // configured; the governor's halving never changes it
    int32_t qLevel;
    int32_t intra_time_msec;
    int32_t stat_started;
    int32_t stat_start_sec;
    int32_t stat_count;
    int64_t stat_bytes;
    IPipeLine* pipeline;
};

extern _st_AUDIO_HANDLE audioHandle;

extern "C" {
// ---- audio ----
_st_AUDIO_HANDLE* gst_audio_enc_init(st_AudioEncParam* param);
int gst_audio_enc_create(_st_AUDIO_HANDLE* handle);
int gst_audio_enc_finalize(_st_AUDIO_HANDLE* handle);
int gst_audio_enc_set_command(_st_AUDIO_HANDLE* handle, int command);
int make_gst_audio_pipe_lunch(_st_AUDIO_HANDLE* handle);
int on_new_buffer_audio(void* user, void* description, void* data, int size);

// ---- video ----
void gst_video_enc_init_context(int videoStd, int tvOut);
st_VIDEO_HANDLE* gst_video_enc_init_channel(st_VideoEncParam* param, int ch);
int gst_video_enc_create_pipe();
int gst_video_enc_finalize_pipe();
int gst_video_enc_change_bps(int reduce);
int gst_video_enc_set_command(int command);
void gst_video_enc_set_loss(st_VIDEO_HANDLE* handle, int loss);
int gst_video_enc_get_loss(st_VIDEO_HANDLE* handle);
int gst_video_change_live_channel(int on, int advance);
int make_gst_video_pipe_lunch();
int on_new_buffer_from_source_front_h264(void* user, void* description, void* data, int size);
int on_new_buffer_from_source_rear_h264(void* user, void* description, void* data, int size);
int on_new_buffer_from_source_front_image(void* user, void* description, void* data, int size);
int on_new_buffer_from_source_rear_image(void* user, void* description, void* data, int size);
}

// Test side: the channel handle (0 to 3) of the video context.
st_VIDEO_HANDLE* gst_video_enc_handle(int ch);

// The recording engine's entry points that the callbacks hand frames to (video_enque and
// audio_enque); tests put their own in place. nullptr restores the engine's.
struct _st_VideoBuffer;
struct _st_AudioBuffer;
typedef int (*gst_video_sink_t)(int, _st_VideoBuffer*);
typedef int (*gst_audio_sink_t)(int, _st_AudioBuffer*);
void gst_enc_set_sinks(gst_video_sink_t video, gst_audio_sink_t audio);
