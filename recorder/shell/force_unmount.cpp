#include "force_unmount.h"

// TODO(build-order): watch the card slots and the ACC request, then reboot.
void AppIdle_forceUmnt_reboot() {}
