#include "sub_video_pipeline.h"

#include <string.h>

#include "dr_log.h"
#include "video_pipeline.h"

extern "C" IPipeLine* CreateSubVideoPipeLine(IPipeLine* parent) {
    return new CSubVideoPipeLine(parent);
}

CSubVideoPipeLine::CSubVideoPipeLine(IPipeLine* parent) : mParent(parent) {
    // Only video pipelines are parents (the glue never passes anything else).
    if (mParent) static_cast<CVideoPipeLine*>(mParent)->SetSubStream(this);
}

CSubVideoPipeLine::~CSubVideoPipeLine() {
    delete mEncoder;
}

int CSubVideoPipeLine::SetResolution(int width, int height) {
    mnWidth = width;
    mnHeight = height;
    return 0;
}

int CSubVideoPipeLine::SetFps(int fps) {
    mnFps = fps;
    mnGop = 1;
    return 0;
}

int CSubVideoPipeLine::SetQuality(int level) {
    mnQlevel = level;
    LOG_I("%s(), mnQlevel(%d)\n", "SetQuality", mnQlevel);
    return 0;
}

int CSubVideoPipeLine::SetBitrate(int bps) {
    mnBps = bps;
    return 0;
}

int CSubVideoPipeLine::SetCallBack(PipeLineCallback callback, void* user) {
    mCallBack = callback;
    mUserData = user;
    return 0;
}

int CSubVideoPipeLine::Destroy() {
    delete this;
    return 0;
}

int CSubVideoPipeLine::OnSubStreamInit(int sourceFps) {
    mFpsControl.ResetFPSInfo(sourceFps, mnFps);
    return 0;
}

int CSubVideoPipeLine::OnSubStreamPrepare() {
    if (mEncoder) return 0;
    mEncoder = new CTiJpegEnc(0, mnWidth, mnHeight, mnFps, mnBps, mnQlevel);
    mEncoder->Open();  // a failed encoder answers every Encode with nothing
    mWaitSecondStart = true;
    return 0;
}

int CSubVideoPipeLine::OnSubStreamCleanUp() {
    delete mEncoder;
    mEncoder = nullptr;
    return 0;
}

int CSubVideoPipeLine::OnSubStreamNewVideo(unsigned char* image, int, int, int, timeval& time) {
    kv_video_frame_info desc;
    memset(&desc, 0, sizeof(desc));
    if (mFpsControl.UpdateFPSInfo(desc, time) != 0) return 0;
    if (mWaitSecondStart) {
        if (desc.frame_no != 0) return 0;
        mWaitSecondStart = false;
    }
    if (!mEncoder) return 0;

    kv_enc_frame_info info;
    unsigned char* result = nullptr;
    int size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        memset(&info, 0, sizeof(info));
        if (desc.frame_no == 0) mEncoder->Reset(1);
        result = mEncoder->Encode(image, 0, &desc, &info);
        if (desc.frame_no == 0) mEncoder->Reset(0);
        mLastEncode = result;
        if (!result) {
            LOG_E("failed to Encode()\n");
            size = 0;
        } else {
            size = info.size;
        }
        if (size < VIDEO_FRAME_SIZE_LIMIT) break;
        LOG_T("frame size is too big (%d)%u. re-encoding!!!\n", info.key_frame, (unsigned)size);
        if (info.key_frame == 0) break;
    }
    if (size > 0 && result && mCallBack) mCallBack(mUserData, &info, result, size);
    return 0;
}
