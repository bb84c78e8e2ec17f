// H.264 video pipeline of one camera: its own worker thread (named after the capture device)
// dequeues each captured frame, thins it to the set frame rate, encodes it with retries for
// empty or oversized key frames, hands the result to the glue's callback, feeds an attached
// picture sub-stream and gives the buffer back to the capture device.
#pragma once

#include <atomic>

#include "adv_thread.h"
#include "aewb_thread.h"
#include "capture.h"
#include "fps_control.h"
#include "pipeline.h"
#include "previewer.h"
#include "ticodec.h"
#include "video_output.h"

// Frames of this many bytes or more are encoded again when they are key frames.
constexpr int VIDEO_FRAME_SIZE_LIMIT = 256000;

class CVideoPipeLine : public CAdvThread, public IPipeLine {
public:
    CVideoPipeLine(const char* captureDevice, const char* displayDevice);
    ~CVideoPipeLine() override;

    int Play() override;
    int Stop() override;
    int Prepare() override;
    int CleanUp() override;
    int SetResolution(int width, int height) override;
    int SetFps(int fps) override;
    int SetQuality(int quality) override;
    // Taken at any time; the encoder gets it with the next first frame of a second.
    int SetBitrate(int bps) override;
    int SetAudioVolume(int volume) override;
    int SetCallBack(PipeLineCallback callback, void* user) override;
    int Destroy() override;

    void SetSubStream(ISubStream* sub) { mSubStream = sub; }
    // The image pipe has one statistics engine and one resizer: with both cameras running the
    // front pipeline owns them, and the other runs without its exposure loop and resizer.
    // Set before Prepare.
    void SetOwnsImagePipeUnits(bool owns) { mOwnsUnits = owns; }
    // Both cameras run: this pipeline owns the units and `other` runs without them. The resizer
    // then serves the other camera's pictures when this one has none. Set before Prepare.
    void ShareImagePipeUnits(CVideoPipeLine* other) {
        other->SetOwnsImagePipeUnits(false);
        other->mUnitsOwner = this;
        mUnitsSharer = other;
    }

    int Width() const { return mnWidth; }
    int Height() const { return mnHeight; }
    int Fps() const { return mnFps; }
    int Bitrate() const { return mnBps.load(std::memory_order_relaxed); }

    // The codec engine is given this long to settle after it opens (2 s on the board; the
    // simulated board's tests shorten it).
    static void SetEngineSettleMs(int ms);

protected:
    int OnStart() override;
    int OnStop() override;
    int OnStep() override;
    int OnPlayStart() override;
    int OnPlayStop() override;
    int OnPlayStep() override;

private:
    bool Running() const;
    // Makes and opens the H.264 encoder when none exists.
    void OpenEncoder();
    void EncodeAndDeliver(unsigned char* image, unsigned length, kv_video_frame_info& desc);

    PipeLineCallback mCallBack = nullptr;
    void* mUserData = nullptr;
    char mCaptureName[128] = {};
    CTiResiser* mResiser = nullptr;
    CTiPreviewer* mPreviewer = nullptr;
    CAewb* mAewb = nullptr;
    V4L2Capture* mCapture = nullptr;
    char mDisplayName[128] = {};
    V4L2Display* mDisplay = nullptr;
    CTiH264Enc* mEncoder = nullptr;
    unsigned char* mLastEncode = nullptr;
    int mnWidth = 1280;
    int mnHeight = 720;
    // Stored by the encoder thread while this pipeline's thread reads it once a second.
    std::atomic<int> mnBps{10000};
    int mnFps = 15;
    int mnGop = 1;
    bool mWaitSecondStart = false;
    bool mEngineOpen = false;
    bool mOwnsUnits = true;
    CVideoPipeLine* mUnitsSharer = nullptr;
    CVideoPipeLine* mUnitsOwner = nullptr;  // set on the camera that runs without the units
    // The resizer's picture behind each main image: the size the one resizer runs at, which
    // may be the other camera's picture size (0 x 0: no second picture).
    int mSecondWidth = 0;
    int mSecondHeight = 0;
    CFpsControl mFpsControl;
    ISubStream* mSubStream = nullptr;
};
