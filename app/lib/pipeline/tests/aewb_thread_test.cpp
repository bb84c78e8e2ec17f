// The exposure and white-balance thread: the statistics grid, what it applies where, and the
// closed loop on the simulated camera (bright scene to dark and back).
#include "aewb_thread.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cmem.h"
#include "dr_log.h"
#include "previewer.h"
#include "sim_aew.h"
#include "sim_capture.h"
#include "sim_codec.h"
#include "sim_previewer.h"
#include "temp_root.h"
#include "zr2a.h"

namespace {

constexpr const char* kCam = "/dev/video0";

// Reaches the stream-loop steps so a test can run them one by one on its own thread.
class CTestAewb : public CAewb {
public:
    using CAewb::OnPlayStart;
    using CAewb::OnPlayStep;
    using CAewb::OnPlayStop;
};

// Records the requests sent through it and may refuse them.
class CRecordingIoctl : public IxIoctl {
public:
    bool OnIoctl(int request, void* arg) override {
        requests.push_back(request);
        if (request == (int)VIDIOC_S_CTRL) {
            auto* c = static_cast<v4l2_control*>(arg);
            controls.push_back({c->id, c->value});
        } else {
            auto* p = static_cast<prev_module_param*>(arg);
            modules.push_back(p->module_id);
            EXPECT_STREQ(p->version, "5.1");
            if (request == (int)PREV_S_PARAM_RT && p->param)
                blocks.emplace_back((uint8_t*)p->param, (uint8_t*)p->param + p->len);
            if (request == (int)PREV_G_PARAM_RT && p->param) memset(p->param, 0x11, p->len);
        }
        errno = EIO;
        return !(failAt >= 0 && (int)requests.size() - 1 == failAt);
    }
    std::vector<int> requests;
    std::vector<std::pair<uint32_t, int>> controls;
    std::vector<int> modules;
    std::vector<std::vector<uint8_t>> blocks;
    int failAt = -1;
};

class AewbTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_aew_reset();
        sim_capture_reset();
        sim_previewer_reset();
        zr2A_programLoad();
    }
    void TearDown() override {
        sim_aew_reset();
        sim_capture_reset();
        sim_cmem_set_capacity(0);
    }
    TempRoot m_root;
};

}  // namespace

TEST_F(AewbTest, WindowGridFollowsTheStandard) {
    struct Case {
        unsigned long long standard;
        uint32_t winW, winH, incr;
    };
    const Case cases[] = {
        {0x0400000000000000ull, 116, 32, 8},
        {0x1234ull, 116, 32, 8},
        {0x0800000000000000ull, 52, 18, 4},
        {0x1000000000000000ull, 108, 40, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standard);
        sim_aew_reset();
        CAewb aewb;
        ASSERT_EQ(aewb.Open("/dev/dm365_aew"), 1);
        ASSERT_EQ(aewb.Init(1280, 720, c.standard, nullptr, nullptr), 1);
        aew_configuration cfg = sim_aew_get().config;
        EXPECT_EQ(cfg.win_width, c.winW);
        EXPECT_EQ(cfg.win_height, c.winH);
        EXPECT_EQ(cfg.hz_line_incr, c.incr);
        EXPECT_EQ(cfg.vt_line_incr, c.incr);
        EXPECT_EQ(cfg.hz_start, 32u);
        EXPECT_EQ(cfg.vt_start, 32u);
        EXPECT_EQ(cfg.hz_cnt, 16u);
        EXPECT_EQ(cfg.vt_cnt, 32u);
        EXPECT_EQ(cfg.out_format, 2u);
        EXPECT_EQ(cfg.saturation_limit, 600u);
        EXPECT_EQ(cfg.blk_win_height, 2u);
        EXPECT_EQ(cfg.alaw_enable + cfg.sum_shift + cfg.med_filt_enable + cfg.med_filt_thr + cfg.blk_vt_start,
                  0u);
        EXPECT_NE(cfg.buf_phys, 0u);
        EXPECT_EQ(aewb.DeInit(), 1);
        EXPECT_EQ(aewb.Close(), 1);
    }
}

