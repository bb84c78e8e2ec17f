// Placeholders of shell services that the event thread and the temperature control call and
// that the shell does not provide yet.
#include <atomic>

#include "temperature.h"

// TODO(build-order): the timer thread's supervision counters own this one.
std::atomic<unsigned> g_cnt_event{0};

// TODO(build-order): the ADC reader's LM26LV conversion; until then a raw reading counts as cool.
float Adc2Temp(int raw) {
    (void)raw;
    return 0.0f;
}
