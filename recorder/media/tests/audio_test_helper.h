// WAV files for the audio tests, written byte by byte from the RIFF layout.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// A PCM WAV file: "RIFF" size "WAVE", a 16-byte "fmt " chunk, optional extra chunks before the
// data, and the "data" chunk.
std::string wav_bytes(const std::vector<int16_t>& samples, int rate = 8000, int channels = 1, int bits = 16,
                      int format = 1, const std::string& extra_chunks = "");
// One chunk: code, little-endian size, data (no pad byte).
std::string wav_chunk(const char* code, const std::string& data);
// A tone of `frames` samples.
std::vector<int16_t> tone(int frames, int period = 16, int amplitude = 8000);
