#include "video_pipeline.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "dr_log.h"

namespace {
std::atomic<int> g_engine_settle_ms{2000};

// Objects a stuck exposure thread may still use: never freed, held for the process's life.
void keep_for_the_stuck_thread(void* object) {
    static std::mutex lock;
    static auto* kept = new std::vector<void*>();
    std::lock_guard<std::mutex> hold(lock);
    kept->push_back(object);
}

void copy_name(char (&dst)[128], const char* src) {
    strncpy(dst, src, sizeof(dst) - 1);
    dst[sizeof(dst) - 1] = '\0';
}
}  // namespace

void CVideoPipeLine::SetEngineSettleMs(int ms) {
    g_engine_settle_ms = ms < 0 ? 0 : ms;
}

extern "C" IPipeLine* CreateVideoPipeLine(const char* captureDevice, const char* displayDevice) {
    return new CVideoPipeLine(captureDevice, displayDevice);
}

CVideoPipeLine::CVideoPipeLine(const char* captureDevice, const char* displayDevice) {
    if (captureDevice && *captureDevice) {
        copy_name(mCaptureName, captureDevice);
        mCapture = new V4L2Capture();
    }
    if (displayDevice && *displayDevice) {
        copy_name(mDisplayName, displayDevice);
        mDisplay = new V4L2Display();
    }
    mResiser = new CTiResiser();
    mPreviewer = new CTiPreviewer();
    mAewb = new CAewb();
}

CVideoPipeLine::~CVideoPipeLine() {
    if (IsRunThread()) {
        Stop();
        CleanUp();
    }
    delete mDisplay;
    delete mCapture;
    delete mPreviewer;
    delete mAewb;
    delete mResiser;
    delete mEncoder;
}

bool CVideoPipeLine::Running() const {
    return IsRunThread() != 0;
}

int CVideoPipeLine::Prepare() {
    if (Execute(mCaptureName) != 0) LOG_E("error : failed to %s()\n", "Prepare");
    return 0;
}

int CVideoPipeLine::Play() {
    CallCommand(THREAD_CMD_PLAY);
    return 0;
}

int CVideoPipeLine::Stop() {
    CallCommand(THREAD_CMD_STOP);
    return 0;
}

int CVideoPipeLine::CleanUp() {
    Terminate();
    return 0;
}

int CVideoPipeLine::Destroy() {
    delete this;
    return 0;
}

int CVideoPipeLine::SetResolution(int width, int height) {
    if (Running()) {
        LOG_E("Can't set parameter due to thread is running\n");
        return 0;
    }
    mnWidth = width;
    mnHeight = (height + 15) & ~15;  // the encoder works on whole macroblock rows
    return 0;
}

int CVideoPipeLine::SetFps(int fps) {
    if (Running()) {
        LOG_E("Can't set parameter due to thread is running\n");
        return 0;
    }
    mnFps = fps;
    mnGop = 1;
    return 0;
}

int CVideoPipeLine::SetQuality(int) {
    if (Running()) LOG_E("Can't set parameter due to thread is running\n");
    return 0;  // H.264 takes no quality level
}

int CVideoPipeLine::SetBitrate(int bps) {
    mnBps.store(bps, std::memory_order_relaxed);
    LOG_T("%s(), mnFps(%d), mnGop(%d), mnBps(%d)\n", "SetBitrate", mnFps, mnGop, bps);
    return 0;
}

int CVideoPipeLine::SetAudioVolume(int) {
    return 0;
}

int CVideoPipeLine::SetCallBack(PipeLineCallback callback, void* user) {
    if (Running()) {
        LOG_E("Can't set parameter due to thread is running\n");
        return 0;
    }
    mCallBack = callback;
    mUserData = user;
    return 0;
}

