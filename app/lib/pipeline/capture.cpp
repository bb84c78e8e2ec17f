/*
 * Drives the camera through Video4Linux2 from opening to teardown. Init runs on an opened device,
 * checks it, sets input, standard, exposure, format and crop, then allocates and queues the
 * buffers; StreamOn comes after that. DQbuf stores the frame's descriptor in mCurBuf, which
 * GetTime, GetField, GetFrmInfo and Qbuf then read, so one frame is held at a time and goes back
 * through Qbuf before the next DQbuf. Set-up and streaming calls return 1 for success and 0 for
 * failure, while the sensor position calls return 0 and -1.
 */
#include "capture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"

namespace {
const char* const kSensorPosFile = "/home/root/user_sensor_pos.dat";

// Rounds a line length up to a multiple of 32 bytes: 700 gives 731 / 32 = 22, so 704, and 1280
// stays 1280.
int pitch32(int w) {
    return (w + 31) / 32 * 32;
}
}  // namespace

// No descriptor and an empty buffer table, so the destructor is valid even if Open was never
// called. mMemory starts as MMAP, which makes a DeInit before any buffer request skip its
// STREAMOFF.
V4L2Capture::V4L2Capture()
    : mFd(-1),
      mDqCount(0),
      mCurBuf{},
      mDevName(nullptr),
      mWidth(1280),
      mHeight(720),
      mWidth2(0),
      mHeight2(0),
      mBufCount(kMaxBuffers),
      mMemory(V4L2_MEMORY_MMAP),
      mArrBuf{},
      mPitch(pitch32(1280)) {}

V4L2Capture::~V4L2Capture() {
    // The driver must not write into freed memory: close first when still open.
    if (mFd >= 0) Close();
    FreeBuffers();
    free(mDevName);
}

int V4L2Capture::Xioctl(unsigned long request, void* arg) {
    return video_xioctl(mFd, request, arg);
}

// The cast through unsigned stops sign extension: request codes that read from the driver have bit
// 31 set and arrive as a negative int, which a 64-bit unsigned long would otherwise fill with
// leading ones.
bool V4L2Capture::OnIoctl(int request, void* arg) {
    return Xioctl((unsigned long)(unsigned)request, arg) == 0;
}

int V4L2Capture::Open(const char* path) {
    if (!path || !*path) return 0;
    // The copy is made before the old name is freed, so a failed strdup leaves the previous name
    // in place.
    char* copy = strdup(path);
    if (!copy) {
        LOG_E("failed to strdup(%s)\n", path);
        return 0;
    }
    free(mDevName);
    mDevName = copy;
    // On a device that is already open only the stored name changes; the descriptor is kept and
    // the call succeeds.
    if (mFd < 0) {
        mFd = bsp_open(mDevName, O_RDWR);
        if (mFd < 0) {
            LOG_E("Cannot open '%s': %d, %s\n", mDevName, errno, strerror(errno));
            return 0;
        }
    }
    return 1;
}

// Returns 0 when nothing was open. Resetting mFd to -1 keeps a second Close, or the destructor,
// from closing a descriptor number that may have been reused.
int V4L2Capture::Close() {
    if (mFd < 0) return 0;
    bsp_close(mFd);
    mFd = -1;
    return 1;
}

uint64_t V4L2Capture::GetStandard(int width, int height) {
    if ((width == 640 && height == 480) || (width == 320 && height == 240) ||
        (width == 2176 && height == 1632))
        return CAPTURE_STD_SD;
    return CAPTURE_STD_HD;
}

// Both flags are required because frames travel through queued buffers and not through read().
int V4L2Capture::CheckCapabilities() {
    v4l2_capability cap{};
    if (Xioctl(VIDIOC_QUERYCAP, &cap) != 0) return 0;
    return (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) && (cap.capabilities & V4L2_CAP_STREAMING) ? 1 : 0;
}

