// Creation and closing of the recording files: the normal pair (.mdt/.mdx per ten-minute slot),
// the event pair (or the e-call pair on record type 4) and the network clip (.mdn, renamed to
// .mdt and announced to the network program when it closes). Runs on the record thread only.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "ipc_msg.h"
#include "mdt_format.h"

// Recording sides (also the argument of Close_File).
enum en_REC_SIDE { REC_SIDE_NORMAL = 0, REC_SIDE_EVENT = 1, REC_SIDE_NET = 2 };

// Statistics counters of a recording, counted by the stream writers.
enum en_REC_STAT { REC_STAT_VIDEO0 = 0, REC_STAT_VIDEO1, REC_STAT_AUDIO, REC_STAT_GSNR, REC_STAT_GYRO, REC_STAT_COUNT };

// Per-recording state kept by the creation and read by the close rules and the writers.
struct st_REC_FILE_STATE {
    struct timeval create_tv;  // when creation started (statistics at close)
    int stat[REC_STAT_COUNT];
    long long first_time;      // event and clip: time of the opening record, 0 when none is open
    long long last_gsnr_time;  // time of the last G-sensor record written (seconds)
    long long open_time;       // time of the record that opened the recording
    int card;                  // card slot the open recording is written on (its failures go there)
    char mdt_path[160];        // data file (clip: .mdn) of the open recording
    char mdx_path[160];
};

// Writer handles (buffered file writers), null while closed.
extern void* g_rec_n_mdt;
extern void* g_rec_n_mdx;
extern void* g_rec_e_mdt;
extern void* g_rec_e_mdx;
extern void* g_rec_net_mdt;
// 1 while any of the writers above is open: what other threads read (the handles themselves
// belong to the record thread).
int rec_files_open();
// Test side: called on the record thread when a new file passed its record-status check, before
// its folders and files are made (null: nothing).
void rec_file_set_create_probe(void (*probe)(int side));

// Creation minute of the current normal file.
extern int g_file_create_min_n;
// Roll-over marker of the normal file: the G-sensor frame time and the wall time at which the
// G-sensor stream reached the boundary (both 0 when not waiting).
extern long long g_rollover_frame_time_n;
extern long long g_rollover_wall_time_n;

st_REC_FILE_STATE* rec_file_state(int side);

struct st_PENDING_NET_CLIP {
    uint32_t pending;
    _net_event_file_info_t info;
};
extern st_PENDING_NET_CLIP pending_net_clip;

// 0 created (also 0 when refused: recording off, quitting, terminating); -1 without a valid
// card, when a folder or file cannot be made or a header cannot be written (what was made is
// closed and removed, so the next G-sensor item tries again).
int Create_File_n_2SD(void* unused, const st_FRAME_INFO_V4* frame, int record_type, int kind);
int Create_File_e_2SD(void* unused, const st_FRAME_INFO_V4* frame, int record_type, int kind);
int Create_File_ecall_2SD(void* unused, const st_FRAME_INFO_V4* frame, int record_type, int kind);
int Create_File_net_2SD(void* unused, const st_FRAME_INFO_V4* frame, int record_type, int kind);

// Closes with the end record; close time 0 = now (with its milliseconds).
void Close_File_n_2SD(int unused, long long close_time);
void Close_File_e_2SD(int unused, long long close_time);
void Close_File_net_2SD(int unused, long long close_time);

// 6 when written, 11 when the recording's files are not open, 0 when a write failed.
int WriteEndFrame_n(long long close_time);
int WriteEndFrame_e(long long close_time);
int WriteEndFrame_net(long long close_time);

// Releases the writers of a side (0 normal, 1 event, 2 network): 0, or -1 when a file's last
// data or its sync did not reach the card (logged and counted as a card write failure).
int Close_File(int side);

// Closes every open recording (recording stopped, thread quitting).
void rec_close_all_files();

// The end record of a file whose next record would start at `position`, closed at `close_time`
// (0 = now, with the current milliseconds).
void rec_build_end_record(st_FRAME_INFO_V4* rec, long long position, long long close_time);

// Name of a recording: "<folder>/%010llu_%04d%02d%02d_%02d%02d%02d_%03d.<ext>".
void rec_media_name(char* out, int size, const char* folder, unsigned long long seq, const struct tm* t,
                    int dup, const char* ext);
// Resets the module (tests): handles forgotten (not closed), state zeroed.
void rec_file_reset();
