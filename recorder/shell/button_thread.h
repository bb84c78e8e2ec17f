// Key thread ("dr:button", thread id 3): the reset key, the record key and the DC power signal
// of "/dev/input/event0", timed in 100 ms ticks and turned into actions.
#pragma once

#include <sys/time.h>

#include "thread.h"

enum { KEY_CODE_RESET = 2, KEY_CODE_RECORD = 3, KEY_CODE_POWER = 4 };
constexpr int KEY_TABLE_SIZE = 8;

// One handled key code: its hold state, counted in ticks from the press.
class CKey {
public:
    explicit CKey(int code);
    void OnPressed(struct timeval now);
    void OnReleased() { m_pressed = 0; }
    // The count so far; while pressed it then grows by one.
    int OnProcess(struct timeval now);
    int GetValue() const { return m_pressed; }
    int GetBootState() const { return m_boot_state; }
    int GetCode() const { return m_code; }

private:
    int m_code;
    int m_pressed = 0;
    struct timeval m_time = {0, 0};
    int m_boot_state = 0;  // boot_status at the press
    int m_count = 0;
};

class CButtonThread : public CThread {
public:
    CButtonThread();
    ~CButtonThread() override;

    // Creates the key objects of codes 2, 3 and 4 (those not there yet).
    void Init();
    void DeInit();
    // Opens the input device: 0, or -1 (logged).
    int Open();
    // Key state at start: every key already held is handled as a press.
    void ReadInitialKeys(struct timeval now);
    // select on the device with a 100 ms time-out that a signal does not shorten: its result.
    int Wait();
    // Reads what the device has and hands each key event to OnKeyChanged: the bytes read, or
    // the failed read's result.
    int ReadInput(struct timeval now);
    // One key change (value non-zero: pressed) or one 100 ms tick without input.
    void OnKeyChanged(int code, int value, struct timeval now);
    void OnTimer(struct timeval now);

    void SetPanicEvent(struct timeval now);
    void SetGsnrCalibration();
    void SetSdFormat();
    void SetShutdown();

    int GetDcLow() const { return m_dc_low; }

protected:
    int OnThread() override;
    virtual void OnKey(int code, int pressed, int count, struct timeval now);
    // Refused while the Wi-Fi SD card holds the special access (log line with the key name).
    bool RefusedBySpecialAccess(int code);

    int m_fd = -1;
    CKey* m_keys[KEY_TABLE_SIZE] = {};
    int m_dc_low = 0;
    struct timeval m_panic = {0, 0};  // 0 when no panic press is pending
};

// Pavon: a 10 s reset key is the key shutdown; the record key needs a 2 s hold for a panic.
class CPavonButtonThread : public CButtonThread {
protected:
    void OnKey(int code, int pressed, int count, struct timeval now) override;
};

// MW4200T: the reset key requests calibration on a release after 3 s or more.
class CVelmorButtonThread : public CButtonThread {
public:
    CVelmorButtonThread();

protected:
    void OnKey(int code, int pressed, int count, struct timeval now) override;
};

// Name of a key code in log lines ("SIGNAL_UNKNOWN" for others).
const char* key_code_name(int code);
// Creates the key thread object for the running model.
CButtonThread* button_thread_create();