// Finds the input by its driver name, walking the indices from 0. The driver refuses the first
// index past its last input, and that failure is what ends the search for an unknown name.
int V4L2Capture::SetInput(const char* name) {
    v4l2_input input{};
    for (input.index = 0;; input.index++) {
        if (Xioctl(VIDIOC_ENUMINPUT, &input) != 0) {
            LOG_E("%s input not found (%s)\n", name, strerror(errno));
            return 0;
        }
        if (strcmp((const char*)input.name, name) == 0) break;
    }
    int index = (int)input.index;
    if (Xioctl(VIDIOC_S_INPUT, &index) != 0) {
        LOG_E("Failed to set video input to %d (%s)\n", index, strerror(errno));
        return 0;
    }
    // Reads the selection back, since a driver may accept the request and still keep another
    // input. The start value -1 matches no index.
    int now = -1;
    if (Xioctl(VIDIOC_G_INPUT, &now) != 0) {
        LOG_E("Failed to retrieve video input setting\n");
        return 0;
    }
    if (now != index) {
        LOG_E("Attempted to set video input to %d, but it still has asetting of %d\n", index, now);
        return 0;
    }
    return 1;
}

int V4L2Capture::SetStandard(uint64_t std) {
    v4l2_std_id id = std;
    if (Xioctl(VIDIOC_S_STD, &id) != 0) {
        LOG_E("VIDIOC_S_STD failed on %s (%s)\n", mDevName ? mDevName : "", strerror(errno));
        return 0;
    }
    return 1;
}

int V4L2Capture::SetExposure(int value) {
    v4l2_control ctrl{};
    ctrl.id = V4L2_CID_EXPOSURE;
    ctrl.value = value;
    if (Xioctl(VIDIOC_S_CTRL, &ctrl) != 0) {
        LOG_E("VIDIOC_S_CTRL failed %d, %s\n", errno, strerror(errno));
        return 0;
    }
    return 1;
}

int V4L2Capture::SetFormat(int width, int height, uint32_t pixelformat, uint32_t field) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Starting from the driver's current format keeps its values in the fields that are not set
    // below.
    if (Xioctl(VIDIOC_G_FMT, &fmt) != 0) {
        LOG_E("VIDIOC_G_FMT failed %d, %s\n", errno, strerror(errno));
        return 0;
    }
    fmt.fmt.pix.width = (uint32_t)width;
    fmt.fmt.pix.height = (uint32_t)height;
    fmt.fmt.pix.pixelformat = pixelformat;
    fmt.fmt.pix.field = field;
    fmt.fmt.pix.bytesperline = (uint32_t)pitch32(width);
    // NV12 needs one byte of luma per pixel plus half as much chroma, hence 3 / 2 of pitch times
    // height.
    fmt.fmt.pix.sizeimage = fmt.fmt.pix.bytesperline * (uint32_t)height * 3 / 2;
    if (Xioctl(VIDIOC_TRY_FMT, &fmt) != 0) LOG_E("VIDIOC_TRY_FMT failed %d, %s\n", errno, strerror(errno));
    // TRY_FMT may adjust the size to what the device supports. Such a size is rejected here,
    // because the buffers and the second picture's offset are computed from the requested one.
    if ((int)fmt.fmt.pix.width != width || (int)fmt.fmt.pix.height != height) {
        LOG_E("Failed to set resolution %d x %d (%d x %d)\n", width, height, (int)fmt.fmt.pix.width,
              (int)fmt.fmt.pix.height);
        return 0;
    }
    if (Xioctl(VIDIOC_S_FMT, &fmt) != 0) {
        LOG_E("Failed to set format %d x %d (%d x %d)\n", width, height, (int)fmt.fmt.pix.width,
              (int)fmt.fmt.pix.height);
        return 0;
    }
    // The driver's line length wins if it can hold a line; for a width of 720 a reported 0 falls
    // back to 736.
    mPitch = (int)fmt.fmt.pix.bytesperline >= width ? (int)fmt.fmt.pix.bytesperline : pitch32(width);
    LOG_I("width(%d), height(%d), bytestride(%d)\n", (int)fmt.fmt.pix.width, (int)fmt.fmt.pix.height,
          (int)fmt.fmt.pix.bytesperline);
    return 1;
}

