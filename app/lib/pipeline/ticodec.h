// The codec engine handle shared by every encoder, and the H.264 and JPEG encoders that the
// video pipeline and the picture stream hand their captured frames to.
#pragma once

#include <stdint.h>

#include "codec_engine.h"
#include "lock.h"
#include "pipeline.h"

// One encoded frame. The caller clears it before each Encode.
struct kv_enc_frame_info {
    uint32_t sec;  // capture time, from the input frame
    uint32_t usec;
    int32_t size;            // encoded bytes
    int16_t fps;             // the encoder's frame rate
    int32_t frame_no;        // within the capture second, from the input frame
    uint16_t i_frame_count;  // I-frames so far (wraps)
    uint16_t since_i_frame;  // frames since the last I-frame
    int32_t key_frame;       // 1 for an IDR frame and for every JPEG picture
};

// The one process-wide engine "codec", opened once and counted per user.
class CTiCERuntime {
public:
    CTiCERuntime() = default;
    ~CTiCERuntime() {}
    // The engine handle, or nullptr when it cannot be opened.
    Engine_Handle OpenCodecEngine();
    // Gives one open back; the last closes the engine.
    void CloseCodecEngine();
    Engine_Handle GetCodecEngine();
    int OpenCount();

private:
    Engine_Handle m_engine = nullptr;
    int m_count = 0;
    CLock m_lock;  // the front and rear pipelines open and close at nearly the same time
};

extern CTiCERuntime CERunTime;

class CTiEncoder {
public:
    // The engine must be open: its handle is taken here.
    CTiEncoder(int channel, int width, int height, int fps, int bitrate, int qualityLevel);
    virtual ~CTiEncoder() {}
    CTiEncoder(const CTiEncoder&) = delete;
    CTiEncoder& operator=(const CTiEncoder&) = delete;

    // 0 when ready, -1 otherwise.
    virtual int Open() = 0;
    // True after an Open that succeeded, until Close.
    bool IsOpen() const { return mEncode != nullptr; }
    virtual int Close() = 0;
    virtual int Reset(unsigned bitrate) {
        (void)bitrate;
        return 0;
    }
    // The encoded bytes (valid until a later Encode reuses their place), or nullptr on any
    // failure; `out` is filled only on success.
    virtual unsigned char* Encode(unsigned char* data, int size, kv_video_frame_info* in,
                                  kv_enc_frame_info* out) = 0;

    int QualityFactor() const { return m_quality; }

protected:
    Engine_Handle mEngine;
    int m_width;
    int m_height;
    int m_fps;
    int m_bitrate;
    int m_quality;
    int m_channel;
    uint16_t m_i_frame_count = 0;
    uint16_t m_since_i_frame = 0;
    void* mEncode = nullptr;
};

class CTiH264Enc : public CTiEncoder {
public:
    CTiH264Enc(int channel, int width, int height, int fps, int bitrate);
    ~CTiH264Enc() override;
    int Open() override;
    // Deletes the codec instance and gives the output ring back.
    int Close() override;
    // Applies a new bit rate and asks for an IDR frame next.
    int Reset(unsigned bitrate) override;
    unsigned char* Encode(unsigned char* data, int size, kv_video_frame_info* in,
                          kv_enc_frame_info* out) override;
    // Bytes per line of the pictures given to Encode, when the capture pads its lines (a
    // 720-wide capture has lines of 736); the width when not set.
    void SetInputPitch(int pitch) { m_pitch = pitch; }

    static constexpr int kRingMaxMiB = 28;
    static constexpr int kRingMinMiB = 10;
    static constexpr int kRingHeadroom = 1 << 20;  // a frame starts with at least this before the end

protected:
    VIDENC1_Params m_create;
    VIDENC1_DynamicParams m_dynamic;
    VIDENC1_Status m_status;
    int mStatus = 0;
    unsigned char* m_ring = nullptr;
    int m_ring_size = 0;
    int m_write_offset = 0;
    int m_pitch = 0;
};

class CTiJpegEnc : public CTiEncoder {
public:
    CTiJpegEnc(int channel, int width, int height, int fps, int bitrate, int qualityLevel);
    ~CTiJpegEnc() override;
    int Open() override;
    // Deletes the codec instance and gives the output buffer back.
    int Close() override;
    unsigned char* Encode(unsigned char* data, int size, kv_video_frame_info* in,
                          kv_enc_frame_info* out) override;

    static constexpr int kOutputSize = 1 << 20;

protected:
    IMGENC1_Params m_create;
    IMGENC1_DynamicParams m_dynamic;
    IMGENC1_Status m_status;
    int mStatus = 0;
    unsigned char* m_output = nullptr;
    int m_output_size = 0;
};