int CVideoPipeLine::OnStart() {
    if (!mCapture) {
        LOG_E("Video capture device is not opened\n");
        return -1;
    }
    if (!mAewb) {
        LOG_E("2A device is not opened\n");
        return -1;
    }
    if (!mPreviewer) {
        LOG_E("Previewer device is not opened\n");
        return -1;
    }
    if (!mResiser) {
        LOG_E("Resiser device is not opened\n");
        return -1;
    }
    // Only an open that succeeded is closed again: the engine is shared with the other camera.
    mEngineOpen = CERunTime.OpenCodecEngine() != nullptr;
    int settle = g_engine_settle_ms.load();
    if (settle > 0) usleep((useconds_t)settle * 1000);

    int w = 0, h = 0;
    if (mDisplay) {
        mDisplay->Open(mDisplayName);
        mDisplay->Init(getenv("DISPLAY_MODE"));
        mDisplay->Prepare();
        mDisplay->Play();
        w = mDisplay->GetWidth();
        h = mDisplay->GetHeight();
    } else if (mSubStream) {
        w = mSubStream->GetWidth();
        h = mSubStream->GetHeight();
    }
    if (!mOwnsUnits) LOG_I("%s: exposure loop and resizer belong to the front camera\n", mCaptureName);
    // One resizer for both cameras: the owner runs it at its own picture size, or at the other
    // camera's when it has no pictures of its own. It writes its picture behind every captured
    // frame of both cameras, so each camera's buffers hold it at the size it runs at, and the
    // other camera's sub-stream reads it at that size.
    int rw = w, rh = h;
    if (mOwnsUnits) {
        if ((rw <= 0 || rh <= 0) && mUnitsSharer && mUnitsSharer->mSubStream) {
            rw = mUnitsSharer->mSubStream->GetWidth();
            rh = mUnitsSharer->mSubStream->GetHeight();
        }
    } else if (mUnitsOwner && mUnitsOwner->mSubStream && mUnitsOwner->mSubStream->GetWidth() > 0 &&
               mUnitsOwner->mSubStream->GetHeight() > 0) {
        rw = mUnitsOwner->mSubStream->GetWidth();
        rh = mUnitsOwner->mSubStream->GetHeight();
    }
    if (rw <= 0 || rh <= 0) rw = rh = 0;
    mSecondWidth = rw;
    mSecondHeight = rh;
    if (rw > 0 && rh > 0 && mOwnsUnits) {
        mResiser->Open("/dev/davinci_resizer");
        mResiser->Init(rw, rh, rw, rh);
    }
    // One previewer for both cameras: only its owner sets it up. A second set-up puts the
    // modules back to their defaults under the owner's exposure loop, which sends only changes.
    if (mOwnsUnits) {
        mPreviewer->Open("/dev/davinci_previewer");
        mPreviewer->Init(1);
    }
    unsigned long long standard = mCapture->GetStandard(mnWidth, mnHeight);
    if (mOwnsUnits) {
        mAewb->Open("/dev/dm365_aew");
        mAewb->Init(mnWidth, mnHeight, standard, mCapture, mPreviewer);
    }
    mCapture->Open(mCaptureName);
    mCapture->Init(mnWidth, mnHeight, rw, rh);  // room for the resizer's picture, whoever uses it
    int source = (mnHeight == 288 || mnHeight == 576) ? 25 : 30;
    mFpsControl.ResetFPSInfo(source, mnFps);
    // The encoder and its output ring are made before the capture streams: opening them takes
    // long on a busy board, and a stream that waited for it would fill the capture's few
    // buffers and lose the first frames of the recording.
    OpenEncoder();
    if (mSubStream) mSubStream->OnSubStreamOpen();
    mCapture->StreamOn();
    if (mOwnsUnits) {
        mAewb->Prepare();
        mAewb->Play();
    }

    if (mSubStream) mSubStream->OnSubStreamInit(source);
    return 0;
}

void CVideoPipeLine::OpenEncoder() {
    if (mEncoder) return;
    // Made for the rate the frame-rate control keeps: its rate control then meets the bit rate.
    mEncoder =
        new CTiH264Enc(0, mnWidth, mnHeight, mFpsControl.TargetFps(), mnBps.load(std::memory_order_relaxed));
    if (mCapture) mEncoder->SetInputPitch(mCapture->GetPitch());
    mEncoder->Open();  // a failed encoder answers every Encode with nothing; logged there
}

int CVideoPipeLine::OnStep() {
    if (!mCapture || mCapture->DQbuf(100) <= 0) {
        usleep(30000);
        return 0;
    }
    kv_video_frame_info desc;
    memset(&desc, 0, sizeof(desc));
    timeval t{};
    mCapture->GetTime(&t);
    mFpsControl.UpdateFPSInfo(desc, t);
    if (mSubStream) {
        unsigned char *second = nullptr, *main = nullptr;
        unsigned length = 0;
        mCapture->GetFrmInfo(second, main, length);
        mSubStream->OnSubStreamNewVideo(second, mSecondWidth, mSecondHeight, mSecondWidth, t);
    }
    mCapture->Qbuf();
    return 0;
}

