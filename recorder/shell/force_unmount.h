// Forced unmount and the idle mode that follows it.
#pragma once

// TODO(build-order): the forced unmount and the idle mode are not built yet.
// Idle-mode step, called by the supervision loop while the forced-unmount state is 2.
void AppIdle_forceUmnt_reboot();
