// Two-card switching: with two cards and a record mode that writes one kind to one card at a
// time (1 and 4 continuous, 2 events), recording moves to the other card when the one in use
// runs short of space.
//
// The switch request lives in two register words: `delete_thread_flag` is the request
// (sd_change_request, 1 while the recording engine is to switch) and `delete_thread_timer` the
// minute at which it switches (sd_change_min, -1 when none).
#pragma once

#include <stdint.h>
#include <time.h>

constexpr int SWITCH_RESERVE_K = 409600;  // 400 MB

// 1 when recording should move to the other card (0 on quit, other card counts or modes, or
// while a request is pending).
int Check_2SD_Switch();
// 1 when the card in use has less free space than its threshold.
int check_2SD_current_disk(int record_mode);
// The threshold of the card in use (KB), in signed 64 bits and never below 0; the parts that
// went into it for the log line.
int64_t switch_threshold_k(bool p1_card, int64_t* drv_k, int64_t* net_k);
// Flips the index of the card in use (normal index in modes 1 and 4, event index in mode 2).
int SD_Change_Disk();
// The overwrite manager's request: target minute = minute of `now` + 1 (0 after 59).
void sd_change_request_set(time_t now);
