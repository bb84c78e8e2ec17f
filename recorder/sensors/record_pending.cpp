#include "record_pending.h"

#include "dr_log.h"
#include "global_system.h"
#include "system_config.h"

// TODO(build-order): the recording engine's record_notify_parking_detect (parking recording
// state and LED alert 6). Until it exists only the mode is logged.
void record_notify_parking_detect(int mode) {
    if (!SYS.usr_cfg.parking_mode_enable) return;
    LOG_D("parking mode %d (recording engine not switched yet)\n", mode);
}
