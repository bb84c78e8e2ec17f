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
