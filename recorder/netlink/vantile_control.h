// Wi-Fi SD card control thread ("dr:vantilecontrol", thread id 30; MW4200T only).
#pragma once

// TODO(build-order): the Wi-Fi SD card control is not built yet.
// 0 or an error number.
int vantilecontrol_thread_create();
void vantilecontrol_thread_destroy();
// The event thread's per-pass call into the card control (the control's own lock inside).
// TODO(build-order): the card control's event hold; nothing to do while there is no control.
void vantilecontrol_on_event();