// Centres a crop window inside the sensor bounds. Zoom 1 takes the full width less four lines;
// zoom 2 to 4 take their window from a table chosen by bounds and output width, and without a
// matching table the zoom 1 window stays.
int V4L2Capture::SetDigitalZoom(int width, int height, int zoom) {
    (void)height;
    if (zoom < 1 || zoom > 4) {
        LOG_E("Invalid parameter %d\n", zoom);
        return 1;
    }
    v4l2_cropcap cropcap{};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(VIDIOC_CROPCAP, &cropcap) != 0) {
        LOG_E("VIDIOC_CROPCAP failed %d, %s\n", errno, strerror(errno));
        return 0;
    }
    int bw = (int)cropcap.bounds.width, bh = (int)cropcap.bounds.height;
    LOG_T("cropCap width %d, height %d\n", bw, bh);
    v4l2_crop crop{};
    crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(VIDIOC_G_CROP, &crop) != 0) {
        LOG_E("VIDIOC_G_CROP failed %d, %s\n", errno, strerror(errno));
        return 0;
    }
    LOG_T("crop.c.width(%d), crop.c.height(%d), crop.c.left(%d), crop.c.top(%d)\n", (int)crop.c.width,
          (int)crop.c.height, crop.c.left, crop.c.top);

    int cw = bw, ch = bh - 4;
    // A 1440-wide output does not use the whole wider sensor: with bounds of 1920 the window is
    // 1440 wide and starts at column 240.
    if (bw > width && width == 1440) cw = 1440;
    struct Size {
        int w, h;
    };
    // Crops of zoom 2, 3 and 4.
    static const Size k1792[3] = {{1536, 1152}, {1344, 1008}, {1088, 816}};
    // 16:9 windows. The zoom number is a table step and not a factor: zoom 2 narrows 1920 to 1536,
    // which magnifies 1.25 times.
    static const Size k1920w1920[3] = {{1536, 864}, {1280, 720}, {1024, 576}};
    // 4:3 windows with the same heights as the table above.
    static const Size k1920w1440[3] = {{1152, 864}, {960, 720}, {768, 576}};
    const Size* table = nullptr;
    if (bw == 1792)
        table = k1792;
    else if (bw == 1920 && width == 1920)
        table = k1920w1920;
    else if (bw == 1920 && width == 1440)
        table = k1920w1440;
    // The range check at the top limits zoom to 4, so the index stays within 0 to 2.
    if (table && zoom >= 2) {
        cw = table[zoom - 2].w;
        ch = table[zoom - 2].h;
    }
    crop.c.width = (uint32_t)cw;
    crop.c.height = (uint32_t)ch;
    // Half the spare room goes on each side, rounded down to an even offset. In 1920x1080 bounds a
    // 1280x720 window starts at 320, 180; with 1082 lines the top would be 181 and becomes 180.
    crop.c.left = ((bw - cw) / 2) & ~1;
    crop.c.top = ((bh - ch) / 2) & ~1;
    LOG_T("crop.c.width(%d), crop.c.height(%d), crop.c.left(%d), crop.c.top(%d)\n", (int)crop.c.width,
          (int)crop.c.height, crop.c.left, crop.c.top);
    if (Xioctl(VIDIOC_S_CROP, &crop) != 0) {
        LOG_E("VIDIOC_S_CROP failed %d, %s\n", errno, strerror(errno));
        return 0;
    }
    return 1;
}

// Passes the whole table, not just mBufCount entries, so a request that failed halfway is cleaned
// up too. It relies on mMemory still naming the type the buffers were made with.
void V4L2Capture::FreeBuffers() {
    video_free_buffers(mArrBuf, kMaxBuffers, mMemory);
}

