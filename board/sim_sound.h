// Test side of the simulated sound codec: the mixer's elements, and where the PCM streams of
// the board's names take and leave their samples under the board root.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Board paths of the simulated codec: the microphone's samples (a WAV or raw 16-bit mono file,
// looped; exact zeros when it is missing) and everything written for playback (raw 16-bit).
constexpr const char* SIM_SOUND_MIC = "/sim/audio/mic.wav";
constexpr const char* SIM_SOUND_SPEAKER = "/sim/audio/speaker.raw";
// The ALSA configuration written under the root.
constexpr const char* SIM_SOUND_ALSA_CONF = "/sim/audio/asound.conf";

struct sim_mixer_element {
    std::string name;
    bool has_volume[2];  // playback, capture
    long min[2], max[2];
    long volume[2];
    bool has_switch[2];
    int on[2];
};

// Elements back to their defaults: "ALC" (capture switch), "Capture" (capture volume 0..31),
// "Speaker Out" and "Line Out" (playback switches, off), "Mono DAC" (playback volume 0..31).
void sim_mixer_reset();
// A copy of the element; false when it does not exist.
bool sim_mixer_get(const char* element, sim_mixer_element* out);
// Replaces or removes (nullptr) an element.
void sim_mixer_set(const char* element, const sim_mixer_element* value);
// Every switch change as "<element>=<0|1>", in order, since the last reset.
std::vector<std::string> sim_mixer_trace();
// The codec's clock runs `factor` times faster than real time for streams opened from now on
// (1 by default): tests play and capture seconds of sound in milliseconds.
void sim_sound_set_speed(long factor);
// The 16-bit samples that reached the speaker so far.
std::vector<int16_t> sim_sound_played();
