// Record thread ("qm:record", thread id 12): the only consumer of the record queues. Each pass
// takes at most one item per side (normal, event, network), hands it to the stream writer of
// that side and removes it once done; the G-sensor stream sets the pace and is the master of
// each file.
#pragma once

#include "timer.h"

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "record_queue.h"

// Kernel thread id of the record thread (the console "t" key sends it SIGUSR1); 0 before it runs.
extern volatile pid_t pid_record;
// Passes of the record loop; the timer thread checks and resets it.
// g_cnt_record: the timer's activity counter of this thread (timer.h).

// Stream slots of a side.
enum en_REC_SLOT { REC_SLOT_VIDEO0 = 0, REC_SLOT_VIDEO1, REC_SLOT_AUDIO, REC_SLOT_GSNR, REC_SLOT_GYRO, REC_SLOT_COUNT };
// Stream types of the close rules and the event status.
enum en_REC_STREAM { REC_STREAM_VIDEO = 0, REC_STREAM_AUDIO = 1, REC_STREAM_GSNR = 2, REC_STREAM_GYRO = 3 };

// Pacing record of one side.
struct st_REC_PACING {
    int32_t reserved[2];
    int64_t cur_gsnr_ms;   // time (ms) of the G-sensor item at the head when last served; 0 none
    int64_t next_gsnr_ms;  // time (ms) of the G-sensor item after it; 0 none
    int32_t cur_gsnr_sec;
    int32_t extra[REC_SLOT_COUNT];  // consecutive extra passes per slot
    // Time (ms) of the last G-sensor item consumed; with no next item known, the other streams
    // are written only up to it, so none runs ahead of a G-sensor record still to come.
    int64_t last_gsnr_ms;
};
extern st_REC_PACING g_pacing[3];  // normal, event, network

// Event-id masks per stream slot and second of the minute, for the event and the network side;
// guarded by sem_gbl_event.
extern unsigned long long g_evt_second_table[REC_SLOT_COUNT][60];
extern unsigned long long g_net_second_table[REC_SLOT_COUNT][60];

// Zeroes the three pacing records (thread start).
void record_pacing_reset();
// Asks the record thread to zero them at the start of its next pass (RecordOn, other threads).
void record_pacing_request_reset();

// Thread entry; the argument points to a word holding 0.
void* RecordThread(void* arg);

// ---- one side, one slot ----------------------------------------------------------------------
// 1 when an item was consumed (written or dropped), 0 otherwise.
int deque_normal(int slot, int record_mode, st_REC_PACING* pacing);
int deque_event(int slot, int record_mode, st_REC_PACING* pacing);
int deque_network(int slot, int record_mode, st_REC_PACING* pacing);
// 1 when the loop should serve the same slot again on its next pass.
int extra_deque_check_nor(int slot, int consumed, st_REC_PACING* pacing);
int extra_deque_check_evt(int slot, int consumed, st_REC_PACING* pacing);
int extra_deque_check_net(int slot, int consumed, st_REC_PACING* pacing);
// Normal-side video frame filter: 1 write, 0 drop.
int normal_frame_filter(_REC_ITEM* item, int record_mode);
// Event status of a frame for the event side and for the network side.
int event_frame_status(int stream_type, int channel, long frame_time);
int check_trig_av_network(int stream_type, int channel, long frame_time);
// 1 when a video, audio or gyro frame may be written now on that side, 0 when it must wait for
// the next G-sensor item.
int check_write_order_n(_REC_ITEM* item);
int check_write_order_e(_REC_ITEM* item);
int check_write_order_net(_REC_ITEM* item);

// ---- the loop as steps (the thread runs them; tests drive them with a given time) ------------
// Start state of the loop: pacing zeroed, deque enables (normal 0, event 1, network 1), the
// record mode read once, start slots, throttle limits read once.
void record_engine_init();
// One pass at wall time `now` without sleeping: close-all when recording is off, the stop
// request, DC power loss, the throttle, card statistics and one slot per side. Returns the items
// consumed. Lengths of time (the throttle's holds) are taken on `mono_ms`, the monotonic clock;
// the one-clock form takes them on `now` (tests that drive a single clock).
int record_engine_pass(time_t now, long long mono_ms);
int record_engine_pass(time_t now);
// Returns once no pass is running (at once when called from within a pass): a thread that
// stopped the deques may then empty the queues without meeting an item the pass still holds.
void record_engine_wait_pass();
// Holds the next pass off while it lives, once the running one has ended (waiting at most
// `timeout_ms` for it; from within a pass it holds nothing): what a reader sees meanwhile is
// not half-way through an open or a close. held() is false when the running pass did not end
// in time (a pass stuck in a card write), so a caller never waits on it without a bound.
class CRecordPassHold {
public:
    explicit CRecordPassHold(int timeout_ms);
    ~CRecordPassHold();
    CRecordPassHold(const CRecordPassHold&) = delete;
    CRecordPassHold& operator=(const CRecordPassHold&) = delete;
    bool held() const { return m_held; }

private:
    bool m_locked = false;
    bool m_held = false;
};
// Closes every open file as a pass would (the thread's quit step), between passes.
void record_engine_close_all();
// Throttle state (0 run, 1 wait, 2 keep) for tests.
int record_engine_throttle_state();
// Visit-slot of a side (tests).
int record_engine_slot(int side);

// Bytes written to the normal and event files since the last query, for the card statistics.
struct CSDIOMonitor;
void record_engine_set_monitor(CSDIOMonitor* monitor);