TEST_F(AewbTest, InitFailures) {
    {
        CAewb aewb;
        CLogCapture log;
        EXPECT_EQ(aewb.Open("/dev/none_aew"), 0);
        EXPECT_TRUE(log.Contains("failed to open(/dev/none_aew)"));
        EXPECT_EQ(aewb.Init(1280, 720, 0, nullptr, nullptr), 0);
        EXPECT_TRUE(log.Contains("Failed to set aewb param ("));
    }
    {
        sim_aew_fail_params(true);
        CAewb aewb;
        ASSERT_EQ(aewb.Open("/dev/dm365_aew"), 1);
        CLogCapture log;
        EXPECT_EQ(aewb.Init(1280, 720, 0, nullptr, nullptr), 0);
        EXPECT_TRUE(log.Contains("Failed to set aewb param ("));
        sim_aew_fail_params(false);
    }
    {
        size_t before = sim_cmem_used();
        sim_cmem_set_capacity(before + 1000);
        CMEM_set_quite(1);
        CAewb aewb;
        ASSERT_EQ(aewb.Open("/dev/dm365_aew"), 1);
        CLogCapture log;
        EXPECT_EQ(aewb.Init(1280, 720, 0, nullptr, nullptr), 0);
        EXPECT_TRUE(log.Contains("Aewb continous memory alloc fail."));
        CMEM_set_quite(0);
    }
}

TEST_F(AewbTest, AppliesChangedBlocksInOrder) {
    CAewb aewb;
    CRecordingIoctl sensor, ipipe;
    ASSERT_EQ(aewb.Init(1280, 720, 0, &sensor, &ipipe), 0);  // no device: the channels are kept all the same
    AEWB_AewbStatus s{};
    EXPECT_EQ(aewb.aewbApplyPrm(&s), 0);  // nothing changed: nothing sent
    EXPECT_TRUE(sensor.requests.empty());
    EXPECT_TRUE(ipipe.requests.empty());

    for (int i = 0; i < 9; ++i) Zuro_rgb_rgb1[i] = i == 0 ? 389 : -(i * 16) - 1;
    for (int i = 0; i < 9; ++i) Zuro_rgb_rgb2[i] = 256;
    s.ex = 108 + (300u << 16);
    s.sGain = 128 + (514u << 16);
    s.gR = 169 * 4;
    s.gGr = 512;
    s.gGb = 512;
    s.gB = 7000;
    s.brig = 3;
    s.cont = 16;
    s.nf1 = 1;
    s.nf2 = 0;
    s.up = 0x1 | 0x2 | 0x8 | 0x10 | 0x100 | 0x800 | 0x1000 | 0x20 | 0x40 | 0x200 | 0x400;
    ASSERT_EQ(aewb.aewbApplyPrm(&s), 0);
    ASSERT_EQ(sensor.controls.size(), 2u);
    EXPECT_EQ(sensor.controls[0], std::make_pair((uint32_t)V4L2_CID_GAIN, (int)(128 + (514u << 16))));
    EXPECT_EQ(sensor.controls[1], std::make_pair((uint32_t)V4L2_CID_EXPOSURE, 108));
    // White balance, both matrices, edge, brightness, then noise filter 2 and 1 (get, set).
    EXPECT_EQ(ipipe.modules, (std::vector<int>{5, 6, 7, 13, 12, 4, 4, 3, 3}));
    EXPECT_EQ(ipipe.requests[5], (int)PREV_G_PARAM_RT);
    EXPECT_EQ(ipipe.requests[6], (int)PREV_S_PARAM_RT);

    prev_wb wb;
    ASSERT_EQ(ipipe.blocks[0].size(), sizeof wb);
    memcpy(&wb, ipipe.blocks[0].data(), sizeof wb);
    EXPECT_EQ(wb.ofst_r + wb.ofst_gr + wb.ofst_gb + wb.ofst_b, 0);
    EXPECT_EQ(wb.gain_r.integer, 1);  // 676 = 1 + 164/512
    EXPECT_EQ(wb.gain_r.decimal, 164);
    EXPECT_EQ(wb.gain_gr.integer, 1);
    EXPECT_EQ(wb.gain_gr.decimal, 0);
    EXPECT_EQ(wb.gain_b.integer, 13);  // 7000 = 13 x 512 + 344
    EXPECT_EQ(wb.gain_b.decimal, 344);

    prev_rgb2rgb m1;
    memcpy(&m1, ipipe.blocks[1].data(), sizeof m1);
    EXPECT_EQ(m1.coef[0].integer, 1);  // 389 = 1 + 133/256
    EXPECT_EQ(m1.coef[0].decimal, 133);
    EXPECT_EQ(m1.coef[1].integer, 15);  // -17: integer field 0xF (-1 in 4 bits), fraction 0xEF
    EXPECT_EQ(m1.coef[1].decimal, 0xEF);
    EXPECT_EQ(m1.out_ofst_r + m1.out_ofst_g + m1.out_ofst_b, 0u);

    prev_yee yee;
    memcpy(&yee, ipipe.blocks[3].data(), sizeof yee);
    EXPECT_EQ(yee.en, 1);
    EXPECT_EQ(yee.en_halo_red, 1);
    EXPECT_EQ(yee.merge_meth, 1u);
    EXPECT_EQ(yee.hpf_shft, 6);
    const uint16_t coef[9] = {48, 12, 1014, 12, 0, 1018, 1014, 1018, 1022};
    EXPECT_EQ(memcmp(yee.hpf_coef, coef, sizeof coef), 0);
    EXPECT_EQ(yee.yee_thr, 16);
    EXPECT_EQ(yee.es_gain, 92);
    EXPECT_EQ(yee.es_thr1, 150);
    EXPECT_EQ(yee.es_thr2, 50);
    EXPECT_EQ(yee.es_gain_grad, 64);
    EXPECT_EQ(yee.es_ofst_grad, 40);

    EXPECT_EQ(ipipe.blocks[4], (std::vector<uint8_t>{3, 16}));
    // The noise filters keep what the driver had and change only the enable byte.
    ASSERT_EQ(ipipe.blocks[5].size(), 40u);
    EXPECT_EQ(ipipe.blocks[5][0], 0);
    EXPECT_EQ(ipipe.blocks[5][1], 0x11);
    EXPECT_EQ(ipipe.blocks[6][0], 1);
    EXPECT_EQ(ipipe.blocks[6][39], 0x11);
}

