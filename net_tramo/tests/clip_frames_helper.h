// Test side of the clip writers: real H.264 frames from libx264, and independent readers of
// the finished files (ffprobe, libavformat/libavcodec).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct st_TEST_FRAME {
    std::vector<uint8_t> data;  // byte-stream form (start codes)
    bool key;
};

// Encodes `count` frames of a moving pattern with libx264 (one thread, no B-frames), an IDR
// frame every `gop` frames; each IDR frame carries its SPS and PPS in band.
std::vector<st_TEST_FRAME> encode_h264_frames(int width, int height, int count, int gop, int fps);

// The same frame with every start code replaced by a 4-byte big-endian length.
std::vector<uint8_t> to_length_prefixed(const std::vector<uint8_t>& byte_stream);

// First SPS and PPS units of a byte-stream frame (empty when missing).
void find_sps_pps(const std::vector<uint8_t>& byte_stream, std::vector<uint8_t>* sps, std::vector<uint8_t>* pps);

struct st_PROBE {
    std::string codec;
    int width = 0;
    int height = 0;
    int frames = -1;   // nb_read_frames of the first video stream
    double duration = -1;  // seconds, of the first video stream
    int streams = 0;   // streams of any kind
    std::string other; // any line that was not one of the fields (errors)
};
// Runs ffprobe on a host file; false when it could not run.
bool ffprobe_file(const std::string& host_path, st_PROBE* probe);

// Decodes every video frame of a host file with libavformat and libavcodec. Returns the number
// of frames decoded, or -1 when the file does not open; `errors` counts failed calls, frames
// flagged as damaged and error lines of the library.
int decode_file(const std::string& host_path, int* errors, std::vector<uint8_t>* extradata = nullptr);

// The packets of the first stream of a host file, as stored.
std::vector<std::vector<uint8_t>> read_packets(const std::string& host_path);

// Writes bytes to a host file.
void write_host_file(const std::string& host_path, const void* data, size_t size);
// Whole content of a descriptor from its start.
std::vector<uint8_t> read_fd(int fd);
