#include "shell_pending.h"

// TODO(build-order): the sound thread's mute is not built yet.
void sound_thread_set_mute(int on) {
    (void)on;
}
