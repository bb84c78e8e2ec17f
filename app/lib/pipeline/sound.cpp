#include "sound.h"

#include "dr_log.h"

// TODO(build-order): start the sound thread.
int sound_thread_create() {
    return 0;
}
// TODO(build-order): stop the sound thread.
void sound_thread_destroy() {}

void sound_play_soundID(int id) {
    // Negative ids are refused as well: they would index outside the sound table.
    if (id < 0 || id > SOUND_ID_MAX) {
        LOG_D("wrong soundID(%d), skip\n", id);
        return;
    }
    LOG_D("soundID(%d) play\n", id);
    // TODO(build-order): hand the id to the sound thread.
}

// TODO(build-order): apply the event's buzzer setting and play its sound.
void sound_play_eventID(int id) {
    LOG_D("event ID(%d) sound not played yet\n", id);
}
