// The camera capture device against the simulated camera: initialisation order and failures,
// the crop and zoom table, frames with their driver time stamps, and a camera that stops.
#include "capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "board.h"
#include "bsp_abi.h"
#include "cmem.h"
#include "dr_log.h"
#include "sim_capture.h"
#include "sim_codec.h"
#include "sim_previewer.h"
#include "temp_root.h"

namespace {

constexpr const char* kCaptureCam = "/dev/video0";

// Runs every test on simulated time: the simulators start clean, and frames are stamped from
// s_now, which moves only when a test moves it. That makes expected time stamps exact values
// instead of ranges.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_capture_reset();
        sim_previewer_reset();
        // Microseconds, the unit in which the frame test rebuilds tv_sec and tv_usec.
        s_now = 1700000000000000ll;
        // Installed after the reset, the same order as in the failure loop further down, which
        // repeats this after its own reset. The lambda captures nothing and reaches the clock only
        // because s_now is static.
        sim_capture_set_clock([] { return s_now.load(); });
    }
    void TearDown() override {
        sim_capture_reset();
        // Lifts the memory limit set by the contiguous memory case, so it cannot starve a later
        // test even when that one ends early on an ASSERT.
        sim_cmem_set_capacity(0);
    }
    // One frame is 33333 microseconds, about 30 frames a second. The cast widens n before the
    // multiplication.
    static void advance_frames(int n) { s_now += (int64_t)n * 33333; }

    static std::atomic<int64_t> s_now;
    TempRoot m_root;
};
std::atomic<int64_t> CaptureTest::s_now{0};

}  // namespace

TEST_F(CaptureTest, InitRunsItsStepsInOrderAndQueuesFiveBuffers) {
    V4L2Capture cap;
    // Refused names return 0 and leave the object usable: the same cap opens the real device next.
    EXPECT_EQ(cap.Open(""), 0);
    EXPECT_EQ(cap.Open(nullptr), 0);
    ASSERT_EQ(cap.Open(kCaptureCam), 1);
    ASSERT_EQ(cap.Init(1280, 720, 640, 360), 1);
    sim_capture_state st = sim_capture_get(kCaptureCam);
    // The whole request log is compared, so a step that is added, dropped or moved fails here. The
    // five VIDIOC_QBUF entries at the end are one for each buffer obtained by VIDIOC_REQBUFS.
    const std::vector<unsigned long> want = {
        VIDIOC_QUERYCAP, VIDIOC_ENUMINPUT, VIDIOC_S_INPUT, VIDIOC_G_INPUT, VIDIOC_S_STD,  VIDIOC_S_CTRL,
        VIDIOC_G_FMT,    VIDIOC_TRY_FMT,   VIDIOC_S_FMT,   VIDIOC_CROPCAP, VIDIOC_G_CROP, VIDIOC_S_CROP,
        VIDIOC_REQBUFS,  VIDIOC_QBUF,      VIDIOC_QBUF,    VIDIOC_QBUF,    VIDIOC_QBUF,   VIDIOC_QBUF};
    EXPECT_EQ(st.requests, want);
    EXPECT_EQ(st.standard, CAPTURE_STD_HD);
    EXPECT_EQ(st.exposure, 1110);
    EXPECT_EQ(st.width, 1280);
    EXPECT_EQ(st.height, 720);
    EXPECT_EQ(st.pixelformat, (uint32_t)V4L2_PIX_FMT_NV12);
    EXPECT_EQ(st.buffers, 5);
    EXPECT_EQ(st.queued, 5);
    EXPECT_EQ(cap.DequeueCount(), 0);

    // The standard and exposure follow the capture size.
    EXPECT_EQ(cap.GetStandard(640, 480), CAPTURE_STD_SD);
    EXPECT_EQ(cap.GetStandard(320, 240), CAPTURE_STD_SD);
    // The choice does not go by the pixel count: 2176 x 1632 is SD while the much smaller 720 x
    // 480 is HD. The three SD sizes here are exactly 4:3 (2176 x 3 = 1632 x 4) and the HD ones are
    // not.
    EXPECT_EQ(cap.GetStandard(2176, 1632), CAPTURE_STD_SD);
    EXPECT_EQ(cap.GetStandard(1920, 1088), CAPTURE_STD_HD);
    EXPECT_EQ(cap.GetStandard(720, 480), CAPTURE_STD_HD);
}

