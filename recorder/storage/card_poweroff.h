// Card power-off: the power-off step of a card that is present but cannot be mounted, and an
// orderly power-off sequence (wait, check that nothing uses the card, unmount, power off) kept
// as a state machine for a periodic caller. The recorder itself runs only the step.
#pragma once

#include <stdint.h>
#include <time.h>

struct SDCardPowerOffInfoT {
    int32_t state;
    int32_t prev_state;
    int32_t min_on_time;       // seconds of system on-time before the card may go (140)
    int32_t min_wait;          // seconds after the error was seen (20)
    int32_t detect_time;       // seconds since the epoch
    int32_t wait_log_count;
    int32_t server_response;   // the network program answered
    int32_t record_access_checked;
    int32_t network_access_checked;
};
static_assert(sizeof(SDCardPowerOffInfoT) == 36, "nine 32-bit words");

// States of the sequence.
enum {
    SDPOWEROFF_CHECK_ERROR = 0,
    SDPOWEROFF_SET_DETECT_TIME = 1,
    SDPOWEROFF_WAIT = 2,
    SDPOWEROFF_CHECK_ACCESS = 3,
    SDPOWEROFF_UNMOUNT = 4,
    SDPOWEROFF_POWER_OFF = 5,
    SDPOWEROFF_COMPLETE = 6,
};

extern SDCardPowerOffInfoT SDCardPowerOffInfoT_handle;

// What the sequence needs of later subsystems (installed by start-up); an empty entry
// keeps the sequence waiting at the step that needs it.
struct st_POWEROFF_HOOKS {
    int (*on_time)();                  // boot_mgr_get_on_time(): seconds since power-on
    int (*record_off_complete)();      // Check_RecordOff_Complete(): 1 when every file is closed
};
void SDCardPowerOff_SetHooks(const st_POWEROFF_HOOKS* hooks);

// Switches slot 0's power off when a card is present ("1" written to its card-detect entry) and
// sets the card-power-off flag; always 1.
int SDCardPowerOff_PowerOff();
int SDCardPowerOff_Init();
int SDCardPowerOff_ZLX_Response();
// One step of the sequence, now; and the same with the time and the on-time given.
int SDCardPowerOff_Process();
int SDCardPowerOff_Process(time_t now, int on_time);
