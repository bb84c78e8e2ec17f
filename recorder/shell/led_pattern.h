// Panel LEDs: whole-panel patterns and the LED thread ("qm:led", thread id 19).
#pragma once

enum en_LED_PROCESS {
    LED_P_OFF = 0,
    LED_P_ALL_ON = 1,
    LED_P_PARKING_ON = 2,
    LED_P_REC_ON = 5,
    LED_P_COMM_ON = 6,
    LED_P_BLINK_SLOW = 7,
    LED_P_TERMINATE = 8,
};

// TODO(build-order): the LED patterns and the LED thread are not built yet.
void LedProcess(int type);
void* LedThread(void* arg);
