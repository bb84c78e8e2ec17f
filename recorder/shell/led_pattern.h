// Panel LEDs ("rec", "comm", "parking"): whole-panel patterns, the alert-to-pattern machine and
// the LED thread ("qm:led", thread id 19). Other subsystems only set and clear LED alerts
// (CGlobalStatus::SetLedAlert); this module alone turns them into LED pictures and sounds.
#pragma once

#include <time.h>

enum en_LED_PROCESS {
    LED_P_OFF = 0,
    LED_P_ALL_ON = 1,
    LED_P_PARKING_ON = 2,
    LED_P_REC_ON = 5,
    LED_P_COMM_ON = 6,
    LED_P_BLINK_SLOW = 7,
    LED_P_TERMINATE = 8,
};

// LED bits of a pass's picture.
enum { LED_BIT_REC = 0x4, LED_BIT_COMM = 0x8, LED_BIT_PARKING = 0x10 };

// Pattern bits of the LED machine (one per alert; see led_pattern.cpp for the rules).
enum : unsigned {
    LED_PAT_BOOT = 0x4,
    LED_PAT_BOOT_DONE = 0x8,
    LED_PAT_NORMAL_REC = 0x10,
    LED_PAT_EVENT_REC = 0x20,
    LED_PAT_PARKING = 0x40,
    LED_PAT_NET7 = 0x80,
    LED_PAT_NET8 = 0x100,
    LED_PAT_SPEED1 = 0x200,
    LED_PAT_SPEED2 = 0x400,
    LED_PAT_ALARM = 0x800,
    LED_PAT_FORMAT = 0x1000,
    LED_PAT_CAM_LOSS = 0x2000,
    LED_PAT_CARD_ERROR = 0x4000,
    LED_PAT_NO_CARD = 0x8000,
    LED_PAT_NET_DEVICE = 0x10000,
    LED_PAT_NET_ERROR = 0x20000,
    LED_PAT_NET_DATA = 0x40000,
    LED_PAT_DEFAULT_CFG = 0x80000,
    LED_PAT_EVENT_STANDBY = 0x100000,
};

// Whole-panel pattern (types of en_LED_PROCESS); only type 0 acts once 8 has frozen the panel.
void LedProcess(int type);
// Adds the LED bits of one alert type to the pass's picture (type 0: all off at once); returns
// the bits added.
int LedType(int on, int type, int param);
// Writes the picture's changed LEDs (nothing while the panel is frozen).
void LedRun(unsigned char bits);
int GetInfiniteNorifyState();
int SetInfiniteNorifyState(int state);
void* LedThread(void* arg);

// The alert-to-pattern machine of the LED thread, one pass every 250 ms. Tests drive it pass by
// pass with the tick (50 ms units) and the time.
class CLedMachine {
public:
    // Thread start: all LEDs off, alert 2 (booting) set.
    void Start();
    // One pass at the 50 ms tick `tick` (a multiple of 5) and the time `now`.
    void Pass(int tick, time_t now);
    unsigned Patterns() const { return m_pat; }
    int Phase(unsigned pattern) const;

private:
    void CameraCheck();
    void CarefulDriving();
    void NormalRecEvent(time_t now);
    void AlertsToPatterns();
    void Outputs(int tick);
    bool Active(unsigned p) const { return (m_pat & p) != 0; }
    void SetPattern(unsigned p, bool on);
    bool OneShot(int index, int sound);
    bool OneShotSounded() const;

    unsigned m_pat = 0;
    int m_phase[21] = {};
    int m_sounded[21] = {};
    int m_hold9 = 0, m_hold10 = 0;
    bool m_boot_done = false;
    int m_boot_done_passes = 0;  // the simple model's boot-complete counter (never reset)
    bool m_default_lit = false;  // the default-settings blink is in its lit window
    bool m_careful[4] = {};      // gps2, gps1, pulse2, pulse1
    int m_cam_status = -1;       // last accepted external-camera status (-1 not read yet)
    int m_cam_loss_count = 0;
    time_t m_normal_event_time = 0;
};

// Test side: the terminate freeze, the last picture and the endless-notify state back to start.
void led_pattern_clear();
