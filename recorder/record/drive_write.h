// Driving-data files (.drv) and their writer thread ("qm:drive_write", thread id 25): the
// packets of the driving queue go, one record a second, into hourly files in the "driving"
// folder of the first-priority card; on network service type 4 each closed file is announced to
// the network program (message 9).
#pragma once

#include "timer.h"

#include <stdint.h>

#include <atomic>

#include "drv_packet_format.h"

// Descriptor of the open driving file, -1 when none. Written only by the writer thread; other
// threads (record control) may test it for "closed".
extern std::atomic<int> g_rec_fdr_sd;
// Passes of the writer thread.
// g_cnt_drive_write: the timer's activity counter of this thread (timer.h).
// 1 while a driving file is open.
int drive_file_is_open();

// Queues a copy of the packet on the driving queue (nothing for null); 1.
int enque_driving(const st_DRV_FRAME_INFO_PACKET_A2* packet);
// Writes the oldest queued packet and removes it unless it was held back by a close request; 1.
int deque_driving();
// 1 written (or a failure logged), 0 skipped (card format, driving space full), 3 no valid card
// or recording off, -1 held back by a close request (the packet stays queued).
int driving_write(const st_DRV_FRAME_INFO_PACKET_A2* packet);
// 0 created; -1 not allowed or bad card index; -4 folder; -5 file; 6 file-header write failed;
// 7 driving header or START FRAME write failed (a file whose headers failed is removed).
int create_driving_file(const st_DRV_FRAME_INFO_PACKET_A2* first);
// Closes the open file, if any: END FRAME where the model has one, sync, message 9.
void close_driving_file();
// Writes a block with the record engine's time-limited write; bytes written, -1 without a valid
// card or with a negative descriptor.
int write_frame_sd(int fd, const void* block, int length);

void* DrivingWriteThread(void* arg);

// ---- steps behind the functions above (also used by tests) ---------------------------------

// The largest per-second record: the whole packet.
constexpr int DRV_RECORD_MAX = (int)sizeof(st_DRV_FRAME_INFO_PACKET_A2);
// Per-second record of the running model (and, on MW4200T, of SD_DRIVING_EXTRA_DATA_TYPE) into
// `out` (DRV_RECORD_MAX bytes); returns its length.
int drv_build_record(const st_DRV_FRAME_INFO_PACKET_A2* packet, uint8_t* out);
// START FRAME from a file's first packet (kind 5), END FRAME from its last one (kind 6).
void drv_build_start_frame(const st_DRV_FRAME_INFO_PACKET_A2* packet, st_DRV_FRAME_INFO_PACKET_USER* out);
void drv_build_end_frame(const st_DRV_FRAME_INFO_PACKET_A2* packet, st_DRV_FRAME_INFO_PACKET_USER* out);

// The writer's memory governor: holds driving writes back while the kernel holds too much
// unwritten data. State 0 normal, 1 waiting, 2 keeping on after a wait.
struct st_DRV_GOVERNOR_LIMITS {
    int dirty_limit, dirty_max, dirty_min;  // kB
    int writeback_limit, writeback_max, writeback_min;
};
struct st_DRV_GOVERNOR {
    int state;
    long long hold_start_ms;
    long long always_log_ms;  // last "wait[always]" line (at most one a second)
};
// One pass at `now_ms` with the given dirty and write-back amounts (kB): 1 write this pass,
// 0 write nothing.
int drv_governor_step(st_DRV_GOVERNOR* g, const st_DRV_GOVERNOR_LIMITS* limits, int dirty, int writeback,
                      long long now_ms);

// Test side: closes nothing, forgets the open file and the last packet (as at thread start).
void drive_write_reset_state();
