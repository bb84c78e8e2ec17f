// The H.264 video pipeline on the simulated camera and codec chip, stepped on the test's
// thread with the camera's clock: frame thinning, an IDR at each second, bit-rate changes at
// the next second, the encode retry rules; on its own thread, a slow encoder open that must
// not cost captured frames and the encoders' life cycle; and the picture sub-stream hanging on it.
#include "video_pipeline.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codec_test_helper.h"
#include "dr_log.h"
#include "sim_aew.h"
#include "sim_capture.h"
#include "sim_codec.h"
#include "sim_previewer.h"
#include "sub_video_pipeline.h"
#include "temp_root.h"

namespace {

constexpr const char* kPipelineCam = "/dev/video0";
constexpr int64_t kStart = 1700000000000000ll;  // a whole second, in microseconds
constexpr int64_t kFrameUs = 33334;  // one frame of the camera; its first frame is stamped kStart

struct Delivered {
    kv_enc_frame_info info;
    std::vector<uint8_t> bytes;
};

int collect(void* user, void* description, void* data, int size) {
    auto* out = static_cast<std::vector<Delivered>*>(user);
    Delivered d;
    d.info = *static_cast<kv_enc_frame_info*>(description);
    d.bytes.assign((uint8_t*)data, (uint8_t*)data + size);
    out->push_back(std::move(d));
    return 0;
}

// Reaches the pipeline's thread steps so the test runs them on its own thread.
class SteppedPipeLine : public CVideoPipeLine {
public:
    SteppedPipeLine() : CVideoPipeLine(kPipelineCam, nullptr) {}
    using CVideoPipeLine::OnPlayStart;
    using CVideoPipeLine::OnPlayStep;
    using CVideoPipeLine::OnPlayStop;
    using CVideoPipeLine::OnStart;
    using CVideoPipeLine::OnStep;
    using CVideoPipeLine::OnStop;
};

class VideoPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        sim_codec_reset();
        sim_capture_reset();
        s_now = kStart;
        sim_capture_set_clock([] { return s_now.load(); });
        CVideoPipeLine::SetEngineSettleMs(0);
    }
    void TearDown() override {
        sim_capture_reset();
        sim_codec_reset();
    }
    // Start of the stream loop: devices open, encoder made.
    void Start(SteppedPipeLine& p, int width, int height, int fps, int bps) {
        p.SetResolution(width, height);
        p.SetFps(fps);
        p.SetBitrate(bps);
        p.SetCallBack(collect, &m_out);
        ASSERT_EQ(p.OnStart(), 0);
        p.OnPlayStart();
    }
    // One captured frame, handled by one step of the stream loop.
    void Frame(SteppedPipeLine& p) {
        s_now += kFrameUs;
        ASSERT_EQ(sim_capture_pump(kPipelineCam), 1);
        p.OnPlayStep();
    }
    void Frames(SteppedPipeLine& p, int n) {
        for (int i = 0; i < n; ++i) Frame(p);
    }
    void Finish(SteppedPipeLine& p) {
        p.OnPlayStop();
        p.OnStop();
    }

    static std::atomic<int64_t> s_now;
    TempRoot m_root;
    std::vector<Delivered> m_out;
};
std::atomic<int64_t> VideoPipeline::s_now{0};

}  // namespace

TEST_F(VideoPipeline, ThinsToTheRateWithAnIdrAtEachSecond) {
    SteppedPipeLine p;
    Start(p, 640, 480, 10, 1000000);
    // The first second is dropped; then three whole seconds.
    Frames(p, 30 + 90);
    Finish(p);

    ASSERT_EQ(m_out.size(), 30u);
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < m_out.size(); ++i) {
        const kv_enc_frame_info& info = m_out[i].info;
        EXPECT_EQ(info.frame_no, (int)(i % 10) * 3) << i;  // source 30, target 10: every third
        EXPECT_EQ(info.sec, (uint32_t)(kStart / 1000000 + 1 + i / 10)) << i;
        EXPECT_EQ(info.key_frame, info.frame_no == 0 ? 1 : 0) << i;
        EXPECT_EQ(has_idr_nal(m_out[i].bytes), info.frame_no == 0) << i;
        units.push_back(m_out[i].bytes);
    }
    std::vector<DecodedFrame> decoded = decode_h264(units);
    ASSERT_EQ(decoded.size(), 30u);
    for (const DecodedFrame& f : decoded) {
        EXPECT_EQ(f.width, 640);
        EXPECT_EQ(f.height, 480);
    }
}