TEST_F(CaptureTest, FramesCarryTheDriverTimeAndBothPictures) {
    V4L2Capture cap;
    ASSERT_EQ(cap.Open(kCaptureCam), 1);
    ASSERT_EQ(cap.Init(1280, 720, 640, 360), 1);
    ASSERT_EQ(cap.StreamOn(), 1);
    {
        CLogCapture log;
        EXPECT_EQ(cap.DQbuf(0), 0);  // nothing yet, and silent
        EXPECT_EQ(log.Text(), "");
    }
    for (int i = 0; i < 3; ++i) {
        // Taken before the pump, because this is the clock value the driver stamps on the frame
        // about to be delivered.
        int64_t t = s_now;
        ASSERT_EQ(sim_capture_pump(kCaptureCam), 1);
        ASSERT_EQ(cap.DQbuf(0), 1);
        timeval tv{};
        EXPECT_EQ(cap.GetTime(&tv), 0);
        EXPECT_EQ((int64_t)tv.tv_sec * 1000000 + tv.tv_usec, t);
        unsigned char *second = nullptr, *main = nullptr;
        unsigned length = 0;
        EXPECT_EQ(cap.GetFrmInfo(second, main, length), 1);
        // Both NV12 pictures share one buffer: 1382400 bytes for 1280 x 720 plus 345600 for 640 x
        // 360, 1728000 in all. The second picture starts right where the first ends.
        EXPECT_EQ(length, 1280u * 720 * 3 / 2 + 640u * 360 * 3 / 2);
        EXPECT_EQ(second, main + 1280 * 720 * 3 / 2);
        // Starts at 99 because the first frame is number 0: a stamp that was never read out cannot
        // pass for it.
        uint32_t frame = 99, ms = 0;
        ASSERT_TRUE(sim_capture_read_stamp(main, 1280, &frame, &ms));
        EXPECT_EQ(frame, (uint32_t)i);
        // Milliseconds since 1970 do not fit in 32 bits, so both sides keep the low word:
        // 1700000000000 becomes 3487918080.
        EXPECT_EQ(ms, (uint32_t)(t / 1000));
        // Gives the buffer back before the next round; a frame is held from DQbuf until this call.
        EXPECT_EQ(cap.Qbuf(), 1);
        advance_frames(1);
    }
    // Only successful dequeues count: the empty call before the loop is not among the three.
    EXPECT_EQ(cap.DequeueCount(), 3);
    EXPECT_EQ(cap.StreamOff(), 1);
    EXPECT_EQ(cap.DeInit(), 1);
    EXPECT_EQ(cap.Close(), 1);
    // The descriptor is already gone, so a second Close reports 0 and does no harm.
    EXPECT_EQ(cap.Close(), 0);
}