// Replaces all buffers and queues the new ones, ready for StreamOn. On failure the buffers
// prepared so far stay in mArrBuf until the next FreeBuffers.
int V4L2Capture::RequestFrameBuffer(int count, int memory) {
    LOG_I(" %s(%d, %d)\n", "RequestFrameBuffer", count, memory);
    if (mFd < 0) return 0;
    if (count > kMaxBuffers) count = kMaxBuffers;
    FreeBuffers();  // a second request replaces the buffers of the first
    mBufCount = count;
    mMemory = memory;
    const int granted = video_request_buffers(mFd, V4L2_BUF_TYPE_VIDEO_CAPTURE, memory, count);
    if (granted < 0) return 0;
    // The table has room for what was asked: more granted buffers stay unused.
    if (granted > count) LOG_E("driver granted %d buffers, using %d\n", granted, count);
    // Fewer granted buffers are accepted: 5 asked and 3 granted leaves 3 in use.
    mBufCount = granted < count ? granted : count;
    if (mBufCount <= 0) {
        LOG_E("failed to VIDIOC_REQBUFS\n");
        return 0;
    }
    // One buffer holds both pictures: 1280x720 takes 1382400 bytes and a second picture of 640x352
    // adds 337920, together 1720320.
    size_t size = (size_t)pitch32(mWidth) * mHeight * 3 / 2;
    if (mWidth2 > 0 && mHeight2 > 0) size += (size_t)pitch32(mWidth2) * mHeight2 * 3 / 2;
    for (int i = 0; i < mBufCount; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = (uint32_t)memory;
        buf.index = (uint32_t)i;
        if (!video_prepare_buffer(mFd, memory, size, &buf, &mArrBuf[i])) return 0;
        if (Xioctl(VIDIOC_QBUF, &buf) != 0) {
            LOG_E("VIODIC_QBUF failed (%s)\n", strerror(errno));
            return 0;
        }
        LOG_I("mArrBuf[%d] : %d, %p\n", i, (int)mArrBuf[i].length, mArrBuf[i].start);
    }
    mDqCount = 0;
    LOG_I("~%s(%d, %d)\n", "RequestFrameBuffer", count, memory);
    return 1;
}

int V4L2Capture::Init(int width, int height, int width2, int height2) {
    // The sizes are stored first because RequestFrameBuffer computes the buffer size from them.
    mWidth = width;
    mHeight = height;
    mWidth2 = width2;
    mHeight2 = height2;
    mPitch = pitch32(width);
    uint64_t std = GetStandard(width, height);
    if (!CheckCapabilities()) {
        LOG_E("failed to CheckCapabilities()\n");
        return 0;
    }
    if (!SetInput("Camera")) {
        LOG_E("failed to SetInput()\n");
        return 0;
    }
    if (!SetStandard(std)) {
        LOG_E("failed to SetStandard()\n");
        return 0;
    }
    if (!SetExposure(std == CAPTURE_STD_SD ? 200 : 1110)) {
        LOG_E("failed to SetExposure()\n");
        return 0;
    }
    // Format and crop come before the buffers, as a V4L2 driver may refuse a format change once
    // buffers are allocated.
    if (!SetFormat(width, height, V4L2_PIX_FMT_NV12, V4L2_FIELD_NONE)) {
        LOG_E("failed to SetFormat()\n");
        return 0;
    }
    if (!SetDigitalZoom(width, height, 1)) {
        LOG_E("failed to SetDigitalZoom()\n");
        return 0;
    }
    if (!RequestFrameBuffer(kMaxBuffers, V4L2_MEMORY_USERPTR)) {
        LOG_E("failed to RequestFrameBuffer()\n");
        return 0;
    }
    return 1;
}

int V4L2Capture::DeInit() {
    // The driver lets go of the user-pointer buffers only when it stops or closes.
    if (mMemory == V4L2_MEMORY_USERPTR && mFd >= 0) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        Xioctl(VIDIOC_STREAMOFF, &type);
    }
    FreeBuffers();
    mDqCount = 0;
    return 1;
}

int V4L2Capture::StreamOn() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return Xioctl(VIDIOC_STREAMON, &type) == 0 ? 1 : 0;
}

