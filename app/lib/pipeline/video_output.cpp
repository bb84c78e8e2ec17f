/*
 * Drives a V4L2 output device: sets its mode, then streams a few NV12 buffers filled from the
 * pictures given to Update. The order of use is Open, Init, Prepare, Play, later Stop, DeInit,
 * CleanUp, Close. Update leaves a pointer in mPending under mFrameLock and signals; on the worker
 * thread, OnPlayStep takes a buffer back from the driver, copies the picture in and queues it
 * again. Init queues the buffers black beforehand, so streaming has something to show and to give
 * back. Setup and buffer methods return 1 or 0, whereas the thread hooks return 0 or -1.
 */
#include "video_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "dma_copy.h"
#include "dr_log.h"

namespace {

// One row of the mode table: the name is matched by Init and written to the sysfs mode attribute,
// and output goes to the output attribute. The widths below are multiples of 32, so the line pitch
// set in SetFormat equals the width.
struct Mode {
    const char* name;
    int width, height, field;
    const char* output;
};
const Mode kModes[] = {
    {"NTSC", 704, 480, V4L2_FIELD_INTERLACED, "COMPOSITE"},
    {"PAL", 704, 576, V4L2_FIELD_INTERLACED, "COMPOSITE"},
    {"320x240", 320, 224, V4L2_FIELD_NONE, "LCD"},
    {"240x320", 224, 320, V4L2_FIELD_NONE, "LCD"},
    {"640x480", 640, 480, V4L2_FIELD_NONE, "LCD"},
    {"720P-30", 1280, 720, V4L2_FIELD_NONE, "LCD"},
    {"1080I-30", 1920, 1080, V4L2_FIELD_NONE, "LCD"},
};

// How long the display thread waits for a pending frame before it looks at its commands again.
constexpr int kIdleWaitMs = 50;

// One value into a display sysfs attribute, written directly (no shell).
int write_attr(const char* path, const char* value) {
    int fd = bsp_open(path, O_WRONLY);
    if (fd < 0) return -1;
    size_t len = strlen(value);
    // A short write counts as a failure, since the attribute would have received only part of the
    // value.
    int rc = bsp_write(fd, value, len) == (ssize_t)len ? 0 : -1;
    bsp_close(fd);
    return rc;
}

}  // namespace

V4L2Display::V4L2Display()
    : mnFd(-1),
      mDqCount(0),
      mCurBuf{},
      mDevName(nullptr),
      mWidth(704),
      mHeight(480),
      mField(V4L2_FIELD_INTERLACED),
      mOutput(nullptr),
      mMode(nullptr),
      mBufCount(kMaxBuffers),
      mMemory(V4L2_MEMORY_MMAP),
      mArrBuf{},
      mPending(nullptr) {}

V4L2Display::~V4L2Display() {
    // The thread uses the descriptor and the buffers, so it has to end before either is released
    // below.
    if (IsRunThread()) {
        Stop();
        CleanUp();
    }
    if (mnFd >= 0) Close();
    FreeBuffers();
    free(mDevName);
}

int V4L2Display::Xioctl(unsigned long request, void* arg) {
    return video_xioctl(mnFd, request, arg);
}

bool V4L2Display::OnIoctl(int request, void* arg) {
    // Request codes with the top bit set are negative as int. Going through unsigned first keeps
    // the sign from spreading into the upper half where unsigned long has 64 bits.
    return Xioctl((unsigned long)(unsigned)request, arg) == 0;
}

int V4L2Display::Open(const char* path) {
    if (!path || !*path) {
        LOG_E("devName is invalid\n");
        return 0;
    }
    // The new name is copied before the old one is freed, so a failed copy leaves the old name in
    // place.
    char* copy = strdup(path);
    if (!copy) {
        LOG_E("failed to strdup(%s)\n", path);
        return 0;
    }
    free(mDevName);
    mDevName = copy;
    // A descriptor that is already open is kept; Close has to come first to open the device anew.
    if (mnFd < 0) {
        mnFd = bsp_open(mDevName, O_RDWR);
        if (mnFd < 0) {
            LOG_E("Cannot open '%s': %d, %s\n", mDevName, errno, strerror(errno));
            return 0;
        }
    }
    return 1;
}

