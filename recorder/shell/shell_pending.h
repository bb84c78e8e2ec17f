// The shell's call into the sound thread, declared with the signature its caller needs.
#pragma once

// TODO(build-order): the sound thread's mute.
void sound_thread_set_mute(int on);
