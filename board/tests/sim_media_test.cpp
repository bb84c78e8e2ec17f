// The media stand-ins on their own: camera pacing on a driven clock, statistics that follow the
// exposure, and the DMA engine's bounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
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

// The kernel's run-queue wait, read per thread and per process: never negative, never going
// back, the process's at least one live thread's, -1 for an ended thread; and it is the wait,
// not the run time: a thread sharing one processor with two spinners waits more than it runs.
TEST_F(SimMediaTest, RunQueueWaitIsReadPerProcessAndPerThread) {
    if (sim_process_run_delay_us() < 0) GTEST_SKIP() << "the kernel keeps no scheduler statistics";
    const pid_t self = (pid_t)syscall(SYS_gettid);
    int64_t last = sim_thread_run_delay_us(self);
    EXPECT_GE(last, 0);
    for (int i = 0; i < 100; ++i) {
        const int64_t now = sim_thread_run_delay_us(self);
        EXPECT_GE(now, last);
        EXPECT_GE(sim_process_run_delay_us(), now);
        last = now;
    }

    cpu_set_t all, one;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof all, &all));
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) GTEST_SKIP() << "threads cannot be pinned here";
    std::atomic<bool> go{true};
    std::atomic<pid_t> tid{0};
    std::atomic<int64_t> waited{-1}, ran{-1};
    auto spin = [&] {
        while (go.load(std::memory_order_relaxed)) {
        }
    };
    std::thread a(spin), b(spin), measured([&] {
        tid = (pid_t)syscall(SYS_gettid);
        clockid_t cpu;
        pthread_getcpuclockid(pthread_self(), &cpu);
        auto cpu_us = [cpu] {
            timespec ts;
            clock_gettime(cpu, &ts);
            return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
        };
        const int64_t wait0 = sim_thread_run_delay_us(tid), cpu0 = cpu_us();
        // Until it has waited a fifth of a second, however long that takes on this host.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int64_t wait = wait0;
        while (wait - wait0 < 200000 && std::chrono::steady_clock::now() < give_up)
            wait = sim_thread_run_delay_us(tid);
        ran = cpu_us() - cpu0;
        waited = wait - wait0;
    });
    measured.join();
    go = false;
    a.join();
    b.join();
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_GE(waited.load(), 200000);
    EXPECT_LT(ran.load(), waited.load());
    EXPECT_EQ(-1, sim_thread_run_delay_us(tid));  // it has ended
}

