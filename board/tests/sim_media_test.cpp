// The media stand-ins on their own: camera pacing on a driven clock, statistics that follow the
// exposure, and the DMA engine's bounds.
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "board.h"
#include "bsp_abi.h"
#include "cmem.h"
#include "sim_aew.h"
#include "sim_capture.h"
#include "sim_codec.h"
#include "sim_dma.h"
#include "temp_root.h"

namespace {

std::atomic<int64_t> g_now{0};
const CMEM_AllocParams kParams{CMEM_HEAP, CMEM_NONCACHED, 1};

class SimMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_capture_reset();
        sim_aew_reset();
        sim_dma_reset();
        g_now = 1000000000000000ll;
        sim_capture_set_clock([] { return g_now.load(); });
    }
    void TearDown() override {
        sim_capture_reset();
        sim_aew_reset();
    }
    // Opens the rear camera at a size, with `buffers` queued, streaming.
    int start(int width, int height, int buffers, std::vector<uint8_t*>* mem) {
        int fd = bsp_open("/dev/video1", O_RDWR);
        EXPECT_GE(fd, 0);
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = (uint32_t)width;
        f.fmt.pix.height = (uint32_t)height;
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
        EXPECT_EQ(bsp_ioctl(fd, VIDIOC_S_FMT, &f), 0);
        v4l2_requestbuffers rb{};
        rb.count = (uint32_t)buffers;
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = V4L2_MEMORY_USERPTR;
        EXPECT_EQ(bsp_ioctl(fd, VIDIOC_REQBUFS, &rb), 0);
        for (int i = 0; i < buffers; ++i) {
            auto* p = static_cast<uint8_t*>(CMEM_alloc(f.fmt.pix.sizeimage, &kParams));
            mem->push_back(p);
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_USERPTR;
            b.index = (uint32_t)i;
            b.m.userptr = (unsigned long)p;
            b.length = f.fmt.pix.sizeimage;
            EXPECT_EQ(bsp_ioctl(fd, VIDIOC_QBUF, &b), 0);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(bsp_ioctl(fd, VIDIOC_STREAMON, &type), 0);
        return fd;
    }
    TempRoot m_root;
};

}  // namespace

