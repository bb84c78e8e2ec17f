/*
 * Turns camera frames into a low-rate JPEG stream. The parent pipeline drives it through the
 * OnSubStream calls: init sets up the rate control, open makes the encoder, prepare starts play,
 * and each frame then enters through OnSubStreamNewVideo. There the rate control picks the frames
 * to keep, a picture of another size is scaled into a buffer owned by the object, and the encoded
 * result goes to the callback. Cleanup ends play and close also drops the encoder. The setters
 * only store values, so they have to run before the step that reads them.
 */
#include "sub_video_pipeline.h"

#include <string.h>

#include "cmem.h"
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
    FreeScaled();
}

namespace {
// Shared by allocation and release, so that CMEM_free is given the same parameters the block was
// allocated with.
CMEM_AllocParams scaled_memory() {
    return CMEM_AllocParams{CMEM_HEAP, CMEM_NONCACHED, 64};
}

// Nearest-pixel scaling of an NV12 picture (`stride` bytes a line) to dw x dh, lines dw long.
void scale_nv12(const unsigned char* src, int sw, int sh, int stride, unsigned char* dst, int dw, int dh) {
    for (int y = 0; y < dh; ++y) {
        // Samples at the centre of each output pixel: from 1280 to 320 wide, x = 0 reads column 2
        // and x = 319 reads column 1278. As 2 * x + 1 stays below 2 * dw, the index never reaches
        // the source width; lines work the same way.
        const unsigned char* line = src + (size_t)((2 * y + 1) * sh / (2 * dh)) * stride;
        unsigned char* out = dst + (size_t)y * dw;
        for (int x = 0; x < dw; ++x) out[x] = line[(2 * x + 1) * sw / (2 * dw)];
    }
    const unsigned char* suv = src + (size_t)stride * sh;
    unsigned char* duv = dst + (size_t)dw * dh;
    const int sw2 = sw / 2, sh2 = sh / 2, dw2 = dw / 2, dh2 = dh / 2;
    for (int y = 0; y < dh2; ++y) {
        const unsigned char* line = suv + (size_t)((2 * y + 1) * sh2 / (2 * dh2)) * stride;
        unsigned char* out = duv + (size_t)y * dw;
        for (int x = 0; x < dw2; ++x) {
            // Counts chroma pairs, not bytes, so that both bytes come from the same pair: from
            // 1280 to 320 wide, x = 0 gives pair 2, which is bytes 4 and 5.
            int sx = (2 * x + 1) * sw2 / (2 * dw2);
            out[2 * x] = line[2 * sx];
            out[2 * x + 1] = line[2 * sx + 1];
        }
    }
}
}  // namespace

// The result stays owned by this object and is overwritten by the next call. Null means a size
// that cannot be scaled or no memory; a source under 2 pixels either way has no chroma pair to
// read.
unsigned char* CSubVideoPipeLine::Scaled(const unsigned char* image, int width, int height, int stride) {
    if (mnWidth <= 0 || mnHeight <= 0 || width < 2 || height < 2) return nullptr;
    // NV12 takes one and a half bytes a pixel: 320 x 240 gives 115200.
    size_t size = (size_t)mnWidth * mnHeight * 3 / 2;
    if (mScaled && mScaledSize != size) FreeScaled();
    if (!mScaled) {
        CMEM_AllocParams mem = scaled_memory();
        mScaled = (unsigned char*)CMEM_alloc(size, &mem);
        if (!mScaled) {
            LOG_E("failed to CMEM_alloc(%d)\n", (int)size);
            return nullptr;
        }
        mScaledSize = size;
    }
    // A stride below the width, such as 0, is taken as lines without padding.
    scale_nv12(image, width, height, stride < width ? width : stride, mScaled, mnWidth, mnHeight);
    return mScaled;
}

void CSubVideoPipeLine::FreeScaled() {
    if (!mScaled) return;
    CMEM_AllocParams mem = scaled_memory();
    CMEM_free(mScaled, &mem);
    mScaled = nullptr;
    mScaledSize = 0;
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

// Needs an object made with new, as the factory does; the pointer is dead afterwards.
int CSubVideoPipeLine::Destroy() {
    delete this;
    return 0;
}

int CSubVideoPipeLine::OnSubStreamInit(int sourceFps) {
    mFpsControl.ResetFPSInfo(sourceFps, mnFps);
    return 0;
}

int CSubVideoPipeLine::OnSubStreamOpen() {
    if (mEncoder) return 0;
    // The stored settings reach the encoder only here, so one changed later waits until the
    // encoder has been closed and made again.
    mEncoder = new CTiJpegEnc(0, mnWidth, mnHeight, mnFps, mnBps, mnQlevel);
    mEncoder->Open();  // a failed encoder answers every Encode with nothing
    return 0;
}

int CSubVideoPipeLine::OnSubStreamPrepare() {
    if (mPlaying) return 0;
    OnSubStreamOpen();  // made at the parent's start; again here only after one failed to open
    mPlaying = true;
    mWaitSecondStart = true;
    return 0;
}

int CSubVideoPipeLine::OnSubStreamCleanUp() {
    mPlaying = false;
    // Kept for the next play, which then loses no frame to an open; one that failed to open
    // is made again then.
    if (mEncoder && !mEncoder->IsOpen()) OnSubStreamClose();
    FreeScaled();
    return 0;
}

int CSubVideoPipeLine::OnSubStreamClose() {
    mPlaying = false;
    delete mEncoder;
    mEncoder = nullptr;
    FreeScaled();
    return 0;
}

int CSubVideoPipeLine::OnSubStreamNewVideo(unsigned char* image, int width, int height, int stride,
                                            timeval& time) {
    kv_video_frame_info desc;
    memset(&desc, 0, sizeof(desc));
    // Runs before the play check, so the rate control also sees frames that arrive while nothing
    // is encoded.
    if (mFpsControl.UpdateFPSInfo(desc, time) != 0) return 0;
    if (mWaitSecondStart) {
        // After a start, frames are dropped until one numbered 0 comes, so output begins at the
        // start of a numbering round.
        if (desc.frame_no != 0) return 0;
        mWaitSecondStart = false;
    }
    if (!mEncoder || !mPlaying || !image) return 0;
    // The resizer runs at the other camera's picture size: this stream's size from it.
    if (width > 0 && height > 0 && (width != mnWidth || height != mnHeight)) {
        image = Scaled(image, width, height, stride);
        if (!image) return 0;
    }

    kv_enc_frame_info info;
    unsigned char* result = nullptr;
    int size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Cleared for each attempt, so no size or key flag is left from the one before.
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
        // A failed encode counts as size 0 and ends the loop here without a retry. Only an
        // oversized key frame is encoded again, up to four attempts in all, and the last result is
        // the one passed on.
        if (size < VIDEO_FRAME_SIZE_LIMIT) break;
        LOG_T("frame size is too big (%d)%u. re-encoding!!!\n", info.key_frame, (unsigned)size);
        if (info.key_frame == 0) break;
    }
    // Runs on the thread that delivered the frame. The info record is a local, so the callback
    // must copy whatever it keeps of it.
    if (size > 0 && result && mCallBack) mCallBack(mUserData, &info, result, size);
    return 0;
}
