// Video output device: shows the newest second picture of the captured frames on the board's
// video output through the display controller's Video4Linux2 output device. A worker thread
// copies each pending picture into a free display buffer with the DMA copier and queues it.
#pragma once

#include <linux/videodev2.h>

#include "adv_thread.h"
#include "capture.h"
#include "lock.h"
#include "video_buffers.h"

class V4L2Display : public CAdvThread, public IxIoctl {
public:
    static constexpr int kMaxBuffers = 3;

    V4L2Display();
    ~V4L2Display() override;

    int Open(const char* path);
    int Close();
    int Init(const char* mode);
    int DeInit();
    int Prepare();
    int Play();
    int Stop();
    int CleanUp();
    int Update(unsigned char* picture, unsigned length);
    int GetWidth() const { return mWidth; }
    int GetHeight() const { return mHeight; }
    const char* GetOutput() const { return mOutput; }
    int GetField() const { return mField; }
    bool OnIoctl(int request, void* arg) override;

    int StreamOn();
    int StreamOff();
    int DQbuf(int timeoutMs);
    int Qbuf();
    int SetFormat(int width, int height, uint32_t pixelformat, uint32_t field);
    int SetDigitalZoom(int width, int height, int zoom);
    int RequestFrameBuffer(int count, int memory);
    void ClearFrameBuffer(void* start);

protected:
    int OnPlayStart() override;
    int OnPlayStop() override;
    int OnPlayStep() override;

private:
    int Xioctl(unsigned long request, void* arg);
    void FreeBuffers();

    using Buf = video_frame_buf;
    int mnFd;
    int mDqCount;
    v4l2_buffer mCurBuf;
    char* mDevName;
    int mWidth, mHeight, mField;
    const char* mOutput;
    const char* mMode;
    CCondLock mFrameLock;
    int mBufCount;
    int mMemory;
    Buf mArrBuf[kMaxBuffers];
    unsigned char* mPending;
};