// A frame the camera drops for want of a buffer is the host's only when a thread that gives the
// buffers back waited in the run queue, 200 ms or more in a second: the lately before the drop,
// or the second it fell in (judged once that second has passed), which may hold the wait that
// caused it when the lately does not (as at the stream's start, which has no second before it).
// That gets a stall line. The same drops while those threads ran freely get none, however long
// the process's other threads waited. The run-queue waits are the test's readings, on the
// camera's clock.
TEST_F(SimMediaTest, OnlyTheBufferReturnersStarvationExcusesADrop) {
    const std::string stall = "sim camera /dev/video1: host stall, no frames from ";
    constexpr int64_t kMs = 1000;
    struct Case {
        const char* what;
        int64_t returner;                  // its wait per second while starved; -1: it has ended
        int64_t starved_from, starved_to;  // ms after the start
        int64_t others;                    // every other thread's wait per second
        int64_t held_from, held_to;        // ms after the start: the buffers are not given back
        bool excused;
    };
    const Case cases[] = {
        {"the returner starved", 300000, 0, 4000, 0, 0, 4000, true},
        {"the returner at the bound", 200000, 0, 4000, 0, 0, 4000, true},
        {"the returner just under it", 190000, 0, 4000, 0, 0, 4000, false},
        {"only the other threads starved", 0, 0, 4000, 900000, 0, 4000, false},
        {"the returner has ended", -1, 0, 4000, 900000, 0, 4000, false},
        {"starved in the stream's first second only", 500000, 0, 600, 0, 0, 500, true},
        {"starved from just before the drops", 600000, 2500, 4000, 0, 2550, 2850, true},
        {"starved long before the drops", 900000, 0, 1000, 0, 2550, 2850, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int64_t t0 = g_now;
        std::atomic<pid_t> returner{0};
        sim_capture_set_run_delay_reader([&](pid_t tid) -> int64_t {
            const int64_t ms = (g_now - t0) / kMs;
            if (tid != returner) return 5000 + k.others * ms / 1000;
            if (k.returner < 0) return -1;
            const int64_t starved = std::max<int64_t>(0, std::min(ms, k.starved_to) - k.starved_from);
            return 5000 + k.returner * starved / 1000;
        });
        // Another thread queues the stream's two buffers; while they are held, every frame after
        // them is dropped. Else this thread gives each frame's buffer back at once.
        std::vector<uint8_t*> mem;
        int fd = -1;
        std::thread([&] {
            returner = (pid_t)syscall(SYS_gettid);
            fd = start(320, 192, 2, &mem);
        }).join();
        testing::internal::CaptureStderr();
        uint32_t dropped = 0;
        bool given_back = false;
        for (int64_t ms = 0; ms < 4000; ms += 10) {
            sim_capture_pump("/dev/video1");
            const uint32_t now_dropped = sim_capture_get("/dev/video1").dropped;
            if (given_back) {
                EXPECT_EQ(dropped, now_dropped) << ms << " ms: a buffer was free";
            }
            given_back = ms < k.held_from || ms >= k.held_to;
            if (given_back) {
                v4l2_buffer b{};
                b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                while (bsp_ioctl(fd, VIDIOC_DQBUF, &b) == 0) {
                    b.memory = V4L2_MEMORY_USERPTR;
                    ASSERT_EQ(bsp_ioctl(fd, VIDIOC_QBUF, &b), 0);
                }
            }
            dropped = now_dropped;
            g_now += 10 * kMs;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_GE(dropped, (uint32_t)(k.held_to - k.held_from) / 34 - 2);
        EXPECT_EQ(k.excused, err.find(stall) != std::string::npos) << err;
        bsp_close(fd);
        for (uint8_t* m : mem) CMEM_free(m, &kParams);
        g_now += 10000 * kMs;
    }
}

namespace {
std::atomic<bool> g_zeroing{false}, g_zeroed{false};
void hold_zeroing() {
    g_zeroing = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!g_zeroed && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

// An allocation zeroing its block (seconds for a large one on a busy host) holds up no other
// thread's use of the contiguous memory: a captured frame's address look-ups and another
// allocation go on meanwhile, and the range being filled is given to no one else.
TEST_F(SimMediaTest, ZeroingABlockHoldsUpNoOtherThread) {
    auto* small = static_cast<uint8_t*>(CMEM_alloc(4096, &kParams));
    ASSERT_NE(small, nullptr);
    g_zeroing = g_zeroed = false;
    sim_cmem_set_zero_hook(hold_zeroing);
    uint8_t* big = nullptr;
    std::thread zeroing([&] { big = static_cast<uint8_t*>(CMEM_alloc(1 << 20, &kParams)); });
    for (int i = 0; i < 120000 && !g_zeroing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_zeroing.load());
    sim_cmem_set_zero_hook(nullptr);  // the other allocation zeroes without waiting
    auto others = std::async(std::launch::async, [&] {
        const unsigned long phys = CMEM_getPhys(small);
        EXPECT_EQ(sim_cmem_virt(phys), small);
        CMEM_set_quite(0);
        return static_cast<uint8_t*>(CMEM_alloc(8192, &kParams));
    });
    const bool went_on = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    g_zeroed = true;
    zeroing.join();
    uint8_t* other = others.get();
    EXPECT_TRUE(went_on) << "the others waited for the zeroing";
    ASSERT_NE(big, nullptr);
    ASSERT_NE(other, nullptr);
    const unsigned long b = CMEM_getPhys(big), o = CMEM_getPhys(other);
    EXPECT_TRUE(o + 8192 <= b || b + (1 << 20) <= o) << std::hex << b << " " << o;
    EXPECT_EQ(sim_cmem_virt(b + 100), big + 100);
    for (uint8_t* m : {small, big, other}) CMEM_free(m, &kParams);
}