TEST_F(AewbTest, MissingChannelsAndFailuresEndTheFrame) {
    CAewb aewb;
    CRecordingIoctl ipipe;
    AEWB_AewbStatus s{};
    s.up = 0x1 | 0x2 | 0x100;
    // Sensor absent: skipped; previewer present: applied.
    aewb.Init(1280, 720, 0, nullptr, &ipipe);
    EXPECT_EQ(aewb.aewbApplyPrm(&s), 0);
    EXPECT_EQ(ipipe.modules, (std::vector<int>{5, 12}));

    // Previewer absent: the first previewer block ends the frame with -1.
    CRecordingIoctl sensor;
    aewb.Init(1280, 720, 0, &sensor, nullptr);
    CLogCapture log;
    EXPECT_EQ(aewb.aewbApplyPrm(&s), -1);
    EXPECT_TRUE(log.Contains("aewbApplyPrm()"));
    EXPECT_EQ(sensor.controls.size(), 2u);

    // A failed block stops the rest of the frame.
    CRecordingIoctl failing;
    failing.failAt = 0;
    aewb.Init(1280, 720, 0, nullptr, &failing);
    log.Clear();
    EXPECT_EQ(aewb.aewbApplyPrm(&s), -1);
    EXPECT_TRUE(log.Contains("Fail to set white balance gain.. (5,"));
    EXPECT_EQ(failing.modules, (std::vector<int>{5}));
    CRecordingIoctl failingSensor;
    failingSensor.failAt = 0;
    aewb.Init(1280, 720, 0, &failingSensor, &ipipe);
    log.Clear();
    EXPECT_EQ(aewb.aewbApplyPrm(&s), -1);
    EXPECT_TRUE(log.Contains("Fail to set sensor analog gain.."));
}