TEST_F(VideoPipeline, EncodingStartsAtTheFirstFrameOfASecond) {
    SteppedPipeLine p;
    p.SetResolution(640, 480);
    p.SetFps(30);
    p.SetCallBack(collect, &m_out);
    ASSERT_EQ(p.OnStart(), 0);
    // Idle loop through the first second and five frames into the next.
    for (int i = 0; i < 30 + 5; ++i) {
        s_now += kFrameUs;
        ASSERT_EQ(sim_capture_pump(kPipelineCam), 1);
        p.OnStep();
    }
    p.OnPlayStart();
    Frames(p, 25);  // frames 5 to 29: not encoded
    EXPECT_TRUE(m_out.empty());
    Frames(p, 2);
    Finish(p);
    ASSERT_EQ(m_out.size(), 2u);
    EXPECT_EQ(m_out[0].info.frame_no, 0);
    EXPECT_EQ(m_out[0].info.key_frame, 1);
}

namespace {
constexpr uint8_t kPadMarker = 0x01;  // never drawn by the camera
std::atomic<int> g_probed{0}, g_marked_rows{0};
void find_marker(const uint8_t* luma, const uint8_t* chroma, int width, int height, int pitch) {
    g_probed++;
    for (int row = 0; row < height; ++row)
        if (memchr(luma + (size_t)row * pitch, kPadMarker, (size_t)width)) g_marked_rows++;
    for (int row = 0; row < height / 2; ++row)
        if (memchr(chroma + (size_t)row * pitch, kPadMarker, (size_t)width)) g_marked_rows++;
}
}  // namespace

// A 720-wide capture has lines of 736 bytes: the encoder must read it at that pitch, never the
// padding as picture.
TEST_F(VideoPipeline, PaddedCaptureLinesAreReadAtTheirPitch) {
    sim_camera_config cfg;
    cfg.pad_byte = kPadMarker;
    sim_capture_configure(kPipelineCam, cfg);
    g_probed = 0;
    g_marked_rows = 0;
    sim_codec_set_video_probe(find_marker);
    SteppedPipeLine p;
    Start(p, 720, 480, 10, 1000000);
    Frames(p, 30 + 30);
    Finish(p);
    sim_codec_set_video_probe(nullptr);
    EXPECT_GE(g_probed.load(), 10);
    EXPECT_EQ(g_marked_rows.load(), 0);
    EXPECT_GE(m_out.size(), 10u);
}

// The codec engine is shared by both cameras: a pipeline whose open failed must not close it
// under the one that opened it.
TEST_F(VideoPipeline, FailedEngineOpenDoesNotCloseTheOtherCamerasEngine) {
    SteppedPipeLine failed, running;
    sim_codec_fail(SIM_CODEC_ENGINE_OPEN, nullptr, 1);
    failed.SetResolution(640, 480);
    ASSERT_EQ(failed.OnStart(), 0);
    EXPECT_EQ(CERunTime.OpenCount(), 0);
    running.SetResolution(640, 480);
    ASSERT_EQ(running.OnStart(), 0);
    EXPECT_EQ(CERunTime.OpenCount(), 1);
    failed.OnStop();
    EXPECT_EQ(CERunTime.OpenCount(), 1);
    EXPECT_NE(CERunTime.GetCodecEngine(), nullptr);
    running.OnStop();
    EXPECT_EQ(CERunTime.OpenCount(), 0);
}

