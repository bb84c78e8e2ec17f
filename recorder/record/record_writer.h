// Stream writers: one per stream and recording. A writer lets the recording's close rule open,
// roll or hold the file, completes the item's frame record (payload offset, event phase, event
// bits), writes the index entry, the data record and the payload, and advances the frame
// offset. Results: 1 done (written or passed over by rule), 3 dropped (no card, recording off,
// write failure), -1 keep at the head; gsnr_write_n also passes -2 (system not initialised).
#pragma once

#include "record_queue.h"

int video_write_n(_REC_ITEM* item, int record_type, int status);
int audio_write_n(_REC_ITEM* item, int record_type, int status);
int gsnr_write_n(_REC_ITEM* item, int record_type, int status);
int gyro_write_n(_REC_ITEM* item, int record_type, int status);
int video_write_e(_REC_ITEM* item, int record_type, int status);
int audio_write_e(_REC_ITEM* item, int record_type, int status);
int gsnr_write_e(_REC_ITEM* item, int record_type, int status);
int gyro_write_e(_REC_ITEM* item, int record_type, int status);
int video_write_net(_REC_ITEM* item, int record_type, int status);
int gsnr_write_net(_REC_ITEM* item, int record_type, int status);
int gyro_write_net(_REC_ITEM* item, int record_type, int status);

// Write callback of the file writers: raises the record LED alerts.
void SetRecordLedAlert(void* writer);

// Event bits (record offset 90) of a 64-bit event-id mask.
uint16_t rec_event_bits_from_ids(unsigned long long ids);

// ---- close rules -----------------------------------------------------------------------------
// Stream type 0 video, 1 audio, 2 G-sensor, 3 gyro. 1 write; -1 keep and retry; 3 too late
// (done); -2 (normal G-sensor) system not initialised.
int check_file_close_n(int stream_type, st_FRAME_INFO_V4* frame, int record_mode, int status);
int check_file_close_e(int stream_type, st_FRAME_INFO_V4* frame, int record_mode, int status);
int check_file_close_net(int stream_type, st_FRAME_INFO_V4* frame, int record_mode, int status);