// Under V4L2 this also empties the driver's queues, so buffers must be queued again before the
// stream can deliver frames.
int V4L2Capture::StreamOff() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return Xioctl(VIDIOC_STREAMOFF, &type) == 0 ? 1 : 0;
}

// Waits up to timeoutMs for a frame. A timeout returns 0 without a log line; the descriptor of the
// previous frame is gone either way.
int V4L2Capture::DQbuf(int timeoutMs) {
    if (mFd < 0) return 0;
    memset(&mCurBuf, 0, sizeof mCurBuf);
    mCurBuf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    mCurBuf.memory = (uint32_t)mMemory;
    pollfd pfd{mFd, POLLIN, 0};
    int rc = bsp_poll(&pfd, 1, timeoutMs);
    if (rc <= 0) return 0;
    if (!(pfd.revents & POLLIN)) {
        LOG_REPEAT(mNoEventLog, LOG_E, "No Event\n");
        return 0;
    }
    rc = Xioctl(VIDIOC_DQBUF, &mCurBuf);
    if (rc != 0) {
        LOG_REPEAT(mDqFailLog, LOG_E, "failed to DQBUF. %d\n", rc);
        // Zeroing the type makes Qbuf refuse, so a failed dequeue cannot give back a buffer that
        // was not received.
        memset(&mCurBuf, 0, sizeof mCurBuf);
        return 0;
    }
    LOG_REPEAT_END(mNoEventLog, LOG_I, "%s: frames again\n", mDevName ? mDevName : "");
    LOG_REPEAT_END(mDqFailLog, LOG_I, "%s: frames again\n", mDevName ? mDevName : "");
    mDqCount++;
    return 1;
}

int V4L2Capture::Qbuf() {
    if (mCurBuf.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || mCurBuf.index >= (uint32_t)mBufCount) return 0;
    if (Xioctl(VIDIOC_QBUF, &mCurBuf) != 0) return 0;
    return 1;
}

int V4L2Capture::GetTime(timeval* t) {
    t->tv_sec = mCurBuf.timestamp.tv_sec;
    t->tv_usec = mCurBuf.timestamp.tv_usec;
    return 0;
}

// Returns 1 even without a buffer, so callers must test the pointers. The length is that of the
// whole buffer with both pictures, not the bytes filled.
int V4L2Capture::GetFrmInfo(unsigned char*& second, unsigned char*& main, unsigned& length) {
    uint32_t i = mCurBuf.index;
    if (i >= (uint32_t)kMaxBuffers || !mArrBuf[i].start) {
        second = main = nullptr;
        length = 0;
        return 1;
    }
    main = static_cast<unsigned char*>(mArrBuf[i].start);
    // The image pipe writes the second picture right after the main one, whose lines are a
    // pitch long.
    second = main + (size_t)mPitch * mHeight * 3 / 2;
    length = mArrBuf[i].length;
    return 1;
}

int V4L2Capture::GetField() {
    return (int)mCurBuf.field;
}

// Shrinks one side of the crop to the ratio w:h and never enlarges. 1920x1080 to 4:3 compares 5760
// with 4320 and cuts the width to 1440; 1280x1024 to 16:9 cuts the height to 720. Only the
// structure changes, no device request is made.
int V4L2Capture::AdjustXYRatio(v4l2_crop& crop, int w, int h) {
    if (w <= 0 || h <= 0) return 1;
    // Compare crop.w / crop.h with w / h without rounding.
    int64_t lhs = (int64_t)crop.c.width * h, rhs = (int64_t)crop.c.height * w;
    if (lhs > rhs)
        crop.c.width = (uint32_t)((int64_t)crop.c.height * w / h);
    else if (lhs < rhs)
        crop.c.height = (uint32_t)((int64_t)crop.c.width * h / w);
    return 1;
}