// A camera without signal completes no statistics frame, and the engine's read blocks until
// one completes: the pipeline's clean-up must still return promptly.
TEST_F(VideoPipeline, CleanUpReturnsWhileTheStatisticsReadBlocks) {
    sim_capture_set_fault(kPipelineCam, SIM_CAM_NO_SIGNAL);
    sim_aew_set_read_wait_ms(60000);
    IPipeLine* p = CreateVideoPipeLine(kPipelineCam, nullptr);
    IPipeLine_SetResolution(p, 640, 480);
    ASSERT_EQ(IPipeLine_Prepare(p), 0);
    ASSERT_EQ(IPipeLine_Play(p), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IPipeLine_Stop(p), 0);
    EXPECT_EQ(IPipeLine_CleanUp(p), 0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // About 1 s on a free host; a clean-up that waited for the read would take its 60 s.
    EXPECT_LT(secs, 30.0);
    EXPECT_FALSE(sim_aew_get().enabled);
    EXPECT_EQ(IPipeLine_Destroy(p), 0);
}

// A stop that finds the exposure thread inside a request to the previewer leaves the previewer
// and the camera open with that thread: closing and freeing them under its request would be a
// use after free.
TEST_F(VideoPipeline, StopLeavesTheDevicesOfAStuckExposureRequestOpen) {
    constexpr const char* kRear = "/dev/video1";  // stays open with the thread: no other test opens it
    sim_previewer_reset();
    IPipeLine* p = CreateVideoPipeLine(kRear, nullptr);
    IPipeLine_SetResolution(p, 640, 480);
    ASSERT_EQ(IPipeLine_Prepare(p), 0);
    ASSERT_EQ(IPipeLine_Play(p), 0);
    sim_previewer_hold_param_sets(true);
    for (int i = 0; i < 3000 && sim_previewer_get().held == 0; ++i) {
        sim_aew_push(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(sim_previewer_get().held, 1) << "the exposure thread waits inside its request";
    CAewb::SetStopWaitMs(200);
    EXPECT_EQ(IPipeLine_Stop(p), 0);
    EXPECT_EQ(IPipeLine_CleanUp(p), 0);  // the devices close as the thread ends
    CAewb::SetStopWaitMs(1000);
    EXPECT_TRUE(sim_capture_get(kRear).open);
    EXPECT_TRUE(sim_capture_get(kRear).streaming);
    EXPECT_EQ(IPipeLine_Destroy(p), 0);
    // The request goes on with the devices it had; the thread then ends on its own.
    sim_previewer_hold_param_sets(false);
    for (int i = 0; i < 6000 && sim_previewer_get().held != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim_previewer_get().held, 0);
}

// One resizer for both cameras: a front camera without pictures of its own sets it up for the
// rear camera's, and its capture buffers then carry that picture after its own.
TEST_F(VideoPipeline, FrontBuffersHoldTheRearCamerasPicture) {
    auto* rear = new CVideoPipeLine("/dev/video1", nullptr);
    IPipeLine* sub = CreateSubVideoPipeLine(rear);
    sub->SetResolution(480, 270);
    SteppedPipeLine front;
    front.ShareImagePipeUnits(rear);
    {
        CLogCapture log;
        Start(front, 640, 480, 10, 1000000);
        EXPECT_TRUE(log.Contains("mArrBuf[0] : 655200,")) << "640x480 and 480x270, NV12";
    }
    Finish(front);
    sub->Destroy();
    rear->Destroy();
}

// A camera that stops: its first line, then a counted line a minute, for each kind of failure.
TEST_F(VideoPipeline, StoppedCameraLogsAHandfulOfLinesAMinute) {
    static long long fake_ms;
    fake_ms = 1000;
    CLogRepeat::SetClockForTest([] { return fake_ms; });
    for (int fault : {SIM_CAM_DQBUF_TIMEOUT, SIM_CAM_UNPLUGGED}) {
        SCOPED_TRACE(fault);
        sim_capture_reset();
        sim_capture_set_clock([] { return s_now.load(); });
        V4L2Capture cap;
        ASSERT_EQ(cap.Open(kPipelineCam), 1);
        ASSERT_EQ(cap.Init(640, 480, 0, 0), 1);
        ASSERT_EQ(cap.StreamOn(), 1);
        sim_capture_set_fault(kPipelineCam, fault);
        CLogCapture log;
        for (int i = 0; i < 6000; ++i) {  // 60 s of a stream loop that tries every 10 ms
            s_now += 10000;
            sim_capture_pump(kPipelineCam);
            cap.DQbuf(0);
            fake_ms += 10;
        }
        std::string text = log.Text();
        int lines = 0;
        for (size_t at = text.find("Err ("); at != std::string::npos; at = text.find("Err (", at + 1))
            lines++;
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, 3);  // the first, then one counted line at the minute
        cap.StreamOff();
        cap.DeInit();
        cap.Close();
    }
    CLogRepeat::SetClockForTest(nullptr);
}

TEST_F(VideoPipeline, BitrateChangeReachesTheEncoderAtTheNextSecond) {
    SteppedPipeLine p;
    Start(p, 640, 480, 10, 4000000);
    Frames(p, 30 + 15);  // half way through the first encoded second
    VIDENC1_Params create{};
    VIDENC1_DynamicParams dyn{};
    ASSERT_EQ(sim_codec_last_video(&create, &dyn), 0);
    EXPECT_EQ(dyn.targetBitRate, 4000000);

    CLogCapture log;
    p.SetBitrate(2000000);
    EXPECT_TRUE(log.Contains("SetBitrate(), mnFps(10), mnGop(1), mnBps(2000000)"));
    Frames(p, 15);  // up to frame 29
    ASSERT_EQ(sim_codec_last_video(&create, &dyn), 0);
    EXPECT_EQ(dyn.targetBitRate, 4000000);
    Frame(p);  // frame 0 of the next second
    ASSERT_EQ(sim_codec_last_video(&create, &dyn), 0);
    EXPECT_EQ(dyn.targetBitRate, 2000000);
    EXPECT_EQ(m_out.back().info.key_frame, 1);
    Finish(p);
}

// Retry rules: a key frame is encoded up to three times while empty or too big; a P-frame once.
TEST_F(VideoPipeline, EncodeRetryRules) {
    struct Case {
        const char* name;
        bool p_frame;  // the fault hits the frame after the second's key frame
        int size;      // forced size (-1: the encode fails)
        int count;     // encodes affected
        int lines;     // "retry(" lines logged
        const char* text;
        bool delivered;
        int delivered_size;
    };
    const Case cases[] = {
        {"big key frame", false, 300000, 3, 3, "frame size is too big (1)300000", true, 300000},
        {"big key frame once", false, 300000, 1, 1, "frame size is too big (1)300000", true, 0},
        {"big P-frame", true, 300000, 3, 1, "frame size is too big (0)300000", true, 300000},
        {"empty P-frame", true, 0, 1, 1, "frame size is zero (0)0", false, 0},
        {"failed P-frame", true, -1, 1, 2, "failed to Encode()", false, 0},  // and "size is zero"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_codec_reset();
        m_out.clear();
        s_now = kStart;
        SteppedPipeLine p;
        Start(p, 640, 480, 10, 1000000);
        Frames(p, 30);  // the dropped first second
        if (c.p_frame) Frames(p, 1);
        m_out.clear();
        if (c.size >= 0)
            sim_codec_force_size("h264enc", c.size, c.count);
        else
            sim_codec_fail(SIM_CODEC_PROCESS, "h264enc", c.count);
        CLogCapture log;
        Frames(p, c.p_frame ? 3 : 1);  // the next kept frame
        std::string text = log.Text();
        int lines = 0;
        for (size_t at = text.find("retry("); at != std::string::npos; at = text.find("retry(", at + 1)) lines++;
        EXPECT_EQ(lines, c.lines) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        if (c.lines == 3) {
            EXPECT_NE(text.find("retry(3)"), std::string::npos);
            EXPECT_NE(text.find("retry(1)"), std::string::npos);
        }
        ASSERT_EQ(m_out.size(), c.delivered ? 1u : 0u);
        if (c.delivered && c.delivered_size) {
            EXPECT_EQ((int)m_out[0].bytes.size(), c.delivered_size);
        } else if (c.delivered) {
            EXPECT_LT(m_out[0].bytes.size(), 256000u);
        }
        Finish(p);
    }
}

TEST_F(VideoPipeline, SettersBeforeAndWhileTheThreadRuns) {
    IPipeLine* p = CreateVideoPipeLine(kPipelineCam, "");
    auto* v = static_cast<CVideoPipeLine*>(p);
    IPipeLine_SetResolution(p, 1920, 1080);
    EXPECT_EQ(v->Height(), 1088);
    IPipeLine_SetFps(p, 10);
    ASSERT_EQ(IPipeLine_Prepare(p), 0);
    {
        CLogCapture log;
        IPipeLine_SetFps(p, 5);
        IPipeLine_SetResolution(p, 640, 480);
        EXPECT_TRUE(log.Contains("Can't set parameter due to thread is running"));
        EXPECT_EQ(v->Fps(), 10);
        EXPECT_EQ(v->Width(), 1920);
        IPipeLine_SetBitrate(p, 777000);  // taken at any time
        EXPECT_EQ(v->Bitrate(), 777000);
    }
    EXPECT_EQ(IPipeLine_Play(p), 0);
    EXPECT_EQ(IPipeLine_Stop(p), 0);
    EXPECT_EQ(IPipeLine_CleanUp(p), 0);
    EXPECT_EQ(IPipeLine_Destroy(p), 0);
}

// ---- the pipeline's own thread ---------------------------------------------------------------

namespace {
// Waits until the pipeline's thread has given every buffer back (it took the frames pumped).
::testing::AssertionResult AllBuffersBack(const char* cam) {
    for (int i = 0; i < 60000; ++i) {
        sim_capture_state st = sim_capture_get(cam);
        if (st.streaming && st.buffers > 0 && st.queued == st.buffers) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "the pipeline's thread kept the capture's buffers";
}

// Kept frames of each capture second, in delivery order.
std::vector<std::pair<uint32_t, int>> per_second(const std::vector<Delivered>& out) {
    std::vector<std::pair<uint32_t, int>> seconds;
    for (const Delivered& d : out) {
        if (seconds.empty() || seconds.back().first != d.info.sec) seconds.push_back({d.info.sec, 0});
        seconds.back().second++;
    }
    return seconds;
}

class ThreadedPipeline : public VideoPipeline {
protected:
    void Make(bool pictures) {
        m_p = CreateVideoPipeLine(kPipelineCam, nullptr);
        if (pictures) {
            m_sub = CreateSubVideoPipeLine(m_p);
            IPipeLine_SetResolution(m_sub, 480, 270);
            IPipeLine_SetFps(m_sub, 1);
            IPipeLine_SetCallBack(m_sub, collect, &m_pictures);
        }
        IPipeLine_SetResolution(m_p, 640, 480);
        IPipeLine_SetFps(m_p, 10);
        IPipeLine_SetBitrate(m_p, 1000000);
        IPipeLine_SetCallBack(m_p, collect, &m_out);
    }
    // `n` frames, each taken by the pipeline's thread before the next is made.
    void Stream(int n) {
        for (int i = 0; i < n; ++i) {
            s_now += kFrameUs;
            ASSERT_TRUE(AllBuffersBack(kPipelineCam));
            ASSERT_EQ(sim_capture_pump(kPipelineCam), 1);
        }
        ASSERT_TRUE(AllBuffersBack(kPipelineCam));
    }
    void Destroy() {
        IPipeLine_CleanUp(m_p);
        IPipeLine_Destroy(m_p);
        if (m_sub) IPipeLine_Destroy(m_sub);
        m_p = m_sub = nullptr;
    }
    IPipeLine* m_p = nullptr;
    IPipeLine* m_sub = nullptr;
    std::vector<Delivered> m_pictures;
};
}  // namespace

// Opening an encoder (its output ring is large) may take seconds on a busy board: no captured
// frame may wait for it, and the recording's first kept second keeps all its frames.
TEST_F(ThreadedPipeline, SlowEncoderOpenLosesNoCapturedFrame) {
    for (const char* alg : {"h264enc", "jpegenc"}) {
        SCOPED_TRACE(alg);
        sim_codec_reset();
        sim_capture_reset();
        sim_capture_set_clock([] { return s_now.load(); });
        m_out.clear();
        m_pictures.clear();
        Make(true);
        sim_codec_stall(SIM_CODEC_CREATE, alg);
        ASSERT_EQ(IPipeLine_Prepare(m_p), 0);
        // Play is answered only once the thread has started, which holds while the open is held.
        std::thread play([this] { IPipeLine_Play(m_p); });
        ASSERT_EQ(sim_codec_wait_stalled(60000), 0);
        // Two seconds of the camera's time while the open is held: many times its buffers.
        for (int i = 0; i < 60; ++i) {
            s_now += kFrameUs;
            sim_capture_pump(kPipelineCam);
        }
        EXPECT_EQ(sim_capture_get(kPipelineCam).dropped, 0u);
        sim_codec_release();
        play.join();
        Stream(30 * 4);
        EXPECT_EQ(sim_capture_get(kPipelineCam).dropped, 0u);
        IPipeLine_Stop(m_p);
        Destroy();
        // The first second the frame-rate control numbers is skipped; then whole seconds.
        std::vector<std::pair<uint32_t, int>> seconds = per_second(m_out);
        ASSERT_GE(seconds.size(), 2u);
        EXPECT_EQ(seconds[0].second, 10);
        EXPECT_EQ(seconds[1].second, 10);
        EXPECT_EQ(seconds[1].first, seconds[0].first + 1);
        ASSERT_FALSE(m_pictures.empty());
        EXPECT_EQ(m_pictures[0].info.sec, seconds[0].first);
    }
}

// The encoders now live from the thread's start: every way through the life cycle frees them
// before the codec engine closes, and each play encodes.
TEST_F(ThreadedPipeline, EncodersThroughTheLifeCycle) {
    {
        SCOPED_TRACE("prepared, cleaned up without a play");
        const size_t held = sim_cmem_used();  // earlier tests may keep a stuck thread's buffers
        Make(true);
        ASSERT_EQ(IPipeLine_Prepare(m_p), 0);
        Stream(30);
        EXPECT_TRUE(m_out.empty());
        EXPECT_TRUE(m_pictures.empty());
        IPipeLine_CleanUp(m_p);
        EXPECT_EQ(sim_codec_instances(), 0);
        EXPECT_EQ(CERunTime.OpenCount(), 0);
        EXPECT_EQ(sim_cmem_used(), held);
        IPipeLine_Destroy(m_p);
        IPipeLine_Destroy(m_sub);
        m_p = m_sub = nullptr;
    }
    {
        SCOPED_TRACE("play, stop, play again");
        Make(true);
        ASSERT_EQ(IPipeLine_Prepare(m_p), 0);
        ASSERT_TRUE(AllBuffersBack(kPipelineCam));  // started: its encoder is made
        IPipeLine_SetBitrate(m_p, 3000000);         // between the start and the play
        ASSERT_EQ(IPipeLine_Play(m_p), 0);
        Stream(60);
        VIDENC1_Params create{};
        VIDENC1_DynamicParams dyn{};
        ASSERT_EQ(sim_codec_last_video(&create, &dyn), 0);
        EXPECT_EQ(dyn.targetBitRate, 3000000);
        ASSERT_EQ(IPipeLine_Stop(m_p), 0);
        size_t first = m_out.size(), pictures = m_pictures.size();
        EXPECT_GE(first, 10u);
        EXPECT_GE(pictures, 1u);
        Stream(30);  // idle
        EXPECT_EQ(m_out.size(), first);
        EXPECT_EQ(m_pictures.size(), pictures);
        // Both encoders outlive the stop: the next play opens nothing (an open there would
        // cost its first frames). Any encoder made now would fail.
        EXPECT_EQ(sim_codec_instances(), 2);
        sim_codec_fail(SIM_CODEC_CREATE, "", 2);
        ASSERT_EQ(IPipeLine_Play(m_p), 0);
        Stream(60);
        sim_codec_fail(SIM_CODEC_CREATE, "", 0);
        EXPECT_GE(m_out.size(), first + 10);
        EXPECT_GT(m_pictures.size(), pictures);
        EXPECT_EQ(sim_capture_get(kPipelineCam).dropped, 0u);
        ASSERT_EQ(IPipeLine_Stop(m_p), 0);
        Destroy();
        EXPECT_EQ(sim_codec_instances(), 0);
        EXPECT_EQ(CERunTime.OpenCount(), 0);
    }
    {
        SCOPED_TRACE("an encoder that fails to open");
        m_out.clear();
        m_pictures.clear();
        Make(false);
        sim_codec_fail(SIM_CODEC_CREATE, "h264enc", 1);
        CLogCapture log;
        ASSERT_EQ(IPipeLine_Prepare(m_p), 0);
        ASSERT_EQ(IPipeLine_Play(m_p), 0);
        Stream(60);
        ASSERT_EQ(IPipeLine_Stop(m_p), 0);
        EXPECT_TRUE(log.Contains("Failed to open video encode algorithm"));
        EXPECT_TRUE(log.Contains("failed to Encode()"));
        EXPECT_TRUE(m_out.empty());
        // The failed one is not kept past the stop: the next play makes it again.
        ASSERT_EQ(IPipeLine_Play(m_p), 0);
        Stream(60);
        ASSERT_EQ(IPipeLine_Stop(m_p), 0);
        Destroy();
        EXPECT_GE(m_out.size(), 10u);
        EXPECT_EQ(sim_codec_instances(), 0);
        EXPECT_EQ(CERunTime.OpenCount(), 0);
    }
}

// ---- picture sub-stream ------------------------------------------------------------------------

namespace {
class SubStream : public ::testing::Test {
protected:
    void SetUp() override {
        sim_codec_reset();
        ASSERT_NE(CERunTime.OpenCodecEngine(), nullptr);
        m_parent = new CVideoPipeLine(kPipelineCam, nullptr);
        m_sub = static_cast<CSubVideoPipeLine*>(CreateSubVideoPipeLine(m_parent));
        m_sub->SetResolution(480, 270);
        m_sub->SetFps(1);
        m_sub->SetQuality(3);
        m_sub->SetCallBack(collect, &m_out);
        m_image = nv12_picture(480, 270, 0);
        m_sub->OnSubStreamInit(30);
    }
    void TearDown() override {
        m_sub->Destroy();
        m_parent->Destroy();
        while (CERunTime.OpenCount() > 0) CERunTime.CloseCodecEngine();
        sim_codec_reset();
    }
    // Frames of capture seconds [from, to), 30 a second.
    void Seconds(int from, int to) {
        for (int s = from; s < to; ++s)
            for (int f = 0; f < 30; ++f) {
                timeval t{1700000000 + s, f * 33334};
                m_sub->OnSubStreamNewVideo(m_image.data(), 0, 0, 0, t);
            }
    }
    TempRoot m_root;
    CVideoPipeLine* m_parent = nullptr;
    CSubVideoPipeLine* m_sub = nullptr;
    std::vector<Delivered> m_out;
    std::vector<uint8_t> m_image;
};
}  // namespace

TEST_F(SubStream, OnePicturePerSecondFromFrameZero) {
    Seconds(0, 2);  // idle: numbered, nothing made
    EXPECT_TRUE(m_out.empty());
    m_sub->OnSubStreamPrepare();
    m_sub->OnSubStreamPrepare();  // keeps its encoder
    EXPECT_EQ(sim_codec_instances(), 1);
    Seconds(2, 5);
    ASSERT_EQ(m_out.size(), 3u);
    for (size_t i = 0; i < m_out.size(); ++i) {
        EXPECT_EQ(m_out[i].info.frame_no, 0);
        EXPECT_EQ(m_out[i].info.sec, (uint32_t)(1700000002 + i));
        DecodedFrame d = decode_jpeg(m_out[i].bytes.data(), (int)m_out[i].bytes.size());
        EXPECT_EQ(d.width, 480);
        EXPECT_EQ(d.height, 270);
    }
    m_sub->OnSubStreamCleanUp();
    EXPECT_TRUE(m_sub->HasEncoder());  // kept for the next play
    Seconds(5, 6);
    EXPECT_EQ(m_out.size(), 3u);
    m_sub->OnSubStreamClose();
    EXPECT_FALSE(m_sub->HasEncoder());
}

TEST_F(SubStream, OversizedPicturesAndFailedEncodes) {
    m_sub->OnSubStreamPrepare();
    Seconds(0, 1);  // the first second is dropped
    {
        CLogCapture log;
        sim_codec_force_size("jpegenc", 300000, 4);
        Seconds(1, 2);
        std::string text = log.Text();
        int lines = 0;
        for (size_t at = text.find("too big"); at != std::string::npos; at = text.find("too big", at + 1)) lines++;
        EXPECT_EQ(lines, 4);
        ASSERT_EQ(m_out.size(), 1u);
        EXPECT_EQ(m_out[0].bytes.size(), 300000u);  // delivered all the same
    }
    {
        CLogCapture log;
        sim_codec_fail(SIM_CODEC_PROCESS, "jpegenc", 1);
        Seconds(2, 3);
        EXPECT_TRUE(log.Contains("failed to Encode()"));
        EXPECT_EQ(m_out.size(), 1u);  // nothing for that second, no retry
    }
    Seconds(3, 4);
    EXPECT_EQ(m_out.size(), 2u);
}
