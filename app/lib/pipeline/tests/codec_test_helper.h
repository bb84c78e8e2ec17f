// Pictures for the encoders and an independent decoder to read their output back.
#pragma once

#include <stdint.h>

#include <vector>

// An NV12 picture: a moving gradient with a bar at the frame's position, or noise.
std::vector<uint8_t> nv12_picture(int width, int height, int frame, bool noise = false);

struct DecodedFrame {
    int width = 0;
    int height = 0;
    bool key = false;  // the decoder saw an IDR (H.264) or a whole picture (JPEG)
};

// Decodes H.264 access units one by one with libavcodec; an empty result on a decoder error.
std::vector<DecodedFrame> decode_h264(const std::vector<std::vector<uint8_t>>& units);
// Decodes one JPEG picture; width 0 on failure.
DecodedFrame decode_jpeg(const uint8_t* data, int size);
// True when the access unit holds an IDR slice (NAL type 5).
bool has_idr_nal(const std::vector<uint8_t>& unit);
