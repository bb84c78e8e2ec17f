// Version print of start-up and the power micro-controller version read of the loop. (The debug
// hooks of the same part live in version_print.h.)
#pragma once

// Logs the firmware version and build date, then the board id and micro-controller version.
void dbg_fw_version();
// Reads "/proc/micom_version" into the global state while the stored version is empty.
void check_hw_version();