// The whole loop on the simulated camera: statistics from the scene and the applied exposure
// and gain, the algorithm, the controls back to the camera.
TEST_F(AewbTest, ExposureConvergesFromBrightToDarkAndBack) {
    sim_capture_set_clock([] { return (int64_t)1700000000000000ll; });
    V4L2Capture cap;
    ASSERT_EQ(cap.Open(kCam), 1);
    ASSERT_EQ(cap.Init(1280, 720, 0, 0), 1);
    CTiPreviewer prev;
    ASSERT_EQ(prev.Open("/dev/davinci_previewer"), 1);
    ASSERT_EQ(prev.Init(1), 1);
    CTestAewb aewb;
    ASSERT_EQ(aewb.Open("/dev/dm365_aew"), 1);
    ASSERT_EQ(aewb.Init(1280, 720, cap.GetStandard(1280, 720), &cap, &prev), 1);
    ASSERT_EQ(aewb.OnPlayStart(), 0);

    // Frames until the picture settles with exposure and gain unchanged for 10 frames. The
    // statistics are 10-bit linear and the stand-in's picture has no gamma, so the loop's
    // target sits in the lower third of the picture's linear 8-bit scale.
    auto converge = [&](int scene) {
        sim_capture_set_scene(kCam, scene);
        int steady = 0, frames = 0;
        sim_capture_state last = sim_capture_get(kCam);
        for (; frames < 1000 && steady < 10; ++frames) {
            sim_aew_push(1);
            aewb.OnPlayStep();
            sim_capture_state st = sim_capture_get(kCam);
            int y;
            sim_capture_levels(kCam, &y, nullptr, nullptr, nullptr);
            bool still = st.exposure == last.exposure && st.gain == last.gain;
            steady = still && y >= 25 && y <= 80 ? steady + 1 : 0;
            last = st;
            EXPECT_GE(st.exposure, 10);
            EXPECT_LE(st.exposure, 1124);  // the line limit of the sensor mode
            EXPECT_LE(st.gain & 0xFFFF, 960);
        }
        int y;
        sim_capture_levels(kCam, &y, nullptr, nullptr, nullptr);
        EXPECT_GE(y, 25);
        EXPECT_LE(y, 80);
        return steady >= 10 ? frames : -1;
    };
    // A bright scene: a short exposure at unit gain.
    EXPECT_GT(converge(300), 0);
    sim_capture_state bright = sim_capture_get(kCam);
    EXPECT_LT(bright.exposure, 300);
    EXPECT_EQ(bright.gain, 128);

    // Dark: the longest exposure and a digital gain on top.
    EXPECT_GT(converge(15), 0);
    sim_capture_state dark = sim_capture_get(kCam);
    EXPECT_EQ(dark.exposure, 1124);
    EXPECT_GT((uint32_t)dark.gain >> 16, 0u);

    // And back to the bright scene: the gain goes and the exposure shortens again.
    EXPECT_GT(converge(300), 0);
    sim_capture_state again = sim_capture_get(kCam);
    EXPECT_LT(again.exposure, 300);
    EXPECT_EQ((uint32_t)again.gain >> 16, 0u);

    // Run-time previewer blocks arrived under the run-time request number.
    sim_previewer_state ps = sim_previewer_get();
    EXPECT_EQ(ps.modules[PREV_WB].last_request, PREV_S_PARAM_RT);
    EXPECT_EQ(ps.modules[PREV_YEE].table.size(), 2048u);

    ASSERT_EQ(aewb.OnPlayStop(), 0);
    EXPECT_FALSE(sim_aew_get().enabled);
    cap.DeInit();
}

// The statistics stand-in in the engine's own scale (10-bit samples, 60 per window, the
// saturation limit of 600): after a dark scene settles, a bright one shortens the exposure and
// settles again, and a colour cast moves the white balance.
TEST_F(AewbTest, BrightStepAndColourCastMoveTheLoop) {
    sim_capture_set_clock([] { return (int64_t)1700000000000000ll; });
    V4L2Capture cap;
    ASSERT_EQ(cap.Open(kCam), 1);
    ASSERT_EQ(cap.Init(1280, 720, 0, 0), 1);
    CTiPreviewer prev;
    ASSERT_EQ(prev.Open("/dev/davinci_previewer"), 1);
    ASSERT_EQ(prev.Init(1), 1);
    CTestAewb aewb;
    ASSERT_EQ(aewb.Open("/dev/dm365_aew"), 1);
    ASSERT_EQ(aewb.Init(1280, 720, cap.GetStandard(1280, 720), &cap, &prev), 1);
    ASSERT_EQ(aewb.OnPlayStart(), 0);
    // Frames until exposure and gain stay unchanged for 20 frames; the frame count, or -1.
    auto settle = [&](int scene, int r) {
        sim_capture_set_scene(kCam, scene, r);
        int steady = 0, frames = 0;
        sim_capture_state last = sim_capture_get(kCam);
        for (; frames < 2000 && steady < 20; ++frames) {
            sim_aew_push(1);
            aewb.OnPlayStep();
            sim_capture_state st = sim_capture_get(kCam);
            steady = st.exposure == last.exposure && st.gain == last.gain ? steady + 1 : 0;
            last = st;
        }
        return steady >= 20 ? frames : -1;
    };
    ASSERT_GT(settle(10, 256), 0);
    int dark = sim_capture_get(kCam).exposure;
    ASSERT_GT(settle(120, 256), 0);
    int bright = sim_capture_get(kCam).exposure;
    EXPECT_LT(bright, dark / 2);
    EXPECT_LT(bright, 1124);
    int y;
    sim_capture_levels(kCam, &y, nullptr, nullptr, nullptr);
    EXPECT_GE(y, 20);
    EXPECT_LE(y, 80);

    int red = Zuro_2a_param[ZR2A_GAIN_R];
    for (int i = 0; i < 300; ++i) {
        sim_aew_push(1);
        aewb.OnPlayStep();
    }
    int neutral = Zuro_2a_param[ZR2A_GAIN_R];
    sim_capture_set_scene(kCam, 120, 320);
    for (int i = 0; i < 300; ++i) {
        sim_aew_push(1);
        aewb.OnPlayStep();
    }
    EXPECT_LT(Zuro_2a_param[ZR2A_GAIN_R], neutral - 10) << "start " << red;
    ASSERT_EQ(aewb.OnPlayStop(), 0);
    cap.DeInit();
}