int V4L2Display::Close() {
    if (mnFd < 0) return 0;
    bsp_close(mnFd);
    mnFd = -1;
    return 1;
}

int V4L2Display::Init(const char* mode) {
    LOG_T("mode(%s)\n", mode ? mode : "(null)");
    // A null or empty mode means NTSC. An unknown name matches no row and leaves the settings as
    // they were: after construction that is 704x480 interlaced with no output, and the sysfs
    // writes are then skipped.
    const char* name = mode && *mode ? mode : "NTSC";
    for (const Mode& m : kModes) {
        if (strcmp(m.name, name) == 0) {
            mWidth = m.width;
            mHeight = m.height;
            mField = m.field;
            mOutput = m.output;
            mMode = m.name;
            break;
        }
    }
    LOG_T("%dx%d,%d,%s,%s\n", mWidth, mHeight, mField, mOutput ? mOutput : "(null)",
          mMode ? mMode : "(null)");
    if (mOutput) {
        const struct {
            const char* path;
            const char* value;
        } steps[] = {{"/sys/class/davinci_display/ch0/enable", "on"},
                     {"/sys/class/davinci_display/ch0/output", mOutput},
                     {"/sys/class/davinci_display/ch0/mode", mMode}};
        // Written in table order, and the first failure ends Init before the device format is
        // touched.
        for (const auto& s : steps) {
            if (write_attr(s.path, s.value) != 0) {
                LOG_E("failed to (echo %s > %s)\n", s.value, s.path);
                return 0;
            }
        }
    }
    if (!SetFormat(mWidth, mHeight, V4L2_PIX_FMT_NV12, (uint32_t)mField)) {
        LOG_E("failed to SetFormat()\n");
        return 0;
    }
    if (!SetDigitalZoom(mWidth, mHeight, 1)) {
        LOG_E("failed to SetDigitalZoom()\n");
        return 0;
    }
    if (!RequestFrameBuffer(kMaxBuffers, V4L2_MEMORY_USERPTR)) {
        LOG_E("failed to RequestFrameBuffer()\n");
        return 0;
    }
    return 1;
}

int V4L2Display::SetFormat(int width, int height, uint32_t pixelformat, uint32_t field) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (Xioctl(VIDIOC_G_FMT, &fmt) != 0) {
        LOG_E("VIDIOC_G_FMT failed %d, %s\n", errno, strerror(errno));
        return 0;
    }
    fmt.fmt.pix.pixelformat = pixelformat;
    fmt.fmt.pix.field = field;
    // The size is only ever lowered from what the driver reports: with 720 reported, a request for
    // 704 gives 704, while a request for 1280 leaves 720.
    if (width != 0 && (int)fmt.fmt.pix.width >= width) fmt.fmt.pix.width = (uint32_t)width;
    if (height != 0 && (int)fmt.fmt.pix.height >= height) fmt.fmt.pix.height = (uint32_t)height;
    // The pitch is the requested width rounded up to 32 bytes: 704 stays 704, 720 would become
    // 736. NV12 needs one and a half bytes per pixel, so 704x480 gives 506880 bytes, the same size
    // RequestFrameBuffer allocates.
    fmt.fmt.pix.bytesperline = (uint32_t)((width + 31) / 32 * 32);
    fmt.fmt.pix.sizeimage = fmt.fmt.pix.bytesperline * (uint32_t)height * 3 / 2;
    if (Xioctl(VIDIOC_S_FMT, &fmt) != 0) {
        LOG_E("Failed to set format %d x %d (%d x %d)\n", width, height, (int)fmt.fmt.pix.width,
              (int)fmt.fmt.pix.height);
        return 0;
    }
    LOG_T("width(%d), height(%d), bytestride(%d)\n", (int)fmt.fmt.pix.width, (int)fmt.fmt.pix.height,
          (int)fmt.fmt.pix.bytesperline);
    return 1;
}