TEST_F(CaptureTest, SecondPictureComesFromTheResizerOutput) {
    // Resizer set to 320 x 192: the capture sim writes the second picture there.
    int fd = bsp_open("/dev/davinci_resizer", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t cfg[RSZ_CONT_CONFIG_SIZE] = {};
    uint32_t w = 320, h = 192;
    // The configuration is a plain byte block with fields at fixed offsets, so the sizes are
    // copied in as bytes.
    memcpy(cfg + RSZ_CONT_OUT2_WIDTH, &w, 4);
    memcpy(cfg + RSZ_CONT_OUT2_HEIGHT, &h, 4);
    rsz_channel_config chan{IMP_MODE_CONTINUOUS, 1, RSZ_CONT_CONFIG_SIZE, cfg};
    ASSERT_EQ(bsp_ioctl(fd, RSZ_S_CONFIG, &chan), 0);
    // The setting outlives this descriptor: the capture below still gets its second picture at 320
    // x 192.
    bsp_close(fd);

    V4L2Capture cap;
    ASSERT_EQ(cap.Open(kCaptureCam), 1);
    ASSERT_EQ(cap.Init(640, 480, 320, 192), 1);
    ASSERT_EQ(cap.StreamOn(), 1);
    advance_frames(5);
    sim_capture_pump(kCaptureCam);
    ASSERT_EQ(cap.DQbuf(0), 1);
    unsigned char *second, *main;
    unsigned length;
    cap.GetFrmInfo(second, main, length);
    // Each stamp is read with its own picture's width, 640 and 320. Equal frame numbers and times
    // show that both pictures come from the same exposure and not from neighbouring frames.
    uint32_t f1, f2, ms1, ms2;
    ASSERT_TRUE(sim_capture_read_stamp(main, 640, &f1, &ms1));
    ASSERT_TRUE(sim_capture_read_stamp(second, 320, &f2, &ms2));
    EXPECT_EQ(f1, f2);
    EXPECT_EQ(ms1, ms2);
    cap.Qbuf();
    cap.StreamOff();
    cap.DeInit();
}

// Each row breaks one step of Init and lists the log lines it must leave: first the cause, then
// the name of the step that gave up.
TEST_F(CaptureTest, EachInitFailureNamesItsStep) {
    struct Case {
        const char* name;
        sim_camera_config config;
        int width, height;
        // Bytes of contiguous memory left free on top of what is already in use; 0 sets no limit.
        size_t cmem;
        std::vector<std::string> lines;
    };
    sim_camera_config noCamera;
    noCamera.camera_input = false;
    // The camera answers 1280 x 720 whatever is asked, so a request for 1920 x 1080 has to be
    // noticed as a mismatch.
    sim_camera_config otherSize;
    otherSize.try_fmt_width = 1280;
    otherSize.try_fmt_height = 720;
    const Case cases[] = {
        {"no Camera input", noCamera, 1280, 720, 0, {"Camera input not found (", "failed to SetInput()"}},
        {"format answered with another size",
         otherSize,
         1920,
         1080,
         0,
         {"Failed to set resolution 1920 x 1080 (1280 x 720)", "failed to SetFormat()"}},
        {"no contiguous memory",
         sim_camera_config{},
         1280,
         720,
         4096,
         {"CMEM_alloc failed", "failed to RequestFrameBuffer()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_capture_configure(kCaptureCam, c.config);
        // The limit is relative to current use, so memory held elsewhere does not matter. 4096
        // bytes is far less than the 1382400 of a single 1280 x 720 frame.
        if (c.cmem) sim_cmem_set_capacity(sim_cmem_used() + c.cmem);
        CMEM_set_quite(1);
        V4L2Capture cap;
        ASSERT_EQ(cap.Open(kCaptureCam), 1);
        CLogCapture log;
        EXPECT_EQ(cap.Init(c.width, c.height, 0, 0), 0);
        for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line)) << log.Text();
        EXPECT_EQ(cap.DQbuf(0), 0);  // the pipeline does not look at Init and goes on
        CMEM_set_quite(0);
        // Puts the limit, the camera and the clock back, so that the next row meets only its own
        // fault.
        sim_cmem_set_capacity(0);
        sim_capture_reset();
        s_now = 1700000000000000ll;
        sim_capture_set_clock([] { return s_now.load(); });
    }
    // Not open at all: the first step fails.
    V4L2Capture closed;
    CLogCapture log;
    EXPECT_EQ(closed.Init(1280, 720, 0, 0), 0);
    EXPECT_TRUE(log.Contains("failed to CheckCapabilities()"));
    EXPECT_EQ(closed.StreamOn(), 0);
}

TEST_F(CaptureTest, MoreBuffersGrantedThanAskedUseOnlyTheTableAndAreFreedAtDeInit) {
    sim_camera_config cfg;
    cfg.grant_buffers = 8;
    sim_capture_configure(kCaptureCam, cfg);
    // Memory is compared with this starting point and not with zero, since other objects may hold
    // some.
    size_t before = sim_cmem_used();
    {
        V4L2Capture cap;
        ASSERT_EQ(cap.Open(kCaptureCam), 1);
        ASSERT_EQ(cap.Init(320, 240, 0, 0), 1);
        EXPECT_EQ(cap.BufferCount(), 5);
        EXPECT_EQ(sim_capture_get(kCaptureCam).queued, 5);
        // Memory is taken for the five used buffers and not for the eight granted: 5 x 115200 =
        // 576000 bytes. A second picture of 0 x 0 adds nothing.
        EXPECT_EQ(sim_cmem_used(), before + 5u * 320 * 240 * 3 / 2);
        cap.StreamOn();
        cap.StreamOff();
        cap.DeInit();
        EXPECT_EQ(sim_cmem_used(), before);
        // A second run of the same object allocates again and frees again.
        ASSERT_EQ(cap.Init(320, 240, 0, 0), 1);
        cap.Close();
    }
    EXPECT_EQ(sim_cmem_used(), before);  // the destructor gives back what DeInit did not
}

TEST_F(CaptureTest, CropAndZoomTable) {
    struct Case {
        int sensorW, sensorH, width, zoom;
        int left, top, cropW, cropH;
    };
    // Every window is centred: 1920 x 1080 at width 1440 and zoom 2 gives 1152 x 864, so left is
    // (1920 - 1152) / 2 = 384 and top is (1080 - 864) / 2 = 108. Windows of full height leave out
    // two lines at the top and two at the bottom, 1076 of 1080. Some pairs of sensor and width
    // ignore the zoom: 1280 at zoom 3 on the 1920 sensor still gets the full window.
    const Case cases[] = {
        {1920, 1080, 1440, 1, 240, 2, 1440, 1076},  {1920, 1080, 1440, 2, 384, 108, 1152, 864},
        {1920, 1080, 1440, 4, 576, 252, 768, 576},  {1920, 1080, 1920, 1, 0, 2, 1920, 1076},
        {1920, 1080, 1920, 2, 192, 108, 1536, 864}, {1920, 1080, 1920, 3, 320, 180, 1280, 720},
        {1920, 1080, 1280, 3, 0, 2, 1920, 1076},    {1792, 1344, 1280, 3, 224, 168, 1344, 1008},
        {1792, 1344, 640, 2, 128, 96, 1536, 1152},  {1792, 1344, 640, 4, 352, 264, 1088, 816},
        {1792, 1344, 640, 1, 0, 2, 1792, 1340},     {2048, 1536, 1920, 2, 0, 2, 2048, 1532},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sensorW << " " << c.width << " zoom " << c.zoom);
        sim_camera_config cfg;
        cfg.sensor_width = c.sensorW;
        cfg.sensor_height = c.sensorH;
        // Set before Open, so that the device is opened with this row's sensor size.
        sim_capture_configure(kCaptureCam, cfg);
        V4L2Capture cap;
        ASSERT_EQ(cap.Open(kCaptureCam), 1);
        // Needs only an open device, not Init. The height is 0 in all rows; sensor size, width and
        // zoom fix the window.
        ASSERT_EQ(cap.SetDigitalZoom(c.width, 0, c.zoom), 1);
        sim_capture_state st = sim_capture_get(kCaptureCam);
        EXPECT_EQ(st.crop_left, c.left);
        EXPECT_EQ(st.crop_top, c.top);
        EXPECT_EQ(st.crop_width, c.cropW);
        EXPECT_EQ(st.crop_height, c.cropH);
    }
    // A zoom outside 1 to 4 changes nothing and is not a failure.
    V4L2Capture cap;
    ASSERT_EQ(cap.Open(kCaptureCam), 1);
    CLogCapture log;
    EXPECT_EQ(cap.SetDigitalZoom(1920, 1080, 5), 1);
    EXPECT_TRUE(log.Contains("Invalid parameter 5"));
    EXPECT_EQ(sim_capture_get(kCaptureCam).requests.size(), 0u);

    v4l2_crop crop{};
    crop.c.width = 1920;
    crop.c.height = 1080;
    // Trims the one side that is too long and changes the crop in place. For 4:3 the width drops
    // to 1080 x 4 / 3 = 1440; for 16:9 the square below loses height, 1000 x 9 / 16 = 562.5, cut
    // to 562.
    cap.AdjustXYRatio(crop, 4, 3);
    EXPECT_EQ(crop.c.width, 1440u);
    EXPECT_EQ(crop.c.height, 1080u);
    crop.c.width = 1000;
    crop.c.height = 1000;
    cap.AdjustXYRatio(crop, 16, 9);
    EXPECT_EQ(crop.c.width, 1000u);
    EXPECT_EQ(crop.c.height, 562u);
}

