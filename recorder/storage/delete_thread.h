// Overwrite removal and the delete thread "qm:delete": once at start-up and then about once a
// minute the limits are checked and the oldest recordings removed, one recording (.mdt with its
// .mdx) at a time and one clock hour after the other, until the limits hold again.
#pragma once

#include <time.h>

#include "overwrite.h"

constexpr int OW_TRIES = 24;
constexpr int OW_FAST_RESULT = 400;  // nothing removed with < 100 MB free: next pass after 20 s

// The start-up pass on the main thread; 0.
int Overwrite_Init();
// Takes a pending card-set change (ow_card_set_changed) while the cards are usable: the limits
// recomputed for the cards left, the hour lists rebuilt from them (under the lists' lock), the
// targets and the failure row dropped. 1 when applied.
int OW_apply_card_set(stOverwriteInfo_t* info);
// Entry of "qm:delete" (argument ignored); ends when the recorder quits.
void* DeleteFileThread(void*);
// 1 ends the delete thread at its next round, outside the ordered shutdown; 0 allows a new one.
void DeleteFileThread_RequestStop(int stop);
// 1 while a delete thread runs.
int DeleteFileThread_Running();
// Set by the starter before the thread is created (0 again when the creation failed), so a stop
// request right after the start waits for it.
void DeleteFileThread_Starting(int starting);

// The removal loop for the card selection in `priority`: -1 stopped by quit, pause or DC power
// loss; 0 after a stop request or when done; 400 when 24 tries removed nothing with < 100 MB free.
int OW_Do_remove(stOverwriteInfo_t* info);
int OW_Do_normal_remove(stOverwriteInfo_t* info, int* request);
int OW_Do_event_remove(stOverwriteInfo_t* info, int* request);
// The hour walk: removes the oldest recording of the oldest hour or finishes that hour.
// *request := -1 stop everything, -2 the oldest candidate is the recording in progress.
int OW_Do_remove_file(stOverwriteInfo_t* info, int* request);
// 1 when another try is needed.
int OW_Check_more_remove(stOverwriteInfo_t* info);

// Pass timing of the thread, as a step per 100 ms tick: the first pass 30 s after the start,
// later passes 60 s apart (20 s after a pass that returned 400), postponed while `busy`.
// A writer that met a full card asks for an early pass; it runs 5 s after the last pass at the
// earliest and leaves the timed passes where they were; after any pass that found nothing to
// remove, asks wait for a timed pass that does.
struct stDeleteTimer {
    int counter = 300;     // ticks toward the next timed pass (due at 600)
    int since_pass = 0;    // ticks since the last pass of either kind
    bool asks_held = false;
};
constexpr int DELETE_PASS_TIMED = 1;
constexpr int DELETE_PASS_ASKED = 2;
// Asks for a pass soon (a writer met a full card).
void DeleteFile_AskPass();
// Adds one tick; DELETE_PASS_TIMED when a timed pass is due now, DELETE_PASS_ASKED when an
// asked one may run, else 0. The caller reports the pass through delete_timer_passed.
int delete_timer_tick(stDeleteTimer* t, int busy);
void delete_timer_passed(stDeleteTimer* t, int result, int kind = DELETE_PASS_TIMED);
// 1 while a pass must wait: sys_status non-zero, DC power loss or the overwrite pause request.
int delete_pass_busy();
// One pass of the thread at time `now`; the removal result (0, 400 or -1). An asked pass
// removes what it can but never advances the failures that stop recording for the run: those
// come from the timed passes alone, so asks do not bring the card-full stop sooner.
int DeleteFile_pass(stOverwriteInfo_t* info, time_t now, int kind = DELETE_PASS_TIMED);
// One 100 ms tick of the thread at time `now`: a pending card-set change brings the next pass
// forward when that pass can take it, then the pass runs when due. The pass kind run, or 0.
int DeleteFile_tick(stDeleteTimer* t, stOverwriteInfo_t* info, time_t now);
// Passes the thread has run since the start (for the soak and the status report).
unsigned delete_thread_passes();
