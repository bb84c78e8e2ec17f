// Encoder thread "qm:encoder" (thread id 11): turns the settings into encoder parameters,
// builds and starts the audio and video pipelines through the encoder glue, then supervises:
// the media data watchdog, and the start-up bit-rate governor that halves a high front bit
// rate until two minutes after power-on.
#pragma once

#include "timer.h"

#include <time.h>

#include <atomic>

#include "encoder_glue.h"

// Loop passes of the encoder thread; the timer thread resets it.
// g_cnt_encoder: the timer's activity counter of this thread (timer.h).

// Thread entry, started by the recorder's start-up; the argument is not used.
void* EncodeThread(void* arg);

void load_encode_audio_param(st_AudioEncParam* param);
// Fills the four records (front, rear H.264, front and rear pictures); the caller cleared them.
void load_encode_video_param(st_VideoEncParam param[4]);

// Counts one arrival of media stream id (0-3 video channels, 4 audio); the new count.
int encoder_add_dataCount(int id);

// One governor step, at the on-time and boot phase of now.
void memory_management_enc();
// The same step with the on-time (seconds since power-on) given.
void memory_management_enc_at(int on_time, time_t now);
// Back to the start state (tests; the governor's state word is in the global register).
void memory_management_enc_reset();

// The media data check of the supervision loop at `now` (seconds): a frame-loss mask (0 when
// every stream delivered) after acting on it.
unsigned encoder_check_data(time_t now);

int fb_init();
int fb_exit();
int fb_control_On(const char* device, int videoStd);
int fb_control_Off(const char* device);