// A camera that stops delivering: the frame calls return 0 at once or after their wait, and the
// stream picks up again when frames come back.
TEST_F(CaptureTest, CameraThatStopsDeliveringIsHandledWithoutSpinning) {
    V4L2Capture cap;
    ASSERT_EQ(cap.Open(kCaptureCam), 1);
    ASSERT_EQ(cap.Init(320, 240, 0, 0), 1);
    ASSERT_EQ(cap.StreamOn(), 1);

    // No signal: time passes, no frames; waits end silently.
    sim_capture_set_fault(kCaptureCam, SIM_CAM_NO_SIGNAL);
    advance_frames(10);
    EXPECT_EQ(sim_capture_pump(kCaptureCam), 0);
    {
        CLogCapture log;
        EXPECT_EQ(cap.DQbuf(0), 0);
        EXPECT_EQ(cap.DQbuf(20), 0);
        EXPECT_EQ(log.Text(), "");
    }
    EXPECT_EQ(cap.Qbuf(), 0);  // nothing taken, nothing to give back

    // Signal back.
    sim_capture_set_fault(kCaptureCam, SIM_CAM_OK);
    advance_frames(1);
    EXPECT_EQ(sim_capture_pump(kCaptureCam), 1);
    EXPECT_EQ(cap.DQbuf(0), 1);
    EXPECT_EQ(cap.Qbuf(), 1);

    // The driver's dequeue times out although the device woke up.
    sim_capture_set_fault(kCaptureCam, SIM_CAM_DQBUF_TIMEOUT);
    advance_frames(1);
    EXPECT_EQ(sim_capture_pump(kCaptureCam), 1);
    {
        CLogCapture log;
        // The pump did deliver a frame, so the wait succeeds and the dequeue itself fails. Unlike
        // an ordinary timeout, this is logged.
        EXPECT_EQ(cap.DQbuf(0), 0);
        EXPECT_TRUE(log.Contains("failed to DQBUF. -1"));
    }
    sim_capture_set_fault(kCaptureCam, SIM_CAM_OK);
    EXPECT_EQ(cap.DQbuf(0), 1);  // the frame waited in the driver
    EXPECT_EQ(cap.Qbuf(), 1);

    // Unplugged: the descriptor hangs up, so a wait ends at once with "No Event".
    sim_capture_set_fault(kCaptureCam, SIM_CAM_UNPLUGGED);
    {
        CLogCapture log;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(cap.DQbuf(1000), 0);
        EXPECT_TRUE(log.Contains("No Event"));
    }
    // Stopping the stream needs the device and fails, yet DeInit and Close still succeed, so an
    // unplugged camera can be cleaned up in the usual order.
    EXPECT_EQ(cap.StreamOff(), 0);
    EXPECT_EQ(cap.DeInit(), 1);
    EXPECT_EQ(cap.Close(), 1);
    // And it cannot be opened again while unplugged.
    V4L2Capture again;
    CLogCapture log;
    EXPECT_EQ(again.Open(kCaptureCam), 0);
    EXPECT_TRUE(log.Contains("/dev/video0"));
}

