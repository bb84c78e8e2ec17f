// Card presence watch, the forced unmount that a key requests, and the idle mode that follows
// it. The steps take the time as input.
#pragma once

#include <time.h>

// Once-a-second watch of the state monitor: card count and the forced-unmount steps.
void update_sdcard_exist(time_t now);
int force_unnmount_Get_shutdown_req();
void force_unnmount_Set_shutdown_req(int v);
// An ACC-on during a forced unmount (hook of the models that record by ACC change).
void force_unmount_notify_AccChangeOn();
// Idle-mode step, called by the supervision loop while the forced-unmount state is 2.
void AppIdle_forceUmnt_reboot();
// `now`: a second on the monotonic clock (the reboot delay is a length of time).
void AppIdle_forceUmnt_reboot_at(time_t now);
// Forced-unmount step (0..3), for reports and tests.
int force_unmount_step();
// Every word back to its start value.
void force_unmount_clear();
