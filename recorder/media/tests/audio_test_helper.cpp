/*
 * Builds PCM WAV images in memory, and the square wave used as their content, from the inside out:
 * each chunk's data is finished first, because the size field in front of it is taken from its
 * length.
 */
#include "audio_test_helper.h"

namespace {
std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += (char)((v >> (8 * i)) & 0xFF);
    return s;
}
}  // namespace

std::string wav_chunk(const char* code, const std::string& data) {
    return std::string(code, 4) + le((uint32_t)data.size(), 4) + data;
}

std::string wav_bytes(const std::vector<int16_t>& samples, int rate, int channels, int bits, int format,
                      const std::string& extra) {
    std::string fmt = le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                      le(channels * bits / 8, 2) + le(bits, 2);
    std::string data;
    for (int16_t s : samples) data += le((uint16_t)s, 2);
    std::string body = "WAVE" + wav_chunk("fmt ", fmt) + extra + wav_chunk("data", data);
    return "RIFF" + le((uint32_t)body.size(), 4) + body;
}

std::vector<int16_t> tone(int frames, int period, int amplitude) {
    std::vector<int16_t> out(frames);
    // The first half of each period is positive, the rest negative: with period 16, samples 0 to 7
    // are 8000 and 8 to 15 are -8000.
    for (int i = 0; i < frames; ++i) out[i] = (int16_t)((i % period) < period / 2 ? amplitude : -amplitude);
    return out;
}
