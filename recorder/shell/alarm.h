// Alarm inputs and outputs. The alarm thread ("qm:alarm", thread id 4; alive bit only, no
// watchdog entry) turns the raw input bits into the debounced alarm-input byte of the current
// data; AlarmOut drives the two outputs through the board's LED-class devices or the
// micro-controller, by power type.
#pragma once

#include <sys/time.h>

// Board alarm-input word read with power type 1 (bit 0 = input 1). Nothing on this board fills
// it yet: a board input would.
extern int AlarmIn_Status_PA;

void* AlarmThread(void* arg);
// Switches output `channel` (0 or 1) on or off; returns 0. May block about half a second in
// the micro-controller command.
int AlarmOut(int channel, int on);
// Drives an output through its LED-class device: off, steady on, or blinking on/off ms.
int AlarmOutPACtrl(int channel, unsigned on, unsigned off);

// State of the input debounce, kept between passes of the alarm thread.
struct st_ALARM_IN_CTX {
    int value;            // the input byte computed by the last pass
    struct timeval last;  // when the stored byte last changed
};
// One 100 ms pass of the alarm thread at `now`: a new non-zero byte is stored at once, a return
// to 0 only once a second has passed since the last change.
void alarm_input_step(st_ALARM_IN_CTX* ctx, struct timeval now);
