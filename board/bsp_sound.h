// Sound codec of the board: the PCM streams are ALSA's (by the board's device names); the
// mixer elements of the codec are reached through these calls.
#pragma once

// Before a PCM is opened: on the simulated board, makes ALSA read the board root's
// configuration (written when missing), under which the board's PCM names resolve to the
// simulated codec. 0, or -1 when the configuration cannot be written.
int bsp_sound_prepare();

// One open mixer of a card ("default").
struct bsp_mixer;
// nullptr when the card has no mixer.
bsp_mixer* bsp_mixer_open(const char* card);
void bsp_mixer_close(bsp_mixer* mixer);

enum bsp_mixer_dir { BSP_MIXER_PLAYBACK = 0, BSP_MIXER_CAPTURE = 1 };
// 1 when the element has a volume of that direction on channel 0, else 0.
int bsp_mixer_has_volume(bsp_mixer* mixer, const char* element, int dir);
// 0 with the volume range, -1 when the element or its volume is missing.
int bsp_mixer_volume_range(bsp_mixer* mixer, const char* element, int dir, long* min, long* max);
// Volume of channel 0; 0 or -1.
int bsp_mixer_set_volume(bsp_mixer* mixer, const char* element, int dir, long value);
// Switch of every channel; 0 or -1 when the element has no such switch.
int bsp_mixer_set_switch(bsp_mixer* mixer, const char* element, int dir, int on);
