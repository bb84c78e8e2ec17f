// The manual time file "config/time.ini" a user puts on a card to set the clock by hand, and the
// video decoder's status (signal present, PAL or NTSC).
#pragma once

// Start-up check: applies the first card's time file; on success requests the restart.
void process_ini_timeset();
// Applies one time file: 0 when the clock was written, -1 or the clock-write error otherwise.
int dr_load_time_config(const char* path);

// 1 while the decoder sees no input signal.
int detectVideoLoss();
// 1 PAL, 0 NTSC.
int detectVideoStandard();
void Log_Check_VideoStd_missMatch(int);

// Test side: the pause between two clock-write attempts (200 ms on the board).
void manual_time_set_retry_pause_ms(int ms);
