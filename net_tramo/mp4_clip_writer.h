// MP4 clips of the recorder's H.264 pictures for event mails and preview replies, muxed by
// libavformat into an unlinked temporary file, and the H.264 helpers that the AVI writer
// shares (parameter-set search, AVC decoder configuration record).
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <vector>

struct AVFormatContext;
struct AVStream;
struct AVPacket;
struct AVIOContext;

// ---- H.264 helpers ------------------------------------------------------------------------
// NAL unit types read here.
enum { H264_NAL_SPS = 7, H264_NAL_PPS = 8 };
// Only NAL units that begin in this many leading bytes of a frame are searched for the
// parameter sets.
constexpr int H264_PARAM_SEARCH_BYTES = 32;

// One NAL unit inside a frame: offset of its first (header) byte and its length.
struct st_H264_NAL {
    int offset;
    int length;
};

// True when the frame is in byte-stream form (begins with the start code 00 00 00 01);
// otherwise its units carry 4-byte big-endian length prefixes.
bool h264_is_byte_stream(const uint8_t* frame, int length);
// The NAL units of a byte-stream frame in order. Three- and four-byte start codes are both
// recognised; trailing zero bytes before the next start code belong to no unit. When
// `code_offsets` is given it receives the offset of each unit's start code.
std::vector<st_H264_NAL> h264_byte_stream_units(const uint8_t* frame, int length,
                                                std::vector<int>* code_offsets = nullptr);
// Finds the SPS and PPS among the units that begin in the first H264_PARAM_SEARCH_BYTES of
// a frame (either form). The PPS loses trailing zero bytes. 0, or -1 (logged) when one is
// missing or a length prefix runs past the frame.
int h264_find_parameter_sets(const uint8_t* frame, int length, st_H264_NAL* sps, st_H264_NAL* pps);
// Builds the AVC decoder configuration record (version 1, 4-byte lengths, one SPS, one PPS)
// into an empty `record`. -1 when `record` is already set ("Already set extra data") or the
// sets are too short or too long for the record.
int avc_config_set(std::vector<uint8_t>* record, const uint8_t* sps, int sps_length,
                   const uint8_t* pps, int pps_length);

// ---- temporary-file protocol ----------------------------------------------------------------
// Template of the clip's temporary file.
constexpr const char* MP4_TMP_TEMPLATE = "/tmp/mp4tmp-XXXXXX";
// The muxer writes to our own descriptor (file_open), so the library needs no protocol of its
// own; kept for the start-up order of the application. Returns 0.
int register_tmp_file_protocol();
// Creates a new file from a template ending in "XXXXXX" (six random characters), opened for
// reading and writing, and unlinks it at once so it never outlives its descriptor.
// Returns the descriptor, or the negated errno.
int file_open(const char* path_template);
// Log callback given to the media library: lines at or below its level as "av log : ...".
void mp4_log_callback(void* context, int level, const char* format, va_list arguments);

// ---- clip writer --------------------------------------------------------------------------
class CMP4File {
public:
    // Sets the media library's log level to everything and its callback to mp4_log_callback.
    CMP4File();
    // Closes a clip that was neither detached nor closed.
    ~CMP4File();
    CMP4File(const CMP4File&) = delete;
    CMP4File& operator=(const CMP4File&) = delete;

    // Builds the decoder configuration from the SPS and PPS of a key frame; 0 or -1.
    int UpdateExtraData(const char* frame, int length);
    // Builds the decoder configuration; -1 when one is already set.
    int UpdateExtraData(const char* sps, int sps_length, const char* pps, int pps_length);
    // Opens an MP4 output on a new temporary file and writes its header; 0 or -1 (also when
    // no decoder configuration is set: the clip could not be played).
    int Initialize(int width, int height, int fps);
    // The same for JPEG pictures (the recorder's picture streams): each picture becomes one
    // Motion JPEG sample, every one a key frame; no decoder configuration is needed.
    int InitializeJpeg(int width, int height, int fps);
    // Writes one frame (either NAL form); 0 or -1 (also when not initialised). Frames before
    // the first key frame are dropped (0): a clip starts at its first key frame.
    int AddVideoFrame(const void* data, int length, int key);
    // Finishes the clip and returns a new descriptor of it (positioned at its end), or -1.
    int Detach();
    // Finishes the clip and returns its whole content (malloc'ed, caller frees) and size, or
    // null when not initialised or the clip could not be finished.
    char* Detach(int* size);
    // Finishes the clip and closes it.
    void Close();
    // Adds the video stream (used by Initialize); 0 or -1.
    int SetVideoStream(int width, int height, int fps);

    // The decoder configuration record (null when unset).
    const uint8_t* GetExtraData(int* length) const;
    // Frames written so far.
    int GetFrameCount() const { return mFrames; }

private:
    int Finish();

    AVFormatContext* mFormat = nullptr;  // null when closed
    AVStream* mStream = nullptr;
    AVPacket* mPacket = nullptr;
    std::vector<uint8_t> mExtraData;     // decoder configuration record
    AVIOContext* mIo = nullptr;          // our output over mFd
    int mFd = -1;                        // the unlinked temporary file
    int mFps = 1;
    bool mJpeg = false;                  // Motion JPEG samples instead of H.264
    int mFrames = 0;                     // frames written (their time stamps)
    std::vector<uint8_t> mPacketData;    // a frame in length-prefixed form
};
