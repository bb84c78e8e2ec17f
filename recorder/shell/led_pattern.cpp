#include "led_pattern.h"

#include "global_data.h"
#include "thread_table.h"

// TODO(build-order): drive the panel LEDs through CLed; only the terminate flag is kept, as
// the pattern rules need it.
void LedProcess(int type) {
    CGlobalStatus* st = GetGlobalStatus();
    if (type == LED_P_TERMINATE) st->SetTerminateLED(1);
}

// TODO(build-order): alerts to patterns; only the life cycle for now.
void* LedThread(void* arg) {
    (void)arg;
    thread_life_idle_body(THREAD_ID_LED);
    return nullptr;
}
