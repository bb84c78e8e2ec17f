// Sound thread ("dr:sound", thread id 27) and the sound requests.
#pragma once

constexpr int SOUND_ID_MAX = 35;

// TODO(build-order): the sound thread is not built yet.
// 0 or an error number.
int sound_thread_create();
void sound_thread_destroy();
// Asks the sound thread to play sound `id` (0 to 35); other ids are refused with a log line.
void sound_play_soundID(int id);
// Plays the sound of event `id` when its buzzer setting allows it.
// TODO(build-order): the per-event buzzer settings and the id-to-sound map are not built yet.
void sound_play_eventID(int id);
