// JPEG picture stream hanging on a camera's video pipeline: no thread and no device of its
// own; the parent's thread hands it the resizer's second image of every captured frame, and it
// keeps one picture per period of its frame rate for the network program.
#pragma once

#include "fps_control.h"
#include "pipeline.h"
#include "ticodec.h"

class CSubVideoPipeLine final : public IPipeLine, public ISubStream {
public:
    // The parent must be a pipeline made by CreateVideoPipeLine; this registers with it.
    explicit CSubVideoPipeLine(IPipeLine* parent);
    ~CSubVideoPipeLine();

    int Play() override { return 0; }
    int Stop() override { return 0; }
    int Prepare() override { return 0; }
    int CleanUp() override { return 0; }
    int SetResolution(int width, int height) override;
    int SetFps(int fps) override;
    int SetQuality(int level) override;
    int SetBitrate(int bps) override;
    int SetAudioVolume(int) override { return 0; }
    int SetCallBack(PipeLineCallback callback, void* user) override;
    int Destroy() override;

    int OnSubStreamInit(int sourceFps) override;
    int OnSubStreamPrepare() override;
    int OnSubStreamNewVideo(unsigned char* image, int width, int height, int stride, timeval& time) override;
    int OnSubStreamCleanUp() override;
    int GetWidth() override { return mnWidth; }
    int GetHeight() override { return mnHeight; }
    int OnSubStreamOpen() override;
    int OnSubStreamClose() override;

    bool HasEncoder() const { return mEncoder != nullptr; }

private:
    IPipeLine* mParent;
    PipeLineCallback mCallBack = nullptr;
    void* mUserData = nullptr;
    CTiJpegEnc* mEncoder = nullptr;
    unsigned char* mLastEncode = nullptr;
    int mnWidth = 320;
    int mnHeight = 240;
    int mnBps = 10000;
    int mnQlevel = 3;
    int mnFps = 1;
    int mnGop = 1;
    bool mWaitSecondStart = false;
    bool mPlaying = false;  // the parent plays: kept frames are encoded
    CFpsControl mFpsControl;
    // The picture scaled to this stream's size, when the resizer runs at another size: in
    // contiguous memory, as the encoder reads it.
    unsigned char* mScaled = nullptr;
    size_t mScaledSize = 0;
    unsigned char* Scaled(const unsigned char* image, int width, int height, int stride);
    void FreeScaled();
};
