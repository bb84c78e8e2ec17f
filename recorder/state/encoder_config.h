// Picture size and H.264 target bit rate from a channel's resolution code, quality and rate.
#pragma once

// Resolution codes: channel 0 (front, high definition) 0, 1, 2, 6; channel 1 (rear, analogue
// decoder, height by video standard) 3, 4, 5.
int config_getWidth(int channel, int code);
int config_getHeight(int channel, int code);
int get_baseBitrate(int quality, int code);
int get_base_Iframe_Bitrate(int base);
int get_base_Pframe_Bitrate(int base);
int config_getBitrate(int quality, int code, int fps);

// Lowest target bit rate handed to the encoder.
constexpr int ENC_MIN_BITRATE = 102400;

// Capture rate of a camera for a picture height (25 for the 625-line heights, else 30).
int config_sourceFps(int height);
// Rate the frame-rate control actually keeps for a target on that source: the target, or the
// nearest lower rate that has a keep row (0 keeps nothing). The encoder and the recording's
// data header take this rate.
int config_keptFps(int sourceFps, int targetFps);
