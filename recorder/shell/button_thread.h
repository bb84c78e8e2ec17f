// Key thread ("dr:button", thread id 3): the reset key, the record key and the DC power signal
// of "/dev/input/event0".
#pragma once

#include <sys/time.h>

#include "thread.h"

enum { KEY_CODE_RESET = 2, KEY_CODE_RECORD = 3, KEY_CODE_POWER = 4 };

// TODO(build-order): only the DC power signal is handled (power-loss decision and DC recovery);
// the reset and record keys, the key objects and the model variants are not built yet.
class CButtonThread : public CThread {
public:
    CButtonThread();
    ~CButtonThread() override;

    // One key change (value non-zero: pressed) or one 100 ms tick without input.
    void OnKeyChanged(int code, int value, struct timeval now);
    void OnTimer(struct timeval now);

protected:
    int OnThread() override;
    virtual void OnKey(int code, int pressed, int count, struct timeval now);

    int m_fd = -1;
    int m_dc_low = 0;
    int m_power_pressed = 0;
    int m_power_count = 0;
};

// Creates the key thread object for the running model.
CButtonThread* button_thread_create();