int CVideoPipeLine::OnPlayStart() {
    mWaitSecondStart = true;
    if (mSubStream) mSubStream->OnSubStreamPrepare();
    // The thread's start made it; after a stop it is made again only when it failed to open.
    OpenEncoder();
    return 0;
}

int CVideoPipeLine::OnPlayStop() {
    if (mSubStream) mSubStream->OnSubStreamCleanUp();
    // Kept for the next play (an open there would lose its first frames, as at the first
    // play); the thread's end frees it. One that failed to open goes, to be made again.
    if (mEncoder && !mEncoder->IsOpen()) {
        delete mEncoder;
        mEncoder = nullptr;
    }
    return 0;
}

void CVideoPipeLine::EncodeAndDeliver(unsigned char* image, unsigned length, kv_video_frame_info& desc) {
    kv_enc_frame_info info;
    int size = 0;
    unsigned char* result = nullptr;
    for (int left = 3; left > 0; left--) {
        memset(&info, 0, sizeof(info));
        if (desc.frame_no == 0) mEncoder->Reset((unsigned)mnBps.load(std::memory_order_relaxed));
        result = mEncoder->Encode(image, (int)length, &desc, &info);
        mLastEncode = result;
        if (!result) {
            LOG_E("retry(%d), failed to Encode()\n", left);
            size = 0;
        } else {
            size = info.size;
        }
        if (size == 0) {
            LOG_E("retry(%d), frame size is zero (%d)%u. re-encoding!!!\n", left, info.key_frame, (unsigned)size);
        } else if (size >= VIDEO_FRAME_SIZE_LIMIT) {
            LOG_T("retry(%d), frame size is too big (%d)%u. re-encoding!!!\n", left, info.key_frame,
                  (unsigned)size);
        } else {
            break;
        }
        if (info.key_frame == 0) break;  // a P-frame is never encoded twice
    }
    if (size > 0 && result && mCallBack) mCallBack(mUserData, &info, result, size);
}

int CVideoPipeLine::OnPlayStep() {
    int handled = 0;
    for (; handled < 10 && mCapture; ++handled) {
        if (mCapture->DQbuf(0) <= 0) break;
        kv_video_frame_info desc;
        memset(&desc, 0, sizeof(desc));
        timeval t{};
        mCapture->GetTime(&t);
        unsigned char *second = nullptr, *main = nullptr;
        unsigned length = 0;
        mCapture->GetFrmInfo(second, main, length);
        if (mDisplay) mDisplay->Update(second, 0);
        bool keep = mFpsControl.UpdateFPSInfo(desc, t) == 0;
        if (keep && mWaitSecondStart) {
            if (desc.frame_no != 0)
                keep = false;
            else
                mWaitSecondStart = false;
        }
        if (keep && mEncoder) EncodeAndDeliver(main, length, desc);
        if (mSubStream) mSubStream->OnSubStreamNewVideo(second, mSecondWidth, mSecondHeight, mSecondWidth, t);
        mCapture->Qbuf();
    }
    if (handled == 0) usleep(10000);
    return 0;
}

int CVideoPipeLine::OnStop() {
    int aewb = mAewb ? mAewb->Stop() : 0;
    // Its thread is inside a request to the sensor or the previewer: both stay open with it
    // (never freed), and a later start gets new ones.
    const bool keepDevices = aewb == -2;
    if (aewb != 0) {
        // Its thread sits in the statistics read: it keeps its object, descriptor and buffers
        // (never freed), and a later start gets a new one.
        keep_for_the_stuck_thread(mAewb);
        mAewb = new CAewb();
    } else if (mAewb) {
        mAewb->CleanUp();
        mAewb->DeInit();
        mAewb->Close();
    }
    if (keepDevices) {
        keep_for_the_stuck_thread(mCapture);
        keep_for_the_stuck_thread(mPreviewer);
        mCapture = new V4L2Capture();
        mPreviewer = new CTiPreviewer();
    } else if (mCapture) {
        mCapture->StreamOff();
        mCapture->DeInit();
        mCapture->Close();
    }
    if (mDisplay) {
        mDisplay->Stop();
        mDisplay->DeInit();
        mDisplay->CleanUp();
        mDisplay->Close();
    }
    if (mPreviewer && !keepDevices) mPreviewer->Close();
    if (mResiser) mResiser->Close();
    // The encoders live from the thread's start to here: they go before their engine.
    delete mEncoder;
    mEncoder = nullptr;
    if (mSubStream) mSubStream->OnSubStreamClose();
    if (mEngineOpen) CERunTime.CloseCodecEngine();
    mEngineOpen = false;
    return 0;
}