TEST_F(CaptureTest, SensorWindowRestoreStepsToTheStoredPositionWithABound) {
    V4L2Capture cap;
    ASSERT_EQ(cap.Open(kCaptureCam), 1);
    m_root.write("/home/root/user_sensor_pos.dat", "h_offset = 3\nv_offset = -2\n");
    // The sensor position calls return 0 for success and -1 for failure, unlike Open, Init and
    // DQbuf, where 1 is success.
    EXPECT_EQ(cap.RestoreSensorPosition(), 0);
    EXPECT_EQ(sim_capture_get(kCaptureCam).h_offset, 3);
    EXPECT_EQ(sim_capture_get(kCaptureCam).v_offset, -2);
    // One step right raises h_offset from 3 to 4, and the save writes the position now in force,
    // not the one read from the file.
    EXPECT_EQ(cap.MoveRight(), 0);
    EXPECT_EQ(cap.SaveSensorPosition(), 0);
    EXPECT_EQ(m_root.read("/home/root/user_sensor_pos.dat"), "h_offset = 4\nv_offset = -2\n");

    // A position beyond the sensor's range is never reached: the steps are bounded.
    m_root.write("/home/root/user_sensor_pos.dat", "h_offset = 1000\nv_offset = 0\n");
    CLogCapture log;
    EXPECT_EQ(cap.RestoreSensorPosition(), -1);
    // The sensor stops at 64 and the call returns -1. The vertical offset still goes from -2 to
    // its stored 0, so one axis out of range does not hold back the other.
    EXPECT_EQ(sim_capture_get(kCaptureCam).h_offset, 64);
    EXPECT_EQ(sim_capture_get(kCaptureCam).v_offset, 0);

    // A file with neither offset counts as a failed read.
    m_root.write("/home/root/user_sensor_pos.dat", "nothing\n");
    EXPECT_EQ(cap.RestoreSensorPosition(), -1);
    EXPECT_TRUE(log.Contains("failed to ReadSensorPosition(/home/root/user_sensor_pos.dat)"));
}