int V4L2Capture::StepControl(uint32_t id, int value, const char* what) {
    v4l2_control ctrl{};
    ctrl.id = id;
    ctrl.value = value;
    if (Xioctl(VIDIOC_S_CTRL, &ctrl) != 0 || Xioctl(VIDIOC_G_CTRL, &ctrl) != 0) {
        LOG_E("%s\n", what);
        return -1;
    }
    return 0;
}

// The value passed by the four movers is a direction, not a position.
int V4L2Capture::MoveLeft() {
    return StepControl(CAPTURE_CID_HCENTER, 0, "Fail to set horizontal moving left.. ");
}
int V4L2Capture::MoveRight() {
    return StepControl(CAPTURE_CID_HCENTER, 1, "Fail to set horizontal moving right.. ");
}
int V4L2Capture::MoveUp() {
    return StepControl(CAPTURE_CID_VCENTER, 0, "Fail to set vertical moving up.. ");
}
int V4L2Capture::MoveDown() {
    return StepControl(CAPTURE_CID_VCENTER, 1, "Fail to set vertical moving down.. ");
}

int V4L2Capture::SaveSensorPosition() {
    v4l2_control h{}, v{};
    h.id = CAPTURE_CID_HCENTER;
    v.id = CAPTURE_CID_VCENTER;
    // Both positions are read before the file is opened, since mode "w" truncates it: a failed
    // read leaves the stored position intact.
    if (Xioctl(VIDIOC_G_CTRL, &h) != 0 || Xioctl(VIDIOC_G_CTRL, &v) != 0) {
        LOG_E("Fail to ioctl()\n");
        return -1;
    }
    FILE* f = bsp_fopen(kSensorPosFile, "w");
    if (!f) {
        LOG_E("failed to fopen(%s)\n", kSensorPosFile);
        return -1;
    }
    fprintf(f, "h_offset = %d\nv_offset = %d\n", h.value, v.value);
    fclose(f);
    return 0;
}

int V4L2Capture::RestoreSensorPosition() {
    FILE* f = bsp_fopen(kSensorPosFile, "r");
    if (!f) {
        LOG_E("failed to fopen(%s)\n", kSensorPosFile);
        return -1;
    }
    char line[256];
    // Bit 1 of found marks the horizontal value and bit 2 the vertical one. Only 3, both read,
    // lets the window move; the order of the lines does not matter.
    int hv = 0, vv = 0, found = 0;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "h_offset", 8) == 0 && sscanf(line, "h_offset = %d", &hv) == 1) found |= 1;
        if (strncmp(line, "v_offset", 8) == 0 && sscanf(line, "v_offset = %d", &vv) == 1) found |= 2;
    }
    fclose(f);
    if (found != 3) {
        LOG_E("failed to ReadSensorPosition(%s)\n", kSensorPosFile);
        return -1;
    }
    struct Axis {
        uint32_t id;
        int want;
        int (V4L2Capture::*up)();
        int (V4L2Capture::*down)();
    };
    // The first mover of each axis must raise the control's value and the second lower it, or the
    // loop would step away from the target.
    const Axis axes[2] = {{CAPTURE_CID_HCENTER, hv, &V4L2Capture::MoveRight, &V4L2Capture::MoveLeft},
                          {CAPTURE_CID_VCENTER, vv, &V4L2Capture::MoveDown, &V4L2Capture::MoveUp}};
    int result = 0;
    for (const Axis& a : axes) {
        int steps = 0;
        // The controls accept only single steps, so the position is read again before each one.
        // From 10 to a stored 12 this makes two MoveRight calls and stops at the third read. An
        // axis that hits the step bound sets -1, and the next axis is still tried.
        for (;;) {
            v4l2_control c{};
            c.id = a.id;
            if (Xioctl(VIDIOC_G_CTRL, &c) != 0 || c.value == a.want) break;
            if (++steps > SENSOR_RESTORE_MAX_STEPS) {
                LOG_E("sensor position %d not reached\n", a.want);
                result = -1;
                break;
            }
            if ((this->*(c.value < a.want ? a.up : a.down))() != 0) break;
        }
    }
    return result;
}
