// Camera capture device: one camera input of the video front end through the Video4Linux2
// capture device, with five contiguous user-pointer buffers that each hold the main NV12
// picture and, right behind it, the resizer's second picture.
#pragma once

#include <linux/videodev2.h>
#include <stdint.h>
#include <sys/time.h>

#include "dr_log.h"
#include "video_buffers.h"

// One device request on a device that the exposure thread reaches; true when it succeeded.
class IxIoctl {
public:
    virtual bool OnIoctl(int request, void* arg) = 0;

protected:
    IxIoctl() = default;
    ~IxIoctl() = default;
};

// Sensor window position controls (one step per set: 0 left/up, 1 right/down).
constexpr uint32_t CAPTURE_CID_HCENTER = 0x980916;
constexpr uint32_t CAPTURE_CID_VCENTER = 0x980917;

// Standard ids of the capture sizes.
constexpr uint64_t CAPTURE_STD_HD = 0x0400000000000000ull;
constexpr uint64_t CAPTURE_STD_SD = 0x1000000000000000ull;

class V4L2Capture : public IxIoctl {
public:
    static constexpr int kMaxBuffers = 5;

    V4L2Capture();
    // Gives back buffers still held (the pipeline normally does so in DeInit).
    virtual ~V4L2Capture();
    V4L2Capture(const V4L2Capture&) = delete;
    V4L2Capture& operator=(const V4L2Capture&) = delete;

    int Open(const char* path);
    int Close();
    int Init(int width, int height, int width2, int height2);
    // Unmaps memory-mapped buffers and frees the user-pointer ones; the stream must be off.
    int DeInit();
    int StreamOn();
    int StreamOff();
    int DQbuf(int timeoutMs);
    int Qbuf();
    int GetTime(timeval* t);
    int GetFrmInfo(unsigned char*& second, unsigned char*& main, unsigned& length);
    uint64_t GetStandard(int width, int height);
    bool OnIoctl(int request, void* arg) override;
    int GetField();
    int AdjustXYRatio(v4l2_crop& crop, int w, int h);

    // Sensor window position (one step per call), and its file "/home/root/user_sensor_pos.dat".
    int MoveLeft();
    int MoveRight();
    int MoveUp();
    int MoveDown();
    int SaveSensorPosition();
    int RestoreSensorPosition();

    // Steps of crop and zoom, also used on their own.
    int SetDigitalZoom(int width, int height, int zoom);
    int RequestFrameBuffer(int count, int memory);
    int Fd() const { return mFd; }
    int DequeueCount() const { return mDqCount; }
    int BufferCount() const { return mBufCount; }
    // Bytes per line of the main picture as the driver set it (at least the width: a 720-wide
    // picture has lines of 736).
    int GetPitch() const { return mPitch; }

private:
    using Buf = video_frame_buf;
    int Xioctl(unsigned long request, void* arg);
    int CheckCapabilities();
    int SetInput(const char* name);
    int SetStandard(uint64_t std);
    int SetExposure(int value);
    int SetFormat(int width, int height, uint32_t pixelformat, uint32_t field);
    int StepControl(uint32_t id, int value, const char* what);
    void FreeBuffers();

    int mFd;
    int mDqCount;
    v4l2_buffer mCurBuf;
    char* mDevName;
    int mWidth, mHeight;
    int mWidth2, mHeight2;
    int mBufCount;
    int mMemory;
    Buf mArrBuf[kMaxBuffers];
    int mPitch;
    // A camera that stops would log each failed wait: one line a minute with the count instead.
    CLogRepeat mNoEventLog;
    CLogRepeat mDqFailLog;
};

// Bound on single steps when the sensor window is moved back to its stored position: a value
// the driver never reaches must not step for ever.
constexpr int SENSOR_RESTORE_MAX_STEPS = 4096;