TEST_F(AewbTest, ShortReadPausesAndTheThreadStartsAndStops) {
    CTestAewb aewb;
    CRecordingIoctl sensor, ipipe;
    ASSERT_EQ(aewb.Open("/dev/dm365_aew"), 1);
    ASSERT_EQ(aewb.Init(1280, 720, 0, &sensor, &ipipe), 1);
    ASSERT_EQ(aewb.OnPlayStart(), 0);
    sim_aew_short_reads(1);
    {
        CLogCapture log;
        EXPECT_EQ(aewb.OnPlayStep(), 0);
        EXPECT_TRUE(log.Contains("rSize (2)"));
        EXPECT_TRUE(log.Contains("Aewb file read error ("));
    }
    EXPECT_TRUE(sensor.requests.empty());
    ASSERT_EQ(aewb.OnPlayStop(), 0);

    // The thread: statistics flow between Play and Stop; the engine is off afterwards.
    sim_aew_set_read_wait_ms(20);
    ASSERT_EQ(aewb.Prepare(), 0);
    EXPECT_EQ(aewb.Prepare(), -1);  // already running
    EXPECT_EQ(aewb.Play(), 0);
    sim_aew_push(3);
    EXPECT_EQ(aewb.Stop(), 0);
    EXPECT_EQ(aewb.CleanUp(), 0);
    EXPECT_FALSE(sim_aew_get().enabled);
    EXPECT_EQ(aewb.DeInit(), 1);
    EXPECT_EQ(aewb.Close(), 1);
}

// A stop that gives up on a read the driver never ends leaves the thread behind. Should that
// read return later, the engine and the sensor belong to the next exposure loop: the thread
// sends nothing anywhere and ends, instead of disabling the engine and spinning.
TEST_F(AewbTest, ThreadLeftInABlockedReadTouchesNoDeviceAndEnds) {
    class CEndingAewb : public CAewb {
    public:
        std::atomic<bool> ended{false};

    protected:
        int OnStop() override {
            ended = true;
            return 0;
        }
    };
    // Each run's loop and devices outlive its thread, as a left-behind exposure loop requires;
    // a run (of a repeated test) has its own: the one left behind is stuck for good.
    struct LeftBehind {
        CRecordingIoctl sensor, ipipe;
        CEndingAewb loop;
    };
    // Never destroyed, so the leak checker still sees every run's objects at the exit.
    static auto* runs = new std::vector<LeftBehind*>;
    runs->push_back(new LeftBehind);
    CRecordingIoctl& sensor = runs->back()->sensor;
    CRecordingIoctl& ipipe = runs->back()->ipipe;
    CEndingAewb* aewb = &runs->back()->loop;
    ASSERT_EQ(aewb->Open("/dev/dm365_aew"), 1);
    ASSERT_EQ(aewb->Init(1280, 720, 0, &sensor, &ipipe), 1);
    sim_aew_hold_reads(true);
    ASSERT_EQ(aewb->Prepare(), 0);
    ASSERT_EQ(aewb->Play(), 0);
    auto wait_until = [](auto pred) {
        for (int i = 0; i < 6000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    };
    ASSERT_TRUE(wait_until([] { return sim_aew_get().held == 1; }));
    CAewb::SetStopWaitMs(200);
    EXPECT_EQ(aewb->Stop(), -1);
    CAewb::SetStopWaitMs(1000);
    EXPECT_TRUE(aewb->Stuck());
    EXPECT_EQ(aewb->CleanUp(), -1);

    const int ioctls = sim_aew_get().ioctls;
    sim_aew_push(1);  // the read returns a whole statistics frame
    sim_aew_hold_reads(false);
    EXPECT_TRUE(wait_until([&] { return aewb->ended.load(); })) << "the left thread ends";
    EXPECT_EQ(sim_aew_get().ioctls, ioctls) << "no request to the engine";
    EXPECT_TRUE(sim_aew_get().enabled);
    EXPECT_TRUE(sensor.requests.empty());
    EXPECT_TRUE(ipipe.requests.empty());
    // The object stays (its detached thread may still be on its way out), but its thread is past
    // every use of the statistics memory and the descriptor: later tests count on that memory.
    aewb->DeInit();
    aewb->Close();
}
