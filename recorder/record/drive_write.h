// Driving-data files (.drv) and their writer thread ("qm:drive_write", thread id 25): the
// packets of the driving queue go, one record a second, into hourly files in the "driving"
// folder of the first-priority card; on network service type 4 each closed file is announced to
// the network program (message 9).
#pragma once

#include <stdint.h>

#include <atomic>

#include "drv_packet_format.h"
#include "rec_throttle.h"
#include "timer.h"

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
// Closes the open file, if any: END FRAME where the model has one, sync, message 9. 0 closed
// (or none open); -1 its end or its sync failed: one card failure counted (while the card is
// valid) and no message 9.
int close_driving_file();
// Writes a block with the record engine's time-limited write; bytes written, -1 without a valid
// card or with a negative descriptor (errno ENODEV: a refusal of the writer's own, which is never
// counted as a failure of the card).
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
typedef st_THROTTLE_LIMITS st_DRV_GOVERNOR_LIMITS;
struct st_DRV_GOVERNOR {
    int state;
    long long hold_start_ms;
    long long always_log_ms;  // last "wait[always]" line (at most one a second)
    st_MEMINFO_REFRESH meminfo;
};
// One pass at `now_ms` with the given dirty and write-back amounts (kB), under the limits as
// applied (throttle_limits_applied): 1 write this pass, 0 write nothing.
int drv_governor_step(st_DRV_GOVERNOR* g, const st_DRV_GOVERNOR_LIMITS* limits, int dirty, int writeback,
                      long long now_ms);
// The same on the memory snapshot, refreshed (at most once a second) while waiting.
int drv_governor_pass(st_DRV_GOVERNOR* g, const st_DRV_GOVERNOR_LIMITS* limits, long long now_ms);
// One pass of the writer thread once the system is initialised: the closes that recording off,
// a format, a lost card or disabled driving data ask for, the stop request, the governor (while
// recording with RECORD_CONTROL on) and at most one packet.
void drive_write_pass(st_DRV_GOVERNOR* g, const st_DRV_GOVERNOR_LIMITS* limits, long long now_ms);
// Holds the writer's next pass off while it lives, once the running one has ended (waiting at
// most `timeout_ms`; within a pass it holds nothing). held() false: the pass did not end in time.
class CDrivePassHold {
public:
    explicit CDrivePassHold(int timeout_ms);
    ~CDrivePassHold();
    CDrivePassHold(const CDrivePassHold&) = delete;
    CDrivePassHold& operator=(const CDrivePassHold&) = delete;
    bool held() const { return m_held; }

private:
    bool m_locked = false;
    bool m_held = false;
};

// Test side: closes nothing, forgets the open file and the last packet (as at thread start).
void drive_write_reset_state();