int V4L2Display::SetDigitalZoom(int width, int height, int zoom) {
    if (zoom < 1 || zoom > 4) {
        LOG_E("Invalid parameter %d\n", zoom);
        return 1;
    }
    v4l2_cropcap cropcap{};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (Xioctl(VIDIOC_CROPCAP, &cropcap) != 0) {
        LOG_E("VIDIOC_CROPCAP failed %d, %s\n", errno, strerror(errno));
        return 0;
    }
    v4l2_crop crop{};
    crop.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // Failing to read or set the crop is only logged, so Init goes on with the window the driver
    // has; a failed CROPCAP does end it, as the bounds are needed below.
    if (Xioctl(VIDIOC_G_CROP, &crop) != 0) LOG_E("VIDIOC_G_CROP failed %d, %s\n", errno, strerror(errno));
    int bw = (int)cropcap.bounds.width, bh = (int)cropcap.bounds.height;
    int cw = bw > width ? width : bw, ch = bh > height ? height : bh;
    crop.c.width = (uint32_t)cw;
    crop.c.height = (uint32_t)ch;
    // Centres the window within the bounds and rounds its corner up to an even position. Bounds
    // 720 wide with a 704 picture give (8 + 1) & ~1 = 8; a margin of 7 would also become 8.
    crop.c.left = ((bw - cw) / 2 + 1) & ~1;
    crop.c.top = ((bh - ch) / 2 + 1) & ~1;
    if (Xioctl(VIDIOC_S_CROP, &crop) != 0) LOG_E("VIDIOC_S_CROP failed %d, %s\n", errno, strerror(errno));
    return 1;
}

void V4L2Display::ClearFrameBuffer(void* start) {
    size_t luma = (size_t)mWidth * mHeight;
    // Black in NV12: zero luma, then interleaved chroma at its neutral value 128. Chroma has half
    // as many bytes as luma, so 704x480 clears 337920 and then 168960 bytes.
    memset(start, 0, luma);
    memset(static_cast<char*>(start) + luma, 128, luma / 2);
}

void V4L2Display::FreeBuffers() {
    video_free_buffers(mArrBuf, kMaxBuffers, mMemory);
}

int V4L2Display::RequestFrameBuffer(int count, int memory) {
    if (mnFd < 0) return 0;
    if (count > kMaxBuffers) count = kMaxBuffers;
    // Must come before mMemory changes, because the old buffers are released according to the kind
    // they were made with.
    FreeBuffers();
    mBufCount = count;
    mMemory = memory;
    const int granted = video_request_buffers(mnFd, V4L2_BUF_TYPE_VIDEO_OUTPUT, memory, count);
    if (granted < 0) return 0;
    if (granted < count) {
        LOG_E("Insufficient buffer memory on %s\n", mDevName ? mDevName : "");
        return 0;
    }
    // More granted than asked: the table has room for what was asked.
    mBufCount = count;
    size_t size = (size_t)mWidth * mHeight * 3 / 2;
    for (int i = 0; i < mBufCount; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        buf.memory = (uint32_t)memory;
        buf.index = (uint32_t)i;
        // Buffers made before a failure stay in mArrBuf, where the next FreeBuffers finds them.
        if (!video_prepare_buffer(mnFd, memory, size, &buf, &mArrBuf[i])) return 0;
        LOG_T("mArrBuf[%d] : %d, %p\n", i, (int)mArrBuf[i].length, mArrBuf[i].start);
        // Cleared before queuing, since from then on the buffer belongs to the driver until it is
        // dequeued.
        ClearFrameBuffer(mArrBuf[i].start);
        if (Xioctl(VIDIOC_QBUF, &buf) != 0) {
            LOG_E("VIODIC_QBUF failed (%s)\n", strerror(errno));
            return 0;
        }
    }
    mDqCount = 0;
    return 1;
}

int V4L2Display::DeInit() {
    // Needs the descriptor, so DeInit has to run before Close. Otherwise the memory could be freed
    // while the driver still holds its address.
    if (mMemory == V4L2_MEMORY_USERPTR && mnFd >= 0) {
        int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        Xioctl(VIDIOC_STREAMOFF, &type);  // the driver lets go of the buffers
    }
    FreeBuffers();
    write_attr("/sys/class/davinci_display/ch0/enable", "off");
    return 1;
}