TEST_F(SimMediaTest, CameraPacesFramesByItsClock) {
    std::vector<uint8_t*> mem;
    int fd = start(704, 576, 5, &mem);  // 576 lines: a 25 fps camera
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(sim_capture_pump("/dev/video1"), 1);  // the first frame at the stream's start
    g_now += 1000000;
    EXPECT_EQ(sim_capture_pump("/dev/video1"), 4);  // the rest of the buffers; the others are dropped
    sim_capture_state st = sim_capture_get("/dev/video1");
    EXPECT_EQ(st.filled, 5);
    EXPECT_EQ(st.dropped, 21u);
    EXPECT_EQ(bsp_poll(&p, 1, 0), 1);

    int64_t prev = 0;
    for (int i = 0; i < 5; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(bsp_ioctl(fd, VIDIOC_DQBUF, &b), 0);
        int64_t t = (int64_t)b.timestamp.tv_sec * 1000000 + b.timestamp.tv_usec;
        if (i > 0) {
            EXPECT_EQ(t - prev, 40000);
        }
        prev = t;
        EXPECT_EQ(b.sequence, (uint32_t)i);
        ASSERT_EQ(bsp_ioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    EXPECT_EQ(bsp_poll(&p, 1, 0), 0);
    // A clock that jumps far ahead brings one frame, not a burst of stale ones.
    g_now += 3600ll * 1000000;
    EXPECT_LE(sim_capture_pump("/dev/video1"), 5);
    bsp_close(fd);
    for (uint8_t* m : mem) CMEM_free(m, &kParams);
}

TEST_F(SimMediaTest, StatisticsFollowTheExposure) {
    std::vector<uint8_t*> mem;
    int cam = start(320, 192, 2, &mem);
    sim_aew_set_camera("/dev/video1");
    sim_capture_set_scene("/dev/video1", 100);
    int aew = bsp_open("/dev/dm365_aew", O_RDWR);
    ASSERT_GE(aew, 0);
    void* stats = CMEM_alloc(98304, &kParams);
    aew_configuration cfg{};
    cfg.hz_cnt = 16;
    cfg.vt_cnt = 32;
    cfg.win_width = 116;
    cfg.win_height = 32;
    cfg.hz_line_incr = cfg.vt_line_incr = 8;
    cfg.saturation_limit = 600;
    cfg.buf_phys = (uint32_t)CMEM_getPhys(stats);
    EXPECT_EQ(bsp_ioctl(aew, AEW_S_PARAM, &cfg), 16 * 32 / 8 * 144);
    EXPECT_EQ(bsp_ioctl(aew, AEW_ENABLE, nullptr), 0);

    auto green = [&](int exposure, int* unsat) {
        v4l2_control c{V4L2_CID_EXPOSURE, exposure};
        EXPECT_EQ(bsp_ioctl(cam, VIDIOC_S_CTRL, &c), 0);
        g_now += 40000;
        sim_capture_pump("/dev/video1");  // the frame completes one statistics buffer
        uint32_t phys = 0;
        if (bsp_read(aew, &phys, 4) != 4) {
            ADD_FAILURE() << "no statistics";
            return -1;
        }
        const uint8_t* w = static_cast<const uint8_t*>(sim_cmem_virt(phys));
        *unsat = w[128] | w[129] << 8;
        return w[0] | w[1] << 8;
    };
    int u1, u2, u3;
    int g1 = green(225, &u1);   // level 20
    int g2 = green(450, &u2);   // level 40
    int g3 = green(4500, &u3);  // level 400: most pixels saturate
    // 10-bit samples (level x 4), 15 x 4 samples in a 116 x 32 window with increments of 8;
    // window 0 is in the top row, which has half the scene's level.
    EXPECT_EQ(g1, 20 * 4 / 2 * 60);
    EXPECT_EQ(g2, 2 * g1);
    EXPECT_EQ(u1, 60);
    EXPECT_EQ(u2, 60);
    EXPECT_LT(u3, 60 / 2);  // samples of 0 to 1600 against the limit of 600
    EXPECT_LT(g3, 1023 * 60);

    // Nothing completed: the read gives up after its wait instead of blocking for ever.
    sim_aew_set_read_wait_ms(1);
    uint32_t phys;
    EXPECT_EQ(bsp_read(aew, &phys, 4), 0);
    bsp_close(aew);
    bsp_close(cam);
    CMEM_free(stats, &kParams);
    for (uint8_t* m : mem) CMEM_free(m, &kParams);
}

TEST_F(SimMediaTest, DmaRefusesTransfersOutsideABlock) {
    auto* a = static_cast<uint8_t*>(CMEM_alloc(256, &kParams));
    auto* b = static_cast<uint8_t*>(CMEM_alloc(256, &kParams));
    memset(a, 1, 256);
    memset(b, 2, 256);
    int fd = bsp_open("/dev/dm365mmap", O_RDWR);
    ASSERT_GE(fd, 0);
    edma_params p{};
    p.src = (uint32_t)CMEM_getPhys(a);
    p.dst = (uint32_t)CMEM_getPhys(b);
    p.acnt = 64;
    p.bcnt = 5;  // the fifth array would end past the block
    p.ccnt = 1;
    p.srcbidx = p.dstbidx = 64;
    EXPECT_EQ(bsp_ioctl(fd, DM365MMAP_IOCMEMCPY, &p), -1);
    EXPECT_EQ(b[0], 2);  // nothing written
    p.bcnt = 4;
    EXPECT_EQ(bsp_ioctl(fd, DM365MMAP_IOCMEMCPY, &p), 0);
    EXPECT_EQ(memcmp(a, b, 256), 0);
    bsp_close(fd);
    CMEM_free(a, &kParams);
    CMEM_free(b, &kParams);
}

// Without a test clock the camera runs on the real clock with its own pacing thread, which the
// stream's end and the close both stop.
TEST_F(SimMediaTest, RealClockPacesFramesOnItsOwn) {
    sim_capture_set_clock(nullptr);
    for (bool streamOff : {true, false}) {
        std::vector<uint8_t*> mem;
        int fd = start(320, 192, 3, &mem);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(bsp_poll(&p, 1, 5000), 1);  // returns with the first frame
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(bsp_ioctl(fd, VIDIOC_DQBUF, &b), 0);
        timeval now;
        gettimeofday(&now, nullptr);
        EXPECT_LE(b.timestamp.tv_sec, now.tv_sec);
        EXPECT_GE(b.timestamp.tv_sec, now.tv_sec - 60);
        if (streamOff) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            EXPECT_EQ(bsp_ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
        }
        bsp_close(fd);
        for (uint8_t* m : mem) CMEM_free(m, &kParams);
    }
}

// The kernel's run-queue wait is read per process and per thread: two threads spinning on one
// processor for half a second wait about that long.
TEST_F(SimMediaTest, RunQueueWaitIsReadPerProcessAndPerThread) {
    const int64_t before = sim_process_run_delay_us();
    if (before < 0) GTEST_SKIP() << "the kernel keeps no scheduler statistics";
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    std::atomic<bool> go{true};
    std::atomic<pid_t> tid{0};
    std::atomic<int64_t> own_before{-1}, own_after{-1};
    auto spin = [&](bool report) {
        sched_setaffinity(0, sizeof one, &one);
        if (report) {
            tid = (pid_t)syscall(SYS_gettid);
            own_before = sim_thread_run_delay_us(tid);
        }
        while (go.load(std::memory_order_relaxed)) {
        }
        if (report) own_after = sim_thread_run_delay_us(tid);
    };
    std::thread a(spin, true), b(spin, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t after = sim_process_run_delay_us();  // read while they live: live threads count
    go = false;
    a.join();
    b.join();
    // At least a fifth of the shared half second; a busier host only adds to it.
    EXPECT_GE(after - before, 100000);
    EXPECT_GE(own_after - own_before, 50000);
    EXPECT_EQ(-1, sim_thread_run_delay_us(tid));  // it has ended
}

// A frame the camera drops for want of a buffer is the host's only when a thread that gives the
// buffers back waited in the run queue: that thread starved gets a stall line; the same buffers
// held by a thread that runs freely (here one that sleeps) get none, however long the process's
// other threads wait.
TEST_F(SimMediaTest, OnlyTheBufferReturnersStarvationExcusesADrop) {
    if (sim_process_run_delay_us() < 0) GTEST_SKIP() << "the kernel keeps no scheduler statistics";
    sim_capture_set_clock(nullptr);
    const std::string stall = "sim camera /dev/video1: host stall";
    for (bool returner_starved : {true, false}) {
        SCOPED_TRACE(returner_starved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
        std::atomic<bool> go{true};
        auto spin = [&] {
            sched_setaffinity(0, sizeof one, &one);
            while (go.load(std::memory_order_relaxed)) {
            }
        };
        std::thread a(spin), b(spin);
        testing::internal::CaptureStderr();
        std::vector<uint8_t*> mem;
        std::atomic<int> fd{-1};
        // The stream's buffers are queued by `owner` and never given back; it then spins beside
        // the two (pinned after the start: the pacer it starts must not share their processor)
        // or sleeps.
        std::thread owner([&] {
            fd = start(320, 192, 2, &mem);
            if (returner_starved) sched_setaffinity(0, sizeof one, &one);
            while (go.load(std::memory_order_relaxed))
                if (!returner_starved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        std::string err;
        // Marks are a second apart: four seconds give the pacer several verdicts.
        for (int i = 0; i < (returner_starved ? 300 : 40) && err.find(stall) == std::string::npos; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (i % 10 == 9) {
                err += testing::internal::GetCapturedStderr();
                testing::internal::CaptureStderr();
            }
        }
        go = false;
        owner.join();
        a.join();
        b.join();
        bsp_close(fd);
        err += testing::internal::GetCapturedStderr();
        for (uint8_t* m : mem) CMEM_free(m, &kParams);
        EXPECT_EQ(returner_starved, err.find(stall) != std::string::npos) << err;
    }
}