int V4L2Display::Prepare() {
    if (Execute("V4L2Display") != 0) {
        LOG_E("error : failed to %s()\n", "Prepare");
        return -1;
    }
    return 0;
}

int V4L2Display::Play() {
    CallCommand(THREAD_CMD_PLAY);
    return 0;
}

int V4L2Display::Stop() {
    CallCommand(THREAD_CMD_STOP);
    return 0;
}

int V4L2Display::CleanUp() {
    Terminate();
    return 0;
}

int V4L2Display::Update(unsigned char* picture, unsigned length) {
    (void)length;
    // Keeps the address only and copies no pixels here. A newer picture replaces one the display
    // thread has not yet taken, so a slow display drops frames and builds no queue.
    CAutoLock lock(&mFrameLock);
    mPending = picture;
    mFrameLock.Signal();
    return 1;
}

int V4L2Display::StreamOn() {
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (Xioctl(VIDIOC_STREAMON, &type) != 0) {
        LOG_E("failed to VIDIOC_STREAMON\n");
        return 0;
    }
    return 1;
}

int V4L2Display::StreamOff() {
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (Xioctl(VIDIOC_STREAMOFF, &type) != 0) {
        LOG_E("failed to VIDIOC_STREAMOFF\n");
        return 0;
    }
    return 1;
}

int V4L2Display::DQbuf(int timeoutMs) {
    if (mnFd < 0) {
        LOG_E("mnFd(%d)\n", mnFd);
        return 0;
    }
    memset(&mCurBuf, 0, sizeof mCurBuf);
    // The driver needs type and memory to find the queue; it fills in the rest, including the
    // index of the buffer it gives back.
    mCurBuf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    mCurBuf.memory = (uint32_t)mMemory;
    // Polling first puts a limit on the wait, which the dequeue alone would not have on a blocking
    // descriptor.
    pollfd pfd{mnFd, POLLIN, 0};
    int rc = bsp_poll(&pfd, 1, timeoutMs);
    if (rc <= 0) {
        LOG_E("ret(%d)\n", rc);
        return 0;
    }
    if (!(pfd.revents & POLLIN)) {
        LOG_E("No Event\n");
        return 0;
    }
    rc = Xioctl(VIDIOC_DQBUF, &mCurBuf);
    if (rc != 0) {
        LOG_E("failed to VIDIOC_DQBUF. %d\n", rc);
        memset(&mCurBuf, 0, sizeof mCurBuf);
        return 0;
    }
    mDqCount++;
    return 1;
}

int V4L2Display::Qbuf() {
    // Hands back the buffer that the last successful DQbuf left in mCurBuf, so the two calls must
    // come in pairs.
    if (Xioctl(VIDIOC_QBUF, &mCurBuf) != 0) {
        LOG_E("failed to VIDIOC_QBUF\n");
        return 0;
    }
    return 1;
}

int V4L2Display::OnPlayStart() {
    return StreamOn() ? 0 : -1;
}

int V4L2Display::OnPlayStop() {
    return StreamOff() ? 0 : -1;
}

int V4L2Display::OnPlayStep() {
    {
        // Wait for a frame instead of spinning; bounded so that a stop command is seen soon.
        CAutoLock lock(&mFrameLock);
        if (!mPending) mFrameLock.TimedWait(kIdleWaitMs);
        if (!mPending) return 0;
    }
    // The lock is not held here: the wait can last a second, and Update would block the capturing
    // thread for as long. On failure mPending stays set for a later step.
    if (!DQbuf(1000)) {
        LOG_E("failed to DQbuf()\n");
        return -1;
    }
    CAutoLock lock(&mFrameLock);
    // Locked again until the copy is done, so Update cannot swap the pointer midway. If a newer
    // picture arrived during the dequeue, that one is shown.
    uint32_t i = mCurBuf.index;
    if (i < (uint32_t)mBufCount && mArrBuf[i].start && mPending)
        DM365MM_videocopy(mArrBuf[i].start, reinterpret_cast<char*>(mPending), (unsigned)mWidth,
                          (unsigned)mHeight, 0);
    // Queued even when the copy was skipped, or the driver would have one buffer fewer from then
    // on.
    Qbuf();
    mPending = nullptr;
    return 0;
}
